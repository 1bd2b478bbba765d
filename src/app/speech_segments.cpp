// Sentence audio: segment ranges, cuts and splices of timed recordings, the two segment handlers of the speech
// thread and the segment submitters.
#include "app/speech_segments.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "domain/base/thread.h"
#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "storage/card_audio.h"

// Cuts one byte range of a spoken text out of a timed recording, or splices new audio into that
// place and moves the unit timings to match. The submitters check and copy the caller's data into
// a request and send it; the handlers later load the recordings, cut, synthesize or splice, and
// return an event. Both cutting and splicing first find the units that tile the range, then turn
// their times into block-aligned byte offsets. Nothing is modified in place, so a failure at any
// step leaves the source recording as it was.
static constexpr const char* message_unavailable = "Speech worker is unavailable";
static constexpr const char* message_formats_differ =
    "Replacement audio has a different recording format. The original recording was kept.";
static constexpr const char* message_timings_differ =
    "Audio timings do not match the sentence. The original recording was kept.";
static constexpr const char* message_frame_size = "Invalid audio frame size";
static constexpr const char* message_no_sentence_timings =
    "This recording has no usable sentence timings. Generate full audio with a timing-capable provider first.";

// ---------------------------------------------------------------------------------------------------------
// Segment ranges
// ---------------------------------------------------------------------------------------------------------

// Moves past white space; returns the offset of the next other code point (or the end).
static size_t skip_white_space(std::string_view text, size_t offset) {
    // Works on code points rather than bytes, so multi-byte spaces are skipped whole and the
    // returned offset never lands inside a character.
    while (offset < text.size()) {
        char32_t cp = 0;
        size_t length = utf8_decode(text, offset, &cp);
        if (!rune_is_white_space(cp)) break;
        offset += length;
    }
    return offset;
}

// Walks all units and the spoken text in parallel with one cursor, noting where the wanted unit's
// first and last visible code points fall. With units "Hi there." and "Go on." and the spoken text
// "Hi there. Go on.", index 1 gives start 10 and end 16. The space at byte 9 belongs to neither
// segment.
Segment_Range segment_source_range(const Document* document, std::string_view spoken_text, int64_t segment_index) {
    Segment_Range result;
    if (!document || segment_index < 0 || segment_index >= int64_t(document->units.size())) return result;
    size_t position = 0;
    int64_t start = -1, end = -1;
    // The loop does not stop after the wanted unit: the rest must match as well, otherwise the
    // document and the recording are of different texts and the offsets found could not be relied
    // on.
    for (size_t k = 0; k < document->units.size(); k++) {
        std::string_view unit = document->units[k].source_text;
        bool matched = false;
        for (size_t offset = 0; offset < unit.size();) {
            char32_t cp = 0;
            size_t length = utf8_decode(unit, offset, &cp);
            offset += length;
            if (rune_is_white_space(cp)) continue;
            // The spoken side skips its white space only when a visible code point is due, so line
            // breaks in the document may stand where the speech has spaces or nothing at all.
            position = skip_white_space(spoken_text, position);
            if (position >= spoken_text.size()) return result;
            char32_t spoken = 0;
            size_t spoken_length = utf8_decode(spoken_text, position, &spoken);
            if (spoken != cp) return result;
            // The start is fixed at the first visible code point, while the end moves with each
            // one. White space inside the segment is therefore included, and white space around it
            // is not.
            if (int64_t(k) == segment_index) {
                if (!matched) start = int64_t(position);
                end = int64_t(position + spoken_length);
            }
            matched = true;
            position += spoken_length;
        }
    }
    if (skip_white_space(spoken_text, position) != spoken_text.size()) return result;
    // A unit with no visible code points never sets start, so it is refused here even though the
    // texts matched.
    if (start < 0 || start >= end) return result;
    return {true, start, end};
}

