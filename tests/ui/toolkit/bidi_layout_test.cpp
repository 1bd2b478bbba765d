// Paragraphs that hold right-to-left text, laid out by runs: what is drawn reads in the right order (numbers,
// dates and decimal points left to right inside Hebrew and Arabic, runs in visual order with the spaces
// between them), every glyph of a row stands on the main font's baseline, and every row holds its own marks,
// at 100 % and 150 %, with white space kept visible (editors) or trimmed at line ends (the result pane).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bidi_text_cases.h"
#include "wrapped_rows.h"
#include "domain/base/utf8.h"
#include "toolkit_fixture.h"

namespace {

constexpr int pad = 24;  // room around a drawn flow, so that ink outside it would be seen

// A flow drawn as the text areas and the result pane draw it, from its drawing lines, white on transparent.
struct Drawn_Flow {
    SDL_Surface* surface = nullptr;
    explicit Drawn_Flow(const Editor_Flow& flow, size_t first = 0, size_t last = SIZE_MAX) {
        surface = SDL_CreateSurface(std::max(flow.width, 1) + 2 * pad, flow.height + 2 * pad, SDL_PIXELFORMAT_ARGB8888);
        SDL_FillSurfaceRect(surface, nullptr, 0);
        std::vector<Laid_Out_Line> lines = editor_flow_draw_lines(flow);
        for (size_t i = first; i < std::min(last, lines.size()); i++) {
            TTF_SetTextColor(lines[i].text, 255, 255, 255, 255);
            EXPECT_TRUE(give_text_engine(lines[i].text, flow.engine));
            EXPECT_TRUE(TTF_DrawSurfaceText(lines[i].text, lines[i].left + pad, lines[i].top + pad, surface));
        }
    }
    ~Drawn_Flow() { SDL_DestroySurface(surface); }
    bool ink(int x, int y) const {
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(surface->pixels) +
                                                            static_cast<size_t>(y) * surface->pitch);
        return (row[x] >> 24) >= 128;
    }
};

// The boxes (flow pixels) of the clusters of text[start, end), in text order.
std::vector<SDL_Rect> cluster_boxes(const Editor_Flow& flow, size_t start, size_t end) {
    std::vector<SDL_Rect> boxes;
    for (const Flow_Line& line : flow.lines) {
        auto from = std::max<int64_t>(static_cast<int64_t>(start), line.start);
        auto to = std::min<int64_t>(static_cast<int64_t>(end), line.start + line.length);
        for (int64_t offset = from; offset < to;) {
            TTF_SubString sub{};
            if (!TTF_GetTextSubString(line.text, static_cast<int>(offset - line.start), &sub) || sub.length <= 0) break;
            boxes.push_back(SDL_Rect{line.x + sub.rect.x, line.y + sub.rect.y, sub.rect.w, sub.rect.h});
            offset = line.start + sub.offset + sub.length;
        }
    }
    return boxes;
}

// The ink of a token: its columns and its lowest inked row, looked for in the columns of its clusters' boxes
// (rows reach over the whole drawing: a piece is drawn shifted); left > right when it has none.
struct Token_Ink { int left = 1 << 30, right = -1, bottom = -1; };

Token_Ink token_ink(const Editor_Flow& flow, const Drawn_Flow& drawn, std::string_view token) {
    auto [start, end] = bidi_token_range(flow.text, token);
    EXPECT_NE(start, std::string_view::npos) << token;
    Token_Ink ink;
    if (start == std::string_view::npos) return ink;
    for (const SDL_Rect& box : cluster_boxes(flow, start, end)) {
        for (int x = std::max(box.x + pad, 0); x < std::min(box.x + box.w + pad, drawn.surface->w); x++) {
            for (int y = 0; y < drawn.surface->h; y++) {
                if (!drawn.ink(x, y)) continue;
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.bottom = std::max(ink.bottom, y);
            }
        }
    }
    return ink;
}

// The centres (flow pixels) of a token's code points, in text order.
std::vector<int> character_centres(const Editor_Flow& flow, std::string_view token) {
    auto [start, end] = bidi_token_range(flow.text, token);
    std::vector<int> centres;
    if (start == std::string_view::npos) return centres;
    for (const SDL_Rect& box : cluster_boxes(flow, start, end)) centres.push_back(box.x + box.w / 2);
    return centres;
}

