// ChipLoad.exe through the default bench's instrument, paced at 115200 baud, as the job runs it:
// the instrument switched through to the module, then " -ERASE -CHECKCRC -VERIFY". Each figure
// is the image's own time on the wire (image bytes x 10 bits / the line's rate) over a time
// measured in the same run, beside the most that time could ever give (the same image over every
// byte the protocol has to send in it, at the same rate):
//   - ratio: the whole tool, from its start to its final line, so the minidriver, the single
//     commands and the waits between the steps count too;
//   - write_ratio: the image's download alone, from the tool's "writing" line to its "checking
//     the CRC" line (every block sent, verified and answered), whose most is set by each block's
//     command, address and check.
// Also the slowest run and the share of commands the module received more than once (on a line
// that damages many, the shorter blocks' extra commands count too).
//
// Modules that take time (sim/benches/): own_ceiling_ratio is the image's download against its
// own ceiling, the slower of the line (every block's bytes) and the module (every block's page
// writes, bus time and answer delay, as its description says). Also the SPI EEPROM module behind
// an instrument whose buffer toward it is a 16550-kind UART's 16-byte FIFO with flow control
// (`flow-buffer 16`): with both its lines at 115200 Bd it should cost nothing.
//
// Every run also reports line_ratio: every byte the download has to send, at the line's rate,
// over the time per unit (download_s), the tool's start and end included. The module alone on a
// 230400 Bd line (its UART at that rate, the tool's -BAUDRATE 230400) is measured by it.
//
// Line errors on the module's hop (noise KIND RATE, a seed of its own for each run): how many of
// the runs ended with the module's whole EEPROM exactly the image (0xFF elsewhere) and exit 0
// (exact), how many failed with a non-zero exit (failed), and how many said success with a wrong
// byte anywhere (wrong_success, which must stay 0); download_s is the time per unit over every
// run, beside the clean line's (ThroughTheInstrument).
//
// Goals: at least 0.95 on the plain bench; at least 0.85, and no failure in 10 runs, when the
// instrument forwards 20 ms late or in 64-byte pieces; at least 0.95 of their own ceiling on the
// EEPROM modules, the 16-byte buffer included; a line_ratio of at least 0.95 at 230400 Bd; 50 of
// 50 exact at 1e-5, at least 49 of 50 at 1e-4, and at least 19 of 20 at 1e-3 and 3e-3 for each
// kind of error.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

constexpr int kLineRate = 115200;
constexpr int kCheck = 2;                     // each packet's own check
constexpr int kBlockHeader = 4 + 4 + kCheck;  // command header, address and check
// Reset, Launch (an address), the module's timings and Erase, once each; after the erase one CRC
// (address and length) of the whole EEPROM.
constexpr int kSingleCommandBytes = (4 + kCheck) + (4 + 4 + kCheck) + 2 * (4 + kCheck);
constexpr int kSingleCommands = 4;
constexpr int kCrcCommandBytes = 4 + 8 + kCheck;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payload folder with a generated image, made once, and what the figures are measured by.
struct Setup {
    fs::path root;
    std::string work;
    size_t imageBytes = 0;
    size_t protocolBytes = 0;  // every byte the download has to send
    size_t blockBytes = 0;     // every byte of the image's blocks, command and address included
    int commands = 0;          // every command it has to send, each once
    size_t block = 0;          // image bytes a write
    std::vector<std::pair<uint32_t, size_t>> blocks;  // the image's writes: address, size
    std::vector<uint8_t> eeprom;                      // the module's whole EEPROM once programmed

