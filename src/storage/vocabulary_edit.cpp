// Word-editor saves. The only SQL built at run time here is made of our own column names (chosen by the
// changed-field bits); every value is bound.
#include "storage/vocabulary_edit.h"

#include <vector>

#include "domain/normalize.h"
#include "storage/stored_dictionary.h"

// One editable column and the bit that governs it.
struct Editable_Column {
    // Goes into the SQL text as it stands, so it must be a constant column name. edited_value in
    // save_card_edit_locked selects the value by this name, and a name it does not list gets the
    // dictionary JSON, so a new column needs its own case there.
    const char* name;
    // One bit may govern several columns: Source covers source_text and normalized_source, so the
    // word and its match form are compared and saved together.
    Card_Edit_Field field;
};

// In the order they are read and assigned.
static constexpr Editable_Column editable_columns[] = {
    {"source_text", Card_Edit_Field::Source},
    {"normalized_source", Card_Edit_Field::Source},
    {"translation", Card_Edit_Field::Translation},
    {"definition", Card_Edit_Field::Definition},
    {"source_language", Card_Edit_Field::Source_Language},
    {"target_language", Card_Edit_Field::Target_Language},
    {"source_context", Card_Edit_Field::Source_Context},
    {"translated_context", Card_Edit_Field::Translated_Context},
    {"dictionary_json", Card_Edit_Field::Dictionary},
};

static bool repository_is_open(const Repository* repository) {
    return repository != nullptr && repository->db != nullptr;
}

// The text after the last line break counts as a line too, so "a\r\nb\n" gives "a", "b" and an
// empty line, and empty text gives one empty line. aliases_by_key later discards the blanks.
std::vector<std::string> alias_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// The normalized form identifies an alias, and the trimmed spelling is its value. Aliases with an
// empty normal form are skipped, and spellings that share a key collapse into one entry, which
// makes the two maps in save_edited_aliases_locked directly comparable.
std::map<std::string, std::string> aliases_by_key(std::span<const std::string> aliases) {
    std::map<std::string, std::string> by_key;
    for (const std::string& alias : aliases) {
        std::string_view trimmed = trim_white_space(alias);
        std::string key = normalize_for_match(trimmed);
        if (key.empty()) {
            continue;
        }
        by_key.emplace(std::move(key), std::string(trimmed));  // the first alias of a key wins
    }
    return by_key;
}

// Works out the difference between a starting set and the edited set, then deletes keys that
// vanished and writes those that are new or spelled differently. Going from "a", "b" to "b", "c"
// deletes a, leaves b alone and inserts c, provided their normal forms differ. It neither opens
// nor rolls back a transaction, so the caller must do both, or an error could leave half the
// changes in place.
std::string save_edited_aliases_locked(Repository* repository, int64_t card_id,
                                       std::span<const std::string> edited_aliases,
                                       const std::string* initial_aliases_text, bool* changed) {
    *changed = false;
    std::map<std::string, std::string> existing;
    // When the text the editor started from is given, it replaces the stored rows as the starting
    // set. An alias stored since then and absent from that text is not in the map, so the deletion
    // loop leaves it alone.
    if (initial_aliases_text != nullptr) {
        std::vector<std::string> lines = alias_lines(*initial_aliases_text);
        existing = aliases_by_key(lines);
    } else {
        Statement statement;
        std::string error =
            prepare(repository, "SELECT normalized_alias,alias FROM aliases WHERE card_id=?;", &statement);
        if (!error.empty()) {
            return error;
        }
        sqlite3_bind_int64(statement.get(), 1, card_id);
        error = step_rows(repository, statement.get(), [&](sqlite3_stmt* row) {
            existing.emplace(column_string(row, 0), column_string(row, 1));
        });
        if (!error.empty()) {
            return error;
        }
    }
    std::map<std::string, std::string> wanted = aliases_by_key(edited_aliases);

    Statement remove;
    std::string error =
        prepare(repository, "DELETE FROM aliases WHERE card_id=? AND normalized_alias=?;", &remove);
    if (!error.empty()) {
        return error;
    }
    // A key present in both sets is kept here even when its spelling changed; the upsert below
    // then corrects the spelling in place.
    for (const auto& [key, alias] : existing) {
        if (wanted.count(key) != 0) {
            continue;
        }
        sqlite3_reset(remove.get());
        sqlite3_bind_int64(remove.get(), 1, card_id);
        // If the starting set came from the editor's text, the row may already be gone. The
        // deletion then succeeds with zero changes and does not count as a change.
        if (!bind_text(remove.get(), 2, key) || sqlite3_step(remove.get()) != SQLITE_DONE) {
            return database_error(repository);
        }
        *changed = *changed || sqlite3_changes(repository->db) > 0;
    }
    Statement upsert;
    // The final WHERE turns a clash with an identical spelling into a statement that changes no
    // row. sqlite3_changes then reports 0, and the card's updated_at is not moved for nothing.
    error = prepare(repository,
                    "INSERT INTO aliases(card_id,alias,normalized_alias) VALUES (?,?,?) "
                    "ON CONFLICT(card_id,normalized_alias) DO UPDATE SET alias=excluded.alias "
                    "WHERE alias<>excluded.alias;",
                    &upsert);
    if (!error.empty()) {
        return error;
    }
    for (const auto& [key, alias] : wanted) {
        // An alias the user did not touch is not written, so with a starting text one that was
        // removed from the table meanwhile does not come back.
        auto it = existing.find(key);
        if (it != existing.end() && it->second == alias) {
            continue;
        }
        sqlite3_reset(upsert.get());
        sqlite3_bind_int64(upsert.get(), 1, card_id);
        if (!bind_text(upsert.get(), 2, alias) || !bind_text(upsert.get(), 3, key) ||
            sqlite3_step(upsert.get()) != SQLITE_DONE) {
            return database_error(repository);
        }
        *changed = *changed || sqlite3_changes(repository->db) > 0;
    }
    return {};
}

