// The speech views: the one playback channel of the program (`Audio_Playback`: one SDL audio stream on the
// default playback device, its position kept with a tick clock), the spoken-unit highlight bound to it, the
// three audio generation views (Reader, Vocabulary, History) and the playback of their ready chunks while the
// rest is generated, the per-frame routing of the main speech controller's events to the feature that waits for
// them, and Reader speech ("Read source" with its cache).
//
// Owners and pages: a playback, a generation view and a generation playback belong to a page, 0 Reader, 1
// Vocabulary, 2 History (`UI_Page` values). Features of other pages join through the slots of
// `Speech_Event_Routes` and `Generation_Owner`; an empty slot means that feature is not there, and its events
// are dropped.
//
// Invariants:
// - Positions come from the clock (`Speech_Clock`, SDL_GetTicks by default): the offset at the last start,
//   resume or pause plus the time since; the audio device is never asked. Only the end asks the stream how much
//   its device has still to take, and whether it is still taking any (`audio_stream_played_out`).
// - A refused start leaves the current playback untouched; a start that got past its checks has stopped the old
//   playback, and a failure after that leaves everything zeroed (no half-open stream).
// - Stopping clears the five owner markers, so a feature never believes it still plays after another took the
//   channel.
// - A generation view's parts hold chunks 0..n-1 without a gap, all of parts_generation_id; each entry holds one
//   reference.
// - Events are freed after their handler ran; a handler that keeps a string or list moves it out first.
//
// Everything here runs on the UI thread only. The speech threads are reached only through the controller's
// channels and its lock (inside the refresh of a view).
#pragma once

#include <SDL3/SDL_audio.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/speech_controller.h"
#include "domain/document.h"
#include "domain/speech/speech.h"
#include "ui/reader/segment_menu.h"
#include "ui/toolkit/toolkit.h"

// =====================================================================================================
// Records
// =====================================================================================================

// One highlight record: a spoken word or unit, its time, and where it lies in the shown document.
struct Word_Timing {
    int64_t text_start = 0;      // bytes in the spoken text, [text_start, text_end)
    int64_t text_end = 0;
    uint64_t start_ms = 0;       // from the beginning of the recording
    uint64_t end_ms = 0;         // at least start_ms + 1
    int64_t unit_index = 0;      // Translation_Unit the record maps to
    int64_t document_start = 0;  // bytes in that unit's source text
    int64_t document_end = 0;
    bool mapped = false;         // the three fields above are valid
};

inline constexpr double speech_word_time_cap_seconds = 3600.0;
inline constexpr double speech_unit_time_cap_seconds = 3600.001;

// The word timings bound to a playback; cleared whenever the playback stops.
struct Speech_Highlight {
    std::string text;                 // the spoken text the timings index into (owned)
    std::vector<Word_Timing> timings; // time order
    Speech_Selection selection;       // the part of the document spoken (a selection when start < end)
    int64_t document_id = 0;          // Document the timings were mapped to
    int64_t page = 0;                 // 0 Reader, 1 Vocabulary, 2 History
    int64_t history_entry_id = 0;     // item shown when the playback started (pages 1 and 2)
    // Generation playback: the view's ready parts played as one stream while the rest is generated.
    uint64_t generation_request_id = 0;  // request_id of the view whose parts play; 0 = not a generation playback
    int64_t next_part = 0;            // first part of the view not yet queued
    int64_t queued_bytes = 0;         // PCM bytes queued so far
    SDL_AudioSpec spec{};             // every later part must have exactly this spec
    int64_t covered_length = 0;       // bytes of the spoken text that have queued audio
    bool unit_mode = false;           // timings come from unit alignments rather than words
    bool failed = false;              // mapping of further parts failed: no more highlight
    bool waiting = false;             // the audio ran out while the next part was not ready
};

// How a new playback's timings are mapped. Zero: Reader page, the App's current document, whole text.
struct Speech_Highlight_Binding {
    const Document* document = nullptr;  // none: the App's current Document
    int64_t page = 0;
    int64_t history_entry_id = 0;
    bool allow_partial = false;          // the spoken text may end before the document does
};

// The markers by which three features remember that the playback is theirs. Stopping clears all five.
struct Playback_Owner_Markers {
    bool voice_preview_playing = false;  // the voice settings view's preview
    int64_t history_playback = 0;        // the History editor's playback (1 original, 2 updated)
    int64_t vocabulary_playback_mode = 0;  // the Vocabulary audio section's playback
    uint64_t vocabulary_row_request_id = 0;  // the Vocabulary list row whose saved audio is loading
    int64_t vocabulary_row_card_id = 0;      // ... or playing
};

