// The "Translation options" panel above the Reader's source text (the History editor draws the same panel with
// its own segmentation and target language): segmentation, the result layout, "Hide original text", the
// target-language field and one action button (Translate, "Segment text" with the services disabled, or Cancel
// while this page's translation runs). Immediate-mode: drawn, hit-tested and answered every frame. UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/base/types.h"
#include "ui/toolkit/toolkit.h"

enum class Translation_Option_Action : int64_t {
    None = 0, Translate = 1, Sentence = 2, Newline = 3, Whole_Text = 4, Line_By_Line = 5, Above = 6, Left = 7,
    Hide_Original = 8,
};

// Built by the page every frame.
struct Translation_Options_Spec {
    std::string_view title;  // empty: "Translation options"
    Text_Segmentation segmentation = Text_Segmentation::Sentence;
    std::string_view action_label = "Translate";
    bool translate_enabled = false;
    bool options_enabled = false;
    bool segmentation_enabled = false;
    bool already_translated = false;
    bool history = false;
    std::string_view target_language;  // the page's target language code
    // The open target-language list is left to the page, which takes its click before it draws anything
    // (take_translation_target_click) and draws it when everything else is drawn (draw_translation_target_list).
    bool defer_list = false;
};

// The page layout sets panel, segmentation_group and layout_group; translation_options_layout fills the rest.
struct Translation_Options_Layout {
    Rect panel{};
    Rect segmentation_group{};
    Rect layout_group{};
    Rect layout_title{};
    Rect hide_toggle{};
    std::string_view hide_label;  // "Hide original text" or "Hide original"
    bool show_layout_icon = false;
    Rect action{};
    bool compact = false;
    Rect target_label{};   // zero width: not shown
    Rect target_field{};
    Rect sentences{}, newlines{}, whole_text{};
    Rect line_by_line{}, above{}, left{};
};

void translation_options_layout(UI_State* ui, Translation_Options_Layout* layout);

// Draws and hit-tests the panel; runs the target-language drop-down (a chosen row is committed at once) and
// Cancel itself; returns the control used (the first in the order Left, Above, Line by line, Whole text,
// Newlines, Sentences, Translate, Hide original).
Translation_Option_Action draw_translation_options(UI_State* ui, const Translation_Options_Layout& layout,
                                                   const Translation_Options_Spec& spec);

// The open target-language list of a page that defers it (spec.defer_list), opening from `target_field` as the
// page last drew it. The click: a chosen row is committed, a press elsewhere closes the list and stays for what
// lies under it. The drawing: over everything of the page.
void take_translation_target_click(UI_State* ui, Rect target_field, const Translation_Options_Spec& spec);
void draw_translation_target_list(UI_State* ui, Rect target_field, const Translation_Options_Spec& spec);
// The Translate-style button: disabled with the reason while the services are disabled or no service key is
// saved; a compact one is icon-only with label and tooltip in its tooltip. True when clicked.
bool draw_translation_disabled_hint(UI_State* ui, Rect rect, std::string_view label, int32_t style, bool enabled,
                                    UI_Icon icon, bool compact, std::string_view tooltip);

// Applies the layout actions (5 to 8) for the page's segmentation; other actions do nothing.
void apply_translation_option(UI_State* ui, Translation_Option_Action action, Text_Segmentation segmentation);

// The Reader's handler, every frame: the `Translation_Options_Spec` built from the Reader's state, the panel,
// and what its controls ask (segmentation switch, Translate, layout options). busy: the scan controller is
// running and busy.
void start_translation(UI_State* ui, const Translation_Options_Layout& layout, bool busy);