    // The module's own time for the image's writes with read-back, as it describes itself.
    double ModuleSeconds(const hci::ModuleTimings& t) const {
        uint64_t us = 0;
        for (const auto& [address, size] : blocks)
            us += t.WriteUs(address, size) + t.ReadUs(size) + t.answerDelayUs;
        return static_cast<double>(us) / 1e6;
    }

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
        block = std::stoul(*preset.preset.Find("DLMaxWriteSize"));
        eeprom.assign(hci::kEepromSize, 0xFF);
        for (const tools::HexSegment& s : image.segments) {
            std::copy(s.bytes.begin(), s.bytes.end(),
                      eeprom.begin() + (s.address - hci::kEepromBase));
            for (size_t done = 0; done < s.bytes.size(); done += block)
                blocks.emplace_back(s.address + static_cast<uint32_t>(done),
                                    std::min(block, s.bytes.size() - done));
        }
        size_t bytes = kSingleCommandBytes + kCrcCommandBytes;
        commands = kSingleCommands + 1;
        size_t imageBlockBytes = 0;
        for (const tools::HexImage* data : {&minidriver, &image}) {
            for (const tools::HexSegment& s : data->segments) {
                const size_t writes = (s.bytes.size() + block - 1) / block;
                bytes += s.bytes.size() + writes * kBlockHeader;
                if (data == &image) imageBlockBytes += s.bytes.size() + writes * kBlockHeader;
                commands += static_cast<int>(writes);
            }
        }
        imageBytes = image.ByteCount();
        protocolBytes = bytes;
        blockBytes = imageBlockBytes;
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

// The description with lines added to the instrument's, the device in front of the module.
std::string WithInstrument(std::string description, const std::string& lines) {
    description.insert(description.find("\nmodule") + 1, lines);
    return description;
}

// The paced default bench with lines added to the instrument's and the module's description.
std::string DefaultWith(const std::string& instrument, const std::string& module) {
    return WithInstrument("pace on\n" + std::string(sim::DefaultBench()), instrument) + module;
}

// A described bench from sim/benches, paced.
std::string BenchFile(const std::string& name) {
    return "pace on\n" + ReadFile(std::string(BENCHES_DIR) + "/" + name);
}

// How the tool reaches the module.
struct Path {
    bool throughInstrument = true;  // else the module alone on the COM port
    int lineRate = kLineRate;
};

// description(run) is the bench of the run-th run (from 0).
void Download(benchmark::State& state, const std::function<std::string(int)>& description,
              Path path = {}) {
    const Setup& setup = Prepared();
    double seconds = 0, writeSeconds = 0, slowest = 0, moduleSeconds = 0;
    int runs = 0, written = 0, failures = 0, sentAgain = 0, exact = 0, wrongSuccess = 0;
    for (auto _ : state) {
        sim::BenchOptions options;
        options.mapFolder = (setup.root / "com").string();
        std::string error;
        const auto bench = sim::Bench::Start(description(runs), options, error);
        if (!bench || (path.throughInstrument && !SwitchThrough(bench->ComNumber()))) {
            state.SkipWithError(bench ? "the instrument did not switch through" : error.c_str());
            return;
        }
        const size_t moduleIndex = bench->DeviceCount() - 1;
        const auto start = std::chrono::steady_clock::now();
        auto end = start, writeStart = start, writeEnd = start;
        std::string said;
        const ShellRun run = RunShellCommand(
            "ChipLoad.exe -BLUETOOLMODE -PORT COM" + std::to_string(bench->ComNumber()) +
                " -BAUDRATE " + std::to_string(path.lineRate) +
                " -MINIDRIVER uart_DISABLE_EEPROM_WP_PIN1.hex -BTP "
                "20737_EEPROM.btp -CONFIG \"image.hex\"  -ERASE -CHECKCRC -VERIFY",
            setup.work, [&](std::string_view output) {  // as it comes, a line or more
                end = std::chrono::steady_clock::now();
                said.append(output);
                if (output.find("ChipLoad: writing ") != output.npos) writeStart = end;
                if (output.find("ChipLoad: checking the CRC") != output.npos) writeEnd = end;
            });
        const double elapsed = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        slowest = std::max(slowest, elapsed);
        ++runs;
        const auto [held, received,
                    timings] = bench->WithDevice(moduleIndex, [](sim::SimDevice& device) {
            const hci::HciModule& module = dynamic_cast<sim::HciDevice&>(device).Module();
            return std::make_tuple(module.Eeprom(), module.CommandsReceived(), module.Timings());
        });
        moduleSeconds = setup.ModuleSeconds(timings);
        if (run.exitStatus != 0) {
            ++failures;
            // Why, beside the table: the tool's line that says what failed.
            const size_t why = said.find(" failed: ");
            if (why != std::string::npos) {
                const size_t from = said.rfind('\n', why) + 1;
                std::fprintf(stderr, "run %d: %s\n", runs,
                             said.substr(from, said.find('\n', why) - from).c_str());
            }
        } else if (held != setup.eeprom) {
            ++wrongSuccess;
        } else {  // a failed run may never have reached the end of its writes
            writeSeconds += std::chrono::duration<double>(writeEnd - writeStart).count();
            ++written;
            ++exact;
        }
        sentAgain += received - setup.commands;
        bench->Stop();
    }
    const double perRun = seconds / runs;
    const auto onTheLine = [&](size_t bytes) {
        return static_cast<double>(bytes) * 10 / path.lineRate;
    };
    const double wireSeconds = onTheLine(setup.imageBytes);
    const double protocolSeconds = onTheLine(setup.protocolBytes);
    const double blockSeconds = onTheLine(setup.blockBytes);
    state.counters["download_s"] = perRun;
    state.counters["image_wire_s"] = wireSeconds;
    state.counters["protocol_wire_s"] = protocolSeconds;
    state.counters["ratio"] = wireSeconds / perRun;
    state.counters["protocol_ceiling"] = wireSeconds / protocolSeconds;
    state.counters["line_ratio"] = protocolSeconds / perRun;
    state.counters["slowest_s"] = slowest;
    state.counters["write_s"] = writeSeconds / written;
    state.counters["write_ratio"] = wireSeconds * written / writeSeconds;
    state.counters["write_ceiling"] = wireSeconds / blockSeconds;
    state.counters["module_s"] = moduleSeconds;
    state.counters["own_ceiling_ratio"] =
        std::max(blockSeconds, moduleSeconds) * written / writeSeconds;
    state.counters["failures"] = failures;
    state.counters["exact"] = exact;
    state.counters["wrong_success"] = wrongSuccess;
    state.counters["sent_again_pct"] = 100.0 * sentAgain / (setup.commands * runs);
}

void BM_ThroughTheInstrument(benchmark::State& state) {
    Download(state, [](int) { return DefaultWith("", ""); });
}
void BM_ThroughTheInstrument20msLate(benchmark::State& state) {
    Download(state, [](int) { return DefaultWith("  forward latency 20\n", ""); });
}
void BM_ThroughTheInstrumentIn64BytePieces(benchmark::State& state) {
    Download(state, [](int) { return DefaultWith("  forward buffer 64\n", ""); });
}
void BM_SpiEepromModule(benchmark::State& state) {
    Download(state, [](int) { return BenchFile("spi-eeprom.bench"); });
}
void BM_SpiEepromModuleBehind16ByteBuffer(benchmark::State& state) {
    Download(state, [](int) {
        return WithInstrument(BenchFile("spi-eeprom.bench"), "  flow-buffer 16\n");
    });
}
void BM_I2cEepromModule(benchmark::State& state) {
    Download(state, [](int) { return BenchFile("i2c-eeprom.bench"); });
}
void BM_ModuleAlone230400(benchmark::State& state) {
    Download(
        state, [](int) { return std::string("pace on\nmodule BLE\n  baud 230400\n"); },
        Path{.throughInstrument = false, .lineRate = 230400});
}

// Line errors of one kind on the module's hop at rate a byte ("1e-4").
void BM_LineErrors(benchmark::State& state, const char* kind, const char* rate) {
    Download(state, [=](int run) {
        return DefaultWith("", "  noise " + std::string(kind) + " " + rate + " seed " +
                                   std::to_string(run + 1) + "\n");
    });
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
BENCHMARK(BM_SpiEepromModule)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpiEepromModuleBehind16ByteBuffer)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I2cEepromModule)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleAlone230400)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Named by kind and rate: corrupt_3e3 is corrupt at 3e-3.
#define TAMSEL_LINE_ERRORS(name, kind, rate, runs)     \
    BENCHMARK_CAPTURE(BM_LineErrors, name, kind, rate) \
        ->UseManualTime()                              \
        ->Iterations(runs)                             \
        ->Unit(benchmark::kMillisecond)
