// The speech half of the provider router. Every procedure reads the mode and the primary speech provider
// afresh; a request keeps the table it bound, so switching providers never changes a running request.
#include "providers/providers.h"

static constexpr const char* speech_unavailable = "Speech is unavailable";
static constexpr const char* voices_unavailable = "Speech voices is unavailable";
static constexpr const char* catalog_unavailable = "Azure voice catalog is unavailable";

// A table may direct its cancel at something other than its `data`; without cancel_data, `data` is
// used. A table without a cancel function is left alone.
void speech_provider_cancel(const Speech_Provider& provider) {
    if (provider.cancel) provider.cancel(provider.cancel_data ? provider.cancel_data : provider.data);
}

void speech_provider_release(Speech_Provider* provider) {
    if (!provider) return;
    // Release runs on the old data before the table is reset. The reset makes a second release of
    // the same table harmless, since no function is left to call.
    if (provider->release) provider->release(provider->data);
    *provider = Speech_Provider{};
}

static bool router_disabled(const Provider_Router* router) {
    // A null router counts as disabled. The helpers below dereference the router unchecked, so
    // this test has to come before them.
    return !router || router->provider_mode.load() == int32_t(Provider_Mode::Disabled);
}

static bool elevenlabs_primary(const Provider_Router* router) {
    return router->primary_speech_provider.load() == int32_t(Speech_Service_Provider::ElevenLabs);
}

// Any stored value other than ElevenLabs selects Azure. The reference points into the router, so
// the router must outlive the call made through it. Each caller picks the table once, and a switch
// during the call does not mix two providers.
static const Speech_Provider& selected_table(const Provider_Router* router) {
    return elevenlabs_primary(router) ? router->elevenlabs_speech : router->azure_speech;
}

// `data` is the router that speech_router_table stored. The list is emptied before any check, so a
// refused call cannot leave voices from an earlier one.
Provider_Error speech_router_voices(void* data, std::string_view language, std::vector<Speech_Voice>* voices) {
    voices->clear();
    auto* router = static_cast<Provider_Router*>(data);
    if (router_disabled(router)) return provider_error(Provider_Error_Kind::Configuration, voices_unavailable);
    const Speech_Provider& table = selected_table(router);
    if (!table.voices) return provider_error(Provider_Error_Kind::Configuration, voices_unavailable);
    return table.voices(table.data, language, voices);
}

Provider_Error speech_router_synthesize(void* data, std::string_view text, std::string_view language,
                                        std::string_view voice_id, int32_t rate_percent, std::string* wav) {
    wav->clear();
    auto* router = static_cast<Provider_Router*>(data);
    if (router_disabled(router)) return provider_error(Provider_Error_Kind::Configuration, speech_unavailable);
    const Speech_Provider& table = selected_table(router);
    if (!table.synthesize) return provider_error(Provider_Error_Kind::Configuration, speech_unavailable);
    return table.synthesize(table.data, text, language, voice_id, rate_percent, wav);
}

Provider_Error speech_router_synthesize_timed(void* data, std::string_view text, std::string_view language,
                                              std::string_view voice_id, int32_t rate_percent, std::string* wav,
                                              std::string* alignment_json) {
    wav->clear();
    alignment_json->clear();
    auto* router = static_cast<Provider_Router*>(data);
    if (router_disabled(router)) return provider_error(Provider_Error_Kind::Configuration, speech_unavailable);
    const Speech_Provider& table = selected_table(router);
    // A provider without timings can still speak: the plain synthesis below fills `wav` and leaves
    // `alignment_json` empty. A caller must therefore accept success without timings.
    if (table.synthesize_timed) {
        return table.synthesize_timed(table.data, text, language, voice_id, rate_percent, wav, alignment_json);
    }
    if (table.synthesize) return table.synthesize(table.data, text, language, voice_id, rate_percent, wav);
    return provider_error(Provider_Error_Kind::Configuration, speech_unavailable);
}

