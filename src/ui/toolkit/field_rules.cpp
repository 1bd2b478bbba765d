// The rules of every text field, as one table indexed by `Input_Field`: how it takes line breaks, pastes and
// secrets, its length limit and the message that refuses more. The editing code reads the rules, never the
// field itself; a field the views add gets its row here, and the build refuses a table that misses one.
#include "ui/toolkit/toolkit.h"

#include <iterator>

namespace {

struct Field_Rules_Row {
    Input_Field field;
    Input_Field_Rules rules;
};

constexpr Input_Field_Rules plain{};
// Single-line text whose pastes keep their line breaks (turned into spaces as they are inserted).
constexpr Input_Field_Rules line_paste{.pastes_lines = true};
// A multi-line editor: Return breaks the line, pastes keep their lines, text is taken as typed.
constexpr Input_Field_Rules editor{.multi_line = true, .pastes_lines = true, .taken_as_typed = true};
constexpr Input_Field_Rules key{.taken_as_typed = true, .secret = true, .credential = true};
constexpr Input_Field_Rules region{.credential = true};
constexpr Input_Field_Rules language_search{.cleared_on_leave = true};

constexpr Input_Field_Rules with_limit(Input_Field_Rules rules, int64_t limit, const char* message) {
    rules.limit = limit;
    rules.limit_message = message;
    return rules;
}
// A large editor: its text size, its long-text slot, and whether its undo steps carry the owner's mark.
constexpr Input_Field_Rules large_editor(Input_Field_Rules rules, Font_Size font, int8_t long_text_slot, bool marked) {
    rules.font = font;
    rules.long_text_slot = long_text_slot;
    rules.marked = marked;
    return rules;
}
constexpr Input_Field_Rules long_only(Input_Field_Rules rules) {
    rules.long_text_slot_when_long = true;
    return rules;
}
constexpr Input_Field_Rules in_rows(Input_Field_Rules rules, Input_Rows list, int8_t column, bool press_selects) {
    rules.row_list = list;
    rules.row_column = column;
    rules.press_selects_row = press_selects;
    return rules;
}

constexpr const char* definition_limit = "Definitions cannot exceed 4,096 characters";
constexpr const char* text_limit = "Text input cannot exceed 8,000 characters";
constexpr const char* preview_limit = "Preview text is limited to 240 characters";

constexpr Field_Rules_Row rows[] = {
    {Input_Field::None, plain},
    {Input_Field::Target_Language, language_search},
    {Input_Field::Source_Language_Search, language_search},
    {Input_Field::Translator_Key, key},
    {Input_Field::Translator_Region, region},
    {Input_Field::OpenAI_Key, key},
    {Input_Field::Speech_Key, key},
    {Input_Field::Speech_Region, region},
    {Input_Field::ElevenLabs_Key, key},
    {Input_Field::Alias, plain},
    {Input_Field::Vocabulary_Translation, editor},
    {Input_Field::Vocabulary_Definition, with_limit(editor, 4096, definition_limit)},
    {Input_Field::Vocabulary_Source, line_paste},
    {Input_Field::Vocabulary_Source_Language, line_paste},
    {Input_Field::Vocabulary_Target_Language, line_paste},
    {Input_Field::Vocabulary_Lemma, line_paste},
    {Input_Field::Vocabulary_Reading, editor},
    {Input_Field::Vocabulary_Usage, editor},
    {Input_Field::Vocabulary_Source_Context, editor},
    {Input_Field::Vocabulary_Translated_Context, editor},
    {Input_Field::Vocabulary_Aliases, editor},
    {Input_Field::Vocabulary_Meaning, in_rows(editor, Input_Rows::Vocabulary_Senses, 0, true)},
    {Input_Field::Vocabulary_Part_Of_Speech, in_rows(line_paste, Input_Rows::Vocabulary_Senses, 1, true)},
    {Input_Field::Reader_Definition, with_limit(editor, 4096, definition_limit)},
    {Input_Field::Reader_Translation, editor},
    {Input_Field::Reader_Language, plain},
    {Input_Field::Reader_Lemma, plain},
    {Input_Field::Reader_Reading, plain},
    {Input_Field::Reader_Usage, editor},
    {Input_Field::Reader_Meaning, in_rows(editor, Input_Rows::Reader_Senses, 0, false)},
    {Input_Field::Reader_Part_Of_Speech, in_rows(plain, Input_Rows::Reader_Senses, 1, false)},
    {Input_Field::Manual_Text, large_editor(with_limit(editor, 8000, text_limit), Font_Size::Source_Text, 1, true)},
    {Input_Field::History_Source, large_editor(with_limit(editor, 8000, text_limit), Font_Size::Source_Text, 1, false)},
    // Its long-text slot is taken only once the text wraps or is a whole-text document (Text_Area_Args).
    {Input_Field::Translation_Edit, long_only(large_editor(editor, Font_Size::Translation_Text, 3, false))},
    {Input_Field::Vocabulary_Search, plain},
    {Input_Field::Azure_Voice_Sample, with_limit(editor, 240, preview_limit)},
    {Input_Field::Azure_Default_Search, plain},
    {Input_Field::Azure_Language_Search, plain},
    {Input_Field::Azure_Override_Search, plain},
};

// Every value of the enumeration has exactly one row, at its own index.
constexpr bool rows_cover_every_field() {
    if (std::size(rows) != static_cast<size_t>(input_field_count)) return false;
    for (size_t i = 0; i < std::size(rows); i++) {
        if (static_cast<size_t>(rows[i].field) != i) return false;
    }
    return true;
}
static_assert(rows_cover_every_field(), "the field rules table needs one row per Input_Field, in order");

constexpr std::array<Input_Field_Rules, input_field_count> table_of_rows() {
    std::array<Input_Field_Rules, input_field_count> table{};
    for (size_t i = 0; i < std::size(rows); i++) table[i] = rows[i].rules;
    return table;
}

}  // namespace

constinit const std::array<Input_Field_Rules, input_field_count> input_field_rules_table = table_of_rows();

Input_Field_Rules input_field_rules(const UI_State* ui, Input_Field field) {
    auto index = static_cast<size_t>(field);
    if (index >= static_cast<size_t>(input_field_count)) index = 0;
    Input_Field_Rules rules = input_field_rules_table[index];
    if (ui) rules.validate = ui->field_checks[index];
    return rules;
}

void set_input_field_check(UI_State* ui, Input_Field field, Input_Field_Check check) {
    auto index = static_cast<size_t>(field);
    if (field == Input_Field::None || index >= static_cast<size_t>(input_field_count)) return;
    ui->field_checks[index] = check;
}
