// The Reader's word entry: the word under study in the definition popup, with its context, its edits and its
// dictionary entry. The dictionary thread fills one per lookup, the popup edits one, and a vocabulary save
// carries a prepared copy to the speech thread. Plain value record: it owns all its strings; copies made with
// clone_reader_definition belong to whoever receives them (any thread).
#pragma once

#include <cstdint>
#include <string>

#include "app/app.h"
#include "domain/dictionary_result.h"

struct Reader_Definition {
    int64_t document_id = 0;      // the Document the selection belongs to
    int64_t unit_index = 0;       // the Translation_Unit in that Document
    int64_t selection_start = 0;  // UTF-8 byte offsets of the word in the unit's source text
    int64_t selection_end = 0;
    std::string selected_text;    // the word, byte for byte as in the unit's source text
    std::string normalized_text;  // normalize_for_match of selected_text; never empty in a built definition
    std::string source_language;  // the unit's language, else the Document's, else the manual source setting
    std::string source_language_code;  // the code the user confirms or types in the popup
    std::string target_language;  // the target language setting when the definition was built
    std::string source_context;   // the unit's whole source text
    std::string translated_context;  // the unit's translation
    std::string translation;      // primary translation of the word
    Dictionary_Result dictionary; // the entry shown and saved
    std::string definition;       // the user's own notes
    Dictionary_Service_Provider provider = Dictionary_Service_Provider::Azure;         // provider asked
    Dictionary_Service_Provider result_provider = Dictionary_Service_Provider::Azure;  // provider of `dictionary`
    bool dictionary_changed = false;  // `dictionary` differs from the stored one and is written on save
    int64_t card_id = 0;              // the saved card the word matched; 0 when none
    bool saved = false;               // matched a complete saved card; translation, definition, dictionary from it
    bool saved_audio = false;         // that card has saved pronunciation audio
    bool definition_edited = false;   // the user changed `definition` since the entry was opened
};

// Deep copy. Any thread.
Reader_Definition clone_reader_definition(const Reader_Definition& definition);
// Frees every string and the dictionary entry and zeroes the record; a null pointer is ignored.
void free_reader_definition(Reader_Definition* definition);

// The selection the entry names.
inline Speech_Selection reader_definition_selection(const Reader_Definition& definition) {
    return {definition.document_id, definition.unit_index, definition.selection_start, definition.selection_end};
}
