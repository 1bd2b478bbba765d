// Figures of speech: submit to event for a cached one-sentence Playback (target under 20 ms), submit to the first
// published part of a 5-chunk text resumed from the chunk cache, chunking and joining 8,000 code points, and the
// peak memory of a 5-chunk job. The stack is the real one: a SQLite profile, the controller thread and the
// ElevenLabs client against a loopback fake.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "../tests/support/fake_elevenlabs.h"
#include "../tests/support/temp_dir.h"
#include "app/speech_controller.h"
#include "storage/repository.h"

namespace {

// Benchmarks of the speech pipeline from submit to audio. Bench_Stack wires a temporary profile, a
// local fake server, the client, the router and the controller together. The request benchmarks
// submit to the controller and spin until an event or a published part comes back, then free what
// they were handed. The chunk-and-join benchmark needs no stack: it cuts a text, wraps fake audio
// for each piece and joins the parts directly. Each request benchmark builds its own stack, so it
// starts with an empty profile.
struct Bench_Stack {
    Temp_Dir dir;
    Repository repository;
    Fake_Http_Server server;
    Fake_ElevenLabs fake;
    Curl_Transport curl;
    ElevenLabs_Client client;
    Provider_Router router;
    App app;
    Speech_Controller controller;

    Bench_Stack() {
        repository_open(&repository, dir.file("quenlith.db"));
        // Turns off Nagle's algorithm, so small writes on the loopback are not held back for an
        // acknowledgement and the delay does not land in the figures.
        server.server().set_tcp_nodelay(true);
        fake.install(server);
        server.start();
        curl_transport_init(&curl, 5000, 30000);
        // The server must already be started here, as the client is given its base URL.
        elevenlabs_client_init(&client, server.base_url(), curl_transport_table(&curl));
        elevenlabs_client_set_api_key(&client, "bench-key");
        router.elevenlabs_speech = elevenlabs_speech_table(&client);
        provider_router_set_primary_speech(&router, Speech_Service_Provider::ElevenLabs);
        // The app holds the address of a sibling member, so a Bench_Stack has to stay where it was
        // built and must not be copied or moved.
        app.repository = &repository;
        app.speech = speech_router_table(&router);
        app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
        speech_controller_init(&controller, &app);
    }
    // Takes the stack down from the user to the used: the controller goes first, while the client,
    // transport, server and repository it works through still exist.
    ~Bench_Stack() {
        speech_controller_destroy(&controller);
        elevenlabs_client_destroy(&client);
        curl_transport_destroy(&curl);
        server.stop();
        repository_close(&repository);
    }

