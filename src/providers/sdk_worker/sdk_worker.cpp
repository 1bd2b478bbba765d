// The speech-worker client: the exchange with its deadline thread "Azure speech deadline", the request
// encoding and the reading of the worker's reply (see sdk_worker.h for the protocol and the locks).
#include "providers/sdk_worker/sdk_worker.h"

#include <csignal>
#include <nlohmann/json.hpp>

#include "domain/base/hash.h"
#include "domain/base/utf8.h"
#include "domain/speech/speech.h"
#include "platform/worker_process.h"
#include "providers/providers.h"

// ---------------------------------------------------------------------------------------------------------
// Life cycle and generations
// ---------------------------------------------------------------------------------------------------------

void sdk_worker_init(Sdk_Worker* worker, std::span<const std::string> arguments) {
    // The strings are copied, so the caller's list need only live through this call. No lock is
    // taken, and sdk_worker_call keeps a span into this vector for its exchange, so replacing the
    // list later would pull it from under a running call.
    worker->arguments.assign(arguments.begin(), arguments.end());
}

// Under state_lock.
static void kill_running_locked(Sdk_Worker* worker) {
    // The test for a positive id matters because kill() treats 0 and negative ids as process
    // groups: an id of 0 would signal the application's own group.
    if (worker->running && worker->process_id > 0) kill(worker->process_id, SIGKILL);
}

// Works without call_lock, so it returns without waiting for the exchange it ends. An exchange
// that is still queued or starting finds the raised generation at its next check; one that waits
// for a reply loses its process. The worker stays usable: a call made with the new generation runs
// normally.
void sdk_worker_stop(Sdk_Worker* worker) {
    if (!worker) return;
    std::lock_guard lock(worker->state_lock);
    worker->generation++;
    kill_running_locked(worker);
}

void sdk_worker_destroy(Sdk_Worker* worker) {
    if (!worker) return;
    {
        // This block must release state_lock before call_lock is taken below. A running exchange
        // holds call_lock and still needs state_lock to finish, so keeping both here would
        // deadlock.
        std::lock_guard lock(worker->state_lock);
        worker->stopped = true;
        worker->generation++;
        kill_running_locked(worker);
    }
    // Waits for the exchange in progress, which may still hold a span into the arguments. A call
    // that gets the lock afterwards sees `stopped` and returns Failed before it looks at the
    // emptied list.
    std::lock_guard call(worker->call_lock);
    worker->arguments.clear();
    worker->arguments.shrink_to_fit();
}

uint64_t sdk_worker_generation(Sdk_Worker* worker) {
    std::lock_guard lock(worker->state_lock);
    return worker->generation;
}

// The answer is a snapshot that a cancel can outdate as soon as the lock is released, so
// sdk_worker_call asks again after each step that may block. A null worker counts as not current.
bool sdk_worker_request_current(Sdk_Worker* worker, uint64_t generation) {
    if (!worker) return false;
    std::lock_guard lock(worker->state_lock);
    return !worker->stopped && worker->generation == generation;
}

uint64_t sdk_worker_next_request_id(Sdk_Worker* worker) {
    std::lock_guard lock(worker->state_lock);
    // Counting before returning makes the first id 1, so a reply without an id, which decodes as
    // 0, does not match it.
    return ++worker->request_counter;
}

