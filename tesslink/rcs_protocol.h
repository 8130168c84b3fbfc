// The RCS frame codec: one frame's header and payload, built into bytes or found in a stream.
#pragma once

#include <array>
#include <cstdint>

#include "tesslink/byte_buffer.h"

namespace tesslink {

// The shape of one packet type's frame; widths in bytes.
struct PacketLayout {
    uint32_t valid;            // non-zero: the type is defined
    uint8_t startMarker;       // 1: '{' opens the frame
    uint8_t typeByte;          // 1: the type byte follows '{'
    uint8_t lengthWidth;       // 0, 1 or 2
    uint8_t destinationWidth;  // 0, 1 or 2
    uint8_t sourceWidth;       // 0, 1 or 2
    uint8_t commandWidth;      // 0, 1 or 2; 11 and 12 in two receive-only rows
    uint8_t revisionWidth;     // 0 or 1
    uint8_t checksumKind;      // 0 none, 1 8-bit sum, 2 CRC-16; also the check's width
    uint8_t endMarker;         // 1: '}' closes the frame
};

inline constexpr uint8_t kFrameStart = 0x7B;  // '{'
inline constexpr uint8_t kFrameEnd = 0x7D;    // '}'
inline constexpr uint8_t kStuffedType = 0x13;
inline constexpr uint8_t kChecksumSum = 1;
inline constexpr uint8_t kChecksumCrc = 2;

// The layout of a type 0x00-0x7F (an undefined row for anything else).
const PacketLayout& LayoutOf(uint8_t type);

// CRC-16, polynomial 0x8005, initial value 0, MSB first, no reflection, no final XOR.
uint16_t Crc16(const uint8_t* bytes, int32_t count);

// Largest payload a type's length field can describe; -1 when the type cannot be built.
int32_t MaxPayload(uint8_t type);

enum class ParseResult { kNoFrame = 0, kIncomplete = 1, kComplete = 2 };

class CRCSProtocol {
  public:
    CRCSProtocol() = default;
    virtual ~CRCSProtocol() = default;

    // Clears output and writes the frame for the header fields and payload. False when the
    // type cannot be built or the payload does not fit the type's length field.
    bool Build(ByteBuffer& output) const;

    // Finds the first complete frame in input, fills the fields from it and removes it (and
    // the garbage before it) from input. Incomplete leaves the frame's bytes in input.
    ParseResult Parse(ByteBuffer& input);

    uint8_t type = 0;
    uint16_t sourceId = 0;
    uint16_t destinationId = 0;
    uint16_t command = 0;
    uint8_t revision = 0;
    ByteBuffer rawFrame;
    ByteBuffer payload;

  private:
    bool BuildTable(ByteBuffer& output) const;
    bool BuildStuffed(ByteBuffer& output) const;
    ParseResult ParseTable(ByteBuffer& input);
    ParseResult ParseStuffed(ByteBuffer& input);
    void ResetFields(uint8_t frameType);
};

}  // namespace tesslink
