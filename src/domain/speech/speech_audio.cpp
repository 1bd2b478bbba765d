// WAV reading and writing, speech parts with their unit timings, and joining parts into one recording.
#include <cstring>
#include <new>

#include "domain/speech/speech.h"

// ---------------------------------------------------------------------------------------------------------
// WAV files
// ---------------------------------------------------------------------------------------------------------

uint32_t wav_read_u32(std::string_view bytes, size_t offset) {
    // The unsigned view matters: where char is signed, a byte such as 0xFF would sign-extend and
    // fill the higher bits. The caller must make sure that four bytes exist at the offset.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

static uint16_t wav_read_u16(std::string_view bytes, size_t offset) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
    return uint16_t(b[0] | b[1] << 8);
}

// Overwrites in place, so the string must already reach offset + 4; append_u32 is the variant that
// grows it.
void put_u32_le(std::string* bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; i++) (*bytes)[offset + i] = char((value >> (8 * i)) & 0xFF);
}

static void append_u32(std::string* out, uint32_t value) {
    for (size_t i = 0; i < 4; i++) out->push_back(char((value >> (8 * i)) & 0xFF));
}

static void append_u16(std::string* out, uint16_t value) {
    out->push_back(char(value & 0xFF));
    out->push_back(char(value >> 8));
}

// Walks the RIFF chunks and returns views into the given bytes, not copies. The result is usable
// only while that buffer lives and stays put. Malformed input gives a default Wav_Pcm.
Wav_Pcm parse_wav_pcm(std::string_view bytes) {
    Wav_Pcm result;
    if (bytes.size() < wav_header_bytes || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
        return result;
    }
    size_t header = 12;
    while (header + 8 <= bytes.size()) {
        std::string_view id = bytes.substr(header, 4);
        uint64_t size = wav_read_u32(bytes, header + 4);
        size_t body = header + 8;
        // Comparing with the bytes left avoids an overflowing sum. The loop condition guarantees
        // that body is not past the end, so the subtraction cannot wrap.
        if (size > bytes.size() - body) return Wav_Pcm{};
        // A longer format chunk is cut to its first 16 bytes, the size that
        // assemble_speech_recording copies into its header.
        if (id == "fmt " && size >= 16) result.fmt = bytes.substr(body, 16);
        if (id == "data") result.pcm = bytes.substr(body, size_t(size));
        // RIFF pads odd chunks to an even length: a body at 44 with size 5 puts the next header at
        // 50.
        header = body + size_t(size) + size_t(size & 1);
    }
    // Format code 1 is uncompressed PCM; other encodings are refused.
    if (result.fmt.empty() || wav_read_u16(result.fmt, 0) != 1 || result.pcm.empty()) return Wav_Pcm{};
    result.byte_rate = wav_read_u32(result.fmt, 8);
    // A zero rate is refused because new_speech_part divides by it.
    result.ok = result.byte_rate != 0;
    return result;
}

