/*
 * Builds and names provider errors and answers geometric questions about rectangles. All functions
 * are pure and work on values passed in.
 */
#include "domain/base/types.h"

Provider_Error provider_error(Provider_Error_Kind kind, std::string message, int64_t extra) {
    Provider_Error error;
    error.kind = kind;
    // The message was taken by value, so a caller's temporary moves through without a copy.
    error.message = std::move(message);
    error.extra = extra;
    return error;
}

const char* provider_error_kind_name(Provider_Error_Kind kind) {
    switch (kind) {
    case Provider_Error_Kind::None: return "None";
    case Provider_Error_Kind::Configuration: return "Configuration";
    case Provider_Error_Kind::Authentication: return "Authentication";
    case Provider_Error_Kind::Rate_Limited: return "Rate_Limited";
    case Provider_Error_Kind::Network: return "Network";
    case Provider_Error_Kind::Invalid_Response: return "Invalid_Response";
    case Provider_Error_Kind::Unsupported_Language: return "Unsupported_Language";
    case Provider_Error_Kind::Cancelled: return "Cancelled";
    case Provider_Error_Kind::Internal: return "Internal";
    }
    // Reached only by a number that matches no enumerator, for example one cast from stored data.
    return "Unknown";
}

// With x = 10 and width = 5, the columns 10 to 14 are inside and 15 is not. An empty rectangle
// contains no point.
bool rect_contains(Rect rect, int32_t px, int32_t py) {
    // 64-bit sums: a rectangle near INT32_MAX must not wrap around.
    return px >= rect.x && py >= rect.y && int64_t(px) < int64_t(rect.x) + rect.width &&
           int64_t(py) < int64_t(rect.y) + rect.height;
}

bool rect_is_empty(Rect rect) { return rect.width <= 0 || rect.height <= 0; }
