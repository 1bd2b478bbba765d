// The result pane: once per frame it draws the application's current Document (or, while a translation streams
// in, the streamed preview) in the arrangement of the layout settings, with the language line, the stale
// marker, selection, saved-vocabulary underlines and the empty state's prompt. Immediate-mode: nothing is kept
// between frames but the pane state, the layouts and the caches of the selection and the matches.
//
// Drawing and hit testing touch only the rows inside the viewport (two binary searches per side).
#include "ui/reader/reader.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/scan_controller.h"
#include "app/translation_freshness.h"
#include "domain/unicode_properties.h"
#include "ui/history/history_audio.h"
#include "ui/reader/definition_popup_draw.h"
#include "ui/reader/segment_menu.h"
#include "ui/speech/speech_views.h"

// Theme colours of the pane.
static constexpr int colour_card = 0;          // #08101d
static constexpr int colour_background = 4;    // #0a1626
static constexpr int colour_border = 5;        // #2d425e
static constexpr int colour_source = 15;       // #eef3fb
static constexpr int colour_caption = 16;      // #8fa2c2
static constexpr int colour_translation = 20;  // #2b80ff
static constexpr int colour_source_bar = 23;   // #5ba4ff
static constexpr int colour_stale = 24;        // #f56775
// The spoken word: an amber fill under the text and a lighter bar under it, apart from every colour of the text.
static constexpr uint32_t spoken_fill = (theme_rgb(0xffbf49) & 0x00ffffffu) | (120u << 24);
static constexpr uint32_t spoken_underline = theme_rgb(0xffd780);

// A colour a third of the way from `colour` to `toward` per channel, its alpha kept.
static uint32_t dimmed_towards(uint32_t colour, uint32_t toward) {
    uint32_t out = colour & 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t c = (colour >> shift) & 0xffu, t = (toward >> shift) & 0xffu;
        out |= ((c + 2 * t) / 3) << shift;
    }
    return out;
}

static bool rect_contains_point(Rect r, int32_t x, int32_t y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// =====================================================================================================
// Drawing helpers
// =====================================================================================================

void draw_result_column_headers(UI_State* ui, Rect source_card, Rect translation_card, Rect clip) {
    Saved_Clip saved = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, clip, saved);
    const Rect cards[2] = {source_card, translation_card};
    const char* captions[2] = {"Original", "Translation"};
    for (int i = 0; i < 2; i++) {
        fill_rect(ui->renderer, cards[i], ui_colour(ui, colour_card));
        fill_rect(ui->renderer, Rect{cards[i].x, cards[i].y, 3, cards[i].height},
                  ui_colour(ui, i == 0 ? colour_source_bar : colour_translation));
        draw_text(ui, ui->renderer, captions[i], static_cast<float>(cards[i].x + 14), static_cast<float>(cards[i].y + 12),
                  ui_colour(ui, colour_caption), Font_Size::Small, 0);
    }
    restore_clip_rect(ui->renderer, saved);
}

// The smallest rectangle holding both; an empty one (no height) adds nothing.
static Rect bounding_rect(Rect a, Rect b) {
    if (a.height <= 0) return b;
    if (b.height <= 0) return a;
    int32_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    int32_t right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
    return Rect{left, top, right - left, bottom - top};
}

Rect draw_text_range_rects(UI_State* ui, TTF_Text* object, float x, float y, int64_t start, int64_t end,
                           uint32_t colour, bool fill, bool underline, float scale, Rect* united) {
    if (!object || end <= start) return {};
    int count = 0;
    TTF_SubString** boxes =
        TTF_GetTextSubStringsForRange(object, static_cast<int>(start), static_cast<int>(end - start), &count);
    if (!boxes) return {};
    Rect last{};
    for (int i = 0; i < count; i++) {
        const TTF_SubString& sub = *boxes[i];
        if (sub.length <= 0 || sub.rect.w <= 0 || sub.rect.h <= 0) continue;
        Rect box = scaled_text_rect(sub.rect, x, y, scale);
        if (fill) fill_rect(ui->renderer, box, colour);
        if (underline) {
            int32_t bar_y = box.height < 3 ? box.y : box.y + box.height - 2;
            fill_rect(ui->renderer, Rect{box.x, bar_y, std::max(box.width, 1), 2}, colour);
        }
        if (united) *united = bounding_rect(*united, box);
        last = box;
    }
    SDL_free(boxes);
    return last;
}

Block_Flow block_bidi_flow(UI_State* ui, const Result_Block& block) {
    if (!block.bidi_flows) return {};
    if (block.bidi_flows->scaled_flow.font) return {&block.bidi_flows->scaled_flow, ui->ui_scale > 0 ? ui->ui_scale : 1};
    return {&block.bidi_flows->flow, 1};
}

// The object a block is drawn and hit-tested with, and its scale; a block of runs also has its flow.
struct Block_Object {
    TTF_Text* object = nullptr;
    float scale = 1;
    Block_Flow runs;
};
static Block_Object block_object(UI_State* ui, const Result_Block& block) {
    Block_Flow runs = block_bidi_flow(ui, block);
    if (block.scaled_text_object && block.scaled_text_object != block.text_object)
        return {block.scaled_text_object, ui->ui_scale > 0 ? ui->ui_scale : 1, runs};
    return {block.text_object, 1, runs};
}

static const Editor_Layout* block_flows(const Result_Block& block) {
    return block.preview_flows ? block.preview_flows.get() : block.bidi_flows.get();
}

static Laid_Out_Block laid_out(const Result_Block& block) {
    Block_Object drawn{block.scaled_text_object ? block.scaled_text_object : block.text_object, 1, {}};
    return Laid_Out_Block{block.text, drawn.object, block_flows(block)};
}

// draw_text_range_rects over a block: its object, or each run of its flow that holds part of the range.
static Rect block_range_rects(UI_State* ui, const Block_Object& drawn, float x, float y, int64_t start, int64_t end,
                              uint32_t colour, bool fill, bool underline, Rect* united = nullptr) {
    if (!drawn.runs.flow)
        return draw_text_range_rects(ui, drawn.object, x, y, start, end, colour, fill, underline, drawn.scale, united);
    Rect last{};
    float s = drawn.runs.scale;
    for (const Flow_Line& line : drawn.runs.flow->lines) {
        int64_t from = std::max<int64_t>(start - line.start, 0), to = std::min<int64_t>(end - line.start, line.length);
        if (from >= to) continue;
        Rect box = draw_text_range_rects(ui, line.text, x + static_cast<float>(line.x) / s, y + static_cast<float>(line.y) / s,
                                         from, to, colour, fill, underline, s, united);
        if (box.width > 0) last = box;
    }
    return last;
}

