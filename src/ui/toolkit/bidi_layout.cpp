// Layout of a paragraph that holds both writing directions. SDL_ttf shapes a text object in one direction
// and lays a mixed line out as one run of its first script's direction, so "هذا نص. The word" would show
// its Latin words mirrored. Such a paragraph is cut here: GNU FriBidi gives the embedding level of every
// character (the paragraph's direction from its first strong character), lines are broken by measured width
// at white space, and each visual line's runs of one level become pieces of their own, shaped in their own
// direction and placed left to right in the line's visual order (rules L1 and L2 of the bidirectional
// algorithm). Paragraphs of one direction never come here and keep one object per piece.
//
// SDL_ttf stands every glyph on its own font's ascent below the object's top, so glyphs from a fallback font
// with a taller ascent (the Arabic one stands 6 px lower than the main font at 20 points) sit below the glyphs
// of the main font. On a row of several runs that shows as runs on different baselines, and inside one run
// the main font's punctuation and digits stand above its letters. A run is therefore cut further, between
// grapheme clusters, wherever the ascent its glyphs stand on changes (white space takes the ascent of the
// glyphs around it), and each piece is drawn shifted by the difference, so all glyphs of a row stand on the
// main font's baseline. SDL_ttf shapes the glyphs of each fallback font apart from the others anyway, so the
// cut changes no shaping. Every piece keeps its white space visible: the pieces are parts of one visual line,
// and a trimmed space at a right-to-left run's logical end would move its glyphs over the space they leave.
//
// Invariants: the pieces cover [start, end) in text order without gap; the runs of one visual line are
// contiguous in the text, the first of them in text order opens the row and the rest continue it; a line
// break never falls inside a grapheme cluster.
#include "ui/toolkit/toolkit.h"

#include <fribidi.h>
#include <utf8proc.h>

#include <algorithm>

#include "domain/base/utf8.h"

namespace {

bool strong_ltr(FriBidiCharType type) { return type == FRIBIDI_TYPE_LTR; }
bool strong_rtl(FriBidiCharType type) { return type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL; }

// The code points of a text with the byte offset of each (and one past the end).
struct Decoded {
    std::vector<FriBidiChar> points;
    std::vector<int64_t> offsets;  // points.size() + 1 entries
};

Decoded decode(std::string_view text) {
    Decoded out;
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, at, &cp);
        out.points.push_back(static_cast<FriBidiChar>(cp));
        out.offsets.push_back(static_cast<int64_t>(at));
        at += std::max<size_t>(length, 1);
    }
    out.offsets.push_back(static_cast<int64_t>(text.size()));
    return out;
}

bool break_space(char c) { return c == ' ' || c == '\t'; }

// The end of the first grapheme cluster of text[from, end).
int64_t first_cluster_end(std::string_view text, int64_t from, int64_t end) {
    utf8proc_int32_t state = 0;
    size_t at = static_cast<size_t>(from);
    char32_t cp = 0;
    at += std::max<size_t>(utf8_decode(text, at, &cp), 1);
    auto previous = static_cast<utf8proc_int32_t>(cp);
    while (at < static_cast<size_t>(end)) {
        size_t length = std::max<size_t>(utf8_decode(text, at, &cp), 1);
        if (utf8proc_grapheme_break_stateful(previous, static_cast<utf8proc_int32_t>(cp), &state)) break;
        previous = static_cast<utf8proc_int32_t>(cp);
        at += length;
    }
    return std::min<int64_t>(static_cast<int64_t>(at), end);
}

// The ascent (in pixels below the object's top, less the object's own start offset) that SDL_ttf stands the
// glyph of `cp` on in a text object of `font`: the ascent of whichever font of its fallback chain draws it.
// Found by drawing the glyph alone, as SDL_ttf names no glyph's font: its first inked row lies its height
// above its baseline. -1 for a glyph without ink (white space) or one that cannot be drawn.
int32_t glyph_ascent(TTF_TextEngine* engine, TTF_Font* font, char32_t cp) {
    int maxy = 0;
    if (!engine || !TTF_GetGlyphMetrics(font, static_cast<Uint32>(cp), nullptr, nullptr, nullptr, &maxy, nullptr))
        return -1;
    std::string one;
    utf8_append(one, cp);
    TTF_Text* text = TTF_CreateText(engine, font, one.data(), one.size());
    int w = 0, h = 0;
    TTF_SubString sub{};
    int32_t ascent = -1;
    if (text && TTF_GetTextSize(text, &w, &h) && w > 0 && h > 0 && TTF_GetTextSubString(text, 0, &sub)) {
        if (SDL_Surface* surface = SDL_CreateSurface(w, h, SDL_PIXELFORMAT_ARGB8888)) {
            SDL_FillSurfaceRect(surface, nullptr, 0);
            if (TTF_SetTextColor(text, 255, 255, 255, 255) && TTF_DrawSurfaceText(text, 0, 0, surface)) {
                for (int y = 0; y < h && ascent < 0; y++) {
                    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(surface->pixels) +
                                                                        static_cast<size_t>(y) * surface->pitch);
                    for (int x = 0; x < w; x++) {
                        if (row[x] >> 24) {
                            ascent = y + maxy - sub.rect.y;
                            break;
                        }
                    }
                }
            }
            SDL_DestroySurface(surface);
        }
    }
    if (text) TTF_DestroyText(text);
    return ascent;
}

