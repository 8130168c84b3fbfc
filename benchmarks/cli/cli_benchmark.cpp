// tamsel-cli on four ports at once against the same call on one port alone, on benches paced at
// their line rates. Four ports whose jobs never wait for each other take as long as one: the
// reported ratio (four ports' wall time over one port's, measured in the same run) is ideally 1.
// Once with the job's real pauses, once with them shortened so that the downloads over the
// paced lines make up most of the time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// state.range(0): the pause divisor (1 = the job's real pauses).
void FourPortsAgainstOne(benchmark::State& state) {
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
    for (int i = 0; i < 4; ++i) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root / "map").string();
        const std::string mac = "0A000000000" + std::to_string(i + 1);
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

    double oneSeconds = 0, fourSeconds = 0;
    for (auto _ : state) {
        int oneStatus = 0, fourStatus = 0;
        const double alone = SecondsOf(
            {"--com", one, "--allow-duplicate", "--relay-bin", DEFAULT_RELAY_BIN}, oneStatus);
        const double together = SecondsOf(
            {"--com", ports, "--allow-duplicate", "--relay-bin", DEFAULT_RELAY_BIN}, fourStatus);
        if (oneStatus != 0 || fourStatus != 0) {
            state.SkipWithError(("a port was not programmed: exit status " +
                                 std::to_string(oneStatus) + " alone, " +
                                 std::to_string(fourStatus) + " on four ports")
                                    .c_str());
            break;
        }
        state.SetIterationTime(together);
        oneSeconds += alone;
        fourSeconds += together;
    }
    if (oneSeconds > 0) {
        const auto n = static_cast<double>(state.iterations());
        state.counters["one_port_s"] = oneSeconds / n;
        state.counters["four_ports_s"] = fourSeconds / n;
        state.counters["ratio_to_one_port"] = fourSeconds / oneSeconds;
    }
    for (auto& bench : benches) bench->Stop();
    ::unsetenv("TAMSEL_PAUSE_DIVISOR");
    if (savedTmp)
        ::setenv("TMPDIR", savedTmp->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    fs::remove_all(root);
}

BENCHMARK(FourPortsAgainstOne)
    ->ArgName("pause_divisor")
    ->Arg(1)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
}  // namespace tamsel

BENCHMARK_MAIN();