// draw_text_selection over a block, the same way.
static Rect block_selection(UI_State* ui, const Block_Object& drawn, std::string_view text, float x, float y,
                            int64_t start, int64_t end, Rect clip) {
    if (!drawn.runs.flow) return draw_text_selection(ui, drawn.object, x, y, start, end, clip, text, drawn.scale, 0);
    Rect last{};
    float s = drawn.runs.scale;
    for (const Flow_Line& line : drawn.runs.flow->lines) {
        int64_t from = std::max<int64_t>(start - line.start, 0), to = std::min<int64_t>(end - line.start, line.length);
        if (from >= to) continue;
        std::string_view piece = text.substr(static_cast<size_t>(line.start), static_cast<size_t>(line.length));
        Rect box = draw_text_selection(ui, line.text, x + static_cast<float>(line.x) / s, y, from, to, clip, piece, s,
                                       static_cast<float>(line.y));
        if (box.width > 0) last = box;
    }
    return last;
}

// The word-boundary marks of a block, when the setting asks for them.
static void draw_block_boundaries(UI_State* ui, Result_Block* block, float x, float y, int32_t width, int64_t side,
                                  int64_t unit, const Document* document, uint8_t alpha) {
    if (!ui->app || !ui->app->settings.show_word_boundaries || block->text.empty()) return;
    std::string_view language = reader_boundary_language(ui, block->text, side, unit, document);
    if (side == 1 && language.empty()) return;
    draw_word_boundaries(ui, block->text, block_flows(*block), block->text_object, block->scaled_text_object, x,
                         y, width, language, &block->segmenter_memo, alpha);
}

void draw_segment_text_with_boundaries(UI_State* ui, Result_Block* block, float x, float y, int32_t width, int64_t unit) {
    // A unit whose audio is generated only part of the way: its translation is dimmed toward the captions.
    uint32_t colour = ui_colour(ui, colour_translation);
    if (segment_audio_partial(ui, unit)) colour = dimmed_towards(colour, ui_colour(ui, colour_caption));
    draw_result_block(ui, laid_out(*block), x, y, width, colour, false, nullptr, 255);
    draw_block_boundaries(ui, block, x, y, width, 1, unit, nullptr, 255);
}

// =====================================================================================================
// Layout of the pane
// =====================================================================================================

Rect result_content_rect(Rect pane) {
    return Rect{pane.x + 24, pane.y + 24, std::max(pane.width - 64, 80), std::max(pane.height - 72, 40)};
}

static Rect clip_in_force(UI_State* ui, Rect rect) {
    Saved_Clip clip = save_clip_rect(ui->renderer);
    return clip.enabled ? intersect_rects(rect, clip.rect) : rect;
}

// The two sides' clips: the content rectangle, within each card for two-column arrangements.
struct Side_Clips {
    Rect source{};
    Rect translation{};
};
static Side_Clips side_clips(const Result_Layout& layout, const Result_Pane_Geometry& geometry, Rect content,
                             bool hidden) {
    Side_Clips clips{content, content};
    if (geometry.cards) {
        clips.source = intersect_rects(content, geometry.source_card);
        clips.translation = intersect_rects(content, geometry.translation_card);
    }
    if (hidden || layout.arrangement == Result_Arrangement::Translation_Only) clips.source = Rect{};
    return clips;
}

// =====================================================================================================
// Overlays: the popup and the saved-word preview, drawn at once or when the page is complete
// =====================================================================================================

// The popup keeps 12 px from the pane's bottom, while the footer's text-size stepper reaches down to 8 px and the
// language line's glyphs to its last inner row: a popup lying over the footer would leave the cut-off lower edge of
// what it covers showing under its own bottom edge. Each footer item the popup overlaps is therefore hidden in the
// popup's columns down to the pane's inner bottom, as if the popup covered it whole. Nothing else lies in those
// rows (the rows are clipped to the content rectangle, 48 px above the pane's bottom).
// The footer's language line: from 24 px in, 32 px above the pane's bottom down to its last inner row, as wide as
// the stepper and its margins leave.
static Rect language_line_rect(Rect pane) {
    return Rect{pane.x + 24, pane.y + pane.height - 32, std::max(pane.width - 188, 1), 31};
}

static void cover_footer_under_popup(UI_State* ui, Rect pane) {
    const Reader_Definition_Popup& popup = ui->views->reader.popup;
    if (!popup.open) return;
    Rect box = popup.rect;
    int32_t bottom = pane.y + pane.height - 1;  // the inner bottom edge; the border row stays
    const Rect items[2] = {text_size_stepper_layout(pane).whole, language_line_rect(pane)};
    Rect under{box.x, box.y + box.height, box.width, std::max(bottom - (box.y + box.height), 0)};
    Rect visible = page_result_pane(ui)->pane;
    for (Rect item : items) {
        Rect covered = intersect_rects(item, box);
        if (covered.width <= 0 || covered.height <= 0) continue;
        Rect hidden = intersect_rects(intersect_rects(item, under), visible);
        if (hidden.width > 0 && hidden.height > 0) fill_rect(ui->renderer, hidden, ui_colour(ui, colour_background));
    }
}

static void draw_result_pane_overlay(UI_State* ui, const Result_Pane_Overlay& overlay) {
    if (overlay.kind == Result_Overlay_Kind::Popup) {
        draw_reader_definition_popup(ui, overlay.pane, overlay.anchor);
        cover_footer_under_popup(ui, overlay.pane);
    } else if (overlay.kind == Result_Overlay_Kind::Saved_Preview) {
        draw_saved_vocabulary_preview(ui, overlay.pane, overlay.anchor,
                                      Saved_Word_Span{overlay.unit, overlay.start, overlay.end, overlay.card_id});
    }
}

static void draw_popup_now_or_later(UI_State* ui, Rect pane, Rect anchor) {
    Result_Pane_State& state = ui->views->result_pane;
    Result_Pane_Overlay overlay{Result_Overlay_Kind::Popup, pane, anchor};
    if (state.defer_overlays) state.overlay = overlay;
    else draw_result_pane_overlay(ui, overlay);
}

void draw_result_pane_overlays(UI_State* ui) {
    if (!ui->views) return;
    Result_Pane_State& state = ui->views->result_pane;
    Result_Pane_Overlay overlay = state.overlay;
    state.overlay = Result_Pane_Overlay{};
    state.defer_overlays = false;
    if (state.click_withheld) ui->left_pressed = true;
    state.click_withheld = false;
    Saved_Clip saved = save_clip_rect(ui->renderer);
    clear_clip_rect(ui->renderer);
    draw_result_pane_overlay(ui, overlay);
    restore_clip_rect(ui->renderer, saved);
}

