// The cache of hyphen clean-up decisions: one row per batch of candidates, keyed by the SHA-256 of the
// provider's hyphenation identity and the candidates, holding one "1" (join) or "0" (keep) per candidate.
// The table keeps only its 4,096 newest rows (trigger).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Repository;

// One candidate of a batch as the key sees it: the text before the hyphen and the text after the line break.
// Views; the caller owns the text.
struct Hyphenation_Key_Candidate {
    std::string_view left;
    std::string_view right;
};

// SHA-256, as 64 lower-case hexadecimal digits, of "%d:%s" (identity length, identity) followed by
// "%d:%s%d:%s" (left length, left, right length, right) per candidate in order. Any thread.
std::string hyphenation_cache_key(std::string_view identity, std::span<const Hyphenation_Key_Candidate> candidates);

// Looks the batch up. A found row must hold exactly `candidate_count` characters, each "0" or "1";
// otherwise "Invalid cached hyphen cleanup decision count" or "Invalid cached hyphen cleanup decision".
// Returns an error text ("database is not open" without a connection); *found tells a hit, *decisions gets
// one bool per candidate (true = join). Takes the repository lock; runs outside any transaction. Any thread.
std::string get_cached_hyphenation(Repository* repository, std::string_view key, size_t candidate_count,
                                   std::vector<bool>* decisions, bool* found);

// Stores the decisions best effort (the busy timeout suspended, an existing key keeps its first decisions);
// every failure is ignored. Takes the repository lock. Any thread.
void put_cached_hyphenation(Repository* repository, std::string_view key, const std::vector<bool>& decisions);
