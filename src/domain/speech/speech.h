// Speech text and audio as pure values: cutting a text into synthesis chunks, reading WAV files, the
// reference-counted audio of one chunk with its unit timings, joining chunks into one recording, the two
// alignment formats, and the language and locale rules that choose voices.
//
// Everything here is a pure function of its arguments (any thread), except the reference count of a
// `Speech_Part`, which holders on different threads change atomically. Offsets are UTF-8 byte offsets.
//
// Invariants:
// - The chunks of a text tile it: the first starts at 0, each starts where the previous ended, the last ends at
//   the text's length; every chunk holds 1 to 1,600 code points.
// - A `Speech_Part` never changes after new_speech_part returned; its `fmt` and `pcm` are views into its own
//   `wav`.
// - Unit timings of a part tile its chunk exactly and are in the time frame of the whole recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------------------------------------

inline constexpr int64_t speech_chunk_code_points = 1600;

struct Speech_Chunk {
    int64_t start = 0;        // byte offset of the first byte
    int64_t end = 0;          // byte offset after the last byte
    int64_t code_points = 0;  // 1 to 1,600
};

inline constexpr const char* speech_text_invalid_utf8 = "Audio text is not valid UTF-8";
inline constexpr const char* speech_word_too_long =
    "A word exceeds the 1,600-character audio chunk limit. Shorten it before generating audio.";

// Cuts `text` into chunks that end where a listener expects a pause: after the last sentence end inside the
// window, else after the last clause punctuation (not between two digits), else at the last space that does not
// split a word hyphenated across a line break. Spaces after a split stay with the chunk before it. The whole
// text is validated as strict UTF-8 first. Returns an error text (empty on success; then `chunks` is empty for an
// empty text only).
std::string speech_chunks(std::string_view text, std::vector<Speech_Chunk>* chunks);

// Whether splitting at the space run around `offset` keeps a word hyphenated across a line break whole.
bool is_clean_chunk_boundary(std::string_view text, int64_t offset);

// ---------------------------------------------------------------------------------------------------------
// WAV files
// ---------------------------------------------------------------------------------------------------------

inline constexpr size_t wav_header_bytes = 44;

// The views parse_wav_pcm finds; they point into the parsed bytes.
struct Wav_Pcm {
    std::string_view fmt;  // the first 16 bytes of the "fmt " chunk's body; empty when missing
    std::string_view pcm;  // the body of the "data" chunk
    uint32_t byte_rate = 0;
    bool ok = false;       // PCM format (1), a data body and a non-zero byte rate
};

// Walks the RIFF chunks of a WAV file. A later chunk of one id replaces an earlier one; a chunk that declares
// more bytes than remain ends the walk as a failure.
Wav_Pcm parse_wav_pcm(std::string_view bytes);

// The little-endian u32 at `offset`; the caller makes sure offset + 4 <= size.
uint32_t wav_read_u32(std::string_view bytes, size_t offset);
// Writes `value` little-endian at `offset`; the caller makes sure offset + 4 <= size.
void put_u32_le(std::string* bytes, size_t offset, uint32_t value);

// A 44-byte header and the PCM: 24,000 samples per second, mono, 16-bit. Not ok (and empty) unless the PCM is 2
// to 20 MiB of even length.
bool pcm16_mono_24k_to_wav(std::string_view pcm, std::string* wav);

// ---------------------------------------------------------------------------------------------------------
// Alignments
// ---------------------------------------------------------------------------------------------------------

inline constexpr const char* speech_units_format = "quenlith-speech-units-v1";
inline constexpr size_t speech_alignment_max_bytes = 4194304;
inline constexpr size_t speech_alignment_max_units = 20000;

// Both formats decoded: parallel lists plus which format it came from.
struct Speech_Alignment {
    std::vector<std::string> texts;
    std::vector<double> starts;  // seconds
    std::vector<double> ends;
    bool units = false;          // the "quenlith-speech-units-v1" format, not per-character timings
};

