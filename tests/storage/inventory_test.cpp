// Cache inventory: classification by reference, sorting, reclaimable bytes, and refusal of unknown paths.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "storage/audio_assets.h"
#include "storage/inventory.h"
#include "storage/retention.h"
#include "profile_test_support.h"

namespace {

Cache_Inventory_Entry entry(Asset_Class asset_class, int64_t last_used, std::string key, int64_t size,
                            bool partial = false) {
    return Cache_Inventory_Entry{asset_class, last_used, std::move(key), size, partial};
}

// Inventory of a profile through a retention connection of its own (the views live there).
std::string take_inventory(const Test_Profile& profile, int64_t budget, Cache_Inventory* inventory) {
    Repository connection{};
    std::string error = open_retention_connection(&connection, profile.database_path);
    if (error.empty()) error = cache_inventory(&connection, budget, inventory);
    // The close runs after a failed open too. In that case the inventory is left untouched and the
    // open's error is returned.
    repository_close(&connection);
    return error;
}

TEST(Cache_Inventory, EntriesSortByClassAgeKeyThenStagingFirst) {
    // Given out of order on purpose. The unreferenced files come first as a.part, a, c, then the
    // reusable ones by last use, z (2) before b (5), and the saved one last.
    std::vector<Cache_Inventory_Entry> entries = {
        entry(Asset_Class::Reusable, 5, "b", 1),      entry(Asset_Class::Unreferenced, 0, "c", 1),
        entry(Asset_Class::Unreferenced, 0, "a", 1),  entry(Asset_Class::Reusable, 2, "z", 1),
        entry(Asset_Class::Unreferenced, 0, "a", 1, true), entry(Asset_Class::Saved, 0, "a", 1),
    };
    Cache_Inventory inventory;
    for (auto& e : entries) cache_inventory_add_entry(&inventory, e);
    // Entries are only collected until this call, which sorts them and computes the totals against
    // the budget.
    finish_cache_inventory(&inventory, 1000);
    std::vector<std::string> order;
    for (const auto& e : inventory.entries) order.push_back(e.cache_key + (e.partial ? ".part" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"a.part", "a", "c", "z", "b", "a"}));
}

TEST(Cache_Inventory, ReclaimableIsUnreferencedPlusOldestReusableToTheBudget) {
    const int64_t mb = 1000000;
    struct Case {
        const char* name;
        std::vector<Cache_Inventory_Entry> entries;
        int64_t budget;
        int64_t reclaimable;
        int64_t protected_bytes;
    };
    std::vector<Case> cases;
    {
        // 300 MB total, 250 MB budget: 10 MB unreferenced, 100 MB reusable in 20 MB files, 190 MB saved.
        Case c{"over budget", {}, 250 * mb, 50 * mb, 0};
        // The total is 10 + 100 + 190 = 300 MB, 50 MB above the budget. The unreferenced 10 MB go
        // first, and the missing 40 MB are two reusable files of 20 MB, which gives 50 MB.
        c.entries.push_back(entry(Asset_Class::Unreferenced, 0, "u", 10 * mb));
        // The last use rises from 10 to 14, so r0 and r1 are the oldest and the first to be
        // reclaimed.
        for (int i = 0; i < 5; ++i) c.entries.push_back(entry(Asset_Class::Reusable, 10 + i, "r" + std::to_string(i), 20 * mb));
        c.entries.push_back(entry(Asset_Class::Saved, 0, "s", 190 * mb));
        cases.push_back(c);
    }
    {
        // Saved audio is not reclaimable, so the 150 - 100 = 50 MB above the budget are reported
        // as protected instead.
        Case c{"saved alone above budget", {}, 100 * mb, 0, 50 * mb};
        c.entries.push_back(entry(Asset_Class::Saved, 0, "s", 150 * mb));
        cases.push_back(c);
    }
    {
        // The total is 1 + 50 + 49 = 100 MB, exactly the budget. The unreferenced file counts as
        // reclaimable even so, while the reusable one stays.
        Case c{"under budget keeps reusable", {}, 100 * mb, 1 * mb, 0};
        c.entries.push_back(entry(Asset_Class::Unreferenced, 0, "u", 1 * mb));
        c.entries.push_back(entry(Asset_Class::Reusable, 0, "r", 50 * mb));
        c.entries.push_back(entry(Asset_Class::Shared, 0, "h", 49 * mb));
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        // Each case needs a new inventory, since added entries accumulate.
        Cache_Inventory inventory;
        for (const auto& e : c.entries) cache_inventory_add_entry(&inventory, e);
        finish_cache_inventory(&inventory, c.budget);
        EXPECT_EQ(inventory.reclaimable_bytes, c.reclaimable) << c.name;
        EXPECT_EQ(inventory.protected_over_budget_bytes, c.protected_bytes) << c.name;
    }
}

