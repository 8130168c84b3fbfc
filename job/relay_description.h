// relay.bin as the station understands it, said back to a line engineer: the relays, their
// ports and sub-relays as a tree, the route the job takes to the unit's modules, and every
// place where the file and the station disagree, so that a wiring description is proved before
// the wiring exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "job/records.h"

namespace tamsel {

struct RelayBinDescription {
    std::string tree;                   // one line per relay, port and route hop
    std::vector<std::string> problems;  // each a sentence naming the section, key or position
    bool Sound() const { return problems.empty(); }
};

// Describes the bytes of a relay.bin as LoadRelayTable reads them, with the routes the job
// takes to each module identity of unit's module map.
RelayBinDescription DescribeRelayBin(std::string_view bytes, const CFirmware& unit);

// The description as printed: the tree, then "problem: ..." lines, then a verdict line.
std::string FormatRelayBinDescription(const RelayBinDescription& description);

}  // namespace tamsel
