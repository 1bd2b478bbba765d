// Hyphenated line-break clean-up: finds the hyphens a screen line break split a word at and asks the translation
// provider, through its `clean_hyphenation` slot, whether each only splits a word. Decisions are cached in the
// repository; the provider clients only answer the uncached requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/providers.h"

struct Repository;

// One candidate: a hyphen-minus after a letter, then blanks or tabs, one line feed, blanks or tabs and a letter.
struct Hyphen_Break {
    int64_t hyphen = 0;      // byte offset of the hyphen
    int64_t resume = 0;      // byte offset of the letter that starts the next line
    std::string_view left;   // up to 80 code points ending right before the hyphen (view into the text)
    std::string_view right;  // up to 80 code points starting at `resume`
};

// Candidates in text order; they never overlap. Any thread.
std::vector<Hyphen_Break> find_hyphen_breaks(std::string_view text);

// Removes every candidate's line break (and the blanks around it) and, where the provider decides "join",
// the hyphen too. Decisions are asked in batches of 100 through the provider's `clean_hyphenation` slot and
// cached in the repository under the provider's hyphenation identity (no cache without a repository or with an
// empty identity). On failure `cleaned` is empty. Scan worker thread.
Provider_Error clean_hyphenated_line_breaks(const Translation_Provider& provider, std::string_view text,
                                            Repository* repository, std::string* cleaned);
