// The result layout: the rows of source text and translation of a result pane, wrapped and measured with
// SDL_ttf text objects of one surface text engine per layout, kept from frame to frame and updated in place.
//
// A frame where nothing changed costs next to nothing: with an unchanged non-zero revision the layout is
// returned untouched; otherwise a block whose text, font and width are unchanged keeps its text objects (a
// byte comparison decides) and the position pass runs only when a height, the arrangement or the row count
// changed. While a translation streams in, each changed unit re-measures one block and adds its height change
// to a Fenwick tree; readers add the tree's prefix sums to the stored row positions until the next full update
// folds them in.
#include "ui/reader/reader.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/document_translation.h"
#include "ui/reader/segment_menu.h"
#include "ui/views.h"

// =====================================================================================================
// Clearing
// =====================================================================================================

static void destroy_block_objects(Result_Block* block) {
    // Both pointers name the same text object when no separate scaled one was made, so the
    // comparison keeps that object from being destroyed twice.
    if (block->scaled_text_object && block->scaled_text_object != block->text_object)
        TTF_DestroyText(block->scaled_text_object);
    if (block->text_object) TTF_DestroyText(block->text_object);
    block->text_object = nullptr;
    block->scaled_text_object = nullptr;
    if (block->preview_flows) {
        clear_editor_layout(block->preview_flows.get());
        block->preview_flows.reset();
    }
    if (block->bidi_flows) {
        clear_editor_layout(block->bidi_flows.get());
        block->bidi_flows.reset();
    }
}

// The flows of a block that holds right-to-left text; its height becomes theirs. Without them (SDL_ttf failed) the block
// keeps its objects alone.
static void measure_bidi_flows(const Result_Layout* layout, Result_Block* block, int32_t width) {
    // The flows are built in a local owner and moved into the block only at the end, so a failed
    // flow leaves the block's height and objects as measure_block set them.
    auto flows = std::make_unique<Editor_Layout>();
    if (!update_editor_flow(&flows->flow, layout->font, block->text, width, 1, true, false)) return;
    int32_t height = flows->flow.height;
    if (layout->scaled_font) {
        float scale = layout->display_scale > 0 ? layout->display_scale : 1;
        // The wrap width in device pixels, cut down so that it never exceeds the logical width:
        // 301 px at scale 1.25 is 376.25, which becomes 376.
        auto device_width = static_cast<int32_t>(std::trunc(static_cast<float>(width) * scale));
        if (!update_editor_flow(&flows->scaled_flow, layout->scaled_font, block->text, device_width, scale, true, false)) {
            clear_editor_layout(flows.get());
            return;
        }
        // The scaled height goes back to logical pixels rounded up, and the taller of the two
        // layouts wins. With 40 logical and 53 device pixels at scale 1.25, 42.4 becomes 43 and
        // the block is 43 px high.
        height = std::max(height, static_cast<int32_t>(std::ceil(static_cast<float>(flows->scaled_flow.height) / scale)));
    }
    block->height = height;
    block->bidi_flows = std::move(flows);
}

// Objects and flows are released first, because the assignment of an empty block below overwrites
// the pointers to them. Text, word spans and the segmenter memo go with it.
void clear_result_block(Result_Block* block) {
    destroy_block_objects(block);
    *block = Result_Block{};
}

// Every block gives up its text objects before the engine is destroyed, since SDL_ttf requires the
// texts of an engine to be gone before the engine itself. The layout is then as new, and the next
// ensure_result_layout creates another engine.
void clear_result_layout(Result_Layout* layout) {
    for (Result_Row& row : layout->rows) {
        clear_result_block(&row.source);
        clear_result_block(&row.translation);
    }
    if (layout->engine) TTF_DestroySurfaceTextEngine(layout->engine);
    *layout = Result_Layout{};
}

// Both pages own a layout with its own engine, so both are cleared, whichever page is showing.
void release_result_layouts(UI_State* ui) {
    if (!ui->views) return;
    clear_result_layout(&ui->views->result_pane.reader_layout);
    clear_result_layout(&ui->views->result_pane.history_layout);
}

// =====================================================================================================
// Arrangement and widths
// =====================================================================================================

