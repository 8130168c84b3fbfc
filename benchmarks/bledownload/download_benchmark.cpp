// ChipLoad.exe through the default bench's instrument, paced at 115200 baud, as the job runs it:
// the instrument switched through to the module, then " -ERASE -CHECKCRC -VERIFY". Each figure
// is the image's own time on the wire (image bytes x 10 bits / 115200) over a time measured in
// the same run, beside the most that time could ever give (the same image over every byte the
// protocol has to send in it, at the same rate):
//   - ratio: the whole tool, from its start to its final line, so the minidriver, the single
//     commands and the waits between the steps count too;
//   - write_ratio: the image's download alone, from the tool's "writing" line to its "checking
//     the CRC" line (every block sent, verified and answered), whose most is set by each block's
//     command and address.
// Also the slowest run and the share of commands the module received more than once.
//
// Goals: at least 0.95 on the plain bench; at least 0.85, and no failure in 10 runs, when the
// instrument forwards 20 ms late or in 64-byte pieces.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/process.h"
#include "rcs/rcs_wrapper.h"
#include "serial/serial_port.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
#include "tools/common/intel_hex.h"
#include "tools/common/preset.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr double kLineRate = 115200;
constexpr int kBlockHeader = 4 + 4;  // command header and address
// Reset, Launch (an address) and Erase, once each; a CRC (address and length) for each of the
// image's runs.
constexpr int kSingleCommandBytes = 4 + (4 + 4) + 4;
constexpr int kSingleCommands = 3;
constexpr int kCrcCommandBytes = 4 + 8;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payload folder with a generated image, made once, and what the figures are measured by.
struct Setup {
    fs::path root;
    std::string work;
    size_t imageBytes = 0;
    double wireSeconds = 0;      // the image alone
    double protocolSeconds = 0;  // every byte the download has to send
    double blockSeconds = 0;     // every byte of the image's blocks, command and address included
    int commands = 0;            // every command it has to send, each once

    Setup() {
        char pattern[] = "/tmp/tamsel-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        work = (root / "work").string();
        fs::create_directories(work);
        fs::create_directories(root / "com");
        for (const auto& entry : fs::directory_iterator(PAYLOAD_DATA_DIR))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), work / entry.path().filename());
        fs::copy_file(CGS_TOOL, work + "/cgs.exe");
        fs::copy_file(CHIPLOAD_TOOL, work + "/ChipLoad.exe");
        ::setenv("TAMSEL_SERIAL_DIR", (root / "com").c_str(), 1);
        RunShellCommand(
            "cgs.exe -D ConfigDef20732_ab.hdf  -A 0xFF000000 -B 20737_EEPROM.btp "
            "-O DLConfigBD_ADDRBase:0123456789AB -I image.hex --cgs-files "
            "Vantic_Application_V1.06.cgs",
            work, [](std::string_view) {});
        const tools::HexImage image = tools::ParseIntelHex(ReadFile(work + "/image.hex")).image;
        const tools::HexImage minidriver =
            tools::ParseIntelHex(ReadFile(work + "/uart_DISABLE_EEPROM_WP_PIN1.hex")).image;
        const tools::PresetParseResult preset =
            tools::ParsePreset(ReadFile(work + "/20737_EEPROM.btp"));
        const size_t block = std::stoul(*preset.preset.Find("DLMaxWriteSize"));
        size_t bytes = kSingleCommandBytes + image.segments.size() * kCrcCommandBytes;
        commands = kSingleCommands + static_cast<int>(image.segments.size());
        size_t imageBlockBytes = 0;
        for (const tools::HexImage* data : {&minidriver, &image}) {
            for (const tools::HexSegment& s : data->segments) {
                const size_t blocks = (s.bytes.size() + block - 1) / block;
                bytes += s.bytes.size() + blocks * kBlockHeader;
                if (data == &image) imageBlockBytes += s.bytes.size() + blocks * kBlockHeader;
                commands += static_cast<int>(blocks);
            }
        }
        imageBytes = image.ByteCount();
        wireSeconds = static_cast<double>(imageBytes) * 10 / kLineRate;
        protocolSeconds = static_cast<double>(bytes) * 10 / kLineRate;
        blockSeconds = static_cast<double>(imageBlockBytes) * 10 / kLineRate;
    }
    ~Setup() { fs::remove_all(root); }
};

