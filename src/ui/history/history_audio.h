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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/speech_segments.h"
#include "ui/reader/reader_records.h"
#include "ui/speech/speech_views.h"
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

// ---- Requests, playback and answers (history_audio.cpp) -----------------------------------------------------

// Kind Audio_Load or Audio_Preview for the open capture's draft text; nothing when none is open or a History
// audio request is pending. A preview resumes the History generation view when it holds a partial
// generation of the same text with the current voice. A refusal becomes the History audio error.
void start_history_audio_request(UI_State* ui, Speech_Request_Kind kind);
// The play buttons: pause or resume the recording that plays, else play the saved (loading it first) or the
// updated recording (or the ready chunks of a preview being generated).
void toggle_history_audio_playback(UI_State* ui, bool updated);
// Stores the message as the History audio error and shows it as status Error.
void history_audio_error(UI_State* ui, std::string_view message);
// Drops the updated recording; `drop_view` also frees the History generation view. A playing updated recording
// stops unless `keep_playback`; the change marks go unless `keep_changes`.
void discard_history_audio_preview(UI_State* ui, bool drop_view, bool keep_playback, bool keep_changes);
// "Stop": forgets a pending load of the saved recording ("Playback stopped") and stops playback.
void stop_history_playback(UI_State* ui);
// The answer of the pending History audio request (the speech poll hands every History event here).
void poll_history_audio_event(UI_State* ui, Speech_Event* event);
// Frees the whole audio state, including the History generation view; stops History playback.
void reset_history_audio_editor(UI_State* ui);
// "Discard": both generations (the view's and the preview's) marked discarded in storage, the preview and the
// view dropped, the error cleared.
void discard_history_audio(UI_State* ui);
// Marks the generations of the view and of the preview discarded in storage (they are not resumed later).
void discard_history_audio_generations(UI_State* ui);
// Every frame while nothing is pending and no updated recording exists: the view is rebuilt from a stored
// generation of the draft text ("Generate remaining" after the editor was closed during a generation).
void restore_history_audio_view(UI_State* ui);

// ---- What the editor reads --------------------------------------------------------------------------------

// An updated recording exists and was made for the draft text and language.
bool history_audio_preview_matches(UI_State* ui);
// A History audio request of any kind is pending.
bool history_audio_request_pending(const UI_State* ui);
// A save with audio (Audio_Update) is in flight: the editor is read-only and cannot be left.
bool history_audio_save_pending(const UI_State* ui);
// An updated recording exists or a preview is being generated (the has-changes rule).
bool history_audio_has_changes(const UI_State* ui);
// Save with the updated recording: queues the Audio_Update of the draft and the preview. True when queued.
bool save_history_edit_with_audio(UI_State* ui, const History_Entry& edited, const History_Entry& expected);
// The status line's text below the toolbar, recomputed every frame (may live in the frame's memory).
std::string_view history_audio_status_text(UI_State* ui);
// Draws the status line: shortened to the width, full text as tooltip, error colour while an error is stored.
void draw_history_playback_header(UI_State* ui, Rect rect);
// The five audio buttons of the editor toolbar (generate, play current, play updated, stop, discard).
void draw_history_audio_buttons(UI_State* ui, const std::array<Rect, 5>& rects, bool compact);
// One of the two play buttons (current or updated): its label, icon and tooltip; a click toggles that
// recording's playback. True when clicked.
bool audio_comparison_button_label(UI_State* ui, Rect rect, bool updated, bool enabled, bool loading, bool compact);

// The History editor's event routes and generation owner, installed with the other library pages' routes.
void install_history_speech_routes(UI_State* ui);

// ---- Segments and their audio (history_segment_audio.cpp) ----------------------------------------------------
// What the segment menu offers for one segment of the History text: play it from the saved or the updated
// recording, save only its audio, play either recording from a clicked word; and the History side of a
// regenerated segment. The reasons are the disabled rows' tooltips.

// The History document as shown: the App's document while the result pane draws the History text, else the
// editor's own.
const Document* shown_history_document(UI_State* ui);
// The source-text bytes of segment `segment_index` of the History document.
Segment_Range history_segment_audio_range(UI_State* ui, int64_t segment_index);
// Empty when the menu target's segment lies in the recording's spoken text (which must be the source text) at
// unit boundaries with its own time span; else why the segment cannot be replayed alone.
std::string segment_boundary_has_timing(UI_State* ui, const Speech_Timing& timing, Segment_Timing_Memo* memo);
// A change mark that belongs to the text and to the updated recording overlaps [start, end).
bool history_audio_edit_overlaps(UI_State* ui, int64_t start, int64_t end);
// Why the menu target's segment cannot be played from the updated (or saved) recording; empty when it can
// (the saved recording may still have to be loaded).
std::string audio_comparison_unavailable_reason(UI_State* ui, bool updated);
// Why the menu target's segment audio cannot be saved alone; empty when it can.
std::string segment_audio_save_unavailable_reason(UI_State* ui);
// The History recording to play a word from: the updated or the saved one (no WAV yet: load it first).
Word_Playback_Source history_word_playback_source(UI_State* ui, bool updated);

// Plays one segment cut out of the updated or the saved recording (which must be loaded).
void play_history_audio_range(UI_State* ui, int64_t segment_index, bool updated);
// "Play original …" / "Play updated …": plays the menu target's segment; the saved recording is loaded first
// when needed (the target waits in `segment_playback`).
void play_history_segment_audio(UI_State* ui, bool updated);
// The saved recording's load answered: plays the segment (or from the word) that waited for it, or says that it
// changed meanwhile. False when nothing waited.
bool play_waiting_history_segment(UI_State* ui);
// "Save updated audio": queues the save of only the menu target's segment into the saved recording.
void save_history_segment_audio(UI_State* ui);
// The answer of that save: the saved recording is now the event's, the saved range is no longer marked, and the
// preview goes with the last mark.
void accept_history_segment_audio_save(UI_State* ui, Speech_Event* event);
// A regenerated segment arrived: the spliced recording becomes the updated recording and its range is marked.
void accept_history_segment_replacement(UI_State* ui, const Segment_Target& target, Speech_Event* event);
// Fills the speech views' History slots (`Speech_View_State::history_segments`).
void install_history_segment_audio(UI_State* ui);

// The marker behind segment `segment_index`'s row (x, y, width, height) when its audio changed and is not
// saved, with its tooltip.
void draw_unsaved_audio_marker(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t height,
                               int64_t segment_index);
// The markers of rows [first_row, end_row) of one side (0 source, 1 translation) of the result layout whose
// column starts at (origin_x, origin_y) and is origin_width wide, within `visible`.
void draw_unsaved_audio_markers(UI_State* ui, std::span<const Result_Row> rows, int64_t side, float origin_x,
                                float origin_y, int32_t origin_width, Rect visible, int64_t first_row,
                                int64_t end_row);
