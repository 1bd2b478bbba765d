// Saved recordings of vocabulary cards and History captures. The recording is an audio asset; the row in
// card_audio (per card) or history_audio (per capture) says which asset it is and with which voice, locale
// and rate it was made, and for History which text it speaks and its unit timings. A save runs in one
// immediate transaction that first proves the item did not change since the audio was generated, so a
// preview made on the speech thread is safe to save after the user kept editing on the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/audio_paths.h"
#include "storage/history.h"
#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// Which table a saved recording belongs to.
enum class Saved_Audio_Owner : int64_t {
    Vocabulary = 0,  // card_audio, keyed by card_id
    History = 1,     // history_audio, keyed by history_id
};

// What the caller believes is stored now; the save refuses audio made for something else.
struct Saved_Audio_Source {
    const History_Entry* history_snapshot = nullptr;  // the capture as the History editor opened it; borrowed
    std::string source_text;                          // the source text the audio was generated from
    std::string source_language;
    std::string audio_key;        // the audio key saved for the item now; empty when none
    int64_t captured_at = 0;      // the History entry's capture time (Unix ms)
    bool check_captured_at = false;  // also require an unchanged capture time
};

// The text a History recording speaks and its unit timings ("quenlith-speech-units-v1"; may be empty).
struct History_Audio_Timing {
    std::string spoken_text;
    std::string alignment_json;
};

inline constexpr const char* saved_audio_changed_error =
    "The source or saved audio changed. Generate a new preview before updating audio";

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// Saves `wav` as the recording of the card or capture `item_id` (> 0) in one transaction: checks `source`
// when given, stores `edited` (History only, same id) when given, publishes the asset, upserts the owner's row
// ("audio/wav", voice, locale, rate, now), stores the History timing (both texts empty without one) and
// discards the item's finished previews that produced exactly this audio. *saved describes the stored
// recording (zeroed on failure). Takes the repository lock; any thread (the speech thread, the History save).
std::string save_pronunciation_audio(Repository* repository, Saved_Audio_Owner owner, int64_t item_id,
                                     std::string_view wav, std::string_view voice_id, std::string_view locale,
                                     int32_t rate_percent, int64_t now_ms, const Saved_Audio_Source* source,
                                     const History_Audio_Timing* timing, const History_Entry* edited,
                                     Card_Audio* saved);

// True in *ok when the stored item still matches `source`. *ok false with an empty text means "changed".
// Caller holds the lock and has a transaction open.
std::string load_saved_audio_source_locked(Repository* repository, Saved_Audio_Owner owner, int64_t item_id,
                                           const Saved_Audio_Source& source, bool* ok);

// A card's recording with its bytes. A missing row, a refused path or a file that is not an existing regular
// file (links are never followed) is not found, without error. Takes the lock; any thread.
std::string load_card_audio(Repository* repository, int64_t card_id, Card_Audio* audio, std::string* wav,
                            bool* found);

// The spoken text and timings of a capture's recording, only while `audio_key` is still its recording.
// Takes the lock; any thread.
std::string load_history_audio_alignment(Repository* repository, int64_t history_id, std::string_view audio_key,
                                         std::string* spoken_text, std::string* alignment_json, bool* found);
