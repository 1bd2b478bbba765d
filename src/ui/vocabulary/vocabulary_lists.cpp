// The Vocabulary page's view of the saved cards: reloading when the repository's vocabulary revision moved,
// the language list, the alphabetical word order and the per-card search texts kept in step with every reload
// without normalising unchanged cards again, and the visible list with its cache key and held row.
//
// Normalising is the expensive step (tens of milliseconds for every field of 10,000 cards): a reload keeps
// the word-order entry and the search text of every card whose texts are byte-equal to the old card's, and
// normalises only new and changed cards.
#include "ui/vocabulary/vocabulary.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "app/app.h"
#include "domain/language_table.h"
#include "domain/normalize.h"

// ---- Comparators -----------------------------------------------------------------------------------

bool vocabulary_word_less(const Vocabulary_Word_Entry& a, const Vocabulary_Word_Entry& b) {
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    int order = a.word.compare(b.word);
    // Words that normalise alike fall through to the card id, so the order is total. The merge in
    // replace_vocabulary_cards depends on it comparing exactly as the sort did.
    if (order != 0) return order < 0;
    return a.card_id < b.card_id;
}

// The latest edit comes first, and equal times put the larger id first. Without the id, std::sort
// could place cards edited at the same moment differently from one rebuild to the next.
bool vocabulary_recently_edited_less(const Card& a, const Card& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id > b.id;
}

// Same scheme on the creation time: newest first, then the larger id.
bool vocabulary_newest_less(const Card& a, const Card& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
}

// ---- Search texts ----------------------------------------------------------------------------------

namespace {

// The NUL goes in front of the field, and an empty field still gets one. Two fields that normalise
// to "a" and "b" become NUL a NUL b.
void append_search_field(std::string* out, std::string_view text) {
    out->push_back('\0');
    if (!text.empty()) out->append(normalize_for_match(text));
}

// Whether two cards have the same searched texts, so that the old search text may be kept.
bool same_search_fields(const Card& a, const Card& b) {
    // Compares the raw bytes, which needs no normalising. The fields here must stay the same set
    // that vocabulary_search_text appends: a field searched but not compared would leave a stale
    // search text behind after an edit.
    if (a.source_text != b.source_text || a.translation != b.translation || a.definition != b.definition ||
        a.dictionary.lemma != b.dictionary.lemma || a.dictionary.reading != b.dictionary.reading ||
        a.dictionary.grammar_note != b.dictionary.grammar_note || a.source_context != b.source_context ||
        a.translated_context != b.translated_context || a.aliases != b.aliases ||
        a.dictionary.senses.size() != b.dictionary.senses.size())
        return false;
    // The sense counts were found equal above, so the index is in range for both cards.
    for (size_t i = 0; i < a.dictionary.senses.size(); i++)
        if (a.dictionary.senses[i].meaning != b.dictionary.senses[i].meaning) return false;
    return true;
}

}  // namespace

// Joins the searched fields into one string, so that a search is a single scan per card. A field
// added here must also be compared in same_search_fields.
std::string vocabulary_search_text(const Card& card) {
    std::string out;
    append_search_field(&out, card.source_text);
    append_search_field(&out, card.translation);
    append_search_field(&out, card.definition);
    append_search_field(&out, card.dictionary.lemma);
    append_search_field(&out, card.dictionary.reading);
    append_search_field(&out, card.dictionary.grammar_note);
    append_search_field(&out, card.source_context);
    append_search_field(&out, card.translated_context);
    // Each alias is a field of its own, so a search cannot match the end of one alias plus the
    // start of the next.
    for (const std::string& alias : card.aliases) append_search_field(&out, alias);
    // A sense's part of speech is not searched.
    for (const Stored_Dictionary_Sense& sense : card.dictionary.senses) append_search_field(&out, sense.meaning);
    return out;
}

// Plain byte search: both arguments must already have gone through normalize_for_match. An empty
// search accepts every card.
bool vocabulary_search_contains(std::string_view search_text, std::string_view normalized_search) {
    if (normalized_search.empty()) return true;
    // The fields are separated by NUL bytes, which a typed search never holds, so a match never spans two.
    return search_text.find(normalized_search) != std::string_view::npos;
}

// ---- Replacing the cards ---------------------------------------------------------------------------

namespace {

// List and key go together. With the old key left valid, vocabulary_visible_cards would take the
// emptied list for a cache hit and return it.
void invalidate_visible(Vocabulary_Lists* lists) {
    lists->visible.clear();
    lists->visible_key = Vocabulary_Visible_Key{};
}

}  // namespace

