// The voice choices of the speech views: the modal Azure voice settings view (a multilingual default voice,
// a voice per language, previews of either, over the Azure voice catalog of the user's region) and the
// ElevenLabs voice drop-down of the page toolbars.
//
// The catalog and the previews are requests of the main speech controller (kinds Voice_Catalog and
// Voice_Preview); their events come back through the speech poll, which hands them to
// `poll_azure_voice_event`. Choices are written straight into the settings (`azureVoiceId`,
// `azureVoiceOverrides`, `elevenlabsVoiceId`) and apply to new audio; saved recordings keep their voices.
//
// Invariants:
// - The catalog belongs to the Azure settings generation it was loaded under; once the generation moved and
//   no request is pending, it is dropped and requested again.
// - A catalog or preview answer is taken only when its id is the pending one and the view's generation is
//   still the client's; anything else is dropped.
// - The preview's "playing" marker is the shared playback's owner marker (`Playback_Owner_Markers`), so any
//   other playback that starts or stops clears it.
// - The view exists only while speech runs on the user's Azure key and on the page it was opened on.
// - The voice menu is rebuilt only when its kind, search text, language or selected value changed.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/speech_controller.h"
#include "ui/toolkit/toolkit.h"

struct Azure_Client;

// =====================================================================================================
// Records
// =====================================================================================================

// Rows of the open voice drop-down, kept until one of the four inputs it was built for changes.
struct Azure_Voice_Menu {
    bool built = false;
    Dropdown_Kind kind = Dropdown_Kind::None;
    std::string search;
    std::string language;
    std::string selected_value;
    std::vector<std::string> labels;
    std::vector<std::string> values;  // parallel to labels; "@inherit" = use the default voice, "" = Auto
    int64_t selected = -1;
};

struct Azure_Voice_Settings {
    Azure_Client* azure = nullptr;         // the client whose settings generation catalogs belong to; may be null
    std::vector<Catalog_Voice> catalog;    // the voices of the user's region
    bool catalog_requested = false;        // requested (or loaded) under the current settings
    bool open = false;
    bool stop_requested = false;           // the user stopped the pending preview
    UI_Page page = UI_Page::Reader;        // page the view was opened on
    std::vector<std::string> catalog_languages;  // cache of azure_catalog_languages
    uint64_t pending_catalog_id = 0;
    uint64_t pending_preview_id = 0;
    uint64_t catalog_generation = 0;       // Azure settings generation of the catalog
    uint64_t request_generation = 0;       // the generation current at the last request
    uint64_t refresh_deadline = 0;         // SDL tick after which the catalog is requested again; 0 = none
    std::string preview_language;          // language key for overrides and previews
    std::string preview_text;              // Azure_Voice_Sample
    std::string preview_request_text;      // the text sent with the pending preview
    std::string message;
    Azure_Voice_Menu menu;
    std::string default_search;            // Azure_Default_Search
    std::string language_search;           // Azure_Language_Search
    std::string override_search;           // Azure_Override_Search
    float scroll = 0;
    float scroll_max = 0;
    bool scroll_dragging = false;
    int32_t scroll_grab = 0;
    Rect box{};                            // where the view was last drawn
    // The clock of the 24-hour refresh; empty: SDL_GetTicks. Tests set their own.
    uint64_t (*now_ms)() = nullptr;
};

// Where the content of the view goes, for a content rect whose top is `y`.
struct Azure_Voice_Layout {
    Rect default_voice{}, default_preview{};
    Rect language{};
    Rect override_voice{}, override_preview{};
    Rect first_note{};
    Rect preview_label{};
    Rect preview_text{};
    Rect stop{};
    Rect last_note{};
    int32_t message_y = 0;
    int32_t label_y[3] = {0, 0, 0};
    int32_t content_height = 0;
};

inline constexpr std::string_view azure_voice_inherit = "@inherit";
inline constexpr std::string_view azure_voice_first_note =
    "Unsupported default languages use Auto. Language overrides take priority.";
inline constexpr std::string_view azure_voice_preview_label =
    "Preview text (up to 240 characters, in the selected language)";
