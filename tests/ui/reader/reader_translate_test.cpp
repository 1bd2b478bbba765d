// The Reader's Translate action: the repeat guard, the mirrored OCR document, the 8,000-character limit, "Segment
// text", and the segmentation switch with its parked results.
#include <gtest/gtest.h>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "app/scan_controller.h"
#include "ui/reader/reader_translate.h"
#include "ui/views.h"

namespace {

// A Reader with an App and a scan controller whose translation channel nobody reads: what Translate sends stays
// in the channel for the test to look at.
struct Reader_Fixture {
    // Members are destroyed in reverse order, so the UI, which holds pointers to views and app,
    // goes last. Whatever needs both sides of such a pointer is therefore undone in the destructor
    // body, while all members still exist.
    Headless_UI h{400, 300, false};
    UI_View_State views{};
    App app{};
    Scan_Controller scan{};
    // A shorthand into views, not a state of its own: a change through reader is a change to the
    // bound view state. It must stay declared after views, because the initialiser binds to it.
    Reader_View_State& reader = views.reader;

    // Wires the same pointers that the running program needs: UI to views and App, Reader to scan
    // controller, controller to App. No thread is started; running is merely set, so that
    // Translate takes the worker for present.
    Reader_Fixture() {
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        reader.scan = &scan;
        scan.app = &app;
        scan.running = true;
        // Room for two requests, while the tests send at most one before they look, so a send is
        // not turned away for lack of space.
        scan.translation_requests = std::make_unique<Bounded_Channel<Scan_Request>>(2);
        app.settings.target_language = "de";
    }
    // A test that stops at a failed ASSERT may leave a request in the channel. Such requests are
    // taken out and freed one by one before the channel goes, then the view state is released and
    // the App is destroyed last.
    ~Reader_Fixture() {
        while (std::optional<Scan_Request> request = scan.translation_requests->try_receive()) free_scan_request(&*request);
        scan.translation_requests.reset();
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    // Does not wait: an empty optional means that Translate sent nothing. A request that is
    // returned belongs to the test, which must pass it to free_scan_request, because the
    // destructor only frees what is still in the channel.
    std::optional<Scan_Request> sent() { return scan.translation_requests->try_receive(); }

    // The App shows a translated document of `text`, as an accepted result leaves it.
    void show_translated(std::string_view text, Input_Source source = Input_Source::Text) {
        // The old document is freed before it is overwritten. The generation goes up first and
        // then serves as the new document's id, so each call shows a document with an id of its
        // own, segmented by the current setting.
        free_document(app.document);
        app.document_generation++;
        app.document = text_document(text, app.document_generation, app.settings.text_segmentation);
        app.document.input_source = source;
        for (Translation_Unit& unit : app.document.units) unit.translation = "übersetzt";
        // Text that a test has already put in the Reader is kept for a Text document, so the two
        // may differ on purpose. An OCR document replaces it, since the Reader is meant to mirror
        // the recognition.
        if (reader.reader_text.empty() || source == Input_Source::OCR) reader.reader_text = std::string(text);
        accept_reader_result(&h.ui, "");
    }
};

// An OCR document with one line, as a recognition gives it.
Document ocr_document(std::string_view text, int64_t id) {
    // The text goes into both the single line and the document, and resegmenting then derives the
    // units from it. A newline in the text does not make a second line here. The caller picks the
    // id and owns the result.
    Document document;
    document.id = id;
    document.input_source = Input_Source::OCR;
    Document_Line line;
    line.text = std::string(text);
    // The four corners run from the top left by way of the top right, giving a box 190 wide and 20
    // high. Such a position is what a recognized document has and typed text lacks.
    line.quad = Quad{{{10, 10}, {200, 10}, {200, 30}, {10, 30}}};
    document.lines.push_back(line);
    document.text = std::string(text);
    // Without this step the document would have text but no units, and tests that write
    // units[0].translation would reach past the end. The Sentence mode is fixed here; a test that
    // needs another one resegments the document afterwards.
    resegment_document(document, Text_Segmentation::Sentence);
    return document;
}

}  // namespace

// The guard is asked in three ways that must agree: directly, through the button state, and by
// calling reader_translate, which has to refuse even when the disabled button is bypassed.
TEST(Reader_Translate, RepeatGuardRefusesTheSameTextUntilItChanges) {
    Reader_Fixture f;
    f.reader.reader_text = "Guten Morgen.";
    f.show_translated("Guten Morgen.");
    ASSERT_TRUE(reader_repeat_guard_holds(&f.h.ui));
    Reader_Translate_State state = reader_translate_state(&f.h.ui, false);
    EXPECT_FALSE(state.translate_enabled);
    EXPECT_TRUE(state.already_translated);

    reader_translate(&f.h.ui);
    // A refusal is no error: the translation on show is still good, so the status is Ready and
    // only the message explains why nothing was sent.
    EXPECT_EQ(f.app.status, App_Status::Ready);
    EXPECT_EQ(f.app.status_message, "This text has already been translated. Update the text to translate it again.");
    EXPECT_FALSE(f.sent().has_value());

    // Surrounding white space normalises away: still the same text.
    f.reader.reader_text = "  Guten Morgen.\n";
    // The comparison is made on normalised text, so two leading spaces and a trailing newline do
    // not count as a change. The Reader text itself keeps them.
    EXPECT_TRUE(reader_repeat_guard_holds(&f.h.ui));
    // One changed character, or the guard switched off, allows it again.
    f.reader.reader_text = "Guten Morgen!";
    // The full stop became an exclamation mark; punctuation is not normalised away as outer white
    // space is.
    EXPECT_FALSE(reader_repeat_guard_holds(&f.h.ui));
    // The translated text is put back first, so that the setting alone can be what lifts the guard
    // in the next check.
    f.reader.reader_text = "Guten Morgen.";
    f.app.settings.prevent_repeat_translations = false;
    EXPECT_FALSE(reader_repeat_guard_holds(&f.h.ui));
    // Switched on again with the text unchanged: from here only the cleared sources can explain
    // why the guard no longer holds.
    f.app.settings.prevent_repeat_translations = true;
    // A new source language in Settings disarms it.
    clear_reader_repeat_sources(&f.h.ui);
    EXPECT_FALSE(reader_repeat_guard_holds(&f.h.ui));
    // The same call that was refused above now passes and puts one request in the channel. The
    // text was typed, so it travels as Translate_Text, without a recognized document.
    reader_translate(&f.h.ui);
    std::optional<Scan_Request> request = f.sent();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->kind, Scan_Request_Kind::Translate_Text);
    EXPECT_EQ(request->text, "Guten Morgen.");
    EXPECT_EQ(f.app.status_message, "Translating supplied text");
    free_scan_request(&*request);
}

