// Wiping buffers that held service keys, in a way the compiler cannot drop.
#pragma once

#include <string>

// Overwrites the whole buffer of `text` (also bytes past its size left from earlier, longer contents), then
// empties it and releases its memory. Null is a no-op.
void wipe_string(std::string* text);
