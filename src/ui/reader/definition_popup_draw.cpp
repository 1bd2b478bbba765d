// Drawing the definition popup: its place beside the selected word, the header with the dictionary choice,
// Refresh and the speaker, the form in its reading and edit layouts, the footer with the audio toggle, Save,
// Edit/Done and Cancel, and the hover preview of a saved word.
//
// Clicks on Edit/Done, Cancel and the details toggle are taken at the start of the next frame from the
// rectangles this frame remembers, before the form is laid out, so that a click never lands on a field that
// the same click moved. While open, the popup is the page's modal rectangle: the page below sees no pointer
// there.
#include <algorithm>
#include <cstdio>

#include "app/provider_credentials.h"
#include "app/speech_controller.h"
#include "storage/cards.h"
#include "ui/reader/definition_popup.h"
#include "ui/reader/definition_popup_draw.h"
#include "ui/reader/reader_state.h"
#include "ui/speech/pronunciation.h"
#include "ui/views.h"

namespace {

constexpr std::string_view services_disabled_long =
    "Translation services are disabled. Select API keys in Settings to enable translation, dictionary lookups and "
    "new audio.";

// A null app counts as disabled, so callers can pass `ui->app` straight in, and the form then
// falls back to manual entry.
bool services_disabled(const App* app) { return !app || app->settings.provider_mode == Provider_Mode::Disabled; }

// An empty string is blank too, because the search then finds nothing and returns `npos`.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Every value other than OpenAI reads as Azure, so a third provider would need its own case here
// and in the two key and table choices below.
std::string_view provider_name(Dictionary_Service_Provider provider) {
    return provider == Dictionary_Service_Provider::OpenAI ? "OpenAI" : "Azure";
}

// A save locks the popup only while it belongs to the selection on show. Id 0 means no save is
// under way, and a save still running for another selection leaves this one editable.
bool save_pending_here(const Reader_Definition_Popup& popup) {
    return popup.pending_save_id != 0 && popup.pending_save_selection == reader_definition_selection(popup.definition);
}

// Decides whether a provider's header button can be pressed. With no credentials state to ask, it
// answers yes; otherwise a stored key made only of spaces or line breaks counts as missing.
bool provider_has_key(const UI_State* ui, Dictionary_Service_Provider provider) {
    const Credentials_State* credentials = ui->views ? ui->views->reader.credentials : nullptr;
    if (!credentials) return true;
    const std::string& key = provider == Dictionary_Service_Provider::OpenAI ? credentials->saved.openai_api_key
                                                                            : credentials->saved.azure_translator_key;
    return !blank(key);
}

// A provider needs a `lookup` function; `configured` is optional, and a table without it counts as
// ready. The order of the tests matters, since `configured` may be null and must not be called
// then.
bool provider_lookup_ready(const App* app, Dictionary_Service_Provider provider) {
    if (!app) return false;
    const Dictionary_Provider& table =
        provider == Dictionary_Service_Provider::OpenAI ? app->openai_dictionary : app->azure_dictionary;
    return table.lookup && (!table.configured || table.configured(table.data));
}

// Takes no height in either pass: the caller adds the space around the line to its own y.
void divider(UI_State* ui, int32_t x, int32_t y, int32_t width, bool draw) {
    if (draw) fill_rect(ui->renderer, Rect{x, y, width, 1}, ui_colour(ui, 6));
}

// Returns the height the text takes whether it draws or only measures, which lets one layout
// routine serve both passes. Empty text gives 0, but a gap the caller adds afterwards still
// counts, so callers test for empty text where the gap should vanish as well.
int32_t text_line(UI_State* ui, std::string_view text, int32_t x, int32_t y, int32_t width, Font_Size size,
                  int colour, bool draw) {
    if (text.empty()) return 0;
    if (draw) return draw_text(ui, ui->renderer, text, float(x), float(y), ui_colour(ui, colour), size, width);
    return text_height_for_size(ui, text, size, width);
}

// Binds the sense rows for the toolkit's row fields: each row's strings and slots.
void bind_sense_rows(UI_State* ui, Reader_Definition_Popup* popup) {
    // The rows hold raw pointers into the senses and their editors, so they hold good only until
    // one of those vectors grows or shifts. That is why the list is emptied and filled anew in
    // each frame that draws the popup.
    Input_Row_List& list = ui->input_rows[static_cast<size_t>(Input_Rows::Reader_Senses)];
    list.rows.clear();
    std::vector<Stored_Dictionary_Sense>& senses = popup->definition.dictionary.senses;
    // Stops at the shorter of the two vectors, since a row needs both a sense and an editor: three
    // senses with two editors give two rows.
    for (size_t i = 0; i < senses.size() && i < popup->sense_editors.size(); ++i) {
        Sense_Row_Fields row;
        row.meaning = &senses[i].meaning;
        row.part_of_speech = &senses[i].part_of_speech;
        row.meaning_slot = &popup->sense_editors[i].meaning;
        row.part_of_speech_slot = &popup->sense_editors[i].part_of_speech;
        list.rows.push_back(row);
    }
    // With no rows the upper bound would be -1, below the lower one, which `std::clamp` does not
    // allow; the inner `max` lifts it to 0.
    list.selected = std::clamp<int64_t>(popup->sense_selected, 0, std::max<int64_t>(int64_t(list.rows.size()) - 1, 0));
}

// The clicks this frame's layout must not see: taken from last frame's rectangles.
void take_remembered_clicks(UI_State* ui, Reader_Definition_Popup* popup) {
    // Works on the rectangles stored by the last draw, so it has to run before the form is
    // measured: the layout of this frame then already shows the mode the click chose.
    if (!ui->left_pressed) return;
    App* app = ui->app;
    // Being blocked stops the action but not the handling of the click: the branches below still
    // clear `left_pressed`, so the press does not go on to a widget drawn later in the frame.
    bool blocked = services_disabled(app) || save_pending_here(*popup);
    int32_t x = ui->mouse_x, y = ui->mouse_y;
    // The width test makes an empty rectangle match nothing, which is how a button that was not
    // drawn is switched off. The right and bottom edges are outside: x 10 with width 80 covers 10
    // to 89.
    auto inside = [&](Rect r) { return r.width > 0 && x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; };
    if (inside(popup->edit_button)) {
        ui->left_pressed = false;
        if (!blocked) reset_reader_definition_edit(ui, !popup->editing);
    } else if (inside(popup->cancel_button)) {
        ui->left_pressed = false;
        if (!blocked && popup->editing && popup_page_shows_result(ui)) cancel_reader_dictionary_edit(ui);
    } else if (inside(popup->details_toggle)) {
        ui->left_pressed = false;
        // The same condition that selects the edit layout in the form, the only layout that has
        // this toggle. A pending save does not stop it, unlike the two buttons above.
        if (popup->editing || services_disabled(app)) {
            popup->details_expanded = !popup->details_expanded;
            if (!popup->details_expanded) {
                // Collapsing hides these fields, so one that has the keyboard must give it up
                // first. The test is a range over `Input_Field`, so it depends on the order of
                // that enum: a field moved into or out of the range changes what loses focus here.
                if (static_cast<int64_t>(ui->active_field) >= static_cast<int64_t>(Input_Field::Reader_Language) &&
                    static_cast<int64_t>(ui->active_field) <= static_cast<int64_t>(Input_Field::Reader_Part_Of_Speech))
                    leave_active_input(ui);
                // Passes the current mode, so collapsing keeps the user in it, whereas the
                // Edit/Done click passes the opposite.
                reset_reader_definition_edit(ui, popup->editing);
            }
        }
    }
}

}  // namespace

