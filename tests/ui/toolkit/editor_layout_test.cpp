// The incremental text-area layout: supporting rules, reuse after appends, and a differential test against
// laying the whole text out in one text object.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <span>

#include "domain/base/utf8.h"
#include "toolkit_fixture.h"

// Global offsets of every visual line start of a flow (lines that start at the text's end are left out).
static std::vector<int64_t> flow_line_starts(const Editor_Flow& flow) {
    std::vector<int64_t> starts;
    for (const Flow_Line& line : flow.lines) {
        for (int i = 0; i < line.line_count; i++) {
            TTF_SubString sub{};
            if (!TTF_GetTextSubStringForLine(line.text, i, &sub)) continue;
            int64_t at = line.start + sub.offset;
            if (at < line.start + line.length && at < static_cast<int64_t>(flow.text.size())) starts.push_back(at);
        }
    }
    return starts;
}

static std::vector<int64_t> whole_line_starts(TTF_Font* font, std::string_view text, int32_t wrap) {
    std::vector<int64_t> starts;
    TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
    TTF_Text* object = TTF_CreateText(engine, font, text.data(), text.size());
    TTF_SetTextWrapWhitespaceVisible(object, true);
    TTF_SetTextWrapWidth(object, wrap);
    int w = 0, h = 0;
    TTF_GetTextSize(object, &w, &h);
    for (int i = 0; i < object->num_lines; i++) {
        TTF_SubString sub{};
        if (TTF_GetTextSubStringForLine(object, i, &sub) && sub.offset < static_cast<int>(text.size())) {
            starts.push_back(sub.offset);
        }
    }
    TTF_DestroyText(object);
    TTF_DestroySurfaceTextEngine(engine);
    return starts;
}

// Caret rectangles (x, y, height) of the given positions in the whole text laid out as one object.
static std::vector<std::array<int, 3>> whole_carets(TTF_Font* font, std::string_view text, int32_t wrap,
                                                    std::span<const int64_t> positions) {
    std::vector<std::array<int, 3>> carets;
    TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
    TTF_Text* object = TTF_CreateText(engine, font, text.data(), text.size());
    TTF_SetTextWrapWhitespaceVisible(object, true);
    TTF_SetTextWrapWidth(object, wrap);
    for (int64_t position : positions) {
        SDL_Rect rect{-1, -1, -1, -1};
        text_caret_rect(object, font, text, position, false, &rect);
        carets.push_back({rect.x, rect.y, rect.h});
    }
    TTF_DestroyText(object);
    TTF_DestroySurfaceTextEngine(engine);
    return carets;
}

static std::vector<std::array<int, 3>> flow_carets(const Editor_Flow& flow, std::span<const int64_t> positions) {
    std::vector<std::array<int, 3>> carets;
    for (int64_t position : positions) {
        SDL_Rect rect{-1, -1, -1, -1};
        editor_caret_rect(flow, position, false, &rect);
        carets.push_back({rect.x, rect.y, rect.h});
    }
    return carets;
}

TEST(Editor_Layout, SupportingRules) {
    EXPECT_EQ(next_line_start("ab\ncd", 0), 3);
    EXPECT_EQ(next_line_start("ab\ncd", 3), 5);
    EXPECT_EQ(next_line_start("ab", 9), 2);
    EXPECT_TRUE(is_plain_layout_text("plain\r\ntext\n"));
    EXPECT_FALSE(is_plain_layout_text("lone\rcarriage"));
    EXPECT_FALSE(is_plain_layout_text("tab\there"));
    EXPECT_FALSE(is_plain_layout_text("bidi \xe2\x80\xae override"));
    EXPECT_TRUE(is_plain_layout_text(""));
    std::string spaced(300, 'a');
    spaced[280] = ' ';
    EXPECT_EQ(find_soft_wrap_point(spaced, 0, 300), 281);
    EXPECT_EQ(find_soft_wrap_point(spaced, 0, 200), 200);
    // A long run without spaces ends at a grapheme-cluster boundary at or after 256 bytes.
    std::string accents;
    while (accents.size() < 600) accents += "e\xcc\x81";  // e + combining acute: 3 bytes per cluster
    int64_t cut = find_soft_wrap_point(accents, 0, static_cast<int64_t>(accents.size()));
    EXPECT_GE(cut, 256);
    EXPECT_EQ(cut % 3, 0);
}

