// The update check: the version rules, the manifest's verdicts against a loopback fake over real libcurl, a
// loopback HTTPS fake whose certificate nobody trusts, and the thread that runs one check at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fake_http_server.h"
#include "providers/update_check.h"
#include "temp_dir.h"

// Drives the update check from its smallest pieces up to its background thread, with the servers
// it talks to all on loopback. The manifest tests share two helpers: one describes an installed
// 0.1.6 on beta linux-x64, the other writes the JSON that a fake serves for it. In the direct
// tests check_for_update runs on the test's own thread with a cancel flag that stays 0, and its
// returned status is the verdict. The last test goes through Update_State instead: start, poll
// until the result is taken, start again, then stop. There an atomic gate inside the handler
// decides when a reply may leave.
extern char** environ;

namespace {

TEST(Update_Version, ParseAcceptsOnlyThreePlainNumbers) {
    struct Case { const char* text; bool ok; uint32_t major, minor, patch; };
    // The limit on a part is its digit count, not its value: 999999999 has nine digits and parses,
    // while 1234567890 would still fit in a uint32_t but has ten and is refused. A lone 0 is fine,
    // a leading zero as in 01 or 02 is not.
    const Case cases[] = {
        {"0.0.0", true, 0, 0, 0},
        {"10.20.30", true, 10, 20, 30},
        {"0.1.6", true, 0, 1, 6},
        {"999999999.0.1", true, 999999999, 0, 1},
        {"1.2", false, 0, 0, 0},
        {"1.2.3.4", false, 0, 0, 0},
        {"01.2.3", false, 0, 0, 0},
        {"1.02.3", false, 0, 0, 0},
        {"1.2.3 ", false, 0, 0, 0},
        {" 1.2.3", false, 0, 0, 0},
        {"1.2.", false, 0, 0, 0},
        {".1.2", false, 0, 0, 0},
        {"1..2", false, 0, 0, 0},
        {"v1.2.3", false, 0, 0, 0},
        {"+1.2.3", false, 0, 0, 0},
        {"1.2.3-beta", false, 0, 0, 0},
        {"1234567890.0.0", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"1.2.000000000000000000000000000003", false, 0, 0, 0},  // longer than 32 bytes
    };
    for (const Case& c : cases) {
        Parsed_Version v = parse_version(c.text);
        // The text is quoted in the message so that a failing case with a leading or trailing
        // space, or the empty one, can be recognised.
        EXPECT_EQ(v.ok, c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.patch, c.patch) << c.text;
        }
    }
}

// As text, "0.1.10" sorts before "0.1.6" because '1' is less than '6'; as numbers 10 beats 6. An
// earlier part outweighs the later ones, so 0.2.0 beats 0.1.99. If either side does not parse, the
// answer is false, so a malformed version is not offered as an update.
TEST(Update_Version, NewerComparesNumbersNotText) {
    EXPECT_TRUE(is_newer_version("0.1.10", "0.1.6"));
    EXPECT_TRUE(is_newer_version("0.2.0", "0.1.99"));
    EXPECT_TRUE(is_newer_version("1.0.0", "0.999.999"));
    EXPECT_FALSE(is_newer_version("0.1.6", "0.1.6"));
    EXPECT_FALSE(is_newer_version("0.1.5", "0.1.6"));
    EXPECT_FALSE(is_newer_version("0.1.7x", "0.1.6"));
    EXPECT_FALSE(is_newer_version("0.1.7", "bad"));
}

// Expected verdicts in the tests below depend on the 0.1.6 here: 0.1.10 is newer, 0.1.6 is equal.
Update_Build build_for(const std::string& base) { return Update_Build{base, "0.1.6", "beta", "linux-x64"}; }

std::string manifest(const std::string& base, const std::string& version, const std::string& url,
                     int schema = 1, const std::string& channel = "beta", const std::string& platform = "linux-x64") {
    (void)base;
    // Values are pasted in without JSON escaping, so arguments must not contain quotes or
    // backslashes.
    return "{\"schema_version\":" + std::to_string(schema) + ",\"channel\":\"" + channel + "\",\"platform\":\"" +
           platform + "\",\"release\":{\"version\":\"" + version + "\",\"download_page_url\":\"" + url + "\"}}";
}