// Requires the unit texts to join up to the spoken text byte for byte, then looks for unit edges
// at exactly start and end. For units "Hi ", "there. ", "Go " and "on." with the range 10 to 16,
// the offsets are 0, 3, 10 and 13, so first is 2 and end_unit is 4. A range that begins or ends
// inside a unit fails, because no time is known for that point.
Sentence_Time_Range sentence_audio_time_range(std::string_view spoken_text, std::string_view alignment_json,
                                              double duration_seconds, int64_t start, int64_t end) {
    Sentence_Time_Range result;
    Speech_Alignment alignment;
    if (!decode_speech_alignment(alignment_json, &alignment)) return result;
    size_t count = alignment.texts.size();
    if (count == 0 || alignment.starts.size() != count || alignment.ends.size() != count) return result;
    size_t offset = 0;
    double previous_start = 0;
    int64_t first = -1, end_unit = -1;
    for (size_t i = 0; i < count; i++) {
        const std::string& unit = alignment.texts[i];
        // An empty unit would share its offset with the next one and make the first unit
        // ambiguous. The length test keeps the comparison below from accepting a unit that runs
        // past the text.
        if (unit.empty() || offset + unit.size() > spoken_text.size()) return result;
        if (spoken_text.substr(offset, unit.size()) != unit) return result;
        double s = alignment.starts[i], e = alignment.ends[i];
        if (!std::isfinite(s) || !std::isfinite(e)) return result;
        // Starts may not go backwards or below zero, and an end may exceed the duration by at most
        // one millisecond to allow for rounding. Overlap between neighbours is tolerated here and
        // tested only at the two edges of the segment.
        if (s < previous_start || s > e || e > duration_seconds + 0.001) return result;
        if (int64_t(offset) == start) first = int64_t(i);
        if (int64_t(offset + unit.size()) == end) end_unit = int64_t(i) + 1;
        offset += unit.size();
        previous_start = s;
    }
    // Catches leftover text after the last unit, a start or end that is not on a unit edge, and an
    // empty or reversed range. Past this point first and end_unit are valid indexes with at least
    // one unit between them.
    if (offset != spoken_text.size() || first < 0 || first >= end_unit) return result;
    size_t f = size_t(first), l = size_t(end_unit);
    if (alignment.units && !(alignment.starts[f] < alignment.ends[l - 1])) return result;
    // If the previous unit is still sounding when the segment starts, or the last one when the
    // next unit starts, a cut there would take part of a neighbour's audio. Such a segment is
    // refused.
    if (f > 0 && alignment.ends[f - 1] > alignment.starts[f]) return result;
    if (l < count && alignment.ends[l - 1] > alignment.starts[l]) return result;
    result.ok = true;
    // The move comes after the last read of the local alignment; the checks above still index into
    // its arrays.
    result.alignment = std::move(alignment);
    result.first = f;
    result.end_unit = l;
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Cuts and splices
// ---------------------------------------------------------------------------------------------------------

static uint16_t block_align_of(std::string_view fmt) {
    // The block align is the little-endian 16-bit field at offset 12 of the format block: bytes 4
    // and 0 give 4. The view must hold at least 14 bytes. A zero is passed on, and callers must
    // reject it before dividing.
    const auto* b = reinterpret_cast<const unsigned char*>(fmt.data());
    return uint16_t(b[12] | b[13] << 8);
}

// A WAV of the format block and the data, given as pieces written in order.
static std::string wav_of(std::string_view fmt, std::initializer_list<std::string_view> data) {
    // Sums the pieces first so that the output is allocated once, then fills in a plain header and
    // copies the pieces behind it.
    size_t length = 0;
    for (std::string_view piece : data) length += piece.size();
    std::string wav(wav_header_bytes + length, '\0');
    std::memcpy(wav.data(), "RIFF", 4);
    // The RIFF size counts everything after its own field: 4 bytes for "WAVE", 24 for the format
    // chunk and 8 for the data chunk's header, plus the samples. For 1000 bytes of samples it is
    // 1036.
    put_u32_le(&wav, 4, uint32_t(length + 36));
    std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
    put_u32_le(&wav, 16, 16);
    std::memcpy(wav.data() + 20, fmt.data(), 16);
    std::memcpy(wav.data() + 36, "data", 4);
    put_u32_le(&wav, 40, uint32_t(length));
    size_t offset = wav_header_bytes;
    for (std::string_view piece : data) {
        // An empty view may have a null pointer, which memcpy must not be given even for zero
        // bytes. Splices at the very start or end of a recording produce such pieces.
        if (!piece.empty()) std::memcpy(wav.data() + offset, piece.data(), piece.size());
        offset += piece.size();
    }
    return wav;
}

// Cut points of the span [from, to) seconds: the start rounded down, the end rounded up to whole blocks.
static void cut_points(double from, double to, double byte_rate, uint64_t block, uint64_t data_bytes, uint64_t* a,
                       uint64_t* b) {
    // Rounding outwards keeps whole sample frames and never clips the segment. At 32000 bytes per
    // second with 2-byte blocks, 0.50001 s is 8000.16 blocks, giving byte 16000, and 1.00001 s is
    // 16000.16 blocks, giving byte 32002. The block must not be zero.
    double start_blocks = std::floor(from * byte_rate / double(block));
    double end_blocks = std::ceil(to * byte_rate / double(block));
    // The clamp limit is itself a multiple of the block because callers check that first, so
    // clamped cut points stay aligned. The end is clamped to no less than the start, so the
    // unsigned difference of the two cannot wrap.
    double limit = double(data_bytes);
    *a = uint64_t(std::clamp(double(block) * start_blocks, 0.0, limit));
    *b = uint64_t(std::clamp(double(block) * end_blocks, double(*a), limit));
}

// Validates in dependency order: the PCM gives the duration, the duration bounds the timings, and
// the timings give the cut. The WAV is put into the result only after the timings have been
// encoded, so a failure never returns audio without them.
Sentence_Audio extract_sentence_audio(std::string_view spoken_text, int64_t start, int64_t end,
                                      std::string_view wav, std::string_view alignment_json) {
    Sentence_Audio result;
    Wav_Pcm parsed = parse_wav_pcm(wav);
    if (!parsed.ok) {
        result.error = "The recording is not valid PCM audio";
        return result;
    }
    double rate = double(parsed.byte_rate);
    double duration = double(parsed.pcm.size()) / rate;
    Sentence_Time_Range range = sentence_audio_time_range(spoken_text, alignment_json, duration, start, end);
    if (!range.ok) {
        result.error = "This recording has no usable timings for the selected segment";
        return result;
    }
    uint64_t block = block_align_of(parsed.fmt);
    // A partial frame at the end of the data would make the clamp limit unaligned, so such
    // recordings are refused before any cut is computed.
    if (block == 0 || parsed.pcm.size() % block != 0) {
        result.error = message_frame_size;
        return result;
    }
    const Speech_Alignment& all = range.alignment;
    uint64_t a = 0, b = 0;
    cut_points(all.starts[range.first], all.ends[range.end_unit - 1], rate, block, parsed.pcm.size(), &a, &b);
    // Happens when the span has no length and falls on a block boundary, or when it lies at the
    // end of the data.
    if (a == b) {
        result.error = "The selected segment has no playable audio";
        return result;
    }
    std::string cut = wav_of(parsed.fmt, {parsed.pcm.substr(size_t(a), size_t(b - a))});

    Speech_Alignment segment;
    segment.units = all.units;
    // Times are re-based to the byte actually cut, not to the first unit's start, which may lie
    // slightly later because of the rounding. With the cut at byte 16000 and 32000 bytes per
    // second the offset is 0.5 s, so a unit at 0.75 to 1.0 s becomes 0.25 to 0.5 s.
    double offset = double(a) / rate, length = double(b - a) / rate;
    for (size_t i = range.first; i < range.end_unit; i++) {
        segment.texts.push_back(all.texts[i]);
        // The upper clamp matters for ends that use the one-millisecond allowance or that reach
        // past the end of the segment's last unit.
        segment.starts.push_back(std::min(length, std::max(0.0, all.starts[i] - offset)));
        segment.ends.push_back(std::min(length, std::max(0.0, all.ends[i] - offset)));
    }
    if (!encode_speech_alignment(segment, &result.alignment_json)) {
        result.error = "Could not encode segment timings";
        return result;
    }
    result.wav = std::move(cut);
    return result;
}

// Joins three pieces, the old audio before the cut, the replacement and the old audio after the
// cut, and builds the unit list in the same order. The replacement's timings are checked against
// the segment text alone, as a recording that must be covered from 0 to its end.
Sentence_Audio replace_sentence_audio(std::string_view spoken_text, int64_t start, int64_t end,
                                      std::string_view wav, std::string_view alignment_json,
                                      std::string_view replacement_wav, std::string_view replacement_alignment_json) {
    Sentence_Audio result;
    Wav_Pcm old_audio = parse_wav_pcm(wav);
    Wav_Pcm new_audio = parse_wav_pcm(replacement_wav);
    // The raw samples are joined without conversion, so the format blocks must be identical. This
    // is also why one byte rate and one block size serve both recordings below.
    if (!old_audio.ok || !new_audio.ok || old_audio.fmt != new_audio.fmt) {
        result.error = message_formats_differ;
        return result;
    }
    // Must precede the substr below, which throws for a start beyond the text and would misread a
    // negative offset as a huge one.
    if (start < 0 || end < start || end > int64_t(spoken_text.size())) {
        result.error = message_timings_differ;
        return result;
    }
    double rate = double(old_audio.byte_rate);
    std::string_view segment_text = spoken_text.substr(size_t(start), size_t(end - start));
    Sentence_Time_Range old_range = sentence_audio_time_range(spoken_text, alignment_json,
                                                              double(old_audio.pcm.size()) / rate, start, end);
    Sentence_Time_Range new_range = sentence_audio_time_range(
        segment_text, replacement_alignment_json, double(new_audio.pcm.size()) / double(new_audio.byte_rate), 0,
        int64_t(segment_text.size()));
    if (!old_range.ok || !new_range.ok) {
        result.error = message_timings_differ;
        return result;
    }
    uint64_t block = block_align_of(old_audio.fmt);
    if (block == 0 || old_audio.pcm.size() % block != 0 || new_audio.pcm.size() % block != 0) {
        result.error = message_frame_size;
        return result;
    }
    const Speech_Alignment& old_units = old_range.alignment;
    const Speech_Alignment& new_units = new_range.alignment;
    size_t first = old_range.first, last = old_range.end_unit;
    uint64_t a = 0, b = 0;
    // Equal cut points are not an error here, unlike in extraction: no old audio is dropped and
    // the replacement is inserted at that point.
    cut_points(old_units.starts[first], old_units.ends[last - 1], rate, block, old_audio.pcm.size(), &a, &b);
    std::string spliced = wav_of(old_audio.fmt, {old_audio.pcm.substr(0, size_t(a)), new_audio.pcm,
                                                 old_audio.pcm.substr(size_t(b))});

    // t0 is where the replacement starts, d its length and shift the move of everything after it.
    // With 32000 bytes per second, a at 16000, b at 48000 and 24000 new bytes, t0 is 0.5, d is
    // 0.75 and shift is -0.25, so an old time of 1.5 s becomes 1.25 s. The subtraction is done in
    // doubles because shift may be negative.
    double t0 = double(a) / rate;
    double d = double(new_audio.pcm.size()) / rate;
    double shift = (double(a) + double(new_audio.pcm.size()) - double(b)) / rate;
    Speech_Alignment joined;
    joined.units = old_units.units || new_units.units;
    // The three mappings absorb the block rounding. The cut may begin a little before the previous
    // unit's end and finish a little after the next unit's start, so old times are held to the
    // replacement's edges. This keeps the joined starts in ascending order.
    auto before = [&](double t) { return std::isnan(t) ? t0 : std::min(t, t0); };
    auto inside = [&](double t) { return std::isnan(t) ? t0 + d : t0 + std::min(t, d); };
    auto after = [&](double t) { return std::max(t + shift, t0 + d); };
    // Earlier units, new units and later units are appended in text order, so their texts still
    // join up to the whole spoken text. The result can therefore be cut or spliced again, even
    // when the new segment has a different number of units.
    for (size_t i = 0; i < first; i++) {
        joined.texts.push_back(old_units.texts[i]);
        joined.starts.push_back(before(old_units.starts[i]));
        joined.ends.push_back(before(old_units.ends[i]));
    }
    for (size_t i = 0; i < new_units.texts.size(); i++) {
        joined.texts.push_back(new_units.texts[i]);
        joined.starts.push_back(inside(new_units.starts[i]));
        joined.ends.push_back(inside(new_units.ends[i]));
    }
    for (size_t i = last; i < old_units.texts.size(); i++) {
        joined.texts.push_back(old_units.texts[i]);
        joined.starts.push_back(after(old_units.starts[i]));
        joined.ends.push_back(after(old_units.ends[i]));
    }
    if (!encode_speech_alignment(joined, &result.alignment_json)) {
        result.error = "Could not encode replacement timings";
        return result;
    }
    result.wav = std::move(spliced);
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Speech-thread handlers
// ---------------------------------------------------------------------------------------------------------

static Provider_Error internal_error(std::string_view message) {
    return provider_error(Provider_Error_Kind::Internal, std::string(message));
}

// Takes only the selected range from the edited recording and puts it into the recording on disk,
// so other changes in the edited one are not saved. The saved file and its timings are read afresh
// here rather than taken from the request.
Speech_Event prepare_sentence_audio_save_event(Speech_Controller* controller, const Speech_Request& request) {
    Speech_Event event = speech_event_for(request);
    event.segment_save = true;
    event.segment_start = request.segment_start;
    event.segment_end = request.segment_end;
    Repository* repository = controller->app ? controller->app->repository : nullptr;
    bool resolved = false;
    std::string saved_wav;
    bool read = repository && read_saved_audio_file(repository, request.saved_audio.relative_path, &resolved, &saved_wav);
    // Two flags separate the failures: not resolved means the file could not be located, or there
    // is no repository, while resolved but not read means reading it failed.
    if (!resolved) {
        event.error = speech_chunk_error("The original recording is unavailable");
        return event;
    }
    if (!read) {
        event.error = speech_chunk_error("The original recording could not be read");
        return event;
    }
    Speech_Timing saved;
    bool found = false;
    std::string error = load_history_audio_alignment(repository, request.item_id, request.saved_audio.cache_key,
                                                     &saved.spoken_text, &saved.alignment_json, &found);
    // The segment offsets count bytes of the request's text. If the saved recording speaks a
    // different text, the same offsets would select other words, so the texts must be identical.
    if (!error.empty() || !found || saved.spoken_text != request.text) {
        event.error = speech_chunk_error("The saved recording changed. Reopen the capture before saving");
        return event;
    }
    Sentence_Audio segment = extract_sentence_audio(request.timing.spoken_text, request.segment_start,
                                                    request.segment_end, request.preview_wav,
                                                    request.timing.alignment_json);
    if (!segment.error.empty()) {
        event.error = speech_chunk_error(segment.error);
        return event;
    }
    Sentence_Audio spliced = replace_sentence_audio(request.text, request.segment_start, request.segment_end,
                                                    saved_wav, saved.alignment_json, segment.wav,
                                                    segment.alignment_json);
    if (!spliced.error.empty()) {
        event.error = speech_chunk_error(spliced.error);
        return event;
    }
    // Describes the entry the splice was based on, by text, language, audio key and capture time,
    // and is handed to the save together with the new audio.
    Saved_Audio_Source source;
    source.source_text = request.text;
    source.source_language = request.language;
    source.audio_key = request.saved_audio.cache_key;
    source.captured_at = request.history_captured_at;
    source.check_captured_at = true;
    Speech_Timing timing{request.text, spliced.alignment_json};
    // The voice, locale and rate stored for the whole recording are those of the updated
    // recording, although the audio outside the segment comes from the saved one.
    const Card_Audio& voice = request.preview_audio;
    Card_Audio stored;
    error = save_pronunciation_audio(repository, Saved_Audio_Owner::History, request.item_id, spliced.wav,
                                     voice.voice_id, voice.locale, voice.rate_percent, unix_time_ms(), &source,
                                     &timing, nullptr, &stored);
    if (!error.empty()) {
        event.error = speech_chunk_error(error);
        return event;
    }
    // The moves must follow the save, which still reads the WAV and the timing. On failure the
    // event carries only the error.
    event.card_audio = std::move(stored);
    event.timing = std::move(timing);
    event.wav = std::move(spliced.wav);  // the saved recording as now stored: no load before it plays
    return event;
}

// Runs the checks that need no network first, so a recording that could not be spliced is refused
// before anything is synthesized. The event answers with the full recording, not with the new
// segment alone.
Speech_Event prepare_sentence_audio_event(Speech_Controller* controller, const Speech_Request& request) {
    Speech_Event event = speech_event_for(request);
    Repository* repository = controller->app ? controller->app->repository : nullptr;

    // 1. The full recording and its timing.
    std::string loaded_wav;
    Speech_Timing loaded_timing;
    std::string_view full_wav = request.preview_wav;
    const Speech_Timing* timing = &request.timing;
    if (full_wav.empty()) {
        bool resolved = false;
        bool read = repository &&
                    read_saved_audio_file(repository, request.preview_audio.relative_path, &resolved, &loaded_wav);
        if (!resolved) {
            event.error = speech_chunk_error("Saved audio is unavailable");
            return event;
        }
        if (!read) {
            event.error = speech_chunk_error("Saved audio could not be read");
            return event;
        }
        bool found = false;
        std::string error = load_history_audio_alignment(repository, request.item_id, request.preview_audio.cache_key,
                                                         &loaded_timing.spoken_text, &loaded_timing.alignment_json,
                                                         &found);
        if (!error.empty()) {
            event.error = internal_error(error);
            return event;
        }
        if (!found) {
            event.error = speech_chunk_error("Saved audio changed. Reopen the capture.");
            return event;
        }
        full_wav = loaded_wav;
        timing = &loaded_timing;
    }
    // 2, 3. It must be PCM with usable timings of exactly this text.
    Wav_Pcm parsed = parse_wav_pcm(full_wav);
    if (!parsed.ok) {
        event.error = speech_chunk_error("The full recording is not valid PCM audio");
        return event;
    }
    double duration = double(parsed.pcm.size()) / double(parsed.byte_rate);
    // Besides checking the timings, success proves that start is not negative, start is below end
    // and end is within the text, which the substr in step 4 relies on.
    if (timing->spoken_text != request.text ||
        !sentence_audio_time_range(request.text, timing->alignment_json, duration, request.segment_start,
                                   request.segment_end)
             .ok) {
        event.error = speech_chunk_error(message_no_sentence_timings);
        return event;
    }
    // 4. The segment alone, synthesized through the request's provider. The copy borrows the provider table,
    // which the request still owns and releases.
    Speech_Request segment = request;
    segment.kind = Speech_Request_Kind::Audio_Preview;
    segment.text = request.text.substr(size_t(request.segment_start),
                                       size_t(request.segment_end - request.segment_start));
    segment.preview_wav.clear();
    Speech_Event spoken = prepare_speech_event(controller, segment);
    segment.provider = Speech_Provider{};
    // From here on every return frees the spoken event, and whatever is still needed from it, such
    // as its error, is moved out first.
    if (!spoken.error.ok()) {
        event.error = std::move(spoken.error);
        free_speech_event(&spoken);
        return event;
    }
    // Synthesis can take long, so the stop flag is read again afterwards; a stopping controller
    // gets no splice and no cache write.
    if (controller->stop.load()) {
        free_speech_event(&spoken);
        event.error = speech_chunk_error("Audio generation stopped");
        return event;
    }
    // 5. The splice.
    Sentence_Audio spliced = replace_sentence_audio(request.text, request.segment_start, request.segment_end,
                                                    full_wav, timing->alignment_json, spoken.wav,
                                                    spoken.alignment_json);
    if (!spliced.error.empty()) {
        free_speech_event(&spoken);
        event.error = speech_chunk_error(spliced.error);
        return event;
    }
    // 6. The Reader's whole-text recording replays from the speech cache from now on.
    if (request.kind == Speech_Request_Kind::Playback && repository) {
        store_cached_speech(repository, request.text, request.language, spliced.wav, spoken.voice_id,
                            spoken.voice_name, spoken.voice_locale, 0, unix_time_ms(), spliced.alignment_json,
                            request.identity, request.voice_id, nullptr);
    }
    // 7. The answer.
    event.request_key = request.request_key;
    event.wav = std::move(spliced.wav);
    event.alignment_json = std::move(spliced.alignment_json);
    event.voice_id = std::move(spoken.voice_id);
    event.voice_name = std::move(spoken.voice_name);
    event.voice_locale = std::move(spoken.voice_locale);
    free_speech_event(&spoken);
    return event;
}

// ---------------------------------------------------------------------------------------------------------
// Submitters
// ---------------------------------------------------------------------------------------------------------

Speech_Submit_Result speech_controller_submit_sentence_audio(Speech_Controller* controller,
                                                             const Sentence_Audio_Submit& submit,
                                                             std::string* voice_id, std::string* identity) {
    // A refusal returns id 0 with a message, and success returns the request's id with an empty
    // message. All refusals up to the provider binding happen before a request exists.
    if (!controller || !controller->started || controller->stop.load() != 0 || !controller->app) {
        return {0, message_unavailable};
    }
    App* app = controller->app;
    if (app->settings.provider_mode == Provider_Mode::Disabled) return {0, "Translation services are disabled."};
    if (controller->busy) return {0, "Wait for the current audio request to finish"};
    if (!(0 <= submit.start && submit.start < submit.end && submit.end <= int64_t(submit.text.size())) ||
        submit.language.empty()) {
        return {0, "The sentence does not match the recording"};
    }
    if (submit.wav.empty() && (!submit.audio || submit.audio->relative_path.empty())) {
        return {0, "Generate a full recording first"};
    }
    // Splicing needs timings for the new segment too, so a provider that can only return audio is
    // of no use here.
    if (!app->speech.synthesize_timed) return {0, "A speech provider with word timings is required"};

    Speech_Request request;
    request.segment_audio = true;
    request.segment_start = submit.start;
    request.segment_end = submit.end;
    request.provider = app->speech;
    // The request starts with a copy of the app's provider table, which bind_current, where
    // present, replaces with one bound for this request. If binding is refused, the copy is
    // blanked before the request is dropped.
    if (app->speech.bind_current && !app->speech.bind_current(app->speech.data, &request.provider)) {
        request.provider = Speech_Provider{};
        return {0, "Could not capture the audio account. Refresh and try again"};
    }
    request.kind = submit.history ? Speech_Request_Kind::Audio_Preview : Speech_Request_Kind::Playback;
    request.id = controller->next_id + 1;
    request.item_id = submit.history ? submit.item_id : 0;
    request.owner = Saved_Audio_Owner::History;
    request.text = std::string(submit.text);
    request.language = std::string(submit.language);
    request.voice_id = selected_speech_voice(app, request.language);
    mark_request_voice_defaults(app, &request);
    // The order matters: the identity comes from the bound provider, and the key needs both the
    // identity and the chosen voice. The key covers the whole text, because the finished product
    // is the whole recording.
    request.identity = speech_provider_identity(request.provider, app->speech);
    request.request_key = speech_cache_key(request.text, request.language, 0, request.identity, request.voice_id);
    request.timing = Speech_Timing{std::string(submit.text), std::string(submit.alignment_json)};
    if (submit.history) request.preview_audio = clone_card_audio(submit.audio);
    // The submitted views belong to the caller, while the request is handled later on another
    // thread, so text, timings and audio are all copied.
    request.preview_wav = std::string(submit.wav);
    // Copied before the send because the request is given up there. The caller's outputs are
    // written only once the request has been accepted.
    std::string used_voice = request.voice_id, used_identity = request.identity;
    if (!speech_controller_send(controller, &request)) return {0, "Could not queue sentence audio"};
    if (voice_id) *voice_id = std::move(used_voice);
    if (identity) *identity = std::move(used_identity);
    return {controller->next_id, ""};
}

// Needs neither an enabled provider nor a bound account, since saving only cuts and joins audio
// that already exists; it therefore does not test the provider mode.
Speech_Submit_Result speech_controller_submit_sentence_save(Speech_Controller* controller,
                                                            const Sentence_Save_Submit& submit) {
    if (!controller || !controller->started || controller->stop.load() != 0) return {0, message_unavailable};
    if (controller->busy) return {0, "Wait for the current audio operation to finish"};
    // Pointers are tested before they are followed. The updated timing must speak exactly the
    // submitted text so that one pair of offsets selects the same words in both recordings, and
    // the voice id and locale are required because the handler stores them.
    bool usable = submit.item_id > 0 && submit.saved_audio && !submit.saved_audio->relative_path.empty() &&
                  submit.updated_audio && !submit.updated_audio->voice_id.empty() &&
                  !submit.updated_audio->locale.empty() && !submit.updated_wav.empty() && submit.updated_timing &&
                  submit.updated_timing->spoken_text == submit.text && 0 <= submit.start && submit.start < submit.end &&
                  submit.end <= int64_t(submit.text.size());
    if (!usable) return {0, "Save a full recording before saving updated segment audio"};

    Speech_Request request;
    request.segment_save = true;
    // saved_audio names the recording to splice into, and preview_audio, set below, describes the
    // updated one the segment is cut from. The handler reads the cache key from the first and the
    // voice from the second, so they must not be exchanged.
    request.saved_audio = clone_card_audio(submit.saved_audio);
    request.segment_start = submit.start;
    request.segment_end = submit.end;
    request.id = controller->next_id + 1;
    request.item_id = submit.item_id;
    request.owner = Saved_Audio_Owner::History;
    request.history_captured_at = submit.captured_at;
    request.text = std::string(submit.text);
    request.language = std::string(submit.language);
    request.preview_audio = clone_card_audio(submit.updated_audio);
    request.preview_wav = std::string(submit.updated_wav);
    request.timing = clone_speech_timing(*submit.updated_timing);
    if (!speech_controller_send(controller, &request)) return {0, "Could not queue the segment audio save"};
    return {controller->next_id, ""};
}
