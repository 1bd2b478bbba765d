// Layout of a paragraph that holds right-to-left text. SDL_ttf shapes a text object in one direction, guessed
// from its first script, so a Hebrew or Arabic paragraph would come out as one right-to-left run: its numbers
// reversed ("250" drawn as "052") and its Latin words mirrored. Every paragraph that holds a right-to-left
// character is cut here instead: GNU FriBidi gives the embedding level of every character (the paragraph's
// direction from its first strong character), lines are broken by measured width at white space, and each
// visual line's runs of one level become pieces of their own, shaped in their own direction and placed left
// to right in the line's visual order (rules L1 and L2 of the bidirectional algorithm). Paragraphs without a
// right-to-left character never come here and keep one object per piece, and pay nothing for the analysis.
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
// A row is as tall as its glyphs: a fallback font's marks and descenders (the dots under a final ي) may reach
// past the main font's line, so the row takes room above its main-font box and a height below its top that
// hold all of its ink, never less than the line skip. Carets, boxes and hits keep the main-font box at the
// row's y.
//
// What SDL_ttf is asked per glyph (which font of the chain draws it, and so the ascent it stands on, and how
// high its ink reaches) is kept with the font, so a glyph is probed once for the life of the font.
//
// Invariants: the pieces cover [start, end) in text order without gap; the runs of one visual line are
// contiguous in the text, the first of them in text order opens the row and the rest continue it; a line
// break never falls inside a grapheme cluster.
#include "ui/toolkit/toolkit.h"

#include <fribidi.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "domain/base/utf8.h"

