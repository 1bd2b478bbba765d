// History storage: Reader saves with the revision check and cached source speech, trimming, the list, the
// editor's load and save, deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "../support/temp_dir.h"
#include "every_call_faults.h"
#include "storage/history.h"
#include "storage_test_support.h"

namespace {

// Captures go into a fresh database through the storage functions and are read back, and the tests
// check the returned error text, the stored rows and the revision counter together. A save hands
// out a revision, and a later save of the same capture must present the current one, so the tests
// carry it from call to call. Functions ending in _locked are called with the repository lock
// held. Damage and competing writers are played by plain SQL or by changes in the audio folder.
// The trim tests use in-memory databases, since they need no files. A day is 24 * 60 * 60 * 1000 =
// 86,400,000 ms.
constexpr int64_t day_ms = 86'400'000;

// Builds a capture with one segment in slot 0 that covers the whole source. The id is not set, so
// storing it inserts a new row unless the test fills the id in. A cut-off of 0 and a limit of 1000
// keep the trim after a save from removing rows in tests that do not ask for it.
History_Capture make_capture(const std::string& source, const std::string& translation, int64_t captured_at) {
    History_Capture capture{};
    History_Entry& entry = capture.entry;
    entry.input_source = Input_Source::OCR;
    entry.source_text = source;
    entry.text_segmentation = Text_Segmentation::Sentence;
    entry.translations[0] = {source, {{source, translation}}};
    entry.source_language = "de";
    entry.target_language = "en";
    entry.captured_at = captured_at;
    entry.region_x = 10;
    entry.region_y = 20;
    entry.region_width = 300;
    entry.region_height = 40;
    capture.saved_at = captured_at;
    capture.trim_cutoff = 0;
    capture.trim_max_entries = 1000;
    return capture;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty database. dir is
// declared before repository and so is destroyed after it; TearDown has closed the database by
// then.
struct History_Test : ::testing::Test {
    Temp_Dir dir;
    Repository repository{};
    void SetUp() override { ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), ""); }
    void TearDown() override { repository_close(&repository); }

    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    // After a failed save the test therefore goes on, with whatever id the call left.
    int64_t store(const History_Capture& capture, History_Revision* revision = nullptr) {
        int64_t id = 0;
        History_Revision ignored{};
        EXPECT_EQ(store_history_capture(&repository, capture, &id, revision ? revision : &ignored), "");
        return id;
    }
    // Takes the lock itself, so a test must not call it while holding a guard on the same mutex.
    // Both id and capture time must match the stored row.
    History_Entry load(int64_t id, int64_t captured_at) {
        std::lock_guard<std::mutex> guard(repository.lock);
        History_Entry entry{};
        bool found = false;
        EXPECT_EQ(load_history_entry_locked(&repository, id, captured_at, &entry, &found), "");
        EXPECT_TRUE(found);
        return entry;
    }
    // Writes a WAV-like file into the audio folder with its audio_cache and speech_cache rows.
    std::string add_cached_speech(const std::string& request_key, const std::string& bytes,
                                  const std::string& alignment = "") {
        // The key is computed from the bytes and also gives the file its name, so different bytes
        // produce a separate file and row.
        std::string key = audio_cache_key(bytes);
        std::filesystem::create_directories(dir.file("audio"));
        write_file_bytes(dir.file("audio/" + audio_asset_file_name(key)), bytes);
        std::lock_guard<std::mutex> guard(repository.lock);
        Statement statement;
        // There is no column list, so the values depend on the table's column order and number; a
        // change to the audio_cache schema has to be followed here.
        EXPECT_EQ(prepare(&repository,
                          "INSERT OR REPLACE INTO audio_cache VALUES (?1, ?2, ?3, 1, 1);", &statement),
                  "");
        bind_text(statement.get(), 1, key);
        bind_text(statement.get(), 2, audio_asset_relative_path(key));
        // The recorded size must equal the size of the file, because a save with this speech is
        // refused when the two differ.
        sqlite3_bind_int64(statement.get(), 3, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
        EXPECT_EQ(prepare(&repository,
                          "INSERT OR REPLACE INTO speech_cache(request_key, cache_key, voice_id, voice_display_name, "
                          "locale, rate_percent, alignment_json, created_at, last_used_at) "
                          "VALUES (?1, ?2, 'voice-a', 'Voice A', 'de-DE', 5, ?3, 1, 1);",
                          &statement),
                  "");
        // This is the name a capture passes as source_speech_key; it leads to the cache key, and
        // that to the file. OR REPLACE lets a test store the same request again.
        bind_text(statement.get(), 1, request_key);
        bind_text(statement.get(), 2, key);
        bind_text(statement.get(), 3, alignment);
        EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
        return key;
    }
    int64_t count(const std::string& table) { return repo_int(&repository, "SELECT count(*) FROM " + table + ";"); }
};

}  // namespace

