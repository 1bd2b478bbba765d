// The application record, the status line and the Reader selection check.
#include "app/app.h"

#include "domain/base/utf8.h"

// Keeps the status line in the App record, words it for display, releases the Reader's owned data
// and checks a Reader selection before a lookup. A status change goes through set_status, which
// leaves status_serial alone when kind and message are both unchanged, so a repeated call does not
// look like news to the UI; status_line_text later turns that state into text.
// resolve_reader_selection builds on reader_text_is_rune_boundary and returns either a message or
// a trimmed range.
void set_status(App* app, App_Status kind, std::string_view message) {
    if (!app) return;
    if (app->status == kind && app->status_message == message) return;
    app->status_message.assign(message);
    app->status = kind;
    app->status_serial++;
}

const char* app_status_name(App_Status kind) {
    switch (kind) {
    case App_Status::Idle: return "Idle";
    case App_Status::Selecting: return "Selecting";
    case App_Status::Capturing: return "Capturing";
    case App_Status::Recognizing: return "Recognizing";
    case App_Status::Translating: return "Translating";
    case App_Status::Ready: return "Ready";
    case App_Status::Error: return "Error";
    }
    // Reached only by a value outside the enumeration, such as one cast from a stored integer.
    return "Unknown";
}

Status_Line_Text status_line_text(const App* app, bool has_key) {
    Status_Line_Text line;
    App_Status kind = app ? app->status : App_Status::Idle;
    if (app && !app->status_message.empty()) line.text = app->status_message;
    else line.text = std::string("Status: ") + app_status_name(kind);
    line.is_error = kind == App_Status::Error;
    bool disabled = app && app->settings.provider_mode == Provider_Mode::Disabled;
    if (app && !disabled && has_key) return line;  // without an App no service can be reached
    line.shows_notice = true;
    // The disabled mode is tested first, so it decides the notice even when a key is saved. With a
    // null app `disabled` is false and the other notice is used.
    if (disabled) {
        line.notice = "Translation services are disabled.";
        line.notice_tooltip = "Translation services are disabled. Select API keys in Settings to enable translation, "
                              "dictionary lookups and new audio.";
    } else {
        line.notice = "Online services unavailable. Add your API keys in Settings.";
        line.notice_tooltip = "Translation, dictionary lookups and new audio require your API keys. Local OCR, saved "
                              "text, vocabulary and saved audio remain available.";
    }
    return line;
}

void free_reader_mode(Reader_Mode* mode) {
    if (!mode) return;
    free_scan_event(&mode->result);
    *mode = Reader_Mode{};
}

void app_destroy(App* app) {
    if (!app) return;
    // Each kept result goes through free_reader_mode, so its scan event is released before the
    // final assignment resets the array.
    for (Reader_Mode& mode : app->reader_modes) free_reader_mode(&mode);
    free_document(app->document);
    // The settings are released by main before this; whatever is left goes with the record.
    *app = App{};
}

bool reader_text_is_rune_boundary(const Translation_Unit& unit, int64_t offset) {
    int64_t length = int64_t(unit.source_text.size());
    if (offset < 0 || offset > length) return false;
    if (offset == 0 || offset == length) return true;
    // Offsets 0 and length returned above, so this index is inside the text. In "é" (bytes C3 A9)
    // offset 1 lands on A9, a continuation byte, and is refused.
    unsigned char byte = static_cast<unsigned char>(unit.source_text[size_t(offset)]);
    return byte < 0x80 || byte > 0xBF;
}

// White space for trimming a Reader selection. Zero-width space, the two directional marks and the byte
// order mark count too: a selection of only those selects nothing.
static bool reader_selection_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200B) return true;
    return c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
           c == 0xFEFF;
}

Reader_Selection_Result resolve_reader_selection(const App* app, const Speech_Selection& selection) {
    Reader_Selection_Result result;
    if (!app) {
        result.message = "Application is unavailable";
        return result;
    }
    // The document is compared before the unit index is used: an index from an earlier document
    // could be in range here and point at other text.
    if (selection.document_id != app->document.id) {
        result.message = "The Reader text changed; select the word again";
        return result;
    }
    if (selection.unit_index < 0 || selection.unit_index >= int64_t(app->document.units.size())) {
        result.message = "The Reader selection is outside the current document";
        return result;
    }
    const Translation_Unit& unit = app->document.units[size_t(selection.unit_index)];
    // A selection dragged backwards has start after end; from here on lo <= hi.
    int64_t lo = std::min(selection.start, selection.end);
    int64_t hi = std::max(selection.start, selection.end);
    // Both ends must be character boundaries, because the trimming below decodes from lo and steps
    // back from hi.
    if (lo < 0 || hi > int64_t(unit.source_text.size()) || !reader_text_is_rune_boundary(unit, lo) ||
        !reader_text_is_rune_boundary(unit, hi)) {
        result.message = "The Reader selection does not align with valid text";
        return result;
    }
    std::string_view text = unit.source_text;
    // Trims forward, then backward, a whole character at a time. With two spaces, "word" and one
    // space, the range 0..7 becomes 2..6.
    while (lo < hi) {
        char32_t c = 0;
        size_t length = utf8_decode(text, size_t(lo), &c);
        if (!reader_selection_space(c) || lo + int64_t(length) > hi) break;
        lo += int64_t(length);
    }
    while (hi > lo) {
        size_t previous = utf8_previous(text, size_t(hi));
        if (int64_t(previous) < lo) break;
        char32_t c = 0;
        utf8_decode(text, previous, &c);
        if (!reader_selection_space(c)) break;
        hi = int64_t(previous);
    }
    // An empty selection and one made only of white space both end here, since trimming moves lo
    // up to hi.
    if (lo >= hi) {
        result.message = "Select a word before looking it up";
        return result;
    }
    result.selection = Speech_Selection{selection.document_id, selection.unit_index, lo, hi};
    // Borrowed from the document's units, not copied; replacing the document or changing its units
    // invalidates it.
    result.unit = &unit;
    return result;
}
