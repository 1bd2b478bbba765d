// Drop-down selectors: the anchor box, the popup list below or above it, keyboard and wheel navigation.
// At most one drop-down is open; its kind and list position live in UI_State, while the items are rebuilt
// by the owning view every frame. Applying a chosen row is the owner's business.
#include "ui/toolkit/toolkit.h"

#include <cmath>

// Runs the one open drop-down from the state in ui->dropdown. dropdown_selector opens or closes it
// on a press and draws the anchor, dropdown_popup_layout places the popup and stores its geometry
// and row counts, draw_dropdown_list paints it, and dropdown_clicked_row turns a press into a row.
// The key and wheel handlers get no spec and work from what the last layout stored. Code that uses
// up a press clears left_pressed, so later code in the frame does not act on it too.
static int64_t clamp64(int64_t value, int64_t low, int64_t high) {
    return value < low ? low : (value > high ? high : value);
}

// Before the first layout no row count is stored, and 7 is the most rows dropdown_popup_layout
// shows.
static int64_t visible_rows(const Dropdown_State& state) { return state.visible > 0 ? state.visible : 7; }

// Keeps highlighted and first in range and the highlighted row in view.
static void dropdown_follow_highlight(Dropdown_State* state) {
    int64_t visible = visible_rows(*state);
    // An empty list gives an upper limit of 0, not -1, so the highlight rests on 0 and callers
    // check the count before using it.
    state->highlighted = clamp64(state->highlighted, 0, std::max<int64_t>(state->count - 1, 0));
    state->first = clamp64(state->first, 0, std::max<int64_t>(state->count - visible, 0));
    // Scrolls just far enough: with 7 visible rows and first 0, highlighting row 9 sets first to
    // 3, so rows 3 to 9 show.
    if (state->highlighted < state->first) state->first = state->highlighted;
    else if (state->highlighted >= state->first + visible) state->first = state->highlighted - visible + 1;
}

void close_dropdown(UI_State* ui) {
    // The search field is remembered because the reset on the next line wipes it.
    Input_Field search = ui->dropdown.search_field;
    ui->dropdown = Dropdown_State{};
    if (search == Input_Field::None) return;
    // If another field has become active meanwhile, its input goes on; only the search field's own
    // input ends here. The history is freed in both cases.
    if (ui->active_field == search) leave_active_input(ui);
    free_text_history(&ui->inputs[static_cast<size_t>(search)]);
}

// Returns the number of visible rows, or 0 when this spec's drop-down is not the open one. It is
// run again whenever the popup is drawn or tested, because the anchor, window size and item count
// may have changed.
int64_t dropdown_popup_layout(UI_State* ui, const Dropdown_Spec& spec) {
    Dropdown_State& state = ui->dropdown;
    if (state.kind != spec.kind || spec.kind == Dropdown_Kind::None) return 0;
    state.anchor = spec.anchor;
    int32_t width = std::max(spec.min_width, spec.anchor.width);
    int32_t x = spec.anchor.x + spec.popup_offset_x;
    int32_t W = spec.window_width;
    if (W > 0) {
        // Keeps 32 units free at both sides: in a window 800 wide a popup 200 wide that asks for x
        // 700 moves to 568 and ends at 768. A window narrower than 66 still gets a width of 1.
        width = std::min(width, W >= 66 ? W - 64 : 1);
        x = std::min(std::max(x, 32), std::max(W - width - 32, 32));
    }
    bool footer = !spec.footer.empty();
    // An empty list keeps one row of height, where draw_dropdown_list writes the empty text.
    int32_t rows = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(spec.count, 1), 7));
    // The rows have 2 units above and 2 below, and a footer adds 26.
    int32_t extra = footer ? 30 : 4;
    int32_t height = rows * dropdown_row_height + extra;
    int32_t anchor_bottom = spec.anchor.y + spec.anchor.height;
    int32_t y = anchor_bottom + 4;
    int32_t H = spec.window_height;
    // The popup would come closer than 16 units to the window's bottom, so it is shortened or
    // moved above the anchor.
    if (H > 0 && y + height > H - 16) {
        int32_t below = std::max(H - 16 - y, 0);
        // The 20 units are the gap of 4 to the anchor plus the margin of 16 at the top of the
        // window.
        int32_t above = std::max(spec.anchor.y - 20, 0);
        int32_t room = std::max(below, above);
        // The larger side decides how many rows fit. One row remains even if neither side has room
        // for it.
        rows = std::min(std::max((room - extra) / dropdown_row_height, 1), rows);
        height = rows * dropdown_row_height + extra;
        // Only a strictly larger room above moves the popup. With window height 600 and an anchor
        // from 500 to 540 there are 40 units below and 480 above, so it goes above.
        if (spec.anchor.y - 20 > below) y = spec.anchor.y - height - 4;
    }
    state.popup = Rect{x, y, width, height};
    state.visible = std::max((height - 4 - (footer ? 26 : 0)) / dropdown_row_height, 1);
    state.count = spec.count;
    // The list may have shrunk since the last frame, so both positions are clamped. The highlight
    // is not scrolled into view here, since that would undo wheel scrolling on the next frame.
    state.highlighted = clamp64(state.highlighted, 0, std::max<int64_t>(state.count - 1, 0));
    state.first = clamp64(state.first, 0, std::max<int64_t>(state.count - state.visible, 0));
    return state.visible;
}

