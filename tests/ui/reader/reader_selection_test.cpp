// Words, trimming, the selection per block and its copy order, and selecting with the pointer in a drawn pane.
#include <gtest/gtest.h>

#include "domain/language_table.h"
#include "reader_fixture.h"
#include "app/speech_controller.h"
#include "ui/speech/speech_views.h"

// ---- Words and trimming ---------------------------------------------------------------------------

static std::vector<std::string> span_texts(std::string_view text) {
    // Turns the byte spans back into text, so the expected values read as words and not as
    // offsets. Each span excludes its end.
    std::vector<std::string> out;
    for (const Span& span : reader_word_spans(text))
        out.emplace_back(text.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.end - span.start)));
    return out;
}

TEST(Reader_Words, SpansKeepInnerApostrophesAndHyphensAndSplitIdeographs) {
    // An apostrophe or hyphen stays in the word only with word characters on both sides. The
    // typographic apostrophe in "l’homme" counts like the plain one, while the comma and the
    // exclamation mark end their words.
    EXPECT_EQ(span_texts("Don't stop, well-known l’homme!"),
              (std::vector<std::string>{"Don't", "stop", "well-known", "l’homme"}));
    // Each ideograph and the kana stand alone, but the Latin letters after them form one word
    // although no space comes between.
    EXPECT_EQ(span_texts("日本語をabc"), (std::vector<std::string>{"日", "本", "語", "を", "abc"}));
    // The superscript two belongs to its word, the fraction ½ yields no span at all, and a comma
    // splits a number even between digits.
    EXPECT_EQ(span_texts("x² ½ 12,5"), (std::vector<std::string>{"x²", "12", "5"}));
    EXPECT_EQ(span_texts(" ... "), std::vector<std::string>{});
}

TEST(Reader_Words, WordCharactersFollowTheirTables) {
    // The rows sit on the edges of the character tables: a superscript digit is a word character
    // but a fraction is not, and of the three combining marks the kana voicing mark is the one
    // left out.
    struct Case {
        char32_t rune;
        bool word;
    } cases[] = {
        {U'a', true}, {U'Ж', true}, {U'7', true}, {0xB2, true}, {0xBD, false} /* ½ */, {U'٣', true},
        {0x0301, true} /* combining acute */, {0x3099, false} /* kana voicing mark above U+302F */,
        {0x20DD, true} /* enclosing circle */, {U'-', false}, {U' ', false}, {U'_', false},
    };
    for (const Case& c : cases) EXPECT_EQ(reader_word_character(c.rune), c.word) << std::hex << uint32_t(c.rune);
}

TEST(Reader_Words, TrimmingMovesInwardsPastNonWordRunes) {
    // Offsets are bytes with the end excluded. In "a word, here" the range 1 to 8 covers " word, "
    // and shrinks to 2 to 6. When nothing but punctuation and spaces is selected, the start runs
    // up to the end and leaves the empty range 5 to 5. Ends outside the text are clamped: "«Wort»"
    // has 8 bytes, so 10 becomes 8 before the two-byte quotation mark is trimmed. A reversed range
    // collapses at its start.
    struct Case {
        std::string text;
        int64_t start, end;
        int64_t want_start, want_end;
    } cases[] = {
        {"a word, here", 1, 8, 2, 6},
        {"  ,; ", 0, 5, 5, 5},
        {"«Wort»", 0, 10, 2, 6},
        {"abc", -5, 99, 0, 3},
        {"ab\xff", 0, 3, 0, 2},  // an invalid trailing byte counts as one non-word byte
        {"abc", 2, 1, 2, 2},
    };
    for (const Case& c : cases) {
        Trimmed_Range r = trim_reader_selection(c.text, c.start, c.end);
        EXPECT_EQ(r.start, c.want_start) << c.text;
        EXPECT_EQ(r.end, c.want_end) << c.text;
    }
}

// ---- Per block and copying ------------------------------------------------------------------------

static Reader_Selection selection_of(Reader_Position anchor, Reader_Position focus, int64_t document = 1) {
    Reader_Selection s;
    s.document_id = document;
    s.anchor = anchor;
    s.focus = focus;
    return s;
}

