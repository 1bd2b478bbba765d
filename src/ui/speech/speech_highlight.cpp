// Spoken-unit highlighting: word timings from a recording's alignment, their mapping onto the shown Document
// (by Reader words for word timings, character by character for unit timings), and the per-frame lookup of the
// record spoken now.
//
// The mapping runs once per playback start (and once per appended part of a generation), linear in the text;
// the lookup runs every frame, halves the array and allocates nothing.
#include <algorithm>
#include <cmath>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "ui/reader/reader.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

// =====================================================================================================
// Timings
// =====================================================================================================

static bool blank_range(std::string_view text, int64_t start, int64_t end) {
    // Callers check the offsets first, because substr throws when the start lies past the end of
    // the text. A range of zero length counts as blank too.
    return trim_unicode_white_space(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start))).empty();
}

// Fractions of a millisecond are dropped, so 0.5 s gives 500 and 1.2345 s gives 1234. Converting
// NaN or a negative value would be undefined, so the timings are checked before they come here.
static uint64_t to_ms(double seconds) { return static_cast<uint64_t>(seconds * 1000.0); }

// Unit offsets count from the start of the whole text, not from range_start. All units are checked
// before the first record is added, but in word mode a word without a unit can still fail after
// earlier words were added, so a caller that gets false must discard what was appended.
bool append_speech_word_timings(std::vector<Word_Timing>* list, std::string_view text, int64_t range_start,
                                int64_t range_end, std::span<const Speech_Unit_Timing> units, bool unit_mode,
                                double previous_start) {
    if (units.empty()) return false;
    auto length = static_cast<int64_t>(text.size());
    if (range_start < 0 || range_end < range_start || range_end > length) return false;
    std::string_view range = text.substr(static_cast<size_t>(range_start), static_cast<size_t>(range_end - range_start));
    if (unit_mode && !utf8_is_valid(range)) return false;
    double cap = unit_mode ? speech_unit_time_cap_seconds : speech_word_time_cap_seconds;
    // Starting from the caller's previous_start makes the first unit of an appended part obey the
    // same order as the rest. Starts may be equal but never go back, which keeps the list sorted
    // for the binary search in speech_word_index.
    double previous = previous_start;
    for (const Speech_Unit_Timing& unit : units) {
        // Written so that a NaN fails every test.
        if (!(unit.start_seconds >= previous) || !(unit.end_seconds >= unit.start_seconds) || !(unit.end_seconds <= cap))
            return false;
        if (unit.text_start < 0 || unit.text_end < unit.text_start || unit.text_end > length) return false;
        previous = unit.start_seconds;
    }

    if (unit_mode) {
        for (const Speech_Unit_Timing& unit : units) {
            // Units without duration or with only white space give no record, so the record before
            // them stays current while they are spoken.
            if (!(unit.start_seconds < unit.end_seconds) || blank_range(text, unit.text_start, unit.text_end)) continue;
            Word_Timing record;
            record.text_start = unit.text_start;
            record.text_end = unit.text_end;
            record.start_ms = to_ms(unit.start_seconds);
            // Rounding down can make a short unit empty: 1.2001 s to 1.2004 s gives 1200 for both
            // ends, and the end is then raised to 1201.
            record.end_ms = std::max(to_ms(unit.end_seconds), record.start_ms + 1);
            list->push_back(record);
        }
        return true;
    }

    // The spans count from the start of the range, so range_start is added to each before it is
    // compared with the units.
    std::vector<Span> words = reader_word_spans(range);
    size_t next = 0;
    for (const Span& span : words) {
        int64_t word_start = span.start + range_start;
        int64_t word_end = span.end + range_start;
        // A word runs from the first unit ending after its start to the first unit reaching its
        // end. With words at 0..5 and 6..10 and units 0..3, 3..5 and 6..10, the first word takes
        // its start from unit 0 and its end from unit 1; the second skips unit 1 and uses unit 2
        // for both.
        size_t first = next;
        while (first < units.size() && units[first].text_end <= word_start) first++;
        if (first == units.size()) return false;
        size_t last = first;
        while (last < units.size() && units[last].text_end < word_end) last++;
        if (last == units.size()) return false;
        Word_Timing record;
        record.text_start = word_start;
        record.text_end = word_end;
        record.start_ms = to_ms(units[first].start_seconds);
        record.end_ms = std::max(to_ms(units[last].end_seconds), record.start_ms + 1);
        list->push_back(record);
        // The last unit is kept for the next word rather than stepped over, because one unit may
        // cover several words. Those words then share the same times.
        next = last;
    }
    return true;
}

