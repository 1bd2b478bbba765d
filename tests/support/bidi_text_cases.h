// Lines that hold right-to-left text, with what a reader must see: numbers (European and Arabic-Indic digits,
// decimal points, dates) inside Hebrew and Arabic, runs of both directions with the spaces between them, and
// rows of one direction. Shared by the layout test of the toolkit, the result pane's and the History list's
// tests, and the reference screenshots; and paragraphs of such text that wrap.
//
// Tokens name a part of the text by its first occurrence, or its n-th (from 0) with "#n": "ال#1".
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

struct Bidi_Text_Case {
    const char* name;
    const char* text;
    // Tokens in the order they stand on the line, left to right; each pair of neighbours with whether a space
    // stands between them.
    std::vector<std::tuple<const char*, const char*, bool>> neighbours;
    // Tokens that read left to right (numbers, Latin words): each character stands left of the next one.
    std::vector<const char*> left_to_right;
    // Tokens that read right to left: each character stands right of the next one.
    std::vector<const char*> right_to_left;
    // Tokens whose glyphs all rest on the baseline (no descenders): their ink ends on one row.
    std::vector<const char*> on_baseline;
};

inline const std::vector<Bidi_Text_Case>& bidi_text_cases() {
    static const std::vector<Bidi_Text_Case> cases = {
        {"a price in Hebrew", "מחיר 250 שקלים",
         {{"שקלים", "250", true}, {"250", "מחיר", true}},
         {"250"},
         {"מחיר", "שקלים"},
         {"250", "מחיר"}},
        {"a price in Arabic", "السعر 250 ريال",
         {{"ريال", "250", true}, {"250", "السعر", true}},
         {"250"},
         {"السعر"},
         {"250", "ال"}},
        {"Arabic-Indic digits", "رقم ١٢٣ عربي",
         {{"عربي", "١٢٣", true}, {"١٢٣", "رقم", true}},
         {"١٢٣"},
         {},
         {}},
        {"a decimal point and a year in Hebrew", "מחיר 3.50 ש״ח, 2024",
         {{"2024", ",", true}, {",", "ש״ח", false}, {"ש״ח", "3.50", true}, {"3.50", "מחיר", true}},
         {"3.50", "2024"},
         {"מחיר"},
         {"3.50", "2024", "מחיר", "ש״ח"}},
        {"a decimal point in Arabic", "السعر 3.75 دينار",
         {{"دينار", "3.75", true}, {"3.75", "السعر", true}},
         {"3.75"},
         {},
         {"3.75", "ال"}},
        {"an Arabic decimal separator", "المبلغ ٣٫٥ دينار",
         {{"دينار", "٣٫٥", true}, {"٣٫٥", "المبلغ", true}},
         {"٣٫٥"},
         {},
         {}},
        {"a date in Hebrew", "התאריך 15/03/2024 היום",
         {{"היום", "15/03/2024", true}, {"15/03/2024", "התאריך", true}},
         {"15/03/2024"},
         {"היום"},
         {"15", "2024", "היום"}},
        {"a date in Arabic", "التاريخ 15/03/2024 اليوم",
         {{"اليوم", "15/03/2024", true}, {"15/03/2024", "التاريخ", true}},
         {"15/03/2024"},
         {},
         {"2024", "ال"}},
        {"runs with spaces between them", "ثمن iPhone 15 هو 999 دولار",
         {{"دولار", "999", true}, {"999", "هو", true}, {"هو", "iPhone", true}, {"iPhone", "15", true}, {"15", "ثمن", true}},
         {"iPhone 15", "999"},
         {},
         {"iPhone", "15", "999", "ه", "د"}},
        {"an English sentence in an Arabic paragraph", "هذا نص تجريبي. The word means peace.",
         {{".#1", "The", false}, {"peace", ".#0", true}, {".#0", "تجريبي", false}, {"نص", "هذا", true}},
         {"The word means peace"},
         {"هذا"},
         {"The", "هذا", ".#0", ".#1", "means"}},
        {"Arabic words in an English sentence", "The word هذا نص means peace.",
         {{"word", "نص", true}, {"نص", "هذا", true}, {"هذا", "means", true}},
         {"The word", "means peace."},
         {"هذا"},
         {"The", "هذا", "means"}},
        {"Hebrew and a number inside English", "Chapter שלום 12 ends.",
         {{"Chapter", "12", true}, {"12", "שלום", true}, {"שלום", "ends", true}},
         {"Chapter"},
         {"שלום"},
         {"ends", "12", "שלום"}},
        {"a right-to-left row alone", "عربي",
         {},
         {},
         {"عربي"},
         {}},
    };
    return cases;
}

// Paragraphs that hold right-to-left text and wrap into several rows in a narrow area: Hebrew, Arabic, Hebrew
// with numbers and Latin, Latin with one Arabic sentence, and an over-long Hebrew word.
struct Wrapping_Paragraph {
    const char* name;
    const char* text;
};

inline const std::vector<Wrapping_Paragraph>& bidi_wrapping_paragraphs() {
    static const std::vector<Wrapping_Paragraph> paragraphs = {
        {"Hebrew",
         "אני הולך לשוק בכל יום שישי בבוקר כדי לקנות ירקות טריים. אחר כך אני שותה קפה חם עם חברים ותיקים. "
         "בדרך הביתה אני עובר ליד הספרייה הישנה. בערב אנחנו אוכלים ארוחה גדולה עם כל המשפחה."},
        {"Arabic",
         "أذهب إلى السوق كل يوم جمعة في الصباح لشراء الخضروات الطازجة. بعد ذلك أشرب القهوة مع أصدقائي القدامى. "
         "في طريق العودة أمر بالمكتبة القديمة."},
        {"Hebrew with numbers and Latin",
         "המחיר של iPhone 15 Pro הוא 4,999 ש״ח בחנות ב-15/03/2024, ואילו Galaxy S24 עולה 3.50 פחות בערך (מבצע) "
         "עד סוף החודש בכל הסניפים של Apple Store ברחבי הארץ."},
        {"Latin with one Arabic sentence",
         "Every Friday morning I walk to the market to buy fresh vegetables. هذا نص تجريبي قصير في وسط الفقرة. "
         "Then I drink a hot coffee with old friends before walking home past the library."},
        {"an over-long Hebrew word",
         "מילה ארוכה: "
         "אבגדהוזחטיכלמנסעפצקרשתאבגדהוזחטיכלמנסעפצקרשתאבגדהוזחטיכלמנסעפצקרשתאבגדהוזחטיכלמנסעפצקרשת סוף"},
    };
    return paragraphs;
}

// The byte range of a token in a text (see above); npos when it is not there.
inline std::pair<size_t, size_t> bidi_token_range(std::string_view text, std::string_view token) {
    size_t mark = token.find('#');
    size_t occurrence = 0;
    if (mark != std::string_view::npos && mark + 1 < token.size()) {
        occurrence = static_cast<size_t>(std::stoi(std::string(token.substr(mark + 1))));
        token = token.substr(0, mark);
    }
    size_t at = text.find(token);
    for (size_t n = 0; n < occurrence && at != std::string_view::npos; n++) at = text.find(token, at + 1);
    if (at == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    return {at, at + token.size()};
}
