// The library's C interface: known frames, the consume rules and the revision query.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tesslink/tesslink.h"
#include "tests/tesslink/frame_bytes.h"

using tesslink_test::Hex;
using tesslink_test::ToHex;

namespace {

// One row of the build table: the values passed to SetRCSPacket2, with type and fields as int32_t
// so that out-of-range values can be sent, and the expected frame as hex.
struct BuildCase {
    const char* name;
    int32_t type, destination, source, command, revision;
    std::string payload;  // hex
    std::string frame;    // hex; empty: the build is refused
};

// Builds into a buffer of TESSLINK_MAX_FRAME bytes and returns the frame as hex, or an empty
// string when the build is refused. frameLen starts at -1, so a refused build that still wrote a
// length is caught.
std::string BuildHex(const BuildCase& c) {
    std::vector<uint8_t> payload = Hex(c.payload);
    std::vector<uint8_t> frame(TESSLINK_MAX_FRAME);
    int32_t frameLen = -1;
    if (!SetRCSPacket2(frame.data(), &frameLen, c.type, c.destination, c.source, c.command,
                       c.revision, payload.data(), static_cast<int32_t>(payload.size()))) {
        EXPECT_EQ(frameLen, -1) << "a refused build wrote its length";
        return "";
    }
    return ToHex(frame.data(), static_cast<size_t>(frameLen));
}

// Known frames for each kind of check and for stuffing, plus edge cases. Fields wider than their
// slot keep the low byte, a type above 0xFF is cut to its low 8 bits, and receive-only, refused
// and undefined types build nothing.
TEST(TesslinkExports, KnownFramesBuild) {
    const BuildCase cases[] = {
        {"0x42 with IDs and CRC", 0x42, 1, 1, 0x2085, 0xFF, "",
         "7B 42 00 0A 00 01 00 01 20 85 FF 2E 18 7D"},
        {"0x41 without IDs", 0x41, 1, 1, 0x2085, 0xFF, "", "7B 41 00 06 20 85 FF 62 7C 7D"},
        {"0x52 with payload abc", 0x52, 1, 1, 0x2085, 1, "61 62 63",
         "7B 52 00 0C 00 01 00 01 20 85 01 61 62 63 59 7D"},
        {"0x13 plain", 0x13, 1, 1, 0x2085, 0, "", "7B 13 06 01 01 20 85 C5 7D"},
        {"0x13 stuffed", 0x13, 0x7B, 1, 0x2085, 0, "7D 01",
         "7B 13 08 7B 7B 01 20 85 7D 7D 01 CB 7D"},
        {"0x23 no check, no end", 0x23, 1, 1, 0x85, 0, "01 02", "7B 23 05 01 01 85 01 02"},
        {"narrow fields keep low bytes", 0x20, 0x1234, 0x5678, 0x9A85, 0, "",
         "7B 20 05 34 78 85 2F 7D"},
        {"only low 8 bits of the type", 0x142, 1, 1, 0x2085, 0xFF, "",
         "7B 42 00 0A 00 01 00 01 20 85 FF 2E 18 7D"},
        {"0x02 receive only", 0x02, 0, 0, 0, 0, "", ""},
        {"0x05 receive only", 0x05, 0, 0, 0, 0, "", ""},
        {"0x11 refused", 0x11, 0, 0, 0, 0, "", ""},
        {"0x12 refused", 0x12, 0, 0, 0, 0, "", ""},
        {"0x64 undefined", 0x64, 0, 0, 0, 0, "", ""},
        {"0x80 undefined", 0x80, 0, 0, 0, 0, "", ""},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildHex(c), c.frame);
    }
}

