// The product worker on the real espeak-ng voice, run the desktop's way: argv [path], the request written,
// standard input kept open until the worker has answered.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include <utf8proc.h>

#include "worker_checks.h"
#include "worker_process.h"

namespace {

struct Spoken {
    nlohmann::json alignment;
    Wav_Audio audio;
};

bool has_letter_or_digit(const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size());
    while (at < size) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &c);
        if (n <= 0) return false;
        utf8proc_category_t category = utf8proc_category(c);
        if (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO && category != UTF8PROC_CATEGORY_MN &&
            category != UTF8PROC_CATEGORY_MC && category != UTF8PROC_CATEGORY_ME)
            return true;
        at += n;
    }
    return false;
}

double rms(const std::vector<int16_t>& samples, double from, double to) {
    size_t a = static_cast<size_t>(from * 24000), b = std::min(samples.size(), static_cast<size_t>(to * 24000));
    double sum = 0;
    for (size_t i = a; i < b; i++) sum += static_cast<double>(samples[i]) * samples[i];
    return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0;
}

// Speaks one text and checks everything a client relies on.
Spoken speak(const std::string& text, const std::string& locale, int rate_percent = 0) {
    Spoken spoken;
    Worker_Run run = run_worker(espeak_worker_path(), request_line(speech_request(text, locale, "Voice-" + locale, rate_percent)));
    EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
    EXPECT_EQ(run.err, "");
    if (run.exit_code != 0) return spoken;
    nlohmann::json response = check_success_line(run.out);
    EXPECT_EQ(response.value("id", 0), 42);
    spoken.audio = check_worker_wav(base64_decode(response.value("audio_base64", "")));
    std::string alignment_text = response.value("alignment_json", "");
    spoken.alignment = nlohmann::json::parse(alignment_text, nullptr, false);
    EXPECT_TRUE(spoken.alignment.is_object());
    EXPECT_EQ(spoken.alignment.dump(), alignment_text) << "compact, keys in byte order";
    EXPECT_EQ(spoken.alignment.value("format", ""), "quenlith-speech-units-v1");

    const nlohmann::json& units = spoken.alignment["units"];
    const nlohmann::json& starts = spoken.alignment["unit_start_times_seconds"];
    const nlohmann::json& ends = spoken.alignment["unit_end_times_seconds"];
    EXPECT_EQ(units.size(), starts.size());
    EXPECT_EQ(units.size(), ends.size());
    std::string joined;
    double previous_start = 0, last_end = 0;
    for (size_t i = 0; i < units.size() && i < starts.size() && i < ends.size(); i++) {
        std::string unit = units[i].get<std::string>();
        double start = starts[i].get<double>(), end = ends[i].get<double>();
        joined += unit;
        EXPECT_GE(start, previous_start) << unit;
        EXPECT_LE(start, end) << unit;
        previous_start = start;
        last_end = std::max(last_end, end);
        if (has_letter_or_digit(unit)) {
            // A timed word, and what is heard under it is speech, not silence.
            EXPECT_GT(end, start) << "untimed word " << unit;
            EXPECT_GT(rms(spoken.audio.samples, start, end), 200.0) << "silence under " << unit;
        }
    }
    EXPECT_EQ(joined, text) << "units tile the text";
    EXPECT_LE(last_end, spoken.audio.seconds + 0.001);
    return spoken;
}

// The same ordinary story in each language, repeated (a space between the copies) up to a full request of
// 1,600 code points.
std::string full_request_text(const std::string& paragraph) {
    std::string copies = paragraph, text;
    while (copies.size() < 4 * 1600 * 4) copies += " " + paragraph;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(copies.data());
    utf8proc_ssize_t at = 0;
    for (int code_points = 0; code_points < 1600; code_points++) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(copies.size()) - at, &c);
        text.append(copies, static_cast<size_t>(at), static_cast<size_t>(n));
        at += n;
    }
    return text;
}

}  // namespace

