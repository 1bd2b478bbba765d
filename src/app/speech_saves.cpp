// Saved audio and vocabulary saves on the speech thread: loading a card's or History entry's recording, saving a
// previewed recording, and storing a Reader word as a vocabulary card with or without pronunciation audio.
// Every handler turns one request into one event; nothing is written before the final save, and a failure
// after the card was stored keeps the card.
#include "app/speech_controller.h"
#include "domain/base/thread.h"
#include "storage/audio_files.h"
#include "storage/cards.h"

// Gives every failure raised in these handlers the same Internal kind, so the message text alone
// tells one from another.
static Provider_Error internal_error(std::string_view message) {
    return provider_error(Provider_Error_Kind::Internal, std::string(message));
}

// Failure comes in two forms: *resolved false means the stored path was refused, while *resolved
// true with a false result means that the file could not be read. load_saved_audio picks its
// message from that difference. The repository is dereferenced here, so it must not be null.
bool read_saved_audio_file(const Repository* repository, std::string_view relative_path, bool* resolved,
                                  std::string* bytes) {
    // The resolved path serves only as a check. The read below starts again from the repository
    // directory and the relative path, so `path` is not used after the call.
    std::string path;
    *resolved = resolve_audio_asset_path(repository, relative_path, &path);
    if (!*resolved) return false;
    std::string relative(relative_path);
    // A stored path may use backslashes; they become forward slashes before the read, so
    // "audio\7.wav" is looked up as "audio/7.wav".
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    return read_file_beneath(repository->directory, relative, bytes) == File_Read_Result::Ok;
}

// ---------------------------------------------------------------------------------------------------------
// Audio_Load and Audio_Update
// ---------------------------------------------------------------------------------------------------------

static Speech_Event load_saved_audio(Speech_Controller* controller, const Speech_Request& request) {
    // Checks run from path to file to WAV header, and each stops at the first failure with its own
    // message. Until all three pass, the event holds just the request's identity and the error.
    Speech_Event event = speech_event_for(request);
    Repository* repository = controller->app->repository;
    bool resolved = false;
    std::string wav;
    // For a load, `preview_audio` is the reference of the recording already saved, not of a new
    // preview.
    bool read = read_saved_audio_file(repository, request.preview_audio.relative_path, &resolved, &wav);
    if (!resolved) {
        event.error = internal_error("Saved pronunciation audio is unavailable");
        return event;
    }
    if (!read) {
        event.error = internal_error("Saved audio file is missing or could not be read; generate a new preview");
        return event;
    }
    if (!is_wav_bytes(wav)) {
        event.error = internal_error("Saved pronunciation is not valid WAV audio");
        return event;
    }
    // The WAV and its reference are in the event before the History lookup below, so an event with
    // an error can still carry audio; a receiver has to test `error` first.
    event.wav = std::move(wav);
    event.card_audio = clone_card_audio(&request.preview_audio);
    // Only History recordings bring spoken text and alignment along; for a vocabulary card
    // `timing` stays empty. The lookup uses the entry id together with the cache key, so a
    // reference that no longer matches the entry gives "not found" and the message to reopen the
    // capture.
    if (request.owner == Saved_Audio_Owner::History) {
        bool found = false;
        std::string error = load_history_audio_alignment(repository, request.item_id, request.preview_audio.cache_key,
                                                         &event.timing.spoken_text, &event.timing.alignment_json, &found);
        if (!error.empty()) {
            event.error = internal_error(error);
        } else if (!found) {
            event.error = internal_error("Saved History audio changed; reopen the capture before playing");
        }
    }
    return event;
}

