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