Result_Arrangement result_arrangement(const Settings& settings, const Document& document, bool* stacked) {
    bool above = false;
    Result_Arrangement arrangement;
    // The order of the tests matters: hiding the original overrides both layout settings, and
    // whole-text segmentation is tested before the segmented layout setting, which therefore
    // counts only for segmented documents.
    if (settings.hide_original_text) {
        arrangement = Result_Arrangement::Translation_Only;
    } else if (document.segmentation == Text_Segmentation::Whole_Text) {
        arrangement = Result_Arrangement::Whole;
        above = settings.whole_text_source_position == Whole_Text_Source_Position::Above;
    } else if (settings.segmented_text_layout == Segmented_Text_Layout::Left) {
        arrangement = Result_Arrangement::Aligned;
    } else if (settings.segmented_text_layout == Segmented_Text_Layout::Above) {
        arrangement = Result_Arrangement::Separate;
        above = true;
    } else {
        arrangement = Result_Arrangement::Interleaved;
    }
    // Stacked is true only for Separate and for Whole with the source above; the caller may pass
    // null when it does not need it.
    if (stacked) *stacked = above;
    return arrangement;
}

// Text widths have to agree with the text boxes of card_geometry: 28 is the 14 px inset on both
// sides and 12 the space between two cards. For a content width of 401 side by side, 389 is split
// into 194 and 195, giving text widths of 166 and 167; stacked, both are 373.
Result_Widths result_column_widths(Result_Arrangement arrangement, bool stacked, int32_t content_width) {
    Result_Widths widths;
    int32_t w = content_width;
    if (arrangement == Result_Arrangement::Interleaved || arrangement == Result_Arrangement::Translation_Only) {
        widths.source = widths.translation = w;
    } else if (arrangement == Result_Arrangement::Separate || (arrangement == Result_Arrangement::Whole && stacked)) {
        widths.source = widths.translation = w - 28;
    } else {
        int32_t left = (w - 12) / 2;
        int32_t right = (w - 12) - left;
        widths.source = left - 28;
        widths.translation = right - 28;
    }
    // A narrow pane can make the subtractions zero or negative, so a width never falls below 1.
    if (widths.source < 2) widths.source = 1;
    if (widths.translation < 2) widths.translation = 1;
    return widths;
}

// =====================================================================================================
// Blocks
// =====================================================================================================

Wrapped_Text measure_wrapped_text(TTF_Font* font, std::string_view text, int32_t width, TTF_TextEngine* engine) {
    // An empty result, with height 0 and no object, stands for a missing font, empty text and a
    // failure alike. Otherwise the caller owns the returned object and has to destroy it.
    if (!font || text.empty()) return {};
    TTF_Text* object = create_wrapped_text(font, text, width, engine, false);
    int w = 0, h = 0;
    if (!object) return {};
    if (!TTF_GetTextSize(object, &w, &h)) {
        TTF_DestroyText(object);
        return {};
    }
    return Wrapped_Text{h, object};
}

// The block must hold no text objects on entry, as the pointers are overwritten;
// refresh_result_block destroys the old ones first. The logical object comes first and serves as
// the scaled one too, until a separate scaled object has been measured.
static void measure_block(const Result_Layout* layout, Result_Block* block, int32_t width) {
    Wrapped_Text logical = measure_wrapped_text(layout->font, block->text, width, layout->engine);
    block->text_object = logical.object;
    block->scaled_text_object = logical.object;
    block->height = logical.height;
    if (logical.object && paragraph_holds_right_to_left(block->text)) measure_bidi_flows(layout, block, width);
    // Flows made just above were already measured at both scales and set the height, so no scaled
    // object is needed beside them.
    if (!layout->scaled_font || !logical.object || block->bidi_flows) return;
    float scale = layout->display_scale > 0 ? layout->display_scale : 1;
    auto device_width = static_cast<int32_t>(std::trunc(static_cast<float>(width) * scale));
    Wrapped_Text scaled = measure_wrapped_text(layout->scaled_font, block->text, device_width, layout->engine);
    // When the scaled layout fails, the block goes on with the logical object in both places and
    // the logical height.
    if (!scaled.object) return;
    block->scaled_text_object = scaled.object;
    block->height = std::max(block->height, static_cast<int32_t>(std::ceil(static_cast<float>(scaled.height) / scale)));
}

