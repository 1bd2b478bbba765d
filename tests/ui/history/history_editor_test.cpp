// The History editor's rules: its negative document generations, the has-changes order, opening by
// (id, captured_at), the text-only Save with its expected-state check, taking a History translation only for
// the open capture and the serial in flight, the target-language round trip, the local segmentation and the
// leave box's three answers.
#include <limits>

#include <chrono>
#include <thread>

#include "../../app/translation_fakes.h"
#include "../vocabulary/library_fixture.h"
#include "domain/language_table.h"
#include "ui/history/history_editor.h"
#include "ui/reader/segment_menu.h"

namespace {

constexpr int64_t min64 = std::numeric_limits<int64_t>::min();

// Polls until the condition holds; generous for a loaded machine.
template <typename Condition>
bool wait_for(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

History_Translation translated(std::string source, std::string translation) {
    History_Translation t;
    t.source_text = source;
    t.segments.push_back({source, translation});
    return t;
}

TEST(History_Changes, RulesInOrderAndShownSegmentationAloneIsNoChange) {
    History_Translations saved{translated("Hallo", "Hello"), {}, {}};
    History_Translations same = saved;
    History_Translations edited = saved;
    edited[2] = translated("Hallo", "Hi");
    struct Case {
        const char* name;
        bool open;
        bool edit_changed;
        bool audio;
        uint64_t serial;
        std::string target, source;
        const History_Translations* drafts;
        bool expected;
    };
    const Case cases[] = {
        {"closed", false, true, true, 9, "de", "x", &edited, false},
        {"unchanged", true, false, false, 0, "en", "Hallo", &same, false},
        {"translation edit", true, true, false, 0, "en", "Hallo", &same, true},
        {"audio", true, false, true, 0, "en", "Hallo", &same, true},
        {"translation in flight", true, false, false, 4, "en", "Hallo", &same, true},
        {"target only", true, false, false, 0, "de", "Hallo", &same, true},
        {"source text", true, false, false, 0, "en", "Hallo!", &same, true},
        {"another segmentation's draft", true, false, false, 0, "en", "Hallo", &edited, true},
    };
    for (const Case& c : cases) {
        History_Change_Inputs in;
        in.open = c.open;
        in.translation_edit_changed = c.edit_changed;
        in.audio_pending = c.audio;
        in.translation_serial = c.serial;
        in.target_language = c.target;
        in.saved_target_language = "en";
        in.source_text = c.source;
        in.saved_source_text = "Hallo";
        in.translations = c.drafts;
        in.saved_translations = &saved;
        EXPECT_EQ(history_changes_pending(in), c.expected) << c.name;
    }
}

struct History_Editor_Test : ::testing::Test {
    Library_Fixture f;
    Scan_Controller scan;
    Unsaved_Changes_Choice answer = Unsaved_Changes_Choice::Cancel;
    int asked = 0;
    static constexpr int64_t t1 = 1'700'000'060'000;
    static constexpr int64_t t2 = 1'700'000'120'000;
    void SetUp() override {
        f.ui->page = UI_Page::History;
        f.views.reader.scan = &scan;
        History_Editor& editor = f.views.history_editor;
        editor.confirm_leave_data = this;
        editor.confirm_leave = [](void* data) {
            auto* self = static_cast<History_Editor_Test*>(data);
            self->asked++;
            return self->answer;
        };
        f.capture(1, t1, "de", "Guten Morgen. Wie geht es?", "Good morning. How are you?");
        f.capture(2, t2, "ja", "おはよう", "Good morning");
    }
    void TearDown() override { f.views.reader.scan = nullptr; }
    History_Editor& editor() { return f.views.history_editor; }
    // A History translation of the editor's text as the scan step leaves it for the frame loop.
    void answer_translation(uint64_t token, uint64_t serial, Text_Segmentation segmentation, const char* translation) {
        Document document = text_document("Guten Morgen. Wie geht es?", static_cast<int64_t>(serial), segmentation);
        for (Translation_Unit& unit : document.units) unit.translation = translation;
        free_document(scan.history_result);
        scan.history_result = std::move(document);
        scan.history_result_token = token;
        scan.history_result_ready = true;
    }
};

TEST_F(History_Editor_Test, OpensByIdAndCaptureTimeAndSavesTextOnly) {
    // Same id, another capture time: a different capture.
    EXPECT_FALSE(begin_history_edit(f.ui, {1, t2}));
    EXPECT_EQ(f.app.status_message, "This capture is no longer in History");
    EXPECT_FALSE(f.views.lists.history.history_valid);

    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    EXPECT_TRUE(history_editor_open(f.ui));
    EXPECT_EQ(f.ui->active_field, Input_Field::History_Source);
    EXPECT_EQ(editor().source_text, "Guten Morgen. Wie geht es?");
    // The first bump of the editor's document makes the most negative generation; each later one adds one.
    EXPECT_EQ(editor().document_generation, min64);
    invalidate_history_document(f.ui);
    EXPECT_EQ(editor().document_generation, min64 + 1);
    // The old single-translation form becomes the draft and the saved translation alike: no change yet.
    EXPECT_FALSE(history_editor_has_changes(f.ui));
    EXPECT_FALSE(save_history_edit(f.ui));

    editor().source_text = "Guten Abend.";
    EXPECT_TRUE(history_editor_has_changes(f.ui));
    ASSERT_TRUE(save_history_edit(f.ui)) << f.app.status_message;
    EXPECT_EQ(f.app.status_message, "History changes saved");
    EXPECT_FALSE(history_editor_has_changes(f.ui));
    EXPECT_EQ(f.text("SELECT source_text FROM history WHERE id=1"), "Guten Abend.");
    EXPECT_EQ(f.text("SELECT source_text FROM history WHERE id=2"), "おはよう");

    // A second save finds the row as the first one left it.
    editor().source_text = "Gute Nacht.";
    ASSERT_TRUE(save_history_edit(f.ui)) << f.app.status_message;
    EXPECT_EQ(f.text("SELECT source_text FROM history WHERE id=1"), "Gute Nacht.");
}

TEST_F(History_Editor_Test, SaveRefusesARowChangedMeanwhileAndKeepsTheDraft) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().source_text = "Mine.";
    f.sql("UPDATE history SET source_text='Theirs.' WHERE id=1;");
    EXPECT_FALSE(save_history_edit(f.ui));
    EXPECT_EQ(f.app.status, App_Status::Error);
    EXPECT_EQ(f.app.status_message, "Could not save History changes: The History capture changed. Reopen it before saving");
    EXPECT_EQ(editor().source_text, "Mine.");
    EXPECT_TRUE(history_editor_has_changes(f.ui));
    EXPECT_EQ(f.text("SELECT source_text FROM history WHERE id=1"), "Theirs.");

    f.sql("DELETE FROM history WHERE id=1;");
    EXPECT_FALSE(save_history_edit(f.ui));
    EXPECT_EQ(f.app.status, App_Status::Error);
}

TEST_F(History_Editor_Test, SaveWaitsForARunningScanRequest) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().target_language = "de";
    scan.running = true;
    scan.busy = true;
    EXPECT_FALSE(save_history_edit(f.ui));
    EXPECT_EQ(f.app.status_message, "Wait for the current translation or audio operation before saving");
    scan.running = false;
    scan.busy = false;
    // Only the target changed: the row is written all the same.
    ASSERT_TRUE(save_history_edit(f.ui));
    EXPECT_EQ(f.text("SELECT target_language FROM history WHERE id=1"), "de");
}