// clear alone keeps the capacity, hence the shrink request. An empty word order also serves as the
// mark for "not built", which makes the next sort by word build it again.
void free_vocabulary_word_order(Vocabulary_Lists* lists) {
    lists->word_order.clear();
    lists->word_order.shrink_to_fit();
}

// Takes over the cards in new_cards and leaves that vector empty. The old cards must stay alive
// until the word order and the search texts have been carried over, because both refer to them by
// index. The language list is left empty here; refresh_vocabulary_lists fills it afterwards.
void replace_vocabulary_cards(Vocabulary_Lists* lists, std::vector<Card>* new_cards) {
    std::vector<Card>& fresh = *new_cards;
    // Every path below ends with the visible list and its key cleared: they index the old list.
    invalidate_visible(lists);
    lists->languages.clear();
    if (fresh.empty()) {
        free_vocabulary_word_order(lists);
        lists->search_texts.clear();
        free_cards(&lists->cards);
        lists->cards = std::move(fresh);
        // A vector that was moved from by assignment has an unspecified content, so it is reset to
        // hand the caller an empty one.
        fresh = {};
        return;
    }

    // An empty order was not built yet or was freed. It then stays unbuilt, and the cost is paid
    // when the page is sorted by word.
    bool keep_order = !lists->word_order.empty();
    // Search texts are paired with cards by index, so they can be carried over only when there is
    // exactly one per old card.
    bool keep_search = !lists->search_texts.empty() && lists->search_texts.size() == lists->cards.size();
    // Nothing to carry over: swap the cards in and let vocabulary_visible_cards build what it
    // needs on demand.
    if (!keep_order && !keep_search) {
        lists->search_texts.clear();
        free_cards(&lists->cards);
        lists->cards = std::move(fresh);
        fresh = {};
        return;
    }

    // Card id to position in the new list. The word-order pass removes the ids it can keep, so
    // what remains are the cards that need a new entry.
    std::unordered_map<int64_t, int64_t> new_index;
    new_index.reserve(fresh.size() * 2);
    for (size_t i = 0; i < fresh.size(); i++) new_index.emplace(fresh[i].id, static_cast<int64_t>(i));

    if (keep_search) {
        std::unordered_map<int64_t, int64_t> old_index;
        old_index.reserve(lists->cards.size() * 2);
        for (size_t i = 0; i < lists->cards.size(); i++) old_index.emplace(lists->cards[i].id, static_cast<int64_t>(i));
        std::vector<std::string> texts(fresh.size());
        // An old text is moved, not copied, into the slot of the card's new position. This relies
        // on ids being unique in the new list: a second card with the same id would find the text
        // already taken.
        for (size_t i = 0; i < fresh.size(); i++) {
            auto old = old_index.find(fresh[i].id);
            if (old != old_index.end() && same_search_fields(lists->cards[old->second], fresh[i]))
                texts[i] = std::move(lists->search_texts[old->second]);
            else
                texts[i] = vocabulary_search_text(fresh[i]);
        }
        lists->search_texts = std::move(texts);
    } else {
        // Leaves the count different from the number of cards, which is what makes the next
        // non-empty search build the texts.
        lists->search_texts.clear();
    }

    if (keep_order) {
        // Kept entries stay in their sorted order; changed and new cards get fresh entries.
        std::vector<Vocabulary_Word_Entry> kept;
        kept.reserve(lists->word_order.size());
        // An entry survives if its card still exists and its source text is byte-equal, since
        // equal bytes normalise to the same word. An edit of the translation alone therefore keeps
        // the entry. With old cards 1, 2, 3 and new cards 2, 3 (reworded) and 4, entry 2 is kept
        // while 3 and 4 stay in new_index.
        for (Vocabulary_Word_Entry& entry : lists->word_order) {
            auto found = new_index.find(entry.card_id);
            if (found == new_index.end()) continue;
            // entry.index still points into the old list here, so this comparison has to come
            // before the index is rewritten.
            if (fresh[found->second].source_text != lists->cards[entry.index].source_text) continue;
            entry.index = found->second;
            kept.push_back(std::move(entry));
            new_index.erase(found);
        }
        std::vector<Vocabulary_Word_Entry> added;
        added.reserve(new_index.size());
        for (const auto& [id, index] : new_index)
            added.push_back(Vocabulary_Word_Entry{id, normalize_for_match(fresh[index].source_text), index});
        // The map yields its entries in no useful order. Sorting just these few and merging avoids
        // sorting the whole list after a small edit.
        std::sort(added.begin(), added.end(), vocabulary_word_less);
        // Merge from the back: both inputs are sorted.
        std::vector<Vocabulary_Word_Entry> merged(kept.size() + added.size());
        // The larger of the two last entries goes to the end of the output. Kept "apple", "pear"
        // and added "fig": "pear" goes to slot 2, "fig" to slot 1, and with added used up "apple"
        // goes to slot 0.
        size_t k = kept.size(), a = added.size(), out = merged.size();
        while (a > 0 || k > 0) {
            // The a == 0 test comes first so that added[a - 1] is not read once added is used up;
            // k > 0 guards kept in the same way.
            if (a == 0 || (k > 0 && vocabulary_word_less(added[a - 1], kept[k - 1])))
                merged[--out] = std::move(kept[--k]);
            else
                merged[--out] = std::move(added[--a]);
        }
        lists->word_order = std::move(merged);
    }

    // The old cards can go only now: both passes above compared against them.
    free_cards(&lists->cards);
    lists->cards = std::move(fresh);
    fresh = {};
}