// =====================================================================================================
// Streamed preview
// =====================================================================================================

static bool preview_belongs_here(UI_State* ui, bool history) {
    const Scan_Controller* scan = ui->views->reader.scan;
    App* app = ui->app;
    if (!scan || !app || !scan->running || !scan->busy || scan->cancel_requested.load() != 0) return false;
    const Scan_Event& held = scan->held_preview;
    if (held.kind != Scan_Event_Kind::Preview) return false;
    // Each page shows the previews of its own request: the History editor those of its Translate for the
    // capture it shows while it still waits for that serial, the Reader those of its scans and texts.
    bool history_request = scan->current_kind == Scan_Request_Kind::Translate_History_Text;
    if (history != history_request) return false;
    if (history) {
        const History_Editor& editor = ui->views->history_editor;
        if (editor.id == 0 || held.token != static_cast<uint64_t>(editor.id) || scan->current_token != held.token ||
            editor.translation_serial == 0 || held.serial != editor.translation_serial)
            return false;
    } else if (held.token != 0 || held.settings.region_generation != static_cast<uint64_t>(app->request_serial)) {
        return false;
    }
    Scan_Settings now = snapshot_scan_settings(app);
    bool current = now.translation_generation == held.settings.translation_generation;
    free_scan_settings(&now);
    return current && held.document.segmentation == app->settings.text_segmentation;
}

static void draw_preview(UI_State* ui, Rect pane, Rect content, bool history) {
    Scan_Controller* scan = ui->views->reader.scan;
    App* app = ui->app;
    const Document& preview = scan->held_preview.document;
    Result_Pane_State& state = ui->views->result_pane;

    // The preview's own scroll state: a new request, another History entry or segmentation starts at the top.
    Result_Preview_State& own = state.preview;
    if (!own.drawn || own.request_id != scan->current_request_id || own.history_entry != scan->held_preview.token ||
        own.segmentation != preview.segmentation) {
        own = Result_Preview_State{};
        own.drawn = true;
        own.request_id = scan->current_request_id;
        own.history_entry = scan->held_preview.token;
        own.segmentation = preview.segmentation;
    }
    bool stacked = false;
    Result_Arrangement arrangement = result_arrangement(app->settings, preview, &stacked);
    Result_Widths widths = result_column_widths(arrangement, stacked, content.width);
    Result_Changes changes{scan->full_preview_revision, scan->changed_units};
    Result_Layout* layout = ensure_result_layout(ui, arrangement, widths.source, widths.translation, &preview,
                                                 scan->preview_revision, &changes);
    Result_Pane_Page* page = page_result_pane(ui);
    std::swap(page->scroll, own.scroll);
    std::swap(page->largest, own.largest);
    if (layout) {
        Result_Pane_Geometry geometry = result_pane_geometry(ui, layout, pane, content, stacked, nullptr, false);
        if (geometry.cards) draw_result_column_headers(ui, geometry.source_card, geometry.translation_card, content);
        bool hidden = app->settings.hide_original_text;
        Side_Clips clips = side_clips(*layout, geometry, content, hidden);
        Saved_Clip saved = save_clip_rect(ui->renderer);
        for (int side = 0; side < 2; side++) {
            if (side == 0 && hidden) continue;
            Rect clip = side == 0 ? clips.source : clips.translation;
            if (clip.width <= 0 || clip.height <= 0) continue;
            set_clip_rect_intersected(ui->renderer, clip, saved);
            bool tree_applies = layout->heights_changed &&
                                (side == 1 || layout->arrangement == Result_Arrangement::Interleaved ||
                                 layout->arrangement == Result_Arrangement::Aligned);
            std::span<const int32_t> deltas = tree_applies ? std::span<const int32_t>(layout->height_deltas)
                                                           : std::span<const int32_t>();
            float origin_x = side == 0 ? geometry.source_x : geometry.translation_x;
            float origin_y = side == 0 ? geometry.source_y : geometry.translation_y;
            int32_t width = side == 0 ? layout->source_width : layout->translation_width;
            Row_Range rows = visible_result_rows(layout->rows, side == 1, origin_y, clip, deltas);
            for (int64_t i = rows.first; i < rows.last; i++) {
                Result_Row& row = layout->rows[static_cast<size_t>(i)];
                Result_Block& block = side == 0 ? row.source : row.translation;
                float y = origin_y + static_cast<float>((side == 0 ? row.source_y : row.translation_y) +
                                                        result_height_prefix(deltas, static_cast<size_t>(i)));
                uint8_t alpha = side == 0 ? 184 : 220;
                uint32_t colour = ui_colour(ui, side == 0 ? colour_source : colour_translation);
                draw_result_block(ui, laid_out(block), origin_x, y, width, colour, side == 1, &preview, alpha);
                draw_block_boundaries(ui, &block, origin_x, y, width, side, i, &preview, alpha);
            }
        }
        restore_clip_rect(ui->renderer, saved);
        draw_scrollbar(ui, geometry.track, geometry.scroll, page->scroll.dragging);
    }
    std::swap(page->scroll, own.scroll);
    std::swap(page->largest, own.largest);

    // The popup of a selection made before the preview: closed when its document is gone, the original is
    // hidden, or the user pressed in the content outside it.
    if (ui->views->reader.popup.open) {
        bool over_popup = rect_contains_point(ui->views->areas.reader_definition, ui->mouse_x, ui->mouse_y);
        bool pressed_inside = ui->left_pressed && rect_contains_point(content, ui->mouse_x, ui->mouse_y) && !over_popup;
        if (ui->views->reader.popup.definition.document_id != app->document.id || app->settings.hide_original_text ||
            pressed_inside) {
            dismiss_reader_definition(ui);
            clear_reader_selection(ui);
        } else if (ui->views->reader.popup.anchor.width > 0 && ui->views->reader.popup.anchor.height > 0) {
            draw_popup_now_or_later(ui, pane, ui->views->reader.popup.anchor);
        }
    }
    (void)history;
}

// =====================================================================================================
// Rows
// =====================================================================================================

// While speech plays, the frame at which the next word begins is asked for here with the areas it changes: the
// boxes of the word marked now (its fill and underline go) and of the next one (they come), within the content.
// Such a frame redraws only those areas; a scroll to follow the next word asks for a whole frame after it, as a
// frame drawn every pass would show it.
struct Pane_Frame {
    Rect pane{};
    Rect content{};
    bool history = false;
    bool press_handled = false;  // a left press started a selection this frame
    bool over_popup = false;
    Result_Spoken spoken;        // the word being spoken, when it maps onto a unit of this document
    Rect spoken_box{};           // its last box on screen as drawn this frame
    Rect spoken_area{};          // all its boxes on screen as drawn this frame
    uint64_t next_tick = 0;      // when the next word begins; 0: none while this playback plays
    Result_Spoken next;          // that word, placed as `spoken` is
    Rect next_area{};            // all its boxes on screen
};

