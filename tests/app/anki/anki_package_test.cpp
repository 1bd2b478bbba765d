// The package file: the collection database as written, packages from a real repository checked by our Python
// zipfile + sqlite3 script and by the npm package anki-reader, the output path rule, the save dialog's record,
// and failures that must leave nothing behind.
//
// QUENLITH_KEEP_APKG=<folder> keeps the checked packages there for a look with other tools.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "anki_test_support.h"
#include "domain/base/hash.h"
#include "free_watch.h"

namespace {

using json = nlohmann::json;

// A folder that cannot be opened gives the same empty list as an empty folder. Names are sorted
// because readdir promises no order and callers compare the whole list.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Points TMPDIR at a folder of the test for the test's duration, so leftovers can be counted.
struct Private_Tmpdir {
    Temp_Dir folder;
    std::string previous;
    // An unset TMPDIR and one set to an empty string both leave previous empty; this flag tells
    // them apart, so the destructor can restore the exact state.
    bool had_previous = false;
    Private_Tmpdir() {
        const char* value = std::getenv("TMPDIR");
        had_previous = value != nullptr;
        // The value is copied at once because the setenv below may invalidate the pointer that
        // getenv returned.
        if (value) previous = value;
        setenv("TMPDIR", folder.path().c_str(), 1);
    }
    // The destructor body runs before the folder member is destroyed, so TMPDIR no longer names
    // the folder by the time it goes away.
    ~Private_Tmpdir() {
        if (had_previous) {
            setenv("TMPDIR", previous.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    // Temporary folders of the package writer still there (other tests' folders may live here too).
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const std::string& name : folder_entries(folder.path())) {
            if (name.starts_with("quenlith-anki-")) found.push_back(name);
        }
        return found;
    }
};

// Builds the export record by hand, so the package writer can be tested without a repository. The
// language argument changes just the record's language; tags and keys stay ja. With media_bytes
// above 0, the first card also gets a recording of the requested size.
Anki_Export small_export(std::string language = "ja", size_t media_bytes = 0) {
    Anki_Export export_;
    export_.language = language;
    for (int i = 0; i < 3; ++i) {
        Anki_Export_Card card;
        card.front = "word " + std::to_string(i);
        card.back = "meaning " + std::to_string(i);
        card.tags = "quenlith source_ja target_en";
        card.note_key = std::to_string(10 + i) + ":ja:en:word " + std::to_string(i);
        // "word 0" to "word 2" are six bytes long, which is where the fixed length 6 comes from;
        // longer words would need another number.
        card.sync_identity = "tw1|2:ja|2:en|6:word " + std::to_string(i);
        export_.cards.push_back(card);
    }
    export_.card_count = 3;
    if (media_bytes > 0) {
        export_.media.push_back({"quenlith-big.wav", "big", anki_test_wav(9, media_bytes)});
        export_.cards[0].sound_file = "quenlith-big.wav";
        // The sound has to be named in the card's back as well as in sound_file, in the same form
        // the repository export gives it.
        export_.cards[0].back += "<br><br>[sound:quenlith-big.wav]";
    }
    return export_;
}

std::string keep_folder() {
    const char* keep = std::getenv("QUENLITH_KEEP_APKG");
    // A variable that is set but empty counts as unset, and the caller then falls back to its own
    // temporary folder.
    return keep && *keep ? keep : "";
}

// ---------------------------------------------------------------------------------------------------------
// The output path and the collection
// ---------------------------------------------------------------------------------------------------------

TEST(Anki_Package, Output_Path) {
    struct Case {
        const char* chosen;
        const char* written;
    } cases[] = {
        {"deck.apkg", "deck.apkg"},
        {"deck.APKG", "deck.APKG"},
        {"/home/u/x.ApKg", "/home/u/x.ApKg"},
        {"deck", "deck.apkg"},
        {"notes.txt", "notes.txt.apkg"},
        {"deck.apkg.bak", "deck.apkg.bak.apkg"},
        {"/home/u/my.folder/deck", "/home/u/my.folder/deck.apkg"},
        {"C:\\Users\\u\\my.folder\\deck", "C:\\Users\\u\\my.folder\\deck.apkg"},
        {"/tmp/dir.apkg/", "/tmp/dir.apkg/.apkg"},
        {"deck.", "deck..apkg"},
        {".apkg", ".apkg"},
        {"deck.apkgx", "deck.apkgx.apkg"},
    };
    // The ending is compared without regard to case and is added, not swapped: notes.txt becomes
    // notes.txt.apkg. Just the very end of the path counts, so a folder called dir.apkg followed
    // by a slash still gets a file name of .apkg.
    for (const Case& c : cases) EXPECT_EQ(anki_package_path(c.chosen), c.written) << c.chosen;
}

TEST(Anki_Package, Collection_Rows_Ids_And_Json_Texts) {
    Private_Tmpdir tmp;
    Temp_Dir out;
    // A fixed clock makes the ids and times predictable: ms is 1765720800123 and s is 1765720800.
    // Note and card ids count up from ms, while the rows' own change times use s.
    const int64_t now_ns = 1765720800123456789;  // 2025-12-14 14:00:00.123 UTC
    const int64_t ms = now_ns / 1000000;
    const int64_t s = now_ns / 1000000000;
    Anki_Export export_ = small_export();
    std::string path;
    ASSERT_EQ(write_anki_package_file(export_, out.file("deck"), &path, {now_ns}), "");
    EXPECT_EQ(path, out.file("deck.apkg"));
    EXPECT_TRUE(tmp.leftovers().empty());

    // Read the collection back out of the archive with our own reader of stored entries.
    std::string archive = read_file_bytes(path);
    // A ZIP local header has 30 fixed bytes, followed here by the 16 letters of collection.anki2.
    // Bytes 18 to 21 hold the stored size, lowest byte first: 00 50 00 00 means 20480. The casts
    // keep bytes above 7F from turning negative. This works while the collection is the first
    // entry, uncompressed and without an extra field.
    std::string collection = archive.substr(30 + 16, size_t(uint8_t(archive[18])) | (size_t(uint8_t(archive[19])) << 8) |
                                                         (size_t(uint8_t(archive[20])) << 16) |
                                                         (size_t(uint8_t(archive[21])) << 24));
    write_file_bytes(out.file("collection.anki2"), collection);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(out.file("collection.anki2").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Returns the first column of the first row as text. Joining with || gives NULL as soon as one
    // part is NULL, and NULL comes back as an empty string, so an unexpected NULL in a column
    // fails the comparison.
    auto text = [&](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* column = sqlite3_column_text(statement, 0);
            value = column ? reinterpret_cast<const char*>(column) : "";
        }
        // The column's text belongs to the statement, so it has to be copied into value before
        // this call.
        sqlite3_finalize(statement);
        return value;
    };
    const int64_t crc = crc32_of("ja");
    const int64_t deck_id = crc + 1700000000000;
    // A CRC-32 is at most 4294967295, so deck ids end at 1704294967295, below the lowest model id
    // of 1710000000000. The two ranges cannot meet, whatever the language.
    const int64_t model_id = crc + 1710000000000;
    EXPECT_EQ(text("PRAGMA user_version"), "11");
    // In this journal mode SQLite keeps no separate write-ahead log, so the one database file in
    // the archive can hold the whole collection.
    EXPECT_EQ(text("PRAGMA journal_mode"), "delete");
    // The creation time is rounded down to midnight UTC in seconds: 1765720800 / 86400 is 20436,
    // and times 86400 gives 1765670400. The next two columns are milliseconds and are not rounded.
    EXPECT_EQ(text("SELECT crt||','||mod||','||scm||','||ver||','||dty||','||usn||','||ls||','||tags FROM col"),
              std::to_string(s / 86400 * 86400) + "," + std::to_string(ms) + "," + std::to_string(ms) +
                  ",11,0,-1,0,{}");
    // The JSON is compared as plain text, so the order of its keys and the spacing count too. The
    // id appears twice, as key and as member, and did must name the export deck.
    EXPECT_EQ(text("SELECT models FROM col"),
              "{\"" + std::to_string(model_id) + "\":{\"id\":" + std::to_string(model_id) +
                  ",\"name\":\"Quenlith\",\"type\":0,\"mod\":" + std::to_string(s) + ",\"usn\":-1,\"sortf\":0,\"did\":" +
                  std::to_string(deck_id) +
                  ",\"tmpls\":[{\"name\":\"Card 1\",\"ord\":0,\"qfmt\":\"{{Front}}\",\"afmt\":\"{{FrontSide}}<hr "
                  "id=answer>{{Back}}\",\"bqfmt\":\"\",\"bafmt\":\"\",\"did\":null}],\"flds\":[{\"name\":\"Front\","
                  "\"ord\":0,\"sticky\":false,\"rtl\":false,\"font\":\"Arial\",\"size\":20,\"media\":[]},{\"name\":"
                  "\"Back\",\"ord\":1,\"sticky\":false,\"rtl\":false,\"font\":\"Arial\",\"size\":20,\"media\":[]}],"
                  "\"css\":\".card { font-family: Arial; font-size: 20px; text-align: left; color: black; "
                  "background-color: white; }\",\"latexPre\":\"\",\"latexPost\":\"\",\"req\":[[0,\"any\",[0]]],"
                  "\"vers\":[],\"tags\":[]}}");
    // Two decks are expected: the default deck with id 1 and zero times, and the export deck,
    // which has the derived id, the export time in seconds and usn -1.
    EXPECT_EQ(text("SELECT decks FROM col"),
              "{\"1\":{\"id\":1,\"mod\":0,\"name\":\"Default\",\"usn\":0,\"lrnToday\":[0,0],\"revToday\":[0,0],"
              "\"newToday\":[0,0],\"timeToday\":[0,0],\"collapsed\":false,\"browserCollapsed\":false,\"desc\":\"\","
              "\"dyn\":0,\"extendNew\":10,\"extendRev\":50,\"conf\":1},\"" +
                  std::to_string(deck_id) + "\":{\"id\":" + std::to_string(deck_id) + ",\"mod\":" + std::to_string(s) +
                  ",\"name\":\"Quenlith ja\",\"usn\":-1,\"lrnToday\":[0,0],\"revToday\":[0,0],\"newToday\":[0,0],"
                  "\"timeToday\":[0,0],\"collapsed\":false,\"browserCollapsed\":false,\"desc\":\"Vocabulary exported "
                  "by Quenlith\",\"dyn\":0,\"extendNew\":10,\"extendRev\":50,\"conf\":1}}");
    EXPECT_EQ(text("SELECT conf FROM col"),
              "{\"nextPos\":1,\"estTimes\":true,\"activeDecks\":[" + std::to_string(deck_id) +
                  "],\"sortType\":\"noteFld\",\"timeLim\":0,\"sortBackwards\":false,\"addToCur\":true,\"curDeck\":" +
                  std::to_string(deck_id) + ",\"newSpread\":0,\"dueCounts\":true,\"curModel\":" +
                  std::to_string(model_id) + ",\"collapseTime\":1200}");
    // The expected text comes from the function itself, so this line checks that the column holds
    // that text, not what the text says.
    EXPECT_EQ(text("SELECT dconf FROM col"), anki_deck_config_json());

    for (int i = 0; i < 3; ++i) {
        const Anki_Export_Card& card = export_.cards[size_t(i)];
        // Two letters, sixteen hex digits and the closing NUL need 19 bytes. The guid depends on
        // the note key and the front, so a changed back leaves it as it was.
        char guid[40];
        std::snprintf(guid, sizeof guid, "tw%08x%08x", crc32_of(card.note_key), crc32_of(card.front));
        std::array<uint8_t, 20> digest = sha1(card.front);
        // The checksum is the first four digest bytes, highest first: a9 99 3e 36 gives
        // 2845392438. The first byte is widened before the shift because a value from 80 hex up
        // would not fit a 32-bit int.
        int64_t csum = (int64_t(digest[0]) << 24) | (digest[1] << 16) | (digest[2] << 8) | digest[3];
        // Tags are stored with a space on both sides. Front and back share one column, split by
        // the byte 1F, which is why the text rules must drop that byte from card texts.
        EXPECT_EQ(text("SELECT guid||'|'||mid||'|'||mod||'|'||usn||'|'||tags||'|'||flds||'|'||sfld||'|'||csum||'|'||"
                       "flags||'|'||data FROM notes WHERE id=" +
                       std::to_string(ms + i)),
                  std::string(guid) + "|" + std::to_string(model_id) + "|" + std::to_string(s) + "|-1| " + card.tags +
                      " |" + card.front + "\x1f" + card.back + "|" + card.front + "|" + std::to_string(csum) + "|0|");
        // Card ids start one past the number of notes: with three notes, notes take ms to ms+2 and
        // cards ms+4 to ms+6, so the two never collide here. The due value counts from 1 in export
        // order.
        EXPECT_EQ(text("SELECT nid||'|'||did||'|'||ord||'|'||mod||'|'||usn||'|'||type||'|'||queue||'|'||due||'|'||"
                       "ivl||'|'||factor||'|'||reps||'|'||lapses||'|'||left||'|'||odue||'|'||odid||'|'||flags||'|'||"
                       "data FROM cards WHERE id=" +
                       std::to_string(ms + 3 + 1 + i)),
                  std::to_string(ms + i) + "|" + std::to_string(deck_id) + "|0|" + std::to_string(s) + "|-1|0|0|" +
                      std::to_string(i + 1) + "|0|2500|0|0|0|0|0|0|");
    }
    // The lookups by id above would not notice extra rows, so the totals are checked as well.
    EXPECT_EQ(text("SELECT COUNT(*) FROM notes"), "3");
    EXPECT_EQ(text("SELECT COUNT(*) FROM cards"), "3");
    sqlite3_close(db);
}

TEST(Anki_Package, Ids_Depend_Only_On_The_Language) {
    Anki_Collection_Ids ja = anki_collection_ids("ja");
    EXPECT_EQ(ja.lang, "ja");
    EXPECT_EQ(ja.deck_name, "Quenlith ja");
    EXPECT_EQ(ja.deck_id, int64_t(crc32_of("ja")) + 1700000000000);
    EXPECT_EQ(ja.model_id, int64_t(crc32_of("ja")) + 1710000000000);
    // None of these bytes survives the identifier rule, and the empty result is replaced by
    // "unknown" so that the deck still has a name.
    Anki_Collection_Ids blank = anki_collection_ids("\xE6\x97\xA5 ");
    EXPECT_EQ(blank.lang, "unknown");
    EXPECT_EQ(blank.deck_name, "Quenlith unknown");
    EXPECT_EQ(anki_collection_ids("(zh-Hans)").deck_name, "Quenlith zh-Hans_");
    EXPECT_EQ(anki_field_checksum("abc"), 0xa9993e36u);  // SHA-1 of "abc" begins a9993e36

    // The same card exported twice, at different times, keeps its guid.
    Private_Tmpdir tmp;
    Temp_Dir out;
    std::string first;
    std::string second;
    ASSERT_EQ(write_anki_package_file(small_export(), out.file("a.apkg"), &first, {1000000000000000000}), "");
    ASSERT_EQ(write_anki_package_file(small_export(), out.file("b.apkg"), &second, {1900000000000000000}), "");
    json summaries = check_packages_with_python({first, second});
    ASSERT_TRUE(summaries.is_object());
    json a = summaries[first];
    json b = summaries[second];
    EXPECT_EQ(a["guids"], b["guids"]);
    EXPECT_EQ(a["deck_id"], b["deck_id"]);
    EXPECT_EQ(a["model_id"], b["model_id"]);
    // The two clocks are 900 million seconds apart. A differing mod shows that the time did reach
    // the package, so the equal ids above are not just the result of equal input.
    EXPECT_NE(a["mod"], b["mod"]);
}

// ---------------------------------------------------------------------------------------------------------
// Packages from a real repository, read by two outside checkers
// ---------------------------------------------------------------------------------------------------------

struct Package_Case {
    const char* name;
    const char* language;
    std::function<void(Anki_Profile&)> fill;
    int64_t notes;
    int64_t media;
    int64_t incomplete;
    int64_t audio;
    int64_t unavailable;
    std::function<void(const json& summary, const json& reader)> check;
};

std::vector<Package_Case> package_cases() {
    return {
        {"no-media", "ja",
         [](Anki_Profile& p) {
             p.add_card({"taberu", "to eat"});
             p.add_card({"nomu", "to drink", "a verb"});
             // A definition alone is enough for a complete card, so this one is exported and the
             // case expects three notes.
             p.add_card({"miru", "", "to see"});
         },
         3, 0, 0, 0, 0,
         [](const json& summary, const json&) { EXPECT_EQ(summary["media_map"], "{}"); }},
        {"shared-audio", "ja",
         [](Anki_Profile& p) {
             std::string shared = anki_test_wav(1, 4000);
             p.add_audio(p.add_card({"taberu", "to eat"}), shared);
             p.add_audio(p.add_card({"tabemasu", "eats"}), shared);
             p.add_audio(p.add_card({"nomu", "to drink"}), anki_test_wav(2, 3000));
         },
         3, 2, 0, 3, 0,
         [](const json& summary, const json& reader) {
             std::map<std::string, int> uses;
             for (const json& back : summary["backs"]) {
                 std::string text = back.get<std::string>();
                 size_t at = text.find("[sound:");
                 // This must come before the substr below: with no match, at - 8 would be a huge
                 // position and substr would throw. A match lies far enough in, since "eats" and
                 // two breaks already put it at 12.
                 ASSERT_NE(at, std::string::npos) << text;
                 EXPECT_TRUE(text.ends_with("]"));
                 EXPECT_EQ(text.substr(at - 8, 8), "<br><br>");
                 ++uses[text.substr(at)];
             }
             // Three cards carry a sound, but two of them name the same file, so two different
             // tags remain.
             EXPECT_EQ(uses.size(), 2u);
             EXPECT_EQ(reader["media"].size(), 2u);
         }},
        {"missing-audio", "ja",
         [](Anki_Profile& p) {
             p.add_audio(p.add_card({"taberu", "to eat"}), anki_test_wav(1));
             std::string gone = p.add_audio(p.add_card({"nomu", "to drink"}), anki_test_wav(2));
             EXPECT_EQ(unlink(p.file_path(gone).c_str()), 0);
         },
         2, 1, 0, 1, 1, nullptr},
        {"incomplete-card", "ja",
         [](Anki_Profile& p) {
             p.add_card({"taberu", "to eat"});
             // Translation and definition are both just white space, which makes this the one
             // incomplete card; the next card is saved by its definition.
             p.add_card({"nomu", " ", "\t"});
             p.add_card({"miru", "", "to see"});
         },
         2, 0, 1, 0, 0, nullptr},
        {"special-texts", "ja",
         [](Anki_Profile& p) {
             // The literal is split after \xA9 because the f that follows is a hex digit and would
             // be read as part of the escape. The 1F byte between two and three must vanish,
             // giving twothree.
             p.add_card({"a & b <c> \"d\" 'e'", "line one\r\nline\ttwo\x1fthree", "d\xC3\xA9" "finition <i>",
                         "ja", "en", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "ctx & more"});
         },
         1, 0, 0, 0, 0,
         [](const json& summary, const json& reader) {
             EXPECT_EQ(summary["fronts"][0], "a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#39;");
             EXPECT_EQ(summary["backs"][0],
                       "line one<br>line&#9;twothree<br><br><b>Definition</b><br>d\xC3\xA9" "finition &lt;i&gt;"
                       "<br><br><b>Context</b><br>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E<br><em>ctx &amp; more</em>");
             for (const json& deck : reader["decks"]) {
                 for (const json& card : deck["cards"]) EXPECT_EQ(card["fields"].size(), 2u);
             }
         }},
        {"three-languages", "de",
         [](Anki_Profile& p) {
             p.add_card({"taberu", "to eat"});
             p.add_card({"Haus", "house", "", "de"});
             p.add_card({"maison", "house", "", "fr"});
             // The deck is chosen by source language alone, so a card with another target language
             // still belongs to it and differs just in its tag.
             p.add_card({"Maus", "mouse", "", "de", "pt BR"});
         },
         2, 0, 0, 0, 0,
         [](const json& summary, const json&) {
             EXPECT_EQ(summary["deck_name"], "Quenlith de");
             std::set<std::string> fronts(summary["fronts"].begin(), summary["fronts"].end());
             EXPECT_EQ(fronts, (std::set<std::string>{"Haus", "Maus"}));
             std::set<std::string> tags(summary["tags"].begin(), summary["tags"].end());
             EXPECT_EQ(tags, (std::set<std::string>{"quenlith source_de target_en", "quenlith source_de target_pt_br"}));
         }},
        {"5000-cards", "ja",
         [](Anki_Profile& p) {
             // One statement: 5,000 saves one by one would take most of the test's time.
             std::lock_guard guard(p.repository.lock);
             // The counter starts at 0 and the last step adds 1 to 4998, so it ends at 4999 and
             // makes 5,000 rows. An empty string from execute means success.
             EXPECT_EQ(execute(&p.repository,
                               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
                               "INSERT INTO cards(source_text, normalized_source, translation, source_language, "
                               "target_language, created_at, updated_at, last_seen_at) SELECT 'word' || i, 'word' || i, "
                               "'meaning ' || i, 'ja', 'en', 1, 1, 1 FROM n;"),
                       "");
         },
         5000, 0, 0, 0, 0, nullptr},
    };
}

TEST(Anki_Package, Real_Repository_Packages_Pass_Both_Checkers) {
    Private_Tmpdir tmp;
    Temp_Dir packages;
    std::string folder = keep_folder().empty() ? packages.path() : keep_folder();
    std::vector<Package_Case> cases = package_cases();
    std::vector<std::string> paths;
    // Holds the fronts in export order, with the same index as cases and paths. They are copied
    // because the export and its profile end with each turn of the loop, while the comparison
    // comes later.
    std::vector<std::vector<std::string>> fronts;
    for (const Package_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Anki_Profile profile;
        c.fill(profile);
        std::vector<Card> cards = profile.cards();
        Anki_Export export_;
        ASSERT_EQ(build_anki_vocabulary_export(cards, c.language, &profile.repository, &export_), "");
        EXPECT_EQ(export_.card_count, c.notes);
        EXPECT_EQ(int64_t(export_.media.size()), c.media);
        EXPECT_EQ(export_.incomplete_count, c.incomplete);
        EXPECT_EQ(export_.audio_count, c.audio);
        EXPECT_EQ(export_.audio_unavailable_count, c.unavailable);
        std::string path;
        // The name is passed without an ending, so the check below also covers the added .apkg.
        ASSERT_EQ(write_anki_package_file(export_, folder + "/" + c.name, &path), "");
        EXPECT_EQ(path, folder + "/" + c.name + ".apkg");
        EXPECT_TRUE(tmp.leftovers().empty());
        paths.push_back(path);
        fronts.emplace_back();
        for (const Anki_Export_Card& card : export_.cards) fronts.back().push_back(card.front);
    }

    // Writing is finished before checking starts, so one call of each checker covers all seven
    // packages. The results are looked up by package path.
    json summaries = check_packages_with_python(paths);
    json readers = read_packages_with_anki_reader(paths);
    ASSERT_TRUE(summaries.is_object() && readers.is_object());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Package_Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const json& summary = summaries[paths[i]];
        const json& reader = readers[paths[i]];
        EXPECT_EQ(summary["notes"], c.notes);
        EXPECT_EQ(summary["cards"], c.notes);
        EXPECT_EQ(int64_t(summary["media"].size()), c.media);
        // Also expected to be true for packages without media, where there is no recording to
        // test.
        EXPECT_EQ(summary["media_riff"], true);
        // Comparing vectors rather than sets also requires the notes to come out in the order of
        // the export.
        EXPECT_EQ(summary["fronts"].get<std::vector<std::string>>(), fronts[i]);

        // anki-reader sees the same cards in the export deck, each with its two fields.
        EXPECT_EQ(reader["version"], 11);
        EXPECT_EQ(int64_t(reader["media"].size()), c.media);
        int64_t reader_cards = 0;
        for (const json& deck : reader["decks"]) {
            // The default deck is in the collection too, and it must stay empty: a card found
            // there would have been given the wrong deck id.
            if (deck["name"] != summary["deck_name"]) {
                EXPECT_TRUE(deck["cards"].empty()) << deck["name"];
                continue;
            }
            for (const json& card : deck["cards"]) {
                ++reader_cards;
                EXPECT_EQ(card["fields"].size(), 2u);
            }
        }
        EXPECT_EQ(reader_cards, c.notes);
        // Some cases have no extra check, and calling an empty std::function would throw.
        if (c.check) c.check(summary, reader);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Failures and the dialog record
// ---------------------------------------------------------------------------------------------------------

TEST(Anki_Package, Unwritable_Target_Folder) {
    Private_Tmpdir tmp;
    Temp_Dir out;
    // A plain file used as a folder fails for root as well, so this half of the test needs no
    // condition on the user.
    write_file_bytes(out.file("plain-file"), "x");
    std::string path;
    EXPECT_EQ(write_anki_package_file(small_export(), out.file("plain-file") + "/deck", &path),
              "Could not write the Anki package: Not a directory");
    // The final path is filled in even when the write fails, with the ending already added.
    EXPECT_EQ(path, out.file("plain-file") + "/deck.apkg");
    EXPECT_TRUE(tmp.leftovers().empty());
    if (geteuid() != 0) {
        // Only a user other than root is refused by the folder's mode.
        ASSERT_EQ(mkdir(out.file("locked").c_str(), 0555), 0);
        EXPECT_EQ(write_anki_package_file(small_export(), out.file("locked") + "/deck", &path),
                  "Could not write the Anki package: Permission denied");
        EXPECT_TRUE(folder_entries(out.file("locked")).empty());
    }
    EXPECT_TRUE(tmp.leftovers().empty());
}

TEST(Anki_Package, Failed_Write_Leaves_The_Existing_File_Intact) {
    Private_Tmpdir tmp;
    Temp_Dir out;
    std::string target = out.file("deck.apkg");
    write_file_bytes(target, "the package the user had before");
    // The write fails in a child process whose file size limit lets the collection through but not the archive,
    // as a full disk would.
    int pipe_fds[2];
    // The child has its own copy of memory after the fork, so its error text must travel back
    // through a pipe.
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // By default this signal ends the process at the size limit. Ignored, it lets the write
        // fail with an error that the package writer can report.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is 1048576 bytes, while the recording alone asks for 3145728. It is set in the
        // child, so the test process keeps its own limits.
        rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string written;
        std::string error = write_anki_package_file(small_export("ja", 3 << 20), target, &written);
        ssize_t ignored = write(pipe_fds[1], error.data(), error.size());
        (void)ignored;
        // _exit skips destructors. A normal exit path could run the child's copies of tmp and out
        // and delete folders the parent still needs, or let the child go on with the other tests.
        _exit(0);
    }
    // The parent's own copy of the write end has to be closed, or the read loop below would never
    // see the end of the data and would hang.
    close(pipe_fds[1]);
    std::string error;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, size_t(got));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(error, "Could not write the Anki package: File too large");
    EXPECT_EQ(read_file_bytes(target), "the package the user had before");
    // Besides keeping its old content, the target must be alone in the folder, so a half-written
    // file next to it would be noticed.
    EXPECT_EQ(folder_entries(out.path()), std::vector<std::string>{"deck.apkg"});
    EXPECT_TRUE(tmp.leftovers().empty());
}

TEST(Anki_Package, Temporary_Folder_That_Cannot_Be_Made) {
    Temp_Dir out;
    const char* previous = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the earlier pointer. Private_Tmpdir does not fit
    // here, because it points TMPDIR at a folder that exists.
    std::string saved = previous ? previous : "";
    setenv("TMPDIR", out.file("missing").c_str(), 1);
    std::string path;
    std::string error = write_anki_package_file(small_export(), out.file("deck"), &path);
    if (previous) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_EQ(error, "Could not prepare the Anki package: No such file or directory");
    EXPECT_TRUE(folder_entries(out.path()).empty());
}

TEST(Anki_Package, Dialog_Outcomes) {
    Private_Tmpdir tmp;
    Temp_Dir out;
    // real_path below keeps a pointer into this string, so it must stay unchanged and alive for as
    // long as the cases are used.
    std::string chosen = out.file("chosen");
    // The lists end with a null pointer. A null list means the dialog failed, an empty or absent
    // first path means it was cancelled, and a path of white space is an error of its own.
    const char* empty_path[] = {"", nullptr};
    const char* no_path[] = {nullptr};
    const char* blank_path[] = {"  \t", nullptr};
    const char* real_path[] = {chosen.c_str(), nullptr};
    struct Case {
        const char* name;
        const char* const* files;
        const char* dialog_error;
        bool with_cards;
        bool cancelled;
        std::string error;
        std::string path;
    } cases[] = {
        {"dialog failed", nullptr, "no portal", true, false, "Could not open the save dialog: no portal", ""},
        {"dialog failed quietly", nullptr, "", true, false, "Could not open the save dialog", ""},
        {"cancelled (one empty path)", empty_path, "", true, true, "", ""},
        {"cancelled (no path)", no_path, "", true, true, "", ""},
        {"blank path", blank_path, "", true, false, "No export file was selected", ""},
        {"no cards", real_path, "", false, false, "There are no Anki cards to package", ""},
        {"written", real_path, "", true, false, "", chosen + ".apkg"},
    };
    for (const Case& c : cases) {
        // The record starts with two holders, the page and the callback. The callback drops its
        // share, 2 to 1, and the release below takes it to 0 and frees the record, which is why
        // the test does not delete it.
        auto* dialog = new Vocabulary_Export_Dialog;
        if (c.with_cards) dialog->export_ = small_export();
        free_watch_begin(dialog);
        // The package is written inside this call, so the results can be read as soon as it
        // returns.
        vocabulary_export_dialog_callback(dialog, c.files, c.dialog_error);
        EXPECT_EQ(free_watch_count(), 0) << c.name << ": freed while the page still holds it";
        EXPECT_EQ(dialog->done.load(), 1) << c.name;
        EXPECT_EQ(dialog->reference_count.load(), 1) << c.name;
        EXPECT_EQ(dialog->cancelled, c.cancelled) << c.name;
        EXPECT_EQ(dialog->error, c.error) << c.name;
        EXPECT_EQ(dialog->path, c.path) << c.name;
        std::vector<std::string> expected_files;
        if (!c.path.empty()) expected_files.push_back("chosen.apkg");
        EXPECT_EQ(folder_entries(out.path()), expected_files) << c.name;
        release_vocabulary_export_dialog(dialog);
        EXPECT_EQ(free_watch_end(), 1) << c.name;
        // Removes the package so that the next case starts with an empty folder. Where none was
        // written the call fails, and that is ignored.
        unlink((chosen + ".apkg").c_str());
    }
    EXPECT_TRUE(tmp.leftovers().empty());

    // The page may let go first (teardown while the dialog is open); the callback then frees the record.
    auto* dialog = new Vocabulary_Export_Dialog;
    free_watch_begin(dialog);
    release_vocabulary_export_dialog(dialog);
    EXPECT_EQ(free_watch_count(), 0) << "freed while the callback still holds it";
    // The callback is now the last holder, so the record is gone after this call and none of its
    // fields may be read; the free count is the one thing left to check.
    vocabulary_export_dialog_callback(dialog, empty_path, "");
    // Releasing a null record must be accepted and must not add to the count, which stays at 1.
    release_vocabulary_export_dialog(nullptr);
    EXPECT_EQ(free_watch_end(), 1);
}

}  // namespace
