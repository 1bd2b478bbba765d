// The scan controller with its real threads over a fake OCR engine and a fake translation table: what each
// request kind posts, refusals of a submit, a stop while a translation streams, a Recognize_And_Translate
// taken after a stop, stale preview rows, and a destroy while a worker waits on a full event channel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/scan_controller.h"
#include "domain/base/thread.h"
#include "translation_fakes.h"

namespace {

// A gate a fake call waits at until the test opens it; `entered` counts the calls that reached it.
struct Gate {
    // Guards closed and entered, which the test thread and a worker thread both use once calls are
    // running.
    std::mutex mutex;
    std::condition_variable changed;
    // Starts open, so a fake whose gate a test does not touch runs straight through. A test that
    // wants to hold a call sets this to true before it starts the request that reaches the gate.
    bool closed = false;
    int entered = 0;

    // Counts the arrival before blocking, so wait_entered can see a call that is still held. Both
    // directions share one condition variable, so notify_all is needed: a single wake-up could go
    // to another held call instead of the test thread. With the gate open the predicate is already
    // true and the call goes on at once.
    void pass() {
        std::unique_lock lock(mutex);
        entered++;
        changed.notify_all();
        changed.wait(lock, [&] { return !closed; });
    }
    // Opens the gate for good: calls held now are released and later ones pass without waiting,
    // until something sets closed again. Opening a gate that is already open is harmless, which
    // lets TearDown do it unconditionally.
    void open() {
        std::lock_guard lock(mutex);
        closed = false;
        changed.notify_all();
    }
    // The count is cumulative and is not reset, so this also succeeds when the call has already
    // come and gone. It gives false after 20 s instead of hanging; callers wrap it in ASSERT_TRUE
    // so that a request that did not arrive ends the test there.
    bool wait_entered(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= count; });
    }
};

// An OCR engine whose calls run on the controller's OCR thread while the test thread watches. The
// two counters are atomic because tests read them while that thread may be running; the plain
// fields are set before the submit that uses them. The gates stop a call at a known point.
struct Fake_Ocr {
    std::atomic<int> prepares{0};
    std::atomic<int> recognitions{0};
    Gate prepare_gate;
    Gate recognize_gate;
    std::string text = "Hello world. Second sentence.";
    Provider_Error failure;
    // What the engine reports with its document, and how long a recognition takes.
    double startup_ms = 0;
    double ipc_ms = 0;
    Worker_Metrics metrics;
    int recognize_sleep_ms = 0;

    // The table keeps a pointer to this object as data and its functions capture nothing, so the
    // fake must stay at the same address and outlive the controller that calls it.
    Ocr_Engine table() {
        Ocr_Engine e;
        e.data = this;
        e.prepare = [](void* data) {
            auto* self = static_cast<Fake_Ocr*>(data);
            // Counted before the gate, so a test that has seen wait_entered(1) succeed also reads
            // prepares as at least 1, even while the call is still held.
            self->prepares++;
            self->prepare_gate.pass();
            return Provider_Error{};
        };
        e.recognize = [](void* data, const Capture_Frame&, std::span<const std::string>, int64_t id,
                         Document& document) {
            auto* self = static_cast<Fake_Ocr*>(data);
            self->recognitions++;
            self->recognize_gate.pass();
            if (self->recognize_sleep_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(self->recognize_sleep_ms));
            // A configured failure returns before the document is touched, but after the count,
            // the gate and the sleep, so a failing recognition can be held and counted like a good
            // one.
            if (!self->failure.ok()) return self->failure;
            // Whole_Text differs on purpose from the Sentence setting of the fixture: a Recognized
            // document that arrives segmented by sentence proves that the controller segmented it
            // again, not that the engine's result passed through.
            document = text_document(self->text, id, Text_Segmentation::Whole_Text);
            document.input_source = Input_Source::OCR;
            document.ocr_startup_ms = self->startup_ms;
            document.ocr_ipc_ms = self->ipc_ms;
            document.metrics = self->metrics;
            return Provider_Error{};
        };
        return e;
    }
};

