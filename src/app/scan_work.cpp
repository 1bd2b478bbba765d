// What the two scan threads do: the worker loop that receives requests, and the work of each request kind
// (recognition, hyphen clean-up, segmentation, translation with streamed previews, one segment again).
//
// Invariants:
//   - a request is processed whole on the thread that received it and freed there;
//   - kinds 2 to 5 and 7 run with the thread's request-cancel flag pointing at `cancel_requested`, so that a
//     stop ends the HTTP transfer, and always end with a Finished event (unless the controller is closed);
//   - once `closed` or `cancel_requested` is seen after the slow step, the result is dropped, never posted;
//   - `ocr_ready` is written only here, on the OCR thread.
#include <algorithm>
#include <mutex>
#include <utility>

#include "app/app.h"
#include "app/document_translation.h"
#include "app/hyphen_cleanup.h"
#include "app/reader_term_index.h"
#include "app/scan_controller.h"
#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "providers/http_transport.h"
#include "storage/repository.h"
#include "storage/translation_cache.h"

void scan_controller_worker(Scan_Controller* controller, Bounded_Channel<Scan_Request>* channel);

// Counted in code points, not bytes: 8,000 two-byte letters take 16,000 bytes and still pass,
// while 8,001 ASCII letters do not. The error text in run_scan_request spells the number out, so
// the two change together.
inline constexpr size_t hyphen_cleanup_max_code_points = 8000;

// ---- Events ----------------------------------------------------------------------------------------------

void post_scan_event(Scan_Controller* controller, Scan_Event* event) {
    // An event the channel did not take is freed here, and a closed controller is not sent to at
    // all. Callers therefore hand the event over with this call and do not free it themselves.
    if (controller->closed.load() != 0 || controller->events->send(*event) != Channel_Result::Ok)
        free_scan_event(event);
}

// Moves the settings out of the request, so a caller reads what it still needs from them first and
// returns afterwards. The request itself stays with the worker loop, which frees it.
void post_scan_failure(Scan_Controller* controller, Scan_Request* request, Provider_Error error) {
    Scan_Event event;
    event.kind = Scan_Event_Kind::Failed;
    event.serial = request->serial;
    event.error = std::move(error);
    event.settings = std::move(request->settings);
    request->settings = Scan_Settings{};
    event.region = request->frame.region;
    event.timings = request->timings;
    event.started_at = request->started_at;
    // Decided by the request kind alone. The text_input of run_scan_request is wider: it also
    // becomes true for a recognized document that the hyphen clean-up rebuilt as text.
    event.text_input = request->kind == Scan_Request_Kind::Translate_Text ||
                       request->kind == Scan_Request_Kind::Translate_History_Text;
    event.token = request->token;
    post_scan_event(controller, &event);
}

// ---- The work of one request -----------------------------------------------------------------------------

