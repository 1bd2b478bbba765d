// A History capture of numbered sentences, for tests and benchmarks that need a long translated capture.
#pragma once

#include <cstdint>
#include <string>

// The statement that stores capture `id` (captured at `captured_at`, Unix ms): `sentences` German sentences
// "Das ist der Satz Nummer i." with their English translations "This is sentence number i.", one stored segment
// per sentence, in Sentence segmentation.
inline std::string numbered_capture_sql(int64_t id, int64_t captured_at, int sentences) {
    std::string source, segments;
    for (int i = 1; i <= sentences; i++) {
        std::string sentence = "Das ist der Satz Nummer " + std::to_string(i) + ".";
        source += (i > 1 ? " " : "") + sentence;
        segments += std::string(i > 1 ? "," : "") + "{\"source\":\"" + sentence +
                    "\",\"translation\":\"This is sentence number " + std::to_string(i) + ".\"}";
    }
    return "INSERT INTO history(id, source_text, translated_text, text_segmentation, sentence_source_text, "
           "sentence_segments, source_language, target_language, captured_at, region_x, region_y, region_width, "
           "region_height) VALUES(" + std::to_string(id) + ", '" + source + "', '', 0, '" + source + "', '[" +
           segments + "]', 'de', 'en', " + std::to_string(captured_at) + ", 0, 0, 640, 480);";
}
