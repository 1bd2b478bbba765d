// The History editor's segment menu and segment audio on the headless UI with the speech stack (fake
// ElevenLabs, a capture with a saved recording in a real profile): the rows and why they are disabled, a
// regenerated segment becoming the updated recording with its range marked, saving only one segment's audio,
// playing the original segment once the saved recording has been loaded, and the spoken word drawn over the mark
// of a segment whose audio changed.
#include <SDL3/SDL.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../../app/speech_stack.h"
#include "../speech/speech_fixture.h"
#include "../toolkit/toolkit_fixture.h"
#include "app/speech_segments.h"
#include "blended_colour.h"
#include "domain/base/utf8.h"
#include "domain/speech/speech.h"
#include "storage/card_audio.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_editor.h"
#include "ui/reader/segment_menu.h"
#include "ui/views.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// A capture is named by its id together with its capture time: the row inserted in SetUp, the
// saved recording's source and the call that opens the editor all carry this same pair, so a
// change to one value has to reach the three places through these constants.
constexpr int64_t capture_id = 5;
constexpr int64_t captured_at = 1'700'000'060'000;
// Byte offsets that the tests depend on: the sentences cover 0 to 13, 14 to 26 and 27 to 37, with
// one blank at 13 and one at 26. The text is plain ASCII, so bytes and characters count alike
// here, and it holds no apostrophe, because SetUp pastes it into an SQL literal without escaping.
constexpr const char* text = "Guten Morgen. Wie geht es? Danke gut.";
const std::vector<std::string> sentences = {"Guten Morgen.", "Wie geht es?", "Danke gut."};
// The saved recording's units tile the text; 0.2 s each. The blanks between sentences are units of their own, so
// that every sentence starts and ends at a unit boundary.
const std::vector<std::string> units = {"Guten ", "Morgen.", " ", "Wie ", "geht ", "es?", " ", "Danke ", "gut."};

// A per-character alignment (the form ElevenLabs answers in) of `spoken`, `step` seconds per code point.
std::string character_alignment(std::string_view spoken, double step) {
    // Texts, starts and ends are parallel lists that grow by one entry per code point, each entry
    // starting where the previous one ends. For the 37 characters of the test text at 0.04 s this
    // gives 1.48 s of timing, which fits in the 1.8 s recording that open() stores.
    Speech_Alignment alignment;
    double at = 0;
    for (size_t i = 0; i < spoken.size();) {
        char32_t rune = 0;
        // The loop advances by the decoded byte length, so a multi-byte character becomes one
        // entry with one time step instead of one entry per byte.
        size_t size = utf8_decode(spoken, i, &rune);
        alignment.texts.emplace_back(spoken.substr(i, size));
        alignment.starts.push_back(at);
        alignment.ends.push_back(at + step);
        at += step;
        i += size;
    }
    std::string json;
    EXPECT_TRUE(encode_speech_alignment(alignment, &json));
    return json;
}

// Compares the three low bytes one by one and ignores the top byte. The tolerance is inclusive:
// with 3, channel values 0x10 and 0x13 match and 0x10 and 0x14 do not. The casts to int keep a
// negative difference from wrapping around before its absolute value is taken.
bool near_rgb(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 0xffu) - int((b >> shift) & 0xffu)) > tolerance) return false;
    return true;
}

std::vector<std::string> labels(const std::vector<Segment_Menu_Row>& rows) {
    std::vector<std::string> out;
    for (const Segment_Menu_Row& row : rows) out.push_back(row.label);
    return out;
}

// Joins the speech stack to a headless UI and drives both from the test thread: a test clicks a
// menu row, then polls the controller until the answer has arrived. An ASSERT inside one of these
// helpers returns from that helper alone, so the test body carries on after it with the failure
// recorded.
struct History_Segments : Speech_Stack {
    std::unique_ptr<Headless_UI> h;
    UI_View_State views{};
    // The playback clock in milliseconds. It stands still unless a test assigns it, so the elapsed
    // time, and with it the spoken word, does not depend on how fast the test runs.
    uint64_t now = 1000;
    UI_State* ui = nullptr;