// The playback clock in milliseconds. Empty slot: SDL_GetTicks. Tests give a fake.
struct Speech_Clock {
    void* data = nullptr;
    uint64_t (*now_ms)(void* data) = nullptr;
};

// What a stream's device was seen to take once the stream's audio ran out by the clock. Zero: not watched yet. It
// is zeroed whenever the end moves (a start, a resume, a generation's next part): what the device held for the old
// end says nothing about the new one.
struct Audio_Drain {
    bool watched = false;      // the two fields below hold a look at the stream
    int64_t queued = 0;        // bytes SDL held for the stream at the last look
    uint64_t taken_ticks = 0;  // clock tick of the last look that found less than the one before, or of the first
};

// The one playback of the program.
struct Audio_Playback {
    SDL_AudioStream* stream = nullptr;  // the open device stream (its device is its own); none when nothing plays
    Audio_Drain drain;                  // the stream's device past the end by the clock
    bool playing = false;               // a buffer is loaded (also while paused)
    bool paused = false;
    uint64_t end_ticks = 0;             // tick at which the queued audio runs out; 0 while paused
    uint64_t start_ticks = 0;           // tick of the last start or resume
    uint64_t duration_ms = 0;           // length of the whole buffer
    uint64_t offset_ms = 0;             // position at the last start, resume or pause
    Speech_Highlight highlight;
};

// Readiness of one segment of the shown document: the spoken span and the end of the part that has audio.
struct Segment_Readiness {
    int64_t start = 0;      // bytes in the segment's source text
    int64_t end = 0;
    int64_t ready_end = 0;
    bool present = false;   // some word of the view's text falls in this segment
};

// The UI's record of one chunked generation (three instances: Reader, Vocabulary, History). Everything is
// owned by the view.
struct Audio_Generation_View {
    uint64_t request_id = 0;          // request that feeds the view; 0 = none
    int64_t document_generation = 0;  // Document id the text came from (Reader), History document id, 0 (Vocabulary)
    std::string text;
    std::string language;
    std::string voice_id;
    std::string identity;             // the speech provider's timing-format identity at begin
    std::string request_key;          // generation row key; set by a restore only
    std::string error_message;        // of the job's final event; empty after success
    Speech_Selection selection;       // a selection when start < end, else the whole text
    Speech_Job_Progress progress;     // the last progress seen for this generation
    std::vector<Speech_Part*> parts;  // chunk i at entry i; one reference each
    std::string parts_generation_id;  // generation the parts belong to
    bool waiting_for_ready = false;   // a ready_only request for this view is in flight
    bool chunk_playback_started = false;  // playback of the ready parts was started for this generation
    std::vector<Word_Timing> pieces;  // word spans of `text` mapped onto the shown document
    std::vector<Segment_Readiness> readiness;
    int64_t readiness_document = 0;
    int64_t readiness_ready_utf8 = 0;
    bool readiness_prepared = false;
};

// The Reader's last synthesized source speech, replayed when the same request would be made again.
struct Reader_Speech_Cache {
    std::string request_key;
    std::string wav;
    std::string alignment_json;
    std::string voice_name;
};

// The Reader's pending "Read source".
struct Reader_Speech_Request {
    uint64_t id = 0;               // pending request id; 0 when none
    int64_t document_id = 0;       // Document shown when the request was queued
    std::string text;              // the spoken text (owned copy)
    Speech_Selection selection;    // what was spoken
};

// Event handlers of the features of other pages, tried in this order by the poll. Every slot may be empty.
struct Speech_Event_Routes {
    void* data = nullptr;
    // Voice_Catalog and Voice_Preview events (the voice settings view).
    void (*voice)(void* data, UI_State* ui, Speech_Event* event) = nullptr;
    // A segment-audio answer: returns true when the event answers the pending segment request (it is handled).
    bool (*segment)(void* data, UI_State* ui, Speech_Event* event) = nullptr;
    // Audio_Load, Audio_Preview and Audio_Update of the Vocabulary list, the Vocabulary editor and History.
    void (*saved_audio)(void* data, UI_State* ui, Speech_Event* event) = nullptr;
    // The History editor shows entry `entry_id` with a document that is not stale (highlight on page 2).
    bool (*history_shows)(void* data, UI_State* ui, int64_t entry_id) = nullptr;
    // The History editor's translation document (the History page's highlight maps onto it); none when closed.
    const Document* (*history_document)(void* data, UI_State* ui) = nullptr;
};

