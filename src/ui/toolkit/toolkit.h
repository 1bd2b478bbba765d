// The immediate-mode UI toolkit: the one UI record, its theme, drawing primitives and icons, fonts and the UI
// scale, cached text measuring and drawing, long-text tiles, and the widgets every view draws with.
//
// Every procedure here runs on the UI thread only and takes the `UI_State` first. Widgets keep no objects:
// the caller owns the data; state that must survive between frames (open drop-down, drags, text slots) lives
// in `UI_State`. Coordinates are logical pixels; the renderer's scale is the UI scale, and rectangles and
// texts are placed on whole device pixels so that text is never resampled.
//
// The toolkit never includes the application or the views (the layer test checks it). The views keep their own
// record, which `UI_State::views` points to and the toolkit never looks into; what the toolkit edits or draws
// for them is bound generically: field values, editor layouts, rows of row fields, the edit mark, and the
// checks of fields (the field rules table). Hover and hits go through one gate, `pointer_reaches`.
#pragma once

#include <SDL3/SDL.h>
#include <SDL3_ttf/SDL_ttf.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/base/types.h"
#include "domain/document.h"
#include "domain/word_boundaries/word_boundaries.h"
#include "domain/source_pane.h"

struct App;            // defined by the application; the toolkit only carries the pointer
struct UI_View_State;  // defined by the views library: the view areas of the UI record
struct Text_History;   // undo history of a text field (text_fields.h)

// =====================================================================================================
// Enumerations
// =====================================================================================================

enum class UI_Page : int64_t { Reader = 0, Vocabulary = 1, History = 2, Settings = 3 };

enum class UI_Icon : int64_t {
    None = 0, Logo, Reader, Vocabulary, History, Settings, Speaker, Camera, Globe, Source, Magic,
    Segmentation, Layout, Translation, Select_Region, Clear, OCR, OCR_Translate, Paste, Save, Copy,
    Shield, Refresh, Stop, Search, List, Audio_Generate, Play_Current, Play_Updated, Pause, Pause_Updated,
    Sidebar_Collapse, Sidebar_Expand, Chevrons_Up, Chevrons_Down, Add, Back, Warning,
};
constexpr int ui_icon_count = 38;  // including None

enum class Font_Size : int64_t { Small = 0, Normal = 1, Large = 2, Source_Text = 3, Translation_Text = 4 };
enum class Text_Zoom_Kind : int64_t { Source = 0, Translation = 1 };

enum class Dropdown_Kind : int64_t {
    None = 0, Reader_Target_Language = 1, History_Target_Language = 2, Settings_Source_Language = 3,
    ElevenLabs_Voice = 4, Vocabulary_Language = 5, Vocabulary_Collection = 6, Vocabulary_Sort = 7,
    Azure_Voice_Default = 8, Azure_Voice_Language = 9, Azure_Voice_Override = 10, History_Language_Filter = 11,
};

enum class Input_Field : int64_t {
    None = 0, Target_Language, Source_Language_Search, Translator_Key, Translator_Region, OpenAI_Key,
    Speech_Key, Speech_Region, ElevenLabs_Key, Alias, Vocabulary_Translation, Vocabulary_Definition,
    Vocabulary_Source, Vocabulary_Source_Language, Vocabulary_Target_Language, Vocabulary_Lemma,
    Vocabulary_Reading, Vocabulary_Usage, Vocabulary_Source_Context, Vocabulary_Translated_Context,
    Vocabulary_Aliases, Vocabulary_Meaning, Vocabulary_Part_Of_Speech, Reader_Definition, Reader_Translation,
    Reader_Language, Reader_Lemma, Reader_Reading, Reader_Usage, Reader_Meaning, Reader_Part_Of_Speech,
    Manual_Text, History_Source, Translation_Edit, Vocabulary_Search, Azure_Voice_Sample,
    Azure_Default_Search, Azure_Language_Search, Azure_Override_Search,
};
constexpr int input_field_count = 39;  // including None
static_assert(static_cast<int>(Input_Field::Azure_Override_Search) == input_field_count - 1);

// Lists of rows whose fields the views draw once per row (dictionary senses); a field's rules name its list.
enum class Input_Rows : int8_t { None = 0, Vocabulary_Senses = 1, Reader_Senses = 2 };
constexpr int input_row_list_count = 3;  // including None

// =====================================================================================================
// Theme
// =====================================================================================================

// RGBA with red in the lowest byte and alpha in the highest.
constexpr uint32_t theme_rgb(uint32_t rrggbb) {
    return 0xff000000u | ((rrggbb >> 16) & 0xffu) | (rrggbb & 0xff00u) | ((rrggbb & 0xffu) << 16);
}
constexpr int theme_colour_count = 27;
extern const std::array<uint32_t, theme_colour_count> default_theme;

// =====================================================================================================
// Records
// =====================================================================================================

// Strings built for one frame. Handed-out views stay valid until `frame_arena_reset`; each string is
// followed by a NUL byte so that its data() can be passed to C interfaces.
struct Frame_Arena {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<size_t> block_sizes;
    size_t block = 0;  // index of the block being filled
    size_t used = 0;   // bytes used in that block
};

struct Font_Set {
    TTF_Font* normal = nullptr;  // 20 pt times the set's factor
    TTF_Font* small = nullptr;   // 16 pt
    TTF_Font* large = nullptr;   // 30 pt
};

struct Content_Font {
    Font_Set zoomed;                  // only normal is used
    Font_Set scaled;                  // zoomed size times the UI scale; only normal is used
    std::vector<Font_Set> zoomed_fallbacks;
    std::vector<Font_Set> scaled_fallbacks;
    TTF_Font* base = nullptr;         // base font it was derived from
    int32_t zoom = 0;                 // percent it was built for; 0 while nothing is built
    float ui_scale = 0;               // UI scale it was built for
};

struct Saved_Clip {
    bool enabled = false;
    Rect rect{};  // zero when disabled
};

struct Text_Draw_Key {
    std::string text;
    TTF_Font* font = nullptr;
    uint32_t font_generation = 0;
    int32_t wrap_width = 0;           // logical pixels; <= 0 means no wrapping
    bool whitespace_visible = false;
    float scale = 0;                  // 0 for measurement entries
    uint32_t color = 0;               // 0 for measurement entries
};

