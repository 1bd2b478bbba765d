// Undo histories of the text fields. Consecutive typed characters, Backspaces or Deletes merge into one
// step within 750 ms; a typed whitespace character ends a step. Each history holds at most 200 records and
// 1 MiB; all histories share one budget (8 MiB by default), evicting from the least recently used first.
//
// Accounting: a history's total_bytes is 224 per allocated record slot plus the capacities of its records'
// two buffers; the registry's total is the sum over its histories. Secure histories (the service keys) wipe
// every buffer before it is freed or replaced.
#include "ui/toolkit/toolkit.h"

#include <openssl/crypto.h>

#include "domain/base/utf8.h"

#include <algorithm>

// Stores edits of a text field as replaced byte ranges, with the caret before and after, so that
// they can be undone and redone. Edits enter through record_text_edit, which finds or creates the
// slot's history, extends the last record or appends a new one, and then evicts until the limits
// hold. Records below cursor are applied; those from cursor on are waiting for redo. Code that
// grows or frees a buffer must report the change through add_bytes, or the history and its
// registry drift apart and eviction works from wrong totals.
static constexpr int64_t record_slot_bytes = 224;

static uint64_t history_now(Text_History_Registry* registry) {
    if (registry && registry->now_ms) return registry->now_ms(registry->clock_data);
    return SDL_GetTicks();
}

// Clears the whole capacity, because old bytes can remain beyond size(). OPENSSL_cleanse is used
// since a compiler may drop a plain memset of memory that is about to be freed.
static void wipe(std::vector<char>& buffer) {
    if (buffer.capacity() > 0) OPENSSL_cleanse(buffer.data(), buffer.capacity());
}

// Covers the current size() alone, so it has to run before the string is shortened or assigned.
static void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

static void add_bytes(Text_History* history, int64_t bytes) {
    history->total_bytes += bytes;
    if (history->registry) history->registry->total_bytes += bytes;
}

static void free_record_buffers(Text_History* history, Text_Edit_Record* record) {
    // Read before the buffers are replaced; afterwards their capacities are gone and the total
    // could not be corrected.
    int64_t bytes = static_cast<int64_t>(record->removed.capacity() + record->inserted.capacity());
    if (history->secure) {
        wipe(record->removed);
        wipe(record->inserted);
    }
    // Assigning a fresh vector gives the memory back; clear() would keep the capacity that is
    // about to be subtracted.
    record->removed = std::vector<char>();
    record->inserted = std::vector<char>();
    add_bytes(history, -bytes);
}

// Appends bytes with the growth rule: twice the old capacity or the needed length, at least 8.
static void history_append(Text_History* history, std::vector<char>* buffer, std::string_view bytes, bool reversed) {
    size_t needed = buffer->size() + bytes.size();
    if (needed > buffer->capacity()) {
        // A full buffer of 8 that gets 1 byte grows to 16; an empty one that gets 20 bytes grows
        // to 20.
        size_t capacity = std::max<size_t>({buffer->capacity() * 2, needed, 8});
        std::vector<char> grown;
        grown.reserve(capacity);
        grown.assign(buffer->begin(), buffer->end());
        int64_t growth = static_cast<int64_t>(grown.capacity()) - static_cast<int64_t>(buffer->capacity());
        // The move assignment below frees the old buffer, so this is the last chance to clear it.
        if (history->secure) wipe(*buffer);
        *buffer = std::move(grown);
        add_bytes(history, growth);
    }
    if (reversed) {
        // Backspace removes text from right to left. With every piece stored backwards, removing
        // "c" and then "b" gives "cb", and reading the buffer from its end gives "bc" with
        // multi-byte characters intact.
        for (size_t i = bytes.size(); i-- > 0;) buffer->push_back(bytes[i]);
    } else {
        buffer->insert(buffer->end(), bytes.begin(), bytes.end());
    }
}

void text_history_drop_redo(Text_History* history) {
    while (static_cast<int64_t>(history->records.size()) > history->cursor) {
        free_record_buffers(history, &history->records.back());
        history->records.pop_back();
    }
}