// The sizes agree with each other: 4 pixels of 4 bytes give a stride of 16, and 2 rows of it give
// the 32 bytes of pixels. Tests use that 32 to tell a frame left with its caller from one a submit
// took, whose pixels are then empty.
Capture_Frame test_frame() {
    Capture_Frame frame;
    frame.width = 4;
    frame.height = 2;
    frame.stride = 16;
    frame.pixels.assign(32, 0x80);
    frame.region = Rect{10, 20, 4, 2};
    frame.captured_at = 1700000000000;
    return frame;
}

// A running controller over both fakes. Tests mostly read its events straight from the channel,
// which skips the UI's scan step, so controller.busy stays set until a test clears it by hand or
// sends the events back and calls apply_scan_events.
struct Controller_Fixture : ::testing::Test {
    App app;
    Scan_Controller controller;
    Fake_Ocr ocr;
    Fake_Translation_Table translation;

    void SetUp() override {
        app.settings.target_language = "en";
        app.settings.text_segmentation = Text_Segmentation::Sentence;
        // A start value other than zero makes the numbering visible: the first accepted submit
        // moves the generation from 5 to 6, and its events carry serial 6.
        app.document_generation = 5;
        app.capture_region = Rect{10, 20, 4, 2};
        app.ocr = ocr.table();
        translation.kind = Fake_Translation_Table::Kind::Streaming;
        app.translation = translation.table();
        ASSERT_TRUE(scan_controller_init(&controller, &app));
    }
    void TearDown() override {
        // The gates open first because a worker held in a fake call could not end, and the destroy
        // would then wait on it. The App goes after the controller, which was given a pointer to
        // it.
        ocr.prepare_gate.open();
        ocr.recognize_gate.open();
        scan_controller_destroy(&controller);
        app_destroy(&app);
        free_settings(&app.settings);
    }

    // Events as the worker posted them, until one of `kind` (included); fails on a 20 s wait.
    std::vector<Scan_Event> events_until(Scan_Event_Kind kind) {
        std::vector<Scan_Event> events;
        for (;;) {
            // The 20 s limit applies to one event, not to the whole sequence. On a timeout the
            // events received so far are returned, so the caller's own checks then show how far
            // the request got.
            std::optional<Scan_Event> event = controller.events->receive_for(20000);
            if (!event) {
                ADD_FAILURE() << "no event of kind " << int(kind);
                return events;
            }
            // Read before the move on the next line, so that the end of the loop does not depend
            // on a moved-from event.
            bool last = event->kind == kind;
            events.push_back(std::move(*event));
            if (last) return events;
        }
    }
    // Reduces the events to their kinds so that one comparison checks order, count and the absence
    // of extra events together.
    static std::vector<Scan_Event_Kind> kinds(const std::vector<Scan_Event>& events) {
        std::vector<Scan_Event_Kind> out;
        for (const Scan_Event& e : events) out.push_back(e.kind);
        return out;
    }
    // For events a test has received and keeps. Events sent back into the channel belong to the
    // scan step that takes them from there and must not be freed here as well.
    static void free_all(std::vector<Scan_Event>& events) {
        for (Scan_Event& e : events) free_scan_event(&e);
    }
};

