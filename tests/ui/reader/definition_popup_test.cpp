// The definition popup without drawing: lookups through the real dictionary controller over fake provider tables,
// the answer rules (stale answers, kept drafts and notes), the form's meanings, Cancel and Refresh, and the
// vocabulary save through the real vocabulary-save controller into a real repository.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "app/dictionary_controller.h"
#include "app/speech_controller.h"
#include "domain/normalize.h"
#include "storage/card_audio.h"
#include "storage/cards.h"
#include "storage/repository.h"
#include "temp_dir.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/reader_translate.h"
#include "ui/speech/pronunciation.h"
#include "ui/views.h"

namespace {

// Runs the popup's lookups, form edits and vocabulary saves with no drawing, over two in-memory
// dictionary providers and a repository in a temporary directory. A typical test opens a word of a
// one-sentence German document, starts work through the popup functions, and then polls on its own
// thread until the popup or the controller reports the end. Answers take effect during such a
// poll, so what a test changes between start and poll is what a late answer meets. The provider
// tables hold raw pointers to the fakes, and the App holds one to the repository, so teardown
// stops the controllers before anything they use goes away.
struct Fake_Dictionary {
    Dictionary_Service_Provider provider = Dictionary_Service_Provider::Azure;
    bool configured = true;
    uint64_t generation = 1;
    // Atomic because a lookup raises it on a controller worker while the test reads it on its own
    // thread.
    std::atomic<int> calls{0};
    // Copied into the answer at lookup time, so a test can set it after the popup is open.
    bool fallback = false;

    // The lambdas capture nothing and get the fake back through data, so the table must not
    // outlive this object. They read the fields when called: a test may change configured,
    // generation or fallback after the table was copied into the App.
    Dictionary_Provider table() {
        Dictionary_Provider t;
        t.data = this;
        t.lookup = [](void* data, const Dictionary_Lookup* lookup, Dictionary_Result* result) {
            auto* self = static_cast<Fake_Dictionary*>(data);
            self->calls++;
            result->provider = self->provider;
            result->fallback = self->fallback;
            // The save test looks for this same string in the stored card, which shows that it
            // travels from the answer through the popup into the repository.
            result->contract_version = "azure-dictionary-v1";
            // Two senses on purpose: a freshly opened entry has one empty sense, so a count of 2
            // means the answer was applied and 1 means it was not. The first one, "dog", is also
            // what the save test expects as the card's translation.
            result->senses.push_back({"dog", "noun"});
            result->senses.push_back({"hound", "noun"});
            (void)lookup;
            // A default Provider_Error means success here; the lookup tests get their ready status
            // from it.
            return Provider_Error{};
        };
        t.configured = [](void* data) { return static_cast<Fake_Dictionary*>(data)->configured; };
        t.settings_generation = [](void* data) { return static_cast<Fake_Dictionary*>(data)->generation; };
        return t;
    }
};

// GoogleTest builds a new fixture object for each test, so the App, views, fakes and repository
// start fresh. Just the two static members below outlive a test.
struct Popup_Fixture : ::testing::Test {
    Headless_UI h{400, 300, false};
    UI_View_State views{};
    Temp_Dir dir;
    Repository repository;
    App app{};
    Fake_Dictionary azure;
    Fake_Dictionary openai;
    Dictionary_Controller dictionary;
    // The popup reaches it as views.reader.vocabulary_save, and the card saves run through it.
    Speech_Controller saves;
    Reader_Definition_Popup& popup = views.reader.popup;
    int confirmations = 0;
    // Static because the confirm_refresh lambda has no captures and can reach no fixture object.
    // SetUp does not reset this one, so a test that expects the question must choose the answer
    // first.
    static inline Dictionary_Refresh_Choice answer = Dictionary_Refresh_Choice::Cancel;
    // Counts how often the confirmation was asked; SetUp sets it back to 0 since it would
    // otherwise carry over from an earlier test.
    static inline int asked = 0;

