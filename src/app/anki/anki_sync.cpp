// The sync: makes sure the note type "Quenlith Sync v1" and the language's deck exist, reads every note of that
// type Anki holds (identities of all languages), moves this language's cards out of the old deck naming, and
// adds one verified note per exported word whose identity Anki lacks. Nothing is deleted or edited in Anki;
// no call is retried; the first failure stops the run and keeps the counts of what was done.
#include <unordered_set>

#include "app/anki/anki.h"
#include "app/anki/ankiconnect_json.h"
#include "domain/base/handover.h"
#include "domain/base/hash.h"
#include "domain/base/thread.h"
#include "domain/language_table.h"

namespace {

using ordered_json = nlohmann::ordered_json;

// Written into new notes and compared with Anki's replies; the search query in read_existing_notes
// spells the same name out again, so the two must stay equal.
constexpr const char* note_type = "Quenlith Sync v1";
// Upper bound on ids per request when existing notes and cards are read: 250 ids go out as 100,
// 100 and 50.
constexpr size_t batch_size = 100;

// State that the steps of one run hand to each other. The pointers and the url view borrow from
// the task and from the caller's result, so both must outlive the run. read_existing_notes fills
// identities and card_ids, move_old_deck_cards consumes card_ids, and add_word extends identities.
struct Sync_Run {
    const Http_Transport* transport = nullptr;
    std::string_view url;
    const Anki_Export* export_ = nullptr;
    Anki_Sync_Result* result = nullptr;
    std::string deck;
    std::string old_deck;
    std::string identity_prefix;
    std::unordered_set<std::string> identities;  // of every note of the note type, all languages
    std::vector<int64_t> card_ids;               // cards of this language's notes
};

// One call whose reply's result the caller does not read.
std::string call_ignoring_result(Sync_Run* run, const char* action, const std::string& params) {
    Http_Response response;
    std::string error = anki_sync_call(*run->transport, run->url, action, params, &response);
    // Needed for the success path, where anki_sync_call leaves the body with its caller.
    free_response(&response);
    return error;
}

std::string set_up_note_type_and_deck(Sync_Run* run) {
    Http_Response response;
    std::string error = anki_sync_call(*run->transport, run->url, "version", "{}", &response);
    // Nothing to free here: anki_sync_call has already released the response whenever it returns
    // an error.
    if (!error.empty()) return error;
    int64_t version = 0;
    bool decoded = anki_decode_int(response, &version);
    free_response(&response);
    // Every request envelope asks for version 6, so an older API is refused before anything in
    // Anki is changed.
    if (!decoded || version < 6) return "AnkiConnect API version 6 or newer is required";

    error = anki_sync_call(*run->transport, run->url, "modelNames", "{}", &response);
    if (!error.empty()) return error;
    std::vector<std::string> names;
    decoded = anki_decode_texts(response, &names);
    free_response(&response);
    if (!decoded) return "Anki returned invalid note types";

    bool exists = false;
    for (const std::string& name : names) exists = exists || name == note_type;
    if (!exists) {
        ordered_json params = {
            {"modelName", note_type},
            {"inOrderFields", {"QuenlithKey", "Front", "Back"}},
            {"cardTemplates",
             ordered_json::array({ordered_json{
                 {"Name", "Vocabulary"}, {"Front", "{{Front}}"}, {"Back", "{{FrontSide}}<hr id=answer>{{Back}}"}}})},
        };
        // The reply is not read because the field check below also covers a note type that was
        // just created.
        error = call_ignoring_result(run, "createModel", params.dump());
        if (!error.empty()) return error;
    }

    ordered_json model = {{"modelName", note_type}};
    error = anki_sync_call(*run->transport, run->url, "modelFieldNames", model.dump(), &response);
    if (!error.empty()) return error;
    std::vector<std::string> fields;
    decoded = anki_decode_texts(response, &fields);
    free_response(&response);
    // Order matters as well as names: the three fields must come first, in this order. Fields
    // added after them are accepted.
    if (!decoded || fields.size() < 3 || fields[0] != "QuenlithKey" || fields[1] != "Front" || fields[2] != "Back") {
        return "The Quenlith Sync v1 note type has incompatible fields";
    }

    // Sent on every run without a look-up first, since AnkiConnect's createDeck does not overwrite
    // a deck that already exists.
    ordered_json deck = {{"deck", run->deck}};
    return call_ignoring_result(run, "createDeck", deck.dump());
}

std::string read_existing_notes(Sync_Run* run) {
    Http_Response response;
    // The inner quotes keep the name together as one search term, because it contains spaces.
    ordered_json query = {{"query", "note:\"Quenlith Sync v1\""}};
    std::string error = anki_sync_call(*run->transport, run->url, "findNotes", query.dump(), &response);
    if (!error.empty()) return error;
    std::vector<int64_t> note_ids;
    bool decoded = anki_decode_ids(response, &note_ids);
    free_response(&response);
    if (!decoded) return "Anki returned invalid note IDs";

    for (size_t start = 0; start < note_ids.size(); start += batch_size) {
        // The batch is a view into note_ids, which must not change while the loop runs. std::min
        // shortens the last batch.
        std::span<const int64_t> batch(note_ids.data() + start, std::min(batch_size, note_ids.size() - start));
        error = anki_sync_call(*run->transport, run->url, "notesInfo", anki_ids_params("notes", batch), &response);
        if (!error.empty()) return error;
        std::vector<Anki_Sync_Note_Info> notes;
        decoded = anki_decode_note_infos(response, &notes);
        free_response(&response);
        // One entry per requested id is required, because a note that went unseen here could be
        // added a second time later.
        if (!decoded || notes.size() != batch.size()) return "Anki returned incomplete note details";
        for (const Anki_Sync_Note_Info& note : notes) {
            // An id Anki does not know decodes to an entry with empty texts, so it is caught here
            // rather than skipped.
            if (note.model_name != note_type || note.key.empty()) {
                return "Anki has a Quenlith note with a missing identity";
            }
            // insert().second is false when the key was already there. This runs before the
            // language filter, so a duplicate in another language stops the run too.
            if (!run->identities.insert(note.key).second) return "Anki has duplicate Quenlith sync identities";
            // Notes of other languages add their identity but not their cards, which keeps the
            // move step away from their decks.
            if (!note.key.starts_with(run->identity_prefix)) continue;
            if (note.cards.empty()) return "Anki has a Quenlith note without a card; check it in Browse";
            run->card_ids.insert(run->card_ids.end(), note.cards.begin(), note.cards.end());
        }
    }
    return "";
}

// Moves this language's cards that still sit in the old deck naming.
std::string move_old_deck_cards(Sync_Run* run) {
    // Works through card_ids in batches: read the details, pick out the cards in the old deck,
    // move them, then read them again as proof. A batch with nothing to move costs one call.
    for (size_t start = 0; start < run->card_ids.size(); start += batch_size) {
        std::span<const int64_t> batch(run->card_ids.data() + start,
                                       std::min(batch_size, run->card_ids.size() - start));
        std::vector<Anki_Sync_Card_Info> cards;
        std::string error = anki_sync_cards_info(*run->transport, run->url, batch, &cards);
        if (!error.empty()) return error;
        if (cards.size() != batch.size()) return "Anki returned incomplete card details";
        std::vector<int64_t> to_move;
        for (size_t i = 0; i < cards.size(); ++i) {
            // Compared position by position, so the reply must list the cards in the order
            // requested. An unknown card decodes to id 0 and fails here.
            if (cards[i].card_id != batch[i] || cards[i].note_id < 1 || cards[i].deck_name.empty()) {
                return "Anki returned inconsistent existing card details";
            }
            // Only an exact match with the old deck name qualifies; a card the user has put in
            // some other deck stays there.
            if (cards[i].deck_name == run->old_deck) to_move.push_back(cards[i].card_id);
        }
        if (to_move.empty()) continue;
        error = anki_sync_change_deck(*run->transport, run->url, to_move, run->deck);
        // A changeDeck call without an error is not taken as proof. The cards are read again into
        // the same vector, which anki_sync_cards_info clears first.
        if (error.empty()) error = anki_sync_cards_info(*run->transport, run->url, to_move, &cards);
        if (!error.empty()) return error;
        if (cards.size() != to_move.size()) return "Anki did not confirm moving old Quenlith cards";
        for (size_t i = 0; i < cards.size(); ++i) {
            if (cards[i].card_id != to_move[i] || cards[i].deck_name != run->deck) {
                return "Anki did not move an old Quenlith card to the language deck";
            }
        }
        // Counted once the whole batch is confirmed, so a failure in the second batch still
        // reports the moves of the first.
        run->result->moved += static_cast<int64_t>(to_move.size());
    }
    return "";
}

// True when every card has the requested id, the note and (when `deck` is given) that deck.
bool cards_match(const std::vector<Anki_Sync_Card_Info>& cards, const std::vector<int64_t>& ids, int64_t note_id,
                 const std::string* deck) {
    // Callers compare the two sizes beforehand; the loop indexes ids by the position in cards and
    // would read past its end if ids were shorter.
    for (size_t i = 0; i < cards.size(); ++i) {
        if (cards[i].card_id != ids[i] || cards[i].note_id != note_id) return false;
        if (deck && cards[i].deck_name != *deck) return false;
    }
    return true;
}

// Builds the note to send from an exported card. A failed audio encoding is reported through error
// while a note is still returned, so the caller must check error before using it.
Anki_Sync_Add_Note note_of(const Sync_Run& run, const Anki_Export_Card& card, std::string* error) {
    Anki_Sync_Add_Note note;
    note.deck_name = run.deck;
    note.model_name = note_type;
    note.key = card.sync_identity;
    note.front = card.front;
    note.back = card.back;
    // Splits the tags at single blanks: for "a bc", start 0 finds the blank at 1 and yields "a",
    // then start 2 finds none and yields "bc", and start becomes 5, past the size of 4, which ends
    // the loop.
    for (size_t start = 0; start <= card.tags.size();) {
        size_t blank = card.tags.find(' ', start);
        if (blank == std::string::npos) blank = card.tags.size();
        note.tags.push_back(card.tags.substr(start, blank - start));
        start = blank + 1;
    }
    if (card.sound_file.empty()) return note;
    for (const Anki_Export_Media& media : run.export_->media) {
        // The first media entry with the card's file name is used. If none matches, the note goes
        // out without audio and its back keeps the sound reference.
        if (media.file_name != card.sound_file) continue;
        note.audio.push_back(Anki_Sync_Audio{media.file_name, base64_encode(media.data), {"Back"}});
        // Empty output for non-empty data is treated as an encoding failure; an empty media file
        // is allowed through.
        if (note.audio.back().data.empty() && !media.data.empty()) *error = "Could not encode Anki pronunciation audio";
        // The audio record names the Back field, so the back goes without its own sound reference.
        std::string reference = "[sound:" + card.sound_file + "]";
        // Only a reference at the very end is cut, along with the 8 characters of "<br><br>"
        // before it: "text<br><br>[sound:a.mp3]" becomes "text". Left in place, the sound would be
        // on the card twice.
        if (note.back.ends_with(reference)) {
            note.back.resize(note.back.size() - reference.size());
            if (note.back.ends_with("<br><br>")) note.back.resize(note.back.size() - 8);
        }
        break;
    }
    return note;
}

// addNote, then the verification chain of the new note.
std::string add_word(Sync_Run* run, const Anki_Export_Card& card) {
    std::string error;
    Anki_Sync_Add_Note note = note_of(*run, card, &error);
    if (!error.empty()) return error;
    std::string params = anki_add_note_params(note);
    // An empty string is the encoder's failure sign, given when a text is not valid UTF-8.
    if (params.empty()) return "Could not prepare the Anki note";
    // The texts and the base64 audio are now copied into params, so this frees the second copy
    // before the network call.
    note = Anki_Sync_Add_Note{};

    Http_Response response;
    error = anki_sync_call(*run->transport, run->url, "addNote", params, &response);
    if (!error.empty()) return error;
    int64_t note_id = 0;
    bool decoded = anki_decode_int(response, &note_id);
    free_response(&response);
    if (!decoded || note_id < 1) return "Anki did not confirm adding a note; run sync again to reconcile";
    // Recorded as soon as Anki confirms the id, so a later export card with the same identity
    // counts as already present instead of being added again.
    run->identities.insert(card.sync_identity);

    int64_t ids[] = {note_id};
    error = anki_sync_call(*run->transport, run->url, "notesInfo", anki_ids_params("notes", ids), &response);
    if (!error.empty()) return error;
    std::vector<Anki_Sync_Note_Info> notes;
    decoded = anki_decode_note_infos(response, &notes);
    free_response(&response);
    // The note is read back by its id and must carry the same identity and at least one card,
    // which the deck check below depends on.
    if (!decoded || notes.size() != 1 || notes[0].model_name != note_type || notes[0].key != card.sync_identity ||
        notes[0].cards.empty()) {
        return "Anki created a note but its card could not be verified; check Browse before retrying";
    }

    // A reference into notes, which therefore has to stay unchanged until the function returns.
    const std::vector<int64_t>& card_ids = notes[0].cards;
    std::vector<Anki_Sync_Card_Info> cards;
    error = anki_sync_cards_info(*run->transport, run->url, card_ids, &cards);
    if (!error.empty()) return error;
    if (cards.size() != card_ids.size()) return "Anki created a note but returned incomplete card details";
    // Checked without the deck first: a wrong id or note is an error, while a wrong deck alone can
    // still be corrected by the move below.
    if (!cards_match(cards, card_ids, note_id, nullptr)) return "Anki returned inconsistent card details";
    if (cards_match(cards, card_ids, note_id, &run->deck)) {
        ++run->result->added;
        return "";
    }

    // Anki can file a new card in another deck than the one requested, for example through a deck
    // override on the card template. The cards are moved once and read again.
    error = anki_sync_change_deck(*run->transport, run->url, card_ids, run->deck);
    if (error.empty()) error = anki_sync_cards_info(*run->transport, run->url, card_ids, &cards);
    if (!error.empty()) return error;
    if (cards.size() != card_ids.size()) return "Anki did not confirm the new card's deck";
    if (!cards_match(cards, card_ids, note_id, &run->deck)) return "Anki placed the new card outside its language deck";
    // Counts notes, not cards, and only after every card of the note is confirmed in the language
    // deck.
    ++run->result->added;
    return "";
}

std::string run_sync(const Anki_Sync_Task& task, Anki_Sync_Result* result) {
    const Anki_Export& export_ = task.export_;
    if (export_.language.empty()) return "No vocabulary language was selected";
    // Set before the early return below, so an export with no complete cards still reports what
    // was left out, without contacting Anki.
    result->incomplete_skipped = export_.incomplete_count;
    result->audio_unavailable = export_.audio_unavailable_count;
    if (export_.cards.empty()) return "";
    if (!task.transport.perform) return "Anki connection is unavailable";

    Sync_Run run;
    run.transport = &task.transport;
    run.url = task.url;
    run.export_ = &export_;
    run.result = result;
    run.deck = anki_sync_deck_name(export_.language);
    run.old_deck = "Quenlith Sync::" + anki_safe_identifier(export_.language);
    // The byte length in front of the code delimits it: "en" gives "tw1|2:en|", which is no prefix
    // of an identity starting "tw1|5:en-US|".
    run.identity_prefix = "tw1|" + std::to_string(export_.language.size()) + ":" + export_.language + "|";

    // The order is fixed: notes are read before cards can be moved, and identities must be
    // complete before the loop decides what to add.
    std::string error = set_up_note_type_and_deck(&run);
    if (error.empty()) error = read_existing_notes(&run);
    if (error.empty()) error = move_old_deck_cards(&run);
    for (size_t i = 0; error.empty() && i < export_.cards.size(); ++i) {
        const Anki_Export_Card& card = export_.cards[i];
        if (card.sync_identity.empty()) {
            error = "A vocabulary word has no sync identity";
        } else if (run.identities.count(card.sync_identity)) {
            // Also reached when the export itself repeats an identity, because add_word has
            // recorded the first one.
            ++result->already_present;
        } else {
            error = add_word(&run, card);
        }
    }
    return error;
}

// Thread entry point. It borrows the task; whoever started it still owns it and releases it
// through finish_anki_sync_task.
void* anki_sync_thread(void* argument) {
    set_current_thread_name("Quenlith Anki sync");
    sync_anki_vocabulary(static_cast<Anki_Sync_Task*>(argument));
    return nullptr;
}

}  // namespace

