// The marks of History source text whose audio changed and was not saved: merging, cutting out a saved range,
// the overlap test the markers use, and the rule that marks hold only for the text they were made in.
#include <gtest/gtest.h>

#include "../vocabulary/library_fixture.h"
#include "ui/history/history_audio.h"

namespace {

using Ranges = std::vector<History_Audio_Range>;

// Compares position by position, so the right ranges in the wrong order fail too. The size check
// comes first because the loop indexes b by the length of a.
bool same(const Ranges& a, const Ranges& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
    }
    return true;
}

// Prints the half-open form the ranges use: {5, 9} and {11, 12} give "[5,9)[11,12)". An empty list
// prints as nothing, so a failure message then ends after the case name.
std::string show(const Ranges& ranges) {
    std::string out;
    for (const History_Audio_Range& r : ranges) out += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
    return out;
}

TEST(History_Audio_Changes, MergeKeepsRangesSortedAndApart) {
    struct Case {
        const char* name;
        Ranges before;
        int64_t start, end;
        Ranges after;
    };
    // In "bridges two" the range 2 to 10 touches [0,2) at 2 and [10,12) at 10 and swallows [4,6),
    // so three marks become [0,12), while [20,30) lies apart and stays.
    const Case cases[] = {
        {"first", {}, 5, 9, {{5, 9}}},
        {"empty range adds nothing", {{5, 9}}, 3, 3, {{5, 9}}},
        {"touching at the end merge", {{5, 9}}, 9, 14, {{5, 14}}},
        {"touching at the start merge", {{5, 9}}, 1, 5, {{1, 9}}},
        {"inside adds nothing", {{5, 14}}, 7, 10, {{5, 14}}},
        {"before, apart", {{5, 9}}, 0, 3, {{0, 3}, {5, 9}}},
        {"after, apart", {{5, 9}}, 11, 12, {{5, 9}, {11, 12}}},
        {"between two", {{0, 2}, {10, 12}}, 4, 6, {{0, 2}, {4, 6}, {10, 12}}},
        {"bridges two", {{0, 2}, {4, 6}, {10, 12}, {20, 30}}, 2, 10, {{0, 12}, {20, 30}}},
        {"covers all", {{3, 4}, {6, 7}}, 0, 50, {{0, 50}}},
    };
    for (const Case& c : cases) {
        // The merge changes the list in place, so each case works on its own copy.
        Ranges ranges = c.before;
        merge_history_audio_range(&ranges, c.start, c.end);
        EXPECT_TRUE(same(ranges, c.after)) << c.name << ": " << show(ranges);
    }
}

TEST(History_Audio_Changes, CuttingASavedRangeKeepsOnlyNonBlankRemainders) {
    //                      0         1         2         3
    //                      0123456789012345678901234567890123
    const std::string text = "Eins zwei.  Drei vier. Fuenf.";
    struct Case {
        const char* name;
        Ranges before;
        int64_t start, end;
        Ranges after;
    };
    // The text has 29 bytes, with blanks at 10, 11 and 22. Cutting 0 to 10 from [0,12) leaves two
    // blanks, which are dropped. Cutting 0 to 22 from [0,29) leaves " Fuenf.", kept as [22,29)
    // with its leading blank: a remainder is dropped whole or kept whole, not trimmed.
    const Case cases[] = {
        {"whole mark saved", {{0, 10}}, 0, 10, {}},
        {"other marks stay", {{0, 10}, {12, 22}}, 12, 22, {{0, 10}}},
        {"touching is not cut", {{0, 10}}, 10, 22, {{0, 10}}},
        {"non-blank remainder stays", {{0, 22}}, 12, 22, {{0, 12}}},
        {"blank remainder goes", {{0, 12}}, 0, 10, {}},
        {"only blanks left before", {{10, 22}}, 12, 22, {}},
        {"a word left after", {{0, 29}}, 0, 22, {{22, 29}}},
        {"middle cut leaves both sides", {{0, 29}}, 12, 22, {{0, 12}, {22, 29}}},
        {"empty save cuts nothing", {{0, 10}}, 4, 4, {{0, 10}}},
    };
    for (const Case& c : cases) {
        Ranges ranges = c.before;
        // The text goes along because the positions alone cannot tell whether a remainder is
        // blank.
        cut_history_audio_range(&ranges, text, c.start, c.end);
        EXPECT_TRUE(same(ranges, c.after)) << c.name << ": " << show(ranges);
    }
}

TEST(History_Audio_Changes, OverlapIgnoresRangesThatOnlyTouch) {
    const Ranges ranges{{10, 20}};
    struct Case {
        int64_t start, end;
        bool overlap;
    };
    // The smallest overlaps share a single byte with [10,20): 0 to 11 shares byte 10, and 19 to 30
    // shares byte 19.
    const Case cases[] = {
        {0, 10, false},   // the change starts where the segment ends
        {20, 30, false},  // the segment starts where the change ends
        {0, 11, true},
        {19, 30, true},
        {12, 14, true},
        {0, 40, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(history_audio_ranges_overlap(ranges, c.start, c.end), c.overlap) << c.start << "-" << c.end;
    }
}

TEST(History_Audio_Changes, MarksBelongToTheTextTheyWereMadeIn) {
    Library_Fixture f;
    History_Editor& editor = f.views.history_editor;
    History_Audio_Changes& changes = f.views.history_audio.changes;
    editor.id = 7;
    editor.source_text = "Guten Morgen. Wie geht es?";
    editor.source_language = "de";

    note_history_audio_change(f.ui, 0, 13);
    // The first sentence ends at byte 13, where this range begins, so the two marks join into one
    // over all 26 bytes.
    note_history_audio_change(f.ui, 13, 26);
    EXPECT_TRUE(history_audio_matches_text(f.ui));
    EXPECT_TRUE(same(changes.ranges, {{0, 26}})) << show(changes.ranges);

    // An edit makes the marks stale: the next mark starts over on the new text; a range past it is clamped.
    editor.source_text = "Guten Abend.";
    EXPECT_FALSE(history_audio_matches_text(f.ui));
    // The new text has 12 bytes, so the end 99 becomes 12. The old mark [0,26) is dropped, not
    // merged.
    note_history_audio_change(f.ui, 6, 99);
    EXPECT_EQ(changes.text, "Guten Abend.");
    EXPECT_TRUE(same(changes.ranges, {{6, 12}})) << show(changes.ranges);

    // Saving a segment of stale marks leaves nothing behind.
    editor.source_language = "nl";
    accept_history_audio_range(f.ui, 0, 5);
    EXPECT_TRUE(changes.ranges.empty());
    EXPECT_TRUE(changes.text.empty());

    editor.source_language = "de";
    note_history_audio_change(f.ui, 0, 5);
    note_history_audio_change(f.ui, 6, 12);
    // Byte 5 lies in neither mark, so they stay two. Accepting 0 to 6 removes [0,5) and only
    // touches [6,12), which remains.
    accept_history_audio_range(f.ui, 0, 6);
    EXPECT_TRUE(same(changes.ranges, {{6, 12}})) << show(changes.ranges);
    clear_history_audio_changes(f.ui);
    // The editor's text did not change here; cleared marks count as belonging to no text.
    EXPECT_FALSE(history_audio_matches_text(f.ui));
    EXPECT_TRUE(changes.ranges.empty());
}

}  // namespace
