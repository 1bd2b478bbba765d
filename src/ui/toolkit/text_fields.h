// Text fields of the toolkit: the word rule of word-wise editing, the undo history of every field, committing
// edits with the field limits, the editing keys and the clipboard. Included by toolkit.h; UI thread only.
#pragma once

// =====================================================================================================
// Word-wise editing (text_edit_words.cpp)
// =====================================================================================================

enum class Text_Edit_Span_Kind : int64_t { Whitespace = 0, Word = 1, Other = 2 };
struct Text_Edit_Span {
    int64_t start = 0;
    int64_t end = 0;  // exclusive
    Text_Edit_Span_Kind kind = Text_Edit_Span_Kind::Whitespace;
    bool operator==(const Text_Edit_Span&) const = default;
};

// Letters, numbers (Nd, Nl, No), the underscore and combining marks (Mn, Mc, Me).
bool is_text_edit_word_rune(char32_t rune);
// The start of the grapheme cluster after the one at `at` (the text's length at its end), and of the one
// before `at` (0 at the start): the caret's steps, so that it never stops inside a cluster (a ZWJ sequence, a
// flag, an emoji with its skin tone, a letter with its marks).
int64_t next_grapheme_start(std::string_view text, int64_t at);
int64_t previous_grapheme_start(std::string_view text, int64_t at);
// Spans over grapheme clusters covering the whole text; neighbours never share a kind.
std::vector<Text_Edit_Span> text_edit_word_spans(std::string_view text);
// Target of a word-wise caret move or deletion from `index`.
int64_t text_edit_word_boundary(std::string_view text, int64_t index, bool forward);
// The span under `index` (a double click); (0, 0) for an empty text. With an editor layout of this very text
// the spans are cached in the layout until the text changes.
std::pair<int64_t, int64_t> text_edit_word_range(std::string_view text, int64_t index, Editor_Layout* layout = nullptr);
struct Text_Input_State;
// A left press at `position` in `text`: a double click selects the word under it (Shift extends the selection
// to it), a single click places the caret (Shift keeps the anchor). Shared by text inputs and text areas.
void place_caret_at_press(Text_Input_State* slot, std::string_view text, int64_t position, int click_count, bool shift,
                          Editor_Layout* layout = nullptr);

// =====================================================================================================
// Undo history (text_history.cpp)
// =====================================================================================================

enum class Text_Edit_Kind : int64_t { Other = 0, Typed = 1, Backspace = 2, Delete = 3, Clear = 4 };

// The caret state stored with an undo step.
struct Text_Edit_Caret {
    int64_t caret = 0;
    int64_t anchor = 0;
    float scroll = 0;
    bool caret_at_line_end = false;
    Text_Edit_Mark mark;         // the owner's edit mark when the step was taken (ui->edit_mark)
};

struct Text_Edit_Record {
    int64_t position = 0;
    std::vector<char> removed;
    std::vector<char> inserted;
    bool reversed = false;  // removed holds its bytes last first (Backspace steps)
    Text_Edit_Caret before;
    Text_Edit_Caret after;
    Text_Edit_Kind kind = Text_Edit_Kind::Other;
    uint64_t time = 0;      // ms of the last edit merged into the step
};

struct Text_History {
    std::vector<Text_Edit_Record> records;
    size_t record_slots = 0;   // allocated record slots (224 bytes each in the accounting)
    int64_t cursor = 0;        // steps applied; records at cursor and above are redo steps
    int64_t total_bytes = 0;
    bool sealed = false;
    bool secure = false;       // wipe every buffer before it is freed or replaced
    std::string tracked_text;  // the field value after the last recorded or replayed step
    uint64_t last_use = 0;
    Text_History_Registry* registry = nullptr;
    Text_History* prev = nullptr;
    Text_History* next = nullptr;
};

constexpr int64_t text_history_max_records = 200;
constexpr int64_t text_history_max_bytes = 1024 * 1024;
constexpr int64_t text_history_registry_default_limit = 8 * 1024 * 1024;
constexpr uint64_t text_history_merge_ms = 750;