// Text made only of spaces, tabs and newlines counts as blank. The second argument says whether
// work is under way: when true it disables both the button and the options, although the text
// alone would allow a translation.
TEST(Reader_Translate, BlankTextOrBusyDisablesTranslate) {
    Reader_Fixture f;
    f.reader.reader_text = " \n\t ";
    EXPECT_FALSE(reader_translate_state(&f.h.ui, false).translate_enabled);
    f.reader.reader_text = "Text";
    EXPECT_TRUE(reader_translate_state(&f.h.ui, false).translate_enabled);
    Reader_Translate_State busy = reader_translate_state(&f.h.ui, true);
    EXPECT_FALSE(busy.translate_enabled);
    EXPECT_FALSE(busy.options_enabled);
}

// The limit is inclusive: 8,000 characters are sent and 8,001 are refused.
TEST(Reader_Translate, TypedTextLimitAndRefusals) {
    struct Case { size_t code_points; bool sent; };
    for (Case c : {Case{8000, true}, Case{8001, false}}) {
        // Each case gets a new fixture, so a status message or request from the case before cannot
        // satisfy its checks.
        Reader_Fixture f;
        std::string text;
        // The letter takes two bytes in UTF-8, so 8,000 of them make 16,000 bytes. A limit that
        // counted bytes instead of code points would refuse the first case.
        for (size_t i = 0; i < c.code_points; ++i) text += "é";
        f.reader.reader_text = text;
        reader_translate(&f.h.ui);
        std::optional<Scan_Request> request = f.sent();
        EXPECT_EQ(request.has_value(), c.sent) << c.code_points;
        if (request) free_scan_request(&*request);
        if (!c.sent) {
            EXPECT_EQ(f.app.status, App_Status::Error);
            EXPECT_EQ(f.app.status_message, "Text input cannot exceed 8,000 characters");
        }
    }
    {
        Reader_Fixture f;
        f.reader.reader_text = "Text";
        // Busy is set while the worker still runs, which gives the message to wait. It stays set
        // when running is cleared below, so the second message also shows that a missing worker is
        // reported ahead of a busy one.
        f.scan.busy = true;
        reader_translate(&f.h.ui);
        EXPECT_EQ(f.app.status_message, "Wait for the current translation to finish");
        f.scan.running = false;
        reader_translate(&f.h.ui);
        EXPECT_EQ(f.app.status_message, "Translation worker is unavailable");
    }
}