TEST_F(History_Test, NewCaptureRoundTrips) {
    History_Capture capture = make_capture("Guten Tag. Wie geht's?", "Good day.", 5000);
    // Slots 0 and 1 get different segments, so a load that mixed up the slots would show.
    capture.entry.translations[0].segments = {{"Guten Tag.", "Good day."}, {"Wie geht's?", "How are you?"}};
    capture.entry.translations[1] = {"Guten Tag. Wie geht's?", {{"Guten Tag. Wie geht's?", "Good day. How?"}}};
    capture.entry.translated_text = "Good day.";
    capture.entry.language_overridden = true;
    // Differs from the OCR value set by make_capture, and from what a load falls back to, so the
    // stored value itself has to come back.
    capture.entry.input_source = Input_Source::Text;
    History_Revision revision{};
    // Read before the save so the test can demand a step of exactly one for one stored capture.
    int64_t history_before = repository.history_revision.load();
    int64_t id = store(capture, &revision);
    EXPECT_GT(id, 0);
    EXPECT_NE(revision, History_Revision{});
    EXPECT_EQ(repository.history_revision.load(), history_before + 1);

    History_Entry entry = load(id, 5000);
    EXPECT_EQ(entry.id, id);
    EXPECT_EQ(entry.input_source, Input_Source::Text);
    EXPECT_EQ(entry.source_text, "Guten Tag. Wie geht's?");
    EXPECT_EQ(entry.translated_text, "Good day.");  // the payload's text wins when the segmentation has segments
    EXPECT_EQ(entry.translations[0].segments, capture.entry.translations[0].segments);
    EXPECT_EQ(entry.translations[1].segments, capture.entry.translations[1].segments);
    EXPECT_TRUE(entry.translations[2].segments.empty());
    EXPECT_TRUE(entry.language_overridden);
    EXPECT_EQ(entry.region_width, 300);
    // No speech key was given, so the audio must equal an empty Card_Audio.
    EXPECT_EQ(entry.audio, Card_Audio{});

    {
        std::lock_guard<std::mutex> guard(repository.lock);
        // The revision read back must equal the one the save returned, so a caller may use either
        // as expected_revision. An unknown id is no error; it just sets found to false.
        History_Revision again{};
        bool found = false;
        ASSERT_EQ(snapshot_history_entry_locked(&repository, id, &again, &found), "");
        EXPECT_TRUE(found);
        EXPECT_EQ(again, revision);
        ASSERT_EQ(snapshot_history_entry_locked(&repository, id + 100, &again, &found), "");
        EXPECT_FALSE(found);
        // A different capture time does not find the capture (a reused id).
        History_Entry other{};
        ASSERT_EQ(load_history_entry_locked(&repository, id, 5001, &other, &found), "");
        EXPECT_FALSE(found);
    }
}

TEST_F(History_Test, EmptyTranslatedTextFallsBackToSegments) {
    History_Capture capture = make_capture("Hallo", "", 1);
    // translated_text is left empty, so the loaded text must be built from the segments, here the
    // single "Hello".
    capture.entry.translations[0].segments = {{"Hallo", "Hello"}};
    int64_t id = store(capture);
    EXPECT_EQ(load(id, 1).translated_text, "Hello");
}

TEST_F(History_Test, NewlineCaptureWithoutSegmentsStoresLineForm) {
    History_Capture capture = make_capture("Zeile eins\nZeile zwei", "", 7);
    capture.entry.text_segmentation = Text_Segmentation::Newline;
    // With the segments cleared, the save has just the two texts to work from. The translated text
    // is split at its newline into "Line one" and "Line two", stored in slot 1 with empty segment
    // sources, and the source text is kept whole beside them.
    capture.entry.translations = {};
    capture.entry.translated_text = "Line one\nLine two";
    int64_t id = store(capture);
    History_Entry entry = load(id, 7);
    EXPECT_EQ(entry.text_segmentation, Text_Segmentation::Newline);
    EXPECT_EQ(entry.translated_text, "Line one\nLine two");
    EXPECT_EQ(entry.translations[1].source_text, "Zeile eins\nZeile zwei");
    EXPECT_EQ(entry.translations[1].segments,
              (std::vector<Stored_History_Segment>{{"", "Line one"}, {"", "Line two"}}));
}

TEST_F(History_Test, TrimKeepsNewestByCountAndAge) {
    // A hundred days after zero, so taking off up to 31 days still gives a positive time.
    const int64_t now = 100 * day_ms;
    // Same capture time for two: the higher id is the newer one.
    int64_t a = store(make_capture("a", "A", now - 5));
    int64_t b = store(make_capture("b", "B", now - 3));
    int64_t c = store(make_capture("c", "C", now - 3));
    History_Capture fourth = make_capture("d", "D", now - 1);
    // With the fourth save the limit of 3 is exceeded by one, and a, at now - 5, is the oldest. b
    // and c share now - 3, so the list puts c first by its higher id.
    fourth.trim_max_entries = 3;
    fourth.trim_cutoff = now - 30 * day_ms;
    int64_t d = store(fourth);
    std::vector<History_Row> rows;
    ASSERT_EQ(list_history_rows(&repository, "", 100, &rows), "");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, d);
    EXPECT_EQ(rows[1].id, c);
    EXPECT_EQ(rows[2].id, b);
    (void)a;

    // Saved with make_capture's cut-off of 0, so it survives its own save even though it is 31
    // days old.
    store(make_capture("old", "O", now - 31 * day_ms));
    store(make_capture("recent", "R", now - 29 * day_ms));
    History_Capture trigger = make_capture("e", "E", now);
    trigger.trim_cutoff = now - 30 * day_ms;  // computed by the sender in 64 bits
    // Six captures are stored by then, well under 100, so the age limit alone decides: 31 days is
    // past the 30-day cut-off and goes, 29 days stays.
    trigger.trim_max_entries = 100;
    store(trigger);
    ASSERT_EQ(list_history_rows(&repository, "", 100, &rows), "");
    std::vector<std::string> previews;
    for (const History_Row& row : rows) {
        previews.push_back(row.source_preview);
    }
    // The list runs from newest to oldest by capture time, not by id: "recent" was saved after d
    // but comes last.
    EXPECT_EQ(previews, (std::vector<std::string>{"e", "d", "c", "b", "recent"}));
}

