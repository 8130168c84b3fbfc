// The configuration image that cgs.exe generates and the module keeps in its EEPROM.
//
// Layout, all numbers little-endian:
//   0   "TCFG"
//   4   uint16 format version (1)
//   6   uint16 number of entries
//   8   uint32 total length L, this header and the CRC included
//   12  entries: uint16 id, uint16 data length, data
//   L-4 uint32 CRC-32 of bytes 0..L-5
// The device address entry (id kDeviceAddressEntryId) holds the six address bytes least
// significant first, as Bluetooth sends them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::tools {

inline constexpr uint16_t kDeviceAddressEntryId = 0x0001;
inline constexpr uint16_t kConfigImageVersion = 1;

struct ConfigEntry {
    uint16_t id = 0;
    std::vector<uint8_t> data;  // at most 65535 bytes
};

std::vector<uint8_t> EncodeConfigImage(const std::vector<ConfigEntry>& entries);
// The entries of an image at the start of data; nullopt when no valid image starts there.
std::optional<std::vector<ConfigEntry>> DecodeConfigImage(const uint8_t* data, size_t size);

using DeviceAddress = std::array<uint8_t, 6>;  // least significant byte first

// Exactly 12 hex digits, most significant first, either case; nullopt otherwise.
std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text);
// 12 upper-case hex digits, most significant first.
std::string FormatDeviceAddress(const DeviceAddress& address);

}  // namespace tamsel::tools
