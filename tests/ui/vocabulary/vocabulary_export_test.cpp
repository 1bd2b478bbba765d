// The export and sync actions: refusals before any dialog or thread, the outcome texts the frame loop shows,
// and the shared dialog record freed exactly once whichever of the page and the callback lets go last.
#include <SDL3/SDL.h>

#include <thread>

#include "app/anki/anki.h"
#include "free_watch.h"
#include "library_fixture.h"
#include "../../support/temp_dir.h"

namespace {

// The only Japanese card has an empty translation, so it is incomplete: switching the language to
// "ja" leaves nothing to export or sync.
struct Export_Test : ::testing::Test {
    Library_Fixture f;
    void SetUp() override {
        f.card(1, "Haus", "de", "house", 100, 300);
        f.card(2, "Leer", "ja", "", 100, 200);
        f.views.vocabulary.language = "de";
        f.refresh();
    }
    std::string status() const { return f.app.status_message; }
    // Waits (bounded) until the frame loop's hand-over has taken the sync.
    void finish_sync() {
        // Polls at most 3000 times with 5 ms pauses, about 15 seconds, so a sync that hangs fails
        // the test instead of blocking it. The task pointer becomes null once
        // finish_vocabulary_sync has taken the result.
        for (int i = 0; i < 3000 && f.views.vocabulary.sync_task; i++) {
            finish_vocabulary_sync(f.ui);
            if (f.views.vocabulary.sync_task) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(f.views.vocabulary.sync_task, nullptr);
    }
};

TEST_F(Export_Test, RefusalsOpenNoDialogAndStartNoThread) {
    const std::vector<Card>& cards = f.views.lists.vocabulary.cards;
    // The last argument limits the export to the selected cards, and nothing is selected yet.
    start_vocabulary_export(f.ui, cards, true);
    EXPECT_EQ(status(), "Select at least one vocabulary card to export");
    f.views.vocabulary.language = "ja";
    start_vocabulary_export(f.ui, cards, false);
    EXPECT_EQ(status(), "No complete ja vocabulary cards are available to export");
    // The selection is no longer empty, but card 2 has no text to export, so a different refusal
    // applies.
    f.views.vocabulary.selected_ids = {2};
    start_vocabulary_export(f.ui, cards, true);
    EXPECT_EQ(status(), "None of the selected vocabulary cards has a translation or definition");
    start_anki_sync(f.ui, cards);
    EXPECT_EQ(status(), "No complete words are available to sync in this language");
    // Both pointers are still null after four refusals, so none of them got as far as creating a
    // dialog record or a task.
    EXPECT_EQ(f.views.vocabulary.export_dialog, nullptr);
    EXPECT_EQ(f.views.vocabulary.sync_task, nullptr);
    EXPECT_EQ(vocabulary_export_file_name("de", false), "quenlith-de-anki.apkg");
    EXPECT_EQ(vocabulary_export_file_name("de", true), "quenlith-de-selected-anki.apkg");
}

TEST_F(Export_Test, OutcomeTextsAndOneFreeWhoeverReleasesLast) {
    Temp_Dir dir;
    // page_first makes the page drop its share before the callback runs. The outcome picks the
    // callback's answer: 0 canceled, 1 a chosen path, 2 an error.
    struct Case { const char* name; bool page_first; int outcome; std::string expected; };
    std::string path = dir.file("deck.apkg");
    const Case cases[] = {
        {"cancel", false, 0, "Anki export canceled"},
        {"written", false, 1, "Exported 1 cards (0 with audio) to " + path},
        {"failed dialog", false, 2, "Could not open the save dialog: no dialog here"},
        {"page lets go first", true, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.app.status_message.clear();
        auto* dialog = new Vocabulary_Export_Dialog();
        // An empty return value means success. Only card 1 is German, hence "Exported 1 cards" in
        // the table above.
        ASSERT_EQ(build_anki_vocabulary_export(f.views.lists.vocabulary.cards, "de", &f.repository, &dialog->export_), "");
        dialog->file_name = "quenlith-de-anki.apkg";
        // The record is installed by hand instead of through start_vocabulary_export, so no real
        // save dialog opens. From here the page and the pending callback share it, and the test
        // itself must not delete it.
        f.views.vocabulary.export_dialog = dialog;
        free_watch_begin(dialog);
        finish_vocabulary_export(f.ui);  // not done yet: nothing happens
        EXPECT_EQ(f.views.vocabulary.export_dialog, dialog);
        if (c.page_first) release_vocabulary_tasks(f.ui);  // teardown while the dialog is open
        // SDL passes a null-terminated list of paths: an empty list means canceled, while a null
        // list pointer means that the dialog failed.
        const char* none[] = {nullptr};
        const char* chosen[] = {path.c_str(), nullptr};
        EXPECT_EQ(free_watch_count(), 0) << "freed before the dialog answered";
        if (c.outcome == 0) vocabulary_export_dialog_callback(dialog, none, "");
        if (c.outcome == 1) vocabulary_export_dialog_callback(dialog, chosen, "");
        if (c.outcome == 2) vocabulary_export_dialog_callback(dialog, nullptr, "no dialog here");
        // Normally this shows the outcome and drops the page's share. When the page let go first
        // there is nothing left to take, so the status stays empty.
        finish_vocabulary_export(f.ui);
        EXPECT_EQ(f.views.vocabulary.export_dialog, nullptr);
        EXPECT_EQ(status(), c.expected);
        // A count of 0 would be a leak and 2 a double free.
        EXPECT_EQ(free_watch_end(), 1) << "the record is freed once, by whoever lets go last";
    }
}

// A transport that refuses every request, as a machine without a running Anki does.
Transport_Error refuse(void*, const Http_Request&, Http_Response*) {
    Transport_Error error;
    error.message = "Connection refused";
    return error;
}

TEST_F(Export_Test, SyncFailureIsReportedAndTheThreadJoined) {
    // Has to be set before the start, so that the sync gets the refusal instead of contacting an
    // Anki that happens to run on the machine.
    f.views.vocabulary.anki_transport.perform = refuse;
    start_anki_sync(f.ui, f.views.lists.vocabulary.cards);
    // The task stays set until the frame loop collects it, even if the thread has already
    // finished.
    ASSERT_NE(f.views.vocabulary.sync_task, nullptr);
    EXPECT_EQ(status(), "Syncing new words to Anki...");
    finish_sync();
    EXPECT_EQ(f.app.status, App_Status::Error);
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(status().rfind("Anki sync (0 added): ", 0), 0u) << status();
    EXPECT_NE(status().find("127.0.0.1:8765"), std::string::npos) << status();

    // Teardown with a sync still running joins it.
    start_anki_sync(f.ui, f.views.lists.vocabulary.cards);
    // No finish_sync here: the teardown alone has to wait for the thread and clear the task,
    // however far the sync has got.
    release_vocabulary_tasks(f.ui);
    EXPECT_EQ(f.views.vocabulary.sync_task, nullptr);
}

}  // namespace
