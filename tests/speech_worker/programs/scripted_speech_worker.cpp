// The speech worker on a scripted synthesizer layer, for tests only: a second worker program from the same
// sources, so that every path of the worker above the layer can be driven from a request. The scenario is named in the
// request's voice, because the worker reads no environment, argument or file:
//
//   scripted                    one word event per word token, 0.1 s each, offsets in SSML code points
//   scripted:offsets:bytes      the same with offsets in SSML bytes; scripted:offsets:utf16 in UTF-16 units
//   scripted:cancel:N           a cancelled result with error code N
//   scripted:hang:S             never finishes; the wait reports its timeout after S seconds (not 75)
//   scripted:slow:S             finishes normally after S seconds (ends early when stopped)
//   scripted:no-completed       the completion event never comes
//   scripted:two-ids            the second boundary carries another result id
//   scripted:sentence-only      only sentence boundaries
//   scripted:no-events          no boundary at all
//   scripted:audio-bytes:N      a WAV of exactly N bytes
//   scripted:odd-data           a data chunk of odd length
//   scripted:byte-rate:R        R in the format chunk's byte-rate field
//   scripted:error              the speak fails with an SDK error
#include <chrono>
#include <cmath>
#include <string_view>
#include <thread>

#include "speech_worker/speech_worker.h"
#include "speech_worker/synthesizer_layer.h"

namespace {

constexpr uint32_t plan_rate_hz = 22050;
constexpr uint64_t samples_per_word = 2205;   // 0.1 s at the planning rate

struct Scenario {
    std::string name;      // after "scripted:", up to the next ':'
    std::string argument;
};

Scenario scenario_of(const std::string& voice) {
    Scenario scenario;
    std::string_view rest(voice);
    if (rest.substr(0, 9) != "scripted:") return scenario;
    rest.remove_prefix(9);
    size_t colon = rest.find(':');
    scenario.name = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) scenario.argument = std::string(rest.substr(colon + 1));
    return scenario;
}

uint64_t number(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Sleeps in small steps until `seconds` passed or the speak was stopped.
void sleep_unless_stopped(const Layer_Job& job, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!job.stop->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void put_u32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void run_scripted(void*, const Layer_Job& job, Layer_Job_Result* result) {
    Scenario scenario = scenario_of(job.voice);
    if (scenario.name == "error") {
        result->error = "scripted synthesizer error";
        return;
    }
    if (scenario.name == "cancel") {
        result->reason = synth_reason_canceled;
        result->cancel_code = static_cast<int>(number(scenario.argument));
        return;
    }
    if (scenario.name == "hang") {
        while (!job.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (scenario.name == "slow") sleep_unless_stopped(job, static_cast<double>(number(scenario.argument)));
    if (job.stop->load()) return;

    Boundary_Plan_Input plan;
    plan.ssml = &job.ssml;
    std::vector<Layer_Token> tokens = layer_word_tokens(job.ssml.points);
    for (size_t i = 0; i < tokens.size(); i++) {
        int64_t first = static_cast<int64_t>(tokens[i].first);
        plan.words.push_back({first, static_cast<int64_t>(tokens[i].end - tokens[i].first), i * samples_per_word});
    }
    plan.sentences.push_back({0, 0});
    plan.total_samples = (tokens.size() + 1) * samples_per_word;
    plan.sample_rate = plan_rate_hz;
    plan.offset_kind = scenario.name != "offsets" ? 2 : scenario.argument == "bytes" ? 0 : 1;
    result->events = plan_boundaries(plan);

    if (scenario.name == "sentence-only") {
        std::erase_if(result->events, [](const Planned_Boundary& b) { return b.type != synth_boundary_sentence; });
    } else if (scenario.name == "no-events") {
        result->events.clear();
    } else if (scenario.name == "no-completed") {
        result->completed_event = false;
    } else if (scenario.name == "two-ids") {
        result->event_result_ids.assign(result->events.size(), "");
        if (result->events.size() > 1) result->event_result_ids[1] = "another-result";
    }

    // A quiet tone rather than silence, at 24 kHz, long enough for every planned boundary.
    size_t count = static_cast<size_t>((plan.total_samples * 24000 + plan_rate_hz - 1) / plan_rate_hz);
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; i++)
        samples[i] = static_cast<int16_t>(3000 * std::sin(2 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 24000));
    std::string& wav = result->audio;
    wav = make_wav(samples, 24000);
    if (scenario.name == "audio-bytes") {
        uint64_t total = number(scenario.argument);
        if (total < 44) total = 44;
        wav.resize(total, '\x10');
        put_u32(wav, 4, static_cast<uint32_t>(total - 8));
        put_u32(wav, 40, static_cast<uint32_t>(total - 44));
    } else if (scenario.name == "odd-data") {
        wav.push_back('\0');
        put_u32(wav, 4, static_cast<uint32_t>(wav.size() - 8));
        put_u32(wav, 40, static_cast<uint32_t>(wav.size() - 44));
    } else if (scenario.name == "byte-rate") {
        put_u32(wav, 28, static_cast<uint32_t>(number(scenario.argument)));
    }
    result->duration = (wav.size() - 44) / 2 * 10000000ull / 24000;
}

uint32_t scripted_wait_cap(void*, const Layer_Job& job) {
    Scenario scenario = scenario_of(job.voice);
    return scenario.name == "hang" ? static_cast<uint32_t>(number(scenario.argument) * 1000) : 0;
}

}  // namespace

int main() {
    speech_worker_main(make_synthesizer_layer(Layer_Engine{nullptr, run_scripted, scripted_wait_cap}));
}
