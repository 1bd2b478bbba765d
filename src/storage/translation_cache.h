// The translation cache: every translated segment by a plain-text key of its provider, segmentation,
// languages and text. Lookups never write: the use time of each hit is remembered in the repository's access
// map and written back later in one short transaction that never waits for another connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"

struct Repository;

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// One segment to look up, built by the caller.
struct Translation_Cache_Query {
    std::string text;             // the segment's source text exactly as it will be sent
    std::string source_language;  // requested source language ("auto" when the service detects it)
    std::string target_language;
    Text_Segmentation segmentation = Text_Segmentation::Sentence;
    std::string cache_identity;   // the provider's cache identity (empty for Azure Translator)
};

// One translation to store.
struct Translation_Cache_Entry {
    Translation_Cache_Query query;
    std::string source_language;  // the language the service reported or was given (stored in the row)
    std::string translated_text;
};

// One lookup result, in query order. A miss has found false and empty strings.
struct Translation_Cache_Result {
    std::string translated_text;
    std::string source_language;  // the stored row's source_language
    bool found = false;
};

// The access map never holds more key bytes than this; further new keys are not remembered.
inline constexpr int64_t translation_cache_access_byte_limit = 524288;

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// The key: "provider:<identity>|" when the identity is not empty, then "seg:newline|" or "seg:whole-text|"
// (nothing for Sentence), then source language, "|", target language, "|", text. Not hashed, not escaped.
// Any thread.
std::string translation_cache_key_for_segmentation(std::string_view text, std::string_view source_language,
                                                   std::string_view target_language,
                                                   Text_Segmentation segmentation,
                                                   std::string_view cache_identity);

// Looks every query up in batches of at most 998 keys inside one deferred read transaction and remembers the
// use time of each hit. Returns an error text; *results gets one entry per query in query order (all misses
// on error; empty on a failed batch or commit). Takes the repository lock. Any thread.
std::string get_cached_translations(Repository* repository, std::span<const Translation_Cache_Query> queries,
                                    int64_t now_ms, std::vector<Translation_Cache_Result>* results);

// Stores the entries in one immediate transaction (an existing row keeps its created_at). Returns an error
// text; empty with no entries, without touching the database. Takes the repository lock. Any thread.
std::string put_cached_translations(Repository* repository, std::span<const Translation_Cache_Entry> entries,
                                    int64_t now_ms);

void free_translation_cache_results(std::vector<Translation_Cache_Result>* results);

// Writes the remembered use times (only forward) in one transaction with the busy timeout suspended; on any
// failure the map is kept for the next flush. Caller holds the repository lock. Scan threads after each
// request, and close.
void flush_translation_cache_access_locked(Repository* repository);

// Forgets every remembered use time. Caller holds the repository lock.
void clear_translation_cache_access_locked(Repository* repository);

// Remembers one hit: the later of the stored and the new time, or a new key when it fits under the byte
// limit. Caller holds the repository lock.
void remember_translation_cache_access_locked(Repository* repository, const std::string& key, int64_t now_ms);