TEST(Editor_Layout, ShortTextIsOneObjectAndLongTextIsChunked) {
    Headless_UI h(100, 100);
    Editor_Flow flow{};
    std::string text(256, 'w');
    for (size_t i = 7; i < text.size(); i += 8) text[i] = ' ';
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 300, 1, true, true));
    EXPECT_EQ(flow.lines.size(), 1u);
    text += "more words";
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 300, 1, true, true));
    EXPECT_GT(flow.lines.size(), 1u);
    for (const Flow_Line& line : flow.lines) EXPECT_EQ(line.line_count, line.start + line.length == (int64_t)text.size() ? line.line_count : 1);
    // The same text again changes nothing.
    TTF_Text* first_object = flow.lines[0].text;
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 300, 1, true, true));
    EXPECT_EQ(flow.lines[0].text, first_object);
    // A NUL byte forces one object.
    std::string with_nul = text;
    with_nul[10] = '\0';
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, with_nul, 300, 1, true, true));
    EXPECT_EQ(flow.lines.size(), 1u);
    EXPECT_FALSE(update_editor_flow(&flow, h.ui.fonts.normal, "", 300, 1, true, true));
    EXPECT_TRUE(flow.lines.empty());
    clear_editor_flow(&flow);
}

TEST(Editor_Layout, AppendingKeepsEveryLineAboveTheEnd) {
    Headless_UI h(100, 100);
    Editor_Flow flow{};
    std::string text;
    for (int i = 0; i < 60; i++) text += "streamed words arrive one by one ";
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 400, 1, true, true));
    std::vector<TTF_Text*> before;
    for (const Flow_Line& line : flow.lines) before.push_back(line.text);
    ASSERT_GT(before.size(), 4u);
    text += "and more at the end";
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 400, 1, true, true));
    size_t kept = 0;
    for (size_t i = 0; i < before.size() && i < flow.lines.size(); i++) kept += flow.lines[i].text == before[i];
    EXPECT_GE(kept, before.size() - 2);
    EXPECT_GT(flow.changed_top, 0);
    EXPECT_EQ(flow.previous_length, static_cast<int64_t>(text.size() - 19));
    EXPECT_EQ(flow_line_starts(flow), whole_line_starts(h.ui.fonts.normal, text, 400));
    clear_editor_flow(&flow);
}

// The reference layout of texts with lines that start right-to-left: SDL_ttf wraps such a line against the
// rest of its text object, so the flow lays their paragraphs out whole and the reference is each paragraph laid
// out alone, one below the other. Line starts, or caret rectangles (x, y, height) of the given positions.
struct Paragraph_Objects {
    std::vector<TTF_Text*> objects;
    std::vector<int64_t> starts;
    std::vector<int> tops;
    TTF_TextEngine* engine = TTF_CreateSurfaceTextEngine();
    std::string text;

    Paragraph_Objects(TTF_Font* font, std::string_view whole, int32_t wrap) : text(whole) {
        int top = 0;
        for (int64_t start = 0; start < static_cast<int64_t>(text.size());) {
            int64_t end = next_line_start(text, start);
            TTF_Text* object = TTF_CreateText(engine, font, text.data() + start, static_cast<size_t>(end - start));
            TTF_SetTextWrapWhitespaceVisible(object, true);
            TTF_SetTextWrapWidth(object, wrap);
            int w = 0, h = 0;
            TTF_GetTextSize(object, &w, &h);
            objects.push_back(object);
            starts.push_back(start);
            tops.push_back(top);
            top += object->num_lines * TTF_GetFontLineSkip(font);
            start = end;
        }
    }
    ~Paragraph_Objects() {
        for (TTF_Text* object : objects) TTF_DestroyText(object);
        TTF_DestroySurfaceTextEngine(engine);
    }
    std::vector<int64_t> line_starts() const {
        std::vector<int64_t> result;
        for (size_t p = 0; p < objects.size(); p++) {
            for (int i = 0; i < objects[p]->num_lines; i++) {
                TTF_SubString sub{};
                int64_t at = starts[p] + (TTF_GetTextSubStringForLine(objects[p], i, &sub) ? sub.offset : -1);
                int64_t end = p + 1 < objects.size() ? starts[p + 1] : static_cast<int64_t>(text.size());
                if (at < end) result.push_back(at);
            }
        }
        return result;
    }
    std::vector<std::array<int, 3>> carets(TTF_Font* font, std::span<const int64_t> positions) const {
        std::vector<std::array<int, 3>> result;
        for (int64_t position : positions) {
            size_t p = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), position) - starts.begin()) - 1;
            SDL_Rect rect{-1, -1, -1, -1};
            std::string_view own(objects[p]->text);
            text_caret_rect(objects[p], font, own, position - starts[p], false, &rect);
            result.push_back({rect.x, rect.y + tops[p], rect.h});
        }
        return result;
    }
};

