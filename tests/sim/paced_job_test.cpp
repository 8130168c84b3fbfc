// The programming job on the default bench paced at its line rates: discovery, the relay path
// and the download through the instrument at 115200 Bd, as on a real bench.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "job/job.h"
#include "job/settings.h"
#include "job/station.h"
#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
#include "tests/job/test_window.h"
#include "tests/station_sandbox.h"

namespace tamsel {
namespace {

class PacedJob : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("tamsel-paced-job");
        SetPauseDivisor(1000);  // the job's fixed pauses; the line keeps its own pace
        SetCurrentStation(&station_);
    }
    void TearDown() override {
        SetCurrentStation(nullptr);
        if (bench_) bench_->Stop();
        SetPauseDivisor(1);
        sandbox_.reset();
    }

    std::string ModuleAddress() {
        return bench_->WithDevice(1, [](sim::SimDevice& device) {
            return dynamic_cast<sim::HciDevice&>(device).Module().DeviceAddress();
        });
    }

    std::optional<test::StationSandbox> sandbox_;
    Station station_;
    std::unique_ptr<sim::Bench> bench_;
};

TEST_F(PacedJob, ModuleBehindTheInstrumentIsProgrammedWithTheMacTextTwice) {
    std::string error;
    sim::BenchOptions options;
    options.mapFolder = (sandbox_->Root() / "map").string();
    bench_ = sim::Bench::Start("pace on\n" + std::string(sim::DefaultBench()), options, error);
    ASSERT_TRUE(bench_) << error;
    // The relay description that goes with the default bench.
    std::ifstream relayFile(TAMSEL_DEFAULT_RELAY_BIN);
    const std::string relayText{std::istreambuf_iterator<char>(relayFile), {}};
    ProfileFile relayBin;
    relayBin.Parse(relayText);
    ASSERT_TRUE(LoadRelayTable(relayBin, station_.settings, &error)) << error;

    const std::string com = std::to_string(bench_->ComNumber());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // The module starts blank each time: the address can only come from this run.
        bench_->WithDevice(1, [](sim::SimDevice& device) {
            dynamic_cast<sim::HciDevice&>(device).Module().SetEeprom({});
        });
        test::ScopedTestWindow scoped;
        test::TestWindow& window = scoped.window;
        station_.settings.unitTable = {{0, DefaultUnit()}};
        window.SetControlText(kControlMacAddress, kDefaultMacPrefix);
        window.SetControlText(kControlOptions, kDefaultDownloadOptions);
        window.SetControlText(kControlComPort, com);
        StartControls controls;
        controls.comText = com;
        controls.macText = std::string(kDefaultMacPrefix);
        controls.subModuleChecked = true;
        TakeStartInputs(station_.settings, controls);

        ASSERT_EQ(StartJob(), 0);
        // Generous: the download alone needs about 3 s of line time at 115200 Bd.
        const std::optional<int> code = window.WaitForJobDone(std::chrono::seconds(240));
        ASSERT_TRUE(code.has_value()) << "no job-done message\n" << window.Log();
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(station_.settings.unitTable.at(0).result, 0) << window.Log();
        EXPECT_EQ(station_.settings.unitTable.at(0).done, 1);
        EXPECT_EQ(window.GetControlText(kControlMacAddress), "02D4E6A1B2C3");
        EXPECT_EQ(ModuleAddress(), "02D4E6A1B2C3");
        EXPECT_EQ(EndJobCleanup(), 0);
        EXPECT_FALSE(bench_->DeviceState(0)->transparent);
    }
}

}  // namespace
}  // namespace tamsel
