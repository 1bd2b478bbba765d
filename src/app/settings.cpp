// settings.json: reading the file record with its per-field acceptance rules, and its compact JSON form.
// The file input and output (atomic replace, backup of a damaged file) live in settings_file.cpp.
#include "app/settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/json5.h"
#include "app/product.h"
#include "domain/base/utf8.h"

using nlohmann::json;

// Only this many override entries of a file are looked at; more are ignored.
static constexpr size_t max_voice_overrides_read = 256;
// An override whose language is longer than this is dropped whole when the file is read, not cut
// to fit.
static constexpr size_t max_override_language_bytes = 32;
static constexpr size_t max_override_voice_bytes = 256;

// ---------------------------------------------------------------------------------------------------------
// Typed reads from the parsed tree. A value of the wrong type leaves the target unchanged, exactly like an
// absent key: the field's acceptance rule then decides as it would for a missing value.
// ---------------------------------------------------------------------------------------------------------

static const json* settings_member(const json& object, const char* key) {
    // A parent that is not an object and a key that is not there both give null, so each reader
    // below needs one test for either case. The pointer refers into the parsed tree, so it may be
    // used only while that tree lives unchanged.
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Accepts each of the three number forms the parser can produce, as long as the value is whole and
// fits int64_t. On false `*out` has not been written, which lets callers keep their old value.
static bool json_to_int64(const json& value, int64_t* out) {
    // is_number_integer is also true for unsigned numbers, so these are kept out here and get
    // their own upper limit check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        *out = value.get_ref<const json::number_integer_t&>();
        return true;
    }
    if (value.is_number_unsigned()) {
        uint64_t unsigned_value = value.get_ref<const json::number_unsigned_t&>();
        // For example 9223372036854775807 is taken, while 9223372036854775808 is refused instead
        // of wrapping to a negative number.
        if (unsigned_value > uint64_t(std::numeric_limits<int64_t>::max())) return false;
        *out = int64_t(unsigned_value);
        return true;
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction or exponent ("100.0", "1e2") is still that number.
        double number = value.get_ref<const json::number_float_t&>();
        // 2.5 is refused rather than rounded, so the field counts as missing.
        if (!std::isfinite(number) || number != std::trunc(number)) return false;
        // The two limits are -2^63 and 2^63. The lower one is itself a valid int64_t and is let
        // through; the upper one is one past the largest and is refused. The test must come before
        // the cast, which is undefined for a double out of range.
        if (number < -9.2233720368547758e18 || number >= 9.2233720368547758e18) return false;
        *out = int64_t(number);
        return true;
    }
    return false;
}

static void read_int64(const json& object, const char* key, int64_t* out) {
    const json* value = settings_member(object, key);
    int64_t number = 0;
    if (value && json_to_int64(*value, &number)) *out = number;
}

// Reads through the 64-bit path and then narrows only if the number fits. 3000000000 leaves the
// target unchanged instead of being cut down to its low 32 bits.
static void read_int32(const json& object, const char* key, int32_t* out) {
    const json* value = settings_member(object, key);
    int64_t number = 0;
    if (value && json_to_int64(*value, &number) && number >= std::numeric_limits<int32_t>::min() &&
        number <= std::numeric_limits<int32_t>::max()) {
        *out = int32_t(number);
    }
}

// Enumerations are stored as plain numbers. No range is checked here, so the record may hold a
// value with no named enumerator; settings_from_stored decides per field whether to accept it.
template <typename Enum>
static void read_enum(const json& object, const char* key, Enum* out) {
    // Starting from the present value means that an absent or mistyped key writes the same value
    // back.
    int64_t number = int64_t(*out);
    read_int64(object, key, &number);
    *out = Enum(number);
}

