// The Reader term index and the saved-token marks (see reader_term_index.h for the rules).
#include "app/reader_term_index.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "domain/base/handover.h"
#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "domain/normalize.h"
#include "domain/unicode_properties.h"
#include "storage/cards.h"

// ---------------------------------------------------------------------------------------------------------
// Arena and hashes
// ---------------------------------------------------------------------------------------------------------

static constexpr size_t arena_block_bytes = 64 * 1024;

// Views returned earlier stay valid as the arena grows: the vector may move its pointers, but the
// character blocks they point to stay put.
std::string_view text_arena_copy(Text_Arena* arena, std::string_view text) {
    if (text.empty()) return {};
    // A text is never split over two blocks. With 60,000 of 65,536 bytes used, a text of 6,000
    // bytes starts a new block and the last 5,536 bytes of the old one stay unused.
    if (arena->blocks.empty() || arena->block_size - arena->block_used < text.size()) {
        // A text longer than the usual block gets a block of exactly its own size.
        size_t size = std::max(arena_block_bytes, text.size());
        arena->blocks.push_back(std::make_unique<char[]>(size));
        arena->block_size = size;
        arena->block_used = 0;
    }
    char* at = arena->blocks.back().get() + arena->block_used;
    std::memcpy(at, text.data(), text.size());
    arena->block_used += text.size();
    return std::string_view(at, text.size());
}

// Ends the life of every view the arena handed out, so whatever holds such views must be dropped
// first.
void free_text_arena(Text_Arena* arena) { *arena = Text_Arena{}; }

// The FNV-1a step over bytes. The starting hash is a parameter so that several strings can be
// chained into one value.
static uint64_t fnv1a(std::string_view text, uint64_t hash) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The finishing steps of SplitMix64, which spread small consecutive inputs over all 64 bits. Zero
// maps to zero, so callers add an offset where zero is a likely input.
static uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

size_t Reader_Pair_Hash::operator()(const Reader_Pair_Key& key) const {
    // The first string's hash seeds the second's.
    return size_t(fnv1a(key.target_language, fnv1a(key.source_language, 0xcbf29ce484222325ull)));
}

size_t Reader_Edge_Hash::operator()(const Reader_Edge_Key& key) const {
    // The rune is mixed before it meets the node number. A plain exclusive-or of the two would
    // make node 1 with rune 2 collide with node 2 with rune 1.
    return size_t(mix64(key.node ^ mix64(uint64_t(uint32_t(key.rune)) + 0x9e3779b97f4a7c15ull)));
}

// ---------------------------------------------------------------------------------------------------------
// Building the index
// ---------------------------------------------------------------------------------------------------------

// Byte length of the common prefix of `a` and `b`, compared rune by rune.
static size_t common_rune_prefix(std::string_view a, std::string_view b) {
    size_t at = 0;
    while (at < a.size() && at < b.size()) {
        char32_t ra = 0;
        char32_t rb = 0;
        size_t na = utf8_decode(a, at, &ra);
        size_t nb = utf8_decode(b, at, &rb);
        // The bytes are compared as well as the runes, so two different byte sequences that decode
        // to the same rune do not match. The result always falls on a rune boundary: "cafe" and
        // "café" share 3 bytes.
        if (na != nb || ra != rb || a.substr(at, na) != b.substr(at, nb)) break;
        at += na;
    }
    return at;
}