// Compact JSON with the keys in the format's order. False (and empty) when a text is not valid UTF-8 or the
// lists differ in length.
bool encode_speech_alignment(const Speech_Alignment& alignment, std::string* json);
// Any key order; unused keys ignored. False (and empty lists) for an empty or over-long text, a parse failure,
// a wrong member type or an unknown format.
bool decode_speech_alignment(std::string_view json, Speech_Alignment* alignment);
// A per-character alignment of any size (no "format" key): the form a recording longer than the decoder's limit
// may still be read in.
bool decode_character_alignment(std::string_view json, Speech_Alignment* alignment);
bool is_speech_units_json(std::string_view json);
// The units tile `text` exactly, in order, with finite, non-decreasing starts, start <= end and every end at
// most duration + 0.001 s.
bool validate_speech_unit_alignment(std::string_view text, const Speech_Alignment& alignment,
                                    double duration_seconds);

// ---------------------------------------------------------------------------------------------------------
// Parts
// ---------------------------------------------------------------------------------------------------------

struct Speech_Unit_Timing {
    int64_t text_start = 0;  // byte offsets in the job's text
    int64_t text_end = 0;
    double start_seconds = 0;  // in the whole recording
    double end_seconds = 0;
};

// The audio of one chunk, shared by reference between the job, the controller's published parts, events and
// views. Created with one reference; freed by the holder that releases the last one.
struct Speech_Part {
    std::atomic<int32_t> ref_count{1};
    int64_t index = 0;
    int64_t source_start = 0;
    int64_t source_end = 0;
    std::string wav;
    std::string_view fmt;  // view into wav; empty when the WAV is not usable PCM
    std::string_view pcm;  // view into wav
    double duration = 0;   // seconds; 0 when not usable
    bool unit_format = false;
    std::vector<Speech_Unit_Timing> unit_timings;  // empty when the alignment is missing or does not fit
};

// Takes the WAV (the caller's string is left empty); the alignment stays the caller's. Null only when the
// memory for the part cannot be had.
Speech_Part* new_speech_part(std::string* wav, std::string_view alignment_json, std::string_view text,
                             int64_t chunk_start, int64_t chunk_end, int64_t index, double start_seconds);
// One more reference (atomic); returns the part.
Speech_Part* retain_speech_part(Speech_Part* part);
// One reference less; the last frees the part. Null is ignored.
void release_speech_part(Speech_Part* part);
// Releases every entry and empties the list.
void free_speech_parts(std::vector<Speech_Part*>* parts);

// Timings of a decoded chunk alignment in recording time, or empty when its units do not tile the chunk's
// bytes exactly.
std::vector<Speech_Unit_Timing> speech_part_timings(const Speech_Alignment& alignment, std::string_view text,
                                                    int64_t chunk_start, int64_t chunk_end, double start_seconds);

// Joins two or more parts (one format, job order) into one WAV of exactly 44 + the PCM lengths, and their unit
// timings into one alignment (empty when a part has none or encoding fails).
void assemble_speech_recording(std::string_view text, const std::vector<Speech_Part*>& parts, std::string* wav,
                               std::string* alignment_json);

// ---------------------------------------------------------------------------------------------------------
// Voices and locales
// ---------------------------------------------------------------------------------------------------------

// One voice as menus and requests use it.
struct Speech_Voice {
    std::string id;            // Azure short name or ElevenLabs voice id
    std::string display_name;
    std::string locale;        // the locale under which the voice serves the requested language
    std::string gender;

    bool operator==(const Speech_Voice&) const = default;
};

// One voice of the Azure voice catalog.
struct Catalog_Voice {
    std::string short_name;
    std::string display_name;
    std::string locale;  // primary locale
    std::string gender;
    std::vector<std::string> secondary_locales;
    bool multilingual = false;
};

void free_voices(std::vector<Speech_Voice>* voices);
void free_speech_voice_catalog(std::vector<Catalog_Voice>* voices);

// Trimmed, lower-cased; "no" -> "nb", "yue" -> "zh-hk", exactly "zh-hans" -> "zh-cn", "zh-hant" -> "zh-tw".
std::string normalize_voice_locale(std::string_view tag);
// True for an empty language; "zh-hk" never serves "zh"; equal, or the locale continues the language with "-".
bool voice_locale_matches(std::string_view voice_locale, std::string_view language);
// Trimmed and lower-cased; with `reduce`: "no" -> "nb", "yue" and "zh-hk" -> "yue", else the part before "-".
std::string voice_language_key(std::string_view tag, bool reduce);
// The locale under which a catalog voice serves the language (primary first, then secondary, then the same
// against the language's reduced key); false when none.
bool catalog_voice_locale_for(const Catalog_Voice& voice, std::string_view language, std::string* locale);
