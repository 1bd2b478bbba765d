// The field checks the application supplies to the toolkit's field rules: the ElevenLabs key field takes
// only a key the client can use, and hands it over as it is typed or pasted.
#include "app/provider_credentials.h"
#include "ui/views.h"

static void set_status(UI_State* ui, std::string_view message) {
    if (ui->services.set_status) ui->services.set_status(ui->services.data, true, message);
}

static void set_invalid(const ElevenLabs_Key_Field& field, bool invalid) {
    if (field.set_invalid) field.set_invalid(field.data, invalid);
}

static bool accept_elevenlabs_key(void* data, UI_State* ui, Input_Field_Check_Stage stage, std::string_view value) {
    const ElevenLabs_Key_Field& field = *static_cast<const ElevenLabs_Key_Field*>(data);
    if (stage == Input_Field_Check_Stage::Paste) {
        if (!value.empty() && elevenlabs_key_field_valid(value)) return true;
        set_invalid(field, true);
        set_status(ui, "ElevenLabs API key paste contains whitespace or invalid characters; the key was not changed");
        return false;
    }
    if (!elevenlabs_key_field_valid(value)) {
        set_invalid(field, true);
        set_status(ui, "ElevenLabs API key contains whitespace or invalid characters; the key was not changed");
        return false;
    }
    if (field.set_key && !field.set_key(field.data, value)) {
        set_invalid(field, true);
        set_status(ui, "Could not update the active ElevenLabs key");
        return false;
    }
    set_invalid(field, false);
    return true;
}

Input_Field_Check elevenlabs_key_field_check(ElevenLabs_Key_Field* field) {
    Input_Field_Check check;
    check.data = field;
    check.accept = accept_elevenlabs_key;
    return check;
}
