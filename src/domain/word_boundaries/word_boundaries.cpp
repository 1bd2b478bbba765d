// Choosing a segmenter, the word runs shared by all segmenters, and the word-boundary cache.
#include "domain/word_boundaries/word_boundaries.h"

#include <algorithm>
#include <functional>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"

// Cache budget: key bytes plus 16 bytes per span may not pass 2 MiB.
static constexpr int64_t cache_limit_bytes = 2 * 1024 * 1024;

// ==== Choosing a segmenter ======================================================================

Word_Segmenter word_segmenter_for_language(std::string_view language) {
    // Without a separator `cut` is npos and substr keeps the whole code: "zh-Hant" gives "zh",
    // while "jav" fails the length test.
    size_t cut = language.find_first_of("_-");
    std::string_view head = language.substr(0, cut);
    if (head.size() != 2) return Word_Segmenter::None;
    // Setting bit 0x20 folds ASCII capitals to small letters: 'J' (0x4A) becomes 'j' (0x6A).
    char a = char(head[0] | 0x20), b = char(head[1] | 0x20);
    if (a == 'j' && b == 'a') return Word_Segmenter::Japanese;
    if (a == 'z' && b == 'h') return Word_Segmenter::Chinese;
    if (a == 'v' && b == 'i') return Word_Segmenter::Vietnamese;
    return Word_Segmenter::None;
}

static bool is_han(char32_t cp) {
    return (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x323AF);
}

Word_Segmenter detect_word_segmenter(std::string_view text) {
    bool han = false;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += utf8_decode(text, i, &cp);
        // Kana decides at once, but Han is only remembered, because Japanese text mixes both: in
        // "東京へ" the answer changes at the last character.
        if ((cp >= 0x3041 && cp <= 0x30FF) || (cp >= 0xFF66 && cp <= 0xFF9F)) return Word_Segmenter::Japanese;
        if (is_han(cp)) han = true;
    }
    return han ? Word_Segmenter::Chinese : Word_Segmenter::None;
}

Word_Segmenter word_segmenter_for_text(std::string_view language, std::string_view text, Word_Segmenter_Memo* memo) {
    // A language without a segmenter, such as "en", gives None here; the script is not consulted
    // and the memo stays untouched.
    if (!language.empty()) return word_segmenter_for_language(language);
    if (!memo) return detect_word_segmenter(text);
    // The memo does not record which text it was filled from, so a different text needs a fresh
    // one.
    if (!memo->detected) {
        memo->segmenter = detect_word_segmenter(text);
        memo->detected = true;
    }
    return memo->segmenter;
}

// ==== Word runs =================================================================================

static bool is_word_rune(char32_t cp) {
    return rune_is_letter(cp) || rune_is_digit(cp) || rune_is_mark(cp) || cp == 0x30FC || cp == 0xFF70;
}

void append_words(std::vector<Span>& spans, std::string_view text, int64_t from, int64_t to) {
    size_t i = size_t(std::clamp<int64_t>(from, 0, int64_t(text.size())));
    // The lower bound is `i`, so a reversed range becomes empty.
    size_t stop = size_t(std::clamp<int64_t>(to, int64_t(i), int64_t(text.size())));
    int64_t word_start = -1;
    while (i < stop) {
        char32_t cp;
        // Decoding sees only the bytes before `stop`, so no word can reach past the requested end.
        size_t length = utf8_decode(text.substr(0, stop), i, &cp);
        // A real U+FFFD takes three bytes in UTF-8; a length of one marks an invalid byte, which
        // ends the current word.
        bool invalid = cp == 0xFFFD && length == 1;
        if (!invalid && is_word_rune(cp)) {
            // A mark with no open word is skipped, and the word starts at the next letter or
            // digit.
            if (word_start < 0 && !rune_is_mark(cp)) word_start = int64_t(i);
        } else if (word_start >= 0) {
            spans.push_back({word_start, int64_t(i)});
            word_start = -1;
        }
        i += length;
    }
    // A word that touches the end of the range has no following separator to close it.
    if (word_start >= 0) spans.push_back({word_start, int64_t(stop)});
}

std::vector<Span> word_spans(std::string_view text, Word_Segmenter segmenter) {
    switch (segmenter) {
    case Word_Segmenter::Japanese: return japanese(text);
    case Word_Segmenter::Chinese: return chinese(text);
    case Word_Segmenter::Vietnamese: return vietnamese(text);
    default: return {};
    }
}

// ==== Cache =====================================================================================

size_t Word_Boundary_Key_Hash::operator()(const Word_Boundary_Key_View& key) const {
    size_t h = std::hash<std::string_view>{}(key.text);
    // Mixing in the segmenter lets the same text cached for two segmenters hash differently.
    return h ^ (size_t(key.segmenter) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

size_t Word_Boundary_Key_Hash::operator()(const Word_Boundary_Key& key) const {
    // Goes through the view overload because a stored key and a borrowed key that compare equal
    // must hash alike, or find would miss existing entries.
    return (*this)(Word_Boundary_Key_View{key.text, key.segmenter});
}

std::span<const Span> word_boundary_cache_spans(Word_Boundary_Cache& cache, std::string_view text,
                                                Word_Segmenter segmenter) {
    if (text.empty() || segmenter == Word_Segmenter::None) return {};
    auto found = cache.entries.find(Word_Boundary_Key_View{text, segmenter});
    if (found != cache.entries.end()) return found->second;
    // Runs before segmentation, when the number of spans is not yet known, so only the text's
    // bytes are counted here.
    if (cache.total_bytes + int64_t(text.size()) > cache_limit_bytes) free_word_boundary_cache(cache);
    std::vector<Span> spans = word_spans(text, segmenter);
    // A text of 30 bytes with 5 spans adds 30 + 80 = 110. This follows the possible clearing
    // above, which resets the total to zero.
    cache.total_bytes += int64_t(text.size()) + 16 * int64_t(spans.size());
    // The key copies the text, since the caller's view may not outlive the entry. The returned
    // view points into the stored vector, not the moved-from local.
    auto inserted = cache.entries.emplace(Word_Boundary_Key{std::string(text), segmenter}, std::move(spans));
    return inserted.first->second;
}

void free_word_boundary_cache(Word_Boundary_Cache& cache) {
    // Swapping with a temporary also releases the bucket array, which clear() would normally keep.
    decltype(cache.entries)().swap(cache.entries);
    cache.total_bytes = 0;
}
