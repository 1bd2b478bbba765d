// The espeak-ng voices' base rates (see voice_rates.h). Measured with espeak-ng 1.51 on a paragraph of
// ordinary narrative prose per language, the same story in each:
//
//   voice  espeak 175 gives          base  gives                      slowest (-50 %)
//   en     215 words/min             130   160 words/min              half
//   de     182 words/min             145   150 words/min              half
//   fr     270 words/min             120   185 words/min              half
//   es     202 words/min             145   167 words/min              half
//   it     187 words/min             150   160 words/min              half
//   pt     191 words/min             145   159 words/min              half
//   ru     193 words/min             135   149 words/min              half
//   ko     5.0 syllables/s           200   5.7 syllables/s            105: 1,600 code points in 380 s
//   cmn    2.5 characters/s          340   4.7 characters/s           255: 1,600 code points in 395 s
//   yue    4.1 characters/s          200   4.7 characters/s           155: 1,600 code points in 395 s
//   ja     2.4 code points/s         300   4.5 code points/s          290: 1,600 code points in 376 s
//
// Japanese is measured on text of kanji and kana: espeak-ng's Japanese voice has no kanji readings and spells
// each kanji as an English phrase, so ordinary Japanese text is slow at any rate that suits kana alone.
// Voices not in the table get 150, below espeak-ng's 175, which was too fast in every language measured.
#include "speech_worker/voice_rates.h"

#include <algorithm>
#include <cmath>

namespace {

struct Voice_Rate {
    std::string_view language;   // primary subtag of espeak-ng's language name
    int base;
    int slowest;                 // the rate at -50 %; 0 = half of the base
};

constexpr Voice_Rate voice_rates[] = {
    {"en", 130, 0},  {"de", 145, 0},   {"fr", 120, 0},   {"es", 145, 0},   {"it", 150, 0},   {"pt", 145, 0},
    {"ru", 135, 0},  {"ko", 200, 105}, {"cmn", 340, 255}, {"yue", 200, 155}, {"ja", 300, 290},
};
constexpr Voice_Rate other_voices = {"", 150, 0};

constexpr int lowest_rate = 80;    // espeak-ng speaks no slower than this
constexpr int highest_rate = 900;  // above 450 espeak-ng speeds up its own output, timings included
// Word gap units that lengthen a word by its own duration at the lowest rate (about 0.6 s per word, 34 ms per
// unit, measured on English and German).
constexpr double word_gap_per_duration = 18.0;

const Voice_Rate& voice_rate(std::string_view language) {
    std::string_view primary = language.substr(0, language.find('-'));
    for (const Voice_Rate& row : voice_rates)
        if (row.language == primary) return row;
    return other_voices;
}

}  // namespace

Espeak_Speed espeak_speed(std::string_view espeak_language, int rate_percent) {
    const Voice_Rate& row = voice_rate(espeak_language);
    int percent = std::clamp(rate_percent, -50, 100);
    double rate;
    if (percent >= 0) {
        rate = row.base * (1.0 + percent / 100.0);
    } else {
        double slowest = row.slowest ? row.slowest : row.base / 2.0;
        rate = row.base + (row.base - slowest) * (percent / 50.0);
    }
    Espeak_Speed speed{static_cast<int>(std::lround(std::min<double>(rate, highest_rate))), 0};
    if (rate < lowest_rate) {
        speed.rate = lowest_rate;
        speed.word_gap = static_cast<int>(std::lround((lowest_rate / rate - 1.0) * word_gap_per_duration));
    }
    return speed;
}

Espeak_Rate_Search espeak_rate_search(std::string_view espeak_language, int rate_percent) {
    return Espeak_Rate_Search{espeak_speed(espeak_language, 0), rate_percent >= 0};
}

bool espeak_faster_speed(Espeak_Rate_Search* search, Espeak_Speed current, double seconds, double limit_seconds,
                         Espeak_Speed* next) {
    if (current.rate >= highest_rate && current.word_gap == 0) return false;
    // Pauses between words (below espeak-ng's lowest rate) go first: without them the rate itself is faster.
    double lowest = current.word_gap > 0 ? current.rate : current.rate + 1.0;
    double wanted = std::ceil(current.rate * seconds / (espeak_fit_share * limit_seconds));
    int rate = static_cast<int>(std::clamp(wanted, lowest, static_cast<double>(highest_rate)));
    if (!search->on_normal_path && rate >= search->normal.rate) {
        search->on_normal_path = true;
        *next = search->normal;
        return true;
    }
    *next = Espeak_Speed{rate, 0};
    return true;
}
