// The OCR worker client against a scripted fake worker: every message of the client with its kind, what
// happens to the process afterwards, and how the next request behaves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string_view>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "domain/base/thread.h"
#include "ocr/ocr_engine.h"
#include "platform/paths.h"

namespace {

const std::string fake_worker = QUENLITH_TEST_FAKE_OCR_WORKER;

// Builds a tightly packed frame of 4 bytes per pixel with a pattern that repeats only after 256
// bytes, so lost or shifted data changes what the worker sees. Of `origin` only x and y count; the
// region takes its size from the frame.
Capture_Frame pattern_frame(int32_t width, int32_t height, Rect origin = Rect{100, 200, 0, 0}) {
    Capture_Frame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4;
    frame.pixels.resize(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = uint8_t(i * 7 + 3);
    frame.region = Rect{origin.x, origin.y, width, height};
    return frame;
}

// The fake reports its own sum as decimal text for comparison. A sum does not depend on the order
// of the bytes, so the success test reads the reply's separate "order" field as well.
uint32_t byte_sum(const Capture_Frame& frame) {
    uint32_t sum = 0;
    for (uint8_t byte : frame.pixels) sum += byte;
    return sum;
}

// The value after "key=" in the fake's reply text.
std::string field(const std::string& text, const std::string& key) {
    // The added space lets the first key match in the same way as later ones, and keeps "id=" from
    // matching inside "pid=".
    std::string spaced = " " + text;
    size_t at = spaced.find(" " + key + "=");
    // A missing key and a key with an empty value both give an empty string.
    if (at == std::string::npos) return {};
    // Skips the space, the key and the "=". For " pid=7 id=1" and key "id" the match is at 6, and
    // 6 + 2 + 2 = 10 is the position of the "1".
    at += key.size() + 2;
    size_t end = spaced.find(' ', at);
    return spaced.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Asks the kernel rather than the client's own flags. A killed child keeps its /proc entry until
// it is reaped, so a zombie (state Z) counts as gone, as do an empty pid and a stat file that
// cannot be read.
bool process_exists(const std::string& pid) {
    if (pid.empty()) return false;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (content.empty()) return false;
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // its end. The state letter follows one space later: in "12 (a) b) S" that ")" is at 8 and the
    // state at 10.
    size_t close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] != 'Z';
}

// Gives each test one client record and one state folder. The fake keeps its counters as files in
// that folder, so they outlive a single worker process, and tests can tell a restart from a
// process that was kept. A test must set the path and arguments, by script() or by hand, before
// the first call that starts the worker.
class Ocr_Client : public ::testing::Test {
protected:
    Temp_Dir state;
    Native_Ocr_Worker worker;
    std::vector<std::string> languages = {"en", "ja"};

    // Both lists hold comma-separated entries, used in turn by successive starts or requests; past
    // the end of a list the fake behaves normally. With requests "ok,hang" the first request is
    // answered and the second hangs.
    void script(const std::string& starts, const std::string& requests) {
        worker.executable_path = fake_worker;
        worker.arguments = {state.path(), "--start=" + starts, "--request=" + requests};
    }

    int counter(const std::string& name) {
        std::ifstream in(state.file(name));
        // Stays 0 while the file does not exist, so a test may poll a counter before the fake has
        // written it.
        int count = 0;
        in >> count;
        return count;
    }
    int started_processes() { return counter("starts"); }

    Provider_Error recognize(Document& document, const Capture_Frame& frame) {
        return native_ocr_worker_recognize(&worker, frame, languages, 41, document);
    }

    // Recognizes a small frame and expects success; returns the fake's reply text.
    std::string recognize_ok() {
        Document document;
        Provider_Error error = recognize(document, pattern_frame(8, 4));
        // Not an ASSERT, because gtest's fatal checks need a function returning void. The test for
        // empty lines below therefore keeps a failed recognition from indexing into nothing.
        EXPECT_TRUE(error.ok()) << error.message;
        if (document.lines.empty()) return {};
        return document.lines[0].text;
    }

    // Ends the worker and starts the next table row from a fresh record (the record holds locks, so it is
    // rebuilt in place rather than assigned).
    void renew_worker() {
        native_ocr_worker_destroy(&worker);
        worker.~Native_Ocr_Worker();
        // The new record occupies the same storage, so &worker stays valid. It brings back the
        // default time-outs, request counter and deadline-thread function, and nothing set for one
        // table row reaches the next.
        new (&worker) Native_Ocr_Worker();
    }

    // gtest runs this after a failed ASSERT too, so a fake that still hangs does not outlive its
    // test.
    void TearDown() override { native_ocr_worker_destroy(&worker); }
};

// Compares the kind and the whole message, and requires `extra` to be 0 for every failure provoked
// here. When the kind differs, the output names the received kind and its message.
void expect_error(const Provider_Error& error, Provider_Error_Kind kind, const std::string& message) {
    EXPECT_EQ(error.kind, kind) << provider_error_kind_name(error.kind) << ": " << error.message;
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.extra, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Success
// ---------------------------------------------------------------------------------------------------------------

TEST_F(Ocr_Client, recognizes_a_frame_and_keeps_the_process_for_the_next_request) {
    script("chatty", "");
    Capture_Frame frame = pattern_frame(64, 16);
    Document document;
    Provider_Error error = native_ocr_worker_recognize(&worker, frame, languages, 41, document);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(document.lines.size(), 1u);
    // A reference into `document`, still needed after the second request; that request fills a
    // Document of its own, so this text stays valid.
    const std::string& text = document.lines[0].text;
    EXPECT_EQ(field(text, "size"), "64x16");
    EXPECT_EQ(field(text, "sum"), std::to_string(byte_sum(frame)));  // every frame byte arrived, in order
    EXPECT_EQ(field(text, "order"), "ok");
    EXPECT_EQ(field(text, "languages"), "en|ja");
    // The request id on the pipe starts at 1 and is the client's own count; it is independent of
    // the caller's document id, 41 here.
    EXPECT_EQ(field(text, "id"), "1");
    EXPECT_EQ(document.id, 41);
    EXPECT_EQ(document.input_source, Input_Source::OCR);
    EXPECT_EQ(document.text, text);
    EXPECT_FLOAT_EQ(document.lines[0].score, 0.75f);
    // The worker's box moved by the region's origin (100, 200).
    EXPECT_EQ(document.lines[0].quad.points[0], (Quad_Point{110, 220}));
    // The opposite corner: the worker's (210, 40) plus the origin (100, 200).
    EXPECT_EQ(document.lines[0].quad.points[2], (Quad_Point{310, 240}));
    EXPECT_FALSE(document.units.empty());
    // The total comes from the reply and is not added up by the client: detection and recognition
    // alone would give 1.25 + 2.5 = 3.75.
    EXPECT_DOUBLE_EQ(document.metrics.total_ms, 4.0);
    EXPECT_DOUBLE_EQ(document.metrics.detection_ms, 1.25);
    EXPECT_DOUBLE_EQ(document.metrics.recognition_ms, 2.5);
    EXPECT_EQ(document.metrics.detected_boxes, 1);
    EXPECT_EQ(document.metrics.recognized_count, 1);
    EXPECT_GT(document.ocr_startup_ms, 0.0);
    EXPECT_GE(document.ocr_ipc_ms, 0.0);

    Document second;
    // An empty language list is a valid request and must arrive as an empty list.
    ASSERT_TRUE(native_ocr_worker_recognize(&worker, frame, {}, 42, second).ok());
    EXPECT_EQ(field(second.lines[0].text, "pid"), field(text, "pid"));
    EXPECT_EQ(field(second.lines[0].text, "id"), "2");
    EXPECT_EQ(field(second.lines[0].text, "languages"), "");
    EXPECT_EQ(second.ocr_startup_ms, 0.0);  // already running
    EXPECT_EQ(started_processes(), 1);
}

TEST_F(Ocr_Client, prepare_starts_the_worker_once) {
    script("", "");
    ASSERT_TRUE(native_ocr_worker_prepare(&worker).ok());
    EXPECT_TRUE(worker.alive);
    EXPECT_GT(worker.startup_ms, 0.0);
    // The second call finds the process alive and sets the start-up time to 0, so the field tells
    // what the latest call paid and not what the start once took.
    ASSERT_TRUE(native_ocr_worker_prepare(&worker).ok());
    EXPECT_EQ(worker.startup_ms, 0.0);  // already running
    recognize_ok();
    EXPECT_EQ(started_processes(), 1);
}

TEST_F(Ocr_Client, engine_table_reaches_the_worker) {
    script("", "");
    Ocr_Engine engine = native_ocr_engine(&worker);
    // All four pointers are checked first, because the calls below go straight through the table.
    ASSERT_TRUE(engine.prepare && engine.recognize && engine.cancel && engine.shutdown);
    EXPECT_EQ(engine.data, &worker);
    ASSERT_TRUE(engine.prepare(engine.data).ok());
    Document document;
    ASSERT_TRUE(engine.recognize(engine.data, pattern_frame(4, 4), languages, 7, document).ok());
    EXPECT_EQ(document.id, 7);
    engine.shutdown(engine.data);
    // Shutdown is final: a later prepare is refused and starts no new process. After a cancel, in
    // contrast, the next request may start one.
    expect_error(engine.prepare(engine.data), Provider_Error_Kind::Cancelled, "OCR worker is shutting down");
}

// ---------------------------------------------------------------------------------------------------------------
// Refusals before any process
// ---------------------------------------------------------------------------------------------------------------

TEST_F(Ocr_Client, refusals_that_leave_the_process_untouched) {
    Document document;
    // A null record has to come back as an ordinary error, from both entry points.
    expect_error(native_ocr_worker_prepare(nullptr), Provider_Error_Kind::Configuration, "OCR worker is not configured");
    expect_error(native_ocr_worker_recognize(nullptr, pattern_frame(4, 4), languages, 1, document),
                 Provider_Error_Kind::Configuration, "OCR worker is not configured");

    script("", "");
    struct Case {
        const char* name;
        Capture_Frame frame;
        const char* message;
    };
    // The buffer fits the padded stride (20 x 4 = 80 bytes), so the only thing wrong is that the
    // stride is not 4 x 4 = 16.
    Capture_Frame padded = pattern_frame(4, 4);
    padded.stride = 20;
    padded.pixels.resize(80);
    Capture_Frame short_pixels = pattern_frame(4, 4);
    short_pixels.pixels.pop_back();
    Capture_Frame long_pixels = pattern_frame(4, 4);
    long_pixels.pixels.push_back(0);
    Capture_Frame empty;
    Capture_Frame zero_height = pattern_frame(4, 4);
    zero_height.height = 0;
    const char* packed = "OCR expected a tightly packed BGRA frame";
    const char* limits = "OCR frame is larger than the OCR worker accepts";
    // The last two frames are correctly packed and exceed the largest side, 32768, by one, so only
    // the size check can refuse them.
    std::vector<Case> cases = {
        {"stride larger than width x 4", padded, packed},
        {"one byte short", short_pixels, packed},
        {"one byte over", long_pixels, packed},
        {"empty frame", empty, packed},
        {"zero height", zero_height, packed},
        {"too wide", pattern_frame(32769, 1), limits},
        {"too tall", pattern_frame(1, 32769), limits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(native_ocr_worker_recognize(&worker, c.frame, languages, 1, document),
                     Provider_Error_Kind::Configuration, c.message);
    }
    // Checked after the whole table, which shares one record: none of the refusals may have
    // started a process. The accepted frame below is the first to do so.
    EXPECT_EQ(started_processes(), 0);
    EXPECT_FALSE(worker.running);

    // The largest side the worker accepts goes through.
    Document wide;
    ASSERT_TRUE(native_ocr_worker_recognize(&worker, pattern_frame(32768, 1), languages, 1, wide).ok());
    EXPECT_EQ(field(wide.lines[0].text, "size"), "32768x1");
}

TEST_F(Ocr_Client, missing_or_unusable_executable) {
    Document document;
    // An empty path means that no worker was located, which has its own message; a path that is
    // set but cannot be executed is reported as a failed start.
    worker.executable_path.clear();
    expect_error(recognize(document, pattern_frame(4, 4)), Provider_Error_Kind::Configuration,
                 "Native OCR worker executable was not found; run the OCR installer");
    expect_error(native_ocr_worker_prepare(&worker), Provider_Error_Kind::Configuration,
                 "Native OCR worker executable was not found; run the OCR installer");

    // Plain text cannot be executed, and the second path does not exist. Both must be reported as
    // a configuration error by the start itself and not show up later as a start-up time-out.
    write_file_bytes(state.file("not-a-program"), "text");
    worker.executable_path = state.file("not-a-program");
    expect_error(recognize(document, pattern_frame(4, 4)), Provider_Error_Kind::Configuration,
                 "Could not start the native OCR worker; run the OCR dependency setup");
    worker.executable_path = state.file("missing");
    expect_error(recognize(document, pattern_frame(4, 4)), Provider_Error_Kind::Configuration,
                 "Could not start the native OCR worker; run the OCR dependency setup");
    EXPECT_FALSE(worker.running);
}

// ---------------------------------------------------------------------------------------------------------------
// Start-up failures
// ---------------------------------------------------------------------------------------------------------------

TEST_F(Ocr_Client, startup_failures_stop_the_process_and_the_next_request_starts_a_new_one) {
    struct Case {
        const char* start;
        Provider_Error_Kind kind;
        const char* message;
    };
    // The kind depends on how the start failed: a process that ends is Internal, a passed deadline
    // is Network, and a first line that cannot be used is Invalid_Response. "late:5000" would
    // become ready, but only after its 300 ms deadline, so it ends like "hang".
    Case cases[] = {
        {"none", Provider_Error_Kind::Internal, "Native OCR worker stopped during model initialization"},
        {"hang", Provider_Error_Kind::Network, "Native OCR model initialization timed out"},
        {"late:5000", Provider_Error_Kind::Network, "Native OCR model initialization timed out"},
        {"bad-json", Provider_Error_Kind::Invalid_Response, "Native OCR worker returned an invalid startup response"},
        {"not-ready", Provider_Error_Kind::Invalid_Response, "Native OCR worker returned an invalid startup response"},
        {"bad-shape", Provider_Error_Kind::Invalid_Response, "Native OCR worker returned an invalid startup response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // A fresh folder per row starts the fake's counter at 0, so the 2 expected below is the
        // failed start plus the retry.
        Temp_Dir case_state;
        worker.executable_path = fake_worker;
        worker.arguments = {case_state.path(), std::string("--start=") + c.start};
        // Only the cases whose answer is the deadline run against a short one; the others give their own answer
        // however slowly a loaded machine starts the process.
        bool deadline_case = std::string_view(c.message).ends_with("timed out");
        worker.startup_timeout_ms = deadline_case ? 300 : 30000;
        Document document;
        int64_t began = monotonic_ms();
        expect_error(recognize(document, pattern_frame(4, 4)), c.kind, c.message);
        // The late ready line (5 s after the start) was not waited for; the bound leaves a loaded machine
        // seconds to start the process and only holds the deadline cases, whose answer is the deadline.
        if (deadline_case) {
            EXPECT_LT(monotonic_ms() - began, 4000);
        }
        // A failed start must not leave a half-started process that the next request would take
        // for a ready one.
        EXPECT_FALSE(worker.running);
        EXPECT_FALSE(worker.alive);
        EXPECT_TRUE(document.lines.empty());

        // The next request starts a second process, which behaves (given ample time, so that a loaded
        // machine cannot fail it).
        worker.startup_timeout_ms = 30000;
        // The arguments are unchanged. The fake has counted its first start in the folder, so this
        // one is past the single scripted entry and succeeds.
        ASSERT_TRUE(recognize(document, pattern_frame(4, 4)).ok());
        std::ifstream starts(case_state.file("starts"));
        int count = 0;
        starts >> count;
        EXPECT_EQ(count, 2);
        // Stops this row's process while its state folder still exists; `case_state` goes at the
        // end of the loop body.
        renew_worker();
    }
}

TEST_F(Ocr_Client, late_ready_line_within_the_deadline_is_accepted) {
    script("late:200", "");
    worker.startup_timeout_ms = 5000;
    ASSERT_TRUE(native_ocr_worker_prepare(&worker).ok());
    // The measured time must include the 200 ms wait for the ready line; the bound is a little
    // lower to leave some slack.
    EXPECT_GE(worker.startup_ms, 150.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Request failures
// ---------------------------------------------------------------------------------------------------------------

TEST_F(Ocr_Client, request_failures_and_what_the_next_request_finds) {
    struct Case {
        const char* request;
        int width, height;
        Provider_Error_Kind kind;
        const char* message;
        bool process_kept;
    };
    // Only an error that the worker itself reports in a proper reply keeps the process; if its
    // message is empty, the client puts in "Local OCR failed". A wrong, missing or late reply
    // costs the process, so nothing left of it can be read as the answer to the next request.
    Case cases[] = {
        {"fail:model exploded", 8, 4, Provider_Error_Kind::Internal, "model exploded", true},
        {"fail-empty", 8, 4, Provider_Error_Kind::Internal, "Local OCR failed", true},
        {"bad-id", 8, 4, Provider_Error_Kind::Invalid_Response, "The local OCR worker returned a mismatched request id",
         false},
        {"bad-json", 8, 4, Provider_Error_Kind::Invalid_Response, "The local OCR worker returned invalid JSON", false},
        {"wrong-types", 8, 4, Provider_Error_Kind::Invalid_Response, "The local OCR worker returned invalid JSON", false},
        {"huge", 8, 4, Provider_Error_Kind::Network, "The local OCR worker stopped before returning a result", false},
        {"exit-after", 8, 4, Provider_Error_Kind::Network, "The local OCR worker stopped before returning a result",
         false},
        // The worker leaves without reading the frame; a frame larger than the pipe cannot be written.
        {"exit-mid", 1024, 1024, Provider_Error_Kind::Network, "The local OCR worker stopped accepting requests", false},
        {"hang", 8, 4, Provider_Error_Kind::Network, "Local OCR timed out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " " + std::to_string(c.width));
        Temp_Dir case_state;
        worker.executable_path = fake_worker;
        // The leading "ok" makes the first request succeed, which supplies a pid and a request id
        // to compare with after the failure.
        worker.arguments = {case_state.path(), std::string("--request=ok,") + c.request};

        Document document;
        ASSERT_TRUE(recognize(document, pattern_frame(8, 4)).ok());
        std::string first_pid = field(document.lines[0].text, "pid");
        // This is 1 after one request. The failing request takes 2 and the one after it 3, hence
        // first_id + 2 below.
        uint64_t first_id = worker.request_counter;

        // Only the hang runs against a short deadline (it must not cost a minute); every other case ends on its
        // own, however slowly a loaded machine moves 5 MiB through a pipe.
        bool deadline_case = std::string_view(c.message).ends_with("timed out");
        worker.request_timeout_ms = deadline_case ? 500 : ocr_request_timeout_ms;
        expect_error(recognize(document, pattern_frame(c.width, c.height)), c.kind, c.message);
        // Put back before the next request, which may have to start a new process and must not run
        // against the 500 ms of the hang row.
        worker.request_timeout_ms = ocr_request_timeout_ms;
        // `document` still held the first result, so this shows that a failed request clears the
        // earlier lines.
        EXPECT_TRUE(document.lines.empty());
        EXPECT_EQ(worker.running, c.process_kept);
        // `running` is only the client's view; this confirms that the process itself is gone, or
        // still there.
        EXPECT_EQ(process_exists(first_pid), c.process_kept);

        ASSERT_TRUE(recognize(document, pattern_frame(8, 4)).ok());
        std::string next_pid = field(document.lines[0].text, "pid");
        EXPECT_EQ(next_pid == first_pid, c.process_kept);
        // Start-up time is charged only to a request that had to start a process, so it must be 0
        // exactly when the old one was kept.
        EXPECT_EQ(document.ocr_startup_ms > 0, !c.process_kept);
        // Request ids continue from the same counter, also across a new process.
        EXPECT_EQ(field(document.lines[0].text, "id"), std::to_string(first_id + 2));

        renew_worker();
    }
}

TEST_F(Ocr_Client, language_that_cannot_be_encoded_keeps_the_process) {
    script("", "");
    std::string pid = field(recognize_ok(), "pid");
    // The second list has 9000 names of 7 characters, which is 63,000 bytes before any quotes or
    // separators.
    std::vector<std::vector<std::string>> cases = {
        {"en", std::string("\xff\xfe")},   // not UTF-8
        std::vector<std::string>(9000, "zh-Hant"),  // a header line longer than the worker reads
    };
    for (const std::vector<std::string>& bad : cases) {
        SCOPED_TRACE(bad.size());
        Document document;
        // Nothing of such a request may reach the pipe, since the same process has to answer the
        // next request correctly.
        expect_error(native_ocr_worker_recognize(&worker, pattern_frame(4, 4), bad, 1, document),
                     Provider_Error_Kind::Internal, "Could not encode the OCR request");
        EXPECT_TRUE(worker.running);
        EXPECT_EQ(field(recognize_ok(), "pid"), pid);
    }
}

TEST_F(Ocr_Client, languages_with_quotes_and_backslashes_arrive_intact) {
    script("", "");
    // No name holds a space or "|": field() stops at a space, and the fake joins the languages
    // with "|".
    std::vector<std::string> odd = {"zh-Hant", "a\"b", "c\\d", "日本"};
    Document document;
    ASSERT_TRUE(native_ocr_worker_recognize(&worker, pattern_frame(4, 4), odd, 1, document).ok());
    EXPECT_EQ(field(document.lines[0].text, "languages"), "zh-Hant|a\"b|c\\d|日本");
}

// ---------------------------------------------------------------------------------------------------------------
// Deadline monitor
// ---------------------------------------------------------------------------------------------------------------

namespace {
// The thread-creating hook is a plain function pointer with no data argument, so its state has to
// be global. The test sets both values before each row.
std::atomic<int> thread_calls{0};
std::atomic<int> failing_call{0};
// Takes the place of pthread_create and counts its calls from 1. The chosen call returns EAGAIN,
// the error pthread_create gives when resources run out, and creates no thread; every other call
// is passed on.
int failing_create(pthread_t* thread, void* (*body)(void*), void* argument) {
    int call = ++thread_calls;
    if (call == failing_call) return EAGAIN;
    return pthread_create(thread, nullptr, body, argument);
}
}  // namespace

TEST_F(Ocr_Client, deadline_monitor_that_cannot_start) {
    struct Case {
        int failing;
        const char* message;
    };
    // A first request makes two monitors: call 1 guards the start-up and call 2 the request. In
    // the second row the worker is therefore already up when the failure comes.
    Case cases[] = {{1, "Could not start the OCR initialization deadline monitor"},
                    {2, "Could not start the OCR request deadline monitor"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Temp_Dir case_state;
        worker.executable_path = fake_worker;
        worker.arguments = {case_state.path()};
        worker.create_deadline_thread = failing_create;
        thread_calls = 0;
        failing_call = c.failing;
        Document document;
        expect_error(recognize(document, pattern_frame(4, 4)), Provider_Error_Kind::Internal, c.message);
        // Without its monitor nothing would end a worker that hangs, so the process is stopped and
        // not used unguarded.
        EXPECT_FALSE(worker.running);  // stopped
        // The call count runs on and passes the failing number: in the first row the retry makes
        // calls 2 and 3, in the second 3 and 4. The hook can stay in place.
        ASSERT_TRUE(recognize(document, pattern_frame(4, 4)).ok());
        renew_worker();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Pipes that cannot be made
// ---------------------------------------------------------------------------------------------------------------

TEST_F(Ocr_Client, pipes_that_cannot_be_made) {
    script("", "");
    // A standard descriptor this test runs without would be handed to the first pipe end and then cost one more
    // descriptor to move above 2, so "two spare" would no longer mean "one pipe". Hold them open meanwhile.
    std::vector<int> standard_stand_ins;
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0) standard_stand_ins.push_back(open("/dev/null", O_RDWR));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        int spare;  // descriptors left free below the limit
        const char* message;
    };
    // A pipe needs two descriptors. With none spare the input pipe fails; with two it takes both,
    // and the output pipe is the one that fails.
    Case cases[] = {{0, "Could not create OCR input pipe"}, {2, "Could not create OCR output pipe"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Every descriptor number below the limit in use, then `spare` of them given back.
        int highest = 0;
        DIR* dir = opendir("/proc/self/fd");
        // The listing includes the descriptor opendir itself uses, so `highest` may be a number
        // that is free again after closedir. The fillers below take it.
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
        closedir(dir);
        rlimit tight = saved;
        // The limit is one above the highest number that may be handed out: with `highest` at 20
        // it becomes 21, and with `highest` at 5 it is raised to 16.
        tight.rlim_cur = rlim_t(std::max(highest + 1, 16));  // room for the fillers that are given back
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> fillers;
        // open returns the lowest free number, so this also fills gaps between descriptors already
        // in use, and it stops only when none is left.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        for (int i = 0; i < c.spare && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
        Document document;
        Provider_Error error = recognize(document, pattern_frame(4, 4));
        // Fillers and limit are undone before any check. With no descriptor free, reading the
        // counter file would fail and started_processes() would give 0 whatever had happened.
        for (int fd : fillers) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
        expect_error(error, Provider_Error_Kind::Internal, c.message);
        EXPECT_FALSE(worker.running);
        EXPECT_EQ(started_processes(), 0);
    }
    for (int fd : standard_stand_ins) close(fd);
    // The same record must work once descriptors are available again, so the failed attempts left
    // nothing behind that blocks a start.
    recognize_ok();
}

// ---------------------------------------------------------------------------------------------------------------
// Cancel and shutdown
// ---------------------------------------------------------------------------------------------------------------

TEST_F(Ocr_Client, cancel_during_a_request_kills_the_process_and_the_next_request_starts_anew) {
    script("", "ok,hang");
    std::string pid = field(recognize_ok(), "pid");
    // recognize() blocks this thread, so the cancel has to come from another one. The 200 ms give
    // the request time to reach the fake, which then hangs on its second entry.
    std::thread canceller([&] {
        usleep(200000);
        native_ocr_worker_cancel(&worker);
    });
    Document document;
    int64_t began = monotonic_ms();
    expect_error(recognize(document, pattern_frame(8, 4)), Provider_Error_Kind::Cancelled, "OCR was cancelled");
    // Joined before the record is read, so the cancelling call has fully returned.
    canceller.join();
    // Far below the default request time-out of 60 s, so it was the cancel that ended the wait and
    // not the deadline.
    EXPECT_LT(monotonic_ms() - began, 5000);
    EXPECT_FALSE(worker.running);
    EXPECT_FALSE(process_exists(pid));

    ASSERT_TRUE(recognize(document, pattern_frame(8, 4)).ok());
    EXPECT_NE(field(document.lines[0].text, "pid"), pid);
    EXPECT_GT(document.ocr_startup_ms, 0.0);  // paid again
}

TEST_F(Ocr_Client, cancel_during_start_up) {
    script("hang", "");
    std::thread canceller([&] {
        // Cancel only once the fake has counted its start: killed before that, the next start would take the
        // same "hang" entry.
        for (int waited = 0; started_processes() < 1 && waited < 30000; waited += 20) usleep(20000);
        native_ocr_worker_cancel(&worker);
    });
    expect_error(native_ocr_worker_prepare(&worker), Provider_Error_Kind::Cancelled, "OCR was cancelled");
    canceller.join();
    EXPECT_FALSE(worker.running);
    recognize_ok();
    // The first start hung and was cancelled; the second is the one that answered.
    EXPECT_EQ(started_processes(), 2);
}

TEST_F(Ocr_Client, cancel_between_requests_restarts_the_worker) {
    script("", "");
    std::string pid = field(recognize_ok(), "pid");
    native_ocr_worker_cancel(&worker);
    // With no request under way, cancel still drops `alive` at once, and that makes the next
    // request start a new process.
    EXPECT_FALSE(worker.alive);
    std::string next = field(recognize_ok(), "pid");
    EXPECT_NE(next, pid);
    // Looked up after the next request has run, by which time the restart must have removed the
    // old process.
    EXPECT_FALSE(process_exists(pid));
}

TEST_F(Ocr_Client, shutdown_during_a_request_and_afterwards) {
    script("", "hang");
    std::thread stopper([&] {
        // Shut down once the request is with the worker (counted by the fake).
        for (int waited = 0; counter("requests") < 1 && waited < 30000; waited += 20) usleep(20000);
        native_ocr_worker_shutdown(&worker);
    });
    Document document;
    // The request under way ends like any cancelled one; calls made after the shutdown are refused
    // with a message of their own.
    expect_error(recognize(document, pattern_frame(8, 4)), Provider_Error_Kind::Cancelled, "OCR was cancelled");
    stopper.join();
    expect_error(recognize(document, pattern_frame(8, 4)), Provider_Error_Kind::Cancelled,
                 "OCR worker is shutting down");
    expect_error(native_ocr_worker_prepare(&worker), Provider_Error_Kind::Cancelled, "OCR worker is shutting down");
    // Neither refused call may have started a process, so the count stays at the one that was shut
    // down.
    EXPECT_EQ(started_processes(), 1);
}

TEST_F(Ocr_Client, destroy_stops_the_process_and_clears_the_record) {
    script("", "");
    std::string pid = field(recognize_ok(), "pid");
    // Shows that the pid was read correctly and is alive; otherwise its absence after the destroy
    // would prove nothing.
    ASSERT_TRUE(process_exists(pid));
    native_ocr_worker_destroy(&worker);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(worker.running);
    EXPECT_TRUE(worker.executable_path.empty());
    EXPECT_TRUE(worker.arguments.empty());
    native_ocr_worker_destroy(&worker);  // twice is harmless
}

// ---------------------------------------------------------------------------------------------------------------
// Locating
// ---------------------------------------------------------------------------------------------------------------

TEST(Ocr_Client_Locate, environment_variable_first_when_it_names_a_regular_file) {
    Temp_Dir dir;
    const char* previous = std::getenv("QUENLITH_OCR_WORKER");
    // Copied, because the pointer from getenv may become invalid once the variable is changed.
    // Afterwards `previous` only tells whether the variable was set.
    std::string saved = previous ? previous : "";
    unsetenv("QUENLITH_OCR_WORKER");
    // Taken with the variable unset, so it is whatever this machine offers, possibly nothing. The
    // ignored values below must lead to the same answer.
    std::string fallback = native_ocr_worker_locate_executable();

    write_file_bytes(dir.file("worker"), "x");
    setenv("QUENLITH_OCR_WORKER", dir.file("worker").c_str(), 1);
    EXPECT_EQ(native_ocr_worker_locate_executable(), dir.file("worker"));
    // A path that does not exist, a folder and an empty value: none is a regular file, so each is
    // treated as if the variable were not set.
    for (std::string ignored : {dir.file("missing"), dir.path(), std::string()}) {
        SCOPED_TRACE(ignored);
        setenv("QUENLITH_OCR_WORKER", ignored.c_str(), 1);
        EXPECT_EQ(native_ocr_worker_locate_executable(), fallback);
    }
    if (previous) setenv("QUENLITH_OCR_WORKER", saved.c_str(), 1);
    else unsetenv("QUENLITH_OCR_WORKER");
}

namespace {

// False also when stat fails, for example because the path does not exist.
bool is_folder(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

TEST(Ocr_Client_Locate, init_fills_the_record_without_starting) {
    Temp_Dir dir;
    write_file_bytes(dir.file("worker"), "x");
    Scoped_Env worker_path("QUENLITH_OCR_WORKER", dir.file("worker").c_str());
    // Points the profile at the temporary folder, so the fallback path for the models is known and
    // the user's own data plays no part.
    Scoped_Env data_home("XDG_DATA_HOME", dir.path().c_str());
    Native_Ocr_Worker worker;
    native_ocr_worker_init(worker);
    EXPECT_EQ(worker.executable_path, dir.file("worker"));
    // The models beside the test program when this build has them, else the profile's.
    std::string beside = path_join(program_folder_path(), "models");
    ASSERT_EQ(worker.arguments.size(), 1u);
    EXPECT_EQ(worker.arguments[0], is_folder(beside) ? beside : dir.file("Quenlith/models"));
    // These are the defaults, 120 s for a start and 60 s for a request, which the failure tests
    // above replace to keep their runs short.
    EXPECT_EQ(worker.startup_timeout_ms, 120000);
    EXPECT_EQ(worker.request_timeout_ms, 60000);
    EXPECT_FALSE(worker.running);
}

// Without the environment variable the worker beside the program comes first, before one in "build" below the
// current folder; the models folder beside the program comes before the profile's. Each case builds its
// program folder, current folder and data home in a fresh temporary tree.
TEST(Ocr_Client_Locate, program_folder_before_the_build_folder_of_the_current_folder) {
    // Lets a row put the wrong kind of entry in place: a worker must be a regular file and the
    // models a folder, and anything else of that name is passed over.
    enum Entry { None, File, Folder };
    struct Case {
        const char* name;
        bool has_program_folder;
        Entry worker_beside;    // "quenlith-ocr-worker" in the program folder
        bool worker_in_build;   // "build/quenlith-ocr-worker" below the current folder
        Entry models_beside;    // "models" in the program folder
        const char* data_home;  // "tree": the tree's data folder; "": none, and no HOME either
        const char* worker;     // expected, "P/" standing for the program folder
        const char* models;     // expected, "P/" and "D/" standing for the program and data folders
    };
    // Each row takes away one source to show the next in line. With no worker anywhere the path is
    // empty; with neither models beside the program nor a profile folder, the plain relative
    // "models" is the last resort.
    const Case cases[] = {
        {"both workers, models beside", true, File, true, Folder, "tree", "P/quenlith-ocr-worker", "P/models"},
        {"worker in build only", true, None, true, None, "tree", "build/quenlith-ocr-worker", "D/Quenlith/models"},
        {"folders of those names", true, Folder, true, File, "tree", "build/quenlith-ocr-worker", "D/Quenlith/models"},
        {"no program folder", false, None, false, None, "tree", "", "D/Quenlith/models"},
        {"no profile folder", true, File, false, None, "", "P/quenlith-ocr-worker", "models"},
    };
    Scoped_Env no_worker("QUENLITH_OCR_WORKER", nullptr);
    // The current folder belongs to the whole process, so it is saved here and restored in every
    // row.
    char old_folder[4096];
    ASSERT_NE(getcwd(old_folder, sizeof old_folder), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Dir tree;
        std::string program = tree.file("program"), data = tree.file("data");
        ASSERT_EQ(mkdir(program.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tree.file("current").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tree.file("current/build").c_str(), 0755), 0);
        auto make = [](const std::string& path, Entry entry) {
            if (entry == File) write_file_bytes(path, "x");
            if (entry == Folder) ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        };
        make(program + "/quenlith-ocr-worker", c.worker_beside);
        make(program + "/models", c.models_beside);
        if (c.worker_in_build) write_file_bytes(tree.file("current/build/quenlith-ocr-worker"), "x");
        bool with_data = std::string(c.data_home) == "tree";
        Scoped_Env data_home("XDG_DATA_HOME", with_data ? data.c_str() : nullptr);
        // HOME has to go as well, because by the XDG convention an unset XDG_DATA_HOME falls back
        // to a folder below HOME.
        Scoped_Env home("HOME", with_data ? tree.path().c_str() : nullptr);
        auto expand = [&](std::string text) {
            // substr(1) drops only the letter and keeps the slash, so "P/models" becomes the
            // program folder followed by "/models".
            if (text.starts_with("P/")) return program + text.substr(1);
            if (text.starts_with("D/")) return data + text.substr(1);
            return text;
        };
        // Between the two chdir calls only the two lookups run, and their results are kept for
        // later. The checks, and the removal of the tree, thus happen from the old folder, and a
        // failed check cannot leave the process inside a tree that is about to go.
        ASSERT_EQ(chdir(tree.file("current").c_str()), 0);
        std::string folder = c.has_program_folder ? program : "";
        std::string worker = native_ocr_worker_locate_executable_from(folder);
        std::string models = native_ocr_worker_locate_models_from(folder);
        ASSERT_EQ(chdir(old_folder), 0);
        EXPECT_EQ(worker, expand(c.worker));
        EXPECT_EQ(models, expand(c.models));
    }
}
