// The scan controller's UI-thread half for starting work: init, the two worker threads, the non-blocking
// send, the warm-up, the submitters, and the preview callbacks the worker hands to translate_document.
//
// A submitter sets `busy` just before it sends; when the send fails it clears `busy` again and frees what it
// built (the frame of a refused scan stays with the caller). Nothing here blocks the UI thread: requests go
// out with try_send.
#include <latch>
#include <memory>
#include <utility>

#include "app/app.h"
#include "app/document_translation.h"
#include "app/scan_controller.h"
#include "domain/base/handover.h"
#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "storage/history_translation.h"

// Turns UI actions into Scan_Request values and routes each by kind to one of two channels, both
// drained by this worker procedure. scan_controller_init has to succeed first, because the senders
// refuse while `running` is false. A submitter checks its guards, snapshots the settings into the
// request, and advances its serial counter only after the send is accepted, so a refusal leaves
// the numbering as it was. Results travel back through two callbacks: rows collected under
// rows_lock, and partial documents sent as events.
void scan_controller_worker(Scan_Controller* controller, Bounded_Channel<Scan_Request>* channel);

// ---- Threads ---------------------------------------------------------------------------------------------

bool start_scan_worker(Scan_Controller* controller, std::unique_ptr<Bounded_Channel<Scan_Request>>* channel,
                       std::thread* thread, const char* thread_name) {
    // Built in a local so that a failed thread start destroys the channel and leaves the caller's
    // `channel` and `thread` untouched.
    auto made = std::make_unique<Bounded_Channel<Scan_Request>>(2);
    // The raw pointer stays valid when `made` is moved below: the move hands over ownership, while
    // the channel object keeps its address.
    Bounded_Channel<Scan_Request>* requests = made.get();
    // The thread waits until the controller holds both its channel and its thread object.
    auto ready = std::make_shared<std::latch>(1);
    // `ready` is captured by value, so thread and starter share ownership of the latch; it
    // survives whichever of them finishes with it last.
    std::thread started = start_named_thread(thread_name, [controller, requests, ready] {
        ready->wait();
        scan_controller_worker(controller, requests);
    });
    if (!started.joinable()) return false;
    *channel = std::move(made);
    *thread = std::move(started);
    // Must follow both moves. Counting down earlier would let the worker run while the
    // controller's channel or thread member is still unset.
    ready->count_down();
    return true;
}

// Starts only the translation worker; the OCR worker is started by the first send that needs it.
// On failure `app` and `events` are reset, and the status goes through the parameter because
// controller->app is null by then.
bool scan_controller_init(Scan_Controller* controller, App* app) {
    if (!controller || !app) return false;
    controller->app = app;
    // Created before any worker starts, since publish_scan_preview uses `events` without a null
    // check.
    controller->events = std::make_unique<Bounded_Channel<Scan_Event>>(8);
    if (!start_scan_worker(controller, &controller->translation_requests, &controller->translation_thread,
                           "Quenlith translation")) {
        controller->events.reset();
        controller->app = nullptr;
        set_status(app, App_Status::Error, "Could not start the background scan worker");
        return false;
    }
    controller->running = true;
    return true;
}

// ---- Sending ---------------------------------------------------------------------------------------------

bool scan_controller_send(Scan_Controller* controller, Scan_Request* request) {
    if (!controller || !request || !controller->running) return false;
    // Copied now because the kind is needed after try_send, when an accepted request may already
    // have been moved from.
    Scan_Request_Kind kind = request->kind;
    bool ocr_kind = kind == Scan_Request_Kind::Warm_Up || kind == Scan_Request_Kind::Recognize ||
                    kind == Scan_Request_Kind::Recognize_And_Translate;
    // A failed start leaves ocr_requests null, so the next OCR request tries again. Warm_Up counts
    // as an OCR kind, which lets a warm-up start the thread ahead of the first scan.
    if (ocr_kind && !controller->ocr_requests &&
        !start_scan_worker(controller, &controller->ocr_requests, &controller->ocr_thread, "Quenlith OCR"))
        return false;
    Bounded_Channel<Scan_Request>* channel =
        ocr_kind ? controller->ocr_requests.get() : controller->translation_requests.get();
    if (!channel) return false;
    // A warm-up gets no id and leaves cancel_requested alone, so sending one cannot undo a stop
    // meant for a running request.
    if (kind != Scan_Request_Kind::Warm_Up) {
        // The id is given before the send so that the worker's Finished event can name it; a refused send
        // leaves the new id unused, which is harmless.
        request->id = controller->next_request_id + 1;
        // Cleared before the send: the worker may take the request at once and must not see an old stop.
        controller->cancel_requested.exchange(0);
    }
    uint64_t token = request->token;
    if (channel->try_send(*request) != Channel_Result::Ok) return false;
    // Committed only once the channel has accepted the request. next_request_id holds the last id
    // given out: at 4 the request carries 5, and after a refusal the counter is still 4, so the
    // next attempt carries 5 again.
    if (kind != Scan_Request_Kind::Warm_Up) {
        controller->next_request_id++;
        controller->current_kind = kind;
        controller->current_request_id = controller->next_request_id;
        controller->current_token = token;
        controller->stop_requested = false;
    }
    return true;
}

