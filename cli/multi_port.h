// tamsel-cli on several COM ports: one job per port, all at once, each in a tamsel-cli process
// of its own (a job's state is one per process).
#pragma once

#include <string>
#include <vector>

#include "cli/line_output.h"

namespace tamsel {

// The variable through which a port's tamsel-cli learns the runner's process ID, so that it can
// stop when the runner dies.
inline constexpr const char* kRunnerPidVariable = "TAMSEL_RUNNER_PID";

struct PortRun {
    int port = 0;
    std::string mac;                // the --mac given for this port; empty: none given
    std::vector<std::string> args;  // the child's whole command line after the program name
};

struct PortsOutcome {
    // 0 when every port's module was programmed, else the first failing port's exit status in
    // the order given.
    int exitStatus = 0;
    int passed = 0;  // ports whose module was programmed
    int failed = 0;
};

// Starts this program (/proc/self/exe) once per run, all at the same time, each in a process
// group of its own with standard input from /dev/null, the stop signals blocked (its own stop
// watch takes them) and kRunnerPidVariable set, and passes their output on as it arrives. As
// text every line gets "COM<N>: " in front (standard output and standard error kept apart) and
// the end shows one verdict line per port, in the order given; as JSON the children's event
// lines pass unchanged and whole, and a port whose child ended without a "result" event gets
// one saying so as soon as the child has ended, with the address its "mac" event gave. A stop
// signal (platform/stop_signals.h) is passed on to every child still running. Standard output goes
// to out; standard error stays apart.
PortsOutcome RunPorts(const std::vector<PortRun>& runs, bool json, LineOutput& out);

}  // namespace tamsel
