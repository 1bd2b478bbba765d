// The incremental text-area layout: supporting rules, reuse after appends, and a differential test against
// laying the whole text out in one text object.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <span>
#include <string>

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

// Random edits on mixed-script text: after every edit the flow's visual lines and carets are those of the whole
// text laid out in one object. Scripts whose glyphs are taller than the line skip (Devanagari, Thai) stay
// incremental as well.
static int random_edits(Headless_UI& h, std::span<const char* const> words, uint32_t seed, int edits, size_t size) {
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
        EXPECT_EQ(flow_line_starts(flow), whole_line_starts(h.ui.fonts.normal, text, 360)) << "edit " << edit;
        // Carets at a sample of code-point starts, the end and every piece boundary agree with the whole layout.
        std::vector<int64_t> positions{0, static_cast<int64_t>(text.size())};
        for (int i = 0; i < 12; i++) {
            size_t p = random() % (text.size() + 1);
            while (p > 0 && p < text.size() && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80) p--;
            positions.push_back(static_cast<int64_t>(p));
        }
        for (const Flow_Line& line : flow.lines) positions.push_back(line.start);
        EXPECT_EQ(flow_carets(flow, positions), whole_carets(h.ui.fonts.normal, text, 360, positions)) << "edit " << edit;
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
    // Devanagari and Thai reach above and below the line. Paragraphs with right-to-left text are tested below.
    static const char* const tall[] = {"words", "and", "नमस्ते", "दुनिया", "สวัสดี", "ชาวโลก", "more", "text"};
    EXPECT_GT(random_edits(h, tall, 7, 40, 1500), 15);
}

// ---- Mixed-direction paragraphs ----------------------------------------------------------------------

static int64_t byte_of(std::string_view text, std::string_view word) {
    size_t at = text.find(word);
    EXPECT_NE(at, std::string_view::npos) << word;
    return static_cast<int64_t>(at);
}

// A line holding both directions: its runs in visual order (left to right), and positions whose carets must
// run left to right on the line, each with the direction of the run it starts (for the hit test back).
struct Mixed_Line_Case {
    const char* name;
    const char* text;
    std::vector<const char*> runs_left_to_right;
    std::vector<std::pair<const char*, bool>> carets_left_to_right;  // (word the position starts, right-to-left)
};

TEST(Editor_Layout, MixedDirectionLineIsReorderedByRuns) {
    Headless_UI h(100, 100);
    const std::vector<Mixed_Line_Case> cases = {
        {"right-to-left paragraph with an English sentence", "هذا نص تجريبي. The word means peace.",
         {".", "The word means peace", ". ", "هذا نص تجريبي"},
         {{"The", false}, {"word", false}, {"peace", false}, {"تجريبي", true}, {"نص", true}, {"هذا", true}}},
        {"left-to-right paragraph with Arabic words", "The word هذا نص means peace.",
         {"The word ", "هذا نص", " means peace."},
         {{"The", false}, {"word", false}, {"نص", true}, {"هذا", true}, {"means", false}, {"peace", false}}},
        {"Hebrew inside English with a number", "Chapter שלום עולם 12 ends.",
         {"Chapter ", "12", "שלום עולם ", " ends."},
         {{"Chapter", false}, {"12", false}, {"עולם", true}, {"שלום", true}, {"ends", false}}},
    };
    for (const Mixed_Line_Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        Editor_Flow flow{};
        ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 2000, 1, true, true));
        // One row; its pieces are the runs, in text order, each placed at its visual position.
        std::vector<const Flow_Line*> visual;
        for (const Flow_Line& line : flow.lines) {
            EXPECT_TRUE(line.bidi);
            EXPECT_EQ(line.y, 0);
            visual.push_back(&line);
        }
        std::sort(visual.begin(), visual.end(), [](const Flow_Line* a, const Flow_Line* b) { return a->x < b->x; });
        std::vector<std::string> runs;
        int32_t x = 0;
        for (const Flow_Line* line : visual) {
            runs.push_back(text.substr(static_cast<size_t>(line->start), static_cast<size_t>(line->length)));
            EXPECT_EQ(line->x, x) << "runs touch without gap or overlap";
            x += line->width;
        }
        EXPECT_EQ(runs, std::vector<std::string>(c.runs_left_to_right.begin(), c.runs_left_to_right.end()));
        // One row (Arabic reaches below it, as it does in a paragraph of one direction).
        EXPECT_GE(flow.height, TTF_GetFontLineSkip(h.ui.fonts.normal));
        EXPECT_LT(flow.height, 2 * TTF_GetFontLineSkip(h.ui.fonts.normal));

        int previous = -1;
        for (auto [word, rtl] : c.carets_left_to_right) {
            SCOPED_TRACE(word);
            int64_t position = byte_of(text, word);
            SDL_Rect caret{};
            ASSERT_TRUE(editor_caret_rect(flow, position, false, &caret));
            EXPECT_GT(caret.x, previous);
            previous = caret.x;
            // A click just inside the word's first character (on its leading side) puts the caret back there.
            Editor_Hit hit = editor_position_at_point(flow, Rect{-12, -10, 0, 0}, 0, caret.x + (rtl ? -2 : 2), 5, 1);
            EXPECT_EQ(hit.position, position);
        }
        clear_editor_flow(&flow);
    }
}