// Neither checks nor sets `busy`, so a scan can be submitted while the warm-up is pending.
// `warm_up_sent` is set only on success, so a refused warm-up can be tried again by a later call.
void scan_controller_warm_up(Scan_Controller* controller) {
    if (!controller || !controller->running || controller->warm_up_sent || controller->closed.load() != 0) return;
    Scan_Request request;
    request.kind = Scan_Request_Kind::Warm_Up;
    if (scan_controller_send(controller, &request)) controller->warm_up_sent = true;
    else free_scan_request(&request);
}

// ---- Submitters ------------------------------------------------------------------------------------------

namespace {

// Counted in code points, not bytes; exactly 8,000 passes and 8,001 is refused.
constexpr size_t segment_max_code_points = 8000;

// The shared gate that keeps one submitted operation at a time. It reports nothing, so callers
// that want a message must set it themselves.
bool can_submit(const Scan_Controller* controller) {
    return controller && controller->running && controller->app && !controller->busy &&
           controller->closed.load() == 0;
}

bool translation_disabled(const App* app) {
    return app->settings.provider_mode == Provider_Mode::Disabled;
}

// Sets `busy`, sends; on a refusal clears `busy` and frees the request.
bool send_busy(Scan_Controller* controller, Scan_Request* request) {
    controller->busy = true;
    if (scan_controller_send(controller, request)) return true;
    controller->busy = false;
    free_scan_request(request);
    return false;
}

}  // namespace

// With document_generation at 4 the request carries serial 5; acceptance raises the generation to
// 5 so the two match, and a refusal leaves it at 4. On success the frame belongs to the request
// and `*frame` is left empty.
bool scan_controller_submit(Scan_Controller* controller, Capture_Frame* frame, double capture_ms, int64_t started_at,
                            bool translate, std::string_view source_text) {
    if (!can_submit(controller) || !frame) return false;
    App* app = controller->app;
    if (translate && translation_disabled(app)) return false;
    Scan_Request request;
    request.kind = translate ? Scan_Request_Kind::Recognize_And_Translate : Scan_Request_Kind::Recognize;
    request.serial = static_cast<uint64_t>(app->document_generation + 1);
    request.frame = std::move(*frame);
    *frame = Capture_Frame{};
    request.settings = snapshot_scan_settings(app);
    request.started_at = started_at;
    request.timings.capture_ms = capture_ms;
    if (translate) request.text = std::string(source_text);
    // Sets `busy` by hand instead of calling send_busy, which would free the request, frame
    // included, before the frame could be given back.
    controller->busy = true;
    if (!scan_controller_send(controller, &request)) {
        controller->busy = false;
        *frame = std::move(request.frame);  // the caller frees the frame of a refused scan
        // Emptied before free_scan_request so that the call cannot release a frame the caller owns
        // again.
        request.frame = Capture_Frame{};
        free_scan_request(&request);
        return false;
    }
    app->document_generation++;
    set_status(app, App_Status::Recognizing, "Starting local OCR");
    return true;
}

// Draws its serial from document_generation just as an OCR scan does, so both kinds of new
// document share one sequence.
bool scan_controller_submit_text(Scan_Controller* controller, std::string_view text) {
    if (!can_submit(controller)) return false;
    App* app = controller->app;
    if (translation_disabled(app)) return false;
    Scan_Request request;
    request.kind = Scan_Request_Kind::Translate_Text;
    request.serial = static_cast<uint64_t>(app->document_generation + 1);
    request.settings = snapshot_scan_settings(app);
    request.started_at = monotonic_ns();
    request.text = std::string(text);
    if (!send_busy(controller, &request)) return false;
    app->document_generation++;
    set_status(app, App_Status::Translating, "Translating supplied text");
    return true;
}

