// Scan settings snapshots and the test of whether one is still current.
#include "app/scan_settings.h"

#include "app/app.h"

// With no generation slot both the snapshot and the later check read 0, so that comparison agrees
// and only the other fields can make a snapshot stale.
static uint64_t router_settings_generation(const App* app) {
    const Translation_Provider& router = app->translation;
    if (router.settings_generation == nullptr) return 0;
    return router.settings_generation(router.data);
}

// Taking the snapshot and checking it both go through this function. With the option left on,
// moving the primary provider away from OpenAI turns true into false, and older snapshots stop
// being current.
bool scan_settings_clean_hyphens(const Settings& settings) {
    return settings.clean_hyphenated_line_breaks &&
           settings.primary_translation_provider == Translation_Service_Provider::OpenAI;
}

Scan_Settings snapshot_scan_settings(const App* app) {
    Scan_Settings snapshot;
    if (app == nullptr) return snapshot;
    const Settings& settings = app->settings;
    snapshot.target_language = settings.target_language;
    snapshot.source_languages = settings.source_languages;
    snapshot.language_mode = settings.language_mode;
    snapshot.manual_source_language = settings.manual_source_language;
    snapshot.text_segmentation = settings.text_segmentation;
    snapshot.clean_hyphens = scan_settings_clean_hyphens(settings);
    snapshot.region_generation = static_cast<uint64_t>(app->request_serial);
    snapshot.translation_generation = router_settings_generation(app);
    return snapshot;
}

bool scan_settings_current(const Scan_Settings& snapshot, const App* app) {
    if (app == nullptr) return false;
    const Settings& settings = app->settings;
    // The language lists compare element by element, so {"en", "de"} against {"de", "en"} counts
    // as a change.
    return snapshot.target_language == settings.target_language &&
           snapshot.language_mode == settings.language_mode &&
           snapshot.manual_source_language == settings.manual_source_language &&
           snapshot.clean_hyphens == scan_settings_clean_hyphens(settings) &&
           snapshot.translation_generation == router_settings_generation(app) &&
           snapshot.source_languages == settings.source_languages;
}

// Assigning a default value also puts the mode back to Auto and the segmentation to Sentence,
// which is the same state a snapshot of a null app has.
void free_scan_settings(Scan_Settings* settings) {
    if (settings == nullptr) return;
    *settings = Scan_Settings{};
}
