// The check every wrapped layout of a paragraph that holds right-to-left text must pass (the paragraphs of
// bidi_wrapping_paragraphs, for one): each row's characters lie within the wrap width (nothing is cut at the
// area's edge, where a right-to-left row would lose its start), and the rows hold every byte of the text once,
// in text order. White space at a row's end may hang past its edge. Shared by the toolkit's layout test and the
// result pane's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bidi_text_cases.h"
#include "ui/toolkit/toolkit.h"

// Checks a flow laid out at `wrap` (its own pixels) as above; returns its number of rows.
inline size_t expect_rows_fit(const Editor_Flow& flow, int32_t wrap) {
    const std::string& text = flow.text;
    int64_t covered = 0;
    size_t rows = 0;
    for (const Flow_Line& line : flow.lines) {
        EXPECT_EQ(line.start, covered) << "no gap, no overlap";
        covered = line.start + line.length;
        if (!line.continues_row) rows++;
        if (!line.bidi) continue;
        EXPECT_EQ(line.line_count, 1) << "a run is one visual line";
        // The object holds the run's own bytes; a paragraph's line break joins its last piece unshaped.
        std::string_view shaped(line.text->text);
        std::string_view piece = std::string_view(text).substr(static_cast<size_t>(line.start), static_cast<size_t>(line.length));
        EXPECT_EQ(piece.substr(0, shaped.size()), shaped);
        EXPECT_EQ(piece.substr(std::min(shaped.size(), piece.size())).find_first_not_of("\r\n"), std::string_view::npos);
        // Each cluster's box within the row.
        for (int offset = 0; offset < static_cast<int>(shaped.size());) {
            TTF_SubString sub{};
            if (!TTF_GetTextSubString(line.text, offset, &sub) || sub.length <= 0) {
                ADD_FAILURE() << "no cluster at " << offset << " of \"" << shaped << "\"";
                break;
            }
            std::string_view cluster = shaped.substr(static_cast<size_t>(sub.offset), static_cast<size_t>(sub.length));
            if (cluster.find_first_not_of(" \t") != std::string_view::npos) {
                int left = line.x + sub.rect.x, right = left + sub.rect.w;
                EXPECT_GE(left, 0) << "\"" << cluster << "\" of row " << rows << " starts left of the area";
                EXPECT_LE(right, wrap) << "\"" << cluster << "\" of row " << rows << " runs past the wrap width";
            }
            offset = sub.offset + sub.length;
        }
    }
    EXPECT_EQ(covered, static_cast<int64_t>(text.size())) << "every byte";
    return rows;
}
