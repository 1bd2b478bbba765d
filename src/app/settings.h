// The user's preferences: the settings.json file record, its runtime copy and the procedures that read and
// write the file.
//
// Reading is forgiving: a missing, unreadable or broken file gives defaults for everything not read before
// the break; every value is checked and an unusable one keeps its default; fields that older files could not
// have (by the file's "version") keep their defaults. Writing replaces the file atomically, so an
// interrupted write leaves the old file or the new one, never a mix. Service keys never go into this file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/types.h"
#include "domain/provider_choice.h"
#include "domain/source_pane.h"

// ---------------------------------------------------------------------------------------------------------
// Enumerations stored as numbers
// ---------------------------------------------------------------------------------------------------------

// Stored unchanged: a file may hold a value outside the two named ones, and it is kept as read.
enum class Language_Mode : int64_t { Auto = 0, Manual = 1 };
enum class Whole_Text_Source_Position : int64_t { Left = 0, Above = 1 };
enum class Segmented_Text_Layout : int64_t { Line_By_Line = 0, Above = 1, Left = 2 };

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// A voice chosen for one language, overriding the default Azure voice.
struct Azure_Voice_Override {
    std::string language;  // 1 to 32 bytes
    std::string voice_id;  // at most 256 bytes; empty means "automatic"

    bool operator==(const Azure_Voice_Override&) const = default;
};

// The file's record: its fields in this order are the file's keys (see save_settings).
struct Stored_Settings {
    int32_t version = 0;
    Provider_Mode provider_mode = Provider_Mode::Own_Azure;
    Translation_Service_Provider primary_translation_provider = Translation_Service_Provider::Azure;
    Dictionary_Service_Provider primary_dictionary_provider = Dictionary_Service_Provider::Azure;
    Speech_Service_Provider primary_speech_provider = Speech_Service_Provider::Azure;
    std::string elevenlabs_voice_id;
    std::string azure_voice_id;
    std::vector<Azure_Voice_Override> azure_voice_overrides;
    std::string target_language;
    std::vector<std::string> source_languages;
    Language_Mode language_mode = Language_Mode::Auto;
    std::string manual_source_language;
    Text_Segmentation text_segmentation = Text_Segmentation::Sentence;
    Text_Segmentation history_text_segmentation = Text_Segmentation::Sentence;
    bool history_text_segmentation_selected = false;
    Whole_Text_Source_Position whole_text_source_position = Whole_Text_Source_Position::Left;
    Segmented_Text_Layout segmented_text_layout = Segmented_Text_Layout::Line_By_Line;
    bool hide_original_text = false;
    bool show_word_boundaries = false;
    bool monitor_enabled = false;
    bool update_reminders_disabled = false;
    bool prevent_repeat_translations = false;
    bool clean_hyphenated_line_breaks = false;
    int32_t history_max_entries = 0;
    int32_t history_max_days = 0;
    int64_t audio_cache_max_bytes = 0;
    bool save_audio_with_vocabulary_default = false;
    int32_t ui_scale_percent = 0;
    int32_t source_text_scale_percent = 0;
    int32_t translation_text_scale_percent = 0;
    bool reader_side_by_side = false;
    bool history_side_by_side = false;
    bool sidebar_collapsed = false;
    Source_Pane_Settings reader_source_layout;
    Source_Pane_Settings history_source_layout;
    Rect window_bounds;
    bool window_maximized = false;
    Rect active_region;
    std::string update_service_url;  // optional key "updateServiceUrl"; empty when the file has none
};

// The built-in update service address.
std::string_view default_update_service_url();
// Whether `url` may serve as the update service's origin (see Settings::update_service_url).
bool update_service_url_acceptable(std::string_view url);

// The version written into every saved file.
inline constexpr int32_t settings_file_version = 18;

