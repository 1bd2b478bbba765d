// What the audio generation views tell their pages: the view rebuilt from its stored generation row after a
// restart or a change of text, the readiness text, whether a view still belongs to the text on screen, which
// part of each segment already has audio, the source text drawn with the part that has none yet dimmed, and
// the layout of the Vocabulary pronunciation audio section.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "domain/unicode_properties.h"
#include "storage/speech_cache.h"
#include "ui/reader/reader.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

static Speech_View_State* speech_of(UI_State* ui) { return &ui->views->speech; }

static std::string router_identity(const App* app) {
    return app ? speech_provider_identity(Speech_Provider{}, app->speech) : std::string();
}

// =====================================================================================================
// Restore
// =====================================================================================================

void restore_audio_generation_view(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                                   std::string_view language, int64_t document_generation,
                                   Speech_Request_Kind request_kind, Saved_Audio_Owner owner, int64_t item_id,
                                   std::string_view saved_audio_key) {
    App* app = ui->app;
    if (!app || text.empty() || language.empty() || !app->repository || !app->repository->db) return;
    // A view that already holds this text, language and current voice is kept, with whatever parts
    // it has in memory.
    if (view->text == text && view->language == language && audio_view_voice_current(ui, *view)) return;
    std::string identity = router_identity(app);
    std::string voice = selected_speech_voice(app, language);
    std::string key, job_identity;
    chunked_speech_request_key(text, language, identity, voice, request_kind, owner, item_id, 0, &key, &job_identity);
    // The key covers text, language, provider identity, voice and owner, so an equal key means
    // that this row was already looked up.
    if (key == view->request_key) return;
    free_audio_generation_view(view);
    // The key is stored before the load, and it stays even if the row is missing or refused below.
    // The next call with the same input then returns above without asking the database again.
    view->request_key = key;
    Speech_Generation row;
    if (!load_speech_generation(app->repository, key, &row)) return;
    if (row.discarded || row.total_chunks == 0) return;
    // A complete row is of no use for plain playback, nor when its audio is the one already saved.
    // A complete preview that differs from the saved audio is still restored.
    if (row.complete && (request_kind == Speech_Request_Kind::Playback || row.audio_key == saved_audio_key)) return;
    view->text = std::string(text);
    view->language = std::string(language);
    view->voice_id = std::move(voice);
    view->identity = std::move(identity);
    view->document_generation = document_generation;
    view->progress.ready_chunks = row.ready_chunks;
    view->progress.total_chunks = row.total_chunks;
    view->progress.ready_utf8 = row.ready_utf8;
    // No job is running for a restored view, so it counts as finished but not complete. With 3 of
    // 8 chunks the label then reads "3/8 chunks ready" and offers Generate remaining.
    view->progress.finished = true;
    view->progress.complete = false;
    // These cuts copy at most 64 and 36 characters; a shorter string is taken whole.
    view->progress.request_key = key.substr(0, 64);
    view->progress.generation_id = row.generation_id.substr(0, 36);
}

// =====================================================================================================
// Labels and matching
// =====================================================================================================

std::string audio_readiness_label(const Audio_Generation_View& view) {
    const Speech_Job_Progress& progress = view.progress;
    // Without a known total there is no count to show: either the job ended with nothing, or it
    // has not yet said how many chunks there will be.
    if (progress.total_chunks == 0) return progress.finished ? "Audio is not available." : "Preparing audio chunks…";
    char text[160];
    // Two numbers of up to 20 characters and the longest ending fit well into the 160 bytes. While
    // the job runs, 3 of 8 gives "Audio: 3/8 chunks ready…"; a complete one has no ending.
    std::snprintf(text, sizeof text, "Audio: %lld/%lld chunks ready%s", static_cast<long long>(progress.ready_chunks),
                  static_cast<long long>(progress.total_chunks),
                  progress.complete ? "" : progress.finished ? ". Choose Generate remaining to continue." : "…");
    return text;
}

bool segment_audio_partial(UI_State* ui, int64_t segment_index) {
    const Audio_Generation_View* view = speech_of(ui)->pane_view;
    if (!view || segment_index < 0 || segment_index >= int64_t(view->readiness.size())) return false;
    const Segment_Readiness& range = view->readiness[size_t(segment_index)];
    // A segment with no audio at all counts as partial too, since its ready_end equals its start.
    // A segment that the view does not cover is not present and gives false.
    return range.present && range.ready_end < range.end;
}