// Full build, normalising every source text. It runs when a sort by word finds no order; later
// reloads patch the result in replace_vocabulary_cards.
void build_vocabulary_word_order(Vocabulary_Lists* lists) {
    lists->word_order.clear();
    lists->word_order.reserve(lists->cards.size());
    for (size_t i = 0; i < lists->cards.size(); i++)
        lists->word_order.push_back(Vocabulary_Word_Entry{lists->cards[i].id,
                                                          normalize_for_match(lists->cards[i].source_text),
                                                          static_cast<int64_t>(i)});
    if (lists->word_order.size() >= 2) std::sort(lists->word_order.begin(), lists->word_order.end(), vocabulary_word_less);
}

// ---- Languages and selection -----------------------------------------------------------------------

std::vector<std::string> vocabulary_languages(std::span<const Card> cards) {
    // Codes come in the order of their first card, without duplicates. The first one matters:
    // draw_vocabulary_in falls back to it when the selected language has no cards left.
    std::vector<std::string> languages;
    for (const Card& card : cards)
        if (std::find(languages.begin(), languages.end(), card.source_language) == languages.end())
            languages.push_back(card.source_language);
    return languages;
}

// Drops selected ids whose card is gone or now belongs to another language, so that counts, export
// and deletion work on existing cards of the shown language.
void prune_vocabulary_selection(Vocabulary_View* view, std::span<const Card> cards) {
    std::unordered_map<int64_t, const Card*> by_id;
    by_id.reserve(cards.size() * 2);
    for (const Card& card : cards) by_id.emplace(card.id, &card);
    size_t i = 0;
    while (i < view->selected_ids.size()) {
        auto found = by_id.find(view->selected_ids[i]);
        if (found != by_id.end() && found->second->source_language == view->language) {
            i++;
            continue;
        }
        // Removes by overwriting with the last id, and i stays put so that the moved id is checked
        // as well. From 5, 7, 9 with 5 gone the list becomes 9, 7, and 9 is looked at next. The
        // selection order is not kept.
        view->selected_ids[i] = view->selected_ids.back();
        view->selected_ids.pop_back();
        // The pending confirmation was given for a larger set, so deletion has to be asked for
        // again.
        view->confirm_delete_selected = false;
    }
}

// ---- Refresh ---------------------------------------------------------------------------------------

std::string refresh_vocabulary_lists(UI_State* ui, const std::vector<Card>** cards) {
    *cards = nullptr;
    Repository* repository = ui->app ? ui->app->repository : nullptr;
    if (!repository || !repository->db) return "database is not open";
    Vocabulary_Lists* lists = &ui->views->lists.vocabulary;
    // Read before the cards are loaded. If a write moves the revision during the load, the older
    // number is stored and the next call reloads; reading it afterwards could hide that write.
    int64_t revision = repository->vocabulary_revision.load();
    if (lists->valid && revision == lists->revision) {
        *cards = &lists->cards;
        return "";
    }
    std::vector<Card> loaded;
    std::string error = list_cards(repository, &loaded);
    // On failure the old lists and their revision stay as they were, so the next call tries again.
    // The caller gets the error and a null card pointer.
    if (!error.empty()) {
        free_cards(&loaded);
        return error;
    }
    lists->loads++;
    replace_vocabulary_cards(lists, &loaded);
    lists->revision = revision;
    lists->valid = true;
    // Must follow the replacement, which cleared the languages. The pruning below likewise has to
    // see the new cards.
    lists->languages = vocabulary_languages(lists->cards);
    prune_vocabulary_selection(&ui->views->vocabulary, lists->cards);
    *cards = &lists->cards;
    return "";
}