namespace {

// ---- Characters ---------------------------------------------------------------------------------------

// Whether a code point makes its paragraph need the bidirectional algorithm: a right-to-left letter, any
// character of the Hebrew and Arabic blocks (SDL_ttf guesses a text's direction from its first script, so even
// Persian digits at a paragraph's start would be shaped right to left), an Arabic digit, or a right-to-left
// mark, embedding, override or isolate.
bool right_to_left_point(char32_t cp) {
    if ((cp >= 0x0590 && cp <= 0x08ff) || (cp >= 0xfb1d && cp <= 0xfdff) || (cp >= 0xfe70 && cp <= 0xfeff)) return true;
    FriBidiCharType type = fribidi_get_bidi_type(static_cast<FriBidiChar>(cp));
    return type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL || type == FRIBIDI_TYPE_AN ||
           type == FRIBIDI_TYPE_RLE || type == FRIBIDI_TYPE_RLO || type == FRIBIDI_TYPE_RLI;
}

// The code points of a text with the byte offset of each (and one past the end).
struct Decoded {
    std::vector<FriBidiChar> points;
    std::vector<int64_t> offsets;  // points.size() + 1 entries
};

Decoded decode(std::string_view text) {
    Decoded out;
    out.points.reserve(text.size());
    out.offsets.reserve(text.size() + 1);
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

// ---- What a font's fallback chain does with a glyph -----------------------------------------------------

struct Glyph_Facts {
    int32_t ascent = -1;  // the ascent SDL_ttf stands it on (its drawing font's); -1 without ink or when unknown
    int32_t above = 0;    // how far its ink reaches above the baseline
};

// Kept in the font's SDL properties, so that it goes with the font; emptied when the font's generation moves
// (a new size or style, fallbacks added or removed).
struct Glyph_Fact_Cache {
    uint32_t generation = 0;
    std::array<Glyph_Facts, 128> ascii{};  // looked up without hashing
    std::array<bool, 128> ascii_known{};
    std::unordered_map<char32_t, Glyph_Facts> facts;
};

constexpr const char* glyph_facts_property = "quenlith.glyph_facts";

void SDLCALL free_glyph_fact_cache(void*, void* value) { delete static_cast<Glyph_Fact_Cache*>(value); }

Glyph_Fact_Cache* glyph_fact_cache(TTF_Font* font) {
    SDL_PropertiesID properties = TTF_GetFontProperties(font);
    if (!properties) return nullptr;
    auto* cache = static_cast<Glyph_Fact_Cache*>(SDL_GetPointerProperty(properties, glyph_facts_property, nullptr));
    if (!cache) {
        cache = new Glyph_Fact_Cache{};
        // On failure SDL frees the cache through the cleanup.
        if (!SDL_SetPointerPropertyWithCleanup(properties, glyph_facts_property, cache, free_glyph_fact_cache, nullptr))
            return nullptr;
    }
    uint32_t generation = TTF_GetFontGeneration(font);
    if (cache->generation != generation) {
        cache->facts.clear();
        cache->ascii_known.fill(false);
        cache->generation = generation;
    }
    return cache;
}

// The ascent (in pixels below the object's top, less the object's own start offset) that SDL_ttf stands the
// glyph of `cp` on in a text object of `font`: the ascent of whichever font of its fallback chain draws it.
// Found by drawing the glyph alone, as SDL_ttf names no glyph's font: its first inked row lies its height
// above its baseline. -1 for a glyph without ink (white space) or one that cannot be drawn.
Glyph_Facts probe_glyph(TTF_TextEngine* engine, TTF_Font* font, char32_t cp) {
    Glyph_Facts facts;
    int maxy = 0;
    if (!engine || !TTF_GetGlyphMetrics(font, static_cast<Uint32>(cp), nullptr, nullptr, nullptr, &maxy, nullptr))
        return facts;
    facts.above = std::max(maxy, 0);
    std::string one;
    utf8_append(one, cp);
    TTF_Text* text = TTF_CreateText(engine, font, one.data(), one.size());
    int w = 0, h = 0;
    TTF_SubString sub{};
    if (text && TTF_GetTextSize(text, &w, &h) && w > 0 && h > 0 && TTF_GetTextSubString(text, 0, &sub)) {
        if (SDL_Surface* surface = SDL_CreateSurface(w, h, SDL_PIXELFORMAT_ARGB8888)) {
            SDL_FillSurfaceRect(surface, nullptr, 0);
            if (TTF_SetTextColor(text, 255, 255, 255, 255) && TTF_DrawSurfaceText(text, 0, 0, surface)) {
                for (int y = 0; y < h && facts.ascent < 0; y++) {
                    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(surface->pixels) +
                                                                        static_cast<size_t>(y) * surface->pitch);
                    for (int x = 0; x < w; x++) {
                        if (row[x] >> 24) {
                            facts.ascent = y + maxy - sub.rect.y;
                            break;
                        }
                    }
                }
            }
            SDL_DestroySurface(surface);
        }
    }
    if (text) TTF_DestroyText(text);
    return facts;
}

// The facts of every code point of a paragraph; the glyphs not yet known are probed with one engine.
class Glyph_Prober {
public:
    explicit Glyph_Prober(TTF_Font* font) : font_(font), cache_(glyph_fact_cache(font)) {}
    ~Glyph_Prober() {
        if (engine_) TTF_DestroySurfaceTextEngine(engine_);
    }
    Glyph_Prober(const Glyph_Prober&) = delete;
    Glyph_Prober& operator=(const Glyph_Prober&) = delete;