void speech_router_cancel(void* data) {
    auto* router = static_cast<Provider_Router*>(data);
    if (!router) return;
    // Both providers are cancelled, whichever is selected, because a request may still run on the
    // one that was primary before a switch. The mode is not tested either, so cancelling also
    // works after speech was disabled.
    speech_provider_cancel(router->azure_speech);
    speech_provider_cancel(router->elevenlabs_speech);
}

const char* speech_router_identity(void* data) {
    auto* router = static_cast<Provider_Router*>(data);
    if (router_disabled(router)) return speech_identity_disabled;
    if (elevenlabs_primary(router)) return speech_identity_elevenlabs;
    const Speech_Provider& azure = router->azure_speech;
    // Azure can name its own format through its table, with the REST identity as the fallback; for
    // ElevenLabs the identity is fixed.
    return azure.timing_format ? azure.timing_format(azure.data) : speech_identity_azure_rest;
}

bool speech_router_bind_current(void* data, Speech_Provider* out) {
    *out = Speech_Provider{};
    auto* router = static_cast<Provider_Router*>(data);
    if (router_disabled(router)) return false;
    // The provider is read once and kept, so the table chosen and the ElevenLabs step below agree
    // even if the setting changes in between.
    bool elevenlabs = elevenlabs_primary(router);
    const Speech_Provider& table = elevenlabs ? router->elevenlabs_speech : router->azure_speech;
    // A provider with its own binding fills `out` itself, and nothing below is applied to its
    // result.
    if (table.bind_current) return table.bind_current(table.data, out);
    // The ElevenLabs table shares its client: a Stop of an earlier request must not refuse this one.
    if (elevenlabs && table.data && table.synthesize_timed == elevenlabs_synthesize_timed) {
        // The cast rests on the function comparison in the condition: only a table that uses
        // elevenlabs_synthesize_timed is taken to carry an ElevenLabs_Client as its data.
        elevenlabs_client_clear_cancel(static_cast<ElevenLabs_Client*>(table.data));
    }
    *out = table;
    // The copy is already bound to one provider, so it no longer offers to bind again.
    out->bind_current = nullptr;
    return true;
}

bool speech_router_bind_isolated(void* data, Speech_Provider* out) {
    *out = Speech_Provider{};
    auto* router = static_cast<Provider_Router*>(data);
    if (router_disabled(router)) return false;
    const Speech_Provider& table = selected_table(router);
    // Without an isolated binding of its own, the provider gets an ordinary one with its cancel
    // removed. speech_provider_cancel then does nothing on that table, so cancelling it cannot
    // stop other requests that share the same client.
    if (table.bind_isolated) return table.bind_isolated(table.data, out);
    if (!speech_router_bind_current(data, out)) return false;
    out->cancel = nullptr;
    out->cancel_data = nullptr;
    return true;
}

Provider_Error speech_router_voice_catalog(void* data, bool refresh, std::vector<Catalog_Voice>* voices) {
    voices->clear();
    auto* router = static_cast<Provider_Router*>(data);
    if (router_disabled(router)) return provider_error(Provider_Error_Kind::Configuration, catalog_unavailable);
    const Speech_Provider& table = selected_table(router);
    if (!table.voice_catalog) return provider_error(Provider_Error_Kind::Configuration, catalog_unavailable);
    return table.voice_catalog(table.data, refresh, voices);
}

// Makes the router look like a single provider, so callers need not know which one is selected.
// The table only points at the router, which must outlive it and its copies; no release function
// is set here.
Speech_Provider speech_router_table(Provider_Router* router) {
    Speech_Provider table;
    table.data = router;
    table.voices = speech_router_voices;
    table.synthesize = speech_router_synthesize;
    table.synthesize_timed = speech_router_synthesize_timed;
    table.cancel = speech_router_cancel;
    table.timing_format = speech_router_identity;
    table.bind_current = speech_router_bind_current;
    table.bind_isolated = speech_router_bind_isolated;
    table.voice_catalog = speech_router_voice_catalog;
    return table;
}
