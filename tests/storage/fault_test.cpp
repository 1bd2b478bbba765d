// Failure part-way through a write: a temporary trigger makes one statement of an operation fail (the first,
// a middle one, the last), and the operation must report the error and leave every table and both revision
// counters exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../support/temp_dir.h"
#include "storage/storage.h"
#include "storage_test_support.h"

namespace {

// Each case in the table pairs a trigger with an operation, and one loop installs the trigger,
// runs the operation and compares the state before and after. The operations are lambdas over one
// shared set of rows, and they can be repeated because a failed run must leave those rows
// untouched. dump_tables takes the repository lock itself, so it must be called with the lock
// free. It reads in rowid order, so equal contents give equal text; speech_cache is not among the
// tables it compares.
std::string dump_tables(Repository* repository) {
    std::string dump;
    std::lock_guard<std::mutex> guard(repository->lock);
    for (const char* table : {"cards", "aliases", "card_audio", "history", "history_audio", "audio_cache"}) {
        Statement statement;
        EXPECT_EQ(prepare(repository, std::string("SELECT * FROM ") + table + " ORDER BY rowid;", &statement), "");
        dump.append(table).append(":\n");
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement.get()); ++column) {
                dump.append(column_string(statement.get(), column)).append("|");
            }
            dump.append("\n");
        }
    }
    return dump;
}

// run returns the operation's error text, empty on success. The lambdas stored in it refer to
// locals of the test, so a case must not outlive the test body.
struct Fault_Case {
    const char* name;
    std::string trigger;  // what follows "CREATE TEMP TRIGGER fault "
    std::function<std::string()> run;
};

}  // namespace

