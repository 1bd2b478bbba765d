// The Azure voice settings view headless: its layout table, the preview sentences, the voice menus and their
// commits into the settings, and the catalog and preview requests through the real main speech controller
// over the Azure client against a loopback Azure Speech fake. The view is drawn on a software surface at 100 %
// and 150 %, and the two pictures are written for a person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../toolkit/toolkit_fixture.h"
#include "app/app.h"
#include "app/speech_controller.h"
#include "domain/language_table.h"
#include "azure_worker_stack.h"
#include "fake_azure_speech.h"
#include "providers/http_transport.h"
#include "storage/repository.h"
#include "temp_dir.h"
#include "ui/speech/voice_settings.h"
#include "ui/views.h"

namespace {

// Sets just the fields these tests depend on; the rest of the voice keeps its defaults.
Catalog_Voice voice(std::string name, std::string display, std::string locale, bool multilingual = false,
                    std::vector<std::string> secondary = {}) {
    Catalog_Voice v;
    v.short_name = std::move(name);
    v.display_name = std::move(display);
    v.locale = std::move(locale);
    v.multilingual = multilingual;
    v.secondary_locales = std::move(secondary);
    return v;
}

// A view with a catalog set by hand, no controller.
struct Voice_Menu_Fixture : ::testing::Test {
    Headless_UI h{900, 700, true};
    UI_View_State views{};
    App app{};
    Azure_Voice_Settings& state = views.voice_settings;

    void SetUp() override {
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        // Each voice is here for a rule. Two German locales must fall under one language, Andrew
        // is the one multilingual voice and brings French only as a secondary locale, and zh-HK
        // must be listed as "yue" and not "zh".
        state.catalog = {voice("en-US-AvaNeural", "Ava", "en-US"),
                         voice("de-AT-IngridNeural", "Ingrid", "de-AT"),
                         voice("de-DE-KatjaNeural", "Katja", "de-DE"),
                         voice("en-US-AndrewMultilingualNeural", "Andrew", "en-US", true, {"de-DE", "fr-FR"}),
                         voice("zh-HK-HiuGaaiNeural", "HiuGaai", "zh-HK")};
    }
    // The state was bound to the UI in SetUp, and both are members that die with the test, so the
    // tie is undone before either goes.
    void TearDown() override { release_view_state(&h.ui, &views); }

    std::vector<std::string> labels(Dropdown_Kind kind) { return azure_voice_menu_data(&h.ui, kind).labels; }
    // Finds a row by its text, so a test need not count the fixed rows at the top. The search text
    // filters the menu, so a row number holds only until the search changes. A label that is not
    // listed gives -1.
    int64_t row_of(Dropdown_Kind kind, std::string_view label) {
        const Azure_Voice_Menu& menu = azure_voice_menu_data(&h.ui, kind);
        for (size_t i = 0; i < menu.labels.size(); i++)
            if (menu.labels[i] == label) return int64_t(i);
        return -1;
    }
};

using Strings = std::vector<std::string>;

}  // namespace

