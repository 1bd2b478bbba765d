// A headless Reader with SDL's dummy audio driver and a fake playback clock, plus builders of WAV images and
// speech parts, for the playback, generation and highlight tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../reader/reader_fixture.h"
#include "ui/speech/speech_views.h"

struct Speech_Fixture : Reader_Fixture {
    uint64_t now = 1000;  // the playback clock, milliseconds

    Speech_Fixture();
    Speech_View_State& speech() { return views.speech; }
    Audio_Playback& playback() { return views.speech.playback; }
    const std::string& status() const { return app.status_message; }
    // The playback's device took all its stream holds, as a device that kept up with the clock has by its end
    // (the dummy device plays in real time, while the fake clock jumps).
    void device_took_all();
};

// A device held paused behind its stream's back takes a little of what the stream holds, as its audio thread does
// on each pass; what it takes is dropped.
void device_takes_some(SDL_AudioStream* stream);

// How a device that is behind takes what its stream holds once the stream's audio ran out by the clock, and the
// pass that must end the stream: the cases of the drain rule, for each kind of stream that follows it.
struct Drain_Case {
    const char* name;
    std::vector<uint64_t> takes;  // ms past the end at which the device takes some (device_takes_some)
    uint64_t took_all;            // ms past the end at which it took the rest; 0 = never
    uint64_t ends;                // ms past the end of the pass that ends the stream
    // The passes to make, in order: the end, each moment the device takes, either side of the drain limit and of
    // the end; none after the end.
    std::vector<uint64_t> passes() const;
    // What the device does at `past` ms past the end, before that pass.
    void device_at(SDL_AudioStream* stream, uint64_t past) const;
};
const std::vector<Drain_Case>& drain_cases();

// SDL's audio on another driver for a scope, with the hints given (read when a device opens), then on the dummy
// driver again. The disk driver writes every byte its device plays to a file.
class Scoped_Audio_Driver {
public:
    Scoped_Audio_Driver(const char* driver, std::vector<std::pair<const char*, std::string>> hints);
    ~Scoped_Audio_Driver();
    Scoped_Audio_Driver(const Scoped_Audio_Driver&) = delete;
    Scoped_Audio_Driver& operator=(const Scoped_Audio_Driver&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<std::pair<const char*, std::string>> hints_;
    int depth_ = 0;  // how often the audio subsystem had been started before: it is started as often again after
    bool ok_ = false;
};

// A PCM WAV image of `frames` frames of a quiet tone.
std::string test_wav(int rate, int channels, int bits, size_t frames);
// 16-bit mono 24 kHz audio lasting `ms` milliseconds.
std::string test_wav_ms(int ms, int rate = 24000);

// A unit alignment JSON of `units` (texts tiling a chunk) with consecutive times starting at `start` seconds, each
// unit lasting `step` seconds.
std::string unit_alignment(const std::vector<std::string>& units, double start, double step);

// A part of `text` for [start, end) with the given WAV and alignment (relative to the part's own audio).
Speech_Part* test_part(const std::string& text, int64_t start, int64_t end, int64_t index, std::string wav,
                       const std::string& alignment = "", double start_seconds = 0);