namespace {

// Nanoseconds to milliseconds: 2,500,000 ns gives 2.5.
double elapsed_ms(int64_t since_ns) {
    return static_cast<double>(monotonic_ns() - since_ns) / 1e6;
}

bool dropped(const Scan_Controller* controller) {
    return controller->closed.load() != 0 || controller->cancel_requested.load() != 0;
}

// Recognition of kinds 1 and 2; false (an event posted or the result dropped) when there is no document.
bool recognize_frame(Scan_Controller* controller, Scan_Request* request, Document* document) {
    const Ocr_Engine& ocr = controller->app->ocr;
    // Time the request spent waiting before this thread took it up, without the capture itself:
    // started 130 ms ago with 50 ms of capture gives 80 ms. It has to be read before prepare runs,
    // or engine start-up would count as waiting.
    double wait_ms = elapsed_ms(request->started_at) - request->timings.capture_ms;
    int64_t clock = monotonic_ns();
    // The flag can be false because no warm-up succeeded or because a cancelled scan reset it. A
    // failed prepare leaves it false, so the next recognition tries again; an engine without a
    // prepare slot counts as ready.
    if (!controller->ocr_ready.load() && ocr.prepare) {
        Provider_Error error = ocr.prepare(ocr.data);
        if (!error.ok()) {
            post_scan_failure(controller, request, std::move(error));
            return false;
        }
    }
    controller->ocr_ready.store(true);
    Scan_Event recognizing;
    recognizing.kind = Scan_Event_Kind::Recognizing;
    recognizing.serial = request->serial;
    post_scan_event(controller, &recognizing);

    // Works on a copy, because the request's settings travel on with the result and must stay as
    // the user had them. An empty list in Manual mode with "ja" chosen becomes {"ja"} for the
    // engine only.
    std::vector<std::string> languages = request->settings.source_languages;
    if (languages.empty() && request->settings.language_mode == Language_Mode::Manual &&
        !request->settings.manual_source_language.empty())
        languages.push_back(request->settings.manual_source_language);
    if (!ocr.recognize) {
        post_scan_failure(controller, request,
                          provider_error(Provider_Error_Kind::Configuration, "The local OCR engine is unavailable"));
        return false;
    }
    Provider_Error error = ocr.recognize(ocr.data, request->frame, languages,
                                         static_cast<int64_t>(request->serial), *document);
    // The engine writes straight into the caller's document, so it is emptied before the failure
    // is posted.
    if (!error.ok()) {
        free_document(*document);
        post_scan_failure(controller, request, std::move(error));
        return false;
    }
    double waited = std::max(wait_ms, 0.0);
    // The clock started before prepare, so start-up is included. With 80 ms of waiting and 400 ms
    // of work ocr_ms is 480; if the engine reports 20 ms of start-up, startup_ms is 100. The
    // figures overlap and must not be added up.
    request->timings.ocr_ms = elapsed_ms(clock) + waited;
    request->timings.startup_ms = waited + document->ocr_startup_ms;
    request->timings.ipc_ms = document->ocr_ipc_ms;
    request->timings.detection_ms = document->metrics.detection_ms;
    request->timings.recognition_ms = document->metrics.recognition_ms;
    if (dropped(controller)) {
        free_document(*document);
        return false;
    }
    return true;
}

// The event every result of a request starts from.
Scan_Event result_event(Scan_Request* request, Scan_Event_Kind kind, Document* document) {
    // Empties the request's settings and the caller's document into the event, so code that reads
    // either must run before this call. The request's text, timings and frame are left in place,
    // and callers still use them afterwards.
    Scan_Event event;
    event.kind = kind;
    event.serial = request->serial;
    event.document = std::move(*document);
    *document = Document{};
    event.settings = std::move(request->settings);
    request->settings = Scan_Settings{};
    event.region = request->frame.region;
    event.captured_at = request->frame.captured_at;
    event.started_at = request->started_at;
    event.token = request->token;
    return event;
}

void run_segment_request(Scan_Controller* controller, Scan_Request* request) {
    App* app = controller->app;
    // Built as Whole_Text so that the segment is not split again; the next line then only labels
    // the document with the user's segmentation.
    Document document = text_document(request->text, 0, Text_Segmentation::Whole_Text);
    document.segmentation = request->settings.text_segmentation;
    // No repository, timing or preview sink is passed, so this path hands translate_document no
    // cache to work with and publishes no previews.
    Provider_Error error = translate_document(nullptr, app->translation, document, request->settings,
                                              &controller->cancel_requested, nullptr, Translation_Preview_Sink{});
    if (dropped(controller)) {
        free_document(document);
        return;
    }
    Scan_Event event = result_event(request, Scan_Event_Kind::Segment_Translated, &document);
    event.serial = 0;
    // A provider error travels inside Segment_Translated, not as a Failed event, so the receiver
    // has to look at the error before using the document.
    event.error = std::move(error);
    post_scan_event(controller, &event);
}

}  // namespace