TEST(Voice_Settings_Rules, LayoutFollowsItsTable) {
    Headless_UI h{1280, 900, true};
    Rect view{100, 50, 860, 0};
    Azure_Voice_Layout l = azure_voice_settings_layout(&h.ui, view);
    // The view has a margin of 16 on each side: 860 - 32 = 828, and every left edge is 100 + 16 =
    // 116.
    int32_t f = 860 - 32;
    int32_t pb = std::max(text_width_for_size(&h.ui, "Preview", Font_Size::Small) + 48, 120);
    // The voice box gets what the button and a gap of 12 leave over. With a button of 120 that is
    // 696, so the button starts at 824 and ends at 944, exactly at the right margin.
    int32_t t = f - pb - 12;
    int32_t h1 = text_height_for_size(&h.ui, azure_voice_first_note, Font_Size::Small, f);
    int32_t h2 = text_height_for_size(&h.ui, azure_voice_preview_label, Font_Size::Small, f);
    int32_t h3 = text_height_for_size(&h.ui, azure_voice_last_note, Font_Size::Small, f);
    // The first note wraps with the width and pushes down everything below it, but counts as at
    // least 18 high. A note 18 high puts the preview label at 346, one 40 high at 368.
    int32_t m = 50 + 278 + (h1 >= 19 ? h1 : 18);
    struct Row { const char* name; Rect got; Rect want; };
    const Row rows[] = {
        {"default voice", l.default_voice, {116, 114, t, 40}},
        {"default preview", l.default_preview, {116 + t + 12, 114, pb, 40}},
        {"language", l.language, {116, 190, f, 40}},
        {"override voice", l.override_voice, {116, 266, t, 40}},
        {"override preview", l.override_preview, {116 + t + 12, 266, pb, 40}},
        {"first note", l.first_note, {116, 316, f, h1}},
        {"preview label", l.preview_label, {116, m, f, h2}},
        {"preview text", l.preview_text, {116, m + h2 + 8, f, 96}},
        {"last note", l.last_note, {116, m + h2 + 164, f, h3}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.got.x, row.want.x) << row.name;
        EXPECT_EQ(row.got.y, row.want.y) << row.name;
        EXPECT_EQ(row.got.width, row.want.width) << row.name;
        EXPECT_EQ(row.got.height, row.want.height) << row.name;
    }
    // The text box starts 8 below the label and is 96 high, so it ends at 104. The button follows
    // after a gap of 12, ends at 152, and the last note starts 12 below that.
    EXPECT_EQ(l.stop.y, m + h2 + 116);
    EXPECT_EQ(l.stop.height, 36);
    EXPECT_GE(l.stop.width, 160);
    // Content height is counted from the top of the view, hence the - 50. The last note starts 164
    // below the label's end, and 16 of margin under it make 180.
    EXPECT_EQ(l.content_height, (m + h2 - 50) + h3 + 180);
    EXPECT_EQ(l.message_y, 54);
    // Each label sits 24 above its box: 114, 190 and 266 give 90, 166 and 242.
    EXPECT_EQ(l.label_y[0], 90);
    EXPECT_EQ(l.label_y[1], 166);
    EXPECT_EQ(l.label_y[2], 242);
    // A box narrower than the Preview button keeps every width positive.
    Azure_Voice_Layout narrow = azure_voice_settings_layout(&h.ui, Rect{0, 0, 40, 0});
    // 40 less the two margins leaves 8. Taking a button of at least 120 and the gap from that
    // would go far below zero, so the voice box stops at 1.
    EXPECT_EQ(narrow.language.width, 8);
    EXPECT_EQ(narrow.default_voice.width, 1);
    EXPECT_GE(narrow.stop.width, 1);
}

TEST(Voice_Settings_Rules, SeventeenPreviewSentencesByExactKey) {
    const char* keys[] = {"en", "fr", "de", "es", "it", "ja", "ko", "zh", "pt", "ru", "ar", "hi", "vi", "nl", "sv",
                          "pl", "tr"};
    std::vector<std::string_view> seen;
    for (const char* key : keys) {
        std::string_view sentence = azure_preview_sentence(key);
        EXPECT_FALSE(sentence.empty()) << key;
        // Compares with the sentences already seen, so two languages sharing one text by mistake
        // would fail here.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), sentence), 0) << key;
        seen.push_back(sentence);
    }
    EXPECT_EQ(azure_preview_sentence("en"), "Hello! This is a preview of the selected Azure voice.");
    EXPECT_EQ(azure_preview_sentence("zh"), "你好，这是所选 Azure 语音的试听。");
    // Keys are compared as they are, with no change of case and no cutting of the region, so a
    // caller has to pass the plain language key. Anything else gives an empty sentence.
    for (const char* other : {"EN", "en-US", "yue", "", "xx"}) EXPECT_TRUE(azure_preview_sentence(other).empty()) << other;
}

