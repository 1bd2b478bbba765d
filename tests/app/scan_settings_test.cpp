/*
 * Checks the record that freezes an App's scan options at one moment, and the question of whether
 * that record still matches the live App. The tests build an App with settings_app, take a
 * snapshot, usually change one thing, and then look at the copied fields or ask
 * scan_settings_current for a verdict. The translation generation comes through a callback that
 * reads a global number, so a test can move it without touching the App.
 */
#include "app/scan_settings.h"

#include <gtest/gtest.h>

#include "app/app.h"

namespace {

// Shared by the tests here and changed by the router generation case. settings_app sets it back to
// 7, or a leftover 8 would reach the test that expects 7 if the tests ran in another order.
uint64_t fake_generation_value = 7;
uint64_t fake_generation(void*) { return fake_generation_value; }

// OpenAI and the hyphen option are both set so that clean_hyphens starts out true, and there are
// two source languages so that a case can swap them.
App settings_app() {
    App app;
    app.settings.target_language = "de";
    app.settings.source_languages = {"ja", "zh-Hans"};
    app.settings.language_mode = Language_Mode::Manual;
    app.settings.manual_source_language = "ja";
    app.settings.text_segmentation = Text_Segmentation::Newline;
    app.settings.clean_hyphenated_line_breaks = true;
    app.settings.primary_translation_provider = Translation_Service_Provider::OpenAI;
    app.request_serial = 41;
    app.translation.settings_generation = fake_generation;
    fake_generation_value = 7;
    return app;
}

TEST(Scan_Settings, SnapshotCopiesEveryField) {
    App app = settings_app();
    Scan_Settings snapshot = snapshot_scan_settings(&app);
    EXPECT_EQ(snapshot.target_language, "de");
    EXPECT_EQ(snapshot.source_languages, (std::vector<std::string>{"ja", "zh-Hans"}));
    EXPECT_EQ(snapshot.language_mode, Language_Mode::Manual);
    EXPECT_EQ(snapshot.manual_source_language, "ja");
    EXPECT_EQ(snapshot.text_segmentation, Text_Segmentation::Newline);
    EXPECT_TRUE(snapshot.clean_hyphens);
    EXPECT_EQ(snapshot.region_generation, 41u);
    EXPECT_EQ(snapshot.translation_generation, 7u);
    EXPECT_TRUE(scan_settings_current(snapshot, &app));

    // Changing the live settings after the snapshot leaves the copy alone.
    app.settings.source_languages[0] = "ko";
    EXPECT_EQ(snapshot.source_languages[0], "ja");

    free_scan_settings(&snapshot);
    EXPECT_TRUE(snapshot.target_language.empty());
    EXPECT_TRUE(snapshot.source_languages.empty());
    EXPECT_EQ(snapshot.region_generation, 0u);
    free_scan_settings(&snapshot);  // a second free is a no-op
}

// clean_hyphens needs both the OpenAI provider and the option. The App starts with both, so each
// half of the test takes away just one of them.
TEST(Scan_Settings, HyphenCleanUpOnlyWithOpenAI) {
    App app = settings_app();
    app.settings.primary_translation_provider = Translation_Service_Provider::Azure;
    EXPECT_FALSE(snapshot_scan_settings(&app).clean_hyphens);
    app.settings.primary_translation_provider = Translation_Service_Provider::OpenAI;
    app.settings.clean_hyphenated_line_breaks = false;
    EXPECT_FALSE(snapshot_scan_settings(&app).clean_hyphens);
}

TEST(Scan_Settings, EmptyRouterSlotGivesGenerationZero) {
    App app = settings_app();
    app.translation.settings_generation = nullptr;
    // Without a callback the snapshot and the later check both get 0, so the two still agree and
    // the snapshot counts as current.
    Scan_Settings snapshot = snapshot_scan_settings(&app);
    EXPECT_EQ(snapshot.translation_generation, 0u);
    EXPECT_TRUE(scan_settings_current(snapshot, &app));
}

TEST(Scan_Settings, CurrentNoticesEachComparedChange) {
    struct Case {
        const char* name;
        void (*change)(App&);
        bool still_current;
    };
    // Comparison of the source languages is exact: order, count and letter case all matter, so
    // "zh-Hans" against "zh-hans" is already a change.
    const Case cases[] = {
        {"target language", [](App& a) { a.settings.target_language = "fr"; }, false},
        {"language mode", [](App& a) { a.settings.language_mode = Language_Mode::Auto; }, false},
        {"manual language", [](App& a) { a.settings.manual_source_language = "ko"; }, false},
        {"hyphen option", [](App& a) { a.settings.clean_hyphenated_line_breaks = false; }, false},
        {"primary provider",
         [](App& a) { a.settings.primary_translation_provider = Translation_Service_Provider::Azure; }, false},
        {"router generation", [](App&) { fake_generation_value = 8; }, false},
        {"source order", [](App& a) { std::swap(a.settings.source_languages[0], a.settings.source_languages[1]); },
         false},
        {"source count", [](App& a) { a.settings.source_languages.push_back("ko"); }, false},
        {"source bytes", [](App& a) { a.settings.source_languages[1] = "zh-hans"; }, false},
        // The callers compare these two themselves.
        {"segmentation", [](App& a) { a.settings.text_segmentation = Text_Segmentation::Whole_Text; }, true},
        {"region generation", [](App& a) { a.request_serial += 1; }, true},
    };
    for (const Case& c : cases) {
        // A fresh App for each case keeps the changes from adding up, and the snapshot has to be
        // taken before the change.
        App app = settings_app();
        Scan_Settings snapshot = snapshot_scan_settings(&app);
        c.change(app);
        EXPECT_EQ(scan_settings_current(snapshot, &app), c.still_current) << c.name;
    }
    Scan_Settings snapshot;
    // A null App is never current, and a snapshot of one is an empty record.
    EXPECT_FALSE(scan_settings_current(snapshot, nullptr));
    EXPECT_TRUE(snapshot_scan_settings(nullptr).target_language.empty());
}

}  // namespace
