// Saved vocabulary in the shown text: the term index kept up to date off the UI thread (one "Vocabulary
// underlines" job at a time, taken over only after a non-blocking change poll succeeded, retried a second after
// a failure), and the list of saved words and phrases found in the shown document.
//
// The match list is computed once per change of document, languages, vocabulary or index, never per frame,
// and never touches the database; the only database access here is the change poll, which never waits.
#include "ui/reader/reader.h"

#include <utility>

#include "app/app.h"
#include "domain/base/utf8.h"
#include "domain/normalize.h"
#include "storage/repository.h"

// =====================================================================================================
// Matching
// =====================================================================================================

static char32_t rune_at(std::string_view text, size_t at, size_t* length) {
    char32_t rune = 0;
    *length = utf8_decode(text, at, &rune);
    return rune;
}

static void match_unit(const Reader_Word_Index& index, int64_t root, const Document& document, int64_t unit_index,
                       std::vector<Reader_Saved_Match>* out) {
    std::string_view text = document.units[static_cast<size_t>(unit_index)].source_text;
    size_t p = 0;
    char32_t previous = 0;
    while (p < text.size()) {
        size_t length = 0;
        char32_t rune = rune_at(text, p, &length);
        auto lead = static_cast<unsigned char>(text[p]);
        if ((lead & 0xC0) == 0x80) {  // a stray continuation byte never starts a match
            previous = rune;
            p += length;
            continue;
        }
        size_t best_end = 0;
        int64_t best_card = 0;
        if (p == 0 || !reader_tokens_join(previous, rune)) {
            auto node = static_cast<uint64_t>(root);
            std::string_view label;
            bool label_pending = false;
            bool after_space = false;
            size_t q = p;
            while (q < text.size()) {
                size_t size = 0;
                char32_t original = rune_at(text, q, &size);
                char32_t folded = fold_rune_for_match(original);
                size_t next = q + size;
                if (folded == ' ') {
                    if (q == p) break;  // a match never starts with a space
                    if (after_space) {  // a run of spaces counts as one
                        q = next;
                        continue;
                    }
                }
                if (!label_pending || label.empty()) {
                    int64_t child = reader_index_child(index, node, folded);
                    if (child < 0) break;
                    node = static_cast<uint64_t>(child);
                    label = index.nodes[node].label;
                    label_pending = true;
                } else {
                    size_t label_size = 0;
                    if (rune_at(label, 0, &label_size) != folded) break;
                    label.remove_prefix(label_size);
                }
                after_space = folded == ' ';
                int64_t card = index.nodes[node].card_id;
                if (label.empty() && card != 0 && !after_space) {
                    bool ends = next >= text.size();
                    if (!ends) {
                        size_t ignored = 0;
                        ends = !reader_tokens_join(original, rune_at(text, next, &ignored));
                    }
                    if (ends) {
                        best_end = next;
                        best_card = card;
                    }
                }
                q = next;
            }
        }
        if (best_card != 0) {
            out->push_back(Reader_Saved_Match{document.id, unit_index, static_cast<int64_t>(p),
                                              static_cast<int64_t>(best_end), best_card});
            // Matches never overlap: scanning resumes at the end of this one.
            size_t ignored = 0;
            previous = rune_at(text, utf8_floor_boundary(text, best_end - 1), &ignored);
            p = best_end;
            continue;
        }
        previous = rune;
        p += length;
    }
}

std::vector<Reader_Saved_Match> indexed_reader_saved_matches(const Document& document, const Reader_Word_Index& index,
                                                             std::string_view target_language,
                                                             std::string_view manual_source_language) {
    std::vector<Reader_Saved_Match> matches;
    matches.reserve(8);
    for (size_t i = 0; i < document.units.size(); i++) {
        const Translation_Unit& unit = document.units[i];
        std::string_view source = !unit.detected_language.empty() ? std::string_view(unit.detected_language)
                                  : !document.detected_language.empty() ? std::string_view(document.detected_language)
                                                                         : manual_source_language;
        int64_t root = reader_index_pair_root(index, source, target_language);
        if (root < 0) continue;
        match_unit(index, root, document, static_cast<int64_t>(i), &matches);
    }
    return matches;
}

// =====================================================================================================
// ensure_reader_cache
// =====================================================================================================

static uint64_t views_now_ms(UI_State* ui) {
    const View_Services& services = ui->views->services;
    return services.now_ms ? services.now_ms(services.data) : SDL_GetTicks();
}

static Reader_Index_Job* start_index_job(UI_State* ui, Repository* repository, const uint64_t key[2]) {
    const View_Services& services = ui->views->services;
    Reader_Index_Job* job = services.start_index_job ? services.start_index_job(services.data, repository, key[0], key[1])
                                                     : start_reader_index_job(repository, key[0], key[1]);
    if (job && !job->thread.joinable()) {
        free_reader_index_job(job);
        return nullptr;
    }
    return job;
}