TEST_F(Voice_Menu_Fixture, DefaultVoiceMenuListsMultilingualVoicesAndFiltersInAnyCase) {
    EXPECT_EQ(labels(Dropdown_Kind::Azure_Voice_Default),
              (Strings{"Auto (voice for text language)", "Andrew (en-US)"}));
    EXPECT_EQ(azure_voice_menu_data(&h.ui, Dropdown_Kind::Azure_Voice_Default).selected, 0);  // Auto
    // The search is in capitals and the name is not. The "Auto" row is no match for it, and stays
    // in the menu all the same.
    state.default_search = "ANDR";
    EXPECT_EQ(labels(Dropdown_Kind::Azure_Voice_Default),
              (Strings{"Auto (voice for text language)", "Andrew (en-US)"}));
    state.default_search = "katja";  // not multilingual: never a default
    EXPECT_EQ(labels(Dropdown_Kind::Azure_Voice_Default), (Strings{"Auto (voice for text language)"}));
    // Rows are counted in the filtered menu, and under "katja" there would be no row 1 to pick.
    state.default_search.clear();
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Default, 1);
    EXPECT_EQ(app.settings.azure_voice_id, "en-US-AndrewMultilingualNeural");
    EXPECT_EQ(azure_voice_menu_data(&h.ui, Dropdown_Kind::Azure_Voice_Default).selected, 1);
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Default, 7);  // outside the menu: ignored
    EXPECT_EQ(app.settings.azure_voice_id, "en-US-AndrewMultilingualNeural");
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Default, 0);
    // "Auto" is stored as an empty voice id, not as a special name.
    EXPECT_EQ(app.settings.azure_voice_id, "");
}

TEST_F(Voice_Menu_Fixture, LanguagesComeFromTheCatalogAndTheOverridesSorted) {
    // The catalog has no Japanese voice, so this override is the only source of "ja".
    app.settings.azure_voice_overrides.push_back({"ja", "ja-JP-NanamiNeural"});
    // German and English come from the voices' own locales, French from Andrew's secondary ones,
    // and "yue" from zh-HK.
    EXPECT_EQ(azure_catalog_languages(&h.ui), (Strings{"de", "en", "fr", "ja", "yue"}));
    Strings menu = labels(Dropdown_Kind::Azure_Voice_Language);
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0], target_language_label("de"));
    EXPECT_EQ(menu[4], target_language_label("yue"));
    EXPECT_EQ(azure_language_label("xq"), "xq");  // not in the language table: the key itself
    state.catalog.push_back(voice("zh-CN-XiaoxiaoNeural", "Xiaoxiao", "zh-CN"));
    // The languages are kept in a list beside the catalog. Since the catalog was changed by hand,
    // the list is emptied so that it is built again with "zh" in it.
    state.catalog_languages.clear();
    EXPECT_EQ(azure_language_label("zh"), "Chinese (Mandarin)  (zh)");
    // The search looks at the label, as the key "zh" contains nothing of this word.
    state.language_search = "mandarin";
    EXPECT_EQ(labels(Dropdown_Kind::Azure_Voice_Language), (Strings{"Chinese (Mandarin)  (zh)"}));
    state.language_search.clear();
    // Choosing a language stores no voice: it sets the language being previewed and fills in that
    // language's sentence.
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Language,
                             row_of(Dropdown_Kind::Azure_Voice_Language, "Chinese (Mandarin)  (zh)"));
    EXPECT_EQ(state.preview_language, "zh");
    EXPECT_EQ(state.preview_text, azure_preview_sentence("zh"));
    // A language without a built-in sentence empties the preview text.
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Language, 
                             row_of(Dropdown_Kind::Azure_Voice_Language, azure_language_label("yue")));
    EXPECT_EQ(state.preview_language, "yue");
    EXPECT_EQ(state.preview_text, "");
}

