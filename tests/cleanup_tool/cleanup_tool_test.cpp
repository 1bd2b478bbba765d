// Runs quenlith-cleanup as the uninstaller would, case by case, and checks its exit code, what it deleted and
// what it left alone. Needs a Secret Service and a process list of its own: run through
// tests/support/with-own-processes and tests/support/with-keyring (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libsecret/secret.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/credential_names.h"
#include "platform/secret_service.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

std::string target_of(const char* name) { return std::string(credential_target_prefix) + name; }

void store_all_credentials() {
    for (const char* name : credential_names) {
        GError* error = nullptr;
        std::string target = target_of(name);
        gboolean ok = secret_password_store_sync(credential_store_schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), "secret",
                                                 nullptr, &error, credential_attribute_target, target.c_str(),
                                                 credential_attribute_user, credential_user, nullptr);
        ASSERT_TRUE(ok) << (error ? error->message : "store failed");
    }
}

int stored_credential_count() {
    int count = 0;
    for (const char* name : credential_names) {
        GError* error = nullptr;
        std::string target = target_of(name);
        gchar* value = secret_password_lookup_sync(credential_store_schema(), nullptr, &error, credential_attribute_target,
                                                   target.c_str(), credential_attribute_user, credential_user,
                                                   nullptr);
        if (error) g_error_free(error);
        if (value) {
            count++;
            secret_password_free(value);
        }
    }
    return count;
}

// Runs `program` with `arguments` and the test's environment changed by `overrides` (an empty value removes
// the variable). Returns the exit code, or -1 when it did not exit normally. With `output`, what the program
// wrote to standard output and standard error goes there.
int run_program(const std::string& program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& overrides, std::string* output = nullptr) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; entry++) {
        std::string text = *entry;
        size_t equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) {
        if (value.empty()) environment.erase(name);
        else environment[name] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    for (auto& text : env_strings) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv_pointers;
    for (auto& text : argv_strings) argv_pointers.push_back(text.data());
    argv_pointers.push_back(nullptr);

    FILE* output_file = output ? std::tmpfile() : nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        if (output_file) {
            dup2(fileno(output_file), 1);
            dup2(fileno(output_file), 2);
        }
        execve(program.c_str(), argv_pointers.data(), env_pointers.data());
        _exit(127);
    }
    int status = 0;
    bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    if (output_file) {
        output->clear();
        std::rewind(output_file);
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, output_file)) > 0) output->append(buffer, got);
        std::fclose(output_file);
    }
    if (!waited) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A value inside a D-Bus address: bytes outside the optionally-escaped set become %XX, so a folder with
// spaces or XML-special characters in its name still makes a valid address in the bus configuration.
std::string dbus_address_value(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                     c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            escaped.push_back(char(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(digits[c >> 4]);
            escaped.push_back(digits[c & 15]);
        }
    }
    return escaped;
}

// A private session bus on which nothing provides or can start a Secret Service: no service folders.
class Bus_Without_Services {
public:
    explicit Bus_Without_Services(const Temp_Dir& temp) {
        std::string config = temp.file("bus.conf");
        // A socket path holds at most 107 bytes: below a long temporary folder the daemon's socket goes to /tmp,
        // under a name the daemon picks.
        std::string socket_folder = temp.path().size() <= 80 ? temp.path() : "/tmp";
        write_file_bytes(config,
                         "<busconfig><type>session</type><listen>unix:tmpdir=" + dbus_address_value(socket_folder) +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The daemon writes its address to descriptor 3, which must stay open across exec.
            if (fds[1] == 3) fcntl(3, F_SETFD, 0);
            else dup2(fds[1], 3);
            std::string config_option = "--config-file=" + config;
            execlp("dbus-daemon", "dbus-daemon", config_option.c_str(), "--nofork", "--print-address=3",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
        close(fds[0]);
    }
    ~Bus_Without_Services() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

const std::vector<std::string> confirmed = {"--delete-user-data", "--confirmed"};

// Whether any process this test can see is named "quenlith" in any letter case, as the tool sees it.
bool desktop_program_visible() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "comm");  // the process may already be gone
        std::string comm;
        std::getline(in, comm);
        for (char& c : comm) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (comm == "quenlith") return true;
    }
    return false;
}

class Cleanup_Tool : public testing::Test {
protected:
    void SetUp() override {
        // The tool rightly refuses while a desktop program runs where it can see it; in a process list of the
        // test's own none does.
        ASSERT_FALSE(desktop_program_visible())
            << "a process named quenlith runs beside this test; run it through tests/support/with-own-processes";
        data_home = temp.file("data");
        profile = data_home + "/Quenlith";
        fs::create_directories(profile + "/audio");
        write_file_bytes(profile + "/quenlith.db", "db");
        write_file_bytes(profile + "/audio/quenlith-a.wav", "wav");
    }

