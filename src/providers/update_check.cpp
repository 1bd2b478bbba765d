// The update check's thread, the manifest's rules and the version arithmetic.
#include "providers/update_check.h"

#include <exception>
#include <new>

#include "domain/base/handover.h"
#include "domain/base/thread.h"
#include "providers/provider_json.h"

// ---- Versions ------------------------------------------------------------------------------------------

Parsed_Version parse_version(std::string_view text) {
    // Accepts exactly three decimal parts separated by dots. `ok` is set only after the whole text
    // has passed, so each early return hands back a version marked as unreadable.
    Parsed_Version result{};
    if (text.empty() || text.size() > 32) return result;
    uint32_t parts[3] = {};
    size_t part = 0, digits = 0;
    uint64_t value = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        // The loop goes one step past the end so that the end closes the last part just as a dot
        // does. The index is tested first, which keeps text[i] from being read there.
        if (i == text.size() || text[i] == '.') {
            // Refuses an empty part, as in "1..2" or "1.2.", and stops a fourth part before it
            // would be written beyond the array.
            if (digits == 0 || part >= 3) return result;
            parts[part++] = static_cast<uint32_t>(value);
            digits = 0;
            value = 0;
            continue;
        }
        char c = text[i];
        if (c < '0' || c > '9') return result;
        // "0" alone is fine; in "01" the second character arrives with one digit read and a value
        // of 0, and the text is refused.
        if (digits == 1 && value == 0) return result;  // a longer part may not start with 0
        // Nine digits give at most 999999999, which fits the 32-bit parts, so the cast above loses
        // nothing.
        if (++digits > 9) return result;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (part != 3) return result;
    result.ok = true;
    result.major = parts[0];
    result.minor = parts[1];
    result.patch = parts[2];
    return result;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    Parsed_Version a = parse_version(candidate), b = parse_version(current);
    // If either version cannot be read, the answer is false, so a malformed candidate is not
    // offered as an update.
    if (!a.ok || !b.ok) return false;
    // The parts compare as numbers: 1.10.0 is newer than 1.9.0, although it sorts earlier as text.
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    return a.patch > b.patch;
}

// The parts are joined without any escaping. read_update_manifest compares the manifest's link
// with this result byte for byte, so a change to the format here makes it refuse manifests that
// use the old one.
std::string update_download_url(std::string_view base_url, std::string_view channel, std::string_view platform,
                                std::string_view version) {
    std::string url;
    url.append(base_url).append("/downloads/").append(channel).append("/").append(platform).append("/");
    url.append(version).append("?download=1");
    return url;
}

std::string update_manifest_url(const Update_Build& build) {
    return build.base_url + "/updates/" + build.channel + "/" + build.platform + ".json";
}

// ---- Manifest ------------------------------------------------------------------------------------------

Update_Check_Result read_update_manifest(const Update_Build& build, int32_t http_status, std::string_view body) {
    Update_Check_Result result{};
    result.status = Update_Status::Failed;
    // Without this test an unreadable own version would make is_newer_version return false, and
    // the check would wrongly report Up_To_Date.
    if (!parse_version(build.version).ok) return result;
    if (http_status != 200 || static_cast<int64_t>(body.size()) > update_manifest_max_bytes) return result;
    json manifest = parse_json(body);
    if (!manifest.is_object()) return result;
    int64_t schema = 0;
    bool present = false;
    std::string channel, platform;
    if (!read_integer_member(manifest, "schema_version", &schema, &present) || !present || schema != 1) return result;
    if (!read_string_member(manifest, "channel", &channel) || channel != build.channel) return result;
    if (!read_string_member(manifest, "platform", &platform) || platform != build.platform) return result;
    auto release = manifest.find("release");
    if (release == manifest.end() || !release->is_object()) return result;
    std::string version, url;
    if (!read_string_member(*release, "version", &version) || !read_string_member(*release, "download_page_url", &url))
        return result;
    // Two empty strings are the manifest's way of saying that nothing is released. If only one is
    // empty, the checks below fail it: an empty version does not parse, and an empty link cannot
    // equal the built one.
    if (version.empty() && url.empty()) {
        result.status = Update_Status::No_Release;
        return result;
    }
    if (!parse_version(version).ok) return result;
    // The link must be exactly the one built from this build's own base address, channel and
    // platform, so a manifest cannot send the user to another page.
    if (url != update_download_url(build.base_url, build.channel, build.platform, version)) return result;
    // An equal or older release ends here, with the version and link left empty.
    if (!is_newer_version(version, build.version)) {
        result.status = Update_Status::Up_To_Date;
        return result;
    }
    result.status = Update_Status::Available;
    result.version = std::move(version);
    result.url = std::move(url);
    return result;
}