// A page that plays a generation view's ready parts (Vocabulary 1, History 2; the Reader's is built in).
struct Generation_Owner {
    void* data = nullptr;
    // The page's pending request id and kind: set when a ready_only request was sent (id), cleared (id 0) when
    // its answer arrives.
    void (*set_pending)(void* data, UI_State* ui, uint64_t id) = nullptr;
    // The view still belongs to what the page shows (text, language, and item `item_id`; 0: the item open now).
    bool (*shows)(void* data, UI_State* ui, const Audio_Generation_View& view, int64_t item_id) = nullptr;
    // Playback of the ready parts started from an answer.
    void (*started)(void* data, UI_State* ui) = nullptr;
};

// ---- Segment audio and word playback (segment_audio.cpp) ----

// The recording a segment or word action works on, borrowed from its page.
struct Segment_Recording {
    const Document* document = nullptr;  // the document whose units the segments are
    std::string_view text;               // the recording's spoken text
    std::string_view wav;                // may be empty when `audio` names a saved file
    std::string_view alignment_json;
    const Card_Audio* audio = nullptr;   // History: the recording's audio record
    int64_t item_id = 0;                 // History id
};

// Where playback from a clicked word would take its recording, or why it cannot. The views borrow the page's
// state; `wav` empty with an empty message: the saved recording must be loaded first.
struct Word_Playback_Source {
    std::string message;
    const Document* document = nullptr;
    std::string_view spoken_text;
    std::string_view wav;
    std::string_view alignment_json;
};

// What segment audio and word playback need of the History editor. Every slot may be empty; History segments
// then have no audio actions.
struct Segment_Audio_Owner {
    void* data = nullptr;
    // A History Audio_Update (save) request is pending.
    bool (*save_pending)(void* data, UI_State* ui) = nullptr;
    // A full recording of the editor's text exists to regenerate a segment in (updated, or saved and unchanged).
    bool (*can_regenerate)(void* data, UI_State* ui) = nullptr;
    // That recording (updated when it belongs to the current text, else the saved one); false when none.
    bool (*recording)(void* data, UI_State* ui, Segment_Recording* out) = nullptr;
    // A regenerated History segment arrived fresh and without error: it becomes the updated recording.
    void (*replaced)(void* data, UI_State* ui, const Segment_Target& target, Speech_Event* event) = nullptr;
    // The saved (updated false) or updated recording for playing from a word.
    void (*word_source)(void* data, UI_State* ui, bool updated, Word_Playback_Source* out) = nullptr;
    // Before the updated recording plays from a word (a pending load of the saved one is forgotten).
    void (*before_updated_playback)(void* data, UI_State* ui) = nullptr;
    // Playback from a word started on the History page.
    void (*playing)(void* data, UI_State* ui, bool updated) = nullptr;
    // The menu target waits for the saved recording: move it into the segment-playback slot and load it.
    void (*load_then_play)(void* data, UI_State* ui) = nullptr;
};

// The speech views' part of the views' record (`UI_View_State::speech`).
struct Speech_View_State {
    Speech_Controller* controller = nullptr;  // the main controller (owned by the shell); may be missing
    Audio_Playback playback;
    Playback_Owner_Markers owners;
    Speech_Clock clock;
    Reader_Speech_Cache reader_cache;
    Reader_Speech_Request reader_request;
    std::array<Audio_Generation_View, 3> views{};  // by page: Reader, Vocabulary, History
    Speech_Event_Routes routes;
    std::array<Generation_Owner, 3> owners_by_page{};  // entry 0 unused (the Reader is built in)
    // Segment audio: the pending segment request (its target waits in the Reader's segment-audio slots), the
    // History editor's part, and the view the result pane draws readiness with this frame.
    uint64_t segment_request_id = 0;
    Segment_Audio_Owner history_segments;
    const Audio_Generation_View* pane_view = nullptr;
};

// Frees everything the speech views hold (stops the playback, frees the views, the cache and the request).
// The controller pointer, slots and clock stay.
void release_speech_view_state(UI_State* ui);

// =====================================================================================================
// Playback (audio_playback.cpp)
// =====================================================================================================

// The clock's now.
uint64_t speech_now_ms(UI_State* ui);
// The playback position in ms: offset_ms while paused, else min(duration, offset + now - start); 0 when idle.
uint64_t audio_playback_position(UI_State* ui);

