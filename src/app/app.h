// The application record, the status line and small application procedures shared by several views.
//
// `App` is built once by start-up, handed to the UI main procedure and destroyed once after the UI ended.
// It belongs to the UI thread: worker threads get copies of what they need with each request and post
// events that the UI thread turns into status messages. The procedure tables it holds are read-only after
// start-up; their data records guard themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/scan_controller.h"
#include "app/settings.h"
#include "domain/base/types.h"
#include "domain/document.h"
#include "ocr/ocr_engine.h"
#include "platform/screen_capture.h"
#include "providers/providers.h"

struct Repository;

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// Kind of the status line. Stored values are fixed.
enum class App_Status : int64_t {
    Idle = 0,
    Selecting = 1,
    Capturing = 2,
    Recognizing = 3,
    Translating = 4,
    Ready = 5,
    Error = 6,
};

// The Reader result kept for one segmentation, so that switching segmentations shows earlier results at once:
// a finished Translated event parked by the scan step, or a record holding only a parked document. Owned.
struct Reader_Mode {
    Scan_Event result;
    // What the Reader remembered of a result parked by the segmentation switch (empty for a result the scan
    // step parked): its repeat-guard and translated-source texts, whether "Segment text" made its document,
    // and the result pane's scroll offset to restore with it.
    std::string translated_source_text;
    std::string repeat_guard_text;
    bool local_segmentation = false;
    float scroll = 0;
};

struct App {
    Repository* repository = nullptr;  // the shared repository; owned by main
    Screen_Capture capture;            // capture procedures and their data
    Ocr_Engine ocr;                    // OCR procedures; data: the native worker client owned by main
    Translation_Provider translation;  // the router's table; data: the Provider_Router owned by main
    Dictionary_Provider azure_dictionary;   // data: the Azure dictionary client owned by main
    Dictionary_Provider openai_dictionary;  // data: the OpenAI dictionary client owned by main
    Speech_Provider speech;            // the router's speech table
    Settings settings;                 // runtime settings; main saves and frees them before app_destroy
    App_Status status = App_Status::Idle;
    std::string status_message;        // owned; empty = the kind alone is shown
    uint64_t status_serial = 0;        // +1 per change of the status line, so that the UI sees every change
    Document document;                 // the Reader's current text; owned
    int64_t captured_at = 0;           // Unix ms: capture time of the document's frame (0 for typed text)
    std::array<Reader_Mode, 3> reader_modes;  // by Text_Segmentation: the result kept for each; owned
    int64_t document_generation = 0;   // id the Reader's current or expected document carries
    Rect capture_region;               // the active capture region; starts as the settings' active region
    int64_t document_origin = 0;       // tag the Reader views keep with the current document
    int64_t request_serial = 0;        // bumped when a change of settings or region invalidates running work: a
                                       // new or cleared capture region, the target language, the Reader
                                       // segmentation, the translation service; a scan result carrying
                                       // another value is refused
    int64_t vocabulary_marks_revision = 0;  // bumped by vocabulary edits and deletions; the Reader re-marks words
};

// A selection in the Reader text: byte offsets (in either order) into one unit's source text. The definition
// popup keeps it, and speech events echo it so that an answer can be matched to the word it is about.
struct Speech_Selection {
    int64_t document_id = 0;
    int64_t unit_index = 0;
    int64_t start = 0;
    int64_t end = 0;

    bool operator==(const Speech_Selection&) const = default;
};

// The result of resolve_reader_selection. On success `message` is empty, `selection` holds the trimmed
// range (start <= end) and `unit` points into the App's document (valid until that document changes).
struct Reader_Selection_Result {
    std::string message;
    Speech_Selection selection;
    const Translation_Unit* unit = nullptr;
};

// What the status line at the bottom of the main window shows.
struct Status_Line_Text {
    std::string text;            // the status message, or "Status: <kind>" when it is empty
    bool is_error = false;       // drawn in the error colour
    bool shows_notice = false;   // a second line warns that online services are unavailable
    std::string notice;          // that second line; empty when not shown
    std::string notice_tooltip;  // tooltip over the notice; empty when not shown
};

// ---------------------------------------------------------------------------------------------------------
// Procedures (UI thread unless said otherwise)
// ---------------------------------------------------------------------------------------------------------

// Replaces the status line: kind and an owned copy of `message`.
void set_status(App* app, App_Status kind, std::string_view message);

// "Idle", "Selecting", ... "Error"; "Unknown" for a value outside the enumeration. Any thread.
const char* app_status_name(App_Status kind);

// The status line's text rules. `has_key`: at least one provider API key is saved. A null app reads as an
// empty Idle status with the "no key" notice, whatever `has_key` says.
Status_Line_Text status_line_text(const App* app, bool has_key);

// Releases one kept Reader result and zeroes it.
void free_reader_mode(Reader_Mode* mode);

// Releases what the App owns (the Reader document, the status message) and resets it. The settings, the
// repository and the procedure tables' data are main's to release.
void app_destroy(App* app);

// Whether `offset` is a character boundary of the unit's source text: false below 0 or past the end, true
// at 0 and at the end, otherwise true unless the byte there is a UTF-8 continuation byte. Any thread.
bool reader_text_is_rune_boundary(const Translation_Unit& unit, int64_t offset);

// Checks a Reader selection against the current document and trims white space at both ends. Never reads
// outside the unit's text.
Reader_Selection_Result resolve_reader_selection(const App* app, const Speech_Selection& selection);
