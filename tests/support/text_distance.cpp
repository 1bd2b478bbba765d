/*
 * Decodes both texts to code points, then computes their edit distance keeping just two rows of
 * the table.
 */
#include "text_distance.h"

#include <algorithm>
#include <vector>

#include "domain/base/utf8.h"

static std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> out;
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        // The loop ends only if utf8_decode returns at least 1, malformed bytes included.
        at += utf8_decode(text, at, &cp);
        out.push_back(cp);
    }
    return out;
}

double character_error_rate(const std::string& expected, const std::string& actual) {
    std::vector<char32_t> a = code_points(expected);
    std::vector<char32_t> b = code_points(actual);
    std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) previous[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // The cheapest of dropping a[i - 1], inserting b[j - 1], or matching/substituting.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    // The swap left the last row in `previous`. Insertions can push the rate above 1: "a" against
    // "xyz" gives 3 / 1 = 3.
    return a.empty() ? 0.0 : static_cast<double>(previous[b.size()]) / static_cast<double>(a.size());
}

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}