// Records one committed edit of `field` whose slot is `slot` (start..end of the old value replaced).
void record_text_edit(Text_History_Registry* registry, Input_Field field, Text_Input_State* slot,
                      std::string_view old_value, std::string_view new_value, int64_t start, int64_t end,
                      std::string_view inserted, const Text_Edit_Caret& before, const Text_Edit_Caret& after,
                      Text_Edit_Kind kind);
void text_history_drop_redo(Text_History* history);
void text_history_evict(Text_History* history);
// Frees every record; the history stays linked, empty and sealed.
void text_history_discard(Text_History* history);
// Discards, unlinks and frees; clears the slot's pointer.
void free_text_history(Text_Input_State* slot);
// Frees the histories of the credential fields (with keys_only, of the secret ones alone).
void free_credential_text_histories(UI_State* ui, bool keys_only);
// Frees the meaning and part-of-speech histories of every dictionary sense row and clears the references.
void free_sense_text_histories(std::span<const Sense_Row_Fields> rows);
void free_all_text_histories(UI_State* ui);

// =====================================================================================================
// Committing edits, limits, editing keys and the clipboard (text_editing.cpp)
// =====================================================================================================

// Line breaks and tabs become spaces; with keep_offsets each becomes as many spaces as its UTF-8 length.
std::string single_line_text(std::string_view text, bool keep_offsets);
// Binds the string a field edits (views bind their values; text_input and text_area bind as they draw).
void bind_input_value(UI_State* ui, Input_Field field, std::string* value);
// The string and the slot a field edits: its own slot and bound value, or for a row field those of its list's
// selected row (none when the row index is outside the row list).
std::string* input_field_value(UI_State* ui, Input_Field field);
Text_Input_State* input_field_slot(UI_State* ui, Input_Field field);
std::string* active_input_value(UI_State* ui);
Text_Input_State* active_input_slot(UI_State* ui);
// A press makes `field` (drawn with `slot`) the active field, leaving another field or another row first; for
// a field whose press selects its row, the row index is recorded in its list.
void activate_input_slot(UI_State* ui, Input_Field field, Text_Input_State* slot, int64_t sense_row);
bool active_input_has_history(UI_State* ui);
// Makes a field active (leaving another) and starts text input.
void activate_input(UI_State* ui, Input_Field field);
bool active_input_locked(UI_State* ui);
bool replace_active_text_range(UI_State* ui, int64_t start, int64_t end, std::string_view text, Text_Edit_Kind kind);
bool commit_active_text_change(UI_State* ui, std::string new_value, std::string_view inserted, int64_t start,
                               int64_t end, const Text_Edit_Caret& before, const Text_Edit_Caret& after,
                               Text_Edit_Kind kind, bool record);
void init_text_edit_record(UI_State* ui, Text_Input_State* slot, const Text_Edit_Caret& state, int64_t length);
bool text_history_replay_value(UI_State* ui, bool redo);
void insert_active_input_text(UI_State* ui, std::string_view text, Text_Edit_Kind kind);
void replace_active_input_selection(UI_State* ui, std::string_view text, Text_Edit_Kind kind);
void delete_active_input_backward(UI_State* ui, bool by_word);
void delete_active_input_forward(UI_State* ui, bool by_word);
// Home, End, Left, Right; Up, Down, Page Up and Page Down through the field's layout (multi-line fields).
void move_active_input_caret(UI_State* ui, SDL_Keycode key, bool extend, bool by_word);
void select_all_active_input(UI_State* ui);
bool sense_row_key_input(UI_State* ui, SDL_Keycode key, SDL_Keymod modifiers);
bool copy_active_input(UI_State* ui);
void cut_active_input(UI_State* ui);
void paste_active_input_text(UI_State* ui);
// Applies one key of the table of editing keys to the active field; false when the key is not an editing key.
bool active_input_key(UI_State* ui, SDL_Keycode key, SDL_Keymod modifiers, bool repeat);

// =====================================================================================================
// Single-line text input, caret and selection geometry in one text object (text_input.cpp)
// =====================================================================================================

struct Text_Input_Args {
    Input_Field field = Input_Field::None;
    std::string* value = nullptr;
    Text_Input_State* slot = nullptr;
    std::string_view placeholder;
    bool masked = false;
    bool interactive = true;
    int64_t sense_row = 0;  // row fields: the row drawn
};

