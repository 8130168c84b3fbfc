// SHA-256 (FIPS 180-4), for the fingerprint of the image a unit was programmed with.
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
