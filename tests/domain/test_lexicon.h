// Builds a lexicon block in memory from (key, value) rows, written independently of the generator so that the
// tests check the block layout too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domain/word_boundaries/word_boundaries.h"

struct Test_Lexicon {
    std::vector<uint8_t> bytes;
    Lexicon lexicon() const { return {bytes.data(), bytes.size()}; }
};

inline uint64_t test_fnv1a(const std::string& key) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return h;
}

// `hash_of` lets a test force collisions.
template <typename Hash = decltype(&test_fnv1a)>
Test_Lexicon make_test_lexicon(std::vector<std::pair<std::string, int16_t>> rows, uint32_t parameter,
                               Hash hash_of = &test_fnv1a) {
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < rows.size(); i++) order.emplace_back(hash_of(rows[i].first), i);
    std::sort(order.begin(), order.end());
    Test_Lexicon out;
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++) out.bytes.push_back(uint8_t(v >> (8 * i)));
    };
    put(rows.size(), 4);
    put(parameter, 4);
    std::string keys;
    for (auto [hash, i] : order) {
        put(hash, 8);
        put(keys.size(), 4);
        put(rows[i].first.size(), 2);
        put(uint16_t(rows[i].second), 2);
        keys += rows[i].first;
    }
    out.bytes.insert(out.bytes.end(), keys.begin(), keys.end());
    return out;
}
