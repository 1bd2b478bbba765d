// The scan controller's records as the UI thread reads them, and the UI thread's half of the controller: the
// per-frame scan step that takes every finished event without blocking and applies it to the status line, the
// App's document, the per-segmentation Reader results and the slots other views take results from.
//
// Two worker threads ("Quenlith translation", "Quenlith OCR") run the slow work and post `Scan_Event` values
// on one bounded channel. The submitters and the worker loop are in scan_controller.cpp, the work of each
// request kind in scan_work.cpp, the UI thread's scan step and the final stop in scan_events.cpp.
//
// Invariants:
//   - only a submitter sets `busy`; only the UI thread clears it, when the request's final event arrives;
//   - `cancel_requested`, `closed` and `rows_pending` are exchanged atomically; every other field belongs to
//     the UI thread, except `ocr_ready`, written only by the OCR thread;
//   - an event or request that a channel did not take is freed by its sender; once received it belongs to the
//     UI thread, which frees it after handling unless it moved it into a slot;
//   - `rows_lock` is held only to append or drain preview rows; nothing else is called under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/scan_settings.h"
#include "domain/base/channel.h"
#include "domain/base/types.h"
#include "domain/capture/capture_frame.h"
#include "domain/document.h"
#include "storage/history.h"

struct App;

// =====================================================================================================
// Records
// =====================================================================================================

// Stored values are fixed.
enum class Scan_Request_Kind : int64_t {
    Warm_Up = 0,                  // "Quenlith OCR": start the OCR worker before the first scan
    Recognize = 1,                // "Quenlith OCR": recognition only (OCR to text, monitor mode)
    Recognize_And_Translate = 2,  // "Quenlith OCR"
    Translate_Recognized = 3,     // "Quenlith translation": the recognized document again
    Translate_Text = 4,           // "Quenlith translation": typed or pasted text
    Translate_History_Text = 5,   // "Quenlith translation": the History editor's text
    Save_History = 6,             // "Quenlith translation"
    Translate_Segment = 7,        // "Quenlith translation": one segment again
};

enum class Scan_Event_Kind : int64_t {
    Recognizing = 0,
    Translating = 1,
    Preview = 2,
    Recognized = 3,
    Translated = 4,
    History_Saved = 5,
    History_Translated = 6,
    Failed = 7,
    Segment_Translated = 8,
    Finished = 9,
};

// Milliseconds measured for one request.
struct Scan_Timings {
    double capture_ms = 0;
    double startup_ms = 0;
    double ipc_ms = 0;
    double ocr_ms = 0;
    double detection_ms = 0;
    double recognition_ms = 0;
    double translation_ms = 0;
    double postprocess_ms = 0;
    double total_ms = 0;
};

// One step or result of a request, copied into the event channel. The receiver frees it with free_scan_event.
struct Scan_Event {
    uint64_t request_id = 0;          // Finished only: the id of the finished request
    Scan_Event_Kind kind = Scan_Event_Kind::Recognizing;
    uint64_t serial = 0;              // the request's serial (0 in Segment_Translated)
    Document document;                // Recognized, Translated, History_Translated, Segment_Translated; a
                                      // partial copy in Preview
    Provider_Error error;             // Failed; Segment_Translated carries the translation's error here
    Scan_Settings settings;           // moved out of the request; Preview carries only the generations
    Rect region{};                    // the capture region of the request's frame
    int64_t captured_at = 0;          // Unix ms: the frame's capture time (kind 4: when the translation ended)
    int64_t started_at = 0;           // monotonic ns, from the request
    Scan_Timings timings;
    bool text_input = false;          // the document was built from text
    bool ocr_text_cleaned = false;    // the hyphen clean-up rewrote a recognized document's text
    std::string prior_text;           // kind 2: the Reader's source text at submit time; kinds 3, 4: the text
                                      // before the clean-up rewrote it (empty when it did not)
    bool fresh_scan = false;          // the result comes from a new capture (kind 2)
    uint64_t token = 0;               // the request's token (kind 5: the History entry being re-translated)
    int64_t history_id = 0;           // History_Saved: the stored entry,
    int64_t history_captured_at = 0;  // its capture time (Unix ms)
    History_Revision history_revision{};  // and its revision
};