TEST(Cache_Inventory, ClassifiesEveryKindOfReference) {
    Test_Profile profile;
    Repository* repository = &profile.repository;
    // Each asset gets its own seed, because the key comes from the WAV content and equal content
    // would merge two of the cases.
    std::string saved_card = put_asset(repository, test_wav(1), 10);
    std::string saved_history = put_asset(repository, test_wav(2), 11);
    std::string reusable = put_asset(repository, test_wav(3), 12);
    std::string shared = put_asset(repository, test_wav(4), 13);
    std::string resumable_chunk = put_asset(repository, test_wav(5), 14);
    std::string preview = put_asset(repository, test_wav(6), 15);
    std::string orphan_row = put_asset(repository, test_wav(7), 16);
    std::string discarded_chunk = put_asset(repository, test_wav(8), 17);
    add_card_with_audio(repository, 1, saved_card);
    add_history_with_audio(repository, 1, saved_history);
    // One speech row makes an asset Reusable. The two rows with different request keys below make
    // the next one Shared.
    add_speech_row(repository, "req-reusable", reusable);
    add_speech_row(repository, "req-shared-1", shared);
    add_speech_row(repository, "req-shared-2", shared);
    add_speech_row(repository, "chunk-live", resumable_chunk);
    // The generation is neither complete nor discarded, and it names the request key chunk-live.
    // That lifts the chunk's audio from Reusable to Resumable.
    add_generation(repository, "job-live", "gen-live", false, false, "", 0, "full-live", {"chunk-live"});
    // Here the audio is reached through the generation's own audio key with preview kind 1. It has
    // no speech row and no chunks.
    add_generation(repository, "job-preview", "gen-preview", true, false, preview, 1, "full-preview", {});
    add_speech_row(repository, "chunk-dead", discarded_chunk);
    // The generation is discarded, so its chunk must end as Unreferenced although a speech row
    // still points to the audio.
    add_generation(repository, "job-dead", "gen-dead", false, true, "", 0, "full-dead", {"chunk-dead"});
    // Files without rows, a staging file, and names the inventory must ignore.
    write_file_bytes(profile.audio_file(std::string(64, 'a')), "12345");
    // This staging file shares its key with the saved card's audio, so that key appears twice in
    // the inventory, once as partial.
    write_file_bytes(profile.audio_file(saved_card, true), "123");
    // Upper-case digits do not form a valid key, so neither this file nor the text file below may
    // be counted.
    write_file_bytes(profile.audio_folder() + "/quenlith-" + std::string(64, 'A') + ".wav", "x");
    write_file_bytes(profile.audio_folder() + "/notes.txt", "x");
    exec_sql(repository, "INSERT INTO translation_cache VALUES('k1','t','de','en',1,1),('k2','t','de','en',1,1);");

    Cache_Inventory inventory;
    ASSERT_EQ(take_inventory(profile, 1 << 30, &inventory), "");
    std::map<std::string, Asset_Class> classes;
    // The staging entry is left out because it would compete with the finished file for the same
    // map key.
    for (const auto& e : inventory.entries)
        if (!e.partial) classes[e.cache_key] = e.asset_class;
    EXPECT_EQ(classes[saved_card], Asset_Class::Saved);
    EXPECT_EQ(classes[saved_history], Asset_Class::Saved);
    EXPECT_EQ(classes[reusable], Asset_Class::Reusable);
    EXPECT_EQ(classes[shared], Asset_Class::Shared);
    EXPECT_EQ(classes[resumable_chunk], Asset_Class::Resumable);
    EXPECT_EQ(classes[preview], Asset_Class::Resumable);
    EXPECT_EQ(classes[orphan_row], Asset_Class::Unreferenced);
    EXPECT_EQ(classes[discarded_chunk], Asset_Class::Unreferenced);
    EXPECT_EQ(classes[std::string(64, 'a')], Asset_Class::Unreferenced);
    // Eight published assets, the file without a row and the staging file make ten.
    EXPECT_EQ(inventory.entries.size(), 10u) << "upper-case digits and other names are not counted";
    // The counts follow the class order Unreferenced, Reusable, Shared, Resumable, Saved. The four
    // here are orphan_row, discarded_chunk, the file without a row and the staging file.
    EXPECT_EQ(inventory.file_counts[0], 4);
    EXPECT_EQ(inventory.file_counts[1], 1);
    EXPECT_EQ(inventory.file_counts[2], 1);
    EXPECT_EQ(inventory.file_counts[3], 2);
    EXPECT_EQ(inventory.file_counts[4], 2);
    EXPECT_EQ(inventory.translation_rows, 2);
    // The staging file of a saved key is unreferenced and sorts before every other unreferenced file of age 0.
    EXPECT_TRUE(inventory.entries[0].partial);
    EXPECT_EQ(inventory.entries[0].cache_key, saved_card);
    // The sum includes the staging file, so its 3 bytes must be part of the managed total as well.
    int64_t total = 0;
    for (const auto& e : inventory.entries) total += e.size;
    EXPECT_EQ(inventory.total_bytes, total);
}

