// The speech cache and speech generations. Every synthesized piece of speech is kept by the digest of exactly
// what was asked of the speech service (the request key) and points at an audio asset. Long texts are spoken
// in chunks; a `speech_generations` row records the progress of one chunked job so that it resumes, and its
// retention plan ties the job to its chunk rows and to the preview it produced, which is what retention needs
// to decide what may be deleted. A generation id guards every write: only the current, not discarded id may
// advance, complete or plan a generation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/card_audio.h"

struct Repository;

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// Stored in retention_plans.preview_kind.
enum class Preview_Kind : int64_t { None = 0, Vocabulary = 1, History = 2 };

// A cache hit; owned by the caller, freed with free_cached_speech.
struct Cached_Speech {
    std::string voice_id;
    std::string voice_display_name;  // the voice's display name when it was stored
    std::string locale;
    int32_t rate_percent = 0;
    std::string audio;  // the complete WAV file
    std::string alignment_json;  // unit timings ("quenlith-speech-units-v1"), may be empty
};

// One speech_generations row as read; strings owned by the caller.
struct Speech_Generation {
    int64_t total_chunks = 0;
    int64_t ready_chunks = 0;
    int64_t ready_utf8 = 0;  // bytes of source text covered by the ready chunks
    bool complete = false;
    bool discarded = false;
    std::string generation_id;
    std::string audio_key;  // key of the joined recording once complete
    std::string voice_id;
};

// The generation an audio view holds: a fixed record of the 64-byte request key and the 36-byte generation id.
// It is empty when the key or the id starts with a zero byte.
struct Speech_Generation_Ref {
    std::array<char, 64> request_key{};
    std::array<char, 36> generation_id{};
};

// Fills a reference from texts (longer texts are cut to the field sizes).
Speech_Generation_Ref speech_generation_ref(std::string_view request_key, std::string_view generation_id);
bool speech_generation_ref_empty(const Speech_Generation_Ref& ref);

// The generation a cache store completes; an empty request key means none.
struct Speech_Generation_Target {
    std::string request_key;
    std::string generation_id;
};

// ---------------------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------------------

// SHA-256 (64 lower-case hexadecimal digits) of "quenlith-source-speech-v3|%d:%s|%d:%s|%d|%d:%s|%d:%s" with
// the byte length and text of text, language, then rate_percent, then identity and voice id. Empty when the
// text or the language is empty. Any thread.
std::string speech_cache_key(std::string_view text, std::string_view language, int32_t rate_percent,
                             std::string_view identity, std::string_view voice_id);

// A fresh random UUID of version 4 as 36 lower-case characters; empty when the random source fails.
std::string new_speech_generation_id();

// ---------------------------------------------------------------------------------------------------------
// Cached speech (each takes the repository lock; any thread)
// ---------------------------------------------------------------------------------------------------------

// Looks the speech up by its key; a hit reads the audio file and marks the use (speech_cache.last_used_at to
// now, audio_cache.last_used_at only forward). A row whose file is missing or not a regular file is a miss
// without error. Returns an error text; *found tells a hit; *speech is owned by the caller.
std::string load_cached_speech(Repository* repository, std::string_view text, std::string_view language,
                               int32_t rate_percent, int64_t now_ms, std::string_view identity,
                               std::string_view voice_id, Cached_Speech* speech, bool* found);

// Stores one piece of speech: publishes the WAV, upserts the speech_cache row and, with a generation given,
// completes it with the audio key ("Audio generation changed in another window" when it is no longer
// current). One immediate transaction. `key_voice_id` is the voice the key is made with. Returns an error text.
std::string store_cached_speech(Repository* repository, std::string_view text, std::string_view language,
                                std::string_view wav, std::string_view voice_id,
                                std::string_view voice_display_name, std::string_view locale,
                                int32_t rate_percent, int64_t now_ms, std::string_view alignment_json,
                                std::string_view identity, std::string_view key_voice_id,
                                const Speech_Generation_Target* generation);

void free_cached_speech(Cached_Speech* speech);

// ---------------------------------------------------------------------------------------------------------
// Generations (each takes the repository lock unless it ends in _locked; any thread)
// ---------------------------------------------------------------------------------------------------------

// Starts or resumes the generation of `request_key`: an unfinished one in the same voice keeps its id and
// progress; a discarded one, one in another voice, or a complete one with `restart` gets a fresh id and
// starts from 0. *generation_id gets the id to use. Then records the retention plan (preview kind, item id,
// full request key, chunk keys) in a second transaction; its failure goes to *plan_error and does not stop
// the synthesis. Returns the error of the first transaction.
std::string begin_speech_generation(Repository* repository, std::string_view request_key,
                                    std::string_view voice_id, int64_t total_chunks, bool restart,
                                    Preview_Kind preview_kind, int64_t item_id, std::string_view full_request_key,
                                    std::span<const std::string> chunk_request_keys, std::string* generation_id,
                                    std::string* plan_error);

// Records progress after a finished chunk (counts never go back; a discarded or replaced generation is not
// touched). Returns the error text; *changed gets the number of changed rows.
std::string record_speech_generation_progress(Repository* repository, std::string_view request_key,
                                              std::string_view generation_id, int64_t total_chunks,
                                              int64_t ready_chunks, int64_t ready_utf8, int64_t* changed);

// Reads one generation row. False (and a zeroed record) when there is none or on any error.
bool load_speech_generation(Repository* repository, std::string_view request_key, Speech_Generation* generation);

// Marks the generation complete with the joined audio's key when `generation_id` is still current and not
// discarded. *applied tells whether exactly one row changed. Returns an error text.
std::string complete_speech_generation(Repository* repository, std::string_view request_key,
                                       std::string_view generation_id, std::string_view audio_key, bool* applied);
std::string complete_speech_generation_locked(Repository* repository, std::string_view request_key,
                                              std::string_view generation_id, std::string_view audio_key,
                                              bool* applied);

// Marks one generation discarded; an empty reference or a closed repository does nothing; failures are
// ignored.
void discard_speech_generation(Repository* repository, const Speech_Generation_Ref& ref);

// Inside a saved recording's transaction: discards the completed previews of the item whose result is
// exactly `audio_key`. Caller holds the lock. Returns an error text.
std::string discard_audio_previews_locked(Repository* repository, Saved_Audio_Owner owner, int64_t item_id,
                                          std::string_view audio_key);