// The runtime settings: the stored fields without `version`, in the same order, plus values that are
// never stored. A value-initialised record holds the defaults of a missing file. Owned by the UI thread;
// other threads get copies of the fields they need with each request.
struct Settings {
    Provider_Mode provider_mode = Provider_Mode::Own_Azure;
    Translation_Service_Provider primary_translation_provider = Translation_Service_Provider::Azure;
    Dictionary_Service_Provider primary_dictionary_provider = Dictionary_Service_Provider::Azure;
    Speech_Service_Provider primary_speech_provider = Speech_Service_Provider::Azure;
    std::string elevenlabs_voice_id;
    std::string azure_voice_id;  // empty = automatic
    std::vector<Azure_Voice_Override> azure_voice_overrides;
    std::string target_language = "en";
    std::vector<std::string> source_languages;
    Language_Mode language_mode = Language_Mode::Auto;
    std::string manual_source_language;
    Text_Segmentation text_segmentation = Text_Segmentation::Sentence;
    Text_Segmentation history_text_segmentation = Text_Segmentation::Sentence;
    bool history_text_segmentation_selected = false;
    Whole_Text_Source_Position whole_text_source_position = Whole_Text_Source_Position::Left;
    Segmented_Text_Layout segmented_text_layout = Segmented_Text_Layout::Line_By_Line;
    bool hide_original_text = false;
    bool show_word_boundaries = true;
    bool monitor_enabled = false;
    bool update_reminders_disabled = false;
    bool prevent_repeat_translations = true;
    bool clean_hyphenated_line_breaks = true;
    float monitor_checks_per_second = 2.0f;  // never stored
    int32_t monitor_settle_ms = 350;         // never stored
    int32_t history_max_entries = 1000;
    int32_t history_max_days = 30;
    int64_t audio_cache_max_bytes = 262144000;
    bool save_audio_with_vocabulary_default = true;
    int32_t ui_scale_percent = 100;
    int32_t source_text_scale_percent = 100;      // 0 reads as 100
    int32_t translation_text_scale_percent = 100; // 0 reads as 100
    bool reader_side_by_side = false;
    bool history_side_by_side = false;
    bool sidebar_collapsed = false;
    Source_Pane_Settings reader_source_layout;
    Source_Pane_Settings history_source_layout;
    Rect window_bounds;
    bool window_maximized = false;
    Rect active_region;
    // The update service's origin ("updateServiceUrl"): an https origin, or http to a loopback host, without
    // path, query or trailing slash. Anything else reads as the built-in address, which is never written.
    std::string update_service_url = std::string(default_update_service_url());

    // Never stored: the file this record was loaded from could not be read to its end (broken or
    // truncated). The next save first keeps that file as "settings.json.bak", so that hand edits the
    // reader could not understand are not lost.
    bool loaded_file_damaged = false;
};

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// Reads the settings file at `path`. Never fails: a missing, unreadable or broken file gives defaults for
// everything it did not say usably. Any thread (the program calls it before the UI starts); caller owns
// the result and releases it with free_settings.
Settings load_settings(const std::string& path);

// The same rules applied to file contents already in memory (`bytes`).
Settings settings_from_file_bytes(std::string_view bytes);

// Writes `settings` to `path` as compact JSON ("version" 18 first, then every stored key in order). The
// file is replaced atomically (temporary file in the same folder, flushed, renamed over the old one).
// When `settings.loaded_file_damaged` is set, the old file is first copied to `path` + ".bak"
// (replacing an older backup) and the flag is cleared; when it cannot be copied it is moved there instead,
// and when even that fails the save still goes ahead: a setting the user changed is never lost for want of
// a backup. Errors are not reported (an empty path does nothing). Returns whether the
// new file was written, for callers that care. UI thread (or start-up/shut-down).
bool save_settings(Settings& settings, const std::string& path);

// The compact JSON text save_settings writes for `settings`.
std::string settings_file_bytes(const Settings& settings);

// Resets the record to its zeroed state; safe on a record that was already freed.
void free_settings(Settings* settings);


// ---------------------------------------------------------------------------------------------------------
// File helpers (also used by tests)
// ---------------------------------------------------------------------------------------------------------

enum class Settings_File_State : int32_t { Missing = 0, Read = 1, Unreadable = 2 };

struct Settings_File_Read {
    Settings_File_State state = Settings_File_State::Missing;  // Missing also for a path that is not a file
    std::string bytes;                                         // the whole file when Read
};

// Reads the regular file at `path` whole (at most 16 MiB; larger counts as Unreadable). Any thread.
Settings_File_Read read_settings_file(const std::string& path);

// Replaces the file at `path` with `bytes`: a temporary file in the same folder, flushed, then renamed over
// it; a symbolic link at `path` is kept and its target replaced. On failure the old file is untouched and
// the temporary file removed. Any thread.
bool replace_file_atomically(const std::string& path, std::string_view bytes);
