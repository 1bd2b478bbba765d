// History translation records and their segments text.
#include "storage/history_translation.h"

#include <nlohmann/json.hpp>

#include "storage/cards.h"

// Builds a translation record from a document, converts a record's segments to and from their
// stored text, and picks the one translated text that stands for a capture. Encoding writes JSON
// only, while decoding falls back to plain lines, so text that fails the JSON attempt still yields
// segments. Picking compares trimmed source texts and joins the segments of the chosen record with
// newlines. The functions share no state and pass plain values.
History_Translation history_translation_from_document(const Document& document, bool keep_partial) {
    if (!keep_partial) {
        if (document.units.empty()) {
            return {};
        }
        for (const Translation_Unit& unit : document.units) {
            if (trim_white_space(unit.translation).empty()) {
                return {};
            }
        }
    }
    History_Translation translation{};
    translation.source_text = document.text;
    translation.detection_confidence = document.detection_confidence;
    // A nonzero confidence counts as known even when detected is unset, and a detected document
    // may carry 0; only undetected with 0 means there is no value.
    translation.has_detection_confidence = document.detected || document.detection_confidence != 0;
    translation.segments.reserve(document.units.size());
    for (const Translation_Unit& unit : document.units) {
        translation.segments.push_back({unit.source_text, unit.translation});
    }
    return translation;
}

History_Translation clone_history_translation(const History_Translation& translation) {
    return translation;
}

void free_history_translation(History_Translation* translation) {
    if (translation == nullptr) {
        return;
    }
    *translation = History_Translation{};
}

bool encode_history_translation(const History_Translation& translation, std::string* segments_text) {
    segments_text->clear();
    // Pairs with the early return in decode_history_translation: a record without segments must
    // not come back as one blank line segment.
    if (translation.segments.empty()) {
        return true;
    }
    // The replace handler in dump writes invalid UTF-8 as U+FFFD instead of throwing. A single
    // segment a/b becomes [{"source":"a","translation":"b"}].
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Stored_History_Segment& segment : translation.segments) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["source"] = segment.source_text;
        item["translation"] = segment.translated_text;
        array.push_back(std::move(item));
    }
    *segments_text = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return !segments_text->empty();
}

static std::string string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // The type test must come before get_ref, which throws on a non-string. A missing or mistyped
    // member becomes "" and the segment keeps its place.
    if (it == object.end() || !it->is_string()) {
        return {};
    }
    return it->get_ref<const std::string&>();
}

// The JSON form: true when the whole text is an array of objects.
static bool decode_json_segments(std::string_view text, std::vector<Stored_History_Segment>* segments) {
    // Exceptions are off, so malformed text gives a discarded value; comments inside the JSON are
    // accepted.
    nlohmann::json array = nlohmann::json::parse(text.begin(), text.end(), nullptr, false, true);
    if (array.is_discarded() || !array.is_array()) {
        return false;
    }
    // Checks every item before appending the first, so a false result leaves the vector untouched
    // for the line form.
    for (const nlohmann::json& item : array) {
        if (!item.is_object()) {
            return false;
        }
    }
    for (const nlohmann::json& item : array) {
        segments->push_back({string_member(item, "source"), string_member(item, "translation")});
    }
    return true;
}

History_Translation decode_history_translation(std::string_view source_text, std::string_view segments_text) {
    History_Translation translation{};
    translation.source_text = std::string(source_text);
    if (segments_text.empty()) {
        return translation;
    }
    std::string_view trimmed = trim_white_space(segments_text);
    // A leading bracket alone proves nothing: "[note] hello" fails to parse and "[1,2]" holds no
    // objects, so both are read as lines.
    if (!trimmed.empty() && trimmed.front() == '[' && decode_json_segments(segments_text, &translation.segments)) {
        return translation;
    }
    // Line form of older captures: one translated line per segment.
    size_t start = 0;
    // Newlines separate rather than terminate: "a\nb\n" gives the segments "a", "b" and "". Blank
    // lines are kept, so later segments do not shift.
    for (;;) {
        size_t end = segments_text.find('\n', start);
        std::string_view line =
            segments_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        translation.segments.push_back({std::string(), std::string(line)});
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return translation;
}

static std::string joined_translations(const History_Translation& translation) {
    std::string joined;
    for (size_t index = 0; index < translation.segments.size(); ++index) {
        if (index > 0) {
            joined.push_back('\n');
        }
        joined.append(translation.segments[index].translated_text);
    }
    return joined;
}

std::string history_translation_text(const History_Translation_Source& capture) {
    if (capture.translations == nullptr) {
        return {};
    }
    int64_t own = static_cast<int64_t>(capture.text_segmentation);
    // The capture's own index comes first and then appears again; with own = 1 the order is 1, 0,
    // 1, 2. The repeat only fails a second time.
    int64_t order[4] = {own, 0, 1, 2};
    std::string_view source = trim_white_space(capture.source_text);
    for (int64_t index : order) {
        // Skips a segmentation value outside the three records before it is used as an index.
        if (index < 0 || index > 2) {
            continue;
        }
        const History_Translation& candidate = (*capture.translations)[static_cast<size_t>(index)];
        if (trim_white_space(candidate.source_text) != source) {
            continue;
        }
        std::string joined = joined_translations(candidate);
        // Only the blank test trims; the text is returned with its outer white space and line
        // breaks intact.
        if (!trim_white_space(joined).empty()) {
            return joined;
        }
    }
    return {};
}

bool stored_history_segment_equal(const Stored_History_Segment& a, const Stored_History_Segment& b) {
    return a.source_text == b.source_text && a.translated_text == b.translated_text;
}

// The confidence is compared exactly as a float, so a record holding NaN differs even from its own
// copy.
bool history_translation_equal(const History_Translation& a, const History_Translation& b) {
    return a == b;
}
