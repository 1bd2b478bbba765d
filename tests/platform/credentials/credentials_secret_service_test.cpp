// The credential store against a real Secret Service. Run only through tests/support/with-keyring, which
// gives each run a private message bus and an unlocked keyring of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <libsecret/secret.h>

#include "app/provider_credentials.h"
#include "platform/credential_store.h"

namespace {

// The two vectors grow together: codes[i] belongs to operations[i].
struct Observed {
    std::vector<std::string> operations;
    std::vector<int64_t> codes;
};

// Registered as the backend's observer, with `data` pointing to the fixture's Observed. The
// operation name is copied into a string, and the message is ignored.
void observe(void* data, const char* operation, int64_t code, std::string_view message) {
    auto* observed = static_cast<Observed*>(data);
    observed->operations.push_back(operation);
    observed->codes.push_back(code);
}

// Only the variable's presence counts, not its value. The fixture deletes every named credential
// before each test, so this check keeps it from emptying a keyring that was not set up for the
// tests.
bool keyring_session() { return std::getenv("QUENLITH_IN_KEYRING_SESSION") != nullptr; }

// Items stored under `target`, found the way the cleanup tool finds them (attributes only).
std::vector<SecretItem*> items_for(const std::string& target) {
    // DONT_MATCH_NAME leaves the schema name out of the search, so copies stored under other
    // schema names are found too. The tests that count items depend on this.
    static const SecretSchema schema = {
        credential_schema_name,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{credential_attribute_target, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {credential_attribute_user, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SecretSchemaAttributeType(0)}},
    };
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    GHashTable* attributes = secret_attributes_build(&schema, credential_attribute_target, target.c_str(),
                                                     credential_attribute_user, credential_user, nullptr);
    // SECRET_SEARCH_ALL asks for every match instead of just the first. No flag asks for unlocking
    // or for the secrets, so items in a locked keyring can be counted while they stay locked.
    GList* found = secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    std::vector<SecretItem*> items;
    // Each item gets a reference of its own, because freeing the list below drops the list's
    // references. The caller gives these back through release().
    for (GList* entry = found; entry; entry = entry->next) items.push_back(SECRET_ITEM(g_object_ref(entry->data)));
    g_list_free_full(found, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return items;
}

void release(std::vector<SecretItem*>& items) {
    for (SecretItem* item : items) g_object_unref(item);
    // Clearing drops the pointers that are no longer owned, so the same vector can take the next
    // search's result.
    items.clear();
}

// Reads every credential in a fresh process (this program again, running only the printer test below).
std::map<std::string, std::string> read_in_new_process() {
    // The path uses this process's number because /proc/self would mean whichever process resolves
    // it, here the shell that popen starts. The variable turns on the printer test, which
    // otherwise skips itself.
    std::string command = "QUENLITH_PRINT_CREDENTIALS=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=SecretServiceChild.PrintStoredCredentials 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::map<std::string, std::string> values;
    if (!pipe) return values;
    // Large enough for the longest value the tests store: 2560 bytes become 5120 hex digits, plus
    // the prefix and the name.
    char line[8192];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // Skips the test framework's own output. The prefix is 11 characters long, which is where
        // the name starts below.
        if (text.rfind("credential ", 0) != 0) continue;
        size_t space = text.find(' ', 11);
        std::string name = text.substr(11, space - 11);
        std::string hex = text.substr(space + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        std::string bytes;
        // Two digits make one byte, so "c3a9" becomes the bytes C3 A9. The one-character marks "-"
        // and "!" never enter the loop and are translated on the next line.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        values[name] = hex == "-" ? "<absent>" : hex == "!" ? "<error>" : bytes;
    }
    pclose(pipe);
    return values;
}

// `store` works on `backend`, and `backend` reports into `observed`, both by address, so all three
// have to live together in the fixture. The framework builds a new fixture for each test, but the
// keyring behind it is shared by the tests of a session.
struct Keyring_Fixture : ::testing::Test {
    Secret_Service_Credential_Store backend;
    Observed observed;
    Credential_Store store;

    void SetUp() override {
        if (!keyring_session()) GTEST_SKIP() << "needs tests/support/with-keyring";
        // The observer is attached before the store is used, so the removals below run under it as
        // well.
        backend.observer = observe;
        backend.observer_data = &observed;
        store = secret_service_credential_store(&backend);
        // Clears what an earlier test left behind. Removing an absent credential counts as
        // success, so this also passes on an empty keyring.
        for (const char* name : credential_names) ASSERT_TRUE(store.remove(store.data, name));
    }
};

}  // namespace

// Helper run by read_in_new_process: prints each credential as hex ("-" absent, "!" unreadable).
TEST(SecretServiceChild, PrintStoredCredentials) {
    if (!std::getenv("QUENLITH_PRINT_CREDENTIALS")) GTEST_SKIP() << "helper for the new-process check";
    Secret_Service_Credential_Store backend;
    Credential_Store store = secret_service_credential_store(&backend);
    for (const char* name : credential_names) {
        std::string bytes;
        Credential_Read_Result result = store.read_legacy(store.data, name, &bytes);
        std::string hex;
        char digits[3];
        // Two digits and the terminating zero fill `digits` exactly. The unsigned type keeps a
        // byte such as C3 from being sign-extended, so it prints as "c3".
        for (unsigned char c : bytes) std::snprintf(digits, sizeof digits, "%02x", c), hex += digits;
        // The marks replace whatever the loop produced, so a failed read can't be taken for an
        // empty value.
        if (result == Credential_Read_Result::Not_Found) hex = "-";
        if (result == Credential_Read_Result::Error) hex = "!";
        // read_in_new_process parses this exact layout; the prefix and the single spaces must
        // change in both places together.
        std::printf("credential %s %s\n", name, hex.c_str());
        wipe_string(&bytes);
    }
}

TEST_F(Keyring_Fixture, SaveReadBackFromANewProcessAndDelete) {
    // The values include a two-byte UTF-8 character and a key of 2560 bytes, the longest the store
    // accepts. Names left out here must come back as absent.
    std::map<std::string, std::string> written = {
        {"azure-translator-key", "azure \xC3\xA9 key"},
        {"azure-translator-region", "westeurope"},
        {"openai-api-key", std::string(2560, 'o')},
        {"elevenlabs-api-key", "eleven"},
    };
    for (auto& [name, value] : written) ASSERT_TRUE(store.write(store.data, name, value)) << name;
    // Writing again replaces the item rather than adding a second one.
    ASSERT_TRUE(store.write(store.data, "azure-translator-region", "northeurope"));
    written["azure-translator-region"] = "northeurope";

    std::map<std::string, std::string> read = read_in_new_process();
    // Makes sure the child printed a line for each name. Without this, a missing name would show
    // up below only as an empty string that the map lookup inserted.
    ASSERT_EQ(read.size(), credential_count);
    for (const char* name : credential_names) {
        auto expected = written.count(name) ? written[name] : std::string("<absent>");
        EXPECT_EQ(read[name], expected) << name;
    }

    // The item is the one the cleanup tool deletes: target and user attributes, schema, label.
    std::vector<SecretItem*> items = items_for("Quenlith/azure-translator-region");
    // Has to be fatal, because items[0] is used next. A count of one also shows that the second
    // write of the region added no item.
    ASSERT_EQ(items.size(), 1u);
    gchar* label = secret_item_get_label(items[0]);
    EXPECT_STREQ(label, "Quenlith/azure-translator-region");
    g_free(label);
    gchar* schema = secret_item_get_schema_name(items[0]);
    EXPECT_STREQ(schema, "Quenlith");
    g_free(schema);
    GHashTable* attributes = secret_item_get_attributes(items[0]);
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attributes, "user")), "Quenlith");
    g_hash_table_unref(attributes);
    release(items);

    for (auto& [name, value] : written) ASSERT_TRUE(store.remove(store.data, name)) << name;
    std::string bytes = "stale";
    // read_legacy tells an absent credential from an unreadable one, while read only reports
    // failure. The old content of `bytes` shows that the output is emptied when nothing is found.
    EXPECT_EQ(store.read_legacy(store.data, "openai-api-key", &bytes), Credential_Read_Result::Not_Found);
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(store.read(store.data, "openai-api-key", &bytes));
    EXPECT_TRUE(store.remove(store.data, "openai-api-key"));  // deleting a missing credential succeeds
    for (auto& [name, value] : read_in_new_process()) EXPECT_EQ(value, "<absent>") << name;
}