// A spoken record placed in its unit.
static Result_Spoken unit_spoken(const Word_Timing& word) {
    if (!word.mapped) return {};
    return Result_Spoken{word.unit_index, word.document_start, word.document_end, true};
}

// The word the playback speaks now and the next one, placed in their units.
static void spoken_words(UI_State* ui, Pane_Frame* frame) {
    Spoken_Word spoken;
    if (!spoken_word_on_page(ui, &spoken)) return;
    if (spoken.found) frame->spoken = unit_spoken(spoken.word);
    frame->next_tick = spoken.next_tick;
    if (spoken.next_tick) frame->next = unit_spoken(spoken.next);
}

// A word of the whole text, placed in the document text. When the playback names where its text starts in this
// document (a selection of it, the document being its one unit), there: a word repeated elsewhere in the text is
// marked where it was read. Otherwise at its unit range when the document is its one unit, else at its range in
// the spoken text moved to where that text first occurs in the document text.
static Result_Spoken whole_spoken(UI_State* ui, const Word_Timing& word, const Document& document, bool selectable) {
    Result_Spoken spoken;
    const Speech_Highlight& highlight = ui->views->speech.playback.highlight;
    const std::string& said = highlight.text;
    const Speech_Selection& named = highlight.selection;
    if (selectable && named.start < named.end && named.document_id == document.id) {
        if (named.start < 0 || static_cast<size_t>(named.start) > document.text.size() || said.empty() ||
            document.text.compare(static_cast<size_t>(named.start), said.size(), said) != 0)
            return spoken;
        return Result_Spoken{0, word.text_start + named.start, word.text_end + named.start, true};
    }
    if (selectable && word.mapped && word.unit_index == 0) return Result_Spoken{0, word.document_start, word.document_end, true};
    size_t at = said.empty() ? std::string::npos : document.text.find(said);
    if (at == std::string::npos) return spoken;
    auto shift = static_cast<int64_t>(at);
    return Result_Spoken{0, word.text_start + shift, word.text_end + shift, true};
}

// The whole text's word spoken now and the next one.
static void whole_spoken_words(UI_State* ui, Pane_Frame* frame, const Document& document, bool selectable) {
    Spoken_Word spoken;
    if (!spoken_word_on_page(ui, &spoken)) return;
    if (spoken.found) frame->spoken = whole_spoken(ui, spoken.word, document, selectable);
    frame->next_tick = spoken.next_tick;
    if (spoken.next_tick) frame->next = whole_spoken(ui, spoken.next, document, selectable);
}

// Asks for the frame of the next word with the areas it changes (see Pane_Frame).
static void request_next_word(UI_State* ui, const Pane_Frame& frame) {
    if (frame.next_tick == 0) return;
    // Two pixels around the boxes: at a scale that is not whole, the edges of a fill fall on shared pixels.
    auto shown = [&](Rect box) {
        if (box.height <= 0) return Rect{};
        return intersect_rects(Rect{box.x - 2, box.y - 2, box.width + 4, box.height + 4}, frame.content);
    };
    ui_request_area_at(ui, frame.next_tick, shown(frame.spoken_area));
    ui_request_area_at(ui, frame.next_tick, shown(frame.next_area));
}

// While the playback runs (not paused) and no translation edit is open, the pane follows the spoken word: the
// region `box` is kept `margin` px inside the content (applied from the next frame on, which a scroll asks for).
static void follow_spoken_box(UI_State* ui, Rect box, Rect content, int32_t margin = 12) {
    if (box.height <= 0 || ui->views->speech.playback.paused || ui->modal.inline_edit_open) return;
    Result_Pane_Page* page = page_result_pane(ui);
    float& offset = page->scroll.offset;
    float before = offset;
    if (box.y < content.y + margin) {
        offset = std::max(0.0f, offset - static_cast<float>(content.y + margin - box.y));
    } else if (box.y + box.height > content.y + content.height - margin) {
        float excess = static_cast<float>(box.y + box.height - (content.y + content.height - margin));
        offset = std::min(offset + excess, std::max(page->largest, offset));
    }
    if (offset != before) ui_request_frame(ui);
}

// The first laid-out line of a block (its box relative to the block's origin), measured once per text.
static Rect block_first_line(Result_Block* block) {
    if (!block->first_line_ready) {
        block->first_line = Rect{};
        TTF_SubString line{};
        if (block->text_object && !block->preview_flows && TTF_GetTextSubStringForLine(block->text_object, 0, &line))
            block->first_line = Rect{line.rect.x, line.rect.y, line.rect.w, line.rect.h};
        block->first_line_ready = true;
    }
    return block->first_line;
}

// What the pane keeps in view while a row is spoken: the word with its unit's whole translation; when that is
// taller than the viewport, the word with the translation's first line; when still taller, the word alone. The
// margin shrinks from 12 px as the region fills the viewport.
static void follow_spoken_row(UI_State* ui, Rect word, Rect translation, Rect first_line, Rect content) {
    Rect region = translation.height > 0 ? bounding_rect(word, translation) : word;
    if (region.height > content.height && first_line.height > 0) region = bounding_rect(word, first_line);
    if (region.height > content.height) region = word;
    int32_t shown = std::min(region.height, content.height);
    follow_spoken_box(ui, region, content, std::clamp((content.height - shown) / 2, 0, 12));
}

// The word a right-click on a source row hands to the segment menu: a selection that lies in this unit's
// source text, else the word under the pointer; empty when neither.
struct Word_Range {
    int64_t start = 0;
    int64_t end = 0;
};
static Word_Range segment_word(UI_State* ui, int64_t unit, const Reader_Hit& hit) {
    const Reader_Selection& selection = ui->views->reader_selection;
    if (reader_selection_complete(selection, ui->app->document.id) && selection.anchor.unit == unit &&
        selection.focus.unit == unit && selection.anchor.side == 0 && selection.focus.side == 0) {
        int64_t start = std::min(selection.anchor.start, selection.focus.start);
        int64_t end = std::max(selection.anchor.end, selection.focus.end);
        if (start < end) return {start, end};
    }
    if (hit.hit && (hit.inside || hit.edge)) return {hit.word_start, hit.word_end};
    return {};
}