// ---- Geometry ------------------------------------------------------------------------------------------

Popup_Geometry reader_definition_popup_geometry(Rect pane, Rect anchor, int32_t form_height, int32_t window_height,
                                                bool editing_narrow_header, bool services_enabled) {
    // Works only from its arguments and touches no UI state. Sizes come first, then the position,
    // because the choice between below and above the word needs the final height.
    Popup_Geometry g;
    // Leaves 12 pixels on each side of the pane, up to 500 wide: a pane of 400 gives 376, and one
    // of 524 or more gives 500.
    int32_t width = std::min(pane.width - 24, 500);
    g.header = editing_narrow_header ? 144 : 100;
    // The taller footer holds a second row of buttons. At a pane of 424 the popup is 400 wide,
    // which is just enough for a full Save button beside Edit and Cancel; below that they no
    // longer fit in one row.
    g.footer = services_enabled && pane.width < 424 ? 84 : 48;
    Rect area = pane;
    // A pane under 384 could not hold the minimum height of 360 with its 12 pixel margins, so the
    // vertical room comes from the window instead, while the horizontal limits stay those of the
    // pane. A window of 700 gives an area from 8 to 642.
    if (pane.height < 384) area = Rect{pane.x, 8, pane.width, std::max(window_height - 66, 1)};
    int32_t height = std::clamp(form_height + g.header + g.footer, 360, 620);
    // Applied after the clamp, so the room available wins over the 360 minimum and the popup can
    // end up shorter than that.
    height = std::min(height, area.height - 24);
    // The inner `max` keeps the upper bound from falling below the lower one when the area is too
    // narrow; the left margin then wins.
    int32_t x = std::clamp(anchor.x, area.x + 12, std::max(area.x + 12, area.x + area.width - width - 12));
    int32_t below = anchor.y + anchor.height + 8;
    // Below the word is preferred, with a gap of 8, and above is taken when the bottom margin
    // would be crossed. In a pane from 0 to 800, with a word at 500 that is 20 high and a popup of
    // 400, below is 528 and would end at 928, past 788, so y becomes 500 - 8 - 400 = 92.
    int32_t y = below + height <= area.y + area.height - 12 ? below : anchor.y - 8 - height;
    // When neither side has room this pulls the popup back into the area, and it may then cover
    // the word.
    y = std::clamp(y, area.y + 12, std::max(area.y + 12, area.y + area.height - height - 12));
    g.rect = Rect{x, y, std::max(width, 1), std::max(height, 1)};
    return g;
}

// ---- The form --------------------------------------------------------------------------------------------