// The payload of a Save_History request: the capture to store and what the save needs around it. Owned;
// freed with free_scan_history_work.
struct Scan_History_Work {
    History_Entry entry;              // id 0; translations[entry.text_segmentation] from the Reader document,
                                      // the other two filled from the cache on the worker when empty
    Scan_Settings settings;           // snapshot
    std::optional<std::string> cache_namespace;  // the Reader document's translation-cache namespace
    std::string spoken_text;          // the Reader's speech source, its language, the speech identity and the
    std::string spoken_language;      // voice; all empty when there is no speech source
    std::string speech_identity;
    std::string voice;
    int64_t existing_id = 0;          // the entry this Reader result was last saved as; 0 for a new entry
    int64_t existing_captured_at = 0;
    History_Revision existing_revision{};
    int64_t trim_before = 0;          // Unix ms: captures older than this are trimmed after the save
    int32_t max_entries = 0;          // at most this many captures are kept
    uint64_t serial = 0;              // the App's request serial when the save was queued
};

// A request as a channel carries it; the receiver frees it with free_scan_request. The History work of
// Save_History comes with the capture code.
struct Scan_Request {
    uint64_t id = 0;                  // from scan_controller_send for kinds 1 to 7; 0 for Warm_Up
    Scan_Request_Kind kind = Scan_Request_Kind::Warm_Up;
    uint64_t serial = 0;
    Capture_Frame frame;              // kinds 1 and 2; owns the pixels
    Scan_Settings settings;           // snapshot at submit time
    int64_t started_at = 0;           // monotonic ns
    Scan_Timings timings;
    std::string text;                 // kinds 4, 5, 7: the text; kind 2: the Reader's source text
    Document document;                // kind 3: a clone of the recognized document, with a new id
    Scan_History_Work history;        // kind 6 only
    uint64_t token = 0;               // kind 5: the History entry id
};

// One streamed translation of one unit, queued by a worker during a translation.
struct Scan_Preview_Row {
    uint64_t serial = 0;
    uint64_t token = 0;
    int64_t unit_index = 0;
    std::string translation;
    std::string source_language;
};

// The History entry the last successful save stored; zero when none.
struct Saved_History_Entry {
    int64_t id = 0;
    int64_t captured_at = 0;  // Unix ms
    History_Revision revision{};
};

struct Scan_Controller {
    App* app = nullptr;
    std::unique_ptr<Bounded_Channel<Scan_Request>> translation_requests;  // capacity 2
    std::thread translation_thread;
    std::unique_ptr<Bounded_Channel<Scan_Request>> ocr_requests;          // capacity 2; made on first use
    std::thread ocr_thread;
    std::unique_ptr<Bounded_Channel<Scan_Event>> events;                  // capacity 8, both threads post
    bool running = false;             // init succeeded; nothing is submitted otherwise
    bool busy = false;                // a request of kinds 1 to 7 is outstanding
    Scan_Request_Kind current_kind = Scan_Request_Kind::Warm_Up;  // of the last request sent (kinds 1 to 7)
    uint64_t current_request_id = 0;
    uint64_t next_request_id = 0;     // the last id given out
    uint64_t current_token = 0;
    std::atomic<int32_t> cancel_requested{0};
    bool stop_requested = false;      // a user's stop is in progress: every event but Finished is dropped
    uint64_t stop_count = 0;          // stops completed
    std::atomic<bool> ocr_ready{false};
    bool warm_up_sent = false;
    bool shown_text_cleaned = false;  // the Reader's document had its text rewritten by the hyphen clean-up
    std::atomic<int32_t> closed{0};   // set by scan_controller_destroy; threads post nothing more
    Document history_result;          // the last History_Translated document, until the History editor takes it
    uint64_t history_result_token = 0;
    bool history_result_ready = false;
    uint64_t history_serial = 0;      // counter of Translate_History_Text requests
    Saved_History_Entry saved_entry;
    std::optional<Text_Segmentation> fresh_result_segmentation;  // a new capture's result parked in another
                                                                 // segmentation's slot; taken by the Reader
    Scan_Event held_preview;          // the last Preview event (kind Preview while one is held)
    int64_t preview_revision = 0;
    int64_t full_preview_revision = 0;
    std::vector<int64_t> changed_units;  // units of the held preview changed by rows since it was replaced
    Scan_Event held_segment_result;   // the last Segment_Translated event
    bool held_segment_ready = false;
    std::mutex rows_lock;             // guards preview_rows
    std::vector<Scan_Preview_Row> preview_rows;
    std::atomic<int32_t> rows_pending{0};
};

// What one scan step did that the views finish themselves.
struct Scan_Step_Result {
    bool stop_completed = false;  // a stop ended this frame (its view zeroes its stream and pending marks)
    bool document_changed = false;  // the App's document was replaced
};

