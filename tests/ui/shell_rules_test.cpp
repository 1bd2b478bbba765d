// The shell's rules without a window: saved window bounds, the start size, remembered bounds, frame pacing, the
// monitor period, the database poll, the wheel's pass-on, quit guards, keyboard shortcuts and the Escape latch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "ui/ui_run.h"

namespace {

// The expected sizes are 1280 x 900 times a scale rounded to tens of percent and held between 60
// and 150. So 64 rounds down to 60 (768 x 540), 65 rounds up to 70 (896 x 630), 400 stops at 150
// (1920 x 1350), and 0 is raised to 60 like any other value below the range.
TEST(Window_Setup, StartSizeFollowsTheNormalisedScale) {
    struct Case { int32_t percent; int32_t width, height; };
    const Case cases[] = {{64, 768, 540}, {65, 896, 630}, {100, 1280, 900}, {120, 1536, 1080},
                          {150, 1920, 1350}, {400, 1920, 1350}, {0, 768, 540}};
    for (const Case& c : cases) {
        Rect size = ui_main_window_size(ui_start_scale(c.percent));
        EXPECT_EQ(size.width, c.width) << c.percent;
        EXPECT_EQ(size.height, c.height) << c.percent;
    }
}

// Both sides of an edge stand next to each other where it is tight. On a display 1080 px high, a
// top at 1048 is refused and one at 1047 accepted. Sideways, 64 px of the window must lie on the
// display: a left edge at 1856 passes, one at 1857 does not, and the same holds for a window
// hanging off the left side.
TEST(Window_Setup, SavedBoundsAreUsedOnlyWhereTheyFitADisplay) {
    const Rect display{0, 0, 1920, 1080};
    struct Case { Rect saved; bool fits; const char* why; };
    const Case cases[] = {
        {{100, 100, 1280, 900}, true, "inside"},
        {{100, 100, 99, 900}, false, "width 99"},
        {{100, 100, 1280, 99}, false, "height 99"},
        {{100, 100, 32769, 900}, false, "wider than 32768"},
        {{100, 1080 - 32, 1280, 900}, false, "top 32 px above the bottom"},
        {{100, 1080 - 33, 1280, 900}, true, "top 33 px above the bottom"},
        {{100, -1, 1280, 900}, false, "top above the display"},
        {{1920 - 63, 100, 1280, 900}, false, "overlap 63 px"},
        {{1920 - 64, 100, 1280, 900}, true, "overlap 64 px"},
        {{-1280 + 64, 100, 1280, 900}, true, "overlap 64 px on the left"},
        {{-1280 + 63, 100, 1280, 900}, false, "overlap 63 px on the left"},
    };
    for (const Case& c : cases) {
        std::vector<Rect> displays = {display};
        // The result is an index into the list of displays. With a single display a fit gives 0; a
        // refusal gives -1, as the last check of this test shows, so comparing with 0 is enough
        // here.
        EXPECT_EQ(saved_bounds_display(c.saved, displays) == 0, c.fits) << c.why;
    }
    // The first display that fits wins; a display without size never does.
    std::vector<Rect> two = {{0, 0, 0, 0}, {1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}};
    // Displays 1 and 2 have the same area, so the answer 1 shows that the search stops at the
    // first fit.
    EXPECT_EQ(saved_bounds_display(Rect{2000, 50, 1280, 900}, two), 1);
    // The window spans x 100 to 1380 and never reaches the displays starting at 1920. The sizeless
    // entry at the origin must not take it, so nothing fits.
    EXPECT_EQ(saved_bounds_display(Rect{100, 50, 1280, 900}, two), -1);
}

// One settings record goes through all the calls, so each expectation depends on what the calls
// before it left. As the calls use them, the four flags are minimised, maximised, fullscreen and
// whether the bounds could be read.
TEST(Window_Teardown, RememberedBoundsKeepTheLastNormalState) {
    Settings settings;
    settings.window_bounds = Rect{10, 20, 1000, 700};
    remember_window_state(false, false, false, true, Rect{30, 40, 1200, 800}, &settings);
    EXPECT_EQ(settings.window_bounds, (Rect{30, 40, 1200, 800}));
    EXPECT_FALSE(settings.window_maximized);

    remember_window_state(true, false, false, true, Rect{0, 0, 160, 28}, &settings);  // minimised: nothing
    EXPECT_EQ(settings.window_bounds, (Rect{30, 40, 1200, 800}));

    remember_window_state(false, false, true, true, Rect{0, 0, 2560, 1440}, &settings);  // fullscreen: nothing
    EXPECT_FALSE(settings.window_maximized);
    EXPECT_EQ(settings.window_bounds, (Rect{30, 40, 1200, 800}));

    remember_window_state(false, true, false, true, Rect{0, 0, 2560, 1440}, &settings);  // maximised: the flag only
    EXPECT_TRUE(settings.window_maximized);
    EXPECT_EQ(settings.window_bounds, (Rect{30, 40, 1200, 800}));

    // The flag and the bounds are decided apart. This reading is in the normal state, so the
    // maximised flag set by the step before is cleared, while its width of 90 is too small to
    // replace the remembered bounds.
    remember_window_state(false, false, false, true, Rect{5, 5, 90, 600}, &settings);  // too narrow: old bounds
    EXPECT_FALSE(settings.window_maximized);
    EXPECT_EQ(settings.window_bounds, (Rect{30, 40, 1200, 800}));

    remember_window_state(false, false, false, false, Rect{}, &settings);  // unreadable: old bounds
    EXPECT_EQ(settings.window_bounds, (Rect{30, 40, 1200, 800}));
    // With no window and a track that has taken no reading there is nothing to remember, and the
    // stored bounds must survive that too.
    remember_window_bounds(nullptr, Window_Normal_Track{}, &settings);
    EXPECT_EQ(settings.window_bounds, (Rect{30, 40, 1200, 800}));
}

// Readings of the window, one per pass. A reading in the normal state counts once the next pass reads the same, and
// not where the window had that geometry in its last reading in a kept state, until a normal reading elsewhere
// counted: a manager that takes its time between a change of state and its change of geometry is read between them.
TEST(Window_Teardown, ANormalReadingCountsOnceReadTwiceAndNotAtAKeptStatesGeometry) {
    using R = Window_Reading;
    struct Reading {
        R kind;
        Rect area;
    };
    // `normal` is what the track should hold after the last reading, and `pending` whether a
    // normal reading is then still waiting to be confirmed by an equal one.
    struct Case {
        const char* why;
        std::vector<Reading> readings;
        Rect normal;
        bool pending;
    };
    // Every track begins with these bounds, so a case that expects `start` says that none of its
    // other geometries was taken over.
    const Rect start{40, 40, 1280, 900};
    const Rect maxed{0, 21, 1920, 1059};
    const Rect full{0, 0, 1920, 1080};
    const Rect moved{100, 120, 900, 700};
    const std::vector<Case> cases = {
        {"read twice", {{R::Normal, moved}, {R::Normal, moved}}, moved, false},
        {"read once: not yet", {{R::Normal, moved}}, start, true},
        {"a drag: each pass elsewhere, then at rest",
         {{R::Normal, {50, 40, 1280, 900}}, {R::Normal, {60, 40, 1280, 900}}, {R::Normal, moved}, {R::Normal, moved}},
         moved, false},
        {"hidden between two equal readings", {{R::Normal, moved}, {R::Hidden, {}}, {R::Normal, moved}}, start, true},
        {"restored first, its geometry long after (openbox starved), then maximized again",
         {{R::Kept, maxed}, {R::Normal, maxed}, {R::Normal, maxed}, {R::Normal, maxed}, {R::Kept, maxed}}, start, false},
        {"out of fullscreen first, its geometry long after, then back where it was",
         {{R::Kept, full}, {R::Normal, full}, {R::Normal, full}, {R::Normal, start}, {R::Normal, start}}, start, false},
        {"out of maximized, its geometry after, then moved onto the maximized geometry and left there",
         {{R::Kept, maxed}, {R::Normal, maxed}, {R::Normal, moved}, {R::Normal, moved}, {R::Normal, maxed},
          {R::Normal, maxed}},
         maxed, false},
        {"the geometry first (icewm): the normal bounds while still maximized, then the state",
         {{R::Kept, maxed}, {R::Kept, start}, {R::Normal, start}, {R::Normal, start}}, start, false},
    };
    for (const Case& c : cases) {
        // A new track for each case, already knowing `start`, keeps one sequence from confirming
        // or blocking a reading in the next.
        Window_Normal_Track track;
        track.known = true;
        track.bounds = start;
        // Take the case that ends on the maximized geometry. The first normal reading there is
        // ignored, because the window was last kept at that geometry. Two readings of `moved` then
        // count and lift the block, so the two later readings of the same maximized geometry count
        // as a normal position.
        for (const Reading& reading : c.readings) take_window_reading(&track, reading.kind, reading.area);
        EXPECT_EQ(track.bounds, c.normal) << c.why;
        // A single normal reading leaves this true, as does a hidden reading between two equal
        // ones, since the pair must be adjacent. Going back to a kept state drops the wait, as in
        // the case that is maximized again.
        EXPECT_EQ(normal_reading_pending(track), c.pending) << c.why;
    }
}

// Three pure time rules. The sleep is what remains of 8 ms after the time already spent, so 3 ms
// leaves 5, and a frame of 8 ms or longer gets 0 instead of a negative sleep.
TEST(Frame_Loop, PacingMonitorPeriodAndDatabasePoll) {
    EXPECT_EQ(frame_pacing_sleep_ms(3), 5);
    EXPECT_EQ(frame_pacing_sleep_ms(0), 8);
    EXPECT_EQ(frame_pacing_sleep_ms(7), 1);
    EXPECT_EQ(frame_pacing_sleep_ms(8), 0);
    EXPECT_EQ(frame_pacing_sleep_ms(40), 0);

    // The period is 1000 ms divided by the rate, with 4000 ms as its ceiling. A rate of 0.1 would
    // give 10000 and is cut to 4000; zero and negative rates get the same ceiling, so there is no
    // division by zero to handle later. A rate of 3 gives 333 whole milliseconds.
    EXPECT_EQ(monitor_period_ms(0.1f), 4000);
    EXPECT_EQ(monitor_period_ms(0.0f), 4000);
    EXPECT_EQ(monitor_period_ms(-3.0f), 4000);
    EXPECT_EQ(monitor_period_ms(2.0f), 500);
    EXPECT_EQ(monitor_period_ms(4.0f), 250);
    EXPECT_EQ(monitor_period_ms(3.0f), 333);

    // A page change polls at once; otherwise only when the next poll time has come.
    EXPECT_TRUE(database_poll_due(UI_Page::History, UI_Page::Reader, false, 1000, 1400));
    // The arguments are the current page, the page of the last poll, whether the Reader has units
    // to mark, the time now and the next poll time. At 1000 with the next poll at 1400 it is too
    // early; at exactly 1400 it is due.
    EXPECT_FALSE(database_poll_due(UI_Page::History, UI_Page::History, false, 1000, 1400));
    EXPECT_TRUE(database_poll_due(UI_Page::History, UI_Page::History, false, 1400, 1400));
    EXPECT_TRUE(database_poll_due(UI_Page::Vocabulary, UI_Page::Vocabulary, false, 2000, 1400));
    // The Reader polls only with units to mark; Settings never.
    EXPECT_FALSE(database_poll_due(UI_Page::Reader, UI_Page::History, false, 2000, 0));
    // The next poll time, 9000, is still far off, but the page has changed from History, so having
    // units is enough.
    EXPECT_TRUE(database_poll_due(UI_Page::Reader, UI_Page::History, true, 2000, 9000));
    // Each other condition is met here, a changed page, units to mark and a time long past, and
    // Settings still does not poll.
    EXPECT_FALSE(database_poll_due(UI_Page::Settings, UI_Page::Reader, true, 2000, 0));
}

// A notch is worth 52 px and a positive wheel moves up, lowering the offset. At 480 of 500 a notch
// down has room for 20 px, which uses 20/52 = 0.3846 of it; the rest, -0.6153846, keeps its sign
// so the area behind scrolls the same way.
TEST(Wheel, WhatAnAreaCannotTakeGoesOnToTheAreaBehind) {
    struct Case { float offset, maximum, wheel, after, rest; const char* why; };
    const Case cases[] = {
        {0, 500, 1, 0, 1, "at the top, a notch up passes on whole"},
        {104, 500, 1, 52, 0, "room for the whole notch"},
        {26, 500, 1, 0, 0.5f, "half a notch of room"},
        {480, 500, -1, 500, -0.6153846f, "20 px of room at the bottom"},
        {700, 500, 0, 500, 0, "an offset beyond the end is clamped first"},
        {10, 0, -2, 0, -2, "nothing to scroll"},
    };
    for (const Case& c : cases) {
        float offset = c.offset;
        // The offset is changed in place and the unused share of the notches returned. Clamping
        // happens even when the wheel is 0, which is how 700 becomes 500.
        float rest = scroll_area_wheel(&offset, c.maximum, c.wheel);
        EXPECT_FLOAT_EQ(offset, c.after) << c.why;
        EXPECT_NEAR(rest, c.rest, 1e-5) << c.why;
    }
}

// A UI record without a window: events are handled exactly as in the program.
struct Shell_Fixture : ::testing::Test {
    // The capture region is given a size so that clearing it can be seen, and the saved region
    // matches it. A scale of 1 is set by hand because no window supplies one.
    void SetUp() override {
        shell = new UI_Shell();
        bind_view_state(&shell->ui, &shell->view_state);
        shell->app = &app;
        shell->ui.app = &app;
        shell->ui.ui_scale = 1;
        ui_fill_theme(&shell->ui);
        app.capture_region = Rect{10, 20, 300, 200};
        app.settings.active_region = app.capture_region;
        // View callbacks receive this pointer as their first argument, which lets them record into
        // `calls`. A quit guard carries a data pointer of its own instead.
        shell->views.data = this;
    }
    // The toolkit's resources are released through the shell's UI record, so that must happen
    // before the shell is deleted. The app goes after the shell, which points to it.
    void TearDown() override {
        release_ui_toolkit(&shell->ui);
        delete shell;
        app_destroy(&app);
        free_settings(&app.settings);
    }
    // The event is zeroed first, so its window id stays 0, matching a record without a window.
    // Held keys are imitated with `repeat`, and a release with `down` set to false.
    UI_Event_Result key(SDL_Keycode code, SDL_Keymod mod = 0, bool repeat = false, bool down = true) {
        SDL_Event event{};
        event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        event.key.key = code;
        event.key.mod = mod;
        event.key.repeat = repeat;
        return handle_ui_event(shell, event);
    }
    // The event borrows `typed` without copying it, so the string has to stay alive for the whole
    // call; the tests pass literals.
    void text(const char* typed) {
        SDL_Event event{};
        event.type = SDL_EVENT_TEXT_INPUT;
        event.text.text = typed;
        handle_ui_event(shell, event);
    }
    // A width of 0 stands for no region, so the other three fields are not looked at.
    bool region_cleared() const { return app.capture_region.width == 0; }