// Decides whether a block can be kept. Only the text is compared here; the block does not know the
// width or font it was measured with, so the caller must pass force when either has changed.
void refresh_result_block(Result_Layout* layout, Result_Block* block, std::string_view text, int32_t width, bool force) {
    if (block->preview_flows) clear_result_block(block);
    if (text.empty()) {
        // A block that is already empty is left alone, so rows without text cost nothing on
        // repeated calls.
        if (!block->text.empty() || block->text_object) clear_result_block(block);
        return;
    }
    if (text == block->text) {
        // Missing objects, for instance after a failed measurement, lead to another attempt even
        // without force.
        if (!force && block->text_object && block->scaled_text_object) return;
        // The text is the same but its wrapping may not be: objects, height and first line are
        // dropped, while the word spans and the segmenter memo, which are reset only with a new
        // text, stay.
        destroy_block_objects(block);
        block->height = 0;
        block->first_line = Rect{};
        block->first_line_ready = false;
    } else {
        clear_result_block(block);
        block->text.assign(text);
    }
    measure_block(layout, block, width);
}

// Whether `text` equals the translations of `units` joined with one line feed between neighbours.
static bool equals_joined_translations(std::string_view text, std::span<const Translation_Unit> units) {
    // Compares piece by piece without building the joined string. For units "ab" and "c" only
    // "ab\nc" matches; with no units only an empty text does.
    size_t at = 0;
    for (size_t i = 0; i < units.size(); i++) {
        if (i > 0) {
            // The size test comes before the index, since the text may end where a line feed is
            // expected.
            if (at >= text.size() || text[at] != '\n') return false;
            at++;
        }
        const std::string& part = units[i].translation;
        // The position never passes the end of the text here, because each earlier part matched in
        // full, so substr cannot throw. A text that is too short yields a shorter piece and fails
        // the comparison.
        if (text.substr(at, part.size()) != part) return false;
        at += part.size();
    }
    // Text left over after the last unit means a difference.
    return at == text.size();
}

// The whole-text preview of a long streamed translation: laid out as an editor flow, which takes a growing
// text in steps instead of laying it out again from the start. False when a flow cannot be laid out.
static bool refresh_preview_flows(Result_Layout* layout, Result_Block* block, std::string_view text, int32_t width) {
    // Only the first call switches the block from text objects to flows. Later calls find the same
    // Editor_Layout and update it, which is what lets a growing text continue from the previous
    // step.
    if (!block->preview_flows) {
        clear_result_block(block);
        block->preview_flows = std::make_unique<Editor_Layout>();
    }
    Editor_Layout* flows = block->preview_flows.get();
    if (!update_editor_flow(&flows->flow, layout->font, text, width, 1, true, false)) return false;
    int32_t height = flows->flow.height;
    if (layout->scaled_font) {
        float scale = layout->display_scale > 0 ? layout->display_scale : 1;
        auto device_width = static_cast<int32_t>(std::trunc(static_cast<float>(width) * scale));
        if (!update_editor_flow(&flows->scaled_flow, layout->scaled_font, text, device_width, scale, true, false))
            return false;
        height = std::max(height, static_cast<int32_t>(std::ceil(static_cast<float>(flows->scaled_flow.height) / scale)));
    } else {
        // Without a scaled font, a scaled flow left from an earlier frame no longer belongs to
        // this text.
        clear_editor_flow(&flows->scaled_flow);
    }
    // Word data depends on the text alone and survives a change of width; the first line below is
    // reset on every call, because wrapping can move it.
    if (block->text != text) {
        block->text.assign(text);
        block->word_spans.clear();
        block->word_spans_ready = false;
        block->segmenter_memo = Word_Segmenter_Memo{};
    }
    block->height = height;
    block->first_line_ready = false;
    return true;
}

// =====================================================================================================
// Fenwick tree of streamed height changes
// =====================================================================================================

static void fenwick_add(std::vector<int32_t>& tree, size_t position, int32_t delta) {
    // The expression i & (~i + 1) is the lowest set bit of i. Positions count from 1, and position
    // 0 must not be passed, as the step would be 0 and the loop would not end. In a tree for 8
    // rows, a change at position 3 goes into entries 3, 4 and 8. An empty tree is left as it is.
    for (size_t i = position; i < tree.size(); i += i & (~i + 1)) tree[i] += delta;
}