TEST(Update_Check, ManifestVerdictsOverLoopback) {
    Fake_Http_Server fake;
    std::string reply;
    int status = 200;
    // One handler serves all the cases: it captures status and reply by reference, and the loop
    // rewrites them between checks, when no request is in progress.
    fake.server().Get("/updates/beta/linux-x64.json", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(reply, "application/json");
    });
    ASSERT_TRUE(fake.start());
    std::string base = fake.base_url();
    std::string good_url = base + "/downloads/beta/linux-x64/0.1.10?download=1";
    std::string big = manifest(base, "0.1.10", good_url);
    // Pads a valid manifest with trailing spaces, which JSON allows, to one byte over 16 KiB. The
    // content would pass, so the size is what has to cause the failure.
    big.append(16385 - big.size(), ' ');

    struct Case { int status; std::string body; Update_Status expected; const char* why; };
    // Each failing row spoils one thing in an otherwise good reply. The 0.1.06 row, for example,
    // has a URL that matches its version, which leaves the leading zero as the reason. Two empty
    // fields mean that nothing is released; a version with an empty URL is an error.
    const Case cases[] = {
        {404, manifest(base, "0.1.10", good_url), Update_Status::Failed, "404"},
        {200, manifest(base, "0.1.10", good_url, 2), Update_Status::Failed, "schema_version 2"},
        {200, manifest(base, "0.1.10", good_url, 1, "stable"), Update_Status::Failed, "another channel"},
        {200, manifest(base, "0.1.10", good_url, 1, "beta", "windows-x64"), Update_Status::Failed, "another platform"},
        {200, manifest(base, "", ""), Update_Status::No_Release, "both fields empty"},
        {200, manifest(base, "0.1.10", ""), Update_Status::Failed, "a version without its URL"},
        {200, manifest(base, "0.1.10", "https://elsewhere.example/downloads/beta/linux-x64/0.1.10?download=1"),
         Update_Status::Failed, "another host"},
        {200, manifest(base, "0.1.10", base + "/downloads/beta/linux-x64/0.1.10?download=2"), Update_Status::Failed,
         "another query"},
        {200, big, Update_Status::Failed, "16,385 bytes"},
        {200, "{\"schema_version\":1,", Update_Status::Failed, "broken JSON"},
        {200, manifest(base, "0.1.06", base + "/downloads/beta/linux-x64/0.1.06?download=1"), Update_Status::Failed,
         "a version that does not parse"},
        {200, manifest(base, "0.1.6", base + "/downloads/beta/linux-x64/0.1.6?download=1"), Update_Status::Up_To_Date,
         "equal"},
        {200, manifest(base, "0.1.10", good_url), Update_Status::Available, "0.1.10"},
    };
    for (const Case& c : cases) {
        status = c.status;
        reply = c.body;
        std::atomic<int32_t> cancel{0};
        Update_Check_Result result = check_for_update(build_for(base), Http_Transport{}, &cancel);
        EXPECT_EQ(result.status, c.expected) << c.why;
        if (c.expected == Update_Status::Available) {
            EXPECT_EQ(result.version, "0.1.10");
            EXPECT_EQ(result.url, good_url);
        } else {
            // Up_To_Date and No_Release must leave the version empty too, not just Failed.
            EXPECT_TRUE(result.version.empty()) << c.why;
        }
    }
    // Stops the test here if nothing was recorded, since back() on an empty list is undefined.
    ASSERT_GT(fake.request_count(), 0u);
    Recorded_Request request = fake.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/updates/beta/linux-x64.json");
    EXPECT_EQ(request.headers.find("Accept")->second, "application/json");
    EXPECT_EQ(request.headers.find("Cache-Control")->second, "no-cache");
}

