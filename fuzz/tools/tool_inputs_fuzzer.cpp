// The readers of everything the download tools take from files or the line: Intel HEX, the
// device preset, definitions (plain and enciphered), .cgs sources, and the module's command
// stream. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/cgs/config_source.h"
#include "tools/common/config_image.h"
#include "tools/common/hdf_cipher.h"
#include "tools/common/intel_hex.h"
#include "tools/common/preset.h"
#include "tools/hci/hci_module.h"

// The first byte, modulo 6, picks a reader, and the remaining bytes are its input, as text or as
// raw bytes. An empty input is skipped because it has no selector byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    switch (data[0] % 6) {
        case 0: {
            const auto hex = tamsel::tools::ParseIntelHex(text);
            // Only an image that parsed is formatted back to Intel HEX and parsed again, so the
            // formatter sees every image the parser accepts.
            if (hex.ok)
                (void)tamsel::tools::ParseIntelHex(tamsel::tools::FormatIntelHex(hex.image));
            break;
        }
        case 1:
            (void)tamsel::tools::ParsePreset(text);
            break;
        case 2: {
            tamsel::tools::cgs::Definitions definitions;
            tamsel::tools::cgs::ParseDefinitions(text, "fuzz.hdf", definitions, error);
            break;
        }
        case 3: {
            tamsel::tools::cgs::Definitions definitions;
            // Parsing a source needs definitions. This fixed set has two commands with address,
            // integer, fixed-length string and byte parameters, and it is parsed first so that the
            // fuzz text is read against it.
            const std::string defs =
                "SECTION \"Config Data Entries\"\nCOMMAND \"A\" 1\n{\nPARAM \"B\" BDADDR\n}\n"
                "COMMAND \"C\" 2\n{\nPARAM \"N\" UINT16\nPARAM \"S\" STRING 4\nPARAM \"D\" "
                "BYTES\n}\n";
            tamsel::tools::cgs::ParseDefinitions(defs, "fuzz.hdf", definitions, error);
            tamsel::tools::cgs::Source source;
            tamsel::tools::cgs::ParseSource(text, "fuzz.cgs", definitions, source, error);
            break;
        }
        case 4:
            (void)tamsel::tools::DecipherDefinitions(text, error);
            (void)tamsel::tools::DecodeConfigImage(data + 1, size - 1);
            break;
        default: {
            // Remainder 5: the bytes are taken as received from the module, and the module is then
            // asked for the device address it gathered.
            tamsel::hci::HciModule module;
            (void)module.Receive(data + 1, size - 1);
            (void)module.DeviceAddress();
            break;
        }
    }
    return 0;
}
