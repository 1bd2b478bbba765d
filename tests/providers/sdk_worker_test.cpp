// The speech-worker client with real processes: the product worker on espeak-ng, the worker's scripted build
// (slow syntheses to kill, cancel or outdate), and a small fake for replies no real worker gives. Every wait is
// bounded and generous: the machine may be loaded.
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <future>
#include <sys/wait.h>

#include "azure_speech_fakes.h"
#include "providers/sdk_worker/sdk_worker.h"
#include "temp_dir.h"

namespace {

// The build defines these three paths as macros. A test chooses its worker by passing one of them
// to make_client().
constexpr const char* real_worker = QUENLITH_SPEECH_WORKER_PATH;
constexpr const char* scripted_worker = QUENLITH_SCRIPTED_WORKER_PATH;
constexpr const char* fake_worker = QUENLITH_FAKE_SPEECH_WORKER_PATH;

// The count includes the descriptor that opendir() itself holds, because closedir() comes after
// the loop. That adds the same one to each call, so compare two results and don't read one as an
// absolute number.
int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count;
}

// Children of every thread of this process.
std::vector<pid_t> child_processes() {
    // The kernel lists children under the thread that started them, and speak_async() starts
    // workers from a thread of its own. Reading only the main thread's list would miss those. A
    // thread that ends between readdir() and the open just gives a stream that yields nothing.
    std::vector<pid_t> children;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/children");
        pid_t pid;
        while (file >> pid) children.push_back(pid);
    }
    closedir(dir);
    return children;
}

// With WNOHANG, waitpid() returns 0 for a child that still runs and the pid for one that has
// exited but was not collected. Only a child that was already waited for gives -1 with ECHILD, so
// true means the client has cleaned up after its worker. On an uncollected child this call does
// the collecting itself, so a second call would then return true.
bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Bundles the error with both outputs so that one std::future can carry a whole synthesis back
// from another thread.
struct Timed_Result {
    Provider_Error error;
    std::string wav;
    std::string alignment;
};

}  // namespace

// A client whose speech goes through a worker program; credentials are set, nothing else is reached.
struct Sdk_Worker_Fixture : ::testing::Test {
    // The table handed to the client points at this member, so the fixture keeps it alive until
    // TearDown() has destroyed the client.
    Fake_Transport transport;
    // TearDown() destroys whatever is here, so a test that destroys a client itself must replace
    // or null this pointer, or the same client would be destroyed twice.
    Azure_Client* client = nullptr;

    // Overwrites `client` without destroying the previous one; that is left to the caller. A
    // failed ASSERT in here leaves only this helper, and the calling test goes on. A `deadline_ms`
    // of 0 keeps the worker's own deadline.
    void make_client(const char* path, std::vector<std::string> arguments = {}, int32_t deadline_ms = 0) {
        client = azure_client_create(Azure_Config{}, transport.table());
        ASSERT_TRUE(azure_client_enable_sdk(client, path, arguments));
        // worker() reads the client's speech state, so this has to come after
        // azure_client_enable_sdk() has set the worker up.
        if (deadline_ms > 0) worker()->deadline_ms = deadline_ms;
        ASSERT_TRUE(azure_client_set_credentials(client, "", "", "speech-key", "westus"));
    }
    void TearDown() override { azure_client_destroy(client); }
    Sdk_Worker* worker() { return azure_speech_state(client)->worker; }

    // Blocks the calling thread until the synthesis has ended in a result or an error. Tests that
    // need to act while a worker is running use speak_async() instead.
    Timed_Result speak(std::string_view text, std::string_view voice = "en-US-AvaNeural",
                       std::string_view language = "en-US") {
        Timed_Result result;
        result.error = azure_synthesize_timed(client, text, language, voice, 0, &result.wav, &result.alignment);
        return result;
    }
    // The strings are taken by value because speak() only views them, and the lambda's copies live
    // as long as the task. std::launch::async matters: a deferred task would not start before
    // get(), so a test waiting for the worker process to appear would wait in vain.
    std::future<Timed_Result> speak_async(std::string text, std::string voice) {
        return std::async(std::launch::async, [this, text, voice] { return speak(text, voice); });
    }
};

