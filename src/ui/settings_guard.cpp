// The guard on every way out of the Settings page (a sidebar tab, a service tab, closing the window): typed
// service keys are neither lost nor left half-applied. When the edited keys differ from the saved ones the user
// chooses Save, Don't save or Cancel (Return and Escape choose Cancel).
#include "app/app.h"
#include "app/provider_credentials.h"
#include "ui/pages.h"

namespace {

constexpr Input_Field credential_fields[] = {Input_Field::Translator_Key, Input_Field::Translator_Region,
                                             Input_Field::OpenAI_Key,     Input_Field::Speech_Key,
                                             Input_Field::Speech_Region,  Input_Field::ElevenLabs_Key};

int ask_unsaved_credentials(UI_Shell* shell) {
    SDL_MessageBoxButtonData buttons[3] = {
        {0, 1, "Save"},
        {0, 2, "Don't save"},
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 3, "Cancel"},
    };
    SDL_MessageBoxData box{};
    box.flags = SDL_MESSAGEBOX_WARNING | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    box.window = shell->ui.window;
    box.title = "Unsaved credentials";
    box.message = "You have unsaved credential changes.\nSave your changes before leaving?";
    box.numbuttons = 3;
    box.buttons = buttons;
    if (shell->views.message_box) return shell->views.message_box(shell->views.data, &box);
    int chosen = -1;
    if (!SDL_ShowMessageBox(&box, &chosen)) return -1;
    return chosen;
}

// Puts the saved keys back in place of the edited ones and gives them to the clients.
bool discard_credential_edits(UI_Shell* shell) {
    UI_State* ui = &shell->ui;
    App* app = shell->app;
    Credentials_State& state = shell->credentials;
    if (scan_running(shell)) {
        if (app) set_status(app, App_Status::Ready, "Wait for the current operation before discarding credentials");
        return false;
    }
    Provider_Credentials restored;
    if (!clone_settings_credentials(state.saved, &restored)) {
        if (app) set_status(app, App_Status::Error, "Could not restore saved credentials");
        return false;
    }
    Provider_Credentials previous = std::move(state.edited);
    state.edited = std::move(restored);
    // A primary provider must not be left without a saved key.
    if (app) reconcile_provider_selection(&app->settings, state.edited);
    if (app && !apply_provider_credentials(app, &state)) {
        free_provider_credentials(&state.edited);
        state.edited = std::move(previous);
        return false;
    }
    free_provider_credentials(&previous);
    state.paste_rejected = false;
    // The discarded keys must not come back through undo.
    free_credential_text_histories(ui, false);
    for (Input_Field field : credential_fields) {
        Text_Input_State* slot = &ui->inputs[static_cast<size_t>(field)];
        Rect rect = slot->rect;
        *slot = Text_Input_State{};
        slot->rect = rect;
    }
    return true;
}

}  // namespace

bool confirm_leave_settings(UI_Shell* shell) {
    UI_State* ui = &shell->ui;
    if (ui->page != UI_Page::Settings) return true;
    if (provider_credentials_equal(shell->credentials.edited, shell->credentials.saved)) return true;
    close_dropdown(ui);
    ui->left_pressed = false;
    ui->left_held = false;
    if (!ui->window && !shell->views.message_box) return false;
    switch (ask_unsaved_credentials(shell)) {
    case 1:
        return shell->app && save_provider_credentials(shell->app, &shell->credentials);
    case 2:
        return discard_credential_edits(shell);
    default:
        return false;
    }
}