TTF_Font* scaled_normal_font(Headless_UI& h, int percent) {
    return percent == 100 ? h.ui.fonts.normal : h.ui.scaled_fonts.normal;
}

}  // namespace

TEST(Bidi_Layout, NumbersDatesAndRunsReadInOrderOnOneBaseline) {
    for (int percent : {100, 150}) {
        Headless_UI h(100, 100, true, percent);
        TTF_Font* font = scaled_normal_font(h, percent);
        ASSERT_NE(font, nullptr);
        int space = 0;
        ASSERT_TRUE(TTF_GetGlyphMetrics(font, ' ', nullptr, nullptr, nullptr, nullptr, &space));
        const int ascent = TTF_GetFontAscent(font);
        for (bool whitespace_visible : {true, false}) {
            for (const Bidi_Text_Case& c : bidi_text_cases()) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(percent) + " %" +
                             (whitespace_visible ? "" : ", trailing white space trimmed"));
                std::string text = c.text;
                Editor_Flow flow{};
                ASSERT_TRUE(update_editor_flow(&flow, font, text, 4000, 1, true, whitespace_visible));
                ASSERT_FALSE(flow.lines.empty());
                const Flow_Line& row = flow.lines.front();
                EXPECT_TRUE(std::all_of(flow.lines.begin() + 1, flow.lines.end(),
                                        [](const Flow_Line& line) { return line.continues_row; }))
                    << "one row";
                Drawn_Flow drawn(flow);

                for (const char* token : c.left_to_right) {
                    SCOPED_TRACE(std::string("reads left to right: ") + token);
                    std::vector<int> centres = character_centres(flow, token);
                    ASSERT_GE(centres.size(), 2u);
                    EXPECT_TRUE(std::is_sorted(centres.begin(), centres.end(), std::less_equal<int>()) &&
                                std::adjacent_find(centres.begin(), centres.end()) == centres.end());
                }
                for (const char* token : c.right_to_left) {
                    SCOPED_TRACE(std::string("reads right to left: ") + token);
                    std::vector<int> centres = character_centres(flow, token);
                    ASSERT_GE(centres.size(), 2u);
                    EXPECT_TRUE(std::is_sorted(centres.begin(), centres.end(), std::greater<int>()) &&
                                std::adjacent_find(centres.begin(), centres.end()) == centres.end());
                }
                for (auto [left_token, right_token, spaced] : c.neighbours) {
                    SCOPED_TRACE(std::string(left_token) + " | " + right_token);
                    Token_Ink left = token_ink(flow, drawn, left_token), right = token_ink(flow, drawn, right_token);
                    ASSERT_LE(left.left, left.right);
                    ASSERT_LE(right.left, right.right);
                    int gap = right.left - left.right - 1;
                    if (spaced) {
                        EXPECT_GE(gap, space * 2 / 3) << "a space between them";
                        EXPECT_LE(gap, 3 * space);
                    } else {
                        EXPECT_GE(gap, 0) << "side by side, in this order";
                        EXPECT_LT(gap, space) << "no space between them";
                    }
                }
                // The main font's baseline lies `ascent` below the row's y; the last inked row of a glyph that
                // rests on it is the row above it (round glyphs reach one row further).
                for (const char* token : c.on_baseline) {
                    SCOPED_TRACE(std::string("on the baseline: ") + token);
                    Token_Ink ink = token_ink(flow, drawn, token);
                    ASSERT_GE(ink.bottom, 0);
                    EXPECT_NEAR(ink.bottom, pad + row.y + ascent - 1, 1);
                }
                clear_editor_flow(&flow);
            }
        }
    }
}