// Recognized text that the Reader still mirrors goes out with its document, so that the
// translation can be placed on the screen. The character limit holds on this path as well, with
// the same message as for typed text.
TEST(Reader_Translate, MirroredOcrTextKeepsItsScreenPositionsAndItsLimit) {
    for (size_t code_points : {size_t{8000}, size_t{8001}}) {
        Reader_Fixture f;
        f.app.capture_region = Rect{5, 6, 300, 100};
        std::string text(code_points, 'a');
        // The generation and the document id are both 7, as after a real result. The request below
        // must carry 8, a new generation, so that its result is told apart from the document now
        // shown.
        f.app.document_generation = 7;
        f.app.document = ocr_document(text, 7);
        f.app.captured_at = 1234;
        // Copies the recognized text into the Reader and ties it to the document and to the region
        // in force at this moment. The region must therefore be set before this call.
        accept_reader_result(&f.h.ui, "");
        ASSERT_EQ(f.reader.reader_text, text);
        // Translate asks the same function whether the Reader text still belongs to a recognition.
        // Checking it first separates a failed match from a failure in sending.
        ASSERT_EQ(find_reader_document(&f.h.ui).document, &f.app.document);
        reader_translate(&f.h.ui);
        std::optional<Scan_Request> request = f.sent();
        if (code_points == 8001) {
            EXPECT_FALSE(request.has_value());
            EXPECT_EQ(f.app.status_message, "Text input cannot exceed 8,000 characters");
            continue;
        }
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->kind, Scan_Request_Kind::Translate_Recognized);
        // The request takes its region and capture time from the App and brings no new capture;
        // its one line still holds the quad from the recognition.
        EXPECT_EQ(request->frame.region, (Rect{5, 6, 300, 100}));
        EXPECT_EQ(request->frame.captured_at, 1234);
        EXPECT_EQ(request->document.id, 8);
        EXPECT_EQ(request->document.lines.size(), 1u);
        EXPECT_EQ(f.app.status_message, "Translating recognized text");
        free_scan_request(&*request);
    }
}

// Each case breaks one condition of the match between Reader and recognition and leaves the others
// intact. The typed flag is enough by itself, even with the same text in the same region.
TEST(Reader_Translate, MovedRegionOrEditedTextSendsTypedText) {
    struct Case { const char* name; void (*change)(Reader_Fixture&); };
    const Case cases[] = {
        {"region moved", [](Reader_Fixture& f) { f.app.capture_region = Rect{1, 1, 50, 50}; }},
        {"text edited", [](Reader_Fixture& f) { f.reader.reader_text += " more"; }},
        {"typed flag", [](Reader_Fixture& f) { f.reader.reader_text_typed = true; }},
    };
    for (const Case& c : cases) {
        Reader_Fixture f;
        f.app.capture_region = Rect{5, 6, 300, 100};
        f.app.document = ocr_document("Recognized words.", 3);
        accept_reader_result(&f.h.ui, "");
        // The change comes after the result was accepted; made earlier, a new region would simply
        // have been recorded as the right one.
        c.change(f);
        EXPECT_EQ(find_reader_document(&f.h.ui).document, nullptr) << c.name;
        // Losing the match does not block the translation. The text is still sent, but as typed
        // text, without positions that may no longer fit the screen.
        reader_translate(&f.h.ui);
        std::optional<Scan_Request> request = f.sent();
        ASSERT_TRUE(request.has_value()) << c.name;
        EXPECT_EQ(request->kind, Scan_Request_Kind::Translate_Text) << c.name;
        free_scan_request(&*request);
    }
    // Mirrored while no region was set: refused rather than sent with no positions.
    Reader_Fixture f;
    // The capture region is left at its default here, in contrast to the cases above. The text is
    // unedited and not typed, so it is not quietly sent as typed text either; the user gets a
    // message instead.
    f.app.document = ocr_document("Recognized words.", 3);
    accept_reader_result(&f.h.ui, "");
    reader_translate(&f.h.ui);
    EXPECT_FALSE(f.sent().has_value());
    EXPECT_EQ(f.app.status_message, "The OCR region changed; run OCR again before preserving screen positions");
}