TEST_F(Controller_Fixture, RecognizePostsRecognizingThenTheSegmentedDocumentAndSubmitsWhileBusyAreRefusedSilently) {
    // The engine reports its own figures, and the request waited 50 ms (3 of them capturing) before the
    // worker took it; recognition itself takes at least 20 ms.
    ocr.startup_ms = 1000.0;
    ocr.ipc_ms = 7.0;
    ocr.metrics.detection_ms = 11.0;
    ocr.metrics.recognition_ms = 13.0;
    ocr.recognize_sleep_ms = 20;
    // Moves the start 50,000,000 ns, or 50 ms, into the past, which gives the request a known
    // minimum wait without sleeping. With 3 ms of it reported as capture, at least 47 ms remain as
    // waiting.
    int64_t started_at = monotonic_ns() - 50'000'000;
    Capture_Frame frame = test_frame();
    ASSERT_TRUE(scan_controller_submit(&controller, &frame, 3.0, started_at, false, ""));
    EXPECT_TRUE(frame.pixels.empty());
    EXPECT_TRUE(controller.busy);
    EXPECT_EQ(app.document_generation, 6);
    EXPECT_EQ(app.status_message, "Starting local OCR");

    // Every submitter refuses while busy: nothing changes, no message, the caller keeps its frame.
    set_status(&app, App_Status::Recognizing, "unchanged");
    Capture_Frame second = test_frame();
    EXPECT_FALSE(scan_controller_submit(&controller, &second, 1.0, monotonic_ns(), true, "x"));
    EXPECT_FALSE(scan_controller_submit_text(&controller, "typed"));
    Segment_Submit segment;
    segment.edit_open = true;
    segment.source_text = "segment";
    segment.target_language = "en";
    EXPECT_FALSE(scan_controller_submit_segment(&controller, segment));
    // This submitter returns the serial of the request, so its refusal is 0 where the others
    // return false.
    EXPECT_EQ(scan_controller_submit_history_text(&controller, "t", 1, "en", "", Text_Segmentation::Sentence), 0u);
    EXPECT_EQ(second.pixels.size(), 32u);
    EXPECT_EQ(app.document_generation, 6);
    EXPECT_EQ(app.status_message, "unchanged");
    EXPECT_EQ(controller.current_request_id, 1u);

    std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Recognized);
    double wall_ms = double(monotonic_ns() - started_at) / 1e6;  // from the request's start to its event here
    ASSERT_EQ(kinds(events), (std::vector{Scan_Event_Kind::Recognizing, Scan_Event_Kind::Recognized}));
    const Scan_Event& recognized = events[1];
    EXPECT_EQ(recognized.serial, 6u);
    EXPECT_EQ(recognized.document.text, "Hello world. Second sentence.");
    EXPECT_EQ(recognized.document.segmentation, Text_Segmentation::Sentence);  // resegmented to the settings'
    EXPECT_EQ(recognized.region, (Rect{10, 20, 4, 2}));
    EXPECT_EQ(recognized.captured_at, 1700000000000);
    // The engine's figures pass through; the wait before recognition (after the capture) counts as start-up
    // and as OCR time, the engine's own start-up only as start-up; the total runs from the request's start.
    const Scan_Timings& t = recognized.timings;
    EXPECT_EQ(t.capture_ms, 3.0);
    EXPECT_EQ(t.ipc_ms, 7.0);
    EXPECT_EQ(t.detection_ms, 11.0);
    EXPECT_EQ(t.recognition_ms, 13.0);
    // Removes the engine's 1000 ms so that the wait alone is left. For example, a wait of 48 ms
    // and a recognition of 21 ms give startup_ms 1048, ocr_ms 69 and total_ms of at least 72. The
    // upper bounds come from wall_ms, read after the event arrived; the 0.001 allows for
    // floating-point rounding.
    double waited = t.startup_ms - 1000.0;
    EXPECT_GE(waited, 47.0 - 0.001);
    EXPECT_LE(waited, wall_ms - 3.0);
    EXPECT_GE(t.ocr_ms - waited, 20.0 - 0.001);  // the recognition clock
    EXPECT_LE(t.ocr_ms, wall_ms - 3.0);
    EXPECT_GE(t.total_ms, t.ocr_ms + 3.0 - 0.001);
    EXPECT_LE(t.total_ms, wall_ms);
    EXPECT_EQ(translation.calls, 0);
    EXPECT_TRUE(controller.ocr_ready.load());
    free_all(events);
    // The refused submit left this frame with the test, so the test frees it. The first frame was
    // emptied by the accepted submit.
    free_capture_frame(second);
}