TEST_F(History_Editor_Test, ResultTakenOnlyForTheOpenCaptureAndTheSerialInFlight) {
    struct Case {
        const char* name;
        uint64_t token;
        uint64_t serial;
        bool close_first;
        bool taken;
    };
    const Case cases[] = {
        {"matching", 1, 41, false, true},
        {"another capture", 2, 41, false, false},
        {"another serial", 1, 40, false, false},
        {"editor closed", 1, 41, true, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
        editor().segmentation = Text_Segmentation::Sentence;
        editor().translation_serial = 41;
        int64_t generation = editor().document_generation;
        answer_translation(c.token, c.serial, Text_Segmentation::Sentence, "NEW");
        if (c.close_first) reset_history_editor(f.ui);
        take_history_translation(f.ui);
        EXPECT_FALSE(scan.history_result_ready) << c.name;
        EXPECT_TRUE(scan.history_result.units.empty()) << c.name;
        const History_Translation& sentence = editor().translations[0];
        bool has_new = !sentence.segments.empty() && sentence.segments[0].translated_text == "NEW";
        EXPECT_EQ(has_new, c.taken) << c.name;
        if (c.taken) {
            EXPECT_EQ(editor().translation_serial, 0u) << c.name;
            EXPECT_EQ(editor().document_generation, generation + 1) << c.name;
            EXPECT_TRUE(history_editor_has_changes(f.ui));
        } else if (!c.close_first) {
            EXPECT_EQ(editor().translation_serial, 41u) << c.name;
        }
        reset_history_editor(f.ui);
    }
}

TEST_F(History_Editor_Test, ResultForAnotherSegmentationWaitsWithItsScroll) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().segmentation = Text_Segmentation::Sentence;
    editor().translation_serial = 7;
    editor().translation_scroll = 120;
    editor().translation_scroll_set = true;
    answer_translation(1, 7, Text_Segmentation::Newline, "Zeile");
    take_history_translation(f.ui);
    EXPECT_EQ(editor().translations[1].segments.size(), 1u);
    EXPECT_EQ(editor().pending_scroll[1], 120);
    set_history_segmentation(f.ui, Text_Segmentation::Newline);
    EXPECT_EQ(editor().result_scroll, 120);
    EXPECT_EQ(editor().pending_scroll[1], 0);
    EXPECT_TRUE(f.app.settings.history_text_segmentation_selected);
    EXPECT_EQ(history_editor_document(f.ui)->units.size(), 1u);
}