// The summed height change of the first rows_above rows. For 6 it adds entries 6 and 4, which
// cover rows 5 to 6 and 1 to 4 counted from 1. A row's own change sits one position further on, so
// it moves the rows below but not the row itself. An empty tree gives 0.
int32_t result_height_prefix(std::span<const int32_t> tree, size_t rows_above) {
    int32_t sum = 0;
    if (tree.empty()) return 0;
    // A count beyond the tree is cut to its last entry, which gives the sum of all changes.
    for (size_t i = std::min(rows_above, tree.size() - 1); i > 0; i -= i & (~i + 1)) sum += tree[i];
    return sum;
}

// =====================================================================================================
// ensure_result_layout
// =====================================================================================================

static bool adds_to_source_column(Result_Arrangement arrangement) {
    // In these two arrangements both sides share one vertical run, so a taller translation also
    // pushes the source rows down. In the others the columns run independently.
    return arrangement == Result_Arrangement::Interleaved || arrangement == Result_Arrangement::Aligned;
}

// The streamed changes since the last call: one block re-measured per changed unit, heights into the tree.
static void apply_streamed_changes(Result_Layout* layout, const Document& document, const Result_Changes& changes) {
    bool aligned = layout->arrangement == Result_Arrangement::Aligned;
    // The list of changed units grows while a preview streams, and applied_changes is how far this
    // layout has read it. A unit listed twice is harmless: the second time its text is unchanged
    // and the difference is 0.
    for (size_t k = static_cast<size_t>(std::max<int64_t>(layout->applied_changes, 0)); k < changes.changed_units.size(); k++) {
        int64_t unit = changes.changed_units[k];
        // Indices that fit either the rows or the document's units but not both are skipped as
        // well.
        if (unit < 0 || unit >= static_cast<int64_t>(layout->rows.size()) ||
            unit >= static_cast<int64_t>(document.units.size()))
            continue;
        Result_Row& row = layout->rows[static_cast<size_t>(unit)];
        int32_t old_extent = row.translation_extent;
        refresh_result_block(layout, &row.translation, document.units[static_cast<size_t>(unit)].translation,
                             layout->translation_width, false);
        int32_t new_extent = row.translation.height;
        row.translation_extent = new_extent;
        // An aligned row is as tall as its taller side, so only growth past the source counts.
        // With a source of 60, a translation going from 40 to 50 changes nothing, and one going
        // from 50 to 80 adds 20.
        if (aligned) {
            old_extent = std::max(old_extent, row.source.height);
            new_extent = std::max(new_extent, row.source.height);
        }
        int32_t delta = new_extent - old_extent;
        if (delta == 0) continue;
        layout->translation_height += delta;
        if (adds_to_source_column(layout->arrangement)) layout->source_height += delta;
        // The stored row positions are now out of date by the sums in the tree. The flag tells
        // readers to add them and makes the next full update run the position pass.
        layout->heights_changed = true;
        // Zero marks the card rectangles as outdated, so result_pane_geometry computes them again
        // from the new totals.
        layout->geometry_width = 0;
        // The tree counts from 1, hence the unit index plus one.
        fenwick_add(layout->height_deltas, static_cast<size_t>(unit) + 1, delta);
    }
    layout->applied_changes = static_cast<int64_t>(changes.changed_units.size());
}

// Assigns each row its position on both sides, s running down the source column and t down the
// translation column, and ends with the two total heights. It uses the arrangement, source heights
// and translation extents stored in the layout, so these must be up to date before the call.
static void position_pass(Result_Layout* layout) {
    int32_t gap = layout->arrangement == Result_Arrangement::Interleaved ||
                          layout->arrangement == Result_Arrangement::Translation_Only
                      ? 22
                      : 16;
    int32_t s = 0, t = 0;
    for (size_t i = 0; i < layout->rows.size(); i++) {
        Result_Row& row = layout->rows[i];
        // The gap goes before every row but the first, so the totals carry no gap at the end.
        if (i > 0) {
            s += gap;
            t += gap;
        }
        row.source_y = s;
        row.translation_y = t;
        switch (layout->arrangement) {
        case Result_Arrangement::Interleaved:
            // The translation follows its source by 8 px. With a source of 20 and a translation of
            // 30 in the first row, the translation starts at 28, the row ends at 58 and the next
            // one starts at 80.
            row.translation_y = s + row.source.height + 8;
            s = t = row.translation_y + row.translation_extent;
            break;
        case Result_Arrangement::Aligned:
            // Both sides continue below the taller one, so source and translation of the next row
            // start at the same height.
            s = t = s + std::max(row.source.height, row.translation_extent);
            break;
        default:
            s += row.source.height;
            t += row.translation_extent;
            break;
        }
    }
    // Card sizes depend on the totals, so they are marked outdated only when a total really
    // differs.
    if (s != layout->source_height || t != layout->translation_height) layout->geometry_width = 0;
    layout->source_height = s;
    layout->translation_height = t;
}

