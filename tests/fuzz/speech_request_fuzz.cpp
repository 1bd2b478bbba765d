// libFuzzer over the speech worker's request reader: the line read from a pipe byte by byte, the JSON request
// parsed and validated, and the SSML built from it. Any input must end in a value or a clean failure (the
// worker's top-level handler catches every exception), never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "speech_worker/speech_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;   // stays within one pipe buffer
    int fds[2];
    if (pipe(fds) != 0) return 0;
    ssize_t wrote = write(fds[1], data, size);
    close(fds[1]);
    if (wrote != static_cast<ssize_t>(size)) {
        close(fds[0]);
        return 0;
    }
    try {
        std::string line = read_request_line(fds[0]);
        uint64_t id = 0;
        Speech_Request request = parse_speech_request(line, &id);
        if (id != request.id) std::abort();
        Ssml_Document document = build_ssml(request.text, request.locale, request.voice,
                                            static_cast<int>(request.rate_percent));
        if (document.spoken_text.size() > request.text.size() + 1) std::abort();
        if (document.segments.empty()) std::abort();
    } catch (...) {
    }
    close(fds[0]);
    return 0;
}