    // Spins without a timeout, so call it once per submitted request. The caller owns the event
    // and passes it to free_speech_event.
    Speech_Event wait_event() {
        Speech_Event event;
        while (!speech_controller_poll(&controller, &event)) std::this_thread::yield();
        return event;
    }
};

// Each word takes six characters, so sentences(1, 140) gives 10 for "Sentence 0", 840 for the
// words and a full stop: 851. The count must be at least 1, because the last space is removed
// without a check.
std::string sentences(int count, int words) {
    std::string text;
    for (int i = 0; i < count; i++) {
        text += "Sentence " + std::to_string(i);
        for (int w = 0; w < words; w++) text += " word" + std::to_string(w % 10);
        text += ". ";
    }
    text.pop_back();
    return text;
}

// On Linux ru_maxrss is in kilobytes and is the high-water mark of the whole process: it never
// falls when memory is freed.
int64_t peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

static void BM_Cached_Playback_Submit_To_Event(benchmark::State& state) {
    Bench_Stack stack;
    std::string text = "A single sentence that the cache already holds.";
    // Fills the cache outside the timed loop. Waiting for its event keeps the first measured
    // request from overtaking it.
    speech_controller_submit(&stack.controller, text, "en", "", false);
    Speech_Event first = stack.wait_event();
    free_speech_event(&first);
    for (auto _ : state) {
        speech_controller_submit(&stack.controller, text, "en", "", false);
        Speech_Event event = stack.wait_event();
        // A request that went to the provider would measure something else, so it fails the run.
        // SkipWithError does not leave the function, and the event is still freed below.
        if (!event.from_cache) state.SkipWithError("not served from the cache");
        free_speech_event(&event);
    }
    state.SetLabel("target: under 20 ms per request");
}
BENCHMARK(BM_Cached_Playback_Submit_To_Event)->Unit(benchmark::kMillisecond);

// A new text each round, stopped in a first pass after its chunks were cached; the measured pass resumes it.
static void BM_Resumed_Five_Chunks_First_Part(benchmark::State& state) {
    Bench_Stack stack;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The round number makes each text differ from the earlier ones: the first ends in "Round
        // 0.", the next in "Round 1.".
        std::string text = sentences(5, 140) + " Round " + std::to_string(round++) + ".";
        // A preview caches every chunk in its generation; continuing it takes them all from the chunk cache.
        Speech_Request request;
        request.kind = Speech_Request_Kind::Audio_Preview;
        request.text = text;
        request.language = "en";
        request.item_id = 1;
        speech_controller_submit_audio(&stack.controller, &request);
        Speech_Event made = stack.wait_event();
        free_speech_event(&made);
        // Every field is set afresh, so the second pass does not depend on what the first submit
        // left in the struct.
        request = Speech_Request{};
        request.kind = Speech_Request_Kind::Audio_Preview;
        request.text = text;
        request.language = "en";
        request.item_id = 1;
        request.continue_generation = true;
        state.ResumeTiming();
        Speech_Submit_Result submitted = speech_controller_submit_audio(&stack.controller, &request);
        for (;;) {
            // Each poll hands over a list that must be freed, also on the round that ends the
            // wait, so the measured time includes that release.
            std::vector<Speech_Part*> parts = speech_controller_published_parts(&stack.controller, submitted.id);
            bool ready = !parts.empty();
            free_speech_parts(&parts);
            if (ready) break;
            std::this_thread::yield();
        }
        // The rest of the job runs off the clock. Its event has to be taken here, or the next
        // round's wait_event would return it in place of its own.
        state.PauseTiming();
        Speech_Event event = stack.wait_event();
        free_speech_event(&event);
        state.ResumeTiming();
    }
    state.SetLabel("no provider call: every chunk from the chunk cache");
}
// The count is fixed because the library would otherwise choose it from the timed part alone and
// repeat the much longer untimed pass as often.
BENCHMARK(BM_Resumed_Five_Chunks_First_Part)->Unit(benchmark::kMillisecond)->Iterations(20);

static void BM_Chunk_And_Join_8000_Code_Points(benchmark::State& state) {
    std::string text = sentences(9, 140).substr(0, 8000);
    for (auto _ : state) {
        std::vector<Speech_Chunk> chunks;
        speech_chunks(text, &chunks);
        std::vector<Speech_Part*> parts;
        double start = 0;
        for (size_t i = 0; i < chunks.size(); i++) {
            // Chunk offsets are half-open, so end minus start is the length. The text is plain
            // ASCII, where bytes and code points coincide.
            std::string_view chunk = std::string_view(text).substr(size_t(chunks[i].start),
                                                                   size_t(chunks[i].end - chunks[i].start));
            std::string wav;
            pcm16_mono_24k_to_wav(Fake_ElevenLabs::pcm_for(chunk), &wav);
            Speech_Part* part = new_speech_part(&wav, "", text, chunks[i].start, chunks[i].end, int64_t(i), start);
            // Each part begins where the one before it ended, so the durations add up to the start
            // of the next part.
            start += part->duration;
            parts.push_back(part);
        }
        std::string joined, alignment;
        assemble_speech_recording(text, parts, &joined, &alignment);
        benchmark::DoNotOptimize(joined.data());
        // The parts are read by the join above, so they can only be released after it, once per
        // iteration.
        free_speech_parts(&parts);
    }
}
BENCHMARK(BM_Chunk_And_Join_8000_Code_Points)->Unit(benchmark::kMicrosecond);

static void BM_Five_Chunk_Job_Peak_Memory(benchmark::State& state) {
    Bench_Stack stack;
    // Read after the stack is built, so its setup is not counted as growth. If an earlier
    // benchmark in the process peaked higher, the growth stays at zero.
    int64_t before = peak_rss_kb();
    int round = 0;
    for (auto _ : state) {
        // The job number keeps the text new, so a later iteration is not a repeat of a request
        // already answered.
        std::string text = sentences(5, 140) + " Job " + std::to_string(round++) + ".";
        speech_controller_submit(&stack.controller, text, "en", "", false);
        Speech_Event event = stack.wait_event();
        free_speech_event(&event);
    }
    state.counters["peak_rss_kb"] = double(peak_rss_kb());
    state.counters["peak_growth_kb"] = double(peak_rss_kb() - before);
    state.SetLabel("5 chunks of about 850 code points, 1 ms of audio per code point");
}
BENCHMARK(BM_Five_Chunk_Job_Peak_Memory)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
