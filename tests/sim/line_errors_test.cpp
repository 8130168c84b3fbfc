// ChipLoad.exe against the simulated bench's module on a line that damages bytes, and through an
// instrument whose flow control stops the line. Every run ends with the module's whole EEPROM
// exactly the image (0xFF elsewhere) and exit status 0, or fails with a line that says why:
// never exit 0 with a wrong byte anywhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "rcs/rcs_wrapper.h"
#include "serial/serial_port.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
#include "tests/sim/held_bytes.h"
#include "tests/temp_folder.h"
#include "tools/common/intel_hex.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGenerate =
    "cgs.exe -D ConfigDef20732_ab.hdf  -A 0xFF000000 -B 20737_EEPROM.btp "
    "-O DLConfigBD_ADDRBase:0123456789AB -I image.hex --cgs-files Vantic_Application_V1.06.cgs";
constexpr const char* kDownload =
    "ChipLoad.exe -BLUETOOLMODE -PORT COM5 -BAUDRATE 115200 -MINIDRIVER "
    "uart_DISABLE_EEPROM_WP_PIN1.hex -BTP 20737_EEPROM.btp -CONFIG \"image.hex\"  -ERASE "
    "-CHECKCRC -VERIFY";

class LineErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        folder_ = temp_.path() + "/work";
        fs::create_directories(folder_);
        for (const auto& entry : fs::directory_iterator(PAYLOAD_DATA_DIR))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), folder_ + "/" + entry.path().filename().string());
        fs::copy_file(CGS_TOOL, folder_ + "/cgs.exe");
        fs::copy_file(CHIPLOAD_TOOL, folder_ + "/ChipLoad.exe");
        ::setenv("TAMSEL_SERIAL_DIR", (temp_.path() + "/com").c_str(), 1);
        ASSERT_EQ(Run(kGenerate).exitStatus, 0) << output_;
        std::ifstream in(folder_ + "/image.hex", std::ios::binary);
        const tools::HexParseResult hex = tools::ParseIntelHex(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        ASSERT_TRUE(hex.ok) << hex.error;
        expected_.assign(hci::kEepromSize, 0xFF);
        for (const tools::HexSegment& s : hex.image.segments)
            std::copy(s.bytes.begin(), s.bytes.end(),
                      expected_.begin() + (s.address - hci::kEepromBase));
    }
    void TearDown() override { ::unsetenv("TAMSEL_SERIAL_DIR"); }

    ShellRun Run(const std::string& commandLine) {
        output_.clear();
        return RunShellCommand(commandLine, folder_, [this](std::string_view c) { output_ += c; });
    }
    // Serves the bench on COM5.
    std::unique_ptr<sim::Bench> ServeBench(const std::string& description) {
        sim::BenchOptions options;
        options.mapFolder = temp_.path() + "/com";
        options.comNumber = 5;
        std::string error;
        auto bench = sim::Bench::Start(description, options, error);
        EXPECT_NE(bench, nullptr) << error;
        return bench;
    }
    // Serves the module alone on COM5, as the description's module lines describe it.
    std::unique_ptr<sim::Bench> Serve(const std::string& moduleLines) {
        return ServeBench("module BLE\n" + moduleLines);
    }
    static std::vector<uint8_t> Eeprom(const sim::Bench& bench, size_t module = 0) {
        return bench.WithDevice(module, [](sim::SimDevice& device) {
            return dynamic_cast<sim::HciDevice&>(device).Module().Eeprom();
        });
    }

    testing::TempDir temp_;
    std::string folder_;
    std::string output_;
    std::vector<uint8_t> expected_;  // the whole EEPROM once programmed
};