TEST_F(Sdk_Worker_Fixture, The_Real_Worker_Speaks_A_Sentence_With_Timings) {
    make_client(real_worker);
    std::string text = "Hello there, this is a short sentence.";
    Timed_Result result = speak(text);
    ASSERT_TRUE(result.error.ok()) << result.error.message;
    double duration = 0;
    ASSERT_TRUE(parse_sdk_wav(result.wav, &duration));
    // The real voice decides the exact length, so the test sets only a lower bound and leaves it
    // to validate_speech_unit_alignment() to check the timings against the text and this duration.
    EXPECT_GT(duration, 0.5);
    Speech_Alignment alignment;
    ASSERT_TRUE(decode_speech_alignment(result.alignment, &alignment));
    EXPECT_TRUE(alignment.units);
    EXPECT_TRUE(validate_speech_unit_alignment(text, alignment, duration));
    // A worker process serves one synthesis, so none may be left, running or uncollected, once
    // speak() has returned.
    EXPECT_TRUE(child_processes().empty());
    // The table of the client is the Azure-via-worker one.
    Speech_Provider table = azure_speech_table(client);
    EXPECT_EQ(table.synthesize_timed, azure_synthesize_timed);
    EXPECT_STREQ(table.timing_format(table.data), "byok-azure-speech-sdk-units-v1");
}

