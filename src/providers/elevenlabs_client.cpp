// The ElevenLabs text-to-speech client: a built-in voice catalog, one timed synthesis per call (PCM with a
// per-character alignment, wrapped into WAV here), and the service's error replies mapped to our kinds.
//
// Key hygiene: the key is copied under the lock for one request and wiped on every path afterwards; the header
// that carried it is wiped too.
#include <cmath>
#include <nlohmann/json.hpp>

#include "domain/base/hash.h"
#include "domain/base/wipe.h"
#include "providers/providers.h"

// Returned before any client is touched when an argument fails the range checks of
// elevenlabs_synthesize_timed.
static constexpr const char* message_invalid_request = "ElevenLabs speech text, language, voice, or rate is invalid";
static constexpr const char* message_cancelled = "ElevenLabs request cancelled";

// ---------------------------------------------------------------------------------------------------------
// Built-in catalog
// ---------------------------------------------------------------------------------------------------------

static constexpr const char* curated_locales =
    R"(["en","ja","zh","de","hi","fr","ko","pt","it","es","id","nl","tr","fil","pl","sv","bg","ro","ar","cs",)"
    R"("el","fi","hr","ms","sk","da","ta","uk","ru","hu","no","vi"])";

// Builds the catalog as JSON text by plain concatenation, with no escaping, so an id, name or
// gender added here must not contain a quote, a backslash or a control character. Each entry gets
// the same curated_locales array.
static std::string curated_catalog_json() {
    struct Entry {
        const char* id;
        const char* name;
        const char* gender;
    } entries[] = {
        {"SKJbjOMrv5FZemHNDPeq", "George - Warm, Captivating Storyteller", "Male"},
        {"Xb7hH8MSUJpSbSDYk0k2", "Alice - Clear, Engaging Educator", "Female"},
        {"bIHbv24MWmeRgasZH58o", "Will - Relaxed Optimist", "Male"},
        {"pFZP5JQG7iQjIQuC4Bku", "Lily - Velvety Actress", "Female"},
        {"IKne3meq5aSn9XLyUdCD", "Charlie - Deep, Confident, Energetic", "Male"},
        {"nPczCjzI2devNBz1zQrb", "Brian - Deep, Resonant and Comforting", "Male"},
        {"SAz9YHcvj6GT2YYXdXww", "River - Relaxed, Neutral, Informative", "Neutral"},
    };
    std::string json = "[";
    for (const Entry& entry : entries) {
        // The text starts as "[", so a size above 1 means an entry was already written and a comma
        // is due.
        if (json.size() > 1) json += ",";
        json += std::string("{\"voiceId\":\"") + entry.id + "\",\"displayName\":\"" + entry.name +
                "\",\"gender\":\"" + entry.gender + "\",\"locales\":" + curated_locales + "}";
    }
    return json + "]";
}

