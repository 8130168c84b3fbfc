// A bench that a relay.bin describes: the instrument of a family the job recognises by its
// identity, the relays its route to module 30 passes, and the BLE module at the route's end,
// written in the bench description language so that tamsel-sim serves it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsel::sim {

struct RelayBinBench {
    std::string description;              // empty when no route can be served
    std::vector<std::string> unservable;  // each route the bench cannot serve, and why
};

// Reads relay.bin's bytes as the station does (LoadRelayTable) and describes the bench of the
// first instrument family whose route to module 30 a bench can serve. false with error when the
// station reads no relays from the bytes.
bool BenchFromRelayBin(std::string_view bytes, RelayBinBench& bench, std::string& error);

}  // namespace tamsel::sim
