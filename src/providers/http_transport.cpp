// Curl_Transport: the HTTP transport on libcurl easy handles, the thread's request-cancel flag and the
// Retry-After parser.
//
// Invariants: a pooled handle has been reset (no options of an earlier request survive, its connection cache
// does); every failure path frees the body buffer; header lines, which may carry keys, are wiped before they
// are freed; a cancel seen by any of the three flags (thread, caller, transport) is reported as cancelled, never
// as a network failure.
#include "providers/http_transport.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "domain/base/thread.h"

// ---------------------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------------------

static std::string_view trim_ascii(std::string_view text) {
    // The result is a view into the caller's text, valid only as long as that text. Input of
    // blanks alone gives an empty view.
    size_t begin = 0;
    size_t end = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (begin < end && blank(text[begin])) begin++;
    while (end > begin && blank(text[end - 1])) end--;
    return text.substr(begin, end - begin);
}

// Folds only A to Z, independent of the locale, which is enough for HTTP header names; other bytes
// must match exactly.
static bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The defaults describe a failure that is neither a cancel nor tied to a libcurl code; curl_send
// passes the code for transfers that libcurl ended.
static Transport_Error transport_error(std::string message, bool cancelled = false, int32_t curl_code = 0) {
    Transport_Error error;
    error.message = std::move(message);
    error.cancelled = cancelled;
    error.curl_code = curl_code;
    return error;
}

// ---------------------------------------------------------------------------------------------------------
// Thread request-cancel flag
// ---------------------------------------------------------------------------------------------------------

static thread_local std::atomic<int32_t>* thread_request_cancel_flag = nullptr;

// Keeps only the pointer, and only for the calling thread. The flag must stay alive until it is
// cleared or replaced; any thread may set its value, and http_transport_perform on this thread
// picks it up.
void http_install_request_cancel_flag(std::atomic<int32_t>* flag) { thread_request_cancel_flag = flag; }
void http_clear_request_cancel_flag() { thread_request_cancel_flag = nullptr; }
std::atomic<int32_t>* http_current_request_cancel_flag() { return thread_request_cancel_flag; }

// ---------------------------------------------------------------------------------------------------------
// Transport life cycle and cancellation
// ---------------------------------------------------------------------------------------------------------