    Glyph_Facts facts(char32_t cp) {
        if (cache_ && cp < 128 && cache_->ascii_known[cp]) return cache_->ascii[cp];
        std::unordered_map<char32_t, Glyph_Facts>& known = cache_ ? cache_->facts : local_;
        auto found = known.find(cp);
        if (found != known.end()) return found->second;
        if (!engine_) engine_ = TTF_CreateSurfaceTextEngine();
        Glyph_Facts facts = probe_glyph(engine_, font_, cp);
        if (cache_ && cp < 128) {
            cache_->ascii[cp] = facts;
            cache_->ascii_known[cp] = true;
        } else {
            known.emplace(cp, facts);
        }
        return facts;
    }

private:
    TTF_Font* font_;
    Glyph_Fact_Cache* cache_;
    std::unordered_map<char32_t, Glyph_Facts> local_;  // when the font keeps no cache
    TTF_TextEngine* engine_ = nullptr;
};

// ---- Runs and lines ---------------------------------------------------------------------------------

// A run of one embedding level whose glyphs stand on one ascent, shaped once as a text object of its own.
struct Run {
    size_t from = 0, to = 0;  // code points of the paragraph
    FriBidiLevel level = 0;
    int32_t ascent = -1;      // the ascent its glyphs stand on (Glyph_Facts); -1 while it holds none
    size_t shaped = SIZE_MAX; // the paragraph's run it is part of (runs of a line)
};

// Owns the text objects made for a paragraph until a piece takes them; destroys the rest.
struct Owned_Objects {
    std::vector<TTF_Text*> objects;
    ~Owned_Objects() {
        for (TTF_Text* object : objects)
            if (object) TTF_DestroyText(object);
    }
};

// A text object for text[start, end) shaped in one direction, with its size; its width is its advances (SDL_ttf
// measures a right-to-left text to the ink of its rightmost glyph, which leaves out the advance of white space
// at its logical start, its visual right, so the run beside it would cover that space). None when SDL_ttf fails.
struct Shaped {
    TTF_Text* object = nullptr;
    int w = 0, h = 0;
    TTF_SubString first{};  // its first cluster in text order
};

Shaped shape_run(Editor_Flow* flow, std::string_view text, int64_t start, int64_t end, bool rtl) {
    Shaped out;
    TTF_Text* object = TTF_CreateText(nullptr, flow->font, text.data() + start, static_cast<size_t>(end - start));
    if (!object) return out;
    if (!TTF_SetTextDirection(object, rtl ? TTF_DIRECTION_RTL : TTF_DIRECTION_LTR) ||
        !TTF_SetTextWrapWhitespaceVisible(object, true) || !TTF_GetTextSize(object, &out.w, &out.h) ||
        !TTF_GetTextSubString(object, 0, &out.first)) {
        TTF_DestroyText(object);
        return out;
    }
    if (rtl) out.w = std::max(out.w, out.first.rect.x + out.first.rect.w);
    out.object = object;
    return out;
}

// Rule L2: the visual order (left to right) of a line's runs, from the highest level down to the lowest odd
// one reversing every stretch of runs at that level or above.
std::vector<size_t> visual_order(const std::vector<Run>& runs) {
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
    return order;
}

}  // namespace

bool paragraph_holds_right_to_left(std::string_view paragraph) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(paragraph.data());
    for (size_t at = 0; at < paragraph.size(); at++) {
        // Only the leads of U+0580..U+0FFF (Hebrew to Samaritan, with Arabic), U+2000..U+2FFF (the directional
        // marks and controls), U+F000..U+FFFF (presentation forms) and U+10000..U+3FFFF can start such a code
        // point; everything else (ASCII, Latin, Cyrillic, CJK) is passed over byte by byte.
        unsigned char lead = bytes[at];
        if (lead < 0xd6 || (lead > 0xe0 && lead != 0xe2 && lead != 0xef && lead != 0xf0)) continue;
        char32_t cp = 0;
        size_t length = utf8_decode(paragraph, at, &cp);
        if (right_to_left_point(cp)) return true;
        at += length - 1;
    }
    return false;
}

int32_t text_room_above(TTF_Font* font, std::string_view text) {
    if (!font) return 0;
    Glyph_Prober prober(font);
    int32_t ascent = TTF_GetFontAscent(font), above = ascent;
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        at += std::max<size_t>(utf8_decode(text, at, &cp), 1);
        if (cp > 0x20) above = std::max(above, prober.facts(cp).above);
    }
    return above - ascent;
}