// Handles the press before anything is drawn, so the box already shows the new state in the same
// frame. The order is closing when disabled, the press, the layout, then the drawing.
void dropdown_selector(UI_State* ui, const Dropdown_Spec& spec, std::string_view label, bool enabled,
                       Input_Field search_field, std::string* search_text) {
    // The reference stays good across close_dropdown, which assigns a new value to the same
    // object.
    Dropdown_State& state = ui->dropdown;
    bool open = state.kind == spec.kind && spec.kind != Dropdown_Kind::None;
    if (open && !enabled) {
        close_dropdown(ui);
        open = false;
    }
    Rect anchor = spec.anchor;
    if (ui->left_pressed && enabled && pointer_reaches(ui, anchor)) {
        if (!open) {
            // Another drop-down may be open, and closing it properly releases its search field
            // before the state is overwritten.
            close_dropdown(ui);
            leave_active_input(ui);
            state = Dropdown_State{};
            state.kind = spec.kind;
            state.page = ui->page;
            // A selection of -1, meaning no row, starts the highlight at the first row.
            state.highlighted = std::max<int64_t>(spec.selected, 0);
            // Leaves up to three rows visible above the selected one: selecting row 10 starts the
            // list at 7, unless the layout has to pull it back near the end.
            state.first = std::max<int64_t>(spec.selected - 3, 0);
            // The layout has to run first, because dropdown_follow_highlight clamps against the
            // count and visible rows it stores.
            dropdown_popup_layout(ui, spec);
            dropdown_follow_highlight(&state);
            if (search_field != Input_Field::None && search_text) {
                // Every opening starts with an empty query and no undo history; the anchor takes the typing.
                search_text->clear();
                state.search_field = search_field;
                bind_input_value(ui, search_field, search_text);
                ui->active_field = search_field;
                Text_Input_State& slot = ui->inputs[static_cast<size_t>(search_field)];
                // The history is freed before the slot is overwritten, since the fresh value no
                // longer knows of it.
                free_text_history(&slot);
                slot = Text_Input_State{};
                slot.blink_start = SDL_GetTicks();
                if (ui->window) SDL_StartTextInput(ui->window);
            }
            ui->left_pressed = false;
            open = true;
        } else {
            // With a search field the anchor is a text box, so only a press on the last 30 units
            // closes the list. Any other press stays set for text_input below.
            bool on_arrow = ui->mouse_x >= anchor.x + anchor.width - 30;
            if (state.search_field == Input_Field::None || on_arrow) {
                close_dropdown(ui);
                ui->left_pressed = false;
                open = false;
            }
        }
    }
    if (open) dropdown_popup_layout(ui, spec);
    uint32_t arrow = ui_colour(ui, enabled ? 16 : 10);
    auto draw_arrow = [&] {
        // Three bars, 10, 6 and 2 wide and each 2 high, stack into a triangle that points down and
        // ends 10 units from the right edge.
        for (int32_t i = 0; i < 3; i++) {
            fill_rect(ui->renderer,
                      Rect{anchor.x + anchor.width - 20 + 2 * i, anchor.y + (anchor.height - 6) / 2 + 2 * i, 10 - 4 * i, 2},
                      arrow);
        }
    };
    if (open && state.search_field != Input_Field::None && search_text) {
        Text_Input_Args args{};
        args.field = state.search_field;
        args.value = search_text;
        args.slot = &ui->inputs[static_cast<size_t>(state.search_field)];
        args.placeholder = spec.search_placeholder;
        args.interactive = enabled;
        text_input(ui, anchor, args);
        // The arrow is drawn after the text box, which would otherwise paint over it.
        draw_arrow();
        return;
    }
    int border = !enabled ? 9 : (open ? 20 : 5);
    fill_outlined_rect(ui->renderer, anchor,
                       Rect{anchor.x + 1, anchor.y + 1, anchor.width - 2, anchor.height - 2},
                       ui_colour(ui, border), ui_colour(ui, enabled ? 4 : 8));
    // The text starts 12 units in and leaves 24 at the right, 4 more than the arrow needs.
    std::string_view shown = ellipsized_text(ui, label, Font_Size::Small, anchor.width - 36);
    draw_text(ui, ui->renderer, shown, static_cast<float>(anchor.x + 12), static_cast<float>(anchor.y + 10),
              ui_colour(ui, enabled ? 15 : 10), Font_Size::Small, 0);
    draw_arrow();
}

