// Pieces shared by the OpenAI client's files (translation, streaming, dictionary, hyphenation); not part of
// the folder's public interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_json.h"
#include "providers/providers.h"

struct OpenAI_Response_Content {
    std::string type;
    std::string text;
};

struct OpenAI_Response_Output {
    std::string id;
    std::string phase;
    std::string type;
    std::vector<OpenAI_Response_Content> content;
};

struct OpenAI_Response {
    std::string id;
    std::string status;
    std::vector<OpenAI_Response_Output> output;
    std::string error_message;  // error.message; empty when none
};

// Typed read of a parsed reply; false when a mapped field has the wrong type.
bool read_openai_response(const json& value, OpenAI_Response* response);
bool read_openai_output_list(const json& value, std::vector<OpenAI_Response_Output>* output);
// Parses the body; on failure `error_message` still carries error.message when the body had one.
bool parse_openai_response(std::string_view body, OpenAI_Response* response, std::string* error_message);

// The answer of a non-streamed translation reply (final-answer rules).
std::string openai_output_text(const std::vector<OpenAI_Response_Output>& output);
// The first non-empty "output_text" part over all output items (dictionary and hyphenation replies).
std::string openai_first_output_text(const OpenAI_Response& response);

// The body every OpenAI request shares, pieces in this order: the model, store:false, the instructions, the
// input (`input_text` is JSON text and travels as one JSON string), no reasoning effort, the output token limit,
// the prompt cache key, "stream":true for a streamed request, and low verbosity with the strict output `format`
// (JSON text, inserted as it is).
std::string openai_request_body(std::string_view model, std::string_view instructions, std::string_view input_text,
                                int32_t max_output_tokens, std::string_view prompt_cache_key, bool stream,
                                std::string_view format);

// Parses a non-streamed reply, which must have the status "completed"; otherwise Invalid_Response with the
// reply's own error message, or `incomplete_message` when it carries none.
Provider_Error openai_completed_reply(std::string_view body, const char* incomplete_message, OpenAI_Response* reply);

// Starts a request of the client: clears the client's cancel flag and the transport's cancel request (a cancel
// from now on stops the request; Cancelled "HTTP transport cancelled" when one lands at once), then clones the
// configuration under the lock and checks the key: Internal "could not allocate OpenAI
// configuration" cannot happen with owned strings; blank key -> Configuration "OpenAI API key is not
// configured"; control bytes -> Configuration "OpenAI API key contains invalid characters". The snapshot is
// wiped on failure.
Provider_Error openai_snapshot(OpenAI_Client* client, OpenAI_Config* snapshot);

// Unless the client was cancelled since its snapshot, POSTs `body` to the snapshot's URL
// with the JSON content type and the bearer key. Transport failures become Cancelled/Network with the
// transport's text; a non-2xx status becomes openai_http_error. The key header is wiped afterwards.
Provider_Error openai_post(OpenAI_Client* client, const OpenAI_Config& snapshot, std::string body,
                           Http_Body_Observer observer, int64_t max_response_bytes, Http_Response* response);
