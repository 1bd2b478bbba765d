// Hyphenated line-break clean-up: finds hyphens that a screen line break split a word at, asks the provider
// (100 candidates per request) whether each only splits a word, reuses cached decisions, and rebuilds the text.
//
// Invariants: candidates never overlap (the scan resumes at the next line's letter); the cleaned text differs
// from the input only at candidates; a batch is stored only when the provider's settings did not change while
// it was asked, so decisions of other settings never enter the cache.
#include <utf8proc.h>

#include <algorithm>

#include "app/hyphen_cleanup.h"
#include "domain/base/utf8.h"
#include "storage/hyphenation_cache.h"

static constexpr size_t context_code_points = 80;
static constexpr size_t batch_size = 100;

static bool is_letter(char32_t c) {
    utf8proc_category_t category = utf8proc_category(utf8proc_int32_t(c));
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
           category == UTF8PROC_CATEGORY_LM || category == UTF8PROC_CATEGORY_LO;
}

// The code point at `offset`, or U+FFFD for an invalid sequence.
static char32_t code_point_at(std::string_view text, size_t offset, size_t* length) {
    char32_t c = 0;
    *length = utf8_decode(text, offset, &c);
    return c;
}

// True when the code point that ends right before `offset` is a letter.
static bool letter_before(std::string_view text, size_t offset) {
    size_t start = utf8_floor_boundary(text, offset - 1);
    size_t length = 0;
    char32_t c = code_point_at(text, start, &length);
    return start + length == offset && is_letter(c);
}

std::vector<Hyphen_Break> find_hyphen_breaks(std::string_view text) {
    std::vector<Hyphen_Break> breaks;
    size_t p = 1;
    while (p < text.size()) {
        if (text[p] != '-' || !letter_before(text, p)) {
            p++;
            continue;
        }
        size_t q = p + 1;
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) q++;
        if (q >= text.size() || text[q] != '\n') {
            p++;
            continue;
        }
        q++;
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) q++;
        size_t length = 0;
        if (q >= text.size() || !is_letter(code_point_at(text, q, &length))) {
            p++;
            continue;
        }
        size_t left_start = p;
        for (size_t i = 0; i < context_code_points && left_start > 0; i++) left_start = utf8_previous(text, left_start);
        std::string_view rest = text.substr(q);
        Hyphen_Break item;
        item.hyphen = int64_t(p);
        item.resume = int64_t(q);
        item.left = text.substr(left_start, p - left_start);
        item.right = rest.substr(0, utf8_offset_of_code_points(rest, context_code_points));
        breaks.push_back(item);
        p = q;
    }
    return breaks;
}

// Decides one batch, from the cache or from the provider, into `decisions` (one byte per candidate).
static Provider_Error resolve_hyphenation_batch(const Translation_Provider& provider, Repository* repository,
                                                std::span<const Hyphen_Break> batch, uint8_t* decisions) {
    uint64_t generation = 0;
    std::string identity;
    if (repository && provider.hyphenation_identity) {
        generation = provider.settings_generation ? provider.settings_generation(provider.data) : 0;
        identity = provider.hyphenation_identity(provider.data);
    }
    std::vector<Hyphenation_Candidate> candidates;
    std::vector<Hyphenation_Key_Candidate> key_candidates;
    candidates.reserve(batch.size());
    for (const Hyphen_Break& item : batch) {
        candidates.push_back({item.left, item.right});
        key_candidates.push_back({item.left, item.right});
    }
    std::string key;
    bool consulted = false;
    if (!identity.empty()) {
        key = hyphenation_cache_key(identity, key_candidates);
        std::vector<bool> cached;
        bool found = false;
        std::string error = get_cached_hyphenation(repository, key, batch.size(), &cached, &found);
        if (!error.empty()) return provider_error(Provider_Error_Kind::Internal, std::move(error));
        if (found) {
            for (size_t i = 0; i < batch.size(); i++) decisions[i] = cached[i] ? 1 : 0;
            return Provider_Error{};
        }
        consulted = true;
    }
    std::vector<uint8_t> answered;
    Provider_Error error = provider.clean_hyphenation(provider.data, candidates, &answered);
    if (!error.ok()) return error;
    if (answered.size() != batch.size()) {
        return provider_error(Provider_Error_Kind::Invalid_Response, "Hyphen cleanup returned the wrong number of decisions");
    }
    for (size_t i = 0; i < batch.size(); i++) decisions[i] = answered[i] ? 1 : 0;
    if (consulted) {
        uint64_t now = provider.settings_generation ? provider.settings_generation(provider.data) : 0;
        if (now != generation) {
            return provider_error(Provider_Error_Kind::Cancelled, "Translation settings changed during hyphen cleanup");
        }
        std::vector<bool> stored(answered.size());
        for (size_t i = 0; i < answered.size(); i++) stored[i] = answered[i] != 0;
        put_cached_hyphenation(repository, key, stored);
    }
    return Provider_Error{};
}

Provider_Error clean_hyphenated_line_breaks(const Translation_Provider& provider, std::string_view text,
                                            Repository* repository, std::string* cleaned) {
    cleaned->clear();
    std::vector<Hyphen_Break> breaks = find_hyphen_breaks(text);
    if (breaks.empty()) {
        cleaned->assign(text);
        return Provider_Error{};
    }
    if (!provider.clean_hyphenation) {
        return provider_error(Provider_Error_Kind::Configuration, "OpenAI hyphen cleanup is unavailable");
    }
    std::vector<uint8_t> decisions(breaks.size());
    for (size_t start = 0; start < breaks.size(); start += batch_size) {
        size_t count = std::min(batch_size, breaks.size() - start);
        std::span<const Hyphen_Break> batch(breaks.data() + start, count);
        Provider_Error error = resolve_hyphenation_batch(provider, repository, batch, decisions.data() + start);
        if (!error.ok()) return error;
    }
    std::string out;
    out.reserve(text.size());
    size_t previous = 0;
    for (size_t i = 0; i < breaks.size(); i++) {
        out.append(text.substr(previous, size_t(breaks[i].hyphen) - previous));
        if (!decisions[i]) out += '-';
        previous = size_t(breaks[i].resume);
    }
    out.append(text.substr(previous));
    *cleaned = std::move(out);
    return Provider_Error{};
}