TEST_F(History_Test, ResaveChecksRevision) {
    History_Revision revision{};
    int64_t id = store(make_capture("Eins", "One", 10), &revision);

    // The History editor changes the capture: the Reader's revision is stale.
    History_Entry opened = load(id, 10);
    // The editor's save takes both versions: opened is compared with the stored row, edited is
    // what gets written. The change must therefore go into a separate copy.
    History_Entry edited = clone_history_entry(opened);
    edited.translations[0].segments[0].translated_text = "Uno";
    Card_Audio saved_audio{};
    bool saved = false;
    ASSERT_EQ(store_history_edit(&repository, edited, opened, nullptr, 11, &saved_audio, &saved), "");
    EXPECT_TRUE(saved);

    History_Capture resave = make_capture("Eins", "One again", 10);
    resave.entry.id = id;
    // This revision dates from the first save, before the edit above, so it no longer describes
    // the stored row.
    resave.expected_revision = revision;
    int64_t history_revision = repository.history_revision.load();
    int64_t new_id = 0;
    History_Revision new_revision{};
    EXPECT_EQ(store_history_capture(&repository, resave, &new_id, &new_revision),
              "The saved History entry changed. Open it in History to review your changes before saving");
    // A refused save must leave the id at 0, the editor's "Uno" in place and the counter where it
    // was.
    EXPECT_EQ(new_id, 0);
    EXPECT_EQ(load(id, 10).translations[0].segments[0].translated_text, "Uno");
    EXPECT_EQ(repository.history_revision.load(), history_revision);

    // With the current revision the re-save updates in place.
    {
        std::lock_guard<std::mutex> guard(repository.lock);
        bool found = false;
        // Reads the revision as the row stands now straight into the capture, which turns the
        // refused save into an accepted one.
        ASSERT_EQ(snapshot_history_entry_locked(&repository, id, &resave.expected_revision, &found), "");
    }
    resave.entry.region_x = 99;
    resave.entry.target_language = "";  // empty keeps the stored language
    ASSERT_EQ(store_history_capture(&repository, resave, &new_id, &new_revision), "");
    EXPECT_EQ(new_id, id);
    History_Entry entry = load(id, 10);
    EXPECT_EQ(entry.region_x, 99);
    EXPECT_EQ(entry.target_language, "en");
    EXPECT_EQ(entry.translations[0].segments[0].translated_text, "One again");

    // Deleted meanwhile: stored as a new capture (a later capture keeps the id from being reused).
    store(make_capture("Later", "Later", 20));
    History_Selection selection[] = {{id, 10}};
    int64_t deleted = 0;
    ASSERT_EQ(delete_history_entries(&repository, selection, &deleted), "");
    // A missing row is not treated like a changed one: the capture is inserted under a new id
    // instead of being refused. The count of 2 below is that row plus "Later".
    resave.expected_revision = new_revision;
    ASSERT_EQ(store_history_capture(&repository, resave, &new_id, &new_revision), "");
    EXPECT_NE(new_id, id);
    EXPECT_EQ(count("history"), 2);
}

TEST_F(History_Test, ResaveKeepsOrDropsSavedAudio) {
    std::string bytes = "RIFF-first";
    std::string key = add_cached_speech("speech-1", bytes);
    History_Capture capture = make_capture("Text eins", "One", 10);
    // The save follows this key to the cached speech and copies voice, locale, rate and size into
    // the capture's audio.
    capture.source_speech_key = "speech-1";
    History_Revision revision{};
    int64_t id = store(capture, &revision);
    History_Entry entry = load(id, 10);
    EXPECT_EQ(entry.audio, (Card_Audio{key, audio_asset_relative_path(key), "audio/wav", "voice-a", "de-DE", 5,
                                       static_cast<int64_t>(bytes.size())}));
    // The audio row keeps the text it speaks, which is what a later save can be compared against.
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM history_audio WHERE spoken_text='Text eins';"), 1);
    std::vector<History_Row> rows;
    ASSERT_EQ(list_history_rows(&repository, "", 100, &rows), "");
    EXPECT_TRUE(rows[0].has_audio);

    // Same text and language, no speech: the audio stays.
    History_Capture same = make_capture("Text eins", "One!", 10);
    same.entry.id = id;
    // Each save changes the revision, so the value written by one call is passed to the next
    // throughout this test.
    same.expected_revision = revision;
    int64_t out_id = 0;
    ASSERT_EQ(store_history_capture(&repository, same, &out_id, &revision), "");
    EXPECT_EQ(count("history_audio"), 1);

    // New speech for the same text replaces the row.
    std::string second_key = add_cached_speech("speech-2", "RIFF-second");
    // The text is unchanged, so the old audio would still fit, but a speech key that is given
    // takes precedence over keeping it.
    same.source_speech_key = "speech-2";
    same.expected_revision = revision;
    ASSERT_EQ(store_history_capture(&repository, same, &out_id, &revision), "");
    EXPECT_EQ(load(id, 10).audio.cache_key, second_key);

    // Changed text without speech: the audio goes.
    History_Capture changed = make_capture("Text zwei", "Two", 10);
    changed.entry.id = id;
    changed.expected_revision = revision;
    ASSERT_EQ(store_history_capture(&repository, changed, &out_id, &revision), "");
    EXPECT_EQ(count("history_audio"), 0);
    EXPECT_EQ(count("audio_cache"), 2);  // assets stay for the retention thread
}

