// Turning one OCR worker reply into a Document (see ocr_engine.h). The line, token, reading-order and sentence
// rules belong to the document model; this file only maps the worker's items onto screen lines.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ocr/ocr_engine.h"

// A worker coordinate truncated toward zero and moved by the region origin, kept inside 32 bits. The worker
// writes whole numbers well inside the frame; anything else (NaN, huge values) is clamped rather than trusted.
static int32_t screen_coordinate(double value, int32_t origin) {
    if (!std::isfinite(value)) value = 0;
    double truncated = std::trunc(value);
    double limit = double(std::numeric_limits<int32_t>::max());
    truncated = std::clamp(truncated, -limit - 1, limit);
    int64_t moved = int64_t(truncated) + int64_t(origin);
    return int32_t(std::clamp<int64_t>(moved, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

Document document_from_worker(const Worker_Result& result, const Capture_Frame& frame, int64_t document_id) {
    Document document;
    document.id = document_id;
    document.input_source = Input_Source::OCR;
    document.segmentation = Text_Segmentation::Sentence;
    for (const Worker_Item& item : result.items) {
        if (item.text.empty() || item.poly.size() < 4) continue;
        Document_Line line;
        line.text = item.text;
        line.score = item.score;
        for (int corner = 0; corner < 4; ++corner) {
            line.quad.points[corner].x = screen_coordinate(item.poly[size_t(corner)].x, frame.region.x);
            line.quad.points[corner].y = screen_coordinate(item.poly[size_t(corner)].y, frame.region.y);
        }
        line.reading_direction = line_reading_direction(line.quad, line.text);
        line.tokens = tokens_for_line(line);
        document.lines.push_back(std::move(line));
    }
    sort_lines_in_reading_order(document.lines);
    for (size_t i = 0; i < document.lines.size(); ++i) {
        if (i > 0) document.text += '\n';
        document.text += document.lines[i].text;
    }
    document.units = sentences_for_lines(document.lines);
    document.metrics = result.metrics;
    return document;
}