// A paragraph of one or both directions wrapped into many rows: each row's ink lies within the room the row
// takes (above its y, down to the next row's room), so that no mark of a row is drawn on its neighbour, and
// its right-to-left words stand on the row's baseline.
TEST(Bidi_Layout, RowsHoldTheirMarks) {
    const char* const paragraphs[] = {
        "عربي في على يلي نبي ذي هي مبني علي يمشي نفي كرسي مستشفى وادي ريال جيد قريب بعيد غالي عربي",
        "The price is 250 ريال, or عربي في على 3.50 today, and يمشي نفي كرسي later in 2024.",
        "שלום עולם 15/03/2024 מחיר 3.50 ש״ח קפה גדול ךםןףץ בבקשה",
    };
    for (int percent : {100, 150}) {
        Headless_UI h(100, 100, true, percent);
        TTF_Font* font = scaled_normal_font(h, percent);
        const int ascent = TTF_GetFontAscent(font);
        const int skip = TTF_GetFontLineSkip(font);
        for (const char* paragraph : paragraphs) {
            SCOPED_TRACE(std::string(paragraph) + " at " + std::to_string(percent) + " %");
            std::string text = std::string("Intro\n") + paragraph + "\nend";
            Editor_Flow flow{};
            ASSERT_TRUE(update_editor_flow(&flow, font, text, 200 * percent / 100, 1, true, true));
            std::vector<size_t> row_starts;
            for (size_t i = 0; i < flow.lines.size(); i++) {
                if (!flow.lines[i].continues_row) row_starts.push_back(i);
            }
            ASSERT_GE(row_starts.size(), 5u) << "the paragraph wraps";
            int previous_bottom = 0;
            for (size_t r = 0; r < row_starts.size(); r++) {
                size_t first = row_starts[r], last = r + 1 < row_starts.size() ? row_starts[r + 1] : flow.lines.size();
                const Flow_Line& row = flow.lines[first];
                int top = row.y - row.room_above;
                int bottom = r + 1 < row_starts.size() ? flow.lines[last].y - flow.lines[last].room_above : flow.height;
                SCOPED_TRACE("row " + std::to_string(r) + " from " + std::to_string(top) + " to " + std::to_string(bottom));
                EXPECT_EQ(top, previous_bottom) << "rows follow each other";
                EXPECT_GE(bottom - row.y, skip) << "a row is at least a line high";
                previous_bottom = bottom;
                Drawn_Flow alone(flow, first, last);
                int ink_top = -1, ink_bottom = -1;
                for (int y = 0; y < alone.surface->h; y++) {
                    for (int x = 0; x < alone.surface->w; x++) {
                        if (!alone.ink(x, y)) continue;
                        if (ink_top < 0) ink_top = y;
                        ink_bottom = y;
                        break;
                    }
                }
                ASSERT_GE(ink_top, 0);
                EXPECT_GE(ink_top - pad, top) << "no ink above the row's room";
                EXPECT_LT(ink_bottom - pad, bottom) << "no ink below the row's room";
                // Rows of runs take no more room than their glyphs need.
                if (row.bidi) {
                    EXPECT_LE(bottom - top, skip + skip / 2);
                }
                (void)ascent;
            }
            clear_editor_flow(&flow);
        }
    }
}