Result_Layout* page_result_layout(UI_State* ui) {
    Result_Pane_State& pane = ui->views->result_pane;
    return ui->page == UI_Page::History ? &pane.history_layout : &pane.reader_layout;
}

// The height of the inline edit panel at a translation width: its text as the panel's text area lays it out,
// with room for padding, kept between 80 and 240 px, and 40 px for the buttons below.
static int32_t translation_edit_extent(UI_State* ui, int32_t translation_width) {
    const std::string& text = ui->views->reader.segment_menu.edit_text;
    Editor_Layout* editor = persistent_editor_layout(ui, Input_Field::Translation_Edit);
    int32_t height = 0;
    if (editor)
        height = layout_editor_text(ui, editor, Font_Size::Translation_Text, text, std::max(translation_width - 28, 1),
                                    true, false)
                     .height;
    // A text height of 90 gives 110 and, with the buttons, 150. An empty text or a missing editor
    // ends at the lower bound, 120 in all, and a long text at 280.
    return std::clamp(height + 20, 80, 240) + 40;
}

Result_Layout* ensure_result_layout(UI_State* ui, Result_Arrangement arrangement, int32_t source_width,
                                    int32_t translation_width, const Document* document, int64_t revision,
                                    const Result_Changes* changes) {
    // 1. The page's layout, its fonts and the row count.
    Result_Layout* layout = page_result_layout(ui);
    // A document passed in, such as a streamed preview, is told apart from the application's own:
    // it has no row being edited, and a long whole text in it may use preview flows.
    bool explicit_document = document != nullptr;
    if (!document) {
        if (!ui->app) return nullptr;
        document = &ui->app->document;
    }
    float scale = ui->ui_scale > 0 ? ui->ui_scale : 1;
    TTF_Font* font = content_font(ui, Text_Zoom_Kind::Translation, false);
    TTF_Font* scaled_font = scale != 1 ? content_font(ui, Text_Zoom_Kind::Translation, true) : nullptr;
    // SDL_ttf raises a font's generation when properties such as its size change, which comparing
    // the font pointers alone would miss.
    uint32_t generation = font ? TTF_GetFontGeneration(font) : 0;
    uint32_t scaled_generation = scaled_font ? TTF_GetFontGeneration(scaled_font) : 0;
    size_t n = document->units.size();
    // Whole shows all units as a single row.
    if (arrangement == Result_Arrangement::Whole && n > 0) n = 1;
    float stored_scale = layout->display_scale > 0 ? layout->display_scale : 1;
    bool same_fonts = layout->font == font && layout->scaled_font == scaled_font &&
                      layout->font_generation == generation && layout->scaled_font_generation == scaled_generation &&
                      stored_scale == scale;

    // 2. Fast path: an unchanged revision, or the streamed changes alone.
    if (arrangement == layout->arrangement && n == layout->rows.size() && revision != 0 && layout->engine &&
        same_fonts && source_width == layout->source_width && translation_width == layout->translation_width) {
        // A revision of 0 never gets here, so callers that pass 0, as the document's own drawing
        // does, go through the full update and rely on the per-block checks.
        if (revision == layout->revision) return layout;
        // The list of changes can be applied only on top of a layout that already holds the last
        // full preview. A layout at revision 5 takes the changes when that preview was revision 4;
        // if it was revision 6, everything is updated. An empty tree also leads to the full
        // update.
        if (changes && !layout->height_deltas.empty() && changes->full_preview_revision >= 1 &&
            changes->full_preview_revision <= layout->revision) {
            apply_streamed_changes(layout, *document, *changes);
            layout->revision = revision;
            return layout;
        }
    }

    // 3-4. Full update; the tree of a streamed preview starts again.
    bool positions = arrangement != layout->arrangement || n != layout->rows.size();
    // The tree's sums vanish here, so the position pass must run if any were pending; the flag is
    // read for that before it is reset.
    layout->height_deltas.clear();
    if (layout->heights_changed) positions = true;
    layout->heights_changed = false;
    // All changes listed so far count as applied, because the row loop below reads the current
    // text of every unit.
    layout->applied_changes = changes ? static_cast<int64_t>(changes->changed_units.size()) : 0;
    if (changes && changes->full_preview_revision != 0 && document->segmentation != Text_Segmentation::Whole_Text)
        layout->height_deltas.assign(n + 1, 0);

    // 5. Rows beyond n go.
    for (size_t i = n; i < layout->rows.size(); i++) {
        // Surplus rows are cleared while they still exist, as their text objects have to be
        // destroyed by hand before the vector shrinks.
        clear_result_block(&layout->rows[i].source);
        clear_result_block(&layout->rows[i].translation);
    }
    layout->rows.resize(n);

    // 6. What must be measured again.
    bool force_all = !same_fonts || !layout->engine;
    // refresh_result_block compares text only, so changed widths, fonts or a missing engine reach
    // it through these flags. Each side has its own, so a change of one width leaves the other
    // side's blocks in place.
    bool force_source = force_all || source_width != layout->source_width;
    bool force_translation = force_all || translation_width != layout->translation_width;
    // measure_block takes fonts, scale and engine from the layout, so they are stored before any
    // row is refreshed, and after the comparisons above have used the old values.
    layout->font = font;
    layout->scaled_font = scaled_font;
    layout->font_generation = generation;
    layout->scaled_font_generation = scaled_generation;
    layout->display_scale = scale;
    if (!layout->engine) layout->engine = TTF_CreateSurfaceTextEngine();

    // 7. Nothing to lay out.
    if (n == 0) {
        layout->revision = revision;
        layout->arrangement = arrangement;
        layout->source_width = source_width;
        layout->translation_width = translation_width;
        if (positions) {
            layout->source_height = 0;
            layout->translation_height = 0;
            layout->geometry_width = 0;
        }
        return layout;
    }

    // 8. Every row; the row being edited takes the height of its edit panel.
    int64_t edited = explicit_document ? -1 : translation_edit_row(ui, *document);
    std::span<const Translation_Unit> units = document->units;
    for (size_t i = 0; i < n; i++) {
        Result_Row& row = layout->rows[i];
        const Translation_Unit& unit = units[i];
        // Translation_Only passes an empty source, which makes refresh_result_block release source
        // objects left from another arrangement.
        std::string_view source = arrangement == Result_Arrangement::Translation_Only ? std::string_view()
                                  : arrangement == Result_Arrangement::Whole         ? std::string_view(document->text)
                                                                                     : std::string_view(unit.source_text);
        // Declared outside the branch because the translation view may point into it until the row
        // has been refreshed.
        std::string joined;
        std::string_view translation = unit.translation;
        if (arrangement == Result_Arrangement::Whole) {
            if (equals_joined_translations(row.translation.text, units)) {
                translation = row.translation.text;
            } else {
                joined = join_translations(units);
                translation = joined;
            }
        }
        // Both old heights are read before the refresh overwrites them, to tell whether rows have
        // to move.
        int32_t old_source_height = row.source.height;
        int32_t old_extent = row.translation_extent;
        refresh_result_block(layout, &row.source, source, source_width, force_source);
        bool flowed = false;
        // Only a passed document with a single whole-text unit of 257 bytes or more uses flows;
        // 256 bytes still become text objects. If the flows fail, the block is emptied and takes
        // the ordinary path below.
        if (explicit_document && document->segmentation == Text_Segmentation::Whole_Text && units.size() == 1 &&
            translation.size() >= 257) {
            flowed = refresh_preview_flows(layout, &row.translation, translation, translation_width);
            if (!flowed) clear_result_block(&row.translation);
        }
        if (!flowed) refresh_result_block(layout, &row.translation, translation, translation_width, force_translation);
        int32_t extent = row.translation.height;
        // Only the extent grows to the panel's height; the block keeps its own, so closing the
        // panel changes the extent back and moves the rows again.
        if (int64_t(i) == edited) extent = translation_edit_extent(ui, translation_width);
        if (row.source.height != old_source_height || extent != old_extent) positions = true;
        row.translation_extent = extent;
    }

    // 9. Positions.
    layout->revision = revision;
    // The arrangement and widths are stored only now because the checks above compared against the
    // previous ones; position_pass reads the new arrangement.
    layout->arrangement = arrangement;
    layout->source_width = source_width;
    layout->translation_width = translation_width;
    if (positions) position_pass(layout);
    return layout;
}