// The open list is the topmost layer: nothing covers it and no clip cuts it, so it tests the pointer itself.
void draw_dropdown_list(UI_State* ui, const Dropdown_Spec& spec) {
    if (ui->dropdown.kind != spec.kind || spec.kind == Dropdown_Kind::None) return;
    dropdown_popup_layout(ui, spec);
    const Dropdown_State& state = ui->dropdown;
    Rect popup = state.popup;
    // A tooltip set by a widget under the popup is dropped, so this must run after the page has
    // been drawn.
    if (rect_contains(popup, ui->mouse_x, ui->mouse_y)) {
        ui->tooltip.text.clear();
        ui->tooltip.anchor = Rect{};
    }
    fill_outlined_rect(ui->renderer, popup,
                       Rect{popup.x + 1, popup.y + 1, popup.width - 2, popup.height - 2},
                       ui_colour(ui, 20), ui_colour(ui, 3));
    if (spec.count <= 0) {
        draw_text(ui, ui->renderer, spec.empty_text, static_cast<float>(popup.x + 12), static_cast<float>(popup.y + 9),
                  ui_colour(ui, 16), Font_Size::Small, 0);
    }
    int64_t last = std::min(spec.count, state.first + visible_rows(state));
    for (int64_t row = state.first; row < last; row++) {
        int32_t k = static_cast<int32_t>(row - state.first);
        Rect band{popup.x + 2, popup.y + 2 + dropdown_row_height * k, popup.width - 4, dropdown_row_height};
        bool hovered = rect_contains(band, ui->mouse_x, ui->mouse_y);
        // The row under the pointer takes precedence over the highlighted one, which matters only
        // while the button is held and the two colours differ.
        if (hovered) fill_rect(ui->renderer, band, ui_colour(ui, ui->left_held ? 22 : 21));
        else if (row == state.highlighted) fill_rect(ui->renderer, band, ui_colour(ui, 21));
        if (row == spec.selected) fill_rect(ui->renderer, Rect{popup.x + 2, band.y, 3, dropdown_row_height}, ui_colour(ui, 20));
        // The count may exceed the items supplied; such a row is drawn without text instead of
        // reading past the end.
        std::string_view item = static_cast<size_t>(row) < spec.items.size() ? std::string_view(spec.items[static_cast<size_t>(row)])
                                                                           : std::string_view();
        std::string_view shown = ellipsized_text(ui, item, Font_Size::Small, popup.width - 28);
        draw_text(ui, ui->renderer, shown, static_cast<float>(popup.x + 14), static_cast<float>(band.y + 7),
                  ui_colour(ui, 15), Font_Size::Small, 0);
    }
    if (!spec.footer.empty()) {
        fill_rect(ui->renderer, Rect{popup.x + 1, popup.y + popup.height - 26, popup.width - 2, 25}, ui_colour(ui, 2));
        std::string_view shown = ellipsized_text(ui, spec.footer, Font_Size::Small, popup.width - 20);
        draw_text(ui, ui->renderer, shown, static_cast<float>(popup.x + 10),
                  static_cast<float>(popup.y + popup.height - 22), ui_colour(ui, 16), Font_Size::Small, 0);
    }
}

