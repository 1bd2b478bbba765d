// Language drop-downs: search ranks over the 26 target languages, menu rows, committing a row, and the change of
// the Reader's target language.
#include <gtest/gtest.h>

#include "app/app.h"
#include "../toolkit/toolkit_fixture.h"
#include "ui/reader/language_picker.h"
#include "ui/reader/reader_translate.h"
#include "ui/views.h"

namespace {

// Checks how a typed query ranks and filters the target languages, and what choosing a row of the
// result does to the App. A query is normalized, ranked against each language and turned into a
// sorted list of table indices; the menu labels and the commit both work from that list, so a row
// number has a meaning only together with the query that produced it. A committed Reader target
// drops translations and repeat guards, while a committed Settings source language drops just the
// guards. Both are refused while a scan is busy. The last test compares pixels to learn which
// label a field has drawn.
std::vector<std::string> codes_of(const std::vector<int64_t>& indices) {
    std::vector<std::string> codes;
    for (int64_t index : indices) codes.emplace_back(language_row(index)->code);
    return codes;
}

// The rank takes the query in two forms, as separate words and run together, so that "zh hans" and
// "ZHHANS" both find zh-Hans. The code must be spelled as in the table, because the row is
// dereferenced.
int32_t rank_of(std::string_view code, std::string_view query) {
    const Language_Row* row = language_row(language_table_exact_index(code));
    return target_language_rank(*row, target_language_search_normalize(query), target_language_search_compact(query));
}

}  // namespace