// Empties the history but leaves it linked and usable. This is also where the bytes of the record
// slots are returned; evicting single records returns only their buffers.
void text_history_discard(Text_History* history) {
    for (Text_Edit_Record& record : history->records) free_record_buffers(history, &record);
    history->records = std::vector<Text_Edit_Record>();
    add_bytes(history, -static_cast<int64_t>(history->record_slots) * record_slot_bytes);
    history->record_slots = 0;
    history->cursor = 0;
    history->sealed = true;
    if (history->secure) wipe(history->tracked_text);
    history->tracked_text = std::string();
}

void text_history_evict(Text_History* history) {
    if (history->records.empty()) return;
    // With something to undo, the oldest record goes. At cursor 0 there is only redo left, and the
    // record furthest ahead goes, because the nearer ones must be replayed before it.
    size_t index = history->cursor > 0 ? 0 : history->records.size() - 1;
    free_record_buffers(history, &history->records[index]);
    history->records.erase(history->records.begin() + static_cast<std::ptrdiff_t>(index));
    if (static_cast<int64_t>(index) < history->cursor) history->cursor--;
    if (history->records.empty()) text_history_discard(history);
}

void free_text_history(Text_Input_State* slot) {
    Text_History* history = slot->history;
    if (!history) return;
    // Must come before the unlinking, since it still subtracts from the registry's total through
    // history->registry.
    text_history_discard(history);
    if (Text_History_Registry* registry = history->registry) {
        if (history->prev) history->prev->next = history->next;
        else registry->head = history->next;
        if (history->next) history->next->prev = history->prev;
        registry->total_bytes -= history->total_bytes;
    }
    delete history;
    slot->history = nullptr;
}

void free_credential_text_histories(UI_State* ui, bool keys_only) {
    for (size_t i = 0; i < input_field_rules_table.size(); i++) {
        const Input_Field_Rules& rules = input_field_rules_table[i];
        // The rules table and ui->inputs share one index. With keys_only, credentials that are not
        // secret keep their history.
        if (rules.credential && (rules.secret || !keys_only)) free_text_history(&ui->inputs[i]);
    }
}

void free_sense_text_histories(std::span<const Sense_Row_Fields> rows) {
    for (const Sense_Row_Fields& row : rows) {
        if (row.meaning_slot) free_text_history(row.meaning_slot);
        if (row.part_of_speech_slot) free_text_history(row.part_of_speech_slot);
    }
}

void free_all_text_histories(UI_State* ui) {
    for (Text_Input_State& slot : ui->inputs) free_text_history(&slot);
}

static bool inserted_has_whitespace(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        at += utf8_decode(text, at, &cp);
        switch (cp) {
        case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0: case 0x1680:
        case 0x200e: case 0x200f: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
            return true;
        default:
            if (cp >= 0x2000 && cp <= 0x200b) return true;
        }
    }
    return false;
}

// Decides whether an edit continues the last record: same kind, close enough in time, and a caret
// and anchor that have not moved since.
static bool merges(const Text_Edit_Record& last, int64_t start, int64_t end, std::string_view inserted,
                   const Text_Edit_Caret& before, Text_Edit_Kind kind, uint64_t now) {
    if (last.kind != kind) return false;
    // The first test keeps the unsigned subtraction from wrapping when the clock has gone back.
    if (now < last.time || now - last.time > text_history_merge_ms) return false;
    if (before.caret != last.after.caret || before.anchor != last.after.anchor) return false;
    auto last_inserted_end = last.position + static_cast<int64_t>(last.inserted.size());
    switch (kind) {
    case Text_Edit_Kind::Typed:
        // After "ab" typed at 3, the next character has to go in at 5 and replace nothing.
        return start == end && last.removed.empty() && start == last_inserted_end;
    case Text_Edit_Kind::Backspace:
        // The removed range must end where the last one began; for Delete it must begin there, as
        // the following text moves up.
        return inserted.empty() && end == last.position;
    case Text_Edit_Kind::Delete:
        return inserted.empty() && start == last.position;
    default:
        return false;
    }
}

