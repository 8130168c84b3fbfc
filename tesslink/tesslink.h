/*
 * Tesslink: builds and parses RCS frames. Stateless, no I/O, reentrant.
 *
 * Every function works on caller-owned buffers; nothing allocated inside is handed out.
 * The four packet functions return 1 on success and 0 on failure; NeedCommandRev returns
 * 1 (yes) or 0 (no).
 *
 * Buffer sizes the caller must provide:
 *   SetRCSPacket2/SetRCSPacket frameOut: TESSLINK_MAX_FRAME bytes always suffice. A payload
 *     that does not fit the type's length field is refused (result 0, nothing written).
 *   GetRCSPacket2/GetRCSPacket frameOut and payloadOut: at least *inputLen bytes each; a frame
 *     or payload is never longer than the input it was found in.
 *
 * Frames of the empty layouts 0x00, 0x01 and 0x04 (no length, no end marker) are never found
 * by the parsers: their end cannot be told, so a '{' followed by such a type byte is dropped
 * as garbage and the scan goes on. They can still be built (two bytes, '{' and the type).
 */
#ifndef TESSLINK_H
#define TESSLINK_H

#include <stdint.h>

#if defined(TESSLINK_BUILDING)
#define TESSLINK_API __attribute__((visibility("default")))
#else
#define TESSLINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Largest frame any type can build: '{', type, a 2-byte length and 65535 counted bytes,
 * with every stuffed byte doubled for type 0x13 (at most 2 * 255 + 3). */
#define TESSLINK_MAX_FRAME (65535 + 4)

/* Builds a frame. type: low 8 bits; IDs and command: low 16 bits; revision: low 8 bits, sent
 * only by the layouts that carry one. payloadLen <= 0 means no payload. */
TESSLINK_API int32_t SetRCSPacket2(uint8_t* frameOut, int32_t* frameLen, int32_t type,
                                   int32_t destinationId, int32_t sourceId, int32_t command,
                                   int32_t revision, const uint8_t* payload, int32_t payloadLen);

/* SetRCSPacket2 with revision 0. */
TESSLINK_API int32_t SetRCSPacket(uint8_t* frameOut, int32_t* frameLen, int32_t type,
                                  int32_t destinationId, int32_t sourceId, int32_t command,
                                  const uint8_t* payload, int32_t payloadLen);

/* Finds the first complete frame in input[0 .. *inputLen). On success writes every output and,
 * when consume is non-zero, moves the bytes after the frame to the front of input (the rest of
 * the first *inputLen bytes is zeroed) and sets *inputLen to their count. Without a complete
 * frame returns 0 and writes nothing, input and *inputLen included. */
TESSLINK_API int32_t GetRCSPacket2(uint8_t* frameOut, int32_t* frameLen, uint8_t* type,
                                   int32_t* destinationId, int32_t* sourceId, uint16_t* command,
                                   uint8_t* revision, uint8_t* payloadOut, int32_t* payloadLen,
                                   uint8_t* input, int32_t* inputLen, int32_t consume);

/* GetRCSPacket2 without the revision output. */
TESSLINK_API int32_t GetRCSPacket(uint8_t* frameOut, int32_t* frameLen, uint8_t* type,
                                  int32_t* destinationId, int32_t* sourceId, uint16_t* command,
                                  uint8_t* payloadOut, int32_t* payloadLen, uint8_t* input,
                                  int32_t* inputLen, int32_t consume);

/* 1 when the layout of the type (low 8 bits) carries a revision: 0x41, 0x42, 0x51-0x54. */
TESSLINK_API int32_t NeedCommandRev(int32_t type);

#ifdef __cplusplus
}
#endif

#endif /* TESSLINK_H */
