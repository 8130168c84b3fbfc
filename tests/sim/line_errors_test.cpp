// ChipLoad.exe against the simulated bench's module on a line that damages bytes. Every run ends
// with the module's whole EEPROM exactly the image (0xFF elsewhere) and exit status 0, or fails
// with a line that says why: never exit 0 with a wrong byte anywhere.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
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
    // Serves the module alone on COM5, as the description's module lines describe it.
    std::unique_ptr<sim::Bench> Serve(const std::string& moduleLines) {
        sim::BenchOptions options;
        options.mapFolder = temp_.path() + "/com";
        options.comNumber = 5;
        std::string error;
        auto bench = sim::Bench::Start("module BLE\n" + moduleLines, options, error);
        EXPECT_NE(bench, nullptr) << error;
        return bench;
    }
    static std::vector<uint8_t> Eeprom(const sim::Bench& bench) {
        return bench.WithDevice(0, [](sim::SimDevice& device) {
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

}  // namespace
}  // namespace tamsel
