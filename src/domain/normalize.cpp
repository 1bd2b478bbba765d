/*
 * Folds text into its matching form and decides whether a selection counts as one word. Both text
 * walks decode one code point at a time; normalize_for_match passes each through
 * fold_rune_for_match, while is_single_word only classifies and stops at the first misfit. No
 * state outlives a call.
 */
#include "domain/normalize.h"

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "domain/word_boundaries/word_boundaries.h"

// U+FF21 minus 0xFEE0 is 0x41 ('A'), which is then lowered to 'a'.
char32_t fold_rune_for_match(char32_t cp) {
    // Fullwidth letters are lowered too, so that fullwidth and ASCII words of any case meet.
    if (cp >= 0xFF01 && cp <= 0xFF5E) return rune_simple_lower(cp - 0xFEE0);
    if (rune_is_segmentation_space(cp)) return ' ';
    return rune_simple_lower(cp);
}

std::string normalize_for_match(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += utf8_decode(text, i, &cp);
        char32_t folded = fold_rune_for_match(cp);
        if (folded == ' ') {
            // A space is only noted here and written once another code point follows, so " a  b "
            // gives "a b".
            if (!out.empty()) pending_space = true;
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        utf8_append(out, folded);
    }
    return out;
}

// Hangul jamo and syllables, kana and Han.
static bool in_single_word_script(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3130 && cp <= 0x318F) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF66 && cp <= 0xFF9F) || (cp >= 0x20000 && cp <= 0x323AF);
}

bool is_single_word(std::string_view text, char32_t first, std::string_view language) {
    bool vietnamese = word_segmenter_for_language(language) == Word_Segmenter::Vietnamese;
    if (text.empty()) return false;
    if (!in_single_word_script(first) && !(vietnamese && rune_is_letter(first))) return false;
    bool accepted_any = false;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += utf8_decode(text, i, &cp);
        if (in_single_word_script(cp) || (vietnamese && rune_is_letter(cp))) {
            accepted_any = true;
            continue;
        }
        // Matters only when `first` is not what `text` begins with: leading punctuation and spaces
        // are then skipped, but punctuation after an accepted code point gives false.
        if (!accepted_any) {
            if (rune_is_punctuation(cp) || rune_is_segmentation_space(cp)) continue;
            return false;
        }
        if (rune_is_mark(cp)) continue;
        if (vietnamese && (cp == '\t' || cp == ' ' || cp == 0xA0)) continue;
        return false;
    }
    return accepted_any;
}
