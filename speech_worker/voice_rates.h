// How fast each espeak-ng voice speaks. espeak-ng's own default rate (175 on its scale) is far from ordinary
// speech and differs per language: English comes out at about 215 words per minute, Mandarin at 2.5
// characters per second. Each voice therefore has a base rate measured against ordinary speech, and the
// request's prosody rate is a change around that base (+100 % twice as fast, -50 % half as fast).
//
// The worker refuses audio over 20,971,520 bytes (437 s), and a request holds up to 1,600 code points. For the
// voices that read a code point as a whole syllable or more (Mandarin, Cantonese, Japanese) half of a natural
// speed would not fit a full request, so their slowest rate is the slowest one at which a full request of
// ordinary text still fits, and rates from 0 to -50 % slow down evenly towards it.
//
// Pure procedures; any thread.
#pragma once

#include <string_view>

struct Espeak_Speed {
    int rate;       // espeak-ng's espeakRATE, 80..900
    int word_gap;   // espeak-ng's espeakWORDGAP: slows speech below its lowest rate
};

// `espeak_language` is the first language of the voice espeak-ng selected ("cmn", "en-us", "fr-fr", ...);
// `rate_percent` is the request's prosody rate, -50..100.
Espeak_Speed espeak_speed(std::string_view espeak_language, int rate_percent);

// Some texts still come out too long at their voice's rate: espeak-ng's Japanese voice has no kanji readings
// and spells each kanji as a phrase, so a full request of news text lasts well over the limit. Such a text is
// synthesized again, faster, only when its audio went over the limit and only as far as it needs: the next rate
// is the one at which the audio would take `espeak_fit_share` of the limit if its length fell in proportion to
// the rate (pauses make it fall a little less, hence the share). A request slower than 0 % whose text needs
// more than the 0 % rate goes the way a request at 0 % goes from there (that rate first, then the same steps),
// so that for one text a slower request is never spoken faster than one at 0 %.
constexpr double espeak_fit_share = 0.92;
struct Espeak_Rate_Search {
    Espeak_Speed normal;         // the voice's speed at 0 %
    bool on_normal_path;         // set once this search synthesizes what a request at 0 % would (true at 0 % and above)
};
Espeak_Rate_Search espeak_rate_search(std::string_view espeak_language, int rate_percent);
// The speed to synthesize at next after audio of `seconds` at `current` went over `limit_seconds`; false when
// espeak-ng has no faster rate.
bool espeak_faster_speed(Espeak_Rate_Search* search, Espeak_Speed current, double seconds, double limit_seconds,
                         Espeak_Speed* next);
