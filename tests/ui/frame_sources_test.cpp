// The frame loop draws only when the picture may have changed: with the real pages drawing into a software
// surface, every source of change is made to change while the window is otherwise idle, and the next pass must
// draw (a stale picture is the fault these tests look for); an idle page must draw nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/speech_controller.h"
#include "domain/base/channel.h"
#include "domain/base/handover.h"
#include "shell_fixture.h"
#include "speech/speech_fixture.h"
#include "storage/repository.h"
#include "temp_dir.h"
#include "toolkit/toolkit_fixture.h"
#include "ui/history/history_audio.h"
#include "ui/history/history_editor.h"
#include "ui/pages.h"
#include "ui/reader/definition_popup.h"
#include "ui/speech/pronunciation.h"
#include "ui/speech/speech_views.h"
#include "ui/speech/voice_settings.h"
#include "ui/toolkit/bitmap_font_scale.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

// The shell with its real pages, drawing into a software surface; a frame hook that runs at the start of every
// pass (where a step of the loop would change something), and a spy around the pages' drawing.
struct Frame_Fixture {
    Headless_UI headless;
    UI_Shell* shell = new UI_Shell();
    App app{};
    UI_Run_Hooks hooks{};
    std::function<void()> at_pass_start;   // what a step changes in the next pass
    std::function<void()> while_drawing;   // what the drawing changes, once
    void (*pages_draw)(void*, UI_Shell*) = nullptr;
    void* pages_data = nullptr;
    std::vector<std::string> drawn_status;  // the status line of every drawn frame
    uint64_t now = 0;                       // the passes' clock (8 ms steps)

    explicit Frame_Fixture(int width = 1280, int height = 900) : headless(width, height, true) {
        app.settings.target_language = "en";
        install_headless_shell(shell, headless, &app);
        pages_draw = shell->views.draw_frame;
        pages_data = shell->views.data;
        shell->views.data = this;
        shell->views.draw_frame = [](void* data, UI_Shell*) {
            auto* f = static_cast<Frame_Fixture*>(data);
            f->pages_draw(f->pages_data, f->shell);
            f->drawn_status.push_back(f->app.status_message);
            if (f->while_drawing) {
                auto change = std::move(f->while_drawing);
                f->while_drawing = nullptr;
                change();
            }
        };
        hooks.data = this;
        hooks.frame = [](void* data, UI_Shell*) {
            auto* f = static_cast<Frame_Fixture*>(data);
            if (f->at_pass_start) {
                auto change = std::move(f->at_pass_start);
                f->at_pass_start = nullptr;
                change();
            }
        };
        shell->hooks = &hooks;
        SDL_Event stale;
        while (SDL_PollEvent(&stale)) {}  // events left by earlier tests
        now = SDL_GetTicks();
    }
    ~Frame_Fixture() {
        release_headless_shell(shell, &headless);
        delete shell;
        app_destroy(&app);
    }
    // Runs `count` passes 8 ms apart and returns how many of them drew.
    int passes(int count) {
        uint64_t before = shell->frames;
        for (int i = 0; i < count; i++) {
            now += 8;
            EXPECT_EQ(run_ui_frame(shell, now), UI_Event_Result::Continue);
            shell->ui.tooltip = Tooltip_Request{};
            frame_arena_reset(&shell->ui.frame);
        }
        return int(shell->frames - before);
    }
    // Passes until the window is idle: the settle frames of whatever came before are drawn, and the colour emoji
    // copies its fonts asked for (those opened as it drew too) are made and taken in, unless their builds are held.
    void settle() {
        passes(20);
        wait_for_bitmap_copies(120000);
        passes(20);
        ASSERT_EQ(passes(20), 0) << "the window does not come to rest";
    }
    // The last drawn frame showed what every page shows now.
    bool picture_current() { return shell->shown == shown_records(shell); }
    // Passes on SDL's clock (for what times itself by SDL_GetTicks) 8 ms apart, the last one at or after `end`
    // (a loaded machine may oversleep a delay past it); the ticks of the passes that drew.
    std::vector<uint64_t> real_passes_until(uint64_t end) {
        std::vector<uint64_t> drawn;
        for (;;) {
            uint64_t tick = SDL_GetTicks();
            uint64_t before = shell->frames;
            EXPECT_EQ(run_ui_frame(shell, tick), UI_Event_Result::Continue);
            shell->ui.tooltip = Tooltip_Request{};
            frame_arena_reset(&shell->ui.frame);
            if (shell->frames != before) drawn.push_back(tick);
            if (tick >= end) break;
            SDL_Delay(8);
        }
        now = SDL_GetTicks();
        return drawn;
    }
};

void sql(Repository* repository, const std::string& text) {
    std::lock_guard<std::mutex> guard(repository->lock);
    ASSERT_EQ(execute(repository, text), "") << text;
}

std::string card_row(int64_t id, const std::string& word, int64_t updated) {
    return "INSERT INTO cards(id, source_text, normalized_source, translation, source_language, target_language, "
           "state, created_at, updated_at, last_seen_at) VALUES(" + std::to_string(id) + ", '" + word + "', '" + word +
           "', 'meaning', 'de', 'en', 0, 100, " + std::to_string(updated) + ", " + std::to_string(updated) + ");";
}

}  // namespace

TEST(Frame_Sources, AnIdleWindowDrawsNothingOnEveryPage) {
    for (UI_Page page : {UI_Page::Reader, UI_Page::Vocabulary, UI_Page::History, UI_Page::Settings}) {
        Frame_Fixture f;
        f.shell->ui.page = page;
        EXPECT_GE(f.passes(1), 1) << "the first pass draws";
        f.passes(10);
        EXPECT_EQ(f.passes(250), 0) << "two idle seconds on page " << int(page);
        EXPECT_TRUE(f.picture_current());
    }
}

TEST(Frame_Sources, EveryEventDrawsThePassThatHandlesItAndItsSettleFrames) {
    struct Case { SDL_EventType type; const char* what; };
    const Case cases[] = {
        {SDL_EVENT_MOUSE_MOTION, "pointer moved (hover, tooltips)"},
        {SDL_EVENT_MOUSE_BUTTON_DOWN, "press"},
        {SDL_EVENT_MOUSE_BUTTON_UP, "release"},
        {SDL_EVENT_MOUSE_WHEEL, "wheel (scrolling)"},
        {SDL_EVENT_KEY_DOWN, "key"},
        {SDL_EVENT_TEXT_INPUT, "typed text"},
        {SDL_EVENT_WINDOW_EXPOSED, "window uncovered"},
        {SDL_EVENT_WINDOW_RESIZED, "window resized"},
    };
    Frame_Fixture f;
    f.settle();
    for (const Case& c : cases) {
        SDL_Event event{};
        event.type = c.type;
        if (c.type == SDL_EVENT_TEXT_INPUT) event.text.text = "";
        if (c.type == SDL_EVENT_MOUSE_BUTTON_DOWN || c.type == SDL_EVENT_MOUSE_BUTTON_UP)
            event.button.button = SDL_BUTTON_RIGHT;
        ASSERT_TRUE(SDL_PushEvent(&event)) << c.what;
        EXPECT_EQ(f.passes(1), 1) << c.what;
        EXPECT_EQ(f.passes(ui_settle_frames), ui_settle_frames) << c.what;
        EXPECT_EQ(f.passes(20), 0) << c.what;
    }
}

