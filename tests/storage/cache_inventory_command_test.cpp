// `quenlith --cache-inventory [profile-directory]`, run as a user would run it, and the consistency check of
// the snapshot while another connection writes.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "domain/base/hash.h"
#include "storage/inventory.h"
#include "profile_test_support.h"

namespace {

// Most tests here run the real program in a child process through run_quenlith and compare its
// exit code and printed text; the last one calls inspect_profile_cache in this process while a
// second connection writes. Each test sets up a profile folder and a separate temporary folder
// that is handed to the program as TMPDIR. Comparing digest_tree from before and after the run
// shows that the report left the profile alone, and folder_empty on the temporary folder shows
// that no working copy stayed behind. The profile must be complete before the first digest, or the
// test's own setup would count as a change.
struct Run_Result {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program with a private data home and temporary folder; arguments are passed without a shell.
Run_Result run_quenlith(const std::string& temp_folder, const std::vector<std::string>& arguments) {
    // The captured output gets a folder of its own, because callers check that temp_folder is
    // empty afterwards.
    Temp_Dir capture;
    std::string out_path = capture.file("out"), err_path = capture.file("err");
    pid_t child = fork();
    if (child == 0) {
        FILE* out = freopen(out_path.c_str(), "w", stdout);
        FILE* err = freopen(err_path.c_str(), "w", stderr);
        // _exit skips the exit handlers and stream buffers that the child copied from the test
        // process. The code 127 differs from the 0 and 1 that the tests expect.
        if (!out || !err) _exit(127);
        // These changes are made after the fork, so the test process keeps its own environment.
        setenv("TMPDIR", temp_folder.c_str(), 1);
        setenv("XDG_DATA_HOME", (temp_folder + "/data-home").c_str(), 1);
        std::vector<char*> argv;
        std::string program = QUENLITH_PROGRAM_PATH;
        argv.push_back(program.data());
        // argv needs writable char pointers, so the arguments are copied. The pointers refer into
        // these strings, which must not be changed or moved until execv has run.
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails, since a successful call does not return.
        _exit(127);
    }
    Run_Result result;
    int status = 0;
    // The output files are read only after the child has ended, so they hold everything it wrote.
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and is reported as -1, which fails any check
    // for 0 or 1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file_bytes(out_path);
    result.err = read_file_bytes(err_path);
    return result;
}

// Digest of every file below `folder` (links recorded by their target text, not followed).
std::map<std::string, std::string> digest_tree(const std::string& folder) {
    // Keys are full paths, so two results are comparable only for the same folder. An added,
    // removed or altered file makes the maps differ; plain directories are not recorded.
    std::map<std::string, std::string> digests;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        std::string path = item.path().string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be recorded by the content of its target.
        if (item.is_symlink())
            digests[path] = "link:" + std::filesystem::read_symlink(item.path()).string();
        else if (item.is_regular_file())
            digests[path] = sha256_hex(read_file_bytes(path));
    }
    return digests;
}

bool folder_empty(const std::string& folder) { return std::filesystem::is_empty(folder); }

// With no settings.json the budget is the default, 262144000 = 250 * 1024 * 1024 bytes.
TEST(Cache_Inventory_Command, EmptyProfilePrintsDefaults) {
    Test_Profile profile;
    Temp_Dir temp;
    Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.temp.path()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "Unreferenced: 0 files, 0 bytes\n"
              "Reusable: 0 files, 0 bytes\n"
              "Shared: 0 files, 0 bytes\n"
              "Resumable: 0 files, 0 bytes\n"
              "Saved: 0 files, 0 bytes\n"
              "Managed audio: 0 bytes; budget: 262144000 bytes; reclaimable: 0 bytes; protected above budget: 0 bytes\n"
              "Translation cache: 0 rows; limit: 10000 rows\n");
    EXPECT_TRUE(folder_empty(temp.path())) << "no temporary folder is left behind";
}

TEST(Cache_Inventory_Command, ClosedProfileWithoutWriteAheadLog) {
    Test_Profile profile;
    put_asset(&profile.repository, test_wav(1, 10), 1);
    repository_close(&profile.repository);
    // The test is about a profile without a log, so it stops here if closing left one.
    ASSERT_FALSE(path_exists_nofollow(profile.database_path + "-wal"));
    std::map<std::string, std::string> before = digest_tree(profile.temp.path());
    Temp_Dir temp;
    Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.temp.path()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Ten samples make 44 + 10 * 2 = 64 bytes. No card or speech row names the asset, so it counts
    // as unreferenced.
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "Unreferenced: 1 files, 64 bytes");
    EXPECT_EQ(digest_tree(profile.temp.path()), before);
    EXPECT_FALSE(path_exists_nofollow(profile.database_path + "-wal")) << "the profile gets no log of its own";
    EXPECT_TRUE(folder_empty(temp.path()));
}

