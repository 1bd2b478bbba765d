// The views' own part of the UI record: what the pages draw and remember between frames that the toolkit
// must not know of — where the pages drew their viewports, popups and editors, the Reader's source-text mark,
// the source panes and the large editors' layouts — and the view procedures built on it: the Reader's source
// editor, clearing and restoring source text, the field checks the application supplies, and the routing of
// presses and the wheel to the field or result under the pointer.
//
// `UI_View_State` lives beside the toolkit's `UI_State` (in the shell record); `bind_view_state` points the
// UI record at it (`ui->views`) and binds the parts the toolkit reaches generically: the editor layouts
// (`input_layouts`) and the Reader's edit mark (`edit_mark`). Everything here runs on the UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/dictionary_controller.h"
#include "app/scan_controller.h"
#include "app/translation_freshness.h"
#include "domain/document.h"
#include "ui/history/history_audio_state.h"
#include "ui/history/history_editor_state.h"
#include "ui/history/history_list_state.h"
#include "ui/reader/reader_state.h"
#include "ui/reader/reader_records.h"
#include "ui/speech/speech_views.h"
#include "ui/speech/voice_settings.h"
#include "ui/toolkit/toolkit.h"
#include "ui/vocabulary/vocabulary_state.h"

struct Repository;

// =====================================================================================================
// Records
// =====================================================================================================

// The search placeholders of the searchable drop-downs (Dropdown_Spec::search_placeholder).
inline constexpr std::string_view language_search_placeholder = "Type a language, code, or country";
inline constexpr std::string_view voice_search_placeholder = "Search voices";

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

// Where the views drew the areas that routing hit-tests. The views fill it as they draw (a zero rect means
// "not drawn" or "not known").
struct View_Areas {
    Rect voice_settings_dialog{};              // while the dialog is open
    bool reader_definition_open = false;       // the Reader definition popup
    Rect reader_definition{};
    bool reader_definition_drawn = false;      // the popup was drawn since the start of the last frame
    bool translation_edit_whole_text = false;  // the edited translation belongs to a whole-text document
    Page_Viewport reader_page;
    bool history_editor_open = false;
    Page_Viewport history_editor;
    Rect history_target_field{};               // the History editor's target-language field (its list opens from it)
    bool vocabulary_editor_open = false;
    bool vocabulary_full_editor = false;
    Rect vocabulary_editor{};
    Result_Document_View reader_result;
    Result_Document_View history_result;
    Rect history_list{};              // the History list's rows as last drawn (zero while the editor is open)
    float history_list_largest = 0;   // its largest scroll offset
    const Document* reader_document = nullptr;  // the application's current Reader document, when there is one
};

// What the views need of the application beyond the toolkit's services. Every slot may be empty.
struct View_Services {
    void* data = nullptr;
    // Whether the source text of Manual_Text or History_Source may be cleared or restored now (the page is shown
    // and, with busy_too, no scan, translation edit or busy editor stands in the way). Empty: the page alone.
    bool (*source_editable)(void* data, UI_State* ui, Input_Field field, bool busy_too) = nullptr;
    // The Reader views' clock in milliseconds (retry times). Empty: SDL_GetTicks.
    uint64_t (*now_ms)(void* data) = nullptr;
    // Starts a "Vocabulary underlines" job (the caller frees it). Empty: start_reader_index_job.
    Reader_Index_Job* (*start_index_job)(void* data, Repository* repository, uint64_t key0, uint64_t key1) = nullptr;
};

// The snapshots of the two list pages; the database change poll clears both valid flags.
struct Library_Lists {
    Vocabulary_Lists vocabulary;
    History_List history;
};

// ---- The main window's frame and pages (frame.cpp, reader_page.cpp, settings_page.cpp) ----------------

// The interface-scale control's press: kept from a click on a stepper button until the pointer leaves it.
struct Interface_Scale_Press {
    bool held = false;                 // a stepper button was pressed; the control stays under the pointer
    bool armed = false;                // the value took a click; a double click on it sets 100 %
    int32_t button = 0;                // 1 decrease, 2 increase
    int32_t press_x = 0, press_y = 0;  // device pixels
};

// What the page header's layout reads besides the settings; the frame fills it before the page is drawn.
struct Page_Header_State {
    bool reader_linked = false;         // the Reader result is saved as a History card ("Save" updates it)
    bool reader_audio_partial = false;  // the Reader's recording has completed chunks and is not complete
    // The History editor's header items (its toolbar groups and audio row) and its voice control, set by the
    // History editor while it is open.
    std::vector<Rect> history_editor_items;
    Rect history_voice{};
    Rect history_left_pane{};  // the editor's source pane as last laid out (the voice list opens past it)
    Interface_Scale_Press scale;
};

