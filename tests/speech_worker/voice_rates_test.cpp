// The espeak-ng voices' speeds: every voice slows down as the request's rate falls and speeds up as it rises,
// below espeak-ng's lowest rate through pauses between words.
#include <gtest/gtest.h>

#include <map>
#include <string>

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

// Texts too long for the audio limit at their voice's rate, modelled as a length that falls with the rate but
// keeps a part (pauses) that does not: each is synthesized faster until it fits, never much faster than it
// needs, and for one text a slower request never ends up faster than one at 0 %.
TEST(VoiceRates, ATextOverTheLimitIsSpokenOnlyAsFastAsItNeeds) {
    const double limit = 436.0;
    struct Text_Model {
        double pauses, per_rate;   // seconds = pauses + per_rate / rate, pauses between words included
        double seconds(Espeak_Speed speed) const {
            return pauses + per_rate / speed.rate * (1.0 + speed.word_gap / 18.0);
        }
    };
    for (const char* language : {"ja", "cmn", "yue", "ko", "en-us", "th"}) {
        for (double pauses : {0.0, 40.0, 120.0}) {
            for (double at_normal : {300.0, 450.0, 560.0, 800.0, 1500.0}) {
                int normal_rate = espeak_speed(language, 0).rate;
                Text_Model text{pauses, (at_normal - pauses) * normal_rate};
                SCOPED_TRACE(std::string(language) + " pauses " + std::to_string(pauses) + " s, " +
                             std::to_string(at_normal) + " s at 0 %");
                std::map<int, int> final_rate;
                for (int percent : {0, -10, -25, -50}) {
                    Espeak_Speed speed = espeak_speed(language, percent);
                    Espeak_Rate_Search search = espeak_rate_search(language, percent);
                    int syntheses = 1;
                    while (text.seconds(speed) > limit) {
                        Espeak_Speed next;
                        if (!espeak_faster_speed(&search, speed, text.seconds(speed), limit, &next)) break;
                        EXPECT_TRUE(next.rate > speed.rate || next.word_gap < speed.word_gap);
                        speed = next;
                        ASSERT_LE(++syntheses, 8);
                    }
                    if (at_normal < 1000) {
                        EXPECT_LE(text.seconds(speed), limit) << percent << " %";
                        EXPECT_LE(syntheses, percent < 0 ? 4 : 3) << percent << " %";
                    }
                    final_rate[percent] = speed.rate;
                    // Faster only when the voice's own rate was too slow, and then not by much more than needed.
                    double needed = text.per_rate / (limit - pauses);
                    Espeak_Speed own = espeak_speed(language, percent);
                    if (text.seconds(own) <= limit) EXPECT_EQ(speed.rate, own.rate);
                    else if (at_normal < 1000) EXPECT_LE(speed.rate, std::max(1.2 * needed, normal_rate + 0.0));
                }
                for (int percent : {-10, -25, -50}) EXPECT_LE(final_rate[percent], final_rate[0]) << percent << " %";
            }
        }
    }
}
