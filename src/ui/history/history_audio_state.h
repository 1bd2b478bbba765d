// The History editor's audio: the capture's saved recording (the current one, loaded on demand), an unsaved
// updated recording made from the edited text (the preview), which of the two plays, the one pending History
// audio request and the byte ranges of the source text whose audio differs from the saved recording. The
// chunked generation of the open text is the History generation view (`Speech_View_State::views[2]`).
// Procedures are in history_editor.h; the record lives in the views' record (`UI_View_State::history_audio`).
// UI thread only.
//
// Invariants:
//   - request_id 0 means nothing is pending; then request_text and request_language are empty;
//   - the updated recording exists when updated_wav is not empty; it matches the open text when updated_source
//     and updated_language equal the draft source text and language byte for byte;
//   - `changes.ranges` are half-open byte ranges of `changes.text`, sorted by start, never overlapping or
//     touching; they apply only while `changes.text` and `changes.language` equal the draft.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/speech_controller.h"
#include "storage/audio_paths.h"
#include "ui/reader/segment_menu.h"

// Which of the two recordings plays. Stored values are fixed.
enum class History_Playback : int32_t { None = 0, Current = 1, Updated = 2 };

struct History_Audio_Range {
    int64_t start = 0;  // bytes in the source text, [start, end)
    int64_t end = 0;
};

// Parts of the source text whose audio was replaced and not saved yet.
struct History_Audio_Changes {
    std::string text;      // the draft source text the ranges were marked in
    std::string language;  // and its language
    std::vector<History_Audio_Range> ranges;
};

struct History_Audio_Editor {
    Speech_Job_Progress preview_progress;  // the generation that produced the updated recording
    uint64_t request_id = 0;               // pending History audio request; 0 = none
    Speech_Request_Kind request_kind = Speech_Request_Kind::Audio_Load;  // Load, Preview or Update
    std::string request_text;              // draft text and language the pending request was made for
    std::string request_language;
    std::string current_wav;               // the saved recording once loaded
    // A segment (or word) of the saved recording to play once its load answers; inactive = none.
    Segment_Target segment_playback;
    Speech_Timing current_timing;          // its spoken text and unit timings
    std::string updated_wav;               // the preview; empty = none
    Speech_Timing updated_timing;
    Card_Audio updated_audio;              // "audio/wav", voice, locale, byte size of the preview
    std::string updated_source;            // draft text and language the preview was made for
    std::string updated_language;
    std::string error;                     // last History audio error (status line); empty = none
    History_Playback playback = History_Playback::None;
    History_Audio_Changes changes;
    // How a page switch or quit that waited for a save with audio is performed once the save answered (the
    // shell's leave_view_mode); empty: the editor closes and switches the page itself. Kept by the reset.
    void (*leave_view_mode)(void* data, int32_t code) = nullptr;
    void* leave_view_mode_data = nullptr;
};