// Each case stores good speech, spoils one thing about it and then saves a capture that refers to
// it. A file that is simply gone costs the capture its audio but not the save; the other kinds of
// damage refuse the whole save.
TEST_F(History_Test, CachedSpeechIsVerified) {
    struct Case {
        const char* name;
        std::function<void(History_Test&, const std::string& key)> damage;
        const char* error;  // "" = success without audio
    } cases[] = {
        {"file deleted", [](History_Test& t, const std::string& key) {
             std::filesystem::remove(t.dir.file("audio/" + audio_asset_file_name(key)));
         }, ""},
        {"size differs", [](History_Test& t, const std::string& key) {
             // Five bytes, fewer than the size recorded in audio_cache.
             write_file_bytes(t.dir.file("audio/" + audio_asset_file_name(key)), "short");
         }, "Could not verify cached source speech"},
        {"directory in place", [](History_Test& t, const std::string& key) {
             // Something still exists at the path, so this must be told apart from the missing
             // file, which is accepted.
             std::string path = t.dir.file("audio/" + audio_asset_file_name(key));
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         }, "Could not verify cached source speech"},
        {"symbolic link", [](History_Test& t, const std::string& key) {
             // The link leads to the same bytes with the right size, so a check that followed
             // links would accept it; the path itself has to be a regular file.
             std::string path = t.dir.file("audio/" + audio_asset_file_name(key));
             std::filesystem::rename(path, t.dir.file("elsewhere.wav"));
             std::filesystem::create_symlink(t.dir.file("elsewhere.wav"), path);
         }, "Could not verify cached source speech"},
        {"path escapes", [](History_Test& t, const std::string& key) {
             repo_exec(&t.repository, "UPDATE audio_cache SET relative_path='audio/../../etc/passwd';");
         }, "Cached speech has an invalid file path"},
        {"path of another key", [](History_Test& t, const std::string& key) {
             // The path stays inside the audio folder but carries 64 letters a in place of the
             // row's own key, so the folder alone is not enough to accept it.
             repo_exec(&t.repository, "UPDATE audio_cache SET relative_path='audio/quenlith-" + std::string(64, 'a') +
                                          ".wav';");
         }, "Cached speech has an invalid file path"},
        {"no voice", [](History_Test& t, const std::string& key) {
             repo_exec(&t.repository, "UPDATE speech_cache SET voice_id='';");
         }, "saved source audio, voice, and locale are required"},
        {"timings of other text", [](History_Test& t, const std::string& key) {
             // The units join to "Anderer Text", while the capture says "Mein Text".
             repo_exec(&t.repository,
                       "UPDATE speech_cache SET alignment_json='{\"format\":\"quenlith-speech-units-v1\","
                       "\"units\":[\"Anderer\",\" \",\"Text\"],\"unit_start_times_seconds\":[0,0.1,0.2],"
                       "\"unit_end_times_seconds\":[0.1,0.2,0.3]}';");
         }, "Audio timings do not match the History source text"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case stored, since the damage statements have no WHERE and the
        // counts below expect rows of one case.
        repo_exec(&repository, "DELETE FROM history; DELETE FROM speech_cache; DELETE FROM audio_cache;");
        std::string key = add_cached_speech("speech", "RIFF-bytes-of-" + std::string(c.name));
        c.damage(*this, key);
        History_Capture capture = make_capture("Mein Text", "My text", 10);
        capture.source_speech_key = "speech";
        int64_t id = 0;
        History_Revision revision{};
        int64_t before = repository.history_revision.load();
        EXPECT_EQ(store_history_capture(&repository, capture, &id, &revision), c.error) << c.name;
        if (std::string(c.error).empty()) {
            EXPECT_EQ(count("history"), 1) << c.name;
            EXPECT_EQ(count("history_audio"), 0) << c.name;
        } else {
            // On refusal the capture itself must be missing too, not just its audio, and the
            // counter must not have moved.
            EXPECT_EQ(id, 0) << c.name;
            EXPECT_EQ(count("history"), 0) << c.name;
            EXPECT_EQ(repository.history_revision.load(), before) << c.name;
        }
        // Removes whatever the case left at the path, be it a file, a directory or a link. The
        // moved file exists after one case only; removing a missing file is not an error.
        std::filesystem::remove_all(dir.file("audio"));
        std::filesystem::remove(dir.file("elsewhere.wav"));
    }

    // Timings that speak the capture's text are accepted and stored with it.
    repo_exec(&repository, "DELETE FROM history; DELETE FROM speech_cache; DELETE FROM audio_cache;");
    // The units join to "Mein Text", exactly the source text of the capture below.
    std::string alignment = "{\"format\":\"quenlith-speech-units-v1\",\"units\":[\"Mein\",\" \",\"Text\"],"
                            "\"unit_start_times_seconds\":[0,0.1,0.2],\"unit_end_times_seconds\":[0.1,0.2,0.3]}";
    add_cached_speech("speech", "RIFF-ok", alignment);
    History_Capture capture = make_capture("Mein Text", "My text", 10);
    capture.source_speech_key = "speech";
    int64_t id = store(capture);
    EXPECT_GT(id, 0);
    // Taken after store() and declared before the statement, so the statement is destroyed while
    // the lock is still held. Both are gone before TearDown closes the database.
    std::lock_guard<std::mutex> guard(repository.lock);
    Statement statement;
    ASSERT_EQ(prepare(&repository, "SELECT alignment_json FROM history_audio WHERE history_id=?;", &statement), "");
    sqlite3_bind_int64(statement.get(), 1, id);
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_ROW);
    EXPECT_EQ(column_string(statement.get(), 0), alignment);
}