// =====================================================================================================
// Controller side: threads, sending and submitting (scan_controller.cpp)
// =====================================================================================================

// Records the App, creates the event channel and starts the "Quenlith translation" thread; sets `running`.
// On failure the status becomes Error "Could not start the background scan worker", the record stays zeroed
// and false is returned. UI thread.
bool scan_controller_init(Scan_Controller* controller, App* app);

// Creates a request channel of capacity 2 in `channel` and a thread named `thread_name` in `thread` that runs
// the worker loop on it; the thread starts its loop only once both slots are filled. False (and the channel
// freed) when the thread cannot be created. UI thread.
bool start_scan_worker(Scan_Controller* controller, std::unique_ptr<Bounded_Channel<Scan_Request>>* channel,
                       std::thread* thread, const char* thread_name);

// Routes a request to its thread without blocking: kinds 3 to 7 to the translation thread, 0 to 2 to the OCR
// thread (started first when it does not exist). Kinds 1 to 7 become the current request (id, kind, token)
// and clear `stop_requested` and `cancel_requested`. True when the channel took the request (it then belongs
// to the worker); false when it did not, and the caller still owns and frees it. UI thread.
bool scan_controller_send(Scan_Controller* controller, Scan_Request* request);

// Sends the one Warm_Up request (when running, not yet sent and not closed). UI thread.
void scan_controller_warm_up(Scan_Controller* controller);

// A Recognize (translate false) or Recognize_And_Translate request of `frame`. Refused silently (false,
// nothing changed, the frame left with the caller) when not running, busy or closed, or when `translate` is
// set and the translation services are Disabled. On success the frame has been taken (moved from), the App's
// document generation bumped and the status is Recognizing "Starting local OCR". UI thread.
bool scan_controller_submit(Scan_Controller* controller, Capture_Frame* frame, double capture_ms, int64_t started_at,
                            bool translate, std::string_view source_text);

// Translate_Text of `text` (typed or pasted). Refused silently like scan_controller_submit. UI thread. (A
// recognized document is translated again with its region and capture time by the Reader, which builds that
// Translate_Recognized request itself.)
bool scan_controller_submit_text(Scan_Controller* controller, std::string_view text);

// The History editor's Translate: `text` is the normalised editor text, `entry_id` the open entry, the
// editor's target and source languages and segmentation replace the settings' ones. Returns the serial the
// editor keeps as its pending translation, 0 when refused or not queued (status Error "Could not queue
// History translation" when the send failed). UI thread.
uint64_t scan_controller_submit_history_text(Scan_Controller* controller, std::string_view text, int64_t entry_id,
                                             std::string_view target_language, std::string_view source_language,
                                             Text_Segmentation segmentation);

// The segment under inline translation edit, and what the caller knows about whether it may be sent now.
struct Segment_Submit {
    std::string_view unavailable_reason;  // why new translations cannot be made now; not empty: nothing happens
    bool edit_open = false;               // an inline translation edit is open for the text now shown
    bool history_save_running = false;    // the History editor is shown and its save is still running
    std::string_view source_text;         // the segment's source text, sent untrimmed
    std::string_view source_language;     // the unit's language, else its text's; empty: detected
    std::string_view target_language;
    Text_Segmentation segmentation = Text_Segmentation::Sentence;  // of the text the segment belongs to
};

// Translate_Segment of one segment (serial 0). Does nothing while translations are unavailable, a request
// is busy, the History editor saves, the controller does not run or no edit is open. Refusals on the status
// line (Error): "Translation worker is unavailable" (shutting down), "Source text and target language are
// required", "Text input cannot exceed 8,000 characters", "Could not queue translation" (the send failed).
// The settings snapshot takes the segment's target language and segmentation, and its source language in
// Manual mode (Auto without one). True when queued: the status is then Translating "Regenerating selected
// translation…" and the caller moves its edit target into the pending re-translation. UI thread.
bool scan_controller_submit_segment(Scan_Controller* controller, const Segment_Submit& segment);

// What the Reader knows of the result it saves to History beyond the App's document and settings.
struct History_Save_Source {
    bool as_new = false;              // "Save as new": insert a new entry even when this result was saved
    Rect synced_ocr_region{};         // the capture region the Reader text was taken from
    std::string_view spoken_text;     // the Reader's speech source and its language, the speech router's
    std::string_view spoken_language; // timing-format identity and the chosen voice; empty without speech
    std::string_view speech_identity;
    std::string_view voice;
};

