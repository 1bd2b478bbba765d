// libFuzzer over build_unit_alignment: a text and a list of boundary events drawn from the input, pointing
// near real unit offsets of the SSML in any of the three kinds. Every run ends in a Timing_Error or in a
// document that tiles the text with starts that never decrease and ends inside the audio; anything else aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "speech_worker/speech_worker.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t next(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes; i++) value = value << 8 | (at < size ? data[at++] : 0);
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t text_size = std::min<size_t>(data[0], size - 1);
    std::string text(reinterpret_cast<const char*>(data + 1), text_size);
    Reader reader{data + 1 + text_size, size - 1 - text_size};
    Ssml_Document document;
    try {
        document = build_ssml(text, "en-US", reader.next(1) & 1 ? "v\xC3\xA9" : "v", 0);
    } catch (...) {
        return 0;   // invalid UTF-8: the worker refused the request before
    }
    if (text.empty()) return 0;
    std::vector<Boundary_Event> events;
    double duration = reader.next(2) / 100.0;
    static const char* const types[] = {"word", "punctuation", "sentence", "word"};
    while (reader.at < reader.size && events.size() < 64) {
        int kind = static_cast<int>(reader.next(1) % 3);
        const std::map<uint64_t, uint64_t>& starts = document.maps[kind].start_map;
        if (starts.empty()) break;   // a text of line breaks only has no unit
        auto start = starts.begin();
        std::advance(start, reader.next(1) % starts.size());
        Boundary_Event event;
        uint32_t shift = reader.next(1);
        event.text_offset = shift == 255 ? synth_no_text_offset : static_cast<uint32_t>(start->first + shift % 4);
        event.word_length = reader.next(1) % 12;
        uint64_t from = std::min<uint64_t>(start->second, text.size());
        event.text = text.substr(from, std::min<size_t>(text.size() - from, reader.next(1) % 8));
        if (reader.next(1) & 1) event.text = xml_escape(event.text);
        event.audio_offset = static_cast<uint64_t>(reader.next(2)) * 100000;
        event.duration = static_cast<int64_t>(reader.next(2)) - 100;
        event.type = types[reader.next(1) % 4];
        events.push_back(event);
    }
    nlohmann::json alignment;
    try {
        alignment = build_unit_alignment(document, events, duration);
    } catch (const tw::Timing_Error&) {
        return 0;
    }
    std::string joined;
    double previous = 0;
    const nlohmann::json& units = alignment["units"];
    for (size_t i = 0; i < units.size(); i++) {
        double start = alignment["unit_start_times_seconds"][i].get<double>();
        double end = alignment["unit_end_times_seconds"][i].get<double>();
        std::string unit = units[i].get<std::string>();
        if (unit.empty() || !std::isfinite(start) || start < previous || end < start || end > duration + 0.001)
            std::abort();
        previous = start;
        joined += unit;
    }
    if (joined != text) std::abort();
    return 0;
}