TEST_F(History_Test, ListFiltersAndTrimsPreviews) {
    // The preview must drop the leading space, tab and line breaks and start at the first
    // character, which takes three bytes in UTF-8.
    History_Capture ja = make_capture(" \t\r\n\xE6\x97\xA5\xE6\x9C\xAC", "\n Japan", 1);
    ja.entry.source_language = "ja";
    store(ja);
    History_Capture long_text = make_capture(std::string(2000, 'x'), std::string(1500, 'y'), 2);
    // "jav" begins with "ja", so a filter that matched prefixes would return two rows for "ja".
    long_text.entry.source_language = "jav";
    store(long_text);
    store(make_capture("Hallo", "Hello", 3));

    std::vector<History_Row> rows;
    ASSERT_EQ(list_history_rows(&repository, "ja", 100, &rows), "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_preview, "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(rows[0].translation_preview, "Japan");
    EXPECT_FALSE(rows[0].has_audio);
    // An empty language means no filter. The limit of 2 returns the captures at times 3 and 2, so
    // rows[1] is the long one, cut from 2000 and 1500 letters to 1024 each.
    ASSERT_EQ(list_history_rows(&repository, "", 2, &rows), "");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].source_preview.size(), 1024u);
    EXPECT_EQ(rows[1].translation_preview.size(), 1024u);
    EXPECT_EQ(rows[1].region_height, 40);

    std::vector<std::string> languages;
    ASSERT_EQ(list_history_languages(&repository, &languages), "");
    // Saved in the order ja, jav, de, so the sorted result shows that the list is ordered by the
    // query and not by insertion.
    EXPECT_EQ(languages, (std::vector<std::string>{"de", "ja", "jav"}));
}

TEST_F(History_Test, UnknownStoredValuesLoadAsDefaults) {
    int64_t id = store(make_capture("a", "b", 1));
    // Plain SQL puts in numbers that the load does not recognise; it must fall back to defaults
    // instead of failing or passing them on.
    repo_exec(&repository, "UPDATE history SET text_segmentation=7, input_source=2;");
    History_Entry entry = load(id, 1);
    EXPECT_EQ(entry.text_segmentation, Text_Segmentation::Sentence);
    EXPECT_EQ(entry.input_source, Input_Source::OCR);
}

TEST_F(History_Test, EditorSaveRefusesChangedCapture) {
    int64_t id = store(make_capture("Eins", "One", 10));
    History_Entry opened = load(id, 10);
    History_Entry edited = clone_history_entry(opened);
    edited.translations[0].segments[0].translated_text = "Uno";
    Card_Audio saved_audio{};
    // Starts as true so the refused call below has to set it to false itself.
    bool saved = true;

    History_Entry no_id = edited;
    no_id.id = 0;
    EXPECT_EQ(store_history_edit(&repository, no_id, opened, nullptr, 1, &saved_audio, &saved),
              "History storage or capture is unavailable");
    EXPECT_FALSE(saved);

    // Another writer changed the capture after it was opened.
    repo_exec(&repository, "UPDATE history SET sentence_segments='[{\"source\":\"Eins\",\"translation\":\"Ein\"}]';");
    // Read after the plain SQL change, so the counts below cover the editor's saves alone.
    int64_t before = repository.history_revision.load();
    // opened still holds "One" while the row now holds "Ein". The save must notice this and keep
    // the other writer's text.
    EXPECT_EQ(store_history_edit(&repository, edited, opened, nullptr, 1, &saved_audio, &saved),
              "The History capture changed. Reopen it before saving");
    EXPECT_FALSE(saved);
    EXPECT_EQ(repository.history_revision.load(), before);
    EXPECT_EQ(load(id, 10).translations[0].segments[0].translated_text, "Ein");

    // Reopened: the save goes through and recomputes the translated text.
    opened = load(id, 10);
    edited = clone_history_entry(opened);
    edited.translations[0].segments[0].translated_text = "Uno";
    ASSERT_EQ(store_history_edit(&repository, edited, opened, nullptr, 1, &saved_audio, &saved), "");
    EXPECT_TRUE(saved);
    EXPECT_EQ(load(id, 10).translated_text, "Uno");
    EXPECT_EQ(repository.history_revision.load(), before + 1);

    // Deleted meanwhile: reported as changed, nothing written.
    opened = load(id, 10);
    // edited and opened are left from before the deletion, so the save below looks for a row that
    // no longer exists. Unlike a Reader's save, the editor's save does not insert it again.
    History_Selection selection[] = {{id, 10}};
    int64_t deleted = 0;
    ASSERT_EQ(delete_history_entries(&repository, selection, &deleted), "");
    EXPECT_EQ(store_history_edit(&repository, edited, opened, nullptr, 1, &saved_audio, &saved),
              "The History capture changed. Reopen it before saving");
    EXPECT_EQ(count("history"), 0);
}

