// How the settling read behaves on a pseudo-terminal:
//   BM_ReplyLatency  time from the last byte of a 14-byte reply to the return of Read, as a
//                    ratio to settleMs (the read waits one settle pause after the last byte);
//                    the reply comes at once, or paced at 19200 baud as a UART delivers it.
//   BM_IdleReadCpu   CPU time of a Read that waits 2 s with nothing arriving, as a share of
//                    the wait.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "serial/serial_port.h"
#include "tests/platform/pty_pair.h"

namespace tamsel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kPort = 5;

struct Bench {
    Bench() {
        map.Link("COM5", far.slavePath());
        ::setenv("TAMSEL_SERIAL_DIR", map.path().c_str(), 1);
    }
    testing::TempDir map;
    testing::PtyPair far;
};

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// range(0): settleMs; range(1): 1 to pace the reply at 19200 baud, 0 to send it at once.
void BM_ReplyLatency(benchmark::State& state) {
    Bench bench;
    SerialPort port;
    if (!port.Open(kPort, 19200)) {
        state.SkipWithError(port.LastError().c_str());
        return;
    }
    port.settleMs = static_cast<uint32_t>(state.range(0));
    port.readWaitMs = 2000;
    const bool paced = state.range(1) != 0;
    constexpr auto kByteTime = std::chrono::microseconds(521);  // 10 bits at 19200 baud
    double totalMs = 0;
    uint8_t buffer[64];
    for (auto _ : state) {
        std::atomic<int64_t> lastByteNs{0};
        std::thread farEnd([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            for (uint8_t i = 0; i < 14; ++i) {
                if (paced || i == 13) {
                    bench.far.Send({i});
                    if (paced) std::this_thread::sleep_for(kByteTime);
                } else if (i == 0) {
                    bench.far.Send(std::vector<uint8_t>(13, 0x11));
                }
            }
            lastByteNs = Clock::now().time_since_epoch().count();
        });
        const int n = port.Read(buffer, sizeof buffer);
        const int64_t returnedNs = Clock::now().time_since_epoch().count();
        farEnd.join();
        if (n != 14) {
            state.SkipWithError("the reply was not read whole");
            break;
        }
        const double ms = static_cast<double>(returnedNs - lastByteNs.load()) * 1e-6;
        state.SetIterationTime(ms * 1e-3);
        totalMs += ms;
    }
    const double meanMs = totalMs / static_cast<double>(state.iterations());
    state.counters["latency_ms"] = meanMs;
    state.counters["ratio_to_settle"] = meanMs / static_cast<double>(port.settleMs);
}
BENCHMARK(BM_ReplyLatency)
    ->ArgsProduct({{15, 5}, {0, 1}})
    ->ArgNames({"settleMs", "paced"})
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

void BM_IdleReadCpu(benchmark::State& state) {
    Bench bench;
    SerialPort port;
    if (!port.Open(kPort, 19200)) {
        state.SkipWithError(port.LastError().c_str());
        return;
    }
    port.readWaitMs = 2000;
    double cpu = 0;
    double wall = 0;
    uint8_t buffer[64];
    for (auto _ : state) {
        const double cpuStart = ThreadCpuSeconds();
        const auto wallStart = Clock::now();
        benchmark::DoNotOptimize(port.Read(buffer, sizeof buffer));
        wall += std::chrono::duration<double>(Clock::now() - wallStart).count();
        cpu += ThreadCpuSeconds() - cpuStart;
    }
    state.counters["cpu_percent_of_wait"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_IdleReadCpu)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsel

BENCHMARK_MAIN();