TEST_F(Keyring_Fixture, SizeLimitAndUnknownNames) {
    EXPECT_TRUE(store.write(store.data, "openai-api-key", std::string(2560, 'a')));
    // Forgets the events so far, so that the check below sees only those of the refused write.
    observed = {};
    EXPECT_FALSE(store.write(store.data, "openai-api-key", std::string(2561, 'b')));
    EXPECT_TRUE(observed.operations.empty());  // refused before the store was asked
    std::string bytes;
    ASSERT_TRUE(store.read(store.data, "openai-api-key", &bytes));
    // The refused write of 2561 bytes must leave the earlier value of 2560 bytes untouched.
    EXPECT_EQ(bytes, std::string(2560, 'a'));

    // Names must match exactly: an empty one, a shortened one, a full target, a trailing space and
    // a path are all refused. Reading them is an error rather than Not_Found, so a mistyped name
    // can't pass for a credential that was never saved.
    for (const char* name : {"", "openai", "Quenlith/openai-api-key", "openai-api-key ", "../openai-api-key"}) {
        EXPECT_FALSE(store.write(store.data, name, "x")) << name;
        EXPECT_FALSE(store.remove(store.data, name)) << name;
        EXPECT_EQ(store.read_legacy(store.data, name, &bytes), Credential_Read_Result::Error) << name;
    }
    // The target that the shortened name would have had, which shows that the refused write stored
    // nothing there.
    std::vector<SecretItem*> items = items_for("Quenlith/openai");
    EXPECT_TRUE(items.empty());
    release(items);
}

