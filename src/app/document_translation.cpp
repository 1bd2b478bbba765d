// Document translation with the translation cache (see document_translation.h for the rules).
#include "app/document_translation.h"

#include <algorithm>
#include <unordered_map>

#include "domain/base/thread.h"
#include "domain/base/utf8.h"

// ---------------------------------------------------------------------------------------------------------
// Inputs and the whole-text reflow
// ---------------------------------------------------------------------------------------------------------

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Length of the line break at `offset` ("\r\n", "\n" or a lone "\r"), 0 when there is none.
static size_t line_break_length(std::string_view text, size_t offset) {
    // An offset at or past the end answers 0, so callers need no bounds check of their own.
    if (offset >= text.size()) return 0;
    if (text[offset] == '\n') return 1;
    // "\r\n" counts as one break of two bytes. Taken as two breaks, every line end of a text with
    // Windows line ends would look like a blank line to reflow_whole_text.
    if (text[offset] == '\r') return offset + 1 < text.size() && text[offset + 1] == '\n' ? 2 : 1;
    return 0;
}

// Works byte by byte. This is safe for UTF-8 because breaks and blanks are ASCII and no byte of a
// multi-byte character equals one. For example "a\nb" gives "a b", and "a\n \n  b" gives "a\n\n
// b".
std::string reflow_whole_text(std::string_view text) {
    std::string out;
    // The output never outgrows the input: a single break becomes at most one space, and two or
    // more breaks take up at least the two bytes of "\n\n".
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t break_length = line_break_length(text, i);
        if (break_length == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // Look past this break over blanks and further breaks.
        size_t breaks = 1;
        // Two positions are kept because the blanks after the last break are treated differently:
        // a paragraph break resumes at `after_last_break` and copies them, a single break resumes
        // at `next` and drops them.
        size_t after_last_break = i + break_length;
        size_t next = after_last_break;
        while (next < text.size()) {
            if (is_blank(text[next])) {
                ++next;
            } else if (size_t more = line_break_length(text, next)) {
                ++breaks;
                next += more;
                after_last_break = next;
            } else {
                break;
            }
        }
        if (breaks >= 2) {
            // A blank line: a paragraph break; the blanks that open the next paragraph stay.
            out += "\n\n";
            i = after_last_break;
            continue;
        }
        if (next == text.size()) break;  // a single trailing break (and blanks) ends the text
        // A line that already ends in a blank gets no second one: "a \nb" gives "a b". The test
        // for 0 comes first because a break that opens the text has no byte before it.
        if (i == 0 || !is_blank(text[i - 1])) out.push_back(' ');
        i = next;
    }
    return out;
}

Translation_Input whole_text_translation_input(const Translation_Unit& unit, const Scan_Settings& settings,
                                               Text_Segmentation segmentation, std::string_view provider_identity) {
    Translation_Input input;
    input.text = segmentation == Text_Segmentation::Whole_Text ? reflow_whole_text(unit.source_text)
                                                               : unit.source_text;
    // "auto" is also the value translate_document compares against when it decides whether a
    // language found earlier may replace the requested one.
    input.source_language = settings.language_mode == Language_Mode::Manual
                                ? settings.manual_source_language
                                : std::string("auto");
    input.target_language = settings.target_language;
    input.segmentation = segmentation;
    input.cache_identity = std::string(provider_identity);
    return input;
}

// ---------------------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------------------

void apply_translation(Document& document, Translation_Unit& unit, const Translation_Result& result,
                       bool* document_language_set) {
    // The unit takes both values even when the language is empty. Only the Document's language is
    // guarded below, so a result without a language leaves the flag open for a later one.
    unit.translation = result.text;
    unit.detected_language = result.source_language;
    if (unit.detected_language.empty() || *document_language_set) return;
    document.detected_language = result.source_language;
    document.detection_confidence = result.score;
    document.detected = result.detected;
    *document_language_set = true;
}

std::string join_translations(std::span<const Translation_Unit> units) {
    // One separator fits between each pair of units. The empty case is handled apart because
    // size() is unsigned and 0 - 1 would wrap to a huge reservation.
    size_t size = units.empty() ? 0 : units.size() - 1;
    for (const Translation_Unit& unit : units) size += unit.translation.size();
    std::string joined;
    joined.reserve(size);
    for (size_t i = 0; i < units.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += units[i].translation;
    }
    return joined;
}

// An absent namespace differs from a present but empty one, which a successful translation leaves
// when the provider has no identity.
void clear_translation_cache_namespace(Document& document) { document.translation_cache_namespace.reset(); }

void free_translation_result(Translation_Result* result) {
    if (result != nullptr) *result = Translation_Result{};
}

