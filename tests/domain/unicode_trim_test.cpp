#include <gtest/gtest.h>

#include <string>

#include "domain/unicode_properties.h"

TEST(Unicode_White_Space, TrimsOnlyWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text, trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xE3\x80\x80" "word" "\xC2\xA0", "word"},          // ideographic space, no-break space
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},             // zero-width space is not White_Space
        {"\x80 x \xC3", "\x80 x \xC3"},                       // invalid bytes are never white space
        {" \xE2\x80\xA8" "x\xE2\x80\x83 ", "x"},              // line separator, em space
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}