TEST(Frame_Sources, AHandOverFromAnotherThreadDrawsThePassAfterIt) {
    Frame_Fixture f;
    f.settle();
    // A value sent on a channel: the pass after it draws, whoever takes the value in.
    Bounded_Channel<int> channel(2);
    std::thread([&] {
        int value = 7;
        channel.try_send(value);
    }).join();
    EXPECT_GE(f.passes(1), 1) << "channel";
    f.settle();
    // A done flag raised by a worker.
    std::atomic<int32_t> done{0};
    std::thread([&] { done_flag_raise(&done); }).join();
    EXPECT_GE(f.passes(1), 1) << "done flag";
    f.settle();
    // Nothing handed over: nothing drawn.
    EXPECT_EQ(f.passes(50), 0);
}

TEST(Frame_Sources, AScanAnswerTakenInWhileIdleIsDrawn) {
    Frame_Fixture f;
    struct Fake_Screen {
        static Provider_Error capture(void*, Rect region, Capture_Frame& frame) {
            frame.width = region.width;
            frame.height = region.height;
            frame.stride = region.width * 4;
            frame.pixels.assign(size_t(frame.stride) * size_t(frame.height), 0x40);
            frame.region = region;
            return {};
        }
    };
    f.app.capture.capture = Fake_Screen::capture;
    f.app.ocr.recognize = [](void*, const Capture_Frame&, std::span<const std::string>, int64_t id, Document& document) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the answer comes while the window idles
        document = text_document("Recognized while idle.", id, Text_Segmentation::Sentence);
        return Provider_Error{};
    };
    f.app.capture_region = Rect{10, 20, 40, 40};
    ASSERT_TRUE(scan_controller_init(&f.shell->scan, &f.app));
    f.settle();
    start_scan(f.shell, false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.shell->scan.busy && std::chrono::steady_clock::now() < deadline) {
        f.passes(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(f.shell->scan.busy);
    f.passes(10);
    EXPECT_EQ(f.passes(50), 0);
    EXPECT_NE(f.app.document.id, 0);
    EXPECT_TRUE(f.picture_current()) << "the recognized document and its status are on screen";
    ASSERT_FALSE(f.drawn_status.empty());
    EXPECT_EQ(f.drawn_status.back(), f.app.status_message);
    scan_controller_destroy(&f.shell->scan);
}

TEST(Frame_Sources, AStepThatChangesWhatEveryPageShowsDrawsThatPass) {
    Repository repository;
    struct Case { const char* what; std::function<void(Frame_Fixture&)> change; };
    const std::vector<Case> cases = {
        {"status line", [](Frame_Fixture& f) { set_status(&f.app, App_Status::Ready, "Speech finished"); }},
        {"document", [](Frame_Fixture& f) { f.app.document.id = 42; }},
        {"capture region cleared", [](Frame_Fixture& f) { f.app.capture_region = Rect{}; }},
        {"request serial", [](Frame_Fixture& f) { f.app.request_serial++; }},
        {"vocabulary marks", [](Frame_Fixture& f) { f.app.vocabulary_marks_revision++; }},
        {"saved vocabulary", [](Frame_Fixture& f) { f.app.repository->vocabulary_revision++; }},
        {"saved History", [](Frame_Fixture& f) { f.app.repository->history_revision++; }},
        {"page", [](Frame_Fixture& f) { f.shell->ui.page = UI_Page::Settings; }},
        {"active field", [](Frame_Fixture& f) { f.shell->ui.active_field = Input_Field::Manual_Text; }},
        {"drop-down", [](Frame_Fixture& f) { f.shell->ui.dropdown.kind = Dropdown_Kind::Reader_Target_Language; }},
        {"dialog", [](Frame_Fixture& f) { f.shell->ui.modal.dialog_open = true; }},
        {"inline edit", [](Frame_Fixture& f) { f.shell->ui.modal.inline_edit_open = true; }},
        {"text edited", [](Frame_Fixture& f) { f.shell->ui.text_histories.serial++; }},
    };
    for (const Case& c : cases) {
        Frame_Fixture f;
        f.app.capture_region = Rect{10, 20, 300, 200};
        f.app.repository = &repository;
        f.settle();
        f.at_pass_start = [&] { c.change(f); };
        EXPECT_EQ(f.passes(1), 1) << c.what;
        EXPECT_TRUE(f.picture_current()) << c.what;
        f.app.repository = nullptr;
    }
    // The same status set again changes nothing on screen and draws nothing.
    Frame_Fixture f;
    set_status(&f.app, App_Status::Ready, "kept");
    f.settle();
    f.at_pass_start = [&] { set_status(&f.app, App_Status::Ready, "kept"); };
    EXPECT_EQ(f.passes(1), 0);
}

TEST(Frame_Sources, AFrameWhoseDrawingChangedWhatItShowsIsFollowedByAnother) {
    Frame_Fixture f;
    f.settle();
    ui_request_frame(&f.shell->ui);
    // A click taken while the frame draws sets the status line after the status line was drawn.
    f.while_drawing = [&] { set_status(&f.app, App_Status::Ready, "Copied"); };
    f.passes(1 + ui_settle_frames);
    f.passes(20);
    ASSERT_FALSE(f.drawn_status.empty());
    EXPECT_EQ(f.drawn_status.back(), "Copied");
    EXPECT_TRUE(f.picture_current());
}

TEST(Frame_Sources, AFocusedTextDrawsOnlyAtItsCaretToggles) {
    Frame_Fixture f;
    f.settle();
    Text_Input_State& slot = f.shell->ui.inputs[size_t(Input_Field::Manual_Text)];
    f.shell->ui.active_field = Input_Field::Manual_Text;  // a click put the caret there
    ui_request_frame(&f.shell->ui);
    slot.blink_start = SDL_GetTicks();
    // Real time, since the caret's clock is SDL's: every drawn frame after the first three must be the first
    // pass at or after a toggle (every 500 ms from blink_start).
    std::vector<uint64_t> pass_ticks, drawn_ticks;
    uint64_t end = slot.blink_start + 1300;
    while (SDL_GetTicks() < end) {
        uint64_t tick = SDL_GetTicks();
        uint64_t before = f.shell->frames;
        run_ui_frame(f.shell, tick);
        frame_arena_reset(&f.shell->ui.frame);
        pass_ticks.push_back(tick);
        if (f.shell->frames != before) drawn_ticks.push_back(tick);
        SDL_Delay(8);
    }
    ASSERT_GE(drawn_ticks.size(), 1u + ui_settle_frames + 1) << "no frame at a toggle";
    EXPECT_LE(drawn_ticks.size(), 1u + ui_settle_frames + 2);
    for (size_t i = 1 + ui_settle_frames; i < drawn_ticks.size(); i++) {
        auto at = std::find(pass_ticks.begin(), pass_ticks.end(), drawn_ticks[i]);
        ASSERT_NE(at, pass_ticks.begin());
        uint64_t previous = *(at - 1);
        uint64_t toggle = slot.blink_start + ((drawn_ticks[i] - slot.blink_start) / 500) * 500;
        EXPECT_GT(toggle, previous) << "frame at +" << drawn_ticks[i] - slot.blink_start << " ms is not at a toggle";
    }
}

// The window's pixels, row by row.
std::vector<uint32_t> picture(const Headless_UI& headless) {
    std::vector<uint32_t> pixels;
    pixels.reserve(size_t(headless.surface->w) * size_t(headless.surface->h));
    for (int y = 0; y < headless.surface->h; y++)
        for (int x = 0; x < headless.surface->w; x++) pixels.push_back(headless.pixel(x, y));
    return pixels;
}

// The bounding box of the pixels where two pictures differ (empty when none do).
Rect difference(const std::vector<uint32_t>& one, const std::vector<uint32_t>& two, int width) {
    int left = width, top = INT32_MAX, right = -1, bottom = -1;
    for (size_t i = 0; i < one.size() && i < two.size(); i++) {
        if (one[i] == two[i]) continue;
        int x = int(i % size_t(width)), y = int(i / size_t(width));
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
    }
    return right < 0 ? Rect{} : Rect{left, top, right - left + 1, bottom - top + 1};
}

// A caret's toggle redraws only the caret's few pixels, over the picture the last frame left: what it shows must
// be exactly what a whole frame at that moment shows, on each kind of field and at 100 % and 150 %.
TEST(Frame_Sources, ACaretToggleRedrawsOnlyTheCaretAndShowsWhatAWholeFrameShows) {
    struct Case {
        const char* name;
        UI_Page page;
        Input_Field field;
        int32_t percent;
    };
    const Case cases[] = {
        {"the Reader's source text", UI_Page::Reader, Input_Field::Manual_Text, 100},
        {"the Reader's source text", UI_Page::Reader, Input_Field::Manual_Text, 150},
        {"the Vocabulary search line", UI_Page::Vocabulary, Input_Field::Vocabulary_Search, 100},
        {"the Vocabulary search line", UI_Page::Vocabulary, Input_Field::Vocabulary_Search, 150},
    };
    int judged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.percent) + " %");
        Repository repository;  // the Vocabulary page shows its search line with a word saved
        ASSERT_EQ(repository_open(&repository, ":memory:"), "");
        sql(&repository, card_row(1, "Haus", 200));
        // The blink runs on SDL's clock: an attempt counts only when each step ended before the next toggle was
        // due (a loaded machine may draw a frame for longer than half a blink); then its pictures are checked.
        bool timed = false;
        for (int attempt = 0; attempt < 5 && !timed; attempt++) {
            Frame_Fixture f;
            f.app.repository = &repository;
            struct Release {
                Frame_Fixture& f;
                ~Release() { f.app.repository = nullptr; }  // the test closes it
            } release{f};
            UI_State& ui = f.shell->ui;
            apply_ui_scale(&ui, c.percent);
            ui.page = c.page;
            f.shell->view_state.reader.reader_text =
                "The quick brown fox jumps over the lazy dog.\nIt was not amused.";
            f.shell->view_state.vocabulary.search = "fox";
            f.settle();
            Text_Input_State& slot = ui.inputs[size_t(c.field)];
            size_t length = c.field == Input_Field::Manual_Text ? f.shell->view_state.reader.reader_text.size() : 3;
            slot.caret = slot.anchor = int64_t(length);
            ui.active_field = c.field;  // a click put the caret there
            ui_request_frame(&ui);
            slot.blink_start = SDL_GetTicks();
            const uint64_t start = slot.blink_start;
            auto before = [](uint64_t limit) { return SDL_GetTicks() + 20 < limit; };
            // Whole frames, the change's and its settle frames, drawn to their end.
            auto whole_frames = [&](uint64_t until) {
                f.real_passes_until(until);
                const UI_Frame_Requests& owed = ui.frame_requests;
                while ((owed.requested || owed.settle_frames > 0) && SDL_GetTicks() < until + 3000)
                    f.real_passes_until(SDL_GetTicks() + 8);
            };
            int width = f.headless.surface->w;

            // Shown half: whole frames (the change and its settle frames).
            whole_frames(start + 200);
            if (!before(start + 500)) continue;
            std::vector<uint32_t> shown = picture(f.headless);
            uint64_t partial = f.shell->partial_frames;
            // Hidden half: one frame, of the caret alone.
            f.real_passes_until(start + 700);
            uint64_t hiding_frames = f.shell->partial_frames - partial;
            std::vector<uint32_t> hidden = picture(f.headless);
            // A whole frame now shows the same picture.
            ui_request_frame(&ui);
            whole_frames(start + 760);
            if (!before(start + 1000)) continue;
            std::vector<uint32_t> whole = picture(f.headless);
            // Shown again: the toggle's frame puts back exactly the first picture.
            partial = f.shell->partial_frames;
            f.real_passes_until(start + 1200);
            if (!before(start + 1500)) continue;
            uint64_t showing_frames = f.shell->partial_frames - partial;
            std::vector<uint32_t> again = picture(f.headless);
            timed = true;

            EXPECT_EQ(hiding_frames, 1u) << "the toggle was not drawn as a part of the window";
            Rect caret = difference(shown, hidden, width);
            EXPECT_GT(caret.height, 12) << "the caret did not go";
            EXPECT_LE(caret.width, 3) << "more than the caret changed";
            Rect differs = difference(hidden, whole, width);
            EXPECT_EQ(differs.width, 0) << "partial and whole frames differ in " << differs.x << "," << differs.y
                                        << " " << differs.width << "x" << differs.height;
            EXPECT_EQ(showing_frames, 1u);
            Rect back = difference(shown, again, width);
            EXPECT_EQ(back.width, 0) << "the caret came back as " << back.x << "," << back.y << " " << back.width
                                     << "x" << back.height;
        }
        if (timed) judged++;
        else std::printf("%s at %d %%: no attempt drew its frames within half a blink; not judged\n", c.name,
                         int(c.percent));
        repository_close(&repository);
    }
    if (judged == 0) GTEST_SKIP() << "the machine was too busy to draw a frame within half a blink";
}