// Every failure gives an empty list, so a caller gets either timings for all words or none.
std::vector<Word_Timing> speech_word_timings(std::string_view text, std::string_view alignment_json) {
    std::vector<Word_Timing> timings;
    Speech_Alignment alignment;
    if (!decode_speech_alignment(alignment_json, &alignment)) {
        // A recording longer than the decoder's limit is still read when it is a per-character alignment.
        if (alignment_json.size() <= speech_alignment_max_bytes) return timings;
        if (!decode_character_alignment(alignment_json, &alignment)) return timings;
    }
    if (alignment.texts.size() > speech_alignment_max_units) return timings;
    std::vector<Speech_Unit_Timing> units =
        speech_part_timings(alignment, text, 0, static_cast<int64_t>(text.size()), 0.0);
    // A failed call may have left records of the first words in the list, hence the clear.
    if (!append_speech_word_timings(&timings, text, 0, static_cast<int64_t>(text.size()), units, alignment.units, 0.0))
        timings.clear();
    return timings;
}

// =====================================================================================================
// Mapping onto the document
// =====================================================================================================

static void clear_mapping(std::span<Word_Timing> timings) {
    // Only the document side is reset. Spoken offsets and times stay, so the records still serve
    // the lookup and can be mapped again.
    for (Word_Timing& timing : timings) {
        timing.mapped = false;
        timing.unit_index = 0;
        timing.document_start = 0;
        timing.document_end = 0;
    }
}

// Must pass before the same offsets go to bytes(), whose substr throws on a start beyond the text.
static bool valid_range(std::string_view text, int64_t start, int64_t end) {
    return start >= 0 && end >= start && end <= static_cast<int64_t>(text.size());
}

