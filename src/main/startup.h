// Start-up and shut-down of the desktop program, as one list of steps.
//
// `run_desktop_program` builds, in this order, everything the interface needs: the profile folder, the
// repository, the credential store, the OCR worker client (nothing started), six HTTP transports, the provider
// clients, the settings, the provider router and the `App`; starts the cache-retention thread; runs the UI; and
// then releases everything in the fixed shut-down order (the retention thread first, then the settings file,
// then the App, the clients, the transports, the OCR worker and the database). A step that fails prints its one
// line on standard error, releases what was built in the reverse order and ends with exit code 1.
//
// Tests reach every step through `Startup_Hooks`: make a step fail, watch objects being made and released,
// or run something else in place of the window. The shipped program passes no hooks. Main thread only.
#pragma once

#include <cstdint>
#include <string>

struct App;
struct UI_Run_Services;

// Steps that can fail, in start-up order.
enum class Startup_Step : int32_t {
    Profile_Folder = 0,
    Repository,
    Azure_Translation_Client,
    Azure_Dictionary_Client,
    OpenAI_Dictionary_Client,
    OpenAI_Translation_Client,
    ElevenLabs_Client,
    User_Interface,
};

// What start-up owns, in the order of creation; shut-down releases in the reverse order.
enum class Startup_Object : int32_t {
    Repository = 0,
    Credential_Store,
    Ocr_Worker,
    Azure_Translation_Transport,
    AnkiConnect_Transport,
    Azure_Dictionary_Transport,
    OpenAI_Translation_Transport,
    OpenAI_Dictionary_Transport,
    ElevenLabs_Transport,
    Azure_Translation_Client,
    Azure_Dictionary_Client,
    OpenAI_Dictionary_Client,
    OpenAI_Translation_Client,
    ElevenLabs_Client,
    Settings,
    Router,
    App,
    Cache_Retention,
};
const char* startup_object_name(Startup_Object object);

// Test seams; every slot may be empty.
struct Startup_Hooks {
    void* data = nullptr;
    // True makes `step` fail the way it fails on its own (with an injected error text).
    bool (*fail)(void* data, Startup_Step step) = nullptr;
    // Told after each object was made (`made` true) and after it was released (false).
    void (*trace)(void* data, Startup_Object object, bool made) = nullptr;
    // Runs in place of the window (ui_run); its result is ui_run's.
    bool (*run_ui)(void* data, App* app, const UI_Run_Services& services) = nullptr;
};

// The normal start of the desktop program in `profile` (created when missing). Returns the exit code: 0 after
// the window was closed, 1 after any failure. Everything it made is released on every path.
int run_desktop_program(const std::string& profile, const Startup_Hooks* hooks = nullptr);
