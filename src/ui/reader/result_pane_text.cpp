// The texts of the result pane: the language line under the rows and the empty state's prompt and privacy line.
// Pure over their inputs, so that every variant can be checked in a table.
#include "ui/reader/reader.h"

#include <cinttypes>
#include <cstdio>

#include "domain/language_table.h"

// =====================================================================================================
// Language line
// =====================================================================================================

static std::string_view code_prefix(std::string_view code) {
    // Both separators count and the earliest one cuts: "zh-Hant" gives "zh", "pt_BR" gives "pt",
    // and a code with neither comes back whole. The result is a view into the argument, so it
    // lives no longer than the caller's text.
    size_t cut = code.find_first_of("_-");
    return cut == std::string_view::npos ? code : code.substr(0, cut);
}

std::string result_language_name(std::string_view detected, const Language_Names& names) {
    if (detected.empty() || detected == "auto") return "Unknown";
    std::string_view name;
    // The lookup is optional. The full code is tried before its prefix, so a row for a regional
    // code wins over the plain language. The label still shows the code as detected: if "pt-BR" is
    // found only as "pt", the line reads that row's name followed by "(pt-BR)".
    if (names.name_for_code) {
        name = names.name_for_code(names.data, detected);
        if (name.empty()) name = names.name_for_code(names.data, code_prefix(detected));
    }
    if (!name.empty()) return std::string(name) + " (" + std::string(detected) + ")";
    // Reached only when the lookup gave no name. These compare the whole code, so "zh-Hant"
    // without a name falls through to the unknown text.
    if (detected == "zh") return "Chinese (zh)";
    if (detected == "no") return "Norwegian (no)";
    return "Unknown language (" + std::string(detected) + ")";
}

std::string result_language_line(const Language_Line_Inputs& inputs, const Language_Names& names) {
    std::string line = "Source: ";
    line += inputs.input_source == Input_Source::OCR ? "OCR" : "Text";
    line += "    Detected: ";
    line += result_language_name(inputs.detected_language, names);
    bool set = !inputs.detected_language.empty() && inputs.detected_language != "auto";
    // A confidence of 0.87 prints as "  87%". Values outside 0 to 1 are dropped, and so is NaN,
    // because it fails both comparisons. The range also keeps the text far below the buffer's 32
    // bytes.
    if (set && inputs.has_confidence && inputs.confidence >= 0 && inputs.confidence <= 1) {
        char percent[32];
        std::snprintf(percent, sizeof percent, "  %.0f%%", static_cast<double>(inputs.confidence) * 100.0);
        line += percent;
    }
    // The audio status is a prefix of the readiness label, so without a label it is not shown at
    // all.
    if (!inputs.readiness_label.empty()) {
        line += "    ";
        if (!inputs.audio_status.empty()) {
            line += inputs.audio_status;
            line += " ";
        }
        line += inputs.readiness_label;
    }
    return line;
}

// The language table's English name of a code, matched as the language pickers match codes (letters and
// digits, without case); empty when no row matches.
static std::string_view table_name_for_code(void*, std::string_view code) {
    const Language_Row* row = language_row(target_language_index(code));
    return row ? std::string_view(row->name) : std::string_view();
}

// The lookup ignores its data pointer, which is why null will do here.
Language_Names language_table_names() { return Language_Names{nullptr, table_name_for_code}; }

// =====================================================================================================
// Empty state
// =====================================================================================================

Empty_State_Text result_empty_state_text(const Empty_State_Inputs& in) {
    Empty_State_Text out;
    // Each rule that applies replaces the text chosen before it.
    out.prompt = in.history ? "Enter original text above, then choose Translate."
                            : "Enter text above or use OCR to fill the editor, then choose Translate.";
    if (in.hide_original && in.has_text) out.prompt = "Choose Translate to see results.";
    if (in.ocr && in.has_text)
        out.prompt = "OCR text is ready in the editor above. Review or correct it, then choose Translate.";
    // On the Reader side this also replaces the two rules above. With OCR text in a 600 wide
    // side-by-side pane the result is "Review the OCR text, then choose Translate."; at 399 the
    // width rule below replaces it again.
    if (!in.history && in.side_by_side) {
        out.prompt = in.ocr && in.has_text ? "Review the OCR text, then choose Translate."
                                           : "Enter source text or use OCR, then choose Translate.";
    }
    // Disabled services are tested before width, so a narrow pane still offers segmentation
    // instead of a translation that cannot run. A width of exactly 400 counts as wide.
    if (in.services_disabled) {
        out.prompt = "Enter source text, then choose Segment text to arrange it without translation.";
    } else if (in.pane_width < 400) {
        out.prompt = "Choose Translate to see results.";
    }
    // Stands last because it must win over every earlier prompt, including the one for disabled
    // services: the segments exist but are hidden.
    if (in.hide_original && in.segmented_only && in.has_text)
        out.prompt = "Original text is hidden. Turn off Hide original in Layout to see the segments.";
    if (in.services_disabled) out.privacy = "Text segmentation runs locally. Translation services are disabled.";
    else if (in.pane_width < 400) out.privacy = "Screen pixels stay on this device.";
    else out.privacy = "Text is sent to the selected translation provider; screen pixels never leave this device.";
    return out;
}
