// The synthesizer layers' text side: SSML shape, word tokens and boundary planning (see synthesizer_text.h).
//
// Boundary planning exists because a real synthesizer's word events are loose: positions drift on numbers and
// dates, quoted words come with length 0 at their quote, an event can point backwards, a whole phrase can come
// as one event repeated many times, and punctuation gets no event at all. The plan places each reported word
// on the text's tokens with the time the synthesizer gave it and invents nothing: a word without an event has
// no boundary, a word reported out of time order keeps its time, and the worker's timings refuse both.
#include "speech_worker/synthesizer_text.h"

#include <algorithm>

#include <utf8proc.h>

#include "speech_worker/speech_worker.h"
#include "speech_worker/synthesizer.h"

// ---- SSML shape ---------------------------------------------------------------------------------------------

namespace {

struct Ssml_Reader {
    std::string_view ssml;
    size_t at = 0;

    bool literal(std::string_view text) {
        if (ssml.substr(at, text.size()) != text) return false;
        at += text.size();
        return true;
    }
    // An attribute value up to the closing quote, unescaped.
    bool attribute(std::string* value) {
        size_t end = ssml.find('"', at);
        if (end == std::string_view::npos) return false;
        std::string_view raw = ssml.substr(at, end - at);
        if (raw.find('<') != std::string_view::npos) return false;
        at = end + 1;
        value->clear();
        for (size_t i = 0; i < raw.size();) {
            if (raw[i] != '&') {
                *value += raw[i++];
                continue;
            }
            static const std::pair<std::string_view, char> entities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool known = false;
            for (const auto& [entity, character] : entities) {
                if (raw.substr(i, entity.size()) == entity) {
                    *value += character;
                    i += entity.size();
                    known = true;
                    break;
                }
            }
            if (!known) return false;
        }
        return true;
    }
};

// Decodes one UTF-8 code point strictly; 0 on failure.
size_t decode_one(std::string_view text, size_t at, uint32_t* code_point) {
    utf8proc_int32_t value = 0;
    utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                               static_cast<utf8proc_ssize_t>(text.size() - at), &value);
    if (length <= 0) return 0;
    *code_point = static_cast<uint32_t>(value);
    return static_cast<size_t>(length);
}

void advance(uint64_t counters[3], uint32_t code_point, size_t bytes) {
    counters[0] += bytes;
    counters[1] += code_point > 0xFFFF ? 2 : 1;
    counters[2] += 1;
}

}  // namespace

