// Segment audio and the generation views on the headless UI with the speech stack (fake ElevenLabs): a Reader
// sentence regenerated from the segment menu replaces the cached recording, the reasons a segment cannot be
// regenerated, replay of one segment, playback from a clicked word, the readiness text and per-segment
// readiness of a generation stopped after its first chunk, its restore after a restart and "Generate rest",
// and the unready text drawn dimmed.
#include <SDL3/SDL.h>

#include <cmath>

#include "../../app/speech_stack.h"
#include "../toolkit/toolkit_fixture.h"
#include "app/speech_segments.h"
#include "ui/reader/segment_menu.h"
#include "ui/views.h"

namespace {

// Sentence segmentation gives this text segments 0, 1 and 2, so right_click(1) lands on "Second
// one.", which has a neighbour on both sides.
constexpr const char* three_sentences = "First one here. Second one. Third one follows.";

// Joins the speech stack to a headless window. The view state only points at the base's controller
// and app, so both must outlive it, which is what TearDown's order keeps.
struct Speech_Views : Speech_Stack {
    std::unique_ptr<Headless_UI> h;
    UI_View_State views{};
    // The time the speech views read through their clock. No test moves it, so their time stands
    // still however long a poll really takes.
    uint64_t now = 1000;

    void SetUp() override {
        // Has to come before SDL_InitSubSystem, because the driver is picked when audio starts.
        // With the dummy driver the tests need no sound device.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        Speech_Stack::SetUp();
        SDL_InitSubSystem(SDL_INIT_AUDIO);
        h = std::make_unique<Headless_UI>(900, 700);
        bind_view_state(&h->ui, &views);
        h->ui.app = &app;
        views.speech.controller = &controller;
        views.reader.speech = &controller;
        // The clock carries a data pointer, so the lambda captures nothing and gets the fixture
        // back through the cast.
        views.speech.clock = {this, [](void* data) { return static_cast<Speech_Views*>(data)->now; }};
        show(three_sentences);
    }
    void TearDown() override {
        // The views are released while the window and the controller they point to still exist.
        // The window goes next, then the stack, and the app's own state last.
        release_view_state(&h->ui, &views);
        h.reset();
        Speech_Stack::TearDown();
        app_destroy(&app);
    }
    void show(std::string_view text, std::string_view language = "en") {
        // The counter goes up on every call, so two shows never pass the same number, even for
        // equal text. A counter that reaches 1 passes 11.
        app.document = text_document(text, ++app.document_generation + 10, Text_Segmentation::Sentence);
        app.document.detected_language = std::string(language);
        views.reader.reader_text = std::string(text);
    }
    // Frames of the poll until `condition` holds (bounded).
    void poll_until(const std::function<bool()>& condition) {
        // The limit is measured on the steady clock, so a change of the system time can neither
        // cut the wait short nor stretch it. The short sleep in the loop leaves the worker time to
        // run.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            poll_speech_controller(&h->ui);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One more poll runs after the condition first holds, and the condition is then checked
        // again, so it must be a lasting state and not a passing one. A failed ASSERT returns from
        // this helper only; the calling test goes on.
        poll_speech_controller(&h->ui);
        ASSERT_TRUE(condition());
    }
    std::string status() const { return app.status_message; }
    // Slot 0 is the Reader's generation view. The reference points into the live view state, so it
    // shows progress as polls update it.
    Audio_Generation_View& reader_view() { return *audio_generation_view(&h->ui, 0); }
    void read_source() {
        // Makes a full recording and leaves it in reader_cache. The request id drops to 0 once the
        // request is answered, whether or not it succeeded, so callers check the result
        // themselves. Playback is stopped so that a later check of `playing` sees only what the
        // test started.
        speak_reader_source(&h->ui, false);
        poll_until([&] { return views.speech.reader_request.id == 0; });
        stop_audio_playback(&h->ui);
    }
    void right_click(int64_t segment, int64_t word_start = 0, int64_t word_end = 0) {
        h->ui.page = UI_Page::Reader;
        h->ui.mouse_x = 30;
        h->ui.mouse_y = 30;
        // The press is set only around the hit call, at a point inside the 400 by 100 rectangle,
        // so nothing drawn or polled later takes it for a second click. Word positions are byte
        // offsets into the segment, and 0, 0 means no particular word.
        h->ui.right_pressed = true;
        translation_edit_hit(&h->ui, segment, Rect{0, 0, 400, 100}, word_start, word_end);
        h->ui.right_pressed = false;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Regenerating a Reader sentence
// ---------------------------------------------------------------------------------------------------------

TEST_F(Speech_Views, A_Regenerated_Reader_Sentence_Replaces_The_Cached_Recording) {
    read_source();
    ASSERT_TRUE(reader_view().progress.complete) << status();
    // A copy, because the cache entry itself is overwritten by the regeneration and both versions
    // are compared at the end.
    std::string old_wav = views.speech.reader_cache.wav;
    ASSERT_FALSE(old_wav.empty());

    right_click(1);
    std::vector<Segment_Menu_Row> rows = segment_menu_rows(&h->ui);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[2].label, "Regenerate audio");
    EXPECT_TRUE(rows[2].enabled) << rows[2].tooltip;
    EXPECT_TRUE(rows[3].enabled) << rows[3].tooltip;
    // Counted after the full recording was made, so the difference below covers the regeneration
    // alone.
    int before = fake.requests.load();
    run_segment_menu_row(&h->ui, 2);
    EXPECT_EQ(status(), "Regenerating selected sentence audio…");
    EXPECT_FALSE(views.reader.segment_menu.active);
    // A running regeneration is recorded in two places: this flag in the Reader's state and the
    // request id in the speech state. Both must be cleared when the answer arrives.
    EXPECT_TRUE(views.reader.reader_segment_audio.active);
    EXPECT_NE(views.speech.segment_request_id, 0u);
    poll_until([&] { return views.speech.segment_request_id == 0; });
    EXPECT_EQ(status(), "Sentence audio replaced. Choose Read source to play the updated recording.");
    EXPECT_EQ(fake.requests.load() - before, 1);
    EXPECT_FALSE(views.reader.reader_segment_audio.active);
    EXPECT_NE(views.speech.reader_cache.wav, old_wav);
    // The samples differ but their amount does not, so the new sentence took the old one's place
    // instead of being added to the recording. Parsing first keeps the WAV header out of the
    // comparison.
    EXPECT_EQ(parse_wav_pcm(views.speech.reader_cache.wav).pcm.size(), parse_wav_pcm(old_wav).pcm.size());

    // The replaced recording is still the full recording of the text: another sentence can be regenerated and
    // Read source replays the cache.
    right_click(0);
    // An empty reason means the sentence can be regenerated.
    EXPECT_EQ(sentence_audio_unavailable_reason(&h->ui), "");
    reset_translation_edit(&h->ui);
    speak_reader_source(&h->ui, false);
    EXPECT_EQ(status().rfind("Speaking cached foreign text with ", 0), 0u) << status();
    // Still one request since the count was taken, so the replay came from the cache.
    EXPECT_EQ(fake.requests.load() - before, 1);
}

TEST_F(Speech_Views, A_Segment_Answer_For_A_Changed_Text_Is_Discarded) {
    read_source();
    right_click(1);
    // Set before the request starts, so its answer cannot arrive until the text has been changed.
    fake.hold = true;
    start_segment_audio(&h->ui);
    ASSERT_NE(views.speech.segment_request_id, 0u) << status();
    std::string cached = views.speech.reader_cache.wav;
    // Only the middle sentence changes, and the segment count stays the same. Segment 1 still
    // exists, so its position alone would not reveal that the answer is out of date.
    show("First one here. Second two. Third one follows.");
    fake.hold = false;
    // A discarded answer still ends the request. If the id stayed set, this wait would run into
    // its time limit.
    poll_until([&] { return views.speech.segment_request_id == 0; });
    EXPECT_EQ(status(), "Audio discarded because its sentence changed.");
    EXPECT_EQ(views.speech.reader_cache.wav, cached);
}

TEST_F(Speech_Views, Why_A_Sentence_Cannot_Be_Regenerated) {
    right_click(1);
    // Nothing has been read yet at this point, so there is no recording to replace a part of.
    EXPECT_EQ(sentence_audio_unavailable_reason(&h->ui),
              "Generate a full recording first, then regenerate a sentence within it.");
    reset_translation_edit(&h->ui);
    read_source();
    right_click(1);
    EXPECT_EQ(sentence_audio_unavailable_reason(&h->ui), "");
    // Each case breaks one condition of a state that was just shown to allow regeneration, so the
    // reason it gets can only come from that change.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string reason;
    } cases[] = {
        {"busy", [&] { controller.busy = true; }, "Wait for the current operation to finish."},
        {"no timed synthesis", [&] { app.speech.synthesize_timed = nullptr; },
         "Select a speech provider with word timings to replace sentence audio."},
        {"no timings", [&] { views.speech.reader_cache.alignment_json.clear(); },
         "This recording has no timings. Generate full audio with a timing-capable provider first."},
        {"no recording", [&] { views.speech.reader_cache.wav.clear(); },
         "Generate a full recording first, then regenerate a sentence within it."},
        {"another voice", [&] { app.settings.elevenlabs_voice_id = "other"; },
         "Generate a full recording first, then regenerate a sentence within it."},
    };
    // Copies of the working state, put back after every case so that changes do not add up. A new
    // case that touches anything else needs its own restoring line in the loop.
    Speech_Provider router = app.speech;
    Reader_Speech_Cache cache = views.speech.reader_cache;
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(sentence_audio_unavailable_reason(&h->ui), c.reason) << c.name;
        controller.busy = false;
        app.speech = router;
        views.speech.reader_cache = cache;
        app.settings.elevenlabs_voice_id.clear();
    }
}

