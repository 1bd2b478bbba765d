// The Vocabulary page's two long actions: the Anki export through the system's save-file dialog, and the sync
// into a running Anki on the "Quenlith Anki sync" thread. The page starts them, the frame loop reports their
// outcome on the status line and frees them, and teardown lets go of whatever still runs.
//
// The dialog's callback runs on a thread of the dialog's own and touches only its Vocabulary_Export_Dialog:
// the page and the callback each hold one reference, and `done` is stored after every outcome field. The sync
// thread owns its task's export and result until it stores `done`; the page then joins it before freeing.
#include <SDL3/SDL.h>

#include <algorithm>
#include <unordered_set>

#include "app/anki/anki.h"
#include "app/app.h"
#include "ui/vocabulary/vocabulary.h"

namespace {

void status(UI_State* ui, App_Status kind, std::string_view message) {
    if (ui->app) set_status(ui->app, kind, message);
}

// SDL's dialog callback: `files` is null on a failure (SDL_GetError says why), empty on a cancel.
void SDLCALL export_dialog_done(void* userdata, const char* const* files, int) {
    auto* dialog = static_cast<Vocabulary_Export_Dialog*>(userdata);
    std::string error;
    if (!files) {
        // SDL keeps its error text per thread, so it has to be read here, on the callback's own
        // thread. The fallback text keeps the error from being empty, which
        // finish_vocabulary_export would not recognize as a failure.
        const char* reason = SDL_GetError();
        error = reason && *reason ? reason : "the save dialog could not be shown";
    }
    vocabulary_export_dialog_callback(dialog, files, error);
}

// SDL uses the filter until the callback has run, which can be long after start_vocabulary_export
// returns, so it must not be a local variable there.
const SDL_DialogFileFilter anki_filter = {"Anki package", "apkg"};

}  // namespace

// For de this gives quenlith-de-anki.apkg, or quenlith-de-selected-anki.apkg for a selection.
std::string vocabulary_export_file_name(std::string_view language, bool selected_only) {
    std::string name = "quenlith-";
    name += language;
    name += selected_only ? "-selected-anki.apkg" : "-anki.apkg";
    return name;
}

std::vector<Card> selected_vocabulary_cards(const Vocabulary_View& view, std::span<const Card> cards) {
    // The set makes each card one lookup. The result follows the order of the cards, not of the
    // selection, and selected ids from another language are left out.
    std::unordered_set<int64_t> ids(view.selected_ids.begin(), view.selected_ids.end());
    std::vector<Card> chosen;
    for (const Card& card : cards)
        if (card.source_language == view.language && ids.count(card.id)) chosen.push_back(card);
    return chosen;
}

void start_vocabulary_export(UI_State* ui, std::span<const Card> cards, bool selected_only) {
    Vocabulary_View& view = ui->views->vocabulary;
    // A dialog that has not been finished yet blocks a second export, since the view has room for
    // only one.
    if (!ui->app || view.export_dialog) return;
    // Declared outside the branch because the cards span is pointed at it below and must stay
    // valid until the export is built.
    std::vector<Card> chosen;
    if (selected_only) {
        if (view.selected_ids.empty()) {
            status(ui, App_Status::Error, "Select at least one vocabulary card to export");
            return;
        }
        chosen = selected_vocabulary_cards(view, cards);
        cards = chosen;
    }
    Anki_Export export_;
    // The export is built before the dialog opens, so a failure or an empty result is reported
    // without asking for a file name first.
    std::string error = build_anki_vocabulary_export(cards, view.language, ui->app->repository, &export_);
    if (!error.empty()) {
        status(ui, App_Status::Error, error);
        return;
    }
    if (export_.card_count == 0) {
        // The export has not been handed to a dialog yet, so this path has to free it itself.
        free_anki_export(&export_);
        if (selected_only)
            status(ui, App_Status::Error, "None of the selected vocabulary cards has a translation or definition");
        else
            status(ui, App_Status::Error,
                   frame_format(ui, "No complete %s vocabulary cards are available to export", view.language.c_str()));
        return;
    }
    auto* dialog = new Vocabulary_Export_Dialog();
    dialog->export_ = std::move(export_);
    dialog->file_name = vocabulary_export_file_name(view.language, selected_only);
    // Everything is in place before the dialog is shown, because the callback can run on another
    // thread before that call returns. The file name lives in the dialog object so that its
    // characters outlast this function.
    view.export_dialog = dialog;
    status(ui, App_Status::Idle, "Choose where to save the Anki deck package");
    SDL_ShowSaveFileDialog(export_dialog_done, dialog, ui->window, &anki_filter, 1, dialog->file_name.c_str());
}

