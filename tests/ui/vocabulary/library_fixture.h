// A headless UI bound to the views' record and an App over an in-memory repository, with helpers that seed
// cards and History captures by SQL. The clocks of the word editor are the fixture's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.h"
#include "storage/storage.h"
#include "ui/history/history_list.h"
#include "../toolkit/toolkit_fixture.h"
#include "ui/vocabulary/vocabulary.h"

// Wires the records together: the UI points at the app and the views, and the app at the
// repository. `ui` is borrowed from `headless` and is dead once that is reset. Rows seeded by SQL
// reach find() and visible_ids() only after refresh() has loaded them into the views' lists.
struct Library_Fixture {
    std::unique_ptr<Headless_UI> headless;
    UI_State* ui = nullptr;
    UI_View_State views{};
    Repository repository;
    App app;
    // Static so that the clock lambdas can read them without a capture. They are shared by all
    // fixtures, so the constructor sets both back and each test starts at the same time.
    static inline uint64_t tick = 1000;
    static inline int64_t wall = 1'700'000'000'000;

    explicit Library_Fixture(bool fonts = false, int width = 1280, int height = 900, int32_t percent = 100) {
        // The surface grows with the scale: 1280 by 900 at 150 percent becomes 1920 by 1350, with
        // fractions dropped.
        headless = std::make_unique<Headless_UI>(width * percent / 100, height * percent / 100, fonts, percent);
        ui = &headless->ui;
        EXPECT_EQ(repository_open(&repository, ":memory:"), "");
        app.repository = &repository;
        ui->app = &app;
        bind_view_state(ui, &views);
        tick = 1000;
        wall = 1'700'000'000'000;
        views.vocabulary_editor.now_ms = [] { return tick; };
        views.vocabulary_editor.wall_ms = [] { return wall; };
        ui->page = UI_Page::Vocabulary;
    }
    // The order matters: pages and views are released while the UI, app and repository still
    // exist, and the repository closes after the app that points at it. Left to itself, `headless`
    // would go last, since members are destroyed in reverse order of declaration.
    ~Library_Fixture() {
        release_library_pages(ui);
        release_view_state(ui, &views);
        ui->app = nullptr;
        app_destroy(&app);
        repository_close(&repository);
        // The toolkit's teardown reaches the editor layouts bound into `views`: it goes while they exist.
        headless.reset();
    }

    void sql(const std::string& text) {
        // The mutex is not recursive, so neither this helper nor the two query helpers below may
        // be called by a thread that already holds it.
        std::lock_guard<std::mutex> guard(repository.lock);
        EXPECT_EQ(execute(&repository, text), "") << text;
    }
    int64_t integer(const std::string& text) {
        std::lock_guard<std::mutex> guard(repository.lock);
        int64_t value = 0;
        EXPECT_EQ(query_int64(&repository, text, &value), "") << text;
        return value;
    }
    std::string text(const std::string& query) {
        std::lock_guard<std::mutex> guard(repository.lock);
        Statement statement;
        std::string out;
        // A query that fails to prepare and one that finds no row both give an empty string,
        // without failing the test; integer() does report its errors.
        if (prepare(&repository, query, &statement).empty() && sqlite3_step(statement.get()) == SQLITE_ROW)
            out = column_string(statement.get(), 0);
        return out;
    }
    // One Ready card; created and updated at `created`, `updated` (Unix ms).
    void card(int64_t id, const std::string& word, const std::string& language, const std::string& translation,
              int64_t created, int64_t updated, const std::string& definition = "") {
        // The word also serves as its own normalized form, and last_seen_at takes the `updated`
        // time.
        sql("INSERT INTO cards(id, source_text, normalized_source, translation, definition, source_language, "
            "target_language, state, created_at, updated_at, last_seen_at) VALUES(" +
            std::to_string(id) + ", '" + word + "', '" + word + "', '" + translation + "', '" + definition + "', '" +
            language + "', 'en', 0, " + std::to_string(created) + ", " + std::to_string(updated) + ", " +
            std::to_string(updated) + ");");
    }
    void capture(int64_t id, int64_t captured_at, const std::string& language, const std::string& source,
                 const std::string& translation) {
        sql("INSERT INTO history(id, source_text, translated_text, source_language, target_language, captured_at, "
            "region_x, region_y, region_width, region_height) VALUES(" +
            std::to_string(id) + ", '" + source + "', '" + translation + "', '" + language + "', 'en', " +
            std::to_string(captured_at) + ", 0, 0, 640, 480);");
    }
    // The ids of the visible rows, in order.
    std::vector<int64_t> visible_ids() {
        std::vector<int64_t> ids;
        // The snapshot holds positions in the loaded card list, not card ids, so each one is
        // looked up there.
        for (int64_t index : filtered_vocabulary_snapshot(ui)) ids.push_back(views.lists.vocabulary.cards[index].id);
        return ids;
    }
    const std::vector<Card>& refresh() {
        const std::vector<Card>* cards = nullptr;
        std::string error = refresh_vocabulary_lists(ui, &cards);
        EXPECT_EQ(error, "");
        // Static, so the returned reference stays valid when the refresh hands back no list.
        static const std::vector<Card> none;
        return cards ? *cards : none;
    }
    // Searches the loaded list, not the database, and gives null for an id that is not there. The
    // pointer goes into that list, so look the card up again after a refresh.
    const Card* find(int64_t id) {
        for (const Card& c : views.lists.vocabulary.cards)
            if (c.id == id) return &c;
        return nullptr;
    }
};