// One frame of every layout that can be built, written out from the layout table: destination
// 0x0102, source 0x0304, command 0x2085, revision 0x07 and payload 7B 01 7D. A field one byte
// wide carries the low byte; braces in the payload are doubled only by the stuffed type 0x13.
TEST(TesslinkExports, EveryBuildableLayoutGivesTheBytesOfItsRow) {
    struct Row {
        int32_t type;
        const char* frame;
    };
    // For 0x20, the length byte 08 counts the one-byte destination, source and command, the three
    // payload bytes, the sum and the end marker. The one-byte fields carry 02, 04 and 85.
    const Row rows[] = {
        {0x00, "7B 00 7B 01 7D"},
        {0x01, "7B 01 7B 01 7D"},
        {0x04, "7B 04 7B 01 7D"},
        {0x0A, "7B 0A 09 01 02 03 04 7B 01 7D 6F 7D"},
        {0x0B, "7B 0B 09 01 02 03 04 7B 01 7D 6E 7D"},
        {0x13, "7B 13 09 02 04 20 85 7B 7B 01 7D 7D C5 7D"},
        {0x20, "7B 20 08 02 04 85 7B 01 7D D9 7D"},
        {0x21, "7B 21 07 02 04 85 7B 01 7D D9"},
        {0x22, "7B 22 07 02 04 85 7B 01 7D 7D"},
        {0x23, "7B 23 06 02 04 85 7B 01 7D"},
        {0x24, "7B 24 09 02 04 20 85 7B 01 7D B4 7D"},
        {0x25, "7B 25 08 02 04 20 85 7B 01 7D B4"},
        {0x26, "7B 26 08 02 04 20 85 7B 01 7D 7D"},
        {0x27, "7B 27 07 02 04 20 85 7B 01 7D"},
        {0x28, "7B 28 09 02 03 04 85 7B 01 7D CD 7D"},
        {0x29, "7B 29 08 02 03 04 85 7B 01 7D CD"},
        {0x2A, "7B 2A 08 02 03 04 85 7B 01 7D 7D"},
        {0x2B, "7B 2B 07 02 03 04 85 7B 01 7D"},
        {0x2C, "7B 2C 0A 02 03 04 20 85 7B 01 7D A8 7D"},
        {0x2D, "7B 2D 09 02 03 04 20 85 7B 01 7D A8"},
        {0x2E, "7B 2E 09 02 03 04 20 85 7B 01 7D 7D"},
        {0x2F, "7B 2F 08 02 03 04 20 85 7B 01 7D"},
        {0x30, "7B 30 09 01 02 04 85 7B 01 7D C7 7D"},
        {0x31, "7B 31 08 01 02 04 85 7B 01 7D C7"},
        {0x32, "7B 32 08 01 02 04 85 7B 01 7D 7D"},
        {0x33, "7B 33 07 01 02 04 85 7B 01 7D"},
        {0x34, "7B 34 0A 01 02 04 20 85 7B 01 7D A2 7D"},
        {0x35, "7B 35 09 01 02 04 20 85 7B 01 7D A2"},
        {0x36, "7B 36 09 01 02 04 20 85 7B 01 7D 7D"},
        {0x37, "7B 37 08 01 02 04 20 85 7B 01 7D"},
        {0x38, "7B 38 0A 01 02 03 04 85 7B 01 7D BB 7D"},
        {0x39, "7B 39 09 01 02 03 04 85 7B 01 7D BB"},
        {0x3A, "7B 3A 09 01 02 03 04 85 7B 01 7D 7D"},
        {0x3B, "7B 3B 08 01 02 03 04 85 7B 01 7D"},
        {0x3C, "7B 3C 0B 01 02 03 04 20 85 7B 01 7D 96 7D"},
        {0x3D, "7B 3D 0A 01 02 03 04 20 85 7B 01 7D 96"},
        {0x3E, "7B 3E 0A 01 02 03 04 20 85 7B 01 7D 7D"},
        {0x3F, "7B 3F 09 01 02 03 04 20 85 7B 01 7D"},
        {0x40, "7B 40 00 08 02 04 85 7B 01 7D B9 7D"},
        {0x41, "7B 41 00 09 20 85 07 7B 01 7D E1 27 7D"},
        {0x42, "7B 42 00 0D 01 02 03 04 20 85 07 7B 01 7D 06 0C 7D"},
        {0x43, "7B 43 00 06 02 04 85 7B 01 7D"},
        {0x44, "7B 44 00 09 02 04 20 85 7B 01 7D 94 7D"},
        {0x45, "7B 45 00 08 02 04 20 85 7B 01 7D 94"},
        {0x46, "7B 46 00 08 02 04 20 85 7B 01 7D 7D"},
        {0x47, "7B 47 00 07 02 04 20 85 7B 01 7D"},
        {0x48, "7B 48 00 09 02 03 04 85 7B 01 7D AD 7D"},
        {0x49, "7B 49 00 08 02 03 04 85 7B 01 7D AD"},
        {0x4A, "7B 4A 00 08 02 03 04 85 7B 01 7D 7D"},
        {0x4B, "7B 4B 00 07 02 03 04 85 7B 01 7D"},
        {0x4C, "7B 4C 00 0A 02 03 04 20 85 7B 01 7D 88 7D"},
        {0x4D, "7B 4D 00 09 02 03 04 20 85 7B 01 7D 88"},
        {0x4E, "7B 4E 00 09 02 03 04 20 85 7B 01 7D 7D"},
        {0x4F, "7B 4F 00 08 02 03 04 20 85 7B 01 7D"},
        {0x50, "7B 50 00 09 01 02 04 85 7B 01 7D A7 7D"},
        {0x51, "7B 51 00 08 20 85 07 7B 01 7D 87 7D"},
        {0x52, "7B 52 00 0C 01 02 03 04 20 85 07 7B 01 7D 78 7D"},
        {0x53, "7B 53 08 20 85 07 7B 01 7D 85 7D"},
        {0x54, "7B 54 0C 01 02 03 04 20 85 07 7B 01 7D 76 7D"},
        {0x55, "7B 55 00 09 01 02 04 20 85 7B 01 7D 82"},
        {0x56, "7B 56 00 09 01 02 04 20 85 7B 01 7D 7D"},
        {0x57, "7B 57 00 08 01 02 04 20 85 7B 01 7D"},
        {0x58, "7B 58 00 0A 01 02 03 04 85 7B 01 7D 9B 7D"},
        {0x59, "7B 59 00 09 01 02 03 04 85 7B 01 7D 9B"},
        {0x5A, "7B 5A 00 09 01 02 03 04 85 7B 01 7D 7D"},
        {0x5B, "7B 5B 00 08 01 02 03 04 85 7B 01 7D"},
        {0x5C, "7B 5C 00 0B 01 02 03 04 20 85 7B 01 7D 76 7D"},
        {0x5D, "7B 5D 00 0A 01 02 03 04 20 85 7B 01 7D 76"},
        {0x5E, "7B 5E 00 0A 01 02 03 04 20 85 7B 01 7D 7D"},
        {0x5F, "7B 5F 00 09 01 02 03 04 20 85 7B 01 7D"},
        {0x60, "7B 60 05 85 7B 01 7D A2"},
        {0x61, "7B 61 06 20 85 7B 01 7D 7D"},
        {0x62, "7B 62 07 20 85 7B 01 7D 7E 7D"},
        {0x63, "7B 63 00 07 20 85 7B 01 7D 7D 7D"},
    };
    // The payload the parser must give back, unstuffed, whatever a layout did to it on the wire.
    const std::vector<uint8_t> payload = Hex("7B 01 7D");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << row.type);
        // BuildHex reads only the numbers and the payload from BuildCase, so the empty name and
        // frame strings here do not matter.
        EXPECT_EQ(BuildHex({"", row.type, 0x0102, 0x0304, 0x2085, 7, "7B 01 7D", ""}), row.frame);

        // The written-out bytes read back, but for the layouts without length or end marker,
        // whose end cannot be found.
        if (row.type == 0x00 || row.type == 0x01 || row.type == 0x04) continue;
        std::vector<uint8_t> input = Hex(row.frame);
        auto inputLen = static_cast<int32_t>(input.size());
        std::vector<uint8_t> frame(TESSLINK_MAX_FRAME), payloadOut(TESSLINK_MAX_FRAME);
        int32_t frameLen = 0, destination = 0, source = 0, payloadLen = 0;
        uint8_t type = 0, revision = 0;
        uint16_t command = 0;
        // Parsing with consume 1 must take exactly the written frame. The raw frame must equal the
        // row, the payload must come back unstuffed, and inputLen must drop to 0.
        ASSERT_EQ(
            GetRCSPacket2(frame.data(), &frameLen, &type, &destination, &source, &command,
                          &revision, payloadOut.data(), &payloadLen, input.data(), &inputLen, 1),
            1);
        EXPECT_EQ(ToHex(frame.data(), static_cast<size_t>(frameLen)), row.frame);
        EXPECT_EQ(type, row.type);
        // Only the types NeedCommandRev names carry the revision. All others must read 0 even
        // though 7 was sent.
        EXPECT_EQ(revision, NeedCommandRev(row.type) ? 7 : 0);
        payloadOut.resize(static_cast<size_t>(payloadLen));
        EXPECT_EQ(payloadOut, payload);
        EXPECT_EQ(inputLen, 0);
    }
    // No other type builds.
    for (int32_t type = 0; type <= 0xFF; ++type) {
        // Any type from 0 to 0xFF that is not in the rows must be refused, so the table is also
        // the full list of buildable types.
        const bool listed = std::any_of(std::begin(rows), std::end(rows),
                                        [&](const Row& row) { return row.type == type; });
        if (listed) continue;
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << type);
        EXPECT_EQ(BuildHex({"", type, 0x0102, 0x0304, 0x2085, 7, "7B 01 7D", ""}), "");
    }
}