// Same fields with a borrowed text, for lookups that must not allocate.
struct Text_Draw_Key_View {
    std::string_view text;
    TTF_Font* font = nullptr;
    uint32_t font_generation = 0;
    int32_t wrap_width = 0;
    bool whitespace_visible = false;
    float scale = 0;
    uint32_t color = 0;
};

struct Text_Tile {
    int32_t x = 0, y = 0;            // device pixels from the top-left of the whole rendering
    int32_t width = 0, height = 0;   // device pixels
    SDL_Texture* texture = nullptr;
    int32_t valid_bottom = 0;        // rows of the whole rendering down to which the pixels are current
};

struct Text_Texture {
    SDL_Texture* texture = nullptr;
    std::vector<Text_Tile> tiles;    // instead of texture for long texts
    float width = 0, height = 0;     // logical pixels (device pixels / scale)
    float scale = 1;                 // UI scale the pixels were made at
};

struct Text_Draw_Entry {
    int32_t width = 0, height = 0;   // measurement entries
    Text_Texture rendering;          // rendering entries
};

struct Editor_Flow;

struct Document_Texture {
    Text_Draw_Key key;
    Text_Texture rendering;          // tiles only
    bool used_this_frame = false;
    bool uses_external_text = false;
    // The slot's own text laid out in pieces (one per paragraph or run of lines), kept while only the text
    // changes so that an edit lays out again only the pieces it touched; none for external text.
    std::unique_ptr<Editor_Flow> flow;
    uint64_t layout_serial = 0;      // the layout state the tiles were drawn from (Editor_Flow::serial), or 0
    int32_t pixel_width = 0, pixel_height = 0;
    int32_t tile_width = 0, tile_height = 0;
};

struct Text_Draw_Key_Hash {
    using is_transparent = void;
    size_t operator()(const Text_Draw_Key& key) const;
    size_t operator()(const Text_Draw_Key_View& key) const;
};
struct Text_Draw_Key_Equal {
    using is_transparent = void;
    bool operator()(const Text_Draw_Key& a, const Text_Draw_Key& b) const;
    bool operator()(const Text_Draw_Key_View& a, const Text_Draw_Key& b) const;
    bool operator()(const Text_Draw_Key& a, const Text_Draw_Key_View& b) const;
};

constexpr int64_t text_cache_max_entries = 1024;
constexpr int64_t text_cache_max_bytes = 16 * 1024 * 1024;

struct Text_Draw_Cache {
    std::unordered_map<Text_Draw_Key, Text_Draw_Entry, Text_Draw_Key_Hash, Text_Draw_Key_Equal> entries;
    int64_t total_bytes = 0;  // cost of the entries stored since the last flush
    std::array<Document_Texture, 4> documents;
};

// One laid-out line of a text (the laid-out-lines input of the long-text path).
struct Laid_Out_Line {
    TTF_Text* text = nullptr;
    int32_t top = 0;     // device pixels
    int32_t height = 0;  // device pixels
    int32_t left = 0;    // device pixels (a run of a line of runs; 0 otherwise)
    bool run = false;    // a run of a paragraph laid out by the bidirectional algorithm, drawn only as a piece
};
struct Laid_Out_Lines {
    std::span<const Laid_Out_Line> lines;
    int32_t pixel_width = 0, pixel_height = 0;
    int64_t previous_length = 0;  // byte length of the text before its last update
    int32_t changed_top = 0;      // y below which the last update laid lines out anew
    // Below changed_bottom the pixels are those of the previous layout moved by changed_shift; the serials
    // name this layout and the one before the last update (0: unknown, nothing is reused).
    int32_t changed_bottom = 0;
    int32_t changed_shift = 0;
    uint64_t serial = 0;
    uint64_t previous_serial = 0;
    // The engine the lines' text objects draw with: a flow makes its pieces without one (shaping and measuring
    // need none), and a piece takes it when it is first drawn (give_text_engine). None when every object has
    // its own.
    TTF_TextEngine* engine = nullptr;
};

struct Scrollbar_State {
    float offset = 0;       // logical pixels, 0 = top
    Rect track{};           // as last laid out; zero when nothing scrolls
    bool dragging = false;
    int32_t grab = 0;       // thumb top to mouse when the drag started
};

struct Scrollbar_Geometry {
    Rect thumb{};
    float largest = 0;      // largest offset; 0 when nothing scrolls
};

struct Drag_Handle {
    Rect rect{};
    int32_t axis = 0;       // 1 = vertical movement (follows y), 2 = horizontal (follows x)
    int32_t active = 0;     // axis of the drag in progress, 0 when none
    int32_t press_x = 0, press_y = 0;
    int32_t press_value = 0;
};

struct Source_Pane_State {
    Source_Pane_Settings settings;
    Drag_Handle splitter;
};

// One editing slot per input field; the text itself belongs to the view.
struct Text_Input_State {
    Text_History* history = nullptr;
    int64_t caret = 0;
    int64_t anchor = 0;
    bool caret_at_line_end = false;
    uint64_t blink_start = 0;   // ms
    float scroll = 0;
    float max_scroll = 0;
    int32_t footer_height = 0;
    Rect rect{};
    bool ensure_caret_visible = false;
    bool dragging = false;
    int32_t last_drag_x = 0, last_drag_y = 0;
    bool drag_updated = false;
    bool word_drag = false;
    int64_t word_start = 0, word_end = 0;
    bool scrollbar_dragging = false;
    int32_t scrollbar_grab = 0;
    bool resizing = false;             // the text area's grip is being dragged
    int32_t resize_start_y = 0;
    int32_t resize_start_height = 0;
    int32_t height = 0;                // the text area's user-set height; 0 = its default
    uint64_t edits = 0;                // edits committed to the value through this slot
    uint64_t edits_reported = 0;       // `edits` when the field last reported a change in its result
};

struct Dropdown_State {
    Dropdown_Kind kind = Dropdown_Kind::None;
    UI_Page page = UI_Page::Reader;
    int64_t highlighted = 0;
    int64_t first = 0;
    int64_t count = 0;
    int64_t visible = 0;           // treated as 7 when not positive
    float wheel_remainder = 0;
    Rect anchor{};
    Rect popup{};
    Input_Field search_field = Input_Field::None;
};