// ---------------------------------------------------------------------------------------------------------
// A generation stopped after its first chunk
// ---------------------------------------------------------------------------------------------------------

TEST_F(Speech_Views, A_Generation_Stopped_After_One_Chunk_Shows_Its_Readiness_And_Resumes) {
    // Three sentences make three chunks here, which is where the 3 in the readiness labels comes
    // from.
    std::string text = sentences(3);
    show(text);
    // The first request is answered and the second is held, which fixes the state at one ready
    // chunk of three. Both fields are set before the request starts, or the second chunk could
    // slip through.
    fake.hold_at = 2;
    fake.hold = true;
    speak_reader_source(&h->ui, false);
    Audio_Generation_View& view = reader_view();
    poll_until([&] { return view.progress.ready_chunks == 1; });
    EXPECT_EQ(audio_readiness_label(view), "Audio: 1/3 chunks ready…");
    uint64_t first = view.request_id;
    // The stop is sent while the second chunk is still held. Releasing the hold first could let
    // that chunk finish and make the count 2.
    speech_controller_stop_request(&controller, first);
    fake.hold = false;
    poll_until([&] { return views.speech.reader_request.id == 0; });
    EXPECT_EQ(audio_readiness_label(view), "Audio: 1/3 chunks ready. Choose Generate remaining to continue.");
    // Copied now because the view is freed next, and the restored view must carry the same id.
    std::string generation = view.progress.generation_id;

    // After a restart the view comes back from its stored generation row, without parts.
    free_audio_generation_view(&view);
    Audio_Generation_View* restored = current_audio_generation_view(&h->ui);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(audio_readiness_label(*restored), "Audio: 1/3 chunks ready. Choose Generate remaining to continue.");
    EXPECT_TRUE(restored->parts.empty());
    EXPECT_EQ(restored->progress.generation_id, generation);

    // The first sentence has audio, the others none.
    prepare_audio_readiness(&h->ui, restored);
    // One readiness entry per sentence, rebuilt from the stored row although the view holds no
    // audio parts.
    ASSERT_EQ(restored->readiness.size(), 3u);
    // ready_end is a byte offset within the segment, so a fully ready sentence ends at its own
    // byte length and one without audio at 0.
    int64_t first_length = int64_t(app.document.units[0].source_text.size());
    EXPECT_TRUE(restored->readiness[0].present);
    EXPECT_EQ(restored->readiness[0].ready_end, first_length);
    EXPECT_EQ(restored->readiness[1].ready_end, 0);
    EXPECT_EQ(restored->readiness[2].ready_end, 0);

    // Generate rest: two requests, the same generation.
    int before = fake.requests.load();
    // With true, the stored generation is continued instead of started again: one of three chunks
    // exists, so exactly two requests follow and the id stays the same.
    speak_reader_source(&h->ui, true);
    EXPECT_EQ(status(), "Preparing source speech in the background…");
    poll_until([&] { return views.speech.reader_request.id == 0; });
    EXPECT_EQ(fake.requests.load() - before, 2);
    EXPECT_EQ(reader_view().progress.generation_id, generation);
    EXPECT_EQ(audio_readiness_label(reader_view()), "Audio: 3/3 chunks ready");
}

