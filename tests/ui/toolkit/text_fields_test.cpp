// Word-wise editing, the undo history, committing with limits, the editing keys and the clipboard rules.
#include <gtest/gtest.h>

#include <random>

#include "domain/base/utf8.h"
#include "field_fixture.h"
#include "toolkit_fixture.h"

// ---- Word rule -----------------------------------------------------------------------------------------

static std::string spans_of(std::string_view text) {
    // Builds one readable token per span: a kind letter (W for a word, _ for whitespace, P for
    // anything else) and then the span's own bytes in brackets. "a - b" becomes "W[a]_[ ]P[-]_[
    // ]W[b]", so a single string comparison checks kinds, boundaries and order together.
    std::string out;
    for (const Text_Edit_Span& span : text_edit_word_spans(text)) {
        out += "WO?"[0];  // placeholder replaced below
        // back() must hit the byte appended just above. Without that append it would overwrite the
        // previous token's closing bracket, or touch an empty string on the first span.
        out.back() = span.kind == Text_Edit_Span_Kind::Whitespace ? '_' : span.kind == Text_Edit_Span_Kind::Word ? 'W' : 'P';
        // Spans are half-open byte ranges, while substr wants a length, hence end minus start.
        out += "[" + std::string(text.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.end - span.start))) + "]";
    }
    return out;
}

// Apostrophes and hyphens belong to a word only with word characters on both sides:
// "state-of-the-art" is one span, but the marks around 'quoted' and in "-start end-" are
// punctuation. Neighbouring characters of one class share a span, as the emoji and the "!" after
// it do.
TEST(Word_Rule, SpansByCharacterClass) {
    struct Case { const char* text; const char* spans; } cases[] = {
        {"rock'n'roll", "W[rock'n'roll]"},
        {"'quoted'", "P[']W[quoted]P[']"},
        {"state-of-the-art", "W[state-of-the-art]"},
        {"a - b", "W[a]_[ ]P[-]_[ ]W[b]"},
        {"don\xe2\x80\x99t stop", "W[don\xe2\x80\x99t]_[ ]W[stop]"},
        {"   ", "_[   ]"},
        {"snake_case42", "W[snake_case42]"},
        {"\xe4\xbb\x8a\xe5\xa4\xa9\xe5\xa5\xbd\xe3\x80\x82OK", "W[\xe4\xbb\x8a\xe5\xa4\xa9\xe5\xa5\xbd]P[\xe3\x80\x82]W[OK]"},  // Han run is one word
        {"e\xcc\x81t\xc3\xa9!", "W[e\xcc\x81t\xc3\xa9]P[!]"},     // combining accent stays in the word
        {"hi \xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd!", "W[hi]_[ ]P[\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd!]"},  // emoji + skin tone
        {"-start end-", "P[-]W[start]_[ ]W[end]P[-]"},
        {"\xc2\xbd\xc2\xb2", "W[\xc2\xbd\xc2\xb2]"},               // vulgar fraction and superscript are numbers
    };
    for (const Case& c : cases) EXPECT_EQ(spans_of(c.text), c.spans) << c.text;
}

// Forward movement crosses the current span and then any whitespace behind it; backward movement
// crosses whitespace first and then the span before it. From 7, "state-of-the-art" ends at 23 and
// the space brings the caret to 24, while going back from 24 lands on 7 again.
TEST(Word_Rule, Movement) {
    std::string text = "Hello, state-of-the-art world";
    struct Case { int64_t from; bool forward; int64_t to; } cases[] = {
        {0, true, 5},     // end of "Hello"
        {5, true, 7},     // over ", " to the start of the next word... the comma run ends, then the space
        {7, true, 24},    // state-of-the-art as one word, then the space
        {29, true, 29},   // at the end stays
        {0, false, 0},
        {29, false, 24},
        {24, false, 7},
        {7, false, 5},    // the comma run's start
        {2, false, 0},
        {-4, true, 5},    // clamped
    };
    for (auto c : cases) EXPECT_EQ(text_edit_word_boundary(text, c.from, c.forward), c.to) << c.from << c.forward;
    // An emoji with a skin-tone modifier is never split.
    std::string emoji = "a \xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd b";
    // Offsets are bytes: the emoji and its modifier take four each, so the run from 2 ends at 10
    // and the following space makes it 11.
    EXPECT_EQ(text_edit_word_boundary(emoji, 2, true), 11);
}

