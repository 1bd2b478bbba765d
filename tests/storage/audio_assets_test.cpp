// Audio asset files: link-safe file work, publishing through a staging file, and a save killed half-way.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "domain/base/hash.h"
#include "storage/audio_assets.h"
#include "storage/audio_files.h"
#include "profile_test_support.h"

namespace {

// Publishes inside its own immediate transaction, committed on success, as the callers do.
std::string publish(Repository* repository, const std::string& wav, int64_t now, std::string* relative = nullptr) {
    // Takes the place of the path output when the caller passes none.
    std::string ignored;
    // Held from BEGIN to COMMIT so that no other user of this connection gets into the
    // transaction. Callers must not hold it already.
    std::lock_guard<std::mutex> guard(repository->lock);
    std::string error = execute(repository, "BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    // The key is computed from the bytes, so publishing the same audio twice addresses the same
    // file and row.
    error = publish_audio_asset(repository, audio_cache_key(wav), wav, now, relative ? relative : &ignored);
    // The rollback must hand back the original error, since the failure tests compare its exact
    // text.
    if (!error.empty()) return rollback_with(repository, error);
    return execute(repository, "COMMIT;");
}

// Looks at the entry itself, not at a link's target. When lstat fails the test is marked failed
// and goes on with a zeroed result.
struct stat stat_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(Audio_Files, OpenBeneathRefusesLinksAndParentSteps) {
    Temp_Dir temp;
    Temp_Dir outside;
    write_file_bytes(outside.file("secret.wav"), "outside");
    std::filesystem::create_directory(temp.file("audio"));
    write_file_bytes(temp.file("audio/real.wav"), "inside");
    // The two links cover both places where one can stand: as the file itself and as a folder on
    // the way to it.
    ASSERT_EQ(symlink(outside.file("secret.wav").c_str(), temp.file("audio/link.wav").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), temp.file("linked").c_str()), 0);
    ASSERT_EQ(mkfifo(temp.file("audio/pipe.wav").c_str(), 0600), 0);

    std::string bytes;
    EXPECT_EQ(read_file_beneath(temp.path(), "audio/real.wav", &bytes), File_Read_Result::Ok);
    EXPECT_EQ(bytes, "inside");
    // A backslash counts as a separator, so a path stored in that form opens the same file.
    EXPECT_EQ(read_file_beneath(temp.path(), "audio\\real.wav", &bytes), File_Read_Result::Ok);
    EXPECT_EQ(read_file_beneath(temp.path(), "audio/link.wav", &bytes), File_Read_Result::Not_Regular);
    EXPECT_EQ(read_file_beneath(temp.path(), "linked/secret.wav", &bytes), File_Read_Result::Not_Regular);
    // The buffer held "inside" from the reads that worked; a refused read has to empty it, so old
    // bytes cannot be taken for the result.
    EXPECT_EQ(bytes, "");
    // A FIFO must neither block the reader nor count as a file.
    EXPECT_EQ(read_file_beneath(temp.path(), "audio/pipe.wav", &bytes), File_Read_Result::Not_Regular);
    EXPECT_EQ(read_file_beneath(temp.path(), "audio/missing.wav", &bytes), File_Read_Result::Missing);
    // Refused although the path would end inside the root: the parent step itself is the reason,
    // not where it leads.
    EXPECT_LT(open_beneath_nofollow(temp.path(), "audio/../audio/real.wav", O_RDONLY), 0);

    // A link reports its own kind, not that of the regular file behind it, and is told apart from
    // a missing entry.
    EXPECT_EQ(file_status_beneath(temp.path(), "audio/link.wav").kind, File_Kind::Other);
    EXPECT_EQ(file_status_beneath(temp.path(), "linked/secret.wav").kind, File_Kind::Other);
    EXPECT_EQ(file_status_beneath(temp.path(), "audio/real.wav").kind, File_Kind::Regular);
    EXPECT_EQ(file_status_beneath(temp.path(), "audio/missing.wav").kind, File_Kind::Missing);
}

TEST(Audio_Files, RemoveRegularFileLeavesLinksAndFolders) {
    Temp_Dir temp;
    Temp_Dir outside;
    write_file_bytes(outside.file("target"), "keep");
    write_file_bytes(temp.file("file"), "x");
    ASSERT_EQ(symlink(outside.file("target").c_str(), temp.file("link").c_str()), 0);
    std::filesystem::create_directory(temp.file("folder"));
    // Removal works on a name relative to this open folder, so the path to the folder is not
    // looked up again for each file.
    int folder = open_folder_nofollow(temp.path());
    ASSERT_GE(folder, 0);
    bool removed = false;
    EXPECT_EQ(remove_regular_file_at(folder, "file", &removed), 0);
    EXPECT_TRUE(removed);
    // An absent file is no error. The flag tells the two cases apart and must be set back from the
    // true of the first call.
    EXPECT_EQ(remove_regular_file_at(folder, "file", &removed), 0);
    EXPECT_FALSE(removed);
    EXPECT_NE(remove_regular_file_at(folder, "link", &removed), 0);
    EXPECT_NE(remove_regular_file_at(folder, "folder", &removed), 0);
    close_file(folder);
    // The refused link is still there and its target is untouched.
    EXPECT_TRUE(path_exists_nofollow(temp.file("link")));
    EXPECT_EQ(read_file_bytes(outside.file("target")), "keep");
}

TEST(Audio_Assets, PublishWritesOnceAndMovesLastUseForwardOnly) {
    Test_Profile profile;
    std::string wav = test_wav(1);
    std::string key = audio_cache_key(wav);
    std::string relative;
    ASSERT_EQ(publish(&profile.repository, wav, 5000, &relative), "");
    EXPECT_EQ(relative, "audio/quenlith-" + key + ".wav");
    EXPECT_EQ(key, sha256_hex(wav));
    EXPECT_EQ(read_file_bytes(profile.audio_file(key)), wav);
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(key, true)));
    struct stat first = stat_of(profile.audio_file(key));

    // The later time 9000 moves the last use on; the earlier 7000 must not move it back. The
    // creation time stays at 5000 throughout.
    ASSERT_EQ(publish(&profile.repository, wav, 9000), "");
    ASSERT_EQ(publish(&profile.repository, wav, 7000), "");
    struct stat second = stat_of(profile.audio_file(key));
    // A rewrite would leave the same bytes, so comparing content could not reveal it; the inode
    // number can.
    EXPECT_EQ(first.st_ino, second.st_ino) << "an intact file with its row is not written again";
    EXPECT_EQ(sql_int(&profile.repository, "SELECT created_at FROM audio_cache"), 5000);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT last_used_at FROM audio_cache"), 9000);
    EXPECT_EQ(sql_int(&profile.repository, "SELECT byte_count FROM audio_cache"), int64_t(wav.size()));
    EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM audio_cache"), 1);
}