TEST_F(Keyring_Fixture, EmptyValueDeletesInsteadOfStoring) {
    ASSERT_TRUE(store.write(store.data, "azure-speech-region", "westeurope"));
    EXPECT_TRUE(store.write(store.data, "azure-speech-region", ""));
    // Looks for the item itself, so an item stored with an empty value would not pass as deleted.
    std::vector<SecretItem*> items = items_for("Quenlith/azure-speech-region");
    EXPECT_TRUE(items.empty());
    release(items);
    std::string bytes;
    EXPECT_EQ(store.read_legacy(store.data, "azure-speech-region", &bytes), Credential_Read_Result::Not_Found);
    EXPECT_TRUE(store.write(store.data, "azure-speech-region", ""));  // nothing there: still a success
}

TEST_F(Keyring_Fixture, ObserverHearsEveryWrite) {
    EXPECT_TRUE(store.write(store.data, "azure-speech-key", "k"));
    // Exactly one event is expected, although SetUp has already removed every name under the same
    // observer: those removals must not have been reported.
    ASSERT_EQ(observed.operations.size(), 1u);
    EXPECT_EQ(observed.operations[0], "write");
    EXPECT_EQ(observed.codes[0], 0);
}

TEST_F(Keyring_Fixture, ProviderCredentialSaveOutcomes) {
    App app{};
    Credentials_State state;
    state.store = store;
    load_provider_credentials(&app, &state);
    // With a working keyring, credentials that were never saved count as absent, not as
    // unreadable.
    for (bool unreadable : state.unreadable) EXPECT_FALSE(unreadable);

    // One of the six values is empty, so the save must also succeed for a credential that has
    // nothing to store.
    state.edited = Provider_Credentials{"azure", "westeurope", "", "speech", "westeurope", "eleven"};
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status, App_Status::Idle);
    EXPECT_EQ(app.status_message, "Provider credentials saved securely");

    // A new UI start reads back exactly what was saved.
    Credentials_State again;
    // Only the store is shared with the first state, so equal values must have come back through
    // the keyring.
    again.store = store;
    load_provider_credentials(&app, &again);
    EXPECT_TRUE(provider_credentials_equal(again.saved, state.edited));
    free_credentials_state(&again);

    // One byte over the limit: the store refuses this key and the whole save is reported as
    // failed.
    state.edited.openai_api_key = std::string(2561, 'o');
    EXPECT_FALSE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status, App_Status::Error);
    EXPECT_EQ(app.status_message, "Could not save all provider credentials");

    // Back to an acceptable value, so that the trailing space in the ElevenLabs key is the only
    // problem left and the message has to name that field.
    state.edited.openai_api_key.clear();
    state.edited.elevenlabs_api_key = "eleven ";
    EXPECT_FALSE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status_message, "ElevenLabs API key contains whitespace or invalid characters; paste it again");

    // An empty field normally means that its credential is to be deleted, as the last save of this
    // test shows. The flag makes the save stop instead, so a rejected paste does not cost the user
    // the stored key.
    state.edited.elevenlabs_api_key.clear();
    state.paste_rejected = true;
    EXPECT_FALSE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status_message, "ElevenLabs API key paste was rejected; enter the key again before saving");
    state.paste_rejected = false;

    // Clearing a field deletes its credential.
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    std::string bytes;
    EXPECT_EQ(store.read_legacy(store.data, "elevenlabs-api-key", &bytes), Credential_Read_Result::Not_Found);
    free_credentials_state(&state);
}

