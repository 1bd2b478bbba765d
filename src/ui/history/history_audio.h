// The History editor's audio: its saved and updated recordings, the requests that load, generate and save
// them, their playback, and the marks of the source text whose audio was replaced and not saved yet. The
// record is in history_audio_state.h (`UI_View_State::history_audio`). UI thread only.
//
// At most one History audio request is pending (`request_id`, with its kind and the text and language it was
// made for); its answer is taken only for that id, kind and the capture still open. A preview is the updated
// recording; Save writes it with the text (an Audio_Update on the speech thread, the editor read-only until it
// answers); "Discard", "Don't save" and a preview for another text drop it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/views.h"

// ---- Unsaved audio changes (history_audio_changes.cpp) ------------------------------------------------------
// The marks are half-open byte ranges of the draft source text, sorted, never overlapping or touching; they
// hold only while their text and language are the draft's.

// Merges [start, end) into the sorted ranges: ranges that overlap or touch it are absorbed into one.
void merge_history_audio_range(std::vector<History_Audio_Range>* ranges, int64_t start, int64_t end);
// Cuts [start, end) out of every range that overlaps it; a remaining piece stays only when `text` holds more
// than white space in it.
void cut_history_audio_range(std::vector<History_Audio_Range>* ranges, std::string_view text, int64_t start,
                             int64_t end);
// Some range overlaps [start, end) (touching at an edge is not overlapping).
bool history_audio_ranges_overlap(const std::vector<History_Audio_Range>& ranges, int64_t start, int64_t end);

// The marks belong to the draft source text and language.
bool history_audio_matches_text(const UI_State* ui);
// Marks [start, end) of the draft source text as changed; stale marks are dropped first.
void note_history_audio_change(UI_State* ui, int64_t start, int64_t end);
// Drops every mark and its text and language.
void clear_history_audio_changes(UI_State* ui);
// The saved range [start, end) no longer differs from the saved recording: marks are cut to their parts
// outside it, and blank remainders go. Stale marks are dropped.
void accept_history_audio_range(UI_State* ui, int64_t start, int64_t end);