// Returns the serial of the queued request, or 0 when refused. It counts with history_serial and
// leaves document_generation alone, so translating an entry does not mark the Reader's document as
// replaced.
uint64_t scan_controller_submit_history_text(Scan_Controller* controller, std::string_view text, int64_t entry_id,
                                             std::string_view target_language, std::string_view source_language,
                                             Text_Segmentation segmentation) {
    if (!can_submit(controller) || translation_disabled(controller->app)) return 0;
    App* app = controller->app;
    Scan_Request request;
    request.kind = Scan_Request_Kind::Translate_History_Text;
    request.serial = controller->history_serial + 1;
    request.text = std::string(text);
    // The entry id travels as the token, which the preview callbacks copy into their rows and
    // events.
    request.token = static_cast<uint64_t>(entry_id);
    request.started_at = monotonic_ns();
    request.settings = snapshot_scan_settings(app);
    request.settings.target_language = std::string(target_language);
    // These overrides touch only the request's snapshot, not the app's settings. An empty source
    // language selects Auto; "ja" selects Manual with "ja" as the language.
    request.settings.language_mode = source_language.empty() ? Language_Mode::Auto : Language_Mode::Manual;
    request.settings.manual_source_language = std::string(source_language);
    request.settings.text_segmentation = segmentation;
    // Read before send_busy, which hands the request over or frees it.
    uint64_t serial = request.serial;
    if (!send_busy(controller, &request)) {
        set_status(app, App_Status::Error, "Could not queue History translation");
        return 0;
    }
    controller->history_serial = serial;
    set_status(app, App_Status::Translating, "Translating History text");
    return serial;
}

// Guards run from silent to reported: states the menu already explains return without a message,
// then a closed worker, blank input and over-long text each set an error status. Neither
// document_generation nor history_serial moves.
bool scan_controller_submit_segment(Scan_Controller* controller, const Segment_Submit& segment) {
    // Silent no-ops: the segment menu's tooltip already says why the row is unavailable.
    if (!controller || !controller->app || !segment.unavailable_reason.empty()) return false;
    if (!controller->running || controller->busy || segment.history_save_running || !segment.edit_open)
        return false;
    App* app = controller->app;
    if (controller->closed.load() != 0) {
        set_status(app, App_Status::Error, "Translation worker is unavailable");
        return false;
    }
    // Trimming serves only this blank test; the text is sent with its surrounding white space.
    if (trim_unicode_white_space(segment.source_text).empty() || segment.target_language.empty()) {
        set_status(app, App_Status::Error, "Source text and target language are required");
        return false;
    }
    // Counting code points keeps the limit equal across scripts: 8,000 kana take 24,000 bytes in
    // UTF-8 and still pass.
    if (utf8_count_code_points(segment.source_text) > segment_max_code_points) {
        set_status(app, App_Status::Error, "Text input cannot exceed 8,000 characters");
        return false;
    }
    Scan_Request request;
    request.kind = Scan_Request_Kind::Translate_Segment;
    request.text = std::string(segment.source_text);
    request.started_at = monotonic_ns();
    request.settings = snapshot_scan_settings(app);
    request.settings.target_language = std::string(segment.target_language);
    request.settings.language_mode = segment.source_language.empty() ? Language_Mode::Auto : Language_Mode::Manual;
    request.settings.manual_source_language = std::string(segment.source_language);
    request.settings.text_segmentation = segment.segmentation;
    if (!send_busy(controller, &request)) {
        set_status(app, App_Status::Error, "Could not queue translation");
        return false;
    }
    set_status(app, App_Status::Translating, "Regenerating selected translation…");
    return true;
}

