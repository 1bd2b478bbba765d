// The package file: a fresh Anki collection (schema 11) with one note type, one deck and one note and card per
// exported card, built in a temporary folder on a connection of its own, read back, archived with the media,
// and written beside the chosen path before it is renamed over it.
//
// The collection stays in rollback-journal mode (never WAL), so the database file is complete once the
// connection is closed and can be read back as one file. Every id of one package comes from one clock reading.
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/anki/anki.h"
#include "domain/base/handover.h"
#include "domain/base/hash.h"
#include "domain/unicode_properties.h"

namespace {

using ordered_json = nlohmann::ordered_json;

// Creates the tables, the indexes and the single col row with id 1. That row has to exist before
// configure_collection runs: an UPDATE that matches no row still ends in SQLITE_DONE, so its
// absence would go unnoticed. Version 11 stands both in col.ver and in user_version.
constexpr const char* collection_schema =
    "CREATE TABLE col (id integer PRIMARY KEY, crt integer NOT NULL, mod integer NOT NULL,"
    " scm integer NOT NULL, ver integer NOT NULL, dty integer NOT NULL, usn integer NOT NULL,"
    " ls integer NOT NULL, conf text NOT NULL, models text NOT NULL, decks text NOT NULL,"
    " dconf text NOT NULL, tags text NOT NULL);"
    "CREATE TABLE notes (id integer PRIMARY KEY, guid text NOT NULL, mid integer NOT NULL,"
    " mod integer NOT NULL, usn integer NOT NULL, tags text NOT NULL, flds text NOT NULL,"
    " sfld integer NOT NULL, csum integer NOT NULL, flags integer NOT NULL, data text NOT NULL);"
    "CREATE TABLE cards (id integer PRIMARY KEY, nid integer NOT NULL, did integer NOT NULL,"
    " ord integer NOT NULL, mod integer NOT NULL, usn integer NOT NULL, type integer NOT NULL,"
    " queue integer NOT NULL, due integer NOT NULL, ivl integer NOT NULL, factor integer NOT NULL,"
    " reps integer NOT NULL, lapses integer NOT NULL, left integer NOT NULL, odue integer NOT NULL,"
    " odid integer NOT NULL, flags integer NOT NULL, data text NOT NULL);"
    "CREATE TABLE revlog (id integer PRIMARY KEY, cid integer NOT NULL, usn integer NOT NULL,"
    " ease integer NOT NULL, ivl integer NOT NULL, lastIvl integer NOT NULL, factor integer NOT NULL,"
    " time integer NOT NULL, type integer NOT NULL);"
    "CREATE TABLE graves (usn integer NOT NULL, oid integer NOT NULL, type integer NOT NULL);"
    "CREATE INDEX ix_notes_usn ON notes (usn);"
    "CREATE INDEX ix_cards_usn ON cards (usn);"
    "CREATE INDEX ix_revlog_usn ON revlog (usn);"
    "CREATE INDEX ix_cards_nid ON cards (nid);"
    "CREATE INDEX ix_cards_sched ON cards (did, queue, due);"
    "CREATE INDEX ix_revlog_cid ON revlog (cid);"
    "CREATE INDEX ix_notes_csum ON notes (csum);"
    "INSERT INTO col VALUES (1, 0, 0, 0, 11, 0, 0, 0, '{}', '{}', '{}', '{}', '{}');"
    "PRAGMA user_version=11;";

// crt is in seconds while mod and scm are in milliseconds. A usn of -1 is Anki's mark for
// something not yet synchronized.
constexpr const char* col_update =
    "UPDATE col SET crt=?1, mod=?2, scm=?3, ver=11, dty=0, usn=-1, ls=0, conf=?4, models=?5, decks=?6,"
    " dconf=?7, tags='{}' WHERE id=1;";
// sfld takes the front and csum the checksum of the same text, so the two must be bound from one
// value.
constexpr const char* note_insert =
    "INSERT INTO notes (id, guid, mid, mod, usn, tags, flds, sfld, csum, flags, data)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, '');";
// Type 0 and queue 0 make a new card, for which Anki reads due as the position in the new-card
// order. ord 0 is the note type's only template, and the factor 2500 is an ease of 250 percent.
constexpr const char* card_insert =
    "INSERT INTO cards (id, nid, did, ord, mod, usn, type, queue, due, ivl, factor, reps, lapses, left, odue,"
    " odid, flags, data) VALUES (?1, ?2, ?3, 0, ?4, -1, 0, 0, ?5, 0, 2500, 0, 0, 0, 0, 0, 0, '');";

std::string errno_text(int error) { return std::strerror(error); }

int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The connection is null when SQLite could not even allocate a handle. The message belongs to the
// most recent call on the connection, so this must run before a reset, finalize or close.
std::string anki_database_error(sqlite3* connection, std::string_view prefix) {
    std::string text(prefix);
    if (!connection) return text + ": SQLite could not open the file";
    const char* message = sqlite3_errmsg(connection);
    if (!message || !*message) return text + ": unknown SQLite error";
    return text + ": " + message;
}

// Runs every statement in the text and stops at the first that fails, leaving the earlier ones in
// effect unless a transaction is open. SQLite allocates the message, so it has to be copied and
// then freed with sqlite3_free.
std::string anki_database_execute(sqlite3* connection, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(connection, sql, nullptr, nullptr, &message) == SQLITE_OK) return "";
    if (message) {
        std::string text = std::string("Could not create the Anki collection: ") + message;
        sqlite3_free(message);
        return text;
    }
    return anki_database_error(connection, "Could not create the Anki collection");
}

