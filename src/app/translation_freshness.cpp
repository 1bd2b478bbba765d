// Translation freshness: the memoised comparison of an editor's text with a translation's source.
#include "app/translation_freshness.h"

bool translation_source_matches(std::string_view current_text, std::string_view translated_source,
                                Translation_Freshness* memo) {
    // The memo holds one pair and answers only if both texts are equal to it, so a change to
    // either side forces a new comparison.
    if (memo != nullptr && memo->valid && memo->last_input == current_text &&
        memo->last_translated_source == translated_source) {
        return memo->answer;
    }
    Normalized_Text_Input normalized = normalize_text_input(current_text);
    // Only the editor text is normalized; the translated source is compared as it stands. Text
    // that fails to normalize never matches, so it shows as stale.
    bool answer = normalized.error.empty() && normalized.text == translated_source;
    if (memo != nullptr) {
        memo->last_input.assign(current_text);
        memo->last_translated_source.assign(translated_source);
        memo->valid = true;
        memo->answer = answer;
    }
    return answer;
}

bool translation_is_stale(const Translation_Stale_Inputs& inputs, const Document& document) {
    // An empty document has no translation that could be out of date.
    if (document.text.empty()) return false;
    switch (inputs.page) {
    case Freshness_Page::Reader: {
        std::string_view translated_source = document.text;
        // The remembered source applies only to the document it was taken from; after a switch to
        // another document its own text is used.
        if (inputs.has_remembered_source && inputs.remembered_document_id == document.id) {
            translated_source = inputs.remembered_source;
        }
        return !translation_source_matches(inputs.editor_text, translated_source, inputs.memo);
    }
    case Freshness_Page::History_Editor:
        return !translation_source_matches(inputs.editor_text, document.text, inputs.memo);
    case Freshness_Page::Other:
        return false;
    }
    return false;
}

void free_translation_freshness(Translation_Freshness* memo) {
    // Assigning a fresh value drops both remembered texts, and the struct stays usable.
    if (memo != nullptr) *memo = Translation_Freshness{};
}
