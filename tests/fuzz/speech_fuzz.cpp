// libFuzzer target over the WAV reader and the alignment decoder: arbitrary bytes must never crash, views must
// stay inside the input, and whatever decodes must validate consistently and encode again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/speech/speech.h"

// Runs an input through two independent passes: first as WAV bytes, whose audio also builds a
// speech part, then as an encoded alignment. Refused input is a normal outcome; a broken
// expectation prints its text and aborts, which libFuzzer reports as a crash.
static void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "speech_fuzz: violated: %s\n", what);
    std::abort();
}

// An empty view passes whatever its pointer, since a default string_view points at null.
static bool inside(std::string_view outer, std::string_view view) {
    return view.empty() || (view.data() >= outer.data() && view.data() + view.size() <= outer.data() + outer.size());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    Wav_Pcm wav = parse_wav_pcm(bytes);
    check(inside(bytes, wav.fmt) && inside(bytes, wav.pcm), "WAV views inside the input");
    if (wav.ok) check(wav.fmt.size() == 16 && !wav.pcm.empty() && wav.byte_rate != 0, "usable PCM when ok");
    std::string copy(bytes);
    Speech_Part* part = new_speech_part(&copy, bytes, "text", 0, 4, 0, 0);
    check(part != nullptr, "part made");
    check(part->duration >= 0 && part->duration == part->duration, "finite duration");
    release_speech_part(part);

    Speech_Alignment alignment;
    if (decode_speech_alignment(bytes, &alignment)) {
        // Reads as an implication: when texts and starts differ in length, validation has to
        // return false. With equal lengths the call is short-circuited.
        check(alignment.texts.size() == alignment.starts.size() || !validate_speech_unit_alignment("x", alignment, 1),
              "validation refuses uneven lists");
        std::string spoken;
        for (const std::string& unit : alignment.texts) spoken += unit;
        // The text is the units joined, so it agrees with them; the result is dropped because a
        // refusal is acceptable here.
        validate_speech_unit_alignment(spoken, alignment, 1e9);
        std::string json;
        if (encode_speech_alignment(alignment, &json)) {
            Speech_Alignment again;
            check(decode_speech_alignment(json, &again), "encoded alignment decodes");
            // Start and end times are not compared, only texts and units.
            check(again.texts == alignment.texts && again.units == alignment.units, "round trip keeps the texts");
        }
    } else {
        check(alignment.texts.empty() && alignment.starts.empty() && alignment.ends.empty(), "failure leaves no lists");
    }
    return 0;
}