    void SetUp() override {
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        app.repository = &repository;
        app.settings.target_language = "en";
        // A fake answers as Azure by default, so without this line both tables would report the
        // same provider.
        openai.provider = Dictionary_Service_Provider::OpenAI;
        app.azure_dictionary = azure.table();
        app.openai_dictionary = openai.table();
        // The second argument becomes the document's id. It equals document_generation below, and
        // the stale-entry test breaks the match by setting the id to 9.
        app.document = text_document("Der Hund bellt laut.", 3, Text_Segmentation::Sentence);
        app.document_generation = 3;
        // The unit's translation becomes the translated context of a saved word, and its detected
        // language becomes the source language code of the opened entry.
        app.document.units[0].translation = "The dog barks loudly.";
        app.document.units[0].detected_language = "de";
        views.reader.reader_text = app.document.text;
        ASSERT_TRUE(dictionary_controller_init(&dictionary, &app));
        views.reader.dictionary = &dictionary;
        views.reader.vocabulary_save = &saves;
        asked = 0;
        // Takes the place of the question to the user, so a test can count it and decide its
        // outcome without a window.
        popup.confirm_refresh = [](SDL_Window*) {
            asked++;
            return answer;
        };
    }
    // The order matters: the controllers go first because work in progress may still use the App
    // and the repository, and the repository closes last because the App points to it.
    void TearDown() override {
        dictionary_controller_destroy(&dictionary);
        speech_controller_destroy(&saves);
        release_view_state(&h.ui, &views);
        app_destroy(&app);
        repository_close(&repository);
    }

    // Opens the popup on bytes [start, end) of the first unit, as the Reader selection does.
    void open_word(int64_t start, int64_t end) {
        // Only the document id and the byte range are given; new_reader_definition takes the word
        // and its language from the document. In "Der Hund bellt laut." the first four bytes are
        // "Der " with its space, so the range 4 to 8 is "Hund".
        Reader_Definition selection;
        selection.document_id = app.document.id;
        selection.selection_start = start;
        selection.selection_end = end;
        Reader_Definition entry;
        // A failed ASSERT returns from this helper alone and the calling test goes on, which is
        // why the first test checks popup.open itself.
        ASSERT_TRUE(new_reader_definition(&app, selection, app.settings.primary_dictionary_provider, 0, &entry).ok());
        open_reader_definition(&h.ui, &entry);
    }
    // Polls until `done` holds (bounded; the workers may be slow on a loaded machine).
    void poll_until(const std::function<bool()>& done, void (*poll)(UI_State*) = poll_dictionary_controller) {
        // The steady clock keeps the limit at 20 seconds even if the system time is changed
        // meanwhile.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition is tested before the first poll, so one that already holds returns without
        // polling. A caller must therefore make sure that the work has really started.
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            poll(&h.ui);
            // Skips the pause after the poll that brought the result.
            if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Tells a reached condition from an expired deadline, since the loop ends the same way for
        // both.
        ASSERT_TRUE(done());
    }
    void look_up() {
        start_reader_dictionary_lookup(&h.ui, false);
        // A refused lookup leaves the flag false. The poll below would then return at once, and
        // the test would go on as if an answer had come.
        ASSERT_TRUE(popup.dictionary_pending) << app.status_message;
        poll_until([&] { return !popup.dictionary_pending; });
    }
    // Reads the cards back from the repository, so the save tests check what was stored and not
    // what the popup still holds.
    std::vector<Card> cards() {
        std::vector<Card> list;
        EXPECT_EQ(list_cards(&repository, &list), "");
        return list;
    }
};

}  // namespace

TEST_F(Popup_Fixture, LookupAnswerOpensTheEntryAndSaysWhichDictionary) {
    open_word(4, 8);
    ASSERT_TRUE(popup.open);
    EXPECT_EQ(popup.definition.selected_text, "Hund");
    EXPECT_EQ(popup.definition.dictionary.senses.size(), 1u);  // one empty sense to edit
    EXPECT_EQ(popup.definition.source_language_code, "de");
    look_up();
    EXPECT_EQ(app.status_message, "Azure dictionary ready");
    EXPECT_EQ(popup.definition.dictionary.senses.size(), 2u);
    EXPECT_EQ(popup.sense_editors.size(), 2u);
    EXPECT_FALSE(reader_definition_has_unsaved_edits(popup));

    // Both fakes mark their answers as a fallback, so the mark is there whichever of them is
    // asked.
    azure.fallback = true;
    app.settings.primary_dictionary_provider = Dictionary_Service_Provider::OpenAI;
    openai.fallback = true;
    look_up();
    EXPECT_EQ(app.status_message, "Dictionary ready (Azure fallback)");
}

