/*
 * Builds and checks the module's configuration image. EncodeConfigImage writes the header with a
 * placeholder length, appends the entries, patches the length and then appends a CRC over
 * everything before it. DecodeConfigImage accepts bytes only when the magic, version, declared
 * length, CRC and every entry length agree, and ignores any bytes past the declared length. The
 * address helpers convert between 12 hex digits and six bytes stored least significant first.
 */
#include "tools/common/config_image.h"

#include <cstring>

#include "tools/common/crc32.h"

namespace tamsel::tools {
namespace {

constexpr char kMagic[4] = {'T', 'C', 'F', 'G'};
constexpr size_t kHeaderSize = 12;

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFFu);
    Put16(out, v >> 16);
}
uint32_t Get16(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}
uint32_t Get32(const uint8_t* p) {
    return Get16(p) | (Get16(p + 2) << 16);
}

}  // namespace

std::vector<uint8_t> EncodeConfigImage(const std::vector<ConfigEntry>& entries) {
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    Put16(out, kConfigImageVersion);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, 0);  // total length, filled in below
    for (const ConfigEntry& e : entries) {
        Put16(out, e.id);
        Put16(out, static_cast<uint32_t>(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // The total counts the four CRC bytes that are not yet appended, so an image with no entries
    // is 12 + 4 = 16. It is patched in before the CRC is taken, so the CRC covers it.
    const uint32_t total = static_cast<uint32_t>(out.size() + 4);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(total >> (8 * i));
    Put32(out, Crc32(out.data(), out.size()));
    return out;
}

std::optional<std::vector<ConfigEntry>> DecodeConfigImage(const uint8_t* data, size_t size) {
    if (size < kHeaderSize + 4 || std::memcmp(data, kMagic, 4) != 0) return std::nullopt;
    if (Get16(data + 4) != kConfigImageVersion) return std::nullopt;
    const size_t count = Get16(data + 6);
    const size_t total = Get32(data + 8);
    // Bounding total by size keeps every later read, the CRC's included, inside data.
    if (total < kHeaderSize + 4 || total > size) return std::nullopt;
    if (Crc32(data, total - 4) != Get32(data + total - 4)) return std::nullopt;
    std::vector<ConfigEntry> entries;
    size_t pos = kHeaderSize;
    for (size_t i = 0; i < count; ++i) {
        // Entries are checked against total - 4 so that none may reach into the CRC.
        if (pos + 4 > total - 4) return std::nullopt;
        ConfigEntry e;
        e.id = static_cast<uint16_t>(Get16(data + pos));
        const size_t length = Get16(data + pos + 2);
        pos += 4;
        if (pos + length > total - 4) return std::nullopt;
        e.data.assign(data + pos, data + pos + length);
        pos += length;
        entries.push_back(std::move(e));
    }
    // Every byte between the header and the CRC must belong to one of the counted entries.
    if (pos != total - 4) return std::nullopt;
    return entries;
}

std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text) {
    if (text.size() != 12) return std::nullopt;
    DeviceAddress address{};
    for (size_t i = 0; i < 12; ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return std::nullopt;
        // Text digits fill the array from its end. For "0123456789AB", digits 0 and 1 give
        // address[5] = 0x01, and "AB" gives address[0] = 0xAB.
        uint8_t& byte = address[5 - i / 2];
        // An even position overwrites the byte with the high nibble, and the next position ORs in
        // the low one.
        byte = static_cast<uint8_t>(i % 2 == 0 ? v << 4 : byte | v);
    }
    return address;
}

std::string FormatDeviceAddress(const DeviceAddress& address) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Walking from address[5] down prints the most significant byte first, which undoes
    // ParseDeviceAddress.
    for (int i = 5; i >= 0; --i) {
        text.push_back(kDigits[address[static_cast<size_t>(i)] >> 4]);
        text.push_back(kDigits[address[static_cast<size_t>(i)] & 0xF]);
    }
    return text;
}

}  // namespace tamsel::tools
