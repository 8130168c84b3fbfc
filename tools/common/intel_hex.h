// Intel HEX: data (00), end of file (01), extended segment (02) and linear (04) addresses, and
// start linear address (05). Images are kept as sorted, non-overlapping runs of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::tools {

struct HexSegment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

struct HexImage {
    std::vector<HexSegment> segments;  // ascending, neither overlapping nor touching
    std::optional<uint32_t> startAddress;

    size_t ByteCount() const;
    // Adds bytes at address, joining a run that they continue; false when they overlap a run.
    bool Add(uint32_t address, const uint8_t* data, size_t size);
};

struct HexParseResult {
    bool ok = false;
    HexImage image;
    std::string error;  // "line N: what is wrong" when !ok
};

// Reads a whole file's text. Blank lines are allowed; anything after the end-of-file record is
// ignored; a missing end-of-file record, a bad checksum or overlapping data is an error.
HexParseResult ParseIntelHex(std::string_view text);

// Writes the image with bytesPerRecord data bytes per line (1..255), CRLF line ends.
std::string FormatIntelHex(const HexImage& image, size_t bytesPerRecord = 16);

}  // namespace tamsel::tools
