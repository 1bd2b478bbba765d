// Card and History recordings.
#include <unistd.h>

#include <mutex>

#include "storage/audio_assets.h"
#include "storage/card_audio.h"
#include "storage/speech_cache.h"
#include "profile_test_support.h"

namespace {

// Checks how recordings are saved for vocabulary cards and History entries, and how they are read
// back. Both go through save_pronunciation_audio, which files the sound under a key made from its
// bytes and links it to the owner. A Saved_Audio_Source carries what the caller believed about the
// owner when the sound was made, and the save is refused once that no longer holds. The tests
// therefore advance source.audio_key after each successful save, as an out-of-date key would be
// refused. The History tests also cover timings, the discarding of previews, and an edit that
// stores text and sound together.
void add_card(Repository* repository, int64_t id, const std::string& source) {
    exec_sql(repository, "INSERT INTO cards(id,source_text,normalized_source,source_language,target_language,"
                         "created_at,updated_at,last_seen_at) VALUES(" + std::to_string(id) + ",'" + source + "','" +
                         source + "','de','en',1,1,1);");
}

// Fixes the owner kind, voice, locale and rate so that the card tests vary only the card, the
// sound and the source. A null source skips the check for stale data.
std::string save_card(Repository* repository, int64_t id, const std::string& wav, const Saved_Audio_Source* source,
                      Card_Audio* saved) {
    return save_pronunciation_audio(repository, Saved_Audio_Owner::Vocabulary, id, wav, "voice", "de-DE", 10, 500,
                                    source, nullptr, nullptr, saved);
}

// A stored capture and the entry as the History editor opens it.
History_Entry add_capture(Repository* repository, const std::string& source_text) {
    History_Capture capture;
    capture.entry.source_text = source_text;
    capture.entry.translated_text = "translated";
    capture.entry.source_language = "de";
    capture.entry.target_language = "en";
    capture.entry.captured_at = 100;
    capture.saved_at = 100;
    // The limit is far above the single entry each test stores, so trimming has nothing to remove.
    capture.trim_max_entries = 100;
    int64_t id = 0;
    History_Revision revision{};
    EXPECT_EQ(store_history_capture(repository, capture, &id, &revision), "");
    History_Entry entry;
    bool found = false;
    // load_history_entry_locked runs under the caller's lock, which is held until the function
    // returns.
    std::lock_guard<std::mutex> guard(repository->lock);
    // The entry is read back instead of being built by hand, so it carries the stored id and
    // values that later saves are compared with.
    EXPECT_EQ(load_history_entry_locked(repository, id, 100, &entry, &found), "");
    EXPECT_TRUE(found);
    return entry;
}

TEST(Card_Audio, SameRecordingForTwoCardsIsOneAsset) {
    Test_Profile profile;
    add_card(&profile.repository, 1, "Haus");
    add_card(&profile.repository, 2, "Maus");
    std::string wav = test_wav(1);
    Card_Audio saved;
    ASSERT_EQ(save_card(&profile.repository, 1, wav, nullptr, &saved), "");
    // The key depends on the bytes alone, which is why the second card below finds the same asset.
    EXPECT_EQ(saved.cache_key, audio_cache_key(wav));
    EXPECT_EQ(saved.relative_path, audio_asset_relative_path(saved.cache_key));
    EXPECT_EQ(saved.mime_type, "audio/wav");
    EXPECT_EQ(saved.rate_percent, 10);
    EXPECT_EQ(saved.byte_count, int64_t(wav.size()));
    ASSERT_EQ(save_card(&profile.repository, 2, wav, nullptr, &saved), "");
    // Two saves leave one asset row, while card_audio has a row for each card.
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM audio_cache"), 1);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(DISTINCT card_id) FROM card_audio WHERE cache_key='" +
                                               saved.cache_key + "'"),
              2);

    Card_Audio loaded;
    std::string bytes;
    bool found = false;
    ASSERT_EQ(load_card_audio(&profile.repository, 2, &loaded, &bytes, &found), "");
    ASSERT_TRUE(found);
    EXPECT_EQ(bytes, wav);
    // saved was overwritten by the second save, so this compares card 2 with card 2.
    EXPECT_EQ(loaded, saved);
    Card_Audio copy = clone_card_audio(&loaded);
    EXPECT_EQ(copy, loaded);
    // Freeing resets the struct to its default value, so it can be compared or used again
    // afterwards.
    free_card_audio(&copy);
    EXPECT_EQ(copy, Card_Audio{});
}