bool pcm16_mono_24k_to_wav(std::string_view pcm, std::string* wav) {
    wav->clear();
    // Samples take two bytes, so an odd length would end in half a sample. The upper limit of 20
    // MiB also keeps the header sizes within 32 bits.
    if (pcm.size() < 2 || pcm.size() > 20971520 || pcm.size() % 2 != 0) return false;
    wav->reserve(wav_header_bytes + pcm.size());
    wav->append("RIFF");
    // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header minus 8, plus
    // the data: 48000 bytes of PCM give 48036.
    append_u32(wav, uint32_t(pcm.size() + 36));
    wav->append("WAVEfmt ");
    append_u32(wav, 16);
    append_u16(wav, 1);      // PCM
    append_u16(wav, 1);      // mono
    append_u32(wav, 24000);  // samples per second
    append_u32(wav, 48000);  // bytes per second
    append_u16(wav, 2);      // block align
    append_u16(wav, 16);     // bits per sample
    wav->append("data");
    append_u32(wav, uint32_t(pcm.size()));
    wav->append(pcm);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Parts
// ---------------------------------------------------------------------------------------------------------

std::vector<Speech_Unit_Timing> speech_part_timings(const Speech_Alignment& alignment, std::string_view text,
                                                    int64_t chunk_start, int64_t chunk_end, double start_seconds) {
    // Turns chunk-relative units into byte ranges of the whole text and shifts their times. With a
    // chunk of 10 to 15 starting at 4 s, the units "ab " and "cd" become 10 to 13 and 13 to 15,
    // and a time of 0.5 becomes 4.5. Any mismatch gives an empty list, never a partial one.
    std::vector<Speech_Unit_Timing> timings;
    size_t count = alignment.texts.size();
    if (count == 0 || alignment.starts.size() != count || alignment.ends.size() != count) return timings;
    if (chunk_start < 0 || chunk_end < chunk_start || chunk_end > int64_t(text.size())) return timings;
    timings.reserve(count);
    int64_t position = chunk_start;
    for (size_t i = 0; i < count; i++) {
        const std::string& unit = alignment.texts[i];
        int64_t unit_end = position + int64_t(unit.size());
        if (unit.empty() || unit_end > chunk_end || text.substr(size_t(position), unit.size()) != unit) return {};
        timings.push_back({position, unit_end, alignment.starts[i] + start_seconds, alignment.ends[i] + start_seconds});
        position = unit_end;
    }
    if (position != chunk_end) return {};
    return timings;
}

// Takes over the contents of wav, except when allocation fails: then it returns null and wav is
// untouched. Audio or alignment that cannot be read does not fail the call; the related fields
// just stay at their defaults.
Speech_Part* new_speech_part(std::string* wav, std::string_view alignment_json, std::string_view text,
                             int64_t chunk_start, int64_t chunk_end, int64_t index, double start_seconds) {
    auto* part = new (std::nothrow) Speech_Part;
    if (!part) return nullptr;
    part->index = index;
    part->source_start = chunk_start;
    part->source_end = chunk_end;
    part->wav = std::move(*wav);
    wav->clear();
    // Parsing has to follow the move, because fmt and pcm are views into the part's own string.
    // Changing part->wav later would leave them dangling.
    Wav_Pcm parsed = parse_wav_pcm(part->wav);
    if (parsed.ok) {
        part->fmt = parsed.fmt;
        part->pcm = parsed.pcm;
        // Bytes divided by bytes per second: 96000 bytes at 48000 give 2 seconds.
        part->duration = double(parsed.pcm.size()) / double(parsed.byte_rate);
    }
    Speech_Alignment alignment;
    if (decode_speech_alignment(alignment_json, &alignment)) {
        part->unit_format = alignment.units;
        part->unit_timings = speech_part_timings(alignment, text, chunk_start, chunk_end, start_seconds);
    }
    return part;
}

Speech_Part* retain_speech_part(Speech_Part* part) {
    // Relaxed order is enough, since the caller must already hold a reference that keeps the part
    // alive.
    if (part) part->ref_count.fetch_add(1, std::memory_order_relaxed);
    return part;
}

void release_speech_part(Speech_Part* part) {
    if (!part) return;
    // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
    // order makes writes by other holders visible before the delete.
    if (part->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete part;
}

void free_speech_parts(std::vector<Speech_Part*>* parts) {
    for (Speech_Part* part : *parts) release_speech_part(part);
    parts->clear();
    parts->shrink_to_fit();
}

// Joins the parts in list order under the first part's format. The audio and the alignment succeed
// separately: a part without timings leaves the JSON empty but keeps the recording.
void assemble_speech_recording(std::string_view text, const std::vector<Speech_Part*>& parts, std::string* wav,
                               std::string* alignment_json) {
    wav->clear();
    alignment_json->clear();
    if (parts.empty() || parts[0]->fmt.size() != 16) return;
    uint64_t data_bytes = 0;
    for (const Speech_Part* part : parts) data_bytes += part->pcm.size();
    // The 32-bit RIFF size must hold the data plus 36.
    if (data_bytes > 0xFFFFFFFFull - 36) return;
    // One buffer of the exact final size; every PCM byte is written once.
    wav->resize(wav_header_bytes + size_t(data_bytes));
    char* out = wav->data();
    std::memcpy(out, "RIFF", 4);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    std::memcpy(out + 20, parts[0]->fmt.data(), 16);
    std::memcpy(out + 36, "data", 4);
    put_u32_le(wav, 4, uint32_t(data_bytes + 36));
    put_u32_le(wav, 16, 16);
    put_u32_le(wav, 40, uint32_t(data_bytes));
    size_t offset = wav_header_bytes;
    for (const Speech_Part* part : parts) {
        // An empty view may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!part->pcm.empty()) std::memcpy(out + offset, part->pcm.data(), part->pcm.size());
        offset += part->pcm.size();
    }

    Speech_Alignment joined;
    for (const Speech_Part* part : parts) {
        if (part->unit_timings.empty()) return;
        joined.units = joined.units || part->unit_format;
    }
    for (const Speech_Part* part : parts) {
        for (const Speech_Unit_Timing& unit : part->unit_timings) {
            // The ranges are offsets into the whole text, so this must be the same text that was
            // given to new_speech_part. The times already include each part's start.
            joined.texts.emplace_back(text.substr(size_t(unit.text_start), size_t(unit.text_end - unit.text_start)));
            joined.starts.push_back(unit.start_seconds);
            joined.ends.push_back(unit.end_seconds);
        }
    }
    if (!encode_speech_alignment(joined, alignment_json)) alignment_json->clear();
}