static void evict_shared_budget(Text_History_Registry* registry) {
    int64_t limit = registry->limit > 0 ? registry->limit : text_history_registry_default_limit;
    while (registry->total_bytes > limit) {
        Text_History* oldest = nullptr;
        for (Text_History* h = registry->head; h; h = h->next) {
            if (h->records.empty()) continue;
            if (!oldest || h->last_use < oldest->last_use) oldest = h;
        }
        // Empty histories have nothing to evict, so without this return the loop might not end.
        if (!oldest) return;
        text_history_evict(oldest);
    }
}

// Takes start and end as byte offsets into old_value, with 0 <= start <= end <= its size. A null
// registry is allowed: the history then has its own limits but no shared budget.
void record_text_edit(Text_History_Registry* registry, Input_Field field, Text_Input_State* slot,
                      std::string_view old_value, std::string_view new_value, int64_t start, int64_t end,
                      std::string_view inserted, const Text_Edit_Caret& before, const Text_Edit_Caret& after,
                      Text_Edit_Kind kind) {
    uint64_t now = history_now(registry);
    Text_History* history = slot->history;
    if (!history) {
        history = new Text_History();
        history->secure = input_field_rules(nullptr, field).secret;
        history->registry = registry;
        if (registry) {
            history->next = registry->head;
            if (registry->head) registry->head->prev = history;
            registry->head = history;
        }
        history->tracked_text.assign(old_value);
        slot->history = history;
    } else if (history->tracked_text != old_value) {
        text_history_discard(history);  // the field was changed behind the history's back
    }

    bool merge = false;
    // Tested before redo is dropped: if records lie beyond cursor, the user has undone something
    // and the edit must start a new step.
    if (!history->sealed && history->cursor > 0 && history->cursor == static_cast<int64_t>(history->records.size()) &&
        kind != Text_Edit_Kind::Other && kind != Text_Edit_Kind::Clear) {
        merge = merges(history->records.back(), start, end, inserted, before, kind, now);
    }
    text_history_drop_redo(history);
    if (!merge) {
        if (history->records.size() == history->record_slots) {
            size_t slots = std::max<size_t>(8, history->record_slots * 2);
            history->records.reserve(slots);
            add_bytes(history, static_cast<int64_t>(slots - history->record_slots) * record_slot_bytes);
            history->record_slots = slots;
        }
        Text_Edit_Record record{};
        record.position = start;
        record.reversed = kind == Text_Edit_Kind::Backspace;
        record.before = before;
        record.kind = kind;
        history->records.push_back(std::move(record));
    }
    Text_Edit_Record& last = history->records.back();
    history_append(history, &last.removed, old_value.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)),
                   last.reversed);
    // A merged Backspace moves the start to the left; before keeps its value from the first edit
    // of the step.
    if (last.reversed) last.position = start;
    history_append(history, &last.inserted, inserted, false);
    last.after = after;
    // Renewed on each merge, so the time limit applies to the pause between two edits, not to the
    // whole step.
    last.time = now;

    history->cursor = static_cast<int64_t>(history->records.size());
    // The whitespace still joins the current step; the edit after it opens a new one.
    history->sealed = kind == Text_Edit_Kind::Other || kind == Text_Edit_Kind::Clear || inserted_has_whitespace(inserted);
    if (history->secure) wipe(history->tracked_text);
    history->tracked_text.assign(new_value);
    // The history just edited gets the highest number and is therefore the last choice for shared
    // eviction.
    if (registry) history->last_use = ++registry->serial;

    // A single edit above the byte limit evicts its own record too, leaving nothing to undo.
    while (static_cast<int64_t>(history->records.size()) > text_history_max_records ||
           history->total_bytes >= text_history_max_bytes + 1) {
        text_history_evict(history);
        if (history->records.empty()) break;
    }
    if (registry) evict_shared_budget(registry);
}