TEST_F(LineErrors, EveryDownloadEndsByteExactOrFailsSayingWhy) {
    struct Case {
        const char* kind;
        const char* rate;
        const char* direction;
        int seed;
    };
    // Commands carry some 40 000 bytes, answers some 2 500: the rates damage a few to a few
    // dozen of them in each direction.
    const Case cases[] = {
        {"corrupt", "1e-4", "outward", 1},   {"corrupt", "1e-3", "outward", 2},
        {"drop", "1e-4", "outward", 3},      {"drop", "1e-3", "outward", 4},
        {"duplicate", "1e-4", "outward", 5}, {"duplicate", "1e-3", "outward", 6},
        {"corrupt", "1e-3", "inward", 7},    {"corrupt", "1e-2", "inward", 8},
        {"drop", "1e-3", "inward", 9},       {"drop", "1e-2", "inward", 10},
        {"duplicate", "1e-3", "inward", 11}, {"duplicate", "1e-2", "inward", 12},
    };
    int programmed = 0;
    std::string failures;
    for (const Case& c : cases) {
        const std::string noise = std::string("  noise ") + c.kind + " " + c.rate + " seed " +
                                  std::to_string(c.seed) + " " + c.direction + "\n";
        SCOPED_TRACE(noise);
        auto bench = Serve(noise);
        ASSERT_NE(bench, nullptr);
        const ShellRun run = Run(kDownload);
        size_t damaged = 0;
        for (const sim::Transfer& t : bench->Transfers(0)) damaged += t.damaged.size();
        const std::vector<uint8_t> eeprom = Eeprom(*bench);
        bench->Stop();
        if (c.rate != std::string("1e-4")) {
            EXPECT_GT(damaged, 0u) << "the line damaged nothing";
        }
        if (run.exitStatus == 0) {
            ++programmed;
            EXPECT_TRUE(eeprom == expected_) << "exit 0 with a wrong byte\n" << output_;
            EXPECT_NE(output_.find("Download succeeded"), std::string::npos) << output_;
        } else {
            EXPECT_EQ(run.exitStatus, 1) << output_;
            const size_t why = output_.find(" failed: ");
            ASSERT_NE(why, std::string::npos) << output_;
            failures += noise + output_.substr(why, output_.find('\n', why) - why) + "\n";
        }
    }
    // The download recovers from all of these.
    EXPECT_EQ(programmed, static_cast<int>(std::size(cases))) << failures;
}

// Three byte errors in a thousand of each kind, both ways: the download halves its blocks until
// most cross whole and ends byte-exact. At least 19 units in 20 must (the download benchmark runs
// 20 of each kind at 115200 Bd); here four of each kind, every one of them, on a line paced at
// 921600 Bd so that a unit takes a second or two.
TEST_F(LineErrors, ThreeErrorsInAThousandEndByteExact) {
    std::string download = kDownload;
    download.replace(download.find("115200"), 6, "921600");
    int seed = 100;
    for (const char* kind : {"corrupt", "drop", "duplicate"}) {
        for (int unit = 0; unit < 4; ++unit) {
            const std::string noise =
                std::string("  noise ") + kind + " 3e-3 seed " + std::to_string(++seed) + "\n";
            SCOPED_TRACE(noise);
            auto bench = ServeBench("pace on\nmodule BLE\n  baud 921600\n" + noise);
            ASSERT_NE(bench, nullptr);
            const ShellRun run = Run(download);
            const std::vector<uint8_t> eeprom = Eeprom(*bench);
            bench->Stop();
            EXPECT_EQ(run.exitStatus, 0) << output_;
            EXPECT_TRUE(eeprom == expected_);
        }
    }
}