TEST_F(History_Editor_Test, AFailedOrCancelledRequestLeavesNothingInFlight) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().translation_serial = 5;
    scan.running = true;
    scan.busy = true;
    take_history_translation(f.ui);
    EXPECT_EQ(editor().translation_serial, 5u);
    scan.busy = false;  // the Failed or Finished event came and went
    take_history_translation(f.ui);
    EXPECT_EQ(editor().translation_serial, 0u);
    EXPECT_FALSE(history_editor_has_changes(f.ui));
    scan.running = false;
}

TEST_F(History_Editor_Test, TargetLanguageBackToTheSavedOneRestoresItsTranslations) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    History_Translations saved = editor().saved_translations;
    editor().translation_serial = 3;
    set_history_target_language(f.ui, language_table_exact_index("de"));
    EXPECT_EQ(editor().target_language, "de");
    EXPECT_EQ(editor().translation_serial, 0u);
    for (const History_Translation& t : editor().translations) EXPECT_TRUE(t.segments.empty());
    EXPECT_EQ(f.app.status_message,
              "History target: " + target_language_label("de") + ". Choose Translate when ready; Save keeps this change");
    EXPECT_TRUE(history_editor_has_changes(f.ui));
    // A late answer of the dropped request disappears.
    answer_translation(1, 3, Text_Segmentation::Sentence, "late");
    take_history_translation(f.ui);
    EXPECT_TRUE(editor().translations[0].segments.empty());

    set_history_target_language(f.ui, language_table_exact_index("en"));
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(history_translation_equal(editor().translations[i], saved[i])) << i;
    EXPECT_FALSE(history_editor_has_changes(f.ui));
    // A row outside the target languages changes nothing.
    set_history_target_language(f.ui, language_table_count + 5);
    EXPECT_EQ(editor().target_language, "en");
}

