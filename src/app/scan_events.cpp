// The UI thread's half of the scan controller: the per-frame scan step over the event channel, the preview
// rows, the frees of the shared records and the controller's final stop.
//
// Each event kind, as the scan step applies it (events are taken without blocking until none is left; while a
// stop is in progress every event but Finished is freed unseen; the held preview is freed before a Translated,
// History_Translated or Failed event is applied):
//   Recognizing, Translating  status line, only for the current request while busy
//   Preview                   becomes the held preview (the Reader draws the streamed translation)
//   Recognized                current: the App's document, its capture time, a timing line, "OCR text ready"
//   Translated                current: the App's document (or the slot of its own segmentation), a timing line
//   History_Saved             the saved entry is remembered; an error is always shown
//   History_Translated        the History editor's slot
//   Failed                    the error, or "Stale scan failure discarded" when it no longer matters
//   Segment_Translated        the segment re-translation's slot
//   Finished                  completes a stop of that request
#include "app/scan_controller.h"

#include <cinttypes>

#include "app/app.h"

// ---- Frees -------------------------------------------------------------------------------------------

void free_scan_event(Scan_Event* event) {
    // Only the document and the settings have frees of their own; the strings and plain fields go
    // with the assignment below. That reset also returns `kind` to Recognizing, which is how a
    // freed `held_preview` stops counting as a held Preview.
    if (!event) return;
    free_document(event->document);
    free_scan_settings(&event->settings);
    *event = Scan_Event{};
}

void free_scan_request(Scan_Request* request) {
    // No look at `kind` is needed: members a request never filled are still in their default
    // state, and freeing such a record does nothing.
    if (!request) return;
    free_capture_frame(request->frame);
    free_scan_settings(&request->settings);
    free_document(request->document);
    free_scan_history_work(&request->history);
    *request = Scan_Request{};
}

void free_scan_history_work(Scan_History_Work* work) {
    if (!work) return;
    free_history_entry(&work->entry);
    free_scan_settings(&work->settings);
    *work = Scan_History_Work{};
}

void free_scan_preview_row(Scan_Preview_Row* row) {
    if (row) *row = Scan_Preview_Row{};
}

// ---- Preview rows ----------------------------------------------------------------------------------

void drain_scan_preview_rows(Scan_Controller* controller) {
    // The rows are swapped into a local vector so the lock is held for a few instructions, and a
    // worker that is appending does not wait while units are updated and strings freed.
    std::vector<Scan_Preview_Row> rows;
    {
        std::lock_guard lock(controller->rows_lock);
        rows.swap(controller->preview_rows);
        // Cleared under the same lock as the swap, so the flag and the queue change together.
        // Clearing it after the unlock could wipe the mark for a row appended in between, and that
        // row would then sit unnoticed.
        controller->rows_pending.exchange(0);
    }
    Scan_Event& held = controller->held_preview;
    bool applied = false;
    for (Scan_Preview_Row& row : rows) {
        // A row must match the held preview in serial and token and name a unit it has: with 3
        // units, indices 0 to 2 pass while -1 and 3 are dropped. The sign is tested first, which
        // makes the later cast to size_t valid. A stop in progress fails every row, so draining
        // then simply empties the queue.
        bool applies = !controller->stop_requested && held.kind == Scan_Event_Kind::Preview &&
                       row.serial == held.serial && row.token == held.token && row.unit_index >= 0 &&
                       row.unit_index < static_cast<int64_t>(held.document.units.size());
        if (applies) {
            Translation_Unit& unit = held.document.units[static_cast<size_t>(row.unit_index)];
            unit.translation = std::move(row.translation);
            unit.detected_language = std::move(row.source_language);
            // The same unit may be listed more than once, since each applied row adds its index;
            // the last row in queue order decides the unit's text.
            controller->changed_units.push_back(row.unit_index);
            applied = true;
        }
        free_scan_preview_row(&row);
    }
    // One step per drain, however many rows were applied, and none when all were dropped.
    // `full_preview_revision` stays behind, which separates row updates from a replaced preview.
    if (applied) controller->preview_revision++;
}

// ---- The current-result test -------------------------------------------------------------------------

