// Intel HEX, the configuration image, the device address text and the device preset.
#include <gtest/gtest.h>

#include "tools/common/config_image.h"
#include "tools/common/crc32.h"
#include "tools/common/intel_hex.h"
#include "tools/common/preset.h"

namespace tamsel::tools {
namespace {

TEST(Crc32, KnownAnswer) {
    const std::string check = "123456789";  // the catalogue's check value for CRC-32/ISO-HDLC
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
}

// The 300 bytes at 0xFF00FF80 cross 0xFF010000 after 0x10000 - 0xFF80 = 128 bytes, so the
// formatted text must carry the upper address across that boundary.
TEST(IntelHex, RoundTripAcrossA64KiBBoundaryWithStartAddress) {
    HexImage image;
    std::vector<uint8_t> bytes(300);
    // Multiplying by 7 and wrapping modulo 256 gives every byte a distinct neighbour, so a byte
    // that lands at a shifted address fails the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(image.Add(0xFF00FF80, bytes.data(), bytes.size()));
    ASSERT_TRUE(image.Add(0x00200000, bytes.data(), 5));
    image.startAddress = 0x00200000;
    const std::string text = FormatIntelHex(image, 32);
    const HexParseResult parsed = ParseIntelHex(text);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // The parsed segments come back in address order, so the block added second is segments[0].
    ASSERT_EQ(parsed.image.segments.size(), 2u);
    EXPECT_EQ(parsed.image.segments[0].address, 0x00200000u);
    EXPECT_EQ(parsed.image.segments[1].address, 0xFF00FF80u);
    EXPECT_EQ(parsed.image.segments[1].bytes, bytes);
    EXPECT_EQ(parsed.image.startAddress, 0x00200000u);
}

TEST(IntelHex, AdjacentRecordsJoinAndGapsAreClosed) {
    HexImage image;
    const uint8_t a[2] = {1, 2};
    ASSERT_TRUE(image.Add(10, a, 2));
    ASSERT_TRUE(image.Add(14, a, 2));
    // The blocks at 10..11 and 14..15 leave a gap at 12..13, and this add fills it, so all three
    // merge into one segment from 10 to 15.
    ASSERT_TRUE(image.Add(12, a, 2));
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, 10u);
    EXPECT_EQ(image.segments[0].bytes, (std::vector<uint8_t>{1, 2, 1, 2, 1, 2}));
    // Address 11 already holds a byte, so an overlapping add is refused.
    EXPECT_FALSE(image.Add(11, a, 1));
}

TEST(IntelHex, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {":0100000041BF\r\n:00000001FF\r\n", "line 1: checksum mismatch"},
        {"\n:0100000041BE\n", "line 2: no end-of-file record"},
        {":0100000041BE\n0100000041BE\n", "line 2: a record must start with ':'"},
        {":0100000041BE\n:0100000042BD\n:00000001FF\n", "line 2: data overlaps"},
        {":01000000G1BF\n", "line 1: not a hex digit"},
        {":0200000041BF\n", "line 1: byte count does not match"},
        {":00000007F9\n", "line 1: unknown record type 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const HexParseResult r = ParseIntelHex(c.text);
        EXPECT_FALSE(r.ok);
        // rfind with position 0 matches only at the start, so the error must begin with the
        // expected text and may carry more detail after it.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    }
}

TEST(ConfigImage, RoundTripAndDamageIsNoImage) {
    const std::vector<ConfigEntry> entries = {
        {kDeviceAddressEntryId, {0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {0x0100, std::vector<uint8_t>(1000, 0x5A)}};
    std::vector<uint8_t> image = EncodeConfigImage(entries);
    // The 0xFF padding checks that decoding stops at the image's own end rather than at the end of
    // the buffer.
    image.resize(image.size() + 16, 0xFF);  // as it lies in an EEPROM
    const auto decoded = DecodeConfigImage(image.data(), image.size());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[1].data, entries[1].data);
    // Each offset has one bit flipped in a fresh copy, and every damaged copy must decode to
    // nothing rather than to altered entries.
    for (size_t offset : {size_t{0}, size_t{9}, size_t{20}, size_t{500}}) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> damaged = image;
        damaged[offset] ^= 0x40;
        EXPECT_FALSE(DecodeConfigImage(damaged.data(), damaged.size()));
    }
    // 100 bytes ends inside the 1000-byte entry.
    EXPECT_FALSE(DecodeConfigImage(image.data(), 100));  // cut short
}

TEST(DeviceAddress, OnlyTwelveHexDigits) {
    const auto a = ParseDeviceAddress("0123456789ab");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], 0xAB);  // least significant first
    EXPECT_EQ(FormatDeviceAddress(*a), "0123456789AB");
    for (const char* bad :
         {"", "0123456789A", "0123456789ABC", "20737A1*****", "0123456789AG", "01234 6789AB"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseDeviceAddress(bad));
    }
}

TEST(Preset, ReadsKeysWithoutCaseAndQuotes) {
    const char* text =
        "\xEF\xBB\xBF# preset\r\nDevicePreset \"20737 EEPROM (64 byte pages)\"\r\n{\r\n"
        "    DLConfigBD_ADDRBase = \"20737A1*****\"\r\n  SerialControlBaudRate = 115200\r\n}\r\n";
    const PresetParseResult r = ParsePreset(text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.preset.name, "20737 EEPROM (64 byte pages)");
    // Lookup ignores case, so the lower-case key finds the mixed-case entry.
    ASSERT_NE(r.preset.Find("dlconfigbd_addrbase"), nullptr);
    EXPECT_EQ(*r.preset.Find("DLConfigBD_ADDRBase"), "20737A1*****");
    EXPECT_EQ(*r.preset.Find("SerialControlBaudRate"), "115200");
    EXPECT_EQ(r.preset.Find("Missing"), nullptr);
}

TEST(Preset, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"Preset \"x\"\n{\n}\n", "line 1: expected DevicePreset"},
        {"DevicePreset \"x\"\nKey = 1\n", "line 2: expected '{'"},
        {"DevicePreset \"x\"\n{\nKey 1\n}\n", "line 3: expected Key = value"},
        {"DevicePreset \"x\"\n{\nKey = \"open\n}\n", "line 3: unterminated double quote"},
        {"DevicePreset \"x\"\n{\nKey = 1\n", "line 3: the preset block is not closed"},
        {"# nothing\n", "line 1: no DevicePreset block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PresetParseResult r = ParsePreset(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    }
}

}  // namespace
}  // namespace tamsel::tools
