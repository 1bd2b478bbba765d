// The product worker on the real espeak-ng voice, run the desktop's way: argv [path], the request written,
// standard input kept open until the worker has answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <tuple>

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

// The words of a text that carry letters or digits, as the units give them.
std::vector<std::string> timed_words(const Spoken& spoken) {
    std::vector<std::string> timed;
    if (!spoken.alignment.contains("units")) return timed;
    for (const auto& unit : spoken.alignment["units"])
        if (has_letter_or_digit(unit.get<std::string>())) timed.push_back(unit.get<std::string>());
    return timed;
}

TEST(EspeakWorker, AbbreviationsSpokenAsOneWordAreTimedAsOne) {
    // espeak-ng spells "c.-à-d." and "p. m." as one word and reports only its first letter; its phonemes show
    // the other letters spoken in it, so the abbreviation is one unit.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"fr-FR", "Il faut partir tôt, c.-à-d. avant huit heures, pour éviter les bouchons.", "c.-à-d"},
        {"es-ES", "El Sr. García llegó a las 5 p. m. a casa.", "p. m"},
    };
    for (const auto& [locale, text, abbreviation] : cases) {
        SCOPED_TRACE(text);
        std::vector<std::string> words = timed_words(speak(text, locale));
        EXPECT_NE(std::find(words.begin(), words.end(), abbreviation), words.end());
    }
}

TEST(EspeakWorker, JapaneseWithAMiddleDotIsTimed) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"ジョン・スミス氏が来日した。", {"ジョン・スミス氏が来日した"}},
        {"コーヒー・紅茶・ジュースがあります。", {"コーヒー・紅茶・ジュースがあります"}},
        {"政府は電気・都市ガス料金の補助継続を盛り込んだ経済対策をまとめた。", {"政府は電気・都市ガス料金の補助継続を盛り込んだ経済対策をまとめた"}},
        {"日米・日中の首脳会談が相次いで開かれた。", {"日米・日中の首脳会談が相次いで開かれた"}},
    };
    for (const auto& [text, words] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(timed_words(speak(text, "ja-JP")), words);
    }
}

// Ordinary news sentences. espeak-ng gives a Korean word that begins with ㄴ or ㅁ no event of its own: it
// speaks it as one word with the word before, or at the start of a clause with the word after.
const char* const korean_news[] = {
    "내일은 전국이 대체로 맑겠으나 아침 기온이 크게 떨어지겠습니다.",
    "정부는 물가 안정을 위해 다양한 대책을 마련하고 있다고 밝혔습니다.",
    "서울시는 다음 달부터 대중교통 요금을 인상한다고 발표했습니다.",
    "한국은행은 기준금리를 현재 수준으로 유지하기로 결정했습니다.",
    "올해 수출은 반도체 호조에 힘입어 지난해보다 크게 늘었습니다.",
    "국회는 오늘 본회의를 열고 내년도 예산안을 통과시켰습니다.",
    "경찰은 사고 원인을 조사하고 있으며 목격자를 찾고 있습니다.",
    "기상청은 이번 주말 남부 지방에 많은 비가 내릴 것으로 예보했습니다.",
    "대통령은 해외 순방을 마치고 오늘 오후 귀국했습니다.",
    "전문가들은 부동산 시장의 불확실성이 당분간 이어질 것으로 내다봤습니다.",
    "교육부는 새 학기부터 초등학교 돌봄 교실을 확대한다고 밝혔습니다.",
    "지난달 소비자 물가는 작년 같은 달보다 삼 퍼센트 올랐습니다.",
    "보건 당국은 독감 예방 접종을 서둘러 달라고 당부했습니다.",
    "이번 화재로 공장 건물 일부가 불에 탔지만 인명 피해는 없었습니다.",
    "프로야구 개막전에는 만 명이 넘는 관중이 경기장을 찾았습니다.",
    "환경부는 미세먼지 저감을 위한 비상 조치를 시행한다고 밝혔습니다.",
    "주요 기업들은 하반기 채용 규모를 지난해 수준으로 유지할 계획입니다.",
    "여야는 민생 법안 처리를 놓고 막판 협상을 이어가고 있습니다.",
    "이번 연휴 기간 고속도로 교통량은 평소보다 크게 늘어날 전망입니다.",
    "농림부는 쌀 수확량이 작년보다 소폭 감소할 것으로 예상했습니다.",
};