TEST(Audio_Assets, RewritesFilesThatCannotBeTrusted) {
    Test_Profile profile;
    std::string wav = test_wav(2);
    std::string key = audio_cache_key(wav);
    std::filesystem::create_directory(profile.audio_folder());

    // Right size but no row: written again through the staging file.
    std::string same_size(wav.size(), 'x');
    // The file has the expected length but other content, and no row vouches for it, so length
    // alone must not be enough.
    write_file_bytes(profile.audio_file(key), same_size);
    ASSERT_EQ(publish(&profile.repository, wav, 1), "");
    EXPECT_EQ(read_file_bytes(profile.audio_file(key)), wav);

    // Another size, even with a row: written again.
    write_file_bytes(profile.audio_file(key), "short");
    ASSERT_EQ(publish(&profile.repository, wav, 2), "");
    EXPECT_EQ(read_file_bytes(profile.audio_file(key)), wav);

    // A left-over staging file is cleared first.
    std::string wav3 = test_wav(3);
    std::string key3 = audio_cache_key(wav3);
    write_file_bytes(profile.audio_file(key3, true), "half");
    ASSERT_EQ(publish(&profile.repository, wav3, 3), "");
    EXPECT_EQ(read_file_bytes(profile.audio_file(key3)), wav3);
    EXPECT_FALSE(path_exists_nofollow(profile.audio_file(key3, true)));
}

