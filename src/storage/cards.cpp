// Vocabulary cards and aliases. Every statement binds its values; the only SQL built at run time are the
// placeholder lists of resolve_saved_card_ids.
#include "storage/cards.h"

#include <cstdio>

#include "domain/normalize.h"
#include "storage/stored_dictionary.h"

// Returns a view into the caller's text without copying, so the result is valid only as long as
// that text. For two blanks, "a b", a blank and a line feed, start is 2 and end is 4, which gives
// the three characters "a b"; the inner blank stays.
std::string_view trim_white_space(std::string_view text) {
    // Only ASCII blanks are listed. A no-break space or another Unicode blank is kept as part of
    // the text.
    constexpr std::string_view blanks = " \t\n\v\f\r";
    size_t start = text.find_first_not_of(blanks);
    // Empty or all-blank text has to leave here, since substr throws when its start is npos.
    if (start == std::string_view::npos) {
        return {};
    }
    size_t end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

// ---------------------------------------------------------------------------------------------------------
// The card query
// ---------------------------------------------------------------------------------------------------------

#define CARD_COLUMNS                                                                                           \
    "SELECT c.id, c.source_text, c.normalized_source, c.translation, c.definition, c.source_language, "        \
    "c.target_language, c.source_context, c.translated_context, c.dictionary_json, c.state, c.error_message, " \
    "c.created_at, c.updated_at, c.last_seen_at, c.encounter_count, COALESCE(ac.cache_key, ''), "              \
    "COALESCE(ac.relative_path, ''), COALESCE(ca.mime_type, ''), COALESCE(ca.voice_id, ''), "                  \
    "COALESCE(ca.locale, ''), COALESCE(ca.rate_percent, 0), COALESCE(ac.byte_count, 0) "                       \
    "FROM cards c LEFT JOIN card_audio ca ON ca.card_id = c.id "                                               \
    "LEFT JOIN audio_cache ac ON ac.cache_key = ca.cache_key "

// The column numbers follow the order of CARD_COLUMNS, from 0 to 22. A column added to or moved in
// the macro has to change here too, or later fields silently receive the wrong values. Aliases are
// not part of the row and are left to the caller.
static void read_card_row_into(sqlite3_stmt* statement, Card& card) {
    card.id = sqlite3_column_int64(statement, 0);
    card.source_text = column_string(statement, 1);
    card.normalized_source = column_string(statement, 2);
    card.translation = column_string(statement, 3);
    card.definition = column_string(statement, 4);
    card.source_language = column_string(statement, 5);
    card.target_language = column_string(statement, 6);
    card.source_context = column_string(statement, 7);
    card.translated_context = column_string(statement, 8);
    // The dictionary is stored as text in a single column and is decoded again for each row read.
    card.dictionary = decode_dictionary(column_string(statement, 9));
    card.state = static_cast<Card_State>(sqlite3_column_int(statement, 10));
    card.error_message = column_string(statement, 11);
    card.created_at = sqlite3_column_int64(statement, 12);
    card.updated_at = sqlite3_column_int64(statement, 13);
    card.last_seen_at = sqlite3_column_int64(statement, 14);
    card.encounter_count = sqlite3_column_int(statement, 15);
    // The last seven columns come from the two left joins. For a card without a recording COALESCE
    // makes them empty texts and zeros, so an empty cache_key tells that there is no playable
    // audio.
    card.audio.cache_key = column_string(statement, 16);
    card.audio.relative_path = column_string(statement, 17);
    card.audio.mime_type = column_string(statement, 18);
    card.audio.voice_id = column_string(statement, 19);
    card.audio.locale = column_string(statement, 20);
    card.audio.rate_percent = sqlite3_column_int(statement, 21);
    card.audio.byte_count = sqlite3_column_int64(statement, 22);
}

// For the lookup of a single card. list_cards calls read_card_row_into directly, to fill the
// element in its final place.
static Card read_card_row(sqlite3_stmt* statement) {
    Card card{};
    read_card_row_into(statement, card);
    return card;
}

// The card's aliases, sorted case-insensitively. Called only inside a locked operation.
static std::string load_aliases_unlocked(Repository* repository, Card* card) {
    Statement statement;
    std::string error =
        prepare(repository, "SELECT alias FROM aliases WHERE card_id=? ORDER BY alias COLLATE NOCASE;", &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_bind_int64(statement.get(), 1, card->id);
    // The aliases are appended, not replaced, so the card passed in must not have any yet.
    return step_rows(repository, statement.get(),
                     [&](sqlite3_stmt* row) { card->aliases.push_back(column_string(row, 0)); });
}

// Tested before locking, because the mutex lives in the repository and a null pointer has none to
// lock.
static bool repository_is_open(const Repository* repository) {
    return repository != nullptr && repository->db != nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Saving a word
// ---------------------------------------------------------------------------------------------------------

std::string upsert_card(Repository* repository, const Card& card, int64_t now, int64_t* id,
                        int32_t* encounter_count) {
    *id = 0;
    *encounter_count = 0;
    if (!repository_is_open(repository)) {
        return "database is not open or card is nil";
    }
    // Encoding needs only the argument, so it is done before the lock is taken.
    std::string dictionary_json = encode_dictionary(card.dictionary);
    std::lock_guard<std::mutex> guard(repository->lock);
    if (repository->db == nullptr) {
        return "database is not open or card is nil";
    }
    Statement statement;
    // The same normalized word in the same language pair is one card. On a repeat, definition,
    // contexts and dictionary are replaced only by non-empty values, while translation, state,
    // error message and creation time stay as stored. A card seen 3 times and saved again with an
    // empty definition keeps its old definition and returns a count of 4. RETURNING gives the id
    // for a new and an existing card alike.
    std::string error = prepare(
        repository,
        "INSERT INTO cards(source_text, normalized_source, translation, definition, source_language, "
        "target_language, source_context, translated_context, dictionary_json, state, error_message, created_at, "
        "updated_at, last_seen_at, encounter_count) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,1) "
        "ON CONFLICT(normalized_source, source_language, target_language) DO UPDATE SET "
        "source_text=excluded.source_text, "
        "definition=CASE WHEN excluded.definition<>'' THEN excluded.definition ELSE cards.definition END, "
        "source_context=CASE WHEN excluded.source_context<>'' THEN excluded.source_context "
        "ELSE cards.source_context END, "
        "translated_context=CASE WHEN excluded.translated_context<>'' THEN excluded.translated_context "
        "ELSE cards.translated_context END, "
        "dictionary_json=CASE WHEN excluded.dictionary_json<>'' THEN excluded.dictionary_json "
        "ELSE cards.dictionary_json END, "
        "last_seen_at=excluded.last_seen_at, updated_at=excluded.updated_at, "
        "encounter_count=cards.encounter_count+1 "
        "RETURNING id, encounter_count;",
        &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    // The definition is trimmed so that a blank one counts as empty in the CASE above and cannot
    // overwrite a stored one. State is always bound as 0, whatever card.state holds, and all three
    // times receive the same now. The encounter count of 1 is part of the SQL text and has no
    // parameter.
    bool bound = bind_text(s, 1, card.source_text) && bind_text(s, 2, card.normalized_source) &&
                 bind_text(s, 3, card.translation) && bind_text(s, 4, trim_white_space(card.definition)) &&
                 bind_text(s, 5, card.source_language) && bind_text(s, 6, card.target_language) &&
                 bind_text(s, 7, card.source_context) && bind_text(s, 8, card.translated_context) &&
                 bind_text(s, 9, dictionary_json) && sqlite3_bind_int(s, 10, 0) == SQLITE_OK &&
                 bind_text(s, 11, card.error_message) && sqlite3_bind_int64(s, 12, now) == SQLITE_OK &&
                 sqlite3_bind_int64(s, 13, now) == SQLITE_OK && sqlite3_bind_int64(s, 14, now) == SQLITE_OK;
    if (!bound) {
        return database_error(repository);
    }
    // The row from RETURNING arrives with the first step, so SQLITE_ROW is the success code here,
    // not SQLITE_DONE.
    if (sqlite3_step(s) != SQLITE_ROW) {
        return database_error(repository);
    }
    // Both values are copied out now, since the columns can no longer be read after the next step.
    // The caller's outputs are set only when that step has succeeded as well.
    int64_t row_id = sqlite3_column_int64(s, 0);
    int32_t count = sqlite3_column_int(s, 1);
    // Run the statement to its end so that the autocommit transaction completes here.
    if (sqlite3_step(s) != SQLITE_DONE) {
        return database_error(repository);
    }
    *id = row_id;
    *encounter_count = count;
    return {};
}

// Stores a finished translation and makes the card Ready, clearing an earlier error message.
// Translation and translated context are overwritten even by empty texts; only the dictionary is
// kept when the new one encodes to nothing. Encounter count and last-seen time do not change. An
// unknown id is no error but leaves *applied false.
std::string complete_card_translation(Repository* repository, int64_t card_id, std::string_view translation,
                                      std::string_view translated_context, const Dictionary_Result& dictionary,
                                      int64_t now, bool* applied) {
    *applied = false;
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::string dictionary_json = encode_dictionary(dictionary);
    std::lock_guard<std::mutex> guard(repository->lock);
    Statement statement;
    std::string error = prepare(repository,
                                "UPDATE cards SET translation=?, translated_context=?, dictionary_json=CASE WHEN "
                                "?<>'' THEN ? ELSE dictionary_json END, state=?, error_message='', updated_at=? "
                                "WHERE id=?;",
                                &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    // Each plain ? is a parameter of its own, so the dictionary text is bound twice: number 3 is
    // tested by the CASE and number 4 is stored.
    bool bound = bind_text(s, 1, translation) && bind_text(s, 2, translated_context) &&
                 bind_text(s, 3, dictionary_json) && bind_text(s, 4, dictionary_json) &&
                 sqlite3_bind_int(s, 5, static_cast<int>(Card_State::Ready)) == SQLITE_OK &&
                 sqlite3_bind_int64(s, 6, now) == SQLITE_OK && sqlite3_bind_int64(s, 7, card_id) == SQLITE_OK;
    // The number of changed rows read after this belongs to the connection's latest write. It must
    // be read while the lock is held, before another thread writes through the same connection.
    if (!bound || sqlite3_step(s) != SQLITE_DONE) {
        return database_error(repository);
    }
    *applied = sqlite3_changes(repository->db) > 0;
    return {};
}

// Unlike upsert_card, this replaces the definition unconditionally: a blank text is trimmed to
// nothing and so clears it. *applied is false without an error when the id does not exist.
std::string update_card_definition(Repository* repository, int64_t card_id, std::string_view definition,
                                   int64_t now, bool* applied) {
    *applied = false;
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    Statement statement;
    std::string error = prepare(repository, "UPDATE cards SET definition=?, updated_at=? WHERE id=?;", &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    bool bound = bind_text(s, 1, trim_white_space(definition)) && sqlite3_bind_int64(s, 2, now) == SQLITE_OK &&
                 sqlite3_bind_int64(s, 3, card_id) == SQLITE_OK;
    if (!bound || sqlite3_step(s) != SQLITE_DONE) {
        return database_error(repository);
    }
    *applied = sqlite3_changes(repository->db) > 0;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------------

// True when the card is reached by `normalized` through its own text or one of its aliases.
static bool card_matches(const Card& card, const std::string& normalized) {
    if (card.normalized_source == normalized) {
        return true;
    }
    // A Card holds its aliases as written, not in matching form, so each is normalized here. The
    // answer is right only after load_aliases_unlocked has filled the list.
    for (const std::string& alias : card.aliases) {
        if (normalize_for_match(alias) == normalized) {
            return true;
        }
    }
    return false;
}

// Looks a card up in one of two ways. A non-zero card_id names the card, which must have state 0
// and a translation and must still match the text. With card_id 0 the text itself is looked up
// among cards and aliases, with no condition on state or translation. No match is reported through
// *found, not as an error.
std::string find_saved_card(Repository* repository, std::string_view selected_text, std::string_view source_language,
                            std::string_view target_language, int64_t card_id, Card* card, bool* found) {
    *card = Card{};
    *found = false;
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    // The text is brought into the form in which the match keys are compared; without this step,
    // differences that normalization removes would hide a saved card.
    std::string normalized = normalize_for_match(selected_text);
    if (normalized.empty()) {
        return {};  // no usable word
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    Statement statement;
    std::string error;
    if (card_id != 0) {
        error = prepare(repository,
                        CARD_COLUMNS "WHERE c.id=?1 AND c.source_language=?2 AND c.target_language=?3 "
                                     "AND c.state=0 AND c.translation<>'';",
                        &statement);
    } else {
        // ?1 appears in both halves of the UNION ALL but is bound once. A card reached by its own
        // text and by an alias yields its id twice, which makes no difference inside IN.
        error = prepare(repository,
                        // The candidate ids come from the two match-key indexes; a plain OR over a join
                        // of cards and aliases would scan every card.
                        CARD_COLUMNS "WHERE c.id IN (SELECT id FROM cards WHERE normalized_source=?1 "
                                     "UNION ALL SELECT card_id FROM aliases WHERE normalized_alias=?1) "
                                     "AND c.source_language=?2 AND c.target_language=?3 LIMIT 1;",
                        &statement);
    }
    if (!error.empty()) {
        return error;
    }
    sqlite3_stmt* s = statement.get();
    // Parameter 1 is an integer id in the first query and the normalized text in the second. The
    // languages are numbers 2 and 3 in both.
    bool bound = (card_id != 0 ? sqlite3_bind_int64(s, 1, card_id) == SQLITE_OK : bind_text(s, 1, normalized)) &&
                 bind_text(s, 2, source_language) && bind_text(s, 3, target_language);
    if (!bound) {
        return database_error(repository);
    }
    bool row = false;
    error = step_row(repository, s, &row);
    if (!error.empty() || !row) {
        return error;
    }
    // The row is copied into a local and its statement ended before the alias query runs. *card is
    // assigned only at the end, so a failed alias query leaves the caller with an empty card.
    Card loaded = read_card_row(s);
    statement.reset();
    error = load_aliases_unlocked(repository, &loaded);
    if (!error.empty()) {
        return error;
    }
    // A card id from an underline counts only while the card still matches the selected text.
    if (card_id != 0 && !card_matches(loaded, normalized)) {
        // Not found, without an error. Suppose a card for "run" with the alias "ran" is passed by
        // id while the selected text is now "walk": neither form matches, so the card is not shown
        // for the wrong word.
        return {};
    }
    *card = std::move(loaded);
    *found = true;
    return {};
}

// Reads the whole vocabulary with three queries: a count, the cards and all aliases. The aliases
// are then distributed through a map, which avoids one alias query per card. The savepoint makes
// all three see the same state of the database, even if another connection writes meanwhile.
std::string list_cards(Repository* repository, std::vector<Card>* cards) {
    // The old list is released first, so two full lists are not held in memory at once and every
    // early return leaves the list empty.
    free_cards(cards);
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    std::string error = execute(repository, "SAVEPOINT vocabulary_snapshot;");
    if (!error.empty()) {
        return error;
    }
    // Every failure after the savepoint goes through here. A savepoint left open would keep the
    // shared connection inside a transaction, and the next BEGIN IMMEDIATE, as in delete_cards,
    // would fail. The partly filled list is dropped too, and the first error is returned, not the
    // result of the RELEASE.
    auto fail = [&](std::string message) {
        execute(repository, "RELEASE vocabulary_snapshot;");
        free_cards(cards);
        return message;
    };
    // Maps a card id to its index in the list. An index stays correct if the vector moves its
    // elements, which a pointer would not.
    std::unordered_map<int64_t, size_t> position_of;
    {
        // Cards are large: room for all of them first, so that the list is never moved while it grows.
        Statement statement;
        error = prepare(repository, "SELECT COUNT(*) FROM cards;", &statement);
        if (!error.empty()) {
            return fail(error);
        }
        int64_t count = 0;
        error = step_rows(repository, statement.get(), [&](sqlite3_stmt* row) { count = sqlite3_column_int64(row, 0); });
        if (!error.empty()) {
            return fail(error);
        }
        // A negative count cast to size_t would become an enormous number, so the value is limited
        // to zero or more first.
        cards->reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
        position_of.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    }
    {
        Statement statement;
        // The most recently updated cards come first. The id settles equal times, so the order is
        // the same on every call.
        error = prepare(repository, CARD_COLUMNS "ORDER BY c.updated_at DESC, c.id DESC;", &statement);
        if (!error.empty()) {
            return fail(error);
        }
        error = step_rows(repository, statement.get(), [&](sqlite3_stmt* row) {
            // The row is read straight into the new last element, with no temporary Card to move.
            read_card_row_into(row, cards->emplace_back());
            // The element is already in the list at this point, so its index is one less than the
            // size: 2 for the third card.
            position_of[cards->back().id] = cards->size() - 1;
        });
        if (!error.empty()) {
            return fail(error);
        }
    }
    {
        Statement statement;
        // Sorting by alias within a card gives the order that load_aliases_unlocked uses, and
        // appending row by row keeps it.
        error = prepare(repository, "SELECT card_id, alias FROM aliases ORDER BY card_id, alias COLLATE NOCASE;",
                        &statement);
        if (!error.empty()) {
            return fail(error);
        }
        error = step_rows(repository, statement.get(), [&](sqlite3_stmt* row) {
            auto it = position_of.find(sqlite3_column_int64(row, 0));
            // An alias whose card is not in the list is passed over. Using the index operator on
            // the map instead would add an entry with position 0 and give the alias to the first
            // card.
            if (it != position_of.end()) {
                (*cards)[it->second].aliases.push_back(column_string(row, 1));
            }
        });
        if (!error.empty()) {
            return fail(error);
        }
    }
    // No transaction is open when the savepoint is set, so releasing it ends the one it started.
    error = execute(repository, "RELEASE vocabulary_snapshot;");
    if (!error.empty()) {
        return fail(error);
    }
    return {};
}

// Gives one row for each card and one for each alias, with the last column telling them apart.
// Card 5 with the key "run" and the alias "ran" yields (5, run, 0) and (5, ran, 1). The first half
// delivers the normalized key, the second the alias as written. The conditions on state and
// translation are those of load_reader_preview. Id 0 is left out because find_saved_card takes 0
// to mean that no card was named.
static const char* const reader_terms_sql =
    "SELECT c.id,c.source_language,c.target_language,c.normalized_source,0 FROM cards c "
    "WHERE c.state=0 AND c.translation<>'' AND c.id<>0 "
    "UNION ALL "
    "SELECT c.id,c.source_language,c.target_language,a.alias,1 FROM aliases a JOIN cards c ON c.id=a.card_id "
    "WHERE c.state=0 AND c.translation<>'' AND c.id<>0;";

// Takes a bare connection so that the same code serves the shared and the private one. It only
// appends to the list: on an error, the rows read so far are still in it and the caller has to
// drop them.
static std::string read_reader_terms(sqlite3* db, std::vector<Reader_Term>* terms) {
    sqlite3_stmt* handle = nullptr;
    if (sqlite3_prepare_v2(db, reader_terms_sql, -1, &handle, nullptr) != SQLITE_OK) {
        // After a failed prepare the handle is null and finalize does nothing, so the message
        // fetched next is still that of the prepare.
        sqlite3_finalize(handle);
        const char* message = sqlite3_errmsg(db);
        return message != nullptr && message[0] != '\0' ? message : unknown_sqlite_error;
    }
    // The handle has an owner from here on, so each return inside the loop releases it. That
    // happens before list_reader_terms closes the private connection.
    Statement statement(handle);
    for (;;) {
        int rc = sqlite3_step(handle);
        if (rc == SQLITE_DONE) {
            return {};
        }
        // Anything other than a row or the end is an error. The message is copied into the
        // returned string before the statement goes away.
        if (rc != SQLITE_ROW) {
            const char* message = sqlite3_errmsg(db);
            return message != nullptr && message[0] != '\0' ? message : unknown_sqlite_error;
        }
        Reader_Term term{};
        term.card_id = sqlite3_column_int64(handle, 0);
        term.source_language = column_string(handle, 1);
        term.target_language = column_string(handle, 2);
        term.term = column_string(handle, 3);
        term.alias = sqlite3_column_int(handle, 4) != 0;
        terms->push_back(std::move(term));
    }
}

// Normally copies the file name under the lock and then scans through a connection of its own. The
// scan thus sees what is committed in the file, not a transaction still open on the shared
// connection.
std::string list_reader_terms(Repository* repository, std::vector<Reader_Term>* terms) {
    free_reader_terms(terms);
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::string file_name;
    {
        std::lock_guard<std::mutex> guard(repository->lock);
        if (repository->db == nullptr) {
            return database_not_open_error;
        }
        // Without a file name there is nothing a second connection could open, so the scan uses
        // the shared connection and keeps the lock until it is done.
        if (repository->file_name.empty()) {
            std::string error = read_reader_terms(repository->db, terms);
            if (!error.empty()) {
                free_reader_terms(terms);
            }
            return error;
        }
        // Copied while the lock is held, because the name is used after the lock has been
        // released.
        file_name = repository->file_name;
    }
    // A private read-only connection: the term index never holds the shared connection's lock for its scan.
    sqlite3* db = nullptr;
    // SQLite usually hands back a connection even when opening fails, and it must be closed all
    // the same. The message belongs to that connection, so it is copied into a string before the
    // close. The handle is null only when SQLite could not allocate it, and closing null does
    // nothing.
    if (sqlite3_open_v2(file_name.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::string error = db != nullptr ? sqlite3_errmsg(db) : unknown_sqlite_error;
        sqlite3_close_v2(db);
        return error;
    }
    // The timeout is a setting of each connection, so this new one needs its own. It waits up to 5
    // seconds for a lock held by a writer instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    std::string error = read_reader_terms(db, terms);
    sqlite3_close_v2(db);
    if (!error.empty()) {
        free_reader_terms(terms);
    }
    return error;
}

// Largest number of words bound in one statement; with the two language parameters the statement stays
// under SQLite's old limit of 999 parameters.
static constexpr size_t resolve_batch_size = 997;

// Finds the card for many words at once and holds the lock over all batches. The words must
// already be normalized, since they are compared with the stored keys as they are. A word without
// a card simply has no entry in the map, and an empty list of words gives an empty map without an
// error.
std::string resolve_saved_card_ids(Repository* repository, std::string_view source_language,
                                   std::string_view target_language, std::span<const std::string> normalized_words,
                                   std::unordered_map<std::string, int64_t>* card_ids) {
    card_ids->clear();
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    // The words are taken in groups of at most 997. For 2000 words the offsets are 0, 997 and
    // 1994, and the groups hold 997, 997 and 6 words.
    for (size_t offset = 0; offset < normalized_words.size(); offset += resolve_batch_size) {
        // The last group may be shorter, which moves the language parameters. With a count of 3
        // the words are parameters 1 to 3, and the suffix names ?4 and ?5 in both halves of the
        // union, so each language is bound just once.
        size_t count = std::min(resolve_batch_size, normalized_words.size() - offset);
        // The language parameters are numbered after the words; the numbers are ours, never outside text.
        char suffix[640];
        // Matches through the card's own key and through an alias are looked up separately, each by its
        // index, and then merged; a single join with an OR of both would scan every card for every word.
        std::snprintf(suffix, sizeof(suffix),
                      "), matches(normalized, id) AS ("
                      "SELECT requested.normalized, cards.id FROM requested JOIN cards "
                      "ON cards.normalized_source=requested.normalized "
                      "AND cards.source_language=?%zu AND cards.target_language=?%zu "
                      "UNION ALL SELECT requested.normalized, cards.id FROM requested "
                      "JOIN aliases ON aliases.normalized_alias=requested.normalized "
                      "JOIN cards ON cards.id=aliases.card_id "
                      "AND cards.source_language=?%zu AND cards.target_language=?%zu) "
                      "SELECT normalized, MIN(id) FROM matches GROUP BY normalized;",
                      count + 1, count + 2, count + 1, count + 2);
        std::string sql;
        if (!sql_with_placeholders("WITH requested(normalized) AS (VALUES ", suffix, static_cast<int64_t>(count),
                                   true, &sql)) {
            return sql_allocation_error;
        }
        // Each batch prepares its own statement, because the number of placeholders follows the
        // count.
        Statement statement;
        std::string error = prepare(repository, sql, &statement);
        if (!error.empty()) {
            card_ids->clear();
            return error;
        }
        sqlite3_stmt* s = statement.get();
        bool bound = true;
        // SQLite numbers parameters from 1, hence the index + 1. The loop stops at the first
        // failed bind, so the error read afterwards is the one from that bind.
        for (size_t index = 0; index < count && bound; ++index) {
            bound = bind_text(s, static_cast<int>(index + 1), normalized_words[offset + index]);
        }
        bound = bound && bind_text(s, static_cast<int>(count + 1), source_language) &&
                bind_text(s, static_cast<int>(count + 2), target_language);
        if (!bound) {
            // The entries of earlier batches are dropped on an error. A caller could otherwise
            // take the missing words for words that have no card.
            card_ids->clear();
            return database_error(repository);
        }
        // GROUP BY leaves one row per word, and MIN picks the lowest id when several cards match.
        // A word that is the key of card 12 and an alias of card 4 resolves to 4. A word repeated
        // in a later batch writes the same entry again.
        error = step_rows(repository, s, [&](sqlite3_stmt* row) {
            (*card_ids)[column_string(row, 0)] = sqlite3_column_int64(row, 1);
        });
        if (!error.empty()) {
            card_ids->clear();
            return error;
        }
    }
    return {};
}

// Reads just the two texts a preview needs, without joins, aliases or decoding the dictionary. A
// card that exists but has another state or no translation yet counts as not found, without an
// error.
std::string load_reader_preview(Repository* repository, int64_t card_id, Reader_Preview* preview, bool* found) {
    *preview = Reader_Preview{};
    *found = false;
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    Statement statement;
    std::string error = prepare(
        repository, "SELECT translation,definition FROM cards WHERE id=? AND state=0 AND translation<>'';", &statement);
    if (!error.empty()) {
        return error;
    }
    sqlite3_bind_int64(statement.get(), 1, card_id);
    bool row = false;
    error = step_row(repository, statement.get(), &row);
    if (!error.empty() || !row) {
        return error;
    }
    preview->card_id = card_id;
    preview->translation = column_string(statement.get(), 0);
    preview->definition = column_string(statement.get(), 1);
    *found = true;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Deleting
// ---------------------------------------------------------------------------------------------------------

std::string delete_cards(Repository* repository, std::span<const int64_t> card_ids) {
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) {
        return error;
    }
    {
        // The block ends the statement before the commit. It is prepared once and run again for
        // each id.
        Statement statement;
        error = prepare(repository, "DELETE FROM cards WHERE id=?;", &statement);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
        for (int64_t card_id : card_ids) {
            sqlite3_bind_int64(statement.get(), 1, card_id);
            if (sqlite3_step(statement.get()) != SQLITE_DONE) {
                return rollback_after_statement(repository, &statement);
            }
            // The count covers only rows removed directly by this DELETE, not rows that go with
            // them through triggers or foreign key actions, so 1 is the right value for one card.
            if (sqlite3_changes(repository->db) != 1) {
                // The statement is released first, so it is no longer active when the rollback
                // runs.
                statement.reset();
                return rollback_with(repository, cards_not_found_error);
            }
            // SQLite refuses to bind a new value to a statement that has been stepped and not
            // reset, so without this line the next id would not take effect.
            sqlite3_reset(statement.get());
        }
    }
    return commit_or_rollback(repository);
}

// Unlike delete_cards, an unknown id is no error here; it only leaves *deleted false. A single
// DELETE needs no transaction around it, since SQLite makes one statement atomic by itself.
std::string delete_card(Repository* repository, int64_t card_id, bool* deleted) {
    *deleted = false;
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    int64_t changed = 0;
    std::string error = run_statement(repository, "DELETE FROM cards WHERE id=?;", {}, {card_id}, true, &changed);
    *deleted = error.empty() && changed > 0;
    return error;
}

// Removes only the row that ties the card to its recording; this statement does not touch the
// asset in audio_cache, which other rows may refer to by the same key. The number of changed rows
// is not asked for, so the caller does not learn whether there was a recording.
std::string delete_card_audio(Repository* repository, int64_t card_id) {
    if (!repository_is_open(repository)) {
        return database_not_open_error;
    }
    std::lock_guard<std::mutex> guard(repository->lock);
    return run_statement(repository, "DELETE FROM card_audio WHERE card_id=?;", {}, {card_id}, true);
}

// ---------------------------------------------------------------------------------------------------------
// Freeing
// ---------------------------------------------------------------------------------------------------------

void free_card(Card* card) {
    // Null is accepted and ignored, as in the other functions of this section. Assigning an empty
    // Card releases the old contents, and the object can be used again afterwards.
    if (card == nullptr) {
        return;
    }
    *card = Card{};
}

void free_cards(std::vector<Card>* cards) {
    if (cards == nullptr) {
        return;
    }
    // clear destroys the elements but keeps the capacity, which can be large after list_cards has
    // reserved room for every card. shrink_to_fit asks for that memory back; the standard does not
    // oblige the library to comply.
    cards->clear();
    cards->shrink_to_fit();
}

void free_reader_terms(std::vector<Reader_Term>* terms) {
    if (terms == nullptr) {
        return;
    }
    // As with the card list, the capacity is given up too. list_reader_terms relies on this both
    // for its start from an empty list and for dropping a partial result.
    terms->clear();
    terms->shrink_to_fit();
}

void free_reader_preview(Reader_Preview* preview) {
    if (preview == nullptr) {
        return;
    }
    *preview = Reader_Preview{};
}