    void SetUp() override {
        // SDL picks its audio driver when the audio subsystem starts, so the hint has to be set
        // before that. The dummy driver lets playback run on a machine without a sound device.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        Speech_Stack::SetUp();
        SDL_InitSubSystem(SDL_INIT_AUDIO);
        h = std::make_unique<Headless_UI>(1280, 1300, true);
        ui = &h->ui;
        bind_view_state(ui, &views);
        ui->app = &app;
        views.speech.controller = &controller;
        views.reader.speech = &controller;
        // The clock gets the fixture as its data pointer and reads `now` at each call, so
        // assigning `now` in a test takes effect at the next frame or poll without another call.
        views.speech.clock = {this, [](void* data) { return static_cast<History_Segments*>(data)->now; }};
        install_library_speech_routes(ui);
        install_history_speech_routes(ui);
        install_history_segment_audio(ui);
        ui->page = UI_Page::History;
        sql("INSERT INTO history(id, source_text, translated_text, source_language, target_language, captured_at, "
            "region_x, region_y, region_width, region_height) VALUES(" +
            std::to_string(capture_id) + ", '" + text + "', 'Good morning. How are you? Fine, thanks.', 'de', 'en', " +
            std::to_string(captured_at) + ", 0, 0, 640, 480);");
    }
    void TearDown() override {
        // `ui` points into the object held by `h`, so the view state is released while that object
        // still exists. Resetting `h` first would leave `ui` dangling for this call.
        release_view_state(ui, &views);
        h.reset();
        Speech_Stack::TearDown();
        app_destroy(&app);
    }
    void sql(const std::string& statement) {
        std::lock_guard lock(repository.lock);
        ASSERT_EQ(execute(&repository, statement), "") << statement;
    }
    // The saved recording of the text, then the editor opened on the capture with one segment per sentence.
    // `alignment` replaces the recording's unit timings when given.
    void open(bool saved_audio = true, const std::string& alignment = "") {
        // The recording is stored before the editor opens, so that the editor finds it as its
        // saved audio. Its sound is not loaded at that point: current_wav stays empty until an
        // original segment is played or a save has finished, and several tests depend on that.
        if (saved_audio) {
            Saved_Audio_Source source;
            source.source_text = text;
            source.source_language = "de";
            source.captured_at = captured_at;
            // Without a replacement the timing has nine units of 0.2 s, matching the 9 × 200 =
            // 1800 ms of sound saved below. A replacement changes the timing alone; the sound
            // keeps its 1800 ms.
            History_Audio_Timing timing{text, alignment.empty() ? unit_alignment(units, 0, 0.2) : alignment};
            Card_Audio stored;
            ASSERT_EQ(save_pronunciation_audio(&repository, Saved_Audio_Owner::History, capture_id,
                                               test_wav_ms(int(units.size()) * 200), "voice-1", "de-DE", 0, 1000,
                                               &source, &timing, nullptr, &stored),
                      "");
            free_card_audio(&stored);
        }
        ASSERT_TRUE(begin_history_edit(ui, {capture_id, captured_at}));
        History_Editor& editor = views.history_editor;
        // The sentence split is written by hand, so the tests need no translation request and can
        // rely on indexes 0 to 2. The final check confirms that the editor's document was built
        // from these three segments.
        History_Translation& sentence = editor.translations[size_t(Text_Segmentation::Sentence)];
        sentence.source_text = text;
        sentence.segments = {{sentences[0], "Good morning."}, {sentences[1], "How are you?"}, {sentences[2], "Fine."}};
        editor.segmentation = Text_Segmentation::Sentence;
        ASSERT_EQ(history_editor_document(ui)->units.size(), 3u);
    }
    // A right-click on segment `index` of the History result pane, with the History document swapped in as
    // while the pane draws.
    void right_click(int64_t index, int64_t word_start = 0, int64_t word_end = 0) {
        // Drops the selection left by an earlier click, so the menu found active at the end comes
        // from this click. The word offsets count from the start of the segment, not of the text,
        // and 0 to 0 means that no word was hit.
        reset_translation_edit(ui);
        History_Pane_Swap swap;
        begin_history_pane_swap(ui, &swap);
        ui->mouse_x = 30;
        ui->mouse_y = 30;
        ui->right_pressed = true;
        translation_edit_hit(ui, index, Rect{0, 0, 400, 100}, word_start, word_end);
        // The button state is cleared by hand, since no frame ends here; left set, it would count
        // as another right-click in the next frame a test draws.
        ui->right_pressed = false;
        end_history_pane_swap(ui, &swap);
        ASSERT_TRUE(views.reader.segment_menu.active);
    }
    void poll_until(const std::function<bool()>& condition) {
        // The deadline uses real time because the fixture's own clock stands still. Answers reach
        // the UI through the polls made here on the test thread. One more poll follows after the
        // condition holds, and the condition is then tested again, so it has to be one that stays
        // true.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            poll_speech_controller(ui);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        poll_speech_controller(ui);
        ASSERT_TRUE(condition());
    }
    std::string status() const { return app.status_message; }
    History_Audio_Editor& audio() { return views.history_audio; }
    Segment_Range range_of(int64_t index) { return history_segment_audio_range(ui, index); }
    // Regenerates segment `index` through the menu and waits for the answer.
    void regenerate(int64_t index) {
        // Row 2 is "Regenerate audio". The status is checked before waiting because the wait is
        // for a request id of 0: if no request had been started, the id would already be 0 and the
        // wait would end at once. The expected message says "sentence", so this helper suits the
        // sentence split.
        right_click(index);
        std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
        ASSERT_TRUE(rows[2].enabled) << rows[2].tooltip;
        run_segment_menu_row(ui, 2);
        ASSERT_EQ(status(), "Regenerating selected sentence audio…");
        poll_until([&] { return views.speech.segment_request_id == 0; });
    }
};

}  // namespace

