// WAV parsing, parts and their timings, joining recordings, the two alignment formats, and voice locales.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "domain/speech/speech.h"

// A PCM WAV with `samples` 16-bit mono samples at `rate`, optionally with extra chunks before "data".
static std::string test_wav(size_t samples, uint32_t rate = 24000, std::string extra = "", uint16_t format = 1) {
    // Sample i holds the value i, low byte first, so a shifted or swapped stretch of audio does
    // not compare equal.
    std::string pcm;
    for (size_t i = 0; i < samples; i++) {
        pcm.push_back(char(i & 0xFF));
        pcm.push_back(char((i >> 8) & 0xFF));
    }
    // The four dots hold the place of the RIFF size, which is patched at the end.
    std::string wav = "RIFF....WAVEfmt ";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) wav.push_back(char((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](uint16_t v) { wav.push_back(char(v & 0xFF)); wav.push_back(char(v >> 8)); };
    // The 16-byte fmt chunk: format, one channel, sample rate, bytes per second, bytes per frame,
    // bits per sample. With no extra chunks the samples start at 12 + 24 + 8 = 44.
    u32(16);
    u16(format);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    wav += extra;
    wav += "data";
    u32(uint32_t(pcm.size()));
    wav += pcm;
    // Must come last, when the length is final. The size leaves out the 8 bytes of the RIFF tag
    // and the size field itself.
    put_u32_le(&wav, 4, uint32_t(wav.size() - 8));
    return wav;
}

TEST(Wav, Parses_Plain_And_Chunked_Files_And_Refuses_Broken_Ones) {
    std::string plain = test_wav(100);
    Wav_Pcm parsed = parse_wav_pcm(plain);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.pcm.size(), 200u);
    // 24000 samples of 2 bytes each per second.
    EXPECT_EQ(parsed.byte_rate, 48000u);

    // A LIST chunk of odd size with its pad byte between fmt and data.
    std::string list = "LIST";
    // The explicit length 4 keeps the NUL bytes, where a plain literal would end after \x05. The
    // chunk size says 5 and leaves out the pad byte, so a parser that forgets the pad looks for
    // "data" one byte early.
    list += std::string("\x05\x00\x00\x00", 4) + "abcde" + std::string(1, '\0');
    Wav_Pcm chunked = parse_wav_pcm(test_wav(10, 24000, list));
    ASSERT_TRUE(chunked.ok);
    EXPECT_EQ(chunked.pcm.size(), 20u);

    // The plain file has 244 bytes. 43 is one short of the smallest header, and without its last
    // byte the data chunk still claims 200 bytes where 199 are left.
    struct Case {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"43 bytes", plain.substr(0, 43)},
        {"data longer than the file", plain.substr(0, plain.size() - 1)},
        {"float format", test_wav(10, 24000, "", 3)},
        {"no RIFF", "RIFX" + plain.substr(4)},
        {"zero byte rate", test_wav(10, 0)},
    };
    for (const Case& c : refused) EXPECT_FALSE(parse_wav_pcm(c.bytes).ok) << c.name;
}

TEST(Wav, Pcm_Wrap_Writes_The_24k_Mono_Header_And_Refuses_Odd_Or_Tiny_Pcm) {
    std::string wav;
    ASSERT_TRUE(pcm16_mono_24k_to_wav(std::string(480, '\x01'), &wav));
    ASSERT_EQ(wav.size(), 44u + 480u);
    // The RIFF size is 44 + 480 - 8 = 516. Offsets 24, 28 and 40 hold the sample rate, the byte
    // rate and the data size.
    EXPECT_EQ(wav_read_u32(wav, 4), 480u + 36u);
    EXPECT_EQ(wav_read_u32(wav, 24), 24000u);
    EXPECT_EQ(wav_read_u32(wav, 28), 48000u);
    EXPECT_EQ(wav_read_u32(wav, 40), 480u);
    EXPECT_TRUE(parse_wav_pcm(wav).ok);
    // 20971522 is 20 MiB plus 2: an even size, so it is refused for its length and not for half a
    // sample.
    for (size_t size : {size_t(0), size_t(1), size_t(3), size_t(20971522)}) {
        EXPECT_FALSE(pcm16_mono_24k_to_wav(std::string(size, '\0'), &wav)) << size;
        // wav still holds the good file on the first pass, so this shows that a refusal clears the
        // output.
        EXPECT_TRUE(wav.empty());
    }
}

static std::string units_json(std::vector<std::string> units, std::vector<double> starts, std::vector<double> ends) {
    std::string json;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(encode_speech_alignment({units, starts, ends, true}, &json));
    return json;
}

