/*
 * Erases a string's buffer before giving it up.
 */
#include "domain/base/wipe.h"

#include <openssl/crypto.h>

void wipe_string(std::string* text) {
    if (!text) return;
    // Growing to the capacity never reallocates, so no unwiped copy is left behind.
    text->resize(text->capacity());
    OPENSSL_cleanse(text->data(), text->size());
    text->clear();
    text->shrink_to_fit();
}
