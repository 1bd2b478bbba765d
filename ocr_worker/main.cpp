/*
 * Hands the command line to ocr_worker_main, whose return value becomes the process's exit status.
 */
#include "ocr_worker/ocr_worker.h"

int main(int argc, char** argv) {
    return ocr_worker_main(argc, argv);
}