TEST_F(History_Segments, MenuRowsFollowTheSegmentationAndTheClickedWord) {
    open();
    right_click(1);
    EXPECT_EQ(labels(segment_menu_rows(ui)),
              (std::vector<std::string>{"Edit translation", "Regenerate translation", "Regenerate audio",
                                        "Play original sentence", "Play updated sentence", "Save updated audio"}));
    Rect without_word = segment_context_menu_rect(ui, 1280, 900);
    EXPECT_EQ(without_word.height, 6 * 40 + 4);

    // Offsets 4 to 8 lie within "Wie geht es?"; in the whole text the same word is at 18 to 22.
    // The two word rows come after the six others, so the indexes 0 to 5 used throughout these
    // tests hold with or without a word.
    right_click(1, 4, 8);  // "geht"
    std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[6].label, "Play original from word to end");
    EXPECT_EQ(rows[7].label, "Play updated from word to end");
    EXPECT_EQ(rows[5].style, 5);
    EXPECT_EQ(segment_context_menu_rect(ui, 1280, 900).height, 8 * 40 + 4);
    // Near the right edge the menu ends 8 px inside the window.
    views.reader.segment_menu.menu_x = 1270;
    // The menu would run over the edge from 1270, so it is moved left until its right side is at
    // 1280 - 8 = 1272.
    Rect placed = segment_context_menu_rect(ui, 1280, 900);
    EXPECT_EQ(placed.x + placed.width, 1280 - 8);

    struct Case {
        Text_Segmentation segmentation;
        const char* original;
        const char* updated;
    } cases[] = {
        {Text_Segmentation::Newline, "Play original line", "Play updated line"},
        {Text_Segmentation::Whole_Text, "Play original full audio", "Play updated full audio"},
    };
    // The text has no line break, so it is a single segment both as a line and as a whole text,
    // and the click goes to index 0. Each split has its own translation entry, which is why the
    // segment is filled in again after the switch.
    for (const Case& c : cases) {
        set_history_segmentation(ui, c.segmentation);
        History_Translation& part = views.history_editor.translations[size_t(c.segmentation)];
        part.source_text = text;
        part.segments = {{text, "Good morning. How are you? Fine."}};
        right_click(0);
        rows = segment_menu_rows(ui);
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[3].label, c.original);
        EXPECT_EQ(rows[4].label, c.updated);
    }
}