// The owners of the drop-downs, reached by kind without the toolkit knowing them. Both slots may be empty.
struct Dropdown_Owner {
    void* data = nullptr;
    // Returns the current row count of a drop-down filtered by its search text, or -1 to keep the count.
    int64_t (*recount)(void* data, struct UI_State* ui, Dropdown_Kind kind) = nullptr;
    // Applies a row of the open drop-down and closes it.
    void (*commit)(void* data, struct UI_State* ui, int64_t row) = nullptr;
};

// Where the settings that the toolkit writes live (the application's settings record). Absent = no settings.
struct UI_Settings_Link {
    int32_t* ui_scale_percent = nullptr;
    int32_t* source_text_scale_percent = nullptr;
    int32_t* translation_text_scale_percent = nullptr;
};

// The undo histories of all fields share one byte budget (text_fields.h).
struct Text_History_Registry {
    Text_History* head = nullptr;
    int64_t total_bytes = 0;
    int64_t limit = 0;   // bytes; 0 or less means 8 MiB
    uint64_t serial = 0;
    // The clock of the merge window; empty means SDL_GetTicks.
    uint64_t (*now_ms)(void* data) = nullptr;
    void* clock_data = nullptr;
};

// =====================================================================================================
// Field rules (field_rules.cpp)
// =====================================================================================================

enum class Input_Field_Check_Stage : int32_t {
    Commit = 0,  // the value the field is about to take (typed, pasted, cut, undone)
    Paste = 1,   // a clipboard text about to be pasted whole
};

// A check the application supplies for a field. Empty: every value is accepted.
struct Input_Field_Check {
    void* data = nullptr;
    // Whether `value` may go into the field. On refusal the check has said why (the status line) and the
    // edit is dropped. UI thread.
    bool (*accept)(void* data, struct UI_State* ui, Input_Field_Check_Stage stage, std::string_view value) = nullptr;
};

// How one field takes text. Zero means a plain single-line field.
struct Input_Field_Rules {
    bool multi_line = false;        // Return inserts a line break
    bool pastes_lines = false;      // a paste keeps its lines (CR LF and CR become LF); else it must be one value
    bool taken_as_typed = false;    // inserted text keeps line breaks and tabs; else they become spaces
    bool secret = false;            // a service key: never copied, its buffers and undo steps wiped
    bool credential = false;        // one of the stored service credentials (keys and regions)
    bool cleared_on_leave = false;  // a drop-down's search text: leaving the field clears it and closes its menu
    bool marked = false;            // its undo steps carry the owner's edit mark (ui->edit_mark)
    Input_Rows row_list = Input_Rows::None;  // drawn once per row of that list; value and slot are the row's
    int8_t row_column = 0;          // 0: the row's meaning, 1: its part of speech
    bool press_selects_row = false; // a press in the field makes its row the list's selected row
    Font_Size font = Font_Size::Small;  // the editor's text size
    int8_t long_text_slot = 0;      // the text cache's long-text slot for the editor's text (0: the entry map)
    bool long_text_slot_when_long = false;  // the slot only once the text wraps or is a whole-text document
    int64_t limit = 0;              // code points; 0 = no limit
    const char* limit_message = nullptr;  // the status text that refuses an edit beyond the limit
    Input_Field_Check validate;     // supplied by the application (set_input_field_check); empty in the table
};

// The rules table, one row per Input_Field (the build checks that every value has its row).
extern const std::array<Input_Field_Rules, input_field_count> input_field_rules_table;
// A field's rules with the check the application supplied for it. Out-of-range fields get None's rules.
Input_Field_Rules input_field_rules(const struct UI_State* ui, Input_Field field);
// Supplies the check of one field (an empty check removes it). UI thread.
void set_input_field_check(struct UI_State* ui, Input_Field field, Input_Field_Check check);

// What the text fields need of the application and the views. Every slot may be empty.
struct UI_Services {
    void* data = nullptr;
    // Sets the status line (error = kind Error, else Ready).
    void (*set_status)(void* data, bool error, std::string_view message) = nullptr;
    // Whether the active field may not be edited now (scans, dialogs, popups, busy editors).
    bool (*input_locked)(void* data, struct UI_State* ui, Input_Field field) = nullptr;
    // Called after a field's value was replaced (dirty marks, search resets, Reader flags).
    void (*input_changed)(void* data, struct UI_State* ui, Input_Field field) = nullptr;
    // Frees the views' result layouts: their text objects were made with fonts that are about to be closed (a
    // UI scale or translation zoom change, teardown).
    void (*release_result_layouts)(void* data, struct UI_State* ui) = nullptr;
    // Whether a text is one the owner of the marked field holds unedited (for the Reader: the source of one
    // of its documents). Empty: never (the text stays edited).
    bool (*is_unedited_text)(void* data, struct UI_State* ui, std::string_view text) = nullptr;
    // A splitter drag began: the views end their own drags (text selections).
    void (*drag_began)(void* data, struct UI_State* ui) = nullptr;
    // The UI scale is about to change: the views end their splitter drags.
    void (*ui_scale_changing)(void* data, struct UI_State* ui) = nullptr;
};

struct Wheel_Area {
    Rect rect{};       // as last drawn
    float offset = 0;  // the page clamps it when it next draws
};

struct Tooltip_Request {
    std::string text;
    Rect anchor{};
};

// Why the frame loop draws the main window in a pass (frame_requests.cpp). The loop runs every 8 ms, but it
// draws and presents only when the picture may differ from the one last presented; everything that changes
// what the window shows asks for a frame here, so that no picture is ever left stale.
//
// A frame drawn only because ticks came whose changes lie in known areas (a caret's next toggle) redraws just
// those areas over the last picture; every other frame redraws the whole window.
struct UI_Frame_Requests {
    bool requested = false;      // something shown changed since the last drawn frame
    bool wake = false;           // drawing code asked for a frame at wake_at_ms
    uint64_t wake_at_ms = 0;     // the earliest tick asked for (SDL_GetTicks milliseconds)
    bool wake_whole = false;     // a tick was asked for without an area: its frame redraws the whole window
    uint64_t wake_whole_at_ms = 0;  // the earliest such tick
    Rect wake_area{};            // the union of the areas asked for (logical pixels); empty while none was
    int32_t settle_frames = 0;   // follow-up frames still owed after the last change
    uint64_t drawn = 0;          // frames drawn so far; the first pass always draws
};
// Frames drawn after a change besides the one that shows it: what a widget does while it draws (a click taken,
// a page switched, a layout measured) shows only in the frame after, and sometimes sets up one more.
inline constexpr int32_t ui_settle_frames = 2;