TEST_F(History_Editor_Test, TranslateWithServicesDisabledSegmentsLocally) {
    ASSERT_TRUE(begin_history_edit(f.ui, {2, t2}));
    f.app.settings.provider_mode = Provider_Mode::Disabled;
    editor().segmentation = Text_Segmentation::Newline;
    editor().source_text = "eins\nzwei\n\ndrei";
    translate_history_text(f.ui);
    EXPECT_EQ(f.app.status_message, "Text segmented locally. Right-click original text to edit its translation.");
    const History_Translation& newline = editor().translations[1];
    ASSERT_EQ(newline.segments.size(), 3u);
    for (const Stored_History_Segment& s : newline.segments) EXPECT_TRUE(s.translated_text.empty());
    EXPECT_EQ(history_editor_document(f.ui)->units.size(), 3u);
    ASSERT_TRUE(save_history_edit(f.ui)) << f.app.status_message;
    EXPECT_NE(f.text("SELECT newline_segments FROM history WHERE id=2"), "");

    // With the services on, a missing worker is said plainly.
    f.app.settings.provider_mode = Provider_Mode::Own_Azure;
    editor().source_text = "fünf";
    translate_history_text(f.ui);
    EXPECT_EQ(f.app.status_message, "Translation worker is unavailable");
    EXPECT_EQ(editor().translation_serial, 0u);
}

namespace {

// Opens the inline translation edit of segment `index` of the shown History text as the result pane does: a
// right-click on the segment handed to translation_edit_hit while the History document is swapped in, then the
// menu's first row, "Edit translation".
void open_translation_edit(Library_Fixture& f, int64_t index) {
    History_Pane_Swap swap;
    begin_history_pane_swap(f.ui, &swap);
    f.ui->right_pressed = true;
    f.ui->mouse_x = 20;
    f.ui->mouse_y = 20;
    translation_edit_hit(f.ui, index, Rect{0, 0, 200, 40}, 0, 0);
    f.ui->right_pressed = false;
    end_history_pane_swap(f.ui, &swap);
    run_segment_menu_row(f.ui, 0);
}

}  // namespace

TEST_F(History_Editor_Test, AChangedTranslationEditIsAChangeAndSaveAppliesItFirst) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    // A translation per sentence, saved.
    editor().translation_serial = 41;
    answer_translation(1, 41, Text_Segmentation::Sentence, "Hello.");
    take_history_translation(f.ui);
    ASSERT_TRUE(save_history_edit(f.ui)) << f.app.status_message;
    const Segment_Target& edit = f.views.reader.segment_menu;
    open_translation_edit(f, 1);
    ASSERT_TRUE(edit.edit_open) << f.app.status_message;
    ASSERT_EQ(edit.translation, "Hello.");
    // Opened but unchanged: nothing to save.
    EXPECT_FALSE(history_editor_has_changes(f.ui));
    // Typed into the panel's text area (the field's bound value).
    f.views.reader.segment_menu.edit_text = "How do you do?";
    EXPECT_TRUE(history_editor_has_changes(f.ui));

    // Save takes the edit into the draft first, then writes the row with it.
    ASSERT_TRUE(save_history_edit(f.ui)) << f.app.status_message;
    EXPECT_FALSE(edit.active);
    EXPECT_EQ(editor().translations[0].segments[1].translated_text, "How do you do?");
    EXPECT_NE(f.text("SELECT sentence_segments FROM history WHERE id=1").find("How do you do?"), std::string::npos);
    EXPECT_FALSE(history_editor_has_changes(f.ui));

    // An edit that cannot be applied (blank) stops Save: the row keeps what it had and the edit stays open.
    std::string stored = f.text("SELECT sentence_segments FROM history WHERE id=1");
    open_translation_edit(f, 0);
    ASSERT_TRUE(edit.edit_open);
    f.views.reader.segment_menu.edit_text = "  ";
    editor().source_text = "Guten Morgen. Wie geht es?";
    EXPECT_TRUE(history_editor_has_changes(f.ui));
    EXPECT_FALSE(save_history_edit(f.ui));
    EXPECT_TRUE(edit.edit_open);
    EXPECT_EQ(f.text("SELECT sentence_segments FROM history WHERE id=1"), stored);

    EXPECT_EQ(f.app.status_message, "Enter a translation, or choose Cancel.");

    // The same edit changed back to its translation is no change.
    f.views.reader.segment_menu.edit_text = edit.translation;
    EXPECT_FALSE(history_editor_has_changes(f.ui));
}