TEST(Reader_Selection, BlocksBetweenTheEndsAreTakenInDisplayOrder) {
    // From unit 2's source (offset 3) to unit 3's source (offset 4), backwards.
    Reader_Selection s = selection_of({true, 3, 0, 4, 4}, {true, 2, 0, 3, 3});
    // In interleaved order a unit's translation directly follows its source, so unit 2's
    // translation lies between the ends and is taken whole. In column order the translations come
    // after the last source; both ends are in sources, so the same translation falls outside.
    struct Case {
        const char* name;
        int64_t unit, side;
        bool column;
        bool non_empty;
        int64_t start, end;
    } cases[] = {
        {"interleaved: first block from its start offset", 2, 0, false, true, 3, 10},
        {"interleaved: unit 2's translation lies between", 2, 1, false, true, 0, 10},
        {"interleaved: last block up to its end offset", 3, 0, false, true, 0, 4},
        {"interleaved: unit 3's translation is after the end", 3, 1, false, false, 0, 0},
        {"column: translations come after all sources", 2, 1, true, false, 0, 0},
        {"column: the first block", 2, 0, true, true, 3, 10},
        {"outside", 1, 0, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The 10 is the length of the block, which is why a block that the selection runs through
        // to its end reports 10 as its end.
        Block_Selection b = reader_selection_in_block(s, 1, c.unit, c.side, 10, c.column, 5);
        EXPECT_EQ(b.non_empty, c.non_empty) << c.name;
        // The offsets of an empty result are not checked, so the zeros in those rows are only
        // fillers.
        if (c.non_empty) {
            EXPECT_EQ(b.start, c.start) << c.name;
            EXPECT_EQ(b.end, c.end) << c.name;
        }
    }
    EXPECT_FALSE(reader_selection_in_block(s, 2, 2, 0, 10, false, 5).non_empty) << "another document";
    Reader_Selection forward = selection_of({true, 1, 0, 2, 2}, {true, 1, 0, 7, 7});
    Reader_Selection backward = selection_of({true, 1, 0, 7, 7}, {true, 1, 0, 2, 2});
    // Dragging from 2 to 7 or from 7 to 2 must give the same start, since anchor and focus keep
    // the order in which they were set.
    EXPECT_EQ(reader_selection_in_block(forward, 1, 1, 0, 10, false, 5).start,
              reader_selection_in_block(backward, 1, 1, 0, 10, false, 5).start);
    // The selection ends at offset 4 of this unit, but the block is said to be only 2 long.
    EXPECT_EQ(reader_selection_in_block(s, 1, 3, 0, 2, false, 5).end, 2) << "clamped to the block";
}

TEST(Reader_Selection, CopyTakesInterleavedOrColumnOrder) {
    Reader_Fixture reader;
    reader.set_document({"Eins.", "Zwei."}, {"One.", "Two."});
    // Runs from the start of the first source to the end of the second. Interleaved, the first
    // translation lies between them and is copied too; the second lies after the end and is not.
    reader.views.reader_selection = selection_of({true, 0, 0, 0, 0}, {true, 1, 0, 5, 5});
    EXPECT_EQ(reader_selection_text(reader.ui()), "Eins.\nOne.\nZwei.");
    // This layout switches to column order, so the same selection now passes over no translation.
    reader.app.settings.segmented_text_layout = Segmented_Text_Layout::Left;
    EXPECT_EQ(reader_selection_text(reader.ui()), "Eins.\nZwei.");
    // Starts at offset 2 of the first source and ends at offset 3 of its translation. In column
    // order the second source lies between them, so the copy is "ns.", then all of "Zwei.", then
    // "One" without its full stop.
    reader.views.reader_selection = selection_of({true, 0, 0, 2, 2}, {true, 0, 1, 3, 3});
    EXPECT_EQ(reader_selection_text(reader.ui()), "ns.\nZwei.\nOne");
    reader.views.reader_selection.document_id = 99;
    EXPECT_EQ(reader_selection_text(reader.ui()), "") << "a selection of another document copies nothing";
}

// ---- Selecting with the pointer ---------------------------------------------------------------------

namespace {

// A pane of one unit whose source is drawn at a known place; the mouse helpers run one pane frame each.
struct Pointer_Reader : Reader_Fixture {
    Rect pane{0, 0, 800, 500};
    Pointer_Reader() {
        set_document({"We read a word, then more."}, {"Wir lesen ein Wort, dann mehr."});
        app.document.detected_language = "en";
    }
    // Sets the whole pointer state on each call, so nothing carries over from the frame before. A
    // click or drag takes several calls: pressed and held together first, held alone while moving,
    // then released alone.
    void frame(int32_t x, int32_t y, bool pressed, bool held, bool released, uint8_t clicks = 1) {
        UI_State* u = ui();
        u->mouse_x = x;
        u->mouse_y = y;
        u->left_pressed = pressed;
        u->left_held = held;
        u->left_released = released;
        u->click_count = clicks;
        draw_result_pane(u, pane, false);
        headless.end_frame();
    }
    // The screen box of a byte range of the source text.
    Rect box_of(int64_t start, int64_t end) {
        Result_Layout& layout = views.result_pane.reader_layout;
        Result_Row& row = layout.rows[0];
        Rect content = result_content_rect(pane);
        return draw_text_range_rects(ui(), row.source.text_object, static_cast<float>(content.x),
                                     static_cast<float>(content.y + row.source_y), start, end, 0, false, false, 1);
    }
};

}  // namespace

TEST(Reader_Pointer, ADragOverAWordWithItsSpacesAndCommaSelectsTheWordAlone) {
    Pointer_Reader reader;
    reader.frame(0, 0, false, false, false);  // lays the pane out
    std::string_view text = reader.app.document.units[0].source_text;
    // The word starts at byte 10. The space before it is 9 to 10, the comma 14 to 15 and the space
    // after that 15 to 16, hence the offsets 5 and 6 from the word's start.
    size_t word = text.find("word");
    Rect before = reader.box_of(static_cast<int64_t>(word) - 1, static_cast<int64_t>(word));      // the space before
    Rect after = reader.box_of(static_cast<int64_t>(word) + 5, static_cast<int64_t>(word) + 6);  // the space after ","
    // A box without width would mean the layout had no place for the text, and the pointer
    // positions worked out from it would prove nothing.
    ASSERT_GT(before.width, 0);
    // The drag begins just inside the left edge of the first space and ends just inside the right
    // edge of the second, so the raw range is " word, ". The popup must show it trimmed to "word",
    // with its start moved from 9 to 10.
    reader.frame(before.x + 1, before.y + before.height / 2, true, true, false);
    reader.frame(after.x + after.width - 1, after.y + after.height / 2, false, true, false);
    reader.frame(after.x + after.width - 1, after.y + after.height / 2, false, false, true);
    ASSERT_TRUE(reader.views.reader.popup.open);
    EXPECT_EQ(reader.views.reader.popup.definition.selected_text, "word");
    EXPECT_EQ(reader.views.reader.popup.definition.selection_start, static_cast<int64_t>(word));
}

TEST(Reader_Pointer, APlainClickClearsAndADoubleClickPastTheLineEndTakesItsLastWord) {
    Pointer_Reader reader;
    reader.frame(0, 0, false, false, false);
    std::string_view text = reader.app.document.units[0].source_text;
    // The text ends in "more.", so the range from five bytes before the end to one before it is
    // the last word without its full stop.
    Rect last = reader.box_of(static_cast<int64_t>(text.size()) - 5, static_cast<int64_t>(text.size()) - 1);
    // A plain click on a word: no selection, no popup.
    reader.frame(last.x + 2, last.y + last.height / 2, true, true, false);
    reader.frame(last.x + 2, last.y + last.height / 2, false, false, true);
    EXPECT_FALSE(reader.views.reader.popup.open);
    EXPECT_FALSE(reader.views.reader_selection.anchor.valid);
    // A double click right of the line's end.
    int32_t x = last.x + last.width + 40, y = last.y + last.height / 2;
    // The count of 2 is passed with both the press and the release, as one double click; the point
    // is on no character, yet the nearest word on that line is taken.
    reader.frame(x, y, true, true, false, 2);
    reader.frame(x, y, false, false, true, 2);
    ASSERT_TRUE(reader.views.reader.popup.open);
    EXPECT_EQ(reader.views.reader.popup.definition.selected_text, "more");
}

TEST(Reader_Pointer, ASelectionOnTheTranslationSideOpensNoPopupButCopies) {
    Pointer_Reader reader;
    reader.frame(0, 0, false, false, false);
    // The reference is used only before the next frame is drawn, as drawing may lay the rows out
    // again.
    Result_Row& row = reader.views.result_pane.reader_layout.rows[0];
    Rect content = result_content_rect(reader.pane);
    // Bytes 4 to 9 of the translation are "lesen". The box is found as in box_of, but with the
    // translation's text object and its own vertical offset.
    Rect word = draw_text_range_rects(reader.ui(), row.translation.text_object, static_cast<float>(content.x),
                                      static_cast<float>(content.y + row.translation_y), 4, 9, 0, false, false, 1);
    reader.frame(word.x + 1, word.y + word.height / 2, true, true, false, 2);
    reader.frame(word.x + 1, word.y + word.height / 2, false, false, true, 2);
    EXPECT_FALSE(reader.views.reader.popup.open);
    // The missing popup alone could also mean that nothing was selected; the copied word shows
    // that the selection on this side does exist.
    EXPECT_EQ(reader_selection_text(reader.ui()), "lesen");
}

// ---- The pane's texts --------------------------------------------------------------------------------

TEST(Result_Pane_Text, TheLanguageLineNamesTheDetectedLanguage) {
    // A fixture table: German, English and Chinese Simplified, matched without case and separators.
    struct Row {
        const char* code;
        const char* name;
    };
    // Static, so that the lambda below can read the table and still convert to a plain function
    // pointer.
    static const Row rows[] = {{"de", "German"}, {"en", "English"}, {"zh-Hans", "Chinese Simplified"}};
    Language_Names names{nullptr, [](void*, std::string_view code) -> std::string_view {
                             for (const Row& row : rows)
                                 if (target_language_search_compact(code) == target_language_search_compact(row.code))
                                     return row.name;
                             // An empty name means the table has no entry. The line then has to
                             // find a name elsewhere: "de-AT" still becomes German and "no"
                             // Norwegian, though neither code is in this table.
                             return {};
                         }};
    // The percentage is rounded, 0.974 to 97%, and shown only when a confidence is present and in
    // range: 1.7 is dropped, and so is 0.2 when has_confidence is false. An empty code and "auto"
    // both read "Unknown" and lose their percentage too. A code without a known name is still
    // shown in brackets.
    struct Case {
        const char* detected;
        float confidence;
        bool has_confidence;
        Input_Source source;
        const char* want;
    } cases[] = {
        {"de-AT", 0.974f, true, Input_Source::Text, "Source: Text    Detected: German (de-AT)  97%"},
        {"zh", 0, false, Input_Source::OCR, "Source: OCR    Detected: Chinese (zh)"},
        {"no", 0, false, Input_Source::Text, "Source: Text    Detected: Norwegian (no)"},
        {"xx-YY", 0.5f, true, Input_Source::Text, "Source: Text    Detected: Unknown language (xx-YY)  50%"},
        {"ZH_hans", 1.0f, true, Input_Source::Text, "Source: Text    Detected: Chinese Simplified (ZH_hans)  100%"},
        {"", 0.9f, true, Input_Source::Text, "Source: Text    Detected: Unknown"},
        {"auto", 0.9f, true, Input_Source::OCR, "Source: OCR    Detected: Unknown"},
        {"en", 1.7f, true, Input_Source::Text, "Source: Text    Detected: English (en)"},
        {"en", 0.2f, false, Input_Source::Text, "Source: Text    Detected: English (en)"},
        {"xyz", 0, false, Input_Source::Text, "Source: Text    Detected: Unknown language (xyz)"},
    };
    for (const Case& c : cases) {
        Language_Line_Inputs inputs;
        inputs.input_source = c.source;
        inputs.detected_language = c.detected;
        inputs.confidence = c.confidence;
        inputs.has_confidence = c.has_confidence;
        EXPECT_EQ(result_language_line(inputs, names), c.want) << c.detected;
    }

    // The line as the pane builds it: the Reader's audio generation that stopped part-way puts its own status
    // (the failure) before its readiness label; the History page shows the label alone.
    Reader_Fixture reader;
    reader.set_document({"Der Hund schläft."}, {"The dog sleeps."});
    reader.app.document.detected_language = "de";
    reader.views.result_pane.language_names = names;
    Audio_Generation_View* view = audio_generation_view(reader.ui(), 0);
    // The view must describe the document on show to be picked as the current one, so its request,
    // document id, text, language and voice are all filled with the Reader's own values.
    view->request_id = 4;
    reader.views.speech.reader_request.id = 4;  // pending: nothing is restored from storage
    view->document_generation = reader.app.document.id;
    view->text = reader.app.document.text;
    view->language = "de";
    view->voice_id = selected_speech_voice(&reader.app, "de");
    // One chunk of three is ready and the run is marked as finished, which is what makes it a
    // generation that stopped part-way and gives the "1/3 chunks ready" label.
    view->progress.total_chunks = 3;
    view->progress.ready_chunks = 1;
    view->progress.finished = true;
    view->error_message = "Speech provider failed";
    const Audio_Generation_View* current = current_audio_generation_view(reader.ui());
    // Checks that the very view filled above is chosen; without it the line below would lack its
    // audio part for another reason.
    ASSERT_EQ(current, view);
    EXPECT_EQ(result_pane_language_line(reader.ui(), current),
              "Source: Text    Detected: German (de)    Speech provider failed Audio: 1/3 chunks ready. Choose Generate "
              "remaining to continue.");
    // On this page the view is handed in directly, so only the wording is tested: the provider's
    // failure disappears and the readiness label stays.
    reader.ui()->page = UI_Page::History;
    EXPECT_EQ(result_pane_language_line(reader.ui(), view),
              "Source: Text    Detected: German (de)    Audio: 1/3 chunks ready. Choose Generate remaining to continue.");
    EXPECT_EQ(result_pane_language_line(reader.ui(), nullptr), "Source: Text    Detected: German (de)");
}

TEST(Result_Pane_Text, TheEmptyStateAsksForTheNextStep) {
    // The shared texts are named here so that a row shows at a glance which prompt goes with which
    // privacy note.
    const char* ready = "Enter text above or use OCR to fill the editor, then choose Translate.";
    const char* choose = "Choose Translate to see results.";
    const char* segment = "Enter source text, then choose Segment text to arrange it without translation.";
    const char* far = "Text is sent to the selected translation provider; screen pixels never leave this device.";
    const char* near = "Screen pixels stay on this device.";
    const char* local = "Text segmentation runs locally. Translation services are disabled.";
    // Rows name only the inputs that differ from the defaults. Several combine two conditions to
    // fix which one wins: History beats side by side, disabled services beat a narrow pane, and
    // hidden segments beat both History and disabled services. The privacy note is chosen
    // separately, so the last row has the hidden-segments prompt with the local note. A width of
    // 399 counts as narrow and shortens both texts, while 800 does not.
    struct Case {
        const char* name;
        Empty_State_Inputs in;
        const char* prompt;
        const char* privacy;
    } cases[] = {
        {"Reader", {.pane_width = 800}, ready, far},
        {"History", {.history = true, .pane_width = 800}, "Enter original text above, then choose Translate.", far},
        {"hidden original with text", {.has_text = true, .hide_original = true, .pane_width = 800}, choose, far},
        {"OCR text", {.has_text = true, .ocr = true, .pane_width = 800},
         "OCR text is ready in the editor above. Review or correct it, then choose Translate.", far},
        {"side by side, OCR text", {.has_text = true, .ocr = true, .side_by_side = true, .pane_width = 800},
         "Review the OCR text, then choose Translate.", far},
        {"side by side, typed", {.has_text = true, .side_by_side = true, .pane_width = 800},
         "Enter source text or use OCR, then choose Translate.", far},
        {"History ignores side by side", {.history = true, .side_by_side = true, .pane_width = 800},
         "Enter original text above, then choose Translate.", far},
        {"narrow", {.pane_width = 399}, choose, near},
        {"services disabled", {.services_disabled = true, .pane_width = 800}, segment, local},
        {"services disabled, narrow", {.services_disabled = true, .pane_width = 200}, segment, local},
        {"hidden segments", {.has_text = true, .hide_original = true, .segmented_only = true, .pane_width = 800},
         "Original text is hidden. Turn off Hide original in Layout to see the segments.", far},
        {"History, hidden segments", {.history = true, .has_text = true, .hide_original = true, .segmented_only = true,
                                      .services_disabled = true, .pane_width = 800},
         "Original text is hidden. Turn off Hide original in Layout to see the segments.", local},
    };
    for (const Case& c : cases) {
        Empty_State_Text text = result_empty_state_text(c.in);
        EXPECT_EQ(text.prompt, c.prompt) << c.name;
        EXPECT_EQ(text.privacy, c.privacy) << c.name;
    }
}