// ---- The visible list ------------------------------------------------------------------------------

const std::vector<int64_t>& vocabulary_visible_cards(Vocabulary_Lists* lists, const Vocabulary_View& view,
                                                     int64_t held_card_id, int64_t* held_index) {
    // The key holds the inputs of the list other than the cards themselves; a reload of the cards
    // resets it. held_index is both input and output, so it belongs to the key too. The returned
    // reference is to the cached list, which the next call may rewrite.
    Vocabulary_Visible_Key& key = lists->visible_key;
    if (key.valid && key.language == view.language && key.search == view.search &&
        key.collection == view.collection && key.sort == view.sort && key.held_card_id == held_card_id &&
        key.held_index == *held_index)
        return lists->visible;

    std::string search = normalize_for_match(view.search);
    // The search texts are built on the first search that is not empty after normalising, so a
    // page that is never searched does not pay for them.
    if (!search.empty() && lists->search_texts.size() != lists->cards.size()) {
        lists->search_texts.clear();
        lists->search_texts.reserve(lists->cards.size());
        for (const Card& card : lists->cards) lists->search_texts.push_back(vocabulary_search_text(card));
    }

    std::vector<int64_t>& visible = lists->visible;
    visible.clear();
    auto consider = [&](int64_t index) {
        const Card& card = lists->cards[index];
        // The held card skips the language, audio and search filters: an edit that stops it from
        // matching must not make it vanish under the user. Id 0 means that no card is held.
        if (card.id != held_card_id || held_card_id == 0) {
            if (card.source_language != view.language) return;
            bool has_audio = !card.audio.relative_path.empty();
            if (view.collection == Vocabulary_Collection::With_Audio && !has_audio) return;
            if (view.collection == Vocabulary_Collection::Without_Audio && has_audio) return;
            if (!search.empty() && !vocabulary_search_contains(lists->search_texts[index], search)) return;
        }
        visible.push_back(index);
    };
    // The word order is already sorted, so filtering it in sequence gives a sorted result. The
    // other two orders filter first and then sort only the indices that passed.
    if (view.sort == Vocabulary_Sort::Word) {
        if (lists->word_order.empty() && !lists->cards.empty()) build_vocabulary_word_order(lists);
        for (const Vocabulary_Word_Entry& entry : lists->word_order) consider(entry.index);
    } else {
        for (size_t i = 0; i < lists->cards.size(); i++) consider(static_cast<int64_t>(i));
        const std::vector<Card>& cards = lists->cards;
        if (view.sort == Vocabulary_Sort::Newest)
            std::sort(visible.begin(), visible.end(),
                      [&](int64_t a, int64_t b) { return vocabulary_newest_less(cards[a], cards[b]); });
        else
            std::sort(visible.begin(), visible.end(),
                      [&](int64_t a, int64_t b) { return vocabulary_recently_edited_less(cards[a], cards[b]); });
    }

    // The held row: an open word being edited stays where it was when its first edit happened.
    if (held_card_id != 0) {
        auto at = std::find_if(visible.begin(), visible.end(),
                               [&](int64_t index) { return lists->cards[index].id == held_card_id; });
        if (at != visible.end()) {
            int64_t position = at - visible.begin();
            // -1 means the row has no recorded place yet: its present position is stored through
            // the pointer and restored on later calls. With indices 4, 7, 2 visible, card index 2
            // held and *held_index 0, the list becomes 2, 4, 7. A recorded place beyond the end of
            // a shorter list is ignored.
            if (*held_index == -1) {
                *held_index = position;
            } else if (*held_index != position && *held_index < static_cast<int64_t>(visible.size())) {
                // Copied out first, because the erase invalidates the iterator.
                int64_t value = *at;
                visible.erase(at);
                visible.insert(visible.begin() + *held_index, value);
            }
        }
    }

    // Stored last, after *held_index may have been set, so that the next call with the same inputs
    // is a hit.
    key.language = view.language;
    key.search = view.search;
    key.collection = view.collection;
    key.sort = view.sort;
    key.held_card_id = held_card_id;
    key.held_index = *held_index;
    key.valid = true;
    return visible;
}

const std::vector<int64_t>& filtered_vocabulary_snapshot(UI_State* ui) {
    UI_View_State* views = ui->views;
    Vocabulary_Editor& editor = views->vocabulary_editor;
    // Only a touched word is held. One that is open but pristine is filtered and sorted like any
    // other.
    int64_t held = editor.card_id != 0 && !editor.pristine ? editor.card_id : 0;
    return vocabulary_visible_cards(&views->lists.vocabulary, views->vocabulary, held, &editor.held_index);
}

