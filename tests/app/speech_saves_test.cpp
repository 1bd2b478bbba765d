// Vocabulary saves and saved audio on the headless stack: the new-audio path, reuse without synthesis, the
// definition-only path, audio removal, failures after the card was stored, stop before the card, Audio_Load
// and Audio_Update.
#include "speech_stack.h"
#include "domain/normalize.h"
#include "storage/cards.h"

#include <sqlite3.h>

// Runs vocabulary saves through a controller of their own, and audio load and update requests
// through the base fixture's controller, against a fake speech service and a real database. A test
// builds an entry, submits it, waits for the event that ends the work, and then checks the event,
// the table rows and the fake's running request count. Entries differ only in their word, so a
// second save of the same word meets the card left by the first. What a later step needs is copied
// out of an event before free_speech_event releases it, and a request finishes before the next one
// is submitted.
static Reader_Definition word_entry(const std::string& word) {
    Reader_Definition entry;
    entry.document_id = 3;
    entry.unit_index = 1;
    entry.selection_start = 4;
    // size() counts bytes, not letters. "Das " takes 4 bytes, so "Haus" is selected as 4 to 8, the
    // range the first test expects back in the event.
    entry.selection_end = 4 + int64_t(word.size());
    entry.selected_text = word;
    entry.normalized_text = normalize_for_match(word);
    entry.source_language = "de";
    entry.source_language_code = "de";
    entry.target_language = "en";
    entry.source_context = "Das " + word + " ist hier.";
    entry.translated_context = "The thing is here.";
    entry.translation = "house";
    return entry;
}

// Saves have their own busy flag and event queue here, apart from the `controller` of the base
// fixture, while both work on the same fake and repository.
struct Vocabulary_Save_Stack : Speech_Stack {
    Speech_Controller saves;  // the vocabulary-save controller, started by the first save

    void TearDown() override {
        // Lifted first, because a test that stopped at a failed assertion may still have a request
        // held in the fake. The controller then goes before the stack whose `app` it was given.
        // Destroy must also accept a controller that no save started and one the test has
        // destroyed already; both happen in this file.
        fake.hold = false;
        speech_controller_destroy(&saves);
        Speech_Stack::TearDown();
    }

    // Submits one save and blocks until its event arrives. The entry is taken by value because the
    // submit gets a non-const pointer to it, so the caller's entry stays as it was. The caller
    // owns the returned event and releases it with free_speech_event.
    Speech_Event save(Reader_Definition entry, bool save_audio, bool had_audio, std::string_view preview_wav = {},
                      const Card_Audio* preview_audio = nullptr) {
        Speech_Submit_Result submitted = speech_controller_submit_vocabulary_save(&saves, &app, &entry, save_audio,
                                                                                  had_audio, preview_wav, preview_audio);
        EXPECT_TRUE(submitted.ok()) << submitted.message;
        // A refused submit queues no work, so waiting for its event would be waiting for nothing;
        // the test goes on with an empty event.
        if (!submitted.ok()) return {};
        Speech_Event event = wait_event(&saves);
        EXPECT_EQ(event.id, submitted.id);
        return event;
    }
};