TEST_F(Popup_Fixture, LookupRefusalsAreShownAsNoticeAndStatus) {
    open_word(4, 8);
    // Each refusal is set up alone and undone before the next, so that a notice can come from one
    // cause only.
    app.settings.provider_mode = Provider_Mode::Disabled;
    start_reader_dictionary_lookup(&h.ui, false);
    // Disabled services are not a failure: the status stays Ready and the message points to manual
    // entry, while the missing key below gives Error.
    EXPECT_EQ(app.status, App_Status::Ready);
    EXPECT_EQ(app.status_message, "Enter dictionary details manually; translation services are disabled.");
    app.settings.provider_mode = Provider_Mode::Own_Azure;

    // The openai fake stays configured, and the lookup is refused all the same.
    azure.configured = false;
    start_reader_dictionary_lookup(&h.ui, false);
    EXPECT_EQ(popup.dictionary_notice, "Add a personal Azure or OpenAI API key in Settings to translate this word");
    EXPECT_EQ(app.status, App_Status::Error);
    azure.configured = true;

    // The controller pointer may be null. TearDown is not affected, because it destroys the
    // fixture's own member and does not go through the view.
    views.reader.dictionary = nullptr;
    start_reader_dictionary_lookup(&h.ui, false);
    EXPECT_EQ(popup.dictionary_notice, "Dictionary worker is unavailable");
    // With no worker no answer could arrive to clear the flag, so it must not be set.
    EXPECT_FALSE(popup.dictionary_pending);
}

TEST_F(Popup_Fixture, StaleOrSupersededAnswersAreDropped) {
    open_word(4, 8);
    start_reader_dictionary_lookup(&h.ui, false);
    // Changed before the first poll, so the answer meets the new target however fast the worker
    // was.
    app.settings.target_language = "fr";  // the answer was asked for English
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Waits for the controller and not for dictionary_pending: a dropped answer leaves that flag
    // set, and waiting for it would run into the deadline.
    poll_until([&] { return !dictionary.in_flight; });
    EXPECT_TRUE(popup.dictionary_pending);
    // Still the one empty sense of the opened entry; an applied answer would have made it two.
    EXPECT_EQ(popup.definition.dictionary.senses.size(), 1u);
    app.settings.target_language = "en";

    azure.generation = 2;  // a key change while asking: the answer of the old key is not applied
    start_reader_dictionary_lookup(&h.ui, false);
    azure.generation = 3;
    poll_until([&] { return !dictionary.in_flight; });
    EXPECT_EQ(popup.definition.dictionary.senses.size(), 1u);
}

TEST_F(Popup_Fixture, NotesTypedBeforeTheAnswerStayAndCountAsUnsaved) {
    open_word(4, 8);
    // Two fields are typed before the answer comes, because the rules differ: the note stays and
    // the translation is replaced.
    popup.definition.definition = "my own note";
    popup.definition.translation = "typed";
    look_up();
    EXPECT_EQ(popup.definition.definition, "my own note");
    EXPECT_NE(popup.definition.translation, "typed");  // everything else is replaced
    // After a lookup with nothing typed the same check is false, so it is the kept note that
    // counts here.
    EXPECT_TRUE(reader_definition_has_unsaved_edits(popup));
}

