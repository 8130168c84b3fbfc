// The records the RCS client addresses and fills; the job shares them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace tamsel {

// One hop of the serial link as the RCS client addresses it.
struct HopRecord {
    uint8_t packetType = 0;   // RCS packet type used toward this hop
    int32_t targetId = 0;     // destination address word (a 16-bit value)
    int32_t hostId = 0;       // source address word (a 16-bit value)
    uint8_t device = 1;       // device or port selected behind this hop
    int32_t baudRate = 0;     // rate at which this hop is spoken to
    int32_t relayType = 255;  // 1 relay, 2 cradle; other values need no commands
    int32_t openDelayMs = 0;  // pause before this hop is set up
    std::string name;         // the relay's name, for the log (at most 63 characters)
};

// One entry of the module list an instrument reports.
struct ModuleRoute {
    std::map<uint8_t, int32_t> route;  // link choices from key 0 upward
    int32_t moduleId = 0;
    std::array<uint8_t, 20> nameText{};  // the module's name as sent; the job does not read it
};

}  // namespace tamsel