// Saves `preview_wav` along with a description of the source state the requester saw (text,
// language, audio key and, for History, capture time), which storage receives with the new
// recording. `card_audio` and `timing` are put into the event only after the save succeeds.
static Speech_Event update_saved_audio(Speech_Controller* controller, const Speech_Request& request) {
    Speech_Event event = speech_event_for(request);
    Repository* repository = controller->app->repository;
    Speech_Timing timing;
    // Timing without spoken text falls back to the request's text, so the saved timing names a
    // text whenever the request has one.
    timing.spoken_text = request.timing.spoken_text.empty() ? request.text : request.timing.spoken_text;
    timing.alignment_json = request.timing.alignment_json;
    Saved_Audio_Source source;
    source.source_text = request.text;
    source.source_language = request.language;
    source.audio_key = request.expected_audio_key;
    source.captured_at = request.history_captured_at;
    // The capture time counts only for History owners; for a vocabulary card the field is passed
    // with its check switched off.
    source.check_captured_at = request.owner == Saved_Audio_Owner::History;
    const Card_Audio& audio = request.preview_audio;
    std::string error;
    Card_Audio saved;
    // A nonzero `history_entry.id` means the editor's changed entry is saved together with its
    // audio. With 0, only the recording is saved, for the `owner` and `item_id` of the request.
    if (request.history_entry.id != 0) {
        if (!repository || !repository->db || request.history_entry.id <= 0) {
            event.error = internal_error("History storage or capture is unavailable");
            return event;
        }
        // This is a borrowed pointer into the request, so the request has to outlive the save call
        // below.
        source.history_snapshot = &request.loaded_entry;
        // The stored row still holds the text as the editor loaded it; the request's text is the edited draft.
        source.source_text = request.loaded_entry.source_text;
        source.source_language = request.loaded_entry.source_language;
        // The edited entry travels in the same call as its recording, while `source` describes the
        // entry as it was loaded. The other branch passes nullptr in the entry's place.
        error = save_pronunciation_audio(repository, Saved_Audio_Owner::History, request.history_entry.id,
                                         request.preview_wav, audio.voice_id, audio.locale, audio.rate_percent,
                                         unix_time_ms(), &source, &timing, &request.history_entry, &saved);
    } else {
        error = save_pronunciation_audio(repository, request.owner, request.item_id, request.preview_wav,
                                         audio.voice_id, audio.locale, audio.rate_percent, unix_time_ms(), &source,
                                         &timing, nullptr, &saved);
    }
    if (!error.empty()) {
        event.error = internal_error(error);
        return event;
    }
    event.card_audio = std::move(saved);
    event.timing = std::move(timing);
    return event;
}

// Any kind other than Audio_Load is handled as an update, so the caller must send only Audio_Load
// and Audio_Update here.
Speech_Event run_saved_audio_request(Speech_Controller* controller, const Speech_Request& request) {
    if (request.kind == Speech_Request_Kind::Audio_Load) return load_saved_audio(controller, request);
    return update_saved_audio(controller, request);
}

// ---------------------------------------------------------------------------------------------------------
// Vocabulary_Save
// ---------------------------------------------------------------------------------------------------------

static Card card_from_definition(const Reader_Definition& definition) {
    // The definition's `card_id` is not copied. After the upsert, the caller has to work with the
    // id that upsert_card returns.
    Card card;
    card.source_text = definition.selected_text;
    card.normalized_source = definition.normalized_text;
    card.translation = definition.translation;
    card.definition = definition.definition;
    card.source_language = definition.source_language;
    card.target_language = definition.target_language;
    card.source_context = definition.source_context;
    card.translated_context = definition.translated_context;
    card.dictionary = definition.dictionary;
    return card;
}

static const char* message_definition_failed = "Could not store the vocabulary definition";

// Takes one of two routes. An edited definition on an existing card, with its dictionary
// unchanged, updates only that definition. Everything else upserts the card, completes its
// translation and then applies a definition edit if there is one. `stored` becomes true only when
// every step of the chosen route succeeded.
Reader_Vocabulary_Save_Result commit_reader_vocabulary_save(Repository* repository,
                                                            const Reader_Definition& definition, int64_t now_ms) {
    Reader_Vocabulary_Save_Result result;
    if (!repository || !repository->db) {
        result.message = "database is not open or card is nil";
        return result;
    }
    // This route skips the upsert, so editing a definition does not count as another encounter
    // with the word.
    if (definition.card_id != 0 && definition.definition_edited && !definition.dictionary_changed) {
        bool applied = false;
        std::string error = update_card_definition(repository, definition.card_id, definition.definition, now_ms,
                                                   &applied);
        // The id is set even when the update fails, because run_vocabulary_save_request uses it
        // for its audio steps on this route.
        result.card_id = definition.card_id;
        result.stored = error.empty() && applied;
        result.message = result.stored ? "Definition updated" : (error.empty() ? message_definition_failed : error);
        return result;
    }
    int64_t id = 0;
    int32_t encounters = 0;
    std::string error = upsert_card(repository, card_from_definition(definition), now_ms, &id, &encounters);
    if (!error.empty()) {
        result.message = error;
        return result;
    }
    result.card_id = id;
    // An encounter count of 1 marks a row this save created. A first save gives 1 and "Word saved
    // and translated"; saving the same word again gives 2 and "Word was already saved; encounter
    // count updated".
    result.new_card = encounters == 1;
    bool completed = false;
    error = complete_card_translation(repository, id, definition.translation, definition.translated_context,
                                      definition.dictionary, now_ms, &completed);
    if (!error.empty() || !completed) {
        // No row changed: the card went between the two statements (deleted on another connection).
        result.message = error.empty() ? message_definition_failed : error;
        return result;
    }
    // Reached with an edited definition only when the dictionary changed too, since the early
    // route took the other case. The edit is written last, to the id the upsert returned.
    if (definition.card_id != 0 && definition.definition_edited) {
        bool applied = false;
        error = update_card_definition(repository, id, definition.definition, now_ms, &applied);
        if (!error.empty() || !applied) {
            result.message = error.empty() ? message_definition_failed : error;
            return result;
        }
    }
    result.stored = true;
    // A dictionary change decides the message before `new_card` is looked at.
    if (definition.dictionary_changed) result.message = "Dictionary and definition saved";
    else if (result.new_card) result.message = "Word saved and translated";
    else result.message = "Word was already saved; encounter count updated";
    return result;
}

