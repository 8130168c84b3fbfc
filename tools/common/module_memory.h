// The BLE module's memory as the tools see it: RAM for the minidriver, the EEPROM for the
// configuration image.
#pragma once

#include <cstdint>

namespace tamsel::tools {

inline constexpr uint32_t kRamBase = 0x00200000;
inline constexpr uint32_t kRamSize = 0x4000;  // 16 KiB
inline constexpr uint32_t kEepromBase = 0xFF000000;
inline constexpr uint32_t kEepromSize = 0x10000;  // 64 KiB

// Whether size bytes from address lie inside the memory at base of that size.
constexpr bool InMemory(uint64_t address, uint64_t size, uint32_t base, uint32_t memorySize) {
    return address >= base && address - base + size <= memorySize;
}

}  // namespace tamsel::tools