struct Button_Spec {
    std::string_view label;
    UI_Icon icon = UI_Icon::None;
    int32_t style = 0;       // 0 to 5
    bool selected = false;
    bool enabled = false;
    bool icon_only = false;
    bool centered = false;
    bool passive = false;    // never hovered, never clicked
    Font_Size font = Font_Size::Small;
    int32_t glyph = 0;       // 0 none, 1 play triangle, other: pause bars
};

struct Dropdown_Spec {
    Dropdown_Kind kind = Dropdown_Kind::None;
    Rect anchor{};
    std::span<const std::string> items;
    int64_t count = 0;
    int64_t selected = -1;
    int32_t min_width = 0;
    int32_t window_width = 0, window_height = 0;  // 0 = no clamping
    int32_t popup_offset_x = 0;  // the list opens this far right of the anchor, which stays where it is drawn
    std::string_view footer;
    std::string_view empty_text;
    std::string_view search_placeholder;  // shown in the anchor while its search text is empty (the view's words)
};

struct Tab_Box_Geometry {
    Rect box{};
    Rect content{};
    std::vector<Rect> tabs;
};

struct Tab_Spec {
    std::string_view label;
    bool enabled = true;
};

struct Toolbar_Row_Result {
    std::vector<Rect> rects;
    std::vector<bool> collapsed;
    int32_t height = 0;
};

struct Percent_Stepper_Layout {
    Rect whole{}, minus{}, value{}, plus{};
};

// A source pane as the page layout placed it; every rect except rect and toggle is zero while collapsed.
struct Source_Pane_Layout {
    Rect rect{};
    int32_t title_x = 0, title_y = 0, title_width = 0;
    int32_t title_height = 28;
    Rect text{};                  // the text area
    Rect paste{}, clear{};        // the "Paste" and "Clear" buttons
    Rect toggle{};                // the collapse button
    Rect divider{};               // 1-pixel separator; none when it has no area
    bool compact = false;         // "Paste" is icon-only
    bool clear_icon_only = false;
    bool collapsed = false;
    bool side_by_side = false;
};

struct Wheel_Step {
    float offset = 0;      // new offset
    float remaining = 0;   // wheel notches the area could not take
};

struct UI_State;

// One laid-out text block of a result pane or an audio view, as the long-text drawing reads it.
struct Editor_Layout;  // text_fields.h
struct Laid_Out_Block {
    std::string_view text;
    TTF_Text* text_object = nullptr;        // made with or without a surface text engine
    const Editor_Layout* layout = nullptr;  // when the block was laid out as an editor
};

// The two text fields of one dictionary sense row (Vocabulary editor or Reader definition popup): the row owns
// both strings and both editing slots; the toolkit reaches them through the list's selected row.
struct Sense_Row_Fields {
    std::string* meaning = nullptr;
    std::string* part_of_speech = nullptr;
    Text_Input_State* meaning_slot = nullptr;
    Text_Input_State* part_of_speech_slot = nullptr;
};

// The rows of one row list as the view that draws them bound them, and the row being edited.
struct Input_Row_List {
    std::vector<Sense_Row_Fields> rows;
    int64_t selected = 0;
};

// What the owner of a marked field says about its text, stored with every undo step so that undoing back to
// an unedited text makes it unedited again (the Reader's source text and the document it came from).
struct Text_Edit_Mark {
    int64_t edited = 0;         // the text differs from the one the owner holds
    int64_t reference = 0;      // which of the owner's texts the flag refers to
    const void* text = nullptr; // and that text, compared by identity only
};

// What covers the page this frame, as the hover and hit gate sees it. The views set it as they open and
// close their layers; the open drop-down is the toolkit's own.
struct Modal_Layers {
    bool dialog_open = false;       // a modal dialog (voice settings): nothing below it takes the pointer
    Rect dialog{};                  // where it was drawn
    bool inline_edit_open = false;  // an inline editor over the page (translation edit): the same for the page
    Rect popup{};                   // a popup over the page (the Reader's definition popup); zero when none
    bool drawing_popup = false;     // the views are drawing inside the popup now
};

#include "ui/toolkit/text_fields.h"

// The one UI record: the toolkit's state. The views keep theirs in the record `views` points to (the toolkit
// never looks inside it) and bind what the toolkit must reach through it: field values (input_values), the
// persistent editor layouts (input_layouts), the rows of row fields (input_rows) and the edit mark. Zero-
// initialised means "before set-up".
struct UI_State {
    // Cursors (created on first use) and the per-frame request for the pointing hand.
    SDL_Cursor* cursor_vertical_resize = nullptr;
    SDL_Cursor* cursor_horizontal_resize = nullptr;
    SDL_Cursor* cursor_pointer = nullptr;
    int32_t cursor_kind = 0;
    bool pointer_cursor_requested = false;

    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;

    // Fonts and scale.
    Font_Set fonts;
    std::vector<Font_Set> font_fallbacks;
    std::string font_path;
    float ui_scale = 0;             // 0 until the first apply_ui_scale, then percent / 100
    Font_Set scaled_fonts;          // all absent at 100 %
    std::vector<Font_Set> scaled_font_fallbacks;
    std::array<Content_Font, 2> content_fonts;
    uint64_t bitmap_copies_taken = 0;  // bitmap_copies_finished() when emoji copies were last taken in

    int32_t window_mouse_x = 0, window_mouse_y = 0;

    std::array<SDL_Texture*, ui_icon_count> icons{};  // None stays empty

    Text_Draw_Cache* text_cache = nullptr;  // owned by the UI main procedure

    Rect page_toolbar_rect{};

    App* app = nullptr;
    UI_View_State* views = nullptr;
    UI_Settings_Link settings;
    Dropdown_Owner dropdown_owner;

    UI_Page page = UI_Page::Reader;
    Input_Field active_field = Input_Field::None;

    // Mouse state of this frame (logical pixels).
    int32_t mouse_x = 0, mouse_y = 0;
    bool left_pressed = false;
    bool right_pressed = false;
    uint8_t click_count = 0;
    bool left_released = false;
    bool left_held = false;

