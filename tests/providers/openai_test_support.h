// Builders of OpenAI replies for the tests: plain Responses replies and server-sent event streams.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "domain/base/utf8.h"

using json = nlohmann::json;

// A completed Responses reply whose one message holds `text` (phase "final_answer" unless empty).
inline std::string openai_reply(const std::string& text, const std::string& id = "resp_1",
                                const std::string& phase = "final_answer", const std::string& status = "completed") {
    json message = {{"id", "msg_1"}, {"type", "message"}, {"content", json::array({{{"type", "output_text"}, {"text", text}}})}};
    if (!phase.empty()) message["phase"] = phase;
    json reply = {{"status", status}, {"output", json::array({{{"id", "rs_1"}, {"type", "reasoning"}}, message})}};
    if (!id.empty()) reply["id"] = id;
    return reply.dump();
}

// The model's reply object, members in the schema's order (id, text, source_language) as the model writes them.
inline std::string translation_output(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "{\"translations\":[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(i) + ",\"text\":" + json(items[i].first).dump() +
               ",\"source_language\":" + json(items[i].second).dump() + "}";
    }
    return out + "]}";
}

inline std::string sse(const json& event) { return "data: " + event.dump() + "\n\n"; }

// Cuts `text` into pieces of about `size` bytes at code-point boundaries (deltas are JSON strings).
inline std::vector<std::string> split_deltas(const std::string& text, size_t size) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && end - at < size) end = utf8_next(text, end);
        pieces.push_back(text.substr(at, end - at));
        at = end;
    }
    return pieces;
}

// A whole stream: created, a reasoning item, the final-answer message, its deltas, completion and [DONE].
inline std::string stream_body(const std::string& final_text, size_t delta_size = 7,
                               const std::string& completed_text_override = "") {
    std::string body;
    body += sse({{"type", "response.created"}, {"response", {{"id", "resp_9"}, {"status", "in_progress"}, {"output", json::array()}}}});
    body += sse({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", {{"id", "rs_1"}, {"type", "reasoning"}}}});
    body += sse({{"type", "response.output_item.added"}, {"output_index", 1},
                 {"item", {{"id", "msg_1"}, {"type", "message"}, {"phase", "final_answer"}}}});
    for (const std::string& delta : split_deltas(final_text, delta_size)) {
        body += sse({{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 1},
                     {"content_index", 0}, {"delta", delta}});
    }
    std::string completed_text = completed_text_override.empty() ? final_text : completed_text_override;
    body += sse({{"type", "response.completed"},
                 {"response",
                  {{"id", "resp_9"},
                   {"status", "completed"},
                   {"output", json::array({{{"id", "rs_1"}, {"type", "reasoning"}},
                                           {{"id", "msg_1"}, {"type", "message"}, {"phase", "final_answer"},
                                            {"content", json::array({{{"type", "output_text"}, {"text", completed_text}}})}}})}}}});
    body += "data: [DONE]\n\n";
    return body;
}
