/*
 * Checks the status line and teardown of the application state, and how a Reader selection given
 * in byte offsets becomes a trimmed range inside a translation unit. The status tests write
 * through set_status and read back the fields or the text that status_line_text derives from them.
 * The selection tests build an App with app_with_unit and pass {document id, unit index, start,
 * end} to resolve_reader_selection. An empty message there means success, and a refusal carries
 * the text shown to the user.
 */
#include <gtest/gtest.h>

#include "app/app.h"

TEST(AppStatus, SetStatusReplacesKindAndMessage) {
    App app{};
    EXPECT_EQ(app.status, App_Status::Idle);
    set_status(&app, App_Status::Error, "Scan failed");
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message, "Scan failed");
    set_status(&app, App_Status::Ready, "");
    EXPECT_EQ(app.status, App_Status::Ready);
    EXPECT_EQ(app.status_message, "");
    // A null App is accepted and ignored; the call only has to return.
    set_status(nullptr, App_Status::Ready, "ignored");
}

TEST(AppStatus, StatusLineText) {
    App app{};
    struct Case {
        App_Status kind;
        const char* message;
        Provider_Mode mode;
        bool has_key;
        const char* text;
        bool error;
        const char* notice;
    } cases[] = {
        {App_Status::Idle, "", Provider_Mode::Own_Azure, true, "Status: Idle", false, ""},
        {App_Status::Error, "", Provider_Mode::Own_Azure, true, "Status: Error", true, ""},
        {App_Status::Ready, "Done", Provider_Mode::Own_Azure, true, "Done", false, ""},
        {App_Status::Translating, "", Provider_Mode::Own_Azure, false, "Status: Translating", false,
         "Online services unavailable. Add your API keys in Settings."},
        {App_Status::Ready, "Hi", Provider_Mode::Disabled, true, "Hi", false, "Translation services are disabled."},
        {App_Status::Recognizing, "", Provider_Mode::Disabled, false, "Status: Recognizing", false,
         "Translation services are disabled."},
    };
    for (const Case& c : cases) {
        // The App is shared by all rows, so each row sets both the status and the mode, or the
        // previous row's values would leak in. An empty message falls back to the status name:
        // Idle with "" gives "Status: Idle", while Ready with "Done" gives "Done". In the last row
        // both reasons for a notice apply, and the disabled mode wins over the missing key.
        set_status(&app, c.kind, c.message);
        app.settings.provider_mode = c.mode;
        Status_Line_Text line = status_line_text(&app, c.has_key);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.is_error, c.error);
        EXPECT_EQ(line.notice, c.notice);
        // The notice, its flag and its tooltip go together: a row with no notice must have neither
        // the flag nor a tooltip.
        EXPECT_EQ(line.shows_notice, *c.notice != '\0');
        EXPECT_EQ(line.notice_tooltip.empty(), *c.notice == '\0');
    }
    app.settings.provider_mode = Provider_Mode::Disabled;
    EXPECT_EQ(status_line_text(&app, false).notice_tooltip,
              "Translation services are disabled. Select API keys in Settings to enable translation, dictionary "
              "lookups and new audio.");
    // Without an App the line reads as idle, and the tooltip is the one about keys even though
    // has_key is true.
    Status_Line_Text none = status_line_text(nullptr, true);
    EXPECT_EQ(none.text, "Status: Idle");
    EXPECT_EQ(none.notice_tooltip,
              "Translation, dictionary lookups and new audio require your API keys. Local OCR, saved text, "
              "vocabulary and saved audio remain available.");
    // A value with no name of its own must still give printable text.
    EXPECT_STREQ(app_status_name(App_Status(42)), "Unknown");
}

TEST(AppStatus, DestroyReleasesAndResets) {
    App app{};
    app.document = text_document("Hello world. Again.", 7, Text_Segmentation::Sentence);
    // The fields get nonzero values first, otherwise the zeros checked after app_destroy would
    // prove nothing.
    app.request_serial = 9;
    set_status(&app, App_Status::Ready, "x");
    app_destroy(&app);
    EXPECT_TRUE(app.document.units.empty());
    EXPECT_EQ(app.document.id, 0);
    EXPECT_EQ(app.status_message, "");
    EXPECT_EQ(app.request_serial, 0);
    app_destroy(&app);  // safe twice
    app_destroy(nullptr);
}

