/*
 * Scans Intel HEX text for the lowest and highest byte address its data records touch, then judges
 * that span against the EEPROM window. Extended linear address records set the upper 16 bits for
 * the data records after them, and the end-of-file record stops the scan.
 */
#include "bledownload/image_extent.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace tamsel {
namespace {

// Fields here are at most four digits, so the 32-bit result cannot overflow; any character outside
// 0-9, A-F or a-f makes the whole field invalid.
std::optional<uint32_t> HexValue(std::string_view digits) {
    uint32_t value = 0;
    for (const char c : digits) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return std::nullopt;
        value = value << 4 | digit;
    }
    return value;
}

std::string Hex32(uint64_t value) {
    char text[24];
    // Pads to at least eight digits; a 64-bit end past 32 bits prints more, which still fits the
    // buffer.
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::string ImageOutsideEeprom(std::string_view hexText) {
    uint64_t upper = 0;  // the extended linear address, already shifted
    uint64_t lowest = UINT64_MAX, highest = 0;
    size_t lineNumber = 0;
    while (!hexText.empty()) {
        const size_t end = hexText.find('\n');
        std::string_view line = hexText.substr(0, end);
        hexText = end == std::string_view::npos ? std::string_view() : hexText.substr(end + 1);
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string where =
            "its image is not Intel HEX (line " + std::to_string(lineNumber) + ")";
        // Eleven characters: the colon, two for the count, four for the offset, two for the type
        // and two for the checksum.
        if (line[0] != ':' || line.size() < 11) return where;
        const std::optional<uint32_t> count = HexValue(line.substr(1, 2));
        const std::optional<uint32_t> offset = HexValue(line.substr(3, 4));
        const std::optional<uint32_t> type = HexValue(line.substr(7, 2));
        // Each data byte adds two characters; a count of 0x10 needs 43.
        if (!count || !offset || !type || line.size() != 11 + 2 * size_t{*count}) return where;
        if (*type == 0x04) {
            const std::optional<uint32_t> high = HexValue(line.substr(9, 4));
            if (*count != 2 || !high) return where;
            // A high value of 0xFF00 gives 0xFF000000.
            upper = uint64_t{*high} << 16;
        } else if (*type == 0x00 && *count > 0) {
            const uint64_t first = upper + *offset;
            lowest = std::min(lowest, first);
            // With upper 0xFF000000, offset 0x0010 and count 16, the record covers 0xFF000010 to
            // 0xFF00001F; 64-bit sums cannot wrap.
            highest = std::max(highest, first + *count - 1);
        } else if (*type == 0x01) {
            break;
        }
    }
    // No data record with bytes left lowest unchanged.
    if (lowest == UINT64_MAX) return "its image holds no data";
    const uint64_t eepromEnd = uint64_t{kEepromBase} + kEepromSize;
    if (lowest >= kEepromBase && highest < eepromEnd) return {};
    // The image starts inside the window but runs past it; a highest address of 0xFF010003 is 4
    // bytes beyond 0xFF00FFFF.
    if (highest >= eepromEnd && lowest >= kEepromBase)
        return "its image does not fit the module's EEPROM: it ends at " + Hex32(highest) + ", " +
               std::to_string(highest + 1 - eepromEnd) + " bytes beyond " + Hex32(eepromEnd - 1);
    return "its image lies outside the module's EEPROM (" + Hex32(lowest) + " to " +
           Hex32(highest) + ", the EEPROM is " + Hex32(kEepromBase) + " to " +
           Hex32(eepromEnd - 1) + ")";
}

}  // namespace tamsel