    App app;
    UI_Shell* shell = nullptr;
    std::vector<std::string> calls;
    // The answer the tests' `translation_edit_changing` callbacks give. A callback may also change
    // it, as when a begun edit becomes one being changed.
    bool changing = false;
    // One answer per quit guard, by guard index, so it needs at least `quit_guard_count` entries.
    std::vector<bool> guard_answers = {true, true, true, true};
};

// The cast is unchecked: use it just where the callback's data pointer was set to the fixture
// itself.
Shell_Fixture* fixture(void* data) { return static_cast<Shell_Fixture*>(data); }

TEST_F(Shell_Fixture, GuardsRefuseTheQuitOneByOneInTheirOrder) {
    // Static, because the guard lambda below has no captures and can name a local array only if it
    // has static storage. The order must follow the guards' indices.
    static const char* names[] = {"settings", "translation edit", "vocabulary", "history"};
    // Each guard in turn refuses; the ones before it were asked, the ones after it not.
    struct Guard_Data { Shell_Fixture* f; size_t index; };
    // The guards keep pointers into this array, so the entries have to outlive every quit request
    // of the test.
    static Guard_Data data[quit_guard_count];
    for (size_t i = 0; i < quit_guard_count; i++) {
        data[i] = {this, i};
        shell->quit_guards[i].data = &data[i];
        shell->quit_guards[i].allow = [](void* raw, UI_Shell*) -> bool {
            auto* d = static_cast<Guard_Data*>(raw);
            d->f->calls.push_back(names[d->index]);
            return d->f->guard_answers[d->index];
        };
    }
    shell->views.translation_edit_changing = [](void* raw) { return fixture(raw)->changing; };
    // The translation guard is asked only while an edit is being changed; without this, the second
    // round would find nobody to refuse.
    changing = true;
    for (size_t refusing = 0; refusing < quit_guard_count; refusing++) {
        calls.clear();
        guard_answers = {true, true, true, true};
        guard_answers[refusing] = false;
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        EXPECT_EQ(handle_ui_event(shell, quit), UI_Event_Result::Continue) << names[refusing];
        // Refusing at index 2 must leave exactly three calls: settings, translation edit,
        // vocabulary. This is an assertion that stops the test, since `back()` on an empty list
        // below would be undefined.
        ASSERT_EQ(calls.size(), refusing + 1) << names[refusing];
        EXPECT_EQ(calls.back(), names[refusing]);
    }
    // The translation edit's refusal is reported by the shell; an edit not being changed is not asked.
    set_status(&app, App_Status::Idle, "");
    guard_answers = {true, false, true, true};
    EXPECT_FALSE(ui_quit_allowed(shell));
    EXPECT_EQ(app.status, App_Status::Ready);
    EXPECT_EQ(app.status_message, "Enter a translation, or cancel the edit before closing.");
    changing = false;
    // The translation guard would still answer false. The quit passing now therefore shows that
    // the guard was skipped, not that it agreed.
    calls.clear();
    EXPECT_TRUE(ui_quit_allowed(shell));
    EXPECT_EQ(calls, (std::vector<std::string>{"settings", "vocabulary", "history"}));
}

TEST_F(Shell_Fixture, CloseRequestsOfOtherWindowsAreIgnored) {
    SDL_Event close{};
    close.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
    close.window.windowID = 7;
    EXPECT_EQ(handle_ui_event(shell, close), UI_Event_Result::Continue);  // no main window: id 0 never matches
    // An application-wide quit names no window, so it is not filtered by id. No guard has been
    // installed here, and an empty guard does not hold the quit back.
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    EXPECT_EQ(handle_ui_event(shell, quit), UI_Event_Result::Quit);
}

// Escape arrives by two routes, the key event and the global check of whether the key is down. The
// latch is shared by both, so whichever acts first uses up the press for the other until it is
// released.
TEST_F(Shell_Fixture, EscapeLatchKeepsOnePressFromClosingADialogAndClearingTheRegion) {
    shell->views.close_voice_inputs = [](void* raw, UI_Shell*) { fixture(raw)->calls.push_back("close inputs"); };
    shell->ui.modal.dialog_open = true;
    key(SDLK_ESCAPE);
    EXPECT_EQ(calls, (std::vector<std::string>{"close inputs"}));
    EXPECT_TRUE(shell->ui.escape_latch);
    // The callback only records its call, so the test takes the dialog away itself. From here the
    // region would be the next thing for Escape to clear, and just the latch protects it.
    shell->ui.modal.dialog_open = false;  // the dialog closed its inputs and went away

    key(SDLK_ESCAPE, 0, true);  // the same press repeating: latched
    global_escape_step(shell, true);  // the global check sees it too: still latched
    EXPECT_FALSE(region_cleared());

    key(SDLK_ESCAPE, 0, false, false);  // released
    // The release is reported on both routes before the latch is checked.
    global_escape_step(shell, false);
    EXPECT_FALSE(shell->ui.escape_latch);
    key(SDLK_ESCAPE);  // a second, separate press
    EXPECT_TRUE(region_cleared());
    EXPECT_EQ(app.settings.active_region, Rect{});
    EXPECT_EQ(app.status, App_Status::Idle);
    EXPECT_EQ(app.status_message, "Capture region cleared");
    // Clearing raises the request serial once; the held and repeated presses before it added
    // nothing.
    EXPECT_EQ(app.request_serial, 1);

    // Clearing an empty region changes nothing.
    set_status(&app, App_Status::Ready, "kept");
    // Releasing first makes the next press a separate one. Otherwise the latch could explain why
    // nothing happens, rather than the region being empty.
    key(SDLK_ESCAPE, 0, false, false);
    key(SDLK_ESCAPE);
    EXPECT_EQ(app.status_message, "kept");
    EXPECT_EQ(app.request_serial, 1);
}

TEST_F(Shell_Fixture, GlobalEscapeActsOnceWhileHeldAndClearsTheRegionInTheBackground) {
    global_escape_step(shell, true);
    EXPECT_TRUE(region_cleared());
    // A region is put back so that a second clearing by the held key would show.
    app.capture_region = Rect{1, 1, 50, 50};
    global_escape_step(shell, true);  // still held: nothing more
    EXPECT_FALSE(region_cleared());
    global_escape_step(shell, false);
    shell->ui.modal.inline_edit_open = true;
    // This callback closes the edit at once, so the same press now has a region it could clear.
    // The checks below show that it stops at the edit.
    shell->views.reset_translation_edit = [](void* raw, UI_Shell* s) {
        fixture(raw)->calls.push_back("reset edit");
        s->ui.modal.inline_edit_open = false;
    };
    global_escape_step(shell, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"reset edit"}));
    EXPECT_TRUE(shell->ui.escape_latch);
    EXPECT_FALSE(region_cleared());
}