// Decodes an in-memory WAV image with SDL and plays it from `offset_ms` (start_pcm_playback). False without
// touching the current playback when the bytes are empty or SDL cannot decode them.
bool play_wav_bytes(UI_State* ui, std::string_view wav, std::string_view alignment_json, std::string_view text,
                    const Speech_Selection& selection, const Speech_Highlight_Binding& binding, uint64_t offset_ms);
// Replaces the current playback with `pcm` (copied into the stream) played from `offset_ms`, binding the
// highlight when the alignment and the text are both non-empty. Refusals (empty or partial-frame PCM, a bad spec,
// an offset at or past the end) return false before the old playback stops.
bool start_pcm_playback(UI_State* ui, const SDL_AudioSpec& spec, std::string_view pcm, std::string_view alignment_json,
                        std::string_view text, const Speech_Selection& selection,
                        const Speech_Highlight_Binding& binding, uint64_t offset_ms);
// Clears the owner markers, destroys the stream (which closes its device) and zeroes the playback and its
// highlight. Safe when idle.
void stop_audio_playback(UI_State* ui);
// The Stop buttons: when playing, stops and says "Speech stopped"; otherwise nothing.
void stop_speech(UI_State* ui);
// Pause or resume, with "Speech paused"/"Speech resumed", or "Could not pause speech"/"Could not resume speech".
void toggle_speech_pause(UI_State* ui);
// The frame loop's end of playback, after the frame's speech events: stops with "Speech finished" once the
// clock passed the end and the stream played out (`audio_stream_played_out`), except while the generation being
// played is unfinished (then it waits for its next part).
void finish_audio_playback(UI_State* ui);

// How long a stream whose audio ran out by the clock is kept while its device takes none of what the stream still
// holds: a device that stalled is given up then. A device that keeps taking, however far behind, is never given up.
inline constexpr uint64_t audio_drain_limit_ms = 2000;
// Whether a stream whose audio runs out at `end_ticks` by its clock has played out at `now` (same clock): the time
// is up and its device took all the stream holds, or it took nothing for the drain limit. A device starts a while
// after its stream opens and may play slower than the clock, so that by the clock alone the tail would never be
// heard. Each look past the end updates `drain`, whose stream and end must be the same from look to look (zero it
// when either changes); the wait counts from the first look, so a device is not given up for a time nobody saw.
bool audio_stream_played_out(SDL_AudioStream* stream, Audio_Drain* drain, uint64_t end_ticks, uint64_t now);

// =====================================================================================================
// Highlighting (speech_highlight.cpp)
// =====================================================================================================

// Word timings of a whole recording's text and alignment (either format); empty on any failure.
std::vector<Word_Timing> speech_word_timings(std::string_view text, std::string_view alignment_json);
// Appends the records of the text range [range_start, range_end) from its unit timings. False when a check
// fails (records appended before stay).
bool append_speech_word_timings(std::vector<Word_Timing>* list, std::string_view text, int64_t range_start,
                                int64_t range_end, std::span<const Speech_Unit_Timing> units, bool unit_mode,
                                double previous_start);
// Maps word timings onto the document (selection mode, or whole document by Reader words); every failure
// leaves every record unmapped.
bool speech_map_words_to_sentences(std::span<Word_Timing> timings, const Document& document, std::string_view spoken,
                                   const Speech_Selection& selection, bool allow_partial);
// The same for unit timings: characters matched between document and spoken text, white space skipped.
bool unit_document_characters(std::span<Word_Timing> timings, const Document& document, std::string_view spoken,
                              const Speech_Selection& selection, bool allow_partial);
// Index of the last record whose start is at or before `elapsed_ms` (halving); -1 when none.
int64_t speech_word_index(std::span<const Word_Timing> timings, uint64_t elapsed_ms);
// The record spoken now for the current page and its document; false when none. Allocates nothing. Asks for the
// frame at which the next record begins: a view that shows the spoken word is drawn again when it changes.
bool current_speech_word(UI_State* ui, Word_Timing* word);

// The spoken record of the current page and its document, with the next one and when it begins.
struct Spoken_Word {
    bool found = false;      // `word` is spoken now (false before the first record starts)
    Word_Timing word;
    uint64_t next_tick = 0;  // clock tick at which `next` begins; 0 when no other record begins (paused, the last)
    Word_Timing next;
};
// As current_speech_word, without asking for a frame: for a view that asks for the next record's frame itself
// (with the areas it changes), or that follows a view which does. False when the playback is not the page's.
bool spoken_word_on_page(UI_State* ui, Spoken_Word* spoken);
// Index of the record spoken now (speech_word_index at the playback's position), -1 when none or nothing plays;
// asks for the frame at which the next record begins. For a view that checks the playback is its own.
int64_t shown_speech_word_index(UI_State* ui);