// Runs audio, stop check, card, then audio row, in that order. `*send` turns false only at the
// stop check; the returned event must still be freed by the caller then.
Speech_Event run_vocabulary_save_request(Speech_Controller* controller, const Speech_Request& request, bool* send) {
    *send = true;
    Speech_Event event = speech_event_for(request);
    event.selection = reader_definition_selection(request.definition);
    Repository* repository = controller->app->repository;
    const Reader_Definition& definition = request.definition;

    // 1. The audio first, so that a failed synthesis writes no card.
    std::string wav, voice_id, locale;
    int32_t rate = 0;
    bool have_audio = false;
    if (request.save_audio) {
        // Audio sources are tried from cheapest to slowest: the supplied preview, the card's saved
        // recording, then new synthesis. Each one also sets the voice, locale and rate that are
        // saved with the WAV.
        if (!request.preview_wav.empty()) {
            wav = request.preview_wav;
            voice_id = request.preview_audio.voice_id;
            locale = request.preview_audio.locale;
            rate = request.preview_audio.rate_percent;
            have_audio = true;
        } else if (request.had_audio && definition.card_id != 0) {
            Card_Audio stored;
            bool found = false;
            std::string error = load_card_audio(repository, definition.card_id, &stored, &wav, &found);
            if (!error.empty()) {
                event.error = internal_error(error);
                return event;
            }
            // `had_audio` is only what the requester believed. If no recording is found,
            // `have_audio` stays false and the word is synthesized below.
            if (found) {
                voice_id = stored.voice_id;
                locale = stored.locale;
                rate = stored.rate_percent;
                have_audio = true;
            }
        }
        if (!have_audio) {
            Speech_Event spoken = prepare_speech_event(controller, request);
            if (!spoken.error.ok()) {
                event.error = std::move(spoken.error);
                // The error has been moved out, but the event may still hold references to chunk
                // parts, which this releases.
                free_speech_event(&spoken);
                return event;
            }
            wav = std::move(spoken.wav);
            voice_id = std::move(spoken.voice_id);
            locale = std::move(spoken.voice_locale);
            // The rate is taken from the request that was synthesized, not from the returned
            // event.
            rate = request.rate_percent;
            free_speech_event(&spoken);
            have_audio = true;
        }
    }
    // 2. Stopped: no card is written and no event is sent.
    if (controller->stop.load()) {
        *send = false;
        return event;
    }
    // 3. The card.
    event.vocabulary_result = commit_reader_vocabulary_save(repository, definition, unix_time_ms());
    // Repeats the condition of the definition-only route in commit_reader_vocabulary_save; the two
    // must change together, or the audio steps would follow a different route from the card.
    bool definition_only = definition.card_id != 0 && definition.definition_edited && !definition.dictionary_changed;
    bool card_exists = event.vocabulary_result.stored || definition_only;
    int64_t card_id = event.vocabulary_result.card_id;
    // 4. The audio, once the card row is known to exist.
    if (card_exists && request.save_audio && have_audio) {
        Card_Audio saved;
        std::string error = save_pronunciation_audio(repository, Saved_Audio_Owner::Vocabulary, card_id, wav,
                                                     voice_id, locale, rate, unix_time_ms(), nullptr, nullptr,
                                                     nullptr, &saved);
        if (error.empty()) {
            event.card_audio = std::move(saved);
            // The WAV is moved into the event only now, because the save above still needed to
            // read it.
            event.wav = std::move(wav);
            event.voice_id = voice_id;
            event.voice_locale = locale;
            event.audio_saved = true;
        } else {
            // An audio failure leaves `event.error` empty, so the receiver can tell a stored card
            // without audio from a failed save.
            event.audio_failed = true;
            event.status_message = error;
        }
    }
    // 5. Saving without audio removes the card's old audio row.
    if (card_exists && !request.save_audio && request.had_audio) {
        std::string error = delete_card_audio(repository, card_id);
        // A failed removal is reported through `status_message` alone; `audio_failed` stays false
        // because no audio was being saved.
        if (!error.empty()) event.status_message = error;
    }
    return event;
}