// Inserts into a compressed trie. An edge is keyed by a term's next rune, and the child's label
// holds the runes after it. Adding "cat" makes a child under 'c' labelled "at"; adding "car"
// splits that into a middle node "a" with children under 't' and 'r'. Labels are views into
// `text`, which must live as long as the index.
void index_reader_term(Reader_Word_Index* index, uint64_t root, std::string_view text, int64_t card_id) {
    uint64_t node = root;
    std::string_view rest = text;
    while (!rest.empty()) {
        char32_t rune = 0;
        size_t rune_length = utf8_decode(rest, 0, &rune);
        std::string_view after = rest.substr(rune_length);
        Reader_Edge_Key key{node, int32_t(rune)};
        auto edge = index->edges.find(key);
        if (edge == index->edges.end()) {
            // No term so far continues with this rune, so one new leaf takes the entire remainder
            // as its label and the work is done.
            index->nodes.push_back(Reader_Term_Node{after, card_id});
            index->edges.emplace(key, uint64_t(index->nodes.size() - 1));
            return;
        }
        uint64_t child = edge->second;
        // The view is copied out rather than referenced, because adding the middle node below may
        // reallocate `nodes`.
        std::string_view label = index->nodes[child].label;
        size_t k = common_rune_prefix(label, after);
        // The whole label matched, so the walk goes down to the child with what is left. An empty
        // label always matches this way.
        if (k == label.size()) {
            node = child;
            rest = after.substr(k);
            continue;
        }
        // Split the child's label at k: a new middle node takes the shared part.
        index->nodes.push_back(Reader_Term_Node{label.substr(0, k), 0});
        uint64_t middle = index->nodes.size() - 1;
        // The parent edge is redirected before the next insertion, because that insertion may
        // rehash the map and invalidate this iterator.
        edge->second = middle;
        char32_t split_rune = 0;
        size_t split_length = utf8_decode(label, k, &split_rune);
        index->edges.emplace(Reader_Edge_Key{middle, int32_t(split_rune)}, child);
        // The rune at the split point now lives in the edge key, so the label resumes after it.
        // For "at" split at 1, the old child keeps an empty label and its card id.
        index->nodes[child].label = label.substr(k + split_length);
        node = middle;
        rest = after.substr(k);
    }
    // Reached when the term ends exactly on an existing node, such as "ca" after "cat" and "car".
    // The smallest non-zero id wins, whatever the order of insertion: 12 followed by 7 leaves 7,
    // and a later 0 changes nothing.
    int64_t& ends_here = index->nodes[node].card_id;
    if (ends_here == 0 || (card_id != 0 && card_id < ends_here)) ends_here = card_id;
}

Reader_Word_Index build_reader_term_index(const std::vector<Reader_Term>& terms) {
    Reader_Word_Index index;
    for (const Reader_Term& term : terms) {
        // Aliases are normalized here, while other terms are taken as they are stored. Both go
        // into the arena because the node labels will point at these bytes.
        std::string_view text = term.alias ? text_arena_copy(&index.arena, normalize_for_match(term.term))
                                           : text_arena_copy(&index.arena, term.term);
        if (text.empty()) continue;
        // The lookup borrows the term's own strings. They are copied into the arena only when the
        // pair is new, since the map key must outlive `terms`.
        auto pair = index.pairs.find(Reader_Pair_Key{term.source_language, term.target_language});
        if (pair == index.pairs.end()) {
            Reader_Pair_Key key{text_arena_copy(&index.arena, term.source_language),
                                text_arena_copy(&index.arena, term.target_language)};
            // Each language pair has its own root with an empty label, so equal words in different
            // pairs never share nodes.
            index.nodes.push_back(Reader_Term_Node{});
            pair = index.pairs.emplace(key, uint64_t(index.nodes.size() - 1)).first;
        }
        index_reader_term(&index, pair->second, text, term.card_id);
    }
    return index;
}

int64_t reader_index_pair_root(const Reader_Word_Index& index, std::string_view source_language,
                               std::string_view target_language) {
    auto found = index.pairs.find(Reader_Pair_Key{source_language, target_language});
    // Missing is -1 rather than 0, because 0 is a real node: the root of the first pair added.
    return found == index.pairs.end() ? -1 : int64_t(found->second);
}

int64_t reader_index_child(const Reader_Word_Index& index, uint64_t node, char32_t rune) {
    // Matches only the edge's rune. The child's label still has to be compared with the text that
    // follows before the child counts as reached.
    auto found = index.edges.find(Reader_Edge_Key{node, int32_t(rune)});
    return found == index.edges.end() ? -1 : int64_t(found->second);
}

void free_reader_word_index(Reader_Word_Index* index) {
    if (index == nullptr) return;
    // The maps and nodes go before the arena, because their keys and labels are views into its
    // blocks.
    index->pairs = {};
    index->edges = {};
    index->nodes = {};
    free_text_arena(&index->arena);
}

