// The Reader's History save and the segment re-translation through a running scan controller over a real
// file repository: every refusal text of the save, a second save updating the first entry, an entry edited
// meanwhile refusing the save, the cache filling the other segmentations, the trim, and the segment request's
// checks, language mode and status texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/document_translation.h"
#include "app/scan_controller.h"
#include "domain/base/thread.h"
#include "storage/history.h"
#include "storage/repository.h"
#include "storage/translation_cache.h"
#include "temp_dir.h"
#include "translation_fakes.h"

namespace {

// The database file and the controller's workers are real; only the translation service is a fake.
// The directory is declared first and so is destroyed last, after everything that uses the file in
// it.
struct Scan_History : ::testing::Test {
    Temp_Dir dir;
    Repository repository;
    App app;
    Scan_Controller controller;
    Fake_Translation_Table translation;
    const Rect region{10, 20, 300, 40};

    void SetUp() override {
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        app.repository = &repository;
        app.settings.target_language = "en";
        app.settings.text_segmentation = Text_Segmentation::Sentence;
        app.document_generation = 5;
        app.translation = translation.table();
        // Starting the controller comes last, so the repository, settings and translation table
        // are in place before a worker can read them.
        ASSERT_TRUE(scan_controller_init(&controller, &app));
    }
    void TearDown() override {
        // The controller is shut down before the app and the repository that its requests use, and
        // the repository is closed last.
        scan_controller_destroy(&controller);
        app_destroy(&app);
        free_settings(&app.settings);
        repository_close(&repository);
    }

    // A translated Reader document as the Reader shows it after a scan.
    void show_translated(std::string_view text, Input_Source source = Input_Source::OCR) {
        free_document(app.document);
        // Generation 5 matches the app's document generation, which makes this the current result.
        // The segmentation comes from the settings, so a test that changes the mode afterwards
        // leaves the two in disagreement.
        app.document = text_document(text, 5, app.settings.text_segmentation);
        app.document.input_source = source;
        app.document.detected_language = "de";
        // The save looks into the cache only if a namespace is present; the cache test resets it
        // to switch the lookup off.
        app.document.translation_cache_namespace = "";
        // Wrapping the source text makes each expected translation predictable and shows which
        // unit it came from.
        for (Translation_Unit& unit : app.document.units) unit.translation = "T(" + unit.source_text + ")";
    }