bool scan_event_current(const Scan_Event& event, const App* app) {
    if (!app) return false;
    // Two counters have to match: the event's serial against `document_generation`, and the region
    // generation in its settings snapshot against `request_serial`. A change of either since the
    // submit makes the result stale.
    if (event.serial != static_cast<uint64_t>(app->document_generation)) return false;
    if (event.settings.region_generation != static_cast<uint64_t>(app->request_serial)) return false;
    if (!scan_settings_current(event.settings, app)) return false;
    // Tested for Recognized alone, because a Translated event with another segmentation is still
    // useful: the scan step parks it in the slot of that segmentation.
    if (event.kind == Scan_Event_Kind::Recognized && event.settings.text_segmentation != app->settings.text_segmentation)
        return false;
    // Typed text has no place on the screen, so moving the capture region must not discard its
    // translation or failure. For a scan the region has to be equal: if the user moves it while
    // the request runs, the result is dropped. A text translation whose text the hyphen clean-up
    // rewrote is held to the region too.
    bool any_region = (event.kind == Scan_Event_Kind::Translated && event.text_input && !event.ocr_text_cleaned) ||
                      (event.kind == Scan_Event_Kind::Failed && event.text_input);
    return any_region || event.region == app->capture_region;
}

// ---- The scan step ---------------------------------------------------------------------------------------