TEST_F(Keyring_Fixture, NoMessageBusIsUnavailableNotAbsent) {
    ASSERT_TRUE(store.write(store.data, "openai-api-key", "kept"));
    // Copied into strings because the pointers from getenv need not survive the changes below.
    std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    // Both variables have to change: without the address, the bus is looked for in the runtime
    // directory.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-quenlith-runtime", 1);
    observed = {};
    std::string bytes;
    EXPECT_EQ(store.read_legacy(store.data, "openai-api-key", &bytes), Credential_Read_Result::Error);
    EXPECT_FALSE(store.write(store.data, "openai-api-key", "x"));
    EXPECT_FALSE(store.remove(store.data, "openai-api-key"));
    // Each of the three failed calls must report exactly once, in call order, and a removal is
    // reported as "delete".
    ASSERT_EQ(observed.operations.size(), 3u);
    EXPECT_EQ(observed.operations[0], "read");
    EXPECT_EQ(observed.codes[0], -1);
    EXPECT_EQ(observed.operations[1], "write");
    EXPECT_EQ(observed.operations[2], "delete");

    // A UI start without a store marks every credential unknown; a save of one edited key fails without
    // touching the others.
    App app{};
    Credentials_State state;
    state.store = store;
    load_provider_credentials(&app, &state);
    for (bool unreadable : state.unreadable) EXPECT_TRUE(unreadable);
    // The other fields stay empty, but their credentials are marked unreadable, so the saves below
    // must not take the empty fields for deletions.
    state.edited.azure_translator_key = "typed";
    EXPECT_FALSE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status_message, "Could not save all provider credentials");

    // The Secret Service comes back while the program runs (the store was only unreadable at start): the
    // same save now stores the typed key and leaves the key it never read in place.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_TRUE(save_provider_credentials(&app, &state));
    EXPECT_EQ(app.status_message, "Provider credentials saved securely");
    free_credentials_state(&state);
    // The child inherits this process's environment, so it can reach the keyring only because both
    // variables have been restored.
    std::map<std::string, std::string> read = read_in_new_process();
    EXPECT_EQ(read["azure-translator-key"], "typed");
    EXPECT_EQ(read["openai-api-key"], "kept");
}

// Stores `value` under `target` with the given schema name, as another program could, bypassing the store.
static void store_copy(const char* schema_name, const char* collection, const std::string& target, const char* value) {
    // Unlike the schema in items_for, this one takes its name from the caller, and that name is
    // stored with the item. The attributes are the store's own, which is what makes the copy look
    // like the credential.
    const SecretSchema schema = {
        schema_name,
        SECRET_SCHEMA_NONE,
        {{credential_attribute_target, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {credential_attribute_user, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SecretSchemaAttributeType(0)}},
    };
    GError* error = nullptr;
    // A failed assertion here ends only this helper; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(secret_password_store_sync(&schema, collection, "a copy", value, nullptr, &error,
                                           credential_attribute_target, target.c_str(), credential_attribute_user,
                                           credential_user, nullptr))
        << (error ? error->message : "store failed");
}

