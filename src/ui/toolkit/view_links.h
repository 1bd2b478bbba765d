// What the toolkit's routing procedures need to know of the views: where the views drew their scroll
// viewports, popups and editors in the last frame, and the Reader's source-text identity. The views fill
// these records as they draw (a zero rect means "not drawn" or "not known"); the toolkit only reads them,
// except the scroll offsets it moves through the pointers the views leave here. Included by toolkit.h;
// UI thread only.
#pragma once

struct Editor_Layout;  // text_fields.h

// A page's scroll viewport and its scrollbar thumb as last drawn (zero when the page does not scroll).
struct Page_Viewport {
    Rect viewport{};
    Rect thumb{};
};

// A result pane's long document as last laid out, for the wheel.
struct Result_Document_View {
    bool current = false;      // the cached layout belongs to the document on screen (same document, entry,
                               // layout generation and arrangement)
    Rect viewport{};
    float* offset = nullptr;   // the pane's scroll offset, owned by the view
    float largest = 0;         // largest offset
    int64_t rows = 0;          // rows of the pane's result layout (one per segment)
};

// One laid-out text block of a result pane or an audio view, as the long-text drawing reads it.
struct Laid_Out_Block {
    std::string_view text;
    TTF_Text* text_object = nullptr;        // made with or without a surface text engine
    const Editor_Layout* layout = nullptr;  // when the block was laid out as an editor
};

// The two text fields of one dictionary sense row (Vocabulary editor or Reader definition popup): the row owns
// both strings and both editing slots; the toolkit reaches them through the selected row.
struct Sense_Row_Fields {
    std::string* meaning = nullptr;
    std::string* part_of_speech = nullptr;
    Text_Input_State* meaning_slot = nullptr;
    Text_Input_State* part_of_speech_slot = nullptr;
};

struct View_Areas {
    Rect voice_settings_dialog{};            // while the dialog is open
    bool reader_definition_open = false;     // the Reader definition popup
    Rect reader_definition{};
    bool translation_edit_whole_text = false;  // the edited translation belongs to a whole-text document
    std::vector<Sense_Row_Fields> reader_sense_rows;        // the popup's sense rows
    int64_t reader_sense_row = 0;                           // the popup's selected row (kept by the popup)
    Page_Viewport reader_page;
    bool history_editor_open = false;
    Page_Viewport history_editor;
    bool vocabulary_editor_open = false;
    bool vocabulary_full_editor = false;
    Rect vocabulary_editor{};
    std::vector<Sense_Row_Fields> vocabulary_sense_rows;    // the vocabulary editor's sense rows
    int64_t vocabulary_sense_row = 0;                       // recorded when a row's field is activated
    Result_Document_View reader_result;
    Result_Document_View history_result;
    const Document* reader_document = nullptr;  // the application's current Reader document, when there is one
};

// The identity of the Reader's source text, stored with every undo step of the source editor so that
// undoing back to a translated text makes the Reader treat its source as unedited again.
struct Reader_Source_State {
    int64_t source_edited = 0;      // the typed source differs from the text the Reader's document came from
    int64_t reference = 0;          // which Reader text the flag refers to
    const void* text = nullptr;     // and its text, compared by identity only
};

// =====================================================================================================
// Routing and source-pane drawing (source_editor.cpp)
// =====================================================================================================

// A left press at (x, y): leaves Manual_Text or History_Source when the press lands outside it (inside the
// page's viewport; a press on the page's scrollbar thumb keeps it).
void leave_active_input_outside(UI_State* ui, int32_t x, int32_t y);
// The slot of the text area under the point, in the order modal layers cover each other; none outside.
Text_Input_State* input_slot_at_point(UI_State* ui, int32_t x, int32_t y);
// One wheel turn over a text area: 52 px per notch, clamped to [0, max_scroll]; returns the wheel y the
// area could not take (for the page behind it). The caret no longer pulls the scroll back.
float scroll_text_area_wheel(Text_Input_State* slot, float wheel_y);
struct Result_Wheel { float remaining = 0; bool handled = false; };
// The wheel over the Reader's or the History editor's result document (only when its layout is current).
Result_Wheel scroll_result_document_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y);
// The zoom stepper and, for the source pane, the character counter in a text area's footer.
// `code_points` < 0 shows no counter.
void draw_text_size_controls(UI_State* ui, Rect pane, bool translation_pane, int64_t code_points);
// The counter text for a room in pixels (frame memory): "n / 8000" and, when both fit, the "Text size" label
// (`with_label`); else "n / 8000", "n/8000" or "n", the first that fits.
std::string_view text_size_counter(UI_State* ui, int64_t code_points, int32_t room, bool* with_label);
// The Reader's source editor: header, "Paste" and "Clear", the text area of Manual_Text (its value bound by
// the Reader with bind_input_value) and the undo-clear button.
void source_text_editor(UI_State* ui, const Source_Pane_Layout& layout, bool enabled);
