// Audio assets by name: the content key of a WAV, its file name in the profile's audio folder, the checks on
// stored relative paths, and the Card_Audio record that refers to a saved recording. Pure procedures, any
// thread (resolve_audio_asset_path only reads the repository's directory, which is fixed while it is open).
//
// Stored relative paths are written as "audio/" + file name; readers also accept "audio\" + file name, as
// databases carried over from Windows hold them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/repository.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// A reference to one saved recording (a card's pronunciation or a History capture's audio). Owns its strings.
struct Card_Audio {
    std::string cache_key;      // audio key: lower-case SHA-256 hex of the WAV bytes
    std::string relative_path;  // stored path under the repository directory; empty when there is no audio
    std::string mime_type;      // "audio/wav" for everything this program writes
    std::string voice_id;
    std::string locale;
    int32_t rate_percent = 0;   // speaking-rate offset in percent
    int64_t byte_count = 0;     // size of the WAV

    bool operator==(const Card_Audio&) const = default;
};

// Deep copy; a null record gives Card_Audio{}.
Card_Audio clone_card_audio(const Card_Audio* audio);
// Frees the strings and zeroes the record; a null record is ignored.
void free_card_audio(Card_Audio* audio);

// Result of parse_audio_asset_file_name.
struct Audio_Asset_Name {
    bool ok = false;       // the name is an asset name (or its staging name)
    bool staging = false;  // the name ends in ".part"
    std::string key;       // the 64 hex digits
};

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// Lower-case SHA-256 hex of the bytes (64 characters); empty for no bytes.
std::string audio_cache_key(std::string_view wav_bytes);
// "quenlith-" + key + ".wav".
std::string audio_asset_file_name(std::string_view key);
// "audio/" + audio_asset_file_name(key): the relative path this program stores.
std::string audio_asset_relative_path(std::string_view key);
// Accepts exactly "quenlith-" + 64 of [0-9a-f] + ".wav", optionally followed by ".part" (staging).
Audio_Asset_Name parse_audio_asset_file_name(std::string_view name);
// True when the path is "audio/" or "audio\" followed by the complete (not staging) file name of `key`.
bool audio_asset_path_matches(std::string_view relative_path, std::string_view key);
// The absolute path of a stored relative path under the repository's directory. Refused (false, empty path)
// without a repository or directory (in-memory database), for an empty or absolute path (leading "/" or
// "\"), and for any path containing "..". "\" separators are read as "/".
bool resolve_audio_asset_path(const Repository* repository, std::string_view relative_path, std::string* path);
