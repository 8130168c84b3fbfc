// Build-time maker of the payload data files that are not kept as text in the tree:
//   tamsel_datagen encipher <plain definitions> <enciphered output>
//   tamsel_datagen minidriver <output.hex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/hdf_cipher.h"
#include "tools/common/intel_hex.h"
#include "tools/hci/hci_protocol.h"

namespace {

bool WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    return static_cast<bool>(out);
}

// The minidriver's code: what the module runs from RAM while the EEPROM is written. Its bytes
// are fixed so that every build embeds the same file.
std::string Minidriver() {
    std::vector<uint8_t> code(512);
    uint32_t state = 0x20737A1Bu;
    for (uint8_t& byte : code) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    const std::vector<uint8_t> blob = tamsel::hci::MinidriverBlob(code);
    tamsel::tools::HexImage image;
    image.Add(tamsel::hci::kRamBase, blob.data(), blob.size());
    image.startAddress = tamsel::hci::kRamBase;
    return tamsel::tools::FormatIntelHex(image, 16);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encipher" && argc == 4) {
        std::ifstream in(argv[2], std::ios::binary);
        std::ostringstream plain;
        plain << in.rdbuf();
        if (!in || !WriteFile(argv[3], tamsel::tools::EncipherDefinitions(plain.str()))) {
            std::fprintf(stderr, "tamsel_datagen: cannot encipher %s into %s\n", argv[2], argv[3]);
            return 1;
        }
        return 0;
    }
    if (mode == "minidriver" && argc == 3) {
        if (!WriteFile(argv[2], Minidriver())) {
            std::fprintf(stderr, "tamsel_datagen: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: tamsel_datagen encipher <plain> <enciphered> | minidriver <out.hex>\n");
    return 2;
}
