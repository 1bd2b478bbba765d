/*
 * Tests how provider credentials move between a credential store, an editable copy, a saved copy,
 * provider clients and the settings that pick a provider. Loading fills both copies from the
 * store, reconciles the provider selection and hands the values to the clients and the router.
 * Saving checks the edited values, attempts the store calls, then updates the clients in slot
 * order, and the saved copy follows only when the whole chain succeeds. The fixture wires these
 * steps to fakes that count calls and can be told to fail, so a test can see how far a save got.
 * The remaining tests cover the selection rules, the regeneration messages and the record helpers
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../support/temp_dir.h"
#include "app/provider_credentials.h"

namespace {

// A provider client that records what it was given and can be told to refuse.
struct Fake_Client {
    // Holds accepted updates only, since a refusing client returns before it records. A size of 0
    // therefore means either never called or refused.
    std::vector<Provider_Credentials> received;
    bool fail = false;
};

// Matches the callback type of a client slot, so the client arrives as an untyped pointer and must
// really be a Fake_Client.
bool fake_client_set(void* client, const Provider_Credentials& credentials) {
    auto* fake = static_cast<Fake_Client*>(client);
    if (fake->fail) return false;
    fake->received.push_back(credentials);
    return true;
}

// Keeps one flag per provider choice and an epoch that rises once per changed flag, not once per
// call. Starting from 1, an update that changes only the translation provider gives 2, one that
// changes both gives 3, and a repeat of the same settings leaves it alone.
struct Fake_Router {
    int64_t translation_flag = 0;
    int64_t speech_flag = 0;
    int64_t epoch = 1;
};

void fake_router_update(void* data, const Settings& settings) {
    auto* router = static_cast<Fake_Router*>(data);
    int64_t translation = settings.primary_translation_provider == Translation_Service_Provider::OpenAI ? 1 : 0;
    int64_t speech = settings.primary_speech_provider == Speech_Service_Provider::ElevenLabs ? 1 : 0;
    // The comma joins the assignment and the increment into one statement, so both depend on the
    // condition. Splitting them without braces would raise the epoch on each call.
    if (router->translation_flag != translation) router->translation_flag = translation, router->epoch++;
    if (router->speech_flag != speech) router->speech_flag = speech, router->epoch++;
}

// Lets a test pretend that a scan is running, which makes a save refuse, and counts how often the
// discard callback is called.
struct Hooks {
    bool scanning = false;
    int discarded = 0;
};

bool hooks_scan_running(void* data) { return static_cast<Hooks*>(data)->scanning; }
void hooks_discard(void* data) { static_cast<Hooks*>(data)->discarded++; }

// One UI's worth of credential state over an in-memory store, five fake clients and a router.
struct Credentials_Fixture : ::testing::Test {
    Memory_Credential_Store store;
    Fake_Client clients[credential_client_count];
    Fake_Router router;
    Hooks hooks;
    App app{};
    Credentials_State state;

    // The state receives raw pointers to members of this fixture, so these must outlive its use.
    // Tests that need a missing store or missing clients overwrite the wiring after this has run.
    void SetUp() override {
        state.store = memory_credential_store(&store);
        for (size_t i = 0; i < credential_client_count; i++) state.clients.slots[i] = {&clients[i], fake_client_set};
        state.clients.router = &router;
        state.clients.update_router = fake_router_update;
        state.hooks = {&hooks, hooks_scan_running, hooks_discard};
    }
    // The state goes first because its store interface was built over the in-memory store, which
    // is released after it.
    void TearDown() override {
        free_credentials_state(&state);
        free_memory_credential_store(&store);
    }
    // Writes straight into the map, past the store interface, so that preparing a test does not
    // count as a store call.
    void stored(const char* name, const std::string& value) { store.values[name] = value; }
    bool has(const char* name) { return store.values.count(name) > 0; }
    // Checks for the name first because operator[] would insert an empty entry and make an absent
    // credential look stored. The marker text keeps absent apart from a stored empty string.
    std::string value(const char* name) { return has(name) ? store.values[name] : "<absent>"; }
};

}  // namespace

TEST_F(Credentials_Fixture, StartWithOnlyAnOpenAIKeySwitchesToOpenAI) {
    stored("openai-api-key", "sk-test");
    stored("azure-speech-region", "westeurope");
    // An OpenAI key without an Azure Translator key moves translation and dictionary to OpenAI
    // together. Neither speech provider has a key, and a stored region does not count as one, so
    // speech stays on Azure.
    EXPECT_TRUE(load_provider_credentials(&app, &state));
    EXPECT_EQ(state.edited.openai_api_key, "sk-test");
    EXPECT_TRUE(provider_credentials_equal(state.edited, state.saved));
    EXPECT_EQ(app.settings.primary_translation_provider, Translation_Service_Provider::OpenAI);
    EXPECT_EQ(app.settings.primary_dictionary_provider, Dictionary_Service_Provider::OpenAI);
    EXPECT_EQ(app.settings.primary_speech_provider, Speech_Service_Provider::Azure);
    EXPECT_TRUE(state.has_key);
    EXPECT_EQ(router.translation_flag, 1);
    // Only the translation flag went from 0 to 1, so the epoch rises once, from 1 to 2.
    EXPECT_EQ(router.epoch, 2);
    // Every client is given its values, and only those.
    for (auto& client : clients) ASSERT_EQ(client.received.size(), 1u);
    // The index is the slot number: 0 Azure, 1 Azure dictionary, 2 OpenAI, 3 OpenAI translation, 4
    // ElevenLabs. The speech region reaches slot 0 but arrives empty at slot 1, and the OpenAI key
    // reaches slots 2 and 3 but not slot 4.
    EXPECT_EQ(clients[0].received[0].azure_speech_region, "westeurope");
    EXPECT_EQ(clients[1].received[0].azure_speech_region, "");
    EXPECT_EQ(clients[2].received[0].openai_api_key, "sk-test");
    EXPECT_EQ(clients[3].received[0].openai_api_key, "sk-test");
    EXPECT_EQ(clients[4].received[0].openai_api_key, "");

    // Adding an Azure Translator key later does not switch back.
    state.edited.azure_translator_key = "azure-key";
    // With both translation keys present the current choice is kept, so the earlier switch to
    // OpenAI survives this save.
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.settings.primary_translation_provider, Translation_Service_Provider::OpenAI);
    EXPECT_EQ(app.settings.primary_dictionary_provider, Dictionary_Service_Provider::OpenAI);
    EXPECT_EQ(value("azure-translator-key"), "azure-key");
    EXPECT_EQ(app.status, App_Status::Idle);
    EXPECT_EQ(app.status_message, "Provider credentials saved securely");
    // One discard across the load and the successful save together.
    EXPECT_EQ(hooks.discarded, 1);
    EXPECT_TRUE(provider_credentials_equal(state.edited, state.saved));
}

// A provider is replaced only when its own key is absent and the other one's is present.
// Translation and speech are decided separately, and the dictionary provider follows translation.
TEST(ProviderSelection, Reconcile) {
    using T = Translation_Service_Provider;
    using S = Speech_Service_Provider;
    // Each row gives four keys, the selection before and the selection expected after. The last
    // row uses a space with a tab, and the UTF-8 bytes of the ideographic space U+3000, so
    // blankness has to be judged by Unicode and not by ASCII alone.
    struct Case {
        const char *azure, *openai, *speech, *elevenlabs;
        T translation_before;
        S speech_before;
        T translation_after;
        S speech_after;
    } cases[] = {
        {"", "", "", "", T::OpenAI, S::ElevenLabs, T::OpenAI, S::ElevenLabs},  // nothing present: unchanged
        {"", "o", "", "e", T::Azure, S::Azure, T::OpenAI, S::ElevenLabs},
        {"a", "", "s", "", T::OpenAI, S::ElevenLabs, T::Azure, S::Azure},
        {"a", "o", "s", "e", T::OpenAI, S::ElevenLabs, T::OpenAI, S::ElevenLabs},  // both present: unchanged
        {"a", "o", "s", "e", T::Azure, S::Azure, T::Azure, S::Azure},
        {" \t", "o", "\xE3\x80\x80", "e", T::Azure, S::Azure, T::OpenAI, S::ElevenLabs},  // blank counts as absent
    };
    for (const Case& c : cases) {
        Settings settings{};
        settings.primary_translation_provider = c.translation_before;
        // The cast relies on both enumerations giving the same provider the same number. The
        // comparison after the call relies on it too, so reordering one of them breaks this test.
        settings.primary_dictionary_provider = Dictionary_Service_Provider(int64_t(c.translation_before));
        settings.primary_speech_provider = c.speech_before;
        // Both regions are filled in for all rows, which shows that a region without its key does
        // not make a provider present.
        Provider_Credentials credentials{c.azure, "region", c.openai, c.speech, "region", c.elevenlabs};
        reconcile_provider_selection(&settings, credentials);
        EXPECT_EQ(settings.primary_translation_provider, c.translation_after);
        EXPECT_EQ(int64_t(settings.primary_dictionary_provider), int64_t(c.translation_after));
        EXPECT_EQ(settings.primary_speech_provider, c.speech_after);
    }
    // Null settings must be tolerated; returning at all is the check.
    reconcile_provider_selection(nullptr, Provider_Credentials{});
}

// Checks both sides of the limit: 2560 bytes are stored, 2561 are refused by the store step and
// make the save fail.
TEST_F(Credentials_Fixture, ValueLimitIs2560Bytes) {
    load_provider_credentials(&app, &state);
    state.edited.azure_translator_key = std::string(2560, 'k');
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(value("azure-translator-key").size(), 2560u);

    state.edited.azure_translator_key = std::string(2561, 'k');
    // A second changed value in the same save shows that one refused write does not stop the
    // writes that follow it. The store then holds the new OpenAI key while the saved copy still
    // has the old empty one.
    state.edited.openai_api_key = "also-saved";
    EXPECT_FALSE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message, "Could not save all provider credentials");
    EXPECT_EQ(value("azure-translator-key").size(), 2560u);  // refused, old value kept
    EXPECT_EQ(value("openai-api-key"), "also-saved");        // the others were still attempted
    EXPECT_EQ(state.saved.openai_api_key, "");                // nothing counts as saved
}

TEST_F(Credentials_Fixture, EmptyValueDeletesAndMissingDeleteSucceeds) {
    stored("openai-api-key", "sk-old");
    load_provider_credentials(&app, &state);
    // Clearing a field that was read successfully is a request to delete its entry, unlike a field
    // that is empty because its read failed.
    state.edited.openai_api_key.clear();
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_FALSE(has("openai-api-key"));
    EXPECT_TRUE(save_provider_credentials(&app, &state));  // nothing stored at all: still a success
    EXPECT_TRUE(store.values.empty());
    EXPECT_FALSE(state.has_key);
}

// Exercises the store interface directly: writing an empty value removes the entry, doing so again
// still succeeds, and a name the store does not know is refused even when there is nothing to
// write.
TEST_F(Credentials_Fixture, StoreWriteOfAnEmptyValueDeletes) {
    stored("azure-speech-region", "westeurope");
    EXPECT_TRUE(state.store.write(state.store.data, "azure-speech-region", ""));
    EXPECT_FALSE(has("azure-speech-region"));
    EXPECT_TRUE(state.store.write(state.store.data, "azure-speech-region", ""));
    EXPECT_FALSE(has("azure-speech-region"));
    EXPECT_FALSE(state.store.write(state.store.data, "unknown", ""));
}

// Three spaces are stored unchanged but do not count as a key. The selection therefore moves to
// OpenAI, and once the OpenAI key is cleared has_key turns false although the blank Azure value
// was never removed.
TEST_F(Credentials_Fixture, BlankKeysAreAbsentForTheRulesButStoredAsTyped) {
    load_provider_credentials(&app, &state);
    state.edited.azure_translator_key = "   ";
    state.edited.openai_api_key = "sk";
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(value("azure-translator-key"), "   ");
    EXPECT_EQ(app.settings.primary_translation_provider, Translation_Service_Provider::OpenAI);
    state.edited.openai_api_key.clear();
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_FALSE(state.has_key);
}

TEST_F(Credentials_Fixture, RefusalsChangeNothing) {
    stored("elevenlabs-api-key", "old");
    load_provider_credentials(&app, &state);
    // Taken after loading, so any store call made by a refused save would show as a difference.
    int64_t calls = store.calls;
    // The rows cover the checks made before the store is touched. A running scan reports Ready
    // because waiting is enough, while the others report Error. The key rows try a trailing space,
    // a two-byte non-ASCII letter and a value one byte over the limit, which share one message.
    struct Case {
        bool scanning, paste_rejected;
        std::string elevenlabs;
        App_Status kind;
        const char* message;
    } cases[] = {
        {true, false, "fine", App_Status::Ready, "Wait for the current operation before saving credentials"},
        {false, true, "fine", App_Status::Error, "ElevenLabs API key paste was rejected; enter the key again before saving"},
        {false, false, "key ", App_Status::Error, "ElevenLabs API key contains whitespace or invalid characters; paste it again"},
        {false, false, "k\xC3\xA9y", App_Status::Error, "ElevenLabs API key contains whitespace or invalid characters; paste it again"},
        {false, false, std::string(2561, 'k'), App_Status::Error, "ElevenLabs API key contains whitespace or invalid characters; paste it again"},
    };
    for (const Case& c : cases) {
        hooks.scanning = c.scanning;
        state.paste_rejected = c.paste_rejected;
        state.edited.elevenlabs_api_key = c.elevenlabs;
        EXPECT_FALSE(save_provider_credentials(&app, &state));
        EXPECT_EQ(app.status, c.kind);
        EXPECT_EQ(app.status_message, c.message);
        EXPECT_EQ(store.calls, calls);
        EXPECT_EQ(value("elevenlabs-api-key"), "old");
        // The saved copy keeps the old key as well, so a refusal leaves the refused text in the
        // edited copy alone.
        EXPECT_EQ(state.saved.elevenlabs_api_key, "old");
    }
    // An Azure key with a trailing space is saved as typed.
    hooks.scanning = false;
    state.paste_rejected = false;
    // The last row left a key of 2561 bytes in the edited copy. Without restoring a valid one,
    // this save would be refused before it reached the Azure key.
    state.edited.elevenlabs_api_key = "old";
    state.edited.azure_speech_key = "azure ";
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(value("azure-speech-key"), "azure ");
}

// An empty field can mean that there is no value or that the read failed. The unreadable flags
// keep the two apart, so a save does not turn a failed read into a deletion.
TEST_F(Credentials_Fixture, UnreadableStoreAtStartNeverDeletesUneditedKeys) {
    stored("azure-translator-key", "azure-kept");
    stored("openai-api-key", "openai-kept");
    stored("elevenlabs-api-key", "eleven-kept");
    store.reads_fail = true;
    // Failed reads do not make loading fail; they leave the fields empty and set one flag per
    // field.
    EXPECT_TRUE(load_provider_credentials(&app, &state));
    for (size_t i = 0; i < credential_count; i++) {
        EXPECT_EQ(*provider_credential_field(&state.edited, i), "");
        EXPECT_TRUE(state.unreadable[i]);
    }
    EXPECT_FALSE(state.has_key);

    // The user types one key and saves: only that one is written.
    state.edited.openai_api_key = "openai-new";
    // Reads still fail at this point, so the save has to work from the flags and the edited text,
    // not from a fresh read.
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(value("openai-api-key"), "openai-new");
    EXPECT_EQ(value("azure-translator-key"), "azure-kept");
    EXPECT_EQ(value("elevenlabs-api-key"), "eleven-kept");
    EXPECT_EQ(store.removes, 0);
    // Index 2 is the OpenAI key, which is known again once it has been written. Index 0, the Azure
    // Translator key, was not touched and keeps its flag, which protects it in later saves too.
    EXPECT_FALSE(state.unreadable[2]);
    EXPECT_TRUE(state.unreadable[0]);

    // A second save still leaves them alone.
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(value("azure-translator-key"), "azure-kept");
    EXPECT_EQ(store.removes, 0);
}

TEST_F(Credentials_Fixture, FailedStoreCallStillAttemptsTheOthers) {
    load_provider_credentials(&app, &state);
    // Four values are filled and two, the second and the fifth, are empty. A save thus makes four
    // writes and two deletions, one store call per field and in field order.
    state.edited = Provider_Credentials{"a", "", "o", "s", "", "e"};
    for (int64_t n = 1; n <= int64_t(credential_count); n++) {
        store.values.clear();
        // Restarting the count makes fail_call name the nth call of this save and not of the whole
        // test.
        store.calls = 0;
        store.fail_call = n;
        EXPECT_FALSE(save_provider_credentials(&app, &state)) << n;
        EXPECT_EQ(app.status_message, "Could not save all provider credentials");
        EXPECT_EQ(store.calls, int64_t(credential_count)) << n;
        // If call 1 fails, the write of "a" is lost and three values remain. If call 2 fails, only
        // a deletion was lost, so all four writes are present, yet the save still reports failure.
        EXPECT_EQ(store.values.size(), 3u + (n == 2 || n == 5 ? 1u : 0u)) << n;  // call n was a write or a delete
        EXPECT_EQ(state.saved.azure_translator_key, "");
    }
    // Zero switches the injected failure off, and the same edited values then save completely.
    store.fail_call = 0;
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(state.saved.elevenlabs_api_key, "e");
}

TEST_F(Credentials_Fixture, ClientFailureStopsAtThatClient) {
    load_provider_credentials(&app, &state);
    // Listed in slot order, because the loop uses the failing slot's number as the index.
    const char* messages[] = {
        "Could not update Azure credentials", "Could not update Azure dictionary credentials",
        "Could not update OpenAI credentials", "Could not update OpenAI translation credentials",
        "Could not update ElevenLabs credentials",
    };
    for (size_t failing = 0; failing < credential_client_count; failing++) {
        // The record is cleared for each round, so the sizes checked below count the updates of
        // this save alone.
        for (auto& client : clients) client.received.clear(), client.fail = false;
        clients[failing].fail = true;
        state.edited.openai_api_key = "sk-" + std::to_string(failing);
        int64_t epoch = router.epoch;
        EXPECT_FALSE(save_provider_credentials(&app, &state));
        EXPECT_EQ(app.status, App_Status::Error);
        EXPECT_EQ(app.status_message, messages[failing]);
        for (size_t i = 0; i < credential_client_count; i++) {
            // With slot 2 failing, slots 0 and 1 have one update each, slot 2 recorded none
            // because it refused, and slots 3 and 4 were not reached.
            EXPECT_EQ(clients[i].received.size(), i < failing ? 1u : 0u) << failing << " " << i;
        }
        // The new OpenAI key is the only translation key, so a completed save would switch the
        // provider and raise the epoch. An unchanged epoch shows that a client failure keeps the
        // router from seeing the switch.
        EXPECT_EQ(router.epoch, epoch);
        EXPECT_NE(state.saved.openai_api_key, state.edited.openai_api_key);
    }
}

TEST_F(Credentials_Fixture, MissingClientsAreSkipped) {
    // Drops the router callback along with the five slots, so loading must cope with both being
    // absent.
    state.clients = Credential_Clients{};
    state.clients.slots[size_t(Credential_Client::OpenAI_Translation)] = {&clients[3], fake_client_set};
    stored("openai-api-key", "sk");
    EXPECT_TRUE(load_provider_credentials(&app, &state));
    EXPECT_EQ(clients[3].received.size(), 1u);
    EXPECT_TRUE(clients[0].received.empty());
    EXPECT_TRUE(state.has_key);
}

// An empty store interface behaves like one whose reads all fail: loading succeeds with the fields
// marked unreadable, and saving a typed key fails with the ordinary store message.
TEST_F(Credentials_Fixture, NoStoreMeansUnreadableAndUnsaveable) {
    state.store = Credential_Store{};
    EXPECT_TRUE(load_provider_credentials(&app, &state));
    EXPECT_TRUE(state.unreadable[0]);
    state.edited.openai_api_key = "sk";
    EXPECT_FALSE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status_message, "Could not save all provider credentials");
}

TEST_F(Credentials_Fixture, ServiceKeysNeverReachTheSettingsFile) {
    Temp_Dir dir;
    load_provider_credentials(&app, &state);
    // The six values are all different, so a hit in the settings file names the field that leaked
    // into it.
    state.edited = Provider_Credentials{"AZUREKEY123", "westeurope", "sk-OPENAIKEY", "SPEECHKEY", "northeurope",
                                        "ELEVENKEY"};
    // Has to succeed first, since searching the file proves little if the credentials never got
    // through a save.
    ASSERT_TRUE(save_provider_credentials(&app, &state));
    ASSERT_TRUE(save_settings(app.settings, dir.file("settings.json")));
    std::string file = read_file_bytes(dir.file("settings.json"));
    for (const char* secret : {"AZUREKEY123", "westeurope", "sk-OPENAIKEY", "SPEECHKEY", "northeurope", "ELEVENKEY"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    }
}

// The disabled mode outranks everything else. Then the audio flag picks which provider is checked,
// speech or translation, and for Azure Speech the key is checked before the region. An empty
// message means that regeneration is available.
TEST(RegenerationMessage, FirstMatchingRowDecides) {
    const char* disabled = "Translation services are disabled. Select API keys in Settings to enable translation, "
                           "dictionary lookups and new audio.";
    // An empty brace pair selects the enumerator with value 0, which is Azure for both providers
    // here. The ElevenLabs rows with 2561 and 2560 bytes sit on either side of the length limit.
    struct Case {
        Provider_Mode mode;
        Translation_Service_Provider translation;
        Speech_Service_Provider speech;
        Provider_Credentials saved;
        bool audio;
        const char* message;
    } cases[] = {
        {Provider_Mode::Disabled, {}, {}, {"a", "r", "o", "s", "r", "e"}, false, disabled},
        {Provider_Mode::Disabled, {}, {}, {"a", "r", "o", "s", "r", "e"}, true, disabled},
        {{}, {}, Speech_Service_Provider::ElevenLabs, {"", "", "", "", "", "bad key"}, true,
         "Save a valid ElevenLabs API key in Settings to regenerate audio."},
        {{}, {}, Speech_Service_Provider::ElevenLabs, {"", "", "", "", "", std::string(2561, 'e')}, true,
         "Save a valid ElevenLabs API key in Settings to regenerate audio."},
        {{}, {}, Speech_Service_Provider::ElevenLabs, {"", "", "", "", "", std::string(2560, 'e')}, true, ""},
        {{}, {}, {}, {"", "", "", "", "region", ""}, true, "Save a valid Azure Speech API key in Settings to regenerate audio."},
        {{}, {}, {}, {"", "", "", "key", "   ", ""}, true, "Set the Azure Speech region in Settings to regenerate audio."},
        {{}, {}, {}, {"", "", "", "key", "westus", ""}, true, ""},
        {{}, Translation_Service_Provider::OpenAI, {}, {"a", "", "", "", "", ""}, false,
         "Save a valid OpenAI API key in Settings to regenerate translation."},
        {{}, Translation_Service_Provider::OpenAI, {}, {"", "", "sk-1", "", "", ""}, false, ""},
        {{}, {}, {}, {"k\x7f", "", "", "", "", ""}, false,
         "Save a valid Azure Translator API key in Settings to regenerate translation."},
        {{}, {}, {}, {"key", "", "", "", "", ""}, false, ""},  // no region needed
    };
    for (const Case& c : cases) {
        App app{};
        app.settings.provider_mode = c.mode;
        app.settings.primary_translation_provider = c.translation;
        app.settings.primary_speech_provider = c.speech;
        Credentials_State state;
        // Only the saved copy is filled, so the message must come from what was saved and not from
        // what is being edited.
        state.saved = c.saved;
        EXPECT_EQ(regeneration_unavailable_message(&app, state, c.audio), c.message);
        free_credentials_state(&state);
    }
}

TEST(CredentialRecord, CloneFreeAndWipe) {
    // A hundred characters do not fit the small buffer that common string implementations keep
    // inside the object, so this field exercises real heap storage.
    Provider_Credentials a{"1", "2", std::string(100, '3'), "4", "5", "6"};
    // The target starts with a value in its first field, so cloning must replace what is there.
    Provider_Credentials b{"x", "", "", "", "", ""};
    ASSERT_TRUE(clone_settings_credentials(a, &b));
    EXPECT_TRUE(provider_credentials_equal(a, b));
    free_provider_credentials(&b);
    for (size_t i = 0; i < credential_count; i++) {
        EXPECT_TRUE(provider_credential_field(&b, i)->empty());
        // Comparing with the capacity of a new string shows that the buffer was given up; clearing
        // alone would normally keep it.
        EXPECT_EQ(provider_credential_field(&b, i)->capacity(), std::string().capacity());
    }
    // Valid indexes run from 0 to 5, and the first one past the end yields null.
    EXPECT_EQ(provider_credential_field(&a, 6), nullptr);
    std::string text(64, 's');
    // Shrinking first means that the string is wiped while its capacity exceeds its length.
    text.resize(3);
    wipe_string(&text);
    EXPECT_TRUE(text.empty());
}
