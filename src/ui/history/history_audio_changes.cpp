// The marks of the History source text whose audio was replaced and not saved yet.
#include <algorithm>

#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "ui/history/history_audio.h"

// Because the list is sorted and its ranges lie apart, one pass is enough: ranges before the new
// one are copied, those that meet it widen `merged`, and those behind it follow. With {2,5} and
// {8,10}, adding [5,8) first grows `merged` to {2,8}, then to {2,10}, and one range is left. An
// empty or reversed input changes nothing.
void merge_history_audio_range(std::vector<History_Audio_Range>* ranges, int64_t start, int64_t end) {
    if (start >= end) return;
    History_Audio_Range merged{start, end};
    std::vector<History_Audio_Range> out;
    out.reserve(ranges->size() + 1);
    bool placed = false;
    for (const History_Audio_Range& range : *ranges) {
        if (range.end < merged.start) {
            out.push_back(range);
        } else if (range.start > merged.end) {
            // The first range that lies wholly behind `merged` proves it can grow no further, so
            // it is written here once, ahead of that range, which keeps the order.
            if (!placed) out.push_back(merged);
            placed = true;
            out.push_back(range);
        } else {
            merged.start = std::min(merged.start, range.start);
            merged.end = std::max(merged.end, range.end);
        }
    }
    // Still unplaced means no range lay behind it: the list was empty, or `merged` reaches past or
    // absorbed its last range.
    if (!placed) out.push_back(merged);
    *ranges = std::move(out);
}

static bool blank(std::string_view text, int64_t start, int64_t end) {
    // Clamping both ends to the text keeps `substr` from throwing; a piece that ends up empty
    // counts as blank.
    start = std::clamp<int64_t>(start, 0, int64_t(text.size()));
    end = std::clamp<int64_t>(end, start, int64_t(text.size()));
    std::string_view piece = text.substr(size_t(start), size_t(end - start));
    for (size_t offset = 0; offset < piece.size();) {
        char32_t cp = 0;
        offset += utf8_decode(piece, offset, &cp);
        if (!rune_is_white_space(cp)) return false;
    }
    return true;
}

void cut_history_audio_range(std::vector<History_Audio_Range>* ranges, std::string_view text, int64_t start,
                             int64_t end) {
    if (start >= end) return;
    std::vector<History_Audio_Range> out;
    out.reserve(ranges->size() + 1);
    for (const History_Audio_Range& range : *ranges) {
        if (range.end <= start || end <= range.start) {
            out.push_back(range);
            continue;
        }
        if (range.start < start && !blank(text, range.start, start)) out.push_back({range.start, start});
        // One range can leave two pieces: {2,10} cut by [4,6) becomes {2,4} and {6,10}, each kept
        // only if it holds something other than white space.
        if (end < range.end && !blank(text, end, range.end)) out.push_back({end, range.end});
    }
    *ranges = std::move(out);
}

bool history_audio_ranges_overlap(const std::vector<History_Audio_Range>& ranges, int64_t start, int64_t end) {
    for (const History_Audio_Range& range : ranges) {
        if (range.start < end && start < range.end) return true;
    }
    return false;
}

bool history_audio_matches_text(const UI_State* ui) {
    if (!ui->views) return false;
    const History_Editor& editor = ui->views->history_editor;
    const History_Audio_Changes& changes = ui->views->history_audio.changes;
    return changes.text == editor.source_text && changes.language == editor.source_language;
}

void clear_history_audio_changes(UI_State* ui) {
    if (!ui->views) return;
    ui->views->history_audio.changes = History_Audio_Changes{};
}

void note_history_audio_change(UI_State* ui, int64_t start, int64_t end) {
    if (!ui->views) return;
    const History_Editor& editor = ui->views->history_editor;
    History_Audio_Changes& changes = ui->views->history_audio.changes;
    // Offsets marked in another text or language would point at the wrong bytes, so the record
    // starts again from the current draft before the new range goes in.
    if (!history_audio_matches_text(ui)) {
        changes = History_Audio_Changes{};
        changes.text = editor.source_text;
        changes.language = editor.source_language;
    }
    // The end is clamped against the already clamped start, so a range beyond the text becomes
    // empty and the merge ignores it.
    start = std::clamp<int64_t>(start, 0, int64_t(changes.text.size()));
    end = std::clamp<int64_t>(end, start, int64_t(changes.text.size()));
    merge_history_audio_range(&changes.ranges, start, end);
}

void accept_history_audio_range(UI_State* ui, int64_t start, int64_t end) {
    if (!ui->views) return;
    History_Audio_Changes& changes = ui->views->history_audio.changes;
    if (!history_audio_matches_text(ui)) {
        clear_history_audio_changes(ui);
        return;
    }
    cut_history_audio_range(&changes.ranges, changes.text, start, end);
}