void push_mouse(SDL_EventType type, int x, int y, int clicks = 1) {
    SDL_Event event{};
    event.type = type;
    if (type == SDL_EVENT_MOUSE_MOTION) {
        event.motion.x = float(x), event.motion.y = float(y);
        event.motion.state = SDL_BUTTON_LMASK;
    } else {
        event.button.button = SDL_BUTTON_LEFT;
        event.button.down = type == SDL_EVENT_MOUSE_BUTTON_DOWN;
        event.button.clicks = Uint8(clicks);
        event.button.x = float(x), event.button.y = float(y);
    }
    ASSERT_TRUE(SDL_PushEvent(&event));
}

// A page with a long text in one of its fields, drawn at rest: the Reader's source text (a text area that scrolls
// vertically) or the Vocabulary search line (a single-line field that scrolls horizontally).
struct Long_Field {
    Repository repository;  // the Vocabulary page shows its search line with a word saved
    Frame_Fixture f;
    Input_Field field;
    std::string* value = nullptr;

    explicit Long_Field(Input_Field which) : field(which) {
        EXPECT_EQ(repository_open(&repository, ":memory:"), "");
        sql(&repository, card_row(1, "Haus", 200));
        f.app.repository = &repository;
        std::string text;
        if (field == Input_Field::Manual_Text) {
            f.shell->ui.page = UI_Page::Reader;
            for (int line = 1; line <= 60; line++) text += "Line " + std::to_string(line) + " of a long source text\n";
            value = &f.shell->view_state.reader.reader_text;
        } else {
            f.shell->ui.page = UI_Page::Vocabulary;
            for (int word = 1; word <= 40; word++) text += "word" + std::to_string(word) + " ";
            value = &f.shell->view_state.vocabulary.search;
        }
        *value = text;
        f.settle();
    }
    ~Long_Field() {
        f.app.repository = nullptr;
        repository_close(&repository);
    }
    Text_Input_State& slot() { return f.shell->ui.inputs[size_t(field)]; }
};

