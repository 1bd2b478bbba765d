// Figures of the translation services: requests per second through the curl transport against a loopback
// server (a fresh transport per request against a reused one, which keeps its handle and connection), and
// the time to parse a streamed translation of about 1 MB.
#include <benchmark/benchmark.h>

#include "../tests/providers/openai_test_support.h"
#include "../tests/support/fake_http_server.h"
#include "domain/base/thread.h"
#include "providers/http_transport.h"
#include "providers/providers.h"

static Fake_Http_Server* small_body_server() {
    static Fake_Http_Server* server = [] {
        Fake_Http_Server* made = new Fake_Http_Server();
        // Without it the server's split header/body writes meet delayed ACKs on a kept-alive connection.
        made->server().set_tcp_nodelay(true);
        made->server().Post("/small", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{\"ok\":true}", "application/json");
        });
        made->start();
        return made;
    }();
    return server;
}

static Http_Request small_request() {
    Http_Request request;
    request.method = "POST";
    request.url = small_body_server()->base_url() + "/small";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "[{\"text\":\"Hello\"}]";
    return request;
}

// A new transport each time: a new easy handle and a new connection per request.
static void BM_Transport_Fresh_Handle(benchmark::State& state) {
    Http_Request request = small_request();
    for (auto _ : state) {
        Curl_Transport transport;
        curl_transport_init(&transport, 2000, 5000);
        Http_Response response;
        Transport_Error error = curl_send(&transport, request, &response);
        if (!error.ok()) state.SkipWithError(error.message.c_str());
        benchmark::DoNotOptimize(response.body.data());
        curl_transport_destroy(&transport);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Transport_Fresh_Handle)->UseRealTime();

// One transport: the pooled handle keeps its connection open between requests.
static void BM_Transport_Reused_Handle(benchmark::State& state) {
    Http_Request request = small_request();
    Curl_Transport transport;
    curl_transport_init(&transport, 2000, 5000);
    Http_Response response;
    curl_send(&transport, request, &response);  // warm the pool
    for (auto _ : state) {
        Transport_Error error = curl_send(&transport, request, &response);
        if (!error.ok()) state.SkipWithError(error.message.c_str());
        benchmark::DoNotOptimize(response.body.data());
    }
    state.SetItemsProcessed(state.iterations());
    curl_transport_destroy(&transport);
}
BENCHMARK(BM_Transport_Reused_Handle)->UseRealTime();

// Within one transport: the first request creates the handle and connects, the second reuses both.
static void BM_Transport_First_Then_Second(benchmark::State& state) {
    Http_Request request = small_request();
    double first_ns = 0, second_ns = 0;
    for (auto _ : state) {
        Curl_Transport transport;
        curl_transport_init(&transport, 2000, 5000);
        Http_Response response;
        int64_t start = monotonic_ns();
        curl_send(&transport, request, &response);
        int64_t middle = monotonic_ns();
        curl_send(&transport, request, &response);
        int64_t end = monotonic_ns();
        first_ns += double(middle - start);
        second_ns += double(end - middle);
        curl_transport_destroy(&transport);
    }
    state.counters["first_us"] = first_ns / 1000.0 / double(state.iterations());
    state.counters["second_us"] = second_ns / 1000.0 / double(state.iterations());
}
BENCHMARK(BM_Transport_First_Then_Second)->UseRealTime();

static std::string megabyte_stream(int64_t* segments) {
    std::vector<std::pair<std::string, std::string>> items;
    size_t total = 0;
    while (total < 1000000) {
        std::string text = "Übersetzter Satz Nummer " + std::to_string(items.size()) + " mit etwas mehr Text — 日本語.";
        total += text.size() + 40;
        items.push_back({text, "de"});
    }
    *segments = int64_t(items.size());
    return stream_body(translation_output(items), 24);
}

static void preview_sink(void*, int64_t, std::string_view, std::string_view) {}

static void BM_Stream_Parse_1MB(benchmark::State& state) {
    int64_t segments = 0;
    std::string body = megabyte_stream(&segments);
    size_t chunk = size_t(state.range(0));
    for (auto _ : state) {
        Translation_Stream stream;
        stream.segment_count = segments;
        stream.preview = Translation_Preview{nullptr, preview_sink, Text_Segmentation::Sentence};
        for (size_t at = 0; at < body.size(); at += chunk) {
            translation_stream_receive(&stream, std::string_view(body).substr(at, chunk));
        }
        if (!stream.completed || stream.failed) state.SkipWithError("stream did not complete");
        benchmark::DoNotOptimize(stream.output_text.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_Stream_Parse_1MB)->Arg(16384)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
