// The product's synthesizer layer on libespeak-ng: an offline voice stands in for the cloud service.
//
// espeak-ng runs in its synchronous output mode with its synthesis callback on the layer's speak thread; it
// reads only its own data folder. The locale picks the voice (the service's voice name is accepted and not
// mapped); a locale without an espeak voice ends as a cancelled result with code 2. Each voice speaks at its
// own base rate, changed by the request's prosody rate (voice_rates.h); a text whose audio goes over the
// worker's limit at that rate is synthesized again faster, as long as the worker's wait leaves time for it. The
// layer gives espeak the unescaped SSML body as plain UTF-8, with the spaces that would join words into one event
// changed (synthesizer_text.h), collects its samples and word, sentence, clause-end and phoneme events, plans the
// boundaries with text offsets in SSML code points, and resamples espeak's 22,050 Hz audio to the 24,000 Hz WAV
// the worker expects. Errors are read from espeak's status codes, never printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include "speech_worker/speech_worker.h"
#include "speech_worker/synthesizer_layer.h"
#include "speech_worker/voice_rates.h"

#ifndef QUENLITH_ESPEAK_DATA_DIR
#define QUENLITH_ESPEAK_DATA_DIR "/usr/lib/x86_64-linux-gnu/espeak-ng-data"
#endif

namespace {

constexpr uint32_t espeak_rate_hz = 22050;
constexpr uint32_t output_rate_hz = 24000;
constexpr int cancel_code_bad_request = 2;

struct Espeak_Capture {
    std::vector<int16_t> samples;
    std::vector<Raw_Word_Event> words;
    std::vector<Raw_Sentence_Event> sentences;
    std::vector<uint64_t> clause_ends;
    std::vector<Raw_Phoneme_Event> phonemes;
    const std::atomic<bool>* stop = nullptr;
    uint64_t most_samples = UINT64_MAX;   // audio beyond this would be refused: espeak is stopped there
    bool over_limit = false;
    int64_t reached = 0;                  // code points up to the end of the furthest word event
};

// Time kept back from the worker's wait for planning, resampling and the worker's own timings.
constexpr auto reserve_after_synthesis = std::chrono::seconds(8);

// espeak-ng's phoneme names without the stress marks its transcriptions put before a vowel.
std::string phoneme_name(const char* name, size_t size) {
    std::string text(name, strnlen(name, size));
    size_t first = text.find_first_not_of("',%=");
    return first == std::string::npos ? "" : text.substr(first);
}

// espeak-ng is one global synthesizer; the capture of the synthesis in progress.
std::mutex espeak_mutex;
Espeak_Capture* current_capture = nullptr;
bool espeak_ready = false;
std::string espeak_init_error;

std::string status_message(espeak_ng_STATUS status) {
    char buffer[512] = {};
    espeak_ng_GetStatusCodeMessage(status, buffer, sizeof buffer);
    return std::string("espeak-ng: ") + buffer;
}

int on_espeak_audio(short* wav, int count, espeak_EVENT* events) {
    Espeak_Capture& capture = *current_capture;
    if (wav && count > 0) capture.samples.insert(capture.samples.end(), wav, wav + count);
    for (espeak_EVENT* event = events; event && event->type != espeakEVENT_LIST_TERMINATED; event++) {
        uint64_t sample = event->sample < 0 ? 0 : static_cast<uint64_t>(event->sample);
        // espeak's text positions count code points from 1.
        int64_t position = static_cast<int64_t>(event->text_position) - 1;
        if (event->type == espeakEVENT_WORD) {
            capture.words.push_back({position, event->length, sample});
            capture.reached = std::max<int64_t>(capture.reached, position + event->length);
        }
        else if (event->type == espeakEVENT_SENTENCE) capture.sentences.push_back({position, sample});
        else if (event->type == espeakEVENT_END) capture.clause_ends.push_back(sample);
        else if (event->type == espeakEVENT_PHONEME)
            capture.phonemes.push_back(
                {sample, phoneme_name(event->id.string, sizeof event->id.string), capture.words.size()});
    }
    if (capture.samples.size() > capture.most_samples) capture.over_limit = true;
    return capture.over_limit || (capture.stop && capture.stop->load()) ? 1 : 0;
}

bool ensure_espeak(std::string* error) {
    if (!espeak_ready && espeak_init_error.empty()) {
        espeak_ng_InitializePath(QUENLITH_ESPEAK_DATA_DIR);
        espeak_ng_ERROR_CONTEXT context = nullptr;
        espeak_ng_STATUS status = espeak_ng_Initialize(&context);
        espeak_ng_ClearErrorContext(&context);
        // Phoneme events can only be asked for through the older entry, which prints its failures: it runs once
        // the same initialisation has been seen to succeed, and then loads the same data again.
        if (status == ENS_OK &&
            espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, QUENLITH_ESPEAK_DATA_DIR,
                              espeakINITIALIZE_PHONEME_EVENTS | espeakINITIALIZE_DONT_EXIT) != espeak_rate_hz)
            status = ENS_NOT_SUPPORTED;
        if (status == ENS_OK) {
            espeak_SetSynthCallback(on_espeak_audio);
            espeak_ready = true;
        } else {
            espeak_init_error = status_message(status);
        }
    }
    *error = espeak_init_error;
    return espeak_ready;
}

