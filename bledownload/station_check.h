// What keeps a station from programming any unit at all, found before the first one starts
// rather than after its pause and relay set-up: an operator outside the group of a shared
// station, a working folder the tools cannot safely run from, a tool folder the station does
// not trust. tamsel-cli checks when a run starts, the window when it opens.
#pragma once

#include <string>
#include <vector>

namespace tamsel {

struct StationProblem {
    std::string text;       // what is wrong and the one-line fix
    bool recordUnwritable;  // the production record cannot be written either
};

// Every problem found, in that order; empty when units can start. An operator outside the
// group is the only problem said when it is one: the other checks would only repeat it.
std::vector<StationProblem> StationProblems(const std::string& configIniPath);

}  // namespace tamsel