// =====================================================================================================
// Visible rows
// =====================================================================================================

static int32_t row_top(const Result_Row& row, bool translation_side, std::span<const int32_t> deltas, size_t index) {
    return (translation_side ? row.translation_y : row.source_y) + result_height_prefix(deltas, index);
}

static int32_t row_height(const Result_Row& row, bool translation_side) {
    // At least 1 px, so that an empty row still has a bottom below its top.
    return std::max(translation_side ? row.translation_extent : row.source.height, 1);
}

Row_Range visible_result_rows(std::span<const Result_Row> rows, bool translation_side, float origin_y, Rect viewport,
                              std::span<const int32_t> height_deltas) {
    // Returns the half-open range of rows touching the viewport. Both searches depend on tops and
    // bottoms growing with the index. With rows of 20 px at 0, 36 and 72 and a viewport from 25 to
    // 55, row 0 ends too early and row 2 starts too late, which leaves the range 1 to 2.
    if (viewport.width <= 0 || viewport.height <= 0 || rows.empty()) return {};
    auto top_of = [&](size_t k) { return origin_y + static_cast<float>(row_top(rows[k], translation_side, height_deltas, k)); };
    float top_edge = static_cast<float>(viewport.y);
    float bottom_edge = static_cast<float>(viewport.y + viewport.height);
    size_t low = 0, high = rows.size();
    while (low < high) {  // the first row whose bottom lies below the viewport's top edge
        size_t mid = low + (high - low) / 2;
        // A row whose bottom only touches the top edge is left out.
        if (top_of(mid) + static_cast<float>(row_height(rows[mid], translation_side)) > top_edge) high = mid;
        else low = mid + 1;
    }
    size_t first = low;
    // The second search starts from the first visible row, so the end never comes before the
    // start; when all rows lie above the viewport both equal the row count.
    high = rows.size();
    while (low < high) {  // the first row at or after it whose top is at or below the bottom edge
        size_t mid = low + (high - low) / 2;
        if (top_of(mid) >= bottom_edge) high = mid;
        else low = mid + 1;
    }
    return Row_Range{static_cast<int64_t>(first), static_cast<int64_t>(low)};
}