void free_translation_results(std::vector<Translation_Result>* results) {
    if (results == nullptr) return;
    // clear() alone would keep the vector's capacity; shrink_to_fit asks for that memory back as
    // well.
    results->clear();
    results->shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------------------
// Streamed previews
// ---------------------------------------------------------------------------------------------------------

void update_batch_preview(void* context, int64_t index, std::string_view text, std::string_view language) {
    auto* preview = static_cast<Batch_Preview_Context*>(context);
    if (preview == nullptr || index < 0 || index >= preview->batch_count) return;
    // Two steps lead from item to group, because a request holds only the cache misses. With
    // misses 0, 2 and 5 in one request, item 1 is group 2.
    const Translation_Group& group = preview->groups[size_t(preview->batch_groups[size_t(index)])];
    Document& document = *preview->document;
    if (document.segmentation == Text_Segmentation::Whole_Text) {
        for (int64_t unit_index : group.unit_indices) {
            Translation_Unit& unit = document.units[size_t(unit_index)];
            // The text replaces the earlier preview and is not appended, so each call must bring
            // the whole partial translation so far. After a successful request apply_translation
            // overwrites it with the final result.
            unit.translation.assign(text);
            if (!language.empty() && language != unit.detected_language) unit.detected_language.assign(language);
        }
        if (preview->publish_document != nullptr) preview->publish_document(preview->sink_ctx, document);
        return;
    }
    if (preview->queue_rows != nullptr) preview->queue_rows(preview->sink_ctx, group.unit_indices, text, language);
}

// ---------------------------------------------------------------------------------------------------------
// translate_document
// ---------------------------------------------------------------------------------------------------------

namespace {

// Times one call and adds its figures to the caller's record on every return.
struct Call_Clock {
    Translation_Timing* timing;
    // The default initialiser reads the clock when the object is built, so Call_Clock{timing} is
    // enough to start the timing.
    int64_t started_ns = monotonic_ns();
    int64_t provider_ns = 0;

    ~Call_Clock() {
        if (timing == nullptr) return;
        int64_t elapsed = monotonic_ns() - started_ns;
        timing->provider_ms += double(provider_ns) / 1e6;
        // The part outside the provider is what remains of the wall time: a call of 5 ms with 3 ms
        // in the provider adds 3 and 2. The lower bound of 0 keeps the counter from going down.
        timing->other_ms += double(std::max<int64_t>(0, elapsed - provider_ns)) / 1e6;
    }
};

bool cancelled(const std::atomic<int32_t>* cancel) { return cancel != nullptr && cancel->load() != 0; }

Provider_Error translation_cancelled() {
    return provider_error(Provider_Error_Kind::Cancelled, "Translation cancelled");
}

// Used when the flag is found set just before a group or batch is sent; the other checks return
// translation_cancelled. Both have the kind Cancelled, so only the message differs.
Provider_Error scan_cancelled() { return provider_error(Provider_Error_Kind::Cancelled, "Scan cancelled"); }

// The batches of a provider without streaming: at most 1,000 texts and 50,000 code points each, the first
// text of a batch always taken. Returns false when one text alone is over the limit.
bool next_batch_end(std::span<const int64_t> code_points, size_t start, size_t* end) {
    // With sizes 30,000, 15,000 and 10,000 the first batch ends after two texts, since the third
    // would make 55,000; the next call starts at the third. On success `end` is past `start`
    // whenever texts remain, which the caller's loop needs to finish.
    int64_t total = 0;
    size_t i = start;
    while (i < code_points.size() && int64_t(i - start) < translation_batch_max_texts) {
        if (code_points[i] > translation_batch_max_code_points) {
            // An oversized text further on only closes the current batch. The next call then
            // starts at that text and returns false, so the texts before it have been sent and
            // applied by then.
            if (i == start) return false;
            break;
        }
        if (i > start && total + code_points[i] > translation_batch_max_code_points) break;
        total += code_points[i];
        ++i;
    }
    *end = i;
    return true;
}

}  // namespace

Provider_Error translate_document(Repository* repository, const Translation_Provider& provider,
                                  Document& document, const Scan_Settings& settings,
                                  const std::atomic<int32_t>* cancel, Translation_Timing* timing,
                                  const Translation_Preview_Sink& sink) {
    // Declared before the first return, so early exits are timed too.
    Call_Clock clock{timing};
    // An empty Document succeeds at once and keeps its language and cache namespace as they were.
    if (document.units.empty()) return {};
    if (cancelled(cancel)) return translation_cancelled();
    if (int64_t(utf8_count_code_points(document.text)) > translation_max_code_points) {
        return provider_error(Provider_Error_Kind::Configuration, "Text input cannot exceed 8,000 characters");
    }

    // The selected table is resolved once and kept as a copy, so the cache identity and every
    // request of this call come from the same table.
    Translation_Provider table =
        provider.selected_provider != nullptr ? provider.selected_provider(provider.data) : provider;
    if (table.translate == nullptr && table.translate_batch == nullptr && table.translate_batch_streaming == nullptr) {
        return provider_error(Provider_Error_Kind::Configuration, "Translation is not configured");
    }
    // One text at a time is the last choice. A table with either batch slot takes the batch path,
    // where streaming goes before plain batches.
    bool per_segment = table.translate_batch == nullptr && table.translate_batch_streaming == nullptr;

    if (settings.language_mode == Language_Mode::Manual) {
        if (settings.manual_source_language.empty()) {
            return provider_error(Provider_Error_Kind::Configuration, "Manual source language is not configured");
        }
        // The Document is first changed here; the returns above leave it untouched. A manual
        // language also makes `document_language_set` start as true, so no result can replace it.
        document.detected_language = settings.manual_source_language;
        document.detection_confidence = 1.0f;
        document.detected = false;
    } else {
        // The language of an earlier translation is cleared, otherwise it would count as already
        // set and the new results could not supply one.
        document.detected_language.clear();
        document.detection_confidence = 0;
        document.detected = false;
    }
    // One time serves both the cache read and the cache write of this call.
    int64_t now = unix_time_ms();
    std::string identity = table.cache_identity != nullptr ? table.cache_identity(table.data) : std::string();

    // Inputs and groups: one input per distinct text, in order of first appearance. The map's keys view
    // the inputs' texts, so the input list never reallocates.
    Text_Segmentation segmentation = settings.text_segmentation;
    std::vector<Translation_Input> inputs;
    // The reservation is needed for correctness, not only speed: a short string may keep its bytes
    // inside the string object, so moving the inputs would leave the views in `groups` and
    // `group_of_text` dangling.
    inputs.reserve(document.units.size());
    std::vector<Translation_Group> groups;
    std::unordered_map<std::string_view, size_t> group_of_text;
    group_of_text.reserve(document.units.size());
    for (size_t u = 0; u < document.units.size(); ++u) {
        Translation_Input input = whole_text_translation_input(document.units[u], settings, segmentation, identity);
        // The text alone is enough as the key, because language, target, segmentation and identity
        // are the same for every unit of one call.
        auto found = group_of_text.find(input.text);
        if (found == group_of_text.end()) {
            inputs.push_back(std::move(input));
            groups.push_back(Translation_Group{inputs.back().text, {}});
            // The key must view the stored input, since the local `input` was moved from and ends
            // with this pass.
            found = group_of_text.emplace(inputs.back().text, groups.size() - 1).first;
        }
        // Units "Yes", "No", "Yes" give two groups, {0, 2} and {1}. `inputs` and `groups` grow
        // together, so one group index serves both, and `cached` is read with it too.
        groups[found->second].unit_indices.push_back(int64_t(u));
    }

    std::vector<Translation_Cache_Result> cached;
    if (repository != nullptr) {
        std::string error = get_cached_translations(repository, inputs, now, &cached);
        if (!error.empty()) {
            return provider_error(Provider_Error_Kind::Internal, "Could not read the translation cache: " + error);
        }
    }

    bool document_language_set = !document.detected_language.empty();
    std::vector<int64_t> misses;  // group indices
    for (size_t g = 0; g < groups.size(); ++g) {
        // The size test also covers a null repository: `cached` is then empty and every group
        // becomes a miss.
        if (g < cached.size() && cached[g].found) {
            Translation_Result hit;
            hit.text = std::move(cached[g].translated_text);
            hit.source_language = std::move(cached[g].source_language);
            hit.score = 1.0f;
            for (int64_t u : groups[g].unit_indices) {
                apply_translation(document, document.units[size_t(u)], hit, &document_language_set);
            }
        } else {
            misses.push_back(int64_t(g));
        }
    }
    free_translation_cache_results(&cached);

    std::vector<Translation_Cache_Entry> entries;
    auto remember_group = [&](int64_t g) {
        // Reads the translation back from the group's first unit, so apply_to_group must have run
        // for this group before.
        const Translation_Unit& first = document.units[size_t(groups[size_t(g)].unit_indices.front())];
        entries.push_back(Translation_Cache_Entry{inputs[size_t(g)], first.detected_language, first.translation});
    };
    auto apply_to_group = [&](int64_t g, const Translation_Result& result) {
        for (int64_t u : groups[size_t(g)].unit_indices) {
            apply_translation(document, document.units[size_t(u)], result, &document_language_set);
        }
    };
    auto timed = [&](auto&& call) {
        int64_t started = monotonic_ns();
        Provider_Error error = call();
        // Only the provider call is measured. Previews delivered during a streamed request run
        // inside it, so the sink's time counts as provider time.
        clock.provider_ns += monotonic_ns() - started;
        return error;
    };

    if (!misses.empty()) {
        // Shows the cache hits before the slower requests begin.
        if (segmentation != Text_Segmentation::Whole_Text && sink.publish_document != nullptr) {
            sink.publish_document(sink.ctx, document);
        }
        // `inputs` cannot be empty here, as a Document without units has already returned, and all
        // inputs hold the same source language.
        const std::string& request_source = inputs.front().source_language;
        const std::string& target = settings.target_language;

        if (per_segment) {
            std::string current_source = request_source;
            // A language learned from a cache hit is used from the first request on, instead of
            // asking for detection again.
            if (current_source == "auto" && document_language_set) current_source = document.detected_language;
            for (int64_t g : misses) {
                if (cancelled(cancel)) return scan_cancelled();
                Translation_Result result;
                Provider_Error error = timed([&] {
                    return table.translate(table.data, groups[size_t(g)].text, current_source, target, &result);
                });
                // Checked before the error, so a request that failed after a cancel is reported as
                // cancelled and not as a provider failure.
                if (cancelled(cancel)) return translation_cancelled();
                if (!error.ok()) return error;
                apply_to_group(g, result);
                // The first language found is used for the remaining texts: if the first answer
                // says "de", the next ones are sent as "de". The cache entries still carry "auto"
                // from `inputs`, so the same query finds them next time.
                if (request_source == "auto" && current_source == "auto" && !document.detected_language.empty()) {
                    current_source = document.detected_language;
                }
                remember_group(g);
            }
        } else {
            std::vector<int64_t> code_points;
            // The sizes run parallel to `misses` and serve only next_batch_end, so a streamed
            // request skips the counting.
            if (table.translate_batch_streaming == nullptr) {
                code_points.reserve(misses.size());
                for (int64_t g : misses) {
                    code_points.push_back(int64_t(utf8_count_code_points(groups[size_t(g)].text)));
                }
            }
            std::vector<std::string> texts;
            size_t start = 0;
            while (start < misses.size()) {
                // With streaming, `end` stays at the last miss and the loop runs once, sending
                // everything in one request.
                size_t end = misses.size();
                if (table.translate_batch_streaming == nullptr && !next_batch_end(code_points, start, &end)) {
                    return provider_error(Provider_Error_Kind::Configuration,
                                          "A translation segment exceeds the provider request limit");
                }
                if (cancelled(cancel)) return scan_cancelled();
                std::span<const int64_t> batch(misses.data() + start, end - start);
                texts.clear();
                for (int64_t g : batch) texts.push_back(inputs[size_t(g)].text);
                std::vector<Translation_Result> results;
                Provider_Error error;
                if (table.translate_batch_streaming != nullptr) {
                    // Holds pointers and views to locals of this pass, so the provider may use it
                    // only until the call returns.
                    Batch_Preview_Context context{&document, groups, batch, int64_t(batch.size()), sink.ctx,
                                                  sink.publish_document, sink.queue_rows};
                    Translation_Preview preview;
                    preview.mode = segmentation;
                    // Whole-text previews need only publish_document; segment previews go to
                    // queue_rows and are set up only when both slots are filled.
                    if (sink.publish_document != nullptr &&
                        (segmentation == Text_Segmentation::Whole_Text || sink.queue_rows != nullptr)) {
                        preview.ctx = &context;
                        preview.proc = update_batch_preview;
                    }
                    error = timed([&] {
                        return table.translate_batch_streaming(table.data, texts, request_source, target, preview,
                                                               &results);
                    });
                } else {
                    error = timed([&] {
                        return table.translate_batch(table.data, texts, request_source, target, &results);
                    });
                }
                if (cancelled(cancel)) return translation_cancelled();
                if (!error.ok()) return error;
                // Results are matched to groups by position alone. A wrong count is refused before
                // anything is applied, since translations could land on the wrong units or be read
                // past the end.
                if (results.size() != batch.size()) {
                    return provider_error(Provider_Error_Kind::Invalid_Response,
                                          "Translation response count did not match the source segments");
                }
                for (size_t j = 0; j < batch.size(); ++j) {
                    apply_to_group(batch[j], results[j]);
                    remember_group(batch[j]);
                }
                start = end;
            }
        }
        // Last check before the cache write. When every group was a cache hit this block is
        // skipped, and a late cancel no longer changes the outcome.
        if (cancelled(cancel)) return translation_cancelled();
        if (repository != nullptr) put_cached_translations(repository, entries, now);  // a failed write is not reported
    }
    // The inputs hold their own copies of the identity, so it can be moved out here.
    document.translation_cache_namespace = std::move(identity);
    return {};
}