TEST(Card_Audio, StaleSourcesAndBadArgumentsChangeNothing) {
    Test_Profile profile;
    add_card(&profile.repository, 1, "Haus");
    std::string wav = test_wav(2);
    Card_Audio saved;
    // audio_key stays empty here, which states that the card is expected to have no recording yet.
    // That is true for the first save only.
    Saved_Audio_Source source;
    source.source_text = "Haus";
    source.source_language = "de";
    ASSERT_EQ(save_card(&profile.repository, 1, wav, &source, &saved), "");

    // The card now has audio: a source that expects none is stale, as is one with another text.
    std::string other = test_wav(3);
    EXPECT_EQ(save_card(&profile.repository, 1, other, &source, &saved),
              "The source or saved audio changed. Generate a new preview before updating audio");
    // A refused save clears the output, although it still held the result of the first save.
    EXPECT_EQ(saved, Card_Audio{});
    // Now the key is right and only the text is wrong, which shows that each of the two is checked
    // by itself.
    source.audio_key = audio_cache_key(wav);
    source.source_text = "Häuser";
    EXPECT_EQ(save_card(&profile.repository, 1, other, &source, &saved),
              "The source or saved audio changed. Generate a new preview before updating audio");
    // Both refused saves used other, so neither its key nor a second asset row may appear.
    EXPECT_EQ(sql_text(&profile.repository, "SELECT cache_key FROM card_audio"), audio_cache_key(wav));
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM audio_cache"), 1) << "nothing published";
    source.source_text = "Haus";
    // With key and text both matching, the existing recording may be replaced.
    EXPECT_EQ(save_card(&profile.repository, 1, other, &source, &saved), "");

    EXPECT_EQ(save_card(&profile.repository, 0, wav, nullptr, &saved), "database is not open or card is invalid");
    // An empty voice and, below, empty sound data are refused with the same message, even though
    // the card exists.
    EXPECT_EQ(save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::Vocabulary, 1, wav, "", "de-DE", 0, 1,
                                       nullptr, nullptr, nullptr, &saved),
              "pronunciation audio, voice, and locale are required");
    EXPECT_EQ(save_card(&profile.repository, 1, "", nullptr, &saved), "pronunciation audio, voice, and locale are required");
    // A card that does not exist breaks the foreign key and rolls back.
    EXPECT_NE(save_card(&profile.repository, 99, wav, nullptr, &saved), "");
    // SQLite reports 1 when no transaction is open, so the failed save did not leave one behind
    // for the next call to run into.
    EXPECT_EQ(sqlite3_get_autocommit(profile.repository.db), 1);
}