TEST_F(Voice_Menu_Fixture, OverrideRowsStoreRemoveOrLeaveTheLanguageToTheDefault) {
    set_azure_preview_language(&h.ui, "de");
    // The two fixed rows come first, then the voices whose own locale is German of either region,
    // then Andrew, who has de-DE as a secondary locale. Ava and HiuGaai speak no German and are
    // left out.
    EXPECT_EQ(labels(Dropdown_Kind::Azure_Voice_Override),
              (Strings{"Use default voice", "Auto (native voice)", "Ingrid (de-AT)", "Katja (de-DE)", "Andrew (en-US)"}));
    EXPECT_EQ(azure_voice_menu_data(&h.ui, Dropdown_Kind::Azure_Voice_Override).selected, 0);
    // An override for another language is in place first, so the steps below can show that it is
    // never touched. It also puts the German one at index 1.
    app.settings.azure_voice_overrides.push_back({"fr", "fr-FR-DeniseNeural"});

    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Override, row_of(Dropdown_Kind::Azure_Voice_Override, "Katja (de-DE)"));
    ASSERT_EQ(app.settings.azure_voice_overrides.size(), 2u);
    EXPECT_EQ(app.settings.azure_voice_overrides[1].language, "de");
    EXPECT_EQ(app.settings.azure_voice_overrides[1].voice_id, "de-DE-KatjaNeural");
    // The selected row is found from the stored voice id: Katja is row 3 after the two fixed rows
    // and Ingrid.
    EXPECT_EQ(azure_voice_menu_data(&h.ui, Dropdown_Kind::Azure_Voice_Override).selected, 3);

    // "Auto (native voice)" keeps an override with an empty voice; the old one is replaced, not added.
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Override, 1);
    ASSERT_EQ(app.settings.azure_voice_overrides.size(), 2u);
    EXPECT_EQ(app.settings.azure_voice_overrides[1].language, "de");
    EXPECT_EQ(app.settings.azure_voice_overrides[1].voice_id, "");
    bool from_override = false;
    // The override is stored under "de" and is found for "de-AT" too. An empty answer could also
    // mean that there is no override, so the flag tells the two apart.
    EXPECT_EQ(azure_voice_for_language(app.settings, "de-AT", &from_override), "");
    EXPECT_TRUE(from_override);

    // "Use default voice" removes it; the other language's override stays.
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Override, 0);
    ASSERT_EQ(app.settings.azure_voice_overrides.size(), 1u);
    EXPECT_EQ(app.settings.azure_voice_overrides[0].language, "fr");

    // Nothing changes while a scan or translation runs.
    views.scan_busy = true;
    set_azure_override_voice(&h.ui, Dropdown_Kind::Azure_Voice_Override, row_of(Dropdown_Kind::Azure_Voice_Override, "Katja (de-DE)"));
    // One override means that the French one is still alone and Katja was not stored.
    EXPECT_EQ(app.settings.azure_voice_overrides.size(), 1u);
}

TEST_F(Voice_Menu_Fixture, StaleOrStoppedAnswersAreDropped) {
    // The answers below are for Azure voices, so Azure is made the speech service in use.
    app.settings.provider_mode = Provider_Mode::Own_Azure;
    app.settings.primary_speech_provider = Speech_Service_Provider::Azure;
    state.pending_catalog_id = 4;
    Speech_Event other;
    other.kind = Speech_Request_Kind::Voice_Catalog;
    other.id = 3;
    // False leaves the event to someone else; the view's own pending request is unaffected.
    EXPECT_FALSE(poll_azure_voice_event(&h.ui, &other));  // not the pending id
    Speech_Event catalog;
    catalog.kind = Speech_Request_Kind::Voice_Catalog;
    catalog.id = 4;
    catalog.voice_catalog = {voice("de-DE-KatjaNeural", "Katja", "de-DE")};
    state.request_generation = 9;  // the view asked under other Azure settings than the client's now (0)
    state.catalog_requested = true;
    // True means the event was the view's and is used up, even though its content is thrown away.
    // Clearing the request mark lets a later frame ask again under the new settings.
    EXPECT_TRUE(poll_azure_voice_event(&h.ui, &catalog));
    EXPECT_EQ(state.pending_catalog_id, 0u);
    EXPECT_FALSE(state.catalog_requested);
    EXPECT_EQ(state.catalog.size(), 5u);  // the old one stays until the frame drops it

    // Now the generation agrees with the client's, so the same kind of answer is taken and
    // replaces all five voices with its one.
    state.request_generation = 0;
    state.pending_catalog_id = 5;
    catalog.id = 5;
    EXPECT_TRUE(poll_azure_voice_event(&h.ui, &catalog));
    EXPECT_EQ(state.message, "1 compatible Azure voices loaded");
    EXPECT_EQ(state.catalog.size(), 1u);
    EXPECT_EQ(state.preview_language, "en");
    EXPECT_EQ(state.catalog_languages, (Strings{"de"}));

    // A preview the user stopped plays nothing, and its message stays.
    state.pending_preview_id = 6;
    state.stop_requested = true;
    state.message = "Preview stopped";
    Speech_Event preview;
    preview.kind = Speech_Request_Kind::Voice_Preview;
    preview.id = 6;
    // The audio is playable, so the stop request is the only thing that keeps it silent.
    preview.wav = fake_speech_wav();
    EXPECT_TRUE(poll_azure_voice_event(&h.ui, &preview));
    EXPECT_EQ(state.message, "Preview stopped");
    EXPECT_FALSE(views.speech.owners.voice_preview_playing);
    EXPECT_EQ(state.pending_preview_id, 0u);
}