// With keep false the card's link is deleted; with keep true it is inserted or overwritten from
// card.audio. Both paths share the final step, and *changed tells whether a row was really
// affected. The caller supplies the transaction and rolls it back on error.
std::string replace_card_audio_locked(Repository* repository, const Card& card, bool keep, int64_t now,
                                      bool* changed) {
    *changed = false;
    Statement statement;
    std::string error;
    if (!keep) {
        error = prepare(repository, "DELETE FROM card_audio WHERE card_id=?;", &statement);
        if (!error.empty()) {
            return error;
        }
        sqlite3_bind_int64(statement.get(), 1, card.id);
    } else {
        // Without a cache key there is no asset to point to, so the call succeeds and leaves any
        // existing link as it is.
        if (card.audio.cache_key.empty()) {
            return {};
        }
        // Linked only while the asset row exists; an existing link is replaced rather than clashing.
        error = prepare(repository,
                        "INSERT INTO card_audio(card_id,cache_key,mime_type,voice_id,locale,rate_percent,created_at) "
                        "SELECT ?,cache_key,?,?,?,?,? FROM audio_cache WHERE cache_key=? "
                        "ON CONFLICT(card_id) DO UPDATE SET cache_key=excluded.cache_key, "
                        "mime_type=excluded.mime_type, voice_id=excluded.voice_id, locale=excluded.locale, "
                        "rate_percent=excluded.rate_percent, created_at=excluded.created_at;",
                        &statement);
        if (!error.empty()) {
            return error;
        }
        // Parameter 1 is the card, 2 to 6 fill the columns after cache_key, and 7 is the key in
        // the WHERE clause; cache_key itself comes from the asset row. If no asset matches, the
        // SELECT yields nothing, the step still succeeds and *changed stays false.
        sqlite3_stmt* s = statement.get();
        std::string_view mime_type =
            card.audio.mime_type.empty() ? std::string_view("audio/wav") : std::string_view(card.audio.mime_type);
        bool bound = sqlite3_bind_int64(s, 1, card.id) == SQLITE_OK && bind_text(s, 2, mime_type) &&
                     bind_text(s, 3, card.audio.voice_id) && bind_text(s, 4, card.audio.locale) &&
                     sqlite3_bind_int(s, 5, card.audio.rate_percent) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 6, now) == SQLITE_OK && bind_text(s, 7, card.audio.cache_key);
        if (!bound) {
            return database_error(repository);
        }
    }
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        return database_error(repository);
    }
    *changed = sqlite3_changes(repository->db) > 0;
    return {};
}

// The checks that need no database.
static std::string check_card_edit(const Repository* repository, const Card& edited) {
    // This test comes first because save_card_edit locks repository->lock straight after these
    // checks, which needs a non-null repository.
    if (!repository_is_open(repository)) {
        return "database is not open or card is nil";
    }
    // Source text and both languages are required whatever the changed bits say, so the caller
    // must pass a filled-in card even when it edits one field.
    if (trim_white_space(edited.source_text).empty()) {
        return card_source_empty_error;
    }
    if (trim_white_space(edited.source_language).empty() || trim_white_space(edited.target_language).empty()) {
        return card_languages_required_error;
    }
    return {};
}