TEST_F(Controller_Fixture, SubmitsAreRefusedWhenTranslationIsDisabledOrTheControllerIsClosed) {
    app.settings.provider_mode = Provider_Mode::Disabled;
    Capture_Frame frame = test_frame();
    EXPECT_FALSE(scan_controller_submit(&controller, &frame, 0, monotonic_ns(), true, ""));
    EXPECT_FALSE(scan_controller_submit_text(&controller, "typed"));
    EXPECT_FALSE(controller.busy);
    EXPECT_EQ(frame.pixels.size(), 32u);
    // Recognition alone needs no translation service.
    EXPECT_TRUE(scan_controller_submit(&controller, &frame, 0, monotonic_ns(), false, ""));
    std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Recognized);
    free_all(events);
    // The event was read directly from the channel, so nothing has cleared busy. Without this line
    // the next submit would be refused for being busy and would say nothing about closed.
    controller.busy = false;
    controller.closed.store(1);
    Capture_Frame other = test_frame();
    EXPECT_FALSE(scan_controller_submit(&controller, &other, 0, monotonic_ns(), false, ""));
    controller.closed.store(0);
    free_capture_frame(other);
}

// One way into the translation path. The number in kind selects the branch that starts the request
// and the extra checks on its result; result is the event kind that must carry the translated
// document.
struct Kind_Case {
    const char* name;
    int kind;  // 2 scan and translate, 3 recognized again, 4 typed text, 5 History text
    Scan_Event_Kind result;
    bool text_input;
};

// Runs the four routes one after another on the same controller, so each pass has to leave it idle
// with no preview rows waiting. The serial comes from the generation after a submit, from the
// return value for History text, or from the test itself for the hand-built request.
TEST_F(Controller_Fixture, EachTranslationKindPostsTranslatingItsResultAndFinished) {
    const Kind_Case cases[] = {
        {"scan and translate", 2, Scan_Event_Kind::Translated, false},
        {"recognized again", 3, Scan_Event_Kind::Translated, false},
        {"typed text", 4, Scan_Event_Kind::Translated, true},
        {"History text", 5, Scan_Event_Kind::History_Translated, true},
    };
    app.document = text_document("Shown text.", 5, Text_Segmentation::Sentence);
    for (const Kind_Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t serial = 0;
        if (c.kind == 2) {
            Capture_Frame frame = test_frame();
            ASSERT_TRUE(scan_controller_submit(&controller, &frame, 0, monotonic_ns(), true, "Shown text."));
            serial = uint64_t(app.document_generation);
        } else if (c.kind == 5) {
            // The target language and segmentation differ from the fixture's "en" and Sentence.
            // The checks for kind 5 below thus show that the request's own values reached the
            // result instead of the App's settings.
            serial = scan_controller_submit_history_text(&controller, "History text.", 42, "de", "fr",
                                                         Text_Segmentation::Newline);
            ASSERT_NE(serial, 0u);
            EXPECT_EQ(controller.current_token, 42u);
        } else if (c.kind == 3) {
            // The Reader's request: the recognized document with the region and capture time of its frame.
            serial = uint64_t(++app.document_generation);
            Scan_Request request;
            request.kind = Scan_Request_Kind::Translate_Recognized;
            request.serial = serial;
            request.frame.region = Rect{10, 20, 300, 40};
            request.frame.captured_at = 1'765'000'000'000;
            request.settings = snapshot_scan_settings(&app);
            request.started_at = monotonic_ns();
            // The request gets its own copy under the new serial, so app.document stays with the
            // App for the later cases.
            request.document = clone_document(app.document, int64_t(serial));
            // Sending a hand-built request bypasses the submit functions, so the test marks the
            // controller busy itself before the worker can take the request.
            controller.busy = true;
            ASSERT_TRUE(scan_controller_send(&controller, &request));
        } else {
            ASSERT_TRUE(scan_controller_submit_text(&controller, "Typed text."));
            serial = uint64_t(app.document_generation);
        }
        uint64_t id = controller.current_request_id;
        std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Finished);
        // A minimum rather than an exact count, since a streaming translation may post previews
        // between Translating and the result. The loop below therefore looks events up by kind.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.back().request_id, id);
        const Scan_Event* result = nullptr;
        bool translating = false;
        for (const Scan_Event& e : events) {
            if (e.kind == Scan_Event_Kind::Translating) translating = true;
            if (e.kind == c.result) result = &e;
            EXPECT_NE(e.kind, Scan_Event_Kind::Failed) << e.error.message;
        }
        EXPECT_TRUE(translating);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->serial, serial);
        EXPECT_EQ(result->text_input, c.text_input);
        EXPECT_EQ(result->fresh_scan, c.kind == 2);
        ASSERT_FALSE(result->document.units.empty());
        EXPECT_EQ(result->document.units[0].translation,
                  Fake_Translation_Table::translated(result->document.units[0].source_text));
        if (c.kind == 2) {
            EXPECT_EQ(result->prior_text, "Shown text.");
        }
        if (c.kind == 3) {
            EXPECT_EQ(result->region, (Rect{10, 20, 300, 40}));
            EXPECT_EQ(result->captured_at, 1'765'000'000'000);
        }
        if (c.kind == 5) {
            EXPECT_EQ(result->token, 42u);
            EXPECT_EQ(result->settings.target_language, "de");
            EXPECT_EQ(result->document.segmentation, Text_Segmentation::Newline);
        }
        // Comes after the last check because result points into this vector and its document is
        // released here.
        free_all(events);
        controller.busy = false;  // the UI clears it on the final event
        drain_scan_preview_rows(&controller);
    }
}

