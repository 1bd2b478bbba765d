// The update check: asks the maker's update service whether a newer release exists for this build's channel
// and platform. One check runs at a time on its own thread, "Quenlith update check"; the thread fills its job
// record and sets the job's done flag last, and the UI thread takes the result when it sees the flag.
//
// The manifest is a small JSON document at "<base>/updates/<channel>/<platform>.json":
//   {"schema_version": 1, "channel": "...", "platform": "...",
//    "release": {"version": "major.minor.patch", "download_page_url": "<base>/downloads/<channel>/<platform>/<version>?download=1"}}
// A release is trusted only with exactly that download address, so a manifest cannot send the user elsewhere.
// Every failure (network, status, size, JSON, schema, addresses, memory) ends as Failed without a message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "providers/http_transport.h"

enum class Update_Status : int32_t { Idle = 0, Checking = 1, Available = 2, Up_To_Date = 3, No_Release = 4, Failed = 5 };

// What the check compares against: this build and where its update service lives.
struct Update_Build {
    std::string base_url;   // scheme and host of the update service, no trailing slash
    std::string version;    // installed version, major.minor.patch
    std::string channel;
    std::string platform;
};

struct Update_Job {
    std::thread thread;
    Update_Build build;
    Http_Transport transport;             // empty: the check builds a private transport
    std::atomic<int32_t> cancel{0};       // set at UI teardown; the request ends early
    std::atomic<int32_t> done{0};         // set by the worker as its very last action
    Update_Status status = Update_Status::Failed;
    std::string version;                  // the available version (the job's until taken)
    std::string url;                      // its download page
};

// The update state of the UI (UI thread only).
struct Update_State {
    Update_Job* job = nullptr;            // the running check, none when no check runs
    Update_Status status = Update_Status::Idle;
    std::string available_version;
    std::string download_url;
    bool show_reminder = false;
};

// The result of one check, as the worker computes it.
struct Update_Check_Result {
    Update_Status status = Update_Status::Failed;
    std::string version;
    std::string url;
};

// Limits of the exchange.
inline constexpr int64_t update_manifest_max_bytes = 16384;
inline constexpr int32_t update_request_timeout_ms = 5000;

struct Parsed_Version {
    bool ok = false;
    uint32_t major = 0, minor = 0, patch = 0;
};
// major.minor.patch: 1 to 32 bytes, three parts of 1 to 9 ASCII digits, no leading zero in a longer part,
// nothing else.
Parsed_Version parse_version(std::string_view text);
// Both versions parse and the candidate is greater (major, then minor, then patch).
bool is_newer_version(std::string_view candidate, std::string_view current);
// "<base>/downloads/<channel>/<platform>/<version>?download=1".
std::string update_download_url(std::string_view base_url, std::string_view channel, std::string_view platform,
                                std::string_view version);
// "<base>/updates/<channel>/<platform>.json".
std::string update_manifest_url(const Update_Build& build);
// The verdict on a manifest reply (status and body) for this build.
Update_Check_Result read_update_manifest(const Update_Build& build, int32_t http_status, std::string_view body);
// One whole check through `transport` (empty: a private libcurl transport with a 2,000 ms connect time-out),
// watching `cancel`. Any thread.
Update_Check_Result check_for_update(const Update_Build& build, const Http_Transport& transport,
                                     std::atomic<int32_t>* cancel);

// Starts a check unless one runs: the state's previous result is cleared and its status becomes Checking.
// False (state unchanged) when a check runs or the thread cannot start. UI thread.
bool start_update_check(Update_State* state, const Http_Transport& transport, Update_Build build);
// Takes a finished job's result into the state (nothing while it runs); true when a job finished now.
bool take_update_result(Update_State* state);
// Joins the job's thread and frees the job; nothing for none.
void finish_update_job(Update_Job* job);
// At teardown: cancels a running check, joins it and frees it.
void stop_update_check(Update_State* state);