    // Runs the frame's scan step until the running request ended (20 s at most).
    void finish() {
        // A steady clock keeps the limit at 20 seconds even if the system time is changed during
        // the test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (controller.busy && std::chrono::steady_clock::now() < deadline) {
            // The worker only posts events; busy falls when they are applied on this thread.
            // Waiting without this call would therefore run into the limit.
            apply_scan_events(&controller, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A fatal check in a helper leaves only the helper, so the test itself carries on with its
        // next line after a timeout.
        ASSERT_FALSE(controller.busy) << "the request did not end";
    }

    void save(bool as_new = false) {
        History_Save_Source source;
        source.as_new = as_new;
        // An OCR result can be saved only together with its capture region, so the helper always
        // supplies one.
        source.synced_ocr_region = region;
        scan_controller_save_history(&controller, source);
    }

    std::vector<History_Row> rows() {
        std::vector<History_Row> list;
        EXPECT_EQ(list_history_rows(&repository, "", 100, &list), "");
        return list;
    }

    // Reads the complete entry under the repository lock, which the loading function expects its
    // caller to hold. The caller owns the returned entry and has to free it.
    History_Entry load(const History_Row& row) {
        History_Entry entry;
        bool found = false;
        std::lock_guard lock(repository.lock);
        EXPECT_EQ(load_history_entry_locked(&repository, row.id, row.captured_at, &entry, &found), "");
        EXPECT_TRUE(found);
        return entry;
    }
};

TEST_F(Scan_History, EachRefusalSaysWhyAndQueuesNothing) {
    struct Case {
        const char* name;
        void (*arrange)(Scan_History*);
        const char* message;
    };
    // Each case spoils one condition of an otherwise valid save. The lambdas capture nothing, so
    // they fit a plain function pointer and get the fixture as their argument.
    const Case cases[] = {
        {"busy", [](Scan_History* t) { t->controller.busy = true; }, "Wait for the current operation to finish"},
        {"closed", [](Scan_History* t) { t->controller.closed.store(1); }, "History worker is unavailable"},
        {"no repository", [](Scan_History* t) { t->app.repository = nullptr; }, "History storage is unavailable"},
        {"no document", [](Scan_History* t) { free_document(t->app.document); },
         "Translate some text before saving it to History"},
        {"blank text", [](Scan_History* t) { t->show_translated(" \n\t "); },
         "Translate some text before saving it to History"},
        {"other segmentation", [](Scan_History* t) { t->app.settings.text_segmentation = Text_Segmentation::Newline; },
         "The selected segmentation does not have a current translation"},
        {"no translation",
         [](Scan_History* t) {
             for (Translation_Unit& unit : t->app.document.units) unit.translation = "  ";
         },
         "Translate some text before saving it to History"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh, fully translated document for every case undoes what the previous one did to
        // it, so only the other changed state has to be restored by hand at the end of the loop.
        show_translated("Guten Morgen. Wie geht es?");
        c.arrange(this);
        set_status(&app, App_Status::Idle, "");
        // Read after the case was arranged, because the first case sets it itself. A refusal has
        // to leave the flag as it found it, whether true or false.
        bool busy = controller.busy;
        // Each queued request takes the next id, so an unchanged number proves that nothing was
        // sent.
        uint64_t sent = controller.next_request_id;
        save();
        EXPECT_EQ(app.status, App_Status::Error);
        EXPECT_EQ(app.status_message, c.message);
        EXPECT_EQ(controller.next_request_id, sent) << "a request was queued";
        EXPECT_EQ(controller.busy, busy);
        controller.busy = false;
        controller.closed.store(0);
        app.repository = &repository;
        // This has to be back before the next show_translated(), which splits its text by the
        // current setting.
        app.settings.text_segmentation = Text_Segmentation::Sentence;
    }
    // An OCR result whose capture region is gone; typed text needs none.
    show_translated("Guten Morgen.");
    History_Save_Source no_region;
    uint64_t sent = controller.next_request_id;
    scan_controller_save_history(&controller, no_region);
    EXPECT_EQ(app.status_message, "The translated OCR region is unavailable");
    EXPECT_EQ(controller.next_request_id, sent);
    EXPECT_FALSE(controller.busy);
    show_translated("Guten Morgen.", Input_Source::Text);
    // The same source without a region is accepted for typed text, and the id moves on by exactly
    // one.
    scan_controller_save_history(&controller, no_region);
    EXPECT_EQ(app.status_message, "Saving translation to History");
    EXPECT_EQ(controller.next_request_id, sent + 1);
    finish();
    EXPECT_EQ(rows().size(), 1u);  // and none from the refusals before it

    // A controller that never started.
    Scan_Controller stopped;
    stopped.app = &app;
    scan_controller_save_history(&stopped, no_region);
    EXPECT_EQ(app.status_message, "History worker is unavailable");
}

TEST_F(Scan_History, SavingTwiceUpdatesOneEntryAndSaveAsNewInsertsAnother) {
    show_translated("Guten Morgen. Wie geht es?");
    save();
    // The flag and the message are set by the call itself, before any event is applied, so a
    // second request is held off at once.
    EXPECT_TRUE(controller.busy);
    EXPECT_EQ(app.status, App_Status::Ready);
    EXPECT_EQ(app.status_message, "Saving translation to History");
    finish();
    EXPECT_EQ(app.status_message, "Translation saved to History");
    std::vector<History_Row> first = rows();
    ASSERT_EQ(first.size(), 1u);
    // The controller remembers the id and capture time of the stored row; the next save uses them
    // to find the entry it should update.
    EXPECT_EQ(controller.saved_entry.id, first[0].id);
    EXPECT_EQ(controller.saved_entry.captured_at, first[0].captured_at);
    History_Entry stored = load(first[0]);
    EXPECT_EQ(stored.source_text, "Guten Morgen. Wie geht es?");
    // The translated units are joined with a line break, while the source text keeps the space
    // between its sentences.
    EXPECT_EQ(stored.translated_text, "T(Guten Morgen.)\nT(Wie geht es?)");
    EXPECT_EQ(stored.source_language, "de");
    EXPECT_EQ(stored.target_language, "en");
    EXPECT_EQ(stored.region_x, region.x);
    EXPECT_EQ(stored.region_width, region.width);
    free_history_entry(&stored);

    // The same Reader result, translated again: the first entry changes, keeping its capture time.
    app.document.units[0].translation = "Good morning.";
    // A copy is needed because the second save replaces the remembered revision, and the two are
    // compared below.
    History_Revision before = controller.saved_entry.revision;
    save();
    finish();
    std::vector<History_Row> second = rows();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, first[0].id);
    EXPECT_EQ(second[0].captured_at, first[0].captured_at);
    EXPECT_EQ(controller.saved_entry.captured_at, first[0].captured_at);
    EXPECT_NE(controller.saved_entry.revision, before);
    stored = load(second[0]);
    EXPECT_EQ(stored.translated_text, "Good morning.\nT(Wie geht es?)");
    free_history_entry(&stored);

    save(true);
    finish();
    EXPECT_EQ(rows().size(), 2u);
    // Saving as new ignores the remembered entry and then takes its place, so further saves would
    // go to the new row.
    EXPECT_NE(controller.saved_entry.id, first[0].id);
}

TEST_F(Scan_History, AnEntryEditedMeanwhileRefusesTheSaveAndAnEntryDeletedMeanwhileIsStoredAgain) {
    show_translated("Guten Morgen.");
    save();
    finish();
    ASSERT_EQ(rows().size(), 1u);
    {
        std::lock_guard lock(repository.lock);
        // Writing by SQL bypasses the controller, so its remembered revision no longer fits the
        // row. The save must notice that and leave the edited text in place. The lock ends with
        // the block and is not held while the save runs.
        ASSERT_EQ(execute(&repository, "UPDATE history SET translated_text = 'edited in History';"), "");
    }
    save();
    finish();
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message,
              "The saved History entry changed. Open it in History to review your changes before saving");
    std::vector<History_Row> list = rows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].translation_preview, "edited in History");

    {
        std::lock_guard lock(repository.lock);
        // The remembered id now points to no row. That is not a conflict, since there are no edits
        // to lose, so the save stores the entry again.
        ASSERT_EQ(execute(&repository, "DELETE FROM history;"), "");
    }
    save();
    finish();
    EXPECT_EQ(app.status_message, "Translation saved to History");
    list = rows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(controller.saved_entry.captured_at, list[0].captured_at);
}