int32_t reader_popup_field_row(UI_State* ui, Input_Field field, std::string_view label, std::string* value,
                               Text_Input_State* slot, int32_t x, int32_t y, int32_t width, bool draw, bool enabled,
                               int64_t sense_index) {
    // The row's height is the label, 4, the field and 16 below it. A label 14 high over a
    // single-line field makes 14 + 4 + 34 + 16 = 68.
    int32_t label_height = text_line(ui, label, x, y, width, Font_Size::Small, 16, draw);
    int32_t field_height = 34;
    bool area = field == Input_Field::Reader_Translation || field == Input_Field::Reader_Usage ||
                field == Input_Field::Reader_Meaning || field == Input_Field::Reader_Definition;
    if (area) field_height = 72;
    Reader_Definition_Popup* popup = &ui->views->reader.popup;
    // The notes field keeps the height the text area last reported, within 54 to 240, and starts
    // at 72 while none is stored. Because the measuring pass reads the same value, both passes of
    // a frame agree.
    if (field == Input_Field::Reader_Definition)
        field_height = popup->definition_height > 0 ? std::clamp(popup->definition_height, 54, 240) : 72;
    Rect rect{x, y + label_height + 4, width, field_height};
    if (draw) {
        if (area) {
            Text_Area_Args args;
            args.field = field;
            args.value = value;
            args.slot = slot;
            args.default_height = field_height;
            // For the other areas the minimum and maximum equal the default, so only the notes can
            // change height.
            args.minimum_height = field == Input_Field::Reader_Definition ? 54 : field_height;
            args.maximum_height = field == Input_Field::Reader_Definition ? 240 : field_height;
            args.interactive = enabled;
            args.sense_row = sense_index;
            Text_Field_Result result = text_area(ui, rect, args);
            // Stored for the next frame: the height returned below is still the one this frame was
            // laid out with, so what follows does not shift between measuring and drawing.
            if (field == Input_Field::Reader_Definition && result.height > 0) popup->definition_height = result.height;
        } else {
            Text_Input_Args args;
            args.field = field;
            args.value = value;
            args.slot = slot;
            args.interactive = enabled;
            args.sense_row = sense_index;
            text_input(ui, rect, args);
        }
    }
    return label_height + 4 + field_height + 16;
}