TEST_F(History_Segments, WhyASegmentCannotBeComparedOrSaved) {
    open();
    right_click(1);
    EXPECT_EQ(audio_comparison_unavailable_reason(ui, false), "");  // loaded on use
    EXPECT_EQ(audio_comparison_unavailable_reason(ui, true), "Generate updated audio for this capture first.");
    EXPECT_EQ(segment_audio_save_unavailable_reason(ui), "Generate updated audio for this capture first.");

    History_Editor& editor = views.history_editor;
    History_Audio_Editor& a = audio();
    std::string saved_alignment = unit_alignment(units, 0, 0.2);
    // The second sentence ends inside one unit ("es? Danke ").
    std::string merged_alignment =
        unit_alignment({"Guten ", "Morgen.", " ", "Wie ", "geht ", "es? Danke ", "gut."}, 0, 0.2);
    // Each case starts from the state that open() leaves, applies one change and lists three
    // expected reasons: for playing the original, for playing the updated audio and for saving the
    // segment. An empty string means the action is available, and the matching menu row must then
    // be enabled.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string original;
        std::string updated;
        std::string save;
    } cases[] = {
        {"worker busy, saved recording not loaded", [&] { controller.busy = true; },
         "Wait for the audio worker before loading the original recording.",
         "Generate updated audio for this capture first.", "Generate updated audio for this capture first."},
        {"saved recording loaded", [&] {
             a.current_wav = test_wav_ms(1800);
             a.current_timing = {text, saved_alignment};
         },
         "", "Generate updated audio for this capture first.", "Generate updated audio for this capture first."},
        {"saved boundary inside a unit", [&] {
             // In this alignment "es? Danke " is one unit covering bytes 23 to 33, while the
             // second sentence ends at byte 26. The start of the sentence is still a unit
             // boundary; the end alone is enough to refuse playback.
             a.current_wav = test_wav_ms(1200);
             a.current_timing = {text, merged_alignment};
         },
         "This boundary has no separate audio timing. A line inside one spoken word cannot be replayed separately. "
         "Try the surrounding sentence or regenerate full audio.",
         "Generate updated audio for this capture first.", "Generate updated audio for this capture first."},
        {"updated recording without marks", [&] {
             a.updated_wav = test_wav_ms(1800);
             a.updated_timing = {text, saved_alignment};
             a.updated_source = text;
             a.updated_language = "de";
         },
         "", "", "This segment has no unsaved audio changes."},
        {"updated recording of this segment", [&] {
             a.updated_wav = test_wav_ms(1800);
             a.updated_timing = {text, saved_alignment};
             a.updated_source = text;
             a.updated_language = "de";
             // The previous case has the same updated recording without this mark. Playing needs
             // just the recording; saving also needs a marked range that overlaps the segment.
             note_history_audio_change(ui, range_of(1).start, range_of(1).end);
         },
         "", "", ""},
        {"a change that only touches the segment", [&] {
             a.updated_wav = test_wav_ms(1800);
             a.updated_timing = {text, saved_alignment};
             a.updated_source = text;
             a.updated_language = "de";
             // The marked range starts exactly where the second sentence ends. Sharing that one
             // boundary is not an overlap, so the segment counts as unchanged.
             note_history_audio_change(ui, range_of(1).end, range_of(2).end);
         },
         "", "", "This segment has no unsaved audio changes."},
        {"updated recording for another language", [&] {
             a.updated_wav = test_wav_ms(1800);
             a.updated_timing = {text, saved_alignment};
             a.updated_source = text;
             // The updated recording counts only for the language it was made for as well as for
             // its source text. The capture is in "de", so here it is treated as if there were no
             // updated audio.
             a.updated_language = "nl";
         },
         "", "Generate updated audio for this capture first.", "Generate updated audio for this capture first."},
        {"a save with audio running", [&] {
             // A running save is reported ahead of the other reasons: no updated recording exists
             // in this case, yet the updated and save columns give the wait message as well.
             a.request_id = 77;
             a.request_kind = Speech_Request_Kind::Audio_Update;
         },
         "Wait for the audio save to finish.", "Wait for the audio save to finish.", "Wait for the audio save to finish."},
        {"no saved recording", [&] { free_card_audio(&editor.saved_audio); }, "No original recording is saved.",
         "Generate updated audio for this capture first.", "Generate updated audio for this capture first."},
        {"another page", [&] { ui->page = UI_Page::Reader; }, "Select a History segment first.",
         "Select a History segment first.", "Select a History segment first."},
    };
    Card_Audio saved = editor.saved_audio;
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(audio_comparison_unavailable_reason(ui, false), c.original) << c.name;
        EXPECT_EQ(audio_comparison_unavailable_reason(ui, true), c.updated) << c.name;
        EXPECT_EQ(segment_audio_save_unavailable_reason(ui), c.save) << c.name;
        std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
        // Rows 3 to 5 are looked up by their place in the History menu, so they are compared while
        // the History page is open. For the Reader case the three reasons are the whole check.
        if (ui->page == UI_Page::History) {
            EXPECT_EQ(rows[3].enabled, c.original.empty()) << c.name;
            EXPECT_EQ(rows[4].enabled, c.updated.empty()) << c.name;
            EXPECT_EQ(rows[5].enabled, c.save.empty()) << c.name;
            if (!c.save.empty()) EXPECT_EQ(rows[5].tooltip, c.save) << c.name;
        }
        // Undoes whatever a case may have changed, so that cases do not build on each other. The
        // segment menu is left alone: the single right-click before the table keeps the second
        // sentence selected for all the cases.
        controller.busy = false;
        ui->page = UI_Page::History;
        a = History_Audio_Editor{};
        editor.saved_audio = saved;
    }

    // An edited source text: the saved recording no longer belongs to it.
    editor.source_text = std::string(text) + " Bis bald.";
    EXPECT_EQ(audio_comparison_unavailable_reason(ui, false), "Select a History segment first.");
}

