// Teardown of the Reader views' state.
#include "ui/reader/reader.h"

// Frees what the Reader views hold, and needs the index job and word index released before the
// fresh match state overwrites them; without views it does nothing.
void release_reader_views(UI_State* ui) {
    UI_View_State* views = ui->views;
    if (!views) return;
    release_result_layouts(ui);
    clear_reader_selection(ui);
    Reader_Match_State& matches = views->reader_matches;
    free_reader_index_job(matches.reader_index_job);
    matches.reader_index_job = nullptr;
    free_reader_word_index(&matches.reader_index);
    matches = Reader_Match_State{};
    free_translation_freshness(&views->history_translation_freshness);
}