void curl_transport_init(Curl_Transport* transport, int32_t connect_timeout_ms, int32_t request_timeout_ms) {
    if (!transport) return;
    transport->idle_count = 0;
    for (void*& handle : transport->idle) handle = nullptr;
    transport->connect_timeout_ms = connect_timeout_ms;
    transport->request_timeout_ms = request_timeout_ms;
    transport->cancel_requested.store(0);
    transport->cancel_generation.store(0);
    // curl_send refuses to run while this is false, and destroy calls curl_global_cleanup only
    // when it is true, so each successful global init gets one matching cleanup.
    transport->initialized = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

// A handle in use is not in the pool and would be missed here, so all sends must have returned
// first. A second call does nothing because initialized is false by then.
void curl_transport_destroy(Curl_Transport* transport) {
    if (!transport || !transport->initialized) return;
    {
        std::lock_guard lock(transport->pool_mutex);
        for (int32_t i = 0; i < transport->idle_count; i++) {
            curl_easy_cleanup(static_cast<CURL*>(transport->idle[i]));
            transport->idle[i] = nullptr;
        }
        transport->idle_count = 0;
    }
    transport->initialized = false;
    curl_global_cleanup();
}

void curl_transport_cancel(Curl_Transport* transport) {
    if (!transport) return;
    // The counter outlasts the flag. A request that started at generation 4 sees 5 after this call
    // and still stops, even if another client has meanwhile cleared the flag for its own request.
    transport->cancel_generation.fetch_add(1);
    transport->cancel_requested.store(1);
}

// Lets new requests start again. The generation stays as it is, so that a transfer already told to
// stop is not revived.
void curl_transport_clear_cancel(Curl_Transport* transport) {
    if (!transport) return;
    transport->cancel_requested.store(0);
}

int32_t curl_transport_idle_count(Curl_Transport* transport) {
    if (!transport) return 0;
    std::lock_guard lock(transport->pool_mutex);
    return transport->idle_count;
}

// The three table functions only turn the untyped data pointer back into the transport.
static Transport_Error table_perform(void* data, const Http_Request& request, Http_Response* response) {
    return curl_send(static_cast<Curl_Transport*>(data), request, response);
}
static void table_cancel(void* data) { curl_transport_cancel(static_cast<Curl_Transport*>(data)); }
static void table_reset(void* data) { curl_transport_clear_cancel(static_cast<Curl_Transport*>(data)); }

// The table stores the transport's address, so the transport must neither move nor be destroyed
// while a copy of the table is in use.
Http_Transport curl_transport_table(Curl_Transport* transport) {
    Http_Transport table;
    table.data = transport;
    table.perform = table_perform;
    table.cancel = table_cancel;
    table.reset = table_reset;
    return table;
}

// ---------------------------------------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------------------------------------

struct Curl_Buffer {
    // Filled in only for the body buffer, so that header lines are not passed to the caller's
    // observer.
    Http_Body_Observer observer;
    std::string bytes;
    // curl_send sets this before the transfer; left at 0, any non-empty chunk would be rejected.
    int64_t maximum = 0;
    bool rejected = false;  // a chunk did not fit; libcurl aborts the transfer
};

// Lives on the stack of curl_send and is reached by libcurl through the progress callback. Both
// flag pointers are borrowed from the request and may be null.
struct Curl_Cancel_Context {
    Curl_Transport* transport = nullptr;
    uint64_t generation = 0;                        // cancel_generation when the request started
    std::atomic<int32_t>* cancelled = nullptr;
    std::atomic<int32_t>* request_cancelled = nullptr;
    int64_t idle_timeout = 0;                       // nanoseconds; 0 = none
    int64_t last_download = 0;                      // bytes downloaded at the last change
    int64_t last_progress = 0;                      // monotonic ns of the last change
    bool timed_out = false;
};

// Serves as both the body and the header callback. Returning fewer bytes than offered makes
// libcurl abort with a write error; the rejected mark later tells curl_send the real cause.
static size_t curl_buffer_write(char* bytes, size_t size, size_t count, void* data) {
    Curl_Buffer* buffer = static_cast<Curl_Buffer*>(data);
    if (!buffer || buffer->rejected) return 0;
    // Guards the multiplication against wrapping around; testing size first avoids a division by
    // zero.
    if (size != 0 && count > SIZE_MAX / size) {
        buffer->rejected = true;
        return 0;
    }
    size_t total = size * count;
    int64_t room = buffer->maximum - int64_t(buffer->bytes.size());
    // A chunk is taken whole or not at all: with a maximum of 100 and 90 bytes stored, 10 more fit
    // and 11 end the transfer. Ruling out a negative room first makes the unsigned comparison
    // valid.
    if (room < 0 || uint64_t(total) > uint64_t(room)) {
        buffer->rejected = true;
        return 0;
    }
    buffer->bytes.append(bytes, total);
    if (buffer->observer.receive && total > 0) {
        // The observer sees only bytes that were accepted. The view points into libcurl's buffer
        // and is valid only during this call.
        buffer->observer.receive(buffer->observer.ctx, std::string_view(bytes, total));
    }
    return total;
}

// The thread's flag is looked at first. After that a caller's own flag, when given, decides alone:
// neither a transport-wide cancel nor a changed generation stops that request. Only requests
// without such a flag follow the transport's state.
static bool cancel_seen(const Curl_Cancel_Context& context, bool compare_generation) {
    if (context.request_cancelled && context.request_cancelled->load() != 0) return true;
    if (context.cancelled) return context.cancelled->load() != 0;
    if (context.transport->cancel_requested.load() != 0) return true;
    return compare_generation && context.transport->cancel_generation.load() != context.generation;
}

// libcurl calls this regularly, even while no data moves, which is what lets a stalled request
// notice a cancel. A nonzero result aborts the transfer.
static int curl_transfer_progress(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    Curl_Cancel_Context* context = static_cast<Curl_Cancel_Context*>(data);
    if (!context || !context->transport) return 0;
    if (cancel_seen(*context, true)) return 1;
    if (context->idle_timeout <= 0) return 0;
    int64_t now = monotonic_ns();
    // Only a change in downloaded bytes restarts the clock; upload progress does not. With a limit
    // of 30 s and the last change at 5 s, the first call at or after 35 s aborts.
    if (int64_t(downloaded) == context->last_download) {
        if (now - context->last_progress >= context->idle_timeout) {
            context->timed_out = true;
            return 1;
        }
    } else {
        context->last_download = int64_t(downloaded);
        context->last_progress = now;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Retry-After
// ---------------------------------------------------------------------------------------------------------

int64_t http_retry_after(std::string_view value) {
    // The result is in seconds from 0 to 86400; 0 also stands for an empty or unreadable value.
    std::string_view text = trim_ascii(value);
    if (text.empty()) return 0;
    int64_t seconds = 0;
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The number has to fill the whole text; otherwise the value goes on to the date parser. "120"
    // gives 120, while "120 s" is not taken as a number.
    if (end == text.data() + text.size()) {
        // On overflow from_chars leaves seconds unchanged, so the sign decides: a huge positive
        // number becomes the 86400 cap, a huge negative one 0.
        if (code == std::errc::result_out_of_range) return text[0] == '-' ? 0 : 86400;
        if (code == std::errc()) return seconds < 0 ? 0 : (seconds > 86400 ? 86400 : seconds);
    }
    // curl_getdate needs a terminated string, which a view does not guarantee.
    std::string copy(text);
    time_t when = curl_getdate(copy.c_str(), nullptr);
    if (when == time_t(-1)) return 0;
    // An HTTP date is absolute, so it is compared with the wall clock, not the monotonic one. A
    // date already past gives 0.
    int64_t difference = int64_t(when) - int64_t(time(nullptr));
    return difference < 0 ? 0 : (difference > 86400 ? 86400 : difference);
}

// ---------------------------------------------------------------------------------------------------------
// curl_send
// ---------------------------------------------------------------------------------------------------------

int64_t http_response_limit(int64_t max_response_bytes) {
    // Zero, a negative value or one above the maximum all select the maximum, so a caller can
    // tighten the limit but not lift it.
    return (max_response_bytes >= 1 && max_response_bytes <= http_max_response_bytes) ? max_response_bytes
                                                                                       : http_max_response_bytes;
}

static void curl_release_handle(Curl_Transport* transport, CURL* handle) {
    // Drops the options that point at the finished request's stack objects, while open connections
    // stay with the handle for reuse.
    curl_easy_reset(handle);
    {
        std::lock_guard lock(transport->pool_mutex);
        // The bound must not exceed the number of idle slots. A fifth handle is closed below,
        // outside the lock, so that closing its connections does not hold up other senders.
        if (transport->idle_count < 4) {
            transport->idle[transport->idle_count++] = handle;
            return;
        }
    }
    curl_easy_cleanup(handle);
}

static void free_header_list(curl_slist* list) {
    // Header lines may carry keys: overwrite libcurl's copies before they are freed.
    for (curl_slist* item = list; item; item = item->next) {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed.
        if (item->data) OPENSSL_cleanse(item->data, strlen(item->data));
    }
    curl_slist_free_all(list);
}

// Loopback must never be sent to a proxy; the user's own no-proxy entries stay in force. A lone "*" (no proxy
// for any host) is kept alone: inside a list libcurl would take it for a host name.
static std::string no_proxy_list() {
    std::string list = "127.0.0.1,localhost,::1";
    const char* user = getenv("no_proxy");
    // The upper-case variable counts only when the lower-case one is unset or empty; the two are
    // not combined.
    if (!user || !*user) user = getenv("NO_PROXY");
    if (user && *user) {
        if (trim_ascii(user) == "*") return "*";
        list += ',';
        list += user;
    }
    return list;
}

// Takes the header lines of the whole transfer, which may hold several response heads. When a
// header repeats within one head, the last one wins.
void http_parse_response_head(std::string_view head, Http_Response* response) {
    size_t start = 0;
    while (start <= head.size()) {
        size_t newline = head.find('\n', start);
        size_t stop = newline == std::string_view::npos ? head.size() : newline;
        // A line may still end in "\r"; trimming the value below removes it.
        std::string_view line = head.substr(start, stop - start);
        start = stop + 1;
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response head (after 100 Continue, for example): only the final head counts.
            wipe_string(&response->request_id);
            response->retry_after = 0;
        } else {
            size_t colon = line.find(':');
            // Skips the blank line that ends a head, as well as lines with no name before the
            // colon.
            if (colon != std::string_view::npos && colon != 0) {
                std::string_view name = trim_ascii(line.substr(0, colon));
                std::string_view value = trim_ascii(line.substr(colon + 1));
                if (equal_ignoring_ascii_case(name, "Retry-After")) {
                    response->retry_after = http_retry_after(value);
                } else if (equal_ignoring_ascii_case(name, "x-request-id") ||
                           equal_ignoring_ascii_case(name, "x-requestid") ||
                           equal_ignoring_ascii_case(name, "apim-request-id")) {
                    response->request_id.assign(value);
                }
            }
        }
        if (newline == std::string_view::npos) break;
    }
}

// Runs one blocking transfer on a pooled or new handle. Once a handle is taken, each path goes
// through the shared cleanup at the end; the response is filled only on success.
Transport_Error curl_send(Curl_Transport* transport, const Http_Request& request, Http_Response* response) {
    Http_Response discarded;
    if (!response) response = &discarded;
    *response = Http_Response{};
    if (!transport) return transport_error("curl transport is not configured");

    Curl_Cancel_Context context;
    context.transport = transport;
    // Read before the first cancel test, so a cancel from here on is caught: either that test sees
    // the flag, or the progress callback sees the generation differ.
    context.generation = transport->cancel_generation.load();
    context.cancelled = request.cancelled;
    context.request_cancelled = request.request_cancelled;
    // The generation was read just above, so comparing it would tell nothing; only the flags count
    // here.
    if (cancel_seen(context, false)) return transport_error("HTTP transport cancelled", true);
    if (!transport->initialized) return transport_error("curl transport is not initialized");

    CURL* handle = nullptr;
    {
        // Held only while a handle is taken, not during the transfer. The most recently returned
        // handle goes out first, the one whose connections are likeliest to be still open.
        std::lock_guard lock(transport->pool_mutex);
        if (transport->idle_count > 0) {
            handle = static_cast<CURL*>(transport->idle[--transport->idle_count]);
            transport->idle[transport->idle_count] = nullptr;
        }
    }
    if (!handle) handle = curl_easy_init();
    if (!handle) return transport_error("curl_easy_init failed");

    Curl_Buffer body;
    body.observer = request.observer;
    body.maximum = http_response_limit(request.max_response_bytes);
    Curl_Buffer header;
    header.maximum = http_max_header_bytes;

    std::string no_proxy = no_proxy_list();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_buffer_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, curl_buffer_write);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &header);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Quenlith/0.1");
    // Redirects are not followed: a 3xx comes back to the caller as a status, and headers with
    // keys are not sent on to another address.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is needed when several threads run
    // transfers.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl leaves progress reporting off by default; without this line the callback would not
    // run, and neither a cancel nor the idle timeout would work.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, curl_transfer_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(transport->connect_timeout_ms));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the requested host; the option above checks
    // only its chain.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy.c_str());

    bool observed = request.observer.receive != nullptr;
    if (observed) {
        // For an observed response the transport's timeout limits the silence between data, not
        // the total. With 30000 ms there and no request timeout, a stream may run on as long as
        // bytes keep arriving within 30 s of each other. The cast makes the conversion to
        // nanoseconds 64-bit.
        context.idle_timeout = int64_t(transport->request_timeout_ms > 0 ? transport->request_timeout_ms : 0) *
                               1000000;
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(request.timeout_ms > 0 ? request.timeout_ms : 0));
    } else {
        long total = 0;
        // The shorter of the two limits applies: 10000 and 30000 give 10000. If only one is
        // positive it is used alone, and if neither is, the total stays 0, which libcurl takes as
        // no limit.
        if (request.timeout_ms > 0 && transport->request_timeout_ms > 0) {
            total = long(request.timeout_ms < transport->request_timeout_ms ? request.timeout_ms
                                                                            : transport->request_timeout_ms);
        } else if (request.timeout_ms > 0) {
            total = request.timeout_ms;
        } else if (transport->request_timeout_ms > 0) {
            total = transport->request_timeout_ms;
        }
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, total);
    }

    curl_slist* header_list = nullptr;
    Transport_Error failure;
    for (const Http_Header& item : request.headers) {
        std::string line;
        // Reserving the full length avoids a reallocation, which would leave part of a key behind
        // in freed memory that the wipe cannot reach.
        line.reserve(item.name.size() + item.value.size() + 2);
        line += item.name;
        line += ": ";
        line += item.value;
        // libcurl copies the line, so the local one can be wiped at once. The result goes into its
        // own variable because a failed append returns null, and header_list must still reach the
        // cleanup.
        curl_slist* appended = curl_slist_append(header_list, line.c_str());
        wipe_string(&line);
        if (!appended) {
            failure = transport_error("curl could not append HTTP header");
            break;
        }
        header_list = appended;
    }
    if (failure.ok() && header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);

    if (failure.ok()) {
        // GET needs no option, since a fresh or reset handle defaults to it.
        if (request.method == "POST") {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            // The explicit size lets a body with zero bytes go out whole. libcurl does not copy
            // the data set below, so request.body must stay unchanged until the transfer ends.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
        } else if (request.method != "GET") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (context.idle_timeout > 0) {
            // The idle clock starts here, so time spent connecting or waiting for the first byte
            // counts as silence too.
            context.last_progress = monotonic_ns();
            context.last_download = 0;
        }
        CURLcode code = curl_easy_perform(handle);
        if (code != CURLE_OK) {
            // The buffers and the context are asked first because libcurl's code alone is
            // ambiguous: an idle timeout and a cancel both end as aborted by callback, and an
            // overflow looks like a plain write error.
            if (body.rejected || header.rejected) {
                failure = transport_error("HTTP response exceeded its byte limit or could not be buffered", false,
                                          int32_t(code));
            } else if (context.timed_out) {
                failure = transport_error("Translation timed out waiting for more data", false, int32_t(code));
            } else if (code != CURLE_ABORTED_BY_CALLBACK && !cancel_seen(context, true)) {
                const char* text = curl_easy_strerror(code);
                failure = transport_error(text && *text ? text : "HTTP transport failed", false, int32_t(code));
                failure.owned_message = text && *text;
            } else {
                failure = transport_error("HTTP transport cancelled", true, int32_t(code));
            }
        } else {
            long status = 0;
            if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
                failure = transport_error("curl could not read HTTP status");
            } else {
                http_parse_response_head(header.bytes, response);
                response->status = int32_t(status);
                response->body = std::move(body.bytes);
                response->owned = true;
            }
        }
    }
    // Leaves no partial reply on failure. Chunks already given to an observer cannot be taken
    // back.
    if (!failure.ok()) *response = Http_Response{};
    // The handle goes first: its options still point at the header list and the local buffers, and
    // the reset drops them before the list is freed.
    curl_release_handle(transport, handle);
    free_header_list(header_list);
    wipe_string(&header.bytes);
    return failure;
}