// The leave box's Save stops at an open edit that cannot be applied, as the toolbar's Save does: the status asks
// for a translation (on the way to quitting, as closing the window asks), and the editor stays with its edit.
TEST_F(History_Editor_Test, LeaveBoxSaveStoppedByAnEditThatCannotBeAppliedSaysSo) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().translation_serial = 41;
    answer_translation(1, 41, Text_Segmentation::Sentence, "Hello.");
    take_history_translation(f.ui);
    std::string stored = f.text("SELECT sentence_segments FROM history WHERE id=1");
    const Segment_Target& edit = f.views.reader.segment_menu;
    open_translation_edit(f, 0);
    ASSERT_TRUE(edit.edit_open);
    f.views.reader.segment_menu.edit_text = "";
    answer = Unsaved_Changes_Choice::Save;
    struct Case { History_Leave_Target target; const char* status; };
    const Case cases[] = {
        {History_Leave_Target::List, "Enter a translation, or choose Cancel."},
        {History_Leave_Target::Reader, "Enter a translation, or choose Cancel."},
        {History_Leave_Target::Quit, "Enter a translation, or cancel the edit before closing."},
    };
    for (const Case& c : cases) {
        set_status(&f.app, App_Status::Idle, "");
        EXPECT_FALSE(leave_history_editor(f.ui, static_cast<int32_t>(c.target))) << c.status;
        EXPECT_EQ(f.app.status_message, c.status);
        EXPECT_EQ(f.app.status, App_Status::Ready);
        EXPECT_TRUE(history_editor_open(f.ui));
        EXPECT_TRUE(edit.edit_open);
        EXPECT_FALSE(editor().quit_requested);
        EXPECT_EQ(f.ui->page, UI_Page::History);
        EXPECT_EQ(f.text("SELECT sentence_segments FROM history WHERE id=1"), stored);
    }
}

TEST_F(History_Editor_Test, LocalSegmentationResetsTheEditAndWaitsForAVocabularySave) {
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().translation_serial = 41;
    answer_translation(1, 41, Text_Segmentation::Sentence, "Hello.");
    take_history_translation(f.ui);
    f.app.settings.provider_mode = Provider_Mode::Disabled;
    open_translation_edit(f, 0);
    ASSERT_TRUE(f.views.reader.segment_menu.edit_open);
    editor().source_text = "Neu.";
    // A vocabulary save of the popup names a selection of the text shown: the segmentation waits for it.
    f.views.reader.popup.pending_save_id = 5;
    EXPECT_FALSE(segment_history_draft(f.ui));
    EXPECT_TRUE(f.views.reader.segment_menu.edit_open);
    f.views.reader.popup.pending_save_id = 0;
    ASSERT_TRUE(segment_history_draft(f.ui));
    EXPECT_FALSE(f.views.reader.segment_menu.active);
    EXPECT_FALSE(f.ui->modal.inline_edit_open);
}

