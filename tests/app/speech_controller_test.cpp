// The speech controller on the headless stack: chunked synthesis with the generation cache, resumption,
// previews, the provider-switch check, stop and destroy, and the submitters' refusals in their order.
#include <functional>

#include "speech_stack.h"

static constexpr const char* voice = "SKJbjOMrv5FZemHNDPeq";

TEST_F(Speech_Stack, Five_Chunks_Publish_In_Order_Then_Replay_From_The_Cache) {
    std::string text = sentences(5);
    Speech_Submit_Result submitted = speech_controller_submit(&controller, text, "en", "", false);
    ASSERT_TRUE(submitted.ok()) << submitted.message;
    EXPECT_TRUE(controller.busy);
    Speech_Event event = wait_event();
    EXPECT_FALSE(controller.busy);
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(event.id, submitted.id);
    EXPECT_EQ(fake.requests.load(), 5);
    EXPECT_FALSE(event.from_cache);
    EXPECT_EQ(event.voice_id, voice);
    EXPECT_TRUE(event.progress.complete);
    EXPECT_EQ(event.progress.ready_chunks, 5);
    EXPECT_EQ(event.progress.generation_id.size(), 36u);

    // Every part was published, in order, and the joined WAV holds exactly their data.
    std::vector<Speech_Part*> parts = speech_controller_published_parts(&controller, submitted.id);
    ASSERT_EQ(parts.size(), 5u);
    std::string data;
    for (size_t i = 0; i < parts.size(); i++) {
        EXPECT_EQ(parts[i]->index, int64_t(i));
        std::string_view chunk = std::string_view(text).substr(size_t(parts[i]->source_start),
                                                              size_t(parts[i]->source_end - parts[i]->source_start));
        EXPECT_EQ(parts[i]->pcm, Fake_ElevenLabs::pcm_for(chunk));
        data += parts[i]->pcm;
    }
    EXPECT_EQ(parts.back()->source_end, int64_t(text.size()));
    free_speech_parts(&parts);
    Wav_Pcm joined = parse_wav_pcm(event.wav);
    ASSERT_TRUE(joined.ok);
    EXPECT_EQ(event.wav.size(), 44 + data.size());
    EXPECT_EQ(joined.pcm, data);
    Speech_Alignment alignment;
    ASSERT_TRUE(decode_speech_alignment(event.alignment_json, &alignment));
    EXPECT_TRUE(validate_speech_unit_alignment(text, alignment, double(joined.pcm.size()) / joined.byte_rate));
    free_speech_event(&event);

    // Again: the whole recording comes from the cache; nothing is sent.
    submitted = speech_controller_submit(&controller, text, "en", "", false);
    ASSERT_TRUE(submitted.ok());
    event = wait_event();
    ASSERT_TRUE(event.error.ok());
    EXPECT_TRUE(event.from_cache);
    EXPECT_EQ(parse_wav_pcm(event.wav).pcm, data);
    EXPECT_EQ(fake.requests.load(), 5);
    free_speech_event(&event);
}