// The statement is null after a failure, which sqlite3_finalize accepts, so callers can finalize
// without checking.
std::string anki_database_prepare(sqlite3* connection, const char* sql, sqlite3_stmt** statement) {
    *statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql, -1, statement, nullptr) == SQLITE_OK) return "";
    return anki_database_error(connection, "Could not prepare the Anki collection");
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so the text need only live for this call. A
// view with a null data pointer would bind NULL, which the NOT NULL columns refuse; the callers
// here pass std::string values, whose pointer is never null.
bool anki_database_bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
}

// "tw" and sixteen hex digits, 18 characters in all. The guid depends only on the note key and the
// front, not on the clock, so exporting an unchanged card again gives the same guid. A new
// translation keeps it; an edited front changes it.
std::string note_guid(const Anki_Export_Card& card) {
    char guid[32];
    std::snprintf(guid, sizeof guid, "tw%08x%08x", crc32_of(card.note_key), crc32_of(card.front));
    return guid;
}

std::string configure_collection(sqlite3* connection, const Anki_Collection_Ids& ids, int64_t ms, int64_t s) {
    const char* prefix = "Could not configure the Anki collection";
    sqlite3_stmt* statement = nullptr;
    std::string error = anki_database_prepare(connection, col_update, &statement);
    if (!error.empty()) return error;
    std::string conf = anki_collection_config_json(ids);
    std::string models = anki_model_json(ids, s);
    std::string decks = anki_decks_json(ids, s);
    std::string dconf = anki_deck_config_json();
    // The division rounds down to midnight UTC: 1700000000 / 86400 is 19675, and 19675 * 86400 is
    // 1699920000. The binds stop at the first failure, and the statement is then not stepped.
    bool bound = sqlite3_bind_int64(statement, 1, s / 86400 * 86400) == SQLITE_OK &&
                 sqlite3_bind_int64(statement, 2, ms) == SQLITE_OK &&
                 sqlite3_bind_int64(statement, 3, ms) == SQLITE_OK && anki_database_bind_text(statement, 4, conf) &&
                 anki_database_bind_text(statement, 5, models) && anki_database_bind_text(statement, 6, decks) &&
                 anki_database_bind_text(statement, 7, dconf);
    // The error text is read before the statement is finalized, while it still describes this
    // failure.
    if (!bound || sqlite3_step(statement) != SQLITE_DONE) error = anki_database_error(connection, prefix);
    sqlite3_finalize(statement);
    return error;
}