TEST_F(History_Test, DeleteIsAllOrNothing) {
    int64_t a = store(make_capture("a", "A", 100));
    int64_t b = store(make_capture("b", "B", 200));
    // b is re-saved meanwhile as a capture with the same id and a new capture time.
    repo_exec(&repository, "UPDATE history SET captured_at=201 WHERE id=" + std::to_string(b) + ";");
    // The first entry is valid and would be deleted on its own; the second has the right id but an
    // old capture time. Neither may go, and the count, set to 7 beforehand, must come back as 0.
    History_Selection stale[] = {{a, 100}, {b, 200}};
    int64_t deleted = 7;
    EXPECT_EQ(delete_history_entries(&repository, stale, &deleted),
              "A History capture changed or was removed. Review your selection and try again.");
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(count("history"), 2);

    // An id of 0 can never name a capture and gets its own message. It stands second, so the valid
    // entry before it must survive as well.
    History_Selection invalid[] = {{a, 100}, {0, 5}};
    EXPECT_EQ(delete_history_entries(&repository, invalid, &deleted), "Invalid History capture");
    EXPECT_EQ(count("history"), 2);

    // An empty selection is a success that deletes nothing.
    EXPECT_EQ(delete_history_entries(&repository, {}, &deleted), "");
    EXPECT_EQ(deleted, 0);

    History_Selection current[] = {{a, 100}, {b, 201}};
    ASSERT_EQ(delete_history_entries(&repository, current, &deleted), "");
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(count("history"), 0);

    // This repository was never opened; both calls must return an error.
    Repository closed{};
    EXPECT_EQ(delete_history_entries(&closed, current, &deleted), "database is not open");
    int64_t id = 0;
    History_Revision revision{};
    EXPECT_EQ(store_history_capture(&closed, make_capture("a", "b", 1), &id, &revision),
              "database is not open or capture is nil");
}

// Every statement of the Reader's saves, the editor's save and a deletion refused in turn: each refusal that
// matters fails the save and leaves History as it was. (The trim after a save is best effort.)
TEST_F(History_Test, EveryRefusedStatementChangesNothing) {
    std::string key = add_cached_speech("speech-eins", "RIFF-every-call");
    History_Revision revision{};
    int64_t first = store(make_capture("Zwei", "Two", 10), &revision);

    History_Capture fresh = make_capture("Eins", "One", 20);
    fresh.source_speech_key = "speech-eins";
    int64_t id = 0;
    History_Revision out{};
    // The lower bound makes sure that refusals really hit the save in several places. Strict mode
    // stays off because a refused trim does not fail the save.
    EXPECT_GE(run_with_every_fault(&repository, [&] { return store_history_capture(&repository, fresh, &id, &out); }),
              5);
    // id was last written by the run that got through, so it names the newest of the captures
    // these rounds stored.
    EXPECT_EQ(load(id, 20).audio.cache_key, key);
    const int64_t fresh_id = id;

    // A re-save that changes the text and brings speech for the new text.
    History_Capture resave = make_capture("Eins", "One", 10);
    resave.entry.id = first;
    resave.source_speech_key = "speech-eins";
    // Runs before each attempt. A round in which just the trim was refused has committed, so the
    // revision from the round before would be stale.
    auto current_revision = [&] {
        std::lock_guard<std::mutex> guard(repository.lock);
        bool found = false;
        EXPECT_EQ(snapshot_history_entry_locked(&repository, first, &resave.expected_revision, &found), "");
    };
    EXPECT_GE(run_with_every_fault(
                  &repository, [&] { return store_history_capture(&repository, resave, &id, &out); },
                  current_revision),
              6);
    EXPECT_EQ(id, first);
    EXPECT_EQ(load(first, 10).audio.cache_key, key);

    History_Entry opened = load(first, 10);
    History_Entry edited = clone_history_entry(opened);
    edited.translations[0].segments[0].translated_text = "one";
    EXPECT_GE(run_with_every_fault(
                  &repository,
                  [&] {
                      // Fresh for each run, so saved cannot carry over a value from an earlier
                      // one.
                      Card_Audio audio{};
                      bool saved = false;
                      std::string error = store_history_edit(&repository, edited, opened, nullptr, 30, &audio, &saved);
                      // saved must agree with the returned error in each run: true after a
                      // success, false after a refusal.
                      EXPECT_EQ(saved, error.empty());
                      return error;
                  },
                  {}, true),
              3);
    EXPECT_EQ(load(first, 10).translated_text, "one");

    // (A refused trim let its save through, so later rounds of the new capture stored more captures.)
    int64_t captures = count("history");
    History_Selection selection[] = {{first, 10}, {fresh_id, 20}};
    int64_t deleted = 0;
    EXPECT_GE(run_with_every_fault(
                  &repository, [&] { return delete_history_entries(&repository, selection, &deleted); }, {}, true),
              3);
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(count("history"), captures - 2);
}

