/*
 * Computes digests and checksums through libcrypto and zlib, and does Base64 by hand. The one-shot
 * functions keep no state; the hex forms take a raw digest and spell it out through hex_lower. A
 * Sha256_Stream owns its context from a successful begin until finish or free, so the order is
 * begin, updates, finish. An update or finish without a context returns false.
 */
#include "domain/base/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

std::array<uint8_t, 20> sha1(std::string_view bytes) {
    std::array<uint8_t, 20> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::array<uint8_t, 32> sha256(std::string_view bytes) {
    std::array<uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::string hex_lower(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    // Sized up front, two characters per byte, so the loop writes by index: byte 0x4D gives '4',
    // then 'd'.
    std::string out(count * 2, '0');
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::string sha1_hex(std::string_view bytes) {
    auto digest = sha1(bytes);
    return hex_lower(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view bytes) {
    auto digest = sha256(bytes);
    return hex_lower(digest.data(), digest.size());
}

bool sha256_stream_begin(Sha256_Stream* stream) {
    // Drops a digest still in progress, so a stream can be begun again. The context must therefore
    // be null or live, never uninitialised.
    free_sha256_stream(stream);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) return false;
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        // The context is not yet stored in the stream, so it must be freed here; the stream stays
        // empty after a failure.
        EVP_MD_CTX_free(context);
        return false;
    }
    stream->context = context;
    return true;
}

bool sha256_stream_update(Sha256_Stream* stream, const void* bytes, size_t count) {
    if (!stream->context) return false;
    // A failed update keeps the context, so the caller still has to finish or free the stream.
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(stream->context), bytes, count) == 1;
}

bool sha256_stream_finish(Sha256_Stream* stream, std::array<uint8_t, 32>* digest) {
    if (!stream->context) return false;
    unsigned int length = 0;
    bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(stream->context), digest->data(), &length) == 1 &&
              length == 32;
    // Freed whether or not the final step worked; a second finish returns false until the stream
    // is begun again.
    free_sha256_stream(stream);
    return ok;
}

void free_sha256_stream(Sha256_Stream* stream) {
    if (stream->context) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(stream->context));
    // Null makes a repeated free a no-op.
    stream->context = nullptr;
}

uint32_t crc32_of(std::string_view bytes, uint32_t previous) {
    uLong crc = previous;
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    // zlib takes 32-bit lengths; feed larger inputs in pieces.
    while (left > 0) {
        // At most 1 GiB per call, which fits uInt. The checksum carries over from piece to piece,
        // so the result equals that of a single pass.
        uInt piece = left > 0x40000000u ? 0x40000000u : uInt(left);
        crc = ::crc32(crc, data, piece);
        data += piece;
        left -= piece;
    }
    return uint32_t(crc);
}

static const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the other bits.
        // "Man" becomes 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out.push_back(base64_alphabet[n >> 18]);
        out.push_back(base64_alphabet[(n >> 12) & 63]);
        out.push_back(base64_alphabet[(n >> 6) & 63]);
        out.push_back(base64_alphabet[n & 63]);
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        // Eight bits fill one character and a third of the next, the rest being zero: "M" gives
        // "TQ==".
        uint32_t n = uint8_t(bytes[i]) << 16;
        out.push_back(base64_alphabet[n >> 18]);
        out.push_back(base64_alphabet[(n >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        // Sixteen bits need three characters, the last with two zero bits: "Ma" gives "TWE=".
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out.push_back(base64_alphabet[n >> 18]);
        out.push_back(base64_alphabet[(n >> 12) & 63]);
        out.push_back(base64_alphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> base64_decode(std::string_view text) {
    size_t length = text.size();
    // Padding is stripped only when the whole length is a multiple of four, and at most two signs.
    // Any other '=' reaches base64_value and is refused.
    if (length % 4 == 0 && length > 0 && text[length - 1] == '=') {
        length--;
        if (text[length - 1] == '=') length--;
    }
    // A single character left over carries six bits, too few for a byte.
    if (length % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(length * 3 / 4);
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < length; i++) {
        int value = base64_value(text[i]);
        if (value < 0) return std::nullopt;
        // Old bits shift out at the top, which does no harm: no more than 12 are pending at once,
        // and just the low `bits` bits are still to be used.
        accumulator = (accumulator << 6) | uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((accumulator >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, or the text was not produced by an encoder.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}
