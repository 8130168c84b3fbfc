/* Builds and parses one frame through the C header alone. */
#include <stdio.h>
#include <string.h>

#include "tesslink/tesslink.h"

/* Each failing step exits with its own code: 1 means the build was refused, 2 the bytes differ, 3
   the parse failed and 4 a field is wrong. The exit status alone tells which step broke. The bytes
   checked are the same 0x42 frame that the C++ export tests expect. */
int main(void) {
    static const uint8_t expected[] = {0x7B, 0x42, 0x00, 0x0A, 0x00, 0x01, 0x00,
                                       0x01, 0x20, 0x85, 0xFF, 0x2E, 0x18, 0x7D};
    uint8_t frame[TESSLINK_MAX_FRAME];
    int32_t frameLen = 0;
    if (!SetRCSPacket2(frame, &frameLen, 0x42, 1, 1, 0x2085, 0xFF, NULL, 0)) return 1;
    if (frameLen != (int32_t)sizeof expected || memcmp(frame, expected, sizeof expected) != 0) {
        return 2;
    }
    uint8_t input[sizeof expected];
    memcpy(input, expected, sizeof expected);
    int32_t inputLen = (int32_t)sizeof input;
    uint8_t raw[sizeof input], payload[sizeof input], type = 0, revision = 0;
    int32_t rawLen = 0, payloadLen = 0, destination = 0, source = 0;
    uint16_t command = 0;
    /* The last argument 1 asks the parser to consume the frame from input. inputLen must then drop
       to 0, because the buffer holds nothing but the frame. */
    if (!GetRCSPacket2(raw, &rawLen, &type, &destination, &source, &command, &revision, payload,
                       &payloadLen, input, &inputLen, 1)) {
        return 3;
    }
    if (type != 0x42 || command != 0x2085 || revision != 0xFF || inputLen != 0) return 4;
    puts("C program built and parsed a frame");
    return 0;
}
