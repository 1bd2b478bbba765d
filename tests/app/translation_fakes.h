// A fake translation table for the app tests: single-text, batch or streaming, counting its calls, with
// hooks to block a call, answer a wrong count or fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "providers/providers.h"

struct Fake_Translation_Table {
    enum class Kind { Single, Batch, Streaming };
    Kind kind = Kind::Batch;
    std::string identity;              // the cache identity slot's answer
    std::string detected = "ja";       // the source language every result reports
    int calls = 0;                     // provider calls of any kind
    std::vector<size_t> batch_sizes;   // texts per batch or stream call
    std::vector<std::string> texts;    // every text sent, in order
    std::vector<std::string> sources;  // the source language of every call
    int short_call = 0;                // this call (1-based) answers one result too few
    int fail_call = 0;                 // this call (1-based) fails with `failure`
    Provider_Error failure = provider_error(Provider_Error_Kind::Network, "fake network failure");
    std::function<void()> during_call; // runs inside every call (a test blocks here)

    static std::string translated(std::string_view text) { return "T(" + std::string(text) + ")"; }

    Provider_Error answer(std::span<const std::string> batch, std::string_view source,
                          std::vector<Translation_Result>* results) {
        ++calls;
        batch_sizes.push_back(batch.size());
        sources.emplace_back(source);
        texts.insert(texts.end(), batch.begin(), batch.end());
        if (during_call) during_call();
        if (calls == fail_call) return failure;
        for (const std::string& text : batch) results->push_back({translated(text), detected, 0.75f, true, "req"});
        if (calls == short_call && !results->empty()) results->pop_back();
        return {};
    }

    Translation_Provider table() {
        Translation_Provider t;
        t.data = this;
        t.cache_identity = [](void* data) { return static_cast<Fake_Translation_Table*>(data)->identity; };
        if (kind == Kind::Single) {
            t.translate = [](void* data, std::string_view text, std::string_view source, std::string_view,
                             Translation_Result* result) {
                auto* self = static_cast<Fake_Translation_Table*>(data);
                std::string owned(text);
                std::vector<Translation_Result> results;
                Provider_Error error = self->answer(std::span<const std::string>(&owned, 1), source, &results);
                if (error.ok() && !results.empty()) *result = std::move(results[0]);
                return error;
            };
        } else if (kind == Kind::Batch) {
            t.translate_batch = [](void* data, std::span<const std::string> texts, std::string_view source,
                                   std::string_view, std::vector<Translation_Result>* results) {
                return static_cast<Fake_Translation_Table*>(data)->answer(texts, source, results);
            };
        } else {
            // A stream previews each item twice (half, then whole) before the call returns.
            t.translate_batch_streaming = [](void* data, std::span<const std::string> texts, std::string_view source,
                                             std::string_view, const Translation_Preview& preview,
                                             std::vector<Translation_Result>* results) {
                auto* self = static_cast<Fake_Translation_Table*>(data);
                if (preview.proc != nullptr) {
                    for (size_t i = 0; i < texts.size(); ++i) {
                        std::string whole = translated(texts[i]);
                        preview.proc(preview.ctx, int64_t(i), whole.substr(0, whole.size() / 2), "");
                        preview.proc(preview.ctx, int64_t(i), whole, self->detected);
                    }
                }
                return self->answer(texts, source, results);
            };
        }
        return t;
    }
};

// A flag a blocked fake call waits on, with a bounded wait so a failing test cannot hang.
struct Call_Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    void block() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};
