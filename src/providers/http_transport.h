// The HTTP transport every outside service is reached through: a procedure table (`Http_Transport`) with one
// implementation on libcurl (`Curl_Transport`). One call performs one request on one easy handle; idle handles
// are pooled (at most 4) so that open connections serve later requests. The body is buffered whole under the
// request's byte limit (at most 128 MiB) and the response head under 64 KiB. A caller may watch body bytes as
// they arrive (streamed translation); that switches the transport's request time-out into an idle limit.
//
// Safety: TLS peer and host verification are always on; only http and https are spoken; loopback addresses
// never go through a proxy (they are added to the user's own no-proxy list); redirects are never followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "domain/base/wipe.h"

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// One request header, sent as "name: value".
struct Http_Header {
    std::string name;
    std::string value;
};

// Receives body bytes as they arrive, right after they were stored in the response buffer. The bytes are only
// borrowed for the call, which runs on the thread that performs the request.
struct Http_Body_Observer {
    void* ctx = nullptr;
    void (*receive)(void* ctx, std::string_view bytes) = nullptr;
};

inline constexpr int64_t http_max_response_bytes = 134217728;  // 128 MiB
inline constexpr int64_t http_max_header_bytes = 65536;

struct Http_Request {
    Http_Body_Observer observer;                     // a set `receive` also turns on the idle-limit mode
    std::atomic<int32_t>* cancelled = nullptr;       // the caller's cancel flag; non-zero cancels
    std::atomic<int32_t>* request_cancelled = nullptr;  // the calling thread's flag (set by http_transport_perform)
    std::string method;                              // "POST", "GET" or another method name
    std::string url;
    std::vector<Http_Header> headers;                // sent in this order
    std::string body;                                // sent for POST only
    int64_t max_response_bytes = 0;                  // <= 0 or > 128 MiB means 128 MiB
    int32_t timeout_ms = 0;                          // 0 leaves the transport's time-out in force
};

struct Http_Response {
    int32_t status = 0;        // HTTP status of the final response
    std::string body;          // the whole body
    std::string request_id;    // last x-request-id / x-requestid / apim-request-id of the final head
    int64_t retry_after = 0;   // seconds, 0 to 86,400; 0 when the final head had no Retry-After
    bool owned = false;        // body and request id were filled by the transport
};

// Empty `message` means success.
struct Transport_Error {
    std::string message;
    bool cancelled = false;      // the request was cancelled, not failed
    bool owned_message = false;  // the message is libcurl's error text (copied)
    int32_t curl_code = 0;       // the libcurl result code when libcurl failed

    bool ok() const { return message.empty(); }
};

// Procedure table. `perform` may be called from any thread at once (one easy handle per call); `cancel` and
// `reset` from any thread at any time.
struct Http_Transport {
    void* data = nullptr;
    // Performs one request; fills `response` only on success.
    Transport_Error (*perform)(void* data, const Http_Request& request, Http_Response* response) = nullptr;
    // Aborts the requests in flight and refuses new ones until `reset`.
    void (*cancel)(void* data) = nullptr;
    // Clears the cancel request; clients call it at the start of each request of their own.
    void (*reset)(void* data) = nullptr;
};

struct Curl_Transport {
    std::mutex pool_mutex;                        // guards `idle` and `idle_count`
    void* idle[4] = {};                           // CURL* handles ready for reuse
    int32_t idle_count = 0;
    bool initialized = false;                     // libcurl's global initialisation succeeded for this transport
    int32_t connect_timeout_ms = 0;
    int32_t request_timeout_ms = 0;               // total time-out, or the idle limit of observed bodies
    std::atomic<int32_t> cancel_requested{0};     // a level: set by cancel, cleared by reset
    std::atomic<uint64_t> cancel_generation{0};   // incremented by every cancel
};

// ---------------------------------------------------------------------------------------------------------
// Procedures
// ---------------------------------------------------------------------------------------------------------

// Initialises a transport in place (the record holds a mutex, so it is not copied). Any thread; once.
void curl_transport_init(Curl_Transport* transport, int32_t connect_timeout_ms, int32_t request_timeout_ms);
// Cleans up the pooled handles and pairs the global initialisation with one clean-up. No request may run.
void curl_transport_destroy(Curl_Transport* transport);
void curl_transport_cancel(Curl_Transport* transport);
void curl_transport_clear_cancel(Curl_Transport* transport);
// The `perform` slot: one request. The response belongs to the caller.
Transport_Error curl_send(Curl_Transport* transport, const Http_Request& request, Http_Response* response);
// The table over a transport: perform = curl_send, cancel = curl_transport_cancel,
// reset = curl_transport_clear_cancel.
Http_Transport curl_transport_table(Curl_Transport* transport);
// Number of idle handles in the pool (for tests and diagnostics). Any thread.
int32_t curl_transport_idle_count(Curl_Transport* transport);

// The providers' entry: adds the calling thread's request-cancel flag to the request; refuses or drops the
// request with "HTTP operation cancelled" when that flag is set. Any thread.
Transport_Error http_transport_perform(const Http_Transport& transport, const Http_Request& request,
                                       Http_Response* response);

// The calling thread's request-cancel flag: a worker thread installs a pointer to its cancel flag while it
// handles a cancellable request and clears it afterwards. The flag must outlive the installation.
void http_install_request_cancel_flag(std::atomic<int32_t>* flag);
void http_clear_request_cancel_flag();
std::atomic<int32_t>* http_current_request_cancel_flag();

void free_response(Http_Response* response);
void free_transport_error(Transport_Error* error);

// Seconds of a Retry-After value: a whole number, or an HTTP date relative to now; clamped to 0..86,400;
// 0 for anything else.
int64_t http_retry_after(std::string_view value);

// The body limit a request's `max_response_bytes` gives.
int64_t http_response_limit(int64_t max_response_bytes);
// Reads the request id and Retry-After of the final head out of raw response-head bytes (all heads of the
// exchange, "HTTP/" lines starting each); earlier heads' values are dropped.
void http_parse_response_head(std::string_view head, Http_Response* response);