TEST(Audio_Assets, PublishFailuresKeepTheTransactionClean) {
    std::string wav = test_wav(4);
    std::string key = audio_cache_key(wav);
    {
        // A database in memory has no folder on disk beside which audio could be kept.
        Repository memory{};
        ASSERT_EQ(repository_open(&memory, ":memory:"), "");
        EXPECT_EQ(publish(&memory, wav, 1), "Audio storage is unavailable");
        repository_close(&memory);
    }
    {
        Test_Profile profile;
        // Creates a directory under the final file name, and the audio folder on the way. The row
        // count afterwards shows that the rollback left nothing behind.
        std::filesystem::create_directories(profile.audio_file(key));
        EXPECT_EQ(publish(&profile.repository, wav, 1), "Invalid audio file");
        EXPECT_EQ(sql_int(&profile.repository, "SELECT COUNT(*) FROM audio_cache"), 0);
    }
    {
        Test_Profile profile;
        write_file_bytes(profile.audio_folder(), "not a folder");
        EXPECT_EQ(publish(&profile.repository, wav, 1), "Invalid audio directory");
    }
    {
        Test_Profile profile;
        std::filesystem::create_directory(profile.audio_folder());
        // A directory with content cannot be unlinked like a left-over file, so the staging name
        // stays taken and the publish has to stop before the final name appears.
        std::filesystem::create_directories(profile.audio_file(key, true) + "/inside");
        EXPECT_EQ(publish(&profile.repository, wav, 1), "Could not clear staged audio");
        EXPECT_FALSE(path_exists_nofollow(profile.audio_file(key)));
    }
    {
        Test_Profile profile;
        std::filesystem::create_directory(profile.audio_folder());
        // Without the write bit the folder can still be opened, but no file can be created in it,
        // so the failure comes at the staging step and not at the folder check.
        chmod(profile.audio_folder().c_str(), 0500);
        if (access(profile.audio_folder().c_str(), W_OK) != 0) {  // root ignores permissions
            EXPECT_EQ(publish(&profile.repository, wav, 1), "Could not publish audio file");
            EXPECT_FALSE(path_exists_nofollow(profile.audio_file(key)));
        }
        // Gives the write permission back so that the temporary profile can be deleted. The checks
        // above are EXPECTs, which do not return early and skip this.
        chmod(profile.audio_folder().c_str(), 0700);
    }
}

TEST(Audio_Assets, PublishNeverWritesThroughLinks) {
    std::string wav = test_wav(5);
    std::string key = audio_cache_key(wav);
    // Shared by the three blocks below. The first one expects it to be empty, so it has to run
    // before the others put their files there.
    Temp_Dir outside;
    {
        // A link in place of the audio folder.
        Test_Profile profile;
        ASSERT_EQ(symlink(outside.path().c_str(), profile.audio_folder().c_str()), 0);
        EXPECT_EQ(publish(&profile.repository, wav, 1), "Invalid audio directory");
        EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    }
    {
        // A link in place of the final file.
        Test_Profile profile;
        std::filesystem::create_directory(profile.audio_folder());
        write_file_bytes(outside.file("victim"), "keep");
        // At the final name a link is refused, unlike at the staging name, where it is only a
        // left-over to clear.
        ASSERT_EQ(symlink(outside.file("victim").c_str(), profile.audio_file(key).c_str()), 0);
        EXPECT_EQ(publish(&profile.repository, wav, 1), "Invalid audio file");
        EXPECT_EQ(read_file_bytes(outside.file("victim")), "keep");
    }
    {
        // A link in place of the staging file is removed, not written through.
        Test_Profile profile;
        std::filesystem::create_directory(profile.audio_folder());
        write_file_bytes(outside.file("staged-victim"), "keep");
        ASSERT_EQ(symlink(outside.file("staged-victim").c_str(), profile.audio_file(key, true).c_str()), 0);
        EXPECT_EQ(publish(&profile.repository, wav, 1), "");
        // The link's target is unchanged and the audio arrived under the final name, so the link
        // was replaced and not followed.
        EXPECT_EQ(read_file_bytes(outside.file("staged-victim")), "keep");
        EXPECT_EQ(read_file_bytes(profile.audio_file(key)), wav);
    }
}

TEST(Audio_Assets, ReadStoredAudioRefusesUnsafePaths) {
    Test_Profile profile;
    std::string wav = test_wav(6);
    std::string relative;
    ASSERT_EQ(publish(&profile.repository, wav, 1, &relative), "");
    std::string bytes;
    EXPECT_EQ(read_stored_audio(&profile.repository, relative, &bytes), Stored_Audio_Read::Ok);
    EXPECT_EQ(bytes, wav);
    std::string backslash = relative;
    // Index 5 is the separator right after the five letters of "audio".
    backslash[5] = '\\';
    EXPECT_EQ(read_stored_audio(&profile.repository, backslash, &bytes), Stored_Audio_Read::Ok);
    // An absolute path, a parent step and a missing file all give the same result; the caller is
    // not told which it was.
    for (const char* path : {"", "/etc/passwd", "audio/../quenlith.db", "audio/missing.wav"})
        EXPECT_EQ(read_stored_audio(&profile.repository, path, &bytes), Stored_Audio_Read::Unavailable) << path;
}