// Takes whole numbers as well as fractions, so a fraction written as 0 or 1 still reads. The size
// is checked as a double before narrowing: 1e39 is finite as a double but too large for a float,
// and is left out.
static void read_float(const json& object, const char* key, float* out) {
    const json* value = settings_member(object, key);
    if (!value || !value->is_number()) return;
    // A number beyond the float range has no float value (converting it would be undefined): not taken.
    double number = value->get<double>();
    if (std::isfinite(number) && std::fabs(number) <= double(std::numeric_limits<float>::max())) *out = float(number);
}

// Only true and false count. The number 1 or the string "true" leaves the target as it was.
static void read_bool(const json& object, const char* key, bool* out) {
    const json* value = settings_member(object, key);
    if (value && value->is_boolean()) *out = value->get<bool>();
}

static void read_string(const json& object, const char* key, std::string* out) {
    const json* value = settings_member(object, key);
    if (value && value->is_string()) *out = value->get_ref<const std::string&>();
}

// Each of the three fields is read on its own, so one bad value does not spoil the other two.
// Ranges are checked later by sanitized_source_pane.
static void read_source_pane(const json& object, const char* key, Source_Pane_Settings* out) {
    const json* value = settings_member(object, key);
    if (!value || !value->is_object()) return;
    read_bool(*value, "collapsed", &out->collapsed);
    read_int32(*value, "textHeight", &out->text_height);
    read_float(*value, "columnFraction", &out->column_fraction);
}

// A rectangle with only some of its keys gets those values and keeps the target's present ones for
// the rest.
static void read_rect(const json& object, const char* key, Rect* out) {
    const json* value = settings_member(object, key);
    if (!value || !value->is_object()) return;
    read_int32(*value, "x", &out->x);
    read_int32(*value, "y", &out->y);
    read_int32(*value, "width", &out->width);
    read_int32(*value, "height", &out->height);
}

// Fills the file record from the parsed tree; keys the record does not have are skipped.
static void stored_settings_from_json(const json& root, Stored_Settings* stored) {
    // A file without a usable version leaves this at 0, which settings_from_stored treats as older
    // than any versioned field.
    read_int32(root, "version", &stored->version);
    read_enum(root, "providerMode", &stored->provider_mode);
    read_enum(root, "primaryTranslationProvider", &stored->primary_translation_provider);
    read_enum(root, "primaryDictionaryProvider", &stored->primary_dictionary_provider);
    read_enum(root, "primarySpeechProvider", &stored->primary_speech_provider);
    read_string(root, "elevenlabsVoiceId", &stored->elevenlabs_voice_id);
    read_string(root, "azureVoiceId", &stored->azure_voice_id);
    if (const json* overrides = settings_member(root, "azureVoiceOverrides"); overrides && overrides->is_array()) {
        // The list is emptied only once the key is known to hold an array, so the file's list
        // replaces the old one and is never added to it.
        stored->azure_voice_overrides.clear();
        for (const json& element : *overrides) {
            Azure_Voice_Override entry;
            // An element that is not an object reads as one with both strings empty (and is then dropped).
            read_string(element, "language", &entry.language);
            read_string(element, "voiceId", &entry.voice_id);
            stored->azure_voice_overrides.push_back(std::move(entry));
        }
    }
    read_string(root, "targetLanguage", &stored->target_language);
    if (const json* languages = settings_member(root, "sourceLanguages"); languages && languages->is_array()) {
        stored->source_languages.clear();
        for (const json& element : *languages) {
            // Elements that are not strings are skipped and the rest keep their order: ["de", 5,
            // "fr"] gives "de" and "fr".
            if (element.is_string()) stored->source_languages.push_back(element.get_ref<const std::string&>());
        }
    }
    read_enum(root, "languageMode", &stored->language_mode);
    read_string(root, "manualSourceLanguage", &stored->manual_source_language);
    read_enum(root, "textSegmentation", &stored->text_segmentation);
    read_enum(root, "historyTextSegmentation", &stored->history_text_segmentation);
    read_bool(root, "historyTextSegmentationSelected", &stored->history_text_segmentation_selected);
    read_enum(root, "wholeTextSourcePosition", &stored->whole_text_source_position);
    read_enum(root, "segmentedTextLayout", &stored->segmented_text_layout);
    read_bool(root, "hideOriginalText", &stored->hide_original_text);
    read_bool(root, "showWordBoundaries", &stored->show_word_boundaries);
    read_bool(root, "monitorEnabled", &stored->monitor_enabled);
    read_bool(root, "updateRemindersDisabled", &stored->update_reminders_disabled);
    read_bool(root, "preventRepeatTranslations", &stored->prevent_repeat_translations);
    read_bool(root, "cleanHyphenatedLineBreaks", &stored->clean_hyphenated_line_breaks);
    read_int32(root, "historyMaxEntries", &stored->history_max_entries);
    read_int32(root, "historyMaxDays", &stored->history_max_days);
    read_int64(root, "audioCacheMaxBytes", &stored->audio_cache_max_bytes);
    read_bool(root, "saveAudioWithVocabularyDefault", &stored->save_audio_with_vocabulary_default);
    read_int32(root, "uiScalePercent", &stored->ui_scale_percent);
    read_int32(root, "sourceTextScalePercent", &stored->source_text_scale_percent);
    read_int32(root, "translationTextScalePercent", &stored->translation_text_scale_percent);
    read_bool(root, "readerSideBySide", &stored->reader_side_by_side);
    read_bool(root, "historySideBySide", &stored->history_side_by_side);
    read_bool(root, "sidebarCollapsed", &stored->sidebar_collapsed);
    read_source_pane(root, "readerSourceLayout", &stored->reader_source_layout);
    read_source_pane(root, "historySourceLayout", &stored->history_source_layout);
    read_rect(root, "windowBounds", &stored->window_bounds);
    read_bool(root, "windowMaximized", &stored->window_maximized);
    read_rect(root, "activeRegion", &stored->active_region);
    read_string(root, "updateServiceUrl", &stored->update_service_url);
}

