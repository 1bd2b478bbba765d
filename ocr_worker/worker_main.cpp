// Entry of the OCR worker: command line and environment, the engine, the ready line, then the self-test or
// the request loop.
#include "ocr_worker/ocr_worker.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "domain/base/thread.h"

int ocr_worker_main(int argc, char** argv) {
    // A client that went away must not kill the worker in the middle of a reply: writes then fail quietly
    // and the worker ends normally when its input ends.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs("Usage: quenlith-ocr-worker <model-directory> [provider]\n", stderr);
        return ocr_exit_usage;
    }
    // The first argument is always the model directory, even when it reads "--self-test".
    std::string model_directory = argv[1];
    const char* from_environment = std::getenv("QUENLITH_OCR_PROVIDER");
    std::string provider = from_environment ? from_environment : "auto";
    bool self_test = false;
    for (int i = 2; i < argc; i++) {
        if (std::strcmp(argv[i], "--self-test") == 0) self_test = true;
        else provider = argv[i];
    }

    Recognition_Engine engine;
    int64_t start = monotonic_ns();
    std::string error = create_recognition_engine(model_directory, provider, &engine);
    // Serving workers warm their models before saying they are ready (part of building the engine: the first
    // request must not pay for it); the self-test runs once and gains nothing from it.
    if (error.empty() && !self_test) {
        error = warm_recognition_engine(engine);
        if (!error.empty()) free_recognition_engine(&engine);
    }
    double elapsed_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
    if (!error.empty()) {
        std::fprintf(stderr, "Quenlith native OCR initialization failed: %s\n", error.c_str());
        return ocr_exit_init_failed;
    }
    write_all_bytes(STDOUT_FILENO, ready_line(elapsed_ms, engine.selected_provider, onnx_runtime_version()));

    int code = self_test ? run_ocr_self_test(engine)
                         : serve_ocr_requests(STDIN_FILENO, STDOUT_FILENO, ocr_pass_for_engine(&engine));
    free_recognition_engine(&engine);
    return code;
}
