// Frames written as hex text in tests: "7B 42 00 0A".
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tesslink_test {

// Reads each whitespace-separated token as base 16, so "7B 0A" gives {0x7B, 0x0A} and empty text
// gives an empty vector; a token that is not hex makes std::stoul throw.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string token;
    while (in >> token) bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    return bytes;
}

// Writes each byte as two uppercase digits, high nibble first, with single spaces between them, so
// {0x7B, 0x0A} becomes "7B 0A" and Hex reads the result back.
inline std::string ToHex(const uint8_t* data, size_t size) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i) text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

}  // namespace tesslink_test
