// The Azure voice settings view's state: the catalog languages, the voice menus and their commits, the preview
// language and its sentence, the catalog and preview requests with Stop, closing, and the answers of the
// speech poll.
#include "ui/speech/voice_settings.h"

#include <algorithm>
#include <cstdio>

#include "domain/language_table.h"
#include "domain/unicode_properties.h"
#include "providers/providers.h"
#include "ui/speech/pronunciation.h"
#include "ui/views.h"

namespace {

// Added to the clock when a catalog request is made, whether or not the request is accepted; 24 ×
// 60 × 60 × 1000 ms.
constexpr uint64_t catalog_refresh_ms = 86400000;  // 24 hours

// Both views point at string literals, so a sentence handed out by azure_preview_sentence stays
// valid for the whole run.
struct Preview_Sentence {
    std::string_view key;
    std::string_view text;
};

// Searched for an exact key, so "fr" finds its sentence while "FR" or "fr-CA" finds none and gives
// an empty preview text.
constexpr Preview_Sentence preview_sentences[] = {
    {"en", "Hello! This is a preview of the selected Azure voice."},
    {"fr", "Bonjour ! Voici un aperçu de la voix Azure sélectionnée."},
    {"de", "Hallo! Dies ist eine Vorschau der ausgewählten Azure-Stimme."},
    {"es", "¡Hola! Esta es una muestra de la voz de Azure seleccionada."},
    {"it", "Ciao! Questa è un'anteprima della voce Azure selezionata."},
    {"ja", "こんにちは。選択した音声のプレビューです。"},
    {"ko", "안녕하세요. 선택한 음성의 미리 듣기입니다."},
    {"zh", "你好，这是所选 Azure 语音的试听。"},
    {"pt", "Olá! Esta é uma prévia da voz do Azure selecionada."},
    {"ru", "Здравствуйте! Это пример выбранного голоса Azure."},
    {"ar", "مرحبًا، هذه معاينة للصوت المحدد."},
    {"hi", "नमस्ते। यह चुनी हुई आवाज़ का नमूना है।"},
    {"vi", "Xin chào! Đây là bản nghe thử giọng nói đã chọn."},
    {"nl", "Hallo! Dit is een voorbeeld van de geselecteerde stem."},
    {"sv", "Hej! Detta är en förhandsvisning av den valda rösten."},
    {"pl", "Cześć! To jest próbka wybranego głosu."},
    {"tr", "Merhaba! Bu, seçilen sesin bir önizlemesidir."},
};

// A non-null result also proves that ui and ui->views are set; callers rely on this and
// dereference both afterwards without another test.
Azure_Voice_Settings* state_of(UI_State* ui) { return ui && ui->views ? &ui->views->voice_settings : nullptr; }

Speech_Controller* main_speech(UI_State* ui) { return ui && ui->views ? ui->views->reader.speech : nullptr; }

// A speech request, a scan or a translation runs: the voice choices and previews wait.
bool voice_work_busy(UI_State* ui) {
    // ui must not be null here: both callers have already got a state out of it.
    Speech_Controller* speech = main_speech(ui);
    return (speech && speech->busy) || (ui->views && ui->views->scan_busy);
}

// The refresh deadline is computed from this clock, so it may only be compared with a time taken
// from the same one.
uint64_t now_ms(const Azure_Voice_Settings& state) { return state.now_ms ? state.now_ms() : SDL_GetTicks(); }

std::string lowered(std::string_view text) {
    std::string out(text);
    // Only ASCII letters change; the bytes of multi-byte UTF-8 characters pass through untouched,
    // so "É" and "é" still differ in a search.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The search text of a voice drop-down's own field.
const std::string& search_of(const Azure_Voice_Settings& state, Dropdown_Kind kind) {
    if (kind == Dropdown_Kind::Azure_Voice_Language) return state.language_search;
    if (kind == Dropdown_Kind::Azure_Voice_Override) return state.override_search;
    return state.default_search;
}

// The view may point into preview_language and dangles once that string changes, so callers copy
// it into a std::string first.
std::string_view menu_language(const Azure_Voice_Settings& state) {
    return state.preview_language.empty() ? std::string_view("en") : std::string_view(state.preview_language);
}

// The index of the first override for the language key (trimmed and lower-cased), or -1.
int64_t override_index(const Settings& settings, std::string_view language) {
    // Only the stored language is normalised. The argument is compared as it stands and must
    // already be a language key.
    for (size_t i = 0; i < settings.azure_voice_overrides.size(); i++)
        if (voice_language_key(settings.azure_voice_overrides[i].language, false) == language) return int64_t(i);
    return -1;
}

// The pointer leads into the catalog vector and is good only until the catalog is replaced. Null
// means the voice is not in the catalog now loaded.
const Catalog_Voice* catalog_voice(const Azure_Voice_Settings& state, std::string_view short_name) {
    for (const Catalog_Voice& voice : state.catalog)
        if (voice.short_name == short_name) return &voice;
    return nullptr;
}

// The preview's owner marker of the shared playback (stopping any playback clears it).
bool& preview_playing(UI_State* ui) { return ui->views->speech.owners.voice_preview_playing; }

// Guards the code that closes a drop-down after a voice choice or request, so that a drop-down of
// another kind stays open.
bool voice_dropdown(Dropdown_Kind kind) {
    return kind == Dropdown_Kind::Azure_Voice_Default || kind == Dropdown_Kind::Azure_Voice_Language ||
           kind == Dropdown_Kind::Azure_Voice_Override;
}

// The text fields of the view; closing it leaves whichever is active and drops the edit history of
// each. A field added to the view belongs here too.
constexpr Input_Field voice_fields[] = {Input_Field::Azure_Voice_Sample, Input_Field::Azure_Default_Search,
                                        Input_Field::Azure_Language_Search, Input_Field::Azure_Override_Search};

}  // namespace

// ---- Small rules ----------------------------------------------------------------------------------------

uint64_t azure_voice_settings_generation(UI_State* ui) {
    // Without a client a request and its answer both see 0, so the generation comparison in
    // poll_azure_voice_event does not count the answer as stale.
    Azure_Voice_Settings* state = state_of(ui);
    return state && state->azure ? azure_settings_generation(state->azure) : 0;
}

std::string_view azure_preview_sentence(std::string_view key) {
    for (const Preview_Sentence& sentence : preview_sentences)
        if (sentence.key == key) return sentence.text;
    return {};
}

std::string azure_language_label(std::string_view key) {
    // Tested before the language table, so this wording wins for zh whatever the table holds.
    if (key == "zh") return "Chinese (Mandarin)  (zh)";
    if (target_language_index(key) >= 0) return target_language_label(key);
    return std::string(key);
}

// ---- Catalog languages and the voice menus ------------------------------------------------------------

const std::vector<std::string>& azure_catalog_languages(UI_State* ui) {
    static const std::vector<std::string> none;
    Azure_Voice_Settings* state = state_of(ui);
    if (!state) return none;
    std::vector<std::string>& keys = state->catalog_languages;
    // An empty list means "not computed yet". Code that changes the catalog or the overrides must
    // clear it, as poll_azure_voice_event and set_azure_override_voice do, or the old languages
    // stay.
    if (!keys.empty()) return keys;
    auto add = [&](std::string key) {
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    };
    for (const Catalog_Voice& voice : state->catalog) {
        add(voice_language_key(voice.locale, true));
        for (const std::string& locale : voice.secondary_locales) add(voice_language_key(locale, true));
    }
    // Before a catalog is loaded this keeps the current language in the list. It runs ahead of the
    // overrides, so an override for another language does not crowd it out.
    if (keys.empty()) add(state->preview_language.empty() ? std::string("en") : state->preview_language);
    if (ui->app)
        for (const Azure_Voice_Override& entry : ui->app->settings.azure_voice_overrides)
            add(voice_language_key(entry.language, true));
    // The order is that of the keys, not of the labels shown: zh, displayed as Chinese, comes
    // after fr.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Resetting built to false is what forces the next azure_voice_menu_data call to rebuild the rows.
void clear_azure_voice_menu(Azure_Voice_Menu* menu) { *menu = Azure_Voice_Menu{}; }

// Works out what is chosen now, returns the cached rows if the inputs are unchanged, and otherwise
// builds labels and values side by side. There is one cache for the three kinds, so a call for
// another kind overwrites the rows behind an earlier reference.
const Azure_Voice_Menu& azure_voice_menu_data(UI_State* ui, Dropdown_Kind kind) {
    static const Azure_Voice_Menu none;
    Azure_Voice_Settings* state = state_of(ui);
    if (!state || !ui->app || !voice_dropdown(kind)) return none;
    const Settings& settings = ui->app->settings;
    std::string language(menu_language(*state));
    const std::string& search = search_of(*state, kind);
    std::string selected;
    // The value that marks the selected row. For an override, no entry gives "@inherit", while an
    // entry with an empty voice gives "", the Auto row; the two must not be mixed up.
    if (kind == Dropdown_Kind::Azure_Voice_Default) selected = settings.azure_voice_id;
    else if (kind == Dropdown_Kind::Azure_Voice_Language) selected = language;
    else {
        int64_t found = override_index(settings, language);
        selected = found >= 0 ? settings.azure_voice_overrides[size_t(found)].voice_id : std::string(azure_voice_inherit);
    }
    Azure_Voice_Menu& menu = state->menu;
    // The catalog is not part of this comparison, so whoever replaces it has to clear the menu as
    // well.
    if (menu.built && menu.kind == kind && menu.search == search && menu.language == language &&
        menu.selected_value == selected)
        return menu;
    clear_azure_voice_menu(&menu);
    menu.built = true;
    menu.kind = kind;
    menu.search = search;
    menu.language = language;
    menu.selected_value = selected;
    std::string wanted = lowered(search);
    auto matches = [&](std::string_view label) { return wanted.empty() || lowered(label).find(wanted) != std::string::npos; };
    auto row = [&](std::string label, std::string value) {
        menu.labels.push_back(std::move(label));
        menu.values.push_back(std::move(value));
    };
    // The fixed rows skip the search filter. An override menu therefore has "@inherit" at row 0,
    // Auto at row 1 and voices from row 2; the default menu has Auto at row 0 and voices from row
    // 1.
    if (kind == Dropdown_Kind::Azure_Voice_Override) row("Use default voice", std::string(azure_voice_inherit));
    if (kind == Dropdown_Kind::Azure_Voice_Language) {
        for (const std::string& key : azure_catalog_languages(ui)) {
            std::string label = azure_language_label(key);
            if (matches(label)) row(std::move(label), key);
        }
    } else {
        row(kind == Dropdown_Kind::Azure_Voice_Default ? "Auto (voice for text language)" : "Auto (native voice)", "");
        for (const Catalog_Voice& voice : state->catalog) {
            std::string locale;
            // A default voice has to serve texts of different languages, so only multilingual
            // voices qualify; an override needs a voice with a locale for its one language. The
            // locale found is not used here, only whether there is one.
            bool fits = kind == Dropdown_Kind::Azure_Voice_Default ? voice.multilingual
                                                                   : catalog_voice_locale_for(voice, language, &locale);
            if (!fits) continue;
            std::string label = voice.display_name + " (" + voice.locale + ")";
            if (matches(label)) row(std::move(label), voice.short_name);
        }
    }
    // selected stays -1 when the search hides the chosen voice or the catalog does not have it.
    for (size_t i = 0; i < menu.values.size(); i++) {
        if (menu.values[i] == selected) {
            menu.selected = int64_t(i);
            break;
        }
    }
    return menu;
}

// Counts the same cached rows that are displayed, fixed rows included: an override search that
// matches no voice still gives 2.
int64_t azure_voice_menu_count(UI_State* ui, Dropdown_Kind kind) {
    if (!voice_dropdown(kind)) return -1;
    return int64_t(azure_voice_menu_data(ui, kind).labels.size());
}

// ---- Choices --------------------------------------------------------------------------------------------

void set_azure_preview_language(UI_State* ui, std::string_view language) {
    Azure_Voice_Settings* state = state_of(ui);
    if (!state) return;
    // Replaces whatever the user typed as preview text. A language without a built-in sentence
    // leaves the text empty.
    state->preview_language = std::string(language);
    state->preview_text = std::string(azure_preview_sentence(state->preview_language));
    // The field's history belongs to the text just replaced and must not be applied to the new
    // one.
    Text_Input_State& field = ui->inputs[size_t(Input_Field::Azure_Voice_Sample)];
    free_text_history(&field);
}

void invalidate_reader_voice(UI_State* ui) {
    if (!ui || !ui->views) return;
    Reader_Definition_Popup& popup = ui->views->reader.popup;
    // Done before the saved-audio test, so playback stops even when the audio itself is kept.
    stop_reader_pronunciation(ui);
    // The card's saved audio stays: it is what the card has whatever voice is chosen now.
    bool saved = popup.definition.saved_audio && !popup.pronunciation_audio.relative_path.empty();
    if (saved) return;
    free_card_audio(&popup.pronunciation_audio);
    popup.pronunciation_wav.clear();
    // clear() alone would keep the buffer's capacity; this asks for the memory back.
    popup.pronunciation_wav.shrink_to_fit();
    popup.pronunciation_target = Kept_Pronunciation_Target{};
}

void set_azure_override_voice(UI_State* ui, Dropdown_Kind kind, int64_t row) {
    Azure_Voice_Settings* state = state_of(ui);
    App* app = ui ? ui->app : nullptr;
    auto done = [&] {
        if (voice_dropdown(ui->dropdown.kind)) close_dropdown(ui);
    };
    if (!state || !app || !voice_dropdown(kind)) return done();
    // The row is an index into the menu as filtered by the current search, so it is resolved
    // through the same cached rows.
    const Azure_Voice_Menu& menu = azure_voice_menu_data(ui, kind);
    // While speech, a scan or a translation runs, the choice is dropped and the drop-down just
    // closes.
    if (row < 0 || row >= int64_t(menu.values.size()) || voice_work_busy(ui)) return done();
    // Copied, so that the steps below do not depend on the cached rows staying as they are.
    std::string value = menu.values[size_t(row)];
    Settings& settings = app->settings;
    if (kind == Dropdown_Kind::Azure_Voice_Language) {
        // The preview language is view state, not a setting, so the reader's audio is left alone.
        set_azure_preview_language(ui, value);
        return done();
    }
    if (kind == Dropdown_Kind::Azure_Voice_Default) {
        // An empty value is Auto and has no catalog entry to check. A named voice is checked
        // against the catalog again before it reaches the settings.
        if (!value.empty()) {
            const Catalog_Voice* voice = catalog_voice(*state, value);
            if (!voice || !voice->multilingual) return done();
        }
        settings.azure_voice_id = value;
        invalidate_reader_voice(ui);
        return done();
    }
    std::string language(menu_language(*state));
    // With an fr override stored, "@inherit" removes it and the default voice applies again; ""
    // replaces it with an entry that means Auto for fr; a voice name replaces it with that voice.
    bool inherit = value == azure_voice_inherit;
    if (!inherit && !value.empty()) {
        const Catalog_Voice* voice = catalog_voice(*state, value);
        std::string locale;
        if (!voice || !catalog_voice_locale_for(*voice, language, &locale)) return done();
    }
    // The old entry is erased before the new one is appended, so a changed override moves to the
    // end of the list.
    int64_t found = override_index(settings, language);
    if (found >= 0) settings.azure_voice_overrides.erase(settings.azure_voice_overrides.begin() + found);
    if (!inherit) settings.azure_voice_overrides.push_back(Azure_Voice_Override{language, value});
    // Overrides add their languages to that list, so it has to be computed again after one comes
    // or goes.
    state->catalog_languages.clear();
    invalidate_reader_voice(ui);
    done();
}

// ---- Requests ---------------------------------------------------------------------------------------------

void request_azure_voice_catalog(UI_State* ui, bool refresh) {
    Azure_Voice_Settings* state = state_of(ui);
    if (!state || voice_work_busy(ui)) return;
    Speech_Submit_Result sent =
        speech_controller_submit_voice_settings(main_speech(ui), true, "", "", "", false, refresh);
    // Set before the result is looked at: a refused submission also counts as requested and moves
    // the deadline 24 hours on.
    state->catalog_requested = true;
    state->refresh_deadline = now_ms(*state) + catalog_refresh_ms;
    if (!sent.ok()) {
        state->message = sent.message;
        return;
    }
    if (voice_dropdown(ui->dropdown.kind)) close_dropdown(ui);
    // The id and the generation are what poll_azure_voice_event later checks the answer against.
    state->pending_catalog_id = sent.id;
    state->request_generation = azure_voice_settings_generation(ui);
    state->catalog_generation = state->request_generation;
    state->message = "Loading Azure voices…";
}

void preview_azure_voice_request(UI_State* ui, std::string_view voice_id, std::string_view language,
                                 bool voice_is_configured) {
    Azure_Voice_Settings* state = state_of(ui);
    if (!state) return;
    Speech_Submit_Result sent = speech_controller_submit_voice_settings(
        main_speech(ui), false, state->preview_text, language, voice_id, voice_is_configured, false);
    // A refused preview changes nothing but the message; audio already playing goes on, since
    // playback is stopped only after this test.
    if (!sent.ok()) {
        state->message = sent.message;
        return;
    }
    stop_audio_playback(ui);
    state->pending_preview_id = sent.id;
    // A stop left over from an earlier preview would otherwise make the poll discard this one's
    // answer.
    state->stop_requested = false;
    state->request_generation = azure_voice_settings_generation(ui);
    // A copy, because the user can edit preview_text while the request is pending.
    state->preview_request_text = state->preview_text;
    state->message = "Generating voice preview…";
}

void stop_azure_voice_preview(UI_State* ui) {
    Azure_Voice_Settings* state = state_of(ui);
    if (!state) return;
    if (state->pending_preview_id != 0) {
        // The pending id stays set until the answer arrives. The flag makes the poll drop that
        // answer even if the audio was finished before the stop took effect.
        state->stop_requested = true;
        Speech_Controller* speech = main_speech(ui);
        if (speech && speech->started) speech_controller_stop_request(speech, state->pending_preview_id);
    }
    // Playback is stopped only if the preview owns it, so other audio keeps playing.
    if (preview_playing(ui)) {
        preview_playing(ui) = false;
        stop_audio_playback(ui);
    }
    state->message = "Preview stopped";
}

// ---- Opening and closing ----------------------------------------------------------------------------------

void open_azure_voice_settings(UI_State* ui) {
    Azure_Voice_Settings* state = state_of(ui);
    App* app = ui ? ui->app : nullptr;
    if (!state || !app) return;
    // The language of the text on the page: the Reader's document (or the chosen source language), the draft's
    // in the History editor, none elsewhere.
    std::string_view shown;
    const History_Editor& editor = ui->views->history_editor;
    if (ui->page == UI_Page::Reader) {
        shown = app->document.detected_language;
        if (shown.empty()) shown = app->settings.manual_source_language;
    } else if (ui->page == UI_Page::History && editor.id != 0) {
        shown = editor.source_language;
    }
    std::string key = voice_language_key(shown, true);
    // An unchanged language is skipped so that a preview text the user has edited survives
    // reopening the view. "auto" and "und" name no actual language and keep the previous choice.
    if (!key.empty() && key != "auto" && key != "und" && key != state->preview_language)
        set_azure_preview_language(ui, key);
    if (ui->dropdown.kind != Dropdown_Kind::None) close_dropdown(ui);
    leave_active_input(ui);
    state->open = true;
    // Remembered so that a preview arriving after a page change is not played.
    state->page = ui->page;
    state->scroll = 0;
    state->scroll_dragging = false;
    ui->modal.dialog_open = true;
}

void close_azure_voice_inputs(UI_State* ui) {
    Azure_Voice_Settings* state = state_of(ui);
    if (!state) return;
    // The test keeps "Preview stopped" from replacing the message when no preview was pending or
    // playing.
    if (state->pending_preview_id != 0 || preview_playing(ui)) stop_azure_voice_preview(ui);
    if (voice_dropdown(ui->dropdown.kind)) close_dropdown(ui);
    for (Input_Field field : voice_fields) {
        // The active field is left first, then its history is dropped.
        if (ui->active_field == field) leave_active_input(ui);
        free_text_history(&ui->inputs[size_t(field)]);
    }
    // A pending catalog request is not cancelled: its answer is still stored while the view is
    // closed.
    state->open = false;
    state->scroll = 0;
    state->scroll_max = 0;
    state->scroll_dragging = false;
    state->box = Rect{};
    ui->modal.dialog_open = false;
    ui->modal.dialog = Rect{};
    ui->views->areas.voice_settings_dialog = Rect{};
}

// ---- Answers of the speech poll ---------------------------------------------------------------------------

bool poll_azure_voice_event(UI_State* ui, Speech_Event* event) {
    Azure_Voice_Settings* state = state_of(ui);
    // A pending id of 0 means no request, so an event with id 0 would match an idle view.
    if (!state || event->id == 0) return false;
    bool catalog = event->kind == Speech_Request_Kind::Voice_Catalog && event->id == state->pending_catalog_id;
    bool preview = event->kind == Speech_Request_Kind::Voice_Preview && event->id == state->pending_preview_id;
    if (!catalog && !preview) return false;
    App* app = ui->app;
    // For example, a request sent under generation 4 is dropped if the settings have reached 5 by
    // the time its answer arrives, as it is after a change of provider or mode.
    bool stale = !app || app->settings.provider_mode != Provider_Mode::Own_Azure ||
                 app->settings.primary_speech_provider != Speech_Service_Provider::Azure ||
                 state->request_generation != azure_voice_settings_generation(ui);
    if (catalog) {
        state->pending_catalog_id = 0;
        if (stale) {
            // Lets the catalog be requested again under the settings that now apply.
            state->catalog_requested = false;
            return true;
        }
        // A failed load keeps the previous catalog, and catalog_requested stays true.
        if (!event->error.ok()) {
            state->message = event->error.message;
            return true;
        }
        // The drop-down and the cached menu go before the catalog they were built from is
        // replaced.
        if (ui->dropdown.kind != Dropdown_Kind::None) close_dropdown(ui);
        clear_azure_voice_menu(&state->menu);
        free_speech_voice_catalog(&state->catalog);
        // The voices now belong to the state. The event's list is emptied because the caller still
        // frees the event.
        state->catalog = std::move(event->voice_catalog);
        event->voice_catalog.clear();
        state->catalog_generation = state->request_generation;
        // Cleared first, since azure_catalog_languages would otherwise return the old list; the
        // call after it fills the cache at once.
        state->catalog_languages.clear();
        azure_catalog_languages(ui);
        if (state->preview_language.empty()) set_azure_preview_language(ui, "en");
        // Large enough: at most 11 characters of number, 31 of text and the terminator.
        char text[96];
        std::snprintf(text, sizeof text, "%d compatible Azure voices loaded", int(state->catalog.size()));
        state->message = text;
        return true;
    }
    state->pending_preview_id = 0;
    // A stopped or stale preview ends without touching the message, so "Preview stopped" remains
    // on display.
    if (stale || state->stop_requested) {
        state->preview_request_text.clear();
        return true;
    }
    // If the view was closed or the page changed in the meantime, a successful preview is dropped
    // without a sound or message.
    if (!event->error.ok()) state->message = event->error.message;
    else if (state->open && ui->page == state->page) {
        if (play_wav_bytes(ui, event->wav, "", "", Speech_Selection{}, Speech_Highlight_Binding{}, 0)) {
            // Set only after playback has started, because starting a playback clears the owner
            // markers.
            preview_playing(ui) = true;
            state->message = "Previewing " + event->voice_name + " (" + event->voice_locale + ")";
        } else {
            state->message = "Could not play voice preview";
        }
    }
    state->preview_request_text.clear();
    return true;
}