TEST(Speech_Parts, Timings_Tile_The_Chunk_Or_Are_Dropped) {
    std::string text = "Hi there. Next";
    std::string wav = test_wav(24000);  // 1.0 s
    // The chunk is bytes 0 to 10, "Hi there. ", and the units have 2 + 1 + 7 bytes, so they cover
    // it exactly. The last argument is where the part starts in the whole recording, in seconds.
    Speech_Part* part = new_speech_part(&wav, units_json({"Hi", " ", "there. "}, {0, 0.3, 0.35}, {0.3, 0.35, 0.8}),
                                        text, 0, 10, 0, 2.0);
    ASSERT_NE(part, nullptr);
    // The part takes the audio out of the string passed to it.
    EXPECT_TRUE(wav.empty());
    EXPECT_DOUBLE_EQ(part->duration, 1.0);
    EXPECT_TRUE(part->unit_format);
    ASSERT_EQ(part->unit_timings.size(), 3u);
    // The third unit starts after the 2 + 1 bytes before it, and its time is shifted by the part's
    // start: 2.0 + 0.35.
    EXPECT_EQ(part->unit_timings[2].text_start, 3);
    EXPECT_EQ(part->unit_timings[2].text_end, 10);
    EXPECT_DOUBLE_EQ(part->unit_timings[2].start_seconds, 2.35);
    release_speech_part(part);

    // "there. N" agrees with the full text but ends at byte 11, one past the chunk. For all of
    // these the part is still made with its audio; only the timings are dropped.
    struct Case {
        const char* name;
        std::string json;
    } misfits[] = {
        {"covers part of the chunk", units_json({"Hi", " "}, {0, 0.3}, {0.3, 0.35})},
        {"spells another text", units_json({"Ho", " ", "there. "}, {0, 0.3, 0.35}, {0.3, 0.35, 0.8})},
        {"past the chunk", units_json({"Hi", " ", "there. N"}, {0, 0.3, 0.35}, {0.3, 0.35, 0.8})},
        {"not json", "{"},
    };
    for (const Case& c : misfits) {
        std::string chunk_wav = test_wav(100);
        Speech_Part* misfit = new_speech_part(&chunk_wav, c.json, text, 0, 10, 0, 0);
        EXPECT_TRUE(misfit->unit_timings.empty()) << c.name;
        EXPECT_GT(misfit->duration, 0) << c.name;
        release_speech_part(misfit);
    }
}

TEST(Speech_Parts, A_Part_Held_Twice_Is_Freed_After_Both_Released) {
    std::string wav = test_wav(10);
    Speech_Part* part = new_speech_part(&wav, "", "ab", 0, 2, 0, 0);
    // retain_speech_part hands back the same part with its count raised, so the test and the event
    // each owe one release.
    std::vector<Speech_Part*> event{retain_speech_part(part)};
    EXPECT_EQ(part->ref_count.load(), 2);
    release_speech_part(part);
    EXPECT_EQ(part->ref_count.load(), 1);  // the event's reference keeps it alive
    // Gives up the last reference, so part must not be read after this.
    free_speech_parts(&event);
    EXPECT_TRUE(event.empty());
}

TEST(Speech_Parts, Joining_Shifts_Later_Units_And_Sums_The_Data) {
    std::string text = "One. Two.";
    std::string wav_a = test_wav(24000);      // 1.0 s
    std::string wav_b = test_wav(60000);      // 2.5 s
    Speech_Part* a = new_speech_part(&wav_a, units_json({"One. "}, {0.1}, {0.9}), text, 0, 5, 0, 0);
    // Has to come after a is made, as a's duration is the start time of b.
    Speech_Part* b = new_speech_part(&wav_b, units_json({"Two."}, {0.2}, {2.4}), text, 5, 9, 1, a->duration);
    std::string joined, alignment;
    assemble_speech_recording(text, {a, b}, &joined, &alignment);
    // One header for both: the data of 48000 and 120000 bytes follow each other after 44 bytes.
    ASSERT_EQ(joined.size(), 44u + 48000u + 120000u);
    EXPECT_EQ(wav_read_u32(joined, 40), 168000u);
    EXPECT_EQ(joined.substr(44, 48000), a->pcm);
    EXPECT_EQ(joined.substr(44 + 48000), b->pcm);
    Speech_Alignment decoded;
    ASSERT_TRUE(decode_speech_alignment(alignment, &decoded));
    EXPECT_TRUE(decoded.units);
    ASSERT_EQ(decoded.texts, (std::vector<std::string>{"One. ", "Two."}));
    // b's unit starts at 0.2 within its own part and a lasts 1.0, so 1.2 in the recording. It ends
    // at 3.4, inside the 3.5 seconds checked next.
    EXPECT_DOUBLE_EQ(decoded.starts[1], 1.2);
    EXPECT_TRUE(validate_speech_unit_alignment(text, decoded, 3.5));

    // One part without timings empties the joined alignment; the audio still joins.
    std::string wav_c = test_wav(24000);
    Speech_Part* c = new_speech_part(&wav_c, "", text, 5, 9, 1, 1.0);
    assemble_speech_recording(text, {a, c}, &joined, &alignment);
    EXPECT_EQ(joined.size(), 44u + 96000u);
    // alignment was filled by the first join, so this also shows that the old result is cleared.
    EXPECT_TRUE(alignment.empty());
    // Joining leaves the references with the caller, so each part is released here.
    for (Speech_Part* part : {a, b, c}) release_speech_part(part);
}