// ---------------------------------------------------------------------------------------------------------
// Acceptance rules
// ---------------------------------------------------------------------------------------------------------

// A stored percent is taken only when it already lies in 60..150; it is then rounded to a step of 10.
static void accept_scale_percent(int32_t stored, int32_t* field) {
    if (stored >= 60 && stored <= 150) *field = normalize_scale_percent(stored);
}

// Runs both when reading and when writing, so a bad layout neither enters from a file nor is
// saved. Zero is the fallback for both numbers: a height of -5 becomes 0, and so does a fraction
// of 1.0.
static Source_Pane_Settings sanitized_source_pane(Source_Pane_Settings pane) {
    if (pane.text_height < 1) pane.text_height = 0;
    // The test is written as "not inside the range" so that NaN, for which both comparisons are
    // false, also becomes 0. Testing for <= 0 or >= 1 instead would let NaN through.
    if (!(pane.column_fraction > 0.0f && pane.column_fraction < 1.0f)) pane.column_fraction = 0.0f;
    return pane;
}

static bool segmentation_in_range(Text_Segmentation value) {
    return int64_t(value) >= 0 && int64_t(value) <= 2;
}

// Starts from the runtime defaults and copies over only what passes its rule, so a refused value
// needs no handling of its own. The `v` tests guard fields by file version: below the given
// version the stored value is ignored and the default stands. A new field that older files cannot
// have needs such a test when the record's initial value differs from the runtime default.
static Settings settings_from_stored(const Stored_Settings& stored) {
    Settings settings{};
    int32_t v = stored.version;

    // Any stored number other than Disabled becomes Own_Azure, and so does Disabled itself in a
    // file older than version 13.
    settings.provider_mode =
        (v >= 13 && stored.provider_mode == Provider_Mode::Disabled) ? Provider_Mode::Disabled : Provider_Mode::Own_Azure;
    // Compared as a number because read_enum may have stored any value. Here 7 would leave the
    // default provider in place.
    int64_t translation = int64_t(stored.primary_translation_provider);
    if (v >= 8 && (translation == 0 || translation == 1)) {
        settings.primary_translation_provider = Translation_Service_Provider(translation);
    }
    // Files older than 9 had one provider choice for translation and the dictionary.
    int64_t dictionary = int64_t(stored.primary_dictionary_provider);
    if (v < 9) {
        // Uses the already accepted translation choice, not the raw stored one. A version 8 file
        // with translation provider 1 therefore gets dictionary provider 1, while a version 7 file
        // gets the number of the default translation provider. This must stay after the
        // translation step above.
        settings.primary_dictionary_provider = Dictionary_Service_Provider(int64_t(settings.primary_translation_provider));
    } else if (dictionary == 0 || dictionary == 1) {
        settings.primary_dictionary_provider = Dictionary_Service_Provider(dictionary);
    }
    int64_t speech = int64_t(stored.primary_speech_provider);
    if (v >= 8 && (speech == 0 || speech == 1)) settings.primary_speech_provider = Speech_Service_Provider(speech);
    // An empty id is not copied, unlike azure_voice_id below, where empty is a real choice that
    // means automatic.
    if (v >= 10 && !stored.elevenlabs_voice_id.empty()) settings.elevenlabs_voice_id = stored.elevenlabs_voice_id;
    if (v >= 16) {
        settings.azure_voice_id = stored.azure_voice_id;
        // The limit counts entries looked at, not entries kept. With 300 in the file, the last 44
        // are ignored even if some of the first 256 are dropped.
        size_t looked_at = std::min(stored.azure_voice_overrides.size(), max_voice_overrides_read);
        for (size_t i = 0; i < looked_at; i++) {
            const Azure_Voice_Override& entry = stored.azure_voice_overrides[i];
            if (entry.language.empty() || entry.language.size() > max_override_language_bytes) continue;
            // Only the length matters for the voice id; an empty one is kept, since it means
            // automatic for that language. Entries with the same language are all kept, in file
            // order.
            if (entry.voice_id.size() > max_override_voice_bytes) continue;
            settings.azure_voice_overrides.push_back(entry);
        }
    }
    if (!stored.target_language.empty()) settings.target_language = stored.target_language;
    settings.source_languages = stored.source_languages;
    // Copied without a range check, so a number that is neither Auto nor Manual survives loading
    // and is written back the same on the next save.
    settings.language_mode = stored.language_mode;
    settings.manual_source_language = stored.manual_source_language;
    if (segmentation_in_range(stored.text_segmentation)) settings.text_segmentation = stored.text_segmentation;
    // The history segmentation and its "selected" flag are taken together or not at all. If the
    // version, the flag or the range fails, both stay at their defaults, so the flag is never set
    // beside a refused value.
    if (v >= 17 && stored.history_text_segmentation_selected && segmentation_in_range(stored.history_text_segmentation)) {
        settings.history_text_segmentation = stored.history_text_segmentation;
        settings.history_text_segmentation_selected = true;
    }
    int64_t position = int64_t(stored.whole_text_source_position);
    if (position == 0 || position == 1) settings.whole_text_source_position = stored.whole_text_source_position;
    int64_t layout = int64_t(stored.segmented_text_layout);
    if (v >= 6 && layout >= 0 && layout <= 2) settings.segmented_text_layout = stored.segmented_text_layout;
    settings.hide_original_text = stored.hide_original_text;
    settings.show_word_boundaries = stored.show_word_boundaries;
    settings.monitor_enabled = stored.monitor_enabled;
    settings.update_reminders_disabled = stored.update_reminders_disabled;
    // The file record starts with false here while the runtime default is true. A version 7 or
    // later file without the key thus reads as off, and an older file keeps on. The line below and
    // the vocabulary audio default work the same way with their own versions.
    if (v >= 7) settings.prevent_repeat_translations = stored.prevent_repeat_translations;
    if (v >= 12) settings.clean_hyphenated_line_breaks = stored.clean_hyphenated_line_breaks;
    // Zero is what an absent key leaves in the record, so for these three limits zero and negative
    // numbers mean "not given": historyMaxEntries 0 gives 1000.
    if (stored.history_max_entries > 0) settings.history_max_entries = stored.history_max_entries;
    if (stored.history_max_days > 0) settings.history_max_days = stored.history_max_days;
    if (stored.audio_cache_max_bytes > 0) settings.audio_cache_max_bytes = stored.audio_cache_max_bytes;
    if (v >= 2) settings.save_audio_with_vocabulary_default = stored.save_audio_with_vocabulary_default;
    // A percent outside the range is ignored, not moved to the nearest limit: 200 leaves the
    // default 100, not 150. The 0 left by an absent key falls out the same way.
    accept_scale_percent(stored.ui_scale_percent, &settings.ui_scale_percent);
    accept_scale_percent(stored.source_text_scale_percent, &settings.source_text_scale_percent);
    accept_scale_percent(stored.translation_text_scale_percent, &settings.translation_text_scale_percent);
    settings.reader_side_by_side = stored.reader_side_by_side;
    settings.history_side_by_side = stored.history_side_by_side;
    settings.sidebar_collapsed = stored.sidebar_collapsed;
    settings.reader_source_layout = sanitized_source_pane(stored.reader_source_layout);
    settings.history_source_layout = sanitized_source_pane(stored.history_source_layout);
    settings.window_bounds = stored.window_bounds;
    settings.window_maximized = stored.window_maximized;
    settings.active_region = stored.active_region;
    // An absent key leaves an empty string, which has no scheme and is refused, so the built-in
    // address stays.
    if (update_service_url_acceptable(stored.update_service_url)) settings.update_service_url = stored.update_service_url;
    return settings;
}

