// Boundary events -> verified unit timings. The events name positions in the SSML in an unstated unit, so
// each of the three offset kinds is tried; one must map every event onto the request text, and any other
// kind that also maps must agree. Events without a usable position are placed by searching their text.
// The accepted records are then checked (times inside the audio, no partial overlap, starts in order) and
// the gaps between them are filled with zero-length units of blanks, line breaks and quotes only, so that
// the units tile the request text exactly. Any doubt ends in a tw::Timing_Error; no partial document.
#include "speech_worker/speech_worker.h"

#include <algorithm>
#include <optional>

using Source_Range = std::pair<uint64_t, uint64_t>;

static bool is_word_event(const Boundary_Event& event) { return event.type == "word"; }

// Other kinds must go before the overlap check: a sentence's range sorts ahead of the words inside
// it, and those words would then be dropped as nested.
std::vector<Boundary_Event> keep_word_and_punctuation_events(const std::vector<Boundary_Event>& events) {
    std::vector<Boundary_Event> kept;
    for (const Boundary_Event& event : events)
        if (event.type == "word" || event.type == "punctuation") kept.push_back(event);
    return kept;
}

// ---- Placing events by their text ---------------------------------------------------------------------------

// Searches `needle` in the spoken text of segments [first, last); an occurrence counts only when it starts at
// a segment's spoken start and ends at a segment's spoken end. False when two different candidates exist
// (counting one already in *candidate).
static bool event_text_covers_segments(const Ssml_Document& document, size_t first, size_t last,
                                       std::string_view needle, std::optional<Source_Range>* candidate) {
    // Needs first < last and segments ascending in spoken order, since both ends are found by
    // binary search. A true result means only that nothing contradicts; whether a place was found
    // shows in *candidate.
    const std::vector<Ssml_Segment>& segments = document.segments;
    uint64_t window_start = segments[first].spoken_start;
    std::string_view window(document.spoken_text);
    window = window.substr(window_start, segments[last - 1].spoken_end - window_start);
    if (needle.size() > window.size()) return true;
    auto begin = segments.begin() + static_cast<ptrdiff_t>(first);
    auto end = segments.begin() + static_cast<ptrdiff_t>(last);
    // Advancing by one byte instead of the needle's length also finds occurrences that overlap
    // each other, so an ambiguous repeat is not missed.
    for (size_t at = window.find(needle); at != std::string_view::npos; at = window.find(needle, at + 1)) {
        uint64_t spoken_start = window_start + at, spoken_end = spoken_start + needle.size();
        auto from = std::lower_bound(begin, end, spoken_start,
                                     [](const Ssml_Segment& s, uint64_t v) { return s.spoken_start < v; });
        if (from == end || from->spoken_start != spoken_start) continue;
        auto to = std::lower_bound(from, end, spoken_end,
                                   [](const Ssml_Segment& s, uint64_t v) { return s.spoken_end < v; });
        if (to == end || to->spoken_end != spoken_end) continue;
        Source_Range found{from->source_start, to->source_end};
        // Finding the same range again is harmless, which lets the escaped and unescaped spellings
        // of one text share a candidate.
        if (*candidate && **candidate != found) return false;
        *candidate = found;
    }
    return true;
}

// Searches only the segments lying wholly between `search_start` and `bound` in the source text;
// one that crosses either edge is left out. With segment ends 5, 9 and 14 and a bound of 9, the
// first two are searched. Gives nothing for an empty text, for no segments, and for a text that
// fits two different places.
static std::optional<Source_Range> locate_event_text(const Ssml_Document& document, uint64_t search_start,
                                                     uint64_t bound, const std::string& text) {
    const std::vector<Ssml_Segment>& segments = document.segments;
    auto first = std::lower_bound(segments.begin(), segments.end(), search_start,
                                  [](const Ssml_Segment& s, uint64_t v) { return s.source_start < v; });
    auto last = std::upper_bound(first, segments.end(), bound,
                                 [](uint64_t v, const Ssml_Segment& s) { return v < s.source_end; });
    if (first == last || text.empty()) return std::nullopt;
    size_t first_index = static_cast<size_t>(first - segments.begin());
    size_t last_index = static_cast<size_t>(last - segments.begin());
    std::optional<Source_Range> candidate;
    if (!event_text_covers_segments(document, first_index, last_index, text, &candidate)) return std::nullopt;
    // The event may quote the text escaped or plain, so both readings are searched with one shared
    // candidate. If they point to different places, the event counts as not located.
    if (text.find('&') != std::string::npos) {
        std::string unescaped = xml_unescape(text);
        if (unescaped != text &&
            !event_text_covers_segments(document, first_index, last_index, unescaped, &candidate))
            return std::nullopt;
    }
    return candidate;
}

