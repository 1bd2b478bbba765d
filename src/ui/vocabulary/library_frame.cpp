// The frame loop's part of the Vocabulary and History list pages: timed work, the database change poll and
// teardown.
#include "ui/history/history_editor.h"
#include "app/app.h"
#include "ui/vocabulary/vocabulary.h"

void run_library_frame_work(UI_State* ui) {
    if (!ui->views) return;
    finish_vocabulary_export(ui);
    finish_vocabulary_sync(ui);
    run_vocabulary_auto_save(ui);
}

bool poll_library_database_changes(UI_State* ui) {
    if (!ui->views || !ui->app || !ui->app->repository) return false;
    Database_Poll poll = poll_database_changes(ui->app->repository, &ui->views->last_data_version);
    if (poll.changed) {
        ui->views->lists.vocabulary.valid = false;
        ui->views->lists.history.history_valid = false;
        ui_request_frame(ui);  // the lists are read again while the page draws
    }
    return poll.polled;
}

void release_library_pages(UI_State* ui) {
    if (!ui->views) return;
    reset_vocabulary_editor(ui);
    reset_history_editor(ui);
    release_vocabulary_tasks(ui);
    free_library_lists(&ui->views->lists);
}