// Notes and cards inside the caller's transaction.
std::string insert_notes_and_cards(sqlite3* connection, const Anki_Export& export_, const Anki_Collection_Ids& ids,
                                   int64_t ms, int64_t s) {
    // Both start as null because the second is not prepared when the first fails, and both are
    // finalized at the end either way.
    sqlite3_stmt* note = nullptr;
    sqlite3_stmt* card = nullptr;
    std::string error = anki_database_prepare(connection, note_insert, &note);
    if (error.empty()) error = anki_database_prepare(connection, card_insert, &card);
    int64_t n = static_cast<int64_t>(export_.cards.size());
    for (int64_t i = 0; error.empty() && i < n; ++i) {
        const Anki_Export_Card& exported = export_.cards[static_cast<size_t>(i)];
        // Note ids run from ms to ms + n - 1 and card ids from ms + n + 1. With ms = 1000 and
        // three cards, the notes get 1000 to 1002 and the cards 1004 to 1006, so ids are unique
        // within the package.
        int64_t note_id = ms + i;
        // Anki stores tags with a space at both ends, so that a search for a tag between spaces
        // also finds the first and the last.
        std::string tags = " " + exported.tags + " ";
        // U+001F is Anki's field separator. The order front, back must match the field order in
        // anki_model_json.
        std::string fields = exported.front + "\x1f" + exported.back;
        // The chain stops at the first failure, which leaves that call's error on the connection
        // for the message below. The sfld column has integer affinity, so SQLite stores a front
        // such as "42" as a number and other text as text.
        bool ok = sqlite3_bind_int64(note, 1, note_id) == SQLITE_OK &&
                  anki_database_bind_text(note, 2, note_guid(exported)) &&
                  sqlite3_bind_int64(note, 3, ids.model_id) == SQLITE_OK &&
                  sqlite3_bind_int64(note, 4, s) == SQLITE_OK && sqlite3_bind_int(note, 5, -1) == SQLITE_OK &&
                  anki_database_bind_text(note, 6, tags) && anki_database_bind_text(note, 7, fields) &&
                  anki_database_bind_text(note, 8, exported.front) &&
                  sqlite3_bind_int64(note, 9, anki_field_checksum(exported.front)) == SQLITE_OK &&
                  sqlite3_step(note) == SQLITE_DONE;
        if (!ok) error = anki_database_error(connection, "Could not add a note to the Anki collection");
        // A stepped statement refuses new bindings until it is reset, so each round ends with this
        // for both statements. Clearing the bindings keeps one note's values out of the next.
        sqlite3_reset(note);
        sqlite3_clear_bindings(note);
        // Without its note the card would point at nothing, so the loop ends before the card
        // insert.
        if (!error.empty()) break;
        // The due position is i + 1, so new cards come up in the order of the export, starting at
        // 1.
        ok = sqlite3_bind_int64(card, 1, ms + 1 + n + i) == SQLITE_OK &&
             sqlite3_bind_int64(card, 2, note_id) == SQLITE_OK &&
             sqlite3_bind_int64(card, 3, ids.deck_id) == SQLITE_OK && sqlite3_bind_int64(card, 4, s) == SQLITE_OK &&
             sqlite3_bind_int64(card, 5, i + 1) == SQLITE_OK && sqlite3_step(card) == SQLITE_DONE;
        if (!ok) error = anki_database_error(connection, "Could not add a card to the Anki collection");
        sqlite3_reset(card);
        sqlite3_clear_bindings(card);
    }
    // Commits only when every row went in. On any error, including a failed commit, the caller
    // rolls back.
    if (error.empty()) error = anki_database_execute(connection, "COMMIT;");
    // Finalized on every path: sqlite3_close refuses to close a connection that still has open
    // statements.
    sqlite3_finalize(note);
    sqlite3_finalize(card);
    return error;
}

// Appends to bytes without clearing it, so the caller has to pass an empty string. After a failure
// it may hold part of the file.
bool read_whole_file(const std::string& path, std::string* bytes, int* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat info{};
    // The size only saves reallocations. If fstat fails, or the file changes length, the loop
    // below still reads to the end.
    if (fstat(fd, &info) == 0 && info.st_size > 0) bytes->reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has lost nothing and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = errno;
            // errno was saved first, because close may overwrite it.
            close(fd);
            return false;
        }
        if (got == 0) break;
        bytes->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// write may accept fewer bytes than asked: if it takes 60 of 100, the view shrinks to the last 40