// The Reader content's own sizes, supplied by the views that draw it. Empty slots keep the minimum sizes.
struct Reader_Content_Measures {
    void* data = nullptr;
    // The capture toolbar panel's height when laid out at (x, y), `width` wide.
    int32_t (*capture_toolbar_height)(void* data, UI_State* ui, int32_t x, int32_t y, int32_t width) = nullptr;
    // Lays the three translation-options boxes out (Reader or History editor); may make boxes 1 and 2 higher.
    void (*translation_options_layout)(void* data, UI_State* ui, std::array<Rect, 3>* boxes, bool history) = nullptr;
};

// A page that scrolls as a whole (the stacked Reader, the Settings page).
struct Page_Scroll {
    float offset = 0;
    bool dragging = false;
    int32_t grab = 0;
    float largest = 0;  // the largest offset as last drawn (for the wheel)
};

// The Settings page's service pages, in the order of its tab row.
enum class Settings_Service_Page : int64_t { API_Keys = 0, OpenAI = 2, About = 3 };

// Where the Translation options last drew their Cancel button, for the early stop click of the next frame's
// scan step (so the click counts even when that frame's events end the request and the button goes away).
// The view that draws the button fills it every frame it draws it.
struct Scan_Cancel_Button {
    Rect rect{};                 // zero: not drawn
    UI_Page page = UI_Page::Reader;
    uint64_t request_id = 0;     // the scan controller's current request when it was drawn
    Scan_Stop_Request stop;      // which view asks (the Reader or the History editor, and its segment target)
};

struct UI_View_State {
    View_Areas areas;
    View_Services services;
    // The identity of the Reader's source text (Manual_Text's edit mark): stored with every undo step of the
    // source editor, so that undoing back to a translated text makes the Reader treat its source as unedited.
    Text_Edit_Mark reader_source;
    // Source panes and their splitters (Reader, History).
    Source_Pane_State reader_source_pane;
    Source_Pane_State history_source_pane;
    // Persistent layouts of the three large editors: Manual_Text, History_Source, Translation_Edit.
    Editor_Layout manual_text_layout;
    Editor_Layout history_source_layout;
    Editor_Layout translation_edit_layout;
    bool reader_selection_dragging = false;   // text selection drags of the Reader and the History editor
    bool history_selection_dragging = false;
    // The Vocabulary page's two wheel areas: its word editor and its word list.
    Wheel_Area vocabulary_editor_area;
    Wheel_Area vocabulary_list_area;
    // The Reader page: its source text, translate bookkeeping, language searches and controllers.
    Reader_View_State reader;
    // The Vocabulary and History list pages (src/ui/vocabulary, src/ui/history).
    Library_Lists lists;
    Vocabulary_View vocabulary;
    Vocabulary_Editor vocabulary_editor;
    // The History editor: the capture open on the History page (src/ui/history/history_editor.h).
    History_Editor history_editor;
    History_Audio_Editor history_audio;       // its saved and updated recordings (src/ui/history/history_audio_state.h)
    Vocabulary_Audio_State vocabulary_audio;  // the word editor's pronunciation section
    bool scan_busy = false;         // a scan, translation or History save is in flight (set by the frame loop)
    int64_t last_data_version = 0;  // PRAGMA data_version at the last database change poll
    // The main window's frame and pages.
    Page_Header_State header;
    Reader_Content_Measures content_measures;
    Page_Scroll reader_scroll;        // the stacked Reader page
    Page_Scroll history_editor_scroll;  // the History editor's page below its header (both arrangements)
    Page_Scroll settings_scroll;
    Page_Viewport settings_viewport;  // the Settings page's viewport and scrollbar thumb as last drawn
    Settings_Service_Page settings_service_page = Settings_Service_Page::API_Keys;

    // ---- The result panes: layouts, selection, saved-vocabulary matches (Reader views) ----
    Translation_Freshness history_translation_freshness;  // memo of the History editor pane's stale check
    Result_Pane_State result_pane;
    Reader_Selection reader_selection;           // shared by the Reader page and the History editor
    Reader_Match_State reader_matches;
    Scan_Cancel_Button scan_cancel;  // the Translation options' Cancel button as last drawn (early stop click)

    // ---- Speech: the playback, the generation views, the event routing and Reader speech ----
    Speech_View_State speech;

    // ---- Voices (src/ui/speech/voice_settings.h) ----
    Azure_Voice_Settings voice_settings;  // the Azure voice settings view and its catalog
};

