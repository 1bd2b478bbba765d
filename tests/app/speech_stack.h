// The headless speech stack the controller tests share: a real SQLite profile in a temporary folder, the
// ElevenLabs client on a curl transport aimed at a loopback fake, the speech router with ElevenLabs primary, an
// App and a started speech controller.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/speech_controller.h"
#include "loopback_elevenlabs.h"
#include "storage/repository.h"
#include "temp_dir.h"

struct Speech_Stack : ::testing::Test {
    Temp_Dir dir;
    Repository repository;
    Loopback_ElevenLabs elevenlabs;
    Fake_Http_Server& server = elevenlabs.server;
    Fake_ElevenLabs& fake = elevenlabs.fake;
    ElevenLabs_Client& client = elevenlabs.client;
    Provider_Router& router = elevenlabs.router;
    App app;
    Speech_Controller controller;

    void SetUp() override {
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        ASSERT_TRUE(elevenlabs.start("stack-key"));
        app.repository = &repository;
        app.speech = speech_router_table(&router);
        app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
        ASSERT_TRUE(speech_controller_init(&controller, &app));
    }

    void TearDown() override {
        fake.hold = false;
        speech_controller_destroy(&controller);
        elevenlabs.stop();
        repository_close(&repository);
    }

    // Polls like the frame loop until an event arrives (generous bound for loaded machines).
    Speech_Event wait_event(Speech_Controller* which = nullptr) {
        Speech_Controller* target = which ? which : &controller;
        Speech_Event event;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!speech_controller_poll(target, &event)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no speech event";
                return event;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return event;
    }

    void wait_until(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(condition());
    }

    int64_t count_rows(const char* sql) {
        int64_t value = -1;
        std::lock_guard lock(repository.lock);
        EXPECT_EQ(query_int64(&repository, sql, &value), "");
        return value;
    }
};

// A text of `count` sentences of about 1,000 code points each: one chunk per sentence.
inline std::string sentences(int count) {
    std::string text;
    for (int i = 0; i < count; i++) {
        text += "Sentence " + std::to_string(i);
        for (int w = 0; w < 140; w++) text += " word" + std::to_string(w % 10);
        text += ". ";
    }
    text.pop_back();
    return text;
}
