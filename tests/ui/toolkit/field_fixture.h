// A field being edited without a window: its value bound and active, the undo clock under the test's control,
// and the status messages collected.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/base/utf8.h"
#include "ui/toolkit/toolkit.h"

// Sets up text editing on a bare UI_State: the constructor points the undo clock, status service
// and active field at the fixture's own members, and typing, undo and redo then act on that field.
struct Status_Log { std::vector<std::string> messages; };

struct Field_Fixture {
    // Holds the addresses of now, status and value, so a copied fixture would still use the
    // original's.
    UI_State ui{};
    std::string value;
    uint64_t now = 10000;
    Status_Log status;

    explicit Field_Fixture(Input_Field field, std::string initial = "") : value(std::move(initial)) {
        ui.text_histories.now_ms = [](void* data) { return *static_cast<uint64_t*>(data); };
        ui.text_histories.clock_data = &now;
        ui.services.data = &status;
        ui.services.set_status = [](void* data, bool, std::string_view message) {
            static_cast<Status_Log*>(data)->messages.emplace_back(message);
        };
        bind_input_value(&ui, field, &value);
        ui.active_field = field;
        // Comes after active_field is set, because slot() looks up the active field; the caret
        // counts bytes.
        slot()->caret = slot()->anchor = static_cast<int64_t>(value.size());
    }
    ~Field_Fixture() { free_all_text_histories(&ui); }
    Text_Input_State* slot() { return active_input_slot(&ui); }
    // Inserts one UTF-8 character at a time, moving the clock first: from 10000, "ab" goes in at
    // 10100 and 10200.
    void type(std::string_view text, uint64_t gap = 100) {
        for (size_t at = 0; at < text.size();) {
            size_t next = utf8_next(text, at);
            now += gap;
            insert_active_input_text(&ui, text.substr(at, next - at), Text_Edit_Kind::Typed);
            at = next;
        }
    }
    bool undo() { return text_history_replay_value(&ui, false); }
    bool redo() { return text_history_replay_value(&ui, true); }
};