// Runs twice a frame with the same width, first to measure at (0, 0) and then to draw at the
// scrolled position. Every advance of y must be the same in both passes, or the popup's height and
// scroll range stop matching what is drawn; anything with a side effect belongs under `draw`.
int32_t reader_popup_form_content(UI_State* ui, int32_t x, int32_t y, int32_t width, bool draw, bool enabled) {
    App* app = ui->app;
    Reader_Definition_Popup* popup = &ui->views->reader.popup;
    Reader_Definition& entry = popup->definition;
    int32_t top = y;
    bool disabled = services_disabled(app);

    // 1. Status line.
    std::string status;
    int colour = 16;
    // The first case that holds wins, so a running lookup hides an older notice, and a notice
    // hides the fallback and saved labels. Only the notice gets its own colour.
    if (disabled) status = "Manual entry · Translation services are disabled.";
    else if (popup->dictionary_pending) status = "Looking up with " + std::string(provider_name(entry.provider)) + "…";
    else if (!popup->dictionary_notice.empty()) { status = popup->dictionary_notice; colour = 24; }
    else if (entry.dictionary.fallback) status = "Azure fallback (OpenAI remains selected)";
    else if (entry.saved) status = "Saved local entry";
    if (!status.empty()) y += text_line(ui, status, x, y, width, Font_Size::Small, colour, draw) + 8;

    // 2. The word.
    y += text_line(ui, entry.selected_text, x, y, width, Font_Size::Large, 15, draw) + 8;

    // With services disabled the fields are always on show, whatever `editing` says, since typing
    // is then the way to fill in an entry.
    if (disabled || popup->editing) {
        // 3. Edit layout.
        y += text_line(ui, "Translate into " + entry.target_language, x, y, width, Font_Size::Small, 16, draw);
        y += reader_popup_field_row(ui, Input_Field::Reader_Translation, "Primary translation", &entry.translation,
                                    &ui->inputs[size_t(Input_Field::Reader_Translation)], x, y + 4, width, draw,
                                    enabled, 0) + 4;
        divider(ui, x, y, width, draw);
        // Shortening the caption matters only for drawing: the row below advances by a fixed 48,
        // so the measuring pass can use the full text and ignore its height.
        std::string_view caption = draw ? ellipsized_text(ui, "Dictionary details", Font_Size::Normal, width - 40)
                                        : std::string_view("Dictionary details");
        text_line(ui, caption, x, y + 12, width - 40, Font_Size::Normal, 15, draw);
        Rect toggle{x + width - 36, y + 6, 36, 36};
        if (draw) {
            // Stored only while drawing. The measuring pass lays out from (0, 0), and its
            // rectangle would send the next frame's click test to the wrong place.
            popup->details_toggle = toggle;
            Button_Spec spec;
            spec.icon = popup->details_expanded ? UI_Icon::Chevrons_Up : UI_Icon::Chevrons_Down;
            spec.icon_only = true;
            spec.enabled = true;
            spec.passive = true;  // its click is taken next frame from the remembered rectangle
            button(ui, toggle, spec);
            if (pointer_reaches(ui, toggle))
                set_tooltip(ui, popup->details_expanded ? "Collapse dictionary details"
                                                        : "Expand language, grammar and additional meanings", toggle);
        }
        y += 48;
        if (popup->details_expanded) {
            std::vector<Stored_Dictionary_Sense>& senses = entry.dictionary.senses;
            y += reader_popup_field_row(ui, Input_Field::Reader_Language, "Source language code (e.g. fr)",
                                        &entry.source_language_code, &ui->inputs[size_t(Input_Field::Reader_Language)],
                                        x, y, width, draw, enabled, 0);
            // Both vectors are tested because the row needs a sense to edit and an editor slot for
            // it. The first sense has only its part of speech here; the numbered meanings start at
            // the second.
            if (!senses.empty() && !popup->sense_editors.empty())
                y += reader_popup_field_row(ui, Input_Field::Reader_Part_Of_Speech, "Part of speech",
                                            &senses[0].part_of_speech, &popup->sense_editors[0].part_of_speech, x, y,
                                            width, draw, enabled, 0);
            y += reader_popup_field_row(ui, Input_Field::Reader_Lemma, "Dictionary lemma", &entry.dictionary.lemma,
                                        &ui->inputs[size_t(Input_Field::Reader_Lemma)], x, y, width, draw, enabled, 0);
            y += reader_popup_field_row(ui, Input_Field::Reader_Reading, "Reading / pronunciation",
                                        &entry.dictionary.reading, &ui->inputs[size_t(Input_Field::Reader_Reading)], x,
                                        y, width, draw, enabled, 0);
            y += reader_popup_field_row(ui, Input_Field::Reader_Usage, "Usage / grammar notes",
                                        &entry.dictionary.grammar_note, &ui->inputs[size_t(Input_Field::Reader_Usage)],
                                        x, y, width, draw, enabled, 0);
            // One width serves Add and Remove, wide enough for the longer of the two and then held
            // to the form's width. The floor of 40 also keeps the clamp's bounds in order on a
            // very narrow form.
            int32_t button_width = std::clamp(
                std::max(text_width_for_size(ui, "Add meaning", Font_Size::Small) + 48,
                         destructive_button_minimum_width(ui, "Remove meaning", 40)),
                40, std::max(width, 40));
            // Starts at the second sense and shows its index plus one, so `senses[1]` is headed
            // "Meaning 2", the same number the reading layout gives it.
            for (size_t i = 1; i < senses.size() && i < popup->sense_editors.size(); ++i) {
                divider(ui, x, y, width, draw);
                char caption_text[32];
                // 32 bytes are enough for the largest 64-bit index: 8 characters of caption, 20
                // digits and the terminator make 29.
                std::snprintf(caption_text, sizeof caption_text, "Meaning %zu", i + 1);
                y += text_line(ui, caption_text, x, y + 8, width, Font_Size::Normal, 15, draw) + 16;
                y += reader_popup_field_row(ui, Input_Field::Reader_Meaning, "Meaning / definition", &senses[i].meaning,
                                            &popup->sense_editors[i].meaning, x, y, width, draw, enabled, int64_t(i));
                y += reader_popup_field_row(ui, Input_Field::Reader_Part_Of_Speech, "Part of speech",
                                            &senses[i].part_of_speech, &popup->sense_editors[i].part_of_speech, x, y,
                                            width, draw, enabled, int64_t(i));
                Button_Spec remove;
                remove.label = "Remove meaning";
                remove.icon = UI_Icon::Clear;
                remove.style = 2;
                remove.enabled = enabled;
                // Only notes the index. Erasing here would shift the senses and editors while the
                // loop is still walking them, so the removal waits until the form is drawn. A
                // negative value means none is waiting, and the first request is kept. `draw` is
                // tested first, so the measuring pass never creates the button.
                if (draw && button(ui, Rect{x, y, button_width, 36}, remove) && popup->remove_sense < 0)
                    popup->remove_sense = int64_t(i);
                y += 36 + 12;
            }
            divider(ui, x, y, width, draw);
            Button_Spec add;
            add.label = "Add meaning";
            add.icon = UI_Icon::Add;
            add.enabled = enabled;
            // Comes after the loop because a new sense may move the vector's contents, and nothing
            // further down in this function uses a sense. The form height for this frame is
            // already measured, so a sense added here counts from the next frame.
            if (draw && button(ui, Rect{x, y + 12, button_width, 36}, add)) add_reader_dictionary_meaning(ui);
            // 12 above the button, 36 for it and 40 below. The closing divider goes back 12 into
            // that space, which puts it 28 under the button.
            y += 88;
            divider(ui, x, y - 12, width, draw);
        }
    } else {
        // 4. Reading layout.
        y += text_line(ui, "Primary translation", x, y, width, Font_Size::Small, 16, draw) + 4;
        // An empty translation still takes a line, with text that tells a lookup in progress from
        // one that has nothing to show.
        if (!entry.translation.empty()) y += text_line(ui, entry.translation, x, y, width, Font_Size::Large, 15, draw) + 8;
        else
            y += text_line(ui, popup->dictionary_pending ? "Looking up…" : "No translation available", x, y, width,
                           Font_Size::Normal, 16, draw) + 8;
        // The code is preferred and the language's name stands in when the code is empty: "fr →
        // English", or else "French → English".
        std::string pair = (entry.source_language_code.empty() ? entry.source_language : entry.source_language_code) +
                           " → " + entry.target_language;
        y += text_line(ui, pair, x, y, width, Font_Size::Small, 16, draw) + 6;
        const std::vector<Stored_Dictionary_Sense>& senses = entry.dictionary.senses;
        if (!senses.empty() && !senses[0].part_of_speech.empty())
            y += text_line(ui, senses[0].part_of_speech, x, y, width, Font_Size::Small, 16, draw) + 6;
        if (!entry.dictionary.lemma.empty())
            y += text_line(ui, "Lemma: " + entry.dictionary.lemma, x, y, width, Font_Size::Small, 15, draw) + 6;
        if (!entry.dictionary.reading.empty())
            y += text_line(ui, "Reading: " + entry.dictionary.reading, x, y, width, Font_Size::Small, 15, draw) + 6;
        if (!entry.dictionary.grammar_note.empty())
            y += text_line(ui, "Usage: " + entry.dictionary.grammar_note, x, y, width, Font_Size::Small, 15, draw) + 6;
        // Needs no editors, so it goes by the senses alone. An entry with neither text is skipped
        // but keeps its number: if the second is empty, the third is still shown as "3."
        for (size_t i = 1; i < senses.size(); ++i) {
            if (senses[i].meaning.empty() && senses[i].part_of_speech.empty()) continue;
            divider(ui, x, y, width, draw);
            // A sense with both parts reads "2. house (noun)"; without a part of speech the
            // brackets are left out.
            std::string meaning = senses[i].part_of_speech.empty()
                                      ? senses[i].meaning
                                      : senses[i].meaning + " (" + senses[i].part_of_speech + ")";
            y += text_line(ui, std::to_string(i + 1) + ". " + meaning, x, y + 8, width, Font_Size::Normal, 15, draw) + 16;
        }
    }
    // 5. The notes, always last.
    y += reader_popup_field_row(ui, Input_Field::Reader_Definition, "Personal definition / notes (optional)",
                                &entry.definition, &ui->inputs[size_t(Input_Field::Reader_Definition)], x, y + 4, width,
                                draw, enabled, 0) + 4;
    // A difference, not a position, so measuring from 0 gives the same height as drawing from a
    // scrolled y.
    return y - top;
}