// An event whose offset lies inside the escaped form of one of the five escaped characters, reporting part
// of that entity as its text.
static bool match_escaped_entity_event(const Ssml_Document& document, int kind, const Boundary_Event& event) {
    const std::map<uint64_t, uint64_t>& starts = document.maps[kind].start_map;
    // The last known start at or before the offset is the character whose escaped form could
    // contain it; upper_bound gives the entry after that one, hence the step back.
    auto entry = starts.upper_bound(event.text_offset);
    if (entry == starts.begin()) return false;
    --entry;
    if (entry->first == event.text_offset || entry->second >= document.text.size()) return false;
    std::string_view entity;
    switch (document.text[entry->second]) {
    case '"': entity = "&quot;"; break;
    case '&': entity = "&amp;"; break;
    case '\'': entity = "&apos;"; break;
    case '<': entity = "&lt;"; break;
    case '>': entity = "&gt;"; break;
    default: return false;
    }
    uint64_t length = event.word_length;
    // The entities are pure ASCII, so the length in any offset unit equals the byte size of the
    // reported text.
    if (length == 0 || length != event.text.size()) return false;
    // Example: the '&' starts at offset 40 and the event says offset 41, length 3, "amp". The
    // position is 1, four characters of "&amp;" remain, and the slice "amp" matches.
    uint64_t position = event.text_offset - entry->first;
    // The first test must come before the subtraction, which is unsigned and would wrap for a
    // position past the entity.
    if (position >= entity.size() || entity.size() - position < length) return false;
    return entity.substr(position, length) == event.text;
}

// Two word events whose texts were reported shifted against each other: event `index` fails alone, the next
// word event is matched; both are placed again by text between `search_start` and the next matched word.
static bool repair_adjacent_word_events(const Ssml_Document& document, const std::vector<Boundary_Event>& events,
                                        std::vector<Timing_Record>& records, size_t index, uint64_t search_start) {
    if (!is_word_event(events[index])) return false;
    size_t next = index + 1;
    while (next < events.size() && !is_word_event(events[next])) next++;
    if (next >= events.size() || records[next].unmatched) return false;
    uint64_t bound = document.text.size();
    // The bound skips `next` itself, because its present place is in doubt and is about to be
    // searched again.
    for (size_t k = next + 1; k < events.size(); k++) {
        if (is_word_event(events[k]) && !records[k].unmatched) {
            bound = records[k].source_start;
            break;
        }
    }
    // The repair applies only if the failed event's text starts before the next word's present
    // range and reaches at least its end, so it swallows that range whole. With each word a
    // segment of "x no no", the events "x no" (failed) and "no" (matched at 2..4) become 0..4 and
    // 5..7.
    std::optional<Source_Range> first = locate_event_text(document, search_start, bound, events[index].text);
    if (!first || first->first >= records[next].source_start || first->second < records[next].source_end)
        return false;
    std::optional<Source_Range> second = locate_event_text(document, first->second, bound, events[next].text);
    if (!second) return false;
    // Both records are written only after both searches succeed, so a failed repair leaves them as
    // they were.
    records[index].source_start = first->first;
    records[index].source_end = first->second;
    records[next].source_start = second->first;
    records[next].source_end = second->second;
    return true;
}

// ---- Mapping one offset kind --------------------------------------------------------------------------------

