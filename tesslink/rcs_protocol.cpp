/*
 * Encodes and decodes RCS frames. Table-driven types take their field widths from one constexpr
 * layout table, while the stuffed type uses a byte-doubling form with its own builder and parser.
 * Build checks the payload against MaxPayload, then writes start, type, length, addresses,
 * command, revision, payload, check and end in that order. Parse scans a buffer for a '{',
 * dispatches on the type byte and, on success, removes the decoded frame from the front. The check
 * is a two's-complement sum, which makes the counted bytes total zero mod 256, or a table-driven
 * CRC-16 over each byte before it.
 */
#include "tesslink/rcs_protocol.h"

#include <cstddef>

namespace tesslink {
namespace {

// Rows made here are defined layouts; entries left zero-initialised in the table stay undefined.
constexpr PacketLayout Row(uint8_t length, uint8_t destination, uint8_t source, uint8_t command,
                           uint8_t revision, uint8_t check, uint8_t end) {
    return PacketLayout{1, 1, 1, length, destination, source, command, revision, check, end};
}

// One row per type 0x00-0x7F; a zero row is undefined.
constexpr std::array<PacketLayout, 128> MakeLayouts() {
    std::array<PacketLayout, 128> rows{};
    // These types have no field after the type byte: ParseTable rejects them, and BuildTable
    // writes only '{', the type and the raw payload.
    rows[0x00] = rows[0x01] = rows[0x04] = Row(0, 0, 0, 0, 0, 0, 0);
    // A 12-byte command exceeds MaxPayload's two-byte command limit, so this row can be parsed but
    // Build refuses it.
    rows[0x02] = Row(0, 0, 0, 12, 0, 0, 0);  // receive only
    rows[0x05] = Row(0, 0, 0, 11, 0, 0, 0);  // receive only
    // Example: for 0x0A, the length counts 2 + 2 address bytes, the sum and the end, so
    // CountedFields is 6 and an empty payload sends a length byte of 6.
    rows[0x0A] = rows[0x0B] = Row(1, 2, 2, 0, 0, kChecksumSum, 1);
    // IsTableDriven leaves out 0x10-0x1F, so Parse and MaxPayload never use these rows unless the
    // type is the stuffed type.
    rows[0x11] = Row(0, 0, 0, 0, 0, 0, 1);
    rows[0x12] = Row(2, 1, 1, 2, 0, kChecksumSum, 1);
    rows[0x13] = Row(1, 1, 1, 2, 0, kChecksumSum, 1);
    // 0x20-0x5F: bits 4, 3 and 2 widen destination, source and command to two bytes; bit 1
    // drops the sum, bit 0 drops the end marker. 0x40-0x5F have a two-byte length.
    for (int t = 0x20; t <= 0x5F; ++t) {
        // Example: 0x2C has bit 4 clear, bits 3 and 2 set and bits 1 and 0 clear, giving a 1-byte
        // destination, 2-byte source, 2-byte command, a sum and an end marker: CountedFields is 7.
        rows[t] =
            Row(t < 0x40 ? 1 : 2, static_cast<uint8_t>(1 + ((t >> 4) & 1)),
                static_cast<uint8_t>(1 + ((t >> 3) & 1)), static_cast<uint8_t>(1 + ((t >> 2) & 1)),
                0, (t & 2) ? 0 : kChecksumSum, (t & 1) ? 0 : 1);
    }
    // These rows override the loop's results. Example: 0x41 has no addresses, a two-byte command,
    // a revision and a two-byte CRC, so CountedFields is 2 + 1 + 2 + 1 = 6.
    rows[0x41] = Row(2, 0, 0, 2, 1, kChecksumCrc, 1);
    rows[0x42] = Row(2, 2, 2, 2, 1, kChecksumCrc, 1);
    rows[0x51] = Row(2, 0, 0, 2, 1, kChecksumSum, 1);
    rows[0x52] = Row(2, 2, 2, 2, 1, kChecksumSum, 1);
    rows[0x53] = Row(1, 0, 0, 2, 1, kChecksumSum, 1);
    rows[0x54] = Row(1, 2, 2, 2, 1, kChecksumSum, 1);
    // Types 0x64-0x7F stay undefined, so Parse drops their '{'.
    rows[0x60] = Row(1, 0, 0, 1, 0, kChecksumSum, 0);
    rows[0x61] = Row(1, 0, 0, 2, 0, 0, 1);
    rows[0x62] = Row(1, 0, 0, 2, 0, kChecksumSum, 1);
    rows[0x63] = Row(2, 0, 0, 2, 0, kChecksumSum, 1);
    return rows;
}

constexpr std::array<PacketLayout, 128> kLayouts = MakeLayouts();
constexpr PacketLayout kUndefined{};

// Entry i is byte i shifted through eight MSB-first steps of polynomial 0x8005 from a zero
// register.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// Types 0x00-0x0F predate revisions and CRCs: their rows never send either.
bool IsLegacy(uint8_t type) {
    return type < 0x10;
}

uint8_t RevisionWidth(uint8_t type, const PacketLayout& layout) {
    return IsLegacy(type) ? 0 : layout.revisionWidth;
}

uint8_t CheckWidth(uint8_t type, const PacketLayout& layout) {
    // For non-legacy types the kind's value is used directly as the check's width in bytes, which
    // is the one sum byte and the two CRC bytes BuildTable writes.
    if (IsLegacy(type)) return layout.checksumKind == kChecksumSum ? 1 : 0;
    return layout.checksumKind;
}

// Bytes the length field counts besides the payload.
int32_t CountedFields(uint8_t type, const PacketLayout& layout) {
    // The length field value is this plus the payload size; start byte, type and the length field
    // itself are not counted.
    return layout.destinationWidth + layout.sourceWidth + layout.commandWidth +
           RevisionWidth(type, layout) + CheckWidth(type, layout) + layout.endMarker;
}

bool IsTableDriven(uint8_t type) {
    return type < 0x10 || (type >= 0x20 && type < 0x80);
}

void PushBigEndian(ByteBuffer& out, uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.Push(static_cast<uint8_t>(value >> (8 * i)));
}

uint8_t TwosComplement(uint8_t sum) {
    // Computed in eight bits: a sum of 0x37 gives 0xC9, and 0 gives 0, so the counted bytes plus
    // the check add to 0 mod 256.
    return static_cast<uint8_t>(0x100 - sum);
}

uint8_t SumOf(const uint8_t* bytes, int32_t count) {
    uint8_t sum = 0;
    for (int32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

}  // namespace

const PacketLayout& LayoutOf(uint8_t type) {
    // Types 0x80 and above map to the zero layout, whose valid flag is false.
    return type < 128 ? kLayouts[type] : kUndefined;
}

uint16_t Crc16(const uint8_t* bytes, int32_t count) {
    uint16_t crc = 0;
    for (int32_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

int32_t MaxPayload(uint8_t type) {
    // The stuffed length byte is payload + 6 and must fit in one byte, so the payload may be at
    // most 249 bytes.
    if (type == kStuffedType) return 255 - 6;
    const PacketLayout& layout = LayoutOf(type);
    if (!layout.valid || !IsTableDriven(type) || layout.commandWidth > 2) return -1;
    // A layout without a length field has no limit of its own; keep it within the largest
    // frame a length field could describe.
    const int32_t fieldMax = layout.lengthWidth == 1 ? 0xFF : 0xFFFF;
    // Examples: 0x2C gives 255 - 7 = 248; 0x40 has a two-byte length and gives 65535 - 5 = 65530;
    // 0x00 has no length field and gives 65535.
    return fieldMax - (layout.lengthWidth == 0 ? 0 : CountedFields(type, layout));
}

void CRCSProtocol::ResetFields(uint8_t frameType) {
    // Each parse attempt starts here, so after kNoFrame or kIncomplete the fields hold whatever
    // the partial attempt decoded.
    type = frameType;
    sourceId = destinationId = command = 0;
    revision = 0;
    rawFrame.Clear();
    payload.Clear();
}

bool CRCSProtocol::Build(ByteBuffer& output) const {
    output.Clear();
    const int32_t maxPayload = MaxPayload(type);
    // A negative limit marks a type Build cannot send; output stays empty when it returns false.
    if (maxPayload < 0 || payload.Size() > maxPayload) return false;
    return type == kStuffedType ? BuildStuffed(output) : BuildTable(output);
}

bool CRCSProtocol::BuildTable(ByteBuffer& output) const {
    const PacketLayout& layout = LayoutOf(type);
    output.Push(kFrameStart);
    output.Push(type);
    PushBigEndian(output, static_cast<uint32_t>(CountedFields(type, layout) + payload.Size()),
                  layout.lengthWidth);
    PushBigEndian(output, destinationId, layout.destinationWidth);
    PushBigEndian(output, sourceId, layout.sourceWidth);
    PushBigEndian(output, command, layout.commandWidth);
    PushBigEndian(output, revision, RevisionWidth(type, layout));
    output.Append(payload.Data(), payload.Size());
    const uint8_t check = CheckWidth(type, layout);
    if (check == kChecksumSum) {
        // Both checks cover everything written so far, the start byte and the type included.
        output.Push(TwosComplement(SumOf(output.Data(), output.Size())));
    } else if (check == kChecksumCrc) {
        PushBigEndian(output, Crc16(output.Data(), output.Size()), 2);
    }
    if (layout.endMarker) output.Push(kFrameEnd);
    return true;
}

bool CRCSProtocol::BuildStuffed(ByteBuffer& output) const {
    const uint8_t length = static_cast<uint8_t>(payload.Size() + 6);
    const uint8_t header[] = {kFrameStart,
                              kStuffedType,
                              length,
                              static_cast<uint8_t>(destinationId),
                              static_cast<uint8_t>(sourceId),
                              static_cast<uint8_t>(command >> 8),
                              static_cast<uint8_t>(command)};
    // The sum is taken over the unstuffed bytes, '{' and type included; the doubled copies never
    // enter it.
    const uint8_t sum =
        static_cast<uint8_t>(SumOf(header, sizeof header) + SumOf(payload.Data(), payload.Size()));
    auto pushStuffed = [&output](uint8_t byte) {
        output.Push(byte);
        if (byte == kFrameStart || byte == kFrameEnd) output.Push(byte);
    };
    // Only the opening '{' and the type go out single; every later '{' or '}' among length,
    // addresses, command, payload and check is doubled, which leaves the closing '}' as the only
    // lone one.
    output.Push(kFrameStart);
    output.Push(kStuffedType);
    for (std::size_t i = 2; i < sizeof header; ++i) pushStuffed(header[i]);
    for (int32_t i = 0; i < payload.Size(); ++i) pushStuffed(payload.Data()[i]);
    pushStuffed(TwosComplement(sum));
    output.Push(kFrameEnd);
    return true;
}

ParseResult CRCSProtocol::Parse(ByteBuffer& input) {
    // Junk before a '{' and a '{' whose type yields no frame are dropped one byte at a time; an
    // incomplete frame returns at once with the input kept, so later bytes can complete it.
    while (input.Size() >= 2) {
        if (input.At(0) != kFrameStart) {
            input.Erase(0, 1);
            continue;
        }
        const uint8_t frameType = input.At(1);
        ParseResult result = ParseResult::kNoFrame;
        if (frameType == kStuffedType) {
            result = ParseStuffed(input);
        } else if (IsTableDriven(frameType)) {
            result = ParseTable(input);
        }
        if (result != ParseResult::kNoFrame) return result;
        input.Erase(0, 1);
    }
    return ParseResult::kNoFrame;
}

ParseResult CRCSProtocol::ParseTable(ByteBuffer& input) {
    const uint8_t frameType = input.At(1);
    ResetFields(frameType);
    const PacketLayout& layout = LayoutOf(frameType);
    // A layout with no field after the type byte has no end that a receiver could find:
    // such a '{' is treated as garbage.
    if (!layout.valid || layout.lengthWidth + layout.commandWidth + layout.endMarker == 0) {
        return ParseResult::kNoFrame;
    }
    rawFrame.Push(kFrameStart);
    rawFrame.Push(frameType);
    // A valid layout needs at least one byte after the type before any field can be read.
    if (input.Size() < 3) return ParseResult::kIncomplete;

    enum Element {
        kLength,
        kDestination,
        kSource,
        kCommand,
        kRevision,
        kPayload,
        kCheck,
        kEnd,
        kDone
    };
    // The payload width is unknown until the length field is read; a layout without a length field
    // keeps a payload of 0.
    int32_t widths[kDone] = {layout.lengthWidth,
                             layout.destinationWidth,
                             layout.sourceWidth,
                             layout.commandWidth,
                             RevisionWidth(frameType, layout),
                             0,
                             CheckWidth(frameType, layout),
                             layout.endMarker};
    // Steps to the next element with a nonzero width, skipping absent fields, and reaches kDone
    // after the last one.
    auto nextPresent = [&widths](int element) {
        do {
            ++element;
        } while (element < kDone && widths[element] == 0);
        return element;
    };

    const uint8_t* bytes = input.Data();
    uint8_t sum = static_cast<uint8_t>(kFrameStart + frameType);
    uint16_t length = 0;
    int element = nextPresent(-1);
    int32_t taken = 0;  // bytes of the current element so far
    int32_t pos = 2;
    while (element != kDone) {
        if (pos >= input.Size()) return ParseResult::kIncomplete;
        const uint8_t byte = bytes[pos++];
        rawFrame.Push(byte);
        // The check and end bytes are outside the sum, matching BuildTable, which sums before
        // writing them.
        if (element != kCheck && element != kEnd) sum = static_cast<uint8_t>(sum + byte);
        ++taken;
        switch (element) {
            case kLength:
                length = IsLegacy(frameType) ? byte : static_cast<uint16_t>((length << 8) | byte);
                if (taken == widths[kLength]) {
                    const int32_t counted = CountedFields(frameType, layout);
                    // A length below the counted fields cannot describe a frame. Example: 0x2C
                    // with length 9 leaves a 9 - 7 = 2 byte payload.
                    if (length < counted) return ParseResult::kNoFrame;
                    widths[kPayload] = length - counted;
                }
                break;
            case kDestination:
                destinationId = static_cast<uint16_t>((destinationId << 8) | byte);
                break;
            case kSource:
                sourceId = static_cast<uint16_t>((sourceId << 8) | byte);
                break;
            case kCommand:
                command = static_cast<uint16_t>((command << 8) | byte);
                break;
            case kRevision:
                revision = byte;
                break;
            case kPayload:
                payload.Push(byte);
                break;
            case kCheck:
                if (layout.checksumKind == kChecksumSum) {
                    if (byte != TwosComplement(sum)) return ParseResult::kNoFrame;
                } else if (taken == 2) {
                    // Both CRC bytes are already in rawFrame; the CRC covers every byte before
                    // them, and the high byte sits at index covered.
                    const int32_t covered = rawFrame.Size() - 2;
                    const uint16_t received =
                        static_cast<uint16_t>((rawFrame.At(covered) << 8) | byte);
                    if (received != Crc16(rawFrame.Data(), covered)) return ParseResult::kNoFrame;
                }
                break;
            case kEnd:
                if (byte != kFrameEnd) return ParseResult::kNoFrame;
                break;
            default:
                break;
        }
        if (taken == widths[element]) {
            element = nextPresent(element);
            taken = 0;
        }
    }
    // Only the decoded frame is consumed; bytes behind it stay for the next Parse.
    input.Erase(0, pos);
    return ParseResult::kComplete;
}

ParseResult CRCSProtocol::ParseStuffed(ByteBuffer& input) {
    ResetFields(kStuffedType);
    rawFrame.Push(kFrameStart);
    rawFrame.Push(kStuffedType);
    constexpr int32_t kShortestFrame = 9;
    // The shortest stuffed frame is '{', type, length, destination, source, two command bytes,
    // check and '}', which is 9 bytes.
    if (input.Size() < kShortestFrame) return ParseResult::kIncomplete;

    enum State {
        kLength,
        kDestination,
        kSource,
        kCommandHigh,
        kCommandLow,
        kPayload,
        kCheck,
        kEnd
    };
    State state = kLength;
    bool pendingEscape = false;
    int32_t payloadLength = 0;
    uint8_t sum = static_cast<uint8_t>(kFrameStart + kStuffedType);
    const uint8_t* bytes = input.Data();
    for (int32_t pos = 2; pos < input.Size();) {
        const uint8_t byte = bytes[pos++];
        // The first byte of a '{' or '}' pair is decoded; the second is only recorded in rawFrame
        // and skipped.
        if (byte == kFrameStart || byte == kFrameEnd) {
            if (pendingEscape) {  // the second of a doubled pair
                rawFrame.Push(byte);
                pendingEscape = false;
                continue;
            }
            pendingEscape = true;
        }
        if (state <= kPayload) sum = static_cast<uint8_t>(sum + byte);
        rawFrame.Push(byte);
        switch (state) {
            case kLength:
                // A length below 6 cannot cover its own fields; length 6 means an empty payload.
                if (byte < 6) return ParseResult::kNoFrame;
                payloadLength = byte - 6;
                state = kDestination;
                break;
            case kDestination:
                destinationId = byte;
                state = kSource;
                break;
            case kSource:
                sourceId = byte;
                state = kCommandHigh;
                break;
            case kCommandHigh:
                command = static_cast<uint16_t>(byte << 8);
                state = kCommandLow;
                break;
            case kCommandLow:
                command = static_cast<uint16_t>(command | byte);
                // With no payload the next decoded byte is the check.
                state = payloadLength > 0 ? kPayload : kCheck;
                break;
            case kPayload:
                payload.Push(byte);
                if (payload.Size() == payloadLength) state = kCheck;
                break;
            case kCheck:
                // The running sum already holds every counted byte; the check is not in it.
                if (byte != TwosComplement(sum)) return ParseResult::kNoFrame;
                state = kEnd;
                break;
            case kEnd:
                if (byte != kFrameEnd) return ParseResult::kNoFrame;
                // pos has counted the doubled bytes too, so the whole stuffed frame leaves the
                // input.
                input.Erase(0, pos);
                return ParseResult::kComplete;
        }
    }
    // The input ended before the closing '}'; the caller keeps the bytes and waits for more.
    return ParseResult::kIncomplete;
}

}  // namespace tesslink