namespace {

bool serial_current(const Scan_Event& event, const App* app) {
    return event.serial == static_cast<uint64_t>(app->document_generation);
}

void free_held_preview(Scan_Controller* controller) {
    // The two go together: `changed_units` holds indices into the held document's units, so they
    // mean nothing once that document is gone.
    free_scan_event(&controller->held_preview);
    controller->changed_units.clear();
}

void free_reader_modes(App* app) {
    for (Reader_Mode& mode : app->reader_modes) free_reader_mode(&mode);
}

// The event's document becomes the App's document.
void take_document(App* app, Scan_Event* event) {
    free_document(app->document);
    app->document = std::move(event->document);
    // Leaves the event with an empty document, so the free_scan_event that follows in the scan
    // step cannot release what the App now owns.
    event->document = Document{};
    app->captured_at = event->captured_at;
}

void print_ocr_timing(FILE* out, const Scan_Event& event) {
    if (!out) return;
    const Scan_Timings& t = event.timings;
    std::fprintf(out,
                 "Quenlith OCR %" PRIu64 " timings: total=%.1fms capture=%.1fms startup=%.1fms ipc=%.1fms "
                 "detection=%.1fms recognition=%.1fms\n",
                 event.serial, t.total_ms, t.capture_ms, t.startup_ms, t.ipc_ms, t.detection_ms, t.recognition_ms);
    // Flushed per line, so that a timing shows up at once even when the output is a buffered file
    // or pipe.
    std::fflush(out);
}

void print_scan_timing(FILE* out, const Scan_Event& event) {
    if (!out) return;
    const Scan_Timings& t = event.timings;
    std::fprintf(out,
                 "Quenlith scan %" PRIu64 " timings: total=%.1fms capture=%.1fms startup=%.1fms ipc=%.1fms "
                 "detection=%.1fms recognition=%.1fms translation=%.1fms postprocess=%.1fms\n",
                 event.serial, t.total_ms, t.capture_ms, t.startup_ms, t.ipc_ms, t.detection_ms, t.recognition_ms,
                 t.translation_ms, t.postprocess_ms);
    std::fflush(out);
}

std::string message_or(const Provider_Error& error, const char* fallback) {
    return error.message.empty() ? std::string(fallback) : error.message;
}

// Applies one event; returns true when the event was moved into a slot (the caller must not free it).
bool apply_event(Scan_Controller* controller, Scan_Event* event, FILE* timing_out, Scan_Step_Result* result) {
    // Kinds that end a request's work clear `busy` before any currency test, so a discarded result
    // still lets the next request be submitted. Recognizing, Translating and Preview leave it set.
    App* app = controller->app;
    switch (event->kind) {
    case Scan_Event_Kind::Recognizing:
        if (controller->busy && serial_current(*event, app))
            set_status(app, App_Status::Recognizing, "Recognizing text locally");
        return false;
    case Scan_Event_Kind::Translating:
        if (controller->busy && serial_current(*event, app))
            set_status(app, App_Status::Translating,
                       event->text_input ? "Translating supplied text" : "Translating recognized text");
        return false;
    case Scan_Event_Kind::Preview:
        // Freed before the move so that the old document is released and the old unit indices are
        // cleared; rows that arrive later are applied to the new document.
        free_held_preview(controller);
        controller->held_preview = std::move(*event);
        controller->preview_revision++;
        // Equal revisions mean the whole preview was replaced. Example: at revision 4 a Preview
        // sets both to 5; a drain that applies three rows then makes `preview_revision` 6 while
        // this stays 5, and `changed_units` names what differs.
        controller->full_preview_revision = controller->preview_revision;
        return true;
    case Scan_Event_Kind::Recognized: {
        controller->busy = false;
        if (!scan_event_current(*event, app)) {
            set_status(app, App_Status::Idle, "OCR result discarded because its inputs changed");
            return false;
        }
        // Results kept for the segmentations were made from the previous text, so they go when
        // newly recognized text replaces the document.
        free_reader_modes(app);
        take_document(app, event);
        controller->shown_text_cleaned = false;
        result->document_changed = true;
        print_ocr_timing(timing_out, *event);
        char text[128];
        std::snprintf(text, sizeof text, "OCR text ready in %.0f ms; review it above, then choose Translate",
                      event->timings.total_ms);
        set_status(app, App_Status::Ready, text);
        return false;
    }
    case Scan_Event_Kind::Translated: {
        controller->busy = false;
        if (!scan_event_current(*event, app)) {
            set_status(app, App_Status::Idle, "Translation discarded because its inputs changed");
            return false;
        }
        // Must come before the parking below, or it would free the result just stored. A
        // translation that is not from a new capture keeps the other segmentations' results.
        if (event->fresh_scan) free_reader_modes(app);
        if (event->document.segmentation == app->settings.text_segmentation) {
            // Read here because take_document empties the event's document further down.
            bool typed = event->document.input_source == Input_Source::Text;
            controller->shown_text_cleaned = event->ocr_text_cleaned;
            print_scan_timing(timing_out, *event);
            char text[160];
            if (typed)
                std::snprintf(text, sizeof text, "Translation ready in %.0f ms", event->timings.total_ms);
            else
                std::snprintf(text, sizeof text, "Translation ready in %.0f ms (OCR %.0f ms, translation %.0f ms)",
                              event->timings.total_ms, event->timings.ocr_ms, event->timings.translation_ms);
            take_document(app, event);
            result->document_changed = true;
            set_status(app, App_Status::Ready, text);
            return false;
        }
        // Finished under another segmentation than the one shown: kept for that segmentation.
        size_t slot = static_cast<size_t>(event->document.segmentation);
        // The segmentation value is used as an index, so it is checked against the array first.
        // Returning false leaves the event with the scan step, which frees it.
        if (slot >= app->reader_modes.size()) return false;
        if (event->fresh_scan) controller->fresh_result_segmentation = event->document.segmentation;
        // An earlier result in this slot is released before the new one overwrites it.
        free_reader_mode(&app->reader_modes[slot]);
        // The whole event is stored, not just its document, so its settings, region and timings
        // stay with the parked result. Returning true tells the scan step not to free it.
        app->reader_modes[slot].result = std::move(*event);
        set_status(app, App_Status::Ready, "Translation ready in its original segmentation mode");
        return true;
    }
    case Scan_Event_Kind::History_Saved:
        controller->busy = false;
        // A failed save is reported even when the user moved on: the capture is not in History.
        if (!event->error.ok()) {
            set_status(app, App_Status::Error, message_or(event->error, "Could not save translation to History"));
            return false;
        }
        // Remembered before the serial is looked at: the entry exists in History even if the user
        // has moved on, and only the status message depends on the result still being shown.
        controller->saved_entry.id = event->history_id;
        controller->saved_entry.captured_at = event->history_captured_at;
        controller->saved_entry.revision = std::move(event->history_revision);
        if (serial_current(*event, app)) set_status(app, App_Status::Ready, "Translation saved to History");
        return false;
    case Scan_Event_Kind::History_Translated:
        controller->busy = false;
        // A result the editor has not taken yet is replaced, so the slot holds the newest one. The
        // token stored beside it tells which entry it belongs to.
        free_document(controller->history_result);
        controller->history_result = std::move(event->document);
        event->document = Document{};
        controller->history_result_token = event->token;
        controller->history_result_ready = true;
        set_status(app, App_Status::Ready, "History translation ready; choose Save to keep it");
        return false;
    case Scan_Event_Kind::Failed:
        controller->busy = false;
        // A nonzero token marks a History editor translation, whose error is shown without the
        // currency test. With token 0 the failure must still belong to what the user sees;
        // otherwise it ends as Idle rather than as an error.
        if (event->token != 0)
            set_status(app, App_Status::Error, message_or(event->error, "History translation failed"));
        else if (scan_event_current(*event, app))
            set_status(app, App_Status::Error,
                       message_or(event->error, event->text_input ? "Translation failed" : "Scan failed"));
        else
            set_status(app, App_Status::Idle, "Stale scan failure discarded");
        return false;
    case Scan_Event_Kind::Segment_Translated:
        controller->busy = false;
        // Errors come through here as well: the event is parked with its `error` and no status is
        // set, so whoever takes the slot has to look at that field.
        free_scan_event(&controller->held_segment_result);
        controller->held_segment_result = std::move(*event);
        controller->held_segment_ready = true;
        return true;
    case Scan_Event_Kind::Finished:
        // Without a stop there is nothing to do, as the request's result event has already cleared
        // `busy`. The id test keeps a late Finished of an earlier request from completing the stop
        // of the current one.
        if (!controller->stop_requested || event->request_id != controller->current_request_id) return false;
        free_held_preview(controller);
        // Runs while `stop_requested` is still set, so rows queued since the stop began are thrown
        // away. Clearing the flag first would put them through the ordinary tests instead.
        drain_scan_preview_rows(controller);
        controller->stop_requested = false;
        controller->busy = false;
        controller->stop_count++;
        result->stop_completed = true;
        set_status(app, App_Status::Ready, "Translation cancelled");
        return false;
    }
    return false;
}

}  // namespace