bool audio_generation_view_matches(UI_State* ui, Audio_Generation_View* view, std::string_view text,
                                   std::string_view language) {
    refresh_audio_generation_view(ui, view);
    if (view->text != text || view->language != language || !audio_view_voice_current(ui, *view)) return false;
    if (view->progress.ready_chunks <= 0) return false;
    Speech_Controller* controller = speech_of(ui)->controller;
    // Without parts in memory the audio has to be fetched by the speech worker, and
    // speech_controller_submit_ready refuses that while the controller is busy. Parts already in
    // memory can be played regardless.
    if (view->parts.empty() && controller && controller->started) return !controller->busy;
    return true;
}

static bool is_selection_only(const Audio_Generation_View& view) { return view.selection.start < view.selection.end; }

// =====================================================================================================
// Readiness per segment
// =====================================================================================================

void prepare_audio_readiness(UI_State* ui, Audio_Generation_View* view) {
    App* app = ui->app;
    if (!app || !view) return;
    const Document& document = app->document;
    // The result is kept until another document is shown or more text has audio. A change of
    // anything else takes effect only once readiness_prepared is false.
    if (view->readiness_prepared && view->readiness_document == document.id &&
        view->readiness_ready_utf8 == view->progress.ready_utf8) {
        return;
    }
    view->pieces.clear();
    view->readiness.clear();
    // Words are put into Word_Timing entries that carry text offsets but no times, so the mapping
    // used for the spoken highlight can also place them in the document.
    for (const Span& span : reader_word_spans(view->text)) {
        Word_Timing piece;
        piece.text_start = span.start;
        piece.text_end = span.end;
        view->pieces.push_back(piece);
    }
    speech_map_words_to_sentences(view->pieces, document, view->text, view->selection, true);
    view->readiness.assign(document.units.size(), Segment_Readiness{});
    for (const Word_Timing& piece : view->pieces) {
        if (!piece.mapped || piece.unit_index < 0 || piece.unit_index >= int64_t(view->readiness.size())) continue;
        Segment_Readiness& entry = view->readiness[size_t(piece.unit_index)];
        // The first mapped word opens the range of its unit with nothing ready yet. Later words
        // move the end on, which relies on pieces coming in text order.
        if (!entry.present) {
            entry.start = entry.ready_end = piece.document_start;
            entry.present = true;
        }
        entry.end = piece.document_end;
        // A word counts only when its audio is ready to its last byte: with ready_utf8 at 52, a
        // word ending at 52 is ready and one ending at 60 is not.
        if (view->progress.ready_utf8 >= piece.text_end) entry.ready_end = piece.document_end;
    }
    // For a whole text the range is widened to the full unit, so spaces and marks outside the
    // words are drawn with it. A selection keeps its exact range.
    if (!is_selection_only(*view)) {
        for (size_t s = 0; s < view->readiness.size(); s++) {
            Segment_Readiness& entry = view->readiness[s];
            if (!entry.present) continue;
            int64_t length = int64_t(document.units[s].source_text.size());
            // This must be decided before entry.end is overwritten. In a unit of 50 bytes with
            // words from 2 to 48, ready_end 48 becomes 50, while a ready_end of 20 stays 20.
            bool all = entry.ready_end == entry.end;
            entry.start = 0;
            entry.end = length;
            if (all) entry.ready_end = length;
        }
    }
    view->readiness_prepared = true;
    view->readiness_document = document.id;
    view->readiness_ready_utf8 = view->progress.ready_utf8;
}

// =====================================================================================================
// Drawing a segment's source text
// =====================================================================================================