// Gets a document from the frame, the request or plain text, cleans and segments it, then
// translates it. Each exit must leave the local document either freed or moved into an event; the
// request is freed by the worker loop.
void run_scan_request(Scan_Controller* controller, Scan_Request* request) {
    App* app = controller->app;
    Scan_Request_Kind kind = request->kind;
    if (kind == Scan_Request_Kind::Translate_Segment) {
        run_segment_request(controller, request);
        return;
    }

    // The document to work on.
    Document document;
    // Marks a document that text_document has already split by the requested segmentation, which
    // makes the resegmenting step below unnecessary. text_input is set along with it, but is what
    // the events report.
    bool built_from_text = false;
    bool text_input = false;
    if (kind == Scan_Request_Kind::Recognize || kind == Scan_Request_Kind::Recognize_And_Translate) {
        if (!recognize_frame(controller, request, &document)) return;
    } else if (kind == Scan_Request_Kind::Translate_Recognized) {
        document = std::move(request->document);
        request->document = Document{};
    } else {
        document = text_document(request->text, static_cast<int64_t>(request->serial),
                                 request->settings.text_segmentation);
        built_from_text = text_input = true;
    }

    // Hyphen clean-up: never for OCR to text or the History editor.
    std::string prior_text;
    bool ocr_text_cleaned = false;
    bool cleans = kind == Scan_Request_Kind::Recognize_And_Translate ||
                  kind == Scan_Request_Kind::Translate_Recognized || kind == Scan_Request_Kind::Translate_Text;
    if (cleans && request->settings.clean_hyphens) {
        // Checked before the provider is called. Text over the limit fails the whole request
        // instead of being translated uncleaned; with clean-up off there is no such limit here.
        if (utf8_count_code_points(document.text) > hyphen_cleanup_max_code_points) {
            free_document(document);
            post_scan_failure(controller, request,
                              provider_error(Provider_Error_Kind::Configuration,
                                             "Text input cannot exceed 8,000 characters"));
            return;
        }
        std::string cleaned;
        // No cancel flag is passed here, so a stop reaches this call only through the flag the
        // worker loop installed for the thread.
        Provider_Error error = clean_hyphenated_line_breaks(app->translation, document.text, app->repository, &cleaned);
        if (!error.ok()) {
            free_document(document);
            post_scan_failure(controller, request, std::move(error));
            return;
        }
        // Unchanged text keeps its document, and with it the recognized line boxes. When it did
        // change, the old text must be moved out before the document is freed.
        if (cleaned != document.text) {
            prior_text = std::move(document.text);
            free_document(document);
            // Rebuilt as text: a recognized document loses its line boxes here.
            document = text_document(cleaned, static_cast<int64_t>(request->serial),
                                     request->settings.text_segmentation);
            built_from_text = text_input = true;
            // Typed text that was cleaned is not flagged as cleaned OCR text, though its earlier
            // wording is still kept in prior_text.
            ocr_text_cleaned = kind != Scan_Request_Kind::Translate_Text;
        }
    }
    if (!built_from_text) resegment_document(document, request->settings.text_segmentation);

    // OCR to text ends here, after resegmenting and before the Translating event. The total is
    // taken before result_event, and the timings are copied separately because that function
    // leaves them out.
    if (kind == Scan_Request_Kind::Recognize) {
        request->timings.total_ms = elapsed_ms(request->started_at);
        Scan_Event event = result_event(request, Scan_Event_Kind::Recognized, &document);
        event.timings = request->timings;
        post_scan_event(controller, &event);
        return;
    }

    Scan_Event translating;
    translating.kind = Scan_Event_Kind::Translating;
    translating.serial = request->serial;
    translating.text_input = text_input;
    translating.token = request->token;
    post_scan_event(controller, &translating);

    // The sink holds a bare pointer to this local context, which in turn points at the request, so
    // both must outlive the translate_document call.
    Scan_Request_Context context{controller, request};
    Translation_Preview_Sink sink{&context, publish_scan_preview, queue_scan_preview_rows};
    Translation_Timing timing;
    Provider_Error error = translate_document(app->repository, app->translation, document, request->settings,
                                              &controller->cancel_requested, &timing, sink);
    request->timings.translation_ms = timing.provider_ms;
    request->timings.postprocess_ms = timing.other_ms;
    // A stop makes translate_document return its cancel error; that is no failure to report.
    if (dropped(controller)) {
        free_document(document);
        return;
    }
    if (!error.ok()) {
        free_document(document);
        post_scan_failure(controller, request, std::move(error));
        return;
    }
    int64_t marking = monotonic_ns();
    // Must come before result_event, which moves away the settings read here. The time spent is
    // added to the translation's own: 12 ms of other work and 3 ms of marking give 15.
    mark_saved_tokens_for_document(app->repository, document, request->settings.target_language,
                                   request->settings.manual_source_language);
    request->timings.postprocess_ms += elapsed_ms(marking);
    request->timings.total_ms = elapsed_ms(request->started_at);

    Scan_Event event = result_event(request,
                                    kind == Scan_Request_Kind::Translate_History_Text
                                        ? Scan_Event_Kind::History_Translated
                                        : Scan_Event_Kind::Translated,
                                    &document);
    event.timings = request->timings;
    event.text_input = text_input;
    event.ocr_text_cleaned = ocr_text_cleaned;
    // A fresh scan hands on the text its request carried. The other kinds hand on the wording from
    // before the clean-up, which is empty when the clean-up was off or changed nothing.
    event.prior_text = kind == Scan_Request_Kind::Recognize_And_Translate ? std::move(request->text)
                                                                          : std::move(prior_text);
    event.fresh_scan = kind == Scan_Request_Kind::Recognize_And_Translate;
    // Typed text has no capture, so the time copied from its frame is replaced by the moment the
    // translation finished.
    if (kind == Scan_Request_Kind::Translate_Text) event.captured_at = unix_time_ms();
    post_scan_event(controller, &event);
}