TEST_F(Scan_History, OtherSegmentationsComeFromTheCacheOnlyWhenItHoldsThemWhole) {
    show_translated("Erste Zeile\nZweite Zeile");
    // The line translations of both lines are cached; of the whole text nothing is.
    Scan_Settings settings = snapshot_scan_settings(&app);
    Document lines = text_document(app.document.text, 1, Text_Segmentation::Newline);
    std::vector<Translation_Cache_Entry> entries;
    // The key is built for each line with the Newline mode and the same namespace as the shown
    // document.
    for (const Translation_Unit& unit : lines.units)
        entries.push_back({whole_text_translation_input(unit, settings, Text_Segmentation::Newline, ""), "de",
                           "line of " + unit.source_text});
    ASSERT_EQ(put_cached_translations(&repository, entries, 1), "");
    free_document(lines);
    free_scan_settings(&settings);

    save();
    finish();
    std::vector<History_Row> list = rows();
    ASSERT_EQ(list.size(), 1u);
    History_Entry stored = load(list[0]);
    // This refers into the loaded entry, so it may be used only until that entry is freed below.
    const History_Translation& newline = stored.translations[size_t(Text_Segmentation::Newline)];
    ASSERT_EQ(newline.segments.size(), 2u);
    EXPECT_EQ(newline.segments[0].translated_text, "line of Erste Zeile");
    EXPECT_EQ(newline.segments[1].translated_text, "line of Zweite Zeile");
    // A mode that the cache cannot supply stays empty. The Sentence translation needs no cache,
    // because it is the document on show.
    EXPECT_TRUE(stored.translations[size_t(Text_Segmentation::Whole_Text)].segments.empty());
    EXPECT_FALSE(stored.translations[size_t(Text_Segmentation::Sentence)].segments.empty());
    free_history_entry(&stored);

    // Without a cache namespace nothing is looked up.
    app.document.translation_cache_namespace.reset();
    // Saved as a new entry, so that the lines stored with the first one cannot be mistaken for a
    // result of this save.
    save(true);
    finish();
    list = rows();
    ASSERT_EQ(list.size(), 2u);
    // The entry is picked by its id, so the test does not depend on the order in which the rows
    // are listed.
    stored = load(list[0].id == controller.saved_entry.id ? list[0] : list[1]);
    EXPECT_TRUE(stored.translations[size_t(Text_Segmentation::Newline)].segments.empty());
    free_history_entry(&stored);
}

TEST_F(Scan_History, WithOneEntryAllowedOnlyTheNewestIsLeft) {
    app.settings.history_max_entries = 1;
    for (const char* text : {"Eins.", "Zwei.", "Drei."}) {
        show_translated(text);
        // Each text becomes an entry of its own, which gives the limit of one something to remove
        // after the second and the third save.
        save(true);
        finish();
    }
    std::vector<History_Row> list = rows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, controller.saved_entry.id);
    History_Entry stored = load(list[0]);
    EXPECT_EQ(stored.source_text, "Drei.");
    free_history_entry(&stored);
}

// ---- Segment re-translation ------------------------------------------------------------------------

struct Segment_Case {
    const char* name;
    Segment_Submit segment;
    bool queued;
    const char* message;  // the status after the call; nullptr: unchanged
};

