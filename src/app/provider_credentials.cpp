// Provider credentials: reading at UI start, provider selection, handing keys to the clients, saving.
#include "app/provider_credentials.h"

#include <string.h>

#include "domain/base/utf8.h"

// These texts go to set_status unchanged and contain no part of a key, so a refused save names the
// problem without showing the value.
static constexpr const char* message_scan_running = "Wait for the current operation before saving credentials";
static constexpr const char* message_paste_rejected =
    "ElevenLabs API key paste was rejected; enter the key again before saving";
static constexpr const char* message_elevenlabs_invalid =
    "ElevenLabs API key contains whitespace or invalid characters; paste it again";
static constexpr const char* message_prepare_failed = "Could not prepare credentials for saving";
static constexpr const char* message_save_failed = "Could not save all provider credentials";
static constexpr const char* message_saved = "Provider credentials saved securely";

// Failure message per client, in Credential_Client order.
static constexpr const char* client_failure_messages[credential_client_count] = {
    "Could not update Azure credentials",
    "Could not update Azure dictionary credentials",
    "Could not update OpenAI credentials",
    "Could not update OpenAI translation credentials",
    "Could not update ElevenLabs credentials",
};

// ---------------------------------------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------------------------------------

std::string* provider_credential_field(Provider_Credentials* credentials, size_t index) {
    // The same index addresses credential_names and the unreadable flags. Changing a case here
    // alone would store one credential under another one's name.
    switch (index) {
    case 0: return &credentials->azure_translator_key;
    case 1: return &credentials->azure_translator_region;
    case 2: return &credentials->openai_api_key;
    case 3: return &credentials->azure_speech_key;
    case 4: return &credentials->azure_speech_region;
    case 5: return &credentials->elevenlabs_api_key;
    // The loops in this code stop at credential_count and dereference the result unchecked, so a
    // seventh credential needs its own case here before the count grows.
    default: return nullptr;
    }
}

const std::string* provider_credential_field(const Provider_Credentials* credentials, size_t index) {
    // The cast is sound because the other overload only picks an address. The result is const
    // again before the caller sees it.
    return provider_credential_field(const_cast<Provider_Credentials*>(credentials), index);
}

// Works through the field table rather than by member name, so whatever provider_credential_field
// covers is wiped and nothing else is.
void free_provider_credentials(Provider_Credentials* credentials) {
    if (!credentials) return;
    for (size_t i = 0; i < credential_count; i++) wipe_string(provider_credential_field(credentials, i));
}

bool clone_settings_credentials(const Provider_Credentials& source, Provider_Credentials* out) {
    if (!out) return false;
    // Copying a record onto itself must stop here, because the wipe below would otherwise destroy
    // the source before it is read.
    if (out == &source) return true;
    free_provider_credentials(out);
    for (size_t i = 0; i < credential_count; i++) {
        std::string* field = provider_credential_field(out, i);
        const std::string* value = provider_credential_field(&source, i);
        // Reserve first so that the copy never reallocates and leaves a stray partial copy behind.
        field->reserve(value->size());
        field->assign(*value);
    }
    return true;
}

// Moves `from` into `to` (whose old values are wiped) and wipes what the move left in `from`: short strings
// live inside the record itself, and a move copies them without clearing the source.
static void move_provider_credentials(Provider_Credentials* from, Provider_Credentials* to) {
    // Wiping comes before the assignment because a string's move assignment may release or
    // overwrite its old buffer without clearing the key in it.
    free_provider_credentials(to);
    *to = std::move(*from);
    free_provider_credentials(from);
}

// Compares the raw bytes with no trimming, so a key with a trailing space differs from the same
// key without one.
bool provider_credentials_equal(const Provider_Credentials& a, const Provider_Credentials& b) {
    for (size_t i = 0; i < credential_count; i++) {
        if (*provider_credential_field(&a, i) != *provider_credential_field(&b, i)) return false;
    }
    return true;
}