// Where the visual line that starts at `from` ends: after the last white space that fits (spaces at the end
// of a line hang past the wrap width, as SDL_ttf lets them), else at the last whole cluster that fits, and at
// least one cluster.
int64_t line_break(TTF_Font* font, std::string_view text, int64_t from, int64_t end, int32_t wrap_width) {
    if (wrap_width <= 0) return end;
    int measured = 0;
    size_t fitting = 0;
    if (!TTF_MeasureString(font, text.data() + from, static_cast<size_t>(end - from), wrap_width, &measured, &fitting))
        return end;
    int64_t fit = from + static_cast<int64_t>(fitting);
    if (fit >= end) return end;
    if (break_space(text[static_cast<size_t>(fit)])) {
        while (fit < end && break_space(text[static_cast<size_t>(fit)])) fit++;
        return fit;
    }
    for (int64_t at = fit; at > from; at--) {
        if (break_space(text[static_cast<size_t>(at - 1)])) return at;
    }
    // One word longer than the line: cut it at a cluster boundary.
    int64_t cut = from;
    while (cut < end) {
        int64_t next = first_cluster_end(text, cut, end);
        if (next > fit && cut > from) break;
        cut = next;
    }
    return std::max(cut, first_cluster_end(text, from, end));
}

struct Run {
    int64_t start = 0, end = 0;  // bytes in the flow's text
    FriBidiLevel level = 0;
    int32_t ascent = -1;         // the ascent its glyphs stand on (glyph_ascent); -1 while it holds none
};

}  // namespace