TEST_F(Speech_Stack, A_Job_Stopped_After_Three_Chunks_Resumes_In_The_Same_Generation) {
    std::string text = sentences(5);
    fake.hold_at = 4;
    fake.hold = true;
    Speech_Submit_Result first = speech_controller_submit(&controller, text, "en", "", false);
    ASSERT_TRUE(first.ok());
    wait_until([&] { return fake.held.load() == 1; });
    EXPECT_EQ(speech_job_snapshot(&controller, first.id).ready_chunks, 3);
    speech_controller_stop_request(&controller, first.id);
    Speech_Event stopped = wait_event();
    fake.hold = false;
    EXPECT_EQ(stopped.error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(stopped.error.message, "ElevenLabs request cancelled");
    EXPECT_TRUE(stopped.progress.finished);
    EXPECT_FALSE(stopped.progress.complete);
    std::string generation = stopped.progress.generation_id;
    ASSERT_EQ(generation.size(), 36u);
    free_speech_event(&stopped);
    wait_until([&] { return fake.held.load() == 0; });

    int before = fake.requests.load();
    Speech_Submit_Result again = speech_controller_submit(&controller, text, "en", "", false);
    ASSERT_TRUE(again.ok());
    Speech_Event event = wait_event();
    ASSERT_TRUE(event.error.ok()) << event.error.message;
    EXPECT_EQ(fake.requests.load() - before, 2);
    EXPECT_EQ(event.progress.generation_id, generation);
    EXPECT_EQ(parse_wav_pcm(event.wav).pcm.size(), Fake_ElevenLabs::pcm_for(text).size());
    free_speech_event(&event);
}

static Speech_Request preview_request(const std::string& text, bool continue_generation) {
    Speech_Request request;
    request.kind = Speech_Request_Kind::Audio_Preview;
    request.text = text;
    request.language = "en";
    request.owner = Saved_Audio_Owner::Vocabulary;
    request.item_id = 7;
    request.continue_generation = continue_generation;
    return request;
}

TEST_F(Speech_Stack, A_Preview_Of_A_Complete_Generation_Starts_Over_Unless_Continued) {
    std::string text = sentences(5);
    std::string generations[3];
    int counts[3];
    bool continues[3] = {false, false, true};
    for (int round = 0; round < 3; round++) {
        int before = fake.requests.load();
        Speech_Request request = preview_request(text, continues[round]);
        Speech_Submit_Result submitted = speech_controller_submit_audio(&controller, &request);
        ASSERT_TRUE(submitted.ok()) << submitted.message;
        Speech_Event event = wait_event();
        ASSERT_TRUE(event.error.ok()) << event.error.message;
        EXPECT_FALSE(event.from_cache);  // previews never take the whole-recording cache
        generations[round] = event.progress.generation_id;
        counts[round] = fake.requests.load() - before;
        free_speech_event(&event);
    }
    EXPECT_EQ(counts[0], 5);
    EXPECT_EQ(counts[1], 5);  // without continue_generation: a fresh generation, every chunk again
    EXPECT_NE(generations[1], generations[0]);
    EXPECT_EQ(counts[2], 0);  // with it: the completed generation's chunks are reused
    EXPECT_EQ(generations[2], generations[1]);
}

TEST_F(Speech_Stack, Switching_The_Primary_Provider_Mid_Job_Ends_It) {
    fake.hold_at = 2;
    fake.hold = true;
    Speech_Submit_Result submitted = speech_controller_submit(&controller, sentences(5), "en", "", false);
    ASSERT_TRUE(submitted.ok());
    wait_until([&] { return fake.held.load() == 1; });
    provider_router_set_primary_speech(&router, Speech_Service_Provider::Azure);
    fake.hold = false;
    Speech_Event event = wait_event();
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(event.error.message, "Speech provider or account changed. Generate audio with the current settings.");
    EXPECT_EQ(fake.requests.load(), 2);
    free_speech_event(&event);
}

TEST_F(Speech_Stack, Without_A_Database_File_Nothing_Is_Stored_And_Everything_Is_Synthesized) {
    Repository memory;
    ASSERT_EQ(repository_open(&memory, ":memory:"), "");
    app.repository = &memory;
    std::string text = sentences(2);
    for (int round = 0; round < 2; round++) {
        Speech_Request request = preview_request(text, true);
        ASSERT_TRUE(speech_controller_submit_audio(&controller, &request).ok());
        Speech_Event event = wait_event();
        ASSERT_TRUE(event.error.ok()) << event.error.message;
        EXPECT_TRUE(event.progress.generation_id.empty());
        free_speech_event(&event);
    }
    EXPECT_EQ(fake.requests.load(), 4);
    app.repository = &repository;
    repository_close(&memory);
}

TEST_F(Speech_Stack, Submit_Refusals_Come_In_Their_Order) {
    Speech_Controller idle;
    EXPECT_EQ(speech_controller_submit(&idle, "x", "en", "", false).message, "Speech worker is unavailable");

    app.settings.provider_mode = Provider_Mode::Disabled;
    controller.busy = true;  // a later check must not win over an earlier one
    EXPECT_EQ(speech_controller_submit(&controller, "", "", "", false).message, "Translation services are disabled.");
    app.settings.provider_mode = Provider_Mode::Own_Azure;
    EXPECT_EQ(speech_controller_submit(&controller, "", "", "", false).message,
              "Wait for the current speech request to finish");
    controller.busy = false;
    Speech_Provider router_table = app.speech;
    app.speech.synthesize = nullptr;
    EXPECT_EQ(speech_controller_submit(&controller, "", "", "", false).message, "Speech is unavailable");
    app.speech = router_table;
    EXPECT_EQ(speech_controller_submit(&controller, "x", "", "", false).message, "Speech text and language are required");
    EXPECT_EQ(speech_controller_submit(&controller, "", "en", "", false).message, "Speech text and language are required");
    EXPECT_FALSE(controller.busy);

    // Voice settings: ElevenLabs primary refuses; with Azure primary the preview text is checked.
    EXPECT_EQ(speech_controller_submit_voice_settings(&controller, true, "", "", "", false, false).message,
              "Select Azure speech to load or preview its voices");
    app.settings.primary_speech_provider = Speech_Service_Provider::Azure;
    provider_router_set_primary_speech(&router, Speech_Service_Provider::Azure);
    std::string long_text;
    for (int i = 0; i < 241; i++) long_text += "é";
    EXPECT_EQ(speech_controller_submit_voice_settings(&controller, false, long_text, "fr", "", false, false).message,
              "Enter up to 240 characters in the selected language");
    EXPECT_EQ(speech_controller_submit_voice_settings(&controller, false, " \n ", "fr", "", false, false).message,
              "Enter up to 240 characters in the selected language");
    long_text.resize(long_text.size() - 2);  // 240 characters pass the text check
    EXPECT_EQ(speech_controller_submit_voice_settings(&controller, false, long_text, "fr", "", false, false).message,
              "Azure speech is unavailable");  // no Azure tables yet
    EXPECT_FALSE(controller.busy);
    EXPECT_EQ(fake.requests.load(), 0);
}

TEST_F(Speech_Stack, A_Request_Stopped_Before_It_Is_Taken_Answers_Cancelled_Without_A_Provider_Call) {
    speech_controller_stop_request(&controller, controller.next_id + 1);
    Speech_Submit_Result submitted = speech_controller_submit(&controller, "Hello there.", "en", "", false);
    ASSERT_TRUE(submitted.ok());
    Speech_Event event = wait_event();
    EXPECT_EQ(event.id, submitted.id);
    EXPECT_EQ(event.kind, Speech_Request_Kind::Playback);
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(event.error.message, "Speech request stopped");
    free_speech_event(&event);
    // Stopping an id that is not running only records it; the next request runs.
    speech_controller_stop_request(&controller, 999);
    ASSERT_TRUE(speech_controller_submit(&controller, "Hello there.", "en", "", false).ok());
    event = wait_event();
    EXPECT_TRUE(event.error.ok());
    EXPECT_EQ(fake.requests.load(), 1);
    free_speech_event(&event);
    Speech_Event none;
    EXPECT_FALSE(speech_controller_poll(&controller, &none));
}

TEST_F(Speech_Stack, Destroy_With_One_Running_And_One_Queued_Sends_Nothing) {
    fake.hold = true;
    ASSERT_TRUE(speech_controller_submit(&controller, "First text here.", "en", "", false).ok());
    wait_until([&] { return fake.held.load() == 1; });
    controller.busy = false;  // let a second request wait in the channel behind the running one
    ASSERT_TRUE(speech_controller_submit(&controller, "Second text here.", "en", "", false).ok());
    EXPECT_EQ(controller.requests->size(), 1u);
    speech_controller_destroy(&controller);  // cancels the running request through its provider, then joins
    EXPECT_FALSE(controller.started);
    EXPECT_EQ(controller.events, nullptr);
    fake.hold = false;
    EXPECT_EQ(fake.requests.load(), 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM speech_cache"), 0);
}

TEST_F(Speech_Stack, A_Voice_Preview_On_A_Table_Without_Timed_Synthesis_Calls_Nothing) {
    Speech_Request request;
    request.kind = Speech_Request_Kind::Voice_Preview;
    request.text = "Bonjour";
    request.language = "fr";
    request.provider = elevenlabs_speech_table(&client);
    request.provider.synthesize_timed = nullptr;
    controller.next_id++;
    request.id = controller.next_id;
    controller.busy = true;
    ASSERT_EQ(controller.requests->try_send(request), Channel_Result::Ok);
    Speech_Event event = wait_event();
    EXPECT_EQ(event.kind, Speech_Request_Kind::Voice_Preview);
    EXPECT_EQ(event.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(event.error.message, "Speech is unavailable");
    EXPECT_EQ(fake.requests.load(), 0);
    free_speech_event(&event);
}
