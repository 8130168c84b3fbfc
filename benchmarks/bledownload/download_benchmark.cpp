// The module download against the module model paced at 115200 baud: how close ChipLoad.exe
// comes to the wire's limit, image bytes x 10 bits / 115200. Goal: at least 90% of the line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "tools/common/intel_hex.h"
#include "tools/hci/module_line.h"

namespace {

namespace fs = std::filesystem;

void Download(benchmark::State& state, const std::string& options) {
    char pattern[] = "/tmp/tamsel-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::string work = root + "/work";
    fs::create_directories(work);
    fs::create_directories(root + "/com");
    for (const auto& entry : fs::directory_iterator(PAYLOAD_DATA_DIR))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), work + "/" + entry.path().filename().string());
    fs::copy_file(CGS_TOOL, work + "/cgs.exe");
    fs::copy_file(CHIPLOAD_TOOL, work + "/ChipLoad.exe");
    ::setenv("TAMSEL_SERIAL_DIR", (root + "/com").c_str(), 1);
    auto quiet = [](std::string_view) {};
    tamsel::RunShellCommand(
        "cgs.exe -D ConfigDef20732_ab.hdf  -A 0xFF000000 -B 20737_EEPROM.btp -O DLConfigBD_ADDRBase:0123456789AB "
        "-I image.hex --cgs-files Vantic_Application_V1.06.cgs", work, quiet);
    std::ifstream in(work + "/image.hex");
    const std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t imageBytes = tamsel::tools::ParseIntelHex(hex).image.ByteCount();
    const double wireSeconds = static_cast<double>(imageBytes) * 10.0 / 115200.0;

    double seconds = 0;
    int failures = 0;
    for (auto _ : state) {
        tamsel::hci::HciModule module;
        tamsel::hci::ModuleLine line(module, root + "/com", 9, {.paceAtLineRate = true});
        const auto start = std::chrono::steady_clock::now();
        const tamsel::ShellRun run = tamsel::RunShellCommand(
            "ChipLoad.exe -BLUETOOLMODE -PORT COM9 -BAUDRATE 115200 -MINIDRIVER uart_DISABLE_EEPROM_WP_PIN1.hex "
            "-BTP 20737_EEPROM.btp -CONFIG \"image.hex\" " + options, work, quiet);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        if (run.exitStatus != 0 || module.DeviceAddress() != "0123456789AB") ++failures;
    }
    const double perRun = seconds / static_cast<double>(state.iterations());
    state.counters["image_bytes"] = static_cast<double>(imageBytes);
    state.counters["wire_limit_s"] = wireSeconds;
    state.counters["download_s"] = perRun;
    state.counters["line_rate_pct"] = 100.0 * wireSeconds / perRun;
    state.counters["failures"] = failures;
    fs::remove_all(root);
}

void BM_DownloadEraseCrcVerify(benchmark::State& state) { Download(state, " -ERASE -CHECKCRC -VERIFY"); }
void BM_DownloadEraseCrc(benchmark::State& state) { Download(state, " -ERASE -CHECKCRC"); }

BENCHMARK(BM_DownloadEraseCrcVerify)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadEraseCrc)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
