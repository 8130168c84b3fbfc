// The two texts the generator reads: the configuration definitions (which entries exist, their
// ids and parameters) and a .cgs source (values for some of those entries). README.md in the
// tools folder describes both formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/config_image.h"

namespace tamsel::tools::cgs {

enum class ParamType { UInt8, UInt16, UInt32, DeviceAddress, String, Bytes };

struct ParamDef {
    std::string name;
    ParamType type = ParamType::UInt8;
    size_t size = 0;  // STRING: bytes in the image, zero-padded
};

struct EntryDef {
    std::string name;
    uint16_t id = 0;
    std::vector<ParamDef> params;
};

struct Definitions {
    std::vector<EntryDef> entries;
    const EntryDef* FindByName(std::string_view name) const;
    const EntryDef* FindById(uint16_t id) const;
};

struct Source {
    std::string definitionName;  // the file its DEFINITION line names
    std::vector<ConfigEntry> entries;
};

// Each returns false with error "<fileName>, line N: <what is wrong>".
bool ParseDefinitions(std::string_view text, const std::string& fileName, Definitions& out,
                      std::string& error);
bool ParseSource(std::string_view text, const std::string& fileName, const Definitions& definitions,
                 Source& out, std::string& error);

}  // namespace tamsel::tools::cgs