// What a text field did this frame.
struct Text_Field_Result {
    int32_t height = 0;    // the height it occupies
    bool changed = false;  // its value was edited this frame (typed, pasted, cut, undone)
};

// Whether the slot's value was edited since the field last reported it (and marks it reported).
bool take_field_change(Text_Input_State* slot);

// Draws and handles the single-line field; height 40 when the rectangle's is below 1.
Text_Field_Result text_input(UI_State* ui, Rect rect, const Text_Input_Args& args);

// The scroll of one frame of a drag selection while the pointer lies `beyond` pixels before the field's start
// (negative) or past its end (positive), 0 inside: up to 24 px further towards that edge, within [0, max_scroll].
// While the button is held and a further frame would move it on, the next pass is asked for, so that the text
// keeps scrolling to its end while the pointer rests past the edge (no event comes meanwhile).
float drag_selection_scroll(UI_State* ui, float scroll, float max_scroll, int32_t beyond);
// Whether a drag selection may change its field (move the caret, scroll the text) in the frame being drawn: not in
// a frame of a part (a caret's blink), which would leave the change unshown outside its area; that frame asks for
// a whole one at the next pass instead.
bool drag_selection_may_change(UI_State* ui);
// Byte offset under the pointer in a single-line field.
int64_t text_byte_at_point(TTF_Text* text, std::string_view value, Rect field, float scroll, int32_t mouse_x, float scale);
// Caret rectangle of byte offset `offset` in the text object's pixels; false when there is none.
bool text_caret_rect(TTF_Text* text, TTF_Font* font, std::string_view value, int64_t offset, bool prefer_previous_line,
                     SDL_Rect* out);
// The part of [start, end) on the visual lines crossing the clip's height; (0, 0) when none.
std::pair<int64_t, int64_t> text_line_range_extents(TTF_Text* text, float y_origin, Rect clip, int64_t start,
                                                    int64_t end, float scale, float y_offset);
// Fills the selection boxes of [start, end) of one text object; returns the last box when the end was visible.
Rect draw_text_selection(UI_State* ui, TTF_Text* text, float x_origin, float y_origin, int64_t start, int64_t end,
                         Rect clip, std::string_view whole_text, float scale, float y_offset);

// =====================================================================================================
// Text area layout: incremental flows of text objects (editor_layout.cpp)
// =====================================================================================================

struct Flow_Line {
    // Owned by the flow; may hold more text than the piece (a cut chunk). It is made without engine data, which
    // only drawing needs: most pieces of a long text are never drawn, and making their glyphs ready for drawing
    // cost about a tenth of laying them out. The flow's engine is given to a piece when it is first drawn
    // (give_text_engine, through the flow's drawing lines).
    TTF_Text* text = nullptr;
    int64_t start = 0;         // byte offset of the piece in the flow's text
    int64_t length = 0;
    int32_t y = 0;             // pixels from the top of the flow
    int32_t line_count = 0;    // visual lines of the piece
    int32_t height = 0;
    int32_t width = 0;
    // A paragraph that holds right-to-left text is laid out as one piece per directional run of each visual
    // line (bidi_layout.cpp): the runs of a line share its y, sit at their own x in visual order, and all but
    // the line's first (in text order) continue the row of the piece before them.
    int32_t x = 0;              // pixels from the left of the flow
    // Pixels the piece's object is drawn below the row's y (negative: above), so that its glyphs stand on the
    // main font's baseline whatever font of the fallback chain draws them. Carets, boxes and hits keep the
    // row's y, the top of the main font's box.
    int32_t baseline_shift = 0;
    // The first piece of a row of runs: the pixels its glyphs reach above the row's y (the rows above leave
    // that room), and the pixels from its y to the next row's room; 0 for a row of the line skip.
    int32_t room_above = 0;
    int32_t row_height = 0;
    bool continues_row = false;
    bool bidi = false;          // a run of a paragraph laid out by the bidirectional algorithm
    bool right_to_left_paragraph = false;  // a run of a paragraph whose direction is right to left
};