void visible_audio_rects(TTF_Text* object, float x, float y, float scale, int64_t start, int64_t end, Rect visible,
                         std::vector<Rect>* out) {
    out->clear();
    if (!object || end <= start) return;
    int count = 0;
    // SDL_ttf takes a start and a length in bytes, and returns the array and its entries as one
    // allocation, which the single SDL_free below releases.
    TTF_SubString** boxes = TTF_GetTextSubStringsForRange(object, int(start), int(end - start), &count);
    if (!boxes) return;
    for (int i = 0; i < count; i++) {
        const TTF_SubString& sub = *boxes[i];
        if (sub.rect.w <= 0 || sub.rect.h <= 0) continue;
        Rect box = intersect_rects(scaled_text_rect(sub.rect, x, y, scale), visible);
        if (box.width > 0 && box.height > 0) out->push_back(box);
    }
    SDL_free(boxes);
}

// Draws the parts of a rendering whose origin is (x, y) that lie inside `rects`, with a colour modulation
// (0xAABBGGRR); the modulation is reset afterwards.
void draw_tiled_texture_in_audio_rects(SDL_Renderer* renderer, const Text_Texture& texture, float x, float y,
                                       std::span<const Rect> rects, uint32_t modulation) {
    float scale = texture.scale > 0 ? texture.scale : 1;
    if (scale != 1) {
        // The origin is moved to a whole device pixel so that the texture is not resampled between
        // pixels: at scale 1.5, 10.3 becomes 15.45, is rounded to 15 and gives 10.
        x = std::round(x * scale) / scale;
        y = std::round(y * scale) / scale;
    }
    auto draw = [&](SDL_Texture* part, float px, float py, float pw, float ph) {
        if (!part) return;
        SDL_SetTextureColorMod(part, modulation & 0xff, (modulation >> 8) & 0xff, (modulation >> 16) & 0xff);
        SDL_SetTextureAlphaMod(part, modulation >> 24);
        // Each rectangle is cut to this part, so a rectangle that spans several tiles is drawn
        // piece by piece.
        for (const Rect& r : rects) {
            // The rectangle in the part's pixels.
            float left = std::max((float(r.x) - x) * scale, px), top = std::max((float(r.y) - y) * scale, py);
            float right = std::min((float(r.x + r.width) - x) * scale, px + pw);
            float bottom = std::min((float(r.y + r.height) - y) * scale, py + ph);
            if (right <= left || bottom <= top) continue;
            // The source counts from the part's own corner in pixels, the target in interface
            // units. At scale 2 with x at 100, a rectangle at 110 of width 20 gives source 20 to
            // 60 and lands on 110 to 130 again.
            SDL_FRect source{left - px, top - py, right - left, bottom - top};
            SDL_FRect target{x + left / scale, y + top / scale, (right - left) / scale, (bottom - top) / scale};
            SDL_RenderTexture(renderer, part, &source, &target);
        }
        // The texture may be a cached one that is drawn again elsewhere, so the modulation must
        // not stay on it.
        SDL_SetTextureColorMod(part, 255, 255, 255);
        SDL_SetTextureAlphaMod(part, 255);
    };
    // The size of a single texture is in interface units and is scaled here; tiles already hold
    // pixel values.
    if (texture.texture) draw(texture.texture, 0, 0, texture.width * scale, texture.height * scale);
    for (const Text_Tile& tile : texture.tiles) {
        draw(tile.texture, float(tile.x), float(tile.y), float(tile.width), float(tile.height));
    }
}

// Per channel (text + 2 x secondary) x 21846 / 65536, with the text colour's alpha.
static uint32_t dimmed_colour(uint32_t text, uint32_t secondary) {
    uint32_t out = text & 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t t = (text >> shift) & 0xff, s = (secondary >> shift) & 0xff;
        // 21846 / 65536 is a third, rounded up slightly so that white stays white: 765 x 21846 /
        // 65536 gives 255, where 21845 would give 254. Text 0 and secondary 150 give 100.
        out |= (((t + 2 * s) * 21846 / 65536) & 0xff) << shift;
    }
    return out;
}

// The modulation that turns a rendering in `drawn` into `wanted` (channels above the drawn one stay at 255).
static uint32_t modulation_for(uint32_t drawn, uint32_t wanted) {
    uint32_t out = 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t d = (drawn >> shift) & 0xff, w = (wanted >> shift) & 0xff;
        // SDL multiplies a channel by modulation / 255, so it can darken but not brighten. Drawn
        // 200 and wanted 100 give 127. A drawn 0 stays 0 under any factor, so 255 is used, which
        // also avoids dividing by zero.
        out |= (d == 0 ? 255 : std::min<uint32_t>(255, w * 255 / d)) << shift;
    }
    return out;
}