TEST_F(History_Segments, ARegeneratedSegmentBecomesTheUpdatedRecordingWithItsRangeMarked) {
    open();
    int before = fake.requests.load();
    regenerate(1);
    EXPECT_EQ(fake.requests.load() - before, 1);
    EXPECT_EQ(status(), "Sentence audio replaced. Play updated to compare, then Save to keep it.");
    History_Audio_Editor& a = audio();
    EXPECT_FALSE(a.updated_wav.empty());
    // The updated recording stands for the whole text, not for the regenerated sentence: its
    // source and its spoken text are both the full text, and the marked range alone tells which
    // part is new.
    EXPECT_EQ(a.updated_source, text);
    EXPECT_EQ(a.updated_language, "de");
    EXPECT_EQ(a.updated_timing.spoken_text, text);
    EXPECT_EQ(a.updated_audio.mime_type, "audio/wav");
    EXPECT_EQ(a.updated_audio.byte_count, int64_t(a.updated_wav.size()));
    EXPECT_TRUE(history_audio_preview_matches(ui));
    ASSERT_EQ(a.changes.ranges.size(), 1u);
    EXPECT_EQ(a.changes.ranges[0].start, range_of(1).start);
    EXPECT_EQ(a.changes.ranges[0].end, range_of(1).end);

    // A second segment regenerated in the updated recording: both marks stay, apart.
    regenerate(0);
    EXPECT_EQ(status(), "Sentence audio replaced. Play updated to compare, then Save to keep it.");
    // The sentences were regenerated in the order 1, 0, but the marks are listed by their position
    // in the text, so sentence 0 comes first.
    ASSERT_EQ(a.changes.ranges.size(), 2u);
    EXPECT_EQ(a.changes.ranges[0].start, range_of(0).start);
    EXPECT_EQ(a.changes.ranges[1].start, range_of(1).start);
    // The updated sentence can be played and saved alone now.
    right_click(1);
    std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
    EXPECT_TRUE(rows[4].enabled) << rows[4].tooltip;
    EXPECT_TRUE(rows[5].enabled) << rows[5].tooltip;
    run_segment_menu_row(ui, 4);
    EXPECT_EQ(status(), "Playing updated segment audio (not saved)");
    EXPECT_TRUE(views.speech.playback.playing);
    EXPECT_EQ(views.speech.owners.history_playback, int64_t(History_Playback::Updated));
}

TEST_F(History_Segments, SavingOneSegmentKeepsOtherMarksAndTheLastOneDropsThePreview) {
    open();
    regenerate(0);
    regenerate(2);
    History_Audio_Editor& a = audio();
    ASSERT_EQ(a.changes.ranges.size(), 2u);
    std::string first_key = views.history_editor.saved_audio.cache_key;

    // The request id of a save lives in the History audio state, unlike that of a regeneration,
    // which regenerate() waits for in the speech state. Rows are fetched after the click because
    // their enabled state depends on the clicked segment.
    auto save_segment = [&](int64_t index) {
        right_click(index);
        std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
        ASSERT_TRUE(rows[5].enabled) << rows[5].tooltip;
        run_segment_menu_row(ui, 5);
        ASSERT_EQ(status(), "Saving only the selected segment's audio…");
        EXPECT_EQ(a.request_kind, Speech_Request_Kind::Audio_Update);
        EXPECT_FALSE(views.reader.segment_menu.active);
        poll_until([&] { return a.request_id == 0; });
        EXPECT_EQ(status(), "Selected audio saved. Other unsaved changes stay in the editor.");
    };
    save_segment(2);
    ASSERT_EQ(a.changes.ranges.size(), 1u);
    EXPECT_EQ(a.changes.ranges[0].start, range_of(0).start);
    // The updated recording has to outlive the first save because sentence 0 is still marked in
    // it. It is dropped when the last mark goes, which the second save checks.
    EXPECT_FALSE(a.updated_wav.empty());  // the other change is still unsaved
    EXPECT_NE(views.history_editor.saved_audio.cache_key, first_key);
    // No original was played in this test, so the loaded sound comes from the save itself: the
    // newly saved recording is also the current one in the editor, together with its timing for
    // the full text.
    EXPECT_FALSE(a.current_wav.empty());
    EXPECT_EQ(a.current_timing.spoken_text, text);

    save_segment(0);
    EXPECT_TRUE(a.changes.ranges.empty());
    EXPECT_TRUE(a.updated_wav.empty());
    EXPECT_FALSE(history_audio_preview_matches(ui));
    // The saved recording now holds both replaced sentences: the preview's audio of sentence 0 is the saved one.
    EXPECT_EQ(count_rows(("SELECT COUNT(*) FROM history_audio WHERE history_id = " + std::to_string(capture_id)).c_str()),
              1);
}