// ---------------------------------------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------------------------------------

void load_reader_index(Reader_Index_Job* job) {
    std::vector<Reader_Term> terms;
    std::string error = list_reader_terms(job->repository, &terms);
    if (error.empty()) {
        job->index = build_reader_term_index(terms);
    } else {
        job->error = std::move(error);
    }
    free_reader_terms(&terms);
    // Raised last, when either the index or the error is in place, so a thread that sees the flag
    // finds a finished result.
    done_flag_raise(&job->done);
}

Reader_Index_Job* start_reader_index_job(Repository* repository, uint64_t key0, uint64_t key1) {
    auto* job = new Reader_Index_Job;
    job->repository = repository;
    job->key[0] = key0;
    job->key[1] = key1;
    // The repository and keys are set before the thread starts, since it may run at once. The
    // thread's work must not touch `job->thread`, which is still being assigned here.
    job->thread = start_named_thread("Vocabulary underlines", [job] { load_reader_index(job); });
    return job;
}

void free_reader_index_job(Reader_Index_Job* job) {
    if (job == nullptr) return;
    // Waits for a load that is still running, because the thread writes into the job until it
    // ends. The call can therefore block for as long as the query takes.
    if (job->thread.joinable()) job->thread.join();
    free_reader_word_index(&job->index);
    delete job;
}

// ---------------------------------------------------------------------------------------------------------
// Token joins
// ---------------------------------------------------------------------------------------------------------

static bool stands_alone(char32_t r) {
    return (r >= 0x3040 && r <= 0x30FF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) ||
           (r >= 0xAC00 && r <= 0xD7AF) || (r >= 0xF900 && r <= 0xFAFF);
}

static bool is_number(char32_t r) {
    // Below 0x100 only the ASCII digits and the superscripts ², ³ and ¹ count. The fractions
    // U+00BC to U+00BE do not.
    if (r < 0x100) return (r >= '0' && r <= '9') || r == 0xB2 || r == 0xB3 || r == 0xB9;
    if (r > 0x10FFFF) return false;
    utf8proc_category_t category = utf8proc_category(utf8proc_int32_t(r));
    return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL ||
           category == UTF8PROC_CATEGORY_NO;
}

static bool joins(char32_t r) { return r == U'-' || is_number(r) || rune_is_letter(r); }

bool reader_tokens_join(char32_t a, char32_t b) {
    // One such rune on either side is enough to refuse. So 'n' and 't' join, as do '-' and '5',
    // but '東' and 'a' do not, nor do 'a' and '.'.
    if (stands_alone(a) || stands_alone(b)) return false;
    return joins(a) && joins(b);
}

// ---------------------------------------------------------------------------------------------------------
// Saved-token marks
// ---------------------------------------------------------------------------------------------------------

namespace {

// Names a token by position, so the ids found later can be written back to the right place in the
// document.
struct Token_Ref {
    size_t line = 0;
    size_t token = 0;
};

struct Language_Group {
    std::string_view language;
    std::vector<Token_Ref> tokens;  // in document order
};

// The byte range a unit covers on line `i` of `line_length` bytes (the unit spans that line).
void unit_range_on_line(const Translation_Unit& unit, int64_t i, int64_t line_length, int64_t* start,
                        int64_t* end) {
    *start = i == unit.first_line ? std::clamp<int64_t>(unit.start, 0, line_length) : 0;
    *end = i == unit.last_line && unit.end >= 1 ? std::clamp<int64_t>(unit.end, *start, line_length) : line_length;
}

// The language a token is looked up under: its first covering unit's, else the Document's, else the fallback.
std::string_view token_language(const Document& document, std::span<const size_t> line_units, int64_t line,
                                const Document_Token& token, std::string_view fallback) {
    int64_t line_length = int64_t(document.lines[size_t(line)].text.size());
    for (size_t u : line_units) {
        const Translation_Unit& unit = document.units[u];
        int64_t start = 0;
        int64_t end = 0;
        unit_range_on_line(unit, line, line_length, &start, &end);
        // Both ranges are half-open, so touching is not overlapping: a token at 5..9 is not
        // covered by a unit at 9..20.
        if (token.start < end && token.end > start) {
            if (!unit.detected_language.empty()) return unit.detected_language;
            // Only the first covering unit is asked. If it has no language, the Document's is
            // used, even when a later unit on the line has one.
            break;
        }
    }
    if (!document.detected_language.empty()) return document.detected_language;
    return fallback;
}

// Largest number of texts in one lookup statement (with the two languages, 999 parameters).
constexpr size_t saved_token_run = 997;

}  // namespace