// For 0x42, offset 10 is the revision byte: it comes after 7B, the type, the two length bytes and
// the two-byte destination, source and command. With no revision argument, SetRCSPacket must write
// 0 there.
TEST(TesslinkExports, SetRCSPacketSendsRevisionZero) {
    uint8_t frame[64];
    int32_t frameLen = 0;
    ASSERT_EQ(SetRCSPacket(frame, &frameLen, 0x42, 1, 1, 0x2085, nullptr, 0), 1);
    ASSERT_EQ(frameLen, 14);
    EXPECT_EQ(frame[10], 0x00);
}

// One byte more than each type's largest payload must be refused without touching frameLen. The
// largest itself must build and fit in TESSLINK_MAX_FRAME.
TEST(TesslinkExports, OversizedPayloadIsRefused) {
    struct Limit {
        int32_t type;
        int32_t largest;  // the largest payload the length field can describe
    };
    // 0x13: LEN = payload + 6; 0x20: 1-byte length minus dst 1, src 1, cmd 1, sum, end;
    // 0x42: 2-byte length minus dst 2, src 2, cmd 2, rev 1, CRC 2, end.
    const Limit limits[] = {{0x13, 249}, {0x20, 255 - 5}, {0x42, 65535 - 10}, {0x0A, 255 - 6}};
    // 70000 bytes exceeds every limit tested, so one buffer serves all rows.
    std::vector<uint8_t> payload(70000, 0x55);
    std::vector<uint8_t> frame(TESSLINK_MAX_FRAME);
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.type);
        int32_t frameLen = -1;
        EXPECT_EQ(SetRCSPacket2(frame.data(), &frameLen, limit.type, 1, 1, 0x2085, 1,
                                payload.data(), limit.largest + 1),
                  0);
        EXPECT_EQ(frameLen, -1);
        ASSERT_EQ(SetRCSPacket2(frame.data(), &frameLen, limit.type, 1, 1, 0x2085, 1,
                                payload.data(), limit.largest),
                  1);
        EXPECT_LE(frameLen, TESSLINK_MAX_FRAME);
    }
}