// =====================================================================================================
// Generation views and their playback (generation_view.cpp, generation_playback.cpp)
// =====================================================================================================

// The view of a page (0 Reader, 1 Vocabulary, 2 History).
Audio_Generation_View* audio_generation_view(UI_State* ui, int64_t page);
// The page has queued a generating request `request_id` for this text; resumes a partial generation of the
// same text, language and voice ("Generate remaining").
void begin_audio_generation_view(UI_State* ui, Audio_Generation_View* view, uint64_t request_id, std::string_view text,
                                 std::string_view language, int64_t document_generation,
                                 const Speech_Selection& selection);
// Takes what the main controller published for the view's request (progress, new parts).
void refresh_audio_generation_view(UI_State* ui, Audio_Generation_View* view);
// Applies the final event of the view's request.
void finish_audio_generation_view(Audio_Generation_View* view, const Speech_Event& event);
// Gives the view the parts of a ready_only answer (moved out of the event), its progress and generation id.
void take_ready_parts(Audio_Generation_View* view, Speech_Event* event);
// Releases the parts, frees every string and list and zeroes the view.
void free_audio_generation_view(Audio_Generation_View* view);
// The view's voice and provider identity are those the settings give now.
bool audio_view_voice_current(UI_State* ui, const Audio_Generation_View& view);
// Ready chunks exist and the generation is not complete.
bool audio_view_playable(const Audio_Generation_View& view);
// Finished part-way: the rest can be generated later.
bool audio_view_partial(const Audio_Generation_View& view);
// The view of the page being drawn (History on the History page, else the Reader's), refreshed, when it still
// belongs to the shown document with the current voice; none otherwise.
Audio_Generation_View* current_audio_generation_view(UI_State* ui);
// The Reader's view: refreshed; when no Reader request is pending and it belongs to another text it is not
// the view of the current document (the caller checks).
Audio_Generation_View* reader_audio_generation_view(UI_State* ui);

// The playable form of one part: its own PCM when its format block serves, else SDL's decoding of the whole
// WAV (then `*decoded` must be freed with SDL_free). False when neither works.
bool speech_part_audio_format(const Speech_Part& part, SDL_AudioSpec* spec, std::string_view* pcm, Uint8** decoded);
// "Play available": plays the view's ready parts now (true when playing), or asks the speech thread for the
// stored ready chunks (true when queued). Failures go to the status line, except a first part that cannot
// play (false, no message).
bool speech_controller_submit_ready(UI_State* ui, Audio_Generation_View* view, int64_t page, int64_t item_id);
// Queues the parts that arrived since the last call, restarts the clock after a dry spell and extends the
// highlight.
void continue_generation_playback(UI_State* ui, Audio_Generation_View* view);
// Extends the highlight with parts [first, end).
void update_generation_highlight(UI_State* ui, Audio_Generation_View* view, int64_t first, int64_t end);

// =====================================================================================================
// Event routing (speech_poll.cpp)
// =====================================================================================================

// Once per frame: the vocabulary-save controller's event, the three views refreshed, every event of the main
// controller routed to the feature that waits for it, the views refreshed again. Never blocks.
void poll_speech_controller(UI_State* ui);
// Keeps a successful Reader recording: the event's key, WAV, alignment and voice name move into the cache.
void cache_reader_speech_event(UI_State* ui, Speech_Event* event);

// =====================================================================================================
// Reader speech (reader_speech.cpp)
// =====================================================================================================

// What "Read source" speaks: the text (a view into the document), its language, and whether it is a selection.
struct Reader_Speech_Source {
    std::string_view text;
    std::string language;
    bool selection = false;
};
// The popup's selection when `selection` is given, else the whole document text trimmed. An error text (empty
// on success).
std::string reader_speech_source(const App* app, const Speech_Selection* selection, Reader_Speech_Source* source);
// "Read source" (continue_view false) or "Generate rest" (true): replays the Reader cache when the request
// would be the same, else queues a Playback request. Every refusal goes to the status line.
void speak_reader_source(UI_State* ui, bool continue_view);

// =====================================================================================================
// What the generation views tell their pages (generation_readiness.cpp)
// =====================================================================================================

