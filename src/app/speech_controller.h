// The speech controller: the one place where the desktop program does slow speech work away from the UI
// thread. Views fill a `Speech_Request`, hand it to a controller, and later receive exactly one `Speech_Event`
// for it through the per-frame poll. The work: chunked and cached synthesis with resumable generations, saved
// audio loads and saves, voice catalogs and previews, and Reader vocabulary saves with pronunciation audio.
//
// Threads: each controller owns one "Quenlith speech" thread, a request channel and an event channel of two
// entries each. Submitters, the event poll, stop and destroy run on the UI thread and never wait for the speech
// thread (apart from taking `lock`, which the thread holds only for copies). Two controllers exist: the main one
// (started with the UI) and the vocabulary-save one (started by the first Reader vocabulary save).
//
// Invariants:
// - Every request gets exactly one event, except once `stop` is raised: then queued requests are freed
//   without events, a finished request's event is freed instead of sent, and a vocabulary save whose audio step
//   finished writes no card.
// - `busy` is set by a submitter just before its send and cleared by the poll when an event arrives, so at most
//   one request per controller is queued or running.
// - `job_provider` and `current_id` are set and cleared under `lock`; a cancel from the UI thread runs under
//   `lock`, so a request cannot finish and clear `job_provider` in the middle of it.
// - `progress` changes only as a whole record under `lock`; publishing a new job key first releases the
//   previous job's `published_parts`.
// - Values sent over channels change owner: the receiver frees them (free_speech_request, free_speech_event),
//   and the sender frees a value the channel refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/dictionary_controller.h"
#include "domain/base/channel.h"
#include "domain/speech/speech.h"
#include "providers/providers.h"
#include "storage/card_audio.h"
#include "storage/speech_cache.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// The selection a Reader word entry names.
inline Speech_Selection reader_definition_selection(const Reader_Definition& definition) {
    return {definition.document_id, definition.unit_index, definition.selection_start, definition.selection_end};
}

enum class Speech_Request_Kind : int64_t {
    Playback = 0,         // speech of a text, whole or chunk by chunk, for playing
    Vocabulary_Save = 1,  // store a Reader word as a vocabulary card, with or without pronunciation audio
    Audio_Load = 2,       // load the saved audio of a vocabulary card or History entry
    Audio_Preview = 3,    // generate new audio for a card or History entry without saving it
    Audio_Update = 4,     // save previewed audio as the card's or History entry's audio
    Voice_Catalog = 5,    // fetch the Azure voice catalog
    Voice_Preview = 6,    // speak a sample text with the voice chosen for a language
};

// Progress of one chunked job; copied whole under the controller lock, and carried by requests and events.
struct Speech_Job_Progress {
    std::string request_key;    // 64 hexadecimal digits of the generation row; empty when none
    std::string generation_id;  // 36-character UUID text; empty when none
    uint64_t job_key = 0;       // id of the request that owns this progress
    int64_t ready_chunks = 0;
    int64_t total_chunks = 0;
    int64_t ready_utf8 = 0;     // bytes of the text covered by the ready chunks
    bool finished = false;      // the job ended, successfully or not
    bool complete = false;      // the job produced audio for the whole text
};

// The spoken text and alignment that travel with a recording (the same record storage keeps for History).
using Speech_Timing = History_Audio_Timing;
Speech_Timing clone_speech_timing(const Speech_Timing& timing);
void free_speech_timing(Speech_Timing* timing);