TEST_F(Shell_Fixture, TranslationEditTakesEscapeAndStartsOnReturnOnly) {
    shell->ui.modal.inline_edit_open = true;
    shell->views.translation_edit_changing = [](void* raw) { return fixture(raw)->changing; };
    shell->views.begin_translation_edit = [](void* raw, UI_Shell*) {
        fixture(raw)->calls.push_back("begin");
        // Beginning flips the answer for the keys that follow: Return starts an idle edit, while
        // Ctrl+Return applies one being changed.
        fixture(raw)->changing = true;
    };
    shell->views.apply_translation_edit = [](void* raw, UI_Shell*) { fixture(raw)->calls.push_back("apply"); };
    shell->views.reset_translation_edit = [](void* raw, UI_Shell*) { fixture(raw)->calls.push_back("reset"); };
    key(SDLK_A);               // dropped while not being changed
    key(SDLK_RETURN, 0, true); // a repeated Return does not start it
    key(SDLK_KP_ENTER);        // starts changing it
    key(SDLK_RETURN, SDL_KMOD_LCTRL, true);  // repeated Ctrl+Return: dropped
    // The apply callback leaves `changing` true, so the Escape that follows still meets an open
    // edit and is given to its reset.
    key(SDLK_RETURN, SDL_KMOD_RCTRL);        // applies
    key(SDLK_ESCAPE);
    EXPECT_EQ(calls, (std::vector<std::string>{"begin", "apply", "reset"}));
    EXPECT_TRUE(shell->ui.escape_latch);
    EXPECT_FALSE(region_cleared());
}