    // What covers the page, for the hover and hit gate (pointer_reaches); set by the views.
    Modal_Layers modal;

    Dropdown_State dropdown;
    bool escape_latch = false;
    bool zoom_label_pressed[2] = {false, false};  // the zoom steppers' label took the previous press

    Tooltip_Request tooltip;  // cleared at the start of every drawn frame
    UI_Frame_Requests frame_requests;  // whether the next pass of the frame loop draws

    std::array<Text_Input_State, input_field_count> inputs{};
    std::array<std::string*, input_field_count> input_values{};  // bound by the views; None stays empty
    // Persistent layouts of the large editors, owned and bound by the views; fields without one are laid out
    // per frame.
    std::array<Editor_Layout*, input_field_count> input_layouts{};
    std::array<Input_Row_List, input_row_list_count> input_rows{};   // None stays empty
    std::array<Input_Field_Check, input_field_count> field_checks{};  // supplied by the application
    Text_Edit_Mark* edit_mark = nullptr;  // the owner's mark of the marked field (rules.marked), when bound
    UI_Services services;
    Text_History_Registry text_histories;
    Word_Boundary_Cache word_boundaries;  // freed with free_word_boundary_cache at teardown

    std::array<uint32_t, theme_colour_count> theme{};
    uint32_t theme_end = 0;

    Frame_Arena frame;
};

// =====================================================================================================
// UI record, theme, frame memory (ui_state.cpp)
// =====================================================================================================

// Fills the theme table with the default colours and zeroes the word after it.
void ui_fill_theme(UI_State* ui);
// Copies a pane's stored layout with the start rules: text height below 1 -> 0, fraction outside (0, 1) -> 0.
Source_Pane_State source_pane_state_from_settings(Source_Pane_Settings stored);
// normalize_scale_percent (domain/source_pane.h), except that for text zooms a 0 means 100.
int32_t normalize_zoom_percent(int32_t percent);
// Start of a drawn frame: clears the tooltip request and the pointer-cursor request.
void ui_begin_frame(UI_State* ui);

// =====================================================================================================
// Frame requests (frame_requests.cpp)
// =====================================================================================================
//
// The frame loop draws the main window only in a pass in which something may have changed what it shows. Every
// source of change asks through one of these calls:
// - `ui_request_frame`: state that the window shows changed outside the drawing code (an event, a worker's
//   answer taken in, a step of the frame loop, a timer that fired). The next pass draws, and the settle frames
//   after it.
// - `ui_request_frame_at`: drawing code whose picture changes by itself with time says when it next looks
//   different (caret blink, playback highlight, a retry time, a view that polls a worker while drawing and
//   waits for it: tick 0, the next pass). Asked for again by every drawn frame that still needs it.
// - `ui_request_area_at`: the same for a change that lies wholly in a known area (the caret's blink); a frame
//   due only for such ticks redraws just their areas.
// The shell adds what no view has to remember: SDL events, hand-overs between threads (handover.h) and the
// records every page shows (status line, document, page, fields). UI thread only.

// Something shown changed: the next pass draws.
void ui_request_frame(UI_State* ui);
// The picture drawn now looks different from `tick_ms` on (SDL_GetTicks ms; a tick already past, 0 included,
// means the next pass). The earliest asked for wins; a tick that is no longer needed costs one frame.
void ui_request_frame_at(UI_State* ui, uint64_t tick_ms);
// As ui_request_frame_at, for a change that lies wholly inside `area` (logical pixels of the window).
void ui_request_area_at(UI_State* ui, uint64_t tick_ms, Rect area);
// Whether the frame due at `now_ms` may redraw only part of the window, and which (`area`): it is due only
// because ticks with areas came. Asked before ui_frame_requests_take.
bool ui_frame_damage(const UI_State* ui, uint64_t now_ms, Rect* area);
// Whether a pass at `now_ms` draws: before the first frame, after a request, while settle frames are owed, or
// once an asked-for tick came.
bool ui_frame_due(const UI_State* ui, uint64_t now_ms);
// The pass at `now_ms` draws: takes the requests that made it due (before the drawing, so that what the
// drawing asks for stays for the next pass) and counts the frame.
void ui_frame_requests_take(UI_State* ui, uint64_t now_ms);
// Whether a caret that (re)started blinking at `blink_start` is in its shown half now (500 ms shown, 500 ms
// hidden); asks for the frame of its next toggle over `area`, where it is drawn (caret_area).
bool caret_blink_visible(UI_State* ui, const Text_Input_State* slot, Rect area);
// Copies text into frame memory (valid until frame_arena_reset).
std::string_view frame_string(UI_State* ui, std::string_view text);
std::string_view frame_format(UI_State* ui, const char* format, ...) __attribute__((format(printf, 2, 3)));
void frame_arena_reset(Frame_Arena* arena);
void free_frame_arena(Frame_Arena* arena);
// Colour of theme entry n.
uint32_t ui_colour(const UI_State* ui, int index);

// =====================================================================================================
// Drawing primitives and icons (draw.cpp, icons.cpp)
// =====================================================================================================

struct Float_Rect { float x = 0, y = 0, width = 0, height = 0; };

