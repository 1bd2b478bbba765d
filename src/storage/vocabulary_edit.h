// Saving the word editor's changes to a vocabulary card: only the fields the user changed, trimmed, in one
// BEGIN IMMEDIATE transaction together with the card's aliases and its audio link. A saved edit always leaves
// the card Ready. Every failure rolls back completely: no column, alias or audio row changes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "storage/cards.h"
#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The parts of a card the word editor changed; bit numbers are fixed.
enum class Card_Edit_Field : int32_t {
    Source = 0,
    Translation = 1,
    Definition = 2,
    Source_Language = 3,
    Target_Language = 4,
    Source_Context = 5,
    Translated_Context = 6,
    Dictionary = 7,
    Aliases = 8,
    Audio = 9,
};

// A set of Card_Edit_Field bits; 0 means nothing to save.
using Card_Edit_Fields = uint32_t;

constexpr Card_Edit_Fields card_edit_bit(Card_Edit_Field field) {
    return Card_Edit_Fields{1} << static_cast<int32_t>(field);
}
constexpr bool card_edit_has(Card_Edit_Fields fields, Card_Edit_Field field) {
    return (fields & card_edit_bit(field)) != 0;
}

inline constexpr const char* card_source_empty_error = "source term cannot be empty";
inline constexpr const char* card_languages_required_error = "source and target language codes are required";
inline constexpr const char* card_not_found_error = "card was not found";
inline constexpr const char* card_text_required_error = "a translation or definition is required";
inline constexpr const char* card_update_not_applied_error = "card update was not applied";

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// The storage transaction of a word-editor save; the caller holds repository->lock. `edited` carries the
// open card's id and the editor's values (aliases as the editor's lines when Aliases is changed);
// `initial_aliases_text` is the aliases text as it was when the first alias change was made (null when
// unknown: the stored aliases are read instead); `has_audio` says whether the word keeps a recording.
std::string save_card_edit_locked(Repository* repository, const Card& edited, Card_Edit_Fields changed,
                                  const std::string* initial_aliases_text, bool has_audio, int64_t now);
// Takes the lock around save_card_edit_locked, after the checks that need no database. Any thread; the
// Vocabulary page calls it on the UI thread.
std::string save_card_edit(Repository* repository, const Card& edited, Card_Edit_Fields changed,
                           const std::string* initial_aliases_text, bool has_audio, int64_t now);

// Replaces a card's aliases by the edited list inside the caller's transaction. The existing set comes from
// `initial_aliases_text` when given (so aliases another save added meanwhile stay), else from the table.
std::string save_edited_aliases_locked(Repository* repository, int64_t card_id,
                                       std::span<const std::string> edited_aliases,
                                       const std::string* initial_aliases_text, bool* changed);
// Normalized alias -> alias text: each alias trimmed, keyed by normalize_for_match; empty keys skipped; the
// first alias of a key wins.
std::map<std::string, std::string> aliases_by_key(std::span<const std::string> aliases);
// Lines of an aliases text: split at line feeds, one carriage return removed from the end of each line.
std::vector<std::string> alias_lines(std::string_view text);
// keep false: deletes the card's audio link. keep true with a cache key: links the card to that asset with
// the card's voice, locale and rate (nothing when the asset row is gone). The asset itself is never touched.
std::string replace_card_audio_locked(Repository* repository, const Card& card, bool keep, int64_t now,
                                      bool* changed);