// The module's line dead both ways for 3 s in the middle of the image's writes: the download
// waits for it and ends byte-exact.
TEST_F(LineErrors, LineDeadForThreeSecondsMidwayIsWaitedFor) {
    auto bench = Serve("  outage 3000 after 15000\n");
    ASSERT_NE(bench, nullptr);
    const ShellRun run = Run(kDownload);
    const std::vector<uint8_t> eeprom = Eeprom(*bench);
    size_t lost[2] = {0, 0};  // outward, inward
    for (const sim::Transfer& t : bench->Transfers(0))
        for (const sim::DamagedByte& d : t.damaged)
            lost[t.direction == sim::Direction::Inward] += d.damage == sim::Damage::Dropped;
    bench->Stop();
    EXPECT_EQ(run.exitStatus, 0) << output_;
    EXPECT_TRUE(eeprom == expected_);
    EXPECT_GT(lost[0], 0u) << "nothing went out while the line was dead";
    EXPECT_GT(lost[1], 0u) << "no answer was lost";
}

// An erase longer than every fixed wait the tool ever had: the module says how long it takes,
// and the tool waits for it instead of sending it again.
TEST_F(LineErrors, SlowEraseIsWaitedForNotRepeated) {
    auto bench = Serve("  erase-time 6000000\n");
    ASSERT_NE(bench, nullptr);
    const ShellRun run = Run(kDownload);
    EXPECT_EQ(run.exitStatus, 0) << output_;
    const std::vector<uint8_t> sent = bench->Bytes(0, sim::Direction::Outward);
    const std::vector<uint8_t> erase = hci::EraseCommand();
    int erases = 0;
    for (auto at = sent.begin();
         (at = std::search(at, sent.end(), erase.begin(), erase.end())) != sent.end(); ++at)
        ++erases;
    EXPECT_EQ(erases, 1);
    EXPECT_TRUE(Eeprom(*bench) == expected_);
}

// The default bench, paced, its instrument switched through to a module that takes the time of
// an SPI EEPROM, the instrument's buffer toward the module stopping the station's line whenever
// it is full: the download waits for the line instead of losing bytes, and ends byte-exact.
TEST_F(LineErrors, DownloadThroughAnInstrumentThatStopsTheLineEndsByteExact) {
    struct Case {
        const char* instrument;
        size_t buffer;
    };
    const Case cases[] = {
        {"  flow-buffer 16\n", 16},  // a 16550-kind UART's FIFO, both its lines at 115200 Bd
        // 64 bytes of room for what it holds back 20 ms (230 bytes' time at 115200 Bd): about
        // a third of the line's rate
        {"  forward latency 20\n  flow-buffer 64\n", 64},
    };
    for (const auto& [instrument, buffer] : cases) {
        SCOPED_TRACE(instrument);
        std::string description = "pace on\n" + std::string(sim::DefaultBench());
        description.insert(description.find("\nmodule") + 1, instrument);
        description +=
            "  erase-time 10000\n  page-size 128\n  page-write-time 5000\n"
            "  read-time-per-byte 800\n  answer-delay 100\n  busy-credits 4\n";
        auto bench = ServeBench(description);
        ASSERT_NE(bench, nullptr);
        {
            SerialPort port;
            ASSERT_TRUE(port.Open(5, 115200)) << port.LastError();
            CRcsWrapper client(port);
            HopRecord meter;
            meter.packetType = 0x13;
            meter.device = 3;  // the UART of its port 2
            ASSERT_EQ(client.ConfigurePassThrough(meter, 115200, false), kRcsOk);
        }
        bench->ClearTransfers();
        const ShellRun run = Run(kDownload);
        EXPECT_EQ(run.exitStatus, 0) << output_;
        EXPECT_TRUE(Eeprom(*bench, 1) == expected_);
        // Never more than the buffer, the slice that filled it (11 bytes at 115200 Bd), what
        // the line beyond carries in the millisecond before the instrument looks again (12) and
        // the recorded times' rounding (1).
        const size_t held =
            testing::MostHeld(testing::ArrivalTimes(bench->Transfers(0), sim::Direction::Outward),
                              testing::ArrivalTimes(bench->Transfers(1), sim::Direction::Outward));
        EXPECT_LE(held, buffer + 11 + 12 + 1);
        bench->Stop();
    }
}

}  // namespace
}  // namespace tamsel
