// SHA-256 (OpenSSL's libcrypto), for the fingerprints of a unit's image and firmware source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tamsel::record {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace tamsel::record
