// Audio asset names, stored-path checks and the Card_Audio record.
#include "storage/audio_paths.h"

#include "domain/base/hash.h"
#include "platform/paths.h"

// Builds and checks the names that tie an audio key to its file, and turns stored relative paths
// into full ones. The key is the hash of the WAV bytes, the file name wraps it in a fixed prefix
// and suffix, and the parser takes such a name apart again. Nothing here touches the disk, so a
// positive answer says that a name or path is well formed, not that a file exists.
static constexpr std::string_view asset_prefix = "quenlith-";
static constexpr std::string_view asset_suffix = ".wav";
static constexpr std::string_view staging_suffix = ".part";
static constexpr size_t asset_key_length = 64;
// The three terms are the lengths of the prefix, the key and the suffix. They must change together
// with the constants above, because the parser compares against this sum.
static constexpr size_t asset_name_length = 9 + 64 + 4;  // 77

Card_Audio clone_card_audio(const Card_Audio* audio) {
    if (audio == nullptr) {
        return Card_Audio{};
    }
    return *audio;
}

// Only the contents are released; the record itself remains the caller's and can be used again.
void free_card_audio(Card_Audio* audio) {
    if (audio == nullptr) {
        return;
    }
    *audio = Card_Audio{};
}

std::string audio_cache_key(std::string_view wav_bytes) {
    // The empty key marks missing audio. A file name built from it has 13 bytes instead of 77, so
    // the parser refuses it.
    if (wav_bytes.empty()) {
        return {};
    }
    return sha256_hex(wav_bytes);
}

// The key is not checked here; a caller with a key from elsewhere can pass the result through
// parse_audio_asset_file_name.
std::string audio_asset_file_name(std::string_view key) {
    std::string name;
    name.reserve(asset_name_length);
    name.append(asset_prefix);
    name.append(key);
    name.append(asset_suffix);
    return name;
}

std::string audio_asset_relative_path(std::string_view key) {
    return "audio/" + audio_asset_file_name(key);
}

// Upper-case digits are refused, so each key has a single spelling and keys can be compared as
// plain text.
static bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

Audio_Asset_Name parse_audio_asset_file_name(std::string_view name) {
    Audio_Asset_Name result{};
    if (name.size() <= 4) {
        return result;
    }
    std::string_view examined = name;
    bool staging = false;
    // The staging suffix is cut off first, so that both forms go through the same checks: a
    // staging name of 82 bytes becomes the 77 of a finished one.
    if (examined.size() >= staging_suffix.size() &&
        examined.substr(examined.size() - staging_suffix.size()) == staging_suffix) {
        staging = true;
        examined.remove_suffix(staging_suffix.size());
    }
    // The length is tested first, which guarantees that the cuts for prefix, suffix and key stay
    // within the text.
    if (examined.size() != asset_name_length || examined.substr(0, asset_prefix.size()) != asset_prefix ||
        examined.substr(examined.size() - asset_suffix.size()) != asset_suffix) {
        return result;
    }
    std::string_view key = examined.substr(asset_prefix.size(), asset_key_length);
    for (char c : key) {
        if (!is_lower_hex(c)) {
            return result;
        }
    }
    // The fields are filled only after every check has passed, so a refused name leaves ok and
    // staging false and the key empty.
    result.ok = true;
    result.staging = staging;
    result.key = std::string(key);
    return result;
}

bool audio_asset_path_matches(std::string_view relative_path, std::string_view key) {
    if (relative_path.size() < 6 || relative_path.substr(0, 5) != "audio" ||
        (relative_path[5] != '/' && relative_path[5] != '\\')) {
        return false;
    }
    // The name starts after "audio" and its separator, at index 6. A further subfolder would make
    // it fail the exact length and prefix checks of the parser.
    std::string_view name = relative_path.substr(6);
    Audio_Asset_Name parsed = parse_audio_asset_file_name(name);
    return parsed.ok && !parsed.staging && parsed.key == key;
}

bool resolve_audio_asset_path(const Repository* repository, std::string_view relative_path, std::string* path) {
    path->clear();
    if (repository == nullptr || repository->directory.empty() || relative_path.empty()) {
        return false;
    }
    if (relative_path[0] == '/' || relative_path[0] == '\\') {
        return false;
    }
    // A drive path ("C:\..." or "C:/...", also a bare "C:") would name a place outside the profile folder.
    bool ascii_letter = (relative_path[0] >= 'A' && relative_path[0] <= 'Z') ||
                        (relative_path[0] >= 'a' && relative_path[0] <= 'z');
    if (relative_path.size() >= 2 && ascii_letter && relative_path[1] == ':') {
        return false;
    }
    // This refuses two dots anywhere, even inside a name such as "a..b", which is stricter than a
    // test of whole segments.
    if (relative_path.find("..") != std::string_view::npos) {
        return false;
    }
    // Clean the relative part: "\" read as "/", empty and "." segments dropped.
    std::string cleaned;
    size_t start = 0;
    // The limit includes the size itself, so a trailing separator yields one last empty segment,
    // which is dropped. "audio\.\x.wav" becomes "audio/x.wav".
    while (start <= relative_path.size()) {
        size_t end = relative_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = relative_path.size();
        }
        std::string_view segment = relative_path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            if (!cleaned.empty()) {
                cleaned.push_back('/');
            }
            cleaned.append(segment);
        }
        start = end + 1;
    }
    // A path of only dots and separators, such as "./", would otherwise resolve to the profile
    // folder itself.
    if (cleaned.empty()) {
        return false;
    }
    *path = path_join(repository->directory, cleaned);
    return true;
}