// Dragging a selection past a field's edge scrolls by up to 24 px per frame; frames are drawn only on change,
// so while the pointer rests past the edge the drag itself asks for every pass until the text reaches its end,
// and no frame after that. The picture then is the one a whole frame draws.
TEST(Frame_Sources, ADragSelectionPastAnEdgeScrollsEveryPassUntilTheTextEnds) {
    struct Case {
        const char* name;
        Input_Field field;
        bool backwards;  // from the end towards the start
    };
    const Case cases[] = {
        {"below the source text", Input_Field::Manual_Text, false},
        {"above the source text", Input_Field::Manual_Text, true},
        {"right of the search line", Input_Field::Vocabulary_Search, false},
        {"left of the search line", Input_Field::Vocabulary_Search, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Long_Field l(c.field);
        Frame_Fixture& f = l.f;
        bool area = c.field == Input_Field::Manual_Text;
        if (c.backwards) {
            l.slot().scroll = 1e6f;  // the field clamps it to the end when it draws
            ui_request_frame(&f.shell->ui);
            f.settle();
        }
        float start = l.slot().scroll;
        EXPECT_EQ(start > 0, c.backwards);
        Rect r = l.slot().rect;
        ASSERT_GT(r.width, 100);
        push_mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, r.x + 60, r.y + 20);
        EXPECT_EQ(f.passes(1), 1);
        ASSERT_EQ(f.shell->ui.active_field, c.field) << "the press did not reach the field";
        int past_x = r.x + 60, past_y = r.y + 20;
        if (area) past_y = c.backwards ? r.y - 60 : r.y + r.height + 60;
        else past_x = c.backwards ? r.x - 60 : r.x + r.width + 60;
        push_mouse(SDL_EVENT_MOUSE_MOTION, past_x, past_y);

        // The pointer rests: every pass draws one more step, until the text ends.
        int steps = 0;
        for (; steps < 1000; steps++) {
            float last = l.slot().scroll;
            f.passes(1);
            if (l.slot().scroll == last) break;
            EXPECT_LE(std::abs(l.slot().scroll - last), 24.0f);
        }
        EXPECT_GT(steps, 5);
        if (c.backwards) {
            EXPECT_EQ(l.slot().scroll, 0.0f);
        } else if (area) {
            EXPECT_EQ(l.slot().scroll, l.slot().max_scroll);
        }
        EXPECT_EQ(l.slot().caret, c.backwards ? 0 : int64_t(l.value->size()))
            << "the selection does not reach the text's " << (c.backwards ? "start" : "end");
        // At rest once there: no whole frame (the press's caret blink, no longer shown, may still cost a part).
        f.passes(ui_settle_frames);
        uint64_t whole = f.shell->frames - f.shell->partial_frames;
        f.passes(60);
        EXPECT_EQ(f.shell->frames - f.shell->partial_frames, whole) << "frames go on after the text reached its end";
        EXPECT_TRUE(l.slot().dragging);

        std::vector<uint32_t> rested = picture(f.headless);
        ui_request_frame(&f.shell->ui);
        f.passes(1);
        Rect differs = difference(rested, picture(f.headless), f.headless.surface->w);
        EXPECT_EQ(differs.width, 0) << "a whole frame differs in " << differs.x << "," << differs.y << " "
                                    << differs.width << "x" << differs.height;
        push_mouse(SDL_EVENT_MOUSE_BUTTON_UP, past_x, past_y);
        f.passes(1);
        EXPECT_FALSE(l.slot().dragging);
    }
}

// A frame of a part (a caret's blink) redraws only its area: a drag selection waiting past an edge must not
// scroll the text in it, which would change pixels the frame does not show; the whole frame it asks for does.
TEST(Frame_Sources, AFrameOfAPartLeavesADragSelectionForTheWholeFrameAfterIt) {
    for (Input_Field field : {Input_Field::Manual_Text, Input_Field::Vocabulary_Search}) {
        SCOPED_TRACE(int(field));
        Long_Field l(field);
        Frame_Fixture& f = l.f;
        Rect r = l.slot().rect;
        push_mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, r.x + 60, r.y + 20, 2);  // a word selected: no caret blinks
        f.passes(1);
        ASSERT_TRUE(l.slot().dragging);
        ASSERT_NE(l.slot().caret, l.slot().anchor);
        f.settle();
        // The pointer now lies past the end, the text not yet scrolled, and only a blink is due: nothing told the
        // window (as when the press's own blink comes due first).
        if (field == Input_Field::Manual_Text) set_mouse_position(&f.shell->ui, float(r.x + 60), float(r.y + r.height + 60));
        else set_mouse_position(&f.shell->ui, float(r.x + r.width + 60), float(r.y + 20));
        std::vector<uint32_t> before = picture(f.headless);
        ui_request_area_at(&f.shell->ui, 0, Rect{r.x + 20, r.y + 8, 2, 16});
        uint64_t partial = f.shell->partial_frames;
        EXPECT_EQ(f.passes(1), 1);
        ASSERT_EQ(f.shell->partial_frames, partial + 1) << "the blink was not drawn as a part";
        EXPECT_EQ(l.slot().scroll, 0.0f) << "the text scrolled in a frame of a part";
        Rect differs = difference(before, picture(f.headless), f.headless.surface->w);
        EXPECT_EQ(differs.width, 0) << "the part changed " << differs.x << "," << differs.y << " " << differs.width
                                    << "x" << differs.height;
        // The next pass is whole and scrolls.
        EXPECT_EQ(f.passes(1), 1);
        EXPECT_EQ(f.shell->partial_frames, partial + 1);
        EXPECT_GT(l.slot().scroll, 0.0f);
        push_mouse(SDL_EVENT_MOUSE_BUTTON_UP, r.x + 60, r.y + 20);
        f.passes(1);
    }
}