const Setup& Prepared() {
    static const Setup setup;
    return setup;
}

// What the job does before the download: the instrument's UART toward the module at 115200
// and the instrument switched through to it.
bool SwitchThrough(int comNumber) {
    SerialPort port;
    if (!port.Open(static_cast<uint8_t>(comNumber), 115200)) return false;
    CRcsWrapper client(port);
    HopRecord instrument;
    instrument.packetType = 0x13;
    instrument.device = 3;  // the UART of port 2
    client.SelectDevice(instrument, 2);
    const bool through = client.ConfigurePassThrough(instrument, 115200, false) == kRcsOk;
    port.Close();
    return through;
}

// forwarding: description lines for the instrument.
void Download(benchmark::State& state, const std::string& forwarding) {
    const Setup& setup = Prepared();
    std::string description = "pace on\n" + std::string(sim::DefaultBench());
    description.insert(description.find("\nmodule") + 1, forwarding);
    double seconds = 0, writeSeconds = 0, slowest = 0;
    int runs = 0, written = 0, failures = 0, sentAgain = 0;
    for (auto _ : state) {
        sim::BenchOptions options;
        options.mapFolder = (setup.root / "com").string();
        std::string error;
        const auto bench = sim::Bench::Start(description, options, error);
        if (!bench || !SwitchThrough(bench->ComNumber())) {
            state.SkipWithError(bench ? "the instrument did not switch through" : error.c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        auto end = start, writeStart = start, writeEnd = start;
        const ShellRun run = RunShellCommand(
            "ChipLoad.exe -BLUETOOLMODE -PORT COM" + std::to_string(bench->ComNumber()) +
                " -BAUDRATE 115200 -MINIDRIVER uart_DISABLE_EEPROM_WP_PIN1.hex -BTP "
                "20737_EEPROM.btp -CONFIG \"image.hex\"  -ERASE -CHECKCRC -VERIFY",
            setup.work, [&](std::string_view output) {  // as it comes, a line or more
                end = std::chrono::steady_clock::now();
                if (output.find("ChipLoad: writing ") != output.npos) writeStart = end;
                if (output.find("ChipLoad: checking the CRC") != output.npos) writeEnd = end;
            });
        const double elapsed = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        slowest = std::max(slowest, elapsed);
        ++runs;
        const auto [address, received] = bench->WithDevice(1, [](sim::SimDevice& device) {
            const hci::HciModule& module = dynamic_cast<sim::HciDevice&>(device).Module();
            return std::make_pair(module.DeviceAddress(), module.CommandsReceived());
        });
        if (run.exitStatus != 0 || address != "0123456789AB") {
            ++failures;
        } else {  // a failed run may never have reached the end of its writes
            writeSeconds += std::chrono::duration<double>(writeEnd - writeStart).count();
            ++written;
        }
        sentAgain += received - setup.commands;
        bench->Stop();
    }
    const double perRun = seconds / runs;
    state.counters["download_s"] = perRun;
    state.counters["image_wire_s"] = setup.wireSeconds;
    state.counters["protocol_wire_s"] = setup.protocolSeconds;
    state.counters["ratio"] = setup.wireSeconds / perRun;
    state.counters["protocol_ceiling"] = setup.wireSeconds / setup.protocolSeconds;
    state.counters["slowest_s"] = slowest;
    state.counters["write_s"] = writeSeconds / written;
    state.counters["write_ratio"] = setup.wireSeconds * written / writeSeconds;
    state.counters["write_ceiling"] = setup.wireSeconds / setup.blockSeconds;
    state.counters["failures"] = failures;
    state.counters["sent_again_pct"] = 100.0 * sentAgain / (setup.commands * runs);
}

void BM_ThroughTheInstrument(benchmark::State& state) {
    Download(state, "");
}
void BM_ThroughTheInstrument20msLate(benchmark::State& state) {
    Download(state, "  forward latency 20\n");
}
void BM_ThroughTheInstrumentIn64BytePieces(benchmark::State& state) {
    Download(state, "  forward buffer 64\n");
}

BENCHMARK(BM_ThroughTheInstrument)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughTheInstrument20msLate)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughTheInstrumentIn64BytePieces)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsel

BENCHMARK_MAIN();
