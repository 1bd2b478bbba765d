// Saves survive kill -9: a child process loops vocabulary saves with audio and audio updates on a real profile
// and is killed at random points; afterwards the database is intact, every audio row's file is present at its
// size, no half-written WAV stands under a final name, and the next save succeeds.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "speech_stack.h"
#include "storage/cards.h"

static Reader_Definition kill_entry(const std::string& word) {
    Reader_Definition entry;
    entry.selected_text = word;
    entry.normalized_text = word;
    entry.source_language = "de";
    entry.target_language = "en";
    entry.translation = "t-" + word;
    return entry;
}

static std::string random_wav(std::mt19937* rng) {
    std::string pcm(size_t(2 * (200 + (*rng)() % 2000)), '\0');
    for (char& byte : pcm) byte = char((*rng)() & 0xFF);
    std::string wav;
    pcm16_mono_24k_to_wav(pcm, &wav);
    return wav;
}

static Speech_Event child_wait(Speech_Controller* controller) {
    Speech_Event event;
    while (!speech_controller_poll(controller, &event)) usleep(200);
    return event;
}

// Saves forever, writing one byte to `progress` after each finished pair; never returns.
[[noreturn]] static void child_loop(const std::string& database, unsigned seed, int progress) {
    Repository repository;
    if (!repository_open(&repository, database).empty()) _exit(3);
    App app;
    app.repository = &repository;
    Speech_Controller controller;
    if (!speech_controller_init(&controller, &app)) _exit(4);
    std::mt19937 rng(seed);
    Card_Audio voice;
    voice.voice_id = "SKJbjOMrv5FZemHNDPeq";
    voice.locale = "de";
    for (unsigned i = 0;; i++) {
        Reader_Definition entry = kill_entry("w" + std::to_string(i % 7));
        std::string wav = random_wav(&rng);
        if (!speech_controller_submit_vocabulary_save(&controller, &app, &entry, true, false, wav, &voice).ok()) _exit(5);
        Speech_Event saved = child_wait(&controller);
        int64_t card = saved.vocabulary_result.card_id;
        Card_Audio current = saved.card_audio;
        free_speech_event(&saved);

        Speech_Request update;
        update.kind = Speech_Request_Kind::Audio_Update;
        update.text = "w" + std::to_string(i % 7);
        update.language = "de";
        update.item_id = card;
        update.preview_wav = random_wav(&rng);
        update.preview_audio = voice;
        update.expected_audio_key = current.cache_key;
        if (!speech_controller_submit_audio(&controller, &update).ok()) _exit(6);
        Speech_Event updated = child_wait(&controller);
        free_speech_event(&updated);
        char done = 1;
        if (write(progress, &done, 1) < 0) _exit(7);
    }
}

TEST(Speech_Kill, Saves_Survive_Sigkill_At_Random_Points) {
    Temp_Dir dir;
    std::string database = dir.file("quenlith.db");
    {
        Repository repository;
        ASSERT_EQ(repository_open(&repository, database), "");
        repository_close(&repository);
    }
    std::mt19937 rng(20261214);
    for (int round = 0; round < 100; round++) {
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(progress[0]);
            child_loop(database, unsigned(round), progress[1]);
        }
        close(progress[1]);
        // Every tenth child first finishes a save, so a loaded machine still makes progress; the kill point
        // after that is random as for the others.
        if (round % 10 == 0) {
            pollfd ready{progress[0], POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 60000), 1) << "the child finished no save";
        }
        usleep(useconds_t(1000 + rng() % 60000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    }

    Repository repository;
    ASSERT_EQ(repository_open(&repository, database), "");
    {
        std::lock_guard lock(repository.lock);
        Statement check;
        ASSERT_EQ(prepare(&repository, "PRAGMA integrity_check;", &check), "");
        ASSERT_EQ(sqlite3_step(check.get()), SQLITE_ROW);
        EXPECT_EQ(column_string(check.get(), 0), "ok");
    }
    int64_t rows = 0;
    {
        std::lock_guard lock(repository.lock);
        Statement audio;
        ASSERT_EQ(prepare(&repository,
                          "SELECT ac.relative_path, ac.byte_count FROM card_audio ca JOIN audio_cache ac "
                          "ON ac.cache_key=ca.cache_key;",
                          &audio),
                  "");
        while (sqlite3_step(audio.get()) == SQLITE_ROW) {
            rows++;
            std::string path;
            ASSERT_TRUE(resolve_audio_asset_path(&repository, column_string(audio.get(), 0), &path));
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(int64_t(info.st_size), sqlite3_column_int64(audio.get(), 1)) << path;
        }
    }
    EXPECT_GT(rows, 0);
    // Every file under a final name is a whole WAV.
    DIR* folder = opendir(dir.file("audio").c_str());
    ASSERT_NE(folder, nullptr);
    while (dirent* item = readdir(folder)) {
        std::string name = item->d_name;
        Audio_Asset_Name parsed = parse_audio_asset_file_name(name);
        if (!parsed.ok || parsed.staging) continue;
        std::string bytes = read_file_bytes(dir.file("audio/" + name));
        Wav_Pcm wav = parse_wav_pcm(bytes);
        EXPECT_TRUE(wav.ok) << name;
        EXPECT_EQ(size_t(wav_read_u32(bytes, 4)) + 8, bytes.size()) << name;
        EXPECT_EQ(audio_cache_key(bytes), parsed.key) << name;
    }
    closedir(folder);

    // The next save succeeds.
    App app;
    app.repository = &repository;
    Speech_Controller controller;
    Reader_Definition entry = kill_entry("after");
    Card_Audio voice;
    voice.voice_id = "SKJbjOMrv5FZemHNDPeq";
    voice.locale = "de";
    std::string wav = random_wav(&rng);
    ASSERT_TRUE(speech_controller_submit_vocabulary_save(&controller, &app, &entry, true, false, wav, &voice).ok());
    Speech_Event event = child_wait(&controller);
    EXPECT_TRUE(event.vocabulary_result.stored);
    EXPECT_TRUE(event.audio_saved) << event.status_message;
    free_speech_event(&event);
    speech_controller_destroy(&controller);
    repository_close(&repository);
}