// Runs the whole reading path: parse, fill the file record, apply the acceptance rules. When the
// parser yields no object, the untouched record still goes through the rules, and its version 0
// and empty fields come out as the defaults.
Settings settings_from_file_bytes(std::string_view bytes) {
    Stored_Settings stored{};
    stored.show_word_boundaries = true;  // an absent key means "shown"
    Json5_Result parsed = parse_json5(bytes);
    if (parsed.value.is_object()) stored_settings_from_json(parsed.value, &stored);
    Settings settings = settings_from_stored(stored);
    // A file with nothing but white space holds nothing worth keeping; anything else that could not be
    // read whole is kept aside before it is overwritten.
    bool blank = parsed.value.is_null() && bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // Set when the text could not be read to its end, or when it was read but is not an object,
    // such as a lone [] or null. An empty file is blank and does not count. save_settings relies
    // on this flag to keep a copy of the old file.
    settings.loaded_file_damaged = !blank && (!parsed.complete || !parsed.value.is_object());
    return settings;
}

// ---------------------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------------------

static void append_json_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 is repaired before quoting, because JSON text must be valid Unicode and bad
    // bytes would damage the whole file, not just this string.
    std::string clean = utf8_is_valid(text) ? std::string(text) : utf8_sanitize(text);
    out += '"';
    // The bytes must be unsigned: as a signed char every byte of a non-ASCII character would be
    // negative, pass the `< 0x20` test and be written as a control escape.
    for (unsigned char c : clean) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Puts a comma before every key except the first of an object, judging by the last character
