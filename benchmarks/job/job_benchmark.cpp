// A whole job on the default bench paced at its line rates: discovery, the instrument switched
// through, the download and clean-up. The figure is the time the job takes beyond what it must:
// its wall time less the pauses it is built to take and less the ideal wire time, as a ratio to
// that ideal. The ideal is the image once on the line at 115200 plus every RCS frame the job
// exchanges on the first hop, each once (a frame sent again is not counted again).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "job/job.h"
#include "job/messages.h"
#include "job/settings.h"
#include "job/station.h"
#include "platform/clock.h"
#include "rcs/rcs_wrapper.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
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
constexpr double kModuleRate = 115200;

double WireMs(size_t bytes, double rate) {
    return 10.0 * 1000.0 * static_cast<double>(bytes) / rate;
}

bool StartsWith(const std::vector<uint8_t>& bytes, std::initializer_list<uint8_t> start) {
    return bytes.size() >= start.size() && std::equal(start.begin(), start.end(), bytes.begin());
}

// The RCS frames on the first hop, each once, and the escape sequences the job sent.
struct FirstHop {
    double rcsMs = 0;
    int escapes = 0;
};

FirstHop CountFirstHop(const std::vector<sim::Transfer>& transfers) {
    FirstHop hop;
    const std::vector<uint8_t> escape(rcs::kEscapeSequence.begin(), rcs::kEscapeSequence.end());
    const std::vector<uint8_t>* last[2] = {nullptr, nullptr};  // per direction
    bool downloading = false;
    for (const sim::Transfer& t : transfers) {
        const bool outward = t.direction == sim::Direction::Outward;
        if (outward && t.bytes == escape) {
            ++hop.escapes;
            downloading = false;  // the instrument is back in command mode
        } else if (outward && StartsWith(t.bytes, {0x01, 0x03, 0x0C, 0x00})) {
            downloading = true;  // the download starts with its reset
        }
        const std::vector<uint8_t>*& previous = last[outward ? 0 : 1];
        if (downloading || t.garbled || t.senderRate <= 0 || (previous && *previous == t.bytes))
            continue;
        previous = &t.bytes;
        hop.rcsMs += WireMs(t.bytes.size(), t.senderRate);
    }
    return hop;
}

void WholeJob(benchmark::State& state) {
    const fs::path root =
        fs::temp_directory_path() / ("tamsel-job-bench-" + std::to_string(::getpid()));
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

    double wallMs = 0, idealMs = 0, pausesMs = 0;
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
        // Blank, so that what the module holds afterwards can only come from this run.
        bench->WithDevice(1, [](sim::SimDevice& device) {
            dynamic_cast<sim::HciDevice&>(device).Module().SetEeprom({});
        });

        const auto start = std::chrono::steady_clock::now();
        StartJob();
        const std::optional<int> code = window.WaitForJobDone();
        if (!code) {
            SetMainWindow(nullptr);
            state.SkipWithError("the job did not end");
            break;
        }
        EndJobCleanup();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();

        const size_t imageBytes = bench->WithDevice(1, [](sim::SimDevice& device) {
            return dynamic_cast<sim::HciDevice&>(device).Module().WrittenImage().size();
        });
        SetMainWindow(nullptr);
        if (*code != kCodeOk || station.settings.unitTable.at(0).done != 1 || imageBytes == 0) {
            state.SkipWithError("the job did not program the module");
            break;
        }
        const FirstHop hop = CountFirstHop(bench->Transfers(0));
        const double ideal = WireMs(imageBytes, kModuleRate) + hop.rcsMs;
        const double pauses = kShortenedPausesMs + hop.escapes * kEscapePauseMs;
        state.SetIterationTime((ms - pauses) / 1000.0);
        wallMs += ms;
        idealMs += ideal;
        pausesMs += pauses;
    }
    const auto n = static_cast<double>(state.iterations());
    if (n > 0 && idealMs > 0) {
        state.counters["wall_ms"] = wallMs / n;
        state.counters["pauses_ms"] = pausesMs / n;
        state.counters["ideal_ms"] = idealMs / n;
        state.counters["beyond_ideal"] = (wallMs - pausesMs - idealMs) / idealMs;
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