TEST(Cache_Inventory_Command, ProfileWithEveryClassIsReportedAndUntouched) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    std::string saved = put_asset(repository, test_wav(1, 100), 10);
    std::string reusable_old = put_asset(repository, test_wav(2, 200), 11);
    std::string reusable_new = put_asset(repository, test_wav(3, 300), 12);
    std::string shared = put_asset(repository, test_wav(4, 50), 13);
    std::string resumable = put_asset(repository, test_wav(5, 60), 14);
    // What refers to an asset decides its class: a card makes it saved, one speech row reusable,
    // two speech rows shared, and a row listed as a chunk of the generation below resumable.
    add_card_with_audio(repository, 1, saved);
    add_speech_row(repository, "r-old", reusable_old);
    add_speech_row(repository, "r-new", reusable_new);
    add_speech_row(repository, "s-1", shared);
    add_speech_row(repository, "s-2", shared);
    add_speech_row(repository, "chunk", resumable);
    add_generation(repository, "job", "gen", false, false, "", 0, "full", {"chunk"});
    // This file is written straight to the audio folder, with no row pointing at it, and makes up
    // the whole unreferenced line. The link 'd' below is not counted at all: the line still says 1
    // file and 1000 bytes.
    write_file_bytes(profile.audio_file(std::string(64, 'c')), std::string(1000, 'x'));
    Temp_Dir outside;
    write_file_bytes(outside.file("secret"), "outside");
    ASSERT_EQ(symlink(outside.file("secret").c_str(), profile.audio_file(std::string(64, 'd')).c_str()), 0);
    exec_sql(repository, "INSERT INTO translation_cache VALUES('k','t','de','en',1,1);");
    // Asset sizes: WAV header 44 bytes + 2 bytes per sample.
    write_file_bytes(profile.temp.file("settings.json"), R"({"version": 18, "audioCacheMaxBytes": 1600})");

    // Taken after the last change to the profile, the settings file included.
    std::map<std::string, std::string> before = digest_tree(profile.temp.path());
    Temp_Dir temp;
    // The older reusable file is reclaimed first. Without the unreferenced bytes 2640 - 1000 =
    // 1640 is still above 1600, so one more file has to go: 1000 + 444 = 1444 reclaimable. Picking
    // the newer one would have given 1644.
    Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.temp.path()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Total 244+444+644+144+164+1000 = 2640; unreferenced 1000; the 444-byte reusable file brings it to 1196 <= 1600.
    EXPECT_EQ(result.out,
              "Unreferenced: 1 files, 1000 bytes\n"
              "Reusable: 2 files, 1088 bytes\n"
              "Shared: 1 files, 144 bytes\n"
              "Resumable: 1 files, 164 bytes\n"
              "Saved: 1 files, 244 bytes\n"
              "Managed audio: 2640 bytes; budget: 1600 bytes; reclaimable: 1444 bytes; protected above budget: 0 bytes\n"
              "Translation cache: 1 rows; limit: 10000 rows\n");
    EXPECT_EQ(digest_tree(profile.temp.path()), before) << "the profile must be byte-identical";
    EXPECT_TRUE(folder_empty(temp.path()));
    EXPECT_EQ(read_file_bytes(outside.file("secret")), "outside");
}

// The blocks share both folders, so each has to leave them as the next one expects: temp empty,
// and the profile without a database until a block puts something in its place.
TEST(Cache_Inventory_Command, ErrorsGoToStandardErrorWithExitCodeOne) {
    Temp_Dir temp;
    Temp_Dir profile;
    {
        Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.path(), "extra"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Usage: quenlith --cache-inventory [profile-directory]\n");
        EXPECT_TRUE(folder_empty(temp.path())) << "neither a profile nor a temporary folder is created";
    }
    {
        Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.path()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Could not read profile database\n");
        EXPECT_TRUE(folder_empty(temp.path()));
    }
    {
        // A directory under the database's name gives the same message as a missing file.
        std::filesystem::create_directory(profile.file("quenlith.db"));
        Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.path()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Could not read profile database\n");
        // The next block writes a regular file under this name, which would fail while the
        // directory exists.
        std::filesystem::remove(profile.file("quenlith.db"));
    }
    {
        write_file_bytes(profile.file("quenlith.db"), "this is not a database, only some text of enough length");
        Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.path()});
        EXPECT_EQ(result.exit_code, 1);
        // Only the presence of a message is checked here, not its wording.
        EXPECT_NE(result.err, "");
        EXPECT_TRUE(folder_empty(temp.path()));
        EXPECT_EQ(read_file_bytes(profile.file("quenlith.db")), "this is not a database, only some text of enough length");
    }
    {
        // The default profile folder is not created by the report.
        Run_Result result = run_quenlith(temp.path(), {"--cache-inventory"});
        // Without an argument the profile is looked up below XDG_DATA_HOME, which run_quenlith
        // sets to data-home inside temp.
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Could not read profile database\n");
        EXPECT_FALSE(std::filesystem::exists(temp.path() + "/data-home"));
    }
}

