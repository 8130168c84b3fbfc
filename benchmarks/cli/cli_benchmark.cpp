// tamsel-cli on several ports at once (4, 16) against the same call on one port alone, on
// benches paced at their line rates. Ports whose jobs never wait for each other take as long as
// one: the reported ratio (all ports' wall time over one port's, measured in the same run) is
// ideally 1. With the job's real pauses, and for four ports also with them shortened so that the
// downloads over the paced lines make up most of the time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bench.h"

extern char** environ;

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// tamsel-cli with the arguments, its output thrown away; its exit status.
int RunCli(std::vector<std::string> args) {
    args.insert(args.begin(), TAMSEL_CLI_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double SecondsOf(const std::vector<std::string>& args, int& status) {
    const auto start = std::chrono::steady_clock::now();
    status = RunCli(args);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// state.range(0): the pause divisor (1 = the job's real pauses); state.range(1): the ports.
void PortsAgainstOne(benchmark::State& state) {
    // TMPDIR points into the folder removed at the end, so it is put back then.
    const char* oldTmp = std::getenv("TMPDIR");
    const std::optional<std::string> savedTmp =
        oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
    const fs::path root =
        fs::temp_directory_path() / ("tamsel-cli-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "map");
    fs::create_directories(root / "tmp");
    ::setenv("TAMSEL_SERIAL_DIR", (root / "map").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("TAMSEL_COMMON_APPDATA", (root / "data").c_str(), 1);
    ::setenv("TAMSEL_PAUSE_DIVISOR", std::to_string(state.range(0)).c_str(), 1);

    std::vector<std::unique_ptr<sim::Bench>> benches;
    std::string ports;
    for (int64_t i = 0; i < state.range(1); ++i) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root / "map").string();
        char digits[13];
        std::snprintf(digits, sizeof digits, "0A00000000%02X", static_cast<unsigned>(i + 1));
        const std::string mac = digits;
        auto bench = sim::Bench::Start(
            "pace on\ninstrument Meter\n  type 0x13\n  baud 115200\n  identity 0x03000000\n  mac " +
                mac + "\n  entry 30 route 2,0 text BLE\n  link 2 uart 3\nmodule BLE\n",
            options, error);
        if (!bench) {
            state.SkipWithError(error.c_str());
            break;
        }
        ports += (ports.empty() ? "" : ",") + std::to_string(bench->ComNumber());
        benches.push_back(std::move(bench));
    }
    // After a failed start the loop below does not run.
    const std::string one = benches.empty() ? "" : std::to_string(benches[0]->ComNumber());

    double oneSeconds = 0, allSeconds = 0;
    for (auto _ : state) {
        int oneStatus = 0, allStatus = 0;
        const double alone = SecondsOf(
            {"--com", one, "--allow-duplicate", "--relay-bin", DEFAULT_RELAY_BIN}, oneStatus);
        const double together = SecondsOf(
            {"--com", ports, "--allow-duplicate", "--relay-bin", DEFAULT_RELAY_BIN}, allStatus);
        if (oneStatus != 0 || allStatus != 0) {
            state.SkipWithError(("a port was not programmed: exit status " +
                                 std::to_string(oneStatus) + " alone, " +
                                 std::to_string(allStatus) + " on all ports")
                                    .c_str());
            break;
        }
        state.SetIterationTime(together);
        oneSeconds += alone;
        allSeconds += together;
    }
    if (oneSeconds > 0) {
        const auto n = static_cast<double>(state.iterations());
        state.counters["one_port_s"] = oneSeconds / n;
        state.counters["all_ports_s"] = allSeconds / n;
        state.counters["ratio_to_one_port"] = allSeconds / oneSeconds;
    }
    for (auto& bench : benches) bench->Stop();
    ::unsetenv("TAMSEL_PAUSE_DIVISOR");
    if (savedTmp)
        ::setenv("TMPDIR", savedTmp->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    fs::remove_all(root);
}

BENCHMARK(PortsAgainstOne)
    ->ArgNames({"pause_divisor", "ports"})
    ->Args({1, 4})
    ->Args({1000, 4})
    ->Args({1, 16})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
}  // namespace tamsel

BENCHMARK_MAIN();