// ---- The popup ------------------------------------------------------------------------------------------

void draw_reader_definition_popup(UI_State* ui, Rect pane, Rect anchor) {
    App* app = ui->app;
    if (!app || !ui->views) return;
    Reader_View_State& reader = ui->views->reader;
    Reader_Definition_Popup* popup = &reader.popup;
    // A closed popup gives up its modal rectangle at once, so that the page gets the pointer back
    // there.
    if (!popup->open) {
        ui->modal.popup = Rect{};
        ui->views->areas.reader_definition_open = false;
        return;
    }
    popup->anchor = anchor;
    take_remembered_clicks(ui, popup);
    // Asked again because the click handling above calls out to other code; if the popup is closed
    // by then, nothing more is laid out.
    if (!popup->open) return;
    init_reader_dictionary_fields(ui);
    // Has to come after the fields are set up, since it takes the addresses of the editor slots.
    bind_sense_rows(ui, popup);

    bool disabled = services_disabled(app);
    bool pending_here = save_pending_here(*popup);
    // Only a pending save locks the fields. Disabled services do not, because manual entry must
    // still work.
    bool enabled = !pending_here;
    // The same formula as in `reader_definition_popup_geometry`, repeated because the form must be
    // measured at its final width before the geometry can use its height. Change both together.
    int32_t width = std::min(pane.width - 24, 500);
    int32_t inner = std::max(width - 32, 1);
    int32_t window_w = 0, window_h = 0;
    // The window's height in the interface's logical pixels, as the frame measures it.
    if (ui->window) SDL_GetWindowSizeInPixels(ui->window, &window_w, &window_h);
    else if (ui->renderer) SDL_GetCurrentRenderOutputSize(ui->renderer, &window_w, &window_h);
    // A scale that is zero or negative is replaced by 1, which avoids dividing by zero. 1600
    // pixels at scale 2 give a logical height of 800.
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    window_h = int32_t(float(window_h) / scale);
    // The 12 pixels taken off keep the text clear of the scrollbar. The drawing call further down
    // must use the same width, or lines would wrap differently from what was measured.
    int32_t form_height = reader_popup_form_content(ui, 0, 0, inner - 12, false, enabled);
    // True for panes narrower than 332: one of 331 gives a width of 307, and 307 - 32 = 275.
    bool narrow_header = popup->editing && !disabled && width - 32 < 276;
    Popup_Geometry g = reader_definition_popup_geometry(pane, anchor, form_height, window_h, narrow_header, !disabled);
    Rect rect = g.rect;
    popup->rect = rect;
    ui->modal.popup = rect;
    ui->views->areas.reader_definition_open = true;
    ui->views->areas.reader_definition = rect;
    // Tells the start of the next frame that this one drew the popup, so its rectangle is kept for
    // that frame.
    ui->views->areas.reader_definition_drawn = true;

    // The clip and the `drawing_popup` flag are shared with the rest of the page and are put back
    // at the very end. A return added between here and there would have to restore both.
    Saved_Clip saved = save_clip_rect(ui->renderer);
    bool was_drawing = ui->modal.drawing_popup;
    ui->modal.drawing_popup = true;
    set_clip_rect_intersected(ui->renderer, rect, saved);
    fill_rect(ui->renderer, rect, ui_colour(ui, 1));
    draw_framed_box(ui, rect, false, false);

    // Header: title, providers, Refresh, speaker.
    int32_t x = rect.x + 16;
    draw_text(ui, ui->renderer, disabled ? "Manual vocabulary" : "Dictionary", float(x), float(rect.y + 18),
              ui_colour(ui, 15), Font_Size::Normal, 0);
    int32_t right = rect.x + rect.width - 16;
    Rect speaker{right - 36, rect.y + 14, 36, 36};
    Rect refresh{right - 36 - 8 - 36, rect.y + 14, 36, 36};
    if (!disabled) {
        // The same 424 limit as for the tall footer. Below it the provider buttons move to a row
        // under the title instead of standing beside it.
        bool narrow = pane.width < 424;
        int32_t tx = narrow ? x : x + text_width_for_size(ui, "Dictionary", Font_Size::Normal) + 16;
        int32_t ty = narrow ? rect.y + 56 : rect.y + 18;
        const Dictionary_Service_Provider providers[] = {Dictionary_Service_Provider::Azure,
                                                         Dictionary_Service_Provider::OpenAI};
        for (Dictionary_Service_Provider provider : providers) {
            int32_t w = provider == Dictionary_Service_Provider::Azure ? 82 : 94;
            Button_Spec toggle;
            toggle.label = provider_name(provider);
            toggle.selected = popup->definition.provider == provider;
            // While a lookup runs, only the provider it runs for is locked; the other can still be
            // chosen. Pressing either button starts a refresh with `false` as its last argument,
            // where the Refresh button passes `true`.
            toggle.enabled = !pending_here && provider_has_key(ui, provider) &&
                             !(popup->dictionary_pending && popup->definition.provider == provider);
            toggle.centered = true;
            Rect r{tx, ty, w, 28};
            if (button(ui, r, toggle) && toggle.enabled) refresh_reader_dictionary(ui, provider, false);
            tx += w + 6;
        }
    }
    Button_Spec refresh_spec;
    refresh_spec.icon = UI_Icon::Refresh;
    refresh_spec.icon_only = true;
    refresh_spec.enabled = !pending_here && !popup->dictionary_pending && !disabled &&
                           provider_lookup_ready(app, popup->definition.provider);
    if (button(ui, refresh, refresh_spec) && refresh_spec.enabled)
        refresh_reader_dictionary(ui, popup->definition.provider, true);
    if (pointer_reaches(ui, refresh))
        set_tooltip(ui, disabled ? services_disabled_long : std::string_view("Refresh dictionary"), refresh);
    // The speaker: available when new audio can be made or audio is at hand (prepared, or saved with the card).
    std::string reason;
    // `reason` is kept for two tooltips: this button's, and the one on the footer's audio toggle.
    bool can_speak = reader_pronunciation_available(ui, &reason);
    bool playing = reader_pronunciation_busy(ui);
    bool speech_available = can_speak || !popup->pronunciation_wav.empty() || popup->definition.saved_audio;
    Button_Spec speak;
    speak.icon = playing ? UI_Icon::Stop : UI_Icon::Speaker;
    speak.icon_only = true;
    // A playing sound can be stopped even while a save is pending; starting one has to wait for
    // the save.
    speak.enabled = playing || (speech_available && !pending_here);
    if (button(ui, speaker, speak) && speak.enabled) click_reader_pronunciation(ui);
    if (pointer_reaches(ui, speaker))
        set_tooltip(ui, playing ? std::string_view("Stop pronunciation")
                                : speech_available ? std::string_view("Play pronunciation") : std::string_view(reason),
                    speaker);

    // Body: the form, scrolled between header and footer. The footer's audio toggle takes a row of its own
    // above the buttons.
    int32_t footer = g.footer + 38;
    Rect body{rect.x, rect.y + g.header, rect.width, std::max(rect.height - g.header - footer, 1)};
    // The extra 8 leaves a little space under the last field. A form of 500 in a body of 300 can
    // scroll by 208.
    popup->form_scroll_max = float(std::max(form_height - body.height + 8, 0));
    // Clamped each frame because the form can shrink, for example when the details are collapsed,
    // and the old offset would then lie past its end.
    popup->form_scroll = std::clamp(popup->form_scroll, 0.0f, popup->form_scroll_max);
    {
        // A second clip inside the popup's own, so that scrolled fields do not run over the header
        // or footer. It is restored before the scrollbar and the footer are drawn.
        Saved_Clip body_clip = save_clip_rect(ui->renderer);
        set_clip_rect_intersected(ui->renderer, body, body_clip);
        reader_popup_form_content(ui, x, body.y - int32_t(popup->form_scroll), inner - 12, true, enabled);
        restore_clip_rect(ui->renderer, body_clip);
    }
    if (popup->form_scroll_max > 0) {
        Rect track{rect.x + rect.width - 12, body.y, 8, body.height};
        // The thumb has the share of the track that the body has of the form, but at least 24.
        // With a body of 300 and a form of 500 it is 180 high, and at scroll 104 of 208 it sits 60
        // down the remaining 120. The enclosing test keeps the division by the scroll range away
        // from zero.
        float thumb_h = std::max(24.0f, float(body.height) * float(body.height) / float(form_height));
        float thumb_y = float(body.y) + (float(body.height) - thumb_h) * popup->form_scroll / popup->form_scroll_max;
        fill_rect(ui->renderer, track, ui_colour(ui, 2));
        fill_rect(ui->renderer, Rect{track.x, int32_t(thumb_y), track.width, int32_t(thumb_h)}, ui_colour(ui, 16));
        // A press on the track is used up here, so that nothing drawn later in the frame acts on
        // it.
        if (pointer_reaches(ui, body) && ui->left_pressed && ui->mouse_x >= track.x) ui->left_pressed = false;
    }
    // Runs after the form is drawn, when no loop or field call is still using a sense, and carries
    // out the removal noted there.
    apply_reader_meaning_removal(ui);

    // Footer: audio toggle, then Save, Edit/Done and Cancel (a second row on a narrow pane).
    int32_t fy = rect.y + rect.height - footer;
    fill_rect(ui->renderer, Rect{rect.x + 8, fy, rect.width - 16, 1}, ui_colour(ui, 6));
    bool audio_available = can_speak || popup->definition.saved_audio || !popup->pronunciation_wav.empty();
    // Clears the choice as soon as there is no audio to save and no way to make any, so that an
    // earlier tick does not stay on behind a toggle that is now disabled.
    if (!audio_available) popup->save_audio = false;
    Rect audio_toggle{x, fy + 6, rect.width - 32, 30};
    bool audio = popup->save_audio;
    if (toggle_button(ui, audio_toggle, "Save pronunciation audio", &audio, audio_available && enabled))
        popup->save_audio = audio;
    if (!audio_available && pointer_reaches(ui, audio_toggle)) set_tooltip(ui, reason, audio_toggle);
    // 176 is the room for Edit and Cancel, 80 each with 8 beside each. It is kept free even when
    // Cancel is not shown, so Save does not change width on entering edit mode. A popup of 400
    // leaves 192, which is capped at 190.
    int32_t save_width = std::min(190, std::max(rect.width - 32 - (disabled ? 0 : 176), 40));
    // With the second row Save has the line to itself and needs to leave room only for the
    // margins.
    if (g.footer > 48) save_width = std::min(190, rect.width - 32);
    Rect save_rect{x, fy + 38 + 7, save_width, 34};
    Reader_Save_Button save = reader_save_button(ui, save_width);
    Button_Spec save_spec;
    save_spec.label = save.label;
    save_spec.icon = UI_Icon::Save;
    save_spec.selected = true;
    save_spec.enabled = save.enabled;
    if (button(ui, save_rect, save_spec) && save.enabled) save_reader_vocabulary(ui);
    if (!save.enabled && !save.hint.empty() && pointer_reaches(ui, save_rect)) set_tooltip(ui, save.hint, save_rect);
    popup->save_button = save_rect;
    // Emptied first, so that a button not drawn in this frame leaves a rectangle of width 0, which
    // the next frame's click test ignores.
    popup->edit_button = Rect{};
    popup->cancel_button = Rect{};
    if (!disabled) {
        // 40 is Save's height of 34 and a gap of 6. In the tall footer, 122 with the audio row,
        // this row runs from 85 to 119.
        int32_t edit_y = g.footer > 48 ? save_rect.y + 40 : save_rect.y;
        Rect edit{right - 80, edit_y, 80, 34};
        Button_Spec edit_spec;
        edit_spec.label = popup->editing ? "Done" : "Edit";
        edit_spec.enabled = !pending_here;
        edit_spec.centered = true;
        edit_spec.passive = true;
        // The result is not used: the button is passive, and its press is read next frame from the
        // rectangle stored below.
        button(ui, edit, edit_spec);
        popup->edit_button = edit;
        if (pointer_reaches(ui, edit))
            set_tooltip(ui, popup->editing ? "Return to the text view. Use Save to store your corrections."
                                           : "Edit this vocabulary entry", edit);
        if (popup->editing) {
            Rect cancel{edit.x - 88, edit.y, 80, 34};
            Button_Spec cancel_spec;
            cancel_spec.label = "Cancel";
            cancel_spec.enabled = !pending_here;
            cancel_spec.centered = true;
            cancel_spec.passive = true;
            button(ui, cancel, cancel_spec);
            popup->cancel_button = cancel;
            if (pointer_reaches(ui, cancel))
                set_tooltip(ui, "Discard unsaved changes and return to the text view", cancel);
        }
    }
    restore_clip_rect(ui->renderer, saved);
    ui->modal.drawing_popup = was_drawing;
}

