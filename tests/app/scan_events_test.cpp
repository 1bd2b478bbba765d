// The scan step over a controller's event channel: events pushed as the worker threads post them, for each kind
// current and stale and with a stop pending, must leave the expected status line, busy flag, slots and
// timing line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/scan_controller.h"

namespace {

// The fixture fills in a controller by hand and never starts it, so no worker thread runs. Each
// test plays the worker itself by pushing an event and applying it on the same thread, which makes
// the outcome independent of scheduling.
struct Scan_Fixture : ::testing::Test {
    void SetUp() override {
        app.settings.target_language = "en";
        // event() puts this same 5 into its serial, so its events are current by default and a
        // test makes one stale by sending another number. The request serial has a different
        // value, so that mixing the two up would show.
        app.document_generation = 5;
        app.request_serial = 3;
        app.capture_region = Rect{10, 20, 300, 100};
        app.document = text_document("old text", 4, Text_Segmentation::Sentence);
        controller.app = &app;
        controller.running = true;
        controller.busy = true;
        controller.events = std::make_unique<Bounded_Channel<Scan_Event>>(8);
        // A memory stream updates its text pointer and size only on a flush or a close, so
        // timing_line() has to flush before it reads them.
        timing = open_memstream(&timing_text, &timing_size);
    }
    void TearDown() override {
        // The controller goes first because it holds a pointer to the app. One test has already
        // destroyed it by the time this runs, so destroying twice must be harmless.
        scan_controller_destroy(&controller);
        app_destroy(&app);
        free_settings(&app.settings);
        // Closing the stream still writes to its buffer and pointer, so the buffer may be freed
        // only afterwards.
        std::fclose(timing);
        std::free(timing_text);
    }

    // An event as a worker posts it for the current request.
    Scan_Event event(Scan_Event_Kind kind) {
        Scan_Event e;
        e.kind = kind;
        e.serial = 5;
        // The settings and the region are copied from the app at this moment. A change made to the
        // app after event() returns therefore makes the event stale, while one made before it is
        // simply part of the event.
        e.settings = snapshot_scan_settings(&app);
        e.region = app.capture_region;
        e.captured_at = 1700000000123;
        // The nine values all differ, so a field printed under the wrong label changes the
        // expected text. The total of 112.6 also shows the rounding: status lines say 113 ms,
        // timing lines keep 112.6ms.
        e.timings = Scan_Timings{1, 2, 3, 40, 4, 5, 60, 7, 112.6};
        // Only the kinds that deliver text get a document. Its "new text" against the fixture's
        // "old text" tells whether a result reached the Reader.
        if (kind == Scan_Event_Kind::Recognized || kind == Scan_Event_Kind::Translated ||
            kind == Scan_Event_Kind::History_Translated || kind == Scan_Event_Kind::Segment_Translated) {
            e.document = text_document("new text", 5, Text_Segmentation::Sentence);
            e.document.input_source = Input_Source::OCR;
        }
        return e;
    }
    // Returns what one scan step reports after the event was queued. A full channel fails the test
    // here instead of silently losing the event.
    Scan_Step_Result step(Scan_Event e) {
        EXPECT_EQ(controller.events->try_send(e), Channel_Result::Ok);
        return apply_scan_events(&controller, timing);
    }
    // Returns everything written since SetUp, not just the latest line, so comparing it with one
    // line also proves that no earlier event wrote another.
    std::string timing_line() {
        std::fflush(timing);
        return timing_text ? std::string(timing_text, timing_size) : std::string();
    }
    void expect_status(App_Status kind, const std::string& message) {
        EXPECT_EQ(app.status, kind);
        EXPECT_EQ(app.status_message, message);
    }