// Takes a decoded code point, not a byte, so that white space such as U+00A0 or U+3000, several
// bytes long in UTF-8, is recognised. The zero-width space U+200B is not in the list and counts as
// content.
static bool credential_space(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool credential_value_present(std::string_view value) {
    // Stops at the first rune that is not white space, which gives the same answer as trimming
    // without making a copy. A region such as "west europe" is present, while one made only of
    // blanks is not.
    for (size_t at = 0; at < value.size();) {
        char32_t c = 0;
        size_t length = utf8_decode(value, at, &c);
        if (!credential_space(c)) return true;
        at += length;
    }
    return false;
}

static bool credential_bytes_printable(std::string_view key) {
    // Non-ASCII characters fail here because their UTF-8 bytes all lie above 126. An empty key
    // passes, since there is no byte to refuse, so callers that need a key must also test for
    // presence.
    for (unsigned char byte : key) {
        if (byte < 33 || byte > 126) return false;
    }
    return true;
}

bool credential_key_valid(std::string_view key) {
    // The presence test matters for the empty key, which the byte test alone would accept.
    return credential_value_present(key) && credential_bytes_printable(key);
}

bool elevenlabs_key_field_valid(std::string_view key) {
    // Unlike elevenlabs_key_valid this accepts an empty text, because the user must be able to
    // clear the field.
    return key.size() <= 2560 && credential_bytes_printable(key);
}

// The test for a key that is about to be used: it must be non-empty, printable and within
// credential_max_bytes, whereas the field check has its own limit and allows nothing at all.
static bool elevenlabs_key_valid(std::string_view key) {
    return credential_key_valid(key) && key.size() <= credential_max_bytes;
}

void free_credentials_state(Credentials_State* state) {
    if (!state) return;
    // Both records are wiped by hand first, because the reset that follows only assigns empty
    // strings and would not clear the old bytes. The reset also empties the store, client and hook
    // slots, so the state must be set up again before further use.
    free_provider_credentials(&state->edited);
    free_provider_credentials(&state->saved);
    *state = Credentials_State{};
}

// ---------------------------------------------------------------------------------------------------------
// Reading, selection, applying
// ---------------------------------------------------------------------------------------------------------

bool load_provider_credentials(App* app, Credentials_State* state) {
    if (!state) return false;
    for (size_t i = 0; i < credential_count; i++) {
        std::string* field = provider_credential_field(&state->edited, i);
        wipe_string(field);
        // Error is the starting value so that a store with neither read function marks every
        // credential as unreadable. A later save then leaves the stored values alone unless the
        // user types new ones.
        Credential_Read_Result result = Credential_Read_Result::Error;
        if (state->store.read_legacy) {
            // This reader is preferred when present because it returns the three-way result. The
            // plain one below yields only a bool, and its false is taken as Not_Found, so it never
            // marks a credential unreadable.
            result = state->store.read_legacy(state->store.data, credential_names[i], field);
        } else if (state->store.read) {
            result = state->store.read(state->store.data, credential_names[i], field) ? Credential_Read_Result::Found
                                                                                     : Credential_Read_Result::Not_Found;
        }
        // A reader may have written part of a value before it gave up, so the field is cleared
        // unless the result is Found.
        if (result != Credential_Read_Result::Found) wipe_string(field);
        state->unreadable[i] = result == Credential_Read_Result::Error;
    }
    Provider_Credentials clone;
    // `saved` gets its own copy, so that later typing in `edited` shows up as a difference.
    if (clone_settings_credentials(state->edited, &clone)) move_provider_credentials(&clone, &state->saved);
    state->paste_rejected = false;
    // Selection is reconciled before the keys are applied, because apply_provider_credentials
    // hands these settings to the router.
    if (app) reconcile_provider_selection(&app->settings, state->edited);
    return apply_provider_credentials(app, state);
}

void reconcile_provider_selection(Settings* settings, const Provider_Credentials& credentials) {
    if (!settings) return;
    // The translator key decides both translation and dictionary, while speech has a key of its
    // own. An Azure speech key alone therefore does not make Azure count as available for
    // translation.
    bool azure = credential_value_present(credentials.azure_translator_key);
    bool openai = credential_value_present(credentials.openai_api_key);
    bool speech = credential_value_present(credentials.azure_speech_key);
    bool elevenlabs = credential_value_present(credentials.elevenlabs_api_key);

    // A switch needs the current provider's key to be missing and the other's to be present. With
    // Azure selected and only an OpenAI key, the choice becomes OpenAI; with both keys or neither,
    // the user's choice stands.
    if (settings->primary_translation_provider == Translation_Service_Provider::Azure && !azure && openai) {
        settings->primary_translation_provider = Translation_Service_Provider::OpenAI;
    } else if (settings->primary_translation_provider == Translation_Service_Provider::OpenAI && !openai && azure) {
        settings->primary_translation_provider = Translation_Service_Provider::Azure;
    }
    if (settings->primary_dictionary_provider == Dictionary_Service_Provider::Azure && !azure && openai) {
        settings->primary_dictionary_provider = Dictionary_Service_Provider::OpenAI;
    } else if (settings->primary_dictionary_provider == Dictionary_Service_Provider::OpenAI && !openai && azure) {
        settings->primary_dictionary_provider = Dictionary_Service_Provider::Azure;
    }
    // Speech follows the same rule, but its alternative is ElevenLabs, so this choice can change
    // while translation and dictionary stay as they are.
    if (settings->primary_speech_provider == Speech_Service_Provider::Azure && !speech && elevenlabs) {
        settings->primary_speech_provider = Speech_Service_Provider::ElevenLabs;
    } else if (settings->primary_speech_provider == Speech_Service_Provider::ElevenLabs && !elevenlabs && speech) {
        settings->primary_speech_provider = Speech_Service_Provider::Azure;
    }
}

// What one client is given: only the values it uses, every other field empty.
static void credentials_for_client(Credential_Client client, const Provider_Credentials& edited,
                                   Provider_Credentials* out) {
    // Only assigns and never clears, so `out` must arrive empty. Otherwise a client could receive
    // values meant for another one.
    switch (client) {
    case Credential_Client::Azure_Translation:
        out->azure_translator_key = edited.azure_translator_key;
        out->azure_translator_region = edited.azure_translator_region;
        out->azure_speech_key = edited.azure_speech_key;
        out->azure_speech_region = edited.azure_speech_region;
        break;
    case Credential_Client::Azure_Dictionary:
        out->azure_translator_key = edited.azure_translator_key;
        out->azure_translator_region = edited.azure_translator_region;
        break;
    case Credential_Client::OpenAI_Dictionary:
    case Credential_Client::OpenAI_Translation:
        out->openai_api_key = edited.openai_api_key;
        break;
    case Credential_Client::ElevenLabs:
        out->elevenlabs_api_key = edited.elevenlabs_api_key;
        break;
    }
}

bool apply_provider_credentials(App* app, Credentials_State* state) {
    if (!state) return false;
    // The slot position is also the Credential_Client value, so a client stored in the wrong slot
    // would be given another client's keys.
    for (size_t i = 0; i < credential_client_count; i++) {
        const Credential_Client_Slot& slot = state->clients.slots[i];
        if (!slot.set_credentials) continue;  // this client does not exist
        Provider_Credentials given;
        credentials_for_client(Credential_Client(i), state->edited, &given);
        // Setters run even when nothing changed: each bumps its client's settings generation.
        bool ok = slot.set_credentials(slot.client, given);
        // The temporary copy is wiped on success and failure alike, before the result is looked
        // at. A setter must therefore have copied what it needs by the time it returns.
        free_provider_credentials(&given);
        if (!ok) {
            set_status(app, App_Status::Error, client_failure_messages[i]);
            // Leaves before the router and has_key are updated, so both keep their earlier state.
            // Clients handled in earlier rounds already have the new keys and are not rolled back.
            return false;
        }
    }
    if (state->clients.update_router && app) state->clients.update_router(state->clients.router, app->settings);
    // Regions are left out on purpose of the rule: a region without a key cannot authorise a
    // request.
    state->has_key = credential_value_present(state->edited.azure_translator_key) ||
                     credential_value_present(state->edited.openai_api_key) ||
                     credential_value_present(state->edited.azure_speech_key) ||
                     credential_value_present(state->edited.elevenlabs_api_key);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------------------------------------

bool save_provider_credentials(App* app, Credentials_State* state) {
    if (!state) return false;
    // Checked before anything else, so that keys are not exchanged in the clients while a scan is
    // using them. The edits stay in place and the user can save again later.
    if (state->hooks.scan_running && state->hooks.scan_running(state->hooks.data)) {
        set_status(app, App_Status::Ready, message_scan_running);
        return false;
    }
    if (state->paste_rejected) {
        set_status(app, App_Status::Error, message_paste_rejected);
        return false;
    }
    const std::string& elevenlabs = state->edited.elevenlabs_api_key;
    // An empty key is let through here because saving it means deleting the stored one. Only a
    // non-empty key has to meet the length and character rules.
    if (!elevenlabs.empty() && (elevenlabs.size() > credential_max_bytes || !credential_bytes_printable(elevenlabs))) {
        set_status(app, App_Status::Error, message_elevenlabs_invalid);
        return false;
    }
    // The store is written from this snapshot and the same snapshot later becomes `saved`, so
    // `saved` matches what was written. Each exit below wipes it.
    Provider_Credentials clone;
    if (!clone_settings_credentials(state->edited, &clone)) {
        set_status(app, App_Status::Error, message_prepare_failed);
        return false;
    }

    bool all_saved = true;
    for (size_t i = 0; i < credential_count; i++) {
        const std::string& value = *provider_credential_field(&clone, i);
        // A credential whose stored value could not be read stays as it is unless the user typed a new
        // value: an empty field here means "unknown", not "delete".
        if (state->unreadable[i] && value == *provider_credential_field(&state->saved, i)) continue;
        bool ok = false;
        // An empty value removes the entry instead of storing an empty one. A missing write or
        // remove function counts as a failure.
        if (!value.empty()) ok = state->store.write && state->store.write(state->store.data, credential_names[i], value);
        else ok = state->store.remove && state->store.remove(state->store.data, credential_names[i]);
        if (ok) state->unreadable[i] = false;
        else all_saved = false;  // the others are still attempted
    }
    // After a partial failure `saved` is left as it was and the clients are not touched. The next
    // save goes through all the fields again, including those that succeeded this time.
    if (!all_saved) {
        free_provider_credentials(&clone);
        set_status(app, App_Status::Error, message_save_failed);
        return false;
    }

    if (app) reconcile_provider_selection(&app->settings, state->edited);
    if (!apply_provider_credentials(app, state)) {
        free_provider_credentials(&clone);
        return false;
    }
    // Happens only after the store and the clients have both accepted the values, so until then
    // `saved` keeps the earlier set.
    move_provider_credentials(&clone, &state->saved);
    // Undo steps in the key fields could still hold earlier keys, so they are dropped once the new
    // ones are in force. A failed save keeps them.
    if (state->hooks.discard_key_field_histories) state->hooks.discard_key_field_histories(state->hooks.data);
    set_status(app, App_Status::Idle, message_saved);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Availability of new translations and audio
// ---------------------------------------------------------------------------------------------------------

std::string regeneration_unavailable_message(const App* app, const Credentials_State& state, bool audio) {
    static const Settings defaults{};
    const Settings& settings = app ? app->settings : defaults;
    // The answer rests on the saved keys, not the edited ones, so a key just typed into Settings
    // does not enable regeneration until it has been saved.
    const Provider_Credentials& saved = state.saved;
    // Tested first because in this mode no key, however valid, makes a request possible.
    if (settings.provider_mode == Provider_Mode::Disabled) {
        return "Translation services are disabled. Select API keys in Settings to enable translation, dictionary "
               "lookups and new audio.";
    }
    if (audio) {
        if (settings.primary_speech_provider == Speech_Service_Provider::ElevenLabs) {
            if (!elevenlabs_key_valid(saved.elevenlabs_api_key)) {
                return "Save a valid ElevenLabs API key in Settings to regenerate audio.";
            }
            return {};
        }
        if (!credential_key_valid(saved.azure_speech_key)) {
            return "Save a valid Azure Speech API key in Settings to regenerate audio.";
        }
        // The region needs only to be present. The printable-byte rule is applied to keys, not to
        // regions.
        if (!credential_value_present(saved.azure_speech_region)) {
            return "Set the Azure Speech region in Settings to regenerate audio.";
        }
        return {};
    }
    if (settings.primary_translation_provider == Translation_Service_Provider::OpenAI) {
        if (!credential_key_valid(saved.openai_api_key)) {
            return "Save a valid OpenAI API key in Settings to regenerate translation.";
        }
        return {};
    }
    if (!credential_key_valid(saved.azure_translator_key)) {
        return "Save a valid Azure Translator API key in Settings to regenerate translation.";
    }
    return {};
}