// =====================================================================================================
// Geometry
// =====================================================================================================

static void card_geometry(Result_Layout* layout, int32_t content_width, bool stacked) {
    int32_t c = content_width;
    int32_t source_total = std::max(layout->source_height, 0);
    int32_t translation_total = std::max(layout->translation_height, 0);
    // The 54 px are 40 above the text and 14 below it: a total of 100 gives a card of 154 with the
    // text from 40 to 140.
    int32_t source_card_height = std::max(source_total + 54, 72);
    int32_t translation_card_height = std::max(translation_total + 54, 72);
    if (stacked) {
        int32_t w = std::max(c, 1);
        layout->source_card = Rect{0, 0, w, source_card_height};
        layout->translation_card = Rect{0, source_card_height + 12, w, translation_card_height};
        layout->content_height = source_card_height + 12 + translation_card_height;
    } else {
        // Below 15 px the width is fixed at 2, so each card still gets 1 px. At 401, d is 389: the
        // cards are 194 and 195 wide, the second starts at 206 and ends at 401.
        int32_t d = c < 15 ? 2 : c - 12;
        int32_t height = std::max(source_card_height, translation_card_height);
        layout->source_card = Rect{0, 0, d / 2, height};
        layout->translation_card = Rect{d / 2 + 12, 0, d - d / 2, height};
        layout->content_height = height;
    }
    auto text_box = [](Rect card, int32_t total) {
        return Rect{card.x + 14, card.y + 40, std::max(card.width - 28, 1), std::max(total, 1)};
    };
    layout->source_text_box = text_box(layout->source_card, source_total);
    layout->translation_text_box = text_box(layout->translation_card, translation_total);
    // Records what the rectangles were computed for; result_pane_geometry reuses them until the
    // width or stacking differs or a height change sets the width to 0.
    layout->geometry_width = content_width;
    layout->geometry_stacked = stacked;
}

