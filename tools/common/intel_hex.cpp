/*
 * Reads and writes Intel HEX text as a HexImage of sorted address runs. ParseIntelHex checks each
 * record's length and checksum, tracks the base address that type 02 and 04 records set, and
 * passes data records to HexImage::Add, which merges them with adjacent runs and refuses overlaps.
 * FormatIntelHex walks the runs in order, writing a type 04 record whenever the upper 16 address
 * bits change, data records cut at 64 KiB boundaries, then the optional start address and the end
 * record. AppendRecord supplies every record's checksum.
 */
#include "tools/common/intel_hex.h"

#include <algorithm>
#include <cstdio>

namespace tamsel::tools {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string LineError(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

void AppendRecord(std::string& out, uint8_t type, uint16_t address, const uint8_t* data,
                  size_t size) {
    char field[16];
    // The checksum is the two's complement of the sum of count, both address bytes, type and data,
    // so a record's bytes sum to 0 mod 256: count 02, address 0000, type 04, data 00 01 sum to
    // 0x07, giving checksum 0xF9.
    uint32_t sum = static_cast<uint32_t>(size) + (address >> 8) + (address & 0xFFu) + type;
    std::snprintf(field, sizeof field, ":%02X%04X%02X", static_cast<unsigned>(size), address, type);
    out += field;
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(field, sizeof field, "%02X", data[i]);
        out += field;
        sum += data[i];
    }
    std::snprintf(field, sizeof field, "%02X\r\n",
                  static_cast<unsigned>((0x100u - (sum & 0xFFu)) & 0xFFu));
    out += field;
}

}  // namespace

size_t HexImage::ByteCount() const {
    size_t total = 0;
    for (const HexSegment& s : segments) total += s.bytes.size();
    return total;
}

bool HexImage::Add(uint32_t address, const uint8_t* data, size_t size) {
    if (size == 0) return true;
    // Computed in 64 bits, so a run ending exactly at 4 GiB (end 0x100000000) is accepted and
    // anything past it is refused.
    const uint64_t end = uint64_t{address} + size;
    if (end > 0x100000000ull) return false;
    // it is the first run starting at or after address; since runs are sorted and disjoint, only
    // it and the run before it can overlap the new bytes.
    auto it = std::lower_bound(segments.begin(), segments.end(), address,
                               [](const HexSegment& s, uint32_t a) { return s.address < a; });
    if (it != segments.end() && it->address < end) return false;
    if (it != segments.begin()) {
        HexSegment& before = *(it - 1);
        const uint64_t beforeEnd = uint64_t{before.address} + before.bytes.size();
        if (beforeEnd > address) return false;
        // Bytes continuing the previous run are appended to it; if they also reach the next run,
        // the two merge so that no runs touch. Runs 0x00..0x0F and 0x20..0x2F plus 16 bytes at
        // 0x10 become one run 0x00..0x2F.
        if (beforeEnd == address) {
            before.bytes.insert(before.bytes.end(), data, data + size);
            if (it != segments.end() && it->address == end) {  // the gap is now closed
                before.bytes.insert(before.bytes.end(), it->bytes.begin(), it->bytes.end());
                segments.erase(it);
            }
            return true;
        }
    }
    // Bytes ending where the next run starts are prepended to it, and that run's address moves
    // down to theirs.
    if (it != segments.end() && it->address == end) {
        it->bytes.insert(it->bytes.begin(), data, data + size);
        it->address = address;
        return true;
    }
    segments.insert(it, HexSegment{address, std::vector<uint8_t>(data, data + size)});
    return true;
}

