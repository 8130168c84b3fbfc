#include "record/sha256.h"

#include <openssl/evp.h>

namespace tamsel::record {

Sha256Digest Sha256(std::span<const uint8_t> data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // EVP_Digest fails only without memory; a zero digest then matches no image.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        digest.fill(0);
    }
    return digest;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : Sha256(data)) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

}  // namespace tamsel::record