// en-US -> en-us; Hong Kong Chinese is Cantonese, which espeak names yue.
std::string espeak_language(const std::string& locale) {
    std::string language = locale;
    for (char& c : language) {
        if (c == '_') c = '-';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (language == "zh-hk") return "yue";
    return language;
}

// The first language of the voice espeak-ng selected ("cmn" for zh-CN); its entries start with a priority byte.
std::string selected_voice_language() {
    const espeak_VOICE* voice = espeak_GetCurrentVoice();
    if (!voice || !voice->languages || !voice->languages[0]) return "";
    return voice->languages + 1;
}

// At least ceil(n * 24000 / 22050) samples, so every boundary planned at 22,050 Hz lies inside the audio.
// The input goes through in blocks: libsoxr's one-shot call slows down sharply on a whole minute of audio.
bool resample(const std::vector<int16_t>& in, std::vector<int16_t>* out, std::string* error) {
    size_t needed = (in.size() * output_rate_hz + espeak_rate_hz - 1) / espeak_rate_hz;
    out->assign(needed + 4096, 0);
    if (in.empty()) {
        out->clear();
        return true;
    }
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failed = nullptr;
    soxr_t resampler = soxr_create(espeak_rate_hz, output_rate_hz, 1, &failed, &io, &quality, nullptr);
    size_t read = 0, made = 0;
    while (!failed) {
        bool flushing = read >= in.size();
        size_t block = flushing ? 0 : std::min<size_t>(16384, in.size() - read);
        size_t used = 0, produced = 0;
        failed = soxr_process(resampler, flushing ? nullptr : in.data() + read, block, &used, out->data() + made,
                              out->size() - made, &produced);
        read += used;
        made += produced;
        if (flushing && produced == 0) break;
        if (made >= out->size()) out->resize(out->size() * 2, 0);
    }
    if (resampler) soxr_delete(resampler);
    if (failed) {
        *error = std::string("resampler: ") + failed;
        return false;
    }
    out->resize(std::max(made, needed));
    return true;
}

// The phonemes espeak-ng gives one word spoken alone, in the selected voice; empty when it gives none or
// switches language for it. Called with espeak_mutex held, between syntheses.
std::vector<std::string> word_phonemes(const std::string& word) {
    std::vector<std::string> names;
    const void* text = word.c_str();
    while (text) {
        const char* transcription = espeak_TextToPhonemes(&text, espeakCHARS_UTF8, ' ' << 8);
        if (!transcription) break;
        std::string_view rest(transcription);
        while (!rest.empty()) {
            size_t blank = rest.find_first_of(" \n");
            std::string name = phoneme_name(rest.data(), std::min(blank, rest.size()));
            rest.remove_prefix(std::min(blank == std::string_view::npos ? rest.size() : blank + 1, rest.size()));
            if (name.find('(') != std::string::npos) return {};
            if (!name.empty() && name[0] != '_') names.push_back(name);
        }
    }
    return names;
}

void run_espeak(void*, const Layer_Job& job, Layer_Job_Result* result) {
    std::lock_guard<std::mutex> lock(espeak_mutex);
    if (!ensure_espeak(&result->error)) return;

    std::string language = espeak_language(job.locale);
    espeak_VOICE selector{};
    selector.languages = language.c_str();
    espeak_ng_STATUS status = espeak_ng_SetVoiceByProperties(&selector);
    if (status == ENS_VOICE_NOT_FOUND) {
        result->reason = synth_reason_canceled;
        result->cancel_code = cancel_code_bad_request;
        return;
    }
    if (status != ENS_OK) {
        result->error = status_message(status);
        return;
    }
    const std::string text = espeak_input_text(job.ssml.points);
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::milliseconds(speech_synthesis_wait_ms) - reserve_after_synthesis;
    // Audio at 22,050 Hz that still fits the limit once resampled (with room for the resampler's last block).
    const uint64_t limit_bytes = speech_max_audio_bytes - 44;
    const uint64_t most_samples = (limit_bytes / 2 - 64) * espeak_rate_hz / output_rate_hz;
    const double limit_seconds = static_cast<double>(most_samples) / espeak_rate_hz;

    const std::string voice_language = selected_voice_language();
    Espeak_Speed speed = espeak_speed(voice_language, job.ssml.rate_percent);
    Espeak_Rate_Search search = espeak_rate_search(voice_language, job.ssml.rate_percent);
    Espeak_Capture capture;
    for (;;) {
        status = espeak_ng_SetParameter(espeakRATE, speed.rate, 0);
        if (status == ENS_OK) status = espeak_ng_SetParameter(espeakWORDGAP, speed.word_gap, 0);
        // A line shorter than espeak-ng's line length ends its clause at the line break: every line here is shorter.
        if (status == ENS_OK) status = espeak_ng_SetParameter(espeakLINELENGTH, 100000, 0);
        if (status != ENS_OK) {
            result->error = status_message(status);
            return;
        }
        capture = Espeak_Capture{};
        capture.stop = job.stop;
        capture.most_samples = most_samples;
        current_capture = &capture;
        auto begun = std::chrono::steady_clock::now();
        status = espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                      espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, nullptr);
        current_capture = nullptr;
        if (job.stop->load()) return;
        if (status != ENS_OK && !capture.over_limit) {
            result->error = status_message(status);
            return;
        }
        if (!capture.over_limit) break;
        // Too long: stopped at the limit, with the length of the whole told by how far it got. Again, faster,
        // when the wait leaves room for one more synthesis like this one; else the speak fails as a service
        // fails to make audio over its limit.
        auto took = std::chrono::steady_clock::now() - begun;
        double fraction = std::clamp(static_cast<double>(capture.reached) / static_cast<double>(job.ssml.points.size()),
                                     0.01, 1.0);
        double seconds = limit_seconds / fraction;
        Espeak_Speed next;
        if (!espeak_faster_speed(&search, speed, seconds, limit_seconds, &next) ||
            std::chrono::steady_clock::now() + took + took / 4 > deadline) {
            result->error = "espeak-ng: the audio would be longer than the limit";
            return;
        }
        speed = next;
    }

    Boundary_Plan_Input plan;
    plan.ssml = &job.ssml;
    plan.words = std::move(capture.words);
    plan.sentences = std::move(capture.sentences);
    std::sort(capture.clause_ends.begin(), capture.clause_ends.end());
    plan.clause_ends = std::move(capture.clause_ends);
    plan.phonemes = std::move(capture.phonemes);
    plan.word_phonemes = word_phonemes;
    plan.total_samples = capture.samples.size();
    plan.sample_rate = espeak_rate_hz;
    plan.offset_kind = 2;
    result->events = plan_boundaries(plan);

    std::vector<int16_t> resampled;
    if (!resample(capture.samples, &resampled, &result->error)) return;
    result->audio = make_wav(resampled, output_rate_hz);
    result->duration = resampled.size() * 10000000ull / output_rate_hz;
}

}  // namespace

Synthesizer_Layer espeak_synthesizer_layer() {
    return make_synthesizer_layer(Layer_Engine{nullptr, run_espeak, nullptr});
}