// Draws one block from a single rendering in the text colour and darkens the bytes without audio
// through modulation. The block is split by bytes into a stretch before, the one still without
// audio, and one after; SDL_ttf tells which rectangles each covers.
void draw_audio_source_text(UI_State* ui, const Laid_Out_Block& block, TTF_Text* object, float scale, float x,
                            float y, int32_t width, int32_t height, int64_t segment_index) {
    uint32_t text_colour = ui_colour(ui, 15);
    const Audio_Generation_View* view = speech_of(ui)->pane_view;
    Segment_Readiness range;
    // If the block is the view's whole text, ready_utf8 applies directly: 500 bytes with 320 ready
    // are dimmed from 320 on. Otherwise the range that prepare_audio_readiness built for the
    // segment is used.
    if (view && block.text == view->text) {
        auto length = int64_t(block.text.size());
        range = {0, length, std::min(length, view->progress.ready_utf8), true};
    } else if (view && segment_index >= 0 && segment_index < int64_t(view->readiness.size())) {
        range = view->readiness[size_t(segment_index)];
    }
    Rect visible{int32_t(x), int32_t(y), width, std::max(height, 1)};
    Saved_Clip clip = save_clip_rect(ui->renderer);
    if (clip.enabled) visible = intersect_rects(visible, clip.rect);
    if (visible.width <= 0 || visible.height <= 0) return;
    // With nothing to dim, or no text object to measure by, the block is drawn in the ordinary
    // way.
    if (!range.present || !object || range.ready_end >= range.end) {
        draw_result_block(ui, block, x, y, width, text_colour, false, nullptr, 255);
        return;
    }
    // The bytes inside the visible rectangle: from the character at its top-left to the one at its bottom-right.
    int64_t first = 0, last = int64_t(block.text.size());
    TTF_SubString corner;
    // The visible corner is turned into the text object's pixels. If the lookup fails, first stays
    // at 0 and the range is merely larger than needed.
    if (TTF_GetTextSubStringForPoint(object, int((visible.x - x) * scale), int((visible.y - y) * scale), &corner))
        first = std::clamp<int64_t>(corner.offset, 0, last);
    if (TTF_GetTextSubStringForPoint(object, int((visible.x + visible.width - x) * scale),
                                     int((visible.y + visible.height - y) * scale), &corner))
        last = std::clamp<int64_t>(int64_t(corner.offset) + corner.length, first, last);
    // The order first <= r1 <= r2 <= last holds after both clamps. With bytes 100 to 400 visible
    // and a range of 0 to 500 ready up to 250, r1 is 250 and r2 is 400, so nothing follows the
    // dimmed stretch.
    int64_t r1 = std::clamp(std::max(range.ready_end, range.start), first, last);
    int64_t r2 = std::clamp(std::max(range.end, r1), r1, last);
    uint32_t dim = dimmed_colour(text_colour, ui_colour(ui, 16));

    Document_Result rendering = result_block_texture(ui, block, width, text_colour, false, x, y, nullptr);
    Text_Texture* texture = rendering.get();
    if (texture) {
        // The origin is cut to whole numbers here, so a pixel is added on each side to keep the
        // edges of the glyphs.
        Rect whole{int32_t(x) - 1, int32_t(y) - 1, int32_t(texture->width) + 2, int32_t(texture->height) + 2};
        Rect all[1] = {intersect_rects(whole, visible)};
        // If all visible bytes lack audio, the whole area is dimmed in one draw, without measuring
        // any text.
        if (first >= std::max(range.ready_end, range.start) && r2 >= last) {
            draw_tiled_texture_in_audio_rects(ui->renderer, *texture, x, y, all, modulation_for(text_colour, dim));
        } else if (r1 >= r2) {
            draw_tiled_texture_in_audio_rects(ui->renderer, *texture, x, y, all, 0xffffffffu);
        } else {
            std::vector<Rect> before, middle, after;
            visible_audio_rects(object, x, y, scale, first, r1, visible, &before);
            visible_audio_rects(object, x, y, scale, r1, r2, visible, &middle);
            visible_audio_rects(object, x, y, scale, r2, last, visible, &after);
            // A stretch can have bytes but no visible boxes. If that holds for both outer
            // stretches, the whole area is dimmed at once, as above.
            if (before.empty() && after.empty() && !middle.empty()) {
                draw_tiled_texture_in_audio_rects(ui->renderer, *texture, x, y, all, modulation_for(text_colour, dim));
            } else if (middle.empty()) {
                if (!before.empty() || !after.empty())
                    draw_tiled_texture_in_audio_rects(ui->renderer, *texture, x, y, all, 0xffffffffu);
            } else {
                draw_tiled_texture_in_audio_rects(ui->renderer, *texture, x, y, before, 0xffffffffu);
                draw_tiled_texture_in_audio_rects(ui->renderer, *texture, x, y, middle, modulation_for(text_colour, dim));
                draw_tiled_texture_in_audio_rects(ui->renderer, *texture, x, y, after, 0xffffffffu);
            }
        }
    }
    // A cached rendering belongs to the cache; one made just for this call must be destroyed here.
    if (!rendering.cached) destroy_text_texture(&rendering.owned);
}