// Rebuilds the view from the stored generation row of (text, language, the current voice and provider, kind,
// owner, item) when it does not hold that text already: a partial generation comes back finished, with its
// counts and no parts. A missing, discarded or empty row leaves the view empty but for its key; so does a
// complete one of a Playback or of a preview that is already the saved audio.
void restore_audio_generation_view(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                                   std::string_view language, int64_t document_generation,
                                   Speech_Request_Kind request_kind, Saved_Audio_Owner owner, int64_t item_id,
                                   std::string_view saved_audio_key);
// "Audio: %d/%d chunks ready" with "…" while generating or ". Choose Generate remaining to continue." when
// stopped part-way; "Preparing audio chunks…" and "Audio is not available." without chunks.
std::string audio_readiness_label(const Audio_Generation_View& view);
// While the result pane draws: the view current for it says segment `segment_index` has audio only up to a
// point before the segment's end (its translation is then drawn dimmed).
bool segment_audio_partial(UI_State* ui, int64_t segment_index);
// The view, refreshed, belongs to exactly this text and language with the current voice and has ready audio
// (without parts in memory, only while the controller could take a ready_only request).
bool audio_generation_view_matches(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                                   std::string_view language);
// Recomputes which part of each segment of the current document has audio, when the document or the ready
// length changed.
void prepare_audio_readiness(UI_State* ui, Audio_Generation_View* view);
// The on-screen rectangles of bytes [start, end) of a text object drawn at (x, y) at `scale`, within `visible`.
void visible_audio_rects(TTF_Text* object, float x, float y, float scale, int64_t start, int64_t end, Rect visible,
                         std::vector<Rect>* out);
// Draws the parts of a rendering (origin x, y) inside `rects` with a colour modulation (0xAABBGGRR).
void draw_tiled_texture_in_audio_rects(SDL_Renderer* renderer, const Text_Texture& texture, float x, float y,
                                       std::span<const Rect> rects, uint32_t modulation);
// One segment's source text in the result pane: the part without audio yet (by the pane's view) dimmed.
void draw_audio_source_text(UI_State* ui, const Laid_Out_Block& block, TTF_Text* object, float scale, float x,
                            float y, int32_t width, int32_t height, int64_t segment_index);

// The Vocabulary pronunciation audio section's rectangles.
struct Audio_Toolbar_Layout {
    Rect title, status, generate, current, updated, update, discard, include_audio, hint;
    int32_t height = 0;    // from y to 12 px below the hint
    bool compact = false;  // every button 40 px wide, icons only
};
Audio_Toolbar_Layout audio_generation_toolbar_layout(UI_State* ui, int32_t x, int32_t y, int32_t width,
                                                     std::string_view status_text);

// =====================================================================================================
// Segment audio and word playback (segment_audio.cpp)
// =====================================================================================================

// The Reader's full recording of the current document (the Reader view holds its whole text, complete, and the
// Reader cache holds the WAV); none otherwise.
const Reader_Speech_Cache* reader_full_recording(UI_State* ui);
// Why the menu target's segment audio cannot be regenerated now; empty when it can.
std::string sentence_audio_unavailable_reason(UI_State* ui);
// "Regenerate audio": queues the menu target's segment of the full recording and moves the target into the
// page's segment-audio slot.
void start_segment_audio(UI_State* ui);
// The answer of the pending segment request; false when the event is not it.
bool poll_segment_audio(UI_State* ui, Speech_Event* event);
// Whether [start, end) of `text` starts and ends at unit boundaries of the alignment with its own time span and
// no overlap at the edges; remembered in the memo.
bool segment_timing_playable(Segment_Timing_Memo* memo, std::string_view text, std::string_view alignment,
                             int64_t start, int64_t end);
// Plays a recording cut to segment `segment_index` of `document`, its highlight mapped onto that segment.
bool play_segment_recording(UI_State* ui, const Document& document, int64_t segment_index, std::string_view wav,
                            std::string_view alignment_json, std::string_view spoken, int64_t page,
                            int64_t history_entry_id);
// "Play sentence audio" of the Reader's segment menu.
void play_reader_segment_audio(UI_State* ui);
// The recording to play the target's word from, or why not.
Word_Playback_Source word_playback_unavailable_reason(UI_State* ui, const Segment_Target& target, bool updated);
// Empty when playback from the target's word can start; fills the target's cache for that recording.
std::string word_playback_check(UI_State* ui, Segment_Target* target, bool updated);
void play_from_word(UI_State* ui, Segment_Target* target, bool updated);
// "Play from word to end" of the segment menu.
void play_from_word_action(UI_State* ui, bool updated);
