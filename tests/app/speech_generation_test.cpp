// The chunked job's refusals and the ready-only road: a request that plays only the chunks a job already kept
// in the speech cache, and generates nothing.
#include "speech_stack.h"

#include <sqlite3.h>

#include "domain/base/utf8.h"

namespace {

// A stopped five-chunk job leaves three chunks in the cache; returns its generation id.
std::string stop_after_three_chunks(Speech_Stack& stack, const std::string& text) {
    stack.fake.hold_at = 4;
    stack.fake.hold = true;
    Speech_Submit_Result first = speech_controller_submit(&stack.controller, text, "en", "", false);
    EXPECT_TRUE(first.ok()) << first.message;
    stack.wait_until([&] { return stack.fake.held.load() == 1; });
    speech_controller_stop_request(&stack.controller, first.id);
    Speech_Event stopped = stack.wait_event();
    stack.fake.hold = false;
    std::string generation = stopped.progress.generation_id;
    EXPECT_EQ(stopped.progress.ready_chunks, 3);
    free_speech_event(&stopped);
    stack.wait_until([&] { return stack.fake.held.load() == 0; });
    return generation;
}

// What the Reader's "Play available" sends for a view that shows `generation`.
Speech_Request ready_request(Speech_Stack& stack, const std::string& text, const std::string& generation) {
    Speech_Request request;
    request.ready_only = true;
    request.kind = Speech_Request_Kind::Playback;
    request.progress.generation_id = generation;
    request.progress.ready_chunks = 3;
    request.id = stack.controller.next_id + 1;
    request.text = text;
    request.language = "en";
    request.voice_id = selected_speech_voice(&stack.app, "en");
    request.identity = speech_provider_identity(Speech_Provider{}, stack.app.speech);
    return request;
}

void execute(Repository* repository, const char* sql) {
    std::lock_guard lock(repository->lock);
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(repository->db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

}  // namespace

TEST_F(Speech_Stack, Ready_Only_Plays_The_Chunks_A_Stopped_Job_Kept_And_Refuses_What_Changed) {
    std::string text = sentences(5);
    std::string generation = stop_after_three_chunks(*this, text);
    ASSERT_EQ(generation.size(), 36u);
    int calls = fake.requests.load();

    Speech_Request request = ready_request(*this, text, generation);
    uint64_t id = request.id;
    ASSERT_TRUE(speech_controller_send(&controller, &request));
    Speech_Event event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_TRUE(event.ready_only);
    ASSERT_EQ(event.parts.size(), 3u);
    double start = 0;
    for (size_t i = 0; i < event.parts.size(); i++) {
        const Speech_Part* part = event.parts[i];
        EXPECT_EQ(part->index, int64_t(i));
        // Timed in the recording: after the parts before it.
        ASSERT_FALSE(part->unit_timings.empty());
        EXPECT_GE(part->unit_timings.front().start_seconds, start - 1e-9);
        EXPECT_LE(part->unit_timings.back().end_seconds, start + part->duration + 1e-3);
        start += part->duration;
        std::string_view chunk =
            std::string_view(text).substr(size_t(part->source_start), size_t(part->source_end - part->source_start));
        EXPECT_EQ(part->pcm, Fake_ElevenLabs::pcm_for(chunk));
    }
    EXPECT_EQ(event.progress.job_key, id);
    EXPECT_EQ(event.progress.generation_id, generation);
    EXPECT_EQ(event.progress.ready_chunks, 3);
    EXPECT_EQ(event.progress.total_chunks, 5);
    EXPECT_EQ(event.progress.ready_utf8, event.parts[2]->source_end);
    EXPECT_TRUE(event.progress.finished);
    EXPECT_FALSE(event.progress.complete);
    free_speech_event(&event);

    // The view showed another generation: nothing is played.
    request = ready_request(*this, text, "00000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(speech_controller_send(&controller, &request));
    event = wait_event();
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(event.error.message, "Available audio changed. Reopen the text before playing");
    EXPECT_TRUE(event.parts.empty());
    free_speech_event(&event);

    // A kept chunk is gone from the cache: nothing is played and nothing is generated in its place.
    execute(&repository, "DELETE FROM speech_cache WHERE rowid = (SELECT MAX(rowid) FROM speech_cache)");
    request = ready_request(*this, text, generation);
    ASSERT_TRUE(speech_controller_send(&controller, &request));
    event = wait_event();
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(event.error.message, "Could not load completed audio chunks. No new audio was generated");
    EXPECT_TRUE(event.parts.empty());
    free_speech_event(&event);
    EXPECT_EQ(fake.requests.load(), calls);
    EXPECT_FALSE(controller.busy);
}

TEST_F(Speech_Stack, A_Job_Refuses_Before_Any_Provider_Call_And_Publishes_Its_End) {
    Speech_Controller direct;
    direct.app = &app;
    Speech_Voice voice{selected_speech_voice(&app, "en"), "Voice", "en", ""};
    auto run = [&](std::string text, Speech_Request_Kind kind = Speech_Request_Kind::Audio_Preview) {
        Speech_Request request;
        request.kind = kind;
        request.id = ++direct.next_id;
        request.text = std::move(text);
        request.language = "en";
        request.voice_id = voice.id;
        request.identity = speech_provider_identity(Speech_Provider{}, app.speech);
        std::string wav, alignment;
        Provider_Error error = synthesize_speech_chunks(&direct, request, app.speech, voice, &wav, &alignment);
        EXPECT_TRUE(wav.empty());
        return error;
    };

    // Over 8,000 code points: refused before anything is published.
    std::string long_text;
    while (utf8_count_code_points(long_text) < 8000) long_text += "Word é, ";
    long_text.resize(long_text.size() - (utf8_count_code_points(long_text) - 8001));
    ASSERT_EQ(utf8_count_code_points(long_text), 8001u);
    Provider_Error error = run(long_text);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "Text input cannot exceed 8,000 characters");
    EXPECT_EQ(direct.progress.job_key, 0u);

    // No text: the job's end is published.
    error = run("");
    EXPECT_EQ(error.message, "Source text is required for audio");
    EXPECT_EQ(direct.progress.job_key, direct.next_id);
    EXPECT_TRUE(direct.progress.finished);

    // Stopped before the first chunk.
    direct.stop.store(1);
    error = run(sentences(2));
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "Audio generation stopped");
    EXPECT_TRUE(direct.progress.finished);
    EXPECT_FALSE(direct.progress.complete);
    direct.stop.store(0);

    // A profile whose database was closed.
    Repository closed;
    ASSERT_EQ(repository_open(&closed, dir.file("closed.db")), "");
    repository_close(&closed);
    app.repository = &closed;
    error = run(sentences(2));
    app.repository = &repository;
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "database is not open");
    EXPECT_TRUE(direct.progress.finished);
    EXPECT_EQ(fake.requests.load(), 0);