TEST(Cache_Inventory, RefusesPathsItDoesNotUnderstand) {
    Test_Profile profile;
    std::string key = put_asset(&profile.repository, test_wav(1), 1);
    // This is the key of a WAV that is not stored, which gives a well-formed path that does not
    // belong to the row's own key.
    std::string other = audio_cache_key(test_wav(2));
    // In turn: another asset's file name, an absolute path, a staging name, and a folder other
    // than audio.
    for (std::string path : {"audio/quenlith-" + other + ".wav", std::string("/etc/passwd"),
                             "audio/quenlith-" + key + ".wav.part", std::string("elsewhere/x.wav")}) {
        exec_sql(&profile.repository, "UPDATE audio_cache SET relative_path='" + path + "';");
        Cache_Inventory inventory;
        EXPECT_EQ(take_inventory(profile, 1000, &inventory), "Unrecognized audio cache path; retention deferred") << path;
        // A refused path must leave no partial result, even though the asset's real file is still
        // in the folder.
        EXPECT_TRUE(inventory.entries.empty());
    }
    // The C++ escape puts one backslash in the column. It is accepted as a separator because the
    // rest matches the row's key.
    exec_sql(&profile.repository, "UPDATE audio_cache SET relative_path='audio\\quenlith-" + key + ".wav';");
    Cache_Inventory inventory;
    EXPECT_EQ(take_inventory(profile, 1000, &inventory), "");
}

TEST(Cache_Inventory, AudioFolderProblems) {
    Test_Profile profile;
    Cache_Inventory inventory;
    // No asset was published in this profile, so the audio folder does not exist yet.
    EXPECT_EQ(take_inventory(profile, 1000, &inventory), "") << "a missing folder is no error";
    EXPECT_EQ(inventory.total_bytes, 0);

    // An ordinary file takes the folder's name. Unlike a missing folder, this has to be reported.
    write_file_bytes(profile.audio_folder(), "file");
    EXPECT_EQ(take_inventory(profile, 1000, &inventory), "Could not inspect audio directory");
    unlink(profile.audio_folder().c_str());

    // A link in place of the folder is never followed.
    Temp_Dir outside;
    // The name has the form of a managed asset, so an inventory that followed the link would count
    // this file.
    write_file_bytes(outside.file("quenlith-" + std::string(64, 'b') + ".wav"), "outside");
    ASSERT_EQ(symlink(outside.path().c_str(), profile.audio_folder().c_str()), 0);
    EXPECT_EQ(take_inventory(profile, 1000, &inventory), "Could not inspect audio directory");
    // This removes only the link. The folder it names stays, and its file is used again below.
    unlink(profile.audio_folder().c_str());

    // A link inside the folder is ignored, whatever it names.
    std::filesystem::create_directory(profile.audio_folder());
    // The link carries a valid asset name, so the empty result shows that the file type is checked
    // and not just the name.
    ASSERT_EQ(symlink(outside.file("quenlith-" + std::string(64, 'b') + ".wav").c_str(),
                      profile.audio_file(std::string(64, 'b')).c_str()),
              0);
    EXPECT_EQ(take_inventory(profile, 1000, &inventory), "");
    EXPECT_TRUE(inventory.entries.empty());
}

TEST(Cache_Inventory, ReportHasSevenLines) {
    Cache_Inventory inventory;
    cache_inventory_add_entry(&inventory, entry(Asset_Class::Unreferenced, 0, "a", 10));
    cache_inventory_add_entry(&inventory, entry(Asset_Class::Saved, 0, "b", 300));
    // Set by hand, since no database is read here. The report must show the number as it stands.
    inventory.translation_rows = 12;
    // Of 310 bytes, 210 are above the budget. Only the 10 unreferenced bytes can go, and the saved
    // 300 exceed the budget of 100 by 200.
    finish_cache_inventory(&inventory, 100);
    EXPECT_EQ(format_cache_inventory_report(inventory, 100),
              "Unreferenced: 1 files, 10 bytes\n"
              "Reusable: 0 files, 0 bytes\n"
              "Shared: 0 files, 0 bytes\n"
              "Resumable: 0 files, 0 bytes\n"
              "Saved: 1 files, 300 bytes\n"
              "Managed audio: 310 bytes; budget: 100 bytes; reclaimable: 10 bytes; protected above budget: 200 bytes\n"
              "Translation cache: 12 rows; limit: 10000 rows\n");
}

}  // namespace