bool map_events_for_offset_kind(const Ssml_Document& document, const std::vector<Boundary_Event>& events, int kind,
                                std::vector<Timing_Record>* out) {
    // Gives one record per event in event order, and writes *out only on success. A single event
    // that fits neither by offset nor by text rejects the whole offset kind.
    const Offset_Maps& maps = document.maps[kind];
    std::vector<Timing_Record> records;
    records.reserve(events.size());
    bool any_matched = false, any_unmatched = false;
    for (const Boundary_Event& event : events) {
        if (event.duration < 0) return false;
        Timing_Record record;
        // The offset counts 100-ns ticks and the duration milliseconds: 12500000 and 300 give 1.25
        // s to 1.55 s.
        record.start = static_cast<double>(event.audio_offset) / 10000000.0;
        record.end = record.start + static_cast<double>(event.duration) / 1000.0;
        auto start = maps.start_map.find(event.text_offset);
        if (event.text_offset == synth_no_text_offset) {
            record.unmatched = true;
        } else if (start != maps.start_map.end()) {
            // The cast makes the sum 64-bit, so a large offset plus a length cannot wrap round to
            // a valid end.
            auto end = maps.end_map.find(static_cast<uint64_t>(event.text_offset) + event.word_length);
            if (end == maps.end_map.end() || end->second <= start->second) return false;
            // Offsets that merely land on known boundaries are not enough; the text between them
            // must also be the event's text, which is what exposes a wrong offset kind.
            std::string spoken = normalized_unit_text(
                std::string_view(document.text).substr(start->second, end->second - start->second));
            if (spoken != event.text && spoken != xml_unescape(event.text)) return false;
            record.source_start = start->second;
            record.source_end = end->second;
        } else {
            if (!match_escaped_entity_event(document, kind, event)) return false;
            record.unmatched = true;
        }
        (record.unmatched ? any_unmatched : any_matched) = true;
        records.push_back(record);
    }
    if (any_unmatched) {
        // Without one event matched by its offset, nothing supports this kind, as placing by text
        // does not depend on it.
        if (!any_matched) return false;
        // Words and punctuation are placed separately: each class between its own matched neighbours.
        uint64_t bound[2] = {document.text.size(), document.text.size()};
        // Going backwards, each unmatched record borrows source_end to hold its upper limit: the
        // start of the next matched record of its class, or the end of the text. Neighbouring
        // unmatched records share one limit.
        for (size_t i = records.size(); i-- > 0;) {
            int word_class = is_word_event(events[i]) ? 0 : 1;
            if (records[i].unmatched) records[i].source_end = bound[word_class];
            else bound[word_class] = records[i].source_start;
        }
        // The forward pass starts each search where the previous record of the class ended, so
        // repeated words are taken in event order. The borrowed limit is read before the found
        // range overwrites it.
        uint64_t search_start[2] = {0, 0};
        for (size_t i = 0; i < records.size(); i++) {
            int word_class = is_word_event(events[i]) ? 0 : 1;
            if (records[i].unmatched) {
                std::optional<Source_Range> found =
                    locate_event_text(document, search_start[word_class], records[i].source_end, events[i].text);
                if (found) {
                    records[i].source_start = found->first;
                    records[i].source_end = found->second;
                } else if (!repair_adjacent_word_events(document, events, records, i, search_start[word_class])) {
                    return false;
                }
            }
            search_start[word_class] = records[i].source_end;
        }
    }
    *out = std::move(records);
    return true;
}

// ---- Gap units and the document -----------------------------------------------------------------------------

bool speech_gap_code_point(uint32_t c) {
    // Any ASCII character but a letter or digit may stay untimed, so a comma without an event is
    // filled in. Beyond ASCII only the listed spaces, separators and quotes pass; an em dash
    // (U+2014) or an accented letter must be covered by an event.
    if (c < 0x80) return !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xAB || c == 0xBB || (c >= 0x2018 && c <= 0x201F);
}

// The three arrays grow together, one entry per unit, and the units joined so far equal the first
// `cursor` bytes of `text`. The text is held by reference and must outlive the builder.
struct Alignment_Builder {
    const std::string& text;
    nlohmann::json units = nlohmann::json::array();
    nlohmann::json starts = nlohmann::json::array();
    nlohmann::json ends = nlohmann::json::array();
    uint64_t cursor = 0;
};

