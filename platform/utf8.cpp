/*
 * Validates and decodes UTF-8 by its strict rules. Utf8SequenceLength accepts a sequence only when
 * it is well formed, Utf8CodePoint decodes one of the lengths it accepted, and IsValidUtf8 walks a
 * whole text by those lengths.
 */
#include "platform/utf8.h"

namespace tamsel {

size_t Utf8SequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) -> unsigned {
        // A byte past the end reads as 0, which fails every continuation check, so a sequence cut
        // short gives 0.
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U;
    };
    const unsigned lead = byte(0);
    // An at past the end also reads a lead of 0 but is not taken as ASCII; it falls through to the
    // final else and gives 0.
    if (at < text.size() && lead < 0x80) return 1;
    // The second byte's range narrows for the leads that could start an overlong form, a
    // surrogate or a code point beyond U+10FFFF.
    unsigned low = 0x80, high = 0xBF;
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would be an overlong form and ED A0 80 a surrogate; each fails its narrowed
        // second-byte range.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

uint32_t Utf8CodePoint(std::string_view text, size_t at, size_t length) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // length must be one that Utf8SequenceLength returned for at. The lead byte's payload bits are
    // kept, and six bits from each continuation byte are shifted in.
    uint32_t cp = static_cast<unsigned char>(text[at]) & kLeadBits[length];
    for (size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3FU);
    return cp;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace tamsel
