// The espeak-ng voices' speeds: every voice slows down as the request's rate falls and speeds up as it rises,
// below espeak-ng's lowest rate through pauses between words.
#include <gtest/gtest.h>

#include "speech_worker/voice_rates.h"

TEST(VoiceRates, EveryVoiceIsSlowerAtEveryLowerRate) {
    for (const char* language : {"en-us", "en-gb", "de", "fr-fr", "ko", "cmn", "yue", "ja", "th"}) {
        SCOPED_TRACE(language);
        Espeak_Speed previous = espeak_speed(language, -50);
        EXPECT_GE(previous.rate, 80);
        for (int percent = -45; percent <= 100; percent += 5) {
            Espeak_Speed speed = espeak_speed(language, percent);
            bool faster = speed.rate > previous.rate || (speed.rate == previous.rate && speed.word_gap < previous.word_gap);
            EXPECT_TRUE(faster) << percent << " %: rate " << speed.rate << " gap " << speed.word_gap;
            EXPECT_LE(speed.rate, 900);
            previous = speed;
        }
        EXPECT_EQ(espeak_speed(language, 0).word_gap, 0);
    }
    // English at half speed lies below espeak-ng's lowest rate: the rest of the slowdown is pauses.
    EXPECT_EQ(espeak_speed("en-us", -50).rate, 80);
    EXPECT_GT(espeak_speed("en-us", -50).word_gap, 0);
    // Mandarin's natural rate is well above espeak-ng's default of 175.
    EXPECT_GT(espeak_speed("cmn", 0).rate, 300);
}
