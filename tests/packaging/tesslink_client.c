/* A program of someone else's, built against the installed libtesslink through its pkg-config
 * file: it builds a frame and finds it again. Prints "tesslink round trip" and exits 0 when the
 * frame comes back as it was built. */
#include <stdio.h>
#include <string.h>
#include <tesslink/tesslink.h>

int main(void) {
    static uint8_t frame[TESSLINK_MAX_FRAME];
    const uint8_t payload[] = {'{', 0x42, '}'}; /* bytes type 0x13 must double */
    int32_t frameLen = 0;
    if (!SetRCSPacket2(frame, &frameLen, 0x13, 5, 1, 0x2085, 0, payload, (int32_t)sizeof payload)) {
        puts("SetRCSPacket2 refused the frame");
        return 1;
    }
    uint8_t found[sizeof frame], foundPayload[sizeof frame], type = 0, revision = 0;
    int32_t foundLen = 0, destination = 0, source = 0, payloadLen = 0, inputLen = frameLen;
    uint16_t command = 0;
    if (!GetRCSPacket2(found, &foundLen, &type, &destination, &source, &command, &revision,
                       foundPayload, &payloadLen, frame, &inputLen, 1)) {
        puts("GetRCSPacket2 found no frame");
        return 1;
    }
    if (type != 0x13 || destination != 5 || source != 1 || command != 0x2085 ||
        payloadLen != (int32_t)sizeof payload ||
        memcmp(foundPayload, payload, sizeof payload) != 0 || inputLen != 0) {
        printf("frame came back changed: type %d, %d -> %d, command 0x%04X, %d payload bytes\n",
               type, (int)source, (int)destination, command, (int)payloadLen);
        return 1;
    }
    puts("tesslink round trip");
    return 0;
}
