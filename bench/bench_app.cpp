// Application-side figures: document translation through the translation cache (200 units all cached, target
// at most 2 ms per call on a file database; 200 misses through a provider that answers at once), a term-index
// build of 10,000 saved terms, and a dictionary answer served from the controller's cache (submit to event).
// Prints timings; asserts nothing.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "app/app.h"
#include "app/dictionary_controller.h"
#include "app/document_translation.h"
#include "app/reader_term_index.h"
#include "storage/cards.h"
#include "storage/repository.h"

namespace {

// Answers every text at once with a fixed translation.
Provider_Error no_op_batch(void*, std::span<const std::string> texts, std::string_view, std::string_view,
                           std::vector<Translation_Result>* results) {
    // One result per text, in the order of the input, each carrying the text itself back, so the
    // provider adds next to no time to the figures.
    for (const std::string& text : texts) results->push_back({text, "de", 1.0f, true, ""});
    return {};
}

// Sets only the batch function; the other members keep their defaults. no_op_batch ignores its
// first argument, so the table needs no state behind it.
Translation_Provider no_op_provider() {
    Translation_Provider table;
    table.translate_batch = no_op_batch;
    return table;
}

// The document's text is the units joined by single spaces: "Satz c0. Satz c1." and so on. The tag
// decides between hit and miss: the same tag gives the same sentences again, a new tag gives
// sentences the cache has not seen.
Document sentences(int count, const std::string& tag) {
    Document document;
    for (int i = 0; i < count; ++i) {
        Translation_Unit unit;
        unit.source_text = "Satz " + tag + std::to_string(i) + ".";
        if (!document.text.empty()) document.text += ' ';
        document.text += unit.source_text;
        document.units.push_back(std::move(unit));
    }
    return document;
}

// Used for the filling call and the timed calls alike, so that a change of settings cannot turn
// expected hits into misses.
Scan_Settings bench_settings() {
    Scan_Settings settings;
    settings.target_language = "en";
    return settings;
}

void BM_Translate_Document_200_Cached(benchmark::State& state) {
    Temp_Dir dir;
    Repository repository;
    if (!repository_open(&repository, dir.file("quenlith.db")).empty()) {
        state.SkipWithError("could not open the database");
        return;
    }
    Document document = sentences(200, "c");
    // This untimed call puts the 200 sentences into the cache. Without it the first timed pass
    // would go to the provider.
    translate_document(&repository, no_op_provider(), document, bench_settings(), nullptr, nullptr, {});
    for (auto _ : state) {
        Provider_Error error =
            translate_document(&repository, no_op_provider(), document, bench_settings(), nullptr, nullptr, {});
        benchmark::DoNotOptimize(error);
    }
    state.SetLabel("target <= 2 ms per call");
    repository_close(&repository);
}
BENCHMARK(BM_Translate_Document_200_Cached)->Unit(benchmark::kMillisecond);

void BM_Translate_Document_200_Misses(benchmark::State& state) {
    Temp_Dir dir;
    Repository repository;
    if (!repository_open(&repository, dir.file("quenlith.db")).empty()) {
        state.SkipWithError("could not open the database");
        return;
    }
    // Counts across passes so that no sentence comes back within a run. The hyphen after it keeps
    // rounds apart: round 1, unit 23 is "m1-23" and round 12, unit 3 is "m12-3", while without it
    // both would be "m123" and the later one would be a hit. Each run starts again at 0, with a
    // database in its own Temp_Dir.
    int64_t round = 0;
    for (auto _ : state) {
        // Building the sentences is kept out of the figure.
        state.PauseTiming();
        Document document = sentences(200, "m" + std::to_string(round++) + "-");
        state.ResumeTiming();
        Provider_Error error =
            translate_document(&repository, no_op_provider(), document, bench_settings(), nullptr, nullptr, {});
        benchmark::DoNotOptimize(error);
    }
    state.SetLabel("one cache read, one request, one cache write");
    repository_close(&repository);
}
BENCHMARK(BM_Translate_Document_200_Misses)->Unit(benchmark::kMillisecond);

void BM_Term_Index_Build_10000(benchmark::State& state) {
    std::vector<Reader_Term> terms;
    for (int i = 1; i <= 10000; ++i) {
        terms.push_back(Reader_Term{i, "de", "en", "wort nummer " + std::to_string(i), false});
        // Every fourth card gets a second entry under the same id with the flag set, so the index
        // is built from 12,500 entries in all.
        if (i % 4 == 0) terms.push_back(Reader_Term{i, "de", "en", "Alias " + std::to_string(i), true});
    }
    for (auto _ : state) {
        Reader_Word_Index index = build_reader_term_index(terms);
        benchmark::DoNotOptimize(index.nodes.data());
        // The index is released by hand in every pass, otherwise the passes would pile up their
        // memory. The release is inside the timed part, so the figure covers build and free.
        free_reader_word_index(&index);
    }
    state.SetLabel("10,000 cards and 2,500 aliases");
}
BENCHMARK(BM_Term_Index_Build_10000)->Unit(benchmark::kMillisecond);

// Answers without any delay or network, built from the selected text alone.
Provider_Error instant_lookup(void*, const Dictionary_Lookup* lookup, Dictionary_Result* result) {
    result->senses.push_back({"meaning of " + lookup->selected_text, "noun"});
    return {};
}

void BM_Dictionary_Answer_From_Cache(benchmark::State& state) {
    App app;
    app.azure_dictionary.lookup = instant_lookup;
    Dictionary_Controller controller;
    // The controller is given the address of app, so app is declared first and outlives it.
    dictionary_controller_init(&controller, &app);
    auto ask = [&] {
        Dictionary_Request request;
        // Only the id changes from one request to the next. The text, context, selection and
        // languages stay the same, which lets every request after the first be answered from the
        // cache.
        request.request_id = ++controller.next_request_id;
        request.definition.selected_text = "Hund";
        request.definition.normalized_text = "hund";
        request.definition.source_context = "Der Hund bellt.";
        // The selection is a half-open range into the context: in "Der Hund bellt." positions 4 up
        // to but not including 8 are "Hund". The three values must be changed together.
        request.definition.selection_start = 4;
        request.definition.selection_end = 8;
        request.definition.source_language = "de";
        request.definition.target_language = "en";
        dictionary_controller_submit(&controller, request);
        // Polls and yields rather than sleeping, since the length of a sleep would swamp a figure
        // in microseconds. There is no deadline: the loop counts on each submit bringing an event,
        // and takes the first one as the answer.
        for (;;) {
            if (std::optional<Dictionary_Event> event = controller.events->try_receive()) {
                // This loop stands in for the UI thread, and clearing the flag falls to whoever
                // takes the event. It is done before the next submit.
                controller.in_flight = false;
                benchmark::DoNotOptimize(event->definition.translation.data());
                return;
            }
            std::this_thread::yield();
        }
    };
    ask();  // the first answer fills the cache
    for (auto _ : state) ask();
    state.SetLabel("submit to event, UI thread to worker and back");
    dictionary_controller_destroy(&controller);
}
BENCHMARK(BM_Dictionary_Answer_From_Cache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
