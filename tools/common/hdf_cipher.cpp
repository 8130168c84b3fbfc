/*
 * Wraps definition text in a 16-byte header (the magic, the plain length and the CRC-32 of the
 * plain text) followed by the text XORed with a keystream, and strips it again.
 * EncipherDefinitions and DecipherDefinitions share Apply, which is its own inverse, so one
 * keystream seeded from the plain length both hides and restores the body. The CRC over the
 * restored text catches a wrong length field or damaged bytes.
 */
#include "tools/common/hdf_cipher.h"

#include <cstdint>

#include "tools/common/crc32.h"

namespace tamsel::tools {
namespace {

constexpr std::string_view kMagic = "TSLHDFX1";
constexpr size_t kHeaderSize = 16;

void Apply(std::string& text, uint32_t length) {
    uint32_t state = kHdfKeySeed ^ length;
    // A zero state stays zero under these shifts and would give no keystream at all, so 1 keeps
    // the generator moving.
    if (state == 0) state = 1;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(static_cast<uint8_t>(c) ^ static_cast<uint8_t>(state));
    }
}

uint32_t Crc(std::string_view text) {
    return Crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Little-endian: bytes 78 56 34 12 at at give 0x12345678. The caller must first ensure at + 4 <=
// size.
uint32_t Get32(std::string_view in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

bool IsEnciphered(std::string_view fileBytes) {
    return fileBytes.substr(0, kMagic.size()) == kMagic;
}

std::string EncipherDefinitions(std::string_view plain) {
    std::string out(kMagic);
    const auto length = static_cast<uint32_t>(plain.size());
    Put32(out, length);
    Put32(out, Crc(plain));
    std::string body(plain);
    Apply(body, length);
    return out + body;
}

std::optional<std::string> DecipherDefinitions(std::string_view fileBytes, std::string& error) {
    if (fileBytes.size() < kHeaderSize || !IsEnciphered(fileBytes)) {
        error = "not an enciphered definition file";
        return std::nullopt;
    }
    const uint32_t length = Get32(fileBytes, 8);
    if (fileBytes.size() - kHeaderSize != length) {
        error = "enciphered definition file is cut short or too long";
        return std::nullopt;
    }
    std::string plain(fileBytes.substr(kHeaderSize));
    Apply(plain, length);
    if (Crc(plain) != Get32(fileBytes, 12)) {
        error = "enciphered definition file is damaged (CRC mismatch)";
        return std::nullopt;
    }
    return plain;
}

}  // namespace tamsel::tools