    int run_tool(const std::vector<std::string>& arguments = confirmed, std::map<std::string, std::string> env = {},
                 std::string* output = nullptr) {
        env.emplace("XDG_DATA_HOME", data_home);
        return run_program(QUENLITH_CLEANUP_PATH, arguments, env, output);
    }

    Temp_Dir temp;
    std::string data_home;
    std::string profile;
};

TEST_F(Cleanup_Tool, WrongCommandLinesTouchNothing) {
    store_all_credentials();
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--delete-user-data"},
        {"--confirmed", "--delete-user-data"},
        {"--delete-user-data", "--Confirmed"},
        {"--delete-user-data", "--confirmed", "extra"},
        {"--delete-user-data=", "--confirmed"},
    };
    for (const auto& arguments : wrong) EXPECT_EQ(run_tool(arguments), 64) << testing::PrintToString(arguments);
    EXPECT_TRUE(fs::exists(profile + "/quenlith.db"));
    EXPECT_EQ(stored_credential_count(), 6);
}

TEST_F(Cleanup_Tool, AbsentProfileSucceedsAndRemovesCredentials) {
    fs::remove_all(profile);
    store_all_credentials();
    ASSERT_EQ(stored_credential_count(), 6);
    EXPECT_EQ(run_tool(), 0);
    EXPECT_EQ(stored_credential_count(), 0);
    EXPECT_EQ(run_tool(), 0) << "a second run is harmless";
}