TEST(Editor_Layout, MixedDirectionParagraphWrapsIntoRowsOfRuns) {
    Headless_UI h(100, 100);
    std::string text = "Intro line\nهذا نص تجريبي طويل. The word means peace and more words follow here. نهاية\nend";
    Editor_Flow flow{};
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 260, 1, true, true));
    int32_t skip = TTF_GetFontLineSkip(h.ui.fonts.normal);
    int64_t covered = 0;
    int rows = 0, previous_row_y = -skip;
    for (size_t i = 0; i < flow.lines.size(); i++) {
        const Flow_Line& line = flow.lines[i];
        EXPECT_EQ(line.start, covered);
        covered += line.length;
        if (!line.continues_row) {
            rows++;
            EXPECT_GE(line.y, previous_row_y + skip) << "rows stand at least a line apart";
            previous_row_y = line.y;
        }
        if (line.continues_row) EXPECT_EQ(line.y, flow.lines[i - 1].y);
        // A row's runs stay within the wrap width, trailing spaces aside.
        std::string_view piece = std::string_view(text).substr(static_cast<size_t>(line.start), static_cast<size_t>(line.length));
        if (piece.find_first_not_of(" \n") != std::string_view::npos && line.bidi) EXPECT_LE(line.x, 260);
    }
    EXPECT_EQ(covered, static_cast<int64_t>(text.size()));
    EXPECT_GE(rows, 5);  // "Intro line", at least three rows of the mixed paragraph, "end"
    EXPECT_GE(flow.height, rows * skip);
    EXPECT_LT(flow.height, rows * (skip + skip / 2)) << "rows of runs are only as tall as their glyphs";
    EXPECT_FALSE(flow.lines.front().bidi);
    EXPECT_FALSE(flow.lines.back().bidi);
    // Clicking below the mixed rows on "end" and at each row's start finds that row.
    for (const Flow_Line& line : flow.lines) {
        if (line.continues_row) continue;
        Editor_Hit hit = editor_position_at_point(flow, Rect{-12, -10, 0, 0}, 0, 1, line.y + skip / 2, 1);
        int64_t row_end = line.start;
        for (size_t j = static_cast<size_t>(&line - flow.lines.data()); j < flow.lines.size(); j++) {
            if (j > static_cast<size_t>(&line - flow.lines.data()) && !flow.lines[j].continues_row) break;
            row_end = flow.lines[j].start + flow.lines[j].length;
        }
        EXPECT_GE(hit.position, line.start);
        EXPECT_LE(hit.position, row_end);
    }
    clear_editor_flow(&flow);
}

// Random edits on text with right-to-left paragraphs (of both directions, or right-to-left with numbers): the
// flow brought up to date edit by edit equals a flow laid out afresh (the same pieces at the same places, the
// same row heights and carets), and plain paragraphs around them keep one piece each.
static int random_edits_on_runs(Headless_UI& h, std::span<const char* const> words, uint32_t seed) {
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < 1200) {
        text += words[random() % words.size()];
        text += random() % 13 == 0 ? "\n" : " ";
    }
    Editor_Flow flow{};
    int incremental = 0;
    for (int edit = 0; edit < 60; edit++) {
        size_t at = random() % (text.size() + 1);
        while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) at--;
        if (random() % 3 == 0) {
            size_t end = std::min(text.size(), at + 1 + random() % 10);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end++;
            text.erase(at, end - at);
        } else {
            text.insert(at, std::string(words[random() % words.size()]) + (random() % 9 == 0 ? "\n" : " "));
        }
        EXPECT_TRUE(update_editor_flow(&flow, h.ui.fonts.normal, text, 300, 1, true, true));
        if (flow.changed_top > 0) incremental++;
        Editor_Flow fresh{};
        EXPECT_TRUE(update_editor_flow(&fresh, h.ui.fonts.normal, text, 300, 1, true, true));
        auto shape = [](const Editor_Flow& f) {
            std::vector<std::array<int64_t, 8>> out;
            for (const Flow_Line& line : f.lines) {
                if (!line.bidi) continue;
                out.push_back({line.start, line.length, line.x, line.y, line.width, line.continues_row, line.room_above,
                               line.row_height});
            }
            return out;
        };
        EXPECT_EQ(shape(flow), shape(fresh)) << "edit " << edit;
        EXPECT_EQ(flow.height, fresh.height) << "edit " << edit;
        std::vector<int64_t> positions{0, static_cast<int64_t>(text.size())};
        for (const Flow_Line& line : fresh.lines) positions.push_back(line.start);
        EXPECT_EQ(flow_carets(flow, positions), flow_carets(fresh, positions)) << "edit " << edit;
        int64_t covered = 0;
        for (const Flow_Line& line : flow.lines) {
            EXPECT_EQ(line.start, covered);
            covered += line.length;
        }
        EXPECT_EQ(covered, static_cast<int64_t>(text.size()));
        clear_editor_flow(&fresh);
        if (testing::Test::HasFailure()) break;
    }
    clear_editor_flow(&flow);
    return incremental;
}