// With the provider disabled the same Translate action makes no request and segments the text
// itself. The new document takes the next generation as its id, here 4 + 1 = 5.
TEST(Reader_Translate, SegmentTextBuildsTheDocumentLocally) {
    Reader_Fixture f;
    f.app.settings.provider_mode = Provider_Mode::Disabled;
    f.app.document_generation = 4;
    // Splitting by sentences gives three units: "One.", "Two." and "Three.". Splitting by newlines
    // would give two, so the count below also proves which mode was used.
    f.reader.reader_text = "One. Two.\nThree.";
    f.reader.repeat_guard_text = "old";
    // What belonged to the old document's segments goes with it: an open translation edit, the popup, the selection.
    f.reader.segment_menu.active = true;
    f.reader.segment_menu.edit_open = true;
    f.reader.popup.open = true;
    // The selection is tied to the id of the document being replaced. Its positions are unit and
    // text offsets, which would point into unrelated text if they outlived that document.
    f.views.reader_selection.document_id = f.app.document.id;
    f.views.reader_selection.anchor = Reader_Position{true, 0, 0, 0, 3};
    f.views.reader_selection.focus = f.views.reader_selection.anchor;
    reader_translate(&f.h.ui);
    EXPECT_FALSE(f.reader.segment_menu.active);
    EXPECT_FALSE(f.reader.popup.open);
    EXPECT_FALSE(f.views.reader_selection.anchor.valid);
    EXPECT_FALSE(f.sent().has_value());
    EXPECT_EQ(f.app.document.id, 5);
    EXPECT_EQ(f.app.document_generation, 5);
    EXPECT_EQ(f.app.document.units.size(), 3u);
    // The id is remembered to mark this document as built locally, while the guard text is
    // emptied: nothing was translated, so nothing may count as a repeat.
    EXPECT_EQ(f.reader.local_segmentation_document_id, 5);
    EXPECT_TRUE(f.reader.repeat_guard_text.empty());
    EXPECT_EQ(f.app.status_message, "Text segmented locally. Right-click original text to edit its translation.");
    // Work under way: silently nothing.
    f.reader.popup.pending_save_id = 9;
    f.reader.reader_text = "Other.";
    segment_reader_draft(&f.h.ui);
    EXPECT_EQ(f.app.document.id, 5);
}

// ---- Segmentation switch ----------------------------------------------------------------------------

TEST(Reader_Segmentation, SentenceNewlineSentenceReturnsTheTranslationAtOnce) {
    Reader_Fixture f;
    f.reader.reader_text = "Eins. Zwei.\nDrei.";
    f.show_translated("Eins. Zwei.\nDrei.");
    int64_t id = f.app.document.id;
    ASSERT_TRUE(reader_repeat_guard_holds(&f.h.ui));

    // The finished translation is parked in the slot of the mode being left, and the new mode
    // starts with no units. The guard must let go too, since nothing has been translated in this
    // mode yet.
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Newline);
    EXPECT_EQ(f.app.settings.text_segmentation, Text_Segmentation::Newline);
    EXPECT_TRUE(f.app.document.units.empty());
    EXPECT_EQ(f.app.status, App_Status::Idle);
    EXPECT_EQ(f.app.status_message, "Translation will be segmented by newlines. Choose Translate when ready");
    EXPECT_FALSE(reader_repeat_guard_holds(&f.h.ui));
    // Slots are indexed by the segmentation value; Sentence is 0. The unchanged id shows that the
    // document itself was moved there.
    EXPECT_EQ(f.app.reader_modes[0].result.document.id, id);

    // Coming back takes the parked result out of its slot, so the same id and translation reappear
    // and the guard holds again. The slot is empty afterwards: a result lives either in the App or
    // in a slot.
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Sentence);
    EXPECT_EQ(f.app.document.id, id);
    EXPECT_EQ(f.app.document.units[0].translation, "übersetzt");
    EXPECT_EQ(f.app.status, App_Status::Ready);
    EXPECT_EQ(f.app.status_message, "Translation ready");
    EXPECT_TRUE(reader_repeat_guard_holds(&f.h.ui));
    EXPECT_TRUE(f.app.reader_modes[0].result.document.text.empty());

    // With the services disabled the prompt names "Segment text".
    f.app.settings.provider_mode = Provider_Mode::Disabled;
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Whole_Text);
    EXPECT_EQ(f.app.status_message,
              "Whole text will join single line breaks and preserve paragraph breaks. Choose Segment text when ready");
}