    // The 8,000th code point is still accepted.
    long_text.resize(long_text.size() - 1);
    ASSERT_EQ(utf8_count_code_points(long_text), 8000u);
    std::string wav, alignment;
    Speech_Request accepted;
    accepted.kind = Speech_Request_Kind::Audio_Preview;
    accepted.id = ++direct.next_id;
    accepted.text = long_text;
    accepted.language = "en";
    accepted.voice_id = voice.id;
    accepted.identity = speech_provider_identity(Speech_Provider{}, app.speech);
    error = synthesize_speech_chunks(&direct, accepted, app.speech, voice, &wav, &alignment);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_TRUE(direct.progress.complete);
    std::lock_guard lock(direct.lock);
    free_speech_parts(&direct.published_parts);
}

TEST_F(Speech_Stack, A_Chunk_That_Cannot_Be_Kept_Ends_The_Job_With_The_Storage_Message) {
    execute(&repository,
            "CREATE TRIGGER refuse_speech BEFORE INSERT ON speech_cache BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    Speech_Request request;
    request.kind = Speech_Request_Kind::Audio_Preview;
    request.text = sentences(2);
    request.language = "en";
    request.owner = Saved_Audio_Owner::Vocabulary;
    request.item_id = 7;
    Speech_Submit_Result submitted = speech_controller_submit_audio(&controller, &request);
    ASSERT_TRUE(submitted.ok()) << submitted.message;
    Speech_Event event = wait_event();
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(event.error.message.rfind("Audio arrived but could not be kept for resuming: ", 0), 0u)
        << event.error.message;
    EXPECT_NE(event.error.message.find("disk is full"), std::string::npos) << event.error.message;
    EXPECT_TRUE(event.wav.empty());
    EXPECT_TRUE(event.progress.finished);
    EXPECT_EQ(event.progress.ready_chunks, 0);
    EXPECT_EQ(fake.requests.load(), 1);   // the job ended at the first chunk
    free_speech_event(&event);
}

namespace {

// A provider table whose one voice answers every synthesis with a WAV of a set length, and remembers the rate
// it was asked for.
struct Sized_Wav_Provider {
    size_t wav_bytes = 44;
    std::atomic<int32_t> rate{-1000};

    static Provider_Error voices(void*, std::string_view, std::vector<Speech_Voice>* voices) {
        voices->push_back({"sized-voice", "Sized Voice", "en-US", ""});
        return {};
    }
    static Provider_Error synthesize_timed(void* data, std::string_view, std::string_view, std::string_view,
                                           int32_t rate_percent, std::string* wav, std::string* alignment) {
        auto* self = static_cast<Sized_Wav_Provider*>(data);
        self->rate.store(rate_percent);
        std::string header = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                             std::string("\xC0\x5D\0\0\x80\xBB\0\0\x02\0\x10\0", 12) + "data" + std::string(4, '\0');
        *wav = header.substr(0, std::min(header.size(), self->wav_bytes));
        alignment->clear();
        return {};
    }
    static Provider_Error synthesize(void* data, std::string_view text, std::string_view language,
                                     std::string_view voice, int32_t rate_percent, std::string* wav) {
        std::string alignment;
        return synthesize_timed(data, text, language, voice, rate_percent, wav, &alignment);
    }
    Speech_Provider table() {
        Speech_Provider provider;
        provider.data = this;
        provider.voices = voices;
        provider.synthesize = synthesize;
        provider.synthesize_timed = synthesize_timed;
        return provider;
    }
};

}  // namespace

TEST_F(Speech_Stack, A_Preview_WAV_Of_43_Bytes_Is_Invalid_And_A_Voice_Preview_Speaks_At_Rate_0) {
    Sized_Wav_Provider sized;
    auto preview = [&](size_t wav_bytes, const char* text) {
        sized.wav_bytes = wav_bytes;
        Speech_Request request;
        request.kind = Speech_Request_Kind::Audio_Preview;
        request.id = controller.next_id + 1;
        request.text = text;
        request.language = "en";
        request.voice_id = "sized-voice";
        request.azure_voice_by_settings = true;   // the voice comes from the table's own list
        request.identity = speech_provider_identity(Speech_Provider{}, app.speech);
        request.provider = sized.table();
        EXPECT_TRUE(speech_controller_send(&controller, &request));
        return wait_event();
    };
    Speech_Event event = preview(43, "Forty-three bytes.");
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Internal);
    EXPECT_EQ(event.error.message, "Speech provider returned invalid WAV audio");
    free_speech_event(&event);
    event = preview(44, "Forty-four bytes.");
    EXPECT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(event.wav.size(), 44u);
    free_speech_event(&event);

    Speech_Request request;
    request.kind = Speech_Request_Kind::Voice_Preview;
    request.id = controller.next_id + 1;
    request.text = "A voice preview.";
    request.language = "en";
    request.voice_id = "sized-voice";
    request.azure_voice_by_settings = true;
    request.rate_percent = 40;
    request.provider = sized.table();
    sized.wav_bytes = 44;
    ASSERT_TRUE(speech_controller_send(&controller, &request));
    event = wait_event();
    EXPECT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(event.voice_id, "sized-voice");
    EXPECT_EQ(sized.rate.load(), 0);
    free_speech_event(&event);
}