TEST_F(Controller_Fixture, TypedTextOverTheCleanUpLimitFailsBeforeAnyProviderCall) {
    app.settings.clean_hyphenated_line_breaks = true;
    app.settings.primary_translation_provider = Translation_Service_Provider::OpenAI;
    // One character over the limit of 8,000. The submit itself accepts the text; the refusal comes
    // from the worker as a Failed event followed by Finished, with no Translating before it and no
    // call to the translation table.
    ASSERT_TRUE(scan_controller_submit_text(&controller, std::string(8001, 'a')));
    std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Finished);
    ASSERT_EQ(kinds(events), (std::vector{Scan_Event_Kind::Failed, Scan_Event_Kind::Finished}));
    EXPECT_EQ(events[0].error.kind, Provider_Error_Kind::Configuration);
    EXPECT_EQ(events[0].error.message, "Text input cannot exceed 8,000 characters");
    EXPECT_TRUE(events[0].text_input);
    EXPECT_EQ(translation.calls, 0);
    free_all(events);
}

// The provider call is held at a gate so that the stop lands while the call is in progress. Both
// flags are set before the gate opens, so the worker finds the cancellation when the call returns.
TEST_F(Controller_Fixture, AStopWhileATranslationStreamsEndsWithOnlyFinishedAndTranslationCancelled) {
    Gate provider_gate;
    provider_gate.closed = true;
    translation.during_call = [&] { provider_gate.pass(); };
    app.document = text_document("Old.", 5, Text_Segmentation::Sentence);
    ASSERT_TRUE(scan_controller_submit_text(&controller, "First sentence. Second sentence."));
    ASSERT_TRUE(provider_gate.wait_entered(1));

    // The user's stop, as the UI does it.
    controller.stop_requested = true;
    controller.cancel_requested.store(1);
    provider_gate.open();

    std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Finished);
    // The exact list is not compared, because the worker may have posted progress or previews
    // before the stop. What must be absent is a result or a failure: a stop by the user is not
    // reported as an error.
    for (const Scan_Event& e : events) {
        EXPECT_NE(e.kind, Scan_Event_Kind::Translated);
        EXPECT_NE(e.kind, Scan_Event_Kind::Failed) << e.error.message;
    }
    // The UI's scan step over what the worker posted: everything but Finished is dropped.
    for (Scan_Event& e : events) ASSERT_EQ(controller.events->try_send(e), Channel_Result::Ok);
    Scan_Step_Result step = apply_scan_events(&controller, nullptr);
    EXPECT_TRUE(step.stop_completed);
    EXPECT_FALSE(step.document_changed);
    EXPECT_FALSE(controller.busy);
    // The stop is counted once, the old document is still shown, and no preview rows are left for
    // a later request to pick up.
    EXPECT_EQ(controller.stop_count, 1u);
    EXPECT_EQ(app.status_message, "Translation cancelled");
    EXPECT_EQ(app.document.text, "Old.");
    EXPECT_TRUE(controller.preview_rows.empty());
    EXPECT_EQ(controller.rows_pending.load(), 0);
}

