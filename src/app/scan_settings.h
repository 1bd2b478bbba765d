// The translation-relevant settings that travel with every scan request.
//
// A snapshot is taken on the UI thread when a request is submitted and then belongs to the request (later to
// its events): the worker threads read only the snapshot, never the live Settings. Strings and the language
// list are deep copies. `scan_settings_current` is the one test of whether a result made under a snapshot
// still matches what the user has chosen since.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/settings.h"
#include "domain/document.h"

struct App;

struct Scan_Settings {
    std::string target_language;
    std::vector<std::string> source_languages;  // in the Settings' order
    Language_Mode language_mode = Language_Mode::Auto;
    std::string manual_source_language;
    Text_Segmentation text_segmentation = Text_Segmentation::Sentence;
    bool clean_hyphens = false;           // hyphen clean-up on and OpenAI translating
    uint64_t region_generation = 0;       // the App's request serial at submit time
    uint64_t translation_generation = 0;  // router settings generation; 0 without that slot
};

// Copies the translation-relevant settings of `app` (empty snapshot for a null app). UI thread; the caller
// owns the result and frees it with free_scan_settings.
Scan_Settings snapshot_scan_settings(const App* app);

// Whether a result made under `snapshot` still matches the settings: target language, language mode,
// manual source language, the hyphen clean-up choice, the router's settings generation and the source
// language list (count, order, bytes). The segmentation and the region generation are not compared; the
// callers that care compare them themselves. False for a null app. UI thread.
bool scan_settings_current(const Scan_Settings& snapshot, const App* app);

// Whether the hyphen clean-up applies under `settings`: the option is on and OpenAI translates. Any thread.
bool scan_settings_clean_hyphens(const Settings& settings);

// Releases the snapshot's strings and zeroes it; a zeroed snapshot is a no-op.
void free_scan_settings(Scan_Settings* settings);
