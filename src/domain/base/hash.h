// Hashes, checksums and Base64 over byte strings (libcrypto and zlib underneath).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::array<uint8_t, 20> sha1(std::string_view bytes);
std::array<uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal forms (40 and 64 characters).
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(const uint8_t* bytes, size_t count);

// Incremental SHA-256 for data that arrives in pieces (large files).
struct Sha256_Stream {
    void* context = nullptr;  // EVP_MD_CTX; owned
};
bool sha256_stream_begin(Sha256_Stream* stream);
bool sha256_stream_update(Sha256_Stream* stream, const void* bytes, size_t count);
bool sha256_stream_finish(Sha256_Stream* stream, std::array<uint8_t, 32>* digest);  // also frees
void free_sha256_stream(Sha256_Stream* stream);

// CRC-32 as zip and PNG use it; `previous` continues a running checksum (0 to start).
uint32_t crc32_of(std::string_view bytes, uint32_t previous = 0);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Accepts the standard alphabet with or without padding; white space is not allowed. Empty optional on bad input.
std::optional<std::string> base64_decode(std::string_view text);
