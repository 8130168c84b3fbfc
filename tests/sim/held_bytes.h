// How many bytes a device of the simulated bench held for the line beyond it, from the bench's
// recorded transfers alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "sim/bench.h"

namespace tamsel::testing {

// When each byte of a hop's transfers in one direction arrived, in ms from the bench's start: a
// transfer crosses at its sender's rate, byte after byte.
inline std::vector<double> ArrivalTimes(const std::vector<sim::Transfer>& transfers,
                                        sim::Direction direction) {
    std::vector<double> times;
    for (const sim::Transfer& t : transfers) {
        if (t.direction != direction) continue;
        const double sentMs = std::chrono::duration<double, std::milli>(t.sentAt).count();
        const double byteMs = 10.0 * 1000.0 / t.senderRate;
        for (size_t k = 0; k < t.bytes.size(); ++k)
            times.push_back(sentMs + static_cast<double>(k + 1) * byteMs);
    }
    return times;
}

// The most bytes a device held at once: arrived on the line in, not yet across the line beyond.
inline size_t MostHeld(const std::vector<double>& in, const std::vector<double>& out) {
    size_t most = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const auto across = std::upper_bound(out.begin(), out.end(), in[i]) - out.begin();
        most = std::max(most, i + 1 - std::min<size_t>(i + 1, static_cast<size_t>(across)));
    }
    return most;
}

}  // namespace tamsel::testing