TEST_F(Vocabulary_Save_Stack, Word_Translation_And_Audio_Are_Saved_And_The_Audio_Is_Reused) {
    // Audio is wanted and the entry claims none yet, so the pronunciation has to be synthesized:
    // that is the one request counted below.
    Speech_Event event = save(word_entry("Haus"), true, false);
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_TRUE(saves.started);
    EXPECT_TRUE(event.vocabulary_result.stored);
    EXPECT_TRUE(event.vocabulary_result.new_card);
    EXPECT_EQ(event.vocabulary_result.message, "Word saved and translated");
    EXPECT_TRUE(event.audio_saved);
    EXPECT_FALSE(event.audio_failed);
    EXPECT_EQ(event.selection, (Speech_Selection{3, 1, 4, 8}));
    EXPECT_EQ(fake.requests.load(), 1);

    // The card's audio row names a 24 kHz mono WAV of the fake's PCM.
    Card_Audio stored;
    std::string wav;
    bool found = false;
    ASSERT_EQ(load_card_audio(&repository, event.vocabulary_result.card_id, &stored, &wav, &found), "");
    ASSERT_TRUE(found);
    EXPECT_EQ(stored, event.card_audio);
    EXPECT_EQ(stored.voice_id, "SKJbjOMrv5FZemHNDPeq");
    EXPECT_EQ(stored.byte_count, int64_t(wav.size()));
    Wav_Pcm parsed = parse_wav_pcm(wav);
    ASSERT_TRUE(parsed.ok);
    // The format tag and the channel count fill bytes 0 to 3 of a WAV fmt chunk, so the sample
    // rate is the 32-bit number at byte 4.
    EXPECT_EQ(wav_read_u32(parsed.fmt, 4), 24000u);
    EXPECT_EQ(parsed.pcm, Fake_ElevenLabs::pcm_for("Haus"));
    // Copied out because the id is needed after the event has been released.
    int64_t card = event.vocabulary_result.card_id;
    free_speech_event(&event);

    // Saving the word again: the card's saved audio is reused, and even without it the speech cache answers.
    Reader_Definition again = word_entry("Haus");
    again.card_id = card;
    event = save(again, true, true);
    EXPECT_EQ(event.vocabulary_result.message, "Word was already saved; encounter count updated");
    EXPECT_FALSE(event.vocabulary_result.new_card);
    EXPECT_TRUE(event.audio_saved);
    free_speech_event(&event);
    event = save(word_entry("Haus"), true, false);
    EXPECT_TRUE(event.audio_saved);
    // The counter runs over the whole test: three saves with audio, and still the single request
    // of the first.
    EXPECT_EQ(fake.requests.load(), 1);
    free_speech_event(&event);
}

TEST_F(Vocabulary_Save_Stack, Definition_Only_And_Audio_Removal) {
    Speech_Event event = save(word_entry("Baum"), true, false);
    ASSERT_TRUE(event.audio_saved);
    int64_t card = event.vocabulary_result.card_id;
    free_speech_event(&event);

    Reader_Definition edited = word_entry("Baum");
    edited.card_id = card;
    edited.definition = "a tall plant";
    // The edit flag and the known card id together lead to the "Definition updated" message, where
    // a plain repeat of the word only counts an encounter.
    edited.definition_edited = true;
    event = save(edited, false, true);  // audio switched off: the old audio row goes
    EXPECT_EQ(event.vocabulary_result.message, "Definition updated");
    EXPECT_TRUE(event.vocabulary_result.stored);
    // A storage error of the audio step would be reported here while the save still counts as
    // stored, as the failed-audio test shows. Empty means the removal raised none.
    EXPECT_TRUE(event.status_message.empty());
    free_speech_event(&event);
    // Counting the whole table is enough, since Baum's was the only audio row this test stored.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM card_audio"), 0);
    Card loaded;
    bool found = false;
    // Looked up by word and language pair rather than by id, so the edit is shown to have reached
    // the card that the word itself finds.
    ASSERT_EQ(find_saved_card(&repository, "Baum", "de", "en", 0, &loaded, &found), "");
    ASSERT_TRUE(found);
    EXPECT_EQ(loaded.definition, "a tall plant");

    // The dictionary-save flag sends the full save with its own message.
    Reader_Definition dictionary = word_entry("Baum");
    dictionary.card_id = card;
    dictionary.dictionary_changed = true;
    dictionary.dictionary.senses.push_back({"tree", "noun"});
    event = save(dictionary, false, false);
    EXPECT_EQ(event.vocabulary_result.message, "Dictionary and definition saved");
    free_speech_event(&event);
}

