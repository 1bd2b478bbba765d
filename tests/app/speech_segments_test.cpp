// Sentence audio: segment ranges of the spoken text, the units and time span of a byte range, cutting a segment
// out of a recording and splicing a new one in with re-based timings; the two segment handlers on the headless
// speech stack (a regenerated Reader sentence, one History segment saved into the saved recording); the
// submitters' refusals.
#include <cmath>

#include "app/speech_segments.h"
#include "domain/base/hash.h"
#include "domain/base/thread.h"
#include "speech_stack.h"
#include "storage/card_audio.h"
#include "storage/audio_files.h"
#include "storage/history.h"

// A 16-bit mono WAV at `hz` samples per second (block align 2) holding `pcm`.
static std::string wav16(uint32_t hz, std::string_view pcm) {
    std::string wav = "RIFF";
    // Low byte first, as WAV requires, whatever the byte order of the host: 24,000 is 0x5DC0 and
    // is written as C0 5D 00 00.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) wav.push_back(char((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](uint16_t v) { wav.push_back(char(v & 0xFF)); wav.push_back(char(v >> 8)); };
    // The RIFF size leaves out its own field and the mark before it: 36 further header bytes plus
    // the samples. With 96,000 bytes of PCM it is 96,036 in a file of 96,044.
    u32(uint32_t(pcm.size() + 36));
    wav += "WAVEfmt ";
    // The fmt chunk, whose fields are found by position: 16 bytes long, format 1 for PCM, one
    // channel, the sample rate, bytes per second (24,000 * 2 = 48,000), 2 bytes per block, 16 bits
    // per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(hz);
    u32(hz * 2);
    u16(2);
    u16(16);
    wav += "data";
    // The size is written as given, even when odd, and no pad byte follows. The half-frame cases
    // below depend on that.
    u32(uint32_t(pcm.size()));
    wav += pcm;
    return wav;
}

// Recognisable PCM: every 2-byte frame carries its own number and a tag.
static std::string frames(size_t bytes, char tag) {
    std::string pcm(bytes, '\0');
    // The frame number is kept in one byte, so the pattern repeats after 256 frames (512 bytes),
    // and the tag is what tells old audio from new. With an odd length the last byte gets no pair
    // and stays zero.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        pcm[i] = char((i / 2) & 0xFF);
        pcm[i + 1] = tag;
    }
    return pcm;
}

// Builds timing JSON with the program's own encoder. The three lists run in parallel, one entry
// per text, in seconds from the start of the recording; `units` false marks per-character timings.
// The checks in these helpers are EXPECT because ASSERT cannot be used in a function that returns
// a value.
static std::string alignment(std::vector<std::string> texts, std::vector<double> starts, std::vector<double> ends,
                             bool units = true) {
    Speech_Alignment a{std::move(texts), std::move(starts), std::move(ends), units};
    std::string json;
    EXPECT_TRUE(encode_speech_alignment(a, &json));
    return json;
}

// Reads timings back for comparison by value, so the tests do not depend on how the JSON is laid
// out. The text is printed when it cannot be decoded.
static Speech_Alignment decoded(std::string_view json) {
    Speech_Alignment a;
    EXPECT_TRUE(decode_speech_alignment(json, &a)) << json;
    return a;
}

// ---------------------------------------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------------------------------------

TEST(Sentence_Audio, Segment_Source_Range_Matches_Units_Ignoring_White_Space) {
    Document document;
    for (const char* unit : {" Hello there. ", "How are\nyou?", "   "}) {
        Translation_Unit u;
        u.source_text = unit;
        document.units.push_back(u);
    }
    // In bytes, "Hello there." is 0 to 12, two blanks follow, and "How are you?" is 14 to 26. The
    // ranges leave out white space around a unit, and the line break inside the second unit
    // matches a plain blank.
    std::string spoken = "Hello there.  How are you?\n";
    struct Case {
        const char* name;
        const Document* document;
        std::string spoken;
        int64_t index;
        Segment_Range expected;
    } cases[] = {
        {"first unit", &document, spoken, 0, {true, 0, 12}},
        {"second unit across a line break", &document, spoken, 1, {true, 14, 26}},
        {"a unit of blanks only", &document, spoken, 2, {}},
        {"index past the units", &document, spoken, 3, {}},
        {"negative index", &document, spoken, -1, {}},
        {"no document", nullptr, spoken, 0, {}},
        {"another word", &document, "Hello there. How are we?", 0, {}},
        {"extra trailing word", &document, spoken + "Yes", 0, {}},
        {"spoken text ends early", &document, "Hello there. How", 0, {}},
    };
    // The whole spoken text has to match the document, not just the unit asked for. "Hello there.
    // How are we?" is refused for unit 0 although that unit is intact, and so is a text with a
    // word left over after the last unit.
    for (const Case& c : cases) {
        Segment_Range range = segment_source_range(c.document, c.spoken, c.index);
        EXPECT_EQ(range.ok, c.expected.ok) << c.name;
        EXPECT_EQ(range.start, c.expected.start) << c.name;
        EXPECT_EQ(range.end, c.expected.end) << c.name;
    }
}