TEST_F(Controller_Fixture, AScanAndTranslateTakenAfterAStopIsDroppedAndTheNextScanPreparesAgain) {
    // The OCR thread is held in its warm-up while the scan is queued behind it.
    ocr.prepare_gate.closed = true;
    scan_controller_warm_up(&controller);
    ASSERT_TRUE(controller.warm_up_sent);
    ASSERT_TRUE(ocr.prepare_gate.wait_entered(1));
    Capture_Frame frame = test_frame();
    ASSERT_TRUE(scan_controller_submit(&controller, &frame, 0, monotonic_ns(), true, ""));
    uint64_t id = controller.current_request_id;
    controller.stop_requested = true;
    // Set while the OCR thread is still inside the warm-up, so the queued scan is already
    // cancelled when the thread reaches it. That is why the list below has no Recognizing event.
    controller.cancel_requested.store(1);
    ocr.prepare_gate.open();

    std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Finished);
    ASSERT_EQ(kinds(events), std::vector{Scan_Event_Kind::Finished});
    EXPECT_EQ(events[0].request_id, id);
    // The fake prepare succeeded, yet the engine is not marked ready, because the stop came during
    // the warm-up. The next scan therefore prepares again, which makes the final count 2: one call
    // from the warm-up and one from that scan.
    EXPECT_FALSE(controller.ocr_ready.load());
    EXPECT_EQ(ocr.recognitions.load(), 0);
    // Puts the events back so that the real scan step finishes the request and clears busy;
    // otherwise the next submit would be refused.
    for (Scan_Event& e : events) ASSERT_EQ(controller.events->try_send(e), Channel_Result::Ok);
    apply_scan_events(&controller, nullptr);
    ASSERT_FALSE(controller.busy);

    Capture_Frame next = test_frame();
    ASSERT_TRUE(scan_controller_submit(&controller, &next, 0, monotonic_ns(), false, ""));
    std::vector<Scan_Event> after = events_until(Scan_Event_Kind::Recognized);
    EXPECT_EQ(ocr.prepares.load(), 2);
    EXPECT_TRUE(controller.ocr_ready.load());
    free_all(after);
}

