// The translation router: forwards each call to the Azure or the OpenAI table as the service mode and the
// primary translation provider say at the moment of the call. Each call reads each selector once, so a call
// that races with a settings change uses one provider consistently. The router owns nothing.
#include "providers/providers.h"

// Each slot function turns its `data` word back into the router, lets selected_table choose a
// table, and calls the same slot there with that table's own data. Refused calls return a
// Configuration error or an empty value, and the other provider is not tried instead. Cancel is
// the exception and reaches both tables. The setters at the end change the selectors and advance a
// shared epoch, which translation_router_generation mixes into its number so that a switch of
// provider is noticed.
static Provider_Router* as_router(void* data) { return static_cast<Provider_Router*>(data); }

// The selected table, or nullptr on the Disabled path (Disabled mode, or no router).
static const Translation_Provider* selected_table(Provider_Router* router) {
    if (!router) return nullptr;
    if (router->provider_mode.load() == int32_t(Provider_Mode::Disabled)) return nullptr;
    // Any stored value other than OpenAI selects Azure. The result points into the router, which
    // must therefore outlive the call made through it.
    if (router->primary_translation_provider.load() == int32_t(Translation_Service_Provider::OpenAI)) {
        return &router->openai_translation;
    }
    return &router->azure_translation;
}

static Provider_Error unavailable(const char* message) {
    return provider_error(Provider_Error_Kind::Configuration, message);
}

Provider_Error translation_router_detect(void* data, std::string_view text, std::string* language, float* score) {
    // Outputs are emptied before the table is chosen, so a refused call cannot leave an earlier
    // result in place; the other slots with outputs do the same.
    if (language) language->clear();
    if (score) *score = 0.0f;
    const Translation_Provider* table = selected_table(as_router(data));
    if (!table || !table->detect) return unavailable("Language detection is unavailable");
    return table->detect(table->data, text, language, score);
}

Provider_Error translation_router_translate(void* data, std::string_view text, std::string_view source,
                                           std::string_view target, Translation_Result* result) {
    if (result) *result = Translation_Result{};
    const Translation_Provider* table = selected_table(as_router(data));
    if (!table || !table->translate) return unavailable("Translation is unavailable");
    return table->translate(table->data, text, source, target, result);
}

Provider_Error translation_router_translate_batch(void* data, std::span<const std::string> texts,
                                                 std::string_view source, std::string_view target,
                                                 std::vector<Translation_Result>* results) {
    if (results) results->clear();
    const Translation_Provider* table = selected_table(as_router(data));
    if (!table || !table->translate_batch) return unavailable("Translation is unavailable");
    return table->translate_batch(table->data, texts, source, target, results);
}

Translation_Provider translation_router_selected_provider(void* data) {
    const Translation_Provider* table = selected_table(as_router(data));
    // The copy keeps its provider when the selectors change later, which lets a caller make
    // several calls to the same one. When Disabled, every slot of the returned table is empty.
    return table ? *table : Translation_Provider{};
}

// Follows the translation selector, as there is none for hyphenation; a selected table without
// this slot is refused.
Provider_Error translation_router_clean_hyphenation(void* data, std::span<const Hyphenation_Candidate> candidates,
                                                   std::vector<uint8_t>* decisions) {
    if (decisions) decisions->clear();
    const Translation_Provider* table = selected_table(as_router(data));
    if (!table || !table->clean_hyphenation) return unavailable("OpenAI hyphen cleanup is unavailable");
    return table->clean_hyphenation(table->data, candidates, decisions);
}

// Cancels both providers whatever the mode: a request started before a mode change must still stop.
void translation_router_cancel(void* data) {
    Provider_Router* router = as_router(data);
    if (!router) return;
    if (router->azure_translation.cancel) router->azure_translation.cancel(router->azure_translation.data);
    if (router->openai_translation.cancel) router->openai_translation.cancel(router->openai_translation.data);
}

// The selected provider's generation in the low half plus the epoch in the high half (wrapping arithmetic).
uint64_t translation_router_generation(void* data) {
    Provider_Router* router = as_router(data);
    if (!router) return 0;
    // Epoch 1 and provider generation 5 give 4294967301; after one selector change the epoch part
    // alone adds 4294967296. This keeps two providers apart even when their own counters are
    // equal. The epoch must be read before the selector: an old selector paired with a new epoch
    // could give the same number as the new selector does afterwards.
    uint64_t epoch_part = router->epoch.load() << 32;
    const Translation_Provider* table = selected_table(router);
    // The epoch part still changes with every selector change, so switching to Disabled and back
    // gives new numbers too.
    if (!table || !table->settings_generation) return epoch_part;
    return table->settings_generation(table->data) + epoch_part;
}

// Empty when Disabled or when the selected table has no such slot, so callers must be ready for a
// missing identity.
std::string translation_router_cache_identity(void* data) {
    const Translation_Provider* table = selected_table(as_router(data));
    if (!table || !table->cache_identity) return std::string();
    return table->cache_identity(table->data);
}

std::string translation_router_hyphenation_identity(void* data) {
    const Translation_Provider* table = selected_table(as_router(data));
    if (!table || !table->hyphenation_identity) return std::string();
    return table->hyphenation_identity(table->data);
}

Translation_Provider translation_router_table(Provider_Router* router) {
    Translation_Provider table;
    // The table only borrows the router, which must outlive it and all its copies.
    table.data = router;
    table.detect = translation_router_detect;
    // `translate_batch_streaming` is not set here and stays null; a caller that wants streaming
    // finds the slot, if there is one, in the copy from `selected_provider`.
    table.translate = translation_router_translate;
    table.translate_batch = translation_router_translate_batch;
    table.selected_provider = translation_router_selected_provider;
    table.clean_hyphenation = translation_router_clean_hyphenation;
    table.cancel = translation_router_cancel;
    table.settings_generation = translation_router_generation;
    table.cache_identity = translation_router_cache_identity;
    table.hyphenation_identity = translation_router_hyphenation_identity;
    return table;
}

// ---------------------------------------------------------------------------------------------------------
// Selector changes (UI thread)
// ---------------------------------------------------------------------------------------------------------

static void exchange_selector(Provider_Router* router, std::atomic<int32_t>* field, int32_t value) {
    // Setting the same value again must not move the epoch, or generations would change although
    // nothing else did.
    if (!router || field->load() == value) return;
    // The selector is stored before the epoch moves, so a reader that sees the new epoch also sees
    // the new selector. The reverse order would let a generation pair the new epoch with the old
    // provider.
    field->exchange(value);
    router->epoch.fetch_add(1);
}

void provider_router_set_mode(Provider_Router* router, Provider_Mode mode) {
    // Every stored value other than Disabled means the user's own keys.
    int32_t value = mode == Provider_Mode::Disabled ? int32_t(Provider_Mode::Disabled) : int32_t(Provider_Mode::Own_Azure);
    // The null test is needed here as well, because the address of a router field is formed before
    // exchange_selector can check.
    if (router) exchange_selector(router, &router->provider_mode, value);
}

void provider_router_set_primary_translation(Provider_Router* router, Translation_Service_Provider provider) {
    int32_t value = provider == Translation_Service_Provider::OpenAI ? 1 : 0;
    if (router) exchange_selector(router, &router->primary_translation_provider, value);
}

void provider_router_set_primary_speech(Provider_Router* router, Speech_Service_Provider provider) {
    int32_t value = provider == Speech_Service_Provider::ElevenLabs ? 1 : 0;
    // The epoch is shared, so a change of speech provider also changes the translation generation.
    if (router) exchange_selector(router, &router->primary_speech_provider, value);
}
