// The Reader's Translate action, its repeat guard and the mirroring of OCR documents into the Reader text.
#include "ui/reader/reader_translate.h"

#include <algorithm>
#include <ctime>

#include "app/dictionary_controller.h"
#include "app/scan_controller.h"
#include "app/speech_controller.h"
#include "app/translation_freshness.h"
#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "ui/reader/reader.h"
#include "ui/reader/reader_state.h"
#include "ui/reader/segment_menu.h"
#include "ui/views.h"

namespace {

Reader_View_State* reader_of(UI_State* ui) { return ui->views ? &ui->views->reader : nullptr; }

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// The id alone is not enough: the texts are compared as well, so an edited Reader text no longer
// counts as the document's.
bool mirrors(const Document& document, const Reader_View_State& reader) {
    return document.input_source == Input_Source::OCR && document.id == reader.synced_ocr_document_id &&
           !document.text.empty() && document.text == reader.reader_text;
}

// The Manual_Text slot after its value was replaced: no undo history, caret and anchor at the end, no scroll or
// drag left over from the old text.
void reset_manual_text_slot(UI_State* ui, bool keep_history) {
    // Call it after reader_text has its new value, because the caret is placed at that text's end.
    // The history pointer, rectangle and height are carried over the reset; dropping the pointer
    // would lose the history it refers to.
    Text_Input_State& slot = ui->inputs[static_cast<size_t>(Input_Field::Manual_Text)];
    if (!keep_history) free_text_history(&slot);
    int64_t end = ui->views ? static_cast<int64_t>(ui->views->reader.reader_text.size()) : 0;
    Text_History* history = slot.history;
    Rect rect = slot.rect;
    int32_t height = slot.height;
    slot = Text_Input_State{};
    slot.history = history;
    slot.rect = rect;
    slot.height = height;
    slot.caret = slot.anchor = end;
}

bool scan_running_busy(const Reader_View_State& reader) {
    return reader.scan && reader.scan->running && reader.scan->busy;
}

// Nanoseconds on a clock that setting the system time does not move, so it suits measuring
// durations but not dates. 2 s and 5 ns give 2000000005.
int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void fail(App* app, std::string_view message) { set_status(app, App_Status::Error, message); }

}  // namespace

// One unit with a non-blank translation is enough, so a partly translated document counts as
// translated.
bool reader_document_has_translation(const Document& document) {
    for (const Translation_Unit& unit : document.units) {
        if (!is_blank(unit.translation)) return true;
    }
    return false;
}

// ---- Mirrored documents ------------------------------------------------------------------------------

Reader_Document_Ref find_reader_document(UI_State* ui) {
    // Looks for the OCR document that the Reader text still mirrors, first on screen, then in the
    // parked slots. Typed text or a changed capture region gives an empty reference. The pointer
    // leads into the app's own records, so callers clone the document before they replace or free
    // those.
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader || reader->reader_text_typed) return {};
    if (!(reader->synced_ocr_region == app->capture_region)) return {};
    if (mirrors(app->document, *reader)) return {app->captured_at, &app->document};
    for (Reader_Mode& mode : app->reader_modes) {
        if (mirrors(mode.result.document, *reader)) return {mode.result.captured_at, &mode.result.document};
    }
    return {};
}

void clear_reader_result_selection(UI_State* ui) {
    if (!ui->views) return;
    dismiss_reader_definition(ui);
    clear_reader_selection(ui);
    // The hovered match is reset too, so it does not outlive the result it was found in.
    ui->views->result_pane.hovered = Hovered_Match{};
}

void reset_reader_result_view(UI_State* ui) {
    if (!ui->views) return;
    clear_reader_result_selection(ui);
    Result_Document_View& pane = ui->views->areas.reader_result;
    if (pane.offset) *pane.offset = 0;
}

// Brings the Reader text into line with the result in app->document and then renews the repeat
// guard. The document must already be installed, and shown_text_cleaned must already describe it.
// `text` is the translated source if the caller knows it; empty means the Reader text is used.
void accept_reader_result(UI_State* ui, std::string_view text) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return;
    if (reader->scan && reader->scan->shown_text_cleaned) {
        // The clean-up rewrote the text: the Reader shows what was translated, as if typed.
        reader->reader_text = app->document.text;
        // Counting as typed also keeps find_reader_document from matching, so the next Translate
        // sends plain text and not the OCR document.
        reader->reader_text_typed = true;
        reset_manual_text_slot(ui, false);
    } else if (app->document.input_source == Input_Source::OCR && !app->document.text.empty() &&
               app->document.id != reader->synced_ocr_document_id) {
        reader->synced_ocr_document_id = app->document.id;
        reader->synced_ocr_region = app->capture_region;
        reader->reader_text_typed = false;
        // The undo history goes even when the text is the same, but the caret and scroll position
        // are reset only when the text really changes.
        free_text_history(&ui->inputs[static_cast<size_t>(Input_Field::Manual_Text)]);
        if (reader->reader_text != app->document.text) {
            reader->reader_text = app->document.text;
            reset_manual_text_slot(ui, false);
        }
    }
    reader->local_segmentation_document_id = 0;
    // Comes after the Reader text has been updated, because an empty `text` falls back to it. On
    // failure the old guard is cleared, or it could block a text that belongs to an earlier
    // document.
    if (!remember_last_translated_text(ui, text)) {
        reader->repeat_guard_text.clear();
        reader->translated_source_text.clear();
        reader->translated_document_id = 0;
    }
}

