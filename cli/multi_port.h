// tamsel-cli on several COM ports: one job per port, all at once, each in a tamsel-cli process
// of its own (a job's state is one per process).
#pragma once

#include <string>
#include <vector>

namespace tamsel {

struct PortRun {
    int port = 0;
    std::string mac;                // the --mac given for this port; empty: none given
    std::vector<std::string> args;  // the child's whole command line after the program name
};

// Starts this program (/proc/self/exe) once per run, all at the same time, each in a process
// group of its own with standard input from /dev/null, and passes their output on as it
// arrives. As text every line gets "COM<N>: " in front (standard output and standard error
// kept apart) and the end shows one verdict line per port, in the order given; as JSON the
// children's event lines pass unchanged, and a port whose child ended without a "result" event
// gets one saying so. A stop signal (cli/stop_signals.h) is passed on to every child still
// running. Returns 0 when every port's module was programmed, else the first failing port's
// exit status in the order given.
int RunPorts(const std::vector<PortRun>& runs, bool json);

}  // namespace tamsel