    App app;
    Scan_Controller controller;
    FILE* timing = nullptr;
    char* timing_text = nullptr;
    size_t timing_size = 0;
};

TEST_F(Scan_Fixture, ProgressEventsSetTheStatusOnlyForTheCurrentBusyRequest) {
    step(event(Scan_Event_Kind::Recognizing));
    expect_status(App_Status::Recognizing, "Recognizing text locally");
    // Both Translating events are the same kind; only text_input decides between "supplied" and
    // "recognized" in the message.
    Scan_Event typed = event(Scan_Event_Kind::Translating);
    typed.text_input = true;
    step(std::move(typed));
    expect_status(App_Status::Translating, "Translating supplied text");
    step(event(Scan_Event_Kind::Translating));
    expect_status(App_Status::Translating, "Translating recognized text");

    // This text serves as a marker: neither the event with serial 4 nor the current one arriving
    // while the controller is not busy may overwrite it.
    set_status(&app, App_Status::Idle, "kept");
    Scan_Event old = event(Scan_Event_Kind::Recognizing);
    old.serial = 4;
    step(std::move(old));
    controller.busy = false;
    step(event(Scan_Event_Kind::Translating));
    expect_status(App_Status::Idle, "kept");
    EXPECT_EQ(timing_line(), "");
}

TEST_F(Scan_Fixture, CurrentRecognizedReplacesTheDocumentAndWritesItsTimingLine) {
    Reader_Mode& parked = app.reader_modes[1];
    // A translation parked in another mode's slot belongs to the previous scan. Newly recognized
    // text must empty that slot, or switching modes could bring back a translation of the old
    // text.
    parked.result = event(Scan_Event_Kind::Translated);
    Scan_Step_Result result = step(event(Scan_Event_Kind::Recognized));
    EXPECT_TRUE(result.document_changed);
    EXPECT_FALSE(controller.busy);
    EXPECT_EQ(app.document.text, "new text");
    EXPECT_EQ(app.captured_at, 1700000000123);
    EXPECT_TRUE(app.reader_modes[1].result.document.text.empty()) << "kept results are dropped by a new scan";
    expect_status(App_Status::Ready, "OCR text ready in 113 ms; review it above, then choose Translate");
    EXPECT_EQ(timing_line(), "Quenlith OCR 5 timings: total=112.6ms capture=1.0ms startup=2.0ms ipc=3.0ms "
                             "detection=4.0ms recognition=5.0ms\n");
}

// Each case changes one input after the event was built. A discarded result must still clear the
// busy flag, since it ends the request, but it leaves the document alone and sets an Idle status
// rather than an error.
TEST_F(Scan_Fixture, StaleResultsAreDiscardedWithTheirReason) {
    struct Case {
        const char* why;
        void (*change)(App*, Scan_Event*);
    };
    // The first case alters the event and the other three alter the app, so the mismatch is
    // produced from both sides.
    const Case changes[] = {
        {"another request", [](App*, Scan_Event* e) { e->serial = 4; }},
        {"region moved on", [](App* a, Scan_Event*) { a->request_serial++; }},
        {"target language changed", [](App* a, Scan_Event*) { a->settings.target_language = "de"; }},
        {"region differs", [](App* a, Scan_Event*) { a->capture_region.x++; }},
    };
    for (const Case& c : changes) {
        for (Scan_Event_Kind kind : {Scan_Event_Kind::Recognized, Scan_Event_Kind::Translated, Scan_Event_Kind::Failed}) {
            Scan_Event e = event(kind);
            // The app is shared by all twelve runs, so the changed values are put back after each.
            // Without that, the second run of the language case would snapshot "de" and then set
            // "de" again, and nothing would be stale.
            std::string target = app.settings.target_language;
            Rect region = app.capture_region;
            int64_t generation = app.request_serial;
            c.change(&app, &e);
            controller.busy = true;
            step(std::move(e));
            EXPECT_FALSE(controller.busy) << c.why;
            EXPECT_EQ(app.document.text, "old text") << c.why;
            const char* expected = kind == Scan_Event_Kind::Recognized ? "OCR result discarded because its inputs changed"
                                   : kind == Scan_Event_Kind::Translated
                                       ? "Translation discarded because its inputs changed"
                                       : "Stale scan failure discarded";
            expect_status(App_Status::Idle, expected);
            app.settings.target_language = target;
            app.capture_region = region;
            app.request_serial = generation;
        }
    }
    // Recognition made under another segmentation is stale; a translation of typed text is not tied to the region.
    Scan_Event other = event(Scan_Event_Kind::Recognized);
    // The app still uses Sentence, so the recognized text was made for a mode that is no longer
    // selected. A translation in the same position is not thrown away but parked in its own slot.
    other.settings.text_segmentation = Text_Segmentation::Newline;
    step(std::move(other));
    expect_status(App_Status::Idle, "OCR result discarded because its inputs changed");
    Scan_Event typed = event(Scan_Event_Kind::Translated);
    typed.text_input = true;
    typed.document.input_source = Input_Source::Text;
    // An empty region cannot equal the app's capture region, so this result is accepted only
    // because text_input exempts it from that comparison. Busy is already false here, which does
    // not hold back a result as it does a progress event.
    typed.region = Rect{};
    step(std::move(typed));
    expect_status(App_Status::Ready, "Translation ready in 113 ms");
    EXPECT_EQ(app.document.text, "new text");
    // After thirteen discarded events there is exactly one line, the one of the accepted
    // translation.
    EXPECT_EQ(timing_line(), "Quenlith scan 5 timings: total=112.6ms capture=1.0ms startup=2.0ms ipc=3.0ms "
                             "detection=4.0ms recognition=5.0ms translation=60.0ms postprocess=7.0ms\n");
}

TEST_F(Scan_Fixture, TranslatedForAnotherSegmentationIsKeptInItsOwnSlot) {
    Scan_Event e = event(Scan_Event_Kind::Translated);
    // The settings in the event still match the app; only the document's own segmentation differs.
    // That sends the result to the slot with the index of its segmentation, here 2, instead of to
    // the Reader.
    e.document.segmentation = Text_Segmentation::Whole_Text;
    // A result of a fresh scan also records which mode it landed in, so the mode holding it can be
    // found although the shown document did not change.
    e.fresh_scan = true;
    Scan_Step_Result result = step(std::move(e));
    EXPECT_FALSE(result.document_changed);
    EXPECT_EQ(app.document.text, "old text");
    EXPECT_EQ(app.reader_modes[2].result.kind, Scan_Event_Kind::Translated);
    EXPECT_EQ(app.reader_modes[2].result.document.text, "new text");
    EXPECT_EQ(controller.fresh_result_segmentation, Text_Segmentation::Whole_Text);
    expect_status(App_Status::Ready, "Translation ready in its original segmentation mode");
    EXPECT_EQ(timing_line(), "");

    Scan_Event shown = event(Scan_Event_Kind::Translated);
    shown.ocr_text_cleaned = true;
    step(std::move(shown));
    EXPECT_EQ(app.document.text, "new text");
    EXPECT_TRUE(controller.shown_text_cleaned);
    // The 113 ms is the rounded total, not the sum of the two parts in brackets: 40 and 60 leave
    // out the remaining steps. Typed text gets the short form without the brackets.
    expect_status(App_Status::Ready, "Translation ready in 113 ms (OCR 40 ms, translation 60 ms)");
}

TEST_F(Scan_Fixture, HistoryAndSegmentResultsWaitInTheirSlots) {
    Scan_Event saved = event(Scan_Event_Kind::History_Saved);
    // The id and revision are remembered in saved_entry, which is how a later save of the same
    // result can update this entry instead of adding one.
    saved.history_id = 42;
    saved.history_captured_at = 99;
    saved.history_revision[0] = 7;
    step(std::move(saved));
    EXPECT_EQ(controller.saved_entry.id, 42);
    EXPECT_EQ(controller.saved_entry.revision[0], 7);
    expect_status(App_Status::Ready, "Translation saved to History");

    // A save of an older request is remembered silently; a failed one is always reported.
    set_status(&app, App_Status::Idle, "");
    Scan_Event older = event(Scan_Event_Kind::History_Saved);
    older.serial = 2;
    older.history_id = 43;
    step(std::move(older));
    EXPECT_EQ(controller.saved_entry.id, 43);
    expect_status(App_Status::Idle, "");
    Scan_Event failed = event(Scan_Event_Kind::History_Saved);
    failed.serial = 2;
    // The empty message makes the step fall back to its own wording. The failed save must not
    // touch saved_entry, which still names entry 43 below.
    failed.error = provider_error(Provider_Error_Kind::Internal, "");
    step(std::move(failed));
    expect_status(App_Status::Error, "Could not save translation to History");
    EXPECT_EQ(controller.saved_entry.id, 43);

    Scan_Event history = event(Scan_Event_Kind::History_Translated);
    // The token travels with the result, so History can tell which entry the waiting translation
    // is for. The text goes to history_result, not to the Reader's document.
    history.token = 43;
    controller.busy = true;
    step(std::move(history));
    EXPECT_FALSE(controller.busy);
    EXPECT_TRUE(controller.history_result_ready);
    EXPECT_EQ(controller.history_result_token, 43u);
    EXPECT_EQ(controller.history_result.text, "new text");
    expect_status(App_Status::Ready, "History translation ready; choose Save to keep it");

    Scan_Event segment = event(Scan_Event_Kind::Segment_Translated);
    // A segment request is not bound to the Reader's document, so its serial is 0. Compared with
    // generation 5 it would look stale, yet it has to be accepted.
    segment.serial = 0;
    controller.busy = true;
    step(std::move(segment));
    EXPECT_FALSE(controller.busy);
    EXPECT_TRUE(controller.held_segment_ready);
    EXPECT_EQ(controller.held_segment_result.document.text, "new text");
}

TEST_F(Scan_Fixture, FailuresSayWhatFailed) {
    struct Case { uint64_t token; bool text_input; const char* message; const char* status; };
    // A message from the error wins over the built-in wording. Without one, a token other than 0
    // means a History translation, and for token 0 text_input chooses between "Translation failed"
    // and "Scan failed".
    const Case cases[] = {
        {0, false, "", "Scan failed"},
        {0, true, "", "Translation failed"},
        {0, false, "OCR worker not found", "OCR worker not found"},
        {7, false, "", "History translation failed"},
        {7, false, "quota", "quota"},
    };
    for (const Case& c : cases) {
        Scan_Event e = event(Scan_Event_Kind::Failed);
        e.token = c.token;
        e.text_input = c.text_input;
        e.error = provider_error(Provider_Error_Kind::Network, c.message);
        controller.busy = true;
        step(std::move(e));
        EXPECT_FALSE(controller.busy);
        expect_status(App_Status::Error, c.status);
    }
}

// While a stop is pending, the request that was stopped may still post results. They are dropped
// without clearing busy, because only the Finished event carrying the current request id shows
// that the worker is through with it.
TEST_F(Scan_Fixture, APendingStopDropsEverythingUntilItsFinishedEvent) {
    controller.stop_requested = true;
    controller.current_request_id = 9;
    set_status(&app, App_Status::Translating, "Cancelling translation…");
    step(event(Scan_Event_Kind::Translated));
    step(event(Scan_Event_Kind::Preview));
    Scan_Event other = event(Scan_Event_Kind::Finished);
    // Request 8 is not the current request 9, so its end must not complete the stop.
    other.request_id = 8;
    Scan_Step_Result result = step(std::move(other));
    EXPECT_FALSE(result.stop_completed);
    EXPECT_TRUE(controller.busy);
    EXPECT_EQ(app.document.text, "old text");
    EXPECT_NE(controller.held_preview.kind, Scan_Event_Kind::Preview);
    expect_status(App_Status::Translating, "Cancelling translation…");

    Scan_Event finished = event(Scan_Event_Kind::Finished);
    finished.request_id = 9;
    // The matching id ends the stop: both flags are cleared, the count rises from 0 to 1 and the
    // caller learns of it through stop_completed.
    result = step(std::move(finished));
    EXPECT_TRUE(result.stop_completed);
    EXPECT_FALSE(controller.busy);
    EXPECT_FALSE(controller.stop_requested);
    EXPECT_EQ(controller.stop_count, 1u);
    expect_status(App_Status::Ready, "Translation cancelled");

    // Without a stop a Finished event changes nothing.
    controller.busy = true;
    step(event(Scan_Event_Kind::Finished));
    EXPECT_TRUE(controller.busy);
    EXPECT_EQ(controller.stop_count, 1u);
}

TEST_F(Scan_Fixture, PreviewRowsApplyOnlyToTheHeldPreviewOfTheirRequest) {
    Scan_Event preview = event(Scan_Event_Kind::Preview);
    preview.document = text_document("One. Two.", 5, Text_Segmentation::Sentence);
    preview.token = 0;
    step(std::move(preview));
    ASSERT_EQ(controller.held_preview.kind, Scan_Event_Kind::Preview);
    // The text splits into two sentences, so only the unit indexes 0 and 1 exist for the rows
    // below.
    ASSERT_EQ(controller.held_preview.document.units.size(), 2u);
    EXPECT_EQ(controller.preview_revision, 1);
    EXPECT_EQ(controller.full_preview_revision, 1);
    {
        // Rows do not pass through the event channel; they sit in a list shared with the workers,
        // guarded by this lock and announced by rows_pending. The block releases the lock before
        // the step that consumes them.
        std::lock_guard lock(controller.rows_lock);
        // Only this row fits: serial 5 is that of the held preview and unit 1 exists. The others
        // have an old serial or an index just past either end, and must be removed without any
        // effect.
        controller.preview_rows.push_back({5, 0, 1, "Zwei.", "de"});
        controller.preview_rows.push_back({4, 0, 0, "old request", "de"});
        controller.preview_rows.push_back({5, 0, 2, "no such unit", "de"});
        controller.preview_rows.push_back({5, 0, -1, "no such unit", "de"});
        controller.rows_pending.store(1);
    }
    // No event is queued, so the pending rows alone must be enough for the step to act.
    apply_scan_events(&controller, timing);
    EXPECT_EQ(controller.rows_pending.load(), 0);
    EXPECT_TRUE(controller.preview_rows.empty());
    EXPECT_EQ(controller.held_preview.document.units[1].translation, "Zwei.");
    EXPECT_EQ(controller.held_preview.document.units[1].detected_language, "de");
    EXPECT_EQ(controller.held_preview.document.units[0].translation, "");
    EXPECT_EQ(controller.changed_units, std::vector<int64_t>{1});
    // A row raises only the general revision, from 1 to 2. The full revision stays at 1, which
    // separates a few changed units, listed in changed_units, from a wholly new preview.
    EXPECT_EQ(controller.preview_revision, 2);
    EXPECT_EQ(controller.full_preview_revision, 1);

    // The final result frees the held preview.
    step(event(Scan_Event_Kind::Translated));
    EXPECT_NE(controller.held_preview.kind, Scan_Event_Kind::Preview);
    EXPECT_TRUE(controller.changed_units.empty());
}

TEST_F(Scan_Fixture, DestroyFreesEverythingStillHeldOrQueued) {
    step(event(Scan_Event_Kind::Preview));
    Scan_Event queued = event(Scan_Event_Kind::Translated);
    // The event is sent but not applied, so it is still in the channel when the controller is
    // destroyed.
    ASSERT_EQ(controller.events->try_send(queued), Channel_Result::Ok);
    controller.translation_requests = std::make_unique<Bounded_Channel<Scan_Request>>(2);
    Scan_Request request;
    request.kind = Scan_Request_Kind::Translate_Text;
    request.text = "queued";
    ASSERT_EQ(controller.translation_requests->try_send(request), Channel_Result::Ok);
    scan_controller_destroy(&controller);
    EXPECT_FALSE(controller.running);
    EXPECT_EQ(controller.events, nullptr);
    EXPECT_EQ(controller.translation_requests, nullptr);
    EXPECT_NE(controller.held_preview.kind, Scan_Event_Kind::Preview);
    // The event channel is null by now, and the step must report no change instead of reading from
    // it.
    EXPECT_EQ(apply_scan_events(&controller, timing).document_changed, false);
}

}  // namespace