// The Reader's Save to History: checks the App's document, builds the History work and queues a Save_History
// request. Refusals set the status Error: "History worker is unavailable", "Wait for the current operation to
// finish", "History storage is unavailable", "Translate some text before saving it to History", "The selected
// segmentation does not have a current translation", "The translated OCR region is unavailable", "Could not
// queue the History save". Queued: Ready "Saving translation to History". The caller applies an open
// translation edit first. UI thread.
void scan_controller_save_history(Scan_Controller* controller, const History_Save_Source& source);

// The two preview callbacks translate_document gets during a scan request; `context` is a
// Scan_Request_Context. Worker threads.
struct Scan_Request_Context {
    Scan_Controller* controller = nullptr;
    const Scan_Request* request = nullptr;
};
void queue_scan_preview_rows(void* context, std::span<const int64_t> unit_indices, std::string_view translation,
                             std::string_view source_language);
void publish_scan_preview(void* context, const Document& document);

// =====================================================================================================
// Worker side (scan_work.cpp): worker threads only
// =====================================================================================================

// Posts an event with a blocking send (nothing once `closed`); an event the channel refuses is freed here.
void post_scan_event(Scan_Controller* controller, Scan_Event* event);

// A Failed event of `request` (settings moved out of it) carrying `error`.
void post_scan_failure(Scan_Controller* controller, Scan_Request* request, Provider_Error error);

// The work of one request of kinds 1 to 5 and 7: recognition, hyphen clean-up, segmentation, translation
// with previews; posts its events (but not Finished).
void run_scan_request(Scan_Controller* controller, Scan_Request* request);

// Fills the empty segmentation slots of the work's entry from the translation cache (complete translations
// only); an error text, empty on success.
std::string cached_history_translation(Repository* repository, Scan_History_Work* work);

// The Save_History work: the cached translations, the capture stored in one transaction (with the revision
// check against an entry edited meanwhile), History trimmed; posts one History_Saved event.
void run_history_work(Scan_Controller* controller, Scan_Request* request);

// =====================================================================================================
// Procedures (UI thread unless said otherwise)
// =====================================================================================================

// Release what the record holds and zero it; a zeroed record is a no-op. Any thread.
void free_scan_event(Scan_Event* event);
void free_scan_request(Scan_Request* request);
void free_scan_history_work(Scan_History_Work* work);
void free_scan_preview_row(Scan_Preview_Row* row);

// Applies the queued preview rows to the held Preview event (rows of another request, or of a unit it does not
// have, are dropped), empties the queue and clears `rows_pending`.
void drain_scan_preview_rows(Scan_Controller* controller);

// Whether a Recognized, Translated or Failed event still belongs to what the user sees: the App's current
// document id, request serial and settings, the segmentation (Recognized only) and the capture region (not for
// a translation of typed text or a failure of one).
bool scan_event_current(const Scan_Event& event, const App* app);

// The frame's scan step: takes every waiting event without blocking and applies it (see scan_events.cpp for
// the table of kinds). Timing lines of finished scans go to `timing_out` (standard output in the program).
Scan_Step_Result apply_scan_events(Scan_Controller* controller, FILE* timing_out);

// Which view asks for a stop, and what it shows.
struct Scan_Stop_Request {
    bool history = false;                 // the History editor (else the Reader)
    uint64_t open_history_entry = 0;      // the entry the History editor shows
    bool segment_target_is_history = false;  // a running segment re-translation belongs to the History editor
};

// The user's stop of the running translation: only for a request that belongs to the asking view (Reader:
// kinds 2 to 4; History editor: kind 5 of the open entry; either: kind 7 of its own segment) and not twice. Sets
// the stop flags, drops the streamed preview, stops the OCR worker while a scan is still recognizing and says
// "Cancelling translation…". The stop completes when that request's Finished event arrives. True when it began.
bool cancel_scan_translation(Scan_Controller* controller, const Scan_Stop_Request& request);

// Tells both threads to stop without waiting for them: cancel flags, channels closed so that blocked threads
// wake, the OCR engine shut down and the translation cancelled. Only when `running`; a second call does nothing.
void scan_controller_stop(Scan_Controller* controller);

// Stops everything for good (scan_controller_stop first): cancel flags, channels closed so that blocked threads wake, the OCR engine shut
// down and the translation cancelled, both threads joined, every held value and queued event freed, the record
// zeroed. Only when `running`.
void scan_controller_destroy(Scan_Controller* controller);
