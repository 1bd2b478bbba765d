// Document translation with the translation cache: fills the translation of every unit of a Document.
//
// One call groups the units by their translation input (identical texts are sent once), reads the cache for
// every group in one call, sends only the misses to the selected provider (one text at a time, in batches of
// at most 1,000 texts and 50,000 code points, or in one streamed request), applies each result to every unit
// of its group and writes the new translations back to the cache in one call.
//
// Invariants:
//   - Units already translated stay translated when a later request fails or is cancelled; the cache receives
//     nothing from a call that does not succeed.
//   - The Document's `translation_cache_namespace` is replaced only on success, and is then present even when
//     the provider has no cache identity (empty).
//   - A null repository means no cache at all: no read and no write.
//
// Threads: translate_document runs on a scan worker thread. The cancel flag is set by another thread and
// only read here. The preview sink's procedures run on the calling thread, during a streamed request even
// inside the HTTP library's write callback: they get borrowed values and must copy what they hand on.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan_settings.h"
#include "domain/document.h"
#include "providers/providers.h"
#include "storage/translation_cache.h"

struct Repository;

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The per-unit translation input is the cache query: the text as sent (reflowed for whole text), the
// requested source language ("auto" or the manual language), the target language, the segmentation and the
// provider's cache identity.
using Translation_Input = Translation_Cache_Query;

// Receives previews of a streamed translation. Both slots may be empty. The values are borrowed for the
// call only (the Document is being translated; the texts live in the stream's buffers): copy them.
struct Translation_Preview_Sink {
    void* ctx = nullptr;
    // The whole Document as translated so far.
    void (*publish_document)(void* ctx, const Document& document) = nullptr;
    // The partial translation of one group: every unit in `unit_indices` gets `text`.
    void (*queue_rows)(void* ctx, std::span<const int64_t> unit_indices, std::string_view text,
                       std::string_view source_language) = nullptr;
};

// Milliseconds spent by translate_document; each call adds to both counters and never overwrites them.
struct Translation_Timing {
    double provider_ms = 0;  // inside provider calls
    double other_ms = 0;     // the rest of the call's wall time
};

// Units sharing one input text, in order of first appearance; every unit of a group gets the same result.
struct Translation_Group {
    std::string_view text;              // borrowed from the first unit's input
    std::vector<int64_t> unit_indices;  // in unit order
};

// What update_batch_preview needs during one streamed request (lives on translate_document's stack).
struct Batch_Preview_Context {
    Document* document = nullptr;
    std::span<const Translation_Group> groups;
    std::span<const int64_t> batch_groups;  // group index of each item of the request, in request order
    int64_t batch_count = 0;
    void* sink_ctx = nullptr;
    void (*publish_document)(void* ctx, const Document& document) = nullptr;
    void (*queue_rows)(void* ctx, std::span<const int64_t> unit_indices, std::string_view text,
                       std::string_view source_language) = nullptr;
};

// Request limits of a batch without streaming.
inline constexpr int64_t translation_batch_max_texts = 1000;
inline constexpr int64_t translation_batch_max_code_points = 50000;
// The longest Document text that is translated at all.
inline constexpr int64_t translation_max_code_points = 8000;

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// Translates every unit of `document` in place through `provider` (the router table; its selected table is
// used when it has one). `cancel` may be null; `timing` may be null. Returns kind None on success. Scan worker
// thread.
Provider_Error translate_document(Repository* repository, const Translation_Provider& provider,
                                  Document& document, const Scan_Settings& settings,
                                  const std::atomic<int32_t>* cancel, Translation_Timing* timing,
                                  const Translation_Preview_Sink& sink);

// The translation input of one unit: the unit's source text (reflowed by reflow_whole_text for Whole_Text),
// the settings' manual source language in Manual mode else "auto", the settings' target language, the given
// segmentation and provider identity. Any thread.
Translation_Input whole_text_translation_input(const Translation_Unit& unit, const Scan_Settings& settings,
                                               Text_Segmentation segmentation, std::string_view provider_identity);

// The whole-text reflow: single line breaks become one space (none after a blank), blank lines become "\n\n"
// keeping the blanks that open the next paragraph, and trailing breaks (with blanks after them) are dropped.
// Any thread.
std::string reflow_whole_text(std::string_view text);

// The preview procedure of a streamed batch: item `index` of the request has the partial `text`. Whole text:
// the group's units take the text (and a new non-empty language) and the Document is published; otherwise
// the text goes to the sink's rows and the Document is not touched. An index outside the batch is ignored.
void update_batch_preview(void* context, int64_t index, std::string_view text, std::string_view language);

// Writes `result` into `unit`: its translation and detected language. The first non-empty language also
// becomes the Document's language (with the result's score and detected flag) while `*document_language_set`
// is false, which it then becomes.
void apply_translation(Document& document, Translation_Unit& unit, const Translation_Result& result,
                       bool* document_language_set);

// The translations of `units` in order, separated by exactly one "\n" (also around empty translations).
std::string join_translations(std::span<const Translation_Unit> units);

// Marks the Document's translations as made under no known provider identity (namespace absent).
void clear_translation_cache_namespace(Document& document);

void free_translation_result(Translation_Result* result);
void free_translation_results(std::vector<Translation_Result>* results);