void take_fresh_scan_result(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader || !reader->scan || !reader->scan->fresh_result_segmentation) return;
    size_t slot = static_cast<size_t>(*reader->scan->fresh_result_segmentation);
    // Reset before the remaining checks, so each announced result is handled at most once, even
    // when its slot turns out not to fit.
    reader->scan->fresh_result_segmentation.reset();
    if (slot >= app->reader_modes.size()) return;
    const Scan_Event& event = app->reader_modes[slot].result;
    // The slot may have been refilled or emptied since it was announced; only a translated result
    // of a fresh scan may replace the Reader text.
    if (event.kind != Scan_Event_Kind::Translated || !event.fresh_scan) return;
    if (reader->reader_text != event.document.text) {
        reader->reader_text = event.document.text;
        reset_manual_text_slot(ui, false);
    }
    // A cleaned text differs from what was recognised, so it counts as typed and gets no mirror
    // link; otherwise the Reader is tied to the parked document although that one is not on
    // screen.
    reader->reader_text_typed = event.ocr_text_cleaned;
    if (!event.ocr_text_cleaned) {
        reader->synced_ocr_document_id = event.document.id;
        reader->synced_ocr_region = app->capture_region;
    }
}

// Returns false without touching the remembered texts when the shown document has no translation
// or the source cannot be normalised. Callers then clear them themselves.
bool remember_last_translated_text(UI_State* ui, std::string_view text) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader || !reader_document_has_translation(app->document)) return false;
    // The passed text comes first, then the Reader text, then the document's own text.
    std::string_view source = !text.empty()                ? text
                              : !reader->reader_text.empty() ? std::string_view(reader->reader_text)
                                                             : std::string_view(app->document.text);
    Normalized_Text_Input normalized = normalize_text_input(source);
    if (!normalized.error.empty()) return false;
    // The guard is copied before the next line moves the string away; swapping the two would leave
    // the guard without its text.
    reader->repeat_guard_text = normalized.text;
    reader->translated_source_text = std::move(normalized.text);
    reader->translated_document_id = app->document.id;
    return true;
}

// Only the guards go, in the Reader and in the parked slots, so the same text may be translated
// again. translated_source_text stays, and the shown translation can still be recognised as
// outdated.
void clear_reader_repeat_sources(UI_State* ui) {
    if (Reader_View_State* reader = reader_of(ui)) {
        reader->repeat_guard_text.clear();
        reader->repeat_guard_text.shrink_to_fit();
    }
    if (!ui->app) return;
    for (Reader_Mode& mode : ui->app->reader_modes) {
        mode.repeat_guard_text.clear();
        mode.repeat_guard_text.shrink_to_fit();
    }
}

// ---- Translate ---------------------------------------------------------------------------------------

bool reader_repeat_guard_holds(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return false;
    const Settings& settings = app->settings;
    return settings.provider_mode != Provider_Mode::Disabled && settings.prevent_repeat_translations &&
           app->document.segmentation == settings.text_segmentation && !reader->repeat_guard_text.empty() &&
           translation_source_matches(reader->reader_text, reader->repeat_guard_text, &reader->translation_freshness);
}

Reader_Translate_State reader_translate_state(UI_State* ui, bool busy) {
    Reader_Translate_State state;
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return state;
    if (busy) {
        if (app->status == App_Status::Translating) state.action_label = "Translating…";
        // Without a scan controller the kind falls back to Warm_Up, which leaves the segmentation
        // switch disabled while busy.
        Scan_Request_Kind kind = reader->scan ? reader->scan->current_kind : Scan_Request_Kind::Warm_Up;
        state.segmentation_enabled =
            kind == Scan_Request_Kind::Translate_Recognized || kind == Scan_Request_Kind::Translate_Text ||
            (kind == Scan_Request_Kind::Recognize_And_Translate && app->status == App_Status::Translating);
        return state;
    }
    state.options_enabled = true;
    state.segmentation_enabled = true;
    // The guard is asked once and used for both fields, so a disabled Translate button and the
    // "already translated" state agree.
    bool repeat = reader_repeat_guard_holds(ui);
    state.translate_enabled = !is_blank(reader->reader_text) && !repeat;
    state.already_translated = repeat;
    return state;
}