// A running recognition blocks the switch altogether, while a running text translation lets the
// setting change but keeps its own status message.
TEST(Reader_Segmentation, NothingWhileRecognizingAndNoStatusWhileTranslating) {
    Reader_Fixture f;
    f.reader.reader_text = "Eins.";
    f.show_translated("Eins.");
    f.scan.busy = true;
    f.scan.current_kind = Scan_Request_Kind::Recognize_And_Translate;
    f.app.status = App_Status::Recognizing;
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Newline);
    EXPECT_EQ(f.app.settings.text_segmentation, Text_Segmentation::Sentence);

    f.scan.current_kind = Scan_Request_Kind::Translate_Text;
    set_status(&f.app, App_Status::Translating, "Translating supplied text");
    // The serial is compared before and after the switch, because raising it would make the
    // running request look outdated.
    int64_t generation = f.app.request_serial;
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Newline);
    EXPECT_EQ(f.app.settings.text_segmentation, Text_Segmentation::Newline);
    EXPECT_EQ(f.app.request_serial, generation);  // the running translation stays valid
    EXPECT_EQ(f.app.status_message, "Translating supplied text");
}

// A parked OCR result carries the region it was captured in, and its positions only make sense
// there. The slot is filled by hand with a region at 50, 50 while the App captures at 0, 0.
TEST(Reader_Segmentation, ParkedOcrResultIsNotRestoredAfterTheRegionMoved) {
    Reader_Fixture f;
    f.app.capture_region = Rect{0, 0, 100, 40};
    Reader_Mode& slot = f.app.reader_modes[static_cast<size_t>(Text_Segmentation::Newline)];
    slot.result.kind = Scan_Event_Kind::Translated;
    slot.result.document = ocr_document("Parked line.", 2);
    slot.result.document.units[0].translation = "Geparkt.";
    slot.result.region = Rect{50, 50, 100, 40};
    // The settings are copied from this App, so that they do not stand in the way and the region
    // is the mismatch being tested.
    slot.result.settings = snapshot_scan_settings(&f.app);
    f.reader.reader_text = "Parked line.";
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Newline);
    EXPECT_TRUE(f.app.document.units.empty());
    EXPECT_EQ(slot.result.kind, Scan_Event_Kind::Translated);  // the slot keeps it

    // Back in the same region it is taken and shown.
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Sentence);
    f.app.capture_region = Rect{50, 50, 100, 40};
    set_reader_text_segmentation(&f.h.ui, Text_Segmentation::Newline);
    EXPECT_EQ(f.app.document.id, 2);
    EXPECT_EQ(f.app.status_message, "Translation ready");
}

// A negative value counts up by one, -5 to -4. Zero or a positive value, such as the id 42 of an
// ordinary document, starts the run at INT64_MIN, far away from the positive ids that live
// documents use.
TEST(Reader_Segmentation, HistoryGenerationsRunUpFromTheSmallest) {
    EXPECT_EQ(next_history_document_generation(-5), -4);
    EXPECT_EQ(next_history_document_generation(0), INT64_MIN);
    EXPECT_EQ(next_history_document_generation(42), INT64_MIN);
    EXPECT_EQ(next_history_document_generation(INT64_MIN), INT64_MIN + 1);
}