TEST(History_Trim, CutoffIsComputedIn64Bits) {
    EXPECT_EQ(history_trim_cutoff(100 * day_ms, 30), 70 * day_ms);
    // The product of days and milliseconds is about 1.86e17, far past 32 bits but well within 64.
    EXPECT_EQ(history_trim_cutoff(1'765'000'000'000, 2'147'483'647), 1'765'000'000'000 - 2'147'483'647 * day_ms);
    // One day before this value lies below the smallest 64-bit number, so the result stops at
    // INT64_MIN instead of wrapping.
    EXPECT_EQ(history_trim_cutoff(INT64_MIN + 5, 1), INT64_MIN);
    // Here the day count alone would overflow when multiplied, so it is first capped at INT64_MAX
    // / day_ms, the largest number of whole days that fits.
    EXPECT_EQ(history_trim_cutoff(0, INT64_MAX), 0 - (INT64_MAX / day_ms) * day_ms);
}

// The trim reaches the boundary row through the capture-time index; it must delete exactly what "all but the
// newest N by (captured_at DESC, id DESC), and everything before the cut-off" deletes.
TEST(History_Trim, MatchesTheKeepNewestDefinition) {
    // A fixed seed gives the same 60 rounds in each run, so the round number in a failure message
    // is enough to find it again.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper bits because the low bits of such a generator repeat after few steps.
        // range must not be 0.
        return (seed >> 16) % range;
    };
    for (int round = 0; round < 60; ++round) {
        Repository trimmed{};
        ASSERT_EQ(repository_open(&trimmed, ":memory:"), "");
        // A second database with just the two columns that decide what is kept; the plain
        // definition runs there and serves as the expected answer.
        Raw_Db reference(":memory:");
        raw_exec(reference.db, "CREATE TABLE history(id INTEGER PRIMARY KEY, captured_at INTEGER NOT NULL);");
        int rows = static_cast<int>(next(12));
        std::string values;
        for (int row = 1; row <= rows; ++row) {
            // Row 1 gets an id from 3 to 5, row 2 from 6 to 8 and so on, so ids are unique and
            // rising but have gaps. A trim that counted ids instead of rows would fail.
            values += std::string(row > 1 ? "," : "") + "(" + std::to_string(row * 3 + static_cast<int>(next(3))) +
                      "," + std::to_string(next(5)) + ")";  // few distinct times: many ties
        }
        if (rows > 0) {
            raw_exec(reference.db, "INSERT INTO history(id, captured_at) VALUES " + values + ";");
            repo_exec(&trimmed,
                      "WITH v(id, at) AS (VALUES " + values + ") INSERT INTO history(id, source_text, "
                      "translated_text, source_language, target_language, captured_at, region_x, region_y, "
                      "region_width, region_height) SELECT id, 's', 't', 'de', 'en', at, 0, 0, 0, 0 FROM v;");
        }
        // -1 means no count limit, and SQLite reads a negative LIMIT the same way, so the
        // reference statement needs no special case.
        int64_t max_entries = static_cast<int64_t>(next(rows + 3)) - 1;  // -1 .. rows+1
        // Gives -1 to 5 while capture times run from 0 to 4, so the cut-off can lie before the
        // oldest capture, between captures or past the newest.
        int64_t cutoff = static_cast<int64_t>(next(7)) - 1;
        ASSERT_EQ(trim_history(&trimmed, cutoff, max_entries), "");
        raw_exec(reference.db, "DELETE FROM history WHERE captured_at < " + std::to_string(cutoff) +
                                   " OR id NOT IN (SELECT id FROM history ORDER BY captured_at DESC, id DESC LIMIT " +
                                   std::to_string(max_entries) + ");");
        std::vector<std::string> expected = raw_column(reference.db, "SELECT id FROM history ORDER BY id;");
        std::vector<std::string> kept = raw_column(trimmed.db, "SELECT id FROM history ORDER BY id;");
        EXPECT_EQ(kept, expected) << "round " << round << " max " << max_entries << " cutoff " << cutoff;
        repository_close(&trimmed);
    }
}

