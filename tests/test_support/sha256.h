#pragma once
// The SHA-256 of some bytes as 64 lower-case hexadecimal digits, as checksum lists write it.
#include <string>
#include <string_view>

#include <sodium.h>

namespace palvenor::test {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

}  // namespace palvenor::test