// A new capture translated while the Reader showed another segmentation: the scan step parks its result in the
// slot of its own segmentation and, in the same frame, its recognized text becomes the Reader text; the shown
// document stays. A clean-up rewrite makes that text typed; a result that is not a fresh capture changes nothing.
TEST(Reader_Translate, AFreshCaptureParkedInAnotherSegmentationBecomesTheReaderText) {
    struct Case {
        const char* name;
        bool fresh_scan;
        bool cleaned;
        const char* reader_text;  // before the frame
    };
    const Case cases[] = {
        {"fresh capture", true, false, "typed before"},
        {"same text already shown", true, false, "Erste Zeile\nZweite Zeile"},
        {"clean-up rewrote it", true, true, "typed before"},
        {"not a fresh capture", false, false, "typed before"},
    };
    for (const Case& c : cases) {
        Reader_Fixture f;
        // The fixture only makes the request channel; results come back through this second one,
        // which has to exist before the event is sent and applied.
        f.scan.events = std::make_unique<Bounded_Channel<Scan_Event>>(8);
        f.app.capture_region = Rect{5, 6, 300, 100};
        f.app.settings.text_segmentation = Text_Segmentation::Sentence;
        f.show_translated("Shown sentence.");
        int64_t shown_id = f.app.document.id;
        f.reader.reader_text = c.reader_text;
        // Flag and caret are set to values that the frame has to change or leave alone, so both
        // outcomes can be seen: a fresh capture clears the flag unless the text was rewritten.
        f.reader.reader_text_typed = true;
        Text_Input_State& field = f.h.ui.inputs[static_cast<size_t>(Input_Field::Manual_Text)];
        field.caret = field.anchor = 3;

        Scan_Event event;
        event.kind = Scan_Event_Kind::Translated;
        // The increment moves the App's generation and the event's serial together. With the
        // matching target language, request serial and region below, the event counts as current
        // and is not dropped as stale.
        event.serial = uint64_t(++f.app.document_generation);
        event.settings.target_language = f.app.settings.target_language;
        event.settings.region_generation = uint64_t(f.app.request_serial);
        event.region = f.app.capture_region;
        event.fresh_scan = c.fresh_scan;
        event.ocr_text_cleaned = c.cleaned;
        event.document = ocr_document("Erste Zeile\nZweite Zeile", 41);
        // The helper segments by sentences. Redoing it by newlines makes the result belong to a
        // mode other than the one shown, which is what sends it to a slot instead of the screen.
        resegment_document(event.document, Text_Segmentation::Newline);
        ASSERT_EQ(f.scan.events->try_send(event), Channel_Result::Ok);
        f.scan.busy = true;

        // The order matters: applying the events parks the result and leaves a mark naming its
        // segmentation, and the next call reads that mark, updates the Reader text and clears it.
        apply_scan_events(&f.scan, nullptr);
        take_fresh_scan_result(&f.h.ui);

        const Scan_Event& parked = f.app.reader_modes[size_t(Text_Segmentation::Newline)].result;
        EXPECT_EQ(parked.kind, Scan_Event_Kind::Translated) << c.name;
        EXPECT_EQ(f.app.document.id, shown_id) << c.name << ": the shown document stays";
        EXPECT_EQ(f.app.status_message, "Translation ready in its original segmentation mode") << c.name;
        EXPECT_FALSE(f.scan.fresh_result_segmentation.has_value()) << c.name << ": the mark is taken";
        // The result is parked all the same, but without a fresh capture behind it the user's
        // typed text, its flag and the caret must survive.
        if (!c.fresh_scan) {
            EXPECT_EQ(f.reader.reader_text, c.reader_text) << c.name;
            EXPECT_TRUE(f.reader.reader_text_typed) << c.name;
            EXPECT_EQ(field.caret, 3) << c.name;
            continue;
        }
        EXPECT_EQ(f.reader.reader_text, "Erste Zeile\nZweite Zeile") << c.name;
        EXPECT_EQ(f.reader.reader_text_typed, c.cleaned) << c.name;
        // When the text was already the same there is no replacement, so the caret is not checked.
        // Otherwise it moves to the end, counted in bytes: 11 + 1 + 12 = 24, with the anchor on it
        // so that nothing is selected.
        if (std::string_view(c.reader_text) != "Erste Zeile\nZweite Zeile") {
            EXPECT_EQ(field.caret, int64_t(f.reader.reader_text.size())) << c.name;
            EXPECT_EQ(field.anchor, field.caret) << c.name;
        }
        if (c.cleaned) {
            // Rewritten text no longer equals what was recognized, so the Reader must not claim to
            // mirror document 41; its line positions would not fit the new wording.
            EXPECT_NE(f.reader.synced_ocr_document_id, 41) << c.name;
        } else {
            EXPECT_EQ(f.reader.synced_ocr_document_id, 41) << c.name;
            EXPECT_EQ(f.reader.synced_ocr_region, f.app.capture_region) << c.name;
            // The Reader text now mirrors the parked recognition, as Translate and the History save look for it.
            EXPECT_EQ(find_reader_document(&f.h.ui).document, &f.app.reader_modes[size_t(Text_Segmentation::Newline)].result.document)
                << c.name;
        }
    }
}
