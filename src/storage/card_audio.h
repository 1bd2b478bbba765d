// Saved recordings of vocabulary cards and History captures: one audio asset per item, saved in one
// transaction that first proves the item did not change since the audio was generated.
#pragma once

#include <cstdint>
#include <string>

// Which table a saved recording belongs to.
enum class Saved_Audio_Owner : int64_t {
    Vocabulary = 0,  // card_audio, keyed by card_id
    History = 1,     // history_audio, keyed by history_id
};