void finish_vocabulary_export(UI_State* ui) {
    Vocabulary_View& view = ui->views->vocabulary;
    Vocabulary_Export_Dialog* dialog = view.export_dialog;
    // The acquire load makes the outcome fields, written before done, visible to this thread.
    // Until done is set they must not be read.
    if (!dialog || dialog->done.load(std::memory_order_acquire) == 0) return;
    // Clearing the view's pointer lets a new export start; the local pointer still holds the
    // page's reference until the end.
    view.export_dialog = nullptr;
    const Anki_Export& e = dialog->export_;
    // A cancel is tested first because it is neither an error nor an export.
    if (dialog->cancelled) {
        status(ui, App_Status::Idle, "Anki export canceled");
    } else if (!dialog->error.empty()) {
        status(ui, App_Status::Error, dialog->error);
    } else if (e.audio_unavailable_count > 0) {
        // Both counts can apply, so the skipped cards are appended here, as in: 2 saved audio
        // files were unavailable; skipped 3 incomplete cards.
        std::string skipped;
        if (e.incomplete_count > 0)
            skipped = frame_format(ui, "; skipped %lld incomplete cards", static_cast<long long>(e.incomplete_count));
        status(ui, App_Status::Ready,
               frame_format(ui, "Exported %lld cards (%lld with audio) to %s; %lld saved audio files were unavailable%s",
                            static_cast<long long>(e.card_count), static_cast<long long>(e.audio_count),
                            dialog->path.c_str(), static_cast<long long>(e.audio_unavailable_count), skipped.c_str()));
    } else if (e.incomplete_count > 0) {
        status(ui, App_Status::Ready,
               frame_format(ui, "Exported %lld cards (%lld with audio) to %s; skipped %lld incomplete cards",
                            static_cast<long long>(e.card_count), static_cast<long long>(e.audio_count),
                            dialog->path.c_str(), static_cast<long long>(e.incomplete_count)));
    } else {
        status(ui, App_Status::Ready,
               frame_format(ui, "Exported %lld cards (%lld with audio) to %s", static_cast<long long>(e.card_count),
                            static_cast<long long>(e.audio_count), dialog->path.c_str()));
    }
    // This must come last: the counts and the path used in the messages live inside the dialog
    // object.
    release_vocabulary_export_dialog(dialog);
}

void start_anki_sync(UI_State* ui, std::span<const Card> cards) {
    Vocabulary_View& view = ui->views->vocabulary;
    // One sync at a time: the task pointer stays set until finish_vocabulary_sync has reported its
    // outcome.
    if (!ui->app || view.sync_task) return;
    Anki_Export export_;
    std::string error = build_anki_vocabulary_export(cards, view.language, ui->app->repository, &export_);
    if (!error.empty()) {
        status(ui, App_Status::Error, error);
        return;
    }
    if (export_.card_count == 0) {
        free_anki_export(&export_);
        status(ui, App_Status::Error, "No complete words are available to sync in this language");
        return;
    }
    // An address set in the view replaces the default AnkiConnect one.
    std::string url = view.anki_url.empty() ? std::string(ankiconnect_url) : view.anki_url;
    Anki_Sync_Task* task = start_anki_sync_task(view.anki_transport, url, &export_, &error);
    // Without a task nobody else holds the export, so it is freed here; once started, the task
    // carries it. The fallback message covers a failure that gave no reason.
    if (!task) {
        free_anki_export(&export_);
        status(ui, App_Status::Error, error.empty() ? "Could not start Anki sync" : error);
        return;
    }
    view.sync_task = task;
    status(ui, App_Status::Idle, "Syncing new words to Anki...");
}

void finish_vocabulary_sync(UI_State* ui) {
    Vocabulary_View& view = ui->views->vocabulary;
    Anki_Sync_Task* task = view.sync_task;
    if (!task || task->done.load(std::memory_order_acquire) == 0) return;
    view.sync_task = nullptr;
    const Anki_Sync_Result& r = task->result;
    // A sync can fail after some notes were added, so the error message still gives the number
    // added.
    if (!r.error.empty()) {
        status(ui, App_Status::Error,
               frame_format(ui, "Anki sync (%lld added): %s", static_cast<long long>(r.added), r.error.c_str()));
    } else {
        std::string deck = anki_sync_deck_name(task->export_.language);
        status(ui, App_Status::Ready,
               frame_format(ui,
                            "Anki %s: %lld added, %lld already present, %lld moved from old deck, %lld incomplete "
                            "skipped, %lld audio unavailable",
                            deck.c_str(), static_cast<long long>(r.added), static_cast<long long>(r.already_present),
                            static_cast<long long>(r.moved), static_cast<long long>(r.incomplete_skipped),
                            static_cast<long long>(r.audio_unavailable)));
    }
    // The result and the deck language are read from the task, so it is finished only after the
    // message has been built.
    finish_anki_sync_task(task);
}

void release_vocabulary_tasks(UI_State* ui) {
    Vocabulary_View& view = ui->views->vocabulary;
    if (view.export_dialog) {
        // The dialog may still be on screen. Only the page's reference is dropped, and the
        // callback's own reference keeps the object alive until it has run.
        release_vocabulary_export_dialog(view.export_dialog);
        view.export_dialog = nullptr;
    }
    if (view.sync_task) {
        // The transport is cancelled first so that a sync waiting on AnkiConnect ends at once.
        if (view.sync_task->transport.cancel) view.sync_task->transport.cancel(view.sync_task->transport.data);
        finish_anki_sync_task(view.sync_task);
        // Both pointers are cleared, so a second call finds nothing left to release.
        view.sync_task = nullptr;
    }
}