TEST(Cache_Inventory_Command, RollbackJournalAndUnknownPaths) {
    Test_Profile profile;
    std::string key = put_asset(&profile.repository, test_wav(1), 1);
    Temp_Dir temp;
    // The path now leads out of the audio folder, and the whole report is refused instead of
    // skipping the row.
    exec_sql(&profile.repository, "UPDATE audio_cache SET relative_path='../outside.wav';");
    Run_Result result = run_quenlith(temp.path(), {"--cache-inventory", profile.temp.path()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Unrecognized audio cache path; retention deferred\n");

    // An empty journal file is enough to trigger the message. The bad path is still in the table,
    // so both errors apply and the order of the checks decides.
    write_file_bytes(profile.database_path + "-journal", "");
    result = run_quenlith(temp.path(), {"--cache-inventory", profile.temp.path()});
    EXPECT_EQ(result.err,
              "Profile has a rollback journal. Reopen Quenlith to finish recovery before taking inventory.\n")
        << "the journal message wins over the inventory's error";
    EXPECT_TRUE(folder_empty(temp.path()));
}

// Points TMPDIR at a folder for one test and puts the previous value back, so that the Temp_Dirs of the
// tests that run after it in the same process are not made inside a folder that no longer exists.
struct Scoped_Tmpdir {
    // Tells an unset variable from one set to an empty string, so that the destructor can restore
    // either state.
    bool had_value = false;
    std::string previous;
    explicit Scoped_Tmpdir(const std::string& folder) {
        if (const char* value = std::getenv("TMPDIR")) {
            had_value = true;
            // The text is copied because the pointer from getenv may become invalid once setenv
            // runs.
            previous = value;
        }
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~Scoped_Tmpdir() {
        if (had_value)
            setenv("TMPDIR", previous.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

TEST(Cache_Inventory_Command, WritesDuringTheReportAreDetected) {
    Test_Profile profile;
    Temp_Dir temp;
    // Set before the writer starts, because changing the environment while another thread reads it
    // is not safe. Declared after temp, so it is destroyed first and TMPDIR is restored before the
    // folder goes away.
    Scoped_Tmpdir tmpdir(temp.path());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        Repository other{};
        if (!repository_open(&other, profile.database_path).empty()) return;
        for (int i = 0; !stop.load(); ++i) {
            // The lock is taken anew for each insert, and the key changes each time (k0, k1, ...),
            // so every pass adds a row.
            std::lock_guard<std::mutex> guard(other.lock);
            execute(&other, "INSERT INTO translation_cache VALUES('k" + std::to_string(i) + "','t','de','en',1,1);");
        }
        repository_close(&other);
    });
    bool seen = false;
    // Whether a write falls inside a report is a matter of timing, so the report is repeated up to
    // 200 times and one detection is enough.
    for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
        char* out_text = nullptr;
        char* err_text = nullptr;
        size_t out_size = 0, err_size = 0;
        FILE* out = open_memstream(&out_text, &out_size);
        FILE* err = open_memstream(&err_text, &err_size);
        int code = inspect_profile_cache(profile.temp.path(), 1000, out, err);
        // The buffer and size of open_memstream are valid only after a flush or close, so err_text
        // is read after this. The buffers then belong to the caller, hence the free calls below.
        fclose(out);
        fclose(err);
        // A run that no write disturbed may succeed and is ignored. The check inside is an EXPECT,
        // since returning early would destroy the writer thread unjoined and end the process.
        if (code == 1) {
            EXPECT_STREQ(err_text, "Profile changed during the inventory. Run it again for a consistent snapshot.\n");
            seen = true;
        }
        free(out_text);
        free(err_text);
    }
    // Must come before join, because the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(folder_empty(temp.path()));
}

}  // namespace
