// A whole job on a bench paced at its line rates: discovery, relay set-up, download and
// clean-up. Reports the job's wall time less the fixed pauses it is built to take, as a
// ratio to the time its bytes need on the wire (10 bits per byte at each hop's rate).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "job/job.h"
#include "job/settings.h"
#include "job/station.h"
#include "platform/clock.h"
#include "rcs/rcs_wrapper.h"
#include "sim/bench.h"
#include "tests/job/test_window.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPauseDivisor = 1000;
// The job's own fixed pauses (10 s before the download, 2 s in the clean-up) and the
// download's two 1 s steps, all shortened by the divisor.
constexpr double kShortenedPausesMs = (10000.0 + 2000.0 + 2000.0) / kPauseDivisor;
// Every escape sequence is followed by a 50 ms pause.
constexpr double kEscapePauseMs = 50.0;

void WholeJob(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("tamsel-job-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "map");
    fs::create_directories(root / "tmp");
    ::setenv("TAMSEL_SERIAL_DIR", (root / "map").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("TAMSEL_COMMON_APPDATA", (root / "data").c_str(), 1);
    SetPauseDivisor(kPauseDivisor);

    std::string error;
    sim::BenchOptions options;
    options.mapFolder = (root / "map").string();
    auto bench = sim::Bench::Start("pace on\n" + std::string(sim::DefaultBench()), options, error);
    if (!bench) {
        state.SkipWithError(error.c_str());
        return;
    }
    Station station;
    ProfileFile relayBin;
    relayBin.Parse(
        "[Summary]\nRelayAmount=5\n[Relay5]\nName=Meter\nRelayType=1\nTotalPort=2\nRCS_VER=19\n"
        "Baudrate=115200\nUnit2_Uart=3\n");
    LoadRelayTable(relayBin, station.settings, &error);
    SetCurrentStation(&station);

    double wallMs = 0, wireMs = 0, pausesMs = 0;
    for (auto _ : state) {
        test::TestWindow window;
        SetMainWindow(&window);
        station.settings.unitTable = {{0, DefaultUnit()}};
        station.settings.comPort = bench->ComNumber();
        station.settings.subModule = true;
        window.SetControlText(kControlMacAddress, kDefaultMacPrefix);
        window.SetControlText(kControlOptions, kDefaultDownloadOptions);
        window.SetControlText(kControlComPort, std::to_string(bench->ComNumber()));
        bench->ClearTransfers();

        const auto start = std::chrono::steady_clock::now();
        StartJob();
        if (!window.WaitForJobDone()) {
            state.SkipWithError("the job did not end");
            break;
        }
        EndJobCleanup();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        double wire = 0;
        int escapes = 0;
        for (size_t hop = 0; hop < bench->DeviceCount(); ++hop) {
            for (const sim::Transfer& t : bench->Transfers(hop)) {
                if (t.senderRate > 0) wire += 10.0 * 1000.0 * static_cast<double>(t.bytes.size()) / t.senderRate;
                if (hop == 0 && t.direction == sim::Direction::Outward &&
                    std::equal(t.bytes.begin(), t.bytes.end(), rcs::kEscapeSequence.begin(),
                               rcs::kEscapeSequence.end())) {
                    ++escapes;
                }
            }
        }
        const double pauses = kShortenedPausesMs + escapes * kEscapePauseMs;
        state.SetIterationTime((ms - pauses) / 1000.0);
        wallMs += ms;
        wireMs += wire;
        pausesMs += pauses;
        SetMainWindow(nullptr);
    }
    const auto n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["wall_ms"] = wallMs / n;
        state.counters["pauses_ms"] = pausesMs / n;
        state.counters["wire_ms"] = wireMs / n;
        state.counters["ratio_to_wire"] = (wallMs - pausesMs) / wireMs;
    }
    SetCurrentStation(nullptr);
    bench->Stop();
    SetPauseDivisor(1);
    fs::remove_all(root);
}

BENCHMARK(WholeJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tamsel

BENCHMARK_MAIN();