// ---- Through the main speech controller ---------------------------------------------------------------------

namespace {

// Runs the view with a real controller, client and worker against the local fake. Nothing is
// started until a test calls start(), which lets each test choose its scale.
struct Voice_View_Fixture : ::testing::Test, Azure_Worker_Stack {
    int32_t percent = 100;
    std::unique_ptr<Headless_UI> h;
    UI_View_State views{};
    App app{};
    Speech_Controller speech;
    Azure_Voice_Settings& state = views.voice_settings;
    uint64_t clock = 1000;
    // The now_ms callback captures nothing, so it reaches the test's clock through this static
    // pointer. It serves one fixture at a time, the one that was started last.
    static inline uint64_t* clock_now = nullptr;
    bool audio = false;

    void start(int32_t scale_percent = 100) {
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
        audio = true;
        percent = scale_percent;
        // The window grows with the scale, so its logical size stays 1280 by 900: at 150 % it is
        // 1920 by 1350 pixels.
        h = std::make_unique<Headless_UI>(1280 * scale_percent / 100, 900 * scale_percent / 100, true, scale_percent);
        // Previews speak through the product speech worker (timed synthesis); voices come from the fake.
        ASSERT_NO_FATAL_FAILURE(start_stack(&app, QUENLITH_SPEECH_WORKER_PATH, "voice-key", 20000));
        app.settings.provider_mode = Provider_Mode::Own_Azure;
        app.settings.primary_speech_provider = Speech_Service_Provider::Azure;
        app.document = text_document("Der Hund bellt laut.", 3, Text_Segmentation::Sentence);
        // The language is set by hand, as no scan runs here to detect it. The view opens on German
        // because of it.
        app.document.detected_language = "de";
        bind_view_state(&h->ui, &views);
        h->ui.app = &app;
        ASSERT_TRUE(speech_controller_init(&speech, &app));
        views.reader.speech = &speech;
        views.speech.controller = &speech;
        // The client comes from start_stack, so this has to stay after that call.
        state.azure = client;
        clock_now = &clock;
        state.now_ms = [] { return *clock_now; };
    }
    void TearDown() override {
        // Without a UI, start() did not get as far as the parts released below.
        if (!h) return;
        close_azure_voice_inputs(&h->ui);
        // The controller goes while the app, the view state and the stack it works with still
        // exist; the stack is stopped after all of its users.
        speech_controller_destroy(&speech);
        release_view_state(&h->ui, &views);
        app_destroy(&app);
        stop_stack();
        if (audio) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    // One frame: the speech poll (which routes the view's answers), then the view drawn over a cleared window.
    void frame() {
        // Polling comes before drawing, so an answer that has arrived shows in this same frame.
        poll_speech_controller(&h->ui);
        h->clear(ui_colour(&h->ui, 0));
        draw_azure_voice_settings(&h->ui);
        h->end_frame();
    }
    void frames_until(const std::function<bool()>& done) {
        // Answers come from a worker in real time, so the limit uses the real clock, not the
        // test's own, which stands still while frames run. A condition that already holds draws no
        // frame at all.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            frame();
            if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(done()) << state.message;
    }
    // The surface as a PNG beside the test's other output, for a person to look at.
    void save_picture(const std::string& name) {
        // The renderer may still hold queued drawing, which has to reach the surface before its
        // pixels are read.
        SDL_FlushRenderer(h->ui.renderer);
        SDL_Surface* s = h->surface;
        // The matrix looks at the surface's own memory without copying. The pitch is passed
        // because a row may be longer than its pixels.
        cv::Mat rgba(s->h, s->w, CV_8UC4, s->pixels, size_t(s->pitch));
        cv::Mat bgr;
        // imwrite takes its channels in the order blue, green, red; without the swap red and blue
        // would trade places. The alpha channel is dropped as well.
        cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
        // With the variable unset the picture goes into the test's temporary folder.
        const char* folder = std::getenv("QUENLITH_SCREENSHOT_DIR");
        std::string path = std::string(folder ? folder : dir.path().c_str()) + "/" + name;
        EXPECT_TRUE(cv::imwrite(path, bgr)) << path;
    }
};

}  // namespace

TEST_F(Voice_View_Fixture, OpeningLoadsTheCatalogOnceAndPicksTheTextLanguage) {
    ASSERT_NO_FATAL_FAILURE(start());
    open_azure_voice_settings(&h->ui);
    EXPECT_TRUE(h->ui.modal.dialog_open);
    EXPECT_EQ(state.preview_language, "de");
    EXPECT_EQ(state.preview_text, azure_preview_sentence("de"));
    frame();
    EXPECT_EQ(state.message, "Loading Azure voices…");
    EXPECT_NE(state.pending_catalog_id, 0u);
    frames_until([&] { return state.pending_catalog_id == 0; });
    EXPECT_EQ(state.message, "4 compatible Azure voices loaded");
    // Counted at the fake service, so it shows real requests and not just the view's own marks.
    EXPECT_EQ(fake.list_requests.load(), 1);
    EXPECT_EQ(azure_catalog_languages(&h->ui), (Strings{"de", "en", "fr"}));
    // The catalog is in place and the settings are the same, so more frames must not send
    // anything.
    for (int i = 0; i < 5; i++) frame();
    EXPECT_EQ(fake.list_requests.load(), 1);  // asked once per settings

    // A day later it is asked for again (the fetch may come from the client's own day-long cache).
    clock += 86400000;
    // 86,400,000 ms is 24 x 60 x 60 x 1000, one full day, and the view reads it from the test's
    // clock. A single frame is enough to notice.
    frame();
    EXPECT_NE(state.pending_catalog_id, 0u);
    frames_until([&] { return state.pending_catalog_id == 0; });
    EXPECT_EQ(state.message, "4 compatible Azure voices loaded");
}

// The dialog opens on the language of the text on the page: the History draft's in the History editor, none on
// the list pages (the preview language stays as it was).
TEST_F(Voice_View_Fixture, OpeningInTheHistoryEditorPicksTheDraftsLanguage) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The page on screen decides: app.document is still the German text, and the draft's French
    // has to win over it.
    views.history_editor.id = 4;
    views.history_editor.source_language = "fr";
    h->ui.page = UI_Page::History;
    open_azure_voice_settings(&h->ui);
    EXPECT_EQ(state.preview_language, "fr");
    close_azure_voice_inputs(&h->ui);
    // The dialog is closed by hand, without a frame, so that the next call is a true second
    // opening.
    state.open = false;
    h->ui.modal.dialog_open = false;
    h->ui.page = UI_Page::Vocabulary;
    open_azure_voice_settings(&h->ui);
    // On this page neither the draft nor the German document counts, so French is left from the
    // opening before.
    EXPECT_EQ(state.preview_language, "fr");
    views.history_editor = History_Editor{};
}