TEST(Editor_Layout, RandomEditsOnRightToLeftTextMatchAFreshLayout) {
    Headless_UI h(100, 100);
    static const char* const mixed[] = {"the", "word", "means", "peace", "هذا", "نص", "تجريبي", "سلام", "12", ".",
                                        "(ok)", "שלום"};
    EXPECT_GT(random_edits_on_runs(h, mixed, 36), 20);
    static const char* const right_to_left[] = {"مرحبا", "بالعالم", "سلام", "عليكم", "كتاب", "جديد", "2026", "،",
                                                "3.50", "١٢٣", "عربي"};
    EXPECT_GT(random_edits_on_runs(h, right_to_left, 7), 20);
}

// A field that only measures its layout (no engine) still draws a mixed-direction text through its pieces,
// so its flow has an engine that the pieces take when drawn (drawing an object without one crashed SDL_ttf).
TEST(Editor_Layout, MixedDirectionPiecesCanBeDrawnFromAMeasuringLayout) {
    Headless_UI h(100, 100);
    Editor_Flow flow{};
    std::string text = "Typed source text:\n日本語 and العربية on one page.";
    ASSERT_TRUE(update_editor_flow(&flow, h.ui.fonts.small, text, 512, 1, false, true));
    ASSERT_GT(flow.lines.size(), 2u);
    EXPECT_NE(flow.engine, nullptr);
    std::vector<Laid_Out_Line> lines;
    Laid_Out_Lines laid = editor_flow_laid_out_lines(flow, &lines);
    EXPECT_GT(draw_text(&h.ui, h.ui.renderer, text, 0, 0, 0xffffffffu, Font_Size::Small, 512, false, 1, true, &laid), 0);
    for (const Flow_Line& line : flow.lines) EXPECT_NE(TTF_GetTextEngine(line.text), nullptr) << line.start;
    clear_editor_flow(&flow);
}

// An emoji cluster of several characters (a ZWJ family, a flag, a thumbs-up with its skin tone) is one stop for
// the caret in an editor: a click anywhere on it gives its start or its end, never a byte inside it, the caret
// after it stands about one line height to the right of the caret before it, and the line keeps its height.
TEST(Editor_Layout, EmojiClusterIsOneCaretStop) {
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6";
    const std::string flag = "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", thumb = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
    Headless_UI h(100, 100);
    TTF_Font* font = h.ui.fonts.normal;
    const int32_t skip = TTF_GetFontLineSkip(font);
    for (const std::string& cluster : {family, flag, thumb}) {
        for (const std::string& text : {"Say " + cluster + " now", "Say " + cluster}) {
            SCOPED_TRACE(text);
            Editor_Flow flow{};
            ASSERT_TRUE(update_editor_flow(&flow, font, text, 2000, 1, true, true));
            EXPECT_EQ(flow.height, skip);
            const int64_t start = 4, end = 4 + static_cast<int64_t>(cluster.size());
            SDL_Rect before{}, after{};
            ASSERT_TRUE(editor_caret_rect(flow, start, false, &before));
            ASSERT_TRUE(editor_caret_rect(flow, end, false, &after));
            EXPECT_GE(after.x - before.x, skip * 2 / 3);
            EXPECT_LE(after.x - before.x, skip * 4 / 3);
            for (int32_t x = before.x; x < after.x; x++) {
                Editor_Hit hit = editor_position_at_point(flow, Rect{-12, -10, 0, 0}, 0, x, skip / 2, 1);
                EXPECT_TRUE(hit.position == start || hit.position == end) << "x " << x << " gives " << hit.position;
                int32_t centre = (before.x + after.x) / 2;
                if (std::abs(x - centre) > 1) EXPECT_EQ(hit.position, x < centre ? start : end) << "x " << x;
            }
            clear_editor_flow(&flow);
        }
    }
}
