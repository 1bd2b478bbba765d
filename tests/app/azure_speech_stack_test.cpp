// The speech controller over the Azure-via-worker router table: the product speech worker (espeak-ng) for
// synthesis, voices from a loopback Azure Speech fake, a real profile database. A three-chunk Playback joins
// one recording whose unit timings cover the whole text; asked again, it comes from the cache without a worker.
#include <chrono>
#include <thread>

#include "app/speech_controller.h"
#include "azure_worker_stack.h"
#include "providers/sdk_worker/sdk_worker.h"
#include "speech_stack.h"

struct Azure_Speech_Stack : ::testing::Test, Azure_Worker_Stack {
    App app;
    Speech_Controller controller;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_stack(&app, QUENLITH_SPEECH_WORKER_PATH, "stack-key", 30000));
        ASSERT_TRUE(speech_controller_init(&controller, &app));
    }

    void TearDown() override {
        speech_controller_destroy(&controller);
        stop_stack();
    }

    Speech_Event wait_event() {
        Speech_Event event;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!speech_controller_poll(&controller, &event)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no speech event";
                return event;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return event;
    }

    uint64_t worker_requests() {
        Sdk_Worker* worker = azure_speech_state(client)->worker;
        std::lock_guard lock(worker->state_lock);
        return worker->request_counter;
    }
};

TEST_F(Azure_Speech_Stack, Three_Chunks_Join_One_Timed_Recording_Then_Replay_From_The_Cache) {
    std::string text = sentences(3);
    EXPECT_STREQ(app.speech.timing_format(app.speech.data), "byok-azure-speech-sdk-units-v1");
    Speech_Submit_Result submitted = speech_controller_submit(&controller, text, "en-US", "", false);
    ASSERT_TRUE(submitted.ok()) << submitted.message;
    Speech_Event event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_FALSE(event.from_cache);
    EXPECT_EQ(event.voice_id, "en-US-AvaNeural");  // the native voice comes first in the list
    EXPECT_EQ(event.progress.ready_chunks, 3);
    EXPECT_EQ(worker_requests(), 3u);
    EXPECT_EQ(fake.list_requests.load(), 1);
    EXPECT_EQ(fake.synthesis_requests.load(), 0);  // synthesis went through the worker, not REST

    Wav_Pcm joined = parse_wav_pcm(event.wav);
    ASSERT_TRUE(joined.ok);
    double duration = double(joined.pcm.size()) / joined.byte_rate;
    Speech_Alignment alignment;
    ASSERT_TRUE(decode_speech_alignment(event.alignment_json, &alignment));
    EXPECT_TRUE(alignment.units);
    EXPECT_TRUE(validate_speech_unit_alignment(text, alignment, duration));
    std::string first_wav = event.wav;
    free_speech_event(&event);

    submitted = speech_controller_submit(&controller, text, "en-US", "", false);
    ASSERT_TRUE(submitted.ok()) << submitted.message;
    event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_TRUE(event.from_cache);
    EXPECT_EQ(event.wav, first_wav);
    EXPECT_EQ(worker_requests(), 3u);  // no worker started
    free_speech_event(&event);
}