// written. `out` must not be empty. The test is reliable because a finished value ends in a quote,
// digit, letter or closing bracket, so a trailing '{' can only be an object just opened. Keys are
// not escaped, so pass only plain literals.
static void append_key(std::string& out, const char* key) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += key;
    out += "\":";
}

static void append_int(std::string& out, const char* key, int64_t value) {
    append_key(out, key);
    out += std::to_string(value);
}

static void append_bool(std::string& out, const char* key, bool value) {
    append_key(out, key);
    out += value ? "true" : "false";
}

static void append_string(std::string& out, const char* key, std::string_view value) {
    append_key(out, key);
    append_json_string(out, value);
}

// Shortest text that reads back as the same float. Non-finite values cannot occur here (the caller
// sanitises them), but would be written as 0 to keep the file valid JSON.
static void append_float(std::string& out, const char* key, float value) {
    append_key(out, key);
    if (!std::isfinite(value)) {
        out += '0';
        return;
    }
    char buffer[64];
    // to_chars ignores the locale, so the decimal separator is a point on every system, as JSON
    // requires. It writes no terminating zero, which is why the text is appended by its end
    // pointer.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, error == std::errc() ? end : buffer);
}

static void append_source_pane(std::string& out, const char* key, const Source_Pane_Settings& pane) {
    append_key(out, key);
    out += '{';
    append_bool(out, "collapsed", pane.collapsed);
    append_int(out, "textHeight", pane.text_height);
    append_float(out, "columnFraction", pane.column_fraction);
    out += '}';
}