// A recording that cannot be used is not an error: each load returns an empty error text and
// reports the outcome through found alone.
TEST(Card_Audio, MissingOrLinkedFilesLoadAsNotFound) {
    Test_Profile profile;
    add_card(&profile.repository, 1, "Haus");
    std::string wav = test_wav(4);
    Card_Audio saved;
    ASSERT_EQ(save_card(&profile.repository, 1, wav, nullptr, &saved), "");
    std::string file = profile.audio_file(saved.cache_key);
    Card_Audio loaded;
    std::string bytes;
    // Starts as true so that the first check proves the call really writes false.
    bool found = true;

    // Only the file goes; the card_audio and audio_cache rows remain and still name it.
    unlink(file.c_str());
    EXPECT_EQ(load_card_audio(&profile.repository, 1, &loaded, &bytes, &found), "");
    EXPECT_FALSE(found);

    Temp_Dir outside;
    write_file_bytes(outside.file("secret"), "outside the profile");
    // The link takes the very path of the recording, which is free because the file was unlinked
    // above. The load must not return the text behind the link.
    ASSERT_EQ(symlink(outside.file("secret").c_str(), file.c_str()), 0);
    EXPECT_EQ(load_card_audio(&profile.repository, 1, &loaded, &bytes, &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(bytes, "");

    // Here the path in the table is bad rather than the file on disk, and the result is the same.
    exec_sql(&profile.repository, "UPDATE audio_cache SET relative_path='../secret';");
    EXPECT_EQ(load_card_audio(&profile.repository, 1, &loaded, &bytes, &found), "");
    EXPECT_FALSE(found);
    // Card 2 was never created, and this too is merely not found.
    EXPECT_EQ(load_card_audio(&profile.repository, 2, &loaded, &bytes, &found), "");
    EXPECT_FALSE(found);
}

TEST(History_Audio, TimingsAreCheckedStoredAndKeyed) {
    Test_Profile profile;
    History_Entry opened = add_capture(&profile.repository, "Guten Tag");
    Saved_Audio_Source source;
    source.source_text = "Guten Tag";
    source.source_language = "de";
    source.captured_at = opened.captured_at;
    // With this set, the capture time has to match as well as the text; the last step of the test
    // relies on it.
    source.check_captured_at = true;
    // The spoken text differs from the source text, so the timings would belong to other words,
    // and the save is refused.
    History_Audio_Timing wrong{"Guten Abend", "{\"units\":[]}"};
    Card_Audio saved;
    std::string first = test_wav(5);
    EXPECT_EQ(save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::History, opened.id, first, "v",
                                       "de-DE", 0, 1, &source, &wrong, nullptr, &saved),
              "Audio timings do not match the source text. Generate a new preview");

    // Without timings: both columns empty.
    ASSERT_EQ(save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::History, opened.id, first, "v",
                                       "de-DE", 0, 1, &source, nullptr, nullptr, &saved),
              "");
    // In SQL, joining NULL to a text gives NULL, so the lone bar shows that both columns hold
    // empty text and not NULL.
    EXPECT_EQ(sql_text(&profile.repository, "SELECT spoken_text||'|'||alignment_json FROM history_audio"), "|");

    History_Audio_Timing timing{"Guten Tag", "{\"units\":[]}"};
    // The entry has a recording since the last save, so the source has to name it before it can be
    // replaced.
    source.audio_key = audio_cache_key(first);
    std::string second = test_wav(6);
    ASSERT_EQ(save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::History, opened.id, second, "v",
                                       "de-DE", 0, 2, &source, &timing, nullptr, &saved),
              "");
    std::string spoken, alignment;
    bool found = false;
    // The lookup takes the recording's key besides the entry's id, so that timings are never
    // paired with a different sound.
    ASSERT_EQ(load_history_audio_alignment(&profile.repository, opened.id, audio_cache_key(second), &spoken,
                                           &alignment, &found),
              "");
    EXPECT_TRUE(found);
    EXPECT_EQ(spoken, "Guten Tag");
    EXPECT_EQ(alignment, "{\"units\":[]}");
    ASSERT_EQ(load_history_audio_alignment(&profile.repository, opened.id, audio_cache_key(first), &spoken, &alignment,
                                           &found),
              "");
    EXPECT_FALSE(found) << "the timing of an older recording is invisible";

    // A changed capture time is a changed capture.
    source.audio_key = audio_cache_key(second);
    // The key was brought up to date just above and the text is unchanged, so the time is the only
    // thing that can cause the refusal.
    source.captured_at = 999;
    EXPECT_EQ(save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::History, opened.id, first, "v",
                                       "de-DE", 0, 3, &source, nullptr, nullptr, &saved),
              "The source or saved audio changed. Generate a new preview before updating audio");
}

