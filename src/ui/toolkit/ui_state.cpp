// The UI record's theme and start rules, scale-percent normalisation and the per-frame string memory.
#include "ui/toolkit/toolkit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Supplies the colour table and start values for a UI record, clears what belongs to a single
// frame, and hands out strings stored in the frame arena. Drawing code looks colours up by index
// in the record's own copy of the table, which ui_fill_theme installs. frame_string and
// frame_format both take their bytes from frame_allocate, so the views they return hold until
// frame_arena_reset lets the blocks be overwritten or free_frame_arena releases them.
const std::array<uint32_t, theme_colour_count> default_theme = {
    theme_rgb(0x08101d), theme_rgb(0x0d1c31), theme_rgb(0x101e31), theme_rgb(0x172941), theme_rgb(0x0a1626),
    theme_rgb(0x2d425e), theme_rgb(0x445c7c), theme_rgb(0x39d368), theme_rgb(0x23272f), theme_rgb(0x414753),
    theme_rgb(0x8b919c), theme_rgb(0xd89ca6), theme_rgb(0xee8291), theme_rgb(0x2b1e2f), theme_rgb(0x3e202f),
    theme_rgb(0xeef3fb), theme_rgb(0x8fa2c2), theme_rgb(0xdae6f9), theme_rgb(0xaabedc), theme_rgb(0x69afff),
    theme_rgb(0x2b80ff), theme_rgb(0x4494ff), theme_rgb(0x1f65d6), theme_rgb(0x5ba4ff), theme_rgb(0xf56775),
    theme_rgb(0xffb656), theme_rgb(0x39d368),
};

void ui_fill_theme(UI_State* ui) {
    ui->theme = default_theme;
    ui->theme_end = 0;
}

uint32_t ui_colour(const UI_State* ui, int index) {
    if (index < 0 || index >= theme_colour_count) return 0;
    return ui->theme[static_cast<size_t>(index)];
}

Source_Pane_State source_pane_state_from_settings(Source_Pane_Settings stored) {
    Source_Pane_State state{};
    state.settings.collapsed = stored.collapsed;
    // Values that cannot be used become 0: a height below 1, or a fraction not strictly between 0
    // and 1, so a stored 1 also turns into 0.
    state.settings.text_height = stored.text_height >= 1 ? stored.text_height : 0;
    state.settings.column_fraction =
        (stored.column_fraction > 0 && stored.column_fraction < 1) ? stored.column_fraction : 0;
    return state;
}

int32_t normalize_zoom_percent(int32_t percent) {
    return percent == 0 ? 100 : normalize_scale_percent(percent);
}

// Leaves the frame arena alone; rewinding it is the separate frame_arena_reset.
void ui_begin_frame(UI_State* ui) {
    ui->tooltip.text.clear();
    ui->tooltip.anchor = Rect{};
    ui->pointer_cursor_requested = false;
}

// ---- Frame memory ---------------------------------------------------------------------------------

static char* frame_allocate(Frame_Arena* arena, size_t size) {
    while (arena->block < arena->blocks.size()) {
        if (arena->block_sizes[arena->block] - arena->used >= size) {
            char* at = arena->blocks[arena->block].get() + arena->used;
            arena->used += size;
            return at;
        }
        // The tail of a block that is too full stays unused until the reset: with 65,000 of 65,536
        // bytes taken, a request for 1,000 moves on.
        arena->block++;
        arena->used = 0;
    }
    size_t block_size = size > 64 * 1024 ? size : 64 * 1024;
    // Blocks are separate allocations, so growing the vector does not move strings already handed
    // out.
    arena->blocks.push_back(std::make_unique<char[]>(block_size));
    arena->block_sizes.push_back(block_size);
    arena->block = arena->blocks.size() - 1;
    arena->used = size;
    return arena->blocks.back().get();
}

std::string_view frame_string(UI_State* ui, std::string_view text) {
    char* at = frame_allocate(&ui->frame, text.size() + 1);
    // An empty view may carry a null pointer, which memcpy must not receive.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return std::string_view(at, text.size());
}

std::string_view frame_format(UI_State* ui, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring consumes an argument list, so it runs on a copy and the original is kept for the
    // writing pass.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        return frame_string(ui, "");
    }
    char* at = frame_allocate(&ui->frame, static_cast<size_t>(length) + 1);
    std::vsnprintf(at, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    return std::string_view(at, static_cast<size_t>(length));
}

void frame_arena_reset(Frame_Arena* arena) {
    // Keeps the blocks allocated for reuse by the next strings.
    arena->block = 0;
    arena->used = 0;
}

void free_frame_arena(Frame_Arena* arena) { *arena = Frame_Arena{}; }