Result_Pane_Page* page_result_pane(UI_State* ui) {
    Result_Pane_State& pane = ui->views->result_pane;
    return ui->page == UI_Page::History ? &pane.history_page : &pane.reader_page;
}

Result_Pane_Geometry result_pane_geometry(UI_State* ui, Result_Layout* layout, Rect pane, Rect content, bool stacked,
                                          const Result_Spoken* spoken, bool auto_scroll) {
    Result_Pane_Geometry g;
    bool cards = layout->arrangement == Result_Arrangement::Aligned ||
                 layout->arrangement == Result_Arrangement::Separate || layout->arrangement == Result_Arrangement::Whole;
    g.cards = cards;
    if (cards) {
        if (layout->geometry_width != content.width || layout->geometry_stacked != stacked || layout->geometry_width == 0)
            card_geometry(layout, content.width, stacked);
        g.source_card = layout->source_card;
        g.translation_card = layout->translation_card;
        g.source_box = layout->source_text_box;
        g.translation_box = layout->translation_text_box;
        g.content_height = layout->content_height;
    } else {
        int32_t c = std::max(content.width, 1);
        g.source_box = Rect{0, 0, c, std::max(layout->source_height, 1)};
        g.translation_box = Rect{0, 0, c, std::max(layout->translation_height, 1)};
        // Interleaved rows end both columns at the same total, and Translation_Only shows just
        // this side, so the translation total is the full height in both cases.
        g.content_height = layout->translation_height;
    }

    Result_Pane_Page* page = page_result_pane(ui);
    (void)spoken;
    (void)auto_scroll;  // following the spoken word comes with playback

    // An edit panel that has just opened is scrolled into view once, with 4 px to spare.
    Segment_Target& edit = ui->views->reader.segment_menu;
    int64_t edited = ui->app ? translation_edit_row(ui, ui->app->document) : -1;
    // The request stays set until the edited row exists in the layout, and is cleared after one
    // adjustment so that the user can scroll away afterwards.
    if (edit.scroll_into_view && edited >= 0 && size_t(edited) < layout->rows.size()) {
        const Result_Row& row = layout->rows[size_t(edited)];
        float top = float(g.translation_box.y + row.translation_y);
        // A panel taller than the view counts as 8 px less than the view, which leaves 4 px at
        // both ends.
        float extent = float(std::max(std::min(row.translation_extent, content.height - 8), 1));
        float& offset = page->scroll.offset;
        if (top - offset < 4) offset = std::max(top - 4, 0.0f);
        else if (top + extent - offset > float(content.height) - 4) offset = top + extent - float(content.height) + 4;
        // With a view of 400, an offset of 0 and a panel of 160 starting at 500, the offset became
        // 264, which puts the panel's bottom at 396.
        edit.scroll_into_view = false;
    }

    // The scroll bar: 7 px wide, 16 px in from the right edge, from 16 px below the top, pane height - 64 tall.
    g.track = Rect{pane.x + pane.width - 16, pane.y + 16, 7, std::max(pane.height - 64, 0)};
    g.scroll = scrollbar_layout(ui, g.track, static_cast<float>(content.height), static_cast<float>(g.content_height),
                                &page->scroll.offset, &page->scroll.dragging, &page->scroll.grab);
    // An empty track is stored when there is nothing to scroll.
    page->scroll.track = g.scroll.largest > 0 ? g.track : Rect{};
    page->largest = g.scroll.largest;
    // Read only after scrollbar_layout, which is given a pointer to the offset.
    g.offset = page->scroll.offset;

    // Screen positions: the content origin moved up by the offset.
    float top = static_cast<float>(content.y) - g.offset;
    // The scrolled origin is rounded once for both cards, so their distance stays exact at
    // fractional offsets; the text origins below keep the fraction.
    auto to_screen = [&](Rect r) {
        return Rect{content.x + r.x, static_cast<int32_t>(std::lround(top)) + r.y, r.width, r.height};
    };
    g.source_card = to_screen(g.source_card);
    g.translation_card = to_screen(g.translation_card);
    g.source_x = static_cast<float>(content.x + g.source_box.x);
    g.source_y = top + static_cast<float>(g.source_box.y);
    g.translation_x = static_cast<float>(content.x + g.translation_box.x);
    g.translation_y = top + static_cast<float>(g.translation_box.y);
    g.source_width = g.source_box.width;
    g.translation_width = g.translation_box.width;
    return g;
}
