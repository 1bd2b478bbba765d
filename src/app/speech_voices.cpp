// Voices per language: which voice the settings select, the two voice flags of a request, the voice list and
// index the speech thread uses, and the identity of a Reader word's pronunciation.
#include "app/speech_controller.h"
#include "storage/cards.h"

static std::string lowered_trim(std::string_view tag) { return voice_language_key(tag, false); }

// Goes from specific to general: an override for the full tag, then one for the reduced tag, then
// the general voice. Within a pass the first matching entry in list order wins. The result may be
// empty if the general voice is.
std::string azure_voice_for_language(const Settings& settings, std::string_view language, bool* from_override) {
    std::string wanted = lowered_trim(language);
    for (const Azure_Voice_Override& entry : settings.azure_voice_overrides) {
        if (lowered_trim(entry.language) == wanted) {
            if (from_override) *from_override = true;
            return entry.voice_id;
        }
    }
    // Only the wanted language is reduced; the entries keep their full key. An override for a
    // region is therefore not picked up by a request for a different region.
    std::string reduced = voice_language_key(language, true);
    for (const Azure_Voice_Override& entry : settings.azure_voice_overrides) {
        if (lowered_trim(entry.language) == reduced) {
            if (from_override) *from_override = true;
            return entry.voice_id;
        }
    }
    if (from_override) *from_override = false;
    return settings.azure_voice_id;
}

// An empty result means that no particular voice is selected, which speech_request_voices answers
// with the first voice in the list. ElevenLabs never gives an empty selection from an empty
// setting, as the default voice id steps in.
std::string selected_speech_voice(const App* app, std::string_view language) {
    if (!app || app->settings.provider_mode != Provider_Mode::Own_Azure) return "";
    if (app->settings.primary_speech_provider == Speech_Service_Provider::Azure) {
        return azure_voice_for_language(app->settings, language, nullptr);
    }
    return app->settings.elevenlabs_voice_id.empty() ? std::string(elevenlabs_default_voice_id)
                                                     : app->settings.elevenlabs_voice_id;
}

// Must run after the request's language and voice_id are set, since both flags are worked out from
// them.
void mark_request_voice_defaults(const App* app, Speech_Request* request) {
    if (!app || app->settings.provider_mode != Provider_Mode::Own_Azure) {
        request->azure_voice_by_settings = false;
        return;
    }
    request->azure_voice_by_settings = app->settings.primary_speech_provider == Speech_Service_Provider::Azure;
    if (!request->azure_voice_by_settings) return;
    bool from_override = false;
    // Called only for the flag; the returned voice is not needed, because the request already
    // carries its own.
    azure_voice_for_language(app->settings, request->language, &from_override);
    const std::string& configured = app->settings.azure_voice_id;
    // True only for the general Azure voice. One chosen by a language override does not count,
    // even if its id is the same.
    request->voice_is_configured = !from_override && !configured.empty() && request->voice_id == configured;
}

Provider_Error speech_request_voices(const Speech_Request& request, const Speech_Provider& provider,
                                     std::vector<Speech_Voice>* voices, size_t* index) {
    voices->clear();
    *index = 0;
    Provider_Error error;
    // The provider lists the voices when none was chosen or when Azure settings chose it; any
    // other explicit id is looked up in the curated ElevenLabs list.
    if (request.voice_id.empty() || request.azure_voice_by_settings) {
        if (!provider.voices) return speech_chunk_error("Speech is unavailable");
        error = provider.voices(provider.data, request.language, voices);
    } else {
        error = elevenlabs_curated_voices(request.language, voices);
    }
    if (!error.ok()) return error;
    if (voices->empty()) {
        return provider_error(Provider_Error_Kind::Unsupported_Language,
                              "No speech voice is available for the foreign text language");
    }
    // Index stays 0, so the first listed voice is used.
    if (request.voice_id.empty()) return {};
    for (size_t i = 0; i < voices->size(); i++) {
        if ((*voices)[i].id == request.voice_id) {
            *index = i;
            return {};
        }
    }
    // The general voice may not speak every language, so a missing one falls back to voice 0. A
    // missing override was picked for this language, so it ends in the error below.
    if (request.azure_voice_by_settings && request.voice_is_configured) return {};
    if (request.azure_voice_by_settings) {
        return speech_chunk_error(
            "Selected Azure voice is unavailable for this language or region. Choose Auto or another voice.");
    }
    return speech_chunk_error("Selected ElevenLabs voice is not in the local catalog");
}

Pronunciation_Target reader_pronunciation_target(const App* app, const Reader_Definition& definition, int64_t page,
                                                 int64_t history_document_id, int64_t history_entry_id,
                                                 uint64_t azure_settings_generation) {
    Pronunciation_Target target;
    target.page = page;
    target.selection = reader_definition_selection(definition);
    // An entry id of 0 on page 2 is treated like the open document, and the target then takes its
    // id from the app.
    bool history = page == 2 && history_entry_id != 0;
    target.document_id = history ? history_document_id : (app ? app->document.id : 0);
    target.history_entry_id = history ? history_entry_id : 0;
    target.azure_settings_generation = azure_settings_generation;
    target.word = definition.selected_text;
    // The language code comes first, then the definition's language name, then the manually set
    // source language. Each step applies only if the one before left it empty.
    std::string_view language = trim_white_space(definition.source_language_code);
    if (language.empty()) language = definition.source_language;
    if (language.empty() && app) language = app->settings.manual_source_language;
    target.language = language;
    if (!app) return target;
    target.provider_mode = app->settings.provider_mode;
    target.primary_speech_provider = app->settings.primary_speech_provider;
    target.voice_id = selected_speech_voice(app, language);
    if (app->settings.provider_mode == Provider_Mode::Own_Azure &&
        app->settings.primary_speech_provider == Speech_Service_Provider::Azure) {
        // Repeats the voice lookup just for its override flag, which selected_speech_voice does
        // not pass on.
        azure_voice_for_language(app->settings, language, &target.voice_from_override);
    }
    target.identity = app->speech.timing_format ? app->speech.timing_format(app->speech.data) : "";
    return target;
}