TEST(TesslinkExports, NeedCommandRev) {
    // Running up to 0x1FF shows that only the low byte of the type counts, so 0x141 answers like
    // 0x41.
    for (int32_t type = 0; type < 0x200; ++type) {
        SCOPED_TRACE(type);
        const int low = type & 0xFF;
        const bool carries = low == 0x41 || low == 0x42 || (low >= 0x51 && low <= 0x54);
        EXPECT_EQ(NeedCommandRev(type), carries ? 1 : 0);
    }
    EXPECT_EQ(NeedCommandRev(0x141), 1);
    EXPECT_EQ(NeedCommandRev(0x43), 0);
    EXPECT_EQ(NeedCommandRev(0x82), 0);
}

// The outputs of one GetRCSPacket2 call.
struct Found {
    // destination and source start at -1 and the byte outputs at 0, so outputs the call never
    // wrote can be told apart.
    int32_t result = 0;
    std::vector<uint8_t> frame, payload;
    uint8_t type = 0, revision = 0;
    int32_t destination = -1, source = -1;
    uint16_t command = 0;
};

// Fills both outputs with 0xEE and trims them to the reported lengths on success. On failure it
// checks that neither length was written. The call updates input and inputLen in place, which the
// callers then inspect.
Found Get(std::vector<uint8_t>& input, int32_t& inputLen, int32_t consume) {
    Found f;
    // Outputs sized to the input: the library promises to write no more than that.
    f.frame.assign(static_cast<size_t>(inputLen), 0xEE);
    f.payload.assign(static_cast<size_t>(inputLen), 0xEE);
    int32_t frameLen = -1, payloadLen = -1;
    f.result =
        GetRCSPacket2(f.frame.data(), &frameLen, &f.type, &f.destination, &f.source, &f.command,
                      &f.revision, f.payload.data(), &payloadLen, input.data(), &inputLen, consume);
    if (f.result == 1) {
        f.frame.resize(static_cast<size_t>(frameLen));
        f.payload.resize(static_cast<size_t>(payloadLen));
    } else {
        EXPECT_EQ(frameLen, -1);
        EXPECT_EQ(payloadLen, -1);
    }
    return f;
}

