// Start-up and shut-down of the desktop program (see startup.h for the order and its invariants).
#include "main/startup.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/settings.h"
#include "ocr/ocr_engine.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "platform/screen_capture.h"
#include "platform/x11_window.h"
#include "providers/http_transport.h"
#include "providers/providers.h"
#include "storage/audio_files.h"
#include "storage/repository.h"
#include "storage/retention.h"
#include "ui/ui_run.h"

const char* startup_object_name(Startup_Object object) {
    switch (object) {
        case Startup_Object::Repository: return "repository";
        case Startup_Object::Credential_Store: return "credential store";
        case Startup_Object::Ocr_Worker: return "OCR worker client";
        case Startup_Object::Azure_Translation_Transport: return "Azure translation transport";
        case Startup_Object::AnkiConnect_Transport: return "AnkiConnect transport";
        case Startup_Object::Azure_Dictionary_Transport: return "Azure dictionary transport";
        case Startup_Object::OpenAI_Translation_Transport: return "OpenAI translation transport";
        case Startup_Object::OpenAI_Dictionary_Transport: return "OpenAI dictionary transport";
        case Startup_Object::ElevenLabs_Transport: return "ElevenLabs transport";
        case Startup_Object::Azure_Translation_Client: return "Azure translation client";
        case Startup_Object::Azure_Dictionary_Client: return "Azure dictionary client";
        case Startup_Object::OpenAI_Dictionary_Client: return "OpenAI dictionary client";
        case Startup_Object::OpenAI_Translation_Client: return "OpenAI translation client";
        case Startup_Object::ElevenLabs_Client: return "ElevenLabs client";
        case Startup_Object::Settings: return "settings";
        case Startup_Object::Router: return "provider router";
        case Startup_Object::App: return "application record";
        case Startup_Object::Cache_Retention: return "cache retention";
    }
    return "unknown";
}