// Replaces the shown document with a locally segmented one without a request. It returns without a
// message while a scan, speech, vocabulary save or dictionary lookup is under way or a popup save
// is pending, since these may still refer to the old document.
void segment_reader_draft(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader || scan_running_busy(*reader)) return;
    if (reader->speech && reader->speech->started && reader->speech->busy) return;
    if (reader->vocabulary_save && reader->vocabulary_save->started && reader->vocabulary_save->busy) return;
    if (reader->dictionary && reader->dictionary->started && reader->dictionary->in_flight) return;
    if (reader->popup.pending_save_id != 0) return;

    Normalized_Text_Input input = normalize_text_input(reader->reader_text);
    if (!input.error.empty()) {
        fail(app, input.error);
        return;
    }
    Text_Segmentation segmentation = app->settings.text_segmentation;
    // One above both counters, so the id repeats neither: document 7 and generation 5 give 8,
    // which also becomes the new generation below.
    int64_t id = std::max(app->document.id, app->document_generation) + 1;
    Document document = text_document(input.text, id, segmentation);
    int64_t captured_at = 0;
    Reader_Document_Ref found = find_reader_document(ui);
    if (found.document) {
        // The OCR text is unchanged: keep its lines so that the screen positions stay.
        free_document(document);
        // Cloned before app->document is freed, because the document found may be that very one.
        document = clone_document(*found.document, id);
        captured_at = found.captured_at;
        resegment_document(document, segmentation);
        // The clone has a new id, so the mirror link follows it; otherwise the next call would
        // treat the text as plain input and lose the lines.
        reader->synced_ocr_document_id = id;
    }
    // The segments of the old document go: so do an open translation edit, the popup and the selection.
    reset_translation_edit(ui);
    reset_reader_result_view(ui);
    free_document(app->document);
    app->document = std::move(document);
    app->captured_at = captured_at;
    app->document_generation = id;
    reader->local_segmentation_document_id = id;
    // The new document has no translation yet, so no earlier text may hold the guard or mark it as
    // outdated.
    reader->repeat_guard_text.clear();
    reader->translated_source_text.clear();
    reader->translated_document_id = 0;
    set_status(app, App_Status::Ready, "Text segmented locally. Right-click original text to edit its translation.");
    if (reader->hide_capture_overlay) reader->hide_capture_overlay(reader->shell);
}

// With the provider disabled this only segments. Otherwise the repeat guard is asked first, then a
// mirrored OCR document is sent with its screen positions, and any other text goes out as plain
// input.
void reader_translate(UI_State* ui) {
    App* app = ui->app;
    Reader_View_State* reader = reader_of(ui);
    if (!app || !reader) return;
    if (app->settings.provider_mode == Provider_Mode::Disabled) {
        segment_reader_draft(ui);
        return;
    }
    if (reader_repeat_guard_holds(ui)) {
        set_status(app, App_Status::Ready, "This text has already been translated. Update the text to translate it again.");
        return;
    }
    Scan_Controller* scan = reader->scan;
    bool available = scan && scan->running && scan->closed.load() == 0;
    Reader_Document_Ref found = find_reader_document(ui);
    if (found.document) {
        if (!available) return fail(app, "Translation worker is unavailable");
        if (scan->busy) return fail(app, "Wait for the current operation to finish");
        // Counts code points and not bytes, so 8,000 two-byte characters, 16,000 bytes of UTF-8,
        // still pass.
        if (utf8_count_code_points(found.document->text) > 8000)
            return fail(app, "Text input cannot exceed 8,000 characters");
        // The positions of the recognised lines need a region with an area, so an empty one is
        // refused before anything is queued.
        if (reader->synced_ocr_region.width <= 0 || reader->synced_ocr_region.height <= 0)
            return fail(app, "The OCR region changed; run OCR again before preserving screen positions");
        app->document_generation++;
        // The request serial and the id of the cloned document are the same number. The request
        // owns its clone, so the shown or parked document can change while it runs.
        uint64_t serial = static_cast<uint64_t>(app->document_generation);
        Scan_Request request;
        request.kind = Scan_Request_Kind::Translate_Recognized;
        request.serial = serial;
        request.frame.region = reader->synced_ocr_region;
        request.frame.captured_at = found.captured_at;
        request.settings = snapshot_scan_settings(app);
        request.started_at = monotonic_ns();
        request.document = clone_document(*found.document, static_cast<int64_t>(serial));
        // Set before the send, so a second Translate is refused from here on. If queueing fails it
        // is taken back, or every later attempt would be told to wait, and the request is freed
        // here.
        scan->busy = true;
        if (!scan_controller_send(scan, &request)) {
            scan->busy = false;
            free_scan_request(&request);
            return fail(app, "Could not queue OCR translation");
        }
        set_status(app, App_Status::Translating, "Translating recognized text");
        return;
    }
    if (!available) return fail(app, "Translation worker is unavailable");
    if (scan->busy) return fail(app, "Wait for the current translation to finish");
    Normalized_Text_Input input = normalize_text_input(reader->reader_text);
    if (!input.error.empty()) return fail(app, input.error);
    // The normalised text is sent, not the raw editor text. The overlay is hidden only after the
    // text was queued, so a failure leaves it in place.
    if (!scan_controller_submit_text(scan, input.text)) return fail(app, "Could not queue text translation");
    if (reader->hide_capture_overlay) reader->hide_capture_overlay(reader->shell);
}