// Colour emoji copies made while the window idles: with no copy at hand (an empty cache folder) and the builds
// held back, the window opens and draws its frames, the pasted smile drawn as nothing, without waiting for
// them; once the copies are made, the next pass draws, and the smile is there in colour.
TEST(Frame_Sources, AnEmojiCopyMadeWhileIdleIsDrawnAndNoFrameWaitsForIt) {
    if (!std::ifstream("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")) GTEST_SKIP() << "no colour emoji font";
    Temp_Dir cache;
    const char* previous = std::getenv("XDG_CACHE_HOME");
    std::string kept = previous ? previous : "";
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    forget_idle_bitmap_copies();
    hold_bitmap_copy_builds(true);
    auto yellow_pixels = [](const Headless_UI& headless) {
        int count = 0;
        for (uint32_t p : picture(headless))
            if ((p & 0xff) > 180 && ((p >> 8) & 0xff) > 120 && ((p >> 16) & 0xff) < 100) count++;
        return count;
    };
    {
        Frame_Fixture f;
        f.shell->view_state.reader.reader_text = "A smile \xf0\x9f\x98\x80 and a thumb \xf0\x9f\x91\x8d here.";
        f.settle();
        EXPECT_EQ(yellow_pixels(f.headless), 0) << "the stand-ins draw nothing";
        hold_bitmap_copy_builds(false);
        ASSERT_TRUE(wait_for_bitmap_copies(120000));
        EXPECT_EQ(f.passes(1), 1) << "the pass after the copies were made draws";
        EXPECT_GT(yellow_pixels(f.headless), 40) << "with the smile in colour";
        f.settle();
    }
    if (previous) setenv("XDG_CACHE_HOME", kept.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
}

namespace {

// The window's pixels as the software renderer left them, read in one go.
std::vector<uint32_t> surface_picture(const Headless_UI& headless) {
    SDL_FlushRenderer(headless.ui.renderer);
    const SDL_Surface* surface = headless.surface;
    std::vector<uint32_t> pixels(size_t(surface->w) * size_t(surface->h));
    for (int y = 0; y < surface->h; y++)
        std::memcpy(&pixels[size_t(y) * size_t(surface->w)],
                    static_cast<const uint8_t*>(surface->pixels) + size_t(y) * size_t(surface->pitch),
                    size_t(surface->w) * 4);
    return pixels;
}

// Where a text is read aloud: the Reader, side by side or stacked, or the History editor with the capture open.
enum class Reading_Place { Reader_Side_By_Side, Reader_Stacked, History_Editor };

// A translated text of 40 sentences read aloud, a word every 100 ms from the middle on (the views must follow it
// down), by two shells on one clock: `lazy` draws as the loop decides, `every` is made to draw every
// pass. After each pass both windows must show the same picture.
struct Reading_Pair {
    // No colour emoji copy is made while the pair lives: the text has no emoji, and a copy that a newly shown page's
    // fonts asked for would land in the middle of a count with a frame of its own (with an empty cache folder).
    struct Held_Copy_Builds {
        Held_Copy_Builds() { hold_bitmap_copy_builds(true); }
        ~Held_Copy_Builds() { hold_bitmap_copy_builds(false); }
    } held_copy_builds;
    Repository repository;  // the History capture
    Frame_Fixture lazy, every;
    Reading_Place place;
    std::string text, wav, alignment;
    uint64_t offset_ms = 0;
    int mismatches = 0;

    // The Reader at 960 x 640; the History editor, whose result pane lies below its source text, at 1280 x 900.
    explicit Reading_Pair(Reading_Place where, int32_t percent)
        : lazy(where == Reading_Place::History_Editor ? 1280 : 960, where == Reading_Place::History_Editor ? 900 : 640),
          every(where == Reading_Place::History_Editor ? 1280 : 960, where == Reading_Place::History_Editor ? 900 : 640),
          place(where) {
        static const bool audio = [] {
            SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
            return SDL_InitSubSystem(SDL_INIT_AUDIO);
        }();
        EXPECT_TRUE(audio) << SDL_GetError();
        std::string translation;
        for (int i = 1; i <= 40; i++) {
            text += (i > 1 ? " Satz " : "Satz ") + std::to_string(i) + " ist kurz.";
            translation += (i > 1 ? " Sentence " : "Sentence ") + std::to_string(i) + " is short.";
        }
        // Units of the spoken text: each word with the blank after it.
        std::vector<std::string> units;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find(' ', at);
            end = end == std::string::npos ? text.size() : end + 1;
            units.push_back(text.substr(at, end - at));
            at = end;
        }
        alignment = unit_alignment(units, 0, 0.1);
        wav = test_wav_ms(int(units.size()) * 100);
        // From the tenth sentence on; in the History editor from the 32nd, near the end of what its source text area shows.
        offset_ms = (place == Reading_Place::History_Editor ? 31 : 9) * 4 * 100 + 50;
        EXPECT_EQ(repository_open(&repository, ":memory:"), "");
        sql(&repository, "INSERT INTO history(id, source_text, translated_text, source_language, target_language, "
                         "captured_at, region_x, region_y, region_width, region_height) VALUES(1, '" + text + "', '" +
                         translation + "', 'de', 'en', 1700000000000, 0, 0, 640, 480);");
        every.now = lazy.now;
        for (Frame_Fixture* f : {&lazy, &every}) {
            apply_ui_scale(&f->shell->ui, percent);
            f->app.repository = &repository;
            f->app.settings.reader_side_by_side = place == Reading_Place::Reader_Side_By_Side;
            f->shell->view_state.speech.clock =
                Speech_Clock{f, [](void* data) { return static_cast<Frame_Fixture*>(data)->now; }};
            if (place == Reading_Place::History_Editor) {
                f->shell->ui.page = UI_Page::History;
                install_history_speech_routes(&f->shell->ui);  // as the program's start does
                EXPECT_TRUE(begin_history_edit(&f->shell->ui, {1, 1700000000000}));
                f->shell->ui.active_field = Input_Field::None;  // no caret blinking
            } else {
                Document document = text_document(text, 7, Text_Segmentation::Sentence);
                EXPECT_EQ(document.units.size(), 40u);
                for (size_t i = 0; i < document.units.size(); i++)
                    document.units[i].translation = "Sentence " + std::to_string(i + 1) + " is short.";
                f->app.document = std::move(document);
                f->shell->view_state.reader.reader_text = text;
            }
        }
        both(25);
    }
    ~Reading_Pair() {
        for (Frame_Fixture* f : {&lazy, &every}) {
            stop_audio_playback(&f->shell->ui);
            reset_history_editor(&f->shell->ui);
            f->app.repository = nullptr;
        }
        repository_close(&repository);
    }
    void play() {
        for (Frame_Fixture* f : {&lazy, &every}) {
            UI_State* ui = &f->shell->ui;
            Speech_Highlight_Binding binding;
            if (place == Reading_Place::History_Editor) {
                binding.document = history_editor_document(ui);
                binding.page = int64_t(UI_Page::History);
                binding.history_entry_id = f->shell->view_state.history_editor.id;
            }
            ASSERT_TRUE(play_wav_bytes(ui, wav, alignment, text, {}, binding, offset_ms));
        }
    }
    template <typename Change> void on_both(Change change) {
        change(lazy);
        change(every);
    }
    // `count` passes of both; how many `lazy` drew, and how often the picture drawing every pass shows changed.
    std::pair<int, int> both(int count) {
        int drawn = 0, changes = 0;
        std::vector<uint32_t> last = surface_picture(every.headless);
        for (int i = 0; i < count; i++) {
            drawn += lazy.passes(1);
            ui_request_frame(&every.shell->ui);
            every.passes(1);
            std::vector<uint32_t> shown = surface_picture(lazy.headless), expected = surface_picture(every.headless);
            changes += expected != last;
            if (shown != expected && mismatches++ < 3) {
                Rect where = difference(shown, expected, lazy.headless.surface->w);
                ADD_FAILURE() << "at tick " << lazy.now << " the window shows a stale picture in " << where.x << ","
                              << where.y << " " << where.width << "x" << where.height;
            }
            last = std::move(expected);
        }
        return {drawn, changes};
    }
};

}  // namespace