TEST_F(Popup_Fixture, EditingDuringTheLookupKeepsTheDraft) {
    open_word(4, 8);
    reset_reader_definition_edit(&h.ui, true);
    start_reader_dictionary_lookup(&h.ui, false);
    // Added after the start and before any poll, so the answer arrives while the form already
    // holds a draft.
    add_reader_dictionary_meaning(&h.ui);
    popup.definition.dictionary.senses[1].meaning = "mine";
    poll_until([&] { return !popup.dictionary_pending; });
    EXPECT_EQ(app.status_message, "Dictionary lookup finished. The vocabulary draft was kept.");
    // The count alone proves nothing: one empty sense plus the added one is 2, and so is the
    // fake's answer. The meaning decides it, "mine" for the draft against "hound" for the answer.
    ASSERT_EQ(popup.definition.dictionary.senses.size(), 2u);
    EXPECT_EQ(popup.definition.dictionary.senses[1].meaning, "mine");
    EXPECT_TRUE(popup.editing);
}

TEST_F(Popup_Fixture, MeaningsAndTheirEditorsStayInStep) {
    open_word(4, 8);
    // The opened entry brings one empty sense, so two additions make three, at indices 0 to 2.
    // Removing index 1 must move "third" from 2 to 1 and leave two editors for two senses.
    add_reader_dictionary_meaning(&h.ui);
    add_reader_dictionary_meaning(&h.ui);
    popup.definition.dictionary.senses[1].meaning = "second";
    popup.definition.dictionary.senses[2].meaning = "third";
    // A removal is queued as an index and carried out by a separate call, which sets the index
    // back to -1 for none.
    popup.remove_sense = 1;
    apply_reader_meaning_removal(&h.ui);
    ASSERT_EQ(popup.definition.dictionary.senses.size(), 2u);
    EXPECT_EQ(popup.sense_editors.size(), 2u);
    EXPECT_EQ(popup.definition.dictionary.senses[1].meaning, "third");
    EXPECT_TRUE(popup.definition.dictionary_changed);
    EXPECT_EQ(popup.remove_sense, -1);
    apply_reader_meaning_removal(&h.ui);  // nothing queued: nothing removed
    EXPECT_EQ(popup.definition.dictionary.senses.size(), 2u);
}

TEST_F(Popup_Fixture, CancelRestoresEveryFieldAndTheAudioToggle) {
    open_word(4, 8);
    look_up();
    // Copied after the lookup, since Cancel goes back to the answer and not to the blank entry
    // from before it. The copy has its own storage, and the test frees it at the end.
    Reader_Definition before = clone_reader_definition(popup.definition);
    bool audio = popup.save_audio;
    reset_reader_definition_edit(&h.ui, true);
    popup.definition.translation = "changed";
    popup.definition.dictionary.lemma = "lemma";
    add_reader_dictionary_meaning(&h.ui);
    popup.save_audio = !audio;
    cancel_reader_dictionary_edit(&h.ui);
    EXPECT_FALSE(popup.editing);
    EXPECT_EQ(popup.definition.translation, before.translation);
    EXPECT_EQ(popup.definition.dictionary, before.dictionary);
    // The added meaning made three editors; they must shrink back to two together with the senses.
    EXPECT_EQ(popup.sense_editors.size(), before.dictionary.senses.size());
    EXPECT_EQ(popup.save_audio, audio);
    EXPECT_FALSE(reader_definition_has_unsaved_edits(popup));
    free_reader_definition(&before);
}