static void append_rect(std::string& out, const char* key, Rect rect) {
    append_key(out, key);
    out += '{';
    append_int(out, "x", rect.x);
    append_int(out, "y", rect.y);
    append_int(out, "width", rect.width);
    append_int(out, "height", rect.height);
    out += '}';
}

// Zero stands for 100 in the text zoom fields, so it is written out as 100 and never reaches the
// rounding.
static int32_t saved_text_zoom(int32_t percent) { return percent == 0 ? 100 : normalize_scale_percent(percent); }

static Stored_Settings stored_from_settings(const Settings& settings) {
    Stored_Settings stored{};
    // Always the current version, whatever file the settings came from. The next read then passes
    // every version test, so values carried over from an old file are honoured from the first save
    // on.
    stored.version = settings_file_version;
    stored.provider_mode = settings.provider_mode;
    stored.primary_translation_provider = settings.primary_translation_provider;
    stored.primary_dictionary_provider = settings.primary_dictionary_provider;
    stored.primary_speech_provider = settings.primary_speech_provider;
    stored.elevenlabs_voice_id = settings.elevenlabs_voice_id;
    stored.azure_voice_id = settings.azure_voice_id;
    stored.azure_voice_overrides = settings.azure_voice_overrides;
    stored.target_language = settings.target_language;
    stored.source_languages = settings.source_languages;
    stored.language_mode = settings.language_mode;
    stored.manual_source_language = settings.manual_source_language;
    stored.text_segmentation = settings.text_segmentation;
    stored.history_text_segmentation = settings.history_text_segmentation;
    stored.history_text_segmentation_selected = settings.history_text_segmentation_selected;
    stored.whole_text_source_position = settings.whole_text_source_position;
    stored.segmented_text_layout = settings.segmented_text_layout;
    stored.hide_original_text = settings.hide_original_text;
    stored.show_word_boundaries = settings.show_word_boundaries;
    stored.monitor_enabled = settings.monitor_enabled;
    stored.update_reminders_disabled = settings.update_reminders_disabled;
    stored.prevent_repeat_translations = settings.prevent_repeat_translations;
    stored.clean_hyphenated_line_breaks = settings.clean_hyphenated_line_breaks;
    stored.history_max_entries = settings.history_max_entries;
    stored.history_max_days = settings.history_max_days;
    stored.audio_cache_max_bytes = settings.audio_cache_max_bytes;
    stored.save_audio_with_vocabulary_default = settings.save_audio_with_vocabulary_default;
    stored.ui_scale_percent = settings.ui_scale_percent;
    stored.source_text_scale_percent = saved_text_zoom(settings.source_text_scale_percent);
    stored.translation_text_scale_percent = saved_text_zoom(settings.translation_text_scale_percent);
    stored.reader_side_by_side = settings.reader_side_by_side;
    stored.history_side_by_side = settings.history_side_by_side;
    stored.sidebar_collapsed = settings.sidebar_collapsed;
    stored.reader_source_layout = sanitized_source_pane(settings.reader_source_layout);
    stored.history_source_layout = sanitized_source_pane(settings.history_source_layout);
    stored.window_bounds = settings.window_bounds;
    stored.window_maximized = settings.window_maximized;
    stored.active_region = settings.active_region;
    // The stored address stays empty for the built-in service and for one that would be refused on
    // reading. settings_file_bytes then omits the key, and the next load uses whatever address is
    // built in at that time.
    if (settings.update_service_url != default_update_service_url() &&
        update_service_url_acceptable(settings.update_service_url))
        stored.update_service_url = settings.update_service_url;
    return stored;
}