Scan_Step_Result apply_scan_events(Scan_Controller* controller, FILE* timing_out) {
    Scan_Step_Result result;
    if (!controller || !controller->running || !controller->events || !controller->app) return result;
    while (std::optional<Scan_Event> received = controller->events->try_receive()) {
        Scan_Event event = std::move(*received);
        // The flag is read again for each event, so once Finished has completed the stop, events
        // behind it in the same step are applied normally.
        if (controller->stop_requested && event.kind != Scan_Event_Kind::Finished) {
            free_scan_event(&event);
            continue;
        }
        // The streamed preview goes as soon as a final result or failure is taken, even one that
        // then proves stale; otherwise the partial text would outlive its request.
        if (event.kind == Scan_Event_Kind::Translated || event.kind == Scan_Event_Kind::History_Translated ||
            event.kind == Scan_Event_Kind::Failed)
            free_held_preview(controller);
        if (!apply_event(controller, &event, timing_out, &result)) free_scan_event(&event);
    }
    // While a request is busy and no preview is held, rows stay queued, because draining would
    // drop them for want of a document; they are applied once their Preview arrives. When nothing
    // is busy there is no reason to wait, and rows that match nothing are discarded.
    if (controller->rows_pending.load() != 0 &&
        (!controller->busy || controller->held_preview.kind == Scan_Event_Kind::Preview))
        drain_scan_preview_rows(controller);
    return result;
}

// ---- The user's stop ------------------------------------------------------------------------------------

bool cancel_scan_translation(Scan_Controller* controller, const Scan_Stop_Request& request) {
    // `busy` stays set until the stop completes, so `stop_requested` is what refuses a second stop
    // of the same request.
    if (!controller || !controller->running || !controller->busy || controller->stop_requested) return false;
    Scan_Request_Kind kind = controller->current_kind;
    bool owned = false;
    switch (kind) {
    case Scan_Request_Kind::Recognize_And_Translate:
    case Scan_Request_Kind::Translate_Recognized:
    case Scan_Request_Kind::Translate_Text:
        owned = !request.history;
        break;
    case Scan_Request_Kind::Translate_History_Text:
        owned = request.history && controller->current_token == request.open_history_entry;
        break;
    case Scan_Request_Kind::Translate_Segment:
        // The asking view and the owner of the segment must agree. Example: the Reader asks
        // (`history` false) while the segment belongs to the History editor (true), so the stop is
        // refused.
        owned = request.history == request.segment_target_is_history;
        break;
    default:  // warm-up, recognition only and History saves are never stopped
        break;
    }
    if (!owned) return false;
    // Set before the drain below, which relies on it to drop the queued rows. `cancel_requested`
    // is the atomic counterpart, since `stop_requested` belongs to the UI thread.
    controller->stop_requested = true;
    controller->cancel_requested.exchange(1);
    free_held_preview(controller);
    drain_scan_preview_rows(controller);
    App* app = controller->app;
    // The status tells whether the scan is still in its OCR phase, so this test has to come before
    // the status is replaced by the cancelling message.
    if (app && kind == Scan_Request_Kind::Recognize_And_Translate && app->status == App_Status::Recognizing &&
        app->ocr.cancel)
        app->ocr.cancel(app->ocr.data);
    if (app) set_status(app, App_Status::Translating, "Cancelling translation…");
    return true;
}