TEST_F(Popup_Fixture, RefreshAsksOnlyWithUnsavedEdits) {
    open_word(4, 8);
    look_up();
    int calls = azure.calls.load();
    refresh_reader_dictionary(&h.ui, Dictionary_Service_Provider::Azure, true);
    EXPECT_EQ(asked, 0);
    poll_until([&] { return !popup.dictionary_pending; });
    EXPECT_EQ(azure.calls.load(), calls + 1);

    struct Case { const char* name; void (*edit)(Reader_Definition_Popup&); };
    // Each row makes a single kind of edit, so each kind must lead to the question by itself.
    const Case cases[] = {
        {"notes", [](Reader_Definition_Popup& p) { p.definition.definition = "note"; }},
        {"audio toggle", [](Reader_Definition_Popup& p) { p.save_audio = !p.save_audio; }},
        {"meaning", [](Reader_Definition_Popup& p) { p.definition.dictionary.senses[0].meaning = "x"; }},
    };
    for (const Case& c : cases) {
        // Undoes the edit of the row before, which would otherwise cause the question in place of
        // this row's edit.
        cancel_reader_dictionary_edit(&h.ui);
        c.edit(popup);
        asked = 0;
        answer = Dictionary_Refresh_Choice::Cancel;
        refresh_reader_dictionary(&h.ui, Dictionary_Service_Provider::Azure, true);
        EXPECT_EQ(asked, 1) << c.name;
        // The chosen answer is Cancel, so no lookup may have started.
        EXPECT_FALSE(popup.dictionary_pending) << c.name;
    }
    answer = Dictionary_Refresh_Choice::Refresh;
    // The last row's changed meaning is still in place too, since the loop cancels at the start of
    // a turn and not at its end.
    popup.definition.definition = "note";
    refresh_reader_dictionary(&h.ui, Dictionary_Service_Provider::OpenAI, false);
    EXPECT_TRUE(popup.dictionary_pending);
    // Refreshing with the other provider also makes it the primary one in the settings.
    EXPECT_EQ(app.settings.primary_dictionary_provider, Dictionary_Service_Provider::OpenAI);
    poll_until([&] { return !popup.dictionary_pending; });
    EXPECT_EQ(popup.definition.definition, "note") << "the notes survive a refresh";
}

// On the History page with a capture open the popup's word belongs to the History editor's document, which is
// in the App only while the pane draws (the editor swaps it in with its target language). The frame loop's
// poll, Refresh and the pronunciation's identity work outside that swap all the same.
TEST_F(Popup_Fixture, OnTheHistoryPageTheEditorsDocumentAnswersOutsideThePaneSwap) {
    History_Editor& editor = views.history_editor;
    editor.id = 7;
    // An id far from the Reader document's 3, so the two documents cannot be taken for each other.
    editor.document_generation = std::numeric_limits<int64_t>::min();
    // Differs from the App's "en": a poll that compared the answer with the App's own target
    // outside the swap would drop it as stale.
    editor.target_language = "fr";
    // "Hund" lies at bytes 4 to 8 here as in the Reader's sentence, so the range does not tell the
    // documents apart.
    Document history = text_document("Der Hund schläft.", editor.document_generation, Text_Segmentation::Sentence);
    history.units[0].translation = "Le chien dort.";
    history.units[0].detected_language = "de";
    h.ui.page = UI_Page::History;
    std::string reader_target = app.settings.target_language;
    // While the step runs, history holds the Reader's document and the App holds the editor's; the
    // second swap puts both back.
    auto in_pane = [&](const std::function<void()>& step) {
        std::swap(app.document, history);
        app.settings.target_language = editor.target_language;
        step();
        std::swap(app.document, history);
        app.settings.target_language = reader_target;
    };
    Pronunciation_Target in_swap;
    in_pane([&] {
        open_word(4, 8);
        start_reader_dictionary_lookup(&h.ui, false);
        in_swap = current_pronunciation_target(&h.ui);
    });
    ASSERT_TRUE(popup.dictionary_pending) << app.status_message;
    EXPECT_EQ(popup.definition.target_language, "fr");
    // Polled outside the swap, with the Reader's document and "en" in the App, as the frame loop
    // does it.
    poll_until([&] { return !popup.dictionary_pending; });
    EXPECT_EQ(app.status_message, "Azure dictionary ready");
    EXPECT_EQ(popup.definition.dictionary.senses.size(), 2u);

    // The speaker's target is the same inside and outside the swap: the editor's document and entry.
    Pronunciation_Target outside = current_pronunciation_target(&h.ui);
    EXPECT_EQ(outside.document_id, editor.document_generation);
    EXPECT_EQ(outside.history_entry_id, 7);
    EXPECT_EQ(in_swap.document_id, outside.document_id);
    EXPECT_EQ(in_swap.history_entry_id, outside.history_entry_id);

    // Refresh asks again on the History page.
    int calls = azure.calls.load();
    EXPECT_TRUE(popup_page_shows_result(&h.ui));
    in_pane([&] { refresh_reader_dictionary(&h.ui, Dictionary_Service_Provider::Azure, true); });
    ASSERT_TRUE(popup.dictionary_pending);
    poll_until([&] { return !popup.dictionary_pending; });
    EXPECT_EQ(azure.calls.load(), calls + 1);
    EXPECT_EQ(popup.definition.dictionary.senses.size(), 2u);

    // The Reader's own answers are not taken for the History word, and the History list (no capture open) shows
    // no result for the popup.
    EXPECT_EQ(shown_result_document(&h.ui).id, editor.document_generation);
    // Id 0 means that no capture is open, and the shown document is then the App's own.
    editor.id = 0;
    EXPECT_FALSE(popup_page_shows_result(&h.ui));
    EXPECT_EQ(shown_result_document(&h.ui).id, app.document.id);
    // Each call of in_pane swaps twice, so this is the editor's document again. The App does not
    // own it, and app_destroy would not free it.
    free_document(history);
}