// The order of the calls is the order of the keys in the file. Each key must match its counterpart
// in stored_settings_from_json letter for letter, or the value is written but not read back.
std::string settings_file_bytes(const Settings& settings) {
    Stored_Settings stored = stored_from_settings(settings);
    // The opening brace must be there before the first append_key, which looks at the last
    // character.
    std::string out = "{";
    append_int(out, "version", stored.version);
    append_int(out, "providerMode", int64_t(stored.provider_mode));
    append_int(out, "primaryTranslationProvider", int64_t(stored.primary_translation_provider));
    append_int(out, "primaryDictionaryProvider", int64_t(stored.primary_dictionary_provider));
    append_int(out, "primarySpeechProvider", int64_t(stored.primary_speech_provider));
    append_string(out, "elevenlabsVoiceId", stored.elevenlabs_voice_id);
    append_string(out, "azureVoiceId", stored.azure_voice_id);
    append_key(out, "azureVoiceOverrides");
    out += '[';
    for (size_t i = 0; i < stored.azure_voice_overrides.size(); i++) {
        // Commas between array elements are added by hand, because append_key only separates the
        // keys within an object.
        if (i > 0) out += ',';
        out += '{';
        append_string(out, "language", stored.azure_voice_overrides[i].language);
        append_string(out, "voiceId", stored.azure_voice_overrides[i].voice_id);
        out += '}';
    }
    out += ']';
    append_string(out, "targetLanguage", stored.target_language);
    append_key(out, "sourceLanguages");
    out += '[';
    for (size_t i = 0; i < stored.source_languages.size(); i++) {
        if (i > 0) out += ',';
        append_json_string(out, stored.source_languages[i]);
    }
    out += ']';
    append_int(out, "languageMode", int64_t(stored.language_mode));
    append_string(out, "manualSourceLanguage", stored.manual_source_language);
    append_int(out, "textSegmentation", int64_t(stored.text_segmentation));
    append_int(out, "historyTextSegmentation", int64_t(stored.history_text_segmentation));
    append_bool(out, "historyTextSegmentationSelected", stored.history_text_segmentation_selected);
    append_int(out, "wholeTextSourcePosition", int64_t(stored.whole_text_source_position));
    append_int(out, "segmentedTextLayout", int64_t(stored.segmented_text_layout));
    append_bool(out, "hideOriginalText", stored.hide_original_text);
    append_bool(out, "showWordBoundaries", stored.show_word_boundaries);
    append_bool(out, "monitorEnabled", stored.monitor_enabled);
    append_bool(out, "updateRemindersDisabled", stored.update_reminders_disabled);
    append_bool(out, "preventRepeatTranslations", stored.prevent_repeat_translations);
    append_bool(out, "cleanHyphenatedLineBreaks", stored.clean_hyphenated_line_breaks);
    append_int(out, "historyMaxEntries", stored.history_max_entries);
    append_int(out, "historyMaxDays", stored.history_max_days);
    append_int(out, "audioCacheMaxBytes", stored.audio_cache_max_bytes);
    append_bool(out, "saveAudioWithVocabularyDefault", stored.save_audio_with_vocabulary_default);
    append_int(out, "uiScalePercent", stored.ui_scale_percent);
    append_int(out, "sourceTextScalePercent", stored.source_text_scale_percent);
    append_int(out, "translationTextScalePercent", stored.translation_text_scale_percent);
    append_bool(out, "readerSideBySide", stored.reader_side_by_side);
    append_bool(out, "historySideBySide", stored.history_side_by_side);
    append_bool(out, "sidebarCollapsed", stored.sidebar_collapsed);
    append_source_pane(out, "readerSourceLayout", stored.reader_source_layout);
    append_source_pane(out, "historySourceLayout", stored.history_source_layout);
    append_rect(out, "windowBounds", stored.window_bounds);
    append_bool(out, "windowMaximized", stored.window_maximized);
    append_rect(out, "activeRegion", stored.active_region);
    // Only a service other than the built-in one is written, so default files keep their keys.
    if (!stored.update_service_url.empty()) append_string(out, "updateServiceUrl", stored.update_service_url);
    out += '}';
    return out;
}