// Accepts exactly 20 ASCII letters or digits. Synthesis puts the id into the URL path unescaped,
// so this test is also what keeps "/", "?" and "%" out of that path.
bool elevenlabs_voice_id_valid(std::string_view voice_id) {
    if (voice_id.size() != 20) return false;
    for (char c : voice_id) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// Lists the whole built-in catalog for any non-empty language. The language is not matched against
// an entry's locales; it is copied into each returned voice as its locale.
Provider_Error elevenlabs_curated_voices(std::string_view language, std::vector<Speech_Voice>* voices) {
    voices->clear();
    if (language.empty()) return provider_error(Provider_Error_Kind::Configuration, "Speech language is required");
    // Built once, on the first call that gets here; C++ makes this initialization thread-safe. The
    // parse below is repeated on each call.
    static const std::string catalog = curated_catalog_json();
    // With exceptions turned off, a syntax error yields a discarded value, which the next test
    // turns into an error result.
    nlohmann::json parsed = nlohmann::json::parse(catalog, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) {
        return provider_error(Provider_Error_Kind::Configuration, "The local ElevenLabs voice catalog is invalid");
    }
    for (const auto& entry : parsed) {
        // A missing or non-string member reads as an empty string, so the id and name checks below
        // also cover absent members. An empty gender is let through.
        auto text = [&](const char* key) {
            auto found = entry.find(key);
            return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        auto locales = entry.find("locales");
        std::string id = text("voiceId");
        std::string name = text("displayName");
        if (!elevenlabs_voice_id_valid(id) || name.empty() || locales == entry.end() || !locales->is_array() ||
            locales->empty()) {
            // Voices pushed before the bad entry are dropped, so the caller gets the full list or
            // none.
            voices->clear();
            return provider_error(Provider_Error_Kind::Configuration,
                                  "The local ElevenLabs voice catalog contains an invalid voice");
        }
        voices->push_back({id, name, std::string(language), text("gender")});
    }
    return {};
}

// Fits the voices slot of the provider table. The client pointer is ignored because the catalog is
// local: listing needs neither a key nor a network call.
Provider_Error elevenlabs_voices(void*, std::string_view language, std::vector<Speech_Voice>* voices) {
    return elevenlabs_curated_voices(language, voices);
}

// ---------------------------------------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------------------------------------

bool elevenlabs_client_init(ElevenLabs_Client* client, std::string_view base_url, Http_Transport transport) {
    // Only perform is mandatory; the cancel and reset hooks are tested for null wherever they are
    // called.
    if (!client || !transport.perform) return false;
    std::string url(base_url.empty() ? std::string_view(elevenlabs_default_base_url) : base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::lock_guard lock(client->lock);
    client->base_url = std::move(url);
    client->transport = transport;
    client->cancelled.store(0);
    return true;
}

// The cancel comes before the lock is taken, so that a running request is told to stop first. This
// does not wait for such a request to return, and it wipes the key but does not delete the client.
void elevenlabs_client_destroy(ElevenLabs_Client* client) {
    if (!client) return;
    client->cancelled.exchange(1);
    if (client->transport.cancel) client->transport.cancel(client->transport.data);
    std::lock_guard lock(client->lock);
    wipe_string(&client->api_key);
    client->base_url.clear();
    client->base_url.shrink_to_fit();
}

// Takes any text, even an empty one; the key is checked only when a synthesis uses it. Setting a
// key also lifts an earlier cancel.
bool elevenlabs_client_set_api_key(ElevenLabs_Client* client, std::string_view key) {
    if (!client) return false;
    std::string copy(key);
    {
        std::lock_guard lock(client->lock);
        // After the swap, copy holds the previous key, which is then wiped outside the lock. The
        // caller's own buffer is left as it was.
        std::swap(client->api_key, copy);
        client->cancelled.store(0);
    }
    wipe_string(&copy);
    return true;
}

// A cancel is sticky: synthesis keeps returning cancelled until this call, a new key or a fresh
// init resets the flag.
void elevenlabs_client_clear_cancel(ElevenLabs_Client* client) {
    if (client) client->cancelled.store(0);
}

// Takes no lock, so it can be called from another thread during a synthesis. The client's flag is
// set first; it is the one handed to the transport as the request's cancel flag.
void elevenlabs_cancel(void* data) {
    auto* client = static_cast<ElevenLabs_Client*>(data);
    if (!client) return;
    client->cancelled.exchange(1);
    if (client->transport.cancel) client->transport.cancel(client->transport.data);
}

// ---------------------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------------------

Provider_Error elevenlabs_error_message(int32_t status, std::string_view body) {
    // Stays empty unless the body is a JSON object of at most 4096 bytes whose "detail" is itself
    // an object. Only the 401 case reads it, so a body that cannot be used still gets a message
    // chosen by its status.
    std::string detail;
    if (!body.empty() && body.size() <= 4096) {
        nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            auto found = parsed.find("detail");
            if (found != parsed.end() && found->is_object()) {
                auto code = found->find("code");
                auto state = found->find("status");
                if (code != found->end() && code->is_string()) detail = code->get<std::string>();
                // "code" wins and "status" is the fallback. For example,
                // {"detail":{"status":"invalid_api_key"}} with 401 gives the invalid-key message.
                if (detail.empty() && state != found->end() && state->is_string()) detail = state->get<std::string>();
            }
        }
    }
    using K = Provider_Error_Kind;
    switch (status) {
    case 400: case 422:
        return provider_error(K::Configuration, "ElevenLabs rejected the selected voice or speech request. Check this "
                                                "key's voice access and language support");
    case 401:
        if (detail == "invalid_api_key") {
            return provider_error(K::Authentication, "ElevenLabs says this API key is invalid (401). Create a new "
                                                     "key, copy its full value, and save it in Quenlith");
        }
        // A key that lacks a permission is reported as Configuration, not Authentication, because
        // the key itself was recognized and replacing it is not the remedy.
        if (detail == "missing_permissions" || detail == "insufficient_permissions" ||
            detail == "authorization_error") {
            return provider_error(K::Configuration,
                                  "ElevenLabs denied speech generation (401). Enable Text to Speech for this API key");
        }
        return provider_error(K::Authentication, "ElevenLabs denied speech generation (401). Check Text to Speech "
                                                 "access and that the saved key is current");
    case 402:
        return provider_error(K::Configuration, "ElevenLabs needs available credits for speech");
    case 403:
        return provider_error(K::Configuration, "ElevenLabs denied this voice or text-to-speech request (403). Check "
                                                "Text to Speech permission and access to the selected voice");
    case 404:
        return provider_error(K::Configuration, "ElevenLabs could not find the selected voice (404). This API key "
                                                "may not have access to it");
    case 429:
        return provider_error(K::Rate_Limited, "ElevenLabs is rate limited");
    default:
        // All of 500 to 599 count as a Network error; whatever is left, such as 302 or 409,
        // becomes Invalid_Response.
        if (status >= 500 && status <= 599) return provider_error(K::Network, "ElevenLabs is temporarily unavailable");
        return provider_error(K::Invalid_Response, "ElevenLabs request failed");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Synthesis
// ---------------------------------------------------------------------------------------------------------

bool elevenlabs_pcm_to_wav(std::string_view pcm, std::string* wav) { return pcm16_mono_24k_to_wav(pcm, wav); }

// Requires 1 to 20000 entries with the three arrays equally long, since the loop indexes them
// together. Starts may repeat but not go back, while an end may pass the next start: starts 0,
// 0.1, 0.1 with ends 0.1, 0.3, 0.2 are valid.
static bool validate_elevenlabs_alignment(const Speech_Alignment& alignment) {
    size_t count = alignment.texts.size();
    if (count < 1 || count > 20000 || alignment.starts.size() != count || alignment.ends.size() != count) {
        return false;
    }
    // Starting from 0 makes the order test below reject a negative first start as well.
    double previous = 0;
    for (size_t i = 0; i < count; i++) {
        double start = alignment.starts[i];
        double end = alignment.ends[i];
        // The finite test has to come before the comparisons: each comparison with NaN is false,
        // so NaN would pass the range test below.
        if (alignment.texts[i].empty() || !std::isfinite(start) || !std::isfinite(end)) return false;
        if (start < previous || start > end || end > 3600) return false;
        previous = start;
    }
    return true;
}

// The language code the service takes: the part before the first "-", lower-cased; Norwegian Bokmål as "no".
static std::string elevenlabs_language_code(std::string_view language) {
    // Without a "-", find returns npos and substr keeps the whole tag. "EN-us" becomes "en", and
    // "nb-NO" becomes "nb" and then "no".
    std::string code(language.substr(0, language.find('-')));
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return code == "nb" ? "no" : code;
}

// Allows printable ASCII without the space, up to 2560 bytes. This keeps line breaks out of the
// header that carries the key. An empty key passes here; the caller tests for that first.
static bool key_bytes_valid(std::string_view key) {
    if (key.size() > 2560) return false;
    for (unsigned char c : key) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

// Runs the timed synthesis and drops the alignment, so a reply with bad timing fails here too,
// even though the caller asked only for audio.
Provider_Error elevenlabs_synthesize(void* client, std::string_view text, std::string_view language,
                                     std::string_view voice_id, int32_t rate_percent, std::string* wav) {
    std::string alignment;
    return elevenlabs_synthesize_timed(client, text, language, voice_id, rate_percent, wav, &alignment);
}

// Checks the arguments, sends one blocking request, then validates the timing before it decodes
// the audio. Both outputs are cleared first, so a failure up to the WAV step leaves them empty.
Provider_Error elevenlabs_synthesize_timed(void* data, std::string_view text, std::string_view language,
                                           std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                           std::string* alignment_json) {
    using K = Provider_Error_Kind;
    wav->clear();
    alignment_json->clear();
    // The limit of 20000 counts bytes, not characters, so text in a multi-byte script reaches it
    // with fewer characters.
    if (text.empty() || text.size() > 20000 || language.empty() || !elevenlabs_voice_id_valid(voice_id) ||
        rate_percent < -50 || rate_percent > 100) {
        return provider_error(K::Configuration, message_invalid_request);
    }
    // Turns the percentage into a factor and clamps it to 0.7 to 1.2. A rate of 10 gives 1.1, -50
    // gives 0.5 and is raised to 0.7, and 100 gives 2.0 and is cut to 1.2.
    double speed = std::min(1.2, std::max(0.7, 1.0 + double(rate_percent) / 100.0));
    nlohmann::ordered_json body_json = {
        {"text", std::string(text)},
        {"model_id", "eleven_flash_v2_5"},
        {"language_code", elevenlabs_language_code(language)},
        {"voice_settings",
         {{"stability", 0.5}, {"similarity_boost", 0.75}, {"style", 0}, {"use_speaker_boost", true}, {"speed", speed}}},
    };
    // The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw on
    // it.
    std::string body = body_json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (body.empty()) return provider_error(K::Internal, "Could not encode ElevenLabs speech request");
    // The requested sample format has to stay in step with elevenlabs_pcm_to_wav, which wraps the
    // bytes as 16-bit mono at 24 kHz.
    std::string path = "/v1/text-to-speech/" + std::string(voice_id) + "/with-timestamps?output_format=pcm_24000";

    auto* client = static_cast<ElevenLabs_Client*>(data);
    if (!client || !client->transport.perform) return provider_error(K::Configuration, "ElevenLabs is unavailable");
    if (client->cancelled.load()) return provider_error(K::Cancelled, message_cancelled);

    Http_Request request;
    std::string key;
    {
        // The lock covers only the copying of key and address, so another thread can change the
        // key while the network call runs; this request goes on with its own copy.
        std::lock_guard lock(client->lock);
        key = client->api_key;
        request.url = client->base_url + path;
    }
    if (key.empty()) return provider_error(K::Configuration, "ElevenLabs API key is not configured");
    if (!key_bytes_valid(key)) {
        wipe_string(&key);
        return provider_error(K::Configuration,
                              "Saved ElevenLabs API key contains whitespace or invalid characters. Paste the key again");
    }
    // Clears a cancel left on the transport by an earlier request. The client's own flag is not
    // reset, so a cancel that arrives since the test above still stops this request.
    if (client->transport.reset) client->transport.reset(client->transport.data);

    request.method = "POST";
    request.cancelled = &client->cancelled;
    request.headers = {{"xi-api-key", key}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    wipe_string(&key);
    Http_Response response;
    Transport_Error sent = http_transport_perform(client->transport, request, &response);
    wipe_string(&request.headers[0].value);
    // Tested before the transport's result, so a cancel that arrives as the reply completes still
    // discards it, and an aborted transfer is not reported as a network failure.
    if (sent.cancelled || client->cancelled.load()) {
        free_response(&response);
        return provider_error(K::Cancelled, message_cancelled);
    }
    if (!sent.ok()) {
        free_response(&response);
        return provider_error(K::Network, "ElevenLabs network request failed");
    }
    if (response.status < 200 || response.status > 299) {
        Provider_Error error = elevenlabs_error_message(response.status, response.body);
        free_response(&response);
        return error;
    }
    // Comes before the parse, so an oversized reply is not expanded into a JSON tree and decoded
    // audio.
    if (response.body.size() > size_t(elevenlabs_max_response_bytes)) {
        free_response(&response);
        return provider_error(K::Invalid_Response, "ElevenLabs speech response is too large");
    }

    nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    // The parsed tree owns its strings, so the raw body can go before the audio is copied out of
    // it.
    free_response(&response);
    Speech_Alignment alignment;
    // Also stays false when the reply is not an object or its audio is missing, so those cases end
    // as invalid timing too.
    bool timing_ok = false;
    std::string audio_base64;
    if (!reply.is_discarded() && reply.is_object()) {
        auto audio = reply.find("audio_base64");
        auto timing = reply.find("alignment");
        if (audio != reply.end() && audio->is_string() && timing != reply.end() && timing->is_object()) {
            audio_base64 = audio->get<std::string>();
            std::string timing_text = timing->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // The chain stops at its first failure, so units and the entries are looked at only
            // after the decoder succeeded. Timing that contains a quoted "format" or decodes with
            // units set is refused.
            timing_ok = timing_text.find("\"format\"") == std::string::npos &&
                        decode_speech_alignment(timing_text, &alignment) && !alignment.units &&
                        validate_elevenlabs_alignment(alignment);
        }
    }
    if (!timing_ok) return provider_error(K::Invalid_Response, "ElevenLabs returned invalid speech timing");
    std::optional<std::string> pcm = base64_decode(audio_base64);
    if (!pcm) return provider_error(K::Invalid_Response, "ElevenLabs returned invalid speech audio");
    if (!elevenlabs_pcm_to_wav(*pcm, wav)) {
        return provider_error(K::Invalid_Response, "ElevenLabs returned invalid PCM audio");
    }
    if (!encode_speech_alignment(alignment, alignment_json)) {
        // The WAV is already filled at this point; clearing it keeps a caller from getting audio
        // together with an error.
        wav->clear();
        return provider_error(K::Internal, "Could not retain speech timing");
    }
    return {};
}

// The table only borrows the client through data, so the client must outlive each copy of the
// table.
Speech_Provider elevenlabs_speech_table(ElevenLabs_Client* client) {
    Speech_Provider table;
    table.data = client;
    table.voices = elevenlabs_voices;
    table.synthesize = elevenlabs_synthesize;
    table.synthesize_timed = elevenlabs_synthesize_timed;
    table.cancel = elevenlabs_cancel;
    table.bind_isolated = elevenlabs_bind_isolated;
    return table;
}