// Everything the worker needs is copied into the request here, so the document and settings can
// change on the UI thread while the save runs.
void scan_controller_save_history(Scan_Controller* controller, const History_Save_Source& source) {
    if (!controller || !controller->app) return;
    App* app = controller->app;
    auto refuse = [app](const char* message) { set_status(app, App_Status::Error, message); };
    if (!controller->running || controller->closed.load() != 0) return refuse("History worker is unavailable");
    if (controller->busy) return refuse("Wait for the current operation to finish");
    if (!app->repository) return refuse("History storage is unavailable");
    const Document& document = app->document;
    if (document.units.empty() || trim_unicode_white_space(document.text).empty())
        return refuse("Translate some text before saving it to History");
    // The entry files its translation under the document's segmentation, so a document translated
    // under another mode than the one now selected is refused.
    if (document.segmentation != app->settings.text_segmentation)
        return refuse("The selected segmentation does not have a current translation");
    std::string translated = join_translations(document.units);
    if (trim_unicode_white_space(translated).empty()) return refuse("Translate some text before saving it to History");
    // Only OCR input needs a region, and both sides must be positive; for other input the entry's
    // region fields keep their defaults.
    bool ocr = document.input_source == Input_Source::OCR;
    if (ocr && (source.synced_ocr_region.width <= 0 || source.synced_ocr_region.height <= 0))
        return refuse("The translated OCR region is unavailable");

    Scan_Request request;
    request.kind = Scan_Request_Kind::Save_History;
    Scan_History_Work& work = request.history;
    History_Entry& entry = work.entry;
    entry.input_source = document.input_source;
    entry.source_text = std::string(trim_unicode_white_space(document.text));
    entry.translated_text = std::move(translated);
    entry.text_segmentation = document.segmentation;
    // `translations` is indexed by the segmentation's enum value, so this fills one slot and
    // leaves the others as constructed.
    entry.translations[static_cast<size_t>(document.segmentation)] =
        history_translation_from_document(document, true);
    entry.source_language = document.detected_language;
    entry.target_language = app->settings.target_language;
    entry.language_overridden = app->settings.language_mode == Language_Mode::Manual;
    entry.captured_at = unix_time_ms();
    if (ocr) {
        entry.region_x = source.synced_ocr_region.x;
        entry.region_y = source.synced_ocr_region.y;
        entry.region_width = source.synced_ocr_region.width;
        entry.region_height = source.synced_ocr_region.height;
    }
    work.settings = snapshot_scan_settings(app);
    work.cache_namespace = document.translation_cache_namespace;
    work.spoken_text = std::string(source.spoken_text);
    work.spoken_language = std::string(source.spoken_language);
    work.speech_identity = std::string(source.speech_identity);
    work.voice = std::string(source.voice);
    // With `as_new` the existing_* fields keep their defaults; otherwise they name the saved entry
    // together with the revision this controller last knew.
    if (!source.as_new) {
        work.existing_id = controller->saved_entry.id;
        work.existing_captured_at = controller->saved_entry.captured_at;
        work.existing_revision = controller->saved_entry.revision;
    }
    // Measured from the entry's own capture time rather than a second clock reading, so cutoff and
    // entry share one reference point.
    work.trim_before = history_trim_cutoff(entry.captured_at, app->settings.history_max_days);
    work.max_entries = app->settings.history_max_entries;
    // The current generation without the +1 used for scans, because a save produces no new
    // document.
    work.serial = static_cast<uint64_t>(app->document_generation);
    request.serial = work.serial;
    request.started_at = monotonic_ns();
    if (!send_busy(controller, &request)) return refuse("Could not queue the History save");
    set_status(app, App_Status::Ready, "Saving translation to History");
}

// ---- Preview callbacks (worker threads) ------------------------------------------------------------------

void queue_scan_preview_rows(void* context, std::span<const int64_t> unit_indices, std::string_view translation,
                             std::string_view source_language) {
    auto* ctx = static_cast<Scan_Request_Context*>(context);
    Scan_Controller* controller = ctx->controller;
    // Taken before the cancel test, so the test and the appends form one step: once a stop is
    // raised, a call that then gets the lock adds no rows.
    std::lock_guard lock(controller->rows_lock);
    if (controller->cancel_requested.load() != 0) return;
    // One translation may serve several units: indices 2 and 5 yield two rows with the same text,
    // each owning its copy because the views may not outlive the call.
    for (int64_t index : unit_indices) {
        Scan_Preview_Row row;
        row.serial = ctx->request->serial;
        row.token = ctx->request->token;
        row.unit_index = index;
        row.translation = std::string(translation);
        row.source_language = std::string(source_language);
        controller->preview_rows.push_back(std::move(row));
    }
    // Raised after the rows are in place and with the lock still held, so a reader that sees the
    // flag and then locks finds them.
    done_flag_raise(&controller->rows_pending);
}

void publish_scan_preview(void* context, const Document& document) {
    auto* ctx = static_cast<Scan_Request_Context*>(context);
    Scan_Controller* controller = ctx->controller;
    if (controller->closed.load() != 0 || controller->cancel_requested.load() != 0) return;
    Scan_Event event;
    event.kind = Scan_Event_Kind::Preview;
    event.serial = ctx->request->serial;
    event.token = ctx->request->token;
    // Only these two generations are copied from the request's settings; the event's other
    // settings keep their defaults.
    event.settings.region_generation = ctx->request->settings.region_generation;
    event.settings.translation_generation = ctx->request->settings.translation_generation;
    // A partial copy: only what the Reader shows while the translation streams.
    event.document.segmentation = document.segmentation;
    event.document.text = document.text;
    event.document.detected_language = document.detected_language;
    // Sized to match the source so that unit positions agree with the unit_index values in queued
    // rows.
    event.document.units.resize(document.units.size());
    for (size_t i = 0; i < document.units.size(); ++i) {
        event.document.units[i].source_text = document.units[i].source_text;
        event.document.units[i].translation = document.units[i].translation;
        event.document.units[i].detected_language = document.units[i].detected_language;
    }
    if (document.segmentation == Text_Segmentation::Whole_Text) {
        // Whole-text previews are whole documents; one that finds the channel full is dropped.
        if (controller->events->try_send(event) != Channel_Result::Ok) free_scan_event(&event);
        return;
    }
    // Other segmentations do not take the drop path above. Their event carries the unit texts,
    // which the rows from queue_scan_preview_rows refer to by index alone.
    post_scan_event(controller, &event);
}