TEST(Popup_Confirm, WithoutAWindowTheAnswerIsCancel) {
    // With nowhere to ask, the edits are kept.
    EXPECT_EQ(confirm_dictionary_refresh(nullptr), Dictionary_Refresh_Choice::Cancel);
}

// ---- Vocabulary save --------------------------------------------------------------------------------

TEST_F(Popup_Fixture, SaveStoresTheCardAndMarksTheWord) {
    open_word(4, 8);
    look_up();
    // The spaces must be gone in the stored card, which is checked for plain "de" below.
    popup.definition.source_language_code = " de ";
    ASSERT_TRUE(reader_save_button(&h.ui, 300).enabled);
    save_reader_vocabulary(&h.ui);
    // A nonzero id means that a save is under way; polling sets it back to 0 when the result has
    // been taken.
    ASSERT_NE(popup.pending_save_id, 0u) << app.status_message;
    EXPECT_EQ(app.status_message, "Saving vocabulary in the background…");
    EXPECT_EQ(reader_save_button(&h.ui, 300).label, "Saving…");
    // Read before the poll because the finished save is taken there and raises the revision by
    // one.
    int64_t revision = app.vocabulary_marks_revision;
    // Needs the save's own poll function, since the default one serves the dictionary controller.
    poll_until([&] { return popup.pending_save_id == 0; }, poll_reader_vocabulary_save);
    EXPECT_EQ(app.status, App_Status::Ready) << app.status_message;
    EXPECT_EQ(app.status_message, "Word added to vocabulary");
    EXPECT_EQ(app.vocabulary_marks_revision, revision + 1);

    std::vector<Card> list = cards();
    ASSERT_EQ(list.size(), 1u);
    const Card& card = list[0];
    EXPECT_EQ(card.source_text, "Hund");
    EXPECT_EQ(card.source_language, "de");
    EXPECT_EQ(card.state, Card_State::Ready);
    EXPECT_EQ(card.translation, "dog");
    ASSERT_FALSE(card.dictionary.senses.empty());
    EXPECT_EQ(card.dictionary.senses[0].meaning, card.translation);
    EXPECT_EQ(card.dictionary.contract_version, "azure-dictionary-v1");
    EXPECT_TRUE(card.audio.relative_path.empty());
    // The popup takes over the new card's id, so a later save from the same popup updates this
    // card and adds no second one.
    EXPECT_EQ(popup.definition.card_id, card.id);
    EXPECT_TRUE(popup.definition.saved);
}