TEST(EspeakWorker, SpeaksFourLanguagesWithVerifiedTimings) {
    const std::pair<const char*, const char*> sentences[] = {
        {"en-US", "The quick brown fox jumps over the lazy dog. It costs 3.50 on 12/03/2024, \"really\"!"},
        {"de-DE", "Grüße aus Wien \u2014 das Wetter ist schön\u2026 Straße und Übung."},
        {"zh-CN", "你好，世界。我们今天去公园散步吧！"},
        {"ja-JP", "日本語を勉強しています。東京へ行きます。"},
    };
    for (const auto& [locale, text] : sentences) {
        SCOPED_TRACE(locale);
        Spoken spoken = speak(text, locale);
        EXPECT_GT(spoken.audio.seconds, 1.0);
    }
}

TEST(EspeakWorker, LineBreaksQuotesAndEscapedCharacters) {
    speak("Tom & Jerry <said>\n\"don't\"  \u2018go\u2019\r\n\r\nNew line.", "en-US");
}

TEST(EspeakWorker, HalfRateGivesAboutTwiceTheAudio) {
    const char* text = "Reading aloud at half the speed takes about twice as long as at the normal speed.";
    Spoken normal = speak(text, "en-US", 0);
    Spoken slow = speak(text, "en-US", -50);
    ASSERT_GT(normal.audio.seconds, 0);
    double ratio = slow.audio.seconds / normal.audio.seconds;
    EXPECT_GT(ratio, 1.6);
    EXPECT_LT(ratio, 2.4);
}

TEST(EspeakWorker, AbbreviationsAndDictionaryPhrasesAreTimedWordByWord) {
    // espeak-ng reads "in the", "of the" and "this one" as one dictionary phrase, and "U.S. e.g." or "a.m., i.e."
    // as one chain of letters; each word still gets a timing of its own, with speech under it.
    Spoken spoken = speak("Mr. and Mrs. Smith met Dr. Jones at 9 a.m., i.e. early, in the U.S. e.g. here; "
                          "of the people, this one.",
                          "en-US");
    std::vector<std::string> timed;
    for (const auto& unit : spoken.alignment["units"])
        if (has_letter_or_digit(unit.get<std::string>())) timed.push_back(unit.get<std::string>());
    EXPECT_EQ(timed, (std::vector<std::string>{"Mr", "and", "Mrs", "Smith", "met", "Dr", "Jones", "at", "9", "a.m",
                                               "i.e", "early", "in", "the", "U.S", "e.g", "here", "of", "the",
                                               "people", "this", "one"}));
}

TEST(EspeakWorker, AClauseLongerThanEspeakTakesAtOnceIsSpokenWhole) {
    // espeak-ng cuts a clause of about 600 bytes itself and drops the words after the cut, sound and events.
    const char* names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    std::string text = "Sentence one";
    for (int i = 0; i < 140; i++) text += std::string(" ") + names[i % 8];
    text += ".";
    Spoken whole = speak(text, "en-US");
    size_t words = 0;
    for (const auto& unit : whole.alignment["units"]) words += has_letter_or_digit(unit.get<std::string>());
    EXPECT_EQ(words, 142u);

    // A full stop before a small letter does not end espeak-ng's clause either.
    std::string sentences;
    for (int i = 0; i < 140; i++) sentences += std::string(names[i % 8]) + (i % 9 == 8 ? ". " : " ");
    sentences.back() = '.';
    speak(sentences, "en-US");
}

TEST(EspeakWorker, AWordSpokenWithoutItsTimingIsRefused) {
    // espeak-ng speaks the Spanish "p. m." as one word and reports only the "p": the "m" has no timing.
    Worker_Run run = run_worker(espeak_worker_path(),
                                request_line(speech_request("El Sr. García llegó a las 5 p. m. a casa.", "es-ES", "Voice")));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "{\"error\":\"timing_verification_failed\",\"id\":42,\"ok\":false,\"schema_version\":1,"
                       "\"timing_error\":\"incomplete_timings\"}\n");
}

