// Vocabulary cards and their aliases: saving a word from the Reader, finding the card behind a Reader word,
// listing and deleting cards, and the read-only queries behind vocabulary underlines, saved-word marks and
// the hover preview.
//
// Every procedure takes the shared Repository and returns an error text (empty for success). Procedures
// without _locked take the repository lock themselves; any thread may call them. Returned records are owned
// by the caller (free_card, free_cards, free_reader_terms, free_reader_preview).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/dictionary_result.h"
#include "storage/audio_paths.h"
#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// Stored as a number in cards.state; values are fixed.
enum class Card_State : int32_t {
    Ready = 0,
    Pending_Translation = 1,
    Translation_Error = 2,
};

// One row of cards with its audio reference and aliases.
struct Card {
    int64_t id = 0;
    std::string source_text;
    std::string normalized_source;  // normalize_for_match of source_text: the match key
    std::string translation;
    std::string source_language;
    std::string target_language;
    std::string source_context;      // the sentence the word was saved from
    std::string translated_context;  // its translation
    Card_State state = Card_State::Ready;
    std::string error_message;
    int64_t created_at = 0;  // Unix ms
    int64_t updated_at = 0;
    int64_t last_seen_at = 0;
    int32_t encounter_count = 0;
    std::vector<std::string> aliases;  // as written, sorted case-insensitively
    std::string definition;            // the user's definition text
    Dictionary_Result dictionary;      // decoded dictionary_json; empty when there is none or it does not parse
    Card_Audio audio;                  // card_audio joined with audio_cache; empty when the card has no audio
};

// One term the Reader underlines.
struct Reader_Term {
    int64_t card_id = 0;
    std::string source_language;
    std::string target_language;
    std::string term;  // the card's normalized source, or an alias as written (not normalized)
    bool alias = false;
};

// The hover preview of one saved card.
struct Reader_Preview {
    int64_t card_id = 0;  // the card the preview belongs to; 0 when not found
    std::string translation;
    std::string definition;
};

inline constexpr const char* cards_not_found_error = "one or more vocabulary cards could not be found";

// ---------------------------------------------------------------------------------------------------------
// Saving a word (the "Quenlith speech" thread's vocabulary save)
// ---------------------------------------------------------------------------------------------------------

// Inserts the card, or records one more encounter of the card with the same normalized source and language
// pair: the new source text, last-seen and updated times; definition, contexts and dictionary only when the
// new ones are not empty; the stored translation, state and error stay. One statement.
// `encounter_count` 1 means the card was created.
std::string upsert_card(Repository* repository, const Card& card, int64_t now, int64_t* id,
                        int32_t* encounter_count);
// Sets translation, translated context, state Ready and clears the error; the dictionary only when its
// encoding is not empty. `applied` is true when a row changed (false: no card of that id, e.g. deleted meanwhile).
std::string complete_card_translation(Repository* repository, int64_t card_id, std::string_view translation,
                                      std::string_view translated_context, const Dictionary_Result& dictionary,
                                      int64_t now, bool* applied);
// Sets the definition (trimmed); `applied` is true when a row changed.
std::string update_card_definition(Repository* repository, int64_t card_id, std::string_view definition,
                                   int64_t now, bool* applied);

// ---------------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------------

// The card behind a Reader word. With card_id 0: by normalize_for_match of the text against the card's
// normalized source or any alias, with the language pair, any state. With a card id: that card, only while
// it is Ready with a translation and still matches the text through its source or an alias.
std::string find_saved_card(Repository* repository, std::string_view selected_text, std::string_view source_language,
                            std::string_view target_language, int64_t card_id, Card* card, bool* found);
// Every card, newest edit first (ties by id, newest first), each with its aliases; read in one snapshot.
std::string list_cards(Repository* repository, std::vector<Card>* cards);
// Every term the Reader should underline (Ready cards with a translation, and their aliases). Reads through
// a read-only connection of its own unless the database is in memory. Runs on the "Vocabulary underlines"
// thread.
std::string list_reader_terms(Repository* repository, std::vector<Reader_Term>* terms);
// Normalized word -> smallest id of a card of the language pair that matches it through its text or an
// alias, whatever its state. Words without a card get no entry. Batches of at most 997 words per statement.
std::string resolve_saved_card_ids(Repository* repository, std::string_view source_language,
                                   std::string_view target_language, std::span<const std::string> normalized_words,
                                   std::unordered_map<std::string, int64_t>* card_ids);
// Translation and definition of a Ready card with a translation; no such card: found false, no error.
std::string load_reader_preview(Repository* repository, int64_t card_id, Reader_Preview* preview, bool* found);

// ---------------------------------------------------------------------------------------------------------
// Deleting (aliases and card_audio go by cascade; audio files stay for the retention thread)
// ---------------------------------------------------------------------------------------------------------

// All or nothing: an id that deletes nothing fails the whole call with cards_not_found_error.
std::string delete_cards(Repository* repository, std::span<const int64_t> card_ids);
// One card in autocommit mode; `deleted` is false when no row matched.
std::string delete_card(Repository* repository, int64_t card_id, bool* deleted);
// Removes the card's pronunciation link (the vocabulary save without audio); the asset stays. Autocommit.
std::string delete_card_audio(Repository* repository, int64_t card_id);

// ---------------------------------------------------------------------------------------------------------
// Freeing
// ---------------------------------------------------------------------------------------------------------

void free_card(Card* card);
void free_cards(std::vector<Card>* cards);
void free_reader_terms(std::vector<Reader_Term>* terms);
void free_reader_preview(Reader_Preview* preview);

// Trims ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed) at both ends.
std::string_view trim_white_space(std::string_view text);