// The card goes between the save's two statements (deleted on another connection): its translation update changes
// no row, and the save reports that instead of a stored word.
TEST_F(Vocabulary_Save_Stack, A_Card_Gone_Before_Its_Translation_Is_Not_Reported_As_Saved) {
    ASSERT_EQ(sqlite3_exec(repository.db,
                           "CREATE TEMP TRIGGER card_gone BEFORE UPDATE OF translation ON cards "
                           "BEGIN SELECT RAISE(IGNORE); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Called directly and not through the controller, so the statements run on the connection that
    // owns the TEMP trigger. RAISE(IGNORE) skips the row without an error: the UPDATE succeeds
    // with zero rows changed, and only the row count can reveal the lost card.
    Reader_Vocabulary_Save_Result result = commit_reader_vocabulary_save(&repository, word_entry("Haus"), 1000);
    EXPECT_FALSE(result.stored);
    EXPECT_EQ(result.message, "Could not store the vocabulary definition");
}

TEST_F(Vocabulary_Save_Stack, An_Audio_Failure_After_The_Card_Keeps_The_Card) {
    std::string wav;
    // 96 bytes are 48 samples, or 2 ms at 24 kHz. The audio itself is well formed, which leaves
    // the empty voice and locale as the reason for the refusal.
    ASSERT_TRUE(pcm16_mono_24k_to_wav(std::string(96, '\2'), &wav));
    Card_Audio preview;  // no voice or locale: storage refuses the audio
    Speech_Event event = save(word_entry("Tisch"), true, false, wav, &preview);
    EXPECT_TRUE(event.error.ok());
    EXPECT_TRUE(event.vocabulary_result.stored);
    EXPECT_TRUE(event.audio_failed);
    EXPECT_FALSE(event.audio_saved);
    EXPECT_EQ(event.status_message, "pronunciation audio, voice, and locale are required");
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cards"), 1);
    // The preview takes the place of a synthesis, so nothing was requested even though audio was
    // asked for.
    EXPECT_EQ(fake.requests.load(), 0);
    free_speech_event(&event);
}

TEST_F(Vocabulary_Save_Stack, A_Synthesis_Failure_Writes_No_Card) {
    // HTTP 429 means too many requests and is expected back as Rate_Limited. Synthesis comes
    // before the card is written, so its failure leaves no card, while a failure to store the
    // audio, as in the test above, comes after it and keeps the card.
    fake.answer = [](const httplib::Request&, httplib::Response& response) { response.status = 429; };
    Speech_Event event = save(word_entry("Stuhl"), true, false);
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Rate_Limited);
    EXPECT_FALSE(event.vocabulary_result.stored);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cards"), 0);
    free_speech_event(&event);
}

TEST_F(Vocabulary_Save_Stack, Stop_After_The_Audio_Step_Writes_No_Card_And_Sends_Nothing) {
    // The fake keeps the request open while this is set, which pins the save at its synthesis
    // step. The wait for held == 1 makes sure that the worker has got there before the stop is
    // raised.
    fake.hold = true;
    Reader_Definition entry = word_entry("Fenster");
    ASSERT_TRUE(speech_controller_submit_vocabulary_save(&saves, &app, &entry, true, false, {}, nullptr).ok());
    ASSERT_NO_FATAL_FAILURE(wait_until([&] { return fake.held.load() == 1; }));
    // The stop that destroy raises first. The save's copy cannot be cancelled from outside, so its synthesis
    // ends on its own; the event channel is still open here, so an event sent after it would wait in it.
    saves.stop.store(1);
    fake.hold = false;
    // Both conditions are needed before polling: the fake has let go, and the worker has no
    // current request. Polled earlier, the queue could be empty merely because the save was still
    // running. current_id is read under the lock because the worker changes it on its own thread.
    ASSERT_NO_FATAL_FAILURE(wait_until([&] {
        std::lock_guard lock(saves.lock);
        return fake.held.load() == 0 && saves.current_id == 0;
    }));
    Speech_Event event;
    EXPECT_FALSE(speech_controller_poll(&saves, &event)) << "an event was sent";
    free_speech_event(&event);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM cards"), 0);
    EXPECT_EQ(fake.requests.load(), 1);
    speech_controller_destroy(&saves);
    EXPECT_FALSE(saves.started);
}

TEST_F(Vocabulary_Save_Stack, Submit_Refusals) {
    Reader_Definition entry = word_entry("Tür");
    saves.busy = false;
    app.settings.provider_mode = Provider_Mode::Disabled;
    EXPECT_EQ(speech_controller_submit_vocabulary_save(&saves, &app, &entry, true, false, {}, nullptr).message,
              "Translation services are disabled.");
    app.settings.provider_mode = Provider_Mode::Own_Azure;
    // Set by hand in place of a running save. It has to be cleared again before the next case,
    // which would otherwise get this message instead of its own.
    saves.busy = true;
    entry = word_entry("Tür");
    EXPECT_EQ(speech_controller_submit_vocabulary_save(&saves, &app, &entry, true, false, {}, nullptr).message,
              "Wait for the current speech or vocabulary save to finish");
    saves.busy = false;
    entry = word_entry("Tür");
    entry.source_language.clear();
    EXPECT_EQ(speech_controller_submit_vocabulary_save(&saves, &app, &entry, true, false, {}, nullptr).message,
              "Could not allocate the pronunciation request");
    provider_router_set_primary_speech(&router, Speech_Service_Provider::Azure);  // no Azure speech tables yet
    entry = word_entry("Tür");
    EXPECT_EQ(speech_controller_submit_vocabulary_save(&saves, &app, &entry, true, false, {}, nullptr).message,
              "Speech is unavailable");
    // A refusal must leave the flag down, or later saves would be refused as well with no work
    // running to clear it.
    EXPECT_FALSE(saves.busy);
}

// ---------------------------------------------------------------------------------------------------------
// Audio_Load and Audio_Update
// ---------------------------------------------------------------------------------------------------------

TEST_F(Vocabulary_Save_Stack, Audio_Update_Then_Load_And_Broken_Files) {
    // Stored without audio, so the update below is the card's first and needs no
    // expected_audio_key.
    Speech_Event saved = save(word_entry("Lampe"), false, false);
    int64_t card = saved.vocabulary_result.card_id;
    free_speech_event(&saved);

    std::string wav;
    ASSERT_TRUE(pcm16_mono_24k_to_wav(std::string(480, '\3'), &wav));
    Speech_Request update;
    update.kind = Speech_Request_Kind::Audio_Update;
    update.text = "Lampe";
    update.language = "de";
    update.item_id = card;
    update.owner = Saved_Audio_Owner::Vocabulary;
    update.preview_wav = wav;
    update.preview_audio.voice_id = "SKJbjOMrv5FZemHNDPeq";
    update.preview_audio.locale = "de";
    ASSERT_TRUE(speech_controller_submit_audio(&controller, &update).ok());
    Speech_Event event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(event.item_id, card);
    Card_Audio stored = event.card_audio;
    EXPECT_EQ(stored.byte_count, int64_t(wav.size()));
    free_speech_event(&event);

    // A second update with a stale expected key is refused by storage.
    update = Speech_Request{};
    update.kind = Speech_Request_Kind::Audio_Update;
    update.text = "Lampe";
    update.language = "de";
    update.item_id = card;
    // Two more bytes make this different audio from the first update. The load further down still
    // returns the first bytes, so the refused update did not touch the file.
    update.preview_wav = wav + std::string(2, '\0');
    update.preview_audio = stored;
    update.expected_audio_key = "stale";
    ASSERT_TRUE(speech_controller_submit_audio(&controller, &update).ok());
    event = wait_event();
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Internal);
    EXPECT_EQ(event.error.message, "The source or saved audio changed. Generate a new preview before updating audio");
    free_speech_event(&event);

    Speech_Request load;
    load.kind = Speech_Request_Kind::Audio_Load;
    load.item_id = card;
    load.preview_audio = stored;
    ASSERT_TRUE(speech_controller_submit_audio(&controller, &load).ok());
    event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(event.wav, wav);
    EXPECT_EQ(event.card_audio, stored);
    free_speech_event(&event);

    struct Case {
        const char* name;
        std::string relative_path;
        std::string bytes;  // written over the file first when not empty
        std::string message;
    } cases[] = {
        {"refused path", "../outside.wav", "", "Saved pronunciation audio is unavailable"},
        {"missing file", "audio/quenlith-" + std::string(64, 'a') + ".wav", "",
         "Saved audio file is missing or could not be read; generate a new preview"},
        {"43 bytes", stored.relative_path, std::string("RIFF") + std::string(4, '\0') + "WAVE" + std::string(31, '\0'),
         "Saved pronunciation is not valid WAV audio"},
    };
    for (const Case& c : cases) {
        // Only the last case writes: 4 + 4 + 4 + 31 = 43 bytes, one short of a 44-byte WAV header.
        // It overwrites the card's real file, so the successful load has to come before this loop.
        if (!c.bytes.empty()) write_file_bytes(dir.file(c.relative_path), c.bytes);
        load = Speech_Request{};
        load.kind = Speech_Request_Kind::Audio_Load;
        load.item_id = card;
        load.preview_audio = stored;
        // Everything but the path is the stored record, so the path or the bytes behind it decide
        // the error.
        load.preview_audio.relative_path = c.relative_path;
        ASSERT_TRUE(speech_controller_submit_audio(&controller, &load).ok());
        event = wait_event();
        EXPECT_EQ(event.error.kind, Provider_Error_Kind::Internal) << c.name;
        EXPECT_EQ(event.error.message, c.message) << c.name;
        free_speech_event(&event);
    }
}