TEST_F(Voice_View_Fixture, NewAzureKeyDropsTheCatalogAndAsksAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    open_azure_voice_settings(&h->ui);
    frames_until([&] { return state.catalog.size() == 4; });
    ASSERT_TRUE(azure_client_set_credentials(client, "", "", "other-key", "westus"));
    frame();  // dropped at once, and asked for under the new key
    // Either state is right after one frame, since the old voices may be gone already or the new
    // request on its way.
    EXPECT_TRUE(state.catalog.empty() || state.pending_catalog_id != 0);
    // Four voices alone could still be the old catalog, so the wait also asks that no request is
    // pending.
    frames_until([&] { return state.catalog.size() == 4 && state.pending_catalog_id == 0; });
    // The second key causes a request of its own; the list fetched under the first one does not
    // serve it.
    EXPECT_EQ(fake.list_requests.load(), 2);
    EXPECT_EQ(state.catalog_generation, azure_settings_generation(client));
}

TEST_F(Voice_View_Fixture, CatalogAnsweredAfterTheKeyChangedIsDroppedAndAskedForAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    open_azure_voice_settings(&h->ui);
    frame();
    ASSERT_NE(state.pending_catalog_id, 0u);
    // The key changes before the answer is taken.
    Speech_Event event;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The controller is polled directly here, not through frame(), which would hand the answer to
    // the view at once. The test has to hold it back until the key has changed.
    while (!speech_controller_poll(&speech, &event) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(event.kind, Speech_Request_Kind::Voice_Catalog);
    ASSERT_TRUE(azure_client_set_credentials(client, "", "", "other-key", "westus"));
    EXPECT_TRUE(poll_azure_voice_event(&h->ui, &event));
    // Whoever polls an event frees it, and here that is the test itself.
    free_speech_event(&event);
    EXPECT_TRUE(state.catalog.empty());
    // With the mark cleared, the next frames ask again by themselves, which the wait below relies
    // on.
    EXPECT_FALSE(state.catalog_requested);
    frames_until([&] { return state.catalog.size() == 4; });
}

TEST_F(Voice_View_Fixture, PageSwitchClosesTheViewAndStopsItsPreview) {
    ASSERT_NO_FATAL_FAILURE(start());
    open_azure_voice_settings(&h->ui);
    frames_until([&] { return state.catalog.size() == 4; });
    preview_azure_voice_request(&h->ui, "de-DE-KatjaNeural", "de", false);
    ASSERT_NE(state.pending_preview_id, 0u) << state.message;
    EXPECT_EQ(state.message, "Generating voice preview…");
    // The id is noted now, since the view clears its own copy once the answer has been taken.
    uint64_t preview = state.pending_preview_id;
    h->ui.page = UI_Page::Vocabulary;
    // The view looks at the page when it runs its frame, so the change takes effect here and not
    // at the assignment.
    frame();
    EXPECT_FALSE(state.open);
    EXPECT_FALSE(h->ui.modal.dialog_open);
    EXPECT_TRUE(state.stop_requested);
    // The stop reaches the controller too, under the id of this very request; it is not just
    // hidden in the view.
    EXPECT_EQ(speech.cancelled_id.load(), preview);
    EXPECT_EQ(state.message, "Preview stopped");
    // Waits until the cancelled work is over, so that a late answer has had its chance to start
    // the audio or change the message.
    frames_until([&] { return !speech.busy; });
    EXPECT_EQ(state.message, "Preview stopped");
    EXPECT_FALSE(views.speech.owners.voice_preview_playing);
}

TEST_F(Voice_View_Fixture, PreviewPlaysOnTheSharedPlaybackUntilStoppedOrReplaced) {
    ASSERT_NO_FATAL_FAILURE(start());
    open_azure_voice_settings(&h->ui);
    frames_until([&] { return state.catalog.size() == 4; });
    // The override voice for German: Katja, spoken by the product speech worker.
    set_azure_override_voice(&h->ui, Dropdown_Kind::Azure_Voice_Override, 3);
    ASSERT_EQ(app.settings.azure_voice_overrides.size(), 1u);
    preview_azure_voice_request(&h->ui, "de-DE-KatjaNeural", "de", false);
    EXPECT_EQ(state.message, "Generating voice preview…");
    frames_until([&] { return state.pending_preview_id == 0; });
    EXPECT_EQ(state.message, "Previewing KatjaNeural (de-DE)");
    // The marker says that the shared playback belongs to the preview. It is checked beside the
    // playback itself, because the two can part, as the end of this test shows.
    EXPECT_TRUE(views.speech.owners.voice_preview_playing);
    EXPECT_TRUE(views.speech.playback.playing);
    stop_azure_voice_preview(&h->ui);
    EXPECT_EQ(state.message, "Preview stopped");
    EXPECT_FALSE(views.speech.owners.voice_preview_playing);
    EXPECT_FALSE(views.speech.playback.playing);

    // Another playback taking the channel clears the preview's marker.
    preview_azure_voice_request(&h->ui, "", "de", false);
    frames_until([&] { return state.pending_preview_id == 0; });
    // The marker has to be set first, or finding it cleared below would prove nothing.
    ASSERT_TRUE(views.speech.owners.voice_preview_playing) << state.message;
    // This call bypasses the voice view, so the marker has to be cleared on the way through the
    // shared playback.
    ASSERT_TRUE(play_wav_bytes(&h->ui, fake_speech_wav(), "", "", Speech_Selection{}, Speech_Highlight_Binding{}, 0));
    EXPECT_FALSE(views.speech.owners.voice_preview_playing);
}

TEST_F(Voice_View_Fixture, PreviewOfAnOverTextIsRefusedWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(start());
    open_azure_voice_settings(&h->ui);
    frames_until([&] { return state.catalog.size() == 4; });
    // One more than the limit of 240. The letters are plain ASCII, so counting bytes or characters
    // gives the same result.
    state.preview_text = std::string(241, 'a');
    preview_azure_voice_request(&h->ui, "", "de", false);
    // The text is refused before a request is made, so there is no answer to wait for.
    EXPECT_EQ(state.pending_preview_id, 0u);
    EXPECT_EQ(state.message, "Enter up to 240 characters in the selected language");
    app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    frame();
    EXPECT_FALSE(state.open);  // only on Azure speech
}

TEST_F(Voice_View_Fixture, PictureAt100Percent) {
    ASSERT_NO_FATAL_FAILURE(start(100));
    // A stored default voice gives the picture a chosen name in place of "Auto".
    app.settings.azure_voice_id = "en-US-AndrewMultilingualNeural";
    open_azure_voice_settings(&h->ui);
    frames_until([&] { return state.catalog.size() == 4; });
    frame();
    EXPECT_GT(state.box.width, 800);
    // Looks for the text colour near the top left corner of the box, so an empty picture does not
    // pass.
    EXPECT_TRUE(h->any_ink(state.box.x + 20, state.box.y + 10, 200, 30, ui_colour(&h->ui, 4)));
    save_picture("voice-settings-100.png");
}

TEST_F(Voice_View_Fixture, PictureAt150Percent) {
    ASSERT_NO_FATAL_FAILURE(start(150));
    open_azure_voice_settings(&h->ui);
    frames_until([&] { return state.catalog.size() == 4; });
    frame();
    // The box keeps its logical size; the window is 1.5 times larger in pixels.
    EXPECT_EQ(state.box.width, 860);
    // There is no comparison with a stored picture: the test fails only if the file can't be
    // written.
    save_picture("voice-settings-150.png");
}

namespace {

TEST(ElevenLabs_Voice_Control, ShowsTheConfiguredVoiceOrVoiceUnavailable) {
    std::vector<Speech_Voice> voices;
    ASSERT_TRUE(elevenlabs_curated_voices("en", &voices).ok());
    ASSERT_GE(voices.size(), 2u);
    // The id is copied out before the list is freed. It is taken from the second voice, so that a
    // menu which always picks its first row would fail.
    std::string second = voices[1].id;
    free_voices(&voices);
    App app;
    app.settings.provider_mode = Provider_Mode::Own_Azure;
    app.settings.primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    auto ui = std::make_unique<UI_State>();
    ui->app = &app;
    // A row of 0 or more must be selected exactly. -2 accepts any real row, as the place of the
    // default voice is not fixed here, and -1 stands for no selection.
    struct Case { std::string id; int64_t row; const char* why; };
    const Case cases[] = {
        {second, 1, "a curated voice: its row and label"},
        {"", -2, "none configured: the built-in default voice"},
        {"gone-voice-id", -1, "a voice not in the list"},
    };
    for (const Case& c : cases) {
        app.settings.elevenlabs_voice_id = c.id;
        // The menu is built again for each case, as it takes the configured voice from the
        // settings at that moment.
        Speech_Voice_Menu menu = speech_voice_menu(ui.get(), Rect{0, 0, 128, 40});
        std::string_view label = speech_voice_menu_label(menu);
        if (c.row >= 0) {
            EXPECT_EQ(menu.spec.selected, c.row) << c.why;
            EXPECT_EQ(label, menu.labels[size_t(c.row)]) << c.why;
        } else if (c.row == -2) {
            EXPECT_GE(menu.spec.selected, 0) << c.why;
            EXPECT_NE(label, "Voice unavailable") << c.why;
        } else {
            // An unknown id is shown as unavailable; it does not fall back to the default voice as
            // an empty id does.
            EXPECT_EQ(menu.spec.selected, -1) << c.why;
            EXPECT_EQ(label, "Voice unavailable") << c.why;
        }
    }
    app_destroy(&app);
}

}  // namespace
