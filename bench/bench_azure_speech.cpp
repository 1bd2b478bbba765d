// Figures of Azure speech: one speech-worker exchange from process start to reply for a sentence (target under
// 250 ms) and for a chunk of 1,600 code points, with the product worker on espeak-ng; decoding and filtering a
// voice list of 4,000 entries; a REST synthesis round trip against a loopback fake.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/support/fake_azure_speech.h"
#include "providers/providers.h"
#include "providers/sdk_worker/sdk_worker.h"

namespace {

// Owns one client from construction to destruction. It must not be copied: both copies would
// destroy the same client. The HTTP transport is left empty, so speech from this client relies on
// the worker enabled here.
struct Worker_Client {
    Azure_Client* client;
    Worker_Client() {
        client = azure_client_create(Azure_Config{}, Http_Transport{});
        azure_client_enable_sdk(client, QUENLITH_SPEECH_WORKER_PATH);
        azure_client_set_credentials(client, "", "", "bench-key", "westus");
    }
    ~Worker_Client() { azure_client_destroy(client); }
};

// The sentence is plain ASCII, 29 bytes with its trailing space, so bytes and code points are the
// same count. For 1,600 it is repeated 56 times (1,624 bytes) and cut to 1,600, in the middle of a
// word. When a cut falls just after a space, the space is dropped and the text is shorter than
// asked: 29 gives 28.
std::string text_of(size_t code_points) {
    std::string text;
    while (text.size() < code_points) text += "Reading aloud takes a while. ";
    text.resize(code_points);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A count of 0 stands for the fixed short sentence. The client is made once, outside the timing.
void worker_exchange(benchmark::State& state, size_t code_points, const char* target) {
    Worker_Client worker;
    std::string text = code_points == 0 ? "The quick brown fox jumps over the lazy dog." : text_of(code_points);
    for (auto _ : state) {
        std::string wav, alignment;
        Provider_Error error = azure_synthesize_timed(worker.client, text, "en-US", "en-US-AvaNeural", 0, &wav, &alignment);
        if (!error.ok()) {
            state.SkipWithError(error.message.c_str());
            // SkipWithError only marks the run as failed; leaving the loop is up to the caller.
            break;
        }
        benchmark::DoNotOptimize(wav.data());
    }
    state.SetLabel(target);
}

void BM_Worker_Exchange_Sentence(benchmark::State& state) {
    worker_exchange(state, 0, "target: under 250 ms from start to reply");
}
// Measured in wall time, because the work happens in another process, whose processor time would
// not show in this thread's.
BENCHMARK(BM_Worker_Exchange_Sentence)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_Worker_Exchange_1600_Code_Points(benchmark::State& state) {
    worker_exchange(state, 1600, "one full chunk");
}
BENCHMARK(BM_Worker_Exchange_1600_Code_Points)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Decode_And_Filter_4000_Voices(benchmark::State& state) {
    nlohmann::json list = nlohmann::json::array();
    // Mixes the kinds of entry so that the filter has something to decide: 400 of the 4,000 names
    // end in "HDNeural" (every tenth), and 572 entries (every seventh) carry two further locales.
    // The two patterns overlap at multiples of 70.
    for (int i = 0; i < 4000; i++) {
        std::string name = "xx-XX-Voice" + std::to_string(i) + (i % 10 == 0 ? "HDNeural" : "Neural");
        list.push_back(fake_voice_entry(name, "xx-XX", i % 7 == 0 ? std::vector<std::string>{"en-US", "de-DE"}
                                                                   : std::vector<std::string>{}));
    }
    // Serialized once, ahead of the loop, so that only decoding is timed.
    std::string body = list.dump();
    for (auto _ : state) {
        std::vector<Catalog_Voice> voices;
        Provider_Error error = decode_azure_voice_list(body, &voices);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(voices.data());
    }
    // Total over all passes, from which the library works out the throughput per second.
    state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
    state.SetLabel(std::to_string(body.size()) + " bytes");
}
BENCHMARK(BM_Decode_And_Filter_4000_Voices)->Unit(benchmark::kMillisecond);

void BM_Rest_Round_Trip(benchmark::State& state) {
    Fake_Http_Server server;
    // Without this, Nagle's algorithm may hold back a small write until an earlier one is
    // acknowledged, and that wait would dwarf a loopback round trip.
    server.server().set_tcp_nodelay(true);
    Fake_Azure_Speech fake;
    fake.wav = fake_speech_wav(48000);
    // The handlers are installed before the server starts, so the first request already finds
    // them.
    fake.install(server);
    server.start();
    Curl_Transport curl;
    curl_transport_init(&curl, 5000, 30000);
    Azure_Config config;
    config.speech_option = server.base_url();
    Azure_Client* client = azure_client_create(config, curl_transport_table(&curl));
    azure_client_set_credentials(client, "", "", "bench-key", "westus");
    for (auto _ : state) {
        std::string wav;
        Provider_Error error = azure_rest_synthesize(client, "Hello there, general reader.", "en-US", "en-US-AvaNeural", 0, &wav);
        if (!error.ok()) {
            state.SkipWithError(error.message.c_str());
            break;
        }
    }
    state.SetLabel("1 s of audio on loopback");
    // The client goes before the transport it calls through, and the server stops last, once no
    // connection of the transport is left.
    azure_client_destroy(client);
    curl_transport_destroy(&curl);
    server.stop();
}
BENCHMARK(BM_Rest_Round_Trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