// Adds one zero-length unit per code point from the cursor to `up_to`, which must not lie before
// the cursor. An empty gap adds nothing.
static void append_gap_units(Alignment_Builder& state, uint64_t up_to, double time) {
    std::string_view gap = std::string_view(state.text).substr(state.cursor, up_to - state.cursor);
    for (const Decoded_Code_Point& point : decode_utf8_strict(gap)) {
        if (!speech_gap_code_point(point.code_point)) throw tw::Timing_Error("incomplete_timings");
        state.units.push_back(std::string(gap.substr(point.byte_start, point.byte_end - point.byte_start)));
        state.starts.push_back(time);
        state.ends.push_back(time);
    }
    state.cursor = up_to;
}

nlohmann::json build_unit_alignment(const Ssml_Document& document, const std::vector<Boundary_Event>& all_events,
                                    double duration_seconds) {
    std::vector<Boundary_Event> events = keep_word_and_punctuation_events(all_events);
    if (events.empty()) throw tw::Timing_Error("missing_timings");

    std::vector<Timing_Record> records;
    bool found = false;
    // The loop goes on after a success because a second kind that maps the events elsewhere would
    // make the first a guess.
    for (int kind = 0; kind < 3; kind++) {
        std::vector<Timing_Record> mapped;
        if (!map_events_for_offset_kind(document, events, kind, &mapped)) continue;
        if (!found) {
            records = std::move(mapped);
            found = true;
            continue;
        }
        // Comparing ranges by index is enough: both lists follow the event order, and the times
        // come from the events whatever the kind.
        for (size_t i = 0; i < records.size(); i++) {
            if (records[i].source_start != mapped[i].source_start || records[i].source_end != mapped[i].source_end)
                throw tw::Timing_Error("ambiguous_offsets");
        }
    }
    if (!found) throw tw::Timing_Error("unsupported_offsets");

    // At equal starts the longer range comes first, so the shorter counts as nested in it.
    // Stability keeps the earlier event when two ranges are identical.
    std::stable_sort(records.begin(), records.end(), [](const Timing_Record& a, const Timing_Record& b) {
        if (a.source_start != b.source_start) return a.source_start < b.source_start;
        return a.source_end > b.source_end;
    });
    std::vector<Timing_Record> accepted;
    for (const Timing_Record& record : records) {
        // Written as a negation so that NaN fails too. Ends may pass the audio by 1 ms: with 2.0 s
        // of audio, 2.0008 passes and 2.002 does not. Nested records are checked as well, before
        // they are dropped.
        if (!(record.start >= 0) || record.start > record.end || record.end > duration_seconds + 0.001)
            throw tw::Timing_Error("invalid_time");
        // After an accepted range 0..10, a record 3..6 is skipped while 8..12 crosses the edge and
        // is refused.
        if (!accepted.empty() && record.source_start < accepted.back().source_end) {
            if (record.source_end <= accepted.back().source_end) continue;   // nested inside the previous one
            throw tw::Timing_Error("overlapping_source");
        }
        // Only starts are compared: equal starts pass, and a unit may end after the next one
        // starts.
        if (!accepted.empty() && record.start < accepted.back().start) throw tw::Timing_Error("unordered_time");
        accepted.push_back(record);
    }

    Alignment_Builder state{document.text};
    double time = 0;
    for (const Timing_Record& record : accepted) {
        // A gap takes the previous unit's end, or the next start if that is earlier, so starts
        // never run backwards. With a previous end of 1.30 and a next start of 1.25, the gap sits
        // at 1.25. A gap before the first record sits at 0.
        append_gap_units(state, record.source_start, std::min(record.start, time));
        // The unit is the request's own text, not the event's, so that the joined units reproduce
        // it byte for byte.
        state.units.push_back(document.text.substr(record.source_start, record.source_end - record.source_start));
        state.starts.push_back(record.start);
        state.ends.push_back(record.end);
        state.cursor = record.source_end;
        time = record.end;
    }
    // Covers what follows the last record, at that record's end time; a letter or digit left over
    // here still fails the whole alignment.
    append_gap_units(state, document.text.size(), time);

    nlohmann::json alignment = nlohmann::json::object();
    alignment["format"] = "quenlith-speech-units-v1";
    alignment["unit_end_times_seconds"] = std::move(state.ends);
    alignment["unit_start_times_seconds"] = std::move(state.starts);
    alignment["units"] = std::move(state.units);
    return alignment;
}