// Device-pixel snapping of a logical rect under the render scale (sx, sy); text_scale != 1 nudges up.
Float_Rect snap_rect_to_pixels(Float_Rect rect, float sx, float sy, float text_scale);
Float_Rect snap_fill_rect(Rect rect, float sx, float sy);
void fill_rect(SDL_Renderer* renderer, Rect rect, uint32_t colour);
// Fills a logical rectangle as given (already snapped); an opaque colour is written without blending.
void fill_float_rect(SDL_Renderer* renderer, Float_Rect rect, uint32_t colour);
// A box and its inside: `rect` in `border`, then `inside_rect` in `inside` over it. The picture is that of the two
// fills; at scale 1 an opaque inside within the box leaves the border as its four edges (no pixel written twice).
void fill_outlined_rect(SDL_Renderer* renderer, Rect rect, Rect inside_rect, uint32_t border, uint32_t inside);
void draw_framed_box(UI_State* ui, Rect rect, bool selected, bool hovered);
// Clip rectangles. Drawing code sets and reads them only through these, never through SDL: while a frame
// redraws part of the window (begin_render_damage) every clip is limited to that part, but drawing code reads
// back its own clip, so that hover tests and culling do not depend on how much of the window is redrawn.
Saved_Clip save_clip_rect(SDL_Renderer* renderer);
void set_clip_rect_intersected(SDL_Renderer* renderer, Rect rect, Saved_Clip saved);
void restore_clip_rect(SDL_Renderer* renderer, Saved_Clip saved);
// No clip: the whole window (or the part redrawn).
void clear_clip_rect(SDL_Renderer* renderer);
// The whole target in `colour` (0xAABBGGRR, opaque), clip ignored; only the part redrawn while there is one.
void clear_render(SDL_Renderer* renderer, uint32_t colour);
// The drawing into `renderer` until end_render_damage redraws only `area` (logical pixels); starts with no
// clip. One renderer at a time.
void begin_render_damage(SDL_Renderer* renderer, Rect area);
void end_render_damage(SDL_Renderer* renderer);
// Whether the drawing into `renderer` now redraws only part of the window (between begin_render_damage and
// end_render_damage). Such a frame must change nothing that shows outside its part: drawing code that would
// (a drag selection that scrolls its text) leaves that to a whole frame and asks for one at the next pass.
bool drawing_part_of_window(SDL_Renderer* renderer);
Rect intersect_rects(Rect a, Rect b);
// The one hover and hit gate. Whether the pointer reaches `rect` now: inside it, inside the clip being drawn
// to, and not under a popup of the views (ui->modal.popup) unless the views are drawing that popup. Every
// widget asks this instead of comparing the mouse position itself.
bool pointer_reaches(UI_State* ui, Rect rect);
// Whether a layer over the whole page takes the pointer now: an open drop-down, a modal dialog or an inline
// editor. The page's hover effects wait until it is gone.
bool page_pointer_blocked(const UI_State* ui);
// A widget of the page lights up: the gate, and no layer over the whole page (a clickable one asks for the
// pointing-hand cursor).
bool widget_hovered(UI_State* ui, Rect rect, bool clickable);
void draw_caret(UI_State* ui, float x_offset, float y_offset, Float_Rect caret, float scale, float minimum_height);
// The whole logical pixels draw_caret with these arguments covers, with a pixel to spare on each side.
Rect caret_area(UI_State* ui, float x_offset, float y_offset, Float_Rect caret, float scale, float minimum_height);
// A focused field's caret: drawn in the shown half of its blink, and the frame of its next toggle asked for
// over the pixels it covers within `clip`. Arguments as draw_caret's.
void draw_blinking_caret(UI_State* ui, const Text_Input_State* slot, float x_offset, float y_offset, Float_Rect caret,
                         float scale, float minimum_height, Rect clip);
void draw_ui_icon(UI_State* ui, UI_Icon icon, Rect rect, uint32_t colour);
void draw_large_label(UI_State* ui, std::string_view text, Rect rect);
void draw_panel_header(UI_State* ui, Rect rect, UI_Icon icon, std::string_view title, std::string_view subtitle);
void draw_focus_outline(UI_State* ui, Rect rect);
void draw_icon_title(UI_State* ui, Rect rect, UI_Icon icon, std::string_view title, std::string_view subtitle);
// Rounds halves away from zero.
float round_half_away(float value);

// The file name of an icon ("stop.bmp"); empty for None.
const char* ui_icon_file_name(UI_Icon icon);
// The built-in 24 x 24 BMP of an icon (24 bits per pixel); empty for None.
std::span<const unsigned char> ui_icon_builtin_bmp(UI_Icon icon);
// Loads every icon: `<icons_folder>/<name>.bmp` when it loads, else the built-in image; magenta is
// transparent. An empty folder uses only built-in images. Replaces textures already loaded.
void load_ui_icons(UI_State* ui, const std::string& icons_folder);
void free_ui_icons(UI_State* ui);

// =====================================================================================================
// Buttons, labels, checkboxes, toggles, tooltips (widgets.cpp)
// =====================================================================================================

bool button(UI_State* ui, Rect rect, const Button_Spec& spec);
bool clipped_button(UI_State* ui, Rect rect, std::string_view label, UI_Icon icon, bool icon_only, bool selected,
                    bool enabled, std::string_view tooltip, int32_t style);
bool link_button(UI_State* ui, Rect rect, std::string_view label, std::string_view tooltip);
int32_t destructive_button_minimum_width(UI_State* ui, std::string_view label, int32_t minimum);
std::array<Rect, 3> button_row_layout(UI_State* ui, Rect bar, std::array<std::string_view, 3> labels);
// Pure arithmetic of button_row_layout over the natural widths.
std::array<Rect, 3> button_row_layout_widths(Rect bar, std::array<int32_t, 3> natural);
void draw_recommended_label(UI_State* ui, Rect rect, std::string_view label, std::string_view description,
                            bool recommended);
bool checkbox(UI_State* ui, Rect rect, std::string_view label, bool checked, bool enabled);
bool toggle_button(UI_State* ui, Rect rect, std::string_view label, bool* value, bool enabled);
std::string tooltip_text(std::string_view first, std::string_view second);
// Requests this frame's tooltip (the last writer wins).
void set_tooltip(UI_State* ui, std::string_view text, Rect anchor);

// =====================================================================================================
// Drop-down selectors (dropdown.cpp)
// =====================================================================================================

constexpr int32_t dropdown_row_height = 34;

// The search mode (a search field typed into the anchor) comes with the text fields; `search_text` is
// accepted now and ignored while `search_field` is None.
void dropdown_selector(UI_State* ui, const Dropdown_Spec& spec, std::string_view label, bool enabled,
                       Input_Field search_field = Input_Field::None, std::string* search_text = nullptr);
int64_t dropdown_popup_layout(UI_State* ui, const Dropdown_Spec& spec);
void draw_dropdown_list(UI_State* ui, const Dropdown_Spec& spec);
int64_t dropdown_clicked_row(UI_State* ui, const Dropdown_Spec& spec);
bool dropdown_key_input(UI_State* ui, SDL_Keycode key);
bool scroll_dropdown_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y);
void close_dropdown(UI_State* ui);
// Ends editing of the active field (text input stops; the field no longer has the keyboard).
void leave_active_input(UI_State* ui);

// =====================================================================================================
// Tab box, toolbar rows, percent stepper, source pane header (tab_box.cpp)
// =====================================================================================================