// ---- Final stop ------------------------------------------------------------------------------------------

void scan_controller_stop(Scan_Controller* controller) {
    // The exchange lets the body run once: a later call, including the one from
    // scan_controller_destroy, finds `closed` already 1 and returns.
    if (!controller || !controller->running || controller->closed.exchange(1) != 0) return;
    App* app = controller->app;
    // Raised before the channels are closed, so a thread woken by a close already finds the cancel
    // flag set.
    controller->cancel_requested.exchange(1);
    if (controller->events) controller->events->close();
    if (controller->translation_requests) controller->translation_requests->close();
    if (controller->ocr_requests) controller->ocr_requests->close();
    if (app) {
        // Shutting the engine down is preferred; cancel is the fallback for an engine that has no
        // shutdown callback.
        if (app->ocr.shutdown) app->ocr.shutdown(app->ocr.data);
        else if (app->ocr.cancel) app->ocr.cancel(app->ocr.data);
        if (app->translation.cancel) app->translation.cancel(app->translation.data);
    }
}

void scan_controller_destroy(Scan_Controller* controller) {
    if (!controller || !controller->running) return;
    // If the stop was already made this returns at once and the rest still runs, so the two calls
    // may be made apart. The joins below can block until each worker leaves its current work.
    scan_controller_stop(controller);
    if (controller->translation_thread.joinable()) controller->translation_thread.join();
    if (controller->ocr_thread.joinable()) controller->ocr_thread.join();
    // Requests that no worker received are still owned by the channels. With both threads joined,
    // nothing else can receive from or post to them while they are emptied.
    for (auto* channel : {controller->translation_requests.get(), controller->ocr_requests.get()}) {
        if (!channel) continue;
        while (std::optional<Scan_Request> request = channel->try_receive()) free_scan_request(&*request);
    }
    controller->translation_requests.reset();
    controller->ocr_requests.reset();
    free_document(controller->history_result);
    free_held_preview(controller);
    free_scan_event(&controller->held_segment_result);
    controller->stop_requested = true;  // the rows are drained and dropped
    drain_scan_preview_rows(controller);
    if (controller->events) {
        while (std::optional<Scan_Event> event = controller->events->try_receive()) free_scan_event(&*event);
        controller->events.reset();
    }
    // Zero the record (its lock and atomics stay in place).
    controller->app = nullptr;
    // With `running` false, the scan step, a stop and a second destroy all return at their first
    // test.
    controller->running = controller->busy = controller->stop_requested = false;
    controller->current_kind = Scan_Request_Kind::Warm_Up;
    controller->current_request_id = controller->next_request_id = controller->current_token = 0;
    // Plain stores are enough for the atomics here, since both workers have been joined and cannot
    // be reading them.
    controller->cancel_requested.store(0);
    controller->stop_count = 0;
    controller->ocr_ready.store(false);
    controller->warm_up_sent = controller->shown_text_cleaned = false;
    controller->closed.store(0);
    controller->history_result = Document{};
    controller->history_result_token = 0;
    controller->history_result_ready = false;
    controller->history_serial = 0;
    controller->saved_entry = Saved_History_Entry{};
    controller->fresh_result_segmentation.reset();
    controller->preview_revision = controller->full_preview_revision = 0;
    controller->changed_units = {};
    controller->held_segment_ready = false;
    controller->preview_rows = {};
    controller->rows_pending.store(0);
}