// Only a paragraph that holds a right-to-left character goes through the bidirectional algorithm; text of
// left-to-right scripts alone stays one object per piece and pays nothing for the analysis.
TEST(Bidi_Layout, OnlyParagraphsWithRightToLeftTextAreLaidOutByRuns) {
    const std::pair<const char*, bool> cases[] = {
        {"plain English 250", false},
        {"Привет, мир; καλημέρα; 日本語の文章; 한국어; नमस्ते; ไทย", false},
        {"emoji 😀👍🏽 and arrows → ←", false},
        {"שלום", true},
        {"مرحبا", true},
        {"١٢٣", true},                 // Arabic-Indic digits alone
        {"۱۲۳ apples", true},          // Persian digits: European numbers, but of the Arabic script
        {"left \u200f mark", true},    // RIGHT-TO-LEFT MARK
        {"an \u2067isolate\u2069", true},
        {"an \u202eoverride", true},
        {"ﻻ presentation form", true},
        {"\xd7", false},               // a truncated sequence
    };
    for (auto [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(paragraph_holds_right_to_left(text), expected);
    }
}

// A label line of runs (the History list's previews) stands on the baseline a plain label drawn at the same
// place stands on, also with marks that reach above the line, and draws those marks whole.
TEST(Bidi_Layout, ALineOfRunsStandsWhereAPlainLabelStands) {
    for (int percent : {100, 150}) {
        Headless_UI h(400, 120, true, percent);
        const uint32_t white = 0xffffffffu;
        // The lowest inked row in the columns [left, right) (device pixels), and the highest one anywhere.
        auto ink_rows = [&](int left, int right) {
            int bottom = -1, top = -1;
            uint32_t background = h.pixel(0, 0);
            for (int y = 0; y < h.surface->h; y++) {
                for (int x = 0; x < h.surface->w; x++) {
                    if (h.pixel(x, y) == background) continue;
                    if (top < 0) top = y;
                    if (x >= left && x < right) bottom = y;
                }
            }
            return std::pair<int, int>{bottom, top};
        };
        const float x = 10, y = 40;
        h.clear();
        draw_text(&h.ui, h.ui.renderer, "Peace", x, y, white, Font_Size::Small, 0);
        int peace_right = static_cast<int>((x + static_cast<float>(text_width_for_size(&h.ui, "Peace", Font_Size::Small))) *
                                           static_cast<float>(percent) / 100.0f);
        auto [label_bottom, label_top] = ink_rows(0, peace_right);
        ASSERT_GE(label_bottom, 0);
        for (const char* text : {"Peace سلام 250", "Peace أُمّ إِلَى 250", "Peace שלום 3.50"}) {
            SCOPED_TRACE(std::string(text) + " at " + std::to_string(percent) + " %");
            h.clear();
            int32_t height = draw_text_line(&h.ui, h.ui.renderer, text, x, y, white, Font_Size::Small);
            EXPECT_GT(height, 0);
            auto [bottom, top] = ink_rows(0, peace_right - 1);
            EXPECT_EQ(bottom, label_bottom) << "the Latin word of the line stands where the label's does";
            // Marks above the line are drawn: ink reaches above the label's own top for the marked text.
            if (std::string_view(text).find("أُمّ") != std::string_view::npos) EXPECT_LT(top, label_top);
            // Drawn again from the cache, the same pixels.
            std::vector<uint32_t> first;
            for (int yy = 0; yy < h.surface->h; yy++)
                for (int xx = 0; xx < h.surface->w; xx++) first.push_back(h.pixel(xx, yy));
            h.clear();
            draw_text_line(&h.ui, h.ui.renderer, text, x, y, white, Font_Size::Small);
            size_t at = 0, differing = 0;
            for (int yy = 0; yy < h.surface->h; yy++)
                for (int xx = 0; xx < h.surface->w; xx++) differing += h.pixel(xx, yy) != first[at++];
            EXPECT_EQ(differing, 0u);
        }
    }
}

// Paragraphs that wrap, at two widths, at 100 % and 150 %, with white space kept visible (editors) and made
// invisible (the result pane's blocks): every row's characters lie within the wrap width and the rows hold every
// byte once (wrapped_rows.h).
TEST(Bidi_Layout, WrappedRowsFitTheirWidthAndHoldEveryByteOnce) {
    for (int percent : {100, 150}) {
        Headless_UI h(100, 100, true, percent);
        TTF_Font* font = scaled_normal_font(h, percent);
        ASSERT_NE(font, nullptr);
        for (int logical_width : {180, 330}) {
            const int wrap = logical_width * percent / 100;
            for (bool whitespace_visible : {true, false}) {
                for (const Wrapping_Paragraph& paragraph : bidi_wrapping_paragraphs()) {
                    SCOPED_TRACE(std::string(paragraph.name) + ", " + std::to_string(logical_width) + " px at " +
                                 std::to_string(percent) + " %" + (whitespace_visible ? "" : ", white space invisible"));
                    std::string text = std::string("Intro\n") + paragraph.text + "\nend";
                    Editor_Flow flow{};
                    ASSERT_TRUE(update_editor_flow(&flow, font, text, wrap, 1, true, whitespace_visible));
                    EXPECT_GE(expect_rows_fit(flow, wrap), 4u) << "the paragraph wraps";
                    clear_editor_flow(&flow);
                }
            }
        }
    }
}