// Random edits on mixed-script text: after every edit the flow's visual lines and carets are those of the whole
// text laid out in one object (or, with lines that start right-to-left, of its paragraphs laid out alone).
// Scripts whose glyphs are taller than the line skip (Arabic, Devanagari) stay incremental as well.
static int random_edits(Headless_UI& h, std::span<const char* const> words, uint32_t seed, int edits, size_t size,
                        bool per_paragraph = false) {
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += words[random() % words.size()];
        text += (random() % 17 == 0) ? "\n" : " ";
    }
    Editor_Flow flow{};
    int incremental_updates = 0;
    for (int edit = 0; edit < edits; edit++) {
        size_t at = random() % (text.size() + 1);
        while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) at--;
        switch (random() % 4) {
        case 0: text.insert(at, std::string(words[random() % words.size()]) + " "); break;
        case 1: text.insert(at, random() % 2 ? "\n" : "x"); break;
        case 2: {
            size_t end = std::min(text.size(), at + 1 + random() % 12);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end++;
            text.erase(at, end - at);
            break;
        }
        default: text += std::string(" ") + words[random() % words.size()]; break;
        }
        if (!update_editor_flow(&flow, h.ui.fonts.normal, text, 360, 1, true, true)) {
            ADD_FAILURE() << "layout failed";
            break;
        }
        if (flow.changed_top > 0) incremental_updates++;
        Paragraph_Objects paragraphs(h.ui.fonts.normal, text, 360);
        EXPECT_EQ(flow_line_starts(flow), per_paragraph ? paragraphs.line_starts()
                                                        : whole_line_starts(h.ui.fonts.normal, text, 360)) << "edit " << edit;
        // Carets at a sample of code-point starts, the end and every piece boundary agree with the whole layout.
        std::vector<int64_t> positions{0, static_cast<int64_t>(text.size())};
        for (int i = 0; i < 12; i++) {
            size_t p = random() % (text.size() + 1);
            while (p > 0 && p < text.size() && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80) p--;
            positions.push_back(static_cast<int64_t>(p));
        }
        for (const Flow_Line& line : flow.lines) positions.push_back(line.start);
        EXPECT_EQ(flow_carets(flow, positions), per_paragraph ? paragraphs.carets(h.ui.fonts.normal, positions)
                                                              : whole_carets(h.ui.fonts.normal, text, 360, positions))
            << "edit " << edit;
        int64_t covered = 0;  // the pieces cover the text without gap or overlap
        for (const Flow_Line& line : flow.lines) {
            EXPECT_EQ(line.start, covered);
            covered += line.length;
        }
        EXPECT_EQ(covered, static_cast<int64_t>(text.size()));
        if (testing::Test::HasFailure()) break;
    }
    clear_editor_flow(&flow);
    return incremental_updates;
}

TEST(Editor_Layout, RandomEditsMatchAWholeLayout) {
    Headless_UI h(100, 100);
    static const char* const spaced[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs", "Привет",
                                         "мир", "καλημέρα", "über", "naïve", "日本語", "中文", "한국어", "ok", "a",
                                         "supercalifragilisticexpialidocious"};
    int incremental = random_edits(h, spaced, 20261214, 120, 1500);
    EXPECT_GT(incremental, 60);  // most edits reused the lines above them
    // Devanagari and Thai reach above and below the line; Arabic also starts lines right-to-left.
    static const char* const tall[] = {"words", "and", "नमस्ते", "दुनिया", "สวัสดี", "ชาวโลก", "more", "text"};
    EXPECT_GT(random_edits(h, tall, 7, 40, 1500), 15);
    static const char* const right_to_left[] = {"words", "and", "مرحبا", "بالعالم", "नमस्ते", "दुनिया", "more", "text"};
    EXPECT_GT(random_edits(h, right_to_left, 7, 40, 1500, true), 15);
}
