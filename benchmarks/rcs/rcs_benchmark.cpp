// The cost of RCS requests over the simulated bench: an unanswered request against its
// expected worst case of 3 attempts x (write + 2 reads of readWaitMs), and an answered one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "rcs/rcs_wrapper.h"
#include "serial/serial_port.h"
#include "sim/bench.h"

namespace {

// A relay on a bench of its own, with the station's port open on it.
struct BenchedRelay {
    explicit BenchedRelay(bool silent) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        map = pattern;
        tamsel::sim::BenchOptions options;
        options.mapFolder = map;
        std::string error;
        bench = tamsel::sim::Bench::Start(
            std::string("relay R\n type 0x13\n") + (silent ? " fault any silence\n" : ""), options,
            error);
        if (!bench) return;
        ::setenv("TAMSEL_SERIAL_DIR", map.c_str(), 1);
        port.Open(static_cast<uint8_t>(bench->ComNumber()), 19200);
        hop.packetType = 0x13;
        hop.targetId = 5;
        hop.hostId = 1;
    }
    ~BenchedRelay() {
        port.Close();
        if (bench) bench->Stop();
        std::error_code ignored;
        if (!map.empty()) std::filesystem::remove_all(map, ignored);
    }
    bool ok() const { return bench != nullptr && port.IsOpen(); }

    std::string map;
    std::unique_ptr<tamsel::sim::Bench> bench;
    tamsel::SerialPort port;
    tamsel::HopRecord hop;
};

// Times one identity request per iteration; the mean seconds per request.
double TimeIdentityRequests(benchmark::State& state, BenchedRelay& relay) {
    tamsel::CRcsWrapper client(relay.port);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int32_t identity = 0;
        benchmark::DoNotOptimize(client.ReadIdentity(relay.hop, identity, 3));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
    }
    return seconds / static_cast<double>(state.iterations());
}

void UnansweredRequest(benchmark::State& state) {
    BenchedRelay relay(true);
    if (!relay.ok()) {
        state.SkipWithError("cannot serve the bench");
        return;
    }
    const auto readWaitMs = static_cast<uint32_t>(state.range(0));
    relay.port.readWaitMs = readWaitMs;
    const double perRequest = TimeIdentityRequests(state, relay);
    const double expected = 3.0 * 2.0 * readWaitMs / 1000.0;
    state.counters["ratio_to_3x2xreadWait"] = perRequest / expected;
}
BENCHMARK(UnansweredRequest)
    ->Arg(100)
    ->Arg(200)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void AnsweredRequest(benchmark::State& state) {
    BenchedRelay relay(false);
    if (!relay.ok()) {
        state.SkipWithError("cannot serve the bench");
        return;
    }
    const double perRequest = TimeIdentityRequests(state, relay);
    // Against the default read wait: how much of an unanswered request's cost an answer takes.
    state.counters["ratio_to_readWait"] = perRequest / (relay.port.readWaitMs / 1000.0);
}
BENCHMARK(AnsweredRequest)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