TEST_F(Popup_Fixture, TrimmedCodeIsStoredAndABlankCodeCannotSave) {
    open_word(4, 8);
    // Filled in so that the blank language code is the one thing that stands in the way.
    popup.definition.translation = "dog";
    popup.definition.source_language_code = "   ";
    EXPECT_FALSE(reader_save_button(&h.ui, 300).enabled);
    // Called although the button is disabled: the save itself must refuse too, and leave no
    // pending id.
    save_reader_vocabulary(&h.ui);
    EXPECT_EQ(app.status_message, "Enter a primary translation and source language code before saving.");
    EXPECT_EQ(popup.pending_save_id, 0u);

    popup.definition.source_language_code = " fr ";
    Prepared_Vocabulary_Save save = prepare_reader_vocabulary_save(&app, popup.definition);
    ASSERT_EQ(save.error, "");
    EXPECT_EQ(save.prepared.source_language, "fr");
    EXPECT_EQ(save.prepared.selected_text, "Hund");
    // Both contexts come from the document's unit, the whole source sentence and its translation,
    // and not from the popup's fields.
    EXPECT_EQ(save.prepared.source_context, "Der Hund bellt laut.");
    EXPECT_EQ(save.prepared.translated_context, "The dog barks loudly.");
    free_reader_definition(&save.prepared);
}

TEST_F(Popup_Fixture, AStaleEntryIsNotSaved) {
    // An empty message means that some error is required but its wording is left open.
    struct Case { const char* name; std::function<void(Popup_Fixture&)> change; std::string message; };
    const Case cases[] = {
        {"re-segmented", [](Popup_Fixture& f) { set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Whole_Text); },
         ""},
        {"target changed", [](Popup_Fixture& f) { f.app.settings.target_language = "fr"; },
         "The Reader definition is stale; select the word again"},
        {"other word at the range",
         [](Popup_Fixture& f) { f.app.document.units[0].source_text = "Der Hand bellt laut."; },
         "The Reader definition is stale; select the word again"},
        {"another document", [](Popup_Fixture& f) { f.app.document.id = 9; },
         "The Reader text changed; select the word again"},
    };
    for (const Case& c : cases) {
        open_word(4, 8);
        popup.definition.translation = "dog";
        // Cloned before the change, so the entry being prepared stays the same whatever the change
        // does to the popup.
        Reader_Definition entry = clone_reader_definition(popup.definition);
        c.change(*this);
        Prepared_Vocabulary_Save save = prepare_reader_vocabulary_save(&app, entry);
        EXPECT_FALSE(save.error.empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(save.error, c.message) << c.name;
        }
        free_reader_definition(&entry);
        // The prepared copy is freed on the error path too.
        free_reader_definition(&save.prepared);
        // Put the fixture's document back for the next case.
        app.settings.target_language = "en";
        // The first row changed this setting as well, not just the document.
        app.settings.text_segmentation = Text_Segmentation::Sentence;
        free_document(app.document);
        app.document = text_document("Der Hund bellt laut.", 3, Text_Segmentation::Sentence);
        app.document.units[0].translation = "The dog barks loudly.";
        app.document.units[0].detected_language = "de";
    }
    // Preparing alone writes nothing to the repository.
    EXPECT_TRUE(cards().empty());
}

TEST_F(Popup_Fixture, OnlyEditedNotesOfASavedCardWriteOnlyTheNotes) {
    open_word(4, 8);
    look_up();
    save_reader_vocabulary(&h.ui);
    poll_until([&] { return popup.pending_save_id == 0; }, poll_reader_vocabulary_save);
    ASSERT_EQ(cards().size(), 1u);
    // The word is already saved and nothing but the note differs, which selects the notes-only
    // update with its own status message.
    popup.definition.definition = "a loyal animal";
    save_reader_vocabulary(&h.ui);
    poll_until([&] { return popup.pending_save_id == 0; }, poll_reader_vocabulary_save);
    EXPECT_EQ(app.status_message, "Definition updated");
    std::vector<Card> list = cards();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].definition, "a loyal animal");
    // Editing a note does not count as meeting the word again.
    EXPECT_EQ(list[0].encounter_count, 1);

    // An edited translation takes the full path: it is never dropped.
    popup.definition.translation = "hound";
    save_reader_vocabulary(&h.ui);
    poll_until([&] { return popup.pending_save_id == 0; }, poll_reader_vocabulary_save);
    list = cards();
    EXPECT_EQ(list[0].translation, "hound");
}