TEST(Language_Search, NormalizeKeepsWordsOfLettersAndDigits) {
    struct Case { std::string_view query, normalized; };
    // Letters become lower case, and each run of other characters becomes one space, with none
    // left at the ends: "a--b__c" gives "a b c" and "!!" gives an empty string. A letter beyond
    // ASCII, as in "français", stays part of its word.
    const Case cases[] = {
        {"  United-Kingdom! ", "united kingdom"},
        {"zh-Hans", "zh hans"},
        {"!!", ""},
        {"Français", "français"},
        {"a--b__c", "a b c"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(target_language_search_normalize(c.query), c.normalized) << c.query;
}

TEST(Language_Search, RanksOfTheNamedQueries) {
    struct Case { std::string_view query, code; int32_t rank; };
    // A lower rank is a better match and -1 is no match. For English, "en" is the code itself and
    // gives 0, "kingdom" is a whole word of a name and gives 1, and "ngdom" lies inside that word
    // and gives 2. "en" also gives 2 for French, which contains it, and -1 for Polish. "!!"
    // normalizes to nothing and gives 2, so it filters nobody out.
    const Case cases[] = {
        {"en", "en", 0},         {"uk", "uk", 0},         {"uk", "en", 1},
        {"ZHHANS", "zh-Hans", 0}, {"zh hans", "zh-Hans", 0}, {"zh-Hans", "zh-Hans", 0},
        {"kingdom", "en", 1},    {"ngdom", "en", 2},      {"!!", "en", 2},
        {"!!", "vi", 2},         {"en", "fr", 2},         {"en", "pl", -1},
        {"kingdom", "de", -1},   {"ans", "zh-Hans", 2},   {"south korea", "ko", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(rank_of(c.code, c.query), c.rank) << c.query << " / " << c.code;
}

TEST(Language_Search, FilteredListsByRankThenTableOrder) {
    struct Case { std::string_view query; std::vector<std::string> codes; };
    // For "en" English comes first with rank 0, and the weaker matches follow in table order. For
    // "uk" Ukrainian has rank 0 and English rank 1, so both are listed, in that order.
    const Case cases[] = {
        {"en", {"en", "da", "fr", "sk", "sv", "vi"}},
        {"uk", {"uk", "en"}},
        {"ZHHANS", {"zh-Hans"}},
        {"kingdom", {"en"}},
        {"ngdom", {"en"}},
        {"xyzzy", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(codes_of(filtered_target_languages(c.query)), c.codes) << c.query;
}

TEST(Language_Search, EmptyOrPunctuationListsAllTargetsInTableOrder) {
    for (std::string_view query : {"", "!!", " - "}) {
        std::vector<int64_t> all = filtered_target_languages(query);
        // An ASSERT, because a list of the wrong length would make the checks below meaningless.
        ASSERT_EQ(static_cast<int64_t>(all.size()), target_language_count) << query;
        // Strictly rising indices prove table order and also rule out duplicates. With the right
        // count, and each code a target, the list must then hold every target once.
        for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1], all[i]);
        for (int64_t index : all) EXPECT_TRUE(is_target_language_code(language_row(index)->code));
    }
}

TEST(Language_Menu, RowsLabelsSelectionAndSummary) {
    // The rows follow the rank order, so "uk" puts Ukrainian in row 0 and English in row 1. The
    // selection is a row of this menu, here 1, and not an index into the language table.
    Language_Dropdown_Menu menu =
        language_dropdown_menu(Dropdown_Kind::Reader_Target_Language, Rect{10, 20, 300, 40}, "uk", "en");
    ASSERT_EQ(menu.labels.size(), 2u);
    EXPECT_EQ(menu.labels[0], "Ukrainian  (uk)");
    EXPECT_EQ(menu.labels[1], "English  (en)");
    EXPECT_EQ(menu.selected, 1);
    EXPECT_EQ(menu.summary, "2 of 26 languages");
    Dropdown_Spec spec = menu.spec();
    EXPECT_EQ(spec.count, 2);
    EXPECT_EQ(spec.kind, Dropdown_Kind::Reader_Target_Language);
    EXPECT_EQ(spec.empty_text, "No matching language");

    // The current code is compared byte for byte: "EN" selects nothing, an unknown code neither.
    EXPECT_EQ(language_dropdown_menu(Dropdown_Kind::Settings_Source_Language, {}, "", "EN").selected, -1);
    // The current language has no row when the query filters it out; the summary still counts
    // against all 26.
    Language_Dropdown_Menu none = language_dropdown_menu(Dropdown_Kind::Reader_Target_Language, {}, "qqq", "en");
    EXPECT_TRUE(none.labels.empty());
    EXPECT_EQ(none.summary, "0 of 26 languages");
}

// ---- Committing and the target change ---------------------------------------------------------------

namespace {

// A Reader that has already translated its text: units with translations, a cache namespace, an
// armed repeat guard and a second mode with a parked result. Whatever a language change should
// clear is filled here, so that the clearing can be seen.
struct Picker_Fixture {
    Headless_UI h{400, 300, false};
    UI_View_State views{};
    App app{};
    // Idle as it stands; a test sets running and busy to act out a scan in progress.
    Scan_Controller scan{};

    Picker_Fixture() {
        bind_view_state(&h.ui, &views);
        h.ui.app = &app;
        views.reader.scan = &scan;
        app.settings.target_language = "en";
        app.document = text_document("Hallo Welt. Noch ein Satz.", 4, Text_Segmentation::Sentence);
        app.document_generation = 4;
        for (Translation_Unit& unit : app.document.units) unit.translation = "translated";
        app.document.translation_cache_namespace = "azure";
        // A result parked in another reader mode is in the old target language too, so a target
        // change must clear it as well.
        app.reader_modes[1].result.document = text_document("parked", 3, Text_Segmentation::Newline);
        views.reader.reader_text = "Hallo Welt. Noch ein Satz.";
        // The same text as reader_text, since the guard is about sending the same text twice.
        views.reader.repeat_guard_text = "Hallo Welt. Noch ein Satz.";
    }
    ~Picker_Fixture() {
        release_view_state(&h.ui, &views);
        app_destroy(&app);
    }
    // Puts the drop-down into its open state without drawing it. The count must fit the search,
    // because a commit checks its row against it.
    void open(Dropdown_Kind kind, std::string_view search) {
        h.ui.dropdown.kind = kind;
        // The Settings list keeps its search text apart from the Reader's, and a commit filters
        // again with the text that belongs to its kind.
        std::string& text = kind == Dropdown_Kind::Settings_Source_Language ? views.reader.source_language_search
                                                                            : views.reader.target_language_search;
        text = search;
        h.ui.dropdown.count = static_cast<int64_t>(filtered_target_languages(search).size());
    }
};

}  // namespace

TEST(Language_Commit, ReaderTargetChangeDropsTranslationsAndSays) {
    Picker_Fixture f;
    int64_t generation = f.app.request_serial;
    // "germ" leaves German in row 0, the row committed next.
    f.open(Dropdown_Kind::Reader_Target_Language, "germ");
    commit_dropdown_selection(&f.h.ui, 0);
    EXPECT_EQ(f.app.settings.target_language, "de");
    EXPECT_EQ(f.app.request_serial, generation + 1);
    EXPECT_EQ(f.h.ui.dropdown.kind, Dropdown_Kind::None);
    for (const Translation_Unit& unit : f.app.document.units) EXPECT_TRUE(unit.translation.empty());
    // The namespace belongs to the dropped translations and goes with them.
    EXPECT_FALSE(f.app.document.translation_cache_namespace.has_value());
    EXPECT_TRUE(f.app.reader_modes[1].result.document.text.empty());
    EXPECT_TRUE(f.views.reader.repeat_guard_text.empty());
    // The change starts no translation by itself; the status is Idle and the message leaves the
    // next step to the user.
    EXPECT_EQ(f.app.status, App_Status::Idle);
    EXPECT_EQ(f.app.status_message, "Target: German (de). Choose Translate when ready");
    // The guard is gone, so the same text may be sent again.
    EXPECT_FALSE(reader_repeat_guard_holds(&f.h.ui));
}

TEST(Language_Commit, SameLanguageOrBusyScanChangesNothing) {
    {
        // A fixture for each block, so that a change made in one cannot hide a failure in the
        // next.
        Picker_Fixture f;
        // Row 0 is English, already the target, so the translations and the guard must both
        // survive.
        f.open(Dropdown_Kind::Reader_Target_Language, "english");
        commit_dropdown_selection(&f.h.ui, 0);
        EXPECT_EQ(f.app.settings.target_language, "en");
        EXPECT_EQ(f.app.document.units[0].translation, "translated");
        EXPECT_FALSE(f.views.reader.repeat_guard_text.empty());
    }
    {
        Picker_Fixture f;
        // The call below goes straight to the setter, so the refusal must come from there and not
        // from the drop-down.
        f.scan.running = f.scan.busy = true;
        set_reader_target_language(&f.h.ui, language_table_exact_index("de"));
        EXPECT_EQ(f.app.settings.target_language, "en");
        EXPECT_EQ(f.app.document.units[0].translation, "translated");
    }
    {
        // A language outside the target list is refused.
        Picker_Fixture f;
        // Afrikaans has a row in the language table but is not offered as a target; 138 is no row
        // of the table at all.
        set_reader_target_language(&f.h.ui, language_table_exact_index("af"));
        set_reader_target_language(&f.h.ui, 138);
        EXPECT_EQ(f.app.settings.target_language, "en");
    }
}

TEST(Language_Commit, StaleRowKeepsTheDropdownOpen) {
    Picker_Fixture f;
    f.open(Dropdown_Kind::Reader_Target_Language, "uk");
    // The drop-down's count is still the 2 of "uk", so row 1 passes that check. The list filtered
    // again with "ukr" no longer has a row 1, and the commit must then change nothing and leave
    // the list open.
    f.views.reader.target_language_search = "ukr";  // the search narrowed since the rows were drawn
    commit_dropdown_selection(&f.h.ui, 1);
    EXPECT_EQ(f.h.ui.dropdown.kind, Dropdown_Kind::Reader_Target_Language);
    EXPECT_EQ(f.app.settings.target_language, "en");
    commit_dropdown_selection(&f.h.ui, 5);  // past the open drop-down's row count
    EXPECT_EQ(f.app.settings.target_language, "en");
}

TEST(Language_Commit, SettingsSourceLanguageDisarmsEveryRepeatGuard) {
    Picker_Fixture f;
    f.app.settings.language_mode = Language_Mode::Manual;
    // A guard parked in another mode must go like the live one, since the same text sent with a
    // new source language is a new request.
    f.app.reader_modes[2].repeat_guard_text = "parked guard";
    f.open(Dropdown_Kind::Settings_Source_Language, "fr");
    commit_dropdown_selection(&f.h.ui, 0);
    EXPECT_EQ(f.app.settings.manual_source_language, "fr");
    EXPECT_TRUE(f.views.reader.repeat_guard_text.empty());
    EXPECT_TRUE(f.app.reader_modes[2].repeat_guard_text.empty());
    EXPECT_EQ(f.h.ui.dropdown.kind, Dropdown_Kind::None);
    // The translations stay: only the guard goes.
    EXPECT_EQ(f.app.document.units[0].translation, "translated");
}

TEST(Language_Commit, SettingsSourceLanguageOnlyInManualModeAndOnlyOfferedCodes) {
    // A row is taken when expected equals code; in the refused rows expected is the "de" that was
    // set beforehand.
    struct Case { Language_Mode mode; const char* code; bool scanning; const char* expected; const char* why; };
    const Case cases[] = {
        {Language_Mode::Manual, "fr", false, "fr", "taken"},
        {Language_Mode::Auto, "fr", false, "de", "Automatic: the list is not in use"},
        {Language_Mode::Manual, "fa", false, "de", "not one of the 26 offered codes"},
        {Language_Mode::Manual, "fr", true, "de", "a scan runs"},
    };
    for (const Case& c : cases) {
        Picker_Fixture f;
        f.app.settings.language_mode = c.mode;
        f.app.settings.manual_source_language = "de";
        f.scan.running = f.scan.busy = c.scanning;
        int64_t serial = f.app.request_serial;
        set_settings_source_language(&f.h.ui, language_table_exact_index(c.code));
        EXPECT_EQ(f.app.settings.manual_source_language, c.expected) << c.why;
        // The serial must move exactly when the change was taken. For "fa" the expected "de"
        // differs from the code, so the right side is false and the serial has to stand still.
        EXPECT_EQ(f.app.request_serial != serial, std::string(c.expected) == c.code) << c.why;
    }
    // A row past the table changes nothing.
    Picker_Fixture f;
    f.app.settings.language_mode = Language_Mode::Manual;
    set_settings_source_language(&f.h.ui, 138);
    // Nothing was set in this fixture, so the empty default must still be there.
    EXPECT_EQ(f.app.settings.manual_source_language, "");
}

// ---- The Vocabulary language field ----------------------------------------------------------------------

namespace {

// The pixels of the field as drawn, for comparing what two calls showed.
std::vector<uint32_t> field_pixels(Headless_UI& h, Rect field) {
    // SDL may queue drawing commands; without the flush the surface could be read before the field
    // is on it.
    SDL_FlushRenderer(h.ui.renderer);
    std::vector<uint32_t> pixels;
    // Row by row over the same rectangle, so two results can be compared element by element.
    for (int y = field.y; y < field.y + field.height; y++)
        for (int x = field.x; x < field.x + field.width; x++) pixels.push_back(h.pixel(x, y));
    return pixels;
}

}  // namespace

// A field narrower than 150 px shows the English name of the page's language where "German (de)" would not fit; a
// wider one, a code the table lacks, or another drop-down show the caller's label.
TEST(Language_Field, ANarrowVocabularyFieldShowsTheLanguageName) {
    struct Case {
        const char* name;
        Dropdown_Kind kind;
        int32_t width;
        const char* code;
        const char* label;
        const char* shown;
    } cases[] = {
        {"narrow", Dropdown_Kind::Vocabulary_Language, 140, "de", "German (de)", "German"},
        {"wide", Dropdown_Kind::Vocabulary_Language, 150, "de", "German (de)", "German (de)"},
        {"code not in the table", Dropdown_Kind::Vocabulary_Language, 140, "de-AT", "de-AT", "de-AT"},
        {"another drop-down", Dropdown_Kind::Vocabulary_Sort, 140, "de", "Newest first", "Newest first"},
    };
    Headless_UI h{400, 120, true};
    UI_View_State views{};
    bind_view_state(&h.ui, &views);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is looked up from this code and not taken from the label; "de-AT" has no row in
        // the table, so its label stays.
        views.vocabulary.language = c.code;
        Dropdown_Spec spec;
        spec.kind = c.kind;
        spec.anchor = Rect{10, 10, c.width, 40};
        h.clear();
        draw_language_field(&h.ui, spec, c.label, true);
        std::vector<uint32_t> drawn = field_pixels(h, spec.anchor);
        // Cleared before each drawing, so that no pixels of the previous label enter the
        // comparison.
        h.clear();
        // Draws the expected text with the plain selector in the same place. Equal pixels then
        // mean that the language field showed this text.
        dropdown_selector(&h.ui, spec, c.shown, true);
        EXPECT_EQ(drawn, field_pixels(h, spec.anchor));
        // Guards against an empty proof: if both labels gave the same pixels, the comparison above
        // would pass whichever was drawn. Only the narrow row has two different texts.
        if (std::string_view(c.shown) != c.label) {
            h.clear();
            dropdown_selector(&h.ui, spec, c.label, true);
            EXPECT_NE(drawn, field_pixels(h, spec.anchor)) << "the two labels draw alike";
        }
    }
    release_view_state(&h.ui, &views);
}
