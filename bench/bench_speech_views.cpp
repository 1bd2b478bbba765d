// Figures of the speech views: "Read source" to the start of the audio stream for a cached sentence (replayed from
// the Reader's cache: within the same frame; from the speech cache through the controller: target under 50 ms),
// word timings and their mapping onto the document per 1,000 words of English, Chinese and Japanese (target
// under 5 ms), the per-frame cost of the spoken word lookup, of the three generation view refreshes and of the
// result pane's view lookup with its per-segment readiness (recomputed only when a chunk arrives). The
// stack is the real one: a SQLite profile, the speech thread and the ElevenLabs client against a loopback fake;
// audio goes to SDL's dummy driver.
#include <benchmark/benchmark.h>

#include <thread>

#include "../tests/support/fake_elevenlabs.h"
#include "../tests/support/temp_dir.h"
#include "domain/base/utf8.h"
#include "domain/unicode_properties.h"
#include "storage/repository.h"
#include "ui/views.h"

namespace {

struct Bench_Speech_UI {
    Temp_Dir dir;
    Repository repository;
    Fake_Http_Server server;
    Fake_ElevenLabs fake;
    Curl_Transport curl;
    ElevenLabs_Client client;
    Provider_Router router;
    App app;
    Speech_Controller controller;
    UI_State ui{};
    UI_View_State views{};

    Bench_Speech_UI() {
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        SDL_InitSubSystem(SDL_INIT_AUDIO);
        repository_open(&repository, dir.file("quenlith.db"));
        server.server().set_tcp_nodelay(true);
        fake.install(server);
        server.start();
        curl_transport_init(&curl, 5000, 30000);
        elevenlabs_client_init(&client, server.base_url(), curl_transport_table(&curl));
        elevenlabs_client_set_api_key(&client, "bench-key");
        router.elevenlabs_speech = elevenlabs_speech_table(&client);
        provider_router_set_primary_speech(&router, Speech_Service_Provider::ElevenLabs);
        app.repository = &repository;
        app.speech = speech_router_table(&router);
        app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
        speech_controller_init(&controller, &app);
        bind_view_state(&ui, &views);
        ui.app = &app;
        views.speech.controller = &controller;
    }
    ~Bench_Speech_UI() {
        release_speech_view_state(&ui);
        speech_controller_destroy(&controller);
        release_view_state(&ui, &views);
        elevenlabs_client_destroy(&client);
        curl_transport_destroy(&curl);
        server.stop();
        repository_close(&repository);
    }
    void show(const std::string& text) {
        free_document(app.document);
        app.document = Document{};
        app.document.id = 1;
        app.document.text = text;
        app.document.detected_language = "en";
        Translation_Unit unit;
        unit.source_text = text;
        app.document.units.push_back(std::move(unit));
    }
    // Frames of the poll until the Reader's request is answered.
    void frames_until_answered() {
        while (views.speech.reader_request.id != 0) {
            poll_speech_controller(&ui);
            std::this_thread::yield();
        }
    }
};

// `count` words of a language: Latin words with spaces, Chinese characters, or Japanese phrases of kana and kanji.
std::string words(const std::string& language, int count) {
    static const char* chinese[] = {"我", "们", "今", "天", "去", "学", "校", "看", "书", "吧"};
    static const char* japanese[] = {"今日は", "学校へ", "行きます", "本を", "読みます"};
    std::string text;
    for (int i = 0; i < count; i++) {
        if (language == "en") {
            if (i > 0) text += ' ';
            text += "word" + std::to_string(i % 97);
            if (i % 12 == 11) text += '.';
        } else if (language == "zh") {
            text += chinese[i % 10];
            if (i % 15 == 14) text += "。";
        } else {
            text += japanese[i % 5];
            if (i % 10 == 9) text += "。";
        }
    }
    return text;
}

// A unit alignment of `text`: English by words and the spaces between them, Chinese and Japanese per character.
std::string alignment_of(const std::string& text, bool by_word) {
    Speech_Alignment alignment;
    alignment.units = true;
    size_t at = 0;
    double time = 0;
    while (at < text.size()) {
        size_t end = at;
        if (by_word) {
            bool space = text[at] == ' ';
            while (end < text.size() && (text[end] == ' ') == space) end++;
        } else {
            end = utf8_next(text, at);
        }
        alignment.texts.push_back(text.substr(at, end - at));
        alignment.starts.push_back(time);
        alignment.ends.push_back(time + 0.05);
        time += 0.05;
        at = end;
    }
    std::string json;
    encode_speech_alignment(alignment, &json);
    return json;
}

}  // namespace

static void BM_Read_Source_From_Reader_Cache(benchmark::State& state) {
    Bench_Speech_UI stack;
    stack.show("A single sentence that the Reader already spoke.");
    speak_reader_source(&stack.ui, false);
    stack.frames_until_answered();
    for (auto _ : state) {
        stop_audio_playback(&stack.ui);
        speak_reader_source(&stack.ui, false);
        if (!stack.views.speech.playback.playing) state.SkipWithError("the cache was not replayed");
    }
    state.SetLabel("target: the stream starts in the same frame");
}
BENCHMARK(BM_Read_Source_From_Reader_Cache)->Unit(benchmark::kMicrosecond);

static void BM_Read_Source_From_Speech_Cache(benchmark::State& state) {
    Bench_Speech_UI stack;
    stack.show("A single sentence that the speech cache already holds.");
    speak_reader_source(&stack.ui, false);
    stack.frames_until_answered();
    for (auto _ : state) {
        stop_audio_playback(&stack.ui);
        stack.views.speech.reader_cache = Reader_Speech_Cache{};  // only the speech cache holds it now
        speak_reader_source(&stack.ui, false);
        stack.frames_until_answered();
        if (!stack.views.speech.playback.playing) state.SkipWithError("nothing played");
    }
    state.SetLabel("target: under 50 ms from the press to the stream start");
}
BENCHMARK(BM_Read_Source_From_Speech_Cache)->Unit(benchmark::kMillisecond);