TEST_F(History_Editor_Test, LeaveBoxAnswers) {
    // Nothing changed: no box.
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    EXPECT_TRUE(leave_history_editor(f.ui, 1));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(history_editor_open(f.ui));

    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().source_text = "Changed.";
    answer = Unsaved_Changes_Choice::Cancel;
    EXPECT_FALSE(leave_history_editor(f.ui, 2));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(history_editor_open(f.ui));
    EXPECT_EQ(f.ui->page, UI_Page::History);

    answer = Unsaved_Changes_Choice::Discard;
    EXPECT_TRUE(leave_history_editor(f.ui, 3));
    EXPECT_FALSE(history_editor_open(f.ui));
    EXPECT_EQ(f.ui->page, UI_Page::Vocabulary);
    EXPECT_EQ(f.text("SELECT source_text FROM history WHERE id=1"), "Guten Morgen. Wie geht es?");

    f.ui->page = UI_Page::History;
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().source_text = "Saved on the way out.";
    answer = Unsaved_Changes_Choice::Save;
    EXPECT_TRUE(leave_history_editor(f.ui, 5));
    EXPECT_TRUE(editor().quit_requested);
    EXPECT_EQ(f.text("SELECT source_text FROM history WHERE id=1"), "Saved on the way out.");
    editor().quit_requested = false;

    // A save that fails keeps the editor open.
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().source_text = "Lost race.";
    f.sql("UPDATE history SET source_text='Other.' WHERE id=1;");
    EXPECT_FALSE(leave_history_editor(f.ui, 1));
    EXPECT_TRUE(history_editor_open(f.ui));
    EXPECT_EQ(editor().source_text, "Lost race.");
}

TEST_F(History_Editor_Test, PaneSwapLeavesTheReaderAsItWas) {
    f.app.settings.target_language = "fr";
    f.app.settings.text_segmentation = Text_Segmentation::Whole_Text;
    f.app.document = text_document("Reader text.", 12, Text_Segmentation::Whole_Text);
    ASSERT_TRUE(begin_history_edit(f.ui, {1, t1}));
    editor().result_scroll = 33;
    History_Pane_Swap swap;
    begin_history_pane_swap(f.ui, &swap);
    EXPECT_EQ(f.app.document.id, editor().document_generation);
    EXPECT_EQ(f.app.settings.target_language, "en");
    EXPECT_EQ(f.app.settings.manual_source_language, "de");
    EXPECT_EQ(f.views.result_pane.history_page.scroll.offset, 33);
    f.views.result_pane.history_page.scroll.offset = 50;
    end_history_pane_swap(f.ui, &swap);
    EXPECT_EQ(f.app.document.id, 12);
    EXPECT_EQ(f.app.document.text, "Reader text.");
    EXPECT_EQ(f.app.settings.target_language, "fr");
    EXPECT_EQ(f.app.settings.text_segmentation, Text_Segmentation::Whole_Text);
    EXPECT_EQ(editor().result_scroll, 50);
    // Nothing selected: nothing copied, and the Reader is untouched.
    EXPECT_FALSE(copy_history_selection(f.ui));
    EXPECT_EQ(f.app.document.id, 12);

    // A selection over the History document from its first source word to the end of its translation.
    ASSERT_TRUE(begin_history_edit(f.ui, {2, t2}));
    const Document* document = history_editor_document(f.ui);
    ASSERT_EQ(document->units.size(), 1u);
    Reader_Selection& selection = f.views.reader_selection;
    selection.document_id = editor().document_generation;
    selection.anchor = Reader_Position{true, 0, 0, 0, 0};
    int64_t end = static_cast<int64_t>(document->units[0].translation.size());
    selection.focus = Reader_Position{true, 0, 1, end, end};
    ASSERT_TRUE(copy_history_selection(f.ui));
    char* copied = SDL_GetClipboardText();
    EXPECT_STREQ(copied, "おはよう\nGood morning");
    SDL_free(copied);
    EXPECT_EQ(f.app.document.id, 12);
    EXPECT_EQ(f.app.settings.target_language, "fr");
}

}  // namespace