// Keeps the modal rectangle for exactly one frame after a draw. If frame 1 draws the popup, the
// start of frame 2 keeps the rectangle and clears the flag; if frame 2 does not draw it, the start
// of frame 3 drops it. It must therefore run once per drawn frame, before the page.
void begin_reader_popup_frame(UI_State* ui) {
    if (!ui->views) return;
    View_Areas& areas = ui->views->areas;
    if (!areas.reader_definition_drawn) {
        ui->modal.popup = Rect{};
        areas.reader_definition_open = false;
        areas.reader_definition = Rect{};
    }
    areas.reader_definition_drawn = false;
}

// ---- Hover preview --------------------------------------------------------------------------------------

void draw_saved_vocabulary_preview(UI_State* ui, Rect pane, Rect anchor, const Saved_Word_Span& span) {
    App* app = ui->app;
    if (!app || !ui->views) return;
    const Document& document = app->document;
    if (span.unit_index < 0 || span.unit_index >= int64_t(document.units.size())) return;
    const std::string& text = document.units[size_t(span.unit_index)].source_text;
    // The offsets count bytes, with the end outside: 4 to 9 is five bytes. They are checked
    // because the view of the word below is built from them directly and would otherwise read past
    // the text.
    if (span.start < 0 || span.end > int64_t(text.size()) || span.start >= span.end) return;
    Reader_Definition_Popup* popup = &ui->views->reader.popup;
    // The card is read from the repository only when the hovered card changes, not in every frame
    // of the hover.
    if (span.card_id != popup->preview_card_id) {
        // Forgotten before loading and set again only on success, so a failed or empty load does
        // not show the previous card's text and is tried again in the next frame.
        popup->preview_card_id = 0;
        popup->preview_translation.clear();
        popup->preview_definition.clear();
        Reader_Preview preview;
        bool found = false;
        std::string error = load_reader_preview(app->repository, span.card_id, &preview, &found);
        if (!error.empty()) {
            set_status(app, App_Status::Error, error);
            return;
        }
        if (!found) return;
        popup->preview_card_id = span.card_id;
        popup->preview_translation = std::move(preview.translation);
        popup->preview_definition = std::move(preview.definition);
    }
    // Also catches a span with card id 0: it equals the empty cache's id, so nothing is loaded
    // above and there is nothing to show.
    if (popup->preview_card_id == 0) return;
    int32_t width = std::min(pane.width - 24, 380);
    // 16 on the left, which clears the coloured bar, and 12 on the right.
    int32_t wrap = std::max(width - 28, 1);
    std::string_view word(text.data() + span.start, size_t(span.end - span.start));
    int32_t word_h = text_height_for_size(ui, word, Font_Size::Normal, wrap);
    int32_t translation_h = text_height_for_size(ui, popup->preview_translation, Font_Size::Normal, wrap);
    int32_t definition_h = popup->preview_definition.empty()
                               ? 0 : text_height_for_size(ui, popup->preview_definition, Font_Size::Small, wrap);
    // The fixed part covers the margins, the gaps and the line at the bottom. A word and a
    // translation of 20 each give 90, raised to 94; with a definition of 16 it is 20 + 20 + 16 +
    // 68 = 124.
    int32_t height = std::max(word_h + translation_h + definition_h + (popup->preview_definition.empty() ? 50 : 68), 94);
    int32_t x = std::clamp(anchor.x, pane.x + 12, std::max(pane.x + 12, pane.x + pane.width - width - 12));
    int32_t y = anchor.y + anchor.height + 8;
    // The popup's rule of below first, then above, then clamped, but always within the pane: a
    // short pane does not switch to the window here.
    if (y + height > pane.y + pane.height - 12) y = anchor.y - 8 - height;
    y = std::clamp(y, pane.y + 12, std::max(pane.y + 12, pane.y + pane.height - height - 12));
    Rect box{x, y, width, height};
    fill_rect(ui->renderer, box, ui_colour(ui, 1));
    fill_rect(ui->renderer, Rect{x, y, 4, height}, ui_colour(ui, 20));
    int32_t ty = y + 12;
    ty += draw_text(ui, ui->renderer, word, float(x + 16), float(ty), ui_colour(ui, 15), Font_Size::Normal, wrap) + 4;
    ty += draw_text(ui, ui->renderer, popup->preview_translation, float(x + 16), float(ty), ui_colour(ui, 19),
                    Font_Size::Normal, wrap) + 4;
    if (!popup->preview_definition.empty())
        ty += draw_text(ui, ui->renderer, popup->preview_definition, float(x + 16), float(ty), ui_colour(ui, 16),
                        Font_Size::Small, wrap) + 4;
    // Placed from the bottom edge and not from `ty`, so it stays at the foot of the box when the
    // minimum height leaves spare room.
    draw_text(ui, ui->renderer, "Saved vocabulary", float(x + 16), float(y + height - 26), ui_colour(ui, 16),
              Font_Size::Small, 0);
}
