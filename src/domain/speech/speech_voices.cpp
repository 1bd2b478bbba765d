// Language tags and voice locales: normalisation and matching rules that choose a voice for a language.
// All comparisons are byte comparisons after the normalisation stated; tags are ASCII in practice, so
// lower-casing is ASCII only.
#include "domain/speech/speech.h"

// Bytes outside A to Z are kept as they are, including those of multi-byte characters.
static std::string trimmed_lower(std::string_view tag) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!tag.empty() && space(tag.front())) tag.remove_prefix(1);
    while (!tag.empty() && space(tag.back())) tag.remove_suffix(1);
    std::string out(tag);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// The aliases apply to the whole tag: "zh-Hant" becomes "zh-tw", but "no-NO" just becomes "no-no".
std::string normalize_voice_locale(std::string_view tag) {
    std::string value = trimmed_lower(tag);
    if (value == "no") return "nb";
    if (value == "yue") return "zh-hk";
    if (value == "zh-hans") return "zh-cn";
    if (value == "zh-hant") return "zh-tw";
    return value;
}

// The language may be broader than the voice locale but not narrower: "en-US" matches "en", while
// "en" does not match "en-US". An empty language matches any voice.
bool voice_locale_matches(std::string_view voice_locale, std::string_view language) {
    if (language.empty()) return true;
    std::string locale = normalize_voice_locale(voice_locale);
    std::string wanted = normalize_voice_locale(language);
    // Must come before the prefix rule, which would accept "zh-hk" for plain "zh".
    if (locale == "zh-hk" && wanted == "zh") return false;
    if (locale == wanted) return true;
    // The hyphen check keeps "fil-ph" from matching "fi".
    return locale.size() > wanted.size() && locale.compare(0, wanted.size(), wanted) == 0 &&
           locale[wanted.size()] == '-';
}

// With reduce, the region is dropped, so "pt-BR" gives "pt". "zh-hk" becomes "yue" instead, which
// keeps it apart from the other "zh" tags.
std::string voice_language_key(std::string_view tag, bool reduce) {
    std::string value = trimmed_lower(tag);
    if (!reduce) return value;
    if (value == "no") return "nb";
    if (value == "yue" || value == "zh-hk") return "yue";
    size_t dash = value.find('-');
    return dash == std::string::npos ? value : value.substr(0, dash);
}

// The main locale wins over the secondary ones, which are tried in list order. The result keeps
// the voice's own spelling, not the normalised one.
static bool first_matching_locale(const Catalog_Voice& voice, std::string_view language, std::string* locale) {
    if (voice_locale_matches(voice.locale, language)) {
        *locale = voice.locale;
        return true;
    }
    for (const std::string& secondary : voice.secondary_locales) {
        if (voice_locale_matches(secondary, language)) {
            *locale = secondary;
            return true;
        }
    }
    return false;
}

// Tries the full tag first, then its reduced key. For "en-GB", a voice with only "en-US" fails the
// first pass and matches "en" in the second.
bool catalog_voice_locale_for(const Catalog_Voice& voice, std::string_view language, std::string* locale) {
    locale->clear();
    if (first_matching_locale(voice, language, locale)) return true;
    std::string key = voice_language_key(language, true);
    // When reducing changed nothing, a second pass would repeat the first, so it is skipped.
    if (key != trimmed_lower(language) && first_matching_locale(voice, key, locale)) return true;
    locale->clear();
    return false;
}

void free_voices(std::vector<Speech_Voice>* voices) {
    voices->clear();
    voices->shrink_to_fit();
}

void free_speech_voice_catalog(std::vector<Catalog_Voice>* voices) {
    voices->clear();
    voices->shrink_to_fit();
}