namespace {

// The page with a capture open: the editor replaces the list, a click on its row's Edit is not needed (the
// editor is open), the translated capture shows its rows in the result pane, and Back leaves for the list.
TEST(History_Editor_Page, DrawsTheOpenCaptureAndBackReturnsToTheList) {
    Library_Fixture g(true);
    g.ui->page = UI_Page::History;
    g.capture(1, 1'700'000'000'000, "de", "Guten Tag. Wie geht es?", "Good day. How are you?");
    draw_history(g.ui, 1280, 900);
    ASSERT_EQ(g.views.lists.history.rows.size(), 1u);
    ASSERT_TRUE(begin_history_edit(g.ui, {1, 1'700'000'000'000}));
    g.app.document = text_document("Reader text.", 5, Text_Segmentation::Sentence);
    for (int frame = 0; frame < 2; frame++) draw_history(g.ui, 1280, 900);
    EXPECT_TRUE(g.views.areas.history_editor_open);
    EXPECT_FALSE(g.views.header.history_editor_items.empty());
    EXPECT_GT(g.views.result_pane.history_layout.rows.size(), 0u);
    EXPECT_EQ(g.app.document.id, 5);  // the Reader's document is back after the pane drew

    History_Toolbar bar = history_toolbar_layout(1280, g.ui);
    g.ui->mouse_x = bar.back.x + bar.back.width / 2;
    g.ui->mouse_y = bar.back.y + bar.back.height / 2;
    g.ui->left_pressed = true;
    draw_history(g.ui, 1280, 900);
    EXPECT_FALSE(history_editor_open(g.ui));
    EXPECT_FALSE(g.views.areas.history_editor_open);
}

}  // namespace

namespace {

// Translate through the real scan controller and a fake translation service: the request goes to the
// translation thread with the draft's target language, the source language only when the user chose it,
// and the frame loop's hand-over puts the answer into the draft of its segmentation.
TEST(History_Editor_Translate, SendsTheDraftAndTakesTheAnswerForTheOpenCapture) {
    Library_Fixture f;
    f.ui->page = UI_Page::History;
    Fake_Translation_Table service;
    f.app.translation = service.table();
    f.app.settings.target_language = "fr";
    f.capture(1, 1'700'000'000'000, "de", "Guten Tag.", "Good day.");
    Scan_Controller scan;
    ASSERT_TRUE(scan_controller_init(&scan, &f.app));
    f.views.reader.scan = &scan;
    History_Editor& editor = f.views.history_editor;

    auto translate_and_take = [&] {
        translate_history_text(f.ui);
        EXPECT_NE(editor.translation_serial, 0u);
        EXPECT_EQ(f.app.status_message, "Translating History text");
        EXPECT_TRUE(wait_for([&] {
            apply_scan_events(&scan, nullptr);
            take_history_translation(f.ui);
            return editor.translation_serial == 0;
        }));
    };

    ASSERT_TRUE(begin_history_edit(f.ui, {1, 1'700'000'000'000}));
    editor.source_text = "Guten Abend.";
    translate_and_take();
    ASSERT_EQ(service.sources.size(), 1u);
    EXPECT_EQ(service.sources[0], "auto");  // detected by the service
    ASSERT_EQ(editor.translations[0].segments.size(), 1u);
    EXPECT_EQ(editor.translations[0].segments[0].translated_text, Fake_Translation_Table::translated("Guten Abend."));
    EXPECT_EQ(f.app.status_message, "History translation ready; choose Save to keep it");
    // The same text again is the repeat the guard refuses.
    EXPECT_TRUE(history_translation_is_current(f.ui));

    editor.language_overridden = true;
    editor.source_text = "Gute Nacht.";
    translate_and_take();
    ASSERT_EQ(service.sources.size(), 2u);
    EXPECT_EQ(service.sources[1], "de");
    EXPECT_EQ(editor.translations[0].segments[0].translated_text, Fake_Translation_Table::translated("Gute Nacht."));
    EXPECT_EQ(f.app.settings.target_language, "fr");  // the Reader's setting is not the draft's

    ASSERT_TRUE(save_history_edit(f.ui)) << f.app.status_message;
    f.views.reader.scan = nullptr;
    scan_controller_destroy(&scan);
}

}  // namespace