Update_Check_Result check_for_update(const Update_Build& build, const Http_Transport& transport,
                                     std::atomic<int32_t>* cancel) {
    Update_Check_Result result{};
    if (!parse_version(build.version).ok) return result;
    Curl_Transport* own = nullptr;
    Http_Transport use = transport;
    // A transport without a perform function means that this call makes its own and destroys it at
    // the end. One passed in stays the caller's.
    if (!use.perform) {
        own = new (std::nothrow) Curl_Transport();
        if (!own) return result;
        curl_transport_init(own, 2000, 30000);
        use = curl_transport_table(own);
    }
    Http_Request request;
    request.method = "GET";
    request.url = update_manifest_url(build);
    request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
    request.max_response_bytes = update_manifest_max_bytes;
    request.timeout_ms = update_request_timeout_ms;
    // The transport gets a pointer to the flag, not its value, so a stop can reach a request that
    // is already running.
    request.cancelled = cancel;
    Http_Response response;
    Transport_Error error = use.perform(use.data, request, &response);
    // The body is read before the response is freed, and the result owns its strings. Both frees
    // run whether or not the request succeeded.
    if (error.ok()) result = read_update_manifest(build, response.status, response.body);
    free_response(&response);
    free_transport_error(&error);
    if (own) {
        curl_transport_destroy(own);
        delete own;
    }
    return result;
}

// ---- The thread --------------------------------------------------------------------------------------------

namespace {

void update_check_worker(Update_Job* job) {
    Update_Check_Result result;
    // An exception that left the thread's function would end the whole program, so it becomes an
    // ordinary result here.
    try {
        result = check_for_update(job->build, job->transport, &job->cancel);
    } catch (const std::exception&) {
        result = Update_Check_Result{};  // out of memory: Failed
    }
    job->status = result.status;
    job->version = std::move(result.version);
    job->url = std::move(result.url);
    // Raised last, after the result fields are written, because take_update_result reads them as
    // soon as it sees the flag.
    done_flag_raise(&job->done);
}

}  // namespace

bool start_update_check(Update_State* state, const Http_Transport& transport, Update_Build build) {
    // A finished job also blocks a new check until take_update_result or stop_update_check has
    // removed it.
    if (state->job) return false;
    auto* job = new (std::nothrow) Update_Job();
    if (!job) return false;
    job->build = std::move(build);
    job->transport = transport;
    // The build and transport must be set before this line, since the thread may read them at
    // once. It holds only a bare pointer, so the job has to live until the thread is joined.
    job->thread = start_named_thread("Quenlith update check", [job] { update_check_worker(job); });
    // If no thread started, the job is dropped and the state keeps the result of the previous
    // check.
    if (!job->thread.joinable()) {
        delete job;
        return false;
    }
    state->available_version.clear();
    state->download_url.clear();
    state->status = Update_Status::Checking;
    state->show_reminder = false;
    state->job = job;
    return true;
}

// Meant for polling: it returns false at once while the check is running. The strings are moved
// out first, because finish_update_job deletes the job; its join is short, as raising the flag is
// the worker's last step.
bool take_update_result(Update_State* state) {
    Update_Job* job = state->job;
    if (!job || job->done.load() == 0) return false;
    state->status = job->status;
    state->available_version = std::move(job->version);
    state->download_url = std::move(job->url);
    state->job = nullptr;
    finish_update_job(job);
    return true;
}

void finish_update_job(Update_Job* job) {
    if (!job) return;
    // The join must precede the delete, since the worker uses the job until it returns.
    if (job->thread.joinable()) job->thread.join();
    delete job;
}

void stop_update_check(Update_State* state) {
    if (!state->job) return;
    // Sets the flag that the request watches, then waits for the thread. A result that was ready
    // but not yet taken is discarded with the job.
    state->job->cancel.exchange(1);
    finish_update_job(state->job);
    state->job = nullptr;
}