pid_t sdk_worker_running_process(Sdk_Worker* worker) {
    std::lock_guard lock(worker->state_lock);
    return worker->running ? worker->process_id : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Exchange
// ---------------------------------------------------------------------------------------------------------

namespace {

// Lives on the stack of sdk_worker_call and reaches the deadline hook as its untyped data pointer,
// so the hook must not run after that exchange has returned.
struct Deadline_Watch {
    Sdk_Worker* worker;
    uint64_t generation;
};

// The deadline passed: the exchange ends only when nothing else ended it first.
bool expire_exchange(void* data) {
    auto* watch = static_cast<Deadline_Watch*>(data);
    std::lock_guard lock(watch->worker->state_lock);
    // Comparing and raising under one lock lets only one side end the exchange. If it started at
    // generation 4 and a cancel has made it 5, the hook returns false and kills nothing; if it is
    // still 4, the hook makes it 5 and claims the timeout.
    if (watch->worker->generation != watch->generation) return false;
    watch->worker->generation++;
    kill_running_locked(watch->worker);
    return true;
}

}  // namespace

// The caller reads the generation with sdk_worker_generation before preparing the request, so a
// cancel that arrives in between makes this call fail instead of going unnoticed. `reply` stays
// empty for every status but Ok.
Sdk_Worker_Status sdk_worker_call(Sdk_Worker* worker, uint64_t generation, std::string_view request,
                                  std::string* reply) {
    reply->clear();
    std::lock_guard call(worker->call_lock);
    // Checked only after call_lock is held, because the wait for an earlier exchange can be long
    // and a cancel may have come meanwhile.
    if (!sdk_worker_request_current(worker, generation)) return Sdk_Worker_Status::Failed;
    // The limit counts the request without its line end: 262144 bytes pass, 262145 do not.
    if (request.empty() || request.size() > sdk_worker_max_request_bytes) return Sdk_Worker_Status::Exchange_Failed;
    if (worker->arguments.empty() || worker->arguments[0].empty()) return Sdk_Worker_Status::Unavailable;

    std::span<const std::string> rest = std::span<const std::string>(worker->arguments).subspan(1);
    Worker_Start_Result started = worker_process_start(worker->arguments[0], rest, sdk_worker_max_reply_bytes);
    // Pipe trouble is kept apart from the other start failures because interpret_azure_sdk_reply
    // answers Unavailable with advice to reinstall, which would mislead when only a pipe could not
    // be made.
    if (started.failure == Worker_Start_Failure::Input_Pipe || started.failure == Worker_Start_Failure::Output_Pipe) {
        return Sdk_Worker_Status::Pipe_Failed;
    }
    if (started.failure != Worker_Start_Failure::None) return Sdk_Worker_Status::Unavailable;
    Worker_Process& process = started.process;

    bool current = true;
    {
        // Publishing the process and checking the generation again in one locked step leaves no
        // gap for a cancel. One that came earlier found no process to kill but raised the
        // generation, which is seen here; one that comes later finds the process and kills it.
        std::lock_guard lock(worker->state_lock);
        worker->process_id = process.process_id;
        worker->running = true;
        if (worker->stopped || worker->generation != generation) {
            kill_running_locked(worker);
            current = false;
        }
    }
    Sdk_Worker_Status status = Sdk_Worker_Status::Failed;
    // A stale exchange skips the request but not the clean-up below, since its process has already
    // been started.
    if (current) {
        Deadline_Watch watch{worker, generation};
        Worker_Deadline_Hooks hooks;
        hooks.expire = expire_exchange;
        hooks.data = &watch;
        hooks.thread_name = "Azure speech deadline";
        // The line end travels as a separate part, so the request with its key need not be copied
        // just to append one character.
        std::string_view parts[] = {request, "\n"};
        std::string line;
        Worker_Exchange_Result exchanged = worker_exchange(process, parts, worker->deadline_ms, hooks, line);
        // The order of these tests decides the status. A deadline also raises the generation, so
        // the timeout must be tested before staleness or it would be reported as Failed. A cancel
        // kills the process, which can look like a broken write or read, so staleness must be
        // tested before Exchange_Failed.
        if (!exchanged.deadline_started) {
            status = Sdk_Worker_Status::Failed;
        } else if (exchanged.timed_out) {
            status = Sdk_Worker_Status::Timed_Out;
        } else if (!sdk_worker_request_current(worker, generation)) {
            status = Sdk_Worker_Status::Failed;
        } else if (!exchanged.wrote || exchanged.read != Worker_Line_Status::Ok) {
            status = Sdk_Worker_Status::Exchange_Failed;
        } else {
            *reply = std::move(line);
            status = Sdk_Worker_Status::Ok;
        }
    }

    // The process ends with every exchange, answered or not; it is reaped before it leaves the state, so
    // its id cannot name another process while a cancel may still kill it.
    worker_process_kill(process);
    worker_process_stop(process);
    {
        // call_lock is still held here, so these lines cannot wipe the process of a following
        // exchange.
        std::lock_guard lock(worker->state_lock);
        worker->process_id = 0;
        worker->running = false;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------------------
// Request encoding
// ---------------------------------------------------------------------------------------------------------

// A JSON string written straight into `out`, so that no temporary copy of the key is left behind.
static void append_json_string(std::string* out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out->push_back('"');
    for (char c : text) {
        // Plain char may be signed, and then the bytes of non-ASCII UTF-8 would be negative and
        // fall below 0x20. As unsigned values they reach the last branch and are copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (byte < 0x20) {
            // Escaping the line feed also keeps the request on one line, which the protocol relies
            // on to find its end.
            switch (c) {
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '\t': out->append("\\t"); break;
            case '\b': out->append("\\b"); break;
            case '\f': out->append("\\f"); break;
            default:
                out->append("\\u00");
                out->push_back(hex[byte >> 4]);
                out->push_back(hex[byte & 15]);
            }
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

bool encode_azure_sdk_request(const Azure_SDK_Request& request, std::string* out) {
    out->clear();
    // The order must match `names` below, since the two arrays are paired by index.
    std::string_view strings[] = {request.key, request.region, request.endpoint,
                                  request.text, request.locale, request.voice};
    // Covers the longest fixed part exactly: 68 bytes for the six string names with their
    // punctuation and quotes, 41 for the other names and braces, and 51 for the numbers at full
    // width (20, 20 and 11). A new or renamed field must raise it.
    size_t capacity = 160;
    for (std::string_view text : strings) {
        if (!utf8_is_valid(text)) return false;
        capacity += text.size() * 6;
    }
    out->reserve(capacity);  // one allocation: growing would leave copies of the key in freed memory
    out->append("{\"schema_version\":").append(std::to_string(request.schema_version));
    out->append(",\"id\":").append(std::to_string(request.id));
    const char* names[] = {"key", "region", "endpoint", "text", "locale", "voice"};
    for (size_t i = 0; i < 6; i++) {
        out->append(",\"").append(names[i]).append("\":");
        append_json_string(out, strings[i]);
    }
    out->append(",\"rate_percent\":").append(std::to_string(request.rate_percent)).push_back('}');
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Reply
// ---------------------------------------------------------------------------------------------------------

bool decode_azure_sdk_response(std::string_view line, Azure_SDK_Response* response) {
    *response = Azure_SDK_Response{};
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line refuses together with arrays and bare values.
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    // Moves the string out of the parsed tree, because the audio can be many megabytes. An absent
    // key succeeds and keeps the default, but a key holding null is present and fails.
    auto string_member = [&](const char* key, std::string* out) {
        auto found = parsed.find(key);
        if (found == parsed.end()) return true;
        if (!found->is_string()) return false;
        *out = std::move(found->get_ref<std::string&>());
        return true;
    };
    // The library stores non-negative integers as unsigned, so 3 takes the second branch and -3
    // the first. 9223372036854775808 is too large for int64_t and fails, as does 1.0, which is a
    // float.
    auto signed_member = [&](const char* key, int64_t* out) {
        auto found = parsed.find(key);
        if (found == parsed.end()) return true;
        if (found->is_number_integer() && !found->is_number_unsigned()) *out = found->get<int64_t>();
        else if (found->is_number_unsigned() && found->get<uint64_t>() <= uint64_t(INT64_MAX)) *out = int64_t(found->get<uint64_t>());
        else return false;
        return true;
    };
    auto id = parsed.find("id");
    if (id != parsed.end()) {
        if (!id->is_number_unsigned()) return false;
        response->id = id->get<uint64_t>();
    }
    auto ok = parsed.find("ok");
    if (ok != parsed.end()) {
        if (!ok->is_boolean()) return false;
        response->ok = ok->get<bool>();
    }
    // The chain stops at the first bad member, so after false the response may be partly filled
    // and must not be used.
    return signed_member("schema_version", &response->schema_version) &&
           signed_member("provider_code", &response->provider_code) && string_member("error", &response->error) &&
           string_member("timing_error", &response->timing_error) &&
           string_member("audio_base64", &response->audio_base64) &&
           string_member("alignment_json", &response->alignment_json);
}

// Turns a reply with ok false into a user message. The numeric code is looked at first and the
// error text serves mainly for replies without a known code: code 3 with error "timeout" is still
// Rate_Limited, while code 0 with "timeout" is Network.
static Provider_Error failure_of(const Azure_SDK_Response& response) {
    using K = Provider_Error_Kind;
    int64_t code = response.provider_code;
    if (code == 1) return provider_error(K::Authentication, "Azure rejected the speech credentials");
    if (code == 2) return provider_error(K::Invalid_Response, "Azure rejected the speech request");
    if (code == 3) return provider_error(K::Rate_Limited, "Azure speech is busy. Try again later");
    if (code == 4) {
        return provider_error(K::Rate_Limited,
                              "Azure blocked the speech request. Check the Speech resource's access and quota");
    }
    if (code == 5 || code == 6 || response.error == "timeout") {
        return provider_error(K::Network, "Azure speech could not connect or timed out. Try again");
    }
    if (code == 7 || code == 8) return provider_error(K::Network, "Azure Speech could not complete this request. Try again");
    // Reached only when the code is outside 1 to 8. The timing_error then separates positions that
    // could not be mapped to the text from other timing failures.
    if (response.error == "timing_verification_failed") {
        if (response.timing_error == "unsupported_offsets" || response.timing_error == "ambiguous_offsets") {
            return provider_error(K::Invalid_Response,
                                  "Azure speech word positions could not be matched to the source text");
        }
        return provider_error(K::Invalid_Response, "Azure speech word timings could not be verified");
    }
    return provider_error(K::Invalid_Response, "Azure speech could not produce verified audio");
}

Provider_Error interpret_azure_sdk_reply(Sdk_Worker_Status status, std::string_view reply, uint64_t request_id,
                                         std::string_view text, std::string* wav, std::string* alignment_json) {
    using K = Provider_Error_Kind;
    // Both outputs are emptied first and filled only after the last check, so a caller sees either
    // audio with its timings or neither.
    wav->clear();
    alignment_json->clear();
    if (status == Sdk_Worker_Status::Timed_Out) return provider_error(K::Network, "Azure speech timed out. Try again");
    if (status == Sdk_Worker_Status::Unavailable) {
        return provider_error(K::Configuration, "Azure speech is missing from this build. Reinstall Quenlith");
    }
    // Gathers Failed, Exchange_Failed and Pipe_Failed. The caller gets one message for all three,
    // cancelled requests included.
    if (status != Sdk_Worker_Status::Ok) {
        return provider_error(K::Invalid_Response, "Azure speech worker did not return a complete response");
    }
    Azure_SDK_Response response;
    // An absent schema_version decodes as 0 and is refused here, and the id ties the reply to this
    // very request.
    if (!decode_azure_sdk_response(reply, &response) || response.schema_version != 1 || response.id != request_id) {
        return provider_error(K::Invalid_Response, "Azure speech returned invalid metadata");
    }
    if (!response.ok) return failure_of(response);

    // Tested on the encoded text, before decoding allocates anything. 29360128 characters decode
    // to at most 22020096 bytes (21 MiB), and the limit leaves 4 MiB of the longest reply line for
    // the other members.
    if (response.audio_base64.size() > sdk_worker_max_audio_base64) {
        return provider_error(K::Invalid_Response, "Azure speech returned too much audio");
    }
    Speech_Alignment alignment;
    // The real length is not known yet, so the timings are first held against the general ceiling
    // of 3600 seconds; bad ones are refused without decoding the audio.
    if (!decode_speech_alignment(response.alignment_json, &alignment) || !alignment.units ||
        !validate_speech_unit_alignment(text, alignment, sdk_worker_max_alignment_seconds)) {
        return provider_error(K::Invalid_Response, "Azure speech returned invalid timings");
    }
    std::optional<std::string> audio = base64_decode(response.audio_base64);
    double duration = 0;
    // The second validation uses the duration read from the WAV data, so timings that passed the
    // ceiling still fail if they do not fit this audio. The order matters: parse_sdk_wav sets
    // `duration` before it is used.
    if (!audio || !parse_sdk_wav(*audio, &duration) || !validate_speech_unit_alignment(text, alignment, duration)) {
        return provider_error(K::Invalid_Response, "Azure speech returned invalid audio");
    }
    *wav = std::move(*audio);
    *alignment_json = std::move(response.alignment_json);
    return {};
}
