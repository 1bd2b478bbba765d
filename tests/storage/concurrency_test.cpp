// Several threads share one repository (as the UI, scan, speech and dictionary threads do). Built with
// -fsanitize=thread this test is the race check of the lock and the hooks; in every build it checks that no
// row is lost and that the revision counters count every committed write.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "storage/storage.h"
#include "storage_test_support.h"

TEST(Repository_Concurrency, ThreadsSavingListingAndEditingLoseNothing) {
    Temp_Dir dir;
    Repository repository{};
    ASSERT_EQ(repository_open(&repository, dir.file("quenlith.db")), "");
    constexpr int rounds = 60;
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};

    auto worker = [&](int thread_index) {
        for (int round = 0; round < rounds; ++round) {
            std::string word = "w" + std::to_string(thread_index) + "x" + std::to_string(round);
            Card card{};
            card.source_text = word;
            card.normalized_source = word;
            card.translation = "t";
            card.source_language = "de";
            card.target_language = "en";
            int64_t id = 0;
            int32_t count = 0;
            if (!upsert_card(&repository, card, round, &id, &count).empty()) {
                ++failures;
                continue;
            }
            card.id = id;
            card.definition = "edited " + word;
            card.aliases = {word + "-alias"};
            if (!save_card_edit(&repository, card,
                                card_edit_bit(Card_Edit_Field::Definition) | card_edit_bit(Card_Edit_Field::Aliases),
                                nullptr, false, round + 1)
                     .empty()) {
                ++failures;
            }
            History_Capture capture{};
            capture.entry.source_text = word;
            capture.entry.translations[0] = {word, {{word, "t"}}};
            capture.entry.source_language = "de";
            capture.entry.target_language = "en";
            capture.entry.captured_at = round;
            capture.trim_cutoff = -1;
            capture.trim_max_entries = 1'000'000;
            History_Revision revision{};
            if (!store_history_capture(&repository, capture, &id, &revision).empty()) {
                ++failures;
            }
            std::vector<Card> cards;
            std::vector<History_Row> rows;
            if (!list_cards(&repository, &cards).empty() || !list_history_rows(&repository, "", 100, &rows).empty()) {
                ++failures;
            }
            Card found{};
            bool ok = false;
            if (!find_saved_card(&repository, word + "-alias", "de", "en", 0, &found, &ok).empty() || !ok) {
                ++failures;
            }
        }
    };
    // A poller like the UI's: never blocks, only counts.
    std::thread poller([&] {
        int64_t last = 0;
        while (!stop) {
            poll_database_changes(&repository, &last);
            (void)repository.vocabulary_revision.load();
            std::this_thread::yield();
        }
    });
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    stop = true;
    poller.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM cards;"), 2 * rounds);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM aliases;"), 2 * rounds);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM cards WHERE definition LIKE 'edited %';"), 2 * rounds);
    EXPECT_EQ(repo_int(&repository, "SELECT count(*) FROM history;"), 2 * rounds);
    // Every upsert and every edit is one committed vocabulary transaction; every capture one History one.
    EXPECT_EQ(repository.vocabulary_revision.load(), 1 + 4 * rounds);
    EXPECT_EQ(repository.history_revision.load(), 1 + 2 * rounds);
    repository_close(&repository);
}