bool poll_reader_database(UI_State* ui) {
    App* app = ui->app;
    if (!app || !app->repository) return false;
    Database_Poll poll = poll_database_changes(app->repository, &ui->views->last_data_version);
    return poll.polled;
}

void invalidate_reader_matches(UI_State* ui) { ui->views->reader_matches.saved_matches_valid = false; }

void ensure_reader_cache(UI_State* ui) {
    App* app = ui->app;
    if (!app) return;
    Reader_Match_State& state = ui->views->reader_matches;
    const Document& document = app->document;

    // 1. The identity of what is shown. A new one closes the popup and clears the selection; the matches are
    //    recomputed for it. (Only a changed identity does: a failed or waiting index job must not close the
    //    popup or clear the selection every frame.)
    std::string_view source_language =
        !document.detected_language.empty() ? std::string_view(document.detected_language)
                                            : std::string_view(app->settings.manual_source_language);
    bool same = state.identity_set && state.document_id == document.id &&
                state.vocabulary_generation == app->vocabulary_marks_revision &&
                state.target_language == app->settings.target_language && state.source_language == source_language;
    if (!same) {
        dismiss_reader_definition(ui);
        clear_reader_selection(ui);
        state.identity_set = true;
        state.document_id = document.id;
        state.vocabulary_generation = app->vocabulary_marks_revision;
        if (state.target_language != app->settings.target_language) state.target_language = app->settings.target_language;
        if (state.source_language != source_language) state.source_language.assign(source_language);
        state.saved_matches_valid = false;
    }

    // 2. Nothing to match.
    Repository* repository = app->repository;
    if (document.units.empty() || !repository) {
        state.saved_matches.clear();
        state.saved_matches_valid = true;
        return;
    }

    // 3. A finished job is taken over only after the change poll could run (a busy database waits a frame).
    bool finished = state.reader_index_job && state.reader_index_job->done.load() == 1;
    if (finished) {
        if (!poll_reader_database(ui)) {
            ui_request_frame_at(ui, 0);  // the database was busy: the next pass tries again
            return;
        }
    } else if (ui->views->last_data_version == 0) {
        poll_reader_database(ui);
    }

    // 4. The index key.
    uint64_t key[2] = {static_cast<uint64_t>(repository->vocabulary_revision.load()),
                       static_cast<uint64_t>(ui->views->last_data_version)};
    if (key[0] != state.reader_index_key[0] || key[1] != state.reader_index_key[1]) {
        state.reader_index_ready = false;
        state.reader_index_key[0] = key[0];
        state.reader_index_key[1] = key[1];
        state.reader_index_retry_at = 0;
        Reader_Definition_Popup& popup = ui->views->reader.popup;
        popup.preview_card_id = 0;
        popup.preview_translation.clear();
        popup.preview_definition.clear();
    }

    // 5. Taking over the finished job.
    uint64_t now = views_now_ms(ui);
    bool taken = false;
    if (finished) {
        Reader_Index_Job* job = state.reader_index_job;
        if (job->key[0] == key[0] && job->key[1] == key[1]) {
            if (!job->error.empty()) {
                set_status(app, App_Status::Error, job->error);
                state.reader_index_retry_at = now + 1000;
            } else {
                free_reader_word_index(&state.reader_index);
                state.reader_index = std::move(job->index);
                job->index = Reader_Word_Index{};
                state.reader_index_ready = true;
                taken = true;
            }
        }
        free_reader_index_job(job);
        state.reader_index_job = nullptr;
    }

    // 6. No index: no matches; a new job when none runs and the retry time has come.
    if (!state.reader_index_ready) {
        state.saved_matches.clear();
        state.saved_matches_valid = false;
        if (!state.reader_index_job && now >= state.reader_index_retry_at) {
            state.reader_index_job = start_index_job(ui, repository, key);
            if (!state.reader_index_job) {
                state.reader_index_retry_at = now + 1000;
                set_status(app, App_Status::Error, "Could not start vocabulary matching");
            }
        }
        // A job that failed is started again at its retry time, in a frame drawn for it.
        if (!state.reader_index_job && state.reader_index_retry_at > now)
            ui_request_frame_at(ui, SDL_GetTicks() + (state.reader_index_retry_at - now));
        return;
    }

    // 7. The matches of the shown document.
    if (taken || !state.saved_matches_valid) {
        state.saved_matches = indexed_reader_saved_matches(document, state.reader_index, app->settings.target_language,
                                                           app->settings.manual_source_language);
        state.saved_matches_valid = true;
    }
}
