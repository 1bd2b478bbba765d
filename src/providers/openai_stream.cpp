// Streamed translation: splits the response body into server-sent events, follows the one final-answer
// message, accumulates its text and reports previews (the decoded beginning of the first translation in
// whole-text mode, each finished segment otherwise).
//
// Invariants: the result never depends on how the body was cut into chunks (lines are buffered across calls
// and all state advances byte by byte); flags only go from clear to set; once `failed` is set every later
// byte is ignored; lines, event data and the output text are each capped at 4 MiB.
#include "domain/base/thread.h"
#include "providers/openai_internal.h"

// Bytes enter through translation_stream_receive, which cuts them into lines; process_stream_line
// gathers `data:` lines and hands the event to process_translation_event at the blank line. That
// picks the message to follow, passes its deltas to translation_text_delta and checks the closing
// event against the text gathered so far. When a callback is set, previews are read from the
// growing output text right after a delta, by one of two readers chosen by the preview mode. All
// progress lives in the Translation_Stream, so the calls for one stream must come in body order
// and never overlap.
static constexpr size_t stream_cap = 4194304;

// ---------------------------------------------------------------------------------------------------------
// JSON tokens (for is_single_json_object and the whole-text preview prefix)
// ---------------------------------------------------------------------------------------------------------

enum class Json_Token_Kind { End, Error, Punctuation, String, Number, Literal };

struct Json_Token {
    Json_Token_Kind kind = Json_Token_Kind::End;
    size_t start = 0;
    size_t end = 0;
};

static bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits off one token by its outer shape only: string escapes and number syntax are not checked,
// since parse_json judges the content later. Text that runs out gives End, an unterminated string
// gives Error, and `position` moves past whatever was consumed.
static Json_Token next_json_token(std::string_view text, size_t* position) {
    size_t at = *position;
    while (at < text.size() && json_blank(text[at])) at++;
    Json_Token token;
    token.start = at;
    if (at >= text.size()) {
        *position = at;
        token.end = at;
        return token;
    }
    char c = text[at];
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') {
        token.kind = Json_Token_Kind::Punctuation;
        at++;
    } else if (c == '"') {
        at++;
        token.kind = Json_Token_Kind::Error;
        while (at < text.size()) {
            unsigned char byte = (unsigned char)text[at];
            if (byte == '"') {
                token.kind = Json_Token_Kind::String;
                at++;
                break;
            }
            // A raw control byte is not allowed inside a JSON string, so the token keeps the kind
            // Error set above.
            if (byte < 0x20) break;
            // Stepping over the byte after a backslash keeps an escaped quote from ending the
            // string. A backslash as the last byte moves `at` one past the end, which the Error
            // branch below sets back to the text size.
            at += byte == '\\' ? 2 : 1;
        }
        if (token.kind == Json_Token_Kind::Error) at = text.size();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        token.kind = Json_Token_Kind::Number;
        while (at < text.size()) {
            char d = text[at];
            if (!((d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E')) break;
            at++;
        }
    } else if (c >= 'a' && c <= 'z') {
        size_t begin = at;
        while (at < text.size() && text[at] >= 'a' && text[at] <= 'z') at++;
        std::string_view word = text.substr(begin, at - begin);
        token.kind = (word == "true" || word == "false" || word == "null") ? Json_Token_Kind::Literal
                                                                            : Json_Token_Kind::Error;
    } else {
        token.kind = Json_Token_Kind::Error;
        at++;
    }
    token.end = at;
    *position = at;
    return token;
}

static size_t skip_byte_order_mark(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// Only braces are counted; brackets and the order of tokens are left to parse_json. Braces inside
// strings do not disturb the count because a string is one token. `{"a":{}} ` passes, while `{}
// {}` fails on the token after depth returned to 0.
bool is_single_json_object(std::string_view text) {
    size_t position = skip_byte_order_mark(text);
    Json_Token token = next_json_token(text, &position);
    if (token.kind != Json_Token_Kind::Punctuation || text[token.start] != '{') return false;
    int64_t depth = 1;
    while (depth > 0) {
        token = next_json_token(text, &position);
        if (token.kind == Json_Token_Kind::End || token.kind == Json_Token_Kind::Error) return false;
        if (token.kind == Json_Token_Kind::Punctuation) {
            if (text[token.start] == '{') depth++;
            if (text[token.start] == '}') depth--;
        }
    }
    return next_json_token(text, &position).kind == Json_Token_Kind::End;
}

// ---------------------------------------------------------------------------------------------------------
// Previews
// ---------------------------------------------------------------------------------------------------------

// Offset just after the opening quote of the first translation's text, or npos when the text does not (yet)
// begin with the reply object, the translations array and an item with id 0.
static size_t whole_translation_prefix(std::string_view text) {
    static const std::string_view expected[] = {"{", "\"translations\"", ":", "[", "{", "\"id\"", ":",
                                                "0", ",", "\"text\"", ":"};
    size_t position = skip_byte_order_mark(text);
    for (std::string_view want : expected) {
        Json_Token token = next_json_token(text, &position);
        if (token.kind == Json_Token_Kind::End || token.kind == Json_Token_Kind::Error) return std::string_view::npos;
        // A token that runs to the end of the text may still grow (a number, say): not yet known.
        if (token.end == text.size()) return std::string_view::npos;
        // The raw spelling is compared, so the members must come in exactly this order and without
        // escapes; an id of 1 in the first item gives no preview.
        if (text.substr(token.start, token.end - token.start) != want) return std::string_view::npos;
    }
    while (position < text.size() && json_blank(text[position])) position++;
    // A quote that is the last byte so far also counts as not yet known, so the returned offset is
    // always inside the text.
    if (position >= text.size() || text[position] != '"' || position + 1 >= text.size()) return std::string_view::npos;
    return position + 1;
}

static bool is_high_surrogate_escape(std::string_view text, size_t backslash) {
    char first = text[backslash + 2];
    char second = text[backslash + 3];
    return (first == 'd' || first == 'D') &&
           (second == '8' || second == '9' || second == 'a' || second == 'A' || second == 'b' || second == 'B');
}

static void whole_text_preview(Translation_Stream* stream) {
    int64_t now = monotonic_ns();
    // At most one preview per 100 ms: after one at 1,000,000,000 ns the next can come at
    // 1,100,000,000 ns. A skipped preview is not made up for later; the next delta after the pause
    // shows the longer text.
    if (stream->last_preview != 0 && now - stream->last_preview < 100000000) return;
    std::string_view text = stream->output_text;
    size_t start = whole_translation_prefix(text);
    if (start == std::string_view::npos) return;
    size_t at = start;
    while (at < text.size()) {
        char c = text[at];
        if (c == '"') break;
        if (c != '\\') {
            at++;
            continue;
        }
        // An escape counts only when complete; otherwise the preview stops before its backslash.
        size_t need = 2;
        if (at + 1 < text.size() && text[at + 1] == 'u') {
            need = 6;
            if (at + 6 <= text.size() && is_high_surrogate_escape(text, at)) need = 12;
        }
        if (at + need > text.size()) break;
        at += need;
    }
    // The closing quote may not have arrived yet; adding both quotes makes the piece a complete
    // JSON string, so the parser does the unescaping.
    std::string quoted = "\"";
    quoted.append(text.substr(start, at - start));
    quoted += '"';
    json decoded = parse_json(quoted);
    // Text that does not decode, for example after an unknown escape, only costs this preview; the
    // stream is not marked failed.
    if (!decoded.is_string()) return;
    const std::string& partial = decoded.get_ref<const std::string&>();
    if (partial.empty()) return;
    // Set only when a preview is really reported, so attempts that found nothing to show do not
    // start the 100 ms pause.
    stream->last_preview = now;
    stream->preview.proc(stream->preview.ctx, 0, partial, std::string_view());
}

// Parses one finished item object of the per-segment scanner and reports it.
static void segment_preview(Translation_Stream* stream, size_t end) {
    // `end` is the offset of the closing brace, hence the + 1: an object from 17 to 57 is 41 bytes
    // long.
    std::string_view object = std::string_view(stream->output_text).substr(size_t(stream->object_start),
                                                                           end + 1 - size_t(stream->object_start));
    json parsed = parse_json(object);
    int64_t id = -1;
    bool has_id = false;
    std::string text, source_language;
    if (!parsed.is_object() || !read_integer_member(parsed, "id", &id, &has_id) ||
        !read_string_member(parsed, "text", &text) || !read_string_member(parsed, "source_language", &source_language)) {
        stream->failed = true;
        return;
    }
    // A missing id was read as 0, which would pass for the first segment; -1 never equals
    // `next_segment`.
    if (!has_id) id = -1;
    // Ids must arrive as 0, 1, 2 and so on. A repeated, skipped or surplus id, or a blank text or
    // language, fails the whole stream instead of showing a preview at the wrong segment.
    if (id != stream->next_segment || id >= stream->segment_count || is_blank(text) || is_blank(source_language)) {
        stream->failed = true;
        return;
    }
    stream->preview.proc(stream->preview.ctx, id, text, source_language);
    stream->next_segment++;
}

// Looks only at the bytes from `from` on; depth, string and escape state carry over from the
// previous delta, so an item may be spread over many deltas. Brackets are not counted: the reply
// object is depth 1 and an item in its array is depth 2.
static void per_segment_scan(Translation_Stream* stream, size_t from) {
    const std::string& text = stream->output_text;
    for (size_t at = from; at < text.size() && !stream->failed; at++) {
        char c = text[at];
        if (stream->in_string) {
            if (stream->escape) {
                stream->escape = false;
            } else if (c == '\\') {
                stream->escape = true;
            } else if (c == '"') {
                stream->in_string = false;
            }
            continue;
        }
        if (c == '"') {
            stream->in_string = true;
        } else if (c == '{') {
            // In `{"translations":[{"id":0` the second brace is at offset 17 and opens at depth 1,
            // so 17 becomes the item's start. Objects nested inside an item open at depth 2 or
            // more and leave the start alone.
            if (stream->depth == 1) stream->object_start = int64_t(at);
            stream->depth++;
        } else if (c == '}') {
            // Tested before the decrement: depth 2 here means that this brace closes an item, not
            // a nested object or the reply itself.
            if (stream->depth == 2) segment_preview(stream, at);
            stream->depth--;
        }
    }
}

void translation_text_delta(Translation_Stream* stream, std::string_view delta) {
    if (stream->output_text.size() + delta.size() > stream_cap) {
        stream->failed = true;
        return;
    }
    // The old size is where the new bytes begin; starting the scanner anywhere else would count
    // braces twice or miss some.
    size_t from = stream->output_text.size();
    stream->output_text.append(delta);
    // Without a callback the text is still collected, because the completion check compares it
    // with the final reply.
    if (!stream->preview.proc) return;
    if (stream->preview.mode == Text_Segmentation::Whole_Text) {
        whole_text_preview(stream);
    } else {
        per_segment_scan(stream, from);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------------------

struct Stream_Event {
    std::string type;
    std::string delta;
    std::string item_id;
    // Tells a missing index from a real 0, which is a valid position.
    bool has_output_index = false;
    int64_t output_index = 0;
    bool has_content_index = false;
    int64_t content_index = 0;
    // The `id` inside the event's `item` object, sent when an item is added; `item_id` above is
    // the top-level member by which a delta names its item.
    std::string item_identifier;
    std::string item_type;
    std::string item_phase;
    std::string response_id;
    std::string response_status;
    std::vector<OpenAI_Response_Output> response_output;
};

// Absent members stay empty or zero and unknown ones are ignored, so one record serves every event
// type. A known member of the wrong type fails the event, even where its type makes no use of that
// member.
static bool read_stream_event(const json& value, Stream_Event* event) {
    if (!value.is_object()) return false;
    if (!read_string_member(value, "type", &event->type) || !read_string_member(value, "delta", &event->delta) ||
        !read_string_member(value, "item_id", &event->item_id) ||
        !read_integer_member(value, "output_index", &event->output_index, &event->has_output_index) ||
        !read_integer_member(value, "content_index", &event->content_index, &event->has_content_index)) {
        return false;
    }
    auto item = value.find("item");
    if (item != value.end() && !item->is_null()) {
        if (!item->is_object() || !read_string_member(*item, "id", &event->item_identifier) ||
            !read_string_member(*item, "type", &event->item_type) ||
            !read_string_member(*item, "phase", &event->item_phase)) {
            return false;
        }
    }
    auto response = value.find("response");
    if (response != value.end() && !response->is_null()) {
        if (!response->is_object() || !read_string_member(*response, "id", &event->response_id) ||
            !read_string_member(*response, "status", &event->response_status)) {
            return false;
        }
        auto output = response->find("output");
        if (output != response->end() && !read_openai_output_list(*output, &event->response_output)) return false;
    }
    return true;
}

// Compares the finished reply with what was streamed. The followed item must stand at its
// announced index with the same id and a single text part, and no other entry may be a final
// answer; entries of other phases are allowed.
static bool completion_is_valid(const Translation_Stream* stream, const Stream_Event& event) {
    if (event.response_status != "completed" || stream->item_id.empty()) return false;
    // An item that was added without an index has -1 here and can never complete.
    if (stream->output_index < 0 || stream->output_index >= int64_t(event.response_output.size())) return false;
    for (size_t i = 0; i < event.response_output.size(); i++) {
        const OpenAI_Response_Output& entry = event.response_output[i];
        if (int64_t(i) == stream->output_index) {
            if (entry.type != "message" || entry.phase != "final_answer" || entry.id != stream->item_id) return false;
            if (entry.content.size() != 1 || entry.content[0].type != "output_text") return false;
            // Byte-for-byte equality means that a lost, repeated or reordered delta cannot pass as
            // a finished translation.
            if (entry.content[0].text != stream->output_text) return false;
        } else if (entry.phase == "final_answer") {
            return false;
        }
    }
    return true;
}

static void process_translation_event(Translation_Stream* stream) {
    if (stream->completed) {
        stream->failed = true;  // nothing may follow the completion
        return;
    }
    Stream_Event event;
    // The shape check comes first, so text after the object or an unclosed object fails before
    // anything is parsed.
    if (!is_single_json_object(stream->data) || !read_stream_event(parse_json(stream->data), &event) ||
        event.type.empty()) {
        stream->failed = true;
        return;
    }
    if (event.type == "response.output_item.added") {
        if (event.item_type != "message" || event.item_phase != "final_answer") return;
        // Only one final answer may be followed; a second one, or one without an id that deltas
        // could name, fails the stream.
        if (!stream->item_id.empty() || event.item_identifier.empty()) {
            stream->failed = true;
            return;
        }
        stream->item_id = event.item_identifier;
        stream->output_index = event.has_output_index ? event.output_index : -1;
    } else if (event.type == "response.output_text.delta") {
        int64_t output_index = event.has_output_index ? event.output_index : -1;
        // Deltas of other items are skipped without failing. The test for an empty id matters:
        // before any item is followed, a delta without `item_id` would otherwise match, as both
        // ids are empty and both indexes -1.
        if (!stream->item_id.empty() && event.item_id == stream->item_id && output_index == stream->output_index &&
            event.has_content_index && event.content_index == 0) {
            translation_text_delta(stream, event.delta);
        }
    } else if (event.type == "response.completed") {
        if (!completion_is_valid(stream, event)) {
            stream->failed = true;
            return;
        }
        stream->response_id = event.response_id;
        stream->completed = true;
    } else if (event.type == "error" || event.type == "response.failed" || event.type == "response.incomplete") {
        stream->failed = true;
    }
}

static void process_stream_line(Translation_Stream* stream) {
    std::string_view line = stream->line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
        // The end marker "[DONE]" is not JSON and may follow the completion, so it must not reach
        // the event handler, which would fail on it. Blank lines with no data before them are
        // ignored.
        if (!stream->data.empty() && stream->data != "[DONE]") process_translation_event(stream);
        stream->data.clear();
        return;
    }
    // Other fields and comment lines are dropped; the event type is taken from the JSON, not from
    // an `event:` line.
    if (line.substr(0, 5) == "data:") {
        std::string_view value = line.substr(5);
        // Just one space belongs to the separator; further spaces are data.
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (stream->data.size() + value.size() + 1 > stream_cap) {
            stream->failed = true;
            return;
        }
        // Several data lines of one event are joined with a line feed, for which the size test
        // above reserves one byte.
        if (!stream->data.empty()) stream->data += '\n';
        stream->data.append(value);
    }
}

void translation_stream_receive(Translation_Stream* stream, std::string_view bytes) {
    if (!stream) return;
    // Set even for an empty chunk or a stream that has already failed.
    stream->observed = true;
    while (!bytes.empty() && !stream->failed) {
        size_t newline = bytes.find('\n');
        std::string_view chunk = newline == std::string_view::npos ? bytes : bytes.substr(0, newline);
        if (stream->line.size() + chunk.size() > stream_cap) {
            stream->failed = true;
            return;
        }
        stream->line.append(chunk);
        // No line end yet: the piece stays in `line` and the next call continues it. `data: {"ty`
        // followed by `pe":"error"}` and a line feed is handled as one line.
        if (newline == std::string_view::npos) return;
        bytes.remove_prefix(newline + 1);
        process_stream_line(stream);
        // Cleared only after processing, because process_stream_line works on a view into this
        // buffer.
        stream->line.clear();
    }
}

// Puts every field back to its default, the preview callback included. The record itself is not
// freed and can take a new stream.
void destroy_translation_stream(Translation_Stream* stream) {
    if (!stream) return;
    *stream = Translation_Stream{};
}