TEST(Storage_Faults, FailedStatementRollsBackTheWholeOperation) {
    Temp_Dir dir;
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");

    // A card with an alias, two History captures, cached speech on disk.
    Card card{};
    card.source_text = "Hund";
    card.normalized_source = "hund";
    card.translation = "dog";
    card.source_language = "de";
    card.target_language = "en";
    int64_t card_id = 0;
    int32_t count = 0;
    ASSERT_EQ(upsert_card(&repository, card, 1, &card_id, &count), "");
    // The same Card object is reused, so from here on it describes Katze; edit_card therefore puts
    // the id and source text of Hund back into its copy.
    card.source_text = "Katze";
    card.normalized_source = "katze";
    int64_t second_card = 0;
    ASSERT_EQ(upsert_card(&repository, card, 1, &second_card, &count), "");
    std::string wav = "RIFF-fault-test";
    std::string key = audio_cache_key(wav);
    std::filesystem::create_directories(dir.file("audio"));
    write_file_bytes(dir.file("audio/" + audio_asset_file_name(key)), wav);
    // SQLite triggers fire per row, so an alias must already exist or the fault on its deletion
    // would have nothing to fire on. The other two rows tie the request key 'speech' to the file
    // just written, with its real size.
    repo_exec(&repository,
              "INSERT INTO aliases VALUES (" + std::to_string(card_id) + ", 'Hunde', 'hunde');"
              "INSERT INTO audio_cache VALUES ('" + key + "', '" + audio_asset_relative_path(key) + "', " +
                  std::to_string(wav.size()) + ", 1, 1);"
              "INSERT INTO speech_cache(request_key, cache_key, voice_id, voice_display_name, locale, created_at, "
              "last_used_at) VALUES ('speech', '" + key + "', 'v', 'V', 'de-DE', 1, 1);");
    auto capture = [](const std::string& text, int64_t at) {
        History_Capture c{};
        c.entry.source_text = text;
        c.entry.translations[0] = {text, {{text, "t"}}};
        c.entry.source_language = "de";
        c.entry.target_language = "en";
        c.entry.captured_at = at;
        c.trim_max_entries = 100;
        return c;
    };
    int64_t first_capture = 0;
    int64_t second_capture = 0;
    History_Revision first_revision{};
    History_Revision revision{};
    History_Capture with_audio = capture("Eins", 10);
    // Gives the first capture an audio row, which the "audio dropped" case needs in order to have
    // something to delete.
    with_audio.source_speech_key = "speech";
    ASSERT_EQ(store_history_capture(&repository, with_audio, &first_capture, &first_revision), "");
    ASSERT_EQ(store_history_capture(&repository, capture("Zwei", 20), &second_capture, &revision), "");
    History_Entry opened{};
    {
        // The inner block gives the lock back before the dumps below take it again; a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> guard(repository.lock);
        bool found = false;
        ASSERT_EQ(load_history_entry_locked(&repository, second_capture, 20, &opened, &found), "");
    }

    // Swaps the alias Hunde for Wauwau, links the cached audio and changes the translation, so one
    // save passes through the four places where the first four cases put their fault.
    auto edit_card = [&]() {
        Card edited = card;
        edited.id = card_id;
        edited.source_text = "Hund";
        edited.translation = "hound";
        edited.aliases = {"Wauwau"};
        edited.audio.cache_key = key;
        edited.audio.voice_id = "v";
        edited.audio.locale = "de-DE";
        return save_card_edit(&repository, edited,
                              card_edit_bit(Card_Edit_Field::Translation) | card_edit_bit(Card_Edit_Field::Aliases) |
                                  card_edit_bit(Card_Edit_Field::Audio),
                              nullptr, true, 99);
    };
    // Aims at the first capture by id and revision. Its text changes and no speech key is given,
    // so the stored audio has to go. first_revision stays usable from case to case because each
    // failed run is rolled back.
    auto resave_changed = [&]() {
        History_Capture changed = capture("Eins geaendert", 10);
        changed.entry.id = first_capture;
        changed.expected_revision = first_revision;
        int64_t id = 0;
        History_Revision out{};
        return store_history_capture(&repository, changed, &id, &out);
    };
    // Sets no id, so the capture is inserted as a new one, and the speech key makes the save add
    // an audio row as well.
    auto new_capture_with_audio = [&]() {
        History_Capture fresh = capture("Eins", 30);
        fresh.source_speech_key = "speech";
        int64_t id = 0;
        History_Revision out{};
        return store_history_capture(&repository, fresh, &id, &out);
    };
    auto edit_history = [&]() {
        History_Entry edited = opened;
        edited.translations[0].segments[0].translated_text = "two";
        Card_Audio audio{};
        bool saved = false;
        return store_history_edit(&repository, edited, opened, nullptr, 5, &audio, &saved);
    };
    std::string second_card_id = std::to_string(second_card);
    std::string second_capture_id = std::to_string(second_capture);

    // UPDATE OF fires just for updates whose SET list names that column, so the re-save can be
    // stopped at the texts or at the region. WHEN OLD.id lets the first row of a two-row deletion
    // go and stops at the second, which leaves the rollback a finished deletion to undo.
    Fault_Case cases[] = {
        {"card edit: alias delete", "BEFORE DELETE ON aliases", edit_card},
        {"card edit: alias insert", "BEFORE INSERT ON aliases", edit_card},
        {"card edit: audio link", "BEFORE INSERT ON card_audio", edit_card},
        {"card edit: final update", "BEFORE UPDATE ON cards", edit_card},
        {"delete cards: second id", "BEFORE DELETE ON cards WHEN OLD.id=" + second_card_id,
         [&]() {
             int64_t ids[] = {card_id, second_card};
             return delete_cards(&repository, ids);
         }},
        {"capture: audio dropped", "BEFORE DELETE ON history_audio", resave_changed},
        {"capture: texts", "BEFORE UPDATE OF source_text ON history", resave_changed},
        {"capture: region", "BEFORE UPDATE OF region_x ON history", resave_changed},
        {"capture: insert", "BEFORE INSERT ON history", new_capture_with_audio},
        {"capture: audio row", "BEFORE INSERT ON history_audio", new_capture_with_audio},
        {"history edit: update", "BEFORE UPDATE ON history", edit_history},
        {"history delete: second", "BEFORE DELETE ON history WHEN OLD.id=" + second_capture_id,
         [&]() {
             History_Selection selection[] = {{first_capture, 10}, {second_capture, 20}};
             int64_t deleted = 0;
             return delete_history_entries(&repository, selection, &deleted);
         }},
    };
    for (const Fault_Case& c : cases) {
        std::string before = dump_tables(&repository);
        int64_t vocabulary = repository.vocabulary_revision.load();
        int64_t history = repository.history_revision.load();
        // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so
        // undoing the earlier statements is the operation's own job.
        repo_exec(&repository, "CREATE TEMP TRIGGER fault " + c.trigger +
                                   " BEGIN SELECT RAISE(ABORT, 'injected fault'); END;");
        std::string error = c.run();
        // Dropped right after the run, so the next case can create a trigger with the same name.
        repo_exec(&repository, "DROP TRIGGER temp.fault;");
        // The message must come from the trigger; an error from an earlier check would mean the
        // targeted statement was never reached.
        EXPECT_NE(error.find("injected fault"), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(dump_tables(&repository), before) << c.name;
        EXPECT_EQ(repository.vocabulary_revision.load(), vocabulary) << c.name;
        EXPECT_EQ(repository.history_revision.load(), history) << c.name;
    }

    // Without faults every operation goes through (so each case above failed where it was meant to).
    EXPECT_EQ(edit_card(), "");
    // first_revision still matches here because none of the failed cases changed that capture.
    EXPECT_EQ(resave_changed(), "");
    EXPECT_EQ(new_capture_with_audio(), "");
    EXPECT_EQ(edit_history(), "");
    repository_close(&repository);
}