static void BM_Alignment_Per_1000_Words(benchmark::State& state, const char* language) {
    std::string text = words(language, 1000);
    std::string json = alignment_of(text, std::string(language) == "en");
    Document document;
    document.id = 1;
    document.text = text;
    // One unit per sentence: cut after every "." or "。".
    size_t start = 0;
    for (size_t at = 0; at < text.size(); at = utf8_next(text, at)) {
        bool stop = text[at] == '.' || text.compare(at, 3, "。") == 0;
        if (!stop && utf8_next(text, at) < text.size()) continue;
        size_t end = utf8_next(text, at);
        Translation_Unit unit;
        unit.source_text = text.substr(start, end - start);
        document.units.push_back(std::move(unit));
        start = end;
    }
    size_t mapped = 0;
    for (auto _ : state) {
        std::vector<Word_Timing> timings = speech_word_timings(text, json);
        unit_document_characters(timings, document, text, Speech_Selection{}, false);
        mapped = 0;
        for (const Word_Timing& timing : timings) mapped += timing.mapped;
        benchmark::DoNotOptimize(timings.data());
    }
    state.counters["mapped"] = static_cast<double>(mapped);
    state.SetLabel("target: under 5 ms");
}
BENCHMARK_CAPTURE(BM_Alignment_Per_1000_Words, en, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Alignment_Per_1000_Words, zh, "zh")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Alignment_Per_1000_Words, ja, "ja")->Unit(benchmark::kMillisecond);

static void BM_Current_Speech_Word_Per_Frame(benchmark::State& state) {
    Bench_Speech_UI stack;
    // 9,000 words and the spaces between them stay under the limit of 20,000 alignment entries.
    std::string text = words("en", 9000);
    stack.show(text);
    std::string json = alignment_of(text, true);
    // Three minutes of 24 kHz mono audio are enough for the clock; the timings reach further.
    std::string wav(44 + 24000 * 2 * 180, '\0');
    SDL_AudioSpec spec{SDL_AUDIO_S16LE, 1, 24000};
    start_pcm_playback(&stack.ui, spec, std::string_view(wav).substr(44), json, text, {}, {}, 0);
    size_t found = 0;
    for (auto _ : state) {
        Word_Timing word;
        found += current_speech_word(&stack.ui, &word);
        benchmark::DoNotOptimize(word);
    }
    state.counters["timings"] = static_cast<double>(stack.views.speech.playback.highlight.timings.size());
    state.SetLabel("9,000 words; nothing allocated");
}
BENCHMARK(BM_Current_Speech_Word_Per_Frame)->Unit(benchmark::kNanosecond);

static void BM_Three_View_Refreshes_Per_Frame(benchmark::State& state) {
    Bench_Speech_UI stack;
    for (int64_t page = 0; page < 3; page++) audio_generation_view(&stack.ui, page)->request_id = 1000 + page;
    for (auto _ : state) {
        for (int64_t page = 0; page < 3; page++)
            refresh_audio_generation_view(&stack.ui, audio_generation_view(&stack.ui, page));
    }
    state.SetLabel("nothing published: the lock and a progress comparison");
}
BENCHMARK(BM_Three_View_Refreshes_Per_Frame)->Unit(benchmark::kNanosecond);

// The Reader view of a partly generated text of about 8,000 code points in sentences, as the pane sees it.
static Audio_Generation_View* partly_generated(Bench_Speech_UI& stack) {
    std::string text = words("en", 1300);
    stack.app.document = text_document(text, 1, Text_Segmentation::Sentence);
    stack.app.document.detected_language = "en";
    Audio_Generation_View* view = audio_generation_view(&stack.ui, 0);
    view->text = std::string(trim_unicode_white_space(stack.app.document.text));
    view->language = "en";
    view->voice_id = selected_speech_voice(&stack.app, "en");
    view->identity = speech_provider_identity(Speech_Provider{}, stack.app.speech);
    view->document_generation = 1;
    view->progress.total_chunks = 6;
    view->progress.ready_chunks = 2;
    view->progress.ready_utf8 = int64_t(view->text.size() / 3);
    view->progress.finished = true;
    return view;
}

// What the result pane does every frame before it draws: its view (refreshed, restored only for another text)
// and the per-segment readiness, which is computed again only when a chunk arrived.
static void BM_Pane_View_And_Readiness_Per_Frame(benchmark::State& state) {
    Bench_Speech_UI stack;
    partly_generated(stack);
    for (auto _ : state) {
        Audio_Generation_View* view = current_audio_generation_view(&stack.ui);
        if (view) prepare_audio_readiness(&stack.ui, view);
        benchmark::DoNotOptimize(view);
    }
    state.SetLabel("8,000 code points, nothing changed; target well under 0.1 ms");
}
BENCHMARK(BM_Pane_View_And_Readiness_Per_Frame)->Unit(benchmark::kNanosecond);

static void BM_Readiness_After_A_New_Chunk(benchmark::State& state) {
    Bench_Speech_UI stack;
    Audio_Generation_View* view = partly_generated(stack);
    for (auto _ : state) {
        view->readiness_prepared = false;
        prepare_audio_readiness(&stack.ui, view);
    }
    state.SetLabel("8,000 code points in sentences; target under 2 ms (once per chunk)");
}
BENCHMARK(BM_Readiness_After_A_New_Chunk)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
