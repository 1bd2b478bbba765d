/*
 * Gives speech tests a clock they set by hand, an audio device without hardware, and WAV and
 * alignment data whose numbers can be worked out on paper. The fixture points the playback clock
 * at its own field, so moving time is one assignment. A drain case pairs what the device takes
 * with the passes to make, and the device acts before each pass. Swapping the audio driver takes
 * the subsystem down to zero starts and later restores the same count.
 */
#include "speech_fixture.h"

#include <algorithm>
#include <cmath>

// The static local runs the start once per process, so later fixtures get the first result back.
// The hint has to come before the start, because SDL picks its driver then.
static bool open_dummy_audio() {
    static bool opened = [] {
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        return SDL_InitSubSystem(SDL_INIT_AUDIO);
    }();
    return opened;
}

Speech_Fixture::Speech_Fixture() {
    EXPECT_TRUE(open_dummy_audio()) << SDL_GetError();
    // The lambda captures nothing and gets the fixture as its data pointer, so the fixture must
    // stay at this address while the clock is in use.
    views.speech.clock = Speech_Clock{this, [](void* data) { return static_cast<Speech_Fixture*>(data)->now; }};
}

void Speech_Fixture::device_took_all() {
    if (SDL_AudioStream* stream = views.speech.playback.stream) {
        ASSERT_TRUE(SDL_ClearAudioStream(stream)) << SDL_GetError();
    }
}

void device_takes_some(SDL_AudioStream* stream) {
    char taken[960];
    EXPECT_GT(SDL_GetAudioStreamData(stream, taken, int(sizeof taken)), 0) << SDL_GetError();
}

std::vector<uint64_t> Drain_Case::passes() const {
    std::vector<uint64_t> list = takes;
    list.insert(list.end(), {0, 300, audio_drain_limit_ms - 1, audio_drain_limit_ms, ends - 1, ends});
    if (took_all) list.push_back(took_all);
    std::erase_if(list, [&](uint64_t past) { return past > ends; });
    std::sort(list.begin(), list.end());
    // unique drops only neighbours that are equal, hence the sort. A repeated pass would make the
    // device take twice at one moment: 700 is listed twice in the first case, as took_all and as
    // ends.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

void Drain_Case::device_at(SDL_AudioStream* stream, uint64_t past) const {
    if (std::find(takes.begin(), takes.end(), past) != takes.end()) device_takes_some(stream);
    if (took_all && past == took_all) {
        EXPECT_TRUE(SDL_ClearAudioStream(stream)) << SDL_GetError();
    }
}

const std::vector<Drain_Case>& drain_cases() {
    static const std::vector<Drain_Case> cases = {
        {"a device that started late takes the rest", {}, 700, 700},
        {"a device that takes nothing", {}, 0, audio_drain_limit_ms},
        // Further behind than the drain limit, and still taking: kept until it took the last of it.
        {"a slow device that keeps taking", {1000, 2500, 4000}, 5000, 5000},
        // Given up the drain limit after it last took some, not after the end.
        {"a device that takes for a while, then stalls", {300, 1500}, 0, 1500 + audio_drain_limit_ms},
    };
    return cases;
}

Scoped_Audio_Driver::Scoped_Audio_Driver(const char* driver, std::vector<std::pair<const char*, std::string>> hints)
    : hints_(std::move(hints)) {
    // SDL counts starts of a subsystem and changes driver only on a fresh one, so every earlier
    // start is undone and counted here.
    while (SDL_WasInit(SDL_INIT_AUDIO)) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        depth_++;
    }
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, driver);
    for (const auto& [name, value] : hints_) SDL_SetHint(name, value.c_str());
    ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO);
}

Scoped_Audio_Driver::~Scoped_Audio_Driver() {
    // A failed start added nothing to SDL's count, so there is nothing to undo.
    if (ok_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    for (const auto& [name, value] : hints_) SDL_ResetHint(name);
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    for (int i = 0; i < depth_; i++) EXPECT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
}

std::string test_wav(int rate, int channels, int bits, size_t frames) {
    size_t block = static_cast<size_t>(channels * bits / 8);
    size_t data = frames * block;
    std::string wav(44 + data, '\0');
    auto put16 = [&](size_t at, uint16_t v) {
        wav[at] = static_cast<char>(v & 0xff);
        wav[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) wav[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    wav.replace(0, 4, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 + data - 8.
    put32(4, static_cast<uint32_t>(36 + data));
    wav.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put16(20, 1);
    put16(22, static_cast<uint16_t>(channels));
    put32(24, static_cast<uint32_t>(rate));
    put32(28, static_cast<uint32_t>(rate * block));
    put16(32, static_cast<uint16_t>(block));
    put16(34, static_cast<uint16_t>(bits));
    wav.replace(36, 4, "data");
    put32(40, static_cast<uint32_t>(data));
    // Only even bytes are set, to 0 through 6, so 16-bit samples stay tiny but not all zero.
    for (size_t i = 0; i < data; i += 2) wav[44 + i] = static_cast<char>((i / 2) % 7);
    return wav;
}

std::string test_wav_ms(int ms, int rate) { return test_wav(rate, 1, 16, static_cast<size_t>(rate) * ms / 1000); }

std::string unit_alignment(const std::vector<std::string>& units, double start, double step) {
    Speech_Alignment alignment;
    alignment.units = true;
    double at = start;
    for (const std::string& unit : units) {
        alignment.texts.push_back(unit);
        alignment.starts.push_back(at);
        // The same sum becomes the next unit's start, so units touch without gap or overlap: with
        // start 0 and step 0.1, the third runs from 0.2 to 0.3.
        alignment.ends.push_back(at + step);
        at += step;
    }
    std::string json;
    EXPECT_TRUE(encode_speech_alignment(alignment, &json));
    return json;
}

Speech_Part* test_part(const std::string& text, int64_t start, int64_t end, int64_t index, std::string wav,
                       const std::string& alignment, double start_seconds) {
    return new_speech_part(&wav, alignment, text, start, end, index, start_seconds);
}
