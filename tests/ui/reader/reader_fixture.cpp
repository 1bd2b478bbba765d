/*
 * Builds a headless Reader for tests and takes it down again. The constructor hands the UI
 * pointers to the view record, the App and the zoom value, which all live in the fixture beside
 * it. Documents are put together unit by unit and swapped in whole.
 */
#include "reader_fixture.h"

Reader_Fixture::Reader_Fixture(int width, int height, int32_t percent) : headless(width, height, true, percent) {
    bind_view_state(&headless.ui, &views);
    headless.ui.app = &app;
    headless.ui.settings.translation_text_scale_percent = &translation_zoom;
    app.settings.target_language = "en";
}

Reader_Fixture::~Reader_Fixture() {
    release_view_state(&headless.ui, &views);
    app_destroy(&app);
}

Document units_document(const std::vector<std::string>& sources, const std::vector<std::string>& translations,
                        Text_Segmentation segmentation, int64_t id) {
    Document document;
    document.id = id;
    document.input_source = Input_Source::Text;
    document.segmentation = segmentation;
    for (size_t i = 0; i < sources.size(); i++) {
        // The separator goes before each unit but the first, so "Eins." and "Zwei." become
        // "Eins.\nZwei.".
        if (i > 0) document.text += "\n";
        Translation_Unit unit;
        unit.source_text = sources[i];
        if (i < translations.size()) unit.translation = translations[i];
        document.text += sources[i];
        document.units.push_back(std::move(unit));
    }
    return document;
}

void Reader_Fixture::set_document(const std::vector<std::string>& sources, const std::vector<std::string>& translations,
                                  Text_Segmentation segmentation, int64_t id) {
    // The old document is released before its place is overwritten.
    free_document(app.document);
    app.document = units_document(sources, translations, segmentation, id);
}
