// Sentence audio: one segment (a sentence, a line, the whole text) of a full recording that carries unit
// timings. Finds which spoken bytes belong to a segment of the shown document, which units and time span cover
// a byte range, cuts a segment's audio out of a recording, and splices a newly synthesized segment into a
// recording with every unit timing re-based. Also the two speech-thread handlers that use them (re-generate
// one segment; save one re-recorded segment into a saved History recording) and the submitters of those
// requests and of item audio.
//
// Invariants:
// - Byte ranges are half-open [start, end) UTF-8 offsets of the spoken text; audio cut points are multiples of
//   the WAV block align and never pass the data.
// - A cut or splice returns a complete new WAV with its timings, or an error text and nothing: the recordings
//   given are never changed.
// - Every submitter sets next_id and busy just before its non-blocking send; a refused send clears busy and
//   frees the request.
//
// The pure procedures run on any thread; the handlers on the speech thread; the submitters on the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/speech_controller.h"
#include "domain/document.h"
#include "domain/speech/speech.h"

// ---------------------------------------------------------------------------------------------------------
// Ranges and cuts (any thread)
// ---------------------------------------------------------------------------------------------------------

struct Segment_Range {
    bool ok = false;
    int64_t start = 0;  // bytes of the spoken text
    int64_t end = 0;
};

// The spoken bytes of unit `segment_index` of `document`: the units are matched against the spoken text in
// order, code point by code point, ignoring Unicode White_Space on both sides; the spoken text must hold
// nothing but white space after the last unit. Not ok without a document, for an index outside the units, a
// unit of white space only, or any mismatch.
Segment_Range segment_source_range(const Document* document, std::string_view spoken_text, int64_t segment_index);

// The units of the alignment that cover exactly [start, end) of the spoken text. `alignment` holds the decoded
// alignment when ok; the span is alignment.starts[first] to alignment.ends[end_unit - 1].
struct Sentence_Time_Range {
    bool ok = false;
    Speech_Alignment alignment;
    size_t first = 0;
    size_t end_unit = 0;
};
Sentence_Time_Range sentence_audio_time_range(std::string_view spoken_text, std::string_view alignment_json,
                                              double duration_seconds, int64_t start, int64_t end);

// A recording made by a cut or a splice; `error` is empty on success, and then wav and alignment_json are set.
struct Sentence_Audio {
    std::string error;
    std::string wav;
    std::string alignment_json;
};

// The audio and timings of [start, end) of a recording, timings re-based to the cut, in the recording's own
// alignment format.
Sentence_Audio extract_sentence_audio(std::string_view spoken_text, int64_t start, int64_t end,
                                      std::string_view wav, std::string_view alignment_json);
// The recording with [start, end) replaced by `replacement_wav` (a synthesis of exactly those bytes, whose
// alignment tiles them); units before the cut end no later than it, the replacement's units follow it, and
// later units move by the change in length (never before the replacement's end).
Sentence_Audio replace_sentence_audio(std::string_view spoken_text, int64_t start, int64_t end,
                                      std::string_view wav, std::string_view alignment_json,
                                      std::string_view replacement_wav, std::string_view replacement_alignment_json);

// ---------------------------------------------------------------------------------------------------------
// Speech-thread handlers
// ---------------------------------------------------------------------------------------------------------

// `segment_save`: cuts [segment_start, segment_end) out of the edited recording the request carries
// (preview_wav, timing), splices it into the History entry's saved recording (saved_audio) and saves the
// result as the entry's audio. The event carries the new card_audio, the saved WAV and its timing.
Speech_Event prepare_sentence_audio_save_event(Speech_Controller* controller, const Speech_Request& request);
// `segment_audio`: synthesizes [segment_start, segment_end) of `text` again and splices it into the full
// recording (preview_wav with timing, else the saved file of preview_audio). A Playback request also stores the
// spliced recording in the speech cache for the whole text. The event carries the WAV, its alignment and the
// segment's voice.
Speech_Event prepare_sentence_audio_event(Speech_Controller* controller, const Speech_Request& request);

// ---------------------------------------------------------------------------------------------------------
// Submitters (UI thread)
// ---------------------------------------------------------------------------------------------------------

// One segment of a full recording to synthesize again. Reader: kind Playback, item 0, no audio record; History:
// kind Audio_Preview, the capture id and the recording's audio record.
struct Sentence_Audio_Submit {
    bool history = false;           // the History editor's recording (else the Reader's)
    int64_t item_id = 0;            // History id
    std::string_view text;          // the recording's spoken text
    std::string_view language;      // the segment's language
    int64_t start = 0;              // the segment's bytes in `text`
    int64_t end = 0;
    std::string_view alignment_json;
    std::string_view wav;           // the recording; may be empty when audio names its saved file
    const Card_Audio* audio = nullptr;
};
// Checks in order ("Speech worker is unavailable", "Translation services are disabled.", "Wait for the current
// audio request to finish", "The sentence does not match the recording", "Generate a full recording first", "A
// speech provider with word timings is required"), binds the router for the request and sends it ("Could not
// queue sentence audio"). *voice_id and *identity receive the voice and provider identity used.
Speech_Submit_Result speech_controller_submit_sentence_audio(Speech_Controller* controller,
                                                             const Sentence_Audio_Submit& submit,
                                                             std::string* voice_id, std::string* identity);

// Saving only one segment of the History editor's updated recording into its saved recording.
struct Sentence_Save_Submit {
    int64_t item_id = 0;              // History id
    int64_t captured_at = 0;
    std::string_view text;            // the editor's source text
    std::string_view language;
    int64_t start = 0;
    int64_t end = 0;
    const Card_Audio* saved_audio = nullptr;    // the capture's saved recording
    const Card_Audio* updated_audio = nullptr;  // the updated recording's audio record
    std::string_view updated_wav;
    const Speech_Timing* updated_timing = nullptr;
};
// Checks in order ("Speech worker is unavailable", "Wait for the current audio operation to finish", "Save a
// full recording before saving updated segment audio") and sends ("Could not queue the segment audio save").
Speech_Submit_Result speech_controller_submit_sentence_save(Speech_Controller* controller,
                                                            const Sentence_Save_Submit& submit);