struct Editor_Flow {
    std::vector<Flow_Line> lines;  // cover the text without gap or overlap, in order
    TTF_TextEngine* engine = nullptr;
    std::string text;              // the text the lines were laid out from
    TTF_Font* font = nullptr;      // not owned
    uint32_t font_generation = 0;
    float scale = 0;
    int32_t wrap_width = 0;
    bool whitespace_visible = false;
    int32_t width = 0;
    int32_t height = 0;
    int64_t previous_length = 0;   // text length before the last update
    int32_t changed_top = 0;       // y below which the last update laid lines out anew
    // What the last update changed, for drawings that keep their pixels between updates: pixels from
    // changed_bottom down are those of the previous layout moved down by changed_shift (which may be negative).
    // The serials name the layout states (unique on the UI thread; 0 for none), so a drawing made from the state
    // `previous_serial` may be brought up to date instead of drawn anew.
    int32_t changed_bottom = 0;
    int32_t changed_shift = 0;
    uint64_t serial = 0;
    uint64_t previous_serial = 0;
};

struct Editor_Layout {
    Editor_Flow flow;         // logical pixels
    Editor_Flow scaled_flow;  // device pixels, when the scaled font or wrap differs
    std::vector<Text_Edit_Span> word_spans;
    bool word_spans_valid = false;
    bool rune_count_valid = false;
    int64_t rune_count = 0;
};

bool update_editor_flow(Editor_Flow* flow, TTF_Font* font, std::string_view text, int32_t wrap_width, float scale,
                        bool use_engine, bool whitespace_visible);
struct Text_Area_Layout_Result { int32_t height = 0; Editor_Flow* flow = nullptr; float scale = 1; };
Text_Area_Layout_Result text_area_layout(Editor_Layout* layout, TTF_Font* font, std::string_view text, int32_t wrap_width,
                                         float scale, bool use_engine, bool count_runes);
Text_Area_Layout_Result layout_editor_text(UI_State* ui, Editor_Layout* layout, Font_Size size, std::string_view text,
                                           int32_t wrap_width, bool persistent, bool count_runes);
void clear_editor_flow(Editor_Flow* flow);
void clear_editor_layout(Editor_Layout* layout);
size_t editor_flow_line_at_position(const Editor_Flow& flow, int64_t position);
size_t editor_flow_line_at_y(const Editor_Flow& flow, int32_t y);
// The line under a point: on a row of several runs (right-to-left text), the run under x or the nearest one.
size_t editor_flow_line_at_point(const Editor_Flow& flow, int32_t x, int32_t y);
int64_t next_line_start(std::string_view text, int64_t start);
bool is_plain_layout_text(std::string_view text);
int64_t find_soft_wrap_point(std::string_view text, int64_t start, int64_t end);
bool editor_flow_needs_rewrap(const Flow_Line& line, std::string_view text, int32_t line_skip);
// Whether a text holds a right-to-left character (a Hebrew or Arabic letter, an Arabic digit, a right-to-left
// embedding, override or isolate), and so needs the bidirectional layout. Cheap on text without one.
bool paragraph_holds_right_to_left(std::string_view paragraph);
// Pixels that the glyphs of `text` in `font` (and its fallbacks) reach above the font's ascent: the room a row
// of runs takes above its line; 0 for most text.
int32_t text_room_above(TTF_Font* font, std::string_view text);
// Lays out the paragraph [start, end) of `text` (end after its line feed, if any) with the Unicode
// bidirectional algorithm: the paragraph's direction comes from its first strong character, each visual
// line's runs are reordered and each run is shaped in its own direction as a piece of its own, standing on
// the main font's baseline. Appends the pieces in text order (y still 0) and every object made to `made`;
// false when SDL_ttf fails.
bool layout_bidi_paragraph(Editor_Flow* flow, std::string_view text, int64_t start, int64_t end,
                           std::vector<Flow_Line>* pieces, std::vector<TTF_Text*>* made);
// The flow's lines as drawing input for the long-text path.
std::vector<Laid_Out_Line> editor_flow_draw_lines(const Editor_Flow& flow);
// The flow as the long-text path's input; `lines` receives the flow's lines and must outlive the result.
Laid_Out_Lines editor_flow_laid_out_lines(const Editor_Flow& flow, std::vector<Laid_Out_Line>* lines);