// The source side of one row: hit test, hover, selection, fill, text, underlines.
static void draw_source_row(UI_State* ui, Pane_Frame* frame, Result_Layout* layout, size_t index, int64_t unit,
                            float x, float y, int32_t width, Rect clip, bool interactive) {
    Result_Row& row = layout->rows[index];
    Result_Block& block = row.source;
    if (!block.text_object) return;
    App* app = ui->app;
    UI_View_State* views = ui->views;
    const Document& document = app->document;
    Block_Object drawn = block_object(ui, block);
    Rect row_rect = intersect_rects(
        Rect{static_cast<int32_t>(x), static_cast<int32_t>(std::floor(y)), width, std::max(block.height, 1)},
        Rect{static_cast<int32_t>(x), clip.y, width, clip.height});
    Reader_Selection& selection = views->reader_selection;
    if (interactive) {
        Reader_Hit hit = reader_hit_test(ui, &block, unit, x, y, row_rect, 0);
        // A right-click makes this segment the menu's target, with the selected (or clicked) word.
        if (ui->right_pressed) {
            Word_Range word = segment_word(ui, unit, hit);
            translation_edit_hit(ui, unit, row_rect, word.start, word.end);
        }
        int64_t match = -1;
        if (hit.hit) {
            match = saved_match_at_offset(ui, unit, hit.char_start);
            if (match >= 0 && hit.inside && !views->reader.popup.open && !selection.selecting) {
                const Reader_Saved_Match& saved = views->reader_matches.saved_matches[static_cast<size_t>(match)];
                views->result_pane.hovered.index = match;
                views->result_pane.hovered.box =
                    block_range_rects(ui, drawn, x, y, saved.start, saved.end, 0, false, false);
            }
        }
        begin_reader_selection(ui, unit, 0, hit, match, frame->over_popup, &frame->press_handled);
        if (selection.selecting) extend_reader_selection(ui, unit, 0, hit);
    }
    bool spoken = frame->spoken.maps && frame->spoken.unit == unit;
    // The selection, unless a character drag has not moved yet.
    if (!app->settings.hide_original_text && !(selection.selecting && !selection.word_mode && !selection.moved)) {
        auto units = static_cast<int64_t>(document.units.size());
        bool column = reader_column_order(app->settings, document, 0, false);
        Block_Selection part = reader_selection_in_block(selection, document.id, unit, 0,
                                                         static_cast<int64_t>(block.text.size()), column, units);
        if (part.non_empty) {
            Rect last = block_selection(ui, drawn, block.text, x, y, part.start, part.end, clip);
            Rect seen = intersect_rects(last, clip);
            if (last.width > 0 && seen.width > 0 && seen.height > 0) {
                views->reader.popup.anchor = last;
                views->result_pane.anchor_visible = true;
            }
        }
    }
    if (spoken)
        frame->spoken_box = block_range_rects(ui, drawn, x, y, frame->spoken.start, frame->spoken.end, spoken_fill,
                                              true, false, &frame->spoken_area);
    if (frame->next.maps && frame->next.unit == unit)
        block_range_rects(ui, drawn, x, y, frame->next.start, frame->next.end, 0, false, false, &frame->next_area);
    draw_audio_source_text(ui, laid_out(block), drawn.object, drawn.scale, x, y, width, block.height, unit);
    draw_block_boundaries(ui, &block, x, y, width, 0, unit, nullptr, 255);
    // Saved vocabulary of this unit.
    const std::vector<Reader_Saved_Match>& matches = views->reader_matches.saved_matches;
    auto first = std::lower_bound(matches.begin(), matches.end(), unit,
                                  [](const Reader_Saved_Match& m, int64_t value) { return m.unit < value; });
    for (auto it = first; it != matches.end() && it->unit == unit; ++it) {
        if (it->document_id != document.id) continue;
        block_range_rects(ui, drawn, x, y, it->start, it->end, ui_colour(ui, colour_source_bar), false, true);
    }
    if (spoken)
        block_range_rects(ui, drawn, x, y, frame->spoken.start, frame->spoken.end, spoken_underline, false,
                          true);
}

// The translation side of one row: the edit panel when this row is being edited; else a right-click target,
// its own hit test and selection, then the text.
static void draw_translation_row(UI_State* ui, Pane_Frame* frame, Result_Block* block, int64_t unit, float x, float y,
                                 int32_t width, int32_t extent, Rect clip) {
    App* app = ui->app;
    UI_View_State* views = ui->views;
    const Document& document = app->document;
    Reader_Selection& selection = views->reader_selection;
    if (translation_edit_row(ui, document) == unit) {
        draw_translation_edit_panel(ui, Rect{static_cast<int32_t>(x), static_cast<int32_t>(std::floor(y)), width,
                                             std::max(extent, 1)});
        return;
    }
    Rect row_rect =
        intersect_rects(Rect{static_cast<int32_t>(x), static_cast<int32_t>(std::floor(y)), width, std::max(extent, 1)},
                        Rect{static_cast<int32_t>(x), clip.y, width, clip.height});
    if (ui->right_pressed) translation_edit_hit(ui, unit, row_rect, 0, 0);
    if (block->text_object) {
        Block_Object drawn = block_object(ui, *block);
        Reader_Hit hit = reader_hit_test(ui, block, unit, x, y, row_rect, 1);
        if (ui->left_pressed && !frame->over_popup && !frame->press_handled && hit.hit) {
            frame->press_handled = true;
            dismiss_reader_definition(ui);
            clear_reader_selection(ui);
            leave_active_input(ui);
            selection.selecting = true;
            selection.word_mode = ui->click_count >= 2;
            selection.document_id = document.id;
            int64_t start = selection.word_mode ? hit.word_start : hit.caret;
            int64_t end = selection.word_mode ? hit.word_end : hit.caret;
            selection.anchor = Reader_Position{true, unit, 1, start, end};
            selection.focus = selection.anchor;
        } else if (selection.selecting) {
            extend_reader_selection(ui, unit, 1, hit);
        }
        if (!(selection.selecting && !selection.word_mode && !selection.moved)) {
            auto units = static_cast<int64_t>(document.units.size());
            bool column = reader_column_order(app->settings, document, 1, false);
            Block_Selection part = reader_selection_in_block(selection, document.id, unit, 1,
                                                             static_cast<int64_t>(block->text.size()), column, units);
            if (part.non_empty)
                block_selection(ui, drawn, block->text, x, y, part.start, part.end, clip);
        }
    }
    draw_segment_text_with_boundaries(ui, block, x, y, width, unit);
}