// Sent by value from the UI thread to the speech thread; freed by free_speech_request.
struct Speech_Request {
    bool segment_save = false;  // save an edited segment into the saved History recording
    Card_Audio saved_audio;     // the saved History recording a segment_save edits
    bool segment_audio = false; // re-generate one segment of the saved recording
    int64_t segment_start = 0;  // byte range of the segment in `text`
    int64_t segment_end = 0;
    bool ready_only = false;    // use only chunks already generated; generate nothing
    Speech_Job_Progress progress;  // the generation the requesting view last showed
    Speech_Provider provider;   // bound for this request; empty = the application's router table
    bool continue_generation = false;  // Audio_Preview: keep a completed generation
    Speech_Request_Kind kind = Speech_Request_Kind::Playback;
    uint64_t id = 0;            // unique per controller
    std::string text;
    std::string language;
    std::string voice_id;       // may be empty
    bool azure_voice_by_settings = false;  // own keys in use and Azure is the primary speech provider
    bool voice_is_configured = false;      // voice_id is the default Azure voice and no override applies
    bool refresh_catalog = false;
    std::string request_key;    // speech cache key of the whole text
    std::string identity;       // the provider's timing-format identity when the request was made
    bool selection_only = false;
    int32_t rate_percent = 0;
    Reader_Definition definition;  // Vocabulary_Save: the entry to store
    bool save_audio = false;    // Vocabulary_Save: store pronunciation audio with the card
    bool had_audio = false;     // Vocabulary_Save: the card already has saved audio
    Card_Audio preview_audio;   // the audio reference of preview_wav or of the saved audio loaded or replaced
    std::string preview_wav;
    int64_t item_id = 0;        // vocabulary card or History entry
    Saved_Audio_Owner owner = Saved_Audio_Owner::Vocabulary;
    int64_t history_captured_at = 0;
    std::string expected_audio_key;
    Speech_Timing timing;       // of preview_wav or of the saved recording
    History_Entry history_entry;  // the edited History entry whose audio is saved
    History_Entry loaded_entry;   // that entry as it was loaded
};

struct Reader_Vocabulary_Save_Result {
    int64_t card_id = 0;
    bool new_card = false;  // the card row was created by this save
    bool stored = false;    // the card was written
    std::string message;
};

// Sent by value from the speech thread to the UI thread; freed by free_speech_event.
struct Speech_Event {
    std::vector<Speech_Part*> parts;  // ready chunk audio; each entry holds one reference
    bool segment_save = false;
    int64_t segment_start = 0;
    int64_t segment_end = 0;
    bool ready_only = false;
    std::vector<Catalog_Voice> voice_catalog;
    Speech_Job_Progress progress;
    Speech_Request_Kind kind = Speech_Request_Kind::Playback;
    uint64_t id = 0;
    std::string request_key;
    std::string wav;             // joined recording, cached recording, preview or loaded saved audio
    std::string alignment_json;  // unit timings of wav; may be empty
    std::string voice_id;
    std::string voice_name;
    std::string voice_locale;
    bool selection_only = false;
    bool from_cache = false;     // wav is a whole recording from the speech cache; nothing was synthesized
    Provider_Error error;
    Speech_Selection selection;  // Vocabulary_Save: the saved word's selection
    Reader_Vocabulary_Save_Result vocabulary_result;
    Card_Audio card_audio;       // the saved or loaded audio reference
    bool audio_failed = false;   // Vocabulary_Save: the card was stored but its audio was not
    bool audio_saved = false;    // Vocabulary_Save: the audio was stored with the card
    std::string status_message;  // Vocabulary_Save: the text of an audio failure after the card was stored
    int64_t item_id = 0;
    Saved_Audio_Owner owner = Saved_Audio_Owner::Vocabulary;
    Speech_Timing timing;
};

struct Speech_Controller {
    std::mutex lock;                    // guards progress, job_provider, current_id, published_parts
    Speech_Job_Progress progress;       // of the running or last job
    Speech_Provider job_provider;       // table of the running request (for cancel); empty when idle
    uint64_t current_id = 0;            // id of the running request; 0 when idle
    std::atomic<uint64_t> cancelled_id{0};  // id of the last request asked to stop; never reset
    std::vector<Speech_Part*> published_parts;  // parts of the running job views may play before it ends
    App* app = nullptr;                 // the repository, the router speech table and the settings
    std::unique_ptr<Bounded_Channel<Speech_Request>> requests;  // UI to thread, 2 entries
    std::unique_ptr<Bounded_Channel<Speech_Event>> events;      // thread to UI, 2 entries
    std::thread thread;                 // "Quenlith speech"
    bool started = false;               // UI thread only
    bool busy = false;                  // UI thread only
    uint64_t next_id = 0;               // last request id handed out; UI thread only
    std::atomic<int32_t> stop{0};       // raised by destroy
};

// What a submitter returns: the new request id, or the message the caller shows as status Error.
struct Speech_Submit_Result {
    uint64_t id = 0;
    std::string message;  // empty on success
    bool ok() const { return message.empty(); }
};

