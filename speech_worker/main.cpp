// quenlith-azure-speech: one timed synthesis per process, on the offline espeak-ng voice.
#include "speech_worker/speech_worker.h"

int main() {
    speech_worker_main(espeak_synthesizer_layer());
}