// A child process saves audio in a loop and is killed at a random moment; the profile must hold only complete
// files under final names and no row whose file is missing.
TEST(Audio_Assets, KilledSaveLeavesNoHalfWrittenFileAndNoDanglingRow) {
    for (int round = 0; round < 4; ++round) {
        Temp_Dir temp;
        std::string database = temp.file("quenlith.db");
        {
            // Creates the database and closes it before the fork, because an SQLite connection
            // must not be carried into a child process. Parent and child each open their own
            // later.
            Repository setup{};
            ASSERT_EQ(repository_open(&setup, database), "");
            repository_close(&setup);
        }
        int saved_pipe[2];
        ASSERT_EQ(pipe(saved_pipe), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(saved_pipe[0]);
            Repository repository{};
            // _exit ends the child without running destructors or exit handlers copied from the
            // test process, which belong to the parent.
            if (!repository_open(&repository, database).empty()) _exit(2);
            // Has no end of its own; the child leaves it through the kill or through a failed
            // write to the pipe.
            for (int seed = 0;; ++seed) {
                // Large enough that the kill often lands inside a write.
                std::string wav = test_wav(seed, 400000);
                // One byte after the first committed save tells the parent that there is something
                // to check; later saves send nothing.
                if (publish(&repository, wav, seed).empty() && seed == 0) {
                    if (write(saved_pipe[1], "s", 1) != 1) _exit(3);
                }
            }
        }
        // With this end closed, a child that exits early makes the read below return 0, so the
        // test fails instead of waiting forever.
        close(saved_pipe[1]);
        char saved = 0;
        ASSERT_EQ(read(saved_pipe[0], &saved, 1), 1) << "the child could not save";
        close(saved_pipe[0]);
        // The kill comes 0, 7, 14 or 21 milliseconds after the first save is known, so the rounds
        // stop the loop at different points.
        usleep(useconds_t(round * 7000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Confirms that the child died from the signal and did not leave through one of its own
        // _exit calls.
        ASSERT_TRUE(WIFSIGNALED(status));

        // Opening the database again lets SQLite discard the transaction the kill interrupted, so
        // the rows read below are committed ones.
        Repository repository{};
        ASSERT_EQ(repository_open(&repository, database), "");
        int64_t rows = sql_int(&repository, "SELECT COUNT(*) FROM audio_cache");
        EXPECT_GT(rows, 0) << "the child saved nothing before it was killed";
        {
            std::lock_guard<std::mutex> guard(repository.lock);
            Statement statement;
            ASSERT_EQ(prepare(&repository, "SELECT cache_key, relative_path, byte_count FROM audio_cache", &statement), "");
            while (sqlite3_step(statement.get()) == SQLITE_ROW) {
                std::string key = column_string(statement.get(), 0);
                std::string path = temp.file(column_string(statement.get(), 1));
                ASSERT_TRUE(path_exists_nofollow(path)) << "row without file: " << key;
                std::string bytes = read_file_bytes(path);
                // Size and hash together show that each row's file is complete: a file cut short
                // would fail both.
                EXPECT_EQ(int64_t(bytes.size()), sqlite3_column_int64(statement.get(), 2));
                EXPECT_EQ(sha256_hex(bytes), key);
            }
        }
        // Goes the other way, from files to rows. A final file without a row is accepted, since
        // the kill can fall between placing the file and the commit, but its content must still
        // match its name.
        for (const auto& item : std::filesystem::directory_iterator(temp.file("audio"))) {
            std::string name = item.path().filename().string();
            Audio_Asset_Name parsed = parse_audio_asset_file_name(name);
            ASSERT_TRUE(parsed.ok) << name;
            // A staging file may be half written at the kill, so only its name is checked, not its
            // content.
            if (!parsed.staging) {
                EXPECT_EQ(sha256_hex(read_file_bytes(item.path().string())), parsed.key) << name;
            }
        }
        repository_close(&repository);
    }
}

}  // namespace