// The window asks for the warm-up only after its first frame: a scan asked for before that prepares the worker
// itself, and the warm-up that comes while it runs neither prepares again nor disturbs it.
TEST_F(Controller_Fixture, AScanBeforeTheWarmUpPreparesTheWorkerAndTheWarmUpDuringItAddsNothing) {
    // The hold is in recognize, not in prepare: once a call has reached this gate, the scan has
    // finished preparing, so the count of 1 below is settled and the warm-up is sure to arrive
    // during the scan.
    ocr.recognize_gate.closed = true;
    Capture_Frame frame = test_frame();
    ASSERT_TRUE(scan_controller_submit(&controller, &frame, 1.0, monotonic_ns(), false, ""));
    ASSERT_TRUE(ocr.recognize_gate.wait_entered(1));
    EXPECT_EQ(ocr.prepares.load(), 1) << "the scan prepared the worker";
    scan_controller_warm_up(&controller);
    EXPECT_TRUE(controller.warm_up_sent);
    EXPECT_TRUE(controller.busy);
    EXPECT_EQ(controller.current_request_id, 1u);
    ocr.recognize_gate.open();
    std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Recognized);
    EXPECT_EQ(kinds(events), (std::vector{Scan_Event_Kind::Recognizing, Scan_Event_Kind::Recognized}));
    for (Scan_Event& e : events) ASSERT_EQ(controller.events->try_send(e), Channel_Result::Ok);
    apply_scan_events(&controller, nullptr);
    ASSERT_FALSE(controller.busy);
    // The next scan is taken after the warm-up: the worker was prepared once, and the warm-up posted nothing.
    Capture_Frame next = test_frame();
    ASSERT_TRUE(scan_controller_submit(&controller, &next, 1.0, monotonic_ns(), false, ""));
    events = events_until(Scan_Event_Kind::Recognized);
    EXPECT_EQ(kinds(events), (std::vector{Scan_Event_Kind::Recognizing, Scan_Event_Kind::Recognized}));
    free_all(events);
    // Checked after the second scan, when the OCR thread has already dealt with the warm-up queued
    // before it. Reading the count earlier could miss a late extra prepare.
    EXPECT_EQ(ocr.prepares.load(), 1);
    EXPECT_EQ(ocr.recognitions.load(), 2);
}

TEST_F(Controller_Fixture, AFailedRecognitionIsAFailedEventAndAKindTwoStillFinishes) {
    ocr.failure = provider_error(Provider_Error_Kind::Internal, "The local OCR worker stopped before returning a result");
    Capture_Frame frame = test_frame();
    // Submitted with translation wanted, so Failed does not close the request: Finished still
    // follows, and that is the event a waiting caller must look for. The failure carries the
    // frame's region.
    ASSERT_TRUE(scan_controller_submit(&controller, &frame, 0, monotonic_ns(), true, ""));
    std::vector<Scan_Event> events = events_until(Scan_Event_Kind::Finished);
    ASSERT_EQ(kinds(events),
              (std::vector{Scan_Event_Kind::Recognizing, Scan_Event_Kind::Failed, Scan_Event_Kind::Finished}));
    EXPECT_EQ(events[1].error.message, "The local OCR worker stopped before returning a result");
    EXPECT_EQ(events[1].region, (Rect{10, 20, 4, 2}));
    EXPECT_FALSE(events[1].text_input);
    free_all(events);
}

TEST_F(Controller_Fixture, PreviewRowsOfAStoppedOrOlderRequestChangeNothing) {
    Scan_Request request;
    request.serial = 7;
    // The queue function is called directly on the test thread, with no request running. The
    // context holds a pointer to the request, so changing request.serial below changes the serial
    // under which the next rows are queued.
    Scan_Request_Context context{&controller, &request};
    controller.held_preview.kind = Scan_Event_Kind::Preview;
    controller.held_preview.serial = 7;
    controller.held_preview.document = text_document("A.\nB.", 7, Text_Segmentation::Newline);
    const int64_t first[] = {0};
    // The held preview has two units, with indexes 0 and 1, so 5 lies past the end and -1 before
    // the start. Neither may write to a unit.
    const int64_t out_of_range[] = {5, -1};

    controller.cancel_requested.store(1);
    queue_scan_preview_rows(&context, first, "cancelled", "ja");  // not queued at all
    EXPECT_TRUE(controller.preview_rows.empty());
    controller.cancel_requested.store(0);

    queue_scan_preview_rows(&context, out_of_range, "bad index", "ja");
    request.serial = 6;
    queue_scan_preview_rows(&context, first, "older request", "ja");
    request.serial = 7;
    queue_scan_preview_rows(&context, first, "current", "ja");
    // Three calls were made after the cancellation was lifted, yet this is 1: it tells that rows
    // are waiting, not how many calls brought them.
    EXPECT_EQ(controller.rows_pending.load(), 1);
    drain_scan_preview_rows(&controller);
    EXPECT_TRUE(controller.preview_rows.empty());
    EXPECT_EQ(controller.rows_pending.load(), 0);
    ASSERT_EQ(controller.held_preview.document.units.size(), 2u);
    EXPECT_EQ(controller.held_preview.document.units[0].translation, "current");
    EXPECT_EQ(controller.held_preview.document.units[1].translation, "");
    // Only the row with serial 7 and index 0 took effect. The rejected rows must not appear among
    // the changed units either, or the UI would be told of changes that did not happen.
    EXPECT_EQ(controller.changed_units, std::vector<int64_t>{0});
}