TEST(Speech_Alignment, Validation_Table) {
    std::string text = "Hi there";
    Speech_Alignment good{{"Hi", " ", "there"}, {0, 0.3, 0.35}, {0.3, 0.35, 0.8}, true};
    EXPECT_TRUE(validate_speech_unit_alignment(text, good, 0.8));
    // The last unit ends at 0.8; running over by 0.002 seconds is already too much.
    EXPECT_FALSE(validate_speech_unit_alignment(text, good, 0.798));

    // The gap is one in the text: "Hi" and "there" leave out the space. Silence between units is
    // allowed, as in the joined recording above, where 0.9 is followed by 1.2. NAN needs a check
    // of its own, because every ordered comparison with it is false.
    struct Case {
        const char* name;
        Speech_Alignment alignment;
    } bad[] = {
        {"gap", {{"Hi", "there"}, {0, 0.35}, {0.3, 0.8}, true}},
        {"negative first start", {{"Hi", " ", "there"}, {-0.1, 0.3, 0.35}, {0.3, 0.35, 0.8}, true}},
        {"decreasing start", {{"Hi", " ", "there"}, {0.2, 0.1, 0.35}, {0.3, 0.35, 0.8}, true}},
        {"start after end", {{"Hi", " ", "there"}, {0, 0.36, 0.35}, {0.3, 0.35, 0.8}, true}},
        {"not finite", {{"Hi", " ", "there"}, {0, NAN, 0.35}, {0.3, 0.35, 0.8}, true}},
        {"counts differ", {{"Hi", " ", "there"}, {0, 0.3}, {0.3, 0.35, 0.8}, true}},
        {"empty unit", {{"Hi", "", " ", "there"}, {0, 0.3, 0.3, 0.35}, {0.3, 0.3, 0.35, 0.8}, true}},
        {"rest left", {{"Hi", " "}, {0, 0.3}, {0.3, 0.35}, true}},
    };
    for (const Case& c : bad) EXPECT_FALSE(validate_speech_unit_alignment(text, c.alignment, 1.0)) << c.name;

    // The limit is 20000 units: 20001 are refused, and one fewer passes with the text shortened to
    // match. All times are 0, so equal starts and units of no length are accepted.
    std::string many_text(20001, 'a');
    Speech_Alignment many{std::vector<std::string>(20001, "a"), std::vector<double>(20001, 0.0),
                          std::vector<double>(20001, 0.0), true};
    EXPECT_FALSE(validate_speech_unit_alignment(many_text, many, 1.0));
    many.texts.pop_back();
    many.starts.pop_back();
    many.ends.pop_back();
    EXPECT_TRUE(validate_speech_unit_alignment(many_text.substr(1), many, 1.0));
}