TEST_F(Sdk_Worker_Fixture, The_Request_Line_Carries_Every_Field_In_Order) {
    Temp_Dir dir;
    std::string recorded = dir.file("request.txt");
    // In this mode the fake writes the request it received to the given file. The synthesis itself
    // still ends in an error, so the file is what shows whether the request was right.
    make_client(fake_worker, {"record", recorded});
    Timed_Result result = speak("Say \"hi\"\n", "en-US-AvaNeural");
    EXPECT_EQ(result.error.message, "Azure speech could not produce verified audio");
    std::ifstream file(recorded);
    // Reads the raw bytes to the end of the file. std::getline would drop the final newline, which
    // is part of what is checked.
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The quotes and the newline inside the text arrive escaped, so the request stays on one line
    // and the only real newline is the one that ends it.
    EXPECT_EQ(line, "{\"schema_version\":1,\"id\":1,\"key\":\"speech-key\",\"region\":\"westus\",\"endpoint\":\"\","
                    "\"text\":\"Say \\\"hi\\\"\\n\",\"locale\":\"en-US\",\"voice\":\"en-US-AvaNeural\","
                    "\"rate_percent\":0}\n");
    // Ids count up per worker.
    speak("Again");
    std::ifstream again(recorded);
    std::string second((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_NE(second.find("\"id\":2,"), std::string::npos);

    Azure_SDK_Request request;
    request.id = 3;
    request.key = "k\"ey";
    request.text = "\x01";
    std::string encoded;
    ASSERT_TRUE(encode_azure_sdk_request(request, &encoded));
    EXPECT_EQ(encoded, "{\"schema_version\":1,\"id\":3,\"key\":\"k\\\"ey\",\"region\":\"\",\"endpoint\":\"\","
                       "\"text\":\"\\u0001\",\"locale\":\"\",\"voice\":\"\",\"rate_percent\":0}");
    // The byte 0xFF cannot occur in UTF-8, so the encoder must refuse the request instead of
    // writing invalid JSON.
    request.text = "\xff";
    EXPECT_FALSE(encode_azure_sdk_request(request, &encoded));
}

TEST_F(Sdk_Worker_Fixture, A_Missing_Executable_Leaves_Nothing_Open) {
    make_client("/nonexistent/azure-speech/quenlith-azure-speech");
    // Taken after the client exists, so that descriptors opened by its set-up are not mistaken for
    // a leak of the failed start.
    int before = open_descriptors();
    Timed_Result result = speak("Hello");
    EXPECT_EQ(result.error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(result.error.message, "Azure speech is missing from this build. Reinstall Quenlith");
    EXPECT_EQ(open_descriptors(), before);
    // With no children at all, waitpid(-1) fails with ECHILD. A running child would give 0 and an
    // uncollected one its pid, so this also rules out a zombie left by the failed start.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // An empty path is missing too.
    azure_client_destroy(client);
    make_client("");
    EXPECT_EQ(speak("Hello").error.message, "Azure speech is missing from this build. Reinstall Quenlith");
}

TEST_F(Sdk_Worker_Fixture, A_Hang_Meets_The_Deadline) {
    // The fake gives no reply, so the 300 ms deadline is what ends the exchange and keeps the test
    // short.
    make_client(fake_worker, {"hang"}, 300);
    // Read before the synthesis, so that the later comparison shows the generation moved during
    // it.
    uint64_t generation = sdk_worker_generation(worker());
    Timed_Result result = speak("Hello");
    EXPECT_EQ(result.error.kind, Provider_Error_Kind::Network);
    EXPECT_EQ(result.error.message, "Azure speech timed out. Try again");
    EXPECT_GT(sdk_worker_generation(worker()), generation);  // the deadline's kill outdated the exchange
    EXPECT_TRUE(child_processes().empty());
}

TEST_F(Sdk_Worker_Fixture, A_Worker_That_Answers_And_Stays_Is_Ended) {
    // The reply is complete although the process stays, so its error (provider code 3, rate
    // limited) must reach the caller, not a time-out.
    make_client(fake_worker, {"reply-stay", R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":3,"schema_version":1})"});
    auto start = std::chrono::steady_clock::now();
    Timed_Result result = speak("Hello");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.error.kind, Provider_Error_Kind::Rate_Limited);
    EXPECT_TRUE(child_processes().empty());
    // The bound is loose for a loaded machine; it only has to tell ending the worker from waiting
    // for it to leave.
    EXPECT_LT(seconds, 30) << "the staying worker was killed, not waited out";
}

TEST_F(Sdk_Worker_Fixture, Reply_Table) {
    using K = Provider_Error_Kind;
    // The token {ID} is not JSON by itself; the fake puts the request's id in its place. That is
    // why the row with the fixed id 999 is refused as invalid metadata although its provider code
    // 1 would otherwise mean rejected credentials. The rows with empty `audio_base64` and bad
    // timings expect the timings error, so the alignment is judged before the audio. The unit
    // "Hel" fails because it does not cover the spoken text "Hello", and only the row with
    // matching timings gets as far as the audio "!!".
    struct Case {
        const char* reply;
        K kind;
        const char* message;
    } cases[] = {
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":1,"schema_version":1})", K::Authentication, "Azure rejected the speech credentials"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":2,"schema_version":1})", K::Invalid_Response, "Azure rejected the speech request"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":3,"schema_version":1})", K::Rate_Limited, "Azure speech is busy. Try again later"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":4,"schema_version":1})", K::Rate_Limited, "Azure blocked the speech request. Check the Speech resource's access and quota"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":5,"schema_version":1})", K::Network, "Azure speech could not connect or timed out. Try again"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":6,"schema_version":1})", K::Network, "Azure speech could not connect or timed out. Try again"},
        {R"({"error":"timeout","id":{ID},"ok":false,"schema_version":1})", K::Network, "Azure speech could not connect or timed out. Try again"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":7,"schema_version":1})", K::Network, "Azure Speech could not complete this request. Try again"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":8,"schema_version":1})", K::Network, "Azure Speech could not complete this request. Try again"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":0,"schema_version":1})", K::Invalid_Response, "Azure speech could not produce verified audio"},
        {R"({"error":"provider_error","id":{ID},"ok":false,"provider_code":9,"schema_version":1})", K::Invalid_Response, "Azure speech could not produce verified audio"},
        {R"({"error":"timing_verification_failed","id":{ID},"ok":false,"schema_version":1,"timing_error":"unsupported_offsets"})", K::Invalid_Response, "Azure speech word positions could not be matched to the source text"},
        {R"({"error":"timing_verification_failed","id":{ID},"ok":false,"schema_version":1,"timing_error":"ambiguous_offsets"})", K::Invalid_Response, "Azure speech word positions could not be matched to the source text"},
        {R"({"error":"timing_verification_failed","id":{ID},"ok":false,"schema_version":1,"timing_error":"missing_timings"})", K::Invalid_Response, "Azure speech word timings could not be verified"},
        {R"({"error":"invalid_response_or_request","id":{ID},"ok":false,"schema_version":1})", K::Invalid_Response, "Azure speech could not produce verified audio"},
        {R"({"error":"provider_error","id":999,"ok":false,"provider_code":1,"schema_version":1})", K::Invalid_Response, "Azure speech returned invalid metadata"},
        {R"({"id":{ID},"ok":false,"schema_version":2})", K::Invalid_Response, "Azure speech returned invalid metadata"},
        {R"({"id":"{ID}","ok":false,"schema_version":1})", K::Invalid_Response, "Azure speech returned invalid metadata"},
        {R"(not json)", K::Invalid_Response, "Azure speech returned invalid metadata"},
        {R"({"alignment_json":"{}","audio_base64":"","id":{ID},"ok":true,"schema_version":1})", K::Invalid_Response, "Azure speech returned invalid timings"},
        {R"({"alignment_json":"{\"characters\":[\"H\"],\"character_start_times_seconds\":[0],\"character_end_times_seconds\":[0.1]}","audio_base64":"","id":{ID},"ok":true,"schema_version":1})", K::Invalid_Response, "Azure speech returned invalid timings"},
        {R"({"alignment_json":"{\"format\":\"quenlith-speech-units-v1\",\"units\":[\"Hel\"],\"unit_start_times_seconds\":[0],\"unit_end_times_seconds\":[0.1]}","audio_base64":"","id":{ID},"ok":true,"schema_version":1})", K::Invalid_Response, "Azure speech returned invalid timings"},
        {R"({"alignment_json":"{\"format\":\"quenlith-speech-units-v1\",\"units\":[\"Hello\"],\"unit_start_times_seconds\":[0],\"unit_end_times_seconds\":[0.1]}","audio_base64":"!!","id":{ID},"ok":true,"schema_version":1})", K::Invalid_Response, "Azure speech returned invalid audio"},
        {"", K::Invalid_Response, "Azure speech returned invalid metadata"},
    };
    // Each row gets a client and worker of its own, so no row depends on what an earlier reply
    // left behind.
    for (const Case& c : cases) {
        make_client(fake_worker, {"reply", c.reply});
        Timed_Result result = speak("Hello");
        EXPECT_EQ(result.error.kind, c.kind) << c.reply;
        EXPECT_EQ(result.error.message, c.message) << c.reply;
        // No row is a success, so no audio may come back with the error, not even from replies
        // that say "ok":true.
        EXPECT_TRUE(result.wav.empty());
        azure_client_destroy(client);
        // TearDown() also runs after the last row and would destroy this client a second time.
        client = nullptr;
    }
}

// The limit on the base64 text is looser than the one on the WAV. 29,360,128 characters decode to
// at most 22,020,096 bytes, while parse_sdk_wav() takes no more than 20,971,520, so text at the
// limit passes the first check and can still fail the second.
TEST_F(Sdk_Worker_Fixture, Audio_Size_And_Wav_Checks) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;  // "" for success
    } cases[] = {
        {{"wav", "ok"}, ""},
        {{"wav", "riff-short-2"}, "Azure speech returned invalid audio"},
        {{"wav", "block-align-4"}, "Azure speech returned invalid audio"},
        // The size limit passes 29,360,128 characters (the audio then fails as audio), not one more.
        {{"base64", "29360128"}, "Azure speech returned invalid audio"},
        {{"base64", "29360129"}, "Azure speech returned too much audio"},
    };
    for (const Case& c : cases) {
        make_client(fake_worker, c.arguments);
        Timed_Result result = speak("Hello");
        EXPECT_EQ(result.error.message, c.message) << c.arguments[1];
        // An empty message marks the success row, the only one whose audio and timings are
        // examined.
        if (!*c.message) {
            double duration = 0;
            EXPECT_TRUE(parse_sdk_wav(result.wav, &duration));
            EXPECT_DOUBLE_EQ(duration, 0.5);
            // The string is compared byte for byte, so key order and number format count too. The
            // single unit spans the whole half second of audio.
            EXPECT_EQ(result.alignment, R"({"format":"quenlith-speech-units-v1","unit_end_times_seconds":[0.5],"unit_start_times_seconds":[0.0],"units":["Hello"]})");
        }
        azure_client_destroy(client);
        client = nullptr;
    }
}

