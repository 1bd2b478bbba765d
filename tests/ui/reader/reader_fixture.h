// A headless Reader for the result pane's tests: the toolkit's headless UI with the views' record bound, an
// App holding the current document, and documents of typed text in any segmentation.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "../toolkit/toolkit_fixture.h"
#include "ui/reader/reader.h"

struct Reader_Fixture {
    Headless_UI headless;
    UI_View_State views{};
    App app{};
    int32_t translation_zoom = 100;

    explicit Reader_Fixture(int width = 900, int height = 700, int32_t percent = 100);
    ~Reader_Fixture();

    UI_State* ui() { return &headless.ui; }
    // Replaces the App's document: one unit per source text, with its translation (empty when there are fewer
    // translations); the id is `id`.
    void set_document(const std::vector<std::string>& sources, const std::vector<std::string>& translations,
                      Text_Segmentation segmentation = Text_Segmentation::Sentence, int64_t id = 1);
};

// A document of units built directly (no segmentation), for layouts.
Document units_document(const std::vector<std::string>& sources, const std::vector<std::string>& translations,
                        Text_Segmentation segmentation, int64_t id);