TEST(Sentence_Audio, Time_Range_Of_A_Byte_Range) {
    // The units cover bytes 0 to 5, 5 to 10 and 10 to 16, each with the blank that follows it. A
    // range has to begin and end on these borders, which is why 6 to 10 is refused.
    std::string text = "One. Two. Three.";
    double duration = 1.5;
    // `first` and `end_unit` are a half-open range of unit indexes: bytes 5 to 10 give 1 and 2,
    // bytes 0 to 10 give 0 and 2. They are compared for accepted ranges only.
    struct Case {
        const char* name;
        std::string json;
        int64_t start, end;
        bool ok;
        size_t first = 0, end_unit = 0;
    } cases[] = {
        {"middle unit", alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.0, 1.5}), 5, 10, true, 1, 2},
        {"two units", alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.0, 1.5}), 0, 10, true, 0, 2},
        {"end 0.001 s past the audio",
         alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.0, duration + 0.001}), 10, 16, true, 2, 3},
        {"end 0.002 s past the audio",
         alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.0, duration + 0.002}), 10, 16, false},
        {"range inside a unit", alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.0, 1.5}), 6, 10, false},
        {"start going back", alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 0.4}, {0.5, 1.0, 1.5}), 0, 5, false},
        {"units that do not tile the text", alignment({"One. ", "Two. "}, {0, 0.5}, {0.5, 1.0}), 0, 5, false},
        {"other text", alignment({"One. ", "Too. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.0, 1.5}), 0, 5, false},
        {"no duration in unit format", alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 0.5}, {0.5, 0.5, 1.5}), 5, 10,
         false},
        {"overlap before", alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.6, 1.0, 1.5}), 5, 10, false},
        {"overlap after", alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.1, 1.5}), 5, 10, false},
        {"not JSON", "{", 0, 5, false},
    };
    for (const Case& c : cases) {
        // An end up to about a millisecond past the audio is tolerated: 1.501 s passes against 1.5
        // s and 1.502 s does not. A fault outside the requested range counts too: with starts 0,
        // 0.5, 0.4 even the first unit is refused. So does a neighbour that overlaps, such as a
        // unit ending at 0.6 s when the next starts at 0.5 s, because a cut there would take in
        // sound belonging to both.
        Sentence_Time_Range range = sentence_audio_time_range(text, c.json, duration, c.start, c.end);
        EXPECT_EQ(range.ok, c.ok) << c.name;
        if (c.ok && range.ok) {
            EXPECT_EQ(range.first, c.first) << c.name;
            EXPECT_EQ(range.end_unit, c.end_unit) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Cuts
// ---------------------------------------------------------------------------------------------------------

TEST(Sentence_Audio, A_Cut_Starts_At_The_Block_Below_The_First_Unit) {
    // 24,000 Hz 16-bit mono is 48,000 bytes per second, block 2: 1.23456 s is byte 59,258.88, cut at 59,258.
    std::string text = "Hello world";
    // 96,000 bytes are 2.0 s, exactly where the last unit ends, so the cut runs to the end of the
    // recording.
    std::string pcm = frames(96000, 'o');
    std::string wav = wav16(24000, pcm);
    std::string json = alignment({"Hello ", "world"}, {0, 1.23456}, {1.2, 2.0});
    Sentence_Audio cut = extract_sentence_audio(text, 6, 11, wav, json);
    ASSERT_EQ(cut.error, "");
    Wav_Pcm parsed = parse_wav_pcm(cut.wav);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.pcm, pcm.substr(59258));
    // A 44-byte header and the 36,742 bytes of PCM that remain.
    EXPECT_EQ(cut.wav.size(), 44 + (96000 - 59258u));
    EXPECT_EQ(parsed.fmt, parse_wav_pcm(wav).fmt);
    Speech_Alignment units = decoded(cut.alignment_json);
    ASSERT_EQ(units.texts, (std::vector<std::string>{"world"}));
    EXPECT_TRUE(units.units);
    // The start is not quite zero. Cutting at the block below leaves 0.88 of a byte in front of
    // the unit, about 18 microseconds, and the timing keeps it so that text and sound still agree.
    EXPECT_NEAR(units.starts[0], 1.23456 - 59258.0 / 48000, 1e-12);
    // The new end is the length of the cut audio: 36,742 bytes at 48,000 per second, about 0.765
    // s.
    EXPECT_NEAR(units.ends[0], (96000 - 59258.0) / 48000, 1e-12);

    // Per-character timings stay per-character after a cut.
    std::string characters = alignment({"a", "b", "c"}, {0, 0.5, 1.0}, {0.5, 1.0, 1.5}, false);
    cut = extract_sentence_audio("abc", 1, 2, wav16(24000, frames(72000, 'c')), characters);
    ASSERT_EQ(cut.error, "");
    EXPECT_FALSE(decoded(cut.alignment_json).units);
    // "b" lasts from 0.5 to 1.0 s, so the cut is bytes 24,000 to 48,000 of 72,000, with audio
    // dropped on both sides.
    EXPECT_EQ(parse_wav_pcm(cut.wav).pcm, frames(72000, 'c').substr(24000, 24000));
}

TEST(Sentence_Audio, Cuts_That_Are_Refused) {
    // Timings up to 1.0 s need 48,000 bytes of PCM. The 24,000-byte recording in the table lasts
    // 0.5 s and cannot hold them.
    std::string json = alignment({"ab", "cd"}, {0, 0.5}, {0.5, 1.0});
    std::string odd = wav16(24000, frames(47999, 'x'));  // not a whole number of frames
    struct Case {
        const char* name;
        std::string wav;
        std::string json;
        std::string error;
    } cases[] = {
        {"not a WAV", "RIFF", json, "The recording is not valid PCM audio"},
        {"timings past the audio", wav16(24000, frames(24000, 'x')), json,
         "This recording has no usable timings for the selected segment"},
        {"half frames", odd, alignment({"ab", "cd"}, {0, 0.5}, {0.5, 0.99}), "Invalid audio frame size"},
        {"no audio in the span", wav16(24000, frames(48000, 'x')), alignment({"ab", "cd"}, {0, 1.0}, {1.0, 1.0}, false),
         "The selected segment has no playable audio"},
    };
    // The inputs are otherwise sound, so that the named fault is the one reported. The half-frame
    // recording is a little shorter than 1.0 s, so its timings stop at 0.99. The empty span uses
    // per-character timings because a unit without duration is already refused as unusable timing,
    // while a character may start and end at 1.0 s and fails only when there is nothing to cut.
    for (const Case& c : cases) {
        Sentence_Audio cut = extract_sentence_audio("abcd", 2, 4, c.wav, c.json);
        EXPECT_EQ(cut.error, c.error) << c.name;
        // Along with an error the audio must be empty, so a caller cannot pick up a partial cut.
        EXPECT_TRUE(cut.wav.empty()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Splices
// ---------------------------------------------------------------------------------------------------------

struct Splice_Case {
    const char* name;
    int64_t start, end;           // segment of "One. Two. Three."
    double replacement_seconds;   // length of the new audio
    std::vector<double> starts;   // expected unit starts of the result (old units, then the replacement's)
    std::vector<double> ends;
    size_t cut_from, cut_to;      // old PCM bytes replaced
};

TEST(Sentence_Audio, A_Splice_Replaces_The_Segment_And_Re_Bases_Every_Timing) {
    std::string text = "One. Two. Three.";
    std::string old_pcm = frames(72000, 'o');  // 1.5 s
    std::string old_wav = wav16(24000, old_pcm);
    std::string old_json = alignment({"One. ", "Two. ", "Three."}, {0, 0.5, 1.0}, {0.5, 1.0, 1.5});
    // At 48,000 bytes per second the middle unit, 0.5 to 1.0 s, is bytes 24,000 to 48,000. In the
    // first row 1.0 s of sound takes its place: the unit now ends at 0.5 + 1.0 = 1.5, and the
    // third one moves from 1.0–1.5 to 1.5–2.0. Units before the segment keep their times.
    Splice_Case cases[] = {
        {"0.5 s longer: later units move 0.5 s later", 5, 10, 1.0, {0, 0.5, 1.5}, {0.5, 1.5, 2.0}, 24000, 48000},
        {"shorter: later units move earlier", 5, 10, 0.25, {0, 0.5, 0.75}, {0.5, 0.75, 1.25}, 24000, 48000},
        {"first unit: the audio begins with the replacement", 0, 5, 0.5, {0, 0.5, 1.0}, {0.5, 1.0, 1.5}, 0, 24000},
        {"last unit: the audio ends with the replacement", 10, 16, 0.75, {0, 0.5, 1.0}, {0.5, 1.0, 1.75}, 48000, 72000},
    };
    for (const Splice_Case& c : cases) {
        std::string segment = text.substr(size_t(c.start), size_t(c.end - c.start));
        // The lengths are multiples of a quarter second, so the conversion to bytes is exact and
        // gives whole frames: 0.25 s is 12,000 bytes.
        std::string new_pcm = frames(size_t(c.replacement_seconds * 48000), 'n');
        // The new audio is timed from its own zero and covers the segment's text alone. Placing it
        // on the time line of the full recording is the splice's work.
        std::string new_json = alignment({segment}, {0}, {c.replacement_seconds});
        Sentence_Audio spliced = replace_sentence_audio(text, c.start, c.end, old_wav, old_json,
                                                        wav16(24000, new_pcm), new_json);
        ASSERT_EQ(spliced.error, "") << c.name;
        Wav_Pcm parsed = parse_wav_pcm(spliced.wav);
        ASSERT_TRUE(parsed.ok) << c.name;
        // The join is byte for byte: the old head, the whole replacement, the old tail. Nothing is
        // blended or resampled at the seams.
        EXPECT_EQ(parsed.pcm, old_pcm.substr(0, c.cut_from) + new_pcm + old_pcm.substr(c.cut_to)) << c.name;
        // The RIFF size at byte 4 counts what follows the first 8 bytes. It has to be written anew
        // because the length changes with the replacement.
        EXPECT_EQ(wav_read_u32(spliced.wav, 4), spliced.wav.size() - 8) << c.name;
        Speech_Alignment units = decoded(spliced.alignment_json);
        EXPECT_EQ(units.texts, (std::vector<std::string>{"One. ", "Two. ", "Three."})) << c.name;
        ASSERT_EQ(units.starts.size(), 3u) << c.name;
        for (size_t i = 0; i < 3; i++) {
            EXPECT_NEAR(units.starts[i], c.starts[i], 1e-9) << c.name << " unit " << i;
            EXPECT_NEAR(units.ends[i], c.ends[i], 1e-9) << c.name << " unit " << i;
        }
        // The duration is taken from the bytes actually produced, so this catches timings that are
        // consistent among themselves but no longer fit the audio.
        EXPECT_TRUE(validate_speech_unit_alignment(text, units, double(parsed.pcm.size()) / 48000)) << c.name;
    }
}

TEST(Sentence_Audio, Splices_That_Keep_The_Original) {
    std::string text = "One. Two.";
    std::string old_wav = wav16(24000, frames(48000, 'o'));
    // The segment replaced below is "Two.", bytes 5 to 9, which plays from 0.5 to 1.0 s in the old
    // recording.
    std::string old_json = alignment({"One. ", "Two."}, {0, 0.5}, {0.5, 1.0});
    std::string good_json = alignment({"Two."}, {0}, {0.5});
    struct Case {
        const char* name;
        std::string wav, json;
        std::string error;
    } cases[] = {
        {"22,050 Hz into 24,000 Hz", wav16(22050, frames(22050, 'n')), good_json,
         "Replacement audio has a different recording format. The original recording was kept."},
        {"not a WAV", "nothing", good_json,
         "Replacement audio has a different recording format. The original recording was kept."},
        {"timings of other text", wav16(24000, frames(24000, 'n')), alignment({"Two!"}, {0}, {0.5}),
         "Audio timings do not match the sentence. The original recording was kept."},
        {"half a frame", wav16(24000, frames(24001, 'n')), good_json, "Invalid audio frame size"},
    };
    // The bad inputs are close to good ones. 22,050 bytes at 22,050 Hz also last 0.5 s, so the
    // timings fit and the sample rate is what differs. 24,001 bytes are one byte more than 0.5 s,
    // which leaves a broken frame as the fault.
    for (const Case& c : cases) {
        Sentence_Audio spliced = replace_sentence_audio(text, 5, 9, old_wav, old_json, c.wav, c.json);
        EXPECT_EQ(spliced.error, c.error) << c.name;
        // No audio and no timings come back with an error, so there is nothing a caller could
        // store over the recording it still has.
        EXPECT_TRUE(spliced.wav.empty() && spliced.alignment_json.empty()) << c.name;
    }
}

TEST(Sentence_Audio, A_Splice_Writes_Units_As_Soon_As_One_Side_Has_Them) {
    std::string text = "ab";
    std::string old_wav = wav16(24000, frames(48000, 'o'));
    std::string characters = alignment({"a", "b"}, {0, 0.5}, {0.5, 1.0}, false);
    struct Case {
        bool old_units, new_units, result_units;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
    // Audio, texts and times stay the same and only the two flags vary. The texts are single
    // characters, so either form is valid for them; the result stays per-character only if both
    // sides are.
    for (const Case& c : cases) {
        std::string old_json = alignment({"a", "b"}, {0, 0.5}, {0.5, 1.0}, c.old_units);
        std::string new_json = alignment({"b"}, {0}, {0.5}, c.new_units);
        Sentence_Audio spliced = replace_sentence_audio(text, 1, 2, old_wav, old_json,
                                                        wav16(24000, frames(24000, 'n')), new_json);
        ASSERT_EQ(spliced.error, "");
        EXPECT_EQ(decoded(spliced.alignment_json).units, c.result_units);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The handlers on the speech stack
// ---------------------------------------------------------------------------------------------------------

// The fake's answer for a slower voice: `samples` samples (2 bytes each) and `samples` ms... per code point.
static std::string slow_reply(std::string_view text, int ms_per_point) {
    std::string pcm;
    nlohmann::json characters = nlohmann::json::array(), starts = nlohmann::json::array(),
                   ends = nlohmann::json::array();
    // `index` counts code points and sets the times, while `i` counts bytes. A two-byte letter
    // such as "ü" moves `i` by 2 and `index` by 1, so it gets one time slot and not two.
    size_t index = 0;
    for (size_t i = 0; i < text.size(); index++) {
        char32_t cp;
        size_t length = utf8_decode(text, i, &cp);
        characters.push_back(std::string(text.substr(i, length)));
        starts.push_back(double(index * ms_per_point) * 0.001);
        ends.push_back(double((index + 1) * ms_per_point) * 0.001);
        // One millisecond at 24 kHz is 24 samples, or 48 bytes, so the audio is as long as the
        // timings say. At 2 ms a code point gets 96 bytes. The frame numbers restart with each
        // code point, so the code points sound alike; the splice test relies on this to rebuild a
        // sentence.
        pcm += frames(size_t(48 * ms_per_point), 's');
        i += length;
    }
    nlohmann::json reply = {
        {"audio_base64", base64_encode(pcm)},
        {"alignment",
         {{"characters", characters}, {"character_start_times_seconds", starts},
          {"character_end_times_seconds", ends}}},
    };
    return reply.dump();
}

// Puts one text on the speech stack in two forms: as the string that is spoken and as a document
// of three units. They have to stay word for word the same, or segment_source_range refuses the
// document.
struct Segment_Stack : Speech_Stack {
    // In bytes the sentences are 0 to 15, 16 to 27 and 28 to 46, with one blank between them.
    // Later tests use 16, 27 and 28 as plain numbers, so they change along with this text.
    std::string text = "First one here. Second one. Third one follows.";
    Document document;
    // The fake's answer runs on a server thread and appends to `spoken`, while the test reads it
    // on its own thread. Both sides take this lock.
    std::mutex spoken_lock;
    std::vector<std::string> spoken;  // texts the fake was asked for

    void SetUp() override {
        Speech_Stack::SetUp();
        for (const char* unit : {"First one here.", "Second one.", "Third one follows."}) {
            Translation_Unit u;
            u.source_text = unit;
            document.units.push_back(u);
        }
    }

    // From now on the fake speaks `ms_per_point` ms per code point and records what it was asked.
    void speak_slowly(int ms_per_point) {
        // The rate is captured by value because the answer is called long after this method has
        // returned. The fake's answer is swapped without a lock, so call this only while no
        // request is under way.
        fake.answer = [this, ms_per_point](const httplib::Request& request, httplib::Response& response) {
            nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
            std::string said = body.value("text", "");
            {
                std::lock_guard lock(spoken_lock);
                spoken.push_back(said);
            }
            response.status = 200;
            response.set_content(slow_reply(said, ms_per_point), "application/json");
        };
    }

    // Has the whole text spoken and returns the finished event, which the caller releases. Called
    // before speak_slowly, it gives the recording at the fake's normal rate of 1 ms per code
    // point, which the tests use as the old audio.
    Speech_Event full_recording() {
        Speech_Submit_Result submitted = speech_controller_submit(&controller, text, "en", "", false);
        EXPECT_TRUE(submitted.ok()) << submitted.message;
        Speech_Event event = wait_event();
        EXPECT_TRUE(event.error.ok()) << event.error.message;
        return event;
    }
};

TEST_F(Segment_Stack, A_Regenerated_Reader_Sentence_Is_Spliced_And_Re_Timed) {
    Speech_Event full = full_recording();
    Wav_Pcm old_audio = parse_wav_pcm(full.wav);
    ASSERT_TRUE(old_audio.ok);
    // Index 1 is the second of three sentences, so there is old audio to keep on both sides of the
    // splice.
    Segment_Range range = segment_source_range(&document, text, 1);
    ASSERT_TRUE(range.ok);
    ASSERT_EQ(text.substr(size_t(range.start), size_t(range.end - range.start)), "Second one.");

    // The sentence spoken again, twice as slowly: 11 code points now last 22 ms instead of 11.
    speak_slowly(2);
    // The request carries the full recording and its timings itself; the handler splices into
    // these.
    Sentence_Audio_Submit submit;
    submit.text = text;
    submit.language = "en";
    submit.start = range.start;
    submit.end = range.end;
    submit.alignment_json = full.alignment_json;
    submit.wav = full.wav;
    std::string voice, identity;
    // The submit also reports the voice and the provider identity it settled on. The test needs
    // both to work out the cache key it expects.
    Speech_Submit_Result submitted = speech_controller_submit_sentence_audio(&controller, submit, &voice, &identity);
    ASSERT_TRUE(submitted.ok()) << submitted.message;
    EXPECT_TRUE(controller.busy);
    EXPECT_EQ(controller.next_id, submitted.id);
    EXPECT_EQ(voice, "SKJbjOMrv5FZemHNDPeq");
    EXPECT_FALSE(identity.empty());
    Speech_Event event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(event.id, submitted.id);
    EXPECT_EQ(event.kind, Speech_Request_Kind::Playback);
    {
        std::lock_guard lock(spoken_lock);
        EXPECT_EQ(spoken, (std::vector<std::string>{"Second one."}));
    }
    EXPECT_EQ(event.voice_id, voice);
    // The key is that of the whole text, not of the sentence. The spliced recording is thereby
    // filed where an ordinary request for the full text looks, which the replay at the end depends
    // on.
    EXPECT_EQ(event.request_key, speech_cache_key(text, "en", 0, identity, voice));

    // The audio: the old recording up to the sentence, the slow sentence, the old recording after it.
    Wav_Pcm audio = parse_wav_pcm(event.wav);
    ASSERT_TRUE(audio.ok);
    // 96 bytes are 2 ms, one code point at the slow rate. As the fake's frames restart for each
    // one, the sentence "Second one." is this block 11 times over.
    std::string slow = frames(96, 's');
    std::string slow_sentence;
    for (int i = 0; i < 11; i++) slow_sentence += slow;
    size_t at = audio.pcm.find(slow_sentence);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_EQ(audio.pcm.substr(0, at), old_audio.pcm.substr(0, at));
    size_t after = at + slow_sentence.size();
    // Worked out from the end: what follows the sentence is equally long in both recordings. The
    // new one is 528 bytes longer, so the same tail starts 528 bytes earlier in the old one.
    size_t old_after = old_audio.pcm.size() - (audio.pcm.size() - after);
    EXPECT_EQ(audio.pcm.substr(after), old_audio.pcm.substr(old_after));
    // Eleven code points last 1 ms longer each, at 48 bytes per millisecond: 528 bytes.
    EXPECT_EQ(audio.pcm.size(), old_audio.pcm.size() + 11 * 48);

    // The timings: the whole text still tiled, the third sentence 11 ms later than before.
    Speech_Alignment old_units = decoded(full.alignment_json);
    Speech_Alignment units = decoded(event.alignment_json);
    EXPECT_TRUE(validate_speech_unit_alignment(text, units, double(audio.pcm.size()) / 48000));
    // Adds up unit lengths until byte 28, which is range.end plus the blank after the sentence,
    // and so ends on the index of the unit where the third sentence begins. Old and new timings
    // are walked separately because they need not have the same number of units.
    size_t third_old = 0, offset = 0;
    while (offset < size_t(range.end + 1)) offset += old_units.texts[third_old++].size();
    size_t third_new = 0;
    offset = 0;
    while (offset < size_t(range.end + 1)) offset += units.texts[third_new++].size();
    // Proves that the walk stopped exactly at "Third" and did not run past it inside a longer
    // unit; the time comparison below would mean nothing otherwise.
    EXPECT_EQ(units.texts[third_new], "T");
    EXPECT_NEAR(units.starts[third_new], old_units.starts[third_old] + 0.011, 1e-6);
    EXPECT_NEAR(units.ends.back(), old_units.ends.back() + 0.011, 1e-6);

    // Read source again: the spliced recording replays from the speech cache, nothing is synthesized.
    int before = fake.requests.load();
    // The same arguments as in full_recording, whose own result was the normal-speed audio.
    // Getting the spliced bytes back shows that the splice has replaced it in the cache.
    submitted = speech_controller_submit(&controller, text, "en", "", false);
    ASSERT_TRUE(submitted.ok());
    Speech_Event replay = wait_event();
    ASSERT_TRUE(replay.error.ok()) << replay.error.message;
    EXPECT_TRUE(replay.from_cache);
    EXPECT_EQ(replay.wav, event.wav);
    EXPECT_EQ(replay.alignment_json, event.alignment_json);
    EXPECT_EQ(fake.requests.load(), before);
    free_speech_event(&replay);
    free_speech_event(&event);
    free_speech_event(&full);
}

TEST_F(Segment_Stack, A_Recording_Without_Usable_Timings_Is_Refused_Before_Any_Synthesis) {
    Speech_Event full = full_recording();
    // Read after the full recording, which needed a synthesis of its own, so the comparison at the
    // end covers the refused requests alone.
    int before = fake.requests.load();
    struct Case {
        const char* name;
        std::string alignment;
        std::string wav;
        std::string message;
    } cases[] = {
        {"no timings", "", full.wav,
         "This recording has no usable sentence timings. Generate full audio with a timing-capable provider first."},
        {"timings of another text", alignment({"Other"}, {0}, {0.001}), full.wav,
         "This recording has no usable sentence timings. Generate full audio with a timing-capable provider first."},
        {"not PCM", full.alignment_json, "RIFF....WAVE" + std::string(40, '\0'), "The full recording is not valid PCM audio"},
    };
    // Bytes 16 to 27 are "Second one.", a valid range, so the fault lies in the timings or the
    // audio. The "not PCM" bytes have RIFF and WAVE in their places and are longer than 44 bytes,
    // but contain no fmt or data chunk.
    for (const Case& c : cases) {
        Sentence_Audio_Submit submit;
        submit.text = text;
        submit.language = "en";
        submit.start = 16;
        submit.end = 27;
        submit.alignment_json = c.alignment;
        submit.wav = c.wav;
        // The submitter accepts these. The handler finds the fault later, so the refusal arrives
        // as an event with a Configuration error and not as a submit message. The two output
        // pointers may be null when the caller has no use for them.
        ASSERT_TRUE(speech_controller_submit_sentence_audio(&controller, submit, nullptr, nullptr).ok()) << c.name;
        Speech_Event event = wait_event();
        EXPECT_EQ(event.error.kind, Provider_Error_Kind::Configuration) << c.name;
        EXPECT_EQ(event.error.message, c.message) << c.name;
        EXPECT_TRUE(event.wav.empty()) << c.name;
        free_speech_event(&event);
    }
    EXPECT_EQ(fake.requests.load(), before);
    free_speech_event(&full);
}

TEST_F(Segment_Stack, One_Segment_Of_The_Updated_Recording_Is_Saved_Into_The_Saved_One) {
    // A capture with a saved recording of its text.
    Speech_Event full = full_recording();
    History_Capture capture;
    capture.entry.source_text = text;
    capture.entry.translated_text = "Translated.";
    capture.entry.source_language = "en";
    capture.entry.target_language = "de";
    capture.entry.captured_at = 77;
    capture.trim_max_entries = 10;
    int64_t id = 0;
    History_Revision revision{};
    ASSERT_EQ(store_history_capture(&repository, capture, &id, &revision), "");
    // Timings are stored together with the text they were made for, so a later load can tell
    // whether they still belong to the capture's text.
    Speech_Timing saved_timing{text, full.alignment_json};
    Card_Audio saved;
    // Fills `saved` with the record as stored, including its cache key. The save request further
    // down passes it on as the recording it expects to find.
    ASSERT_EQ(save_pronunciation_audio(&repository, Saved_Audio_Owner::History, id, full.wav, full.voice_id, "en", 0,
                                       unix_time_ms(), nullptr, &saved_timing, nullptr, &saved),
              "");

    // The updated recording: the whole text spoken slowly.
    speak_slowly(3);
    std::string updated_wav;
    std::string updated_json;
    {
        // Makes the updated recording without asking the service: the fake's own reply maker
        // supplies the audio and the timings, the PCM is wrapped in a WAV header and the timings
        // go through the encoder.
        nlohmann::json reply = nlohmann::json::parse(slow_reply(text, 3));
        updated_wav = wav16(24000, base64_decode(reply["audio_base64"].get<std::string>()).value_or(""));
        Speech_Alignment a;
        a.texts = reply["alignment"]["characters"].get<std::vector<std::string>>();
        a.starts = reply["alignment"]["character_start_times_seconds"].get<std::vector<double>>();
        a.ends = reply["alignment"]["character_end_times_seconds"].get<std::vector<double>>();
        ASSERT_TRUE(encode_speech_alignment(a, &updated_json));
    }
    // Voice and locale are all that is set. This recording has not been stored, so it has no path,
    // and its bytes travel in updated_wav.
    Card_Audio updated_audio;
    updated_audio.voice_id = "SKJbjOMrv5FZemHNDPeq";
    updated_audio.locale = "en";
    Speech_Timing updated_timing{text, updated_json};
    Segment_Range range = segment_source_range(&document, text, 1);
    Sentence_Save_Submit submit;
    submit.item_id = id;
    submit.captured_at = 77;
    submit.text = text;
    submit.language = "en";
    submit.start = range.start;
    submit.end = range.end;
    // The request keeps pointers to these records and does not own them. They have to outlive it,
    // and the second submit at the end uses them again.
    submit.saved_audio = &saved;
    submit.updated_audio = &updated_audio;
    submit.updated_wav = updated_wav;
    submit.updated_timing = &updated_timing;
    Speech_Submit_Result submitted = speech_controller_submit_sentence_save(&controller, submit);
    ASSERT_TRUE(submitted.ok()) << submitted.message;
    int before = fake.requests.load();
    Speech_Event event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(fake.requests.load(), before);  // nothing is synthesized
    EXPECT_TRUE(event.segment_save);
    EXPECT_EQ(event.segment_start, range.start);
    EXPECT_EQ(event.segment_end, range.end);
    EXPECT_EQ(event.item_id, id);
    EXPECT_EQ(event.owner, Saved_Audio_Owner::History);
    // The new audio is filed under a key of its own, which is what makes a second request naming
    // the old recording recognisably out of date.
    EXPECT_NE(event.card_audio.cache_key, saved.cache_key);
    EXPECT_EQ(event.timing.spoken_text, text);

    // Stored: the saved audio with the slow sentence in it, and its timings.
    std::string stored_wav;
    // Read from disk and not from the event, so the checks below apply to what was really stored.
    ASSERT_EQ(read_file_beneath(repository.directory, event.card_audio.relative_path, &stored_wav), File_Read_Result::Ok);
    Wav_Pcm stored = parse_wav_pcm(stored_wav);
    ASSERT_TRUE(stored.ok);
    // The sentence's 11 code points go from 1 ms to 3 ms each. That adds 11 * 2 * 48 = 1,056
    // bytes, and the rest of the recording keeps its length.
    EXPECT_EQ(stored.pcm.size(), parse_wav_pcm(full.wav).pcm.size() + 11 * 2 * 48);
    // 144 bytes are one code point at 3 ms. Their tag is the one slow_reply gives its audio, so
    // finding them shows that the new sound is in the file.
    EXPECT_NE(stored.pcm.find(frames(144, 's')), std::string_view::npos);
    std::string spoken_text, alignment_json;
    bool found = false;
    ASSERT_EQ(load_history_audio_alignment(&repository, id, event.card_audio.cache_key, &spoken_text, &alignment_json,
                                           &found),
              "");
    ASSERT_TRUE(found);
    EXPECT_EQ(spoken_text, text);
    EXPECT_EQ(alignment_json, event.timing.alignment_json);
    EXPECT_TRUE(validate_speech_unit_alignment(text, decoded(alignment_json), double(stored.pcm.size()) / 48000));
    Card_Audio saved_now = event.card_audio;
    free_speech_event(&event);

    // The same request again names the old recording, which is no longer the capture's: refused, nothing written.
    ASSERT_TRUE(speech_controller_submit_sentence_save(&controller, submit).ok());
    event = wait_event();
    // The submit itself was accepted. The comparison with the stored recording belongs to the
    // handler, so the refusal comes in the event.
    EXPECT_EQ(event.error.message, "The saved recording changed. Reopen the capture before saving");
    free_speech_event(&event);
    // Reset because it is still true from the load above, and that value would hide a load that
    // finds nothing.
    found = false;
    ASSERT_EQ(load_history_audio_alignment(&repository, id, saved_now.cache_key, &spoken_text, &alignment_json, &found),
              "");
    EXPECT_TRUE(found);
    free_speech_event(&full);
}

// ---------------------------------------------------------------------------------------------------------
// Submitters
// ---------------------------------------------------------------------------------------------------------

TEST_F(Segment_Stack, Sentence_Submitters_Refuse_In_Order) {
    std::string wav = wav16(24000, frames(480, 'x'));
    Card_Audio no_file;
    // Complete as far as the submitter looks. It has no timings, which are left to the handler, so
    // this request is accepted further down although it could not be spliced.
    Sentence_Audio_Submit good;
    good.text = text;
    good.language = "en";
    good.start = 16;
    good.end = 27;
    good.wav = wav;
    struct Case {
        const char* name;
        std::function<void(Sentence_Audio_Submit&)> change;
        std::string message;
    } cases[] = {
        {"disabled", [&](Sentence_Audio_Submit&) { app.settings.provider_mode = Provider_Mode::Disabled; },
         "Translation services are disabled."},
        {"busy", [&](Sentence_Audio_Submit&) { controller.busy = true; }, "Wait for the current audio request to finish"},
        {"empty range", [](Sentence_Audio_Submit& s) { s.end = s.start; }, "The sentence does not match the recording"},
        {"ends past the text", [&](Sentence_Audio_Submit& s) { s.end = int64_t(text.size()) + 1; },
         "The sentence does not match the recording"},
        {"no language", [](Sentence_Audio_Submit& s) { s.language = ""; }, "The sentence does not match the recording"},
        {"no recording", [&](Sentence_Audio_Submit& s) { s.wav = ""; s.audio = &no_file; },
         "Generate a full recording first"},
        {"no timed synthesis", [&](Sentence_Audio_Submit&) { app.speech.synthesize_timed = nullptr; },
         "A speech provider with word timings is required"},
    };
    // Some cases alter the app or the controller rather than the request. The provider table is
    // kept here and put back after each case along with mode and busy flag, since one disabled
    // service would otherwise decide the cases after it.
    Speech_Provider router = app.speech;
    for (const Case& c : cases) {
        Sentence_Audio_Submit submit = good;
        c.change(submit);
        uint64_t next = controller.next_id;
        Speech_Submit_Result result = speech_controller_submit_sentence_audio(&controller, submit, nullptr, nullptr);
        EXPECT_EQ(result.message, c.message) << c.name;
        // A refusal uses up no id, so the ids handed out belong to requests that were queued.
        EXPECT_EQ(controller.next_id, next) << c.name;
        app.settings.provider_mode = Provider_Mode::Own_Azure;
        controller.busy = false;
        app.speech = router;
    }
    // A segment ending exactly at the end of the text is accepted.
    good.start = 28;
    // The end is exclusive: 28 to 46 is "Third one follows." up to the last byte, while 47 was
    // refused above.
    good.end = int64_t(text.size());
    EXPECT_TRUE(speech_controller_submit_sentence_audio(&controller, good, nullptr, nullptr).ok());
    // The accepted request has to finish before the controller is used again. How it ends does not
    // matter here, so the event is released unread.
    Speech_Event event = wait_event();
    free_speech_event(&event);

    Card_Audio saved, updated;
    saved.relative_path = "audio/x.wav";
    updated.voice_id = "v";
    updated.locale = "en";
    Speech_Timing timing{text, "{}"};
    Sentence_Save_Submit save;
    save.item_id = 4;
    save.text = text;
    save.language = "en";
    save.start = 0;
    save.end = 5;
    save.saved_audio = &saved;
    save.updated_audio = &updated;
    save.updated_wav = wav;
    save.updated_timing = &timing;
    Speech_Timing other{"Other text", "{}"};
    // These faults share one message, so the list holds just the changes. Each spoils a single
    // field of a fresh copy of `save`, so one missing check cannot be covered up by another.
    std::function<void(Sentence_Save_Submit&)> broken[] = {
        [](Sentence_Save_Submit& s) { s.item_id = 0; },
        [](Sentence_Save_Submit& s) { s.saved_audio = nullptr; },
        [](Sentence_Save_Submit& s) { s.updated_wav = ""; },
        [&](Sentence_Save_Submit& s) { s.updated_timing = &other; },
        [&](Sentence_Save_Submit& s) { s.end = int64_t(text.size()) + 1; },
    };
    for (auto& change : broken) {
        Sentence_Save_Submit submit = save;
        change(submit);
        EXPECT_EQ(speech_controller_submit_sentence_save(&controller, submit).message,
                  "Save a full recording before saving updated segment audio");
    }
    // Uses the unspoiled request, so the busy flag is the one thing left to refuse it. The flag
    // was set by hand and no finishing work will clear it, hence the reset below.
    controller.busy = true;
    EXPECT_EQ(speech_controller_submit_sentence_save(&controller, save).message,
              "Wait for the current audio operation to finish");
    controller.busy = false;
}

TEST_F(Segment_Stack, Item_Audio_Requests_Refuse_In_Order) {
    // 4 + 4 + 4 + 32 = 44 bytes with the two marks in place and zeros for the rest. is_wav_bytes
    // goes by length and marks, so this passes without a real fmt chunk, and one byte less fails.
    std::string wav44 = "RIFF" + std::string(4, '\0') + "WAVE" + std::string(32, '\0');
    EXPECT_TRUE(is_wav_bytes(wav44));
    EXPECT_FALSE(is_wav_bytes(wav44.substr(0, 43)));
    struct Case {
        const char* name;
        std::function<void(Speech_Request&)> fill;
        std::string message;  // empty: queued
    } cases[] = {
        {"Audio_Load without saved audio",
         [](Speech_Request& r) { r.kind = Speech_Request_Kind::Audio_Load; r.item_id = 3; },
         "No saved pronunciation audio is available"},
        {"Playback is no item request", [](Speech_Request& r) { r.item_id = 3; },
         "Select a saved vocabulary word or History capture first"},
        {"no item", [](Speech_Request& r) { r.kind = Speech_Request_Kind::Audio_Preview; r.text = "x"; r.language = "en"; },
         "Select a saved vocabulary word or History capture first"},
        {"a preview of two blanks",
         [](Speech_Request& r) { r.kind = Speech_Request_Kind::Audio_Preview; r.item_id = 3; r.text = "  "; r.language = "en"; },
         "Source text and language are required for audio"},
        {"an update without a voice",
         [&](Speech_Request& r) {
             r.kind = Speech_Request_Kind::Audio_Update; r.item_id = 3; r.text = "x"; r.language = "en";
             // Has a locale and acceptable bytes, so the missing voice is the fault. The next case
             // turns this round, with a voice and a locale but one byte too few.
             r.preview_wav = wav44; r.preview_audio.locale = "en";
         },
         "Generate a valid audio preview before updating audio"},
        {"an update of 43 bytes",
         [&](Speech_Request& r) {
             r.kind = Speech_Request_Kind::Audio_Update; r.item_id = 3; r.text = "x"; r.language = "en";
             r.preview_wav = wav44.substr(0, 43); r.preview_audio.voice_id = "v"; r.preview_audio.locale = "en";
         },
         "Generate a valid audio preview before updating audio"},
        {"an update timed for other text",
         [&](Speech_Request& r) {
             r.kind = Speech_Request_Kind::Audio_Update; r.item_id = 3; r.text = "x"; r.language = "en";
             r.preview_wav = wav44; r.preview_audio.voice_id = "v"; r.preview_audio.locale = "en";
             // The timings name the text "y" while the request is for "x". Stored like that, they
             // would mark the wrong words during playback.
             r.timing = {"y", "{}"};
         },
         "Audio timings do not match the source text. Generate a new preview"},
        {"a History save of another entry",
         [&](Speech_Request& r) {
             r.kind = Speech_Request_Kind::Audio_Update; r.item_id = 3; r.text = "x"; r.language = "en";
             r.preview_wav = wav44; r.preview_audio.voice_id = "v"; r.preview_audio.locale = "en";
             // The source text agrees and both entries carry id 4, but the request names item 3.
             // Accepted, it would attach the audio to one capture and the entry's data to another.
             r.owner = Saved_Audio_Owner::History; r.history_entry.id = 4; r.history_entry.source_text = "x";
             r.loaded_entry.id = 4;
         },
         "History save does not match the audio preview"},
    };
    for (const Case& c : cases) {
        // A fresh request has the kind Playback. The second case relies on that: it sets an item
        // id alone and is refused for its kind.
        Speech_Request request;
        c.fill(request);
        Speech_Submit_Result result = speech_controller_submit_audio(&controller, &request);
        EXPECT_EQ(result.message, c.message) << c.name;
        // Nothing was queued, so the flag has to be down; a request left pending would also make
        // the next case fail as busy.
        EXPECT_FALSE(controller.busy) << c.name;
    }
    controller.busy = true;
    Speech_Request request;
    // This request has neither an item nor saved audio, yet the answer is the busy message, so
    // that check comes before the ones on the request's content.
    request.kind = Speech_Request_Kind::Audio_Load;
    EXPECT_EQ(speech_controller_submit_audio(&controller, &request).message,
              "Wait for the current speech or audio request to finish");
    controller.busy = false;
}