TEST(EspeakWorker, KoreanNewsSentencesAreTimed) {
    std::vector<std::future<Worker_Run>> runs;
    for (const char* sentence : korean_news) {
        std::string line = request_line(speech_request(sentence, "ko-KR", "Voice-ko-KR"));
        runs.push_back(std::async(std::launch::async, [line] { return run_worker(espeak_worker_path(), line); }));
    }
    int refused = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        Worker_Run run = runs[i].get();
        if (run.exit_code == 0) continue;
        refused++;
        EXPECT_EQ(run.out, "{\"error\":\"timing_verification_failed\",\"id\":42,\"ok\":false,\"schema_version\":1,"
                           "\"timing_error\":\"incomplete_timings\"}\n") << korean_news[i];
    }
    EXPECT_LE(refused, 1);
    // Joined words are one unit, with speech under it (speak checks every unit).
    EXPECT_EQ(timed_words(speak(korean_news[0], "ko-KR")),
              (std::vector<std::string>{"내일은 전국이", "대체로 맑겠으나", "아침", "기온이", "크게", "떨어지겠습니다"}));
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

// A full request of news text dense in kanji: espeak-ng's Japanese voice spells each kanji as a phrase, so at
// the voice's rate the audio would go over the limit. It is spoken faster, and never faster at -50 % than at 0 %.
TEST(EspeakWorker, AFullRequestOfKanjiDenseNewsFitsTheAudioLimit) {
    const std::pair<const char*, const char*> paragraphs[] = {
        {"ja-JP", "政府は十五日の閣議で、電気・都市ガス料金の補助継続や低所得世帯への給付金支給を柱とする総合経済対策を決定"
                  "した。財政支出は国と地方の合計で約二十一兆円に上り、補正予算案を臨時国会に提出する方針だ。首相は記者会見"
                  "で「物価高に負けない賃上げを実現し、地方経済を下支えする」と強調した。与党内には財源確保を巡る慎重論も根強"
                  "く、野党は国債増発による財政悪化を懸念している。日本銀行は同日、金融政策決定会合で大規模緩和策の現状維持を"
                  "決め、長期金利の変動幅を据え置いた。市場関係者の間では追加利上げの時期を探る動きが強まっている。"},
        {"zh-CN", "国务院总理在北京主持召开常务会议，研究部署进一步扩大内需、促进消费的政策措施。会议指出，今年以来国民经济"
                  "持续恢复向好，但外部环境依然复杂严峻，国内需求仍显不足。会议要求各地区各部门加大财政金融支持力度，推动重大"
                  "项目尽快开工建设，稳定就业和居民收入预期。国家统计局发布的数据显示，上月社会消费品零售总额同比增长百分之五"
                  "点三，制造业投资保持较快增长。专家认为，随着政策效应逐步显现，全年经济增长目标有望顺利实现。"},
        {"zh-HK", "國務院總理在北京主持召開常務會議，研究部署進一步擴大內需、促進消費的政策措施。會議指出，今年以來國民經濟"
                  "持續恢復向好，但外部環境依然複雜嚴峻，國內需求仍顯不足。會議要求各地區各部門加大財政金融支持力度，推動重大"
                  "項目盡快開工建設，穩定就業和居民收入預期。國家統計局發布的數據顯示，上月社會消費品零售總額同比增長百分之五"
                  "點三，製造業投資保持較快增長。專家認為，隨著政策效應逐步顯現，全年經濟增長目標有望順利實現。"},
    };
    // One language at a time, its two rates side by side: a synthesized-again request must have the processor
    // time to finish within the worker's 75-second wait.
    for (const auto& [locale, paragraph] : paragraphs) {
        std::string text = full_request_text(paragraph);
        std::vector<std::pair<std::string, std::future<Worker_Run>>> runs;
        for (int rate : {0, -50}) {
            std::string line = request_line(speech_request(text, locale, "Voice-" + std::string(locale), rate));
            runs.emplace_back(std::string(locale) + " at " + std::to_string(rate) + " %",
                              std::async(std::launch::async, [line] { return run_worker(espeak_worker_path(), line); }));
        }
        double normal_seconds = 0;
        for (auto& [name, future] : runs) {
            SCOPED_TRACE(name);
            Worker_Run run = future.get();
            ASSERT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
            nlohmann::json response = check_success_line(run.out);
            Wav_Audio audio = check_worker_wav(base64_decode(response.value("audio_base64", "")));
            EXPECT_GT(audio.seconds, 240.0);
            if (name.ends_with(" 0 %")) normal_seconds = audio.seconds;
            else EXPECT_GE(audio.seconds, normal_seconds - 0.5) << "slower than at 0 %";
        }
    }
}