// Starts from one good file and breaks one property at a time. Its 4,800 data bytes last 0.1 s,
// that is 48,000 bytes a second, or 24,000 mono samples of two bytes.
TEST(Sdk_Wav, Parse_Table) {
    std::string good = fake_speech_wav();
    double duration = 0;
    ASSERT_TRUE(parse_sdk_wav(good, &duration));
    EXPECT_DOUBLE_EQ(duration, 0.1);
    // WAV stores numbers with the lowest byte first: 22050 is 0x5622 and becomes 22 56 00 00.
    auto u32 = [](uint32_t value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; i++) bytes[i] = char((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    // Overwrites bytes in a copy, so `good` stays intact and the length does not change. Calls can
    // be nested when two fields must change together.
    auto changed = [&](std::string wav, size_t at, std::string bytes) { return wav.replace(at, bytes.size(), bytes); };
    // An odd-sized chunk before the data, with its pad byte, is walked over.
    std::string with_list = good.substr(0, 36) + "LIST" + u32(3) + std::string("abc\0", 4) + good.substr(36);
    // The size at offset 4 counts everything after the first 8 bytes. The inserted chunk adds 12
    // bytes (4 name, 4 size, 3 content, 1 pad), and without this update the file would be refused
    // for its size, whatever the chunk walk does.
    with_list = changed(with_list, 4, u32(uint32_t(with_list.size() - 8)));
    EXPECT_TRUE(parse_sdk_wav(with_list, &duration));
    // The empty chunk brings the file to 36 + 8 = 44 bytes with a correct RIFF size, so it is
    // refused for the absent data chunk and not for being too short.
    std::string no_data = good.substr(0, 36) + "junk" + u32(0);
    no_data = changed(no_data, 4, u32(uint32_t(no_data.size() - 8)));
    // The offsets are those of the plain 44-byte header: 20 format, 22 channels, 24 sample rate,
    // 32 block align, 34 bits per sample, 40 data size. The odd-data row also corrects the RIFF
    // size, so that the odd length of 4,801 is its only fault. The last row adds one two-byte
    // sample to the largest file allowed.
    struct Case {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"too short", good.substr(0, 43)},
        {"RIFF", changed(good, 0, "RIFX")},
        {"WAVE", changed(good, 8, "WAVX")},
        {"RIFF size 2 short", changed(good, 4, u32(uint32_t(good.size() - 8 - 2)))},
        {"format 3", changed(good, 20, std::string("\x03\0", 2))},
        {"stereo", changed(good, 22, std::string("\x02\0", 2))},
        {"22050 Hz", changed(good, 24, u32(22050))},
        {"block align 4", changed(good, 32, std::string("\x04\0", 2))},
        {"8 bits", changed(good, 34, std::string("\x08\0", 2))},
        {"odd data", changed(changed(good + "x", 40, u32(4801)), 4, u32(uint32_t(good.size() + 1 - 8)))},
        {"data larger than the file", changed(good, 40, u32(65535))},
        {"no data", no_data},
        {"over 20 MiB", fake_speech_wav(20971520 - 44 + 2)},
    };
    for (const Case& c : refused) EXPECT_FALSE(parse_sdk_wav(c.bytes, &duration)) << c.name;
    // The header's 44 bytes count towards the limit, so this file is exactly 20,971,520 bytes long
    // and still passes.
    EXPECT_TRUE(parse_sdk_wav(fake_speech_wav(20971520 - 44), &duration));
}

// ---------------------------------------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------------------------------------

TEST_F(Sdk_Worker_Fixture, A_Worker_Killed_From_Outside_Ends_Its_Synthesis_And_The_Next_One_Works) {
    make_client(scripted_worker);
    auto running = speak_async("Hello there", "scripted:slow:60");
    pid_t pid = 0;
    // The assignment inside the condition keeps the pid that ended the wait. Asking again
    // afterwards could give a different answer, and the signal below needs this one.
    wait_for([&] { return (pid = sdk_worker_running_process(worker())) != 0; });
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    Timed_Result result = running.get();
    // Nobody cancelled and the settings are unchanged, so a worker that dies by itself is reported
    // as an incomplete response, unlike the Cancelled of the next tests.
    EXPECT_EQ(result.error.kind, Provider_Error_Kind::Invalid_Response);
    EXPECT_EQ(result.error.message, "Azure speech worker did not return a complete response");
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(child_processes().empty());
    // The same client is used again: losing one process must not leave it unusable, as the next
    // synthesis starts a new one.
    result = speak("Hello there", "scripted");
    EXPECT_TRUE(result.error.ok()) << result.error.message;
}

TEST_F(Sdk_Worker_Fixture, A_Cancel_From_Another_Thread_Ends_The_Synthesis) {
    make_client(scripted_worker);
    auto running = speak_async("Hello there", "scripted:slow:60");
    pid_t pid = 0;
    wait_for([&] { return (pid = sdk_worker_running_process(worker())) != 0; });
    // Called on the test's thread while the other thread is still inside the synthesis, so the
    // cancel has to work across threads.
    azure_client_cancel(client);
    Timed_Result result = running.get();
    EXPECT_EQ(result.error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(result.error.message, "Azure speech settings changed or playback was stopped");
    // The synthesis has returned by now, so the process must have been collected before the error
    // was handed back, not some time later.
    EXPECT_TRUE(reaped(pid));
    // Binding again takes the new generation and clears the cancel.
    result = speak("Hello there", "scripted");
    EXPECT_TRUE(result.error.ok()) << result.error.message;
}

TEST_F(Sdk_Worker_Fixture, A_Key_Change_Mid_Synthesis_Cancels_And_Ends_The_Process) {
    make_client(scripted_worker);
    Speech_Provider bound;
    ASSERT_TRUE(azure_bind_current(client, &bound));
    EXPECT_STREQ(bound.timing_format(bound.data), "byok-azure-speech-sdk-units-v1");
    // The lambda uses `bound` by reference, so the binding must not be released before
    // running.get() has returned.
    auto running = std::async(std::launch::async, [&] {
        Timed_Result result;
        result.error = bound.synthesize_timed(bound.data, "Hello there", "en-US", "scripted:slow:60", 0, &result.wav,
                                              &result.alignment);
        return result;
    });
    pid_t pid = 0;
    wait_for([&] { return (pid = sdk_worker_running_process(worker())) != 0; });
    // There is no cancel call here: changing the credentials must by itself end a synthesis that
    // was started with the old key.
    azure_client_set_credentials(client, "", "", "new-key", "westus");
    Timed_Result result = running.get();
    EXPECT_EQ(result.error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(result.error.message, "Azure speech settings changed or playback was stopped");
    EXPECT_TRUE(reaped(pid));
    // The binding is stale for good and says so in its identity.
    EXPECT_STREQ(bound.timing_format(bound.data), "azure-speech-settings-changed");
    // A stale binding must refuse instead of quietly going on with the new key. The catalog slot
    // answers with a shorter message than the voices slot.
    std::vector<Speech_Voice> voices;
    EXPECT_EQ(bound.voices(bound.data, "en-US", &voices).message, "Azure speech settings changed or playback was stopped");
    std::vector<Catalog_Voice> catalog;
    EXPECT_EQ(bound.voice_catalog(bound.data, false, &catalog).message, "Azure speech settings changed");
    speech_provider_release(&bound);
}

TEST_F(Sdk_Worker_Fixture, Cancelling_An_Isolated_Binding_Leaves_The_Shared_Worker_Running) {
    make_client(scripted_worker);
    // Gets a shorter script than the isolated synthesis below, because this one has to finish by
    // itself while the other must still be running when it is cancelled.
    auto shared = speak_async("Hello there", "scripted:slow:6");
    // The shared worker must be up before the isolated one starts; then a count of two children
    // below means that both are running.
    wait_for([&] { return sdk_worker_running_process(worker()) != 0; });
    Speech_Provider isolated;
    ASSERT_TRUE(azure_bind_isolated(client, &isolated));
    // The binding has a cancel target of its own. If it were the client, cancelling the binding
    // would also stop the shared worker.
    ASSERT_EQ(isolated.cancel_data != nullptr && isolated.cancel_data != client, true);
    auto own = std::async(std::launch::async, [&] {
        Timed_Result result;
        result.error = isolated.synthesize_timed(isolated.data, "Hello there", "en-US", "scripted:slow:60", 0,
                                                 &result.wav, &result.alignment);
        return result;
    });
    wait_for([&] { return child_processes().size() == 2; });
    speech_provider_cancel(isolated);
    Timed_Result result = own.get();
    EXPECT_EQ(result.error.kind, Provider_Error_Kind::Cancelled);
    EXPECT_EQ(result.error.message, "Azure speech settings changed or playback was stopped");
    // Success here is the point of the test: the shared synthesis ran to its end although the
    // other one was cancelled beside it.
    result = shared.get();
    EXPECT_TRUE(result.error.ok()) << result.error.message;
    speech_provider_release(&isolated);
    EXPECT_TRUE(child_processes().empty());
}

TEST_F(Sdk_Worker_Fixture, Without_A_Worker_The_Timed_Slot_Refuses_And_The_Table_Is_Rest) {
    // Bypasses make_client(), which would enable the worker. With no worker the table leaves the
    // timed and binding slots null, so callers have to test those before use.
    client = azure_client_create(Azure_Config{}, transport.table());
    std::string wav, alignment;
    Provider_Error error = azure_synthesize_timed(client, "Hi", "en-US", "v", 0, &wav, &alignment);
    EXPECT_EQ(error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(error.message, "Azure speech worker is not configured");
    Speech_Provider table = azure_speech_table(client);
    EXPECT_EQ(table.synthesize, azure_rest_synthesize);
    EXPECT_EQ(table.synthesize_timed, nullptr);
    EXPECT_EQ(table.timing_format, nullptr);
    EXPECT_EQ(table.bind_current, nullptr);
    Speech_Provider bound;
    EXPECT_FALSE(bind_azure_sdk(client, false, &bound));
}
