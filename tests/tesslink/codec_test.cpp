// The codec itself: every layout round-trips, cut and corrupted frames are never taken for
// frames, and the scan drops garbage byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "tesslink/rcs_protocol.h"
#include "tests/tesslink/frame_bytes.h"

using tesslink::ByteBuffer;
using tesslink::CRCSProtocol;
using tesslink::LayoutOf;
using tesslink::MaxPayload;
using tesslink::ParseResult;
using tesslink_test::Hex;
using tesslink_test::ToHex;

namespace {

// Lets tests write frames as plain byte vectors, or as hex through Hex, and feed them to Parse,
// which takes a ByteBuffer.
ByteBuffer BufferOf(const std::vector<uint8_t>& bytes) {
    ByteBuffer buffer;
    buffer.Append(bytes.data(), static_cast<int32_t>(bytes.size()));
    return buffer;
}

// Copies exactly Size bytes out of the buffer, so EXPECT_EQ can compare results against vectors
// and hex strings.
std::vector<uint8_t> VectorOf(const ByteBuffer& buffer) {
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

struct Header {
    uint8_t type;
    uint16_t destination, source, command;
    uint8_t revision;
};

// Fills every header field and the payload of a fresh CRCSProtocol and returns the bytes Build
// writes. *ok carries Build's result, and callers must check it before trusting the bytes.
std::vector<uint8_t> BuildFrame(const Header& h, const std::vector<uint8_t>& payload, bool* ok) {
    CRCSProtocol p;
    p.type = h.type;
    p.destinationId = h.destination;
    p.sourceId = h.source;
    p.command = h.command;
    p.revision = h.revision;
    p.payload = BufferOf(payload);
    ByteBuffer out;
    *ok = p.Build(out);
    return VectorOf(out);
}

// What a receiver keeps of a value sent in a field of the given width.
uint16_t Narrowed(uint16_t value, int width) {
    // For example, 0xA1B2 sent in a one-byte field comes back as 0xB2. A width of 0 means the
    // layout has no such field, so the receiver reads 0.
    return width >= 2 ? value : width == 1 ? static_cast<uint16_t>(value & 0xFF) : 0;
}

TEST(Crc16, CheckValue) {
    const std::vector<uint8_t> text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The nine ASCII digits are the usual check input for CRC-16 variants. The expected 0xFEE8
    // fixes which polynomial and settings Crc16 uses.
    EXPECT_EQ(tesslink::Crc16(text.data(), 9), 0xFEE8);
}

TEST(RcsCodec, EveryBuildableLayoutRoundTrips) {
    const Header sent{0, 0xA1B2, 0xC3D4, 0x9785, 0x5A};
    int built = 0;
    // Tries every type below 0x80. A build with all header fields 1 and no payload probes whether
    // the type is buildable, and the result must agree with MaxPayload being non-negative.
    for (int t = 0; t < 0x80; ++t) {
        const uint8_t type = static_cast<uint8_t>(t);
        const int32_t largest = MaxPayload(type);
        bool ok = false;
        BuildFrame({type, 1, 1, 1, 1}, {}, &ok);
        ASSERT_EQ(ok, largest >= 0) << "type " << t;
        if (!ok) continue;
        ++built;
        const tesslink::PacketLayout& layout = LayoutOf(type);
        const bool legacy = type < 0x10;
        // Sizes 0, 1 and the largest allowed reach both ends of the length field. Size 2 is
        // replaced by 7B 7D, so the brace bytes that open and close a frame also appear inside a
        // payload.
        for (int32_t size : {0, 1, 2, largest}) {
            std::vector<uint8_t> payload(static_cast<size_t>(size));
            for (int32_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
            if (size == 2) payload = {0x7B, 0x7D};
            SCOPED_TRACE(testing::Message() << "type " << t << " payload " << size);
            Header header = sent;
            header.type = type;
            const std::vector<uint8_t> frame = BuildFrame(header, payload, &ok);
            ASSERT_TRUE(ok);

            CRCSProtocol p;
            ByteBuffer input = BufferOf(frame);
            input.Push(0x55);  // a byte after the frame stays in the input
            const ParseResult result = p.Parse(input);
            if (layout.lengthWidth + layout.commandWidth + layout.endMarker == 0) {
                // '{' and an empty layout's type byte cannot be told apart from garbage.
                EXPECT_EQ(result, ParseResult::kNoFrame);
                continue;
            }
            ASSERT_EQ(result, ParseResult::kComplete);
            EXPECT_EQ(p.type, type);
            EXPECT_EQ(p.destinationId, Narrowed(sent.destination, layout.destinationWidth));
            EXPECT_EQ(p.sourceId, Narrowed(sent.source, layout.sourceWidth));
            EXPECT_EQ(p.command, Narrowed(sent.command, layout.commandWidth));
            // Types below 0x10 are expected to read revision 0 even when their layout has a
            // revision field.
            EXPECT_EQ(p.revision, !legacy && layout.revisionWidth ? sent.revision : 0);
            EXPECT_EQ(VectorOf(p.payload), payload);
            // rawFrame must equal the bytes as sent, stuffing included, not the decoded fields.
            EXPECT_EQ(VectorOf(p.rawFrame), frame);
            EXPECT_EQ(ToHex(VectorOf(input)), "55");
        }
    }
    // 0x00, 0x01, 0x04, 0x0A, 0x0B, 0x13, 0x20-0x63 build; 0x02, 0x05 are receive only.
    EXPECT_EQ(built, 5 + 1 + 0x44);
}

// Frames of each kind of check, and of none.
const char* const kFrames[] = {
    "7B 42 00 0A 00 01 00 01 20 85 FF 2E 18 7D",        // CRC
    "7B 52 00 0C 00 01 00 01 20 85 01 61 62 63 59 7D",  // sum, revision
    "7B 13 08 7B 7B 01 20 85 7D 7D 01 CB 7D",           // stuffed
    "7B 23 05 01 01 85 01 02",                          // no check, no end marker
    "7B 0A 09 00 01 00 02 61 62 63 49 7D",              // legacy with sum
};

// Every prefix of a valid frame must give kIncomplete and leave the input byte for byte as it was,
// so a caller can append more data and parse again. A single byte gives kNoFrame instead, because
// the scan needs at least two bytes.
TEST(RcsCodec, CutFrameIsIncompleteAndUntouched) {
    for (const char* text : kFrames) {
        const std::vector<uint8_t> frame = Hex(text);
        {
            CRCSProtocol p;
            ByteBuffer whole = BufferOf(frame);
            // Each listed frame must parse when whole. Otherwise the cut checks below would prove
            // nothing.
            ASSERT_EQ(p.Parse(whole), ParseResult::kComplete) << text;
        }
        for (size_t cut = 1; cut < frame.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << text << " cut at " << cut);
            const std::vector<uint8_t> head(frame.begin(), frame.begin() + cut);
            CRCSProtocol p;
            ByteBuffer input = BufferOf(head);
            EXPECT_EQ(p.Parse(input), cut == 1 ? ParseResult::kNoFrame : ParseResult::kIncomplete);
            if (cut > 1) {
                EXPECT_EQ(VectorOf(input), head);
            }
        }
    }
}

// Tries all 255 other values at every position of each frame that carries a check. Any changed
// frame that Parse still accepts must decode to the original fields and payload, so one wrong byte
// never yields different contents.
TEST(RcsCodec, ChangedByteNeverGivesOtherContents) {
    for (const char* text : kFrames) {
        const std::vector<uint8_t> frame = Hex(text);
        CRCSProtocol original;
        ByteBuffer whole = BufferOf(frame);
        ASSERT_EQ(original.Parse(whole), ParseResult::kComplete);
        if (LayoutOf(original.type).checksumKind == 0) continue;  // nothing to check against
        for (size_t at = 0; at < frame.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                if (value == frame[at]) continue;
                std::vector<uint8_t> changed = frame;
                changed[at] = static_cast<uint8_t>(value);
                CRCSProtocol p;
                ByteBuffer input = BufferOf(changed);
                // Rejection is the usual outcome for a changed byte. Only the frames Parse still
                // accepts are compared.
                if (p.Parse(input) != ParseResult::kComplete) continue;
                // A new type byte may select a layout that has no check at all (0x02, 0x22,
                // ...): such frames cannot be verified by design, whatever they carry.
                if (at == 1 && LayoutOf(p.type).checksumKind == 0) continue;
                SCOPED_TRACE(testing::Message() << text << " byte " << at << " = " << value);
                EXPECT_EQ(p.type, original.type);
                EXPECT_EQ(p.destinationId, original.destinationId);
                EXPECT_EQ(p.sourceId, original.sourceId);
                EXPECT_EQ(p.command, original.command);
                EXPECT_EQ(p.revision, original.revision);
                EXPECT_EQ(VectorOf(p.payload), VectorOf(original.payload));
            }
        }
    }
}

// Each case gives the input stream, the expected result, the raw frame when one is found, and the
// bytes left afterwards. The left bytes show how far the scan dropped garbage or a failed frame.
TEST(RcsCodec, ScanDropsGarbageAndFailedFrames) {
    struct Case {
        const char* name;
        const char* input;
        ParseResult result;
        const char* rawFrame;  // when complete
        const char* left;      // the input afterwards
    };
    // In the first case, 00 11 are dropped as garbage, the frame is taken, and 22 stays in the
    // input. In the last case, the declared length 0x20 runs past the data, so nothing is dropped,
    // not even the whole frame that follows.
    const Case cases[] = {
        {"garbage before a frame", "00 11 7B 13 06 01 01 20 85 C5 7D 22", ParseResult::kComplete,
         "7B 13 06 01 01 20 85 C5 7D", "22"},
        {"bad sum, then a good frame",
         "7B 52 00 0C 00 01 00 01 20 85 01 61 62 64 59 7D 7B 13 06 01 01 20 85 C5 7D",
         ParseResult::kComplete, "7B 13 06 01 01 20 85 C5 7D", ""},
        {"bad CRC", "7B 42 00 0A 00 01 00 01 20 85 FF 2E 19 7D", ParseResult::kNoFrame, "",
         "7D"},  // a lone last byte is kept: the scan looks at two bytes at least
        {"bad end marker", "7B 13 06 01 01 20 85 C5 7C", ParseResult::kNoFrame, "", "7C"},
        {"stuffed LEN 5", "7B 13 05 01 01 20 85 C6 7D", ParseResult::kNoFrame, "", "7D"},
        {"length below the counted fields", "7B 42 00 09 00 01 00 01 20 85 FF 2E 18 7D",
         ParseResult::kNoFrame, "", "7D"},
        {"refused types", "7B 11 7D 7B 12", ParseResult::kNoFrame, "", "12"},
        {"first bytes of a frame", "7B 42 00 0A 00", ParseResult::kIncomplete, "",
         "7B 42 00 0A 00"},
        {"incomplete frame stops the scan", "7B 42 00 20 7B 13 06 01 01 20 85 C5 7D",
         ParseResult::kIncomplete, "", "7B 42 00 20 7B 13 06 01 01 20 85 C5 7D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRCSProtocol p;
        ByteBuffer input = BufferOf(Hex(c.input));
        EXPECT_EQ(p.Parse(input), c.result);
        if (c.result == ParseResult::kComplete) {
            EXPECT_EQ(ToHex(VectorOf(p.rawFrame)), c.rawFrame);
        }
        EXPECT_EQ(ToHex(VectorOf(input)), c.left);
    }
}

// Type 0x02 can be parsed but not built. Parse must read 12 34 as the command, which ends the
// frame there and leaves 99 in the input.
TEST(RcsCodec, ReceiveOnlyRowsKeepTheLastCommandBytes) {
    CRCSProtocol p;
    ByteBuffer input = BufferOf(Hex("7B 02 01 02 03 04 05 06 07 08 09 0A 12 34 99"));
    ASSERT_EQ(p.Parse(input), ParseResult::kComplete);
    EXPECT_EQ(p.command, 0x1234);
    EXPECT_EQ(ToHex(VectorOf(input)), "99");
}

}  // namespace