TEST_F(Cleanup_Tool, DeletesTheTreeButNeverFollowsLinks) {
    std::string outside = temp.file("outside");
    fs::create_directories(outside + "/keep");
    write_file_bytes(outside + "/keep/precious.txt", "keep me");
    fs::create_directories(profile + "/nested/deeper");
    fs::create_directory_symlink(outside, profile + "/nested/link-to-outside");
    fs::create_symlink(outside + "/keep/precious.txt", profile + "/file-link");
    write_file_bytes(profile + "/nested/deeper/read-only.txt", "x");
    fs::permissions(profile + "/nested/deeper/read-only.txt", fs::perms::owner_read);
    fs::permissions(profile + "/nested/deeper", fs::perms::owner_read | fs::perms::owner_exec);
    store_all_credentials();

    EXPECT_EQ(run_tool(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
    EXPECT_EQ(read_file_bytes(outside + "/keep/precious.txt"), "keep me");
    EXPECT_EQ(stored_credential_count(), 0);
}

TEST_F(Cleanup_Tool, ProfileThatIsALinkLosesOnlyTheLink) {
    std::string real = temp.file("real-profile");
    fs::create_directories(real);
    write_file_bytes(real + "/quenlith.db", "db");
    fs::remove_all(profile);
    fs::create_directory_symlink(real, profile);

    EXPECT_EQ(run_tool(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
    EXPECT_TRUE(fs::exists(real + "/quenlith.db"));
}

TEST_F(Cleanup_Tool, ParentFolderThatIsALinkIsRefused) {
    std::string link = temp.file("data-link");
    fs::create_directory_symlink(data_home, link);
    store_all_credentials();
    // Extra slashes or a "." after the link must not make it look like the folder it points to.
    for (const char* suffix : {"", "//", "/."}) {
        EXPECT_EQ(run_tool(confirmed, {{"XDG_DATA_HOME", link + suffix}}), 3) << suffix;
        EXPECT_TRUE(fs::exists(profile + "/quenlith.db")) << suffix;
    }
    EXPECT_EQ(stored_credential_count(), 6) << "a folder failure stops before the credentials";
}

TEST_F(Cleanup_Tool, ToolInsideTheProfileIsRefused) {
    std::string copy = profile + "/quenlith-cleanup";
    fs::copy_file(QUENLITH_CLEANUP_PATH, copy);
    fs::permissions(copy, fs::perms::owner_all);
    store_all_credentials();
    EXPECT_EQ(run_program(copy, confirmed, {{"XDG_DATA_HOME", data_home}}), 3);
    EXPECT_TRUE(fs::exists(profile + "/quenlith.db"));
    // The same profile reached through a linked ancestor folder (a home folder that is a link, say): the
    // tool's own path has the link resolved, the profile's does not.
    std::string linked_temp = temp.file("temp-link");
    fs::create_directory_symlink(temp.path(), linked_temp);
    EXPECT_EQ(run_program(copy, confirmed, {{"XDG_DATA_HOME", linked_temp + "/data"}}), 3);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(profile + "/quenlith.db"));
    EXPECT_EQ(stored_credential_count(), 6);
}

TEST_F(Cleanup_Tool, RunningDesktopProgramIsRefusedInAnyLetterCase) {
    store_all_credentials();
    for (const char* name : {"quenlith", "QuenLith"}) {
        std::string fake = temp.file(name);
        fs::copy_file("/bin/sleep", fake, fs::copy_options::overwrite_existing);
        pid_t pid = fork();
        if (pid == 0) {
            execl(fake.c_str(), name, "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Wait until the process carries its new name (at most 10 s on a loaded machine); without it the
        // tool would rightly delete the profile.
        std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
        bool renamed = false;
        for (int i = 0; i < 5000 && !renamed; i++) {
            renamed = read_file_bytes(comm_path) == std::string(name) + "\n";
            if (!renamed) usleep(2000);
        }
        if (!renamed) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "the stand-in process never took the name " << name;
        }
        EXPECT_EQ(run_tool(), 2) << name;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_TRUE(fs::exists(profile + "/quenlith.db")) << name;
    }
    EXPECT_EQ(stored_credential_count(), 6);
}

TEST_F(Cleanup_Tool, WithoutSecretServiceTheFolderGoesAndTheRunFails) {
    std::string empty_runtime = temp.file("runtime");
    fs::create_directories(empty_runtime);
    std::string output;
    EXPECT_EQ(run_tool(confirmed, {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", empty_runtime}}, &output), 4)
        << "no session bus";
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(output, "");

    // A session bus runs, but no Secret Service is on it.
    Bus_Without_Services bus(temp);
    ASSERT_FALSE(bus.address().empty());
    fs::create_directories(profile);
    write_file_bytes(profile + "/quenlith.db", "db");
    EXPECT_EQ(run_tool(confirmed, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, &output), 4) << "no Secret Service";
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(output, "");
}

TEST_F(Cleanup_Tool, ProfileFolderFollowsTheDataHomeRules) {
    // An empty or relative XDG_DATA_HOME is ignored in favour of $HOME/.local/share.
    std::string home = temp.file("home");
    std::string home_profile = home + "/.local/share/Quenlith";
    fs::create_directories(home_profile);
    write_file_bytes(home_profile + "/settings.json", "{}");
    for (const char* data_home_value : {"relative/data", ""}) {
        fs::create_directories(home_profile);
        std::map<std::string, std::string> env = {{"HOME", home}, {"XDG_DATA_HOME", data_home_value}};
        EXPECT_EQ(run_program(QUENLITH_CLEANUP_PATH, confirmed, env), 0) << data_home_value;
        EXPECT_FALSE(fs::exists(home_profile)) << data_home_value;
    }
    EXPECT_TRUE(fs::exists(profile + "/quenlith.db")) << "the other profile is not touched";
    // Neither gives an absolute folder: refused.
    EXPECT_EQ(run_program(QUENLITH_CLEANUP_PATH, confirmed, {{"HOME", "relative"}, {"XDG_DATA_HOME", ""}}), 3);
    EXPECT_EQ(run_program(QUENLITH_CLEANUP_PATH, confirmed, {{"HOME", ""}, {"XDG_DATA_HOME", ""}}), 3);
}

// Items of one target in any collection, locked or not, found without ever unlocking (which could prompt).
int items_of(SecretService* service, const char* name) {
    std::string target = target_of(name);
    GHashTable* attributes = secret_attributes_build(credential_match_schema(), credential_attribute_target,
                                                     target.c_str(), credential_attribute_user, credential_user,
                                                     nullptr);
    GList* items = secret_service_search_sync(service, credential_match_schema(), attributes, SECRET_SEARCH_ALL,
                                              nullptr, nullptr);
    int count = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    return count;
}

// Locks the keyring for the rest of the session, so it runs on its own (see CMakeLists.txt).
TEST_F(Cleanup_Tool, LockedKeyringFailsWithoutPrompting) {
    // Every credential in the login keyring, and one of them also in the session keyring that stays unlocked.
    store_all_credentials();
    const char* unlocked_name = credential_names[2];
    std::string unlocked_target = target_of(unlocked_name);
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(credential_store_schema(), SECRET_COLLECTION_SESSION,
                                           unlocked_target.c_str(), "secret", nullptr, &error,
                                           credential_attribute_target, unlocked_target.c_str(),
                                           credential_attribute_user, credential_user, nullptr))
        << (error ? error->message : "store failed");
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* login =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(login, nullptr) << (error ? error->message : "no default collection");
    GList* to_lock = g_list_append(nullptr, login);
    gint locked = secret_service_lock_sync(service, to_lock, nullptr, nullptr, &error);
    g_list_free(to_lock);
    g_object_unref(login);
    ASSERT_GT(locked, 0) << (error ? error->message : "nothing was locked");
    ASSERT_EQ(items_of(service, unlocked_name), 2);

    std::string output;
    EXPECT_EQ(run_tool(confirmed, {}, &output), 4);
    EXPECT_FALSE(fs::exists(profile)) << "the folder goes before the credentials";
    EXPECT_EQ(output, "");
    // The locked items stay; the unlocked copy was still deleted: a failure does not stop the other deletes.
    EXPECT_EQ(items_of(service, credential_names[0]), 1);
    EXPECT_EQ(items_of(service, unlocked_name), 1) << "only the locked login copy is left";
    g_object_unref(service);
}

}  // namespace