TEST_F(Shell_Fixture, FieldShortcutsUndoRedoAndLineBreaks) {
    std::string manual;
    // The field edits this string directly, so the checks read the result from it without asking
    // the shell.
    bind_input_value(&shell->ui, Input_Field::Manual_Text, &manual);
    activate_input(&shell->ui, Input_Field::Manual_Text);
    text("one");
    // Characters come in through text events. If the key event inserted a space as well, the text
    // would end up with two spaces between the words.
    key(SDLK_SPACE);  // not an editing key: nothing
    text(" two");
    key(SDLK_RETURN);  // a multi-line field takes a line break
    EXPECT_EQ(manual, "one two\n");
    key(SDLK_Z, SDL_KMOD_LCTRL | SDL_KMOD_LALT);  // Ctrl+Alt+Z does nothing
    EXPECT_EQ(manual, "one two\n");
    key(SDLK_Z, SDL_KMOD_LCTRL);
    // How much one undo takes back is left open; the test asks only that something changed, and
    // keeps the result to compare with the second undo.
    EXPECT_NE(manual, "one two\n");
    std::string undone = manual;
    key(SDLK_Z, SDL_KMOD_LCTRL | SDL_KMOD_LSHIFT);  // redo
    EXPECT_EQ(manual, "one two\n");
    key(SDLK_Z, SDL_KMOD_LCTRL);
    EXPECT_EQ(manual, undone);
    key(SDLK_Y, SDL_KMOD_RCTRL);  // redo
    EXPECT_EQ(manual, "one two\n");
    key(SDLK_BACKSPACE);
    EXPECT_EQ(manual, "one two");
    key(SDLK_HOME);
    // Home has put the caret in front of the text, so Delete removes the "o" of "one".
    key(SDLK_DELETE);
    EXPECT_EQ(manual, "ne two");

    // Return in a single-line field inserts nothing.
    std::string lemma;
    bind_input_value(&shell->ui, Input_Field::Vocabulary_Lemma, &lemma);
    activate_input(&shell->ui, Input_Field::Vocabulary_Lemma);
    text("word");
    key(SDLK_RETURN);
    EXPECT_EQ(lemma, "word");
    // Escape with a field active still clears the region (no dialog took it).
    key(SDLK_ESCAPE);
    EXPECT_TRUE(region_cleared());
}

