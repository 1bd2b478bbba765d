// The installation check behind --self-test: two pieces of pure logic (language routing and right-to-left
// reordering), then a rendered English line read back through the full recognition pass.
#include "ocr_worker/ocr_worker.h"

#include <cstdio>

#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "domain/base/thread.h"

int run_ocr_self_test(const Recognition_Engine& engine) {
    std::vector<int32_t> ids = models_for_language("uk");
    // The Arabic words for "hello world" with their code points in visual (reversed) order.
    static const char visual[] = "\xd9\x85\xd9\x84\xd8\xa7\xd8\xb9\xd9\x84\xd8\xa7\xd8\xa8 "
                                 "\xd8\xa7\xd8\xa8\xd8\xad\xd8\xb1\xd9\x85";
    static const char logical[] = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 "
                                  "\xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85";
    if (ids.size() != 1 || ids[0] != 2 || reorder_rtl_text(visual) != logical) {
        std::fputs("Native OCR multilingual routing self-test failed.\n", stderr);
        return ocr_exit_self_test_routing;
    }

    static const char expected[] = "Hello Quenlith";
    cv::Mat image(180, 800, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::putText(image, expected, cv::Point(28, 112), cv::FONT_HERSHEY_SIMPLEX, 1.55, cv::Scalar(0, 0, 0), 3,
                cv::LINE_AA);
    int64_t start = monotonic_ns();
    Ocr_Pass_Result result;
    std::string error = run_ocr(engine, image, {}, &result);
    if (!error.empty()) {
        std::fprintf(stderr, "Quenlith native OCR initialization failed: %s\n", error.c_str());
        return ocr_exit_init_failed;
    }
    double total_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
    write_all_bytes(STDOUT_FILENO, result_line(1, result, total_ms));
    for (const Ocr_Item& item : result.items) {
        if (item.text == expected) return ocr_exit_ok;
    }
    std::fputs("Native OCR self-test did not recognize the expected text.\n", stderr);
    return ocr_exit_self_test_text;
}