TEST(Scan_Controller_Destroy, EndsAWorkerBlockedOnAFullEventChannel) {
    App app;
    Fake_Ocr ocr;
    app.ocr = ocr.table();
    Scan_Controller controller;
    ASSERT_TRUE(scan_controller_init(&controller, &app));
    // Nobody drains the events: the channel fills and the OCR thread waits to post.
    for (int i = 0; i < 8; ++i) {
        // The fillers own documents, so the destroy also has undelivered events with contents to
        // deal with. The try_send must succeed for all eight, or the channel would not be in the
        // state the test wants.
        Scan_Event filler;
        filler.kind = Scan_Event_Kind::Recognizing;
        filler.document = text_document("held by the channel", 1, Text_Segmentation::Sentence);
        ASSERT_EQ(controller.events->try_send(filler), Channel_Result::Ok);
    }
    Capture_Frame frame = test_frame();
    ASSERT_TRUE(scan_controller_submit(&controller, &frame, 0, monotonic_ns(), false, ""));
    // Makes sure the OCR thread has taken the request before the destroy starts, so that the
    // destroy meets a working thread and not an idle one.
    ASSERT_TRUE(ocr.prepare_gate.wait_entered(1));
    // Returning at all is the main check here: if the waiting worker were not released, this call
    // would hang. The lines after it check that the thread has ended and that the channels are
    // gone.
    scan_controller_destroy(&controller);
    EXPECT_FALSE(controller.running);
    EXPECT_EQ(controller.events, nullptr);
    EXPECT_EQ(controller.ocr_requests, nullptr);
    EXPECT_FALSE(controller.ocr_thread.joinable());
    app_destroy(&app);
}

TEST(Scan_Controller_Init, WarmUpIsSentOnceAndNothingIsSubmittedBeforeInit) {
    App app;
    Fake_Ocr ocr;
    app.ocr = ocr.table();
    Scan_Controller controller;
    Capture_Frame frame = test_frame();
    // A controller without init refuses and leaves the frame with the caller, which is why it is
    // freed at the end. The warm-up below is likewise not recorded as sent, so the one after init
    // still takes effect.
    EXPECT_FALSE(scan_controller_submit(&controller, &frame, 0, monotonic_ns(), false, ""));
    scan_controller_warm_up(&controller);
    EXPECT_FALSE(controller.warm_up_sent);
    ASSERT_TRUE(scan_controller_init(&controller, &app));
    EXPECT_EQ(controller.ocr_requests, nullptr);  // the OCR thread starts on first use
    scan_controller_warm_up(&controller);
    scan_controller_warm_up(&controller);
    EXPECT_TRUE(controller.warm_up_sent);
    EXPECT_NE(controller.ocr_requests, nullptr);
    EXPECT_EQ(controller.current_request_id, 0u);  // the warm-up is no current request
    EXPECT_FALSE(controller.busy);
    // The warm-up posts no event to wait for, so the flag set from the OCR thread is polled: 2000
    // tries of 10 ms give it about 20 s. The prepare count is read after that, and 1 shows that
    // the second warm-up call added nothing.
    for (int i = 0; i < 2000 && !controller.ocr_ready.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(controller.ocr_ready.load());
    EXPECT_EQ(ocr.prepares.load(), 1);
    scan_controller_destroy(&controller);
    free_capture_frame(frame);
    app_destroy(&app);
}

}  // namespace