// ---- The worker loop -------------------------------------------------------------------------------------

namespace {

// These kinds can be skipped or interrupted by a stop and are answered with a Finished event. A
// new request kind counts as cancellable unless it is excluded here.
bool cancellable_kind(Scan_Request_Kind kind) {
    return kind != Scan_Request_Kind::Warm_Up && kind != Scan_Request_Kind::Recognize &&
           kind != Scan_Request_Kind::Save_History;
}

void flush_cache_use_times(Repository* repository) {
    if (!repository) return;
    // The flush function expects the repository lock to be held by its caller, so it is taken for
    // the whole call.
    std::lock_guard lock(repository->lock);
    flush_translation_cache_access_locked(repository);
}

}  // namespace

// Runs until receive returns nothing. Each pass sets the thread's cancel flag, does the work,
// frees the request, flushes cache use times, restores the flag and only then reports Finished.
void scan_controller_worker(Scan_Controller* controller, Bounded_Channel<Scan_Request>* channel) {
    App* app = controller->app;
    while (std::optional<Scan_Request> received = channel->receive()) {
        Scan_Request request = std::move(*received);
        Scan_Request_Kind kind = request.kind;
        bool cancellable = cancellable_kind(kind);
        std::atomic<int32_t>* previous_flag = http_current_request_cancel_flag();
        // Other kinds run with the flag cleared, so a stop meant for a translation does not end
        // the requests of a save or a warm-up.
        if (cancellable) http_install_request_cancel_flag(&controller->cancel_requested);
        else http_clear_request_cancel_flag();

        bool closed = controller->closed.load() != 0;
        if (kind == Scan_Request_Kind::Warm_Up) {
            // A failed warm-up posts nothing; it leaves ocr_ready false, and the next recognition
            // prepares the engine again and reports the error itself.
            if (!closed && !controller->ocr_ready.load() && app->ocr.prepare)
                controller->ocr_ready.store(app->ocr.prepare(app->ocr.data).ok());
        } else if (kind == Scan_Request_Kind::Save_History) {
            // Stored even while closing: the user asked for it, and the answer is simply not posted then.
            run_history_work(controller, &request);
        } else {
            // Catches a stop that came while the request was still queued: its work is skipped,
            // but it is still freed and answered with Finished below.
            bool cancelled = cancellable && controller->cancel_requested.load() != 0;
            if (cancelled && kind == Scan_Request_Kind::Recognize_And_Translate)
                controller->ocr_ready.store(false);  // the stop may have ended the OCR worker process
            if (!closed && !cancelled) run_scan_request(controller, &request);
        }

        // Copied out first, because the request is freed before the Finished event that needs the
        // id.
        uint64_t id = request.id;
        free_scan_request(&request);
        flush_cache_use_times(app->repository);
        if (previous_flag) http_install_request_cancel_flag(previous_flag);
        else http_clear_request_cancel_flag();
        // Posted after the work has returned, so this thread sends a request's result or failure
        // ahead of its Finished event. It identifies the request by id and leaves the serial at
        // its default.
        if (cancellable && controller->closed.load() == 0) {
            Scan_Event finished;
            finished.kind = Scan_Event_Kind::Finished;
            finished.request_id = id;
            post_scan_event(controller, &finished);
        }
    }
}