// ---- Language, labels and drop-downs ---------------------------------------------------------------

std::string language_filter_label(std::string_view code) {
    if (code.empty()) return "No saved languages";
    // A code that the table does not know is shown as it is. A row named German under the code de
    // would give "German (de)".
    int64_t index = language_table_exact_index(code);
    const Language_Row* row = index >= 0 ? language_row(index) : nullptr;
    if (!row) return std::string(code);
    std::string label = row->name;
    label += " (";
    label += code;
    label += ")";
    return label;
}

void set_vocabulary_language(UI_State* ui, std::string_view code) {
    Vocabulary_View& view = ui->views->vocabulary;
    if (code == view.language) return;
    // A failed save keeps the language and the open word, so the unsaved text is not lost.
    if (!save_vocabulary_edit(ui)) return;
    reset_vocabulary_editor(ui);
    view.language = std::string(code);
    // Everything that refers to cards of the old language is dropped. The search, the collection
    // and the sort order carry over.
    view.selected_card_id = 0;
    view.delete_card_id = 0;
    view.selected_ids.clear();
    view.confirm_delete_selected = false;
    view.list_scroll = Scrollbar_State{};
    reset_vocabulary_editor(ui);
}

Vocabulary_Menu vocabulary_menu_model(UI_State* ui, Dropdown_Kind kind) {
    Vocabulary_View& view = ui->views->vocabulary;
    Vocabulary_Menu menu;
    if (kind == Dropdown_Kind::Vocabulary_Language) {
        for (const std::string& code : ui->views->lists.vocabulary.languages) {
            // Taken before the push, so the size equals the index this row is about to get.
            if (code == view.language) menu.selected = static_cast<int64_t>(menu.rows.size());
            menu.rows.push_back(language_filter_label(code));
        }
        menu.anchor = view.language_anchor;
    } else if (kind == Dropdown_Kind::Vocabulary_Collection) {
        for (const char* label : vocabulary_collection_labels) menu.rows.emplace_back(label);
        // The enum value doubles as the row number, here and for the sort order. The label arrays
        // must therefore follow the order of the enums, and commit_vocabulary_dropdown casts the
        // row straight back.
        menu.selected = static_cast<int64_t>(view.collection);
        menu.anchor = view.collection_anchor;
    } else if (kind == Dropdown_Kind::Vocabulary_Sort) {
        for (const char* label : vocabulary_sort_labels) menu.rows.emplace_back(label);
        menu.selected = static_cast<int64_t>(view.sort);
        menu.anchor = view.sort_anchor;
    }
    if (menu.rows.size() >= 8) menu.footer = "Scroll for more languages";
    return menu;
}

void commit_vocabulary_dropdown(UI_State* ui, Dropdown_Kind kind, int64_t row) {
    Vocabulary_View& view = ui->views->vocabulary;
    if (kind == Dropdown_Kind::Vocabulary_Language) {
        const std::vector<Card>* cards = nullptr;
        refresh_vocabulary_lists(ui, &cards);
        const std::vector<std::string>& languages = ui->views->lists.vocabulary.languages;
        if (row >= 0 && row < static_cast<int64_t>(languages.size())) {
            // A copy, because a refresh clears the language list and a view into it would then
            // dangle.
            std::string code = languages[row];
            set_vocabulary_language(ui, code);
        }
    } else if (kind == Dropdown_Kind::Vocabulary_Collection && row >= 0 && row < 3) {
        view.collection = static_cast<Vocabulary_Collection>(row);
        view.list_scroll = Scrollbar_State{};
    } else if (kind == Dropdown_Kind::Vocabulary_Sort && row >= 0 && row < 3) {
        view.sort = static_cast<Vocabulary_Sort>(row);
        view.list_scroll = Scrollbar_State{};
    }
    // Closes in every case, also when the row was out of range or the save of the open word
    // refused the language change.
    close_dropdown(ui);
}

void free_library_lists(Library_Lists* lists) {
    Vocabulary_Lists& vocabulary = lists->vocabulary;
    free_cards(&vocabulary.cards);
    vocabulary = Vocabulary_Lists{};
    History_List& history = lists->history;
    free_history_rows(&history.rows);
    free_history_languages(&history.languages);
    // The confirm callback and its data are set aside and put back, so they outlive the reset that
    // returns the rest of the history list to its defaults.
    auto confirm = history.confirm;
    void* confirm_data = history.confirm_data;
    history = History_List{};
    history.confirm = confirm;
    history.confirm_data = confirm_data;
}