// With a table row named "English" and a safe identifier "en" the result is "Quenlith Sync -
// English (en)"; a code without a row gives the identifier alone.
std::string anki_sync_deck_name(std::string_view code) {
    std::string safe = anki_safe_identifier(code);
    const Language_Row* row = language_row(language_table_exact_index(code));
    if (row) return std::string("Quenlith Sync - ") + row->name + " (" + safe + ")";
    return "Quenlith Sync - " + safe;
}

void sync_anki_vocabulary(Anki_Sync_Task* task) {
    Anki_Sync_Result result;
    result.error = run_sync(*task, &result);
    task->result = std::move(result);
    // Raised last, since the flag tells the owner that result is complete. The worker does not
    // touch the task after this.
    done_flag_raise(&task->done);
}

// Takes over the export's contents: the caller's export is emptied even when the thread cannot be
// started. On success the returned task must be handed to finish_anki_sync_task exactly once.
Anki_Sync_Task* start_anki_sync_task(const Http_Transport& transport, std::string_view url, Anki_Export* export_,
                                     std::string* error) {
    error->clear();
    auto* task = new Anki_Sync_Task;
    task->transport = transport;
    task->url = std::string(url);
    task->export_ = std::move(*export_);
    free_anki_export(export_);
    if (pthread_create(&task->thread, nullptr, anki_sync_thread, task) != 0) {
        // No thread exists on this path, so deleting directly is correct and there is nothing to
        // join.
        delete task;
        *error = "Could not start Anki sync";
        return nullptr;
    }
    task->thread_started = true;
    return task;
}

// Accepts null. The join blocks until the run has ended, as nothing here cancels it; the delete
// must come after it because the worker uses the task throughout.
void finish_anki_sync_task(Anki_Sync_Task* task) {
    if (!task) return;
    if (task->thread_started) pthread_join(task->thread, nullptr);
    delete task;
}