TEST(History_Audio, SavingDiscardsOnlyTheMatchingPreviews) {
    Test_Profile profile;
    History_Entry opened = add_capture(&profile.repository, "Hallo");
    std::string wav = test_wav(7);
    std::string key = audio_cache_key(wav);
    std::string id_match, id_other, id_card, plan_error;
    // The three previews differ from the save in at most one respect: match has the same kind,
    // entry and sound, other has another sound, and card has the same id and sound but belongs to
    // Vocabulary.
    ASSERT_EQ(begin_speech_generation(&profile.repository, "match", "v", 1, false, Preview_Kind::History, opened.id,
                                      "f1", {}, &id_match, &plan_error), "");
    ASSERT_EQ(begin_speech_generation(&profile.repository, "other", "v", 1, false, Preview_Kind::History, opened.id,
                                      "f2", {}, &id_other, &plan_error), "");
    ASSERT_EQ(begin_speech_generation(&profile.repository, "card", "v", 1, false, Preview_Kind::Vocabulary, opened.id,
                                      "f3", {}, &id_card, &plan_error), "");
    bool applied = false;
    // Completing a generation ties it to the key of its finished sound, and that key is what the
    // save below compares.
    complete_speech_generation(&profile.repository, "match", id_match, key, &applied);
    complete_speech_generation(&profile.repository, "other", id_other, std::string(64, '0'), &applied);
    complete_speech_generation(&profile.repository, "card", id_card, key, &applied);
    Card_Audio saved;
    ASSERT_EQ(save_pronunciation_audio(&profile.repository, Saved_Audio_Owner::History, opened.id, wav, "v", "de-DE",
                                       0, 1, nullptr, nullptr, nullptr, &saved),
              "");
    // Only the preview that is now stored as the entry's recording is dropped. The other two may
    // still be wanted and stay.
    EXPECT_EQ(sql_int(&profile.repository, "SELECT discarded FROM speech_generations WHERE request_key='match'"), 1);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT discarded FROM speech_generations WHERE request_key='other'"), 0);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT discarded FROM speech_generations WHERE request_key='card'"), 0);
}

TEST(History_Audio, EditorSaveWithAudioWritesTextsAndRecordingTogether) {
    Test_Profile profile;
    History_Entry opened = add_capture(&profile.repository, "Alter Text");
    // Edits go into a clone, because opened has to keep the state that store_history_edit compares
    // with the stored entry.
    History_Entry edited = clone_history_entry(opened);
    edited.source_text = "Neuer Text";
    History_Audio_Update update;
    update.wav_bytes = test_wav(8);
    update.voice_id = "v";
    update.locale = "de-DE";
    // The timings have to match the edited text, not the text the entry had when it was opened.
    update.spoken_text = "Neuer Text";
    update.alignment_json = "{\"units\":[]}";
    Card_Audio saved;
    bool was_saved = false;
    int64_t revision = profile.repository.history_revision.load();
    ASSERT_EQ(store_history_edit(&profile.repository, edited, opened, &update, 50, &saved, &was_saved), "");
    EXPECT_TRUE(was_saved);
    EXPECT_EQ(saved.cache_key, audio_cache_key(update.wav_bytes));
    EXPECT_EQ(sql_text(&profile.repository, "SELECT source_text FROM history"), "Neuer Text");
    EXPECT_EQ(sql_text(&profile.repository, "SELECT spoken_text FROM history_audio"), "Neuer Text");
    // The counter rises by one for text and recording together; two separate writes would raise it
    // twice.
    EXPECT_EQ(profile.repository.history_revision.load(), revision + 1) << "one transaction";

    // The editor still holds the old opened state: the capture changed since.
    edited.source_text = "Dritter Text";
    // The spoken text follows the new source text, so the timing check passes and the outdated
    // opened state is what causes the refusal.
    update.spoken_text = "Dritter Text";
    update.wav_bytes = test_wav(9);
    EXPECT_EQ(store_history_edit(&profile.repository, edited, opened, &update, 60, &saved, &was_saved),
              "The History capture changed. Reopen it before saving");
    // was_saved was true from the first edit, so the failed call has to reset it.
    EXPECT_FALSE(was_saved);
    EXPECT_EQ(sql_text(&profile.repository, "SELECT source_text FROM history"), "Neuer Text");

    // Timings for another text are refused before anything is written.
    update.spoken_text = "Etwas anderes";
    // opened is still outdated here, yet the timing message is returned, so timings are checked
    // before the entry is compared.
    EXPECT_EQ(store_history_edit(&profile.repository, edited, opened, &update, 60, &saved, &was_saved),
              "Audio timings do not match the source text. Generate a new preview");
    free_history_entry(&edited);
    free_history_entry(&opened);
}

}  // namespace