TEST(EspeakWorker, LocaleWithoutAVoiceIsACancellationWithCode2) {
    Worker_Run run = run_worker(espeak_worker_path(), request_line(speech_request("Hello", "xx-YY", "Voice")));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "{\"error\":\"provider_error\",\"id\":42,\"ok\":false,\"provider_code\":2,\"schema_version\":1}\n");
}

TEST(EspeakWorker, HongKongChineseIsSpokenInCantonese) {
    const char* text = "你好，世界。我们今天去公园散步吧！";
    Spoken hong_kong = speak(text, "zh-HK");
    Spoken cantonese = speak(text, "yue");
    Spoken mandarin = speak(text, "zh-CN");
    ASSERT_FALSE(hong_kong.audio.samples.empty());
    // espeak-ng varies its voice a little from run to run: the same voice gives the same length and nearly the
    // same waveform.
    auto same_voice = [](const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
        if (a.size() != b.size()) return false;
        double difference = 0, energy = 0;
        for (size_t i = 0; i < a.size(); i++) {
            difference += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
            energy += double(a[i]) * a[i];
        }
        return difference < 0.01 * energy;
    };
    EXPECT_TRUE(same_voice(hong_kong.audio.samples, cantonese.audio.samples)) << "the Cantonese voice";
    EXPECT_FALSE(same_voice(hong_kong.audio.samples, mandarin.audio.samples)) << "not the Mandarin one";
}

TEST(EspeakWorker, ClosedInputDuringALongSynthesisEndsWithCode125) {
    std::string text;
    const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    for (size_t i = 0; text.size() < 1590; i++) text += std::string(words[i % 8]) + " ";
    text.resize(1600, 'a');
    Worker_Run run = run_worker(espeak_worker_path(), request_line(speech_request(text, "en-US", "Voice")),
                                Stdin_After_Request::close);
    EXPECT_EQ(run.exit_code, 125);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(EspeakWorker, AFullRequestFitsTheAudioLimitAtNormalAndHalfSpeed) {
    const std::pair<const char*, const char*> paragraphs[] = {
        {"zh-CN", "今天早上我很早就起床了，因为我要去火车站接我的朋友。她从北京来，坐了五个小时的高铁。我们已经两年没有见面了，"
                  "所以我非常高兴。到了车站以后，我买了一杯咖啡，一边喝一边等她。火车准时到站，她一下车就看见了我。"},
        {"zh-HK", "今天早上我很早就起床了，因为我要去火车站接我的朋友。她从北京来，坐了五个小时的高铁。我们已经两年没有见面了，"
                  "所以我非常高兴。到了车站以后，我买了一杯咖啡，一边喝一边等她。火车准时到站，她一下车就看见了我。"},
        {"ja-JP", "今朝、私は早く起きました。駅で友達を迎えに行かなければならなかったからです。彼女は北の町から五時間も電車に"
                  "乗ってきました。私たちは二年間会っていなかったので、とてもうれしかったです。"},
        {"en-US", "This morning I got up early because I had to meet my friend at the railway station. She was coming from "
                  "the north and had been on the train for five hours. We had not seen each other for two years, so I was "
                  "very happy."},
    };
    // The eight syntheses run side by side: each takes seconds of processor time.
    std::vector<std::pair<std::string, std::future<Worker_Run>>> runs;
    for (const auto& [locale, paragraph] : paragraphs) {
        std::string text = full_request_text(paragraph);
        for (int rate : {0, -50}) {
            std::string line = request_line(speech_request(text, locale, "Voice-" + std::string(locale), rate));
            runs.emplace_back(std::string(locale) + " at " + std::to_string(rate) + " %",
                              std::async(std::launch::async, [line] { return run_worker(espeak_worker_path(), line); }));
        }
    }
    for (auto& [name, future] : runs) {
        SCOPED_TRACE(name);
        Worker_Run run = future.get();
        ASSERT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
        nlohmann::json response = check_success_line(run.out);
        Wav_Audio audio = check_worker_wav(base64_decode(response.value("audio_base64", "")));
        // Ordinary speech: a full request lasts minutes, not seconds.
        EXPECT_GT(audio.seconds, 60.0);
    }
}