TEST_F(History_Segments, PlayOriginalSentenceLoadsTheSavedRecordingFirst) {
    open();
    right_click(1);
    std::vector<Segment_Menu_Row> rows = segment_menu_rows(ui);
    ASSERT_TRUE(rows[3].enabled) << rows[3].tooltip;
    EXPECT_EQ(rows[3].tooltip, "Play only this segment from the saved recording.");
    run_segment_menu_row(ui, 3);
    History_Audio_Editor& a = audio();
    EXPECT_FALSE(views.reader.segment_menu.active);
    // The sound is not loaded yet, so the click records which segment to play and starts a load.
    // When the answer is polled, the record is cleared and that segment starts playing.
    EXPECT_TRUE(a.segment_playback.active);
    EXPECT_EQ(a.request_kind, Speech_Request_Kind::Audio_Load);
    ASSERT_NE(a.request_id, 0u);
    poll_until([&] { return a.request_id == 0; });
    EXPECT_FALSE(a.segment_playback.active);
    EXPECT_FALSE(a.current_wav.empty());
    EXPECT_EQ(status(), "Playing original segment audio");
    EXPECT_TRUE(views.speech.playback.playing);
    EXPECT_EQ(views.speech.owners.history_playback, int64_t(History_Playback::Current));
    // Only the sentence plays: 3 units of 0.2 s.
    EXPECT_EQ(views.speech.playback.duration_ms, 600u);

    // Stopping while a load for a segment is pending: nothing plays when the load arrives.
    stop_audio_playback(ui);
    // Emptying the loaded sound makes the next click start a load again; with the sound in place
    // the segment would play at once and there would be no pending request to stop.
    a.current_wav.clear();
    right_click(1);
    run_segment_menu_row(ui, 3);
    ASSERT_TRUE(a.segment_playback.active);
    stop_history_playback(ui);
    EXPECT_FALSE(a.segment_playback.active);
    EXPECT_EQ(status(), "Playback stopped");
    // This waits for the worker to be idle and not for the request id, because the stop may
    // already have dropped the request. The extra poll at the end of poll_until then hands over
    // the late answer, which must not start playback.
    poll_until([&] { return !controller.busy; });
    EXPECT_FALSE(views.speech.playback.playing);
}

TEST_F(History_Segments, ChangedSegmentsAreMarkedInTheResultPaneWithATooltip) {
    open();
    regenerate(1);
    ASSERT_EQ(audio().changes.ranges.size(), 1u);
    uint32_t accent = ui_colour(ui, 20), panel = ui_colour(ui, 4);
    // One third accent and two thirds panel for each channel, with the top byte taken from the
    // accent. For example, 144 over 48 gives (144 + 2 × 48) / 3 = 80. Pixels are compared for
    // equality, so this rounding down has to agree with the colour that the pane draws.
    uint32_t marker = accent & 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8)
        marker |= ((((accent >> shift) & 0xffu) + 2 * ((panel >> shift) & 0xffu)) / 3) << shift;
    // The tooltip request is cleared before each frame, so a text found afterwards was asked for
    // by that frame. A pointer at -100, -100 is outside the window and hovers over nothing.
    auto frame = [&](int32_t mx, int32_t my) {
        h->clear(ui_colour(ui, 0));
        ui->tooltip = Tooltip_Request{};
        h->mouse(mx, my);
        draw_history_editor(ui, 1280, 1300);
        h->end_frame();
    };
    frame(-100, -100);
    int marked = h->count_pixels(0, 0, 1280, 1300, marker);
    EXPECT_GT(marked, 200);
    if (getenv("QUENLITH_DUMP_MARKERS")) SDL_SaveBMP(h->surface, "/tmp/history_markers.bmp");

    // The marker's left edge: the first column of marker colour in the pane; hovering 3 px left of it still
    // shows the tooltip.
    int left = -1, top = -1;
    // Scans row by row from the top, so the first hit is the leftmost marker pixel of the topmost
    // marked row. If there is none, `left` stays at -1 and the assertion below stops the test
    // before that position is used.
    for (int y = 0; y < 1300 && left < 0; ++y)
        for (int x = 0; x < 1280; ++x)
            if (h->pixel(x, y) == marker) {
                left = x;
                top = y;
                break;
            }
    ASSERT_GE(left, 0);
    frame(left - 3, top + 6);  // the fill starts 5 px left of the row, the tooltip 8 px
    EXPECT_EQ(ui->tooltip.text,
              "Unsaved audio update. Right-click to compare original/updated audio or save only this segment.");

    // No marker once the change is gone, nor for a text that changed.
    clear_history_audio_changes(ui);
    frame(-100, -100);
    // The count must be exactly 0, which also shows that nothing else in the frame has the
    // marker's colour and that the pixels counted earlier belonged to the marker.
    EXPECT_EQ(h->count_pixels(0, 0, 1280, 1300, marker), 0);
}

