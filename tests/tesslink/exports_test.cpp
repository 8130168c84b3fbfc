// The library's C interface: known frames, the consume rules and the revision query.
#include <gtest/gtest.h>

#include <vector>

#include "tesslink/tesslink.h"
#include "tests/tesslink/frame_bytes.h"

using tesslink_test::Hex;
using tesslink_test::ToHex;

namespace {

struct BuildCase {
    const char* name;
    int32_t type, destination, source, command, revision;
    std::string payload;  // hex
    std::string frame;    // hex; empty: the build is refused
};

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

TEST(TesslinkExports, SetRCSPacketSendsRevisionZero) {
    uint8_t frame[64];
    int32_t frameLen = 0;
    ASSERT_EQ(SetRCSPacket(frame, &frameLen, 0x42, 1, 1, 0x2085, nullptr, 0), 1);
    ASSERT_EQ(frameLen, 14);
    EXPECT_EQ(frame[10], 0x00);
}

TEST(TesslinkExports, OversizedPayloadIsRefused) {
    struct Limit {
        int32_t type;
        int32_t largest;  // the largest payload the length field can describe
    };
    // 0x13: LEN = payload + 6; 0x20: 1-byte length minus dst 1, src 1, cmd 1, sum, end;
    // 0x42: 2-byte length minus dst 2, src 2, cmd 2, rev 1, CRC 2, end.
    const Limit limits[] = {{0x13, 249}, {0x20, 255 - 5}, {0x42, 65535 - 10}, {0x0A, 255 - 6}};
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
    int32_t result = 0;
    std::vector<uint8_t> frame, payload;
    uint8_t type = 0, revision = 0;
    int32_t destination = -1, source = -1;
    uint16_t command = 0;
};

Found Get(std::vector<uint8_t>& input, int32_t& inputLen, int32_t consume) {
    Found f;
    // Outputs sized to the input: the library promises to write no more than that.
    f.frame.assign(static_cast<size_t>(inputLen), 0xEE);
    f.payload.assign(static_cast<size_t>(inputLen), 0xEE);
    int32_t frameLen = -1, payloadLen = -1;
    f.result = GetRCSPacket2(f.frame.data(), &frameLen, &f.type, &f.destination, &f.source,
                             &f.command, &f.revision, f.payload.data(), &payloadLen, input.data(),
                             &inputLen, consume);
    if (f.result == 1) {
        f.frame.resize(static_cast<size_t>(frameLen));
        f.payload.resize(static_cast<size_t>(payloadLen));
    } else {
        EXPECT_EQ(frameLen, -1);
        EXPECT_EQ(payloadLen, -1);
    }
    return f;
}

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

TEST(TesslinkExports, IncompleteOrMissingFrameLeavesTheInputAlone) {
    const char* streams[] = {
        "7B 42 00 0A 00 01 00",                        // first half of a frame
        "11 22 33",                                    // garbage only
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

TEST(TesslinkExports, NullOrEmptyInputFindsNothing) {
    int32_t zero = 0;
    uint8_t byte = 0x7B;
    EXPECT_EQ(GetRCSPacket2(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, &byte, &zero, 1),
              0);
    EXPECT_EQ(GetRCSPacket(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, 1),
              0);
}

}  // namespace