void mark_saved_tokens_for_document(Repository* repository, Document& document, std::string_view target_language,
                                    std::string_view fallback_source_language) {
    // Old marks are cleared before the repository is checked, so a call without one leaves the
    // document unmarked rather than stale.
    for (Document_Line& line : document.lines) {
        for (Document_Token& token : line.tokens) token.saved_card_id = 0;
    }
    if (repository == nullptr) return;

    std::vector<Language_Group> groups;
    std::vector<size_t> line_units;
    for (size_t i = 0; i < document.lines.size(); ++i) {
        line_units.clear();
        for (size_t u = 0; u < document.units.size(); ++u) {
            const Translation_Unit& unit = document.units[u];
            // Units are collected in index order, which is what makes the first covering unit in
            // token_language well defined.
            if (unit.first_line <= int64_t(i) && unit.last_line >= int64_t(i)) line_units.push_back(u);
        }
        const std::vector<Document_Token>& tokens = document.lines[i].tokens;
        for (size_t t = 0; t < tokens.size(); ++t) {
            if (tokens[t].normalized.empty()) continue;
            std::string_view language =
                token_language(document, line_units, int64_t(i), tokens[t], fallback_source_language);
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const Language_Group& g) { return g.language == language; });
            // The iterator is taken again from insert, because growing the vector invalidates the
            // old one.
            if (group == groups.end()) group = groups.insert(groups.end(), Language_Group{language, {}});
            group->tokens.push_back(Token_Ref{i, t});
        }
    }

    // Ids are gathered first and written at the end: a language borrowed from a unit stays valid meanwhile.
    std::vector<std::vector<int64_t>> found_ids(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        const Language_Group& group = groups[g];
        std::vector<std::string> normalized;
        normalized.reserve(group.tokens.size());
        std::vector<std::string> distinct;
        // Its keys are views into `normalized`, so that vector must be complete before the first
        // entry and stay unchanged afterwards.
        std::unordered_map<std::string_view, bool> seen;
        for (const Token_Ref& ref : group.tokens) {
            normalized.push_back(normalize_for_match(document.lines[ref.line].tokens[ref.token].text));
        }
        // Each word is asked for once however often it occurs, while `normalized` keeps one entry
        // per token so that ids can be matched back.
        for (const std::string& text : normalized) {
            if (!text.empty() && seen.emplace(text, true).second) distinct.push_back(text);
        }
        std::unordered_map<std::string, int64_t> ids;
        // With 2,000 distinct words the runs hold 997, 997 and 6.
        for (size_t start = 0; start < distinct.size(); start += saved_token_run) {
            size_t count = std::min(saved_token_run, distinct.size() - start);
            std::unordered_map<std::string, int64_t> run_ids;
            std::string error = resolve_saved_card_ids(repository, group.language, target_language,
                                                       std::span<const std::string>(distinct.data() + start, count),
                                                       &run_ids);
            if (!error.empty()) break;  // earlier runs keep their ids; nothing is reported
            ids.merge(run_ids);
        }
        found_ids[g].reserve(group.tokens.size());
        for (const std::string& text : normalized) {
            auto found = ids.find(text);
            // Pushed once per token, zeros included, so position k here belongs to token k of the
            // group. The final loop depends on that.
            found_ids[g].push_back(found == ids.end() ? 0 : found->second);
        }
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        for (size_t k = 0; k < groups[g].tokens.size(); ++k) {
            const Token_Ref& ref = groups[g].tokens[k];
            document.lines[ref.line].tokens[ref.token].saved_card_id = found_ids[g][k];
        }
    }
}
