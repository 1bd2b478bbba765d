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
