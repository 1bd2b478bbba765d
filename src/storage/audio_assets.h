// Audio assets: WAV files in the profile's `audio` folder named "quenlith-" + the SHA-256 of their bytes +
// ".wav", one audio_cache row per file. Equal audio is stored once, whichever card, capture or speech-cache
// row refers to it. Files are created only by publish_audio_asset (through a ".part" staging file and an
// atomic rename) and deleted only by the retention thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/audio_paths.h"
#include "storage/repository.h"

// The repository's audio folder: its directory joined with "audio"; empty for an in-memory database.
std::string audio_folder_path(const Repository* repository);

enum class Stored_Audio_Read : int64_t {
    Ok = 0,
    Unavailable = 1,  // the path is refused, or no regular file is there (a link is never followed)
    Failed = 2,       // the file is there but could not be read
};

// Reads the asset at a stored relative path below the repository's directory into *bytes, following no link
// below the profile folder. Any thread (no database access).
Stored_Audio_Read read_stored_audio(const Repository* repository, std::string_view relative_path, std::string* bytes);

// Writes the asset of `key` (unless an intact file that already has its row is there) and upserts its
// audio_cache row; an existing row keeps created_at and its last_used_at only moves forward. The file is
// written at once; the row belongs to the caller's transaction. *relative_path gets the stored path.
// Returns an error text: "Audio storage is unavailable", "Could not create audio directory", "Invalid audio
// directory", "Invalid audio file", "Could not clear staged audio", "Could not publish audio file", or the
// connection's message. Caller holds the repository lock and has "BEGIN IMMEDIATE;" open; on failure the
// caller rolls back.
std::string publish_audio_asset(Repository* repository, std::string_view key, std::string_view wav, int64_t now_ms,
                                std::string* relative_path);
