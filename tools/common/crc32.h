// CRC-32 as Ethernet and zip use it (reflected polynomial 0xEDB88320, initial and final
// value 0xFFFFFFFF): CRC32 of "123456789" is 0xCBF43926.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::tools {

// Continues a CRC: pass the previous result as crc (0 to start).
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

}  // namespace tamsel::tools