// An offset on a boundary belongs to the span that starts there, so 3 selects the two spaces and
// not "one". The end of the text has no span starting at it and falls back to the last one; empty
// text gives an empty range.
TEST(Word_Rule, DoubleClickRange) {
    std::string text = "one  two,three";
    EXPECT_EQ(text_edit_word_range(text, 1), (std::pair<int64_t, int64_t>{0, 3}));
    EXPECT_EQ(text_edit_word_range(text, 3), (std::pair<int64_t, int64_t>{3, 5}));   // the whitespace run
    EXPECT_EQ(text_edit_word_range(text, 14), (std::pair<int64_t, int64_t>{9, 14})); // the end selects the last span
    EXPECT_EQ(text_edit_word_range("", 0), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(text_edit_word_range("   ", 1), (std::pair<int64_t, int64_t>{0, 3}));
}

// ---- Editing through the active field ----------------------------------------------------------------

TEST(Undo, TypingMergesPerWordAndWhitespaceSeals) {
    Field_Fixture f(Input_Field::Vocabulary_Usage);
    f.type("one two");
    EXPECT_EQ(f.value, "one two");
    // The history is created by the first recorded edit, so it can be null; the assertion stops
    // the test before the dereferences below.
    ASSERT_NE(f.slot()->history, nullptr);
    // The two steps are "one " and "two": the space joins the word before it and closes that step,
    // which is why the first undo leaves "one " with the caret at 4.
    EXPECT_EQ(f.slot()->history->records.size(), 2u);
    EXPECT_TRUE(f.undo());
    EXPECT_EQ(f.value, "one ");
    EXPECT_EQ(f.slot()->caret, 4);
    EXPECT_TRUE(f.undo());
    EXPECT_EQ(f.value, "");
    // Undoing with nothing left reports false and must leave the redo steps intact, as the two
    // redos that follow show.
    EXPECT_FALSE(f.undo());
    EXPECT_TRUE(f.redo());
    EXPECT_TRUE(f.redo());
    EXPECT_EQ(f.value, "one two");
    EXPECT_FALSE(f.redo());
}

TEST(Undo, PausesAndCaretMovesSplitSteps) {
    Field_Fixture f(Input_Field::Vocabulary_Usage);
    f.type("ab");
    f.type("c", 751);  // more than 750 ms later
    // The records are now "ab" and "c"; the d below joins the second, making it "cd".
    EXPECT_EQ(f.slot()->history->records.size(), 2u);
    f.type("d", 750);  // exactly 750 ms: merges
    EXPECT_EQ(f.slot()->history->records.size(), 2u);
    move_active_input_caret(&f.ui, SDLK_LEFT, false, false);
    f.type("x");
    EXPECT_EQ(f.value, "abcxd");
    // The caret stood between c and d when x was typed, so x has a record of its own and one undo
    // removes just that letter.
    EXPECT_EQ(f.slot()->history->records.size(), 3u);
    EXPECT_TRUE(f.undo());
    EXPECT_EQ(f.value, "abcd");
}

TEST(Undo, BackspacesMergeAndRestoreInOrder) {
    Field_Fixture f(Input_Field::Vocabulary_Usage, "abc\xc3\xa9xyz");
    for (int i = 0; i < 4; i++) {
        // Steps of 50 ms stay well inside the merge window, so a split here could not be blamed on
        // a pause.
        f.now += 50;
        delete_active_input_backward(&f.ui, false);
    }
    EXPECT_EQ(f.value, "abc");
    // Four presses removed z, y, x and the two-byte é, five bytes in all, as one record. The bytes
    // went from right to left, so the record has to keep them in text order for the undo to
    // restore "éxyz".
    EXPECT_EQ(f.slot()->history->records.size(), 1u);
    EXPECT_TRUE(f.undo());
    EXPECT_EQ(f.value, "abc\xc3\xa9xyz");
    // Deletes forward merge too.
    f.slot()->caret = f.slot()->anchor = 0;
    for (int i = 0; i < 3; i++) {
        f.now += 50;
        delete_active_input_forward(&f.ui, false);
    }
    EXPECT_EQ(f.value, "\xc3\xa9xyz");
    // A single undo bringing back all three letters is what proves the forward deletes were
    // merged.
    EXPECT_TRUE(f.undo());
    EXPECT_EQ(f.value, "abc\xc3\xa9xyz");
}

TEST(Undo, ClearIsItsOwnStepAndStaleHistoriesAreForgotten) {
    Field_Fixture f(Input_Field::Manual_Text, "source");
    // Typing straight after a clear must not join its step: the first undo takes away only the x,
    // the second brings "source" back.
    EXPECT_TRUE(replace_active_text_range(&f.ui, 0, 6, "", Text_Edit_Kind::Clear));
    f.type("x");
    EXPECT_TRUE(f.undo());
    EXPECT_EQ(f.value, "");
    EXPECT_TRUE(f.undo());
    EXPECT_EQ(f.value, "source");
    f.value = "replaced by another entry";  // changed behind the history's back
    // Recorded positions refer to the text the history last saw. Once the value differs, applying
    // them could damage unrelated text, so undo refuses and drops the records while the history
    // object itself remains.
    EXPECT_FALSE(f.undo());
    EXPECT_TRUE(f.slot()->history->records.empty());
}

TEST(Undo, RecordLimitEvictsOldestOrFarthestRedo) {
    Field_Fixture f(Input_Field::Vocabulary_Usage);
    for (int i = 0; i < 201; i++) {
        f.now += 1000;
        // Every insertion adds two bytes and a record of its own, so record n, counted from 0, has
        // position 2n and the positions below tell which records survived.
        insert_active_input_text(&f.ui, "w ", Text_Edit_Kind::Other);
    }
    Text_History* history = f.slot()->history;
    EXPECT_EQ(history->records.size(), 200u);
    EXPECT_EQ(history->records.front().position, 2);  // the first step went
    // The evicted first insertion can no longer be undone, so undoing everything stops at "w "
    // instead of an empty text.
    while (f.undo()) {
    }
    EXPECT_EQ(history->cursor, 0);
    EXPECT_EQ(f.value, "w ");
    // With the cursor at 0 the front record is the next redo and later ones build on it, so
    // eviction has to take the back. Positions 2 to 400 become 2 to 398.
    text_history_evict(history);  // with everything undone the farthest redo step goes
    EXPECT_EQ(history->records.size(), 199u);
    EXPECT_EQ(history->records.back().position, 2 * 199);
}

TEST(Undo, SharedBudgetEvictsTheLeastRecentlyUsedField) {
    UI_State ui{};
    std::string a, b;
    bind_input_value(&ui, Input_Field::Vocabulary_Usage, &a);
    bind_input_value(&ui, Input_Field::Vocabulary_Aliases, &b);
    // One byte budget covers the histories of all fields. The three insertions hold only 3,000
    // characters, yet one record has to go, so the accounting counts more than the inserted text.
    ui.text_histories.limit = 4000;
    ui.active_field = Input_Field::Vocabulary_Usage;
    insert_active_input_text(&ui, std::string(1000, 'a'), Text_Edit_Kind::Other);
    ui.active_field = Input_Field::Vocabulary_Aliases;
    insert_active_input_text(&ui, std::string(1000, 'b'), Text_Edit_Kind::Other);
    insert_active_input_text(&ui, std::string(1000, 'c'), Text_Edit_Kind::Other);
    EXPECT_LE(ui.text_histories.total_bytes, 4000);
    // Eviction empties the older field's history but keeps the object, so its slot still points to
    // something valid. The field being edited keeps both of its records.
    EXPECT_EQ(ui.inputs[static_cast<size_t>(Input_Field::Vocabulary_Usage)].history->records.size(), 0u);
    EXPECT_EQ(ui.inputs[static_cast<size_t>(Input_Field::Vocabulary_Aliases)].history->records.size(), 2u);
    // Adding up the linked histories independently catches a running total that drifted during
    // insertion or eviction.
    int64_t sum = 0;
    for (Text_History* h = ui.text_histories.head; h; h = h->next) sum += h->total_bytes;
    EXPECT_EQ(sum, ui.text_histories.total_bytes);
    // This has to come after the checks above, which still read through the history pointers.
    free_all_text_histories(&ui);
    EXPECT_EQ(ui.text_histories.total_bytes, 0);
    EXPECT_EQ(ui.text_histories.head, nullptr);
}

TEST(Undo, KeyFieldsForgetTheirHistoryWhenLeft) {
    Field_Fixture f(Input_Field::OpenAI_Key);
    f.type("sk-secret");
    ASSERT_NE(f.slot()->history, nullptr);
    EXPECT_TRUE(f.slot()->history->secure);
    Text_Input_State* slot = f.slot();
    // Leaving a key field frees its history, so typed key text does not linger in undo records.
    // Coming back to the field does not revive it: undo reports false and the value stays.
    leave_active_input(&f.ui);
    EXPECT_EQ(slot->history, nullptr);
    f.ui.active_field = Input_Field::OpenAI_Key;
    EXPECT_FALSE(f.undo());
    EXPECT_EQ(f.value, "sk-secret");
}

// ---- Limits and rules -------------------------------------------------------------------------------------

TEST(Limits, CodePointLimitsAndShortening) {
    // Limits count code points, not bytes: 8,000 of the three-byte characters take 24,000 bytes
    // and still fit.
    struct Case { Input_Field field; int64_t limit; const char* message; } cases[] = {
        {Input_Field::Manual_Text, 8000, "Text input cannot exceed 8,000 characters"},
        {Input_Field::Vocabulary_Definition, 4096, "Definitions cannot exceed 4,096 characters"},
        {Input_Field::Azure_Voice_Sample, 240, "Preview text is limited to 240 characters"},
    };
    for (const Case& c : cases) {
        std::string full;
        for (int64_t i = 0; i < c.limit; i++) full += "\xe4\xb8\xad";  // three bytes, one code point
        Field_Fixture f(c.field, full);
        f.type("x");
        // The edit that would exceed the limit is refused whole, leaving the text as it was and
        // adding one status message.
        EXPECT_EQ(f.value.size(), full.size());
        ASSERT_EQ(f.status.messages.size(), 1u);
        EXPECT_EQ(f.status.messages[0], c.message);
        // A text set without recording that is over the limit can still be shortened.
        f.value = full + "abc";
        f.slot()->caret = f.slot()->anchor = static_cast<int64_t>(f.value.size());
        delete_active_input_backward(&f.ui, false);
        // The text is still two characters over the limit, yet the deletion is accepted because it
        // makes the text shorter. Checking only the resulting length would leave an overlong text
        // impossible to trim.
        EXPECT_EQ(f.value, full + "ab");
    }
}

TEST(Limits, AnEditThatChangesNothingRecordsNothingButMovesTheCaret) {
    Field_Fixture f(Input_Field::Vocabulary_Usage, "same words");
    f.slot()->anchor = 0;
    f.slot()->caret = 4;  // "same" selected, then replaced by itself
    // False means the text did not change, and no history is even created; the caret still moves
    // as after a real insertion.
    EXPECT_FALSE(replace_active_text_range(&f.ui, 0, 4, "same", Text_Edit_Kind::Other));
    EXPECT_EQ(f.value, "same words");
    EXPECT_EQ(f.slot()->history, nullptr);
    EXPECT_EQ(f.slot()->caret, 4);
    EXPECT_EQ(f.slot()->anchor, 4);  // the selection collapsed behind the "inserted" text
}

TEST(Limits, SingleLineFieldsTurnBreaksIntoSpaces) {
    // Without length keeping, CR LF becomes one space and so does the three-byte line separator.
    // The literal is split before "d" because d is a hex digit and would otherwise be read as part
    // of the escape.
    EXPECT_EQ(single_line_text("a\r\nb\tc\xe2\x80\xa8" "d", false), "a b c d");
    // With true, every byte of a break becomes its own space, two for CR LF and three for the
    // separator, so byte offsets into the original stay valid in the result.
    std::string kept = single_line_text("a\r\nb\xe2\x80\xa8" "d", true);
    EXPECT_EQ(kept, "a  b   d");
    EXPECT_EQ(kept.size(), std::string("a\r\nb\xe2\x80\xa8" "d").size());
    Field_Fixture f(Input_Field::Alias);
    insert_active_input_text(&f.ui, "two\nlines", Text_Edit_Kind::Other);
    EXPECT_EQ(f.value, "two lines");
}

TEST(Limits, OpenDropdownLocksOtherFields) {
    Field_Fixture f(Input_Field::Alias, "keep");
    f.ui.dropdown.kind = Dropdown_Kind::Vocabulary_Sort;
    f.type("x");
    EXPECT_EQ(f.value, "keep");
    // The dropdown is closed again so that the second refusal can only come from the input_locked
    // callback.
    f.ui.dropdown.kind = Dropdown_Kind::None;
    f.ui.services.input_locked = [](void*, UI_State*, Input_Field field) { return field == Input_Field::Alias; };
    f.type("x");
    EXPECT_EQ(f.value, "keep");
}

// ---- Keys ------------------------------------------------------------------------------------------------

TEST(Keys, CharacterAndWordEditing) {
    // Caret and anchor are byte offsets, and the caret is the end that moves: Shift leaves the
    // anchor behind, other moves bring both together. The family emoji is four people of 4 bytes
    // and three joiners of 3, 25 bytes, so one step goes from 1 to 26; a flag is two 4-byte
    // symbols, so 1 to 9.
    struct Case { const char* text; int64_t caret, anchor; SDL_Keycode key; SDL_Keymod mods; const char* result; int64_t want_caret, want_anchor; } cases[] = {
        {"ab\xc3\xa9", 4, 4, SDLK_BACKSPACE, SDL_KMOD_NONE, "ab", 2, 2},                // two-byte character
        {"\xf0\x9f\x98\x80z", 0, 0, SDLK_DELETE, SDL_KMOD_NONE, "z", 0, 0},             // four-byte character
        {"hello world", 11, 11, SDLK_BACKSPACE, SDL_KMOD_LCTRL, "hello ", 6, 6},
        {"hello world", 0, 0, SDLK_DELETE, SDL_KMOD_LCTRL, "world", 0, 0},
        {"hello world", 2, 8, SDLK_LEFT, SDL_KMOD_NONE, "hello world", 2, 2},          // collapses to the start
        {"hello world", 2, 8, SDLK_RIGHT, SDL_KMOD_NONE, "hello world", 8, 8},
        {"hello world", 5, 5, SDLK_LEFT, SDL_KMOD_LSHIFT, "hello world", 4, 5},
        {"hello world", 0, 0, SDLK_RIGHT, SDL_KMOD_LCTRL, "hello world", 6, 6},   // to the next word's start
        {"hello world", 3, 3, SDLK_RIGHT, static_cast<SDL_Keymod>(SDL_KMOD_LCTRL | SDL_KMOD_LSHIFT), "hello world", 6, 3},
        // Left and Right step over whole clusters: a ZWJ family, a flag, an emoji with its skin tone.
        {"a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6" "b", 1, 1, SDLK_RIGHT, SDL_KMOD_NONE,
         "a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6" "b", 26, 26},
        {"a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6" "b", 26, 26, SDLK_LEFT, SDL_KMOD_LSHIFT,
         "a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xe2\x80\x8d\xf0\x9f\x91\xa6" "b", 1, 26},
        {"a\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 1, 1, SDLK_RIGHT, SDL_KMOD_NONE, "a\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 9, 9},
        {"a\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 17, 17, SDLK_LEFT, SDL_KMOD_NONE,
         "a\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 9, 9},  // two flags: one at a time
        {"x\n\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 10, 10, SDLK_LEFT, SDL_KMOD_NONE, "x\n\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2, 2},
        {"one\ntwo three", 9, 9, SDLK_HOME, SDL_KMOD_NONE, "one\ntwo three", 4, 4},  // the paragraph start
        {"one\ntwo three", 1, 1, SDLK_END, SDL_KMOD_NONE, "one\ntwo three", 3, 3},
        {"abc", 1, 3, SDLK_BACKSPACE, SDL_KMOD_NONE, "a", 1, 1},                       // the selection goes
        {"abc", 1, 1, SDLK_A, SDL_KMOD_LCTRL, "abc", 3, 0},
    };
    for (const Case& c : cases) {
        // A multi-line field is needed here because the Home and End cases depend on line feeds
        // staying in the text.
        Field_Fixture f(Input_Field::Manual_Text, c.text);
        f.slot()->caret = c.caret;
        f.slot()->anchor = c.anchor;
        EXPECT_TRUE(active_input_key(&f.ui, c.key, c.mods, false)) << c.text;
        EXPECT_EQ(f.value, c.result) << c.text << " key " << c.key;
        EXPECT_EQ(f.slot()->caret, c.want_caret) << c.text << " key " << c.key;
        EXPECT_EQ(f.slot()->anchor, c.want_anchor) << c.text << " key " << c.key;
    }
}

TEST(Keys, EnterOnlyInMultiLineFieldsAndNeverMerges) {
    Field_Fixture f(Input_Field::Manual_Text);
    f.type("ab");
    EXPECT_TRUE(active_input_key(&f.ui, SDLK_RETURN, SDL_KMOD_NONE, false));
    f.type("c");
    EXPECT_EQ(f.value, "ab\nc");
    // The records are "ab", the line feed and "c": Enter joins neither the typing before it nor
    // the typing after it.
    EXPECT_EQ(f.slot()->history->records.size(), 3u);
    Field_Fixture single(Input_Field::Alias);
    // A single-line field reports Enter as not handled instead of inserting a break.
    EXPECT_FALSE(active_input_key(&single.ui, SDLK_RETURN, SDL_KMOD_NONE, false));
}

// ---- Clipboard --------------------------------------------------------------------------------------------

class Clipboard : public testing::Test {
protected:
    void SetUp() override {
        // SDL's clipboard functions need the video subsystem. This object is gone when SetUp
        // returns, so the tests use only the SDL state it set up, not its UI.
        Headless_UI once(1, 1, false);  // SDL video (dummy driver) for the clipboard
    }
};

TEST_F(Clipboard, PasteRules) {
    // A multi-line field turns CR LF and a lone CR into a line feed. The search field rejects a
    // paste with breaks, unlike insert_active_input_text, which turns them into spaces; 4,096
    // characters still fit and 4,097 do not. Blank text is ignored silently, and the key loses its
    // trailing space. The bytes C0 AF are an overlong encoding, which UTF-8 forbids.
    struct Case { Input_Field field; std::string clip; std::string result; const char* message; } cases[] = {
        {Input_Field::Manual_Text, "one\r\ntwo\rthree", "one\ntwo\nthree", nullptr},
        {Input_Field::Vocabulary_Search, "one\r\ntwo", "", "Clipboard text must be a single value no longer than 4096 characters"},
        {Input_Field::Vocabulary_Search, std::string(4097, 'x'), "", "Clipboard text must be a single value no longer than 4096 characters"},
        {Input_Field::Vocabulary_Search, "   ", "", nullptr},
        {Input_Field::Vocabulary_Search, std::string(4096, 'x'), std::string(4096, 'x'), nullptr},
        {Input_Field::OpenAI_Key, "sk-key ", "sk-key", nullptr},
        {Input_Field::Manual_Text, "bad \xc0\xaf", "", "Clipboard text is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        Field_Fixture f(c.field);
        ASSERT_TRUE(SDL_SetClipboardText(c.clip.c_str()));
        paste_active_input_text(&f.ui);
        EXPECT_EQ(f.value, c.result) << c.clip.substr(0, 20);
        if (c.message) {
            // Asserting the count first keeps the index below from reading an empty list.
            ASSERT_EQ(f.status.messages.size(), 1u);
            EXPECT_EQ(f.status.messages[0], c.message);
        } else {
            EXPECT_TRUE(f.status.messages.empty());
        }
    }
}

TEST_F(Clipboard, KeysAreNeverCopiedOrCut) {
    // A known clipboard text makes any write by the refused copy or cut visible below.
    ASSERT_TRUE(SDL_SetClipboardText("before"));
    Field_Fixture f(Input_Field::OpenAI_Key, "sk-secret");
    select_all_active_input(&f.ui);
    EXPECT_FALSE(copy_active_input(&f.ui));
    cut_active_input(&f.ui);
    // The refused cut must not delete the selection either, or the key would be lost without a
    // copy.
    EXPECT_EQ(f.value, "sk-secret");
    char* clip = SDL_GetClipboardText();
    EXPECT_STREQ(clip, "before");
    // SDL hands the caller an allocated string, so each read needs its own SDL_free, and clip is
    // released before it is reused.
    SDL_free(clip);
    Field_Fixture g(Input_Field::Vocabulary_Usage, "copy me");
    // Only the anchor is moved; with the caret at the end, 7, the selection is bytes 5 to 7, "me".
    g.slot()->anchor = 5;
    EXPECT_TRUE(copy_active_input(&g.ui));
    // Cut comes after copy because it removes the selection that copy needs.
    cut_active_input(&g.ui);
    EXPECT_EQ(g.value, "copy ");
    clip = SDL_GetClipboardText();
    EXPECT_STREQ(clip, "me");
    SDL_free(clip);
}