std::vector<Rect> tab_box_layout(UI_State* ui, int32_t x, int32_t y, int32_t width, int32_t tab_height,
                                 std::span<const std::string_view> labels);
// Pure arithmetic of tab_box_layout over the label widths.
std::vector<Rect> tab_box_layout_widths(int32_t x, int32_t y, int32_t width, int32_t tab_height,
                                        std::span<const int32_t> label_widths);
int64_t draw_tab_box(UI_State* ui, const Tab_Box_Geometry& geometry, std::span<const Tab_Spec> tabs,
                     int64_t selected);
Toolbar_Row_Result toolbar_row_layout(Rect bar, std::span<const int32_t> natural_widths,
                                      std::span<const int64_t> collapse_order, bool right_aligned);
void percent_stepper(UI_State* ui, const Percent_Stepper_Layout& layout, int32_t value, std::string_view name);
void source_pane_header(UI_State* ui, const Source_Pane_Layout& layout, std::string_view title);

// =====================================================================================================
// Scrollbars, splitters, wheel, mouse capture, window fitting (scroll.cpp)
// =====================================================================================================

Scrollbar_Geometry scrollbar_layout(UI_State* ui, Rect track, float visible, float total, float* offset,
                                    bool* dragging, int32_t* grab);
Scrollbar_Geometry scrollbar_track_rect(UI_State* ui, Rect area, float total, Scrollbar_State* state);
// `geometry` (of scrollbar_layout over `track`) with its thumb placed for `offset`: for a scroll that moved after
// the layout (a drag selection's step, a caret kept in view), so that the thumb drawn shows the text drawn.
Scrollbar_Geometry scrollbar_thumb_at(Rect track, Scrollbar_Geometry geometry, float offset);
void draw_scrollbar(UI_State* ui, Rect track, Scrollbar_Geometry geometry, bool dragging);
int32_t update_drag_handle(UI_State* ui, Drag_Handle* handle, Input_Field pane_field, Rect rect, int32_t axis,
                           int32_t value, int32_t minimum, int32_t maximum);
void draw_splitter(UI_State* ui, const Drag_Handle* handle);
// Ends a splitter drag and releases the mouse capture.
void end_drag_handle(UI_State* ui, Drag_Handle* handle);
// The wheel arithmetic of a result document: offset moved by 52 px per notch, clamped to [0, largest];
// `remaining` is the part the document could not take, in notches. Nothing moves outside the viewport.
Wheel_Step result_document_wheel_step(float offset, float largest, Rect viewport, int32_t x, int32_t y,
                                      float wheel_y);
// Minimum size, size and position of a window on a display's usable bounds (pure arithmetic).
struct Window_Fit {
    int32_t min_width = 0, min_height = 0;
    int32_t width = 0, height = 0;
    int32_t x = 0, y = 0;
};
Window_Fit window_fit_for_bounds(Rect usable, int32_t border_top, int32_t border_left, int32_t border_bottom,
                                 int32_t border_right, float scale, Rect current);
void fit_window_to_display(SDL_Window* window, float scale);

constexpr float wheel_notch_pixels = 52;

// =====================================================================================================
// Fonts and UI scale (fonts.cpp)
// =====================================================================================================

// First existing main font candidate; empty when none.
std::string find_font();
std::span<const char* const> fallback_font_paths();
std::span<const unsigned char> embedded_fallback_font();
void load_fallback_font_sets(std::vector<Font_Set>* fallbacks, Font_Set* set, const std::string& main_path,
                             float factor);
// Opens the base fonts (20, 16, 30 pt) from `path` with their fallbacks. Returns an error text, empty on success.
std::string open_ui_fonts(UI_State* ui, const std::string& path);
void apply_ui_scale(UI_State* ui, int32_t percent);
// The UI fonts opened ahead, away from the UI thread, while the window is being made: the main font file, the
// base fonts with their fallbacks, and the fonts of the start scale. Opening them costs more than anything
// else before the first frame but the window, and needs nothing of it.
struct UI_Font_Load {
    std::string path;                   // the main font file; empty when none was found
    Font_Set fonts;                     // all three, or none
    std::vector<Font_Set> fallbacks;
    std::string error;                  // why the base fonts could not be opened; empty on success
    int32_t scaled_percent = 100;       // the UI scale `scaled_fonts` were opened for; 100: none
    Font_Set scaled_fonts;
    std::vector<Font_Set> scaled_fallbacks;
};
// Finds the main font and opens the base fonts, then those of `ui_scale_percent` (normalised). Any thread, after
// TTF_Init; the fonts belong to `load` until they are taken or discarded, and no other thread may touch them
// before then.
void load_ui_fonts(UI_Font_Load* load, int32_t ui_scale_percent);
// The base fonts of `load` become the record's (as open_ui_fonts would have opened them); the scaled ones wait
// in `load` for apply_loaded_ui_scale. UI thread, after the loading thread has ended.
void take_ui_fonts(UI_State* ui, UI_Font_Load* load);
// apply_ui_scale that uses the scaled fonts of `load` when they were opened for `percent`; it closes them
// otherwise.
void apply_loaded_ui_scale(UI_State* ui, int32_t percent, UI_Font_Load* load);
// Closes every font `load` still holds.
void discard_ui_fonts(UI_Font_Load* load);
void release_font_caches(UI_State* ui);
// Takes in the colour emoji copies made since the last call: in every fallback chain of the record, each blank
// stand-in whose copy is ready is replaced by the copy (the fonts' generations change, so layouts and renderings
// are made again). True when a font changed: a frame is due. UI thread; the frame loop calls it every pass.
bool take_ready_bitmap_fonts(UI_State* ui);
void release_content_font(UI_State* ui, Text_Zoom_Kind kind);
TTF_Font* content_font(UI_State* ui, Text_Zoom_Kind kind, bool scaled);
struct Font_Choice { TTF_Font* font = nullptr; float scale = 1; };
Font_Choice font_for_size(UI_State* ui, SDL_Renderer* renderer, Font_Size size);
void close_font_set(Font_Set* set, std::vector<Font_Set>* fallbacks);
// Teardown of every font in the record (clears the text cache first).
void close_ui_fonts(UI_State* ui);
// Teardown of the toolkit's part of the record: histories, layouts, caches, fonts, icons and cursors, in an
// order that frees text objects before their fonts. The renderer and window stay; the caller destroys them.
void release_ui_toolkit(UI_State* ui);

