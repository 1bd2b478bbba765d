// Reader speech: "Read source" speaks the Reader's foreign text (the whole document, or the word or phrase
// selected in the definition popup). The last recording is kept and replayed when the request would be the
// same; otherwise one Playback request goes to the main controller and its chunks fill the Reader's
// generation view while it runs.
#include "domain/unicode_properties.h"
#include "storage/speech_cache.h"
#include "ui/speech/speech_views.h"
#include "ui/views.h"

// Returns an empty string on success, otherwise a message for the status line. *source is reset
// before anything is checked, so a caller that gets a message never sees values of an earlier
// call. A null selection means the whole document.
std::string reader_speech_source(const App* app, const Speech_Selection* selection, Reader_Speech_Source* source) {
    *source = Reader_Speech_Source{};
    if (!app) return "Application is unavailable";
    const Document& document = app->document;
    if (selection) {
        Reader_Selection_Result resolved = resolve_reader_selection(app, *selection);
        if (!resolved.message.empty()) return resolved.message;
        const Translation_Unit& unit = *resolved.unit;
        // The selection bounds are byte offsets into this unit's text with an exclusive end: start
        // 3 and end 8 take the 5 bytes from offset 3.
        source->text = std::string_view(unit.source_text)
                           .substr(static_cast<size_t>(resolved.selection.start),
                                   static_cast<size_t>(resolved.selection.end - resolved.selection.start));
        // The unit's own language wins, because one unit may differ from the document as a whole;
        // the manual setting comes last. The result may still be empty, and speak_reader_source
        // deals with that.
        source->language = !unit.detected_language.empty()       ? unit.detected_language
                           : !document.detected_language.empty() ? document.detected_language
                                                                 : app->settings.manual_source_language;
        source->selection = true;
        return "";
    }
    // Trimming makes a document of nothing but white space count as empty. reader_full_recording
    // compares against the same trimmed text, so both places have to trim alike.
    source->text = trim_unicode_white_space(document.text);
    if (source->text.empty()) return "There is no foreign text to read";
    source->language =
        !document.detected_language.empty() ? document.detected_language : app->settings.manual_source_language;
    return "";
}

// With continue_view the text, language and selection are taken from generation view 0 instead of
// the popup or document, so the same request can be made again whatever the popup shows by then.
void speak_reader_source(UI_State* ui, bool continue_view) {
    App* app = ui->app;
    if (!app || !ui->views) return;
    Speech_View_State* speech = &ui->views->speech;
    const Reader_Definition_Popup& popup = ui->views->reader.popup;

    // 1-2. What to speak.
    std::string text;
    std::string language;
    bool is_selection = false;
    Speech_Selection asked;
    if (continue_view) {
        const Audio_Generation_View& view = *audio_generation_view(ui, 0);
        text = view.text;
        language = view.language;
        // A range with start >= end stands for the whole text, so such a view leaves is_selection
        // false and skips the selection check below.
        if (view.selection.start < view.selection.end) {
            is_selection = true;
            asked = view.selection;
        }
    } else {
        Speech_Selection popup_selection = reader_definition_selection(popup.definition);
        Reader_Speech_Source source;
        std::string error = reader_speech_source(app, popup.open ? &popup_selection : nullptr, &source);
        if (!error.empty()) {
            set_status(app, App_Status::Error, error);
            return;
        }
        text = std::string(source.text);
        language = std::move(source.language);
        is_selection = source.selection;
        asked = popup_selection;
    }
    // 3. A selection must still match the document.
    Speech_Selection selection;
    // Both paths come through here. When continuing, the selection may be older than the document,
    // so it is resolved again, and the resolved range is the one that playback and the request
    // use.
    if (is_selection) {
        Reader_Selection_Result resolved = resolve_reader_selection(app, asked);
        if (!resolved.message.empty()) {
            set_status(app, App_Status::Error, resolved.message);
            return;
        }
        selection = resolved.selection;
    }
    // 4. The language.
    if (language.empty()) language = app->settings.manual_source_language;
    if (language.empty()) {
        set_status(app, App_Status::Error, "Could not determine the foreign text language");
        return;
    }
    // 5-7. The request key of what would be synthesized now.
    std::string voice = selected_speech_voice(app, language);
    // The key covers text, language, voice and the provider's timing identity, so a change in any
    // of them misses the cached recording. A provider without the timing_format slot contributes
    // an empty identity.
    const char* identity = app->speech.timing_format ? app->speech.timing_format(app->speech.data) : nullptr;
    std::string key = speech_cache_key(text, language, 0, identity ? identity : "", voice);

    // 8. The same request as the cached recording: replay it.
    const Reader_Speech_Cache& cache = speech->reader_cache;
    // An empty key must not match, or it would equal the key of a cache that was never filled.
    // Once the key matches, the function ends here even when playback fails; no new synthesis is
    // requested.
    if (!key.empty() && key == cache.request_key && !cache.wav.empty()) {
        if (play_wav_bytes(ui, cache.wav, cache.alignment_json, text, selection, Speech_Highlight_Binding{}, 0)) {
            set_status(app, App_Status::Ready,
                       std::string("Speaking cached ") + (is_selection ? "highlighted foreign text" : "foreign text") +
                           " with " + cache.voice_name);
        } else {
            set_status(app, App_Status::Error, "Could not play cached speech");
        }
        return;
    }

    // 9. A Playback request.
    Speech_Submit_Result sent = speech_controller_submit(speech->controller, text, language, "", is_selection);
    // A refused request returns before the request record and the generation view are touched, so
    // what they held stays in place.
    if (!sent.ok()) {
        set_status(app, App_Status::Error, sent.message);
        return;
    }
    Reader_Speech_Request& request = speech->reader_request;
    // The request record and the generation view get the same id, text and selection, so events
    // carrying that id can be matched to both.
    request.id = sent.id;
    request.document_id = app->document.id;
    request.text = text;
    request.selection = selection;
    begin_audio_generation_view(ui, audio_generation_view(ui, 0), sent.id, text, language, app->document.id,
                                selection);
    set_status(app, App_Status::Ready, "Preparing source speech in the background…");
}
