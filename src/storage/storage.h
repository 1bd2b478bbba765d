// Storage: the profile database (quenlith.db) and everything kept in it. Include this header for the whole
// storage interface; each sub-header lists its records and procedures with their threads and owners.
#pragma once

#include "storage/repository.h"
#include "storage/schema.h"
#include "storage/audio_paths.h"
#include "storage/cards.h"
#include "storage/stored_dictionary.h"
#include "storage/history_translation.h"
#include "storage/history.h"
#include "storage/vocabulary_edit.h"
#include "storage/audio_assets.h"
#include "storage/card_audio.h"
#include "storage/speech_cache.h"
#include "storage/translation_cache.h"
#include "storage/hyphenation_cache.h"
#include "storage/inventory.h"
#include "storage/retention.h"