// Of the four presses two copy: the first, on the page the shell starts with, and the last, on
// History with its editor open.
TEST_F(Shell_Fixture, CtrlCWithoutAFieldCopiesTheReaderSelection) {
    shell->views.copy_selection = [](void* raw, UI_Shell*) { fixture(raw)->calls.push_back("copy"); };
    key(SDLK_C, SDL_KMOD_LCTRL);
    key(SDLK_C, SDL_KMOD_LCTRL, true);  // repeated: nothing
    shell->ui.page = UI_Page::History;  // no capture open there: nothing
    key(SDLK_C, SDL_KMOD_LCTRL);
    shell->view_state.areas.history_editor_open = true;
    key(SDLK_C, SDL_KMOD_LCTRL);
    EXPECT_EQ(calls, (std::vector<std::string>{"copy", "copy"}));
}

TEST_F(Shell_Fixture, MouseFlagsAndAFailedEditorSaveSwallowingTheClick) {
    SDL_Event down{};
    down.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    down.button.button = SDL_BUTTON_LEFT;
    down.button.x = 400;
    down.button.y = 300;
    down.button.clicks = 2;
    handle_ui_event(shell, down);
    EXPECT_TRUE(shell->ui.left_pressed);
    EXPECT_TRUE(shell->ui.left_held);
    EXPECT_EQ(shell->ui.click_count, 2);
    EXPECT_EQ(shell->ui.mouse_x, 400);

    // A new input frame drops what happened in the last one, such as a press, but keeps states
    // that last, such as the button being down.
    begin_ui_input_frame(&shell->ui);
    EXPECT_FALSE(shell->ui.left_pressed);
    EXPECT_TRUE(shell->ui.left_held);  // held persists across frames
    SDL_Event up{};
    up.type = SDL_EVENT_MOUSE_BUTTON_UP;
    up.button.button = SDL_BUTTON_LEFT;
    handle_ui_event(shell, up);
    EXPECT_TRUE(shell->ui.left_released);
    EXPECT_FALSE(shell->ui.left_held);

    // An open vocabulary editor that cannot be saved swallows a click outside it, but not one on the sidebar's
    // collapse button.
    begin_ui_input_frame(&shell->ui);
    shell->view_state.areas.vocabulary_editor_open = true;
    // The guard that can refuse a quit also decides whether a click may leave the editor.
    // Answering false plays the part of a failed save.
    shell->quit_guards[size_t(Quit_Guard_Kind::Vocabulary_Editor)] = Quit_Guard{this, [](void* raw, UI_Shell*) {
        fixture(raw)->calls.push_back("save");
        return false;
    }};
    handle_ui_event(shell, down);
    EXPECT_FALSE(shell->ui.left_pressed);
    // This point lies on the collapse button. The press goes through and `calls` still holds a
    // single "save", so the guard was not even asked for it.
    down.button.x = 180;
    down.button.y = 80;
    handle_ui_event(shell, down);
    EXPECT_TRUE(shell->ui.left_pressed);
    EXPECT_EQ(calls, (std::vector<std::string>{"save"}));
}