// Only the unit's source_text is filled and document.text stays empty, so a selection is resolved
// against the unit. The default id 5 is the first number in the selections below.
static App app_with_unit(const std::string& text, int64_t id = 5) {
    App app{};
    app.document.id = id;
    Translation_Unit unit;
    unit.source_text = text;
    app.document.units.push_back(unit);
    return app;
}

TEST(ReaderSelection, ResolvesAndTrims) {
    // "  word  " with a multi-byte word in the middle of other text.
    std::string text = "  caf\xC3\xA9 \xE3\x80\x80\xE2\x80\x8B";  // spaces, "café", space, ideographic space, ZWSP
    App app = app_with_unit(text);
    // Byte map of the 14-byte text: spaces at 0 and 1, "caf" at 2 to 4, "é" at 5 and 6, a space at
    // 7, the ideographic space at 8 to 10, the zero-width space at 11 to 13. So 0..14 trims to
    // 2..7, 6 and 13 fall inside a character, and 15 is past the end.
    struct Case {
        int64_t start, end;
        const char* message;
        int64_t lo, hi;
    } cases[] = {
        {0, 14, "", 2, 7},
        {14, 0, "", 2, 7},   // reversed
        {2, 7, "", 2, 7},
        {7, 14, "Select a word before looking it up", 0, 0},
        {11, 14, "Select a word before looking it up", 0, 0},  // a zero-width space only
        {0, 2, "Select a word before looking it up", 0, 0},
        {3, 3, "Select a word before looking it up", 0, 0},
        {6, 7, "The Reader selection does not align with valid text", 0, 0},  // inside "é"
        {0, 13, "The Reader selection does not align with valid text", 0, 0},  // inside the zero-width space
        {-1, 3, "The Reader selection does not align with valid text", 0, 0},
        {0, 15, "The Reader selection does not align with valid text", 0, 0},
    };
    for (const Case& c : cases) {
        Reader_Selection_Result result = resolve_reader_selection(&app, {5, 0, c.start, c.end});
        EXPECT_EQ(result.message, c.message) << c.start << ".." << c.end;
        if (*c.message == '\0') {
            ASSERT_NE(result.unit, nullptr);
            EXPECT_EQ(result.selection.start, c.lo);
            EXPECT_EQ(result.selection.end, c.hi);
            // The result points at the document's own unit, not at a copy, so it must not outlive
            // a change to the units.
            EXPECT_EQ(result.unit, &app.document.units[0]);
        } else {
            EXPECT_EQ(result.unit, nullptr);
        }
    }
}

TEST(ReaderSelection, RefusesStaleOrOutOfRangeSelections) {
    App app = app_with_unit("hello");
    EXPECT_EQ(resolve_reader_selection(nullptr, {5, 0, 0, 5}).message, "Application is unavailable");
    // Document id 4 does not match the App's 5, which marks the selection as made on earlier text.
    EXPECT_EQ(resolve_reader_selection(&app, {4, 0, 0, 5}).message, "The Reader text changed; select the word again");
    EXPECT_EQ(resolve_reader_selection(&app, {5, 1, 0, 5}).message, "The Reader selection is outside the current document");
    EXPECT_EQ(resolve_reader_selection(&app, {5, -1, 0, 5}).message, "The Reader selection is outside the current document");
    EXPECT_EQ(resolve_reader_selection(&app, {5, 0, 1, 4}).message, "");
}

TEST(ReaderSelection, InvalidBytesAreNotWhiteSpace) {
    App app = app_with_unit(" \xFF ");
    // The byte FF never occurs in valid UTF-8. It still counts as selectable content, so trimming
    // 0..3 removes only the spaces and leaves 1..2.
    Reader_Selection_Result result = resolve_reader_selection(&app, {5, 0, 0, 3});
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.selection.start, 1);
    EXPECT_EQ(result.selection.end, 2);
}

TEST(ReaderSelection, RuneBoundary) {
    Translation_Unit unit;
    unit.source_text = "a\xC3\xA9z";
    // "é" takes bytes 1 and 2, so only offset 2 is inside a character. Offset 4, the end of the
    // text, is a boundary too.
    bool expected[] = {true, true, false, true, true};
    for (int64_t i = 0; i <= 4; i++) EXPECT_EQ(reader_text_is_rune_boundary(unit, i), expected[i]) << i;
    EXPECT_FALSE(reader_text_is_rune_boundary(unit, -1));
    EXPECT_FALSE(reader_text_is_rune_boundary(unit, 5));
}
