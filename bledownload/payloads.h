// The seven payloads embedded in the program file: the two console tools and their data files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsel {

// One row of the payload table.
struct PayloadEntry {
    int32_t resourceId = 0;
    std::string resourceType;
    std::string fileName;  // the name under which it is written in the working folder
};

// The embedded payload with that id and type; empty when there is none.
std::span<const uint8_t> EmbeddedPayload(int32_t resourceId, std::string_view resourceType);

}  // namespace tamsel