// =====================================================================================================
// The Vocabulary pronunciation audio section
// =====================================================================================================

Audio_Toolbar_Layout audio_generation_toolbar_layout(UI_State* ui, int32_t x, int32_t y, int32_t width,
                                                     std::string_view status_text) {
    Audio_Toolbar_Layout layout;
    int32_t inner = std::max(width - 24, 1);
    int32_t status_height = std::max(text_height_for_size(ui, status_text, Font_Size::Small, inner), 20);
    // Each row lists all the labels its button can show. Measuring the widest keeps the buttons
    // from moving when a label changes, say from Play current to Stop current.
    static constexpr std::string_view labels[5][4] = {
        {"Generate audio", "Regenerate audio", "Generate remaining", "Generating…"},
        {"Play current", "Stop current"},
        {"Play updated", "Stop updated"},
        {"Update audio"},
        {"Discard"},
    };
    int32_t widths[5];
    int32_t sum = 0;
    for (int i = 0; i < 5; i++) {
        int32_t widest = 0;
        for (std::string_view label : labels[i]) {
            if (!label.empty()) widest = std::max(widest, text_width_for_size(ui, label, Font_Size::Small));
        }
        widths[i] = std::max(widest + 48, 40);
        sum += widths[i];
    }
    // The 32 are the four gaps of 8 between five buttons. If they do not fit on one line, every
    // button shrinks to 40, which makes 232 in all.
    layout.compact = sum + 32 > inner;
    if (layout.compact) std::fill(std::begin(widths), std::end(widths), 40);
    layout.title = Rect{x + 12, y + 12, inner, 26};
    layout.status = Rect{x + 12, y + 38, inner, status_height};
    int32_t bx = x + 12, by = y + 38 + status_height + 10;
    Rect* buttons[5] = {&layout.generate, &layout.current, &layout.updated, &layout.update, &layout.discard};
    for (int i = 0; i < 5; i++) {
        // A button that would pass the right edge starts a new row 48 lower, its height of 40 plus
        // a gap of 8. With inner at 216, four compact buttons fit and the fifth wraps. The first
        // button is exempt, so no empty row can arise.
        if (i > 0 && bx + widths[i] > x + 12 + inner) {
            bx = x + 12;
            by += 48;
        }
        *buttons[i] = Rect{bx, by, widths[i], 40};
        bx += widths[i] + 8;
    }
    // Everything from here on is placed from by, the top of the last button row, so wrapped rows
    // push it down.
    layout.include_audio = Rect{x + 12, by + 48, inner, 32};
    std::string_view hint = "Uses your configured speech provider. Only Update audio saves the new preview.";
    int32_t hint_height = std::max(text_height_for_size(ui, hint, Font_Size::Small, inner), 20);
    layout.hint = Rect{x + 12, by + 88, inner, hint_height};
    // The height is measured from y to 12 below the hint, so it includes wrapped rows and a hint
    // of several lines.
    layout.height = layout.hint.y + hint_height + 12 - y;
    return layout;
}