// The same record with a main window (the dummy video driver's), which the wheel needs: it scrolls only the
// main window's areas.
struct Windowed_Shell : Shell_Fixture {
    // The base comes first because it creates the shell that the window is stored in. The driver
    // hint has to be set before the video subsystem starts, since SDL reads it at that moment.
    void SetUp() override {
        Shell_Fixture::SetUp();
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
        shell->ui.window = SDL_CreateWindow("Quenlith", 1280, 900, SDL_WINDOW_HIDDEN);
        ASSERT_NE(shell->ui.window, nullptr) << SDL_GetError();
    }
    // The reverse of the setup: the window goes while SDL's video still runs, and its pointer is
    // cleared before the base releases the toolkit and deletes the shell.
    void TearDown() override {
        SDL_DestroyWindow(shell->ui.window);
        shell->ui.window = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        Shell_Fixture::TearDown();
    }
    // The event carries its own mouse position, so no motion event is needed first. Its window id
    // must be the main window's for the scroll to be taken.
    void wheel(int32_t x, int32_t y, float notches) {
        SDL_Event event{};
        event.type = SDL_EVENT_MOUSE_WHEEL;
        event.wheel.windowID = SDL_GetWindowID(shell->ui.window);
        event.wheel.mouse_x = float(x);
        event.wheel.mouse_y = float(y);
        event.wheel.y = notches;
        handle_ui_event(shell, event);
    }
};