// After both sides: the release finishes a selection; a press on empty space clears; the scroll bar.
static void finish_rows(UI_State* ui, Pane_Frame* frame, const Result_Pane_Geometry& geometry) {
    UI_View_State* views = ui->views;
    if (ui->left_released && views->reader_selection.selecting) finish_reader_selection(ui);
    if (ui->left_pressed && !frame->press_handled && !frame->over_popup &&
        rect_contains_point(frame->content, ui->mouse_x, ui->mouse_y)) {
        dismiss_reader_definition(ui);
        clear_reader_selection(ui);
    }
    draw_scrollbar(ui, geometry.track, geometry.scroll, page_result_pane(ui)->scroll.dragging);
    // The popup records its rectangle again when it is drawn.
    views->areas.reader_definition = Rect{};
    Result_Pane_State& state = views->result_pane;
    Reader_Definition_Popup& popup = views->reader.popup;
    const Document& document = ui->app->document;
    if (popup.open) {
        if (state.anchor_visible) draw_popup_now_or_later(ui, frame->pane, popup.anchor);
    } else if (!views->reader_selection.selecting && !reader_selection_complete(views->reader_selection, document.id) &&
               state.hovered.index >= 0) {
        const Reader_Saved_Match& match = views->reader_matches.saved_matches[static_cast<size_t>(state.hovered.index)];
        Result_Pane_Overlay overlay{Result_Overlay_Kind::Saved_Preview, frame->pane, state.hovered.box, match.unit,
                                    match.start, match.end, match.card_id};
        if (state.defer_overlays) state.overlay = overlay;
        else draw_result_pane_overlay(ui, overlay);
    }
}

static void remember_document_view(UI_State* ui, Pane_Frame* frame, const Result_Layout* layout) {
    View_Areas& areas = ui->views->areas;
    Result_Document_View& view = frame->history ? areas.history_result : areas.reader_result;
    Result_Pane_Page* page = page_result_pane(ui);
    view.current = layout != nullptr;
    view.viewport = frame->content;
    view.offset = &page->scroll.offset;
    view.largest = page->largest;
    view.rows = layout ? static_cast<int64_t>(layout->rows.size()) : 0;
}

static void draw_rows(UI_State* ui, Pane_Frame* frame) {
    App* app = ui->app;
    const Document& document = app->document;
    bool stacked = false;
    Result_Arrangement arrangement = result_arrangement(app->settings, document, &stacked);
    Result_Widths widths = result_column_widths(arrangement, stacked, frame->content.width);
    Result_Layout* layout = ensure_result_layout(ui, arrangement, widths.source, widths.translation, nullptr, 0, nullptr);
    remember_document_view(ui, frame, layout);
    if (!layout) return;
    spoken_words(ui, frame);
    Result_Pane_Geometry geometry =
        result_pane_geometry(ui, layout, frame->pane, frame->content, stacked, &frame->spoken, true);
    if (geometry.cards) draw_result_column_headers(ui, geometry.source_card, geometry.translation_card, frame->content);
    bool hidden = app->settings.hide_original_text;
    Side_Clips clips = side_clips(*layout, geometry, frame->content, hidden);
    Saved_Clip saved = save_clip_rect(ui->renderer);

    // Source side.
    if (clips.source.width > 0 && clips.source.height > 0) {
        set_clip_rect_intersected(ui->renderer, clips.source, saved);
        Row_Range rows = visible_result_rows(layout->rows, false, geometry.source_y, clips.source, {});
        draw_unsaved_audio_markers(ui, layout->rows, 0, geometry.source_x, geometry.source_y, layout->source_width,
                                   clips.source, rows.first, rows.last);
        for (int64_t i = rows.first; i < rows.last; i++) {
            float y = geometry.source_y + static_cast<float>(layout->rows[static_cast<size_t>(i)].source_y);
            draw_source_row(ui, frame, layout, static_cast<size_t>(i), i, geometry.source_x, y, layout->source_width,
                            clips.source, true);
        }
    }
    // Translation side.
    if (clips.translation.width > 0 && clips.translation.height > 0) {
        set_clip_rect_intersected(ui->renderer, clips.translation, saved);
        Row_Range rows = visible_result_rows(layout->rows, true, geometry.translation_y, clips.translation, {});
        draw_unsaved_audio_markers(ui, layout->rows, 1, geometry.translation_x, geometry.translation_y,
                                   layout->translation_width, clips.translation, rows.first, rows.last);
        // An edited row scrolled out of view keeps its editor where the row is (off screen), so that its layout
        // and caret stay and nothing on screen is taken for it.
        int64_t edited = translation_edit_row(ui, document);
        if (edited >= 0 && edited < static_cast<int64_t>(layout->rows.size()) &&
            (edited < rows.first || edited >= rows.last)) {
            const Result_Row& row = layout->rows[static_cast<size_t>(edited)];
            ui->inputs[static_cast<size_t>(Input_Field::Translation_Edit)].rect =
                Rect{static_cast<int32_t>(geometry.translation_x),
                     static_cast<int32_t>(std::floor(geometry.translation_y)) + row.translation_y,
                     layout->translation_width, std::max(row.translation_extent - 40, 1)};
        }
        for (int64_t i = rows.first; i < rows.last; i++) {
            Result_Row& row = layout->rows[static_cast<size_t>(i)];
            float y = geometry.translation_y + static_cast<float>(row.translation_y);
            draw_translation_row(ui, frame, &row.translation, i, geometry.translation_x, y, layout->translation_width,
                                 row.translation_extent, clips.translation);
        }
    }
    restore_clip_rect(ui->renderer, saved);
    if (frame->spoken.maps && frame->spoken.unit >= 0 &&
        frame->spoken.unit < static_cast<int64_t>(layout->rows.size())) {
        Result_Row& row = layout->rows[static_cast<size_t>(frame->spoken.unit)];
        Rect translation{static_cast<int32_t>(geometry.translation_x),
                         static_cast<int32_t>(std::lround(geometry.translation_y)) + row.translation_y,
                         std::max(layout->translation_width, 1), std::max(row.translation_extent, 1)};
        if (arrangement == Result_Arrangement::Translation_Only) {
            // Only the translation is shown: its row stays in view.
            page_result_pane(ui)->spoken_row = translation;
            translation.height = std::min(translation.height, std::max(frame->content.height - 24, 1));
            follow_spoken_box(ui, translation, frame->content);
        } else {
            page_result_pane(ui)->spoken_row =
                Rect{static_cast<int32_t>(geometry.source_x),
                     static_cast<int32_t>(std::lround(geometry.source_y)) + row.source_y,
                     std::max(layout->source_width, 1), std::max(row.source.height, 1)};
            // A spoken word outside the viewport is followed by its row's own box.
            Rect word = frame->spoken_box;
            if (word.height <= 0)
                word = Rect{static_cast<int32_t>(geometry.source_x),
                            static_cast<int32_t>(std::lround(geometry.source_y)) + row.source_y, 1,
                            std::min(std::max(row.source.height, 1), std::max(frame->content.height - 24, 1))};
            Rect first_line = block_first_line(&row.translation);
            if (first_line.height > 0) {
                first_line.x += translation.x;
                first_line.y += translation.y;
            }
            follow_spoken_row(ui, word, translation, first_line, frame->content);
        }
    }
    request_next_word(ui, *frame);
    finish_rows(ui, frame, geometry);
}