// ---------------------------------------------------------------------------------------------------------
// Life cycle (UI thread)
// ---------------------------------------------------------------------------------------------------------

// Creates both channels and starts the thread. False (controller left unstarted) without an app, when already
// started, or when a channel or the thread cannot be made.
bool speech_controller_init(Speech_Controller* controller, App* app);
// Raises stop, closes the request channel, cancels the running request through its provider, joins the thread,
// frees queued requests and events and the published parts, and resets the controller. Does nothing unless
// started.
void speech_controller_destroy(Speech_Controller* controller);

// ---------------------------------------------------------------------------------------------------------
// Submitting, stopping, receiving (UI thread)
// ---------------------------------------------------------------------------------------------------------

// The Reader's "Read source": a Playback request of the whole text or a selection. `voice_id` empty means the
// voice the settings select for the language.
Speech_Submit_Result speech_controller_submit(Speech_Controller* controller, std::string_view text,
                                              std::string_view language, std::string_view voice_id,
                                              bool selection_only);
// The Azure voice settings view: kind Voice_Catalog (catalog_only) or Voice_Preview.
Speech_Submit_Result speech_controller_submit_voice_settings(Speech_Controller* controller, bool catalog_only,
                                                             std::string_view text, std::string_view language,
                                                             std::string_view voice_id, bool voice_is_configured,
                                                             bool refresh);
// Audio_Load, Audio_Preview and Audio_Update of a card or History entry. The caller fills `request` (kind,
// text, language, voice, item, owner, preview audio and WAV, timing, expected state); this binds the provider
// for Audio_Preview (voice and identity from the settings) and sends it. Refusals in order: unavailable, busy,
// then the checks of the kind ("Select a saved vocabulary word or History capture first", ...). The request is
// consumed whatever the outcome.
Speech_Submit_Result speech_controller_submit_audio(Speech_Controller* controller, Speech_Request* request);

// A Reader vocabulary save on the vocabulary-save controller, which it starts on first use. `prepared` is the
// prepared copy of the popup's entry (consumed). With `save_audio`, the word is spoken in its language with the
// voice the settings select; a `preview_wav` (with its `preview_audio`) is saved as it is instead.
Speech_Submit_Result speech_controller_submit_vocabulary_save(Speech_Controller* controller, App* app,
                                                              Reader_Definition* prepared, bool save_audio,
                                                              bool had_audio, std::string_view preview_wav,
                                                              const Card_Audio* preview_audio);

// Sends a request that its submitter built and checked (its id is next_id + 1): sets next_id and busy, then a
// non-blocking send. A refused send (or an unavailable controller) clears busy and frees the request: false.
bool speech_controller_send(Speech_Controller* controller, Speech_Request* request);

// The timing-format identity of a bound provider copy; a copy without the slot answers for the router it came
// from. Empty when neither has it.
std::string speech_provider_identity(const Speech_Provider& bound, const Speech_Provider& router);

// Records the id as stopped; when it is the running request, cancels it through its provider under the lock.
void speech_controller_stop_request(Speech_Controller* controller, uint64_t id);

// The next event without blocking; clears `busy` for every event taken. The caller frees it.
bool speech_controller_poll(Speech_Controller* controller, Speech_Event* event);

// Under the lock: releases published_parts when the job key changes, then stores the progress. Speech thread.
void publish_speech_job(Speech_Controller* controller, const Speech_Job_Progress& progress);
// A copy of the progress when it belongs to `job_key`, else a zero record.
Speech_Job_Progress speech_job_snapshot(Speech_Controller* controller, uint64_t job_key);
// References to the running job's published parts (each taken for the caller), in chunk order.
std::vector<Speech_Part*> speech_controller_published_parts(Speech_Controller* controller, uint64_t job_key);

// Under the lock, when the running or last job is `job_key`: copies its progress and moves its published parts
// out (the controller keeps an empty list; each moved entry keeps its reference). False, nothing taken,
// otherwise. UI thread.
bool speech_controller_take_published(Speech_Controller* controller, uint64_t job_key, Speech_Job_Progress* progress,
                                      std::vector<Speech_Part*>* parts);

// An event answering `request`: its kind, id, item id and owner, nothing else set.
Speech_Event speech_event_for(const Speech_Request& request);