TEST_F(Scan_History, SegmentSubmitChecksThenQueuesWithTheSegmentsLanguages) {
    // The two texts lie on either side of the limit: 8000 characters are still accepted, 8001 are
    // refused.
    std::string limit(8000, 'a');
    std::string over(8001, 'a');
    Segment_Submit good;
    // This submission passes every check, and the cases below are copies of it with one thing
    // changed. Its target and segmentation differ from the app's, so a result using the app's
    // values would be noticed.
    good.edit_open = true;
    good.source_text = " Ein Satz. ";
    good.target_language = "fr";
    good.segmentation = Text_Segmentation::Whole_Text;
    auto with = [&](auto change) {
        Segment_Submit s = good;
        change(s);
        return s;
    };
    // The first three refusals are silent, while those caused by the text or the target tell the
    // user what is wrong.
    const Segment_Case cases[] = {
        {"services unavailable", with([](Segment_Submit& s) { s.unavailable_reason = "disabled"; }), false, nullptr},
        {"no edit open", with([](Segment_Submit& s) { s.edit_open = false; }), false, nullptr},
        {"History saving", with([](Segment_Submit& s) { s.history_save_running = true; }), false, nullptr},
        {"blank text", with([](Segment_Submit& s) { s.source_text = " \n "; }), false,
         "Source text and target language are required"},
        {"no target", with([](Segment_Submit& s) { s.target_language = ""; }), false,
         "Source text and target language are required"},
        {"over the limit", with([&](Segment_Submit& s) { s.source_text = over; }), false,
         "Text input cannot exceed 8,000 characters"},
        {"at the limit", with([&](Segment_Submit& s) { s.source_text = limit; }), true,
         "Regenerating selected translation…"},
    };
    for (const Segment_Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_status(&app, App_Status::Idle, "before");
        EXPECT_EQ(scan_controller_submit_segment(&controller, c.segment), c.queued);
        EXPECT_EQ(app.status_message, c.message ? c.message : "before");
        EXPECT_EQ(controller.busy, c.queued);
        // The accepted request has to end first, because a busy controller refuses the next
        // submission.
        if (c.queued) finish();
    }

    // While busy, or once the controller shuts down.
    controller.busy = true;
    set_status(&app, App_Status::Idle, "before");
    EXPECT_FALSE(scan_controller_submit_segment(&controller, good));
    EXPECT_EQ(app.status_message, "before");
    controller.busy = false;
    controller.closed.store(1);
    EXPECT_FALSE(scan_controller_submit_segment(&controller, good));
    EXPECT_EQ(app.status_message, "Translation worker is unavailable");
    controller.closed.store(0);

    // Auto without a language (the text untrimmed, the segmentation kept), Manual with one; never the cache.
    for (const char* language : {"", "de"}) {
        SCOPED_TRACE(language);
        Segment_Submit segment = good;
        segment.source_language = language;
        // The fake records every call, and the earlier submissions left theirs behind, so both
        // lists are emptied before counting.
        translation.sources.clear();
        translation.texts.clear();
        ASSERT_TRUE(scan_controller_submit_segment(&controller, segment));
        EXPECT_EQ(controller.current_kind, Scan_Request_Kind::Translate_Segment);
        finish();
        ASSERT_TRUE(controller.held_segment_ready);
        const Scan_Event& result = controller.held_segment_result;
        EXPECT_TRUE(result.error.ok()) << result.error.message;
        // The serial is 0 rather than the Reader's generation 5, since the result belongs to a
        // segment and not to the shown document.
        EXPECT_EQ(result.serial, 0u);
        EXPECT_EQ(result.settings.target_language, "fr");
        EXPECT_EQ(result.settings.language_mode, *language ? Language_Mode::Manual : Language_Mode::Auto);
        EXPECT_EQ(result.settings.manual_source_language, language);
        EXPECT_EQ(result.document.segmentation, Text_Segmentation::Whole_Text);
        // The text has two outer spaces and one sentence, and as Whole_Text it makes a single
        // call. Without a language the fake is asked for "auto", otherwise for "de".
        ASSERT_EQ(translation.sources.size(), 1u);
        EXPECT_EQ(translation.sources[0], *language ? language : "auto");
        // Lowered again so that the next pass has to raise it itself.
        controller.held_segment_ready = false;
    }
    // Starting from -1 keeps a query that wrote nothing from passing as a count of 0. Three
    // segments were translated by now, and none of them may have left a row in the cache.
    int64_t cached = -1;
    std::lock_guard lock(repository.lock);
    ASSERT_EQ(query_int64(&repository, "SELECT COUNT(*) FROM translation_cache;", &cached), "");
    EXPECT_EQ(cached, 0);
}

}  // namespace
