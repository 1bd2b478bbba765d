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

struct Kept_Event {
    size_t token;
    size_t first, end;   // code points the event claims inside its token
    uint64_t sample;
};

// The token holding `position`, else the first token after it, else the last one before it.
size_t token_for_position(const std::vector<Layer_Token>& tokens, int64_t position) {
    size_t p = position < 0 ? 0 : static_cast<size_t>(position);
    auto after = std::upper_bound(tokens.begin(), tokens.end(), p,
                                  [](size_t v, const Layer_Token& t) { return v < t.end; });
    if (after == tokens.end()) return tokens.size() - 1;
    return static_cast<size_t>(after - tokens.begin());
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
    // moves forward; a later event inside the same token splits it where that event starts, unless it overlaps
    // the part before or goes back in time (espeak said that part again). An event that points back to a token
    // already timed is dropped. An event that reaches a new token earlier in time than the previous one is
    // kept as espeak reported it; the timings then refuse the order.
    std::vector<Kept_Event> kept;
    if (!tokens.empty()) {
        for (const Raw_Word_Event& event : input.words) {
            size_t token = token_for_position(tokens, event.position);
            const Layer_Token& t = tokens[token];
            size_t position = event.position < 0 ? 0 : static_cast<size_t>(event.position);
            size_t first = std::clamp(position, t.first, t.end - 1);
            size_t end = std::clamp(position + static_cast<size_t>(std::max<int64_t>(event.length, 1)), first + 1, t.end);
            uint64_t sample = std::min(event.sample, input.total_samples);
            if (!kept.empty()) {
                Kept_Event& last = kept.back();
                if (token < last.token) continue;
                if (token == last.token) {
                    if (first < last.end || sample < last.sample) last.end = std::max(last.end, end);
                    else kept.push_back({token, first, end, sample});
                    continue;
                }
            }
            kept.push_back({token, first, end, sample});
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

    // Word boundaries in text order, with the code point each starts at. A token that no event reached has
    // none: its letters are left for the timings to refuse.
    std::vector<Planned_Boundary> words;
    std::vector<size_t> word_starts;
    for (size_t k = 0; k < kept.size(); k++) {
        const Layer_Token& t = tokens[kept[k].token];
        bool first_in_token = k == 0 || kept[k - 1].token != kept[k].token;
        bool last_in_token = k + 1 == kept.size() || kept[k + 1].token != kept[k].token;
        size_t from = first_in_token ? t.first : kept[k].first;
        size_t to = last_in_token ? t.end : kept[k + 1].first;
        Planned_Boundary boundary = make(synth_boundary_word, from, to);
        uint64_t start = kept[k].sample;
        uint64_t milliseconds = (end_sample(k) - start) * 1000 / input.sample_rate;
        boundary.audio_offset = ticks(start);
        boundary.duration = milliseconds * 10000;
        words.push_back(boundary);
        word_starts.push_back(from);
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
    for (size_t i = 0; i <= points.size(); i++) {
        while (next_sentence < sentences.size() && sentences[next_sentence].position <= static_cast<int64_t>(i)) {
            const Raw_Sentence_Event& sentence = sentences[next_sentence++];
            size_t at = static_cast<size_t>(std::max<int64_t>(sentence.position, 0));
            Planned_Boundary boundary = make(synth_boundary_sentence, at, at);
            boundary.audio_offset = ticks(std::min(sentence.sample, input.total_samples));
            out.push_back(boundary);
        }
        if (i == points.size()) break;
        while (next_word < words.size() && word_starts[next_word] == i) {
            time = words[next_word].audio_offset + words[next_word].duration;
            out.push_back(words[next_word++]);
        }
        while (token < tokens.size() && tokens[token].end <= i) token++;
        bool inside_word = token < tokens.size() && tokens[token].first <= i && i < tokens[token].end;
        if (!inside_word && !speech_gap_code_point(points[i].code_point)) {
            Planned_Boundary boundary = make(synth_boundary_punctuation, i, i + 1);
            boundary.audio_offset = time;
            out.push_back(boundary);
        }
    }
    return out;
}