// Every statement the trim runs reads the capture-time index in an order it has: no temporary sort of the table,
// with the count limit and without it.
TEST(History_Trim, QueryPlanSortsNothing) {
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    // i/3 is an integer division, so neighbouring rows share a capture time and the times run from
    // 0 to 100.
    repo_exec(&repository,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) INSERT INTO history("
              "source_text, translated_text, source_language, target_language, captured_at, region_x, region_y, "
              "region_width, region_height) SELECT 's', 't', 'de', 'en', i/3, 0, 0, 0, 0 FROM n;");
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        repository.db, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) {
            // The trace reports a statement again for the cascade into history_audio of each deleted row.
            const char* sql = static_cast<const char*>(text);
            auto* seen = static_cast<std::vector<std::string>*>(context);
            // Only a repeat directly after the same text is dropped, so the same statement run by
            // two separate trims can still count twice.
            if (seen->empty() || seen->back() != sql) seen->push_back(sql);
            return 0;
        },
        &statements);
    // No count limit here: times 0 to 19 belong to i = 1 to 59, so 241 of the 300 captures remain.
    ASSERT_EQ(trim_history(&repository, 20, -1), "");
    // Nothing is older than 10 any more, so the count limit alone acts and takes 41 of the 241.
    ASSERT_EQ(trim_history(&repository, 10, 200), "");
    // Tracing must stop before the loop below: its own queries would otherwise be appended to the
    // vector while it is being walked.
    sqlite3_trace_v2(repository.db, 0, nullptr, nullptr);
    // Each trim first asks whether it would delete anything, then deletes: two statements each.
    ASSERT_EQ(statements.size(), 4u);
    for (const std::string& sql : statements) {
        std::string all;  // the plan's steps, one per line
        sqlite3_stmt* plan = nullptr;
        // The traced text is prepared again just to ask for its plan, so the trim's statements are
        // not run a second time. Column 3 of the answer holds the description of a step.
        ASSERT_EQ(sqlite3_prepare_v2(repository.db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr), SQLITE_OK);
        while (sqlite3_step(plan) == SQLITE_ROW) all += std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + "\n";
        sqlite3_finalize(plan);
        // SQLite names a temporary B-tree in the plan when it has to sort rows itself.
        EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
        EXPECT_NE(all.find("history_captured_idx"), std::string::npos) << all;
    }
    // 300 captures, 3 per time: the age limit took times 0-19, the count limit what is left past 200.
    EXPECT_EQ(raw_column(repository.db, "SELECT count(*) FROM history;"), std::vector<std::string>{"200"});
    repository_close(&repository);
}

// The trim deletes only when a capture is older than the cut-off or there are more captures than the limit; at
// or under both limits it runs no delete at all (the delete would walk the table for nothing). What is kept is
// always what the keep-newest definition keeps.
TEST(History_Trim, RunsItsDeleteOnlyPastALimit) {
    struct Case {
        const char* name;
        int rows;  // captured at 10, 20, 30, ...
        int64_t cutoff;
        int64_t max_entries;
        // Ids as text, because raw_column returns strings.
        std::vector<std::string> kept;
        bool deletes;
    };
    // The cut-off is exclusive: with the oldest capture at 10, a cut-off of 10 keeps it and 11
    // removes it. In the case over both limits the count alone would remove ids 1 and 2, but the
    // cut-off of 31 also takes id 3, captured at 30, so the stricter limit decides.
    const Case cases[] = {
        {"both limits not reached", 5, 5, 6, {"1", "2", "3", "4", "5"}, false},
        {"oldest capture at the cut-off, count at the limit", 5, 10, 5, {"1", "2", "3", "4", "5"}, false},
        {"one capture older than the cut-off", 5, 11, 5, {"2", "3", "4", "5"}, true},
        {"one capture over the limit", 5, 10, 4, {"2", "3", "4", "5"}, true},
        {"over both limits", 5, 31, 3, {"4", "5"}, true},
        {"a limit of 0 keeps nothing", 5, 0, 0, {}, true},
        {"no count limit, nothing old", 5, 10, -1, {"1", "2", "3", "4", "5"}, false},
        {"no count limit, old captures", 5, 31, -1, {"4", "5"}, true},
        {"empty History", 0, 100, 0, {}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Repository repository{};
        ASSERT_EQ(repository_open(&repository, ":memory:"), "");
        // The recursive query yields its first row before testing the bound, so with 0 rows it
        // would still insert one capture.
        if (test.rows > 0) {
            repo_exec(&repository,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                          std::to_string(test.rows) +
                          ") INSERT INTO history(id, source_text, translated_text, source_language, target_language, "
                          "captured_at, region_x, region_y, region_width, region_height) "
                          "SELECT i, 's', 't', 'de', 'en', i*10, 0, 0, 0, 0 FROM n;");
        }
        bool deleted = false;
        // Watches the SQL text because the rows alone cannot show a delete that ran and removed
        // nothing.
        sqlite3_trace_v2(
            repository.db, SQLITE_TRACE_STMT,
            [](unsigned, void* context, void*, void* text) {
                if (std::strstr(static_cast<const char*>(text), "DELETE FROM history") != nullptr) {
                    *static_cast<bool*>(context) = true;
                }
                return 0;
            },
            &deleted);
        ASSERT_EQ(trim_history(&repository, test.cutoff, test.max_entries), "");
        // Tracing ends here, while the flag it writes to still exists; deleted is a local of this
        // loop round.
        sqlite3_trace_v2(repository.db, 0, nullptr, nullptr);
        EXPECT_EQ(deleted, test.deletes);
        // Checked apart from the flag, so a trim that skipped a delete it needed would fail here
        // too.
        EXPECT_EQ(raw_column(repository.db, "SELECT id FROM history ORDER BY id;"), test.kept);
        repository_close(&repository);
    }
}
