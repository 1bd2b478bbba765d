// Whether a shown translation still belongs to the source text now in an editor.
//
// The views ask while they draw, every frame; the memo makes a repeated question with unchanged strings cost
// two byte comparisons, and only a changed text runs the typed-text check again. Each place that asks keeps
// its own memo (the Reader and the History editor). UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/document.h"

// The last question and its answer.
struct Translation_Freshness {
    std::string last_input;              // the editor text of the last question
    std::string last_translated_source;  // the translated source of the last question
    bool valid = false;                  // the two strings and the answer belong together
    bool answer = false;
};

// Which page asks; only the Reader and the History editor compare anything.
enum class Freshness_Page : int32_t { Other = 0, Reader = 1, History_Editor = 2 };

// What the stale test reads of the UI state, named explicitly so the rule does not depend on the views.
struct Translation_Stale_Inputs {
    Freshness_Page page = Freshness_Page::Other;
    std::string_view editor_text;  // the Reader's input text, or the History editor's source text
    // Reader only: the normalised text of its last translation and the Document it was made for.
    bool has_remembered_source = false;
    int64_t remembered_document_id = 0;
    std::string_view remembered_source;
    Translation_Freshness* memo = nullptr;  // the asking page's memo; required for the Reader and History
};

// True when `current_text`, after the typed-text check (normalize_text_input), equals `translated_source`
// byte for byte; text the check refuses never matches. Answers a repeated question from the memo.
bool translation_source_matches(std::string_view current_text, std::string_view translated_source,
                                Translation_Freshness* memo);

// True when the Document's translation no longer matches the editor of the asking page. A Document with an
// empty text is never stale; pages other than the Reader and the History editor never are.
bool translation_is_stale(const Translation_Stale_Inputs& inputs, const Document& document);

void free_translation_freshness(Translation_Freshness* memo);