// Returns the index in the whole list, not in the visible part, or -1 when no row was pressed. A
// hit leaves the drop-down open, and the owner applies the row and closes it.
int64_t dropdown_clicked_row(UI_State* ui, const Dropdown_Spec& spec) {
    if (ui->dropdown.kind != spec.kind || spec.kind == Dropdown_Kind::None) return -1;
    dropdown_popup_layout(ui, spec);
    if (!ui->left_pressed) return -1;
    const Dropdown_State& state = ui->dropdown;
    // A press on the anchor belongs to dropdown_selector. Closing here would let that function see
    // a closed list and open it again with the same press.
    if (rect_contains(state.anchor, ui->mouse_x, ui->mouse_y)) return -1;
    Rect popup = state.popup;
    if (rect_contains(popup, ui->mouse_x, ui->mouse_y)) {
        // The press is used up anywhere in the popup, also on its border or footer, so it does not
        // fall through to the page.
        ui->left_pressed = false;
        int64_t row = (ui->mouse_y - popup.y - 2) / dropdown_row_height;
        int64_t shown = std::min(visible_rows(state), state.count - state.first);
        Rect band{popup.x + 2, popup.y + 2 + dropdown_row_height * static_cast<int32_t>(row), popup.width - 4,
                  dropdown_row_height};
        // The band is tested again because the division rounds toward zero: a press on the top
        // border gives -1 or -2, which still becomes row 0.
        if (row >= 0 && row < shown && rect_contains(band, ui->mouse_x, ui->mouse_y)) return state.first + row;
        return -1;
    }
    // A press outside closes the list but stays set.
    close_dropdown(ui);
    return -1;
}

bool dropdown_key_input(UI_State* ui, SDL_Keycode key) {
    Dropdown_State& state = ui->dropdown;
    // The list may have changed since the last layout, so the owner is asked for the current count
    // before the key moves anything. A negative answer keeps the stored count.
    if (state.kind != Dropdown_Kind::None && ui->dropdown_owner.recount) {
        int64_t count = ui->dropdown_owner.recount(ui->dropdown_owner.data, ui, state.kind);
        if (count >= 0) {
            state.count = count;
            state.highlighted = clamp64(state.highlighted, 0, std::max<int64_t>(count - 1, 0));
            state.first = clamp64(state.first, 0, std::max<int64_t>(count - visible_rows(state), 0));
        }
    }
    // Tested after the callback, which receives ui and could have closed the drop-down.
    if (state.kind == Dropdown_Kind::None) return false;
    int64_t visible = visible_rows(state);
    switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        // Enter is used up even on an empty list, where nothing is committed. Closing is left to
        // the commit callback.
        if (state.count > 0 && state.highlighted >= 0 && ui->dropdown_owner.commit) {
            ui->dropdown_owner.commit(ui->dropdown_owner.data, ui, state.highlighted);
        }
        return true;
    case SDLK_ESCAPE:
        close_dropdown(ui);
        ui->escape_latch = true;
        return true;
    case SDLK_HOME: state.highlighted = 0; break;
    case SDLK_END: state.highlighted = state.count < 2 ? 0 : state.count - 1; break;
    // The moves may overshoot; dropdown_follow_highlight below brings them back. Page up from row
    // 2 with 7 visible rows gives -5 and ends at 0.
    case SDLK_PAGEUP: state.highlighted -= visible; break;
    case SDLK_PAGEDOWN: state.highlighted += visible; break;
    case SDLK_UP: state.highlighted -= 1; break;
    case SDLK_DOWN: state.highlighted += 1; break;
    // Other keys are reported as unused, so the caller can still handle them.
    default: return false;
    }
    dropdown_follow_highlight(&state);
    return true;
}

bool scroll_dropdown_wheel(UI_State* ui, int32_t x, int32_t y, float wheel_y) {
    Dropdown_State& state = ui->dropdown;
    if (state.kind == Dropdown_Kind::None) return false;
    if (!rect_contains(state.popup, x, y) && !rect_contains(state.anchor, x, y)) return false;
    // Fractions are carried over to the next event: three steps of 0.4 add up to -1.2, which
    // scrolls up one row and keeps -0.2.
    float r = state.wheel_remainder - wheel_y;
    float whole = std::trunc(r);
    state.wheel_remainder = r - whole;
    // Only the view moves, and the highlight may leave it until the next navigation key. The
    // result is true even at either end of the list, so the event still counts as handled.
    state.first = clamp64(state.first + static_cast<int64_t>(whole), 0,
                          std::max<int64_t>(state.count - visible_rows(state), 0));
    return true;
}