TEST_F(Keyring_Fixture, CopiesUnderOtherSchemasOrCollectionsNeverShadowTheWrittenValue) {
    const std::string target = "Quenlith/openai-api-key";
    // A copy stored under another schema name carries the credential's name: it is the credential until a
    // value is written.
    store_copy("org.example.Other", SECRET_COLLECTION_DEFAULT, target, "foreign");
    std::string bytes;
    ASSERT_TRUE(store.read(store.data, "openai-api-key", &bytes));
    EXPECT_EQ(bytes, "foreign");

    // A write leaves exactly one item: copies under other schema names and in other collections go.
    store_copy("org.example.Other", SECRET_COLLECTION_SESSION, target, "foreign elsewhere");
    // This copy carries the store's own schema name, so the write must also clear the other
    // collection and not just foreign names.
    store_copy(credential_schema_name, SECRET_COLLECTION_SESSION, target, "ours elsewhere");
    ASSERT_TRUE(store.write(store.data, "openai-api-key", "written"));
    // The search ignores schema names, so a count of one proves that all three copies are gone and
    // only the written item remains.
    std::vector<SecretItem*> items = items_for(target);
    EXPECT_EQ(items.size(), 1u);
    release(items);
    EXPECT_EQ(read_in_new_process()["openai-api-key"], "written");

    // A copy added later under another schema name never wins over the written item, whatever order the
    // service lists them in.
    store_copy("org.example.Other", SECRET_COLLECTION_DEFAULT, target, "added later");
    // Repeated so that an answer that changes from one read to the next would be noticed.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(store.read(store.data, "openai-api-key", &bytes));
        EXPECT_EQ(bytes, "written");
    }
    EXPECT_EQ(read_in_new_process()["openai-api-key"], "written");

    // Removal must also take the copy added after the write; if it stayed, it would become the
    // credential again.
    EXPECT_TRUE(store.remove(store.data, "openai-api-key"));
    items = items_for(target);
    EXPECT_TRUE(items.empty());
    release(items);
}

// Locks the keyring for the rest of the process: run in a keyring of its own (see CMakeLists.txt).
TEST_F(Keyring_Fixture, LockedKeyringIsAnErrorAndNeverPrompts) {
    ASSERT_TRUE(store.write(store.data, "openai-api-key", "kept"));
    ASSERT_TRUE(store.write(store.data, "azure-translator-key", "also kept"));

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    // The list holds the collection without a reference of its own, so freeing the list leaves the
    // collection to be released at the end of the test.
    GList* objects = g_list_append(nullptr, collection);
    GError* error = nullptr;
    gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    // The message is evaluated only when the assertion fails, so a null `error` is not
    // dereferenced.
    ASSERT_EQ(error, nullptr) << error->message;
    // The call returns how many objects it locked. Anything but one would leave the checks below
    // running against an open keyring.
    ASSERT_EQ(locked, 1);

    observed = {};
    std::string bytes;
    EXPECT_EQ(store.read_legacy(store.data, "openai-api-key", &bytes), Credential_Read_Result::Error);
    EXPECT_TRUE(bytes.empty());
    // Attributes can be searched while the keyring is locked, so a credential that was never
    // stored is still known to be absent.
    EXPECT_EQ(store.read_legacy(store.data, "azure-speech-key", &bytes), Credential_Read_Result::Not_Found);
    EXPECT_FALSE(store.write(store.data, "openai-api-key", "replaced"));
    EXPECT_FALSE(store.remove(store.data, "openai-api-key"));
    // Asks only that the failures were reported, not how many events they caused.
    EXPECT_FALSE(observed.operations.empty());

    // The UI starts with the keys unknown; the user types one key and saves: nothing stored is deleted.
    App app{};
    Credentials_State state;
    state.store = store;
    load_provider_credentials(&app, &state);
    // Entries 0 and 2 are the two keys stored above, present but locked. Entry 3 was never stored,
    // so it counts as absent and not as unreadable.
    EXPECT_TRUE(state.unreadable[0]);
    EXPECT_TRUE(state.unreadable[2]);
    EXPECT_FALSE(state.unreadable[3]);
    state.edited.azure_speech_key = "typed";
    EXPECT_FALSE(save_provider_credentials(&app, &state));  // the locked keyring refuses the write
    free_credentials_state(&state);
    // Finding an item needs only its attributes, so both stored keys can be counted although the
    // keyring is still locked.
    std::vector<SecretItem*> items = items_for("Quenlith/openai-api-key");
    EXPECT_EQ(items.size(), 1u);
    release(items);
    items = items_for("Quenlith/azure-translator-key");
    EXPECT_EQ(items.size(), 1u);
    release(items);

    g_object_unref(collection);
    g_object_unref(service);
}