// The label depends on the counts and both flags. At 3 of 7 a running generation ends in an
// ellipsis, while a finished but incomplete one offers to continue. With a total of 0 no numbers
// are shown.
TEST(Audio_Readiness, Label_Table) {
    struct Case {
        int64_t ready, total;
        bool finished, complete;
        const char* label;
    } cases[] = {
        {0, 0, false, false, "Preparing audio chunks…"},
        {0, 0, true, false, "Audio is not available."},
        {3, 7, false, false, "Audio: 3/7 chunks ready…"},
        {3, 7, true, false, "Audio: 3/7 chunks ready. Choose Generate remaining to continue."},
        {7, 7, true, true, "Audio: 7/7 chunks ready"},
    };
    for (const Case& c : cases) {
        Audio_Generation_View view;
        view.progress.ready_chunks = c.ready;
        view.progress.total_chunks = c.total;
        view.progress.finished = c.finished;
        view.progress.complete = c.complete;
        EXPECT_EQ(audio_readiness_label(view), c.label);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Playing from a word
// ---------------------------------------------------------------------------------------------------------

// A 16-bit mono 24 kHz recording of `seconds` with the given unit alignment, as the Reader's full recording of
// the shown text.
static void give_recording(Speech_Views& f, std::string_view text, std::string_view language,
                           std::vector<std::string> units, double seconds) {
    // Shows the text first, because the view filled in below takes its document id from the
    // document now on screen.
    f.show(text, language);
    std::vector<double> starts, ends;
    for (size_t i = 0; i < units.size(); i++) {
        // The units share the time evenly. Five units over 1.0 s last 0.2 s each, so the third
        // runs from 0.4 to 0.6 s.
        starts.push_back(seconds * double(i) / double(units.size()));
        ends.push_back(seconds * double(i + 1) / double(units.size()));
    }
    Speech_Alignment alignment{units, starts, ends, true};
    Reader_Speech_Cache& cache = f.views.speech.reader_cache;
    ASSERT_TRUE(encode_speech_alignment(alignment, &cache.alignment_json));
    // One second is 48000 bytes: 24000 samples of two bytes each. The length has to agree with the
    // alignment, whose last unit ends at `seconds`.
    ASSERT_TRUE(pcm16_mono_24k_to_wav(std::string(size_t(seconds * 48000), '\1'), &cache.wav));
    cache.voice_name = "Fake";
    Audio_Generation_View& view = f.reader_view();
    // Drops what an earlier case left in the slot before it is filled again.
    free_audio_generation_view(&view);
    view.text = std::string(text);
    view.language = std::string(language);
    // Voice and identity are worked out from the current settings, so the recording counts as one
    // the app would make now. A fixed value here could make it look like another voice's
    // recording.
    view.voice_id = selected_speech_voice(&f.app, language);
    view.identity = speech_provider_identity(Speech_Provider{}, f.app.speech);
    view.document_generation = f.app.document.id;
    view.progress.ready_chunks = view.progress.total_chunks = 1;
    view.progress.finished = view.progress.complete = true;
}

TEST_F(Speech_Views, Playing_From_A_Clicked_Word) {
    std::string english = "He said \"Hello there\" twice.";
    struct Case {
        const char* name;
        std::string text, language;
        std::vector<std::string> units;
        // Byte offsets into the text. In the English sentence "said" is 3 to 7 and "Hello" is 9 to
        // 14, one byte after the quote that opens its unit, so it still plays from that unit's
        // start at 400 ms. "said" lies in the middle of "He said " and is refused. Chinese
        // characters take three bytes here, so 6 to 9 is the third one, and playback falls back to
        // the start of its unit at 0 ms.
        int64_t word_start, word_end;
        std::string status;
        uint64_t offset_ms;
    } cases[] = {
        {"first word of a unit", english, "en", {"He ", "said ", "\"Hello ", "there\" ", "twice."}, 0, 2,
         "Playing audio from this word to the end", 0},
        {"after an opening quote", english, "en", {"He ", "said ", "\"Hello ", "there\" ", "twice."}, 9, 14,
         "Playing audio from this word to the end", 400},
        {"inside an English unit", english, "en", {"He said ", "\"Hello ", "there\" ", "twice."}, 3, 7,
         "This word has no separate audio timing in the recording.", 0},
        {"third character of a Chinese unit", "我们去学校。", "zh", {"我们去学校。"}, 6, 9,
         "Playing from the recorded speech unit to the end", 0},
    };
    for (const Case& c : cases) {
        give_recording(*this, c.text, c.language, c.units, 1.0);
        right_click(0, c.word_start, c.word_end);
        ASSERT_TRUE(views.reader.segment_menu.active) << c.name;
        std::vector<Segment_Menu_Row> rows = segment_menu_rows(&h->ui);
        ASSERT_EQ(rows.size(), 5u) << c.name;
        EXPECT_EQ(rows[4].label, "Play from word to end") << c.name;
        // Called for refused rows too, to show that the action itself starts nothing and does not
        // rely on the disabled row.
        play_from_word_action(&h->ui, false);
        bool refused = c.status.rfind("This word", 0) == 0;
        EXPECT_EQ(rows[4].enabled, !refused) << c.name;
        if (refused) {
            EXPECT_EQ(rows[4].tooltip, c.status) << c.name;
            EXPECT_FALSE(views.speech.playback.playing) << c.name;
            // A successful play closes the menu by itself. After a refusal it is closed here, so
            // the next case starts from a fresh click.
            reset_translation_edit(&h->ui);
            continue;
        }
        EXPECT_EQ(status(), c.status) << c.name;
        EXPECT_TRUE(views.speech.playback.playing) << c.name;
        EXPECT_EQ(views.speech.playback.offset_ms, c.offset_ms) << c.name;
        EXPECT_FALSE(views.reader.segment_menu.active) << c.name;
        stop_audio_playback(&h->ui);
    }
}

TEST_F(Speech_Views, One_Reader_Segment_Replays_From_The_Full_Recording) {
    // Four units over 2.0 s last 0.5 s each. The second sentence holds the last two, from 1.0 to
    // 2.0 s, hence the 1000 ms duration expected below.
    give_recording(*this, "One two. Three four.", "en", {"One ", "two. ", "Three ", "four."}, 2.0);
    right_click(1);
    EXPECT_EQ(reader_segment_replay_error(&h->ui), "");
    play_reader_segment_audio(&h->ui);
    EXPECT_EQ(status(), "Playing selected segment from the existing recording");
    ASSERT_TRUE(views.speech.playback.playing);
    EXPECT_EQ(views.speech.playback.duration_ms, 1000u);
    const std::vector<Word_Timing>& timings = views.speech.playback.highlight.timings;
    ASSERT_FALSE(timings.empty());
    for (const Word_Timing& timing : timings) {
        EXPECT_TRUE(timing.mapped);
        // The clip holds one sentence, but its timings keep the sentence's index in the whole
        // document, so the highlight lands on segment 1 and not on segment 0.
        EXPECT_EQ(timing.unit_index, 1);
    }
    stop_audio_playback(&h->ui);

    // A boundary inside one spoken unit cannot be replayed on its own.
    give_recording(*this, "One two. Three four.", "en", {"One two. Three ", "four."}, 2.0);
    right_click(0);
    EXPECT_EQ(reader_segment_replay_error(&h->ui),
              "This boundary has no separate audio timing. A line inside one spoken word cannot be replayed "
              "separately. Try the surrounding sentence or regenerate full audio.");
}

// ---------------------------------------------------------------------------------------------------------
// Dimmed source text
// ---------------------------------------------------------------------------------------------------------

// The brightest red channel inside a device rectangle of the surface.
static int brightest(const Headless_UI& h, Rect r) {
    // Text edges are blended with the background, so the maximum finds the full text colour where
    // an average would depend on the letter shapes. An empty rectangle gives 0.
    int best = 0;
    for (int y = r.y; y < r.y + r.height; y++)
        for (int x = r.x; x < r.x + r.width; x++) best = std::max<int>(best, int(h.pixel(x, y) & 0xff));
    return best;
}

TEST_F(Speech_Views, The_Part_Of_A_Segment_Without_Audio_Is_Drawn_Dimmed) {
    show("Ready words here. Waiting words there.");
    // The view is filled by hand as a finished generation with one of two chunks ready, so no
    // request or audio is needed.
    Audio_Generation_View& view = reader_view();
    view.text = app.document.text;
    view.language = "en";
    view.voice_id = selected_speech_voice(&app, "en");
    view.identity = speech_provider_identity(Speech_Provider{}, app.speech);
    view.document_generation = app.document.id;
    view.progress.total_chunks = 2;
    view.progress.ready_chunks = 1;
    view.progress.ready_utf8 = 5;  // "Ready" only
    view.progress.finished = true;
    // Makes this view the one the source text is drawn against.
    views.speech.pane_view = &view;
    // Runs after the fields are set, since the readiness of each segment is worked out from them.
    prepare_audio_readiness(&h->ui, &view);

    const std::string& text = app.document.units[0].source_text;
    TTF_Font* font = font_for_size(&h->ui, h->ui.renderer, Font_Size::Translation_Text).font;
    // The test owns this text object and destroys it at the end; the block below only borrows it.
    TTF_Text* object = create_wrapped_text(font, text, 0, nullptr, false);
    ASSERT_NE(object, nullptr);
    // Opaque black, so any brightness measured later comes from the text.
    h->clear(0xff000000u);
    Laid_Out_Block block{text, object, nullptr};
    draw_audio_source_text(&h->ui, block, object, 1.0f, 10, 10, 600, 40, 0);
    // SDL queues drawing commands, so the pixels are read only after presenting has carried them
    // out.
    SDL_RenderPresent(h->ui.renderer);
    int w = 0, hgt = 0;
    // Measured with the font used for drawing, so the width marks where the ready part ends on
    // screen. The 5 is the byte length of "Ready", the same as ready_utf8.
    TTF_GetStringSize(font, "Ready", 5, &w, &hgt);
    int ready = brightest(*h, Rect{10, 10, w, hgt});
    // Starts 10 pixels past the ready word, so its last letter cannot spill into the dimmed
    // sample.
    int rest = brightest(*h, Rect{10 + w + 10, 10, 200, hgt});
    EXPECT_GT(ready, 200);
    // The waiting text must be clearly darker and yet still readable. If the ready text measures
    // 255, the rest has to lie between 61 and 214.
    EXPECT_LT(rest, ready - 40);
    EXPECT_GT(rest, 60);
    // Keeps a picture of the result in the test's temporary folder; no check depends on it.
    SDL_SaveBMP(h->surface, (std::string(::testing::TempDir()) + "dimmed_source.bmp").c_str());
    TTF_DestroyText(object);
}
