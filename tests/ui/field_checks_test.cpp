// The field checks the application supplies: the ElevenLabs key field, typed and pasted.
#include <gtest/gtest.h>

#include "toolkit/field_fixture.h"
#include "toolkit/toolkit_fixture.h"
#include "ui/views.h"

// Drives the key field's check through the toolkit's own edit and paste calls, with lambdas in
// place of the client and the Settings page. The first test replaces the field's whole text and
// compares the value, the returned change, the invalid flag and the key handed over. The second
// sends text through SDL's clipboard and looks at the value, the flag and the status message. The
// callbacks write through untyped data pointers into locals of the test, so those locals must
// outlive the edits.
TEST(ElevenLabs_Key_Field, TypedKeysAreCheckedAndHandedToTheClient) {
    // The cases straddle the length limit: 2560 characters pass, 2561 do not. The UTF-8 bytes c3
    // a9 are refused although they are no whitespace.
    struct Case { std::string key; bool accepted; } cases[] = {
        {"sk_abc123", true}, {"", true}, {"with space", false}, {std::string(2561, 'k'), false},
        {std::string(2560, 'k'), true}, {"caf\xc3\xa9", false},
    };
    // The fake client and Settings page: the key handed over, and the key-invalid flag.
    struct Key_Fake { Status_Log status; std::string client_key = "unset"; bool invalid = true; bool refuse = false; };
    struct Wired { ElevenLabs_Key_Field field; };
    auto wire = [](Field_Fixture& f, Key_Fake& fake, Wired& wired) {
        f.ui.services.data = &fake;
        f.ui.services.set_status = [](void* data, bool, std::string_view message) {
            static_cast<Key_Fake*>(data)->status.messages.emplace_back(message);
        };
        wired.field.data = &fake;
        wired.field.set_invalid = [](void* data, bool invalid) { static_cast<Key_Fake*>(data)->invalid = invalid; };
        wired.field.set_key = [](void* data, std::string_view key) {
            auto* fake = static_cast<Key_Fake*>(data);
            if (fake->refuse) return false;
            fake->client_key = key;
            return true;
        };
        set_input_field_check(&f.ui, Input_Field::ElevenLabs_Key, elevenlabs_key_field_check(&wired.field));
    };
    for (const Case& c : cases) {
        Field_Fixture f(Input_Field::ElevenLabs_Key, "old");
        Key_Fake fake;
        Wired wired;
        wire(f, fake, wired);
        // The range 0 to 3 covers all of "old", so an accepted case leaves exactly c.key.
        bool changed = replace_active_text_range(&f.ui, 0, 3, c.key, Text_Edit_Kind::Other);
        EXPECT_EQ(f.value == c.key, c.accepted) << c.key.substr(0, 20);
        EXPECT_EQ(changed, c.accepted) << c.key.substr(0, 20);
        // The flag starts true, so an accepted key has to clear it, not merely leave it alone.
        EXPECT_EQ(fake.invalid, !c.accepted) << c.key.substr(0, 20);
        // "unset" differs from an empty key, so the "" case shows that clearing the field reaches
        // the client too.
        EXPECT_EQ(fake.client_key, c.accepted ? c.key : "unset") << c.key.substr(0, 20);
        if (!c.accepted) {
            ASSERT_EQ(fake.status.messages.size(), 1u);
            EXPECT_EQ(fake.status.messages[0],
                      "ElevenLabs API key contains whitespace or invalid characters; the key was not changed");
        }
    }
    // A client that cannot take the key leaves the field as it was.
    Field_Fixture f(Input_Field::ElevenLabs_Key, "old");
    Key_Fake fake;
    fake.refuse = true;
    // Starts cleared, unlike in the cases above, so finding it true later shows that the failed
    // hand-over raised it.
    fake.invalid = false;
    Wired wired;
    wire(f, fake, wired);
    EXPECT_FALSE(replace_active_text_range(&f.ui, 0, 3, "sk_new", Text_Edit_Kind::Other));
    EXPECT_EQ(f.value, "old");
    EXPECT_TRUE(fake.invalid);
    ASSERT_EQ(fake.status.messages.size(), 1u);
    EXPECT_EQ(fake.status.messages[0], "Could not update the active ElevenLabs key");
}


class ElevenLabs_Key_Paste : public testing::Test {
protected:
    void SetUp() override {
        Headless_UI once(1, 1, false);  // SDL video (dummy driver) for the clipboard
    }
};

// A paste goes in whole and as it is, or not at all.
TEST_F(ElevenLabs_Key_Paste, APasteWithWhitespaceIsRefusedWhole) {
    // An empty clipboard is refused, although replacing the text with nothing is accepted above;
    // the blank after "sk-key " is not trimmed to make the paste fit.
    struct Case { std::string clip; std::string result; const char* message; bool invalid; } cases[] = {
        {"sk-key ", "", "ElevenLabs API key paste contains whitespace or invalid characters; the key was not changed", true},
        {"", "", "ElevenLabs API key paste contains whitespace or invalid characters; the key was not changed", true},
        {"sk-key", "sk-key", nullptr, false},
    };
    for (const Case& c : cases) {
        Field_Fixture f(Input_Field::ElevenLabs_Key);
        bool invalid = false;
        ElevenLabs_Key_Field field;
        field.data = &invalid;
        field.set_invalid = [](void* data, bool value) { *static_cast<bool*>(data) = value; };
        set_input_field_check(&f.ui, Input_Field::ElevenLabs_Key, elevenlabs_key_field_check(&field));
        ASSERT_TRUE(SDL_SetClipboardText(c.clip.c_str()));
        paste_active_input_text(&f.ui);
        EXPECT_EQ(f.value, c.result) << c.clip;
        EXPECT_EQ(invalid, c.invalid) << c.clip;
        if (c.message) {
            ASSERT_EQ(f.status.messages.size(), 1u);
            EXPECT_EQ(f.status.messages[0], c.message);
        } else {
            EXPECT_TRUE(f.status.messages.empty());
        }
    }
}