TEST(Update_Check, NothingListeningIsFailed) {
    Fake_Http_Server fake;
    ASSERT_TRUE(fake.start());
    std::string base = fake.base_url();
    // Starting and then stopping the fake yields an address that was valid a moment ago and now
    // has no listener.
    fake.stop();
    std::atomic<int32_t> cancel{0};
    EXPECT_EQ(check_for_update(build_for(base), Http_Transport{}, &cancel).status, Update_Status::Failed);
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialiser, which asks the kernel to pick an unused port;
    // getsockname then reads back which one. Closing the socket gives the port up so that another
    // process can bind it.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A plain TCP connect with no TLS handshake, so it tells whether something is listening, not
// whether the certificate is accepted.
bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

TEST(Update_Check, UntrustedCertificateIsFailed) {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the openssl command";
    Temp_Dir temp;
    std::string key = temp.file("key.pem"), cert = temp.file("cert.pem");
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                       "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(system(make.c_str()), 0);
    int port = free_port();
    std::string accept = std::to_string(port);
    // The array borrows the character data of accept, cert and key, so those strings must stay
    // alive and unchanged until the spawn. The closing nullptr marks its end.
    const char* argv[] = {"openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(),
                          "-key", key.c_str(), "-www", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t server = -1;
    // Finds openssl through PATH and hands it this process's environment. The cast is needed
    // because the parameter is an array of non-const char pointers; the file actions point the
    // child's three standard streams at /dev/null.
    ASSERT_EQ(posix_spawnp(&server, "openssl", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!port_open(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool listening = port_open(port);
    std::atomic<int32_t> cancel{0};
    Update_Check_Result result =
        check_for_update(build_for("https://127.0.0.1:" + accept), Http_Transport{}, &cancel);
    // The server is stopped and reaped before the assertion below, because a failed ASSERT returns
    // from the test at once and would leave the process running.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    // With no server listening the check would fail as well, so Failed proves something about the
    // certificate only if this holds.
    ASSERT_TRUE(listening) << "the TLS fake did not start";
    EXPECT_EQ(result.status, Update_Status::Failed);
}

TEST(Update_Check, OneCheckAtATimeOnItsThreadAndTheResultMovesIntoTheState) {
    Fake_Http_Server fake;
    std::atomic<bool> release{false};
    fake.server().Get("/updates/beta/linux-x64.json", [&](const httplib::Request&, httplib::Response& res) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        res.set_content(manifest("", "0.2.0", fake.base_url() + "/downloads/beta/linux-x64/0.2.0?download=1"),
                        "application/json");
    });
    ASSERT_TRUE(fake.start());
    Update_State state;
    // Leftovers from an earlier check, planted to show that a start replaces the status and clears
    // the old version.
    state.status = Update_Status::Failed;
    state.available_version = "old";
    ASSERT_TRUE(start_update_check(&state, Http_Transport{}, build_for(fake.base_url())));
    EXPECT_EQ(state.status, Update_Status::Checking);
    EXPECT_TRUE(state.available_version.empty());
    // The handler is still held at the gate, so the first check cannot have finished: a second
    // start is refused and there is no result to take.
    EXPECT_FALSE(start_update_check(&state, Http_Transport{}, build_for(fake.base_url())));
    EXPECT_FALSE(take_update_result(&state));
    release = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Taking the result is what ends the job: it returns false until the check is done, then fills
    // the state and leaves job null.
    while (!take_update_result(&state) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state.job, nullptr);
    EXPECT_EQ(state.status, Update_Status::Available);
    EXPECT_EQ(state.available_version, "0.2.0");
    // A check left running at teardown is cancelled and joined.
    release = false;
    // A new start is accepted now that the previous result has been taken. The gate is closed
    // again, so this check cannot complete by itself.
    ASSERT_TRUE(start_update_check(&state, Http_Transport{}, build_for(fake.base_url())));
    // Opens the gate 200 ms later, while the stop below is expected to be under way. Nothing else
    // sets release again, so without this thread the handler would loop forever.
    std::thread unblock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release = true;
    });
    stop_update_check(&state);
    // Joined before release goes out of scope, as the thread writes to it; destroying a
    // std::thread that is still joinable would also terminate the program.
    unblock.join();
    EXPECT_EQ(state.job, nullptr);
}

}  // namespace