// With consume 1, the leading 55 and the frame are removed: the two trailing bytes move to the
// front, the rest of input is zeroed and inputLen becomes 2. With consume 0, input and inputLen
// stay as they were.
TEST(TesslinkExports, ConsumeGivesBackTheBytesAfterTheFrame) {
    const std::vector<uint8_t> stream = Hex("55 7B 13 06 01 01 20 85 C5 7D 01 02");
    for (int32_t consume : {0, 1}) {
        SCOPED_TRACE(consume);
        std::vector<uint8_t> input = stream;
        int32_t inputLen = static_cast<int32_t>(input.size());
        Found f = Get(input, inputLen, consume);
        ASSERT_EQ(f.result, 1);
        EXPECT_EQ(ToHex(f.frame), "7B 13 06 01 01 20 85 C5 7D");
        EXPECT_EQ(f.type, 0x13);
        EXPECT_EQ(f.command, 0x2085);
        EXPECT_EQ(f.revision, 0);
        EXPECT_TRUE(f.payload.empty());
        if (consume) {
            EXPECT_EQ(inputLen, 2);
            EXPECT_EQ(ToHex(input), "01 02 00 00 00 00 00 00 00 00 00 00");
        } else {
            EXPECT_EQ(inputLen, static_cast<int32_t>(stream.size()));
            EXPECT_EQ(input, stream);
        }
    }
}

// Even with consume 1, a search that finds nothing must leave every byte in place. That includes
// leading garbage and a frame with a bad sum, which CRCSProtocol::Parse itself would drop.
TEST(TesslinkExports, IncompleteOrMissingFrameLeavesTheInputAlone) {
    const char* streams[] = {
        "7B 42 00 0A 00 01 00",                             // first half of a frame
        "11 22 33",                                         // garbage only
        "7B 52 00 0C 00 01 00 01 20 85 01 61 62 64 59 7D",  // bad sum
    };
    for (const char* text : streams) {
        SCOPED_TRACE(text);
        const std::vector<uint8_t> stream = Hex(text);
        std::vector<uint8_t> input = stream;
        int32_t inputLen = static_cast<int32_t>(input.size());
        EXPECT_EQ(Get(input, inputLen, 1).result, 0);
        EXPECT_EQ(inputLen, static_cast<int32_t>(stream.size()));
        EXPECT_EQ(input, stream);
    }
}

// Destination 0x7B goes out doubled as 7B 7B, and the payload's 7D as 7D 7D. The parser must undo
// both.
TEST(TesslinkExports, StuffedFrameParsesBack) {
    std::vector<uint8_t> input = Hex("7B 13 08 7B 7B 01 20 85 7D 7D 01 CB 7D");
    int32_t inputLen = static_cast<int32_t>(input.size());
    Found f = Get(input, inputLen, 1);
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(f.destination, 0x7B);
    EXPECT_EQ(f.source, 1);
    EXPECT_EQ(ToHex(f.payload), "7D 01");
    EXPECT_EQ(f.frame.size(), 13u) << "the raw frame keeps its stuffing";
    EXPECT_EQ(inputLen, 0);
}

// With inputLen 0, the call must return 0 even though every output pointer is null, so nothing may
// be written when no frame is found. A null input pointer and length must likewise give 0.
TEST(TesslinkExports, NullOrEmptyInputFindsNothing) {
    int32_t zero = 0;
    uint8_t byte = 0x7B;
    EXPECT_EQ(GetRCSPacket2(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, &byte, &zero, 1),
              0);
    EXPECT_EQ(GetRCSPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, 1),
              0);
}

}  // namespace
