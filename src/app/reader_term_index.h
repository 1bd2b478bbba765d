// The Reader's saved-vocabulary marks: the term index of every ready card and alias, and the saved card id
// of every recognized word of a Document.
//
// The term index is a rune tree per language pair. Each edge is keyed by (parent node, first rune of the
// child's path); a node's label holds the bytes after that rune up to the node, so chains without branches
// take one node. Terms are stored folded (fold_rune_for_match), the form the Reader walks the text in.
//
// Invariants:
//   - The path from a pair's root to a node spells, rune by rune, the normalized text that ends there.
//   - Two edges of one node never start with the same rune.
//   - A node's card id is the smallest id of the cards whose term ends there (0: no term ends there).
//   - Every string of an index (languages, labels) lives in its arena, so the index is freed in one step and
//     moving the record keeps every view valid.
//
// Threads: the index is built on the "Vocabulary underlines" thread from a read-only connection of its own
// (an in-memory database is read through the shared one under its lock), then handed to the Reader pane on
// the UI thread. mark_saved_tokens_for_document runs on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "domain/document.h"

struct Repository;
struct Reader_Term;

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// Holds strings in 64 KiB blocks (a longer string gets a block of its own); views stay valid until freed.
struct Text_Arena {
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t block_used = 0;      // bytes used in the last block
    size_t block_size = 0;      // size of the last block
};

struct Reader_Pair_Key {
    std::string_view source_language;
    std::string_view target_language;
    bool operator==(const Reader_Pair_Key&) const = default;
};

struct Reader_Edge_Key {
    uint64_t node = 0;  // parent node
    int32_t rune = 0;   // first rune of the child's path
    bool operator==(const Reader_Edge_Key&) const = default;
};

struct Reader_Pair_Hash {
    size_t operator()(const Reader_Pair_Key& key) const;
};
struct Reader_Edge_Hash {
    size_t operator()(const Reader_Edge_Key& key) const;
};

struct Reader_Term_Node {
    std::string_view label;  // bytes after the edge rune up to this node; in the arena
    int64_t card_id = 0;     // 0 when no term ends here
};

struct Reader_Word_Index {
    std::unordered_map<Reader_Pair_Key, uint64_t, Reader_Pair_Hash> pairs;  // language pair -> root node
    std::unordered_map<Reader_Edge_Key, uint64_t, Reader_Edge_Hash> edges;  // (node, rune) -> child node
    std::vector<Reader_Term_Node> nodes;
    Text_Arena arena;
};

// One index build. The Reader pane allocates and starts it, then takes `index` or `error` once it has read
// `done` == 1 (set last, with an atomic exchange).
struct Reader_Index_Job {
    Repository* repository = nullptr;
    uint64_t key[2] = {0, 0};  // set and compared by the Reader pane; the thread does not read it
    std::thread thread;        // "Vocabulary underlines"
    std::atomic<int32_t> done{0};
    Reader_Word_Index index;
    std::string error;         // empty on success
};

// ---------------------------------------------------------------------------------------------------------
// The term index
// ---------------------------------------------------------------------------------------------------------

// Allocates a job and starts its "Vocabulary underlines" thread. UI thread; free with free_reader_index_job.
Reader_Index_Job* start_reader_index_job(Repository* repository, uint64_t key0, uint64_t key1);

// The thread procedure: lists the terms (list_reader_terms), builds the index into the job or sets `error`
// ("database is not open" or SQLite's message), then sets `done`.
void load_reader_index(Reader_Index_Job* job);

// Builds an index from listed terms: a card's term is used as stored; an alias is normalized here; empty
// texts are skipped. Any thread.
Reader_Word_Index build_reader_term_index(const std::vector<Reader_Term>& terms);

// Adds one normalized term of a pair's tree (the root's index) with its card id.
void index_reader_term(Reader_Word_Index* index, uint64_t root, std::string_view text, int64_t card_id);

// Root node of a language pair, or -1. Any thread holding the index.
int64_t reader_index_pair_root(const Reader_Word_Index& index, std::string_view source_language,
                               std::string_view target_language);
// Child of `node` whose path starts with `rune` (already folded), or -1.
int64_t reader_index_child(const Reader_Word_Index& index, uint64_t node, char32_t rune);

// Joins and ends the thread when there is one, frees the index and the error, and deletes the job. Null is a
// no-op. UI thread.
void free_reader_index_job(Reader_Index_Job* job);

// Frees the maps, the nodes and the arena and leaves the index empty.
void free_reader_word_index(Reader_Word_Index* index);

// Copies `text` into the arena; the view lives until the arena is freed.
std::string_view text_arena_copy(Text_Arena* arena, std::string_view text);
void free_text_arena(Text_Arena* arena);

// Whether two adjacent runes belong to one matching token: kana, Han and Hangul runes stand alone; letters,
// numbers and the hyphen-minus join each other. Any thread.
bool reader_tokens_join(char32_t a, char32_t b);

// ---------------------------------------------------------------------------------------------------------
// Saved-token marks
// ---------------------------------------------------------------------------------------------------------

// Sets every token's `saved_card_id` to the smallest id of a card (any state) of the token's language pair
// whose normalized text or an alias equals the token's normalized text, else 0. The token's language is the
// detected language of the first unit covering it, else the Document's, else `fallback_source_language`.
// Without a repository or an open database every token gets 0; a failing statement keeps the ids found by
// earlier statements and is not reported. Caller's thread; takes the repository lock per statement.
void mark_saved_tokens_for_document(Repository* repository, Document& document, std::string_view target_language,
                                    std::string_view fallback_source_language);