// and the loop goes on.
bool write_all(int fd, std::string_view bytes, int* error) {
    while (!bytes.empty()) {
        ssize_t wrote = write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            *error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

// Writes the bytes to a new file beside `path` and renames it over `path`; the new file is removed on failure.
std::string replace_file(const std::string& path, std::string_view bytes) {
    // The new file sits in the target's own folder so that rename stays within one file system,
    // where it replaces the target in a single step. mkostemp overwrites the X characters in
    // place, after which this string is the real name.
    std::string temporary = path + ".quenlith-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return "Could not write the Anki package: " + errno_text(errno);
    int error = 0;
    // mkostemp creates the file readable by its owner alone; 0644 gives the package ordinary
    // permissions whatever the umask. The comma expression saves errno and yields false.
    bool ok = fchmod(fd, 0644) == 0 || (error = errno, false);
    ok = ok && write_all(fd, bytes, &error);
    // close can be the first call to report a failed write, so its result counts, but it must not
    // replace an earlier error. The descriptor is closed whether or not the writing succeeded.
    if (close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    // Reached only with the complete content written and closed. Until this succeeds, a file
    // already at the path keeps its old content.
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (ok) return "";
    // unlink may change errno, so the message uses the value saved at the point of failure.
    unlink(temporary.c_str());
    return "Could not write the Anki package: " + errno_text(error);
}

// A TMPDIR that is set but empty is treated like an unset one; otherwise the folder would be made
// directly under the root.
std::string temporary_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

// Builds the collection file and reads it back.
std::string build_collection_file(const std::string& collection_path, const Anki_Export& export_, int64_t now_ns,
                                  std::string* collection) {
    sqlite3* connection = nullptr;
    int rc = sqlite3_open_v2(collection_path.c_str(), &connection,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // A failed open usually still hands back a connection. It carries the error text and has to be
    // closed, in that order; closing null does nothing.
    if (rc != SQLITE_OK) {
        std::string error = anki_database_error(connection, "Could not create the Anki collection");
        sqlite3_close(connection);
        return error;
    }
    std::string error = create_anki_collection_database(connection, export_, now_ns);
    if (sqlite3_close(connection) != SQLITE_OK && error.empty()) {
        error = anki_database_error(nullptr, "Could not create the Anki collection");
    }
    if (!error.empty()) return error;
    int read_error = 0;
    // Read only after the close, once the connection can no longer change the file.
    if (!read_whole_file(collection_path, collection, &read_error)) {
        return "Could not read the Anki collection: " + errno_text(read_error);
    }
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Identifiers and JSON texts
// ---------------------------------------------------------------------------------------------------------

uint32_t anki_field_checksum(std::string_view text) {
    // The first four digest bytes, highest first: the SHA-1 of "abc" begins a9 99 3e 36, so the
    // result is 0xa9993e36. Values can exceed a signed 32-bit integer, which is why the caller
    // binds 64 bits.
    std::array<uint8_t, 20> digest = sha1(text);
    return (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) | digest[3];
}

// The ids come from the language alone, so every package for one language names the same deck and
// note type. A CRC is below 4294967296, so deck ids stay under 1704294967296 and cannot meet the
// model ids, which start at 1710000000000.
Anki_Collection_Ids anki_collection_ids(std::string_view language) {
    Anki_Collection_Ids ids;
    ids.lang = anki_safe_identifier(language);
    // A language without any usable byte still needs a name for its deck and a value to hash.
    if (ids.lang.empty()) ids.lang = "unknown";
    int64_t crc = crc32_of(ids.lang);
    ids.deck_id = crc + 1700000000000;
    ids.model_id = crc + 1710000000000;
    ids.deck_name = "Quenlith " + ids.lang;
    return ids;
}

// The names Front and Back have to match the placeholders in the templates, and their ord values
// the order in which insert_notes_and_cards joins the fields.
std::string anki_model_json(const Anki_Collection_Ids& ids, int64_t seconds) {
    auto field = [](const char* name, int ord) {
        return ordered_json{{"name", name},  {"ord", ord},     {"sticky", false}, {"rtl", false},
                            {"font", "Arial"}, {"size", 20}, {"media", ordered_json::array()}};
    };
    // A braced list whose items are all pairs starting with a string becomes a JSON object. Lists
    // that must stay arrays therefore use ordered_json::array explicitly. The ordered type keeps
    // the keys in the order written here.
    ordered_json model = {
        {"id", ids.model_id},
        {"name", "Quenlith"},
        {"type", 0},
        {"mod", seconds},
        {"usn", -1},
        {"sortf", 0},
        {"did", ids.deck_id},
        {"tmpls",
         ordered_json::array({ordered_json{{"name", "Card 1"},
                                           {"ord", 0},
                                           {"qfmt", "{{Front}}"},
                                           {"afmt", "{{FrontSide}}<hr id=answer>{{Back}}"},
                                           {"bqfmt", ""},
                                           {"bafmt", ""},
                                           {"did", nullptr}}})},
        {"flds", ordered_json::array({field("Front", 0), field("Back", 1)})},
        {"css",
         ".card { font-family: Arial; font-size: 20px; text-align: left; color: black; background-color: white; }"},
        {"latexPre", ""},
        {"latexPost", ""},
        {"req", ordered_json::parse(R"([[0,"any",[0]]])")},
        {"vers", ordered_json::array()},
        {"tags", ordered_json::array()},
    };
    ordered_json models = ordered_json::object();
    // The key is the id as text and must equal the "id" inside the object, as well as the mid of
    // each note.
    models[std::to_string(ids.model_id)] = std::move(model);
    return models.dump();
}

std::string anki_decks_json(const Anki_Collection_Ids& ids, int64_t seconds) {
    auto deck = [](int64_t id, int64_t mod, const std::string& name, int usn, const char* description) {
        // An explicit array, so it is written as [0,0]. The same pair serves all four daily
        // counters.
        ordered_json pair = ordered_json::array({0, 0});
        return ordered_json{{"id", id},           {"mod", mod},
                            {"name", name},       {"usn", usn},
                            {"lrnToday", pair},   {"revToday", pair},
                            {"newToday", pair},   {"timeToday", pair},
                            {"collapsed", false}, {"browserCollapsed", false},
                            {"desc", description}, {"dyn", 0},
                            {"extendNew", 10},    {"extendRev", 50},
                            {"conf", 1}};
    };
    ordered_json decks = ordered_json::object();
    // Deck 1 is Anki's built-in default deck and goes in beside the exported one. Both have "conf"
    // 1, which refers to the options that anki_deck_config_json stores under the key "1".
    decks["1"] = deck(1, 0, "Default", 0, "");
    decks[std::to_string(ids.deck_id)] = deck(ids.deck_id, seconds, ids.deck_name, -1, "Vocabulary exported by Quenlith");
    // The deck name is ASCII (a safe identifier after "Quenlith "), so the encoder's escaping is the byte-wise one.
    return decks.dump();
}

// The current deck, the active deck and the current model use the same ids that anki_decks_json
// and anki_model_json write, so they refer to objects in this collection.
std::string anki_collection_config_json(const Anki_Collection_Ids& ids) {
    ordered_json conf = {
        {"nextPos", 1},           {"estTimes", true},
        {"activeDecks", ordered_json::array({ids.deck_id})},
        {"sortType", "noteFld"},  {"timeLim", 0},
        {"sortBackwards", false}, {"addToCur", true},
        {"curDeck", ids.deck_id}, {"newSpread", 0},
        {"dueCounts", true},      {"curModel", ids.model_id},
        {"collapseTime", 1200},
    };
    return conf.dump();
}

// A fixed text, because nothing in it depends on the export. Its key and its id must stay 1, the
// number both decks name in "conf".
std::string anki_deck_config_json() {
    return R"({"1":{"id":1,"mod":0,"name":"Default","usn":0,"maxTaken":60,"autoplay":true,"timer":0,)"
           R"("replayq":true,"new":{"delays":[1,10],"ints":[1,4],"initialFactor":2500,"separate":true,"order":1,)"
           R"("perDay":20,"bury":false},"lapse":{"delays":[10],"mult":0,"minInt":1,"leechFails":8,"leechAction":0},)"
           R"("rev":{"perDay":200,"ease4":1.3,"fuzz":0.05,"ivlFct":1,"maxIvl":36500,"hardFactor":1.2,"bury":false},)"
           R"("dyn":false,"newMix":0,"newPerDayMinimum":0,"interdayLearningMix":0,"reviewOrder":0}})";
}

// ---------------------------------------------------------------------------------------------------------
// Collection and package
// ---------------------------------------------------------------------------------------------------------

std::string create_anki_collection_database(sqlite3* connection, const Anki_Export& export_, int64_t now_ns) {
    // The steps build on each other: the schema supplies the row that configure_collection
    // updates, and the rows go in last, inside one transaction. The connection stays open for the
    // caller to close, after success and failure alike.
    std::string error = anki_database_execute(connection, "PRAGMA journal_mode=DELETE;");
    if (error.empty()) error = anki_database_execute(connection, collection_schema);
    if (!error.empty()) return error;
    // Both values are cut from one reading: 1700000000123456789 gives ms 1700000000123 and s
    // 1700000000. Ids and collection times use ms; notes, cards, the model and the deck use s.
    int64_t ms = now_ns / 1000000;
    int64_t s = now_ns / 1000000000;
    Anki_Collection_Ids ids = anki_collection_ids(export_.language);
    error = configure_collection(connection, ids, ms, s);
    if (!error.empty()) return error;
    // One transaction for all rows avoids a commit, with its journal and disk sync, for every
    // insert.
    error = anki_database_execute(connection, "BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    error = insert_notes_and_cards(connection, export_, ids, ms, s);
    // The result of the rollback is dropped so that the caller sees the error that caused it.
    if (!error.empty()) anki_database_execute(connection, "ROLLBACK;");
    return error;
}

// Adds the extension unless the name already ends in it, in any case: "Deck.APKG" stays, while
// "deck.zip" becomes "deck.zip.apkg". The search stops at a separator, so a dot in a folder name
// does not count: "my.apkg/deck" becomes "my.apkg/deck.apkg".
std::string anki_package_path(std::string_view chosen_path) {
    for (size_t i = chosen_path.size(); i > 0; --i) {
        char c = chosen_path[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') {
            std::string_view extension = chosen_path.substr(i - 1);
            // The size is tested first because a view has no terminator, and exactly five
            // characters may be compared.
            if (extension.size() == 5 && strncasecmp(extension.data(), ".apkg", 5) == 0) {
                return std::string(chosen_path);
            }
            break;
        }
    }
    return std::string(chosen_path) + ".apkg";
}

std::string write_anki_package_file(const Anki_Export& export_, std::string_view chosen_path,
                                    std::string* written_path, Anki_Package_Options options) {
    // The final path is reported before any work starts, so it is set even when the export fails;
    // only the returned text tells success.
    std::string path = anki_package_path(chosen_path);
    *written_path = path;
    std::string folder = temporary_root() + "/quenlith-anki-XXXXXX";
    // mkdtemp replaces the X characters in place and creates a folder that only the owner can
    // enter. Nothing exists yet if it fails, so returning here leaves nothing to remove.
    if (!mkdtemp(folder.data())) return "Could not prepare the Anki package: " + errno_text(errno);
    std::string collection_path = folder + "/collection.anki2";

    // Zero means the current time. A fixed value makes the ids and times inside the collection
    // repeatable.
    int64_t now_ns = options.now_ns != 0 ? options.now_ns : realtime_ns();
    std::string collection;
    std::string error = build_collection_file(collection_path, export_, now_ns, &collection);
    std::string archive;
    if (error.empty()) error = build_anki_package_archive(collection, export_, &archive);
    // The archive holds its own copy of these bytes by now, so their memory is released before the
    // package is written.
    collection = std::string();
    if (error.empty()) error = replace_file(path, archive);

    // Runs after success and failure alike. Files that do not exist are ignored, and they go
    // before the folder because rmdir removes only an empty one.
    unlink(collection_path.c_str());
    unlink((collection_path + "-journal").c_str());
    rmdir(folder.c_str());
    return error;
}

// ---------------------------------------------------------------------------------------------------------
// The save dialog's record
// ---------------------------------------------------------------------------------------------------------

void vocabulary_export_dialog_callback(Vocabulary_Export_Dialog* dialog, const char* const* files,
                                       std::string_view dialog_error) {
    // A null list means the dialog itself failed, while a list without a first path means the user
    // cancelled. dialog->path is filled even if writing fails, so error has to be checked before
    // it.
    if (!dialog) return;
    if (!files) {
        dialog->error = dialog_error.empty() ? std::string("Could not open the save dialog")
                                             : "Could not open the save dialog: " + std::string(dialog_error);
    } else if (!files[0] || !files[0][0]) {
        // SDL's zenity backend reports a cancel as one empty path.
        dialog->cancelled = true;
    } else if (trim_unicode_white_space(files[0]).empty()) {
        dialog->error = "No export file was selected";
    } else if (dialog->export_.cards.empty()) {
        dialog->error = "There are no Anki cards to package";
    } else {
        dialog->error = write_anki_package_file(dialog->export_, files[0], &dialog->path);
    }
    // Raised only after the outcome is stored, so that whoever waits on the flag finds it
    // complete. It must come before the release, which may delete the dialog.
    done_flag_raise(&dialog->done);
    release_vocabulary_export_dialog(dialog);
}

void release_vocabulary_export_dialog(Vocabulary_Export_Dialog* dialog) {
    if (!dialog) return;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // Because the decrement is atomic, exactly one holder sees that value, whichever lets go last.
    // Each holder may release once and must not touch the dialog afterwards.
    if (dialog->reference_count.fetch_sub(1) == 1) delete dialog;
}