TEST_F(Windowed_Shell, TheWheelScrollsTheHistoryListOnlyOverItAndOnlyWithoutTheEditor) {
    UI_View_State& views = shell->view_state;
    shell->ui.page = UI_Page::History;
    views.areas.history_list = Rect{230, 200, 900, 500};
    views.areas.history_list_largest = 80;
    // A reference to the live offset, which carries over from step to step: 0 to 52, then 104 cut
    // to 80, and at last 80 - 104 held at 0.
    float& offset = views.lists.history.scroll.offset;
    struct Step { int32_t x, y; float notches; bool editor_open; float after; const char* why; };
    const Step steps[] = {
        {600, 400, -1, false, 52, "a notch down over the list"},
        {600, 400, -1, false, 80, "clamped at the end of the list"},
        {100, 400, 1, false, 80, "beside the list nothing moves"},
        {600, 400, 1, true, 80, "the editor open: the list is not shown"},
        {600, 400, 2, false, 0, "back to the top"},
    };
    for (const Step& s : steps) {
        views.areas.history_editor_open = s.editor_open;
        wheel(s.x, s.y, s.notches);
        EXPECT_FLOAT_EQ(offset, s.after) << s.why;
    }
}

TEST_F(Windowed_Shell, ScrollingAResultPaneDismissesThePopupAndClosesItsTargetLanguageList) {
    UI_View_State& views = shell->view_state;
    float pane_offset = 0;
    struct Case { UI_Page page; Dropdown_Kind list; bool over_pane; const char* why; };
    const Case cases[] = {
        {UI_Page::Reader, Dropdown_Kind::Reader_Target_Language, true, "the Reader's pane"},
        {UI_Page::History, Dropdown_Kind::History_Target_Language, true, "the History editor's pane"},
        {UI_Page::Reader, Dropdown_Kind::Reader_Target_Language, false, "beside the pane nothing closes"},
    };
    for (const Case& c : cases) {
        shell->ui.page = c.page;
        views.areas.history_editor_open = c.page == UI_Page::History;
        Result_Document_View& pane = c.page == UI_Page::History ? views.areas.history_result : views.areas.reader_result;
        // The view keeps a pointer to the local `pane_offset`, which is how the wheel moves the
        // pane and how the check below reads it.
        pane = Result_Document_View{true, Rect{640, 300, 600, 400}, &pane_offset, 500, 3};
        pane_offset = 0;
        views.reader.popup.open = true;
        shell->ui.dropdown.kind = c.list;
        // The pane spans x 640 to 1240 and y 300 to 700, so x 900 is over it and x 300 to its
        // left.
        wheel(c.over_pane ? 900 : 300, 500, -1);
        EXPECT_EQ(views.reader.popup.open, !c.over_pane) << c.why;
        EXPECT_EQ(shell->ui.dropdown.kind == c.list, !c.over_pane) << c.why;
        EXPECT_FLOAT_EQ(pane_offset, c.over_pane ? 52 : 0) << c.why;
        // Emptying the view removes the pointer to `pane_offset` before that variable goes out of
        // scope, and keeps this pane out of the next case.
        pane = Result_Document_View{};
        close_dropdown(&shell->ui);
    }
}