namespace {

// The six transports, in the order of creation. Connect and request time-outs in milliseconds.
enum Transport_Index { Azure_Translation = 0, AnkiConnect, Azure_Dictionary, OpenAI_Translation, OpenAI_Dictionary,
                       ElevenLabs, Transport_Count };
constexpr int32_t default_connect_timeout_ms = 10000;
constexpr int32_t default_request_timeout_ms = 30000;
constexpr int32_t ankiconnect_connect_timeout_ms = 2000;
constexpr int32_t ankiconnect_request_timeout_ms = 15000;

constexpr Startup_Object transport_objects[Transport_Count] = {
    Startup_Object::Azure_Translation_Transport, Startup_Object::AnkiConnect_Transport,
    Startup_Object::Azure_Dictionary_Transport,  Startup_Object::OpenAI_Translation_Transport,
    Startup_Object::OpenAI_Dictionary_Transport, Startup_Object::ElevenLabs_Transport,
};

// Everything start-up owns. Each field is empty until its step made it and empty again once released, so
// `release_startup` can run after any step.
struct Startup {
    const Startup_Hooks* hooks = nullptr;
    X11_Gl_Preload* gl_preload = nullptr;
    std::string profile;
    std::string database_path;
    std::string settings_path;
    std::string program_folder;
    Repository repository;
    bool repository_open = false;
    Secret_Service_Credential_Store credential_data;
    Credential_Store credential_store;
    Native_Ocr_Worker* ocr_worker = nullptr;
    X11_Capture capture_data;  // the capture table's data; its display connection opens on first use
    Curl_Transport* transports[Transport_Count] = {};
    Azure_Client* azure_translation = nullptr;
    Azure_Client* azure_dictionary = nullptr;
    OpenAI_Client* openai_dictionary = nullptr;
    OpenAI_Client* openai_translation = nullptr;
    ElevenLabs_Client* elevenlabs = nullptr;
    bool settings_loaded = false;  // the settings live in `app.settings` from their step on
    Provider_Router router;
    bool router_filled = false;
    App app;
    bool app_filled = false;
    Cache_Retention retention;
};

bool step_fails(const Startup& s, Startup_Step step) {
    return s.hooks && s.hooks->fail && s.hooks->fail(s.hooks->data, step);
}

void trace(const Startup& s, Startup_Object object, bool made) {
    if (s.hooks && s.hooks->trace) s.hooks->trace(s.hooks->data, object, made);
}

// Builds a provider client unless the step is made to fail. Construction can fail only for want of memory,
// which ends the process anyway; the seam stands in for it.
template <typename Client, typename Make>
Client* make_client(Startup& s, Startup_Step step, Startup_Object object, Make make) {
    if (step_fails(s, step)) return nullptr;
    Client* client = make();
    if (client) trace(s, object, true);
    return client;
}

// Shut-down: every object that exists, in the fixed order. The settings file is written only when the
// settings were loaded (that is, after the App took them).
void release_startup(Startup& s) {
    if (s.retention.running) {
        stop_cache_retention(&s.retention);
        trace(s, Startup_Object::Cache_Retention, false);
    }
    if (s.settings_loaded) {
        save_settings(s.app.settings, s.settings_path);
        free_settings(&s.app.settings);
        s.settings_loaded = false;
        trace(s, Startup_Object::Settings, false);
    }
    if (s.app_filled) {
        app_destroy(&s.app);
        s.app_filled = false;
        trace(s, Startup_Object::App, false);
    }
    x11_capture_close(s.capture_data);
    if (s.router_filled) {
        s.router_filled = false;
        trace(s, Startup_Object::Router, false);
    }
    if (s.elevenlabs) {
        elevenlabs_client_destroy(s.elevenlabs);
        delete s.elevenlabs;
        s.elevenlabs = nullptr;
        trace(s, Startup_Object::ElevenLabs_Client, false);
    }
    if (s.openai_translation) {
        openai_client_destroy(s.openai_translation);
        s.openai_translation = nullptr;
        trace(s, Startup_Object::OpenAI_Translation_Client, false);
    }
    if (s.openai_dictionary) {
        openai_client_destroy(s.openai_dictionary);
        s.openai_dictionary = nullptr;
        trace(s, Startup_Object::OpenAI_Dictionary_Client, false);
    }
    if (s.azure_dictionary) {
        azure_client_destroy(s.azure_dictionary);
        s.azure_dictionary = nullptr;
        trace(s, Startup_Object::Azure_Dictionary_Client, false);
    }
    if (s.azure_translation) {
        azure_client_destroy(s.azure_translation);
        s.azure_translation = nullptr;
        trace(s, Startup_Object::Azure_Translation_Client, false);
    }
    for (int i = Transport_Count - 1; i >= 0; i--) {
        if (!s.transports[i]) continue;
        curl_transport_destroy(s.transports[i]);
        delete s.transports[i];
        s.transports[i] = nullptr;
        trace(s, transport_objects[i], false);
    }
    if (s.ocr_worker) {
        native_ocr_worker_destroy(s.ocr_worker);
        delete s.ocr_worker;
        s.ocr_worker = nullptr;
        trace(s, Startup_Object::Ocr_Worker, false);
    }
    if (s.credential_store.data) {
        s.credential_store = Credential_Store{};
        trace(s, Startup_Object::Credential_Store, false);
    }
    if (s.repository_open) {
        repository_close(&s.repository);
        s.repository_open = false;
        trace(s, Startup_Object::Repository, false);
    }
    x11_gl_preload_free(s.gl_preload);
    s.gl_preload = nullptr;
}

// Prints the line of a failed step, releases everything made so far and gives the exit code.
int fail_startup(Startup& s, const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    release_startup(s);
    return 1;
}

}  // namespace

