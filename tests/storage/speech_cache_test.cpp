// Speech cache rows and speech generations.
#include <unistd.h>

#include <cstdio>

#include <mutex>
#include <regex>

#include "domain/base/hash.h"
#include "storage/audio_assets.h"
#include "storage/history.h"
#include "storage/speech_cache.h"
#include "profile_test_support.h"

namespace {

// Everything but the text, audio, time, target and alignment is fixed here, so a load finds the
// row only with language "de", rate 0, provider "azure" and voice "voice". An empty result means
// success. With a null generation the store touches the cache alone; with a target it also
// completes that generation.
std::string store(Repository* repository, const std::string& text, const std::string& wav, int64_t now,
                  const Speech_Generation_Target* generation = nullptr, const std::string& alignment = "") {
    return store_cached_speech(repository, text, "de", wav, "voice", "Voice", "de-DE", 0, now, alignment, "azure",
                               "voice", generation);
}

TEST(Speech_Cache, KeysAreLengthPrefixedDigests) {
    // The number before each colon is the length of the field after it, as in 5:Hallo, while the
    // rate stands bare between the separators.
    EXPECT_EQ(speech_cache_key("Hallo", "de", 0, "abc", "v"), sha256_hex("quenlith-source-speech-v3|5:Hallo|2:de|0|3:abc|1:v"));
    // Without text or language there is no request to name, so the key is empty and not the digest
    // of empty fields.
    EXPECT_EQ(speech_cache_key("", "de", 0, "abc", "v"), "");
    EXPECT_EQ(speech_cache_key("Hallo", "", 0, "abc", "v"), "");
    std::string base = speech_cache_key("Hallo", "de", 0, "abc", "v");
    // From here each check changes one field of the base key. The sign of the rate counts too, so
    // 10 and -10 are both told apart from 0.
    EXPECT_NE(speech_cache_key("Hallo", "de", 10, "abc", "v"), base);
    EXPECT_NE(speech_cache_key("Hallo", "de", -10, "abc", "v"), base);
    EXPECT_NE(speech_cache_key("Hallo", "de", 0, "abd", "v"), base);
    EXPECT_NE(speech_cache_key("Hallo", "de", 0, "abc", "w"), base);
    // A separator inside a value must not pass for a field boundary. The first key is built from
    // 10:Hallo|2:de|1:x and the second from 5:Hallo|6:de|2:x, so the lengths keep them apart.
    EXPECT_NE(speech_cache_key("Hallo|2:de", "x", 0, "", ""), speech_cache_key("Hallo", "de|2:x", 0, "", ""));
}

TEST(Speech_Cache, GenerationIdsAreVersionFourUuids) {
    // The fixed 4 is the UUID version and [89ab] holds the variant bits. regex_match needs the
    // whole string to fit, so extra characters or uppercase digits fail.
    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string first = new_speech_generation_id();
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_NE(new_speech_generation_id(), first);
}

TEST(Speech_Cache, StoreThenLoadMarksTheUse) {
    Test_Profile profile;
    std::string wav = test_wav(1);
    ASSERT_EQ(store(&profile.repository, "Hallo", wav, 1000, nullptr, "{\"units\":[]}"), "");
    // This puts the audio row's last use ahead of the load at 5000. The load must then raise the
    // speech row from 1000 to 5000 but leave 9000 alone.
    exec_sql(&profile.repository, "UPDATE audio_cache SET last_used_at=9000;");

    Cached_Speech speech;
    bool found = false;
    ASSERT_EQ(load_cached_speech(&profile.repository, "Hallo", "de", 0, 5000, "azure", "voice", &speech, &found), "");
    ASSERT_TRUE(found);
    EXPECT_EQ(speech.audio, wav);
    EXPECT_EQ(speech.voice_id, "voice");
    EXPECT_EQ(speech.voice_display_name, "Voice");
    EXPECT_EQ(speech.locale, "de-DE");
    EXPECT_EQ(speech.alignment_json, "{\"units\":[]}");
    EXPECT_EQ(sql_int(&profile.repository, "SELECT last_used_at FROM speech_cache"), 5000);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT last_used_at FROM audio_cache"), 9000) << "only forward";
    free_cached_speech(&speech);
    // Freeing empties the audio, so the same struct can take the next load.
    EXPECT_EQ(speech.audio, "");

    // The row was stored with rate 0, so rate 5 gives another key. A miss returns no error and is
    // told only through found.
    ASSERT_EQ(load_cached_speech(&profile.repository, "Hallo", "de", 5, 1, "azure", "voice", &speech, &found), "");
    EXPECT_FALSE(found) << "another rate is another request";
    // Empty text makes an empty key, which is reported as an error and not as a miss.
    EXPECT_EQ(load_cached_speech(&profile.repository, "", "de", 0, 1, "azure", "voice", &speech, &found),
              "speech cache key is invalid");
}

TEST(Speech_Cache, MissingOrBrokenFiles) {
    Test_Profile profile;
    std::string wav = test_wav(2);
    ASSERT_EQ(store(&profile.repository, "Hallo", wav, 1), "");
    // The file is named after the hash of its bytes, so the test can work out the path and change
    // the file behind the cache's back.
    std::string file = profile.audio_file(audio_cache_key(wav));
    Cached_Speech speech;
    // It starts true so that the first check proves the load clears it even when it fails.
    bool found = true;

    // A file that is there but empty is a read error, while a file that is gone, as in the next
    // step, is a plain miss.
    write_file_bytes(file, "");
    EXPECT_EQ(load_cached_speech(&profile.repository, "Hallo", "de", 0, 1, "azure", "voice", &speech, &found),
              "could not read cached source speech");
    EXPECT_FALSE(found);

    unlink(file.c_str());
    EXPECT_EQ(load_cached_speech(&profile.repository, "Hallo", "de", 0, 1, "azure", "voice", &speech, &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM speech_cache"), 1) << "the row stays for retention";

    // A link in place of the file is never read.
    Temp_Dir outside;
    // The link's target holds the very same WAV bytes, so a check of size or content would pass
    // and only the link itself can cause the miss.
    write_file_bytes(outside.file("other.wav"), wav);
    ASSERT_EQ(symlink(outside.file("other.wav").c_str(), file.c_str()), 0);
    EXPECT_EQ(load_cached_speech(&profile.repository, "Hallo", "de", 0, 1, "azure", "voice", &speech, &found), "");
    EXPECT_FALSE(found);

    // The display name is empty as well, but the message doesn't list it as required.
    EXPECT_EQ(store_cached_speech(&profile.repository, "Hallo", "de", "", "voice", "", "de-DE", 0, 1, "", "", "", nullptr),
              "source speech text, audio, voice, language, and locale are required");
    Repository closed{};
    EXPECT_EQ(store(&closed, "Hallo", wav, 1), "database is not open");
}

TEST(Speech_Cache, GenerationsResumeRestartAndGuardTheirId) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    std::vector<std::string> chunks = {"chunk-1", "chunk-2"};
    std::string id, plan_error;
    // The planning error is an output of its own next to the returned error, so both have to be
    // empty.
    ASSERT_EQ(begin_speech_generation(repository, "job", "voice-a", 2, false, Preview_Kind::Vocabulary, 7, "full",
                                      chunks, &id, &plan_error),
              "");
    EXPECT_EQ(plan_error, "");
    // The plan and its chunks are tied to the generation id: one plan row for item 7 and one chunk
    // row for each of the two strings.
    EXPECT_EQ(sql_int(repository, "SELECT item_id FROM retention_plans WHERE generation_id='" + id + "'"), 7);
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM retention_chunks WHERE generation_id='" + id + "'"), 2);

    int64_t changed = 0;
    ASSERT_EQ(record_speech_generation_progress(repository, "job", id, 2, 1, 40, &changed), "");
    EXPECT_EQ(changed, 1);
    // A late report with 0 chunks and 10 bytes, after 1 and 40, is accepted without an error. The
    // load below still finds 1 and 40.
    ASSERT_EQ(record_speech_generation_progress(repository, "job", id, 2, 0, 10, &changed), "");

    // Same voice, unfinished: the same id, progress kept (counts never go back).
    std::string again;
    ASSERT_EQ(begin_speech_generation(repository, "job", "voice-a", 2, false, Preview_Kind::Vocabulary, 7, "full",
                                      chunks, &again, &plan_error),
              "");
    EXPECT_EQ(again, id);
    Speech_Generation generation;
    ASSERT_TRUE(load_speech_generation(repository, "job", &generation));
    EXPECT_EQ(generation.ready_chunks, 1);
    EXPECT_EQ(generation.ready_utf8, 40);
    EXPECT_EQ(generation.voice_id, "voice-a");

    // Another voice: a fresh id from 0; the old plan goes.
    std::string other_voice;
    ASSERT_EQ(begin_speech_generation(repository, "job", "voice-b", 3, false, Preview_Kind::None, 0, "full", chunks,
                                      &other_voice, &plan_error),
              "");
    EXPECT_NE(other_voice, id);
    ASSERT_TRUE(load_speech_generation(repository, "job", &generation));
    EXPECT_EQ(generation.ready_chunks, 0);
    EXPECT_EQ(generation.total_chunks, 3);
    // The count takes in the whole table, so one row means the plan of the first id was not left
    // beside a newer one.
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM retention_plans"), 1);

    // The stale id can neither advance nor complete the generation.
    ASSERT_EQ(record_speech_generation_progress(repository, "job", id, 3, 2, 10, &changed), "");
    // A stale id is no error here. The caller learns that nothing was written only from the zero
    // count, and below from applied being false.
    EXPECT_EQ(changed, 0);
    bool applied = true;
    ASSERT_EQ(complete_speech_generation(repository, "job", id, "key", &applied), "");
    EXPECT_FALSE(applied);
    Speech_Generation_Target stale{"job", id};
    // Unlike the direct calls above, a store with a stale target fails as a whole, so the speech
    // row must not stay behind either.
    EXPECT_EQ(store(repository, "Hallo", test_wav(1), 1, &stale), "Audio generation changed in another window");
    EXPECT_EQ(sql_int(repository, "SELECT COUNT(*) FROM speech_cache"), 0) << "rolled back";

    // Completing with the current id through a cache store.
    Speech_Generation_Target current{"job", other_voice};
    ASSERT_EQ(store(repository, "Hallo", test_wav(1), 1, &current), "");
    ASSERT_TRUE(load_speech_generation(repository, "job", &generation));
    EXPECT_TRUE(generation.complete);
    // The store itself fills in the generation's audio key, which is the content hash of the WAV
    // and not the speech cache key.
    EXPECT_EQ(generation.audio_key, audio_cache_key(test_wav(1)));

    // Complete without restart keeps the id but counts again; with restart a fresh id.
    std::string kept, restarted;
    ASSERT_EQ(begin_speech_generation(repository, "job", "voice-b", 3, false, Preview_Kind::None, 0, "full", chunks,
                                      &kept, &plan_error),
              "");
    EXPECT_EQ(kept, other_voice);
    ASSERT_TRUE(load_speech_generation(repository, "job", &generation));
    EXPECT_FALSE(generation.complete);
    EXPECT_EQ(generation.audio_key, "");
    // This completes the generation again, so the next begin differs from the last one only in its
    // restart flag. The call must come before applied in the condition, as applied still holds an
    // older result until then.
    ASSERT_TRUE(complete_speech_generation(repository, "job", kept, "k", &applied).empty() && applied);
    ASSERT_EQ(begin_speech_generation(repository, "job", "voice-b", 3, true, Preview_Kind::None, 0, "full", chunks,
                                      &restarted, &plan_error),
              "");
    EXPECT_NE(restarted, kept);
}

TEST(Speech_Cache, DiscardingGenerations) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    std::string id, plan_error;
    ASSERT_EQ(begin_speech_generation(repository, "job", "v", 1, false, Preview_Kind::None, 0, "full", {}, &id,
                                      &plan_error),
              "");
    // Discarding returns nothing, so the state loaded afterwards is the only evidence. Both a
    // default reference and one with a job but no id must leave the generation as it was.
    discard_speech_generation(repository, Speech_Generation_Ref{});
    discard_speech_generation(repository, speech_generation_ref("job", ""));
    Speech_Generation generation;
    ASSERT_TRUE(load_speech_generation(repository, "job", &generation));
    EXPECT_FALSE(generation.discarded) << "an empty reference does nothing";

    discard_speech_generation(repository, speech_generation_ref("job", id));
    // Discarding marks the generation and keeps it, so it can still be loaded.
    ASSERT_TRUE(load_speech_generation(repository, "job", &generation));
    EXPECT_TRUE(generation.discarded);
    std::string fresh;
    // The arguments are the same as in the first begin and restart is false. An unfinished
    // generation would resume under its old id, so the new id comes from the discard alone.
    ASSERT_EQ(begin_speech_generation(repository, "job", "v", 1, false, Preview_Kind::None, 0, "full", {}, &fresh,
                                      &plan_error),
              "");
    EXPECT_NE(fresh, id) << "a discarded generation starts again with a new id";
    EXPECT_FALSE(load_speech_generation(repository, "missing", &generation));
    Repository closed{};
    // There is no result to check; the call only has to return when no database is open.
    discard_speech_generation(&closed, speech_generation_ref("job", fresh));
}

// A Reader save that finds cached speech whose file no longer has its recorded size refuses it.
TEST(Speech_Cache, HistorySaveRefusesCachedSpeechOfTheWrongSize) {
    Test_Profile profile;
    std::string wav = test_wav(3);
    ASSERT_EQ(store(&profile.repository, "Guten Tag", wav, 1), "");
    History_Capture capture;
    capture.entry.source_text = "Guten Tag";
    capture.entry.translated_text = "Good day";
    capture.entry.source_language = "de";
    capture.entry.target_language = "en";
    capture.entry.captured_at = 100;
    // The key must be built from the same text, language, rate, provider and voice that the store
    // helper used, or the save would not find the cached row.
    capture.source_speech_key = speech_cache_key("Guten Tag", "de", 0, "azure", "voice");
    capture.saved_at = 100;
    capture.trim_max_entries = 100;

    // The size was recorded when the speech was stored. Five more bytes leave the name and the
    // start of the file as they were, so the length is what gives the change away.
    write_file_bytes(profile.audio_file(audio_cache_key(wav)), wav + "extra");
    int64_t id = 0;
    History_Revision revision{};
    EXPECT_EQ(store_history_capture(&profile.repository, capture, &id, &revision), "Could not verify cached source speech");
    // The refusal covers the whole save: no history row is left without its audio.
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM history"), 0);

    // The audio folder moved outside the profile and linked back: the link is not followed.
    write_file_bytes(profile.audio_file(audio_cache_key(wav)), wav);
    Temp_Dir outside;
    std::string moved = outside.file("audio");
    // The file has its right content again, so the linked folder alone must cause the next
    // refusal. The steps are asserted because each builds on the one before.
    ASSERT_EQ(rename(profile.audio_folder().c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), profile.audio_folder().c_str()), 0);
    EXPECT_EQ(store_history_capture(&profile.repository, capture, &id, &revision), "Could not verify cached source speech");
    // Unlinking removes only the link and not the folder behind it. It has to go first, since a
    // folder can't be renamed onto a link.
    unlink(profile.audio_folder().c_str());
    ASSERT_EQ(rename(moved.c_str(), profile.audio_folder().c_str()), 0);

    // The same capture now succeeds, which shows that the refusals came from the files and left
    // nothing behind that blocks a later save.
    ASSERT_EQ(store_history_capture(&profile.repository, capture, &id, &revision), "");
    EXPECT_EQ(sql_text(&profile.repository, "SELECT cache_key FROM history_audio"), audio_cache_key(wav));
}

}  // namespace