// The History editor's page under the wheel: it scrolls over its viewport only; when it moves, the target-language
// list and the definition popup hanging on what it moves are closed first; at its end nothing closes.
TEST_F(Windowed_Shell, TheHistoryEditorsPageScrollsOverItsViewportAndClosesWhatHangsOnIt) {
    UI_View_State& views = shell->view_state;
    shell->ui.page = UI_Page::History;
    views.areas.history_editor_open = true;
    views.areas.history_editor.viewport = Rect{230, 168, 666, 494};
    views.history_editor_scroll.largest = 80;
    struct Step { int32_t x, y; float notches; float after; bool closes; const char* why; };
    const Step steps[] = {
        {600, 400, -1, 52, true, "a notch down over the page"},
        {600, 400, -1, 80, true, "clamped at the end of the page"},
        {600, 400, -1, 80, false, "at the end nothing moves and nothing closes"},
        {100, 400, 1, 80, false, "beside the viewport nothing moves"},
        {600, 400, 3, 0, true, "back to the top"},
    };
    for (const Step& s : steps) {
        // The popup and the list are opened again before every step, so each step shows by itself
        // whether it closes them. The offset is not reset: the third step starts at 80, the end,
        // and has to leave both open.
        views.reader.popup.open = true;
        shell->ui.dropdown.kind = Dropdown_Kind::History_Target_Language;
        wheel(s.x, s.y, s.notches);
        EXPECT_FLOAT_EQ(views.history_editor_scroll.offset, s.after) << s.why;
        EXPECT_EQ(views.reader.popup.open, !s.closes) << s.why;
        EXPECT_EQ(shell->ui.dropdown.kind == Dropdown_Kind::None, s.closes) << s.why;
    }
    close_dropdown(&shell->ui);
}

TEST_F(Shell_Fixture, AReleaseEndsEveryDragAndALostFocusAlsoTheSelectionAndTheScalePress) {
    UI_View_State& views = shell->view_state;
    // Pointers to the separate drag flags of the views. A flag missing from this list is not
    // checked, so a new draggable part needs its entry here.
    bool* drags[] = {&views.reader_selection_dragging,
                     &views.history_selection_dragging,
                     &views.reader_scroll.dragging,
                     &views.history_editor_scroll.dragging,
                     &views.settings_scroll.dragging,
                     &views.result_pane.reader_page.scroll.dragging,
                     &views.result_pane.history_page.scroll.dragging,
                     &views.result_pane.preview.scroll.dragging,
                     &views.history_editor.result_view.dragging,
                     &views.lists.history.scroll.dragging,
                     &views.vocabulary.list_scroll.dragging,
                     &views.vocabulary_editor.scroll.dragging,
                     &views.reader.popup.form_scroll_dragging,
                     &views.voice_settings.scroll_dragging};
    for (SDL_EventType type : {SDL_EVENT_MOUSE_BUTTON_UP, SDL_EVENT_WINDOW_FOCUS_LOST, SDL_EVENT_WINDOW_MINIMIZED}) {
        // Set again for each event type; otherwise the first event would leave them false and the
        // later ones would pass without doing anything.
        for (bool* drag : drags) *drag = true;
        views.reader_selection.selecting = true;
        views.header.scale.held = true;
        SDL_Event event{};
        event.type = type;
        // This matters for the release, which has to be the left button's; the two window events
        // are handled by their type.
        event.button.button = SDL_BUTTON_LEFT;
        handle_ui_event(shell, event);
        for (size_t i = 0; i < std::size(drags); i++) EXPECT_FALSE(*drags[i]) << "drag " << i << ", event " << type;
        // A release leaves the selection to its pane, which finishes it when it sees the release.
        bool deactivated = type != SDL_EVENT_MOUSE_BUTTON_UP;
        EXPECT_EQ(views.reader_selection.selecting, !deactivated) << type;
        EXPECT_EQ(views.header.scale.held, !deactivated) << type;
    }
}

}  // namespace