TEST_F(Speech_Stack, Ready_Only_Refuses_A_Chunk_Kept_Without_Azure_Word_Timings) {
    // A one-chunk generation under the Azure worker's identity whose chunk was kept without its timings.
    const std::string text = "One chunk of speech.";
    const std::string voice_id = "en-US-AvaNeural";
    std::string generation_key, job_identity;
    chunked_speech_request_key(text, "en", speech_identity_azure_sdk, voice_id, Speech_Request_Kind::Playback,
                               Saved_Audio_Owner::Vocabulary, 0, 0, &generation_key, &job_identity);
    std::string generation, plan_error;
    ASSERT_EQ(begin_speech_generation(&repository, generation_key, voice_id, 1, false, Preview_Kind::None, 0, "", {},
                                      &generation, &plan_error),
              "");
    ASSERT_EQ(plan_error, "");
    std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                      std::string("\xC0\x5D\0\0\x80\xBB\0\0\x02\0\x10\0", 12) + "data" + std::string("\x02\0\0\0\0\0", 6);
    ASSERT_EQ(store_cached_speech(&repository, text, "en", wav, voice_id, "Ava", "en-US", 0, 1000, "",
                                  job_identity + "|" + generation + "|0", voice_id, nullptr),
              "");
    int64_t changed = 0;
    ASSERT_EQ(record_speech_generation_progress(&repository, generation_key, generation, 1, 1,
                                                int64_t(text.size()), &changed),
              "");
    ASSERT_EQ(changed, 1);

    Speech_Request request;
    request.ready_only = true;
    request.kind = Speech_Request_Kind::Playback;
    request.progress.generation_id = generation;
    request.progress.ready_chunks = 1;
    request.id = controller.next_id + 1;
    request.text = text;
    request.language = "en";
    request.voice_id = voice_id;
    request.identity = speech_identity_azure_sdk;
    ASSERT_TRUE(speech_controller_send(&controller, &request));
    Speech_Event event = wait_event();
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(event.error.message, "Generate audio again to replace chunks saved without Azure word timings");
    EXPECT_TRUE(event.parts.empty());
    free_speech_event(&event);
}