bool layout_bidi_paragraph(Editor_Flow* flow, std::string_view text, int64_t start, int64_t end,
                           std::vector<Flow_Line>* pieces, std::vector<TTF_Text*>* made) {
    // The line feed (and a carriage return before it) ends the paragraph; it joins the last piece in text
    // order and is never shaped.
    int64_t content_end = end;
    if (content_end > start && text[static_cast<size_t>(content_end - 1)] == '\n') content_end--;
    if (content_end > start && text[static_cast<size_t>(content_end - 1)] == '\r') content_end--;
    std::string_view content = text.substr(static_cast<size_t>(start), static_cast<size_t>(content_end - start));
    Decoded decoded = decode(content);
    const size_t count = decoded.points.size();
    std::vector<FriBidiCharType> types(count);
    std::vector<FriBidiBracketType> brackets(count);
    std::vector<FriBidiLevel> levels(count);
    fribidi_get_bidi_types(decoded.points.data(), static_cast<FriBidiStrIndex>(count), types.data());
    fribidi_get_bracket_types(decoded.points.data(), static_cast<FriBidiStrIndex>(count), types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (count > 0 && !fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), static_cast<FriBidiStrIndex>(count),
                                                         &direction, levels.data()))
        return false;
    const FriBidiLevel base = FRIBIDI_DIR_TO_LEVEL(direction);
    const bool rtl_paragraph = base % 2 != 0;
    auto byte_of = [&](size_t point) { return start + decoded.offsets[point]; };

    // The facts of each code point's glyph; the ascent is -1 for white space and for every code point after
    // the first of its grapheme cluster, so that no cut falls inside a cluster, and a line breaks only where a
    // cluster starts.
    std::vector<Glyph_Facts> facts(count);
    std::vector<bool> cluster_start(count, true);
    {
        Glyph_Prober prober(flow->font);
        utf8proc_int32_t state = 0;
        for (size_t i = 0; i < count; i++) {
            FriBidiChar cp = decoded.points[i];
            FriBidiChar previous = i > 0 ? decoded.points[i - 1] : 0;
            if (i == 0 || (cp < 0x300 && previous < 0x300 && previous != '\r')) {
                // Below U+0300 there is no mark, joiner or regional indicator: every character starts a cluster.
                state = 0;
            } else {
                cluster_start[i] = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                                    static_cast<utf8proc_int32_t>(cp), &state);
            }
            if (FRIBIDI_IS_SPACE(types[i]) || cp < 0x21) continue;
            facts[i] = prober.facts(static_cast<char32_t>(cp));
            if (!cluster_start[i]) facts[i].ascent = -1;
        }
    }
    const int32_t row_ascent = TTF_GetFontAscent(flow->font);
    const int32_t line_skip = std::max(TTF_GetFontLineSkip(flow->font), 1);

    // The paragraph's runs of one level, cut where the ascent of their glyphs changes (each cut part is a run of
    // its own level, so rule L2 orders the parts of a right-to-left run right to left), each shaped once. Their
    // clusters give the advances that break the lines, and a run that lies within one line is drawn as it is.
    std::vector<Run> shaped_runs;
    for (size_t i = 0; i < count; i++) {
        int32_t ascent = facts[i].ascent;
        if (shaped_runs.empty() || shaped_runs.back().level != levels[i] ||
            (ascent >= 0 && shaped_runs.back().ascent >= 0 && shaped_runs.back().ascent != ascent)) {
            shaped_runs.push_back(Run{i, i, levels[i], -1});
        }
        if (ascent >= 0) shaped_runs.back().ascent = ascent;
        shaped_runs.back().to = i + 1;
    }
    Owned_Objects owned;
    std::vector<Shaped> shaped(shaped_runs.size());
    std::vector<int32_t> advance(count, 0);  // of the cluster that starts at a code point
    std::vector<std::pair<size_t, int32_t>> starts;  // a run's clusters: first code point and left edge
    for (size_t r = 0; r < shaped_runs.size(); r++) {
        const Run& run = shaped_runs[r];
        const bool rtl = run.level % 2 != 0;
        shaped[r] = shape_run(flow, text, byte_of(run.from), byte_of(run.to), rtl);
        if (!shaped[r].object) return false;
        owned.objects.push_back(shaped[r].object);
        TTF_SubString cluster = shaped[r].first;
        size_t point = run.from;  // clusters come in text order
        starts.clear();
        for (size_t guard = 0; guard <= run.to - run.from; guard++) {
            if (cluster.length > 0) {
                int64_t offset = decoded.offsets[run.from] + cluster.offset;
                while (point < run.to && decoded.offsets[point] < offset) point++;
                if (point < run.to) starts.emplace_back(point, cluster.rect.x);
            }
            TTF_SubString next{};
            if (!TTF_GetNextTextSubString(shaped[r].object, &cluster, &next) || next.offset <= cluster.offset) break;
            cluster = next;
        }
        // A cluster's box is the ink of its glyphs, narrower than their advance by the side bearings, so the
        // boxes' widths add up to less than the run: lines broken by them came out too wide. A cluster's advance
        // is instead the distance from its own box to that of its neighbour in reading direction (the run's
        // edges for the first and last), so that the advances of a run add up to its width, and the width of
        // any stretch of clusters is off by at most a bearing.
        const int32_t width = shaped[r].w;
        for (size_t k = 0; k < starts.size(); k++) {
            int32_t near = rtl ? (k + 1 < starts.size() ? starts[k].second : 0) : (k > 0 ? starts[k].second : 0);
            int32_t far = rtl ? (k > 0 ? starts[k - 1].second : width)
                              : (k + 1 < starts.size() ? starts[k + 1].second : width);
            advance[starts[k].first] = std::max(far - near, 0);
        }
    }

    auto is_space = [&](size_t i) { return decoded.points[i] == ' ' || decoded.points[i] == '\t'; };

    // One visual line [from, to) laid out: its runs as pieces placed left to right in visual order. A piece
    // that is a whole run of the paragraph draws with the run's object (`borrowed`, taken from `owned` only
    // when the line is kept); the others are shaped anew. False when SDL_ttf fails; the pieces made then go
    // to `made`.
    constexpr size_t none = SIZE_MAX;
    struct Line {
        std::vector<Flow_Line> pieces;
        std::vector<size_t> borrowed;  // per piece: the run of `shaped` whose object it draws with, or `none`
        int32_t content_right = 0;     // right edge of the row's characters, its hanging white space left out
    };
    auto lay_out_line = [&](size_t from, size_t to, Line* line) {
        // Rule L1: white space and isolate or embedding marks before a tab and at the line's end take the
        // paragraph's level.
        std::vector<FriBidiLevel> line_levels(levels.begin() + static_cast<std::ptrdiff_t>(from),
                                              levels.begin() + static_cast<std::ptrdiff_t>(to));
        bool trailing = true;
        size_t trailing_from = to;  // the white space at the line's end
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
            if (trailing && trailing_from == i + 1) trailing_from = i;
        }
        // The line's runs: the paragraph's runs, cut at the line's ends and where rule L1 changed a level. In
        // a right-to-left paragraph the white space at the line's end stands at its left end; it is a run of its
        // own that hangs left of the line's start, as it hangs past the wrap width on the right in a
        // left-to-right one, so that rows start at one edge and typing a space moves the caret, not the row.
        std::vector<Run> runs;
        int32_t above = row_ascent;
        size_t shaped_index = 0;
        for (size_t i = from; i < to; i++) {
            while (shaped_runs[shaped_index].to <= i) shaped_index++;
            FriBidiLevel level = line_levels[i - from];
            above = std::max(above, facts[i].above);
            if (runs.empty() || runs.back().level != level || runs.back().shaped != shaped_index ||
                (rtl_paragraph && i == trailing_from)) {
                runs.push_back(Run{i, i, level, -1, shaped_index});
            }
            if (facts[i].ascent >= 0) runs.back().ascent = shaped_runs[shaped_index].ascent;
            runs.back().to = i + 1;
        }
        std::vector<size_t> order = visual_order(runs);
        std::vector<Flow_Line>& line_pieces = line->pieces;
        line_pieces.assign(runs.size(), Flow_Line{});
        line->borrowed.assign(runs.size(), none);
        int32_t below = line_skip - row_ascent;
        for (size_t i = 0; i < runs.size(); i++) {
            const Run& run = runs[i];
            const Run& whole = shaped_runs[run.shaped];
            Shaped piece_shape;
            if (run.from == whole.from && run.to == whole.to && run.level == whole.level && owned.objects[run.shaped]) {
                piece_shape = shaped[run.shaped];  // the run lies within the line: drawn as it was shaped
                line->borrowed[i] = run.shaped;
            } else {
                piece_shape = shape_run(flow, text, byte_of(run.from), byte_of(run.to), run.level % 2 != 0);
                if (!piece_shape.object) {
                    for (size_t j = 0; j < i; j++) {
                        if (line->borrowed[j] == none) made->push_back(line_pieces[j].text);
                    }
                    return false;
                }
            }
            Flow_Line& piece = line_pieces[i];
            piece = Flow_Line{piece_shape.object, byte_of(run.from), byte_of(run.to) - byte_of(run.from), 0, 1,
                              piece_shape.h, piece_shape.w};
            piece.bidi = true;
            piece.right_to_left_paragraph = rtl_paragraph;
            piece.continues_row = i > 0;
            int32_t ascent = run.ascent;  // -1 for white space alone
            if (ascent >= 0) {
                // The piece's baseline lies first.rect.y + ascent below its top; its object reaches h below
                // its top, ink or the main font's height, whichever is lower.
                int32_t baseline = piece_shape.first.rect.y + ascent;
                piece.baseline_shift = row_ascent - baseline;
                below = std::max(below, piece_shape.h - baseline);
            }
        }
        int32_t x = 0;
        if (rtl_paragraph && trailing_from < to) x = -line_pieces.back().width;
        for (size_t index : order) {
            line_pieces[index].x = x;
            x += line_pieces[index].width;
        }
        // Where the row's characters end: the hanging white space at a right-to-left row's left is a piece of
        // its own; in a left-to-right row it stands at the right end, at the start of its piece or inside it.
        line->content_right = 0;
        for (size_t i = 0; i < runs.size(); i++) {
            const Flow_Line& piece = line_pieces[i];
            int32_t right = piece.x + piece.width;
            if (runs[i].from >= trailing_from) {
                right = rtl_paragraph ? 0 : piece.x;
            } else if (runs[i].to > trailing_from) {
                TTF_SubString space{};
                if (TTF_GetTextSubString(piece.text, static_cast<int>(byte_of(trailing_from) - piece.start), &space))
                    right = piece.x + space.rect.x;
            }
            line->content_right = std::max(line->content_right, right);
        }
        if (!line_pieces.empty()) {
            line_pieces[0].room_above = above - row_ascent;
            line_pieces[0].row_height = std::max(line_skip, row_ascent + below);
        }
        return true;
    };
    // The pieces of a line that is laid out again are destroyed, but for the runs' own objects.
    auto drop_line = [&](Line* line) {
        for (size_t i = 0; i < line->pieces.size(); i++) {
            if (line->borrowed[i] == none) TTF_DestroyText(line->pieces[i].text);
        }
        line->pieces.clear();
        line->borrowed.clear();
    };
    // The end of a line shorter than [from, to): after the last white space before `to` that leaves the line
    // a character, else (an over-long word) before its last character's cluster; `to` when the line is one
    // cluster and cannot be shorter.
    auto shorter_line_end = [&](size_t from, size_t to) {
        bool character = false;
        size_t best = to;
        for (size_t i = from; i < to; i++) {
            if (i > from && character && is_space(i - 1) && !is_space(i)) best = i;
            if (!is_space(i)) character = true;
        }
        if (best != to) return best;
        size_t last = to;
        while (last > from && is_space(last - 1)) last--;
        if (last == from) return to;
        last--;
        while (last > from && !cluster_start[last]) last--;  // the start of the last character's cluster
        return last > from ? last : to;
    };

    size_t first_piece = pieces->size();
    size_t from = 0;
    do {
        // The line: clusters while they fit by their advances; white space hangs past the wrap width; the line
        // breaks after the last white space that fits, else before the cluster that does not (one cluster at
        // least).
        size_t to = count;
        if (flow->wrap_width > 0) {
            int64_t width = 0;
            size_t last_break = from;  // after the last white space of the line so far
            for (size_t i = from; i < count; i++) {
                bool space = is_space(i);
                if (!space && cluster_start[i] && i > from && width + advance[i] > flow->wrap_width) {
                    to = last_break > from ? last_break : i;
                    break;
                }
                width += advance[i];
                if (space) last_break = i + 1;
            }
        }
        // The advances are off by a bearing or so, and the runs of a line are shaped anew where it cuts them
        // (an Arabic word broken inside takes other letter forms): the line as laid out must fit, else it ends
        // earlier.
        Line line;
        for (;;) {
            if (!lay_out_line(from, to, &line)) return false;
            if (flow->wrap_width <= 0 || line.content_right <= flow->wrap_width) break;
            size_t shorter = shorter_line_end(from, to);
            if (shorter == to) break;
            drop_line(&line);
            to = shorter;
        }
        for (size_t run : line.borrowed)
            if (run != none) owned.objects[run] = nullptr;
        for (const Flow_Line& piece : line.pieces) made->push_back(piece.text);
        pieces->insert(pieces->end(), line.pieces.begin(), line.pieces.end());
        from = to;
    } while (from < count);
    if (pieces->size() > first_piece) pieces->back().length = end - pieces->back().start;
    return true;
}