// =====================================================================================================
// Caret and hit geometry of a flow, and the text area widget (text_area.cpp)
// =====================================================================================================

bool editor_caret_rect(const Editor_Flow& flow, int64_t position, bool prefer_previous_line, SDL_Rect* out);
struct Editor_Hit { int64_t position = 0; bool at_line_end = false; };
Editor_Hit editor_position_at_point(const Editor_Flow& flow, Rect area, float scroll, int32_t x, int32_t y, float scale);

struct Text_Area_Args {
    Input_Field field = Input_Field::None;
    std::string* value = nullptr;
    Text_Input_State* slot = nullptr;
    std::string_view placeholder;
    int32_t default_height = 0, minimum_height = 0, maximum_height = 0;
    bool resizable = false;
    bool interactive = true;
    int64_t sense_row = 0;  // row fields: the row drawn
    bool zoom_footer = false;
    bool whole_text = false;  // the text is a whole-text document: it always takes the long-text slot
    // Bytes of the value kept in view while they move on (the words being read aloud); none when
    // follow_end <= follow_start. The area scrolls only as far as needed, never while its scroll bar or a
    // selection is dragged.
    int64_t follow_start = 0, follow_end = 0;
};

// Draws and handles the multi-line editor; height 0 without value or slot.
Text_Field_Result text_area(UI_State* ui, Rect rect, const Text_Area_Args& args);
// The persistent layout the views bound for a field, or none for fields laid out per frame.
Editor_Layout* persistent_editor_layout(UI_State* ui, Input_Field field);

// =====================================================================================================
// Word-boundary marks (word_marks.cpp)
// =====================================================================================================

// A rectangle in a text object's pixels as whole logical window pixels covering every touched pixel.
Rect scaled_text_rect(SDL_Rect rect, float x_origin, float y_origin, float scale);
// Underlines the spans that fall on one text object (its bytes are [object_start, object_start + length) of
// the whole text); spans alternate between theme colours 20 and 16 by their index in the whole list.
void word_boundary_rects(UI_State* ui, TTF_Text* object, float x_origin, float y_origin, int64_t object_start,
                         int64_t object_length, std::span<const Span> spans, const Rect* clip, uint8_t alpha, float scale,
                         float y_offset);
// The word-boundary marks of a text as its language's segmenter cuts it: through the editor layout when one
// is given, else the text object (the scaled one when it exists), else a temporary object of the text.
void draw_word_boundaries(UI_State* ui, std::string_view text, const Editor_Layout* layout, TTF_Text* object,
                          TTF_Text* scaled_object, float x, float y, int32_t wrap_width, std::string_view language,
                          Word_Segmenter_Memo* memo, uint8_t alpha);

// =====================================================================================================
// Text-size footer and source-pane toggle (text_area.cpp, text_size.cpp)
// =====================================================================================================

// The zoom stepper and, for the source pane, the character counter in a text area's footer.
// `code_points` < 0 shows no counter.
void draw_text_size_controls(UI_State* ui, Rect pane, bool translation_pane, int64_t code_points);
// Where the zoom stepper of a text area's footer lies: 12 px from the right edge, 8 px above the bottom.
Percent_Stepper_Layout text_size_stepper_layout(Rect pane);
// The counter text for a room in pixels (frame memory): "n / 8000" and, when both fit, the "Text size" label
// (`with_label`); else "n / 8000", "n/8000" or "n", the first that fits.
std::string_view text_size_counter(UI_State* ui, int64_t code_points, int32_t room, bool* with_label);
// One wheel turn over a text area: 52 px per notch, clamped to [0, max_scroll]; returns the wheel y the
// area could not take (for the page behind it). The caret no longer pulls the scroll back.
float scroll_text_area_wheel(Text_Input_State* slot, float wheel_y);

// Press handling of the zoom stepper in a text area's footer (minus, percent label, plus; a double click on
// the label resets to 100 %). Consumes the press in the stepper band; true when the zoom changed.
bool text_area_corner_button_hit(UI_State* ui, Rect area, Text_Zoom_Kind kind);
// Flips a source pane's collapsed flag on a press on its toggle; true when toggled (the press is consumed).
bool toggle_source_pane(UI_State* ui, Source_Pane_State* pane, Input_Field field, Rect toggle);