// The whole text: one row; the source side is selectable only when its one unit is the whole text.
static void draw_whole(UI_State* ui, Pane_Frame* frame) {
    App* app = ui->app;
    const Document& document = app->document;
    bool stacked = app->settings.whole_text_source_position == Whole_Text_Source_Position::Above;
    Result_Widths widths = result_column_widths(Result_Arrangement::Whole, stacked, frame->content.width);
    Result_Layout* layout =
        ensure_result_layout(ui, Result_Arrangement::Whole, widths.source, widths.translation, nullptr, 0, nullptr);
    remember_document_view(ui, frame, layout);
    if (!layout || layout->rows.empty()) return;
    Result_Pane_Geometry geometry = result_pane_geometry(ui, layout, frame->pane, frame->content, stacked, nullptr, false);
    draw_result_column_headers(ui, geometry.source_card, geometry.translation_card, frame->content);
    Side_Clips clips = side_clips(*layout, geometry, frame->content, false);
    Saved_Clip saved = save_clip_rect(ui->renderer);
    Result_Row& row = layout->rows[0];
    bool selectable = document.units.size() == 1 && document.units[0].source_text == document.text;
    whole_spoken_words(ui, frame, document, selectable);
    if (clips.source.width > 0 && clips.source.height > 0) {
        set_clip_rect_intersected(ui->renderer, clips.source, saved);
        if (selectable) {
            draw_unsaved_audio_markers(ui, layout->rows, 0, geometry.source_x, geometry.source_y,
                                       layout->source_width, clips.source, 0, 1);
            draw_source_row(ui, frame, layout, 0, 0, geometry.source_x, geometry.source_y, layout->source_width,
                            clips.source, true);
        } else if (row.source.text_object) {
            Block_Object drawn = block_object(ui, row.source);
            if (frame->spoken.maps)
                frame->spoken_box = block_range_rects(
                    ui, drawn, geometry.source_x, geometry.source_y, frame->spoken.start, frame->spoken.end,
                    spoken_fill, true, false, &frame->spoken_area);
            if (frame->next.maps)
                block_range_rects(ui, drawn, geometry.source_x, geometry.source_y, frame->next.start,
                                  frame->next.end, 0, false, false, &frame->next_area);
            draw_result_block(ui, laid_out(row.source), geometry.source_x, geometry.source_y, layout->source_width,
                              ui_colour(ui, colour_source), false, nullptr, 255);
            if (frame->spoken.maps)
                block_range_rects(ui, drawn, geometry.source_x, geometry.source_y, frame->spoken.start,
                                  frame->spoken.end, spoken_underline, false, true);
            draw_block_boundaries(ui, &row.source, geometry.source_x, geometry.source_y, layout->source_width, 0, 0,
                                  nullptr, 255);
        }
    }
    if (clips.translation.width > 0 && clips.translation.height > 0) {
        set_clip_rect_intersected(ui->renderer, clips.translation, saved);
        if (selectable)
            draw_unsaved_audio_markers(ui, layout->rows, 1, geometry.translation_x, geometry.translation_y,
                                       layout->translation_width, clips.translation, 0, 1);
        draw_translation_row(ui, frame, &row.translation, 0, geometry.translation_x, geometry.translation_y,
                             layout->translation_width, row.translation_extent, clips.translation);
    }
    restore_clip_rect(ui->renderer, saved);
    if (frame->spoken.maps) follow_spoken_box(ui, frame->spoken_box, frame->content);
    request_next_word(ui, *frame);
    finish_rows(ui, frame, geometry);
}

// =====================================================================================================
// Empty state
// =====================================================================================================

static bool has_visible_text(std::string_view text) { return !trim_unicode_white_space(text).empty(); }

static bool segmented_only(UI_State* ui, bool history) {
    if (history) return true;
    const Document& document = ui->app->document;
    return document.id != 0 && document.id == ui->views->reader.local_segmentation_document_id;
}

static void draw_empty_state(UI_State* ui, Pane_Frame* frame) {
    App* app = ui->app;
    const Document& document = app->document;
    clear_result_layout(page_result_layout(ui));
    Result_Pane_Page* page = page_result_pane(ui);
    page->scroll.offset = 0;
    page->scroll.dragging = false;
    remember_document_view(ui, frame, nullptr);
    Empty_State_Inputs inputs;
    inputs.history = frame->history;
    inputs.has_text = !document.text.empty();
    inputs.ocr = document.input_source == Input_Source::OCR;
    inputs.hide_original = app->settings.hide_original_text;
    inputs.segmented_only = segmented_only(ui, frame->history);
    inputs.side_by_side = app->settings.reader_side_by_side;
    inputs.services_disabled = app->settings.provider_mode == Provider_Mode::Disabled;
    inputs.pane_width = frame->pane.width;
    Empty_State_Text text = result_empty_state_text(inputs);
    Rect pane = frame->pane;
    int32_t wrap = std::max(pane.width - 48, 1);
    Saved_Clip saved = save_clip_rect(ui->renderer);
    set_clip_rect_intersected(ui->renderer, frame->content, saved);
    uint32_t colour = ui_colour(ui, colour_caption);
    draw_text(ui, ui->renderer, text.prompt, static_cast<float>(pane.x + 24), static_cast<float>(pane.y + 28), colour,
              Font_Size::Translation_Text, wrap);
    int32_t prompt_height = text_height_for_size(ui, text.prompt, Font_Size::Translation_Text, wrap);
    int32_t privacy_height = text_height_for_size(ui, text.privacy, Font_Size::Small, wrap);
    int32_t top = pane.y + prompt_height + 40;
    if (top + privacy_height <= pane.y + pane.height - 48)
        draw_text(ui, ui->renderer, text.privacy, static_cast<float>(pane.x + 24), static_cast<float>(top), colour,
                  Font_Size::Small, wrap);
    restore_clip_rect(ui->renderer, saved);
}

// =====================================================================================================
// draw_result_pane
// =====================================================================================================