static std::string_view bytes(std::string_view text, int64_t start, int64_t end) {
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// A selection spoken on its own: every record is its bytes shifted by the selection's start.
static bool map_selection(std::span<Word_Timing> timings, const Document& document, std::string_view spoken,
                          const Speech_Selection& selection) {
    // The document id is compared first, since a unit index taken from another document would
    // point at unrelated text.
    bool fits = selection.document_id == document.id && selection.unit_index >= 0 &&
                selection.unit_index < static_cast<int64_t>(document.units.size());
    if (!fits) {
        clear_mapping(timings);
        return false;
    }
    std::string_view source = document.units[static_cast<size_t>(selection.unit_index)].source_text;
    for (Word_Timing& timing : timings) {
        int64_t start = timing.text_start + selection.start;
        int64_t end = timing.text_end + selection.start;
        // With a selection starting at 40, a record at 3..8 must equal the source bytes at 43..48.
        // One difference clears the records already mapped as well, so a selection is mapped whole
        // or not at all.
        if (!valid_range(spoken, timing.text_start, timing.text_end) || !valid_range(source, start, end) ||
            bytes(source, start, end) != bytes(spoken, timing.text_start, timing.text_end)) {
            clear_mapping(timings);
            return false;
        }
        timing.unit_index = selection.unit_index;
        timing.document_start = start;
        timing.document_end = end;
        timing.mapped = true;
    }
    return true;
}

// Walks the Reader words and the records side by side, each word taking one or more records in
// order. Except for an early end under allow_partial, any mismatch clears the whole mapping.
bool speech_map_words_to_sentences(std::span<Word_Timing> timings, const Document& document, std::string_view spoken,
                                   const Speech_Selection& selection, bool allow_partial) {
    // An empty selection means the whole document was spoken.
    if (selection.start < selection.end) return map_selection(timings, document, spoken, selection);
    size_t next = 0;
    for (size_t u = 0; u < document.units.size(); u++) {
        std::string_view source = document.units[u].source_text;
        for (const Span& word : reader_word_spans(source)) {
            // Remembers the word's first record, so that all its pieces can be mapped once the
            // word is complete.
            size_t first = next;
            if (next == timings.size()) {
                // The records ran out while words remain.
                if (allow_partial) return true;
                clear_mapping(timings);
                return false;
            }
            int64_t position = word.start;
            bool complete = false;
            while (next < timings.size()) {
                const Word_Timing& record = timings[next];
                if (!valid_range(spoken, record.text_start, record.text_end)) break;
                std::string_view said = bytes(spoken, record.text_start, record.text_end);
                auto size = static_cast<int64_t>(said.size());
                // The empty test also protects said.back() below, and the bound keeps a record
                // from running past its word.
                if (size == 0 || position + size > word.end || bytes(source, position, position + size) != said) break;
                next++;
                position += size;
                if (position == word.end) {
                    complete = true;
                    break;
                }
                // A word spoken in pieces continues only after a piece that ends in a hyphen.
                if (said.back() != '-') break;
            }
            // Records that run out inside a word fail here even with allow_partial; a partial
            // match must stop between words.
            if (!complete) {
                clear_mapping(timings);
                return false;
            }
            // Each piece gets the range of the whole word. For "well-known" at 10..20, the records
            // "well-" and "known" move the position to 15 and 20, and both map to 10..20.
            for (size_t i = first; i < next; i++) {
                timings[i].unit_index = static_cast<int64_t>(u);
                timings[i].document_start = word.start;
                timings[i].document_end = word.end;
                timings[i].mapped = true;
            }
        }
    }
    // Records left over mean that more was spoken than the document holds, which allow_partial
    // does not excuse.
    if (next != timings.size()) {
        clear_mapping(timings);
        return false;
    }
    return true;
}

namespace {

// One non-space character found in both texts.
struct Character_Match {
    int64_t spoken_start = 0;
    int64_t spoken_end = 0;
    int64_t unit = 0;
    int64_t unit_start = 0;
    int64_t unit_end = 0;
    // Consulted only when a timing reaches across two document units.
    bool punctuation = false;
};

// The offset of the next non-space character of `text` at or after `offset`.
int64_t skip_white_space(std::string_view text, int64_t offset) {
    // Gives the text's length when only white space is left, which match_characters takes as the
    // end of the spoken text.
    auto length = static_cast<int64_t>(text.size());
    while (offset < length) {
        char32_t rune = 0;
        size_t size = utf8_decode(text, static_cast<size_t>(offset), &rune);
        if (!rune_is_white_space(rune)) break;
        offset += static_cast<int64_t>(size);
    }
    return offset;
}

// Matches the document's non-space characters with the spoken text's, in order. False when they differ, the
// spoken text ends first without allow_partial, or the spoken text goes on after the document.
bool match_characters(const Document& document, std::string_view spoken, bool allow_partial,
                      std::vector<Character_Match>* matches) {
    auto spoken_length = static_cast<int64_t>(spoken.size());
    // The cursor is not reset between units, because the spoken text is one string running through
    // all of them.
    int64_t cursor = 0;
    for (size_t u = 0; u < document.units.size(); u++) {
        std::string_view source = document.units[u].source_text;
        auto length = static_cast<int64_t>(source.size());
        int64_t offset = 0;
        while (offset < length) {
            char32_t rune = 0;
            size_t size = utf8_decode(source, static_cast<size_t>(offset), &rune);
            int64_t at = offset;
            offset += static_cast<int64_t>(size);
            // White space is skipped on both sides, so the texts may differ in spacing and line
            // breaks but in nothing else.
            if (rune_is_white_space(rune)) continue;
            cursor = skip_white_space(spoken, cursor);
            if (cursor >= spoken_length) return allow_partial;
            char32_t said = 0;
            size_t said_size = utf8_decode(spoken, static_cast<size_t>(cursor), &said);
            if (said != rune || said_size != size) return false;
            matches->push_back({cursor, cursor + static_cast<int64_t>(said_size), static_cast<int64_t>(u), at, offset,
                                rune_is_punctuation(rune)});
            cursor += static_cast<int64_t>(said_size);
        }
    }
    return skip_white_space(spoken, cursor) >= spoken_length;
}

}  // namespace

bool unit_document_characters(std::span<Word_Timing> timings, const Document& document, std::string_view spoken,
                              const Speech_Selection& selection, bool allow_partial) {
    // A true result does not promise that each record is mapped: one that holds no whole matched
    // character, or that cannot be placed in a single unit, stays unmapped.
    if (selection.start < selection.end) return map_selection(timings, document, spoken, selection);
    clear_mapping(timings);
    std::vector<Character_Match> matches;
    if (!match_characters(document, spoken, allow_partial, &matches)) return false;
    for (Word_Timing& timing : timings) {
        // Matches ascend in spoken offsets, so both ends can be searched. Only characters wholly
        // inside the timing count: for 4..9 over characters at 3..4, 5..6, 6..7 and 8..10, the
        // result is 5..6 to 6..7.
        auto first = std::lower_bound(matches.begin(), matches.end(), timing.text_start,
                                      [](const Character_Match& m, int64_t at) { return m.spoken_start < at; });
        auto past = std::upper_bound(first, matches.end(), timing.text_end,
                                     [](int64_t at, const Character_Match& m) { return at < m.spoken_end; });
        if (first >= past) continue;
        auto last = past - 1;
        if (first->unit != last->unit) {
            // A unit spanning a segment end and the next quotation mark belongs to the segment of its letters.
            while (first < last && first->punctuation) ++first;
            while (last > first && last->punctuation) --last;
            // Letters on both sides of the border leave no single unit to show, so the record
            // stays unmapped. If all its characters are punctuation, the trimming ends at the last
            // one and maps that.
            if (first->unit != last->unit) continue;
        }
        timing.unit_index = first->unit;
        timing.document_start = first->unit_start;
        timing.document_end = last->unit_end;
        timing.mapped = true;
    }
    return true;
}

// =====================================================================================================
// The record spoken now
// =====================================================================================================

int64_t speech_word_index(std::span<const Word_Timing> timings, uint64_t elapsed_ms) {
    // Before the first start nothing is spoken yet, and -1 makes index + 1 name the first record.
    if (timings.empty() || elapsed_ms < timings.front().start_ms) return -1;
    // Needs starts in ascending order. With starts 100, 250, 250 and 400, position 250 gives index
    // 2, the later of the equal ones. End times are not consulted, so a record stays current
    // through a pause until the next starts.
    auto after = std::upper_bound(timings.begin(), timings.end(), elapsed_ms,
                                  [](uint64_t at, const Word_Timing& timing) { return at < timing.start_ms; });
    return static_cast<int64_t>(after - timings.begin()) - 1;
}

// The tick at which timings[index + 1] starts, by the playback's clock; 0 when it never starts during this
// playback (past the audio, or nothing after `index`) or while the position stands still (paused).
static uint64_t next_word_tick(const Audio_Playback& playback, int64_t index) {
    const std::vector<Word_Timing>& timings = playback.highlight.timings;
    auto next = static_cast<size_t>(index + 1);
    if (playback.paused || next >= timings.size()) return 0;
    // The search for `index` stopped at the first start after the position, which the clock reaches at
    // start_ticks + (that start - offset_ms).
    uint64_t start = timings[next].start_ms;
    // A start at or before the offset would make the unsigned subtraction below wrap or give no
    // later tick. With start_ticks 5000, offset 1200 and a start at 1500, the result is 5300.
    if (start > playback.duration_ms || start <= playback.offset_ms) return 0;
    return playback.start_ticks + (start - playback.offset_ms);
}

int64_t shown_speech_word_index(UI_State* ui) {
    const Audio_Playback& playback = ui->views->speech.playback;
    const std::vector<Word_Timing>& timings = playback.highlight.timings;
    if (!playback.playing || timings.empty()) return -1;
    int64_t index = speech_word_index(timings, audio_playback_position(ui));
    // Asking for a frame at the next start lets the highlight move on time without drawing
    // continuously; a tick of 0 asks for nothing.
    if (uint64_t tick = next_word_tick(playback, index)) ui_request_frame_at(ui, tick);
    return index;
}

// True means that this playback belongs to the page and document shown, not that a word has begun:
// before the first start, found is false while next and next_tick may already be set.
bool spoken_word_on_page(UI_State* ui, Spoken_Word* spoken) {
    *spoken = Spoken_Word{};
    App* app = ui->app;
    if (!app || !ui->views) return false;
    const Speech_View_State& speech = ui->views->speech;
    const Audio_Playback& playback = speech.playback;
    if (!playback.playing) return false;
    const Speech_Highlight& highlight = playback.highlight;
    if (highlight.page != static_cast<int64_t>(ui->page) || highlight.document_id != app->document.id) return false;
    if (highlight.page == static_cast<int64_t>(UI_Page::History)) {
        const Speech_Event_Routes& routes = speech.routes;
        // A History playback also has to belong to the entry shown; without an entry id or a route
        // to ask, nothing is highlighted.
        if (highlight.history_entry_id == 0 || !routes.history_shows ||
            !routes.history_shows(routes.data, ui, highlight.history_entry_id))
            return false;
    }
    const std::vector<Word_Timing>& timings = highlight.timings;
    if (timings.empty()) return false;
    int64_t index = speech_word_index(timings, audio_playback_position(ui));
    if (index >= 0) {
        spoken->found = true;
        spoken->word = timings[static_cast<size_t>(index)];
    }
    spoken->next_tick = next_word_tick(playback, index);
    if (spoken->next_tick) spoken->next = timings[static_cast<size_t>(index + 1)];
    return true;
}

bool current_speech_word(UI_State* ui, Word_Timing* word) {
    Spoken_Word spoken;
    // The result can be ignored because spoken is reset before any early return, leaving found
    // false and next_tick 0.
    spoken_word_on_page(ui, &spoken);
    // Requested before the found test, so that the first word appears on time even when nothing is
    // spoken yet. When the result is false, the caller's word is left untouched.
    if (spoken.next_tick) ui_request_frame_at(ui, spoken.next_tick);
    if (!spoken.found) return false;
    *word = spoken.word;
    return true;
}
