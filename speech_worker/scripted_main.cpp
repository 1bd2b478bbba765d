// The speech worker on the scripted synthesizer layer: a test program, never installed.
#include "speech_worker/speech_worker.h"

int main() {
    speech_worker_main(scripted_synthesizer_layer());
}