// While the Reader or the History editor reads aloud, the window draws only when what it shows changes (the
// spoken word, the views following it, the end), not every pass; a skipped pass shows exactly what drawing every
// pass would. A paused playback and a page that shows no playback draw nothing.
TEST(Frame_Sources, APlayingPageDrawsOnlyWhenWhatItShowsChanges) {
    struct Case {
        const char* name;
        Reading_Place place;
        UI_Page page;
        int32_t percent;
    };
    const Case cases[] = {
        {"the Reader side by side at 100 %", Reading_Place::Reader_Side_By_Side, UI_Page::Reader, 100},
        {"the stacked Reader at 150 %", Reading_Place::Reader_Stacked, UI_Page::Reader, 150},
        {"the History editor at 100 %", Reading_Place::History_Editor, UI_Page::History, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading_Pair pair(c.place, c.percent);
        pair.play();
        uint64_t partial = pair.lazy.shell->partial_frames;
        auto scroll = [&] {
            const UI_View_State& views = pair.lazy.shell->view_state;
            const UI_State& ui = pair.lazy.shell->ui;
            return views.result_pane.reader_page.scroll.offset + views.result_pane.history_page.scroll.offset +
                   views.reader_scroll.offset + views.history_editor.result_scroll +
                   ui.inputs[size_t(Input_Field::History_Source)].scroll;
        };
        // The pane goes to the spoken word, then follows it for a second: ten words, about one frame each.
        auto [drawn, changes] = pair.both(20);
        float first = scroll();
        auto [later, later_changes] = pair.both(125);
        drawn += later, changes += later_changes;
        EXPECT_GE(changes, 10) << "the highlight did not move";
        EXPECT_LE(drawn, 3 * changes + 3) << "frames drawn while " << changes << " pictures changed";
        EXPECT_LE(drawn, 45) << "of 145 passes";
        EXPECT_GT(scroll(), first) << "the view did not follow the spoken word";
        // The Reader redraws just the words that change; the History editor, whose source text follows the
        // spoken word as well, redraws whole frames.
        if (c.page == UI_Page::Reader) {
            EXPECT_GE(pair.lazy.shell->partial_frames - partial, 8u);
        }

        // Paused: the highlight holds and nothing is drawn (after the change and the one next word's frame asked
        // for before it); resumed, it moves on.
        pair.on_both([](Frame_Fixture& f) { toggle_speech_pause(&f.shell->ui); });
        pair.both(15);
        EXPECT_EQ(pair.both(25).first, 0);
        pair.on_both([](Frame_Fixture& f) { toggle_speech_pause(&f.shell->ui); });
        EXPECT_GE(pair.both(30).second, 2);

        // A page that shows no playback: nothing while the words go on.
        pair.on_both([](Frame_Fixture& f) { f.shell->ui.page = UI_Page::Settings; });
        pair.both(15);
        EXPECT_EQ(pair.both(30).first, 0);
        pair.on_both([&](Frame_Fixture& f) { f.shell->ui.page = c.page; });
        pair.both(10);

        // Played out by the clock while the device still plays the tail: the playback goes on with its last word
        // marked, and nothing is drawn. The pass after the device took the rest ends it and draws the stopped state.
        // The dummy device takes the audio in real time, so a slow run would find it all taken before the clock here
        // gets there: the test holds the device and gives it a tail of its own to hold.
        Audio_Playback& playback = pair.lazy.shell->view_state.speech.playback;
        ASSERT_TRUE(playback.playing);
        pair.on_both([](Frame_Fixture& f) {
            SDL_AudioStream* stream = f.shell->view_state.speech.playback.stream;
            ASSERT_TRUE(SDL_PauseAudioStreamDevice(stream)) << SDL_GetError();
            const std::vector<uint8_t> tail(4096, 0);
            ASSERT_TRUE(SDL_PutAudioStreamData(stream, tail.data(), int(tail.size()))) << SDL_GetError();
        });
        uint64_t left = playback.end_ticks - pair.lazy.now;
        pair.on_both([&](Frame_Fixture& f) { f.now += left - 40; });
        pair.both(10);
        EXPECT_TRUE(playback.playing);
        EXPECT_EQ(pair.both(20).first, 0);
        pair.on_both([](Frame_Fixture& f) { SDL_ClearAudioStream(f.shell->view_state.speech.playback.stream); });
        EXPECT_EQ(pair.both(1).first, 1);
        EXPECT_FALSE(playback.playing);
        EXPECT_EQ(pair.lazy.drawn_status.back(), "Speech finished");
        pair.both(10);
        EXPECT_EQ(pair.both(20).first, 0);
    }
}

// A chunk of audio generated while the window idles: what the Reader shows of its generation (the readiness label,
// the dimmed text, the play buttons) is drawn in the pass that takes the progress in.
TEST(Frame_Sources, AGenerationProgressPublishedWhileIdleIsDrawn) {
    Frame_Fixture f;
    ASSERT_TRUE(speech_controller_init(&f.shell->speech, &f.app));
    struct Stop {
        Frame_Fixture& f;
        ~Stop() { speech_controller_destroy(&f.shell->speech); }
    } stop{f};
    f.shell->view_state.speech.controller = &f.shell->speech;
    Audio_Generation_View* view = audio_generation_view(&f.shell->ui, 0);
    begin_audio_generation_view(&f.shell->ui, view, 5, "Ein Satz. Noch ein Satz.", "de", f.app.document.id, {});
    f.settle();
    Speech_Job_Progress progress;
    progress.job_key = 5;
    progress.generation_id = "6a1f0c52-44f5-4c7a-9c3e-0d6b9a6e2f11";
    progress.total_chunks = 2;
    for (int64_t ready : {0, 1, 2}) {
        progress.ready_chunks = ready;
        progress.ready_utf8 = ready * 10;
        progress.finished = progress.complete = ready == 2;
        publish_speech_job(&f.shell->speech, progress);
        EXPECT_GE(f.passes(1), 1) << ready << " chunks ready";
        f.passes(10);
        EXPECT_EQ(view->progress.ready_chunks, ready);
        // The same progress again shows nothing new.
        publish_speech_job(&f.shell->speech, progress);
        EXPECT_EQ(f.passes(20), 0) << ready << " chunks ready";
    }
}

TEST(Frame_Sources, LongTextSlotsAreReleasedOnlyByDrawnFrames) {
    Frame_Fixture f;
    f.settle();
    Document_Texture& slot = f.shell->text_cache.documents[2];
    Text_Tile tile;
    tile.width = tile.height = 16;
    tile.texture = SDL_CreateTexture(f.shell->ui.renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 16, 16);
    ASSERT_NE(tile.texture, nullptr);
    slot.rendering.tiles.push_back(tile);
    slot.used_this_frame = false;
    EXPECT_EQ(f.passes(20), 0);
    EXPECT_EQ(slot.rendering.tiles.size(), 1u) << "a pass that draws nothing keeps the slot";
    ui_request_frame(&f.shell->ui);
    EXPECT_EQ(f.passes(1), 1);
    EXPECT_TRUE(slot.rendering.tiles.empty()) << "a drawn frame that did not use the slot gives it back";
}

// Another connection (another copy of the program, the cleanup tool) writes while a list page idles: the
// database poll of the frame loop notices it within its half second and the page is drawn with the new row.
TEST(Frame_Sources, ADatabaseChangeFromAnotherConnectionIsDrawnOnTheListPages) {
    struct Case { UI_Page page; const char* what; const char* insert; };
    const Case cases[] = {
        {UI_Page::Vocabulary, "vocabulary", nullptr},
        {UI_Page::History, "History",
         "INSERT INTO history(id, source_text, translated_text, source_language, target_language, captured_at, "
         "region_x, region_y, region_width, region_height) VALUES(9, 'Quelle', 'Source', 'de', 'en', 5000, 0, 0, "
         "640, 480);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        Repository repository, other;
        ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
        ASSERT_EQ(repository_open(&other, dir.file("quenlith.db")), "");
        sql(&repository, card_row(1, "Haus", 200));
        {
            Frame_Fixture f;
            f.app.repository = &repository;
            f.shell->ui.page = c.page;
            f.settle();
            sql(&other, c.insert ? std::string(c.insert) : card_row(2, "Baum", 300));
            int drawn = f.passes(70);  // 560 ms: the poll runs every 500 ms
            EXPECT_GE(drawn, 1) << "the change of the other connection was never drawn";
            EXPECT_LE(drawn, 1 + ui_settle_frames);
            const Library_Lists& lists = f.shell->view_state.lists;
            if (c.page == UI_Page::Vocabulary) {
                ASSERT_EQ(lists.vocabulary.cards.size(), 2u);
                EXPECT_EQ(lists.vocabulary.cards[0].source_text, "Baum");
            } else {
                ASSERT_EQ(lists.history.rows.size(), 1u);
                EXPECT_EQ(lists.history.rows[0].id, 9);
            }
            EXPECT_EQ(f.passes(70), 0) << "nothing else changed";
            f.app.repository = nullptr;
        }
        repository_close(&other);
        repository_close(&repository);
    }
}

// The word editor saves by itself half a second after the last change, in a pass without any event.
TEST(Frame_Sources, TheVocabularyAutoSaveIsDrawn) {
    Repository repository;
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    sql(&repository, card_row(1, "Haus", 200));
    static uint64_t editor_clock = 1000;
    {
        Frame_Fixture f;
        f.app.repository = &repository;
        f.shell->ui.page = UI_Page::Vocabulary;
        f.shell->view_state.vocabulary_editor.now_ms = [] { return editor_clock; };
        f.settle();
        ASSERT_EQ(f.shell->view_state.lists.vocabulary.cards.size(), 1u);
        begin_vocabulary_edit(&f.shell->ui, f.shell->view_state.lists.vocabulary.cards[0], false);
        Vocabulary_Editor& editor = f.shell->view_state.vocabulary_editor;
        editor.values[size_t(Input_Field::Vocabulary_Translation)] = "home";
        mark_vocabulary_edit_dirty(&f.shell->ui, Card_Edit_Field::Translation);
        ui_request_frame(&f.shell->ui);  // the typing was an event
        f.settle();
        ASSERT_NE(editor.save_at, 0u);
        editor_clock += 600;
        EXPECT_EQ(f.passes(1), 1) << "the pass that saved did not draw";
        EXPECT_EQ(editor.save_at, 0u);
        EXPECT_EQ(f.app.status_message, "Vocabulary changes saved");
        f.passes(10);
        EXPECT_EQ(f.drawn_status.back(), "Vocabulary changes saved");
        EXPECT_TRUE(f.picture_current());
        reset_vocabulary_editor(&f.shell->ui);
        f.app.repository = nullptr;
    }
    repository_close(&repository);
}

// A word's pronunciation plays out while nothing else happens: the speaker button goes back to its resting
// look in the pass that sees the stream's time is up.
TEST(Frame_Sources, TheEndOfAWordPronunciationIsDrawn) {
    Frame_Fixture f;
    f.settle();
    Reader_Definition_Popup& popup = f.shell->view_state.reader.popup;
    SDL_AudioSpec spec{SDL_AUDIO_S16, 1, 16000};
    popup.pronunciation_stream = SDL_CreateAudioStream(&spec, &spec);
    ASSERT_NE(popup.pronunciation_stream, nullptr) << SDL_GetError();
    uint64_t end = SDL_GetTicks() + 150;
    popup.pronunciation_end_ticks = end;
    ASSERT_TRUE(reader_pronunciation_busy(&f.shell->ui));
    std::vector<uint64_t> drawn = f.real_passes_until(end + 200);
    EXPECT_FALSE(reader_pronunciation_busy(&f.shell->ui));
    ASSERT_FALSE(drawn.empty()) << "the end of the pronunciation was never drawn";
    EXPECT_GE(drawn.front(), end) << "a frame before the end";
    EXPECT_LE(drawn.size(), 1u + ui_settle_frames);
}

// The Azure voice list is asked for again a day after it was loaded, by the open voice settings while they are
// drawn: the dialog asks for its frame at that time, and that frame sends the request.
TEST(Frame_Sources, TheVoiceCatalogRefreshIsDrawnAtItsTime) {
    Frame_Fixture f;
    f.app.settings.provider_mode = Provider_Mode::Own_Azure;
    f.app.settings.primary_speech_provider = Speech_Service_Provider::Azure;
    ASSERT_TRUE(speech_controller_init(&f.shell->speech, &f.app));
    struct Stop {
        Frame_Fixture& f;
        ~Stop() {
            close_azure_voice_inputs(&f.shell->ui);
            speech_controller_destroy(&f.shell->speech);
        }
    } stop{f};
    f.shell->view_state.speech.controller = &f.shell->speech;
    f.shell->view_state.reader.speech = &f.shell->speech;
    f.shell->ui.page = UI_Page::Settings;
    Azure_Voice_Settings& voices = f.shell->view_state.voice_settings;
    open_azure_voice_settings(&f.shell->ui);
    // A list loaded earlier under these settings, due again shortly.
    voices.catalog_requested = true;
    voices.catalog_generation = azure_voice_settings_generation(&f.shell->ui);
    voices.refresh_deadline = SDL_GetTicks() + 60000;
    // The opening, its settle frames and the worker's start are drawn first.
    for (int quiet = 0; quiet < 20 && !f.real_passes_until(SDL_GetTicks() + 200).empty(); quiet++) {}
    ASSERT_TRUE(f.real_passes_until(SDL_GetTicks() + 200).empty()) << "the dialog does not come to rest";
    uint64_t due = SDL_GetTicks() + 300;
    voices.refresh_deadline = due;
    ui_request_frame(&f.shell->ui);  // as a frame of the dialog would have done when it was loaded
    std::vector<uint64_t> drawn = f.real_passes_until(due + 200);
    drawn.erase(drawn.begin(), drawn.begin() + std::min<size_t>(drawn.size(), 1 + ui_settle_frames));
    ASSERT_FALSE(drawn.empty()) << "the refresh time was never drawn";
    EXPECT_GE(drawn.front(), due) << "a frame before the refresh time";
    EXPECT_GT(voices.refresh_deadline, due) << "the refresh was not asked for";
}

// The capture border follows a region changed while the window idles (the Escape or a selection changed it in
// a step); the border windows need no frame of their own, but they move with the pass that draws the change.
TEST(Frame_Sources, TheCaptureBorderFollowsARegionChangedWhileIdle) {
    Frame_Fixture f;
    f.app.capture_region = Rect{100, 120, 300, 200};
    f.passes(5);
    f.settle();
    EXPECT_TRUE(f.shell->boundary.shown);
    EXPECT_EQ(f.shell->boundary.region, (Rect{100, 120, 300, 200}));
    f.at_pass_start = [&] { f.app.capture_region = Rect{40, 50, 200, 100}; };
    EXPECT_EQ(f.passes(1), 1);
    EXPECT_EQ(f.shell->boundary.region, (Rect{40, 50, 200, 100}));
    f.settle();
    f.at_pass_start = [&] { f.app.capture_region = Rect{}; };
    EXPECT_EQ(f.passes(1), 1);
    EXPECT_FALSE(f.shell->boundary.shown);
    destroy_capture_boundary_windows(&f.shell->boundary);
}

// Escape seen system-wide (while another window has the keyboard) arrives without any event of this window:
// the pass that sees it pressed or released draws.
TEST(Frame_Sources, AGlobalEscapeDrawsThePassThatSeesIt) {
    Frame_Fixture f;
    f.shell->escape.watch_tried = true;  // no X server: the key reads as up
    f.settle();
    f.shell->escape.held = true;  // pressed in the pass before, now seen released
    EXPECT_EQ(f.passes(1), 1);
    EXPECT_FALSE(f.shell->escape.held);
    EXPECT_EQ(f.passes(ui_settle_frames), ui_settle_frames);
    EXPECT_EQ(f.passes(20), 0);
}

// A press acts when the page draws: what came after it in the same batch of events (its release, an Escape tapped at
// once) waits for the next pass, which takes it at once. The Escape after a click on "Select region" was taken before
// the click had acted, and cleared the region instead of ending the selection the click started.
TEST(Frame_Sources, WhatCameAfterAPressIsTakenOnceThePressActed) {
    Frame_Fixture f;
    f.shell->escape.watch_tried = true;  // no X server: only the window's own keys
    f.settle();
    const Rect region{100, 120, 300, 60};
    f.app.capture_region = region;
    EXPECT_EQ(f.passes(1), 1);  // the region is shown
    f.passes(ui_settle_frames);
    auto push_key = [](bool down) {
        SDL_Event key{};
        key.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        key.key.key = SDLK_ESCAPE;
        key.key.down = down;
        ASSERT_TRUE(SDL_PushEvent(&key));
    };
    // On the page's empty space below its controls, where a press does nothing but leave the active field.
    push_mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 1200, 880);
    push_mouse(SDL_EVENT_MOUSE_BUTTON_UP, 1200, 880);
    push_key(true);
    push_key(false);
    Rect when_drawn{};
    f.while_drawing = [&] { when_drawn = f.app.capture_region; };
    EXPECT_EQ(f.passes(1), 1);
    EXPECT_EQ(when_drawn, region) << "the Escape after the press was taken before the press acted";
    EXPECT_EQ(f.app.capture_region, region);
    f.passes(1);
    EXPECT_EQ(f.app.capture_region, Rect{}) << "the pass after the press did not take the Escape";
    EXPECT_FALSE(f.shell->ui.left_held) << "the release was not taken";
}

// Vocabulary matching that could not start is tried again a second later by the Reader while it draws: the
// Reader asks for the frame at that time, with nothing else going on.
TEST(Frame_Sources, AVocabularyMatchingRetryIsDrawnAtItsTime) {
    Repository repository;
    ASSERT_EQ(repository_open(&repository, ":memory:"), "");
    static std::vector<uint64_t> starts;
    starts.clear();
    {
        Frame_Fixture f;
        f.app.repository = &repository;
        f.app.document = text_document("Der Hund schläft.", 5, Text_Segmentation::Sentence);
        f.shell->view_state.services.start_index_job = [](void*, Repository*, uint64_t, uint64_t) -> Reader_Index_Job* {
            starts.push_back(SDL_GetTicks());
            return nullptr;  // the thread could not be made
        };
        // Passes on SDL's clock until the matching was tried `count` times (or 10 s after `from`).
        std::vector<uint64_t> drawn;
        auto passes_until_tried = [&](size_t count, uint64_t from) {
            while (starts.size() < count && SDL_GetTicks() < from + 10000) {
                std::vector<uint64_t> more = f.real_passes_until(SDL_GetTicks() + 50);
                drawn.insert(drawn.end(), more.begin(), more.end());
            }
        };
        passes_until_tried(1, SDL_GetTicks());
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(f.app.status_message, "Could not start vocabulary matching");
        uint64_t retry = starts[0] + 1000;
        const UI_Frame_Requests& owed = f.shell->ui.frame_requests;  // the status line's frames drawn to their end
        while ((owed.requested || owed.settle_frames > 0) && SDL_GetTicks() < retry)
            f.real_passes_until(SDL_GetTicks() + 8);
        drawn.clear();
        passes_until_tried(2, retry);
        ASSERT_EQ(starts.size(), 2u) << "not tried again";
        EXPECT_GE(starts[1], retry);
        ASSERT_FALSE(drawn.empty());
        EXPECT_GE(drawn.front(), retry) << "a frame before the retry";
        f.app.repository = nullptr;
    }
    repository_close(&repository);
}

// The update reminder runs its own loop over its own window and takes every event meanwhile, the main
// window's too: the pass that showed it draws the main window again over the place where it was.
TEST(Frame_Sources, TheUpdateReminderIsFollowedByAFrameOfTheMainWindow) {
    Frame_Fixture f;
    SDL_Window* main_window = SDL_CreateWindow("Quenlith", 1280, 900, SDL_WINDOW_HIDDEN);
    ASSERT_NE(main_window, nullptr) << SDL_GetError();
    f.shell->ui.window = main_window;
    f.settle();
    // The user answers "Later" with Escape as soon as the reminder is on screen.
    static SDL_WindowID reminder = 0, main_id = 0;
    reminder = 0;
    main_id = SDL_GetWindowID(main_window);
    SDL_EventFilter answer = [](void*, SDL_Event* event) {
        bool window_event = event->type >= SDL_EVENT_WINDOW_FIRST && event->type <= SDL_EVENT_WINDOW_LAST;
        if (window_event && event->window.windowID != main_id && reminder == 0) {
            reminder = event->window.windowID;
            SDL_Event key{};
            key.type = SDL_EVENT_KEY_DOWN;
            key.key.windowID = reminder;
            key.key.key = SDLK_ESCAPE;
            key.key.down = true;
            SDL_PushEvent(&key);
        }
        return true;
    };
    ASSERT_TRUE(SDL_AddEventWatch(answer, nullptr));
    f.shell->update.status = Update_Status::Available;
    f.shell->update.available_version = "0.2.0";
    f.shell->update.show_reminder = true;
    EXPECT_EQ(f.passes(1), 1) << "the main window was not drawn again after the reminder";
    SDL_RemoveEventWatch(answer, nullptr);
    EXPECT_NE(reminder, 0u) << "no reminder was shown";
    EXPECT_FALSE(f.shell->update.show_reminder);
    f.passes(20);
    f.shell->ui.window = nullptr;
    SDL_DestroyWindow(main_window);
}