std::string result_pane_language_line(UI_State* ui, const Audio_Generation_View* audio) {
    const Document& document = ui->app->document;
    Language_Line_Inputs inputs;
    inputs.input_source = document.input_source;
    inputs.detected_language = document.detected_language;
    inputs.confidence = document.detection_confidence;
    inputs.has_confidence = document.detected || document.detection_confidence != 0;
    // The audio generation's readiness, on the Reader preceded by the view's own status (its failure).
    std::string readiness;
    if (audio) {
        readiness = audio_readiness_label(*audio);
        if (ui->page == UI_Page::Reader) inputs.audio_status = audio->error_message;
    }
    inputs.readiness_label = readiness;
    const Language_Names& given = ui->views->result_pane.language_names;
    Language_Names names = given.name_for_code ? given : language_table_names();
    return result_language_line(inputs, names);
}

static void draw_language_line(UI_State* ui, Rect pane) {
    std::string line = result_pane_language_line(ui, ui->views->speech.pane_view);
    Rect room = language_line_rect(pane);
    std::string_view shown = ellipsized_text(ui, line, Font_Size::Small, room.width);
    float x = static_cast<float>(room.x), y = static_cast<float>(room.y);
    draw_text(ui, ui->renderer, shown, x, y, ui_colour(ui, colour_caption), Font_Size::Small, 0);
    if (shown.size() != line.size() || shown != line) {
        Rect hot{room.x, room.y, text_width_for_size(ui, shown, Font_Size::Small), 24};
        if (pointer_reaches(ui, hot)) set_tooltip(ui, line, hot);
    }
}

static bool document_is_stale(UI_State* ui, bool history) {
    UI_View_State* views = ui->views;
    const Document& document = ui->app->document;
    if (document.text.empty()) return false;
    Translation_Stale_Inputs inputs;
    if (history) {
        const std::string* source = ui->input_values[static_cast<size_t>(Input_Field::History_Source)];
        if (!source) return false;
        inputs.page = Freshness_Page::History_Editor;
        inputs.editor_text = *source;
        inputs.memo = &views->history_translation_freshness;
    } else {
        inputs.page = Freshness_Page::Reader;
        inputs.editor_text = views->reader.reader_text;
        inputs.has_remembered_source = views->reader.translated_document_id != 0;
        inputs.remembered_document_id = views->reader.translated_document_id;
        inputs.remembered_source = views->reader.translated_source_text;
        inputs.memo = &views->reader.translation_freshness;
    }
    return translation_is_stale(inputs, document);
}

static void draw_pane_frame(UI_State* ui, Rect pane, bool history) {
    App* app = ui->app;
    UI_View_State* views = ui->views;
    Result_Pane_State& state = views->result_pane;
    Result_Pane_Page* page = page_result_pane(ui);
    Pane_Frame frame;
    frame.pane = pane;
    frame.content = result_content_rect(pane);
    frame.history = history;
    state.hovered = Hovered_Match{};
    state.anchor_visible = false;
    state.overlay = Result_Pane_Overlay{};
    page->spoken_row = Rect{};

    // 1. The text-size stepper takes its own presses; a zoom change re-marks the matches and ends a drag.
    if (text_area_corner_button_hit(ui, pane, Text_Zoom_Kind::Translation)) {
        invalidate_reader_matches(ui);
        page->scroll.dragging = false;
    }
    page->pane = clip_in_force(ui, pane);
    fill_outlined_rect(ui->renderer, pane,
                       Rect{pane.x + 1, pane.y + 1, std::max(pane.width - 2, 1), std::max(pane.height - 2, 1)},
                       ui_colour(ui, colour_border), ui_colour(ui, colour_background));
    draw_text_size_controls(ui, pane, true, -1);
    views->areas.reader_document = &app->document;
    // The audio generation view the source text is drawn with: the part without audio yet is dimmed.
    Audio_Generation_View* audio_view = current_audio_generation_view(ui);
    if (audio_view) prepare_audio_readiness(ui, audio_view);
    views->speech.pane_view = audio_view;

    // 2-3. A translation streaming in for this page is drawn instead of the document.
    Saved_Clip saved = save_clip_rect(ui->renderer);
    if (preview_belongs_here(ui, history)) {
        draw_preview(ui, pane, frame.content, history);
        restore_clip_rect(ui->renderer, saved);
        return;
    }
    state.preview.drawn = false;

    // 5. A new document on the Reader starts at the top.
    const Document& document = app->document;
    if (!history && document.id != state.shown_document_id) {
        state.shown_document_id = document.id;
        page->scroll.offset = 0;
        page->scroll.dragging = false;
        invalidate_reader_matches(ui);
    }
    // 6. The saved-vocabulary matches.
    ensure_reader_cache(ui);

    // 7. Anything to show? Besides a translation or a locally segmented text, on the Reader the source text while it
    // is read aloud or has audio being generated, so that the spoken word can be seen before any translation.
    bool translated = std::any_of(document.units.begin(), document.units.end(),
                                  [](const Translation_Unit& unit) { return has_visible_text(unit.translation); });
    bool hidden = app->settings.hide_original_text;
    bool local = segmented_only(ui, history);
    const Audio_Playback& playback = views->speech.playback;
    bool speaking = (playback.playing && !playback.highlight.timings.empty()) || audio_view;
    bool rows = translated || (local && !hidden) || (!history && !local && !hidden && speaking && !document.units.empty());
    frame.over_popup = views->reader.popup.open &&
                       rect_contains_point(views->areas.reader_definition, ui->mouse_x, ui->mouse_y);
    if (!rows) {
        draw_empty_state(ui, &frame);
        restore_clip_rect(ui->renderer, saved);
        return;
    }

    // 8. The stale marker; 9. the language line.
    if (document_is_stale(ui, history))
        fill_rect(ui->renderer, Rect{pane.x, pane.y, 3, pane.height}, ui_colour(ui, colour_stale));
    draw_language_line(ui, pane);

    // 10. Rows, or the whole text.
    if (document.units.empty()) {
        clear_result_layout(page_result_layout(ui));
        remember_document_view(ui, &frame, nullptr);
    } else if (hidden || document.segmentation != Text_Segmentation::Whole_Text) {
        draw_rows(ui, &frame);
    } else {
        draw_whole(ui, &frame);
    }
    // 11.
    restore_clip_rect(ui->renderer, saved);
}

void draw_result_pane(UI_State* ui, Rect pane, bool history) {
    if (!ui->app || !ui->views || !ui->renderer) return;
    // 11. The audio-generation view made current for this draw is the one before it again afterwards.
    const Audio_Generation_View* previous = ui->views->speech.pane_view;
    draw_pane_frame(ui, pane, history);
    ui->views->speech.pane_view = previous;
}