// Runs the whole save in one transaction: it reads the stored row, collects the columns that
// really differ, saves aliases and the audio link, and updates the card last. A failure at any of
// these steps rolls back the earlier ones. If nothing differs, the card row is not written and
// updated_at keeps its value.
std::string save_card_edit_locked(Repository* repository, const Card& edited, Card_Edit_Fields changed,
                                  const std::string* initial_aliases_text, bool has_audio, int64_t now) {
    std::string error = check_card_edit(repository, edited);
    if (!error.empty()) {
        return error;
    }
    // Taking the write lock before reading keeps other connections from changing the row between
    // the comparison and the update.
    error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) {
        return error;
    }

    // The edited value of every editable column whose bit is set.
    std::string normalized_source;
    if (card_edit_has(changed, Card_Edit_Field::Source)) {
        // The earlier check only trims the source, so a text whose normal form is empty is caught
        // here. The transaction is open by now, hence the rollback and not a plain return.
        normalized_source = normalize_for_match(edited.source_text);
        if (normalized_source.empty()) {
            return rollback_with(repository, card_source_empty_error);
        }
    }
    std::string dictionary_json;
    if (card_edit_has(changed, Card_Edit_Field::Dictionary)) {
        dictionary_json = encode_dictionary(edited.dictionary);
    }
    // Returns views into edited and the two local strings above, so those must stay unchanged
    // while the views are in use. Any name not listed yields the dictionary JSON.
    auto edited_value = [&](const char* column) -> std::string_view {
        std::string_view name = column;
        if (name == "source_text") return edited.source_text;
        if (name == "normalized_source") return normalized_source;
        if (name == "translation") return edited.translation;
        if (name == "definition") return edited.definition;
        if (name == "source_language") return edited.source_language;
        if (name == "target_language") return edited.target_language;
        if (name == "source_context") return edited.source_context;
        if (name == "translated_context") return edited.translated_context;
        return dictionary_json;
    };

    // Read the stored state, translation and definition, the changed columns and the audio link.
    std::vector<const Editable_Column*> read_columns;
    // The result's layout follows this text: state and error_message at 0 and 1, then the entries
    // of read_columns from 2, then the audio flag. With the Source and Audio bits set,
    // source_text, normalized_source, translation and definition sit at 2 to 5 and the flag at 6.
    std::string select = "SELECT state,error_message";
    for (const Editable_Column& column : editable_columns) {
        std::string_view name = column.name;
        // Translation and definition are read even when unchanged, because the rule that one of
        // them must hold text applies to the card as it will be after the save.
        if (card_edit_has(changed, column.field) || name == "translation" || name == "definition") {
            read_columns.push_back(&column);
            select.append(",").append(column.name);
        }
    }
    bool audio_changed = card_edit_has(changed, Card_Edit_Field::Audio);
    if (audio_changed) {
        select.append(",EXISTS(SELECT 1 FROM card_audio WHERE card_id=cards.id)");
    }
    select.append(" FROM cards WHERE id=?;");

    // Values holds one text for each "column=?" assignment, in the same order. The fixed
    // assignments for state and error_message carry no parameter and so add nothing to it.
    std::vector<std::string> assignments;
    std::vector<std::string> values;
    bool stored_has_audio = false;
    {
        Statement statement;
        error = prepare(repository, select, &statement);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
        sqlite3_stmt* s = statement.get();
        sqlite3_bind_int64(s, 1, edited.id);
        int rc = sqlite3_step(s);
        // The id selects at most one card, so finishing on the first step means that the card does
        // not exist.
        if (rc == SQLITE_DONE) {
            statement.reset();
            return rollback_with(repository, card_not_found_error);
        }
        if (rc != SQLITE_ROW) {
            return rollback_after_statement(repository, &statement);
        }
        int64_t stored_state = sqlite3_column_int64(s, 0);
        std::string stored_error = column_string(s, 1);
        std::string final_translation;
        std::string final_definition;
        for (size_t index = 0; index < read_columns.size(); ++index) {
            const Editable_Column& column = *read_columns[index];
            std::string stored = column_string(s, static_cast<int>(index) + 2);
            // Tracks what the column will hold after the save: the stored text, unless its bit is
            // set and the trimmed edit takes over.
            std::string final_value = stored;
            if (card_edit_has(changed, column.field)) {
                std::string trimmed(trim_white_space(edited_value(column.name)));
                // The trimmed edit is compared with the stored text as it is. A stored " cat"
                // edited as " cat" becomes "cat", which differs, so the save also removes the
                // stray space.
                if (trimmed != stored) {
                    assignments.push_back(std::string(column.name) + "=?");
                    values.push_back(trimmed);
                }
                final_value = trimmed;
            }
            std::string_view name = column.name;
            if (name == "translation") {
                final_translation = final_value;
            } else if (name == "definition") {
                final_definition = final_value;
            }
        }
        if (audio_changed) {
            stored_has_audio = sqlite3_column_int(s, static_cast<int>(read_columns.size()) + 2) != 0;
        }
        // Clearing the translation is accepted while the definition still holds text, and the
        // other way round; a save that would leave both blank is refused.
        if (trim_white_space(final_translation).empty() && trim_white_space(final_definition).empty()) {
            statement.reset();
            return rollback_with(repository, card_text_required_error);
        }
        // A saved edit always leaves the card Ready.
        if (stored_state != 0) {
            assignments.emplace_back("state=0");
        }
        // Added only when there is a message to clear, so saving a Ready card without real changes
        // leaves the assignment list empty.
        if (!stored_error.empty()) {
            assignments.emplace_back("error_message=''");
        }
    }

    bool aliases_changed = false;
    if (card_edit_has(changed, Card_Edit_Field::Aliases)) {
        error = save_edited_aliases_locked(repository, edited.id, edited.aliases, initial_aliases_text,
                                           &aliases_changed);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
    }
    bool link_changed = false;
    // The link is touched only when its wanted and stored presence differ: false to true adds it,
    // true to false removes it, and equal values skip the call.
    if (audio_changed && has_audio != stored_has_audio) {
        error = replace_card_audio_locked(repository, edited, has_audio, now, &link_changed);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
    }

    // Aliases and audio links live in other tables, so a change there reaches this update even
    // with no assignments, in order to move the card's updated_at.
    if (!assignments.empty() || aliases_changed || link_changed) {
        std::string update = "UPDATE cards SET ";
        for (const std::string& assignment : assignments) {
            // The trailing comma is valid because updated_at=? always follows. An edited
            // translation on a failed card gives "UPDATE cards SET
            // translation=?,state=0,updated_at=? WHERE id=?;", plus error_message='' after the
            // state if a message was stored.
            update.append(assignment).append(",");
        }
        update.append("updated_at=? WHERE id=?;");
        Statement statement;
        error = prepare(repository, update, &statement);
        if (!error.empty()) {
            return rollback_with(repository, error);
        }
        sqlite3_stmt* s = statement.get();
        bool bound = true;
        // Parameters are numbered across the texts first, then the time, then the id: with one
        // edited text these are 1, 2 and 3. Once a bind fails, the short-circuit skips the rest
        // and the test below rolls back.
        int index = 1;
        for (const std::string& value : values) {
            bound = bound && bind_text(s, index++, value);
        }
        bound = bound && sqlite3_bind_int64(s, index++, now) == SQLITE_OK &&
                sqlite3_bind_int64(s, index, edited.id) == SQLITE_OK;
        if (!bound || sqlite3_step(s) != SQLITE_DONE) {
            // A unique-key clash (the edited word exists already) reports SQLite's constraint message.
            return rollback_after_statement(repository, &statement);
        }
        // If the update matches no row, the alias and audio changes made above are undone as well.
        if (sqlite3_changes(repository->db) == 0) {
            statement.reset();
            return rollback_with(repository, card_update_not_applied_error);
        }
    }
    return commit_or_rollback(repository);
}

std::string save_card_edit(Repository* repository, const Card& edited, Card_Edit_Fields changed,
                           const std::string* initial_aliases_text, bool has_audio, int64_t now) {
    // The check runs before the lock is taken because a null repository has no lock to take;
    // save_card_edit_locked repeats it once the lock is held.
    std::string error = check_card_edit(repository, edited);
    if (!error.empty()) {
        return error;
    }
    // Held until the transaction has ended, so other users of this lock cannot slip statements
    // into it on the shared connection.
    std::lock_guard<std::mutex> guard(repository->lock);
    return save_card_edit_locked(repository, edited, changed, initial_aliases_text, has_audio, now);
}
