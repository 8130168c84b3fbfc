// The enciphered form of a configuration definition file, as the download's payload carries it.
//
//   "TSLHDFX1", uint32 plain length, uint32 CRC-32 of the plain text (both little-endian),
//   then the plain text XOR a keystream (xorshift32 seeded with kHdfKeySeed ^ plain length,
//   one byte per step from the low byte of the state).
// This keeps the definitions from being read casually; it is not meant to be strong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::tools {

inline constexpr uint32_t kHdfKeySeed = 0x5EC0DE37u;

bool IsEnciphered(std::string_view fileBytes);
std::string EncipherDefinitions(std::string_view plain);
// The plain text, or nullopt with error set when the file is cut short or damaged.
std::optional<std::string> DecipherDefinitions(std::string_view fileBytes, std::string& error);

}  // namespace tamsel::tools
