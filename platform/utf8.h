// UTF-8 as the station takes it from files, instruments and tools: strictly, so that bytes that
// are not UTF-8 (a Windows code page, garbage) are never passed on as if they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamsel {

// The length of the UTF-8 sequence that starts at text[at] (1 for ASCII), or 0 when the bytes
// there are not one: a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate or a code point beyond U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t at);

// The code point of the sequence at text[at], which Utf8SequenceLength gave length.
uint32_t Utf8CodePoint(std::string_view text, size_t at, size_t length);

bool IsValidUtf8(std::string_view text);

}  // namespace tamsel