namespace {

// The callback is a plain function pointer that cannot capture anything, so the counter lives
// outside the test and is zeroed before use.
int ocr_cancels = 0;
void count_ocr_cancel(void*) { ocr_cancels++; }

TEST_F(Scan_Fixture, AStopBelongsToTheViewWhoseRequestRuns) {
    struct Case {
        Scan_Request_Kind kind;
        uint64_t token;
        Scan_Stop_Request request;
        bool stops;
        const char* why;
    };
    // In a stop request the first value says that History asks, the second is the token of its
    // open entry, and the third marks a running segment as History's. An empty request therefore
    // comes from the Reader.
    const Case cases[] = {
        {Scan_Request_Kind::Recognize_And_Translate, 0, {}, true, "the Reader's scan"},
        {Scan_Request_Kind::Translate_Text, 0, {}, true, "the Reader's typed text"},
        {Scan_Request_Kind::Translate_Recognized, 0, {true, 0, false}, false, "History cannot stop the Reader"},
        {Scan_Request_Kind::Translate_History_Text, 7, {true, 7, false}, true, "the open History entry"},
        {Scan_Request_Kind::Translate_History_Text, 7, {true, 8, false}, false, "another History entry"},
        {Scan_Request_Kind::Translate_History_Text, 7, {}, false, "the Reader cannot stop History"},
        {Scan_Request_Kind::Translate_Segment, 0, {false, 0, false}, true, "the Reader's segment"},
        {Scan_Request_Kind::Translate_Segment, 0, {false, 0, true}, false, "History's segment"},
        {Scan_Request_Kind::Recognize, 0, {}, false, "recognition only"},
        {Scan_Request_Kind::Save_History, 0, {}, false, "a History save"},
    };
    for (const Case& c : cases) {
        controller.busy = true;
        // A case that stopped leaves this set, and a stop already pending refuses the next one, so
        // it is cleared for every case.
        controller.stop_requested = false;
        controller.current_kind = c.kind;
        controller.current_token = c.token;
        set_status(&app, App_Status::Translating, "running");
        EXPECT_EQ(cancel_scan_translation(&controller, c.request), c.stops) << c.why;
        EXPECT_EQ(controller.stop_requested, c.stops) << c.why;
        EXPECT_EQ(app.status_message, c.stops ? "Cancelling translation…" : "running") << c.why;
        EXPECT_FALSE(cancel_scan_translation(&controller, c.request)) << "never twice: " << c.why;
    }

    // A scan still recognizing stops the OCR worker too; the streamed preview is dropped.
    app.ocr.cancel = count_ocr_cancel;
    // A pending stop would drop the Preview event, so the flag has to be clear before the preview
    // is pushed, or there would be nothing held to release.
    controller.stop_requested = false;
    controller.current_kind = Scan_Request_Kind::Recognize_And_Translate;
    step(event(Scan_Event_Kind::Preview));
    // This kind of request covers both recognition and translation; the status places it in the
    // recognizing stage, where the OCR worker has to be stopped as well.
    set_status(&app, App_Status::Recognizing, "Recognizing text locally");
    ocr_cancels = 0;
    EXPECT_TRUE(cancel_scan_translation(&controller, {}));
    EXPECT_EQ(ocr_cancels, 1);
    EXPECT_EQ(controller.cancel_requested.load(), 1);
    EXPECT_NE(controller.held_preview.kind, Scan_Event_Kind::Preview);
    app.ocr.cancel = nullptr;
}

}  // namespace
