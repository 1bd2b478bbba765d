// The worker's synthesis and failure paths, driven through the scripted synthesizer layer in a real process.
#include <gtest/gtest.h>

#include "worker_checks.h"
#include "worker_process.h"

namespace {

// The voice name tells the scripted layer how to behave, with parameters after colons. The last
// two fields also say whether their key may appear at all: an empty timing error or a code of -1
// means the response must not contain it.
struct Scripted_Case {
    std::string voice;
    std::string text;
    int exit_code;
    std::string error;          // "" for success
    std::string timing_error;   // with "timing_verification_failed"
    int provider_code = -1;     // with "provider_error"
};

}  // namespace

TEST(ScriptedWorker, OutcomeTable) {
    // The two audio sizes sit on either side of the 20 MiB limit (20 * 1024 * 1024 = 20971520).
    // The German text mixes two-, three- and four-byte characters, so byte, UTF-16 and default
    // offsets would drift apart if the worker mixed them up; the last text needs XML escaping.
    const Scripted_Case cases[] = {
        {"scripted", "Hello there, world.", 0, ""},
        {"scripted:cancel:7", "Hello", 1, "provider_error", "", 7},
        {"scripted:cancel:2", "Hello", 1, "provider_error", "", 2},
        {"scripted:hang:1", "Hello", 1, "timeout"},
        {"scripted:no-completed", "Hello", 1, "timing_verification_failed", "incomplete_callbacks"},
        {"scripted:two-ids", "Hello there", 1, "timing_verification_failed", "incomplete_callbacks"},
        {"scripted:no-events", "Hello", 1, "timing_verification_failed", "incomplete_callbacks"},
        {"scripted:sentence-only", "Hello", 1, "timing_verification_failed", "missing_timings"},
        {"scripted:audio-bytes:20971520", "Hello", 0, ""},
        {"scripted:audio-bytes:20971521", "Hello", 1, "invalid_response_or_request"},
        {"scripted:odd-data", "Hello", 1, "invalid_response_or_request"},
        {"scripted:byte-rate:44100", "Hello", 1, "invalid_response_or_request"},
        {"scripted:error", "Hello", 1, "invalid_response_or_request"},
        {"scripted:offsets:bytes", "Grüße aus Wien — 😀 schön…", 0, ""},
        {"scripted:offsets:utf16", "Grüße aus Wien — 😀 schön…", 0, ""},
        {"scripted", "Grüße aus Wien — 😀 schön…", 0, ""},
        {"scripted", "Tom & \"Jerry\" <3", 0, ""},
    };
    for (const Scripted_Case& c : cases) {
        SCOPED_TRACE(c.voice + " / " + c.text);
        Worker_Run run = run_worker(scripted_worker_path(), request_line(speech_request(c.text, "en-US", c.voice)));
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.err, "");
        if (c.error.empty()) {
            nlohmann::json response = check_success_line(run.out);
            // The alignment is JSON inside a JSON string, so it is parsed a second time. With
            // exceptions turned off, bad text gives a discarded value that is not an object, and
            // the next line reports it.
            nlohmann::json alignment = nlohmann::json::parse(response.value("alignment_json", ""), nullptr, false);
            // A failure here leaves the whole test function, so the remaining cases do not run.
            ASSERT_TRUE(alignment.is_object());
            std::string joined;
            // The units put back together must give the request text byte for byte, with nothing
            // lost, doubled or left escaped.
            for (const auto& unit : alignment["units"]) joined += unit.get<std::string>();
            EXPECT_EQ(joined, c.text);
            continue;
        }
        nlohmann::json response = check_failure_line(run.out);
        EXPECT_EQ(response.value("error", ""), c.error);
        EXPECT_EQ(response.value("id", 0), 42);
        // Compares presence in both directions: a missing key fails, and so does one that does not
        // belong to this error.
        EXPECT_EQ(response.contains("timing_error"), !c.timing_error.empty());
        if (!c.timing_error.empty()) {
            EXPECT_EQ(response.value("timing_error", ""), c.timing_error);
        }
        EXPECT_EQ(response.contains("provider_code"), c.provider_code >= 0);
        if (c.provider_code >= 0) {
            EXPECT_EQ(response.value("provider_code", -1), c.provider_code);
        }
    }
}

TEST(ScriptedWorker, ProviderErrorKeysComeInByteOrder) {
    Worker_Run run = run_worker(scripted_worker_path(), request_line(speech_request("Hi", "en-US", "scripted:cancel:4")));
    // The raw line is compared because parsing would lose the key order. The keys ascend by byte
    // value, so provider_code comes before schema_version, while timing_error below comes after
    // it.
    EXPECT_EQ(run.out, "{\"error\":\"provider_error\",\"id\":42,\"ok\":false,\"provider_code\":4,\"schema_version\":1}\n");
    run = run_worker(scripted_worker_path(), request_line(speech_request("Hi", "en-US", "scripted:sentence-only")));
    EXPECT_EQ(run.out, "{\"error\":\"timing_verification_failed\",\"id\":42,\"ok\":false,\"schema_version\":1,"
                       "\"timing_error\":\"missing_timings\"}\n");
}

TEST(ScriptedWorker, MissingCompletionIsWaitedForThreeSeconds) {
    Worker_Run run = run_worker(scripted_worker_path(), request_line(speech_request("Hi", "en-US", "scripted:no-completed")));
    EXPECT_EQ(run.exit_code, 1);
    // Only a lower bound, a little under three seconds to allow for clock differences; a busy
    // machine can make the run longer.
    EXPECT_GE(run.seconds, 2.9);
}

TEST(ScriptedWorker, ClosedInputDuringSynthesisEndsWithCode125AndNoOutput) {
    Worker_Run run = run_worker(scripted_worker_path(), request_line(speech_request("Hi", "en-US", "scripted:slow:60")),
                                Stdin_After_Request::close);
    // A code of its own, apart from the 1 of a reported failure, because here no response line is
    // written.
    EXPECT_EQ(run.exit_code, 125);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Half of the 60 asked for in the voice name, so a worker that finished the synthesis first
    // would fail.
    EXPECT_LT(run.seconds, 30) << "stopped, not waited out";
    // The same synthesis with the pipe kept open answers.
    run = run_worker(scripted_worker_path(), request_line(speech_request("Hi", "en-US", "scripted:slow:1")));
    EXPECT_EQ(run.exit_code, 0);
}

TEST(ScriptedWorker, LargestAudioComesBackWhole) {
    Worker_Run run = run_worker(scripted_worker_path(),
                                request_line(speech_request("Hello", "en-US", "scripted:audio-bytes:20971520")));
    // Stops before the success checks, which would only bury the real cause if the worker had
    // failed.
    ASSERT_EQ(run.exit_code, 0);
    nlohmann::json response = check_success_line(run.out);
    // Base64 turns the 20971520 bytes into 27962028 characters, far more than a pipe holds, so
    // this also covers writing and reading the response in many pieces.
    std::vector<uint8_t> wav = base64_decode(response.value("audio_base64", ""));
    EXPECT_EQ(wav.size(), 20971520u);
}