// =====================================================================================================
// Text measuring, drawing and the text texture cache (text_cache.cpp)
// =====================================================================================================

bool text_draw_key_equal(const Text_Draw_Key& a, const Text_Draw_Key& b);
size_t text_draw_key_hash(const Text_Draw_Key& key);
struct Text_Size { int32_t width = 0, height = 0; };
Text_Size measure_font_text(UI_State* ui, TTF_Font* font, std::string_view text, int32_t wrap_width);
int32_t text_width_for_size(UI_State* ui, std::string_view text, Font_Size size);
int32_t text_height_for_size(UI_State* ui, std::string_view text, Font_Size size, int32_t wrap_width);
std::string_view ellipsized_text(UI_State* ui, std::string_view text, Font_Size size, int32_t maximum_width);
int32_t draw_text(UI_State* ui, SDL_Renderer* renderer, std::string_view text, float x, float y, uint32_t colour,
                  Font_Size size, int32_t wrap_width, bool backdrop = false, int32_t slot = 0,
                  bool whitespace_visible = false, const Laid_Out_Lines* lines = nullptr);
// Draws one line of text without wrapping, as draw_text draws it at the same place, except that a text holding
// right-to-left text is laid out as the text areas lay out a paragraph: its runs in visual order, standing on
// the font's baseline, with its marks above or below the line drawn whole. Returns the height drawn (logical
// pixels). UI thread only; cached like a label.
int32_t draw_text_line(UI_State* ui, SDL_Renderer* renderer, std::string_view text, float x, float y, uint32_t colour,
                       Font_Size size);
Text_Texture create_text_texture(UI_State* ui, SDL_Renderer* renderer, std::string_view text, uint32_t colour,
                                 Font_Size size, int32_t wrap_width, TTF_Text* ttf_text, bool use_text_engine);
// A rendering handed to drawing code: the cache's (cached) or the caller's own (`owned`, destroyed by the
// caller after drawing). get() is null when nothing was rendered.
struct Document_Result {
    Text_Texture* cached_rendering = nullptr;
    Text_Texture owned;
    bool cached = false;
    Text_Texture* get() {
        if (cached) return cached_rendering;
        return (owned.texture || !owned.tiles.empty()) ? &owned : nullptr;
    }
};
// Slot 0: the entry map; slots 1 to 3: the long-text slots.
Document_Result document_text_texture(UI_State* ui, SDL_Renderer* renderer, std::string_view text, uint32_t colour,
                                      Font_Size size, int32_t wrap_width, TTF_Text* ttf_text, int32_t slot,
                                      bool whitespace_visible, float x, float y,
                                      const Laid_Out_Lines* lines = nullptr);
bool store_text_draw_entry(Text_Draw_Cache* cache, const Text_Draw_Key_View& key, Text_Draw_Entry* entry);
void clear_text_draw_entries(Text_Draw_Cache* cache);
void clear_document_texture(Document_Texture* document);
void clear_document_textures(Text_Draw_Cache* cache);
// End of a main-window frame: slots not drawn this frame give their tiles back.
void end_document_texture_frame(Text_Draw_Cache* cache);
void destroy_text_texture(Text_Texture* texture);
void set_text_texture_color(Text_Texture* texture, uint32_t colour);
void draw_text_texture(SDL_Renderer* renderer, const Text_Texture* texture, float x, float y);
void draw_tooltip(UI_State* ui, Rect window);
// Where the tooltip box goes (pure arithmetic; text size in logical pixels).
Rect tooltip_box_rect(Rect window, int32_t pointer_x, int32_t pointer_y, int32_t box_width, int32_t box_height,
                      Rect anchor);

// =====================================================================================================
// Long-text tiles (text_tiles.cpp)
// =====================================================================================================

Rect document_tile_screen_rect(Rect rect, float origin_x, float origin_y, float scale, int32_t pixel_width,
                               int32_t pixel_height);
// Tile edge for a visible extent V (device pixels), a rendering extent and the limit L.
int32_t document_tile_extent(int32_t visible, int32_t pixel_extent, int32_t limit);
TTF_Text* create_wrapped_text(TTF_Font* font, std::string_view text, int32_t wrap_width, TTF_TextEngine* engine,
                              bool whitespace_visible);
// A surface for drawing text objects of one colour onto: ABGR8888, every pixel the colour at alpha 0, so that
// the glyphs drawn on it leave straight (not premultiplied) alpha, which the software renderer blends many
// times faster. The caller destroys it; none on failure.
SDL_Surface* create_text_surface(int32_t width, int32_t height, uint32_t colour);
// Draws the laid-out lines whose rows reach into the surface, the surface's top left at (x, y) of the text.
bool draw_laid_out_rows(SDL_Surface* surface, uint32_t colour, const Laid_Out_Lines* lines, int32_t x, int32_t y);
// Gives a text object the engine it is drawn with when it has none yet (a flow's piece drawn for the first
// time); false when it still has none, so it cannot be drawn.
bool give_text_engine(TTF_Text* text, TTF_TextEngine* engine);
// Lines of a single piece are drawn straight from its text object: puts it in `ttf_text`, with the flow's engine
// given, and says true; false (and `ttf_text` as it was) for none or several pieces.
bool take_single_piece(const Laid_Out_Lines* lines, TTF_Text** ttf_text);
// Draws a text through a long-text slot (1 to 3) or the entry map (0) with an opacity 0..255.
void draw_document_text(UI_State* ui, std::string_view text, TTF_Text* ttf_text, float x, float y,
                        int32_t wrap_width, uint32_t colour, int32_t slot, uint8_t alpha,
                        const Laid_Out_Lines* lines = nullptr);
// The rendering of a result block: a long text (`long_text`: a whole text shown as the only row of its pane)
// goes through a long-text slot (3 while it grows, else 2), everything else through the entry map. The result
// is the cache's, or the caller's to destroy (Document_Result).
Document_Result document_texture_for(UI_State* ui, const Laid_Out_Block& block, int32_t wrap_width, uint32_t colour,
                                     bool grow, float x, float y, bool long_text);
// Draws a result block with an opacity 0..255.
void draw_document_text(UI_State* ui, const Laid_Out_Block& block, float x, float y, int32_t wrap_width,
                        uint32_t colour, bool grow, bool long_text, uint8_t alpha);

