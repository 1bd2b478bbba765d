// Which online services the user chose: the service mode and the primary provider per kind of work.
// The settings file stores these as numbers, and the provider router reads them, so the values are fixed.
#pragma once

#include <cstdint>

// Own_Azure means "use the user's own keys". Value 1 is not used (files never store it; reading maps every
// value other than 2 to Own_Azure).
enum class Provider_Mode : int64_t { Own_Azure = 0, Disabled = 2 };

enum class Translation_Service_Provider : int64_t { Azure = 0, OpenAI = 1 };
enum class Dictionary_Service_Provider : int64_t { Azure = 0, OpenAI = 1 };
enum class Speech_Service_Provider : int64_t { Azure = 0, ElevenLabs = 1 };