HexParseResult ParseIntelHex(std::string_view text) {
    HexParseResult result;
    uint32_t base = 0;
    size_t lineNumber = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // find gives npos on a last line without a newline; min turns that into the text's end,
        // and pos then passes size and ends the loop.
        const size_t eol = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] != ':') {
            result.error = LineError(lineNumber, "a record must start with ':'");
            return result;
        }
        line.remove_prefix(1);
        // After the colon, count, two address bytes, type and checksum need at least 10 hex
        // digits, and whole bytes need an even number.
        if (line.size() < 10 || line.size() % 2 != 0) {
            result.error = LineError(lineNumber, "record too short or of odd length");
            return result;
        }
        std::vector<uint8_t> bytes(line.size() / 2);
        for (size_t i = 0; i < bytes.size(); ++i) {
            const int hi = HexDigit(line[2 * i]);
            const int lo = HexDigit(line[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                result.error = LineError(lineNumber, "not a hex digit");
                return result;
            }
            bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        const size_t count = bytes[0];
        // The count's data bytes plus count, two address bytes, type and checksum.
        if (bytes.size() != count + 5) {
            result.error = LineError(lineNumber, "byte count does not match the record length");
            return result;
        }
        uint32_t sum = 0;
        // Summing every byte, checksum included, must give 0 mod 256.
        for (uint8_t b : bytes) sum += b;
        if ((sum & 0xFFu) != 0) {
            result.error = LineError(lineNumber, "checksum mismatch");
            return result;
        }
        const uint32_t offset = (uint32_t{bytes[1]} << 8) | bytes[2];
        const uint8_t type = bytes[3];
        const uint8_t* data = bytes.data() + 4;
        switch (type) {
            case 0x00:
                if (!result.image.Add(base + offset, data, count)) {
                    result.error =
                        LineError(lineNumber, "data overlaps earlier data or passes 4 GiB");
                    return result;
                }
                break;
            case 0x01:
                result.ok = true;
                return result;
            case 0x02:
            case 0x04:
                if (count != 2) {
                    result.error = LineError(lineNumber, "address record needs 2 data bytes");
                    return result;
                }
                // Type 02 shifts its value by 4 and type 04 by 16: a value of 0x1234 gives base
                // 0x12340 or 0x12340000.
                base = ((uint32_t{data[0]} << 8) | data[1]) << (type == 0x02 ? 4 : 16);
                break;
            case 0x03:
                break;  // start segment address: meaningless for this chip
            case 0x05:
                if (count != 4) {
                    result.error = LineError(lineNumber, "start address record needs 4 data bytes");
                    return result;
                }
                result.image.startAddress = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                                            (uint32_t{data[2]} << 8) | data[3];
                break;
            default:
                result.error = LineError(lineNumber, "unknown record type " + std::to_string(type));
                return result;
        }
    }
    // Reached when the text ends before a type 01 record; lineNumber is then the last line read.
    result.error = LineError(lineNumber, "no end-of-file record");
    return result;
}

std::string FormatIntelHex(const HexImage& image, size_t bytesPerRecord) {
    // The count field is one byte, so a record holds at most 255 data bytes.
    bytesPerRecord = std::clamp<size_t>(bytesPerRecord, 1, 255);
    std::string out;
    uint32_t upper = 0;
    // Forces a type 04 record before the first data, even when its upper bits are 0.
    bool upperWritten = false;
    for (const HexSegment& segment : image.segments) {
        size_t done = 0;
        while (done < segment.bytes.size()) {
            const uint32_t address = segment.address + static_cast<uint32_t>(done);
            if (!upperWritten || (address >> 16) != upper) {
                upper = address >> 16;
                const uint8_t field[2] = {static_cast<uint8_t>(upper >> 8),
                                          static_cast<uint8_t>(upper)};
                AppendRecord(out, 0x04, 0, field, 2);
                upperWritten = true;
            }
            // A record never crosses a 64 KiB boundary: its offset field is 16 bits.
            const size_t toBoundary = 0x10000u - (address & 0xFFFFu);
            // At address 0x1FFF8 with 16 bytes per record, toBoundary is 8, so 8 bytes go now and
            // the next record starts at 0x20000 after a new 04 record.
            const size_t n = std::min({bytesPerRecord, segment.bytes.size() - done, toBoundary});
            AppendRecord(out, 0x00, static_cast<uint16_t>(address & 0xFFFFu),
                         segment.bytes.data() + done, n);
            done += n;
        }
    }
    if (image.startAddress) {
        const uint32_t a = *image.startAddress;
        const uint8_t field[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                  static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
        AppendRecord(out, 0x05, 0, field, 4);
    }
    // The end-of-file record: :00000001FF.
    AppendRecord(out, 0x01, 0, nullptr, 0);
    return out;
}

}  // namespace tamsel::tools