int run_desktop_program(const std::string& profile, const Startup_Hooks* hooks) {
    Startup s;
    s.hooks = hooks;
    s.profile = profile;
    // Every drawn frame allocates and frees a few MB (the renderer's own working memory). With the allocator's
    // default the freed top of the heap goes back to the system each time and every page of it faults in again
    // on the next frame; kept up to this size, the next frame reuses it.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // The window's OpenGL driver loads meanwhile: the database, the clients and SDL's own set-up need none of it.
    s.gl_preload = x11_gl_preload_start();

    // Profile folder and database.
    int folder_error = step_fails(s, Startup_Step::Profile_Folder) ? EACCES : create_folder_with_parents(profile);
    if (folder_error != 0)
        return fail_startup(s, std::string("Could not create application data directory: ") +
                                   std::strerror(folder_error) + "\n");
    s.database_path = path_join(profile, "quenlith.db");
    if (s.database_path.empty()) s.database_path = "quenlith.db";
    s.settings_path = path_join(profile, "settings.json");
    if (s.settings_path.empty()) s.settings_path = "settings.json";
    std::string repository_error = step_fails(s, Startup_Step::Repository)
                                       ? std::string("injected failure")
                                       : repository_open(&s.repository, s.database_path);
    if (!repository_error.empty())
        return fail_startup(s, "Could not open vocabulary database: " + repository_error + "\n");
    s.repository_open = true;
    trace(s, Startup_Object::Repository, true);

    // Display scaling needs nothing here: SDL reads each display's scale itself.

    // Credential store over the Secret Service; items are named with the "Quenlith/" prefix, no observer.
    s.credential_store = secret_service_credential_store(&s.credential_data);
    trace(s, Startup_Object::Credential_Store, true);

    s.program_folder = program_folder_path();
    if (s.program_folder.empty()) s.program_folder = ".";

    // The OCR worker is located, not started: the scan controller's warm-up starts it.
    s.ocr_worker = new Native_Ocr_Worker();
    native_ocr_worker_init(*s.ocr_worker);
    trace(s, Startup_Object::Ocr_Worker, true);

    for (int i = 0; i < Transport_Count; i++) {
        s.transports[i] = new Curl_Transport();
        curl_transport_init(s.transports[i], default_connect_timeout_ms, default_request_timeout_ms);
        trace(s, transport_objects[i], true);
    }
    s.transports[AnkiConnect]->connect_timeout_ms = ankiconnect_connect_timeout_ms;
    s.transports[AnkiConnect]->request_timeout_ms = ankiconnect_request_timeout_ms;

    // Provider clients hold no key yet: the UI reads the stored keys and hands them over.
    Azure_Config azure_config;
    azure_config.endpoint = azure_default_endpoint;
    OpenAI_Config openai_config;
    openai_config.url = openai_default_url;
    openai_config.model = openai_default_model;
    s.azure_translation = make_client<Azure_Client>(s, Startup_Step::Azure_Translation_Client,
                                                    Startup_Object::Azure_Translation_Client, [&] {
        return azure_client_create(azure_config, curl_transport_table(s.transports[Azure_Translation]));
    });
    if (!s.azure_translation) return fail_startup(s, "Could not initialize Azure services.\n");
    // Azure speech with timings runs the speech worker beside the program; without a program folder every
    // synthesis reports the worker as missing.
    {
        std::string folder = program_folder_path();
        std::string worker_path =
            folder.empty() ? std::string() : path_join(path_join(folder, azure_speech_worker_folder), azure_speech_worker_name);
        azure_client_enable_sdk(s.azure_translation, worker_path);
    }
    s.azure_dictionary = make_client<Azure_Client>(s, Startup_Step::Azure_Dictionary_Client,
                                                   Startup_Object::Azure_Dictionary_Client, [&] {
        return azure_client_create(azure_config, curl_transport_table(s.transports[Azure_Dictionary]));
    });
    if (!s.azure_dictionary) return fail_startup(s, "Could not initialize Azure dictionary services.\n");
    s.openai_dictionary = make_client<OpenAI_Client>(s, Startup_Step::OpenAI_Dictionary_Client,
                                                     Startup_Object::OpenAI_Dictionary_Client, [&] {
        return openai_client_create(openai_config, curl_transport_table(s.transports[OpenAI_Dictionary]));
    });
    if (!s.openai_dictionary) return fail_startup(s, "Could not initialize OpenAI dictionary services.\n");
    s.openai_translation = make_client<OpenAI_Client>(s, Startup_Step::OpenAI_Translation_Client,
                                                      Startup_Object::OpenAI_Translation_Client, [&] {
        return openai_client_create(openai_config, curl_transport_table(s.transports[OpenAI_Translation]));
    });
    if (!s.openai_translation) return fail_startup(s, "Could not initialize OpenAI translation services.\n");
    // ElevenLabs speech on its own transport, with the public endpoint as base URL.
    s.elevenlabs = make_client<ElevenLabs_Client>(s, Startup_Step::ElevenLabs_Client, Startup_Object::ElevenLabs_Client,
                                                  [&]() -> ElevenLabs_Client* {
        auto* client = new ElevenLabs_Client();
        if (elevenlabs_client_init(client, elevenlabs_default_base_url, curl_transport_table(s.transports[ElevenLabs])))
            return client;
        delete client;
        return nullptr;
    });
    if (!s.elevenlabs) return fail_startup(s, "Could not initialize ElevenLabs speech.\n");

    // Settings: a missing or unreadable file gives the defaults. They move into the App below.
    s.app.settings = load_settings(s.settings_path);
    s.settings_loaded = true;
    trace(s, Startup_Object::Settings, true);

    // Router: both translation tables, both speech tables (Azure through the speech worker of the translation
    // client), the selectors from the settings, epoch 1.
    s.router.azure_translation = azure_translation_table(s.azure_translation);
    s.router.azure_speech = azure_speech_table(s.azure_translation);
    s.router.elevenlabs_speech = elevenlabs_speech_table(s.elevenlabs);
    s.router.openai_translation = openai_translation_table(s.openai_translation);
    s.router.provider_mode.store(int32_t(s.app.settings.provider_mode == Provider_Mode::Disabled
                                             ? Provider_Mode::Disabled
                                             : Provider_Mode::Own_Azure));
    s.router.primary_translation_provider.store(
        int32_t(s.app.settings.primary_translation_provider == Translation_Service_Provider::OpenAI
                    ? Translation_Service_Provider::OpenAI
                    : Translation_Service_Provider::Azure));
    s.router.primary_speech_provider.store(
        int32_t(s.app.settings.primary_speech_provider == Speech_Service_Provider::ElevenLabs
                    ? Speech_Service_Provider::ElevenLabs
                    : Speech_Service_Provider::Azure));
    s.router.epoch.store(1);
    s.router_filled = true;
    trace(s, Startup_Object::Router, true);

    // The App: tables over what was built; every other field starts at zero.
    s.app.repository = &s.repository;
    s.app.capture = x11_screen_capture(&s.capture_data);
    s.app.ocr = native_ocr_engine(s.ocr_worker);
    s.app.translation = translation_router_table(&s.router);
    s.app.azure_dictionary = azure_dictionary_table(s.azure_dictionary);
    s.app.openai_dictionary = openai_dictionary_table(s.openai_dictionary);
    s.app.speech = speech_router_table(&s.router);
    s.app.status = App_Status::Idle;
    s.app.document.segmentation = s.app.settings.text_segmentation;
    s.app.capture_region = s.app.settings.active_region;
    s.app_filled = true;
    trace(s, Startup_Object::App, true);

    start_cache_retention(&s.retention, s.database_path, s.app.settings.audio_cache_max_bytes);
    if (s.retention.running) trace(s, Startup_Object::Cache_Retention, true);

    UI_Run_Services services;
    services.azure_translation = s.azure_translation;
    services.azure_dictionary = s.azure_dictionary;
    services.openai_translation = s.openai_translation;
    services.openai_dictionary = s.openai_dictionary;
    services.elevenlabs = s.elevenlabs;
    services.router = &s.router;
    services.credential_store = s.credential_store;
    services.anki_transport = curl_transport_table(s.transports[AnkiConnect]);
    services.program_folder = s.program_folder;
    services.gl_preload = s.gl_preload;
    bool ran = false;
    if (!step_fails(s, Startup_Step::User_Interface))
        ran = hooks && hooks->run_ui ? hooks->run_ui(hooks->data, &s.app, services) : ui_run(&s.app, services);
    if (!ran) std::fputs("Quenlith could not start its desktop interface.\n", stderr);

    release_startup(s);
    return ran ? 0 : 1;
}