// Points the UI record at the views' record and binds the editor layouts and the Reader's edit mark. The
// toolkit's services `drag_began` and `ui_scale_changing` are the views' own (set here).
void bind_view_state(UI_State* ui, UI_View_State* views);
// The left button was released: every scroll-bar thumb drag of the views ends (the page scrolls, the result
// panes and the preview, the History list, the History editor's page and pane, the Vocabulary list and word
// editor, the definition popup's form, the voice settings dialog) and so do the text-selection drag flags. A
// selection itself is finished by its pane, which sees the release when it draws.
void end_view_drags(UI_View_State* views);
// The main window was minimised or lost the keyboard: a release may never reach it, so every drag ends as at a
// release, a text selection being dragged in a result pane stops where it is, and the interface-scale press of
// the configuration bar is forgotten.
void deactivate_views(UI_View_State* views);
// Frees what the views' record holds (editor layouts, splitter drags). The record stays bound and reusable.
void release_view_state(UI_State* ui, UI_View_State* views);

// =====================================================================================================
// Routing presses and the wheel (view_routing.cpp)
// =====================================================================================================

// A left press at (x, y): leaves Manual_Text or History_Source when the press lands outside it (inside the
// page's viewport; a press on the page's scrollbar thumb keeps it).
void leave_active_input_outside(UI_State* ui, int32_t x, int32_t y);
// The slot of the text area under the point, in the order modal layers cover each other; none outside.
Text_Input_State* input_slot_at_point(UI_State* ui, int32_t x, int32_t y);
struct Result_Wheel { float remaining = 0; bool handled = false; };
// The wheel over the Reader's or the History editor's result document (only when its layout is current).
Result_Wheel scroll_result_document_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y);
// Whether (x, y) lies over the result document of the page shown (its layout current).
bool result_document_under(UI_State* ui, int32_t x, int32_t y);
// The wheel over the Vocabulary page's word editor or word list.
void scroll_vocabulary_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y);

// A result block's rendering as the Reader and the History editor draw it: `document` none means the Reader's
// current document; a whole-text document alone in the pane of the page shown takes a long-text slot.
Document_Result result_block_texture(UI_State* ui, const Laid_Out_Block& block, int32_t wrap_width, uint32_t colour,
                                     bool grow, float x, float y, const Document* document);
void draw_result_block(UI_State* ui, const Laid_Out_Block& block, float x, float y, int32_t wrap_width,
                       uint32_t colour, bool grow, const Document* document, uint8_t alpha);

// =====================================================================================================
// Source editor, clearing and restoring source text (source_editor.cpp, source_clear.cpp)
// =====================================================================================================

// The Reader's source editor: header, "Paste" and "Clear", the text area of Manual_Text (its value bound by
// the Reader with bind_input_value) and the undo-clear button.
void source_text_editor(UI_State* ui, const Source_Pane_Layout& layout, bool enabled);
// The same editor over another source field (the History editor's History_Source) with its placeholder;
// the bytes [follow_start, follow_end) of its text are kept in view (the words read aloud).
void source_text_editor_for(UI_State* ui, const Source_Pane_Layout& layout, bool enabled, Input_Field field,
                            std::string_view placeholder, int64_t follow_start = 0, int64_t follow_end = 0);
void clear_source_text(UI_State* ui, Input_Field field);
bool can_restore_cleared_source(UI_State* ui, Input_Field field);
void restore_cleared_source_text(UI_State* ui, Input_Field field);
// The "Undo clear (Ctrl+Z)" button over an emptied editor; true when it restored the text.
bool undo_clear_button(UI_State* ui, Rect editor, Input_Field field, bool enabled);

// =====================================================================================================
// Field checks the application supplies (field_checks.cpp)
// =====================================================================================================

// The ElevenLabs key field's check: the key handed to the client in use, and the Settings page's
// key-invalid flag. Both slots may be empty.
struct ElevenLabs_Key_Field {
    void* data = nullptr;
    // Hands a valid key to the client in use; false when the client refused it.
    bool (*set_key)(void* data, std::string_view key) = nullptr;
    // Sets or clears the Settings page's ElevenLabs-key-invalid flag.
    void (*set_invalid)(void* data, bool invalid) = nullptr;
};

// The check of the ElevenLabs key field over `field` (not owned; it must outlive the check). A value with
// whitespace or other characters outside 33..126, or longer than 2,560 bytes, is refused with its message;
// an accepted value goes to the client at once.
Input_Field_Check elevenlabs_key_field_check(ElevenLabs_Key_Field* field);
