// An environment variable set, or removed, for the length of a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class Scoped_Env {
public:
    // Sets `name` to `value`, or removes it for null; the value it had (or its absence) comes back at the end.
    Scoped_Env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    Scoped_Env(const char* name, const std::optional<std::string>& value)
        : Scoped_Env(name, value ? value->c_str() : nullptr) {}
    ~Scoped_Env() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    Scoped_Env(const Scoped_Env&) = delete;
    Scoped_Env& operator=(const Scoped_Env&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};