inline constexpr std::string_view azure_voice_last_note =
    "Previews use Azure speech quota. Preferences apply to new audio; saved recordings keep their voices.";

// =====================================================================================================
// Procedures (voice_settings.cpp, voice_settings_draw.cpp)
// =====================================================================================================

// The Azure client's settings generation; 0 without a client.
uint64_t azure_voice_settings_generation(UI_State* ui);
// The built-in preview sentence of a two-letter language key; empty for others.
std::string_view azure_preview_sentence(std::string_view key);
// "Chinese (Mandarin)  (zh)" for zh, the language table's "Name  (code)" for a known key, else the key.
std::string azure_language_label(std::string_view key);

Azure_Voice_Layout azure_voice_settings_layout(UI_State* ui, Rect view);
// Sorted language keys of the catalog and the overrides (computed when the cached list is empty).
const std::vector<std::string>& azure_catalog_languages(UI_State* ui);
// The rows of drop-down kind 8 (default voice), 9 (language) or 10 (voice for the language).
const Azure_Voice_Menu& azure_voice_menu_data(UI_State* ui, Dropdown_Kind kind);
void clear_azure_voice_menu(Azure_Voice_Menu* menu);
// Applies a chosen row of drop-down 8, 9 or 10 and closes the drop-down; a row that does not fit is ignored.
void set_azure_override_voice(UI_State* ui, Dropdown_Kind kind, int64_t row);
void set_azure_preview_language(UI_State* ui, std::string_view language);
void request_azure_voice_catalog(UI_State* ui, bool refresh);
void preview_azure_voice_request(UI_State* ui, std::string_view voice_id, std::string_view language,
                                 bool voice_is_configured);
void stop_azure_voice_preview(UI_State* ui);
// Closes the view: stops its preview, closes its drop-down, leaves and forgets its fields.
void close_azure_voice_inputs(UI_State* ui);
// Drops the pronunciation audio made with the old voice.
void invalidate_reader_voice(UI_State* ui);
// The toolbar voice button: opens the view in the language of the text shown.
void open_azure_voice_settings(UI_State* ui);
// Draws the view over the window while it is open; closes it when its page, provider or mode is gone.
void draw_azure_voice_settings(UI_State* ui);
// The catalog and preview answers of the speech poll. True when the event was one of the view's (consumed or
// dropped); the caller frees the event either way.
bool poll_azure_voice_event(UI_State* ui, Speech_Event* event);
// The row count of drop-down 8, 9 or 10 under its search text (the toolkit's recount); -1 for other kinds.
int64_t azure_voice_menu_count(UI_State* ui, Dropdown_Kind kind);

// ---- ElevenLabs voice drop-down (speech_voice_menu.cpp) ----

// The drop-down description of the curated ElevenLabs voices (kind ElevenLabs_Voice, with the list's horizontal
// offset in `spec.popup_offset_x`); labels live in the frame's memory.
struct Speech_Voice_Menu {
    Dropdown_Spec spec;
    std::vector<std::string> labels;
};
Speech_Voice_Menu speech_voice_menu(UI_State* ui, Rect anchor);
// What the closed ElevenLabs drop-down shows: the selected voice's label, "Voice unavailable" when the
// configured voice is not among the rows.
std::string_view speech_voice_menu_label(const Speech_Voice_Menu& menu);
// Stores the row's voice as elevenlabsVoiceId, drops pronunciation audio of the old voice, "Selected voice: %s".
void commit_elevenlabs_voice(UI_State* ui, int64_t row);
// The page toolbar's voice control at `rect`: the Azure voice button (opens the view) or the ElevenLabs
// drop-down's selector. Drawn after the page's controls, under what lies over them (the definition popup).
void draw_speech_voice_control(UI_State* ui, Rect rect);
// The open ElevenLabs list of the control at `rect`, over everything else of the page (drawn last).
void draw_speech_voice_list(UI_State* ui, Rect rect);
// A click on a row of the open ElevenLabs list, taken before the page is drawn.
void take_speech_voice_click(UI_State* ui, Rect rect);
