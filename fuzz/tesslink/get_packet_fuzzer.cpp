// Arbitrary received bytes through GetRCSPacket2, with consume on and off. Every output buffer
// is exactly as large as the input, so a write beyond inputLen bytes is caught by ASan.
#include <cstdint>
#include <cstring>
#include <memory>

#include "tesslink/tesslink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const int32_t length = static_cast<int32_t>(size);
    for (int32_t consume : {0, 1}) {
        auto input = std::make_unique<uint8_t[]>(size);
        auto frame = std::make_unique<uint8_t[]>(size);
        auto payload = std::make_unique<uint8_t[]>(size);
        std::memcpy(input.get(), data, size);
        int32_t inputLen = length;
        // Keep taking frames until none is left, as the RCS client's receive loop does.
        for (int guard = 0; guard <= length; ++guard) {
            int32_t frameLen = 0, payloadLen = 0, destination = 0, source = 0;
            uint8_t type = 0, revision = 0;
            uint16_t command = 0;
            const int32_t before = inputLen;
            if (!GetRCSPacket2(frame.get(), &frameLen, &type, &destination, &source, &command,
                               &revision, payload.get(), &payloadLen, input.get(), &inputLen,
                               consume)) {
                if (inputLen != before) __builtin_trap();  // a failed call changed the input
                break;
            }
            if (frameLen < 2 || frameLen > before || payloadLen < 0 || payloadLen > frameLen ||
                frame[0] != 0x7B || inputLen < 0 || inputLen > before) {
                __builtin_trap();
            }
            if (!consume) break;
        }
    }
    return 0;
}