// Assigning a fresh record drops the old strings and lists and puts back the member defaults, for
// example target_language "en". Null is ignored, and a second call changes nothing.
void free_settings(Settings* settings) {
    if (settings) *settings = Settings{};
}

// ---------------------------------------------------------------------------------------------------------
// Update service address
// ---------------------------------------------------------------------------------------------------------

std::string_view default_update_service_url() { return product_update_service; }

// Compares text only and looks up no names. The IPv6 form is matched with its brackets because the
// caller leaves them on the host. The match is exact, so "LOCALHOST" or a longer spelling of the
// same IPv6 address is not recognised.
static bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 as a dotted quad.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    size_t at = 0;
    while (at <= host.size()) {
        size_t dot = host.find('.', at);
        std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        // At most three digits per part keeps the value at 999 or below, so the sum cannot
        // overflow before the 255 check.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        parts++;
        // The last part has no dot after it. Ending here, rather than at the end of the text,
        // means that a trailing dot leaves one more empty part, which is refused above.
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

// Used on both reading and saving, so one rule decides what may enter and leave the file. It
// splits what follows the scheme into host and port and checks each by allowed characters. The
// scheme must be in lower case.
bool update_service_url_acceptable(std::string_view url) {
    bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://")) return false;
    std::string_view authority = url.substr(https ? 8 : 7);
    // 253 is the longest host name, and 6 leaves room for a colon and five port digits.
    if (authority.empty() || authority.size() > 253 + 6) return false;
    // No path, query, fragment, user information or anything outside a host name and port.
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so it must be in brackets and is split at the
    // closing one. Only a port may follow the bracket.
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        // The brackets stay part of the host, as loopback_host expects.
        host = host.substr(0, close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
        for (char c : host.substr(1, host.size() - 2))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':')) return false;
        // Refuses "[]", which passes the loop above because there is nothing between its brackets
        // to check.
        if (host.size() < 3) return false;
    } else {
        // A bare IPv6 address such as "::1" is split at its last colon into host ":" and port "1",
        // and then fails because a colon is not allowed in the host.
        size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty()) return false;
        }
        // An empty host is refused first, since front and back may not be called on an empty view.
        if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.') return false;
        // Letters, digits, dots and hyphens are the whole set, so a slash, '?', '#' or '@' ends in
        // a refusal here. Even a single trailing slash is enough.
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    }
    // Five digits at most means 99999 is the largest sum, well within an int; the range check then
    // refuses what lies above 65535. No port at all is fine and skips that check.
    if (port.size() > 5) return false;
    int port_value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        port_value = port_value * 10 + (c - '0');
    }
    if (!port.empty() && (port_value < 1 || port_value > 65535)) return false;
    // Plain http only to this machine: the manifest decides where the download link points.
    return https || loopback_host(host);
}