bool parse_layer_ssml(std::string_view ssml, Layer_Ssml* out) {
    Layer_Ssml result;
    Ssml_Reader reader{ssml};
    std::string lang_locale;
    if (!reader.literal("<speak version=\"1.0\" xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"") ||
        !reader.attribute(&result.locale) || !reader.literal("><voice name=\"") || !reader.attribute(&result.voice) ||
        !reader.literal(">"))
        return false;
    bool has_lang = reader.literal("<lang xml:lang=\"");
    if (has_lang && (!reader.attribute(&lang_locale) || !reader.literal(">"))) return false;
    std::string rate;
    if (!reader.literal("<prosody rate=\"") || !reader.attribute(&rate) || !reader.literal(">")) return false;
    if (rate.size() < 3 || (rate[0] != '+' && rate[0] != '-') || rate.back() != '%' || rate.size() > 6) return false;
    int value = 0;
    for (size_t i = 1; i + 1 < rate.size(); i++) {
        if (rate[i] < '0' || rate[i] > '9') return false;
        value = value * 10 + (rate[i] - '0');
    }
    result.rate_percent = rate[0] == '-' ? -value : value;

    std::string suffix = has_lang ? "</prosody></lang></voice></speak>" : "</prosody></voice></speak>";
    if (ssml.size() < reader.at + suffix.size() || ssml.substr(ssml.size() - suffix.size()) != suffix) return false;
    std::string_view body = ssml.substr(reader.at, ssml.size() - suffix.size() - reader.at);
    if (body.find('<') != std::string_view::npos || body.find('>') != std::string_view::npos) return false;

    uint64_t counters[3] = {0, 0, 0};
    for (size_t i = 0; i < reader.at;) {
        uint32_t code_point;
        size_t length = decode_one(ssml, i, &code_point);
        if (!length) return false;
        advance(counters, code_point, length);
        i += length;
    }
    for (size_t i = 0; i < body.size();) {
        Layer_Code_Point point{};
        for (int kind = 0; kind < 3; kind++) point.ssml_start[kind] = counters[kind];
        size_t length;
        if (body[i] == '&') {
            size_t semicolon = body.find(';', i);
            if (semicolon == std::string_view::npos) return false;
            std::string decoded;
            std::string quoted = std::string(body.substr(i, semicolon + 1 - i)) + "\"";
            Ssml_Reader one{quoted};
            if (!one.attribute(&decoded) || decoded.size() != 1) return false;
            point.code_point = static_cast<uint8_t>(decoded[0]);
            length = semicolon + 1 - i;
            for (size_t k = 0; k < length; k++) advance(counters, body[i + k], 1);
            result.spoken += decoded;
        } else {
            length = decode_one(body, i, &point.code_point);
            if (!length) return false;
            advance(counters, point.code_point, length);
            result.spoken.append(body.substr(i, length));
        }
        for (int kind = 0; kind < 3; kind++) point.ssml_end[kind] = counters[kind];
        result.points.push_back(point);
        i += length;
    }
    result.ssml = std::string(ssml);
    *out = std::move(result);
    return true;
}

// ---- Word tokens --------------------------------------------------------------------------------------------

static bool is_token_code_point(uint32_t code_point) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

static bool is_token_joiner(uint32_t code_point) {
    switch (code_point) {
    case '.': case ',': case ':': case '/': case '\'': case '-': case 0x2019: return true;
    default: return false;
    }
}

std::vector<Layer_Token> layer_word_tokens(const std::vector<Layer_Code_Point>& points) {
    std::vector<Layer_Token> tokens;
    size_t i = 0;
    while (i < points.size()) {
        if (!is_token_code_point(points[i].code_point)) {
            i++;
            continue;
        }
        size_t first = i;
        for (;;) {
            while (i < points.size() && is_token_code_point(points[i].code_point)) i++;
            if (i + 1 < points.size() && is_token_joiner(points[i].code_point) &&
                is_token_code_point(points[i + 1].code_point)) {
                i++;
                continue;
            }
            break;
        }
        tokens.push_back({first, i});
    }
    return tokens;
}

std::string espeak_input_text(const std::vector<Layer_Code_Point>& points) {
    auto at = [&](size_t i, ptrdiff_t delta) -> uint32_t {
        ptrdiff_t k = static_cast<ptrdiff_t>(i) + delta;
        return k < 0 || static_cast<size_t>(k) >= points.size() ? 0 : points[static_cast<size_t>(k)].code_point;
    };
    auto letter = [](uint32_t c) { return c != 0 && is_token_code_point(c); };
    // Where espeak-ng ends a clause: after , ; : ! ? before a blank, after a full stop before a blank and a
    // character that is not a small letter ("Dr. jones" goes on), at a line break and at CJK punctuation.
    auto ends_clause = [&](size_t i, uint32_t c) {
        bool blank_after = at(i, 1) == ' ' || at(i, 1) == '\n' || at(i, 1) == 0;
        switch (c) {
        case ',': case ';': case ':': case '!': case '?': return blank_after;
        case '.':
            return blank_after && utf8proc_category(static_cast<utf8proc_int32_t>(at(i, 2))) != UTF8PROC_CATEGORY_LL;
        case '\n': case 0x3001: case 0x3002: case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
            return true;
        default: return false;
        }
    };
    std::string text;
    size_t clause_bytes = 0;
    for (size_t i = 0; i < points.size(); i++) {
        uint32_t c = points[i].code_point;
        if (c == ' ') {
            // "x.y." or "x.y.," before the space and "z." after it: two abbreviations espeak-ng would join.
            ptrdiff_t dot = at(i, -1) == ',' ? -2 : -1;
            bool chain_before = at(i, dot) == '.' && letter(at(i, dot - 1)) && at(i, dot - 2) == '.' &&
                                letter(at(i, dot - 3));
            bool dotted_after = letter(at(i, 1)) && at(i, 2) == '.';
            if ((chain_before && dotted_after) || clause_bytes >= espeak_clause_bytes) c = '\n';
            else if (letter(at(i, -1)) && letter(at(i, 1))) c = 0xA0;
        }
        utf8proc_uint8_t bytes[4];
        utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
        text.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        clause_bytes = ends_clause(i, c) ? 0 : clause_bytes + static_cast<size_t>(length);
    }
    return text;
}

// ---- Boundary planning --------------------------------------------------------------------------------------

namespace {

// One timed stretch of the text: tokens [token, last_token] as one word to the synthesizer, of which the
// event claims code points [first, end).
struct Kept_Event {
    size_t token, last_token;
    size_t first, end;
    uint64_t sample;
    size_t event;   // the word event that started it; none for a stretch timed by its phonemes
};

constexpr size_t no_event = SIZE_MAX;

// The token holding `position`, else the first token after it, else the last one before it.
size_t token_for_position(const std::vector<Layer_Token>& tokens, int64_t position) {
    size_t p = position < 0 ? 0 : static_cast<size_t>(position);
    auto after = std::upper_bound(tokens.begin(), tokens.end(), p,
                                  [](size_t v, const Layer_Token& t) { return v < t.end; });
    if (after == tokens.end()) return tokens.size() - 1;
    return static_cast<size_t>(after - tokens.begin());
}

std::string token_text(const Layer_Ssml& ssml, const Layer_Token& token) {
    uint64_t from = ssml.points[token.first].ssml_start[0], to = ssml.points[token.end - 1].ssml_end[0];
    // Tokens hold letters, digits and joiners; only an apostrophe comes escaped.
    std::string_view escaped = std::string_view(ssml.ssml).substr(from, to - from);
    std::string text;
    for (size_t at = 0; at < escaped.size();) {
        bool apostrophe = escaped.substr(at, 6) == "&apos;";
        text += apostrophe ? '\'' : escaped[at];
        at += apostrophe ? 6 : 1;
    }
    return text;
}

// Phonemes of one stretch of audio, cut where clauses end: chunk k holds the phonemes after k clause ends.
struct Phoneme_Chunk {
    std::vector<std::string> names;
    uint64_t first_sample = 0;
};

// The non-pause phonemes spoken after word event `after_event` (none: from the start) and before word event
// `before_event` (none: to the end); `from` is the sample of the first of those events. *to_chunk is the chunk
// the sample `to` of the second falls in.
std::vector<Phoneme_Chunk> phoneme_chunks(const Boundary_Plan_Input& input, size_t after_event, size_t before_event,
                                          uint64_t from, uint64_t to, size_t* to_chunk) {
    auto clause_of = [&](uint64_t sample) {
        auto a = std::upper_bound(input.clause_ends.begin(), input.clause_ends.end(), from);
        auto b = std::upper_bound(input.clause_ends.begin(), input.clause_ends.end(), sample);
        return static_cast<size_t>(b > a ? b - a : 0);
    };
    std::vector<Phoneme_Chunk> chunks(1);
    for (const Raw_Phoneme_Event& phoneme : input.phonemes) {
        if ((after_event != no_event && phoneme.words_before <= after_event) || phoneme.words_before > before_event ||
            phoneme.name.empty() || phoneme.name[0] == '_')
            continue;
        size_t k = clause_of(phoneme.sample);
        if (chunks.size() <= k) chunks.resize(k + 1);
        if (chunks[k].names.empty()) chunks[k].first_sample = phoneme.sample;
        chunks[k].names.push_back(phoneme.name);
    }
    *to_chunk = clause_of(to);
    return chunks;
}

bool ends_with(const std::vector<std::string>& names, const std::vector<std::string>& tail) {
    return tail.size() <= names.size() && std::equal(tail.begin(), tail.end(), names.end() - static_cast<ptrdiff_t>(tail.size()));
}

// How the untimed tokens [a, b] fall into phoneme chunks: `trailing` of them end the chunk of the word before,
// then each later non-empty chunk is exactly the next few tokens' phonemes.
struct Run_Match {
    size_t trailing = 0;
    std::vector<std::pair<size_t, size_t>> groups;   // per chunk after the first: token range [first, end) or empty
};

bool match_rest(const std::vector<Phoneme_Chunk>& chunks, size_t chunk, const std::vector<std::vector<std::string>>& refs,
                size_t token, Run_Match* match) {
    for (; chunk < chunks.size(); chunk++) {
        const std::vector<std::string>& names = chunks[chunk].names;
        if (names.empty()) {
            match->groups.push_back({token, token});
            continue;
        }
        std::vector<std::string> joined;
        size_t from = token;
        while (token < refs.size() && joined.size() < names.size()) {
            joined.insert(joined.end(), refs[token].begin(), refs[token].end());
            token++;
        }
        if (joined != names) return false;
        match->groups.push_back({from, token});
    }
    return token == refs.size();
}

}  // namespace

std::vector<Planned_Boundary> plan_boundaries(const Boundary_Plan_Input& input) {
    const Layer_Ssml& ssml = *input.ssml;
    const std::vector<Layer_Code_Point>& points = ssml.points;
    const int kind = input.offset_kind;
    std::vector<Layer_Token> tokens = layer_word_tokens(points);

    auto ticks = [&](uint64_t sample) { return sample * 10000000ull / input.sample_rate; };
    auto make = [&](int type, size_t first, size_t end) {
        Planned_Boundary boundary{};
        boundary.type = type;
        if (first >= points.size()) {
            boundary.text_offset = synth_no_text_offset;
            return boundary;
        }
        uint64_t from = points[first].ssml_start[kind], to = end > first ? points[end - 1].ssml_end[kind] : from;
        boundary.text_offset = static_cast<uint32_t>(from);
        boundary.word_length = static_cast<uint32_t>(to - from);
        uint64_t byte_from = points[first].ssml_start[0];
        uint64_t byte_to = end > first ? points[end - 1].ssml_end[0] : byte_from;
        boundary.text = ssml.ssml.substr(byte_from, byte_to - byte_from);
        return boundary;
    };

    // Events to tokens, in arrival order. A token is timed by the first event that reaches it while espeak
    // moves forward; a later event inside the same stretch splits it where that event starts, unless it
    // overlaps the part before or goes back in time (espeak said that part again). An event that points back
    // to a token already timed is dropped. An event that reaches a new token earlier in time than the previous
    // one is kept as espeak reported it; the timings then refuse the order.
    std::vector<Kept_Event> kept;
    if (!tokens.empty()) {
        for (size_t index = 0; index < input.words.size(); index++) {
            const Raw_Word_Event& event = input.words[index];
            size_t token = token_for_position(tokens, event.position);
            const Layer_Token& t = tokens[token];
            size_t position = event.position < 0 ? 0 : static_cast<size_t>(event.position);
            size_t reach = position + static_cast<size_t>(std::max<int64_t>(event.length, 1));
            // espeak's own word reaches over the tokens after this one: one word to espeak.
            size_t last_token = token;
            if (position == t.first)
                while (last_token + 1 < tokens.size() && tokens[last_token + 1].first < reach) last_token++;
            size_t first = std::clamp(position, t.first, t.end - 1);
            size_t end = std::clamp(reach, first + 1, tokens[last_token].end);
            uint64_t sample = std::min(event.sample, input.total_samples);
            if (!kept.empty()) {
                Kept_Event& last = kept.back();
                if (token < last.token) continue;
                if (token <= last.last_token) {
                    if (first < last.end || sample < last.sample) {
                        last.end = std::max(last.end, end);
                        last.last_token = std::max(last.last_token, last_token);
                    } else {
                        kept.push_back({token, std::max(last_token, last.last_token), first, end, sample, index});
                    }
                    continue;
                }
            }
            kept.push_back({token, last_token, first, end, sample, index});
        }
    }

    // Tokens no event reached, joined where the phonemes confirm it (see synthesizer_text.h).
    if (input.word_phonemes && !input.phonemes.empty()) {
        std::vector<bool> timed(tokens.size(), false);
        for (const Kept_Event& k : kept)
            for (size_t i = k.token; i <= k.last_token; i++) timed[i] = true;
        std::vector<Kept_Event> added;
        size_t next_kept = 0;
        for (size_t a = 0; a < tokens.size();) {
            if (timed[a]) {
                a++;
                continue;
            }
            size_t run_first = a, run_end = a + 1;
            while (run_end < tokens.size() && !timed[run_end]) run_end++;
            a = run_end;
            while (next_kept < kept.size() && kept[next_kept].token < run_first) next_kept++;
            // The timed stretches around the run: the part of the one before that was spoken last, the one after.
            Kept_Event* before = next_kept > 0 ? &kept[next_kept - 1] : nullptr;
            Kept_Event* after = next_kept < kept.size() ? &kept[next_kept] : nullptr;
            uint64_t from = before ? before->sample : 0, to = after ? after->sample : input.total_samples;
            if (from >= to) continue;
            std::vector<std::vector<std::string>> refs;
            bool known = true;
            for (size_t i = run_first; i < run_end && known; i++) {
                refs.push_back(input.word_phonemes(token_text(ssml, tokens[i])));
                known = !refs.back().empty();
            }
            if (!known) continue;
            size_t after_chunk = 0;
            std::vector<Phoneme_Chunk> chunks = phoneme_chunks(input, before ? before->event : no_event,
                                                               after ? after->event : no_event, from, to, &after_chunk);
            // The word before owns the first chunk: its own phonemes, then those of the tokens that trail it.
            std::vector<Run_Match> matches;
            if (before) {
                std::vector<std::string> tail;
                for (size_t trailing = 0; trailing <= refs.size(); trailing++) {
                    if (trailing > 0) tail.insert(tail.end(), refs[trailing - 1].begin(), refs[trailing - 1].end());
                    if (!ends_with(chunks[0].names, tail) || chunks[0].names.size() == tail.size()) continue;
                    Run_Match match;
                    match.trailing = trailing;
                    match.groups.push_back({0, 0});
                    if (match_rest(chunks, 1, refs, trailing, &match)) matches.push_back(match);
                }
            } else {
                Run_Match match;
                if (match_rest(chunks, 0, refs, 0, &match)) matches.push_back(match);
            }
            if (matches.size() != 1) continue;   // unconfirmed or ambiguous: left untimed
            const Run_Match& match = matches[0];
            if (match.trailing > 0) {
                before->last_token = run_first + match.trailing - 1;
                before->end = tokens[before->last_token].end;
            }
            // A chunk in the clause of the word after leads it; any other non-empty chunk is a clause of its own.
            for (size_t k = before ? 1 : 0; k < match.groups.size(); k++) {
                auto [g_first, g_end] = match.groups[k];
                if (g_first == g_end) continue;
                size_t first_token = run_first + g_first, last_token = run_first + g_end - 1;
                uint64_t sample = chunks[k].first_sample;
                if (after && k == after_chunk) {
                    after->token = first_token;
                    after->first = tokens[first_token].first;
                    after->sample = sample;
                } else {
                    added.push_back(
                        {first_token, last_token, tokens[first_token].first, tokens[last_token].end, sample, no_event});
                }
            }
        }
        if (!added.empty()) {
            kept.insert(kept.end(), added.begin(), added.end());
            std::stable_sort(kept.begin(), kept.end(),
                             [](const Kept_Event& x, const Kept_Event& y) { return x.token < y.token; });
        }
    }

    // End of a timed boundary: the next timed one, or the end of its clause when that comes first.
    auto end_sample = [&](size_t k) {
        uint64_t start = kept[k].sample;
        uint64_t end = input.total_samples;
        if (k + 1 < kept.size() && kept[k + 1].sample > start) end = kept[k + 1].sample;
        auto clause = std::upper_bound(input.clause_ends.begin(), input.clause_ends.end(), start);
        if (clause != input.clause_ends.end() && *clause < end) end = *clause;
        return std::max(end, start);
    };

    // Word boundaries in text order, with the code points each covers. A token that no event reached has
    // none: its letters are left for the timings to refuse.
    std::vector<Planned_Boundary> words;
    std::vector<std::pair<size_t, size_t>> word_ranges;
    for (size_t k = 0; k < kept.size(); k++) {
        bool first_in_stretch = k == 0 || kept[k - 1].last_token < kept[k].token;
        bool last_in_stretch = k + 1 == kept.size() || kept[k + 1].token > kept[k].last_token;
        size_t from = first_in_stretch ? tokens[kept[k].token].first : kept[k].first;
        size_t to = last_in_stretch ? tokens[kept[k].last_token].end : kept[k + 1].first;
        Planned_Boundary boundary = make(synth_boundary_word, from, to);
        uint64_t start = kept[k].sample;
        uint64_t milliseconds = (end_sample(k) - start) * 1000 / input.sample_rate;
        boundary.audio_offset = ticks(start);
        boundary.duration = milliseconds * 10000;
        words.push_back(boundary);
        word_ranges.push_back({from, to});
    }

    // Punctuation that must be timed: every code point outside words that the timings may not leave blank,
    // at the end of the word before it.
    std::vector<Planned_Boundary> out;
    size_t next_word = 0, next_sentence = 0;
    uint64_t time = 0;
    std::vector<Raw_Sentence_Event> sentences = input.sentences;
    std::stable_sort(sentences.begin(), sentences.end(),
                     [](const Raw_Sentence_Event& a, const Raw_Sentence_Event& b) { return a.position < b.position; });
    size_t token = 0;
    size_t covering = 0;   // the first word range that does not end before i
    for (size_t i = 0; i <= points.size(); i++) {
        while (next_sentence < sentences.size() && sentences[next_sentence].position <= static_cast<int64_t>(i)) {
            const Raw_Sentence_Event& sentence = sentences[next_sentence++];
            size_t at = static_cast<size_t>(std::max<int64_t>(sentence.position, 0));
            Planned_Boundary boundary = make(synth_boundary_sentence, at, at);
            boundary.audio_offset = ticks(std::min(sentence.sample, input.total_samples));
            out.push_back(boundary);
        }
        if (i == points.size()) break;
        while (next_word < words.size() && word_ranges[next_word].first == i) {
            time = words[next_word].audio_offset + words[next_word].duration;
            out.push_back(words[next_word++]);
        }
        while (token < tokens.size() && tokens[token].end <= i) token++;
        while (covering < word_ranges.size() && word_ranges[covering].second <= i) covering++;
        bool inside_word = (token < tokens.size() && tokens[token].first <= i && i < tokens[token].end) ||
                           (covering < word_ranges.size() && word_ranges[covering].first <= i);
        if (!inside_word && !speech_gap_code_point(points[i].code_point)) {
            Planned_Boundary boundary = make(synth_boundary_punctuation, i, i + 1);
            boundary.audio_offset = time;
            out.push_back(boundary);
        }
    }
    return out;
}
