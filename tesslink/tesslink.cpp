// The five exports: each call runs one CRCSProtocol on the stack and copies in and out.
#include "tesslink/tesslink.h"

#include <cstring>

#include "tesslink/rcs_protocol.h"

using tesslink::ByteBuffer;
using tesslink::CRCSProtocol;
using tesslink::ParseResult;

namespace {

// Shared body of both SetRCSPacket exports. Each int is cut to its field width, so type 0x141
// becomes 0x41 and the IDs and command keep their low 16 bits. The frame is built into a local
// buffer and copied out only on success, so a refused frame leaves frameOut and *frameLen
// untouched.
int32_t Build(uint8_t* frameOut, int32_t* frameLen, int32_t type, int32_t destinationId,
              int32_t sourceId, int32_t command, int32_t revision, const uint8_t* payload,
              int32_t payloadLen) {
    if (frameOut == nullptr || frameLen == nullptr) return 0;
    // A null payload is accepted when payloadLen is zero or negative, and both mean no payload.
    if (payloadLen > 0 && payload == nullptr) return 0;
    CRCSProtocol protocol;
    protocol.type = static_cast<uint8_t>(type);
    protocol.destinationId = static_cast<uint16_t>(destinationId);
    protocol.sourceId = static_cast<uint16_t>(sourceId);
    protocol.command = static_cast<uint16_t>(command);
    protocol.revision = static_cast<uint8_t>(revision);
    if (payloadLen > 0) protocol.payload.Append(payload, payloadLen);
    ByteBuffer frame;
    if (!protocol.Build(frame)) return 0;
    std::memcpy(frameOut, frame.Data(), static_cast<size_t>(frame.Size()));
    *frameLen = frame.Size();
    return 1;
}

// Shared body of both GetRCSPacket exports. It parses a copy of input, so when the result is not
// kComplete neither input nor *inputLen changes. Every output pointer is optional and skipped when
// null.
int32_t Find(uint8_t* frameOut, int32_t* frameLen, uint8_t* type, int32_t* destinationId,
             int32_t* sourceId, uint16_t* command, uint8_t* revision, uint8_t* payloadOut,
             int32_t* payloadLen, uint8_t* input, int32_t* inputLen, int32_t consume) {
    if (input == nullptr || inputLen == nullptr || *inputLen <= 0) return 0;
    // The original length is kept because *inputLen may be overwritten below, and the zeroing must
    // cover all of the bytes received.
    const int32_t received = *inputLen;
    ByteBuffer work;
    work.Append(input, received);
    CRCSProtocol protocol;
    if (protocol.Parse(work) != ParseResult::kComplete) return 0;

    // A frame and its payload are never longer than the input they came from.
    if (frameOut) {
        std::memcpy(frameOut, protocol.rawFrame.Data(),
                    static_cast<size_t>(protocol.rawFrame.Size()));
    }
    if (frameLen) *frameLen = protocol.rawFrame.Size();
    if (type) *type = protocol.type;
    if (destinationId) *destinationId = protocol.destinationId;
    if (sourceId) *sourceId = protocol.sourceId;
    if (command) *command = protocol.command;
    if (revision) *revision = protocol.revision;
    if (payloadOut) {
        std::memcpy(payloadOut, protocol.payload.Data(),
                    static_cast<size_t>(protocol.payload.Size()));
    }
    if (payloadLen) *payloadLen = protocol.payload.Size();
    // Parse has already removed the frame and the garbage before it from work, so only the tail
    // remains. For example, 10 bytes with a 6-byte frame at offset 2 leave 2 bytes: they go to
    // input[0..2), *inputLen becomes 2 and input[2..10) is zero.
    if (consume) {
        std::memset(input, 0, static_cast<size_t>(received));
        std::memcpy(input, work.Data(), static_cast<size_t>(work.Size()));
        *inputLen = work.Size();
    }
    return 1;
}

}  // namespace

extern "C" {

int32_t SetRCSPacket2(uint8_t* frameOut, int32_t* frameLen, int32_t type, int32_t destinationId,
                      int32_t sourceId, int32_t command, int32_t revision, const uint8_t* payload,
                      int32_t payloadLen) {
    return Build(frameOut, frameLen, type, destinationId, sourceId, command, revision, payload,
                 payloadLen);
}

int32_t SetRCSPacket(uint8_t* frameOut, int32_t* frameLen, int32_t type, int32_t destinationId,
                     int32_t sourceId, int32_t command, const uint8_t* payload,
                     int32_t payloadLen) {
    // The older export always sends revision 0; layouts without a revision field do not carry it.
    return Build(frameOut, frameLen, type, destinationId, sourceId, command, 0, payload,
                 payloadLen);
}

int32_t GetRCSPacket2(uint8_t* frameOut, int32_t* frameLen, uint8_t* type, int32_t* destinationId,
                      int32_t* sourceId, uint16_t* command, uint8_t* revision, uint8_t* payloadOut,
                      int32_t* payloadLen, uint8_t* input, int32_t* inputLen, int32_t consume) {
    return Find(frameOut, frameLen, type, destinationId, sourceId, command, revision, payloadOut,
                payloadLen, input, inputLen, consume);
}

int32_t GetRCSPacket(uint8_t* frameOut, int32_t* frameLen, uint8_t* type, int32_t* destinationId,
                     int32_t* sourceId, uint16_t* command, uint8_t* payloadOut, int32_t* payloadLen,
                     uint8_t* input, int32_t* inputLen, int32_t consume) {
    // A null revision pointer makes Find skip that output, so the parsed revision is dropped.
    return Find(frameOut, frameLen, type, destinationId, sourceId, command, nullptr, payloadOut,
                payloadLen, input, inputLen, consume);
}

// Only types 0x20 and above can give 1, even when a lower defined row has a revision width. A
// value such as 0x141 is tested as 0x41, and types above 0x7F get the undefined row, so they give
// 0.
int32_t NeedCommandRev(int32_t type) {
    const uint8_t low = static_cast<uint8_t>(type);
    return low >= 0x20 && tesslink::LayoutOf(low).valid && tesslink::LayoutOf(low).revisionWidth
               ? 1
               : 0;
}

}  // extern "C"