void free_speech_request(Speech_Request* request);
void free_speech_event(Speech_Event* event);
void free_reader_vocabulary_save_result(Reader_Vocabulary_Save_Result* result);

// ---------------------------------------------------------------------------------------------------------
// Voices per language (UI thread unless said otherwise)
// ---------------------------------------------------------------------------------------------------------

// The voice of the first override for the language, else for its reduced key, else the default Azure voice.
std::string azure_voice_for_language(const Settings& settings, std::string_view language, bool* from_override);
// Disabled: empty; Azure primary: azure_voice_for_language; ElevenLabs primary: elevenlabsVoiceId or the
// default ElevenLabs voice.
std::string selected_speech_voice(const App* app, std::string_view language);
// Sets azure_voice_by_settings and voice_is_configured from the settings and the request's voice and language.
void mark_request_voice_defaults(const App* app, Speech_Request* request);
// The voice list for the request's language and the index of the voice to use. Speech and pronunciation
// threads.
Provider_Error speech_request_voices(const Speech_Request& request, const Speech_Provider& provider,
                                     std::vector<Speech_Voice>* voices, size_t* index);

// Identity of the Reader word a remembered pronunciation belongs to; compared field by field. The string views
// point into the definition, the settings and constants: whoever keeps a target copies them.
struct Pronunciation_Target {
    int64_t page = 0;  // Reader 0, Vocabulary 1, History 2
    Speech_Selection selection;
    int64_t document_id = 0;
    int64_t history_entry_id = 0;
    Provider_Mode provider_mode = Provider_Mode::Own_Azure;
    Speech_Service_Provider primary_speech_provider = Speech_Service_Provider::Azure;
    uint64_t azure_settings_generation = 0;
    bool voice_from_override = false;
    std::string_view word;
    std::string_view language;
    std::string voice_id;
    std::string identity;

    bool operator==(const Pronunciation_Target&) const = default;
};

// The target of a Reader definition as the UI shows it now. `history_document_id` and `history_entry_id` are
// the History editor's when it is open on the History page (page 2), else 0; `azure_settings_generation` is
// that of the Azure client the UI knows (0 when none).
Pronunciation_Target reader_pronunciation_target(const App* app, const Reader_Definition& definition, int64_t page,
                                                 int64_t history_document_id, int64_t history_entry_id,
                                                 uint64_t azure_settings_generation);

// ---------------------------------------------------------------------------------------------------------
// Speech thread procedures (exposed for tests)
// ---------------------------------------------------------------------------------------------------------

Provider_Error speech_chunk_error(std::string_view message);
// "RIFF" at byte 0 and "WAVE" at byte 8 of more than 43 bytes. Any thread.
bool is_wav_bytes(std::string_view bytes);
// Reads the saved audio file of a stored relative path below the repository's folder; false when the path cannot
// be resolved (*resolved false) or the file read.
bool read_saved_audio_file(const Repository* repository, std::string_view relative_path, bool* resolved,
                           std::string* bytes);
// The generation request key and job identity of a chunked job.
void chunked_speech_request_key(std::string_view text, std::string_view language, std::string_view identity,
                                std::string_view voice_id, Speech_Request_Kind kind, Saved_Audio_Owner owner,
                                int64_t item_id, int32_t rate_percent, std::string* generation_key,
                                std::string* job_identity);
// The whole Speech_Event of a Playback, Audio_Preview, or the audio of a Vocabulary_Save.
Speech_Event prepare_speech_event(Speech_Controller* controller, const Speech_Request& request);
// One chunked job: begins or resumes its generation, takes cached chunks, synthesizes the rest, publishes parts
// and progress, joins the result.
Provider_Error synthesize_speech_chunks(Speech_Controller* controller, const Speech_Request& request,
                                        const Speech_Provider& provider, const Speech_Voice& voice, std::string* wav,
                                        std::string* alignment_json);
Speech_Event run_saved_audio_request(Speech_Controller* controller, const Speech_Request& request);
Speech_Event run_vocabulary_save_request(Speech_Controller* controller, const Speech_Request& request, bool* send);
// Stores the entry as a card (or only its definition): the fields of Reader_Vocabulary_Save_Result.
Reader_Vocabulary_Save_Result commit_reader_vocabulary_save(Repository* repository,
                                                            const Reader_Definition& definition, int64_t now_ms);