TEST(Speech_Alignment, Both_Formats_Round_Trip_And_Unknown_Formats_Are_Refused) {
    Speech_Alignment units{{"a", "b"}, {0, 0.5}, {0.5, 1}, true};
    std::string json;
    ASSERT_TRUE(encode_speech_alignment(units, &json));
    // Compared as a whole string, so the key order and whole numbers written as 0.0 and 1.0 are
    // part of the format.
    EXPECT_EQ(json, "{\"format\":\"quenlith-speech-units-v1\",\"units\":[\"a\",\"b\"],"
                    "\"unit_start_times_seconds\":[0.0,0.5],\"unit_end_times_seconds\":[0.5,1.0]}");
    EXPECT_TRUE(is_speech_units_json(json));
    Speech_Alignment back;
    ASSERT_TRUE(decode_speech_alignment(json, &back));
    EXPECT_EQ(back.texts, units.texts);
    EXPECT_EQ(back.starts, units.starts);
    EXPECT_TRUE(back.units);

    Speech_Alignment characters{{"a"}, {0}, {1}, false};
    ASSERT_TRUE(encode_speech_alignment(characters, &json));
    // The character format carries no format key; its absence is what tells the two apart.
    EXPECT_EQ(json.find("format"), std::string::npos);
    EXPECT_FALSE(is_speech_units_json(json));
    ASSERT_TRUE(decode_speech_alignment(json, &back));
    EXPECT_FALSE(back.units);

    // Keys may come in any order. The second row has no times and still decodes, as matching
    // counts are a matter for validation. A format or a character that is not a string is refused.
    struct Case {
        std::string json;
        bool ok;
        bool units;
    } cases[] = {
        {" { \"character_end_times_seconds\":[1], \"characters\":[\"x\"], \"character_start_times_seconds\":[0] } ",
         true, false},
        {"{\"format\":\"\",\"characters\":[\"x\"]}", true, false},
        {"{\"units\":[\"x\"],\"format\":\"quenlith-speech-units-v1\"}", true, true},
        {"{\"format\":\"other-v2\",\"units\":[\"x\"]}", false, false},
        {"{\"format\":7}", false, false},
        {"{\"characters\":[1]}", false, false},
        {"[1,2]", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // back is reused, so the first refused row also shows that a failure clears the units
        // decoded before it.
        EXPECT_EQ(decode_speech_alignment(c.json, &back), c.ok) << c.json;
        if (c.ok) EXPECT_EQ(back.units, c.units) << c.json;
        else EXPECT_TRUE(back.texts.empty()) << c.json;
    }

    // The JSON around the text takes 16 + 3 = 19 bytes, which makes the whole 4 MiB plus 1.
    // Dropping one letter below brings it to exactly 4 MiB, which is accepted.
    std::string huge = "{\"characters\":[\"" + std::string(4194305 - 19, 'a') + "\"]}";
    ASSERT_EQ(huge.size(), 4194305u);
    EXPECT_FALSE(decode_speech_alignment(huge, &back));
    EXPECT_TRUE(decode_speech_alignment(huge.substr(0, 16) + huge.substr(17), &back));
}

TEST(Voice_Locales, Matching_Table) {
    // A language without a region matches any region of it, but "de-AT" does not match a plain
    // "de" voice. "den-DK" shows that a shared beginning is not enough, and zh-HK counts as yue,
    // not zh.
    struct Case {
        const char* locale;
        const char* language;
        bool matches;
    } cases[] = {
        {"nb-NO", "NO", true},     {"zh-HK", "yue", true},    {"zh-HK", "zh", false},   {"zh-CN", "zh", true},
        {"zh-TW", "zh", true},     {"zh-CN", "zh-Hans", true}, {"zh-TW", "zh-Hant", true},
        {"zh-Hans-CN", "zh-Hans-CN", true}, {"zh-CN", "zh-Hans-CN", false}, {"de-AT", "de", true},
        {"de", "de-AT", false},    {"den-DK", "de", false},   {"fr-FR", "", true},      {" EN-us ", "en", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(voice_locale_matches(c.locale, c.language), c.matches) << c.locale << " / " << c.language;
    }
    // The second argument chooses whether the key is reduced: false keeps the region, true drops
    // it and also maps "no" to "nb" and "zh-HK" to "yue".
    EXPECT_EQ(voice_language_key(" De-AT ", false), "de-at");
    EXPECT_EQ(voice_language_key("de-AT", true), "de");
    EXPECT_EQ(voice_language_key("no", true), "nb");
    EXPECT_EQ(voice_language_key("zh-HK", true), "yue");
    EXPECT_EQ(normalize_voice_locale("zh-Hans-CN"), "zh-hans-cn");

    Catalog_Voice multilingual{"en-US-AvaMultilingualNeural", "Ava", "en-US", "Female", {"de-DE", "fr-FR"}, true};
    std::string locale;
    // The voice's own locale is en-US; the match comes from its list of further locales.
    EXPECT_TRUE(catalog_voice_locale_for(multilingual, "fr", &locale));
    EXPECT_EQ(locale, "fr-FR");
    EXPECT_TRUE(catalog_voice_locale_for(multilingual, "de-CH", &locale));  // through the reduced key
    EXPECT_EQ(locale, "de-DE");
    // locale held "de-DE" from the call before, so a failed search has to empty it.
    EXPECT_FALSE(catalog_voice_locale_for(multilingual, "ja", &locale));
    EXPECT_TRUE(locale.empty());
}