TEST_F(History_Segments, ARightClickInTheResultPaneOpensTheSegmentMenu) {
    open();
    h->clear(ui_colour(ui, 0));
    h->mouse(-100, -100);
    // The first frame is drawn for its layout: the pane's viewport is read from it to place the
    // click, which the second frame then handles.
    draw_history_editor(ui, 1280, 1300);
    h->end_frame();
    // On the first sentence's source text, at the top left of the pane's rows.
    Rect rows = views.areas.history_result.viewport;
    ASSERT_GT(rows.height, 0);
    h->clear(ui_colour(ui, 0));
    h->mouse(rows.x + 30, rows.y + 24);
    ui->right_pressed = true;
    draw_history_editor(ui, 1280, 1300);
    h->end_frame();
    ASSERT_TRUE(views.reader.segment_menu.active);
    EXPECT_EQ(views.reader.segment_menu.page, int64_t(UI_Page::History));
    EXPECT_EQ(views.reader.segment_menu.segment_index, 0);
    EXPECT_TRUE(translation_edit_active(ui));
}

// While the updated recording plays, a word of a sentence whose audio was replaced (and not saved) is spoken: the
// pane fills it amber and underlines it in light amber on top of the segment's unsaved-audio band, at 100 % and
// 150 %. Pictures go to $QUENLITH_SCREENSHOT_DIR when it is set.
TEST_F(History_Segments, TheSpokenWordOnAnUnsavedAudioBandIsFilledAndUnderlinedInAmber) {
    // Per-character timings on both sides of the splice, so that the replaced sentence is timed word by word.
    open(true, character_alignment(text, 0.04));
    regenerate(1);
    ASSERT_EQ(audio().changes.ranges.size(), 1u);
    // The clock stands still, so the playback starts at this very value, and adding a word's start
    // time to it puts the playback exactly on that word.
    uint64_t started = now;
    toggle_history_audio_playback(ui, true);
    ASSERT_TRUE(views.speech.playback.playing) << status();
    ASSERT_EQ(views.speech.owners.history_playback, int64_t(History_Playback::Updated));
    const std::vector<Word_Timing>& timings = views.speech.playback.highlight.timings;
    // The word is found by its byte offset in the whole text, 18. The checks after the search make
    // sure that the timing stitched together from the saved and the regenerated sound still ties
    // this word to the second sentence and to its four letters.
    auto geht = std::find_if(timings.begin(), timings.end(), [](const Word_Timing& word) {
        return word.text_start == int64_t(std::string_view(text).find("geht"));
    });
    ASSERT_NE(geht, timings.end());
    ASSERT_TRUE(geht->mapped);
    ASSERT_EQ(geht->unit_index, 1);
    ASSERT_EQ(geht->text_end - geht->text_start, 4);
    uint64_t spoken_at = geht->start_ms;  // the timings are rebuilt by every start below
    now = started + spoken_at;

    uint32_t accent = ui_colour(ui, 20), panel = ui_colour(ui, 4);
    uint32_t band = 0;
    for (int shift = 0; shift < 24; shift += 8)
        band |= ((((accent >> shift) & 0xffu) + 2 * ((panel >> shift) & 0xffu)) / 3) << shift;
    // The fill is translucent, so its expected colour is worked out over the band and compared
    // with a tolerance of 3 per channel. The band and the underline are compared exactly.
    uint32_t fill = blended_colour(theme_rgb(0xffbf49), 120, band);
    uint32_t underline = theme_rgb(0xffd780) & 0xffffffu;

    for (int32_t percent : {100, 150}) {
        SCOPED_TRACE(percent);
        apply_ui_scale(ui, percent);
        float scale = float(percent) / 100.0f;
        // The editor is laid out in logical units while pixels are read in device units. At 150 %
        // it gets 853 × 866 units for the same 1280 × 1300 surface, and the viewport is multiplied
        // by the scale again before the search.
        auto frame = [&] {
            h->clear(ui_colour(ui, 0));
            h->mouse(-100, -100);
            draw_history_editor(ui, int32_t(1280 / scale), int32_t(1300 / scale));
            h->end_frame();
        };
        frame();
        frame();  // the second frame draws with the layouts of the first
        Rect view = views.areas.history_result.viewport;
        ASSERT_GT(view.height, 0);
        int x0 = int(float(view.x) * scale), y0 = int(float(view.y) * scale);
        int x1 = std::min(int(float(view.x + view.width) * scale), 1280);
        int y1 = std::min(int(float(view.y + view.height) * scale), 1300);
        // Starts inverted, so the first pixel added sets all four sides. Right and bottom are
        // inclusive, so the width is right - left + 1, and a count of 0 means that the sides hold
        // no position.
        struct Box {
            int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1, count = 0;
            void add(int x, int y) {
                left = std::min(left, x), top = std::min(top, y), right = std::max(right, x);
                bottom = std::max(bottom, y), count++;
            }
        };
        auto find = [&](auto&& matches) {
            Box box;
            for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++)
                    if (matches(h->pixel(x, y) & 0xffffffu)) box.add(x, y);
            return box;
        };
        if (const char* folder = std::getenv("QUENLITH_SCREENSHOT_DIR")) {
            // Drawing commands may still be queued, so they are flushed before the pixels are
            // read. The first matrix is a view of the surface's memory with its row pitch, not a
            // copy; the conversion makes the blue-green-red copy that imwrite expects. The folder
            // has to exist already, as imwrite does not create it.
            SDL_FlushRenderer(ui->renderer);
            SDL_Surface* s = h->surface;
            cv::Mat rgba(s->h, s->w, CV_8UC4, s->pixels, size_t(s->pitch));
            cv::Mat bgr;
            cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
            std::string path = std::string(folder) + "/history-spoken-word-on-band-" + std::to_string(percent) + ".png";
            EXPECT_TRUE(cv::imwrite(path, bgr)) << path;
        }

        Box marked = find([&](uint32_t rgb) { return rgb == band; });
        Box filled = find([&](uint32_t rgb) { return near_rgb(rgb, fill, 3); });
        Box underlined = find([&](uint32_t rgb) { return rgb == underline; });
        ASSERT_GT(marked.count, 200);
        // The fill covers the four letters (less what the glyphs draw over it), within the band's rows.
        ASSERT_GT(filled.count, int(60 * scale * scale)) << "no spoken-word fill on the band";
        EXPECT_GE(filled.right - filled.left + 1, int(24 * scale));
        EXPECT_GE(filled.bottom - filled.top + 1, int(14 * scale));
        EXPECT_GE(filled.left, marked.left);
        EXPECT_LE(filled.right, marked.right);
        EXPECT_EQ(h->pixel((filled.left + filled.right) / 2, filled.top - 1) & 0xffffffu, band)
            << "the band does not run above the spoken word";
        // The underline: a bar as wide as the fill along its bottom.
        ASSERT_GT(underlined.count, 0) << "no spoken-word underline on the band";
        EXPECT_NEAR(underlined.left, filled.left, 2);
        EXPECT_NEAR(underlined.right, filled.right, 2);
        // The underline is painted over the lowest rows of the fill, so the rows found in the fill
        // colour end just above it. The pixel count then requires a solid bar, 2 pixels thick at
        // 100 % and 3 at 150 %.
        EXPECT_NEAR(underlined.top, filled.bottom + 1, 1);
        EXPECT_GE(underlined.count, (underlined.right - underlined.left + 1) * int(2 * scale));

        // Nothing of it once the playback stops; the band stays.
        uint64_t at = now;
        stop_history_playback(ui);
        frame();
        EXPECT_EQ(find([&](uint32_t rgb) { return near_rgb(rgb, fill, 3); }).count, 0);
        EXPECT_EQ(find([&](uint32_t rgb) { return rgb == underline; }).count, 0);
        EXPECT_GT(find([&](uint32_t rgb) { return rgb == band; }).count, 200);
        // Played again from the start for the next scale.
        started = at;
        toggle_history_audio_playback(ui, true);
        ASSERT_TRUE(views.speech.playback.playing) << status();
        now = started + spoken_at;
    }
}
