// What the desktop program and the cleanup tool share about the Secret Service: the schemas of the stored
// credentials and the rule that no message bus is ever started for them. The cleanup tool compiles
// secret_service.cpp on its own: it depends on libsecret and libc only.
#pragma once

#include <libsecret/secret.h>

// The schema items are stored under: name "Quenlith", string attributes `target` and `user`.
const SecretSchema* credential_store_schema();

// The same attributes without the schema name: lookups and deletes match an item whatever schema name it
// was stored under, so both programs see the same items.
const SecretSchema* credential_match_schema();

// True when the session has a message bus to ask. GLib would otherwise autolaunch a bus of its own; a
// session without one has no Secret Service.
bool secret_session_bus_available();