// ---------------------------------------------------------------------------------------------------------
// The providers' entry
// ---------------------------------------------------------------------------------------------------------

Transport_Error http_transport_perform(const Http_Transport& transport, const Http_Request& request,
                                       Http_Response* response) {
    Http_Response discarded;
    if (!response) response = &discarded;
    *response = Http_Response{};
    // Taken once, so the tests before and after the transfer and the request itself all use the
    // same flag.
    std::atomic<int32_t>* flag = thread_request_cancel_flag;
    if (flag && flag->load() != 0) return transport_error("HTTP operation cancelled", true);
    if (!transport.perform) return transport_error("HTTP transport is not configured");
    Transport_Error error;
    if (flag) {
        // The request is const, so the thread's flag is added to a copy. That copy duplicates the
        // headers and body, which is why both are wiped after the call.
        Http_Request copy = request;
        copy.request_cancelled = flag;
        error = transport.perform(transport.data, copy, response);
        for (Http_Header& header : copy.headers) wipe_string(&header.value);
        wipe_string(&copy.body);
    } else {
        error = transport.perform(transport.data, request, response);
    }
    // Checked again after the transfer: a cancel that arrives late replaces even a successful
    // reply, which is dropped here.
    if (flag && flag->load() != 0) {
        free_response(response);
        free_transport_error(&error);
        return transport_error("HTTP operation cancelled", true);
    }
    return error;
}

// Leaves an empty response that can be filled again, so a repeated call is harmless.
void free_response(Http_Response* response) {
    if (!response) return;
    *response = Http_Response{};
}

// Resets the error to its default state in the same way; null is accepted.
void free_transport_error(Transport_Error* error) {
    if (!error) return;
    *error = Transport_Error{};
}