TAMSEL_LINE_ERRORS(corrupt_1e5, "corrupt", "1e-5", 50);
TAMSEL_LINE_ERRORS(drop_1e5, "drop", "1e-5", 50);
TAMSEL_LINE_ERRORS(duplicate_1e5, "duplicate", "1e-5", 50);
TAMSEL_LINE_ERRORS(corrupt_1e4, "corrupt", "1e-4", 50);
TAMSEL_LINE_ERRORS(drop_1e4, "drop", "1e-4", 50);
TAMSEL_LINE_ERRORS(duplicate_1e4, "duplicate", "1e-4", 50);
TAMSEL_LINE_ERRORS(corrupt_1e3, "corrupt", "1e-3", 20);
TAMSEL_LINE_ERRORS(drop_1e3, "drop", "1e-3", 20);
TAMSEL_LINE_ERRORS(duplicate_1e3, "duplicate", "1e-3", 20);
TAMSEL_LINE_ERRORS(corrupt_3e3, "corrupt", "3e-3", 20);
TAMSEL_LINE_ERRORS(drop_3e3, "drop", "3e-3", 20);
TAMSEL_LINE_ERRORS(duplicate_3e3, "duplicate", "3e-3", 20);

}  // namespace
}  // namespace tamsel

BENCHMARK_MAIN();
