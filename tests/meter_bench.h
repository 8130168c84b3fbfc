// The default bench's shape for tests: an instrument of family 5 (identity 0x03000000) that
// lists module 30 behind its port 2 (UART 3), the BLE module there, and the relay.bin that
// goes with it.
#pragma once

#include <string>
#include <string_view>

namespace tamsel::test {

// The instrument reports mac as its module's address (none when mac is empty: the address then
// comes from the MAC field). extra: more lines for the instrument, such as a fault.
inline std::string MeterBench(std::string_view mac, std::string_view extra = "") {
    std::string text = "instrument Meter\n  type 0x13\n  baud 115200\n  identity 0x03000000\n";
    if (!mac.empty()) text += "  mac " + std::string(mac) + "\n";
    return text + "  entry 30 route 2,0 text BLE\n  link 2 uart 3\n" + std::string(extra) +
           "module BLE\n";
}

inline constexpr std::string_view kMeterRelayBin =
    "[Summary]\nRelayAmount=5\n"
    "[Relay5]\nName=Meter\nRelayType=1\nTotalPort=2\nRCS_VER=19\nBaudrate=115200\n"
    "Unit2_Name=BLE\nUnit2_Uart=3\n";

}  // namespace tamsel::test
