// The sync thread: a run stuck on a slow AnkiConnect ends promptly once the transport is cancelled, and the
// task is joined and freed exactly once (this file also runs in an AddressSanitizer build of the Anki code).
#include <chrono>
#include <thread>

#include "anki_sync_test_support.h"

namespace {

bool wait_for_done(const Anki_Sync_Task* task, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (task->done.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Anki_Sync_Thread, Cancelled_Transport_Ends_A_Stuck_Run) {
    Anki_Sync_Fixture fixture;
    fixture.anki.hold_action("findNotes");  // held for up to 30 s unless released
    Anki_Export export_ = sync_export({sync_card("taberu", "to eat"), sync_card("nomu", "to drink")});
    std::string error;
    Anki_Sync_Task* task = start_anki_sync_task(fixture.transport, fixture.anki.url(), &export_, &error);
    ASSERT_NE(task, nullptr) << error;
    EXPECT_TRUE(export_.cards.empty());  // moved into the task
    ASSERT_TRUE(fixture.anki.wait_until_held(20000));
    EXPECT_EQ(task->done.load(), 0);

    curl_transport_cancel(&fixture.curl);
    EXPECT_TRUE(wait_for_done(task, 10000));
    EXPECT_EQ(task->result.error, "AnkiConnect failed during findNotes (HTTP transport cancelled). Open Anki and check "
                                  "127.0.0.1:" + std::to_string(fixture.anki.port()));
    EXPECT_EQ(task->result.added, 0);
    finish_anki_sync_task(task);
    fixture.anki.release();
}

TEST(Anki_Sync_Thread, Teardown_Joins_A_Running_Sync) {
    Anki_Sync_Fixture fixture;
    fixture.anki.hold_action("addNote");
    Anki_Export export_ = sync_export({sync_card("taberu", "to eat")});
    std::string error;
    Anki_Sync_Task* task = start_anki_sync_task(fixture.transport, fixture.anki.url(), &export_, &error);
    ASSERT_NE(task, nullptr) << error;
    ASSERT_TRUE(fixture.anki.wait_until_held(20000));
    // The UI's teardown: cancel the transport, then join and free while the thread may still be inside libcurl.
    curl_transport_cancel(&fixture.curl);
    finish_anki_sync_task(task);
    fixture.anki.release();
    finish_anki_sync_task(nullptr);
}

TEST(Anki_Sync_Thread, Finished_Run_Is_Freed_With_Its_Result) {
    Anki_Sync_Fixture fixture;
    Anki_Export export_ = sync_export({sync_card("taberu", "to eat")});
    export_.media.push_back({"quenlith-a.wav", "a", anki_test_wav(1, 5000)});
    export_.cards[0].sound_file = "quenlith-a.wav";
    export_.cards[0].back += "<br><br>[sound:quenlith-a.wav]";
    std::string error;
    Anki_Sync_Task* task = start_anki_sync_task(fixture.transport, fixture.anki.url(), &export_, &error);
    ASSERT_NE(task, nullptr) << error;
    ASSERT_TRUE(wait_for_done(task, 20000));
    EXPECT_EQ(task->result.error, "");
    EXPECT_EQ(task->result.added, 1);
    finish_anki_sync_task(task);
}

}  // namespace
