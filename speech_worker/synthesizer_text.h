// Text handling shared by the synthesizer layers (not by the worker above them): reading the one SSML shape
// the worker writes, the layer's word tokens, and turning a synthesizer's raw word events into the boundary
// events a speech service reports: a word boundary where the synthesizer reported a word, at the time it
// reported it, and punctuation boundaries at their places in the text. Where the synthesizer spoke several words
// as one, and its own output says so, they get one boundary together; words it gave no time for get none, and
// the worker's timings then refuse the text rather than guess.
//
// Pure procedures on plain data; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One spoken code point with where its (possibly escaped) form lies in the SSML, in all three units.
struct Layer_Code_Point {
    uint32_t code_point;
    uint64_t ssml_start[3];   // bytes, UTF-16 units, code points from the first character of the SSML
    uint64_t ssml_end[3];
};

struct Layer_Ssml {
    std::string locale;              // xml:lang of the speak element, unescaped
    std::string voice;               // voice name, unescaped
    int rate_percent = 0;            // the prosody rate
    std::string spoken;              // the body, unescaped: what the synthesizer reads (UTF-8)
    std::vector<Layer_Code_Point> points;
    std::string ssml;                // the document itself, for event texts
};

// Reads the worker's fixed SSML shape (speak, voice, optional lang, prosody, escaped body). False for any
// other shape, markup inside the body, an unknown entity or invalid UTF-8.
bool parse_layer_ssml(std::string_view ssml, Layer_Ssml* out);

// Word tokens over code points: runs of letters, digits and marks, joined across one of . , : / ' - U+2019
// standing between two of them. Each token is [first, end) in code-point indices.
struct Layer_Token {
    size_t first, end;
};
std::vector<Layer_Token> layer_word_tokens(const std::vector<Layer_Code_Point>& points);

// The spoken text as espeak-ng is to read it, with every code point where it is (espeak-ng's events count code
// points). espeak-ng reads some word groups as one word and reports one word event for the whole group:
// phrases of its dictionaries ("of the", "in the", "this one") and chains of dotted letters across a space
// ("U.S. e.g."); and a clause of more than about 600 bytes is cut by espeak-ng itself, which then drops words
// after the cut, events and sound alike. So the spaces change: a space between two word characters becomes
// U+00A0, which espeak-ng reads as a space yet never matches a phrase across; a space between two dotted-letter
// abbreviations, and the first space after `espeak_clause_bytes` bytes without a clause mark, become a line
// break, which ends a clause once espeak-ng's line length is set above any line of the text.
constexpr size_t espeak_clause_bytes = 300;
std::string espeak_input_text(const std::vector<Layer_Code_Point>& points);

// A synthesizer's word event: position and length in spoken code points (0-based), time in samples.
struct Raw_Word_Event {
    int64_t position;
    int64_t length;
    uint64_t sample;
};

struct Raw_Sentence_Event {
    int64_t position;
    uint64_t sample;
};

// One phoneme the synthesizer spoke: its name without stress marks, the sample where it starts, and how many
// word events had arrived before it (a phoneme can start at the very sample of the next word's event).
struct Raw_Phoneme_Event {
    uint64_t sample;
    std::string name;
    size_t words_before;
};

// A boundary as the layer reports it; offsets are in SSML units of `offset_kind` (0 bytes, 1 UTF-16 units,
// 2 code points).
struct Planned_Boundary {
    int type;                // synth_boundary_word, _punctuation or _sentence
    uint64_t audio_offset;   // 100-ns ticks
    uint64_t duration;       // 100-ns ticks, whole milliseconds
    uint32_t text_offset;
    uint32_t word_length;
    std::string text;        // the SSML slice
};

struct Boundary_Plan_Input {
    const Layer_Ssml* ssml;
    std::vector<Raw_Word_Event> words;          // in arrival order
    std::vector<Raw_Sentence_Event> sentences;
    std::vector<uint64_t> clause_ends;          // samples where a clause ends, ascending
    std::vector<Raw_Phoneme_Event> phonemes;    // in arrival order; empty when the synthesizer gives none
    // The phoneme names, without stress marks and pauses, that the synthesizer gives one word spoken alone;
    // empty when it cannot tell. Unset: words without an event of their own are never joined to others.
    std::function<std::vector<std::string>(const std::string& word)> word_phonemes;
    uint64_t total_samples = 0;
    uint32_t sample_rate = 22050;
    int offset_kind = 2;
};

// Words in text order with sentence and punctuation boundaries among them. Each event goes to the token
// holding its position (or the next token: espeak places a quoted word at its quote); the first event of a
// token times it from the token's start, later events inside it split it; an event pointing back to a token
// already timed is dropped. An event that starts at a token and whose reported range reaches into the tokens
// after it ("ジョン・スミス", one word to espeak) times them all as one. A token without events of its own is
// joined only where the phonemes confirm it: the phonemes spoken between the timed words around it must be,
// clause by clause, the word before's own followed by this token's, or exactly this token's (with the words
// after it in its clause, when it starts a clause whose later word is timed, or alone, when no word of its
// clause has an event); the joined range then starts at the time of its first phoneme. Any other token without
// an event gets no boundary. A word lasts until the next timed word starts or its clause ends. Punctuation that
// must be timed gets a zero-length boundary where the word before it ended.
std::vector<Planned_Boundary> plan_boundaries(const Boundary_Plan_Input& input);
