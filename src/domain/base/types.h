// Records and enumerations shared by every subsystem: the provider error value, screen rectangles and the
// small enumerations that the settings file, the database and the document model all store as numbers.
#pragma once

#include <cstdint>
#include <string>

// Values are fixed: they are compared and stored as numbers.
enum class Provider_Error_Kind : int64_t {
    None = 0,
    Configuration = 1,
    Authentication = 2,
    Rate_Limited = 3,
    Network = 4,
    Invalid_Response = 5,
    Unsupported_Language = 6,
    Cancelled = 7,
    Internal = 8,
};

// The result error of every provider, capture and OCR call. Kind None means success.
struct Provider_Error {
    Provider_Error_Kind kind = Provider_Error_Kind::None;
    std::string message;  // owned copy; empty on success
    int64_t extra = 0;    // a further 64-bit value; 0 wherever the caller has nothing to add

    bool ok() const { return kind == Provider_Error_Kind::None; }
};

Provider_Error provider_error(Provider_Error_Kind kind, std::string message, int64_t extra = 0);
const char* provider_error_kind_name(Provider_Error_Kind kind);

// Screen and layout rectangle in pixels. Hit tests are half-open: x <= px < x + width.
struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const Rect&) const = default;
};

bool rect_contains(Rect rect, int32_t px, int32_t py);
bool rect_is_empty(Rect rect);

enum class Input_Source : int64_t { OCR = 0, Text = 1 };
enum class Text_Segmentation : int64_t { Sentence = 0, Newline = 1, Whole_Text = 2 };
enum class Reading_Direction : int64_t {
    Horizontal_Left_To_Right = 0,
    Horizontal_Right_To_Left = 1,
    Vertical_Right_To_Left = 2,
};
