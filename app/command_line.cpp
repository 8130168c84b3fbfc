/*
 * Sets the fixed start-up options, then lets the command-line tail override the COM port and
 * engineering mode; CommandTail builds that tail from argv. ApplyCommandLine must run after
 * ApplyStartOptions, which would otherwise undo its switches.
 */
#include "app/command_line.h"

#include <algorithm>

#include "job/records.h"

namespace tamsel {

void ApplyStartOptions(JobSettings& settings) {
    settings.engineeringMode = false;
    settings.loadComPort = true;
    settings.loadHostId = true;
    settings.loadUnitId = true;
    settings.loadRelayId = true;
    settings.relaySelectEnabled = true;
    settings.relayAllowed = true;
}

void ApplyCommandLine(std::string_view tail, JobSettings& settings) {
    size_t i = 0;
    while (i < tail.size()) {
        if (tail[i] != '-') {
            ++i;
            continue;
        }
        ++i;  // the character after the dash
        if (i >= tail.size()) break;
        if (tail[i] == 'c') {
            settings.loadComPort = false;
            const size_t start = i + 1;
            // The number runs to the next dash or the end: find gives npos when no dash follows,
            // min clamps that to the size, and i jumps there so that the next switch starts at
            // that dash.
            const size_t end = std::min(tail.find('-', start), tail.size());
            settings.comPort =
                LeadingNumber(tail.substr(start, end - start), std::string_view::npos);
            i = end;
        } else if (tail[i] == 'p') {
            settings.engineeringMode = true;
            ++i;
        }
        // Any other character is looked at again as the start of the next switch.
    }
}

std::string CommandTail(int argc, char** argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    return tail;
}

}  // namespace tamsel