bool paragraph_is_mixed_direction(std::string_view paragraph) {
    if (std::all_of(paragraph.begin(), paragraph.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    bool ltr = false, rtl = false;
    for (size_t at = 0; at < paragraph.size();) {
        char32_t cp = 0;
        at += std::max<size_t>(utf8_decode(paragraph, at, &cp), 1);
        FriBidiCharType type = fribidi_get_bidi_type(static_cast<FriBidiChar>(cp));
        ltr = ltr || strong_ltr(type);
        rtl = rtl || strong_rtl(type);
        if (ltr && rtl) return true;
    }
    return false;
}

bool layout_mixed_direction_paragraph(Editor_Flow* flow, std::string_view text, int64_t start, int64_t end,
                                      std::vector<Flow_Line>* pieces, std::vector<TTF_Text*>* made) {
    // The line feed (and a carriage return before it) ends the paragraph; it joins the last piece in text
    // order and is never shaped.
    int64_t content_end = end;
    if (content_end > start && text[static_cast<size_t>(content_end - 1)] == '\n') content_end--;
    if (content_end > start && text[static_cast<size_t>(content_end - 1)] == '\r') content_end--;
    std::string_view content = text.substr(static_cast<size_t>(start), static_cast<size_t>(content_end - start));
    Decoded decoded = decode(content);
    auto count = static_cast<FriBidiStrIndex>(decoded.points.size());
    std::vector<FriBidiCharType> types(decoded.points.size());
    std::vector<FriBidiBracketType> brackets(decoded.points.size());
    std::vector<FriBidiLevel> levels(decoded.points.size());
    fribidi_get_bidi_types(decoded.points.data(), count, types.data());
    fribidi_get_bracket_types(decoded.points.data(), count, types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (count > 0 && !fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), count, &direction, levels.data()))
        return false;
    FriBidiLevel base = FRIBIDI_DIR_TO_LEVEL(direction);
    // Byte offset (from start) → index of its code point.
    auto point_at = [&](int64_t offset) {
        return static_cast<size_t>(std::lower_bound(decoded.offsets.begin(), decoded.offsets.end(), offset) -
                                   decoded.offsets.begin());
    };

    // The ascent each code point's glyph stands on; -1 for white space and for every code point after the
    // first of its grapheme cluster, so that no cut falls inside a cluster.
    std::vector<int32_t> ascents(decoded.points.size(), -1);
    {
        TTF_TextEngine* probe = TTF_CreateSurfaceTextEngine();
        std::vector<std::pair<FriBidiChar, int32_t>> known;
        utf8proc_int32_t state = 0;
        for (size_t i = 0; i < decoded.points.size(); i++) {
            FriBidiChar cp = decoded.points[i];
            bool starts_cluster = i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(decoded.points[i - 1]),
                                                                              static_cast<utf8proc_int32_t>(cp), &state);
            if (!starts_cluster || FRIBIDI_IS_SPACE(types[i])) continue;
            auto found = std::find_if(known.begin(), known.end(), [&](const auto& entry) { return entry.first == cp; });
            if (found == known.end()) {
                known.emplace_back(cp, glyph_ascent(probe, flow->font, static_cast<char32_t>(cp)));
                found = known.end() - 1;
            }
            ascents[i] = found->second;
        }
        if (probe) TTF_DestroySurfaceTextEngine(probe);
    }
    const int32_t row_ascent = TTF_GetFontAscent(flow->font);

    size_t first_piece = pieces->size();
    int64_t line_start = start;
    do {
        int64_t line_end = line_break(flow->font, text, line_start, content_end, flow->wrap_width);
        size_t from = point_at(line_start - start), to = point_at(line_end - start);
        // Rule L1: white space and isolate or embedding marks before a tab and at the line's end take the
        // paragraph's level.
        std::vector<FriBidiLevel> line_levels(levels.begin() + static_cast<std::ptrdiff_t>(from),
                                              levels.begin() + static_cast<std::ptrdiff_t>(to));
        bool trailing = true;
        for (size_t i = to; i-- > from;) {
            FriBidiCharType type = types[i];
            if (type == FRIBIDI_TYPE_SS) {
                line_levels[i - from] = base;
                trailing = true;
            } else if (trailing && FRIBIDI_IS_EXPLICIT_OR_BN_OR_WS(type)) {
                line_levels[i - from] = base;
            } else {
                trailing = false;
            }
        }
        // Runs of one level, cut where the ascent of their glyphs changes (each cut part is a run of its own
        // level, so rule L2 below orders the parts of a right-to-left run right to left).
        std::vector<Run> runs;
        for (size_t i = from; i < to; i++) {
            FriBidiLevel level = line_levels[i - from];
            int32_t ascent = ascents[i];
            int64_t byte = start + decoded.offsets[i];
            if (runs.empty() || runs.back().level != level ||
                (ascent >= 0 && runs.back().ascent >= 0 && runs.back().ascent != ascent)) {
                runs.push_back(Run{byte, byte, level, -1});
            }
            if (ascent >= 0) runs.back().ascent = ascent;
            runs.back().end = start + decoded.offsets[i + 1];
        }
        // Rule L2: from the highest level down to the lowest odd one, reverse every stretch of runs at that
        // level or above.
        std::vector<size_t> order(runs.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        FriBidiLevel highest = 0, lowest_odd = 255;
        for (const Run& run : runs) {
            highest = std::max(highest, run.level);
            if (run.level % 2) lowest_odd = std::min(lowest_odd, run.level);
        }
        for (int level = highest; level >= lowest_odd && level > 0; level--) {
            for (size_t i = 0; i < order.size();) {
                if (runs[order[i]].level < level) {
                    i++;
                    continue;
                }
                size_t j = i;
                while (j < order.size() && runs[order[j]].level >= level) j++;
                std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j));
                i = j;
            }
        }
        std::vector<Flow_Line> line_pieces(runs.size());
        for (size_t i = 0; i < runs.size(); i++) {
            const Run& run = runs[i];
            TTF_Text* object = TTF_CreateText(flow->engine, flow->font, text.data() + run.start,
                                              static_cast<size_t>(run.end - run.start));
            if (!object) return false;
            made->push_back(object);
            int w = 0, h = 0;
            TTF_SubString first{};
            if (!TTF_SetTextDirection(object, run.level % 2 ? TTF_DIRECTION_RTL : TTF_DIRECTION_LTR) ||
                !TTF_SetTextWrapWhitespaceVisible(object, true) || !TTF_GetTextSize(object, &w, &h) ||
                !TTF_GetTextSubString(object, 0, &first))
                return false;
            line_pieces[i] = Flow_Line{object, run.start, run.end - run.start, 0, 1, h, w};
            line_pieces[i].bidi = true;
            if (run.ascent >= 0) line_pieces[i].baseline_shift = row_ascent - (first.rect.y + run.ascent);
            line_pieces[i].continues_row = i > 0;
        }
        int32_t x = 0;
        for (size_t index : order) {
            line_pieces[index].x = x;
            x += line_pieces[index].width;
        }
        pieces->insert(pieces->end(), line_pieces.begin(), line_pieces.end());
        line_start = line_end;
    } while (line_start < content_end);
    if (pieces->size() > first_piece) pieces->back().length = end - pieces->back().start;
    return true;
}
