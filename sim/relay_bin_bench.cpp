#include "sim/relay_bin_bench.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "job/job.h"
#include "job/link_path.h"
#include "job/settings.h"
#include "platform/profile.h"
#include "rcs/rcs_wrapper.h"

namespace tamsel::sim {
namespace {

constexpr int32_t kRelay = 1;
constexpr int32_t kModule = 30;
// Each instrument identity family the job tells apart by ModuleTypeFromId; the carrier family
// (top byte 4) is left out, as the job looks behind a carrier for the instrument.
constexpr std::array<int32_t, 6> kIdentities{0x01000000, 0x03000000, 0x05000000,
                                             0x05200000, 0x00410000, 0x00140000};
constexpr const char* kInstrumentMac = "02D4E6A1B2C3";

bool IsBle(const RelayPort& port) {
    std::string name = port.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "ble";
}

// The port an instrument's list names for the module: the last one named "BLE" (wired or
// not, as the module is behind it), else the last one with a UART, else the last one; 0 when
// the relay has none.
int32_t ModulePort(const RelayRecord& relay) {
    int32_t ble = 0;
    int32_t withUart = 0;
    for (int32_t p = 1; p <= relay.portCount; ++p) {
        const RelayPort& port = relay.ports[static_cast<size_t>(p - 1)];
        if (port.uart >= 0) withUart = p;
        if (IsBle(port)) ble = p;
    }
    if (ble != 0) return ble;
    return withUart != 0 ? withUart : relay.portCount;
}

// The route from family key through its ports and the sub-relays on them: the chosen port at
// every level, on through a port's sub-relay where the job goes through one (not the last port).
std::vector<int32_t> ModuleRoute(const RelayRecord& family, int32_t key) {
    std::vector<int32_t> route{key};
    const RelayRecord* relay = &family;
    for (int depth = 0; depth <= kMaxSubRelayDepth; ++depth) {
        const int32_t port = ModulePort(*relay);
        if (port == 0) break;
        route.push_back(port);
        const auto index = static_cast<size_t>(port - 1);
        if (port >= relay->portCount || index >= relay->subRelays.size() ||
            relay->subRelays[index].section.empty()) {
            break;
        }
        relay = &relay->subRelays[index];
    }
    return route;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? '\'' : c;
    return quoted + "\"";
}

std::string Hex(int32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

bool CanSetRate(int32_t rate) {
    return std::find(rcs::kUartBaudRates.begin(), rcs::kUartBaudRates.end(), rate) !=
           rcs::kUartBaudRates.end();
}

}  // namespace

bool BenchFromRelayBin(std::string_view bytes, RelayBinBench& bench, std::string& error) {
    ProfileFile file;
    file.Parse(bytes);
    JobSettings settings;
    if (!LoadRelayTable(file, settings, &error)) return false;
    bench = RelayBinBench{};
    const JobSettings loaded = settings;
    for (const auto& [key, family] : loaded.relayTable) {
        if (!file.HasSection(family.section)) continue;
        const std::string name = "family " + std::to_string(key) + " ([" + family.section + "])";
        if (family.type != kRelay) {
            bench.unservable.push_back(
                name + ": RelayType " + std::to_string(family.type) +
                " (a cradle): this bench serves an instrument only as a relay");
            continue;
        }
        const int32_t familyKey = key;  // clang 14 captures no structured binding
        const auto identity =
            std::find_if(kIdentities.begin(), kIdentities.end(),
                         [familyKey](int32_t id) { return ModuleTypeFromId(id) == familyKey; });
        if (identity == kIdentities.end()) {
            bench.unservable.push_back(
                name + ": no instrument identity makes the job take this family's routes");
            continue;
        }
        const std::vector<int32_t> route = ModuleRoute(family, key);
        std::string routeText;
        std::string entry;
        settings.linkSelection.clear();
        for (size_t i = 0; i < route.size(); ++i) {
            settings.linkSelection[static_cast<uint8_t>(i + 1)] = route[i];
            routeText += (i == 0 ? "" : ",") + std::to_string(route[i]);
            if (i > 0) entry += std::to_string(route[i]) + ",";
        }
        LinkPath path;
        int32_t totalDelayMs = 0;
        HopRecord target;
        bool cradle = false;
        BuildLinkPath(settings, path, totalDelayMs, HopRecord{}, key, target, cradle);
        if (path.empty()) {
            bench.unservable.push_back(name + ": route " + routeText + " has no port to select");
            continue;
        }
        std::string text = "# From relay.bin: module " + std::to_string(kModule) +
                           " behind route " + routeText + ".\n";
        std::string fault;
        for (auto it = path.begin(); it != path.end() && fault.empty(); ++it) {
            const HopRecord& hop = it->second;
            const size_t level = it->first;  // 1-based: the selection for it is at level + 1
            const int32_t select = level < route.size() ? route[level] : 1;
            const std::string where = name + ": route " + routeText + ", hop " +
                                      std::to_string(level) + " (\"" + hop.name + "\")";
            if (hop.device >= 128) {
                fault = where + ": the job sets UART " + std::to_string(hop.device) +
                        ", which the relay.bin gives no port";
            } else if (it != path.begin() && !CanSetRate(hop.baudRate)) {
                // The PC sets the first line's rate; every other one a relay's UART sets.
                fault = where + ": Baudrate " + std::to_string(hop.baudRate) +
                        " is a rate the relay before it cannot set";
            }
            text += (it == path.begin() ? "instrument " : "relay ") + Quoted(hop.name) + "\n";
            text += "  type " + Hex(hop.packetType, 2) + "\n";
            text += "  baud " + std::to_string(hop.baudRate) + "\n";
            if (it == path.begin()) {
                text += "  identity " + Hex(*identity, 8) + "\n";
                text += std::string("  mac ") + kInstrumentMac + "\n";
                text += "  entry " + std::to_string(kModule) + " route " + entry + "0 text BLE\n";
            }
            text +=
                "  link " + std::to_string(select) + " uart " + std::to_string(hop.device) + "\n";
        }
        if (!fault.empty()) {
            bench.unservable.push_back(fault);
            continue;
        }
        if (bench.description.empty()) bench.description = text + "module BLE\n";
    }
    return true;
}

}  // namespace tamsel::sim
