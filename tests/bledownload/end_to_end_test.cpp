// The whole download with the embedded cgs.exe and ChipLoad.exe against the module model on a
// pseudo-terminal linked as COM7.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bledownload/module_downloader.h"
#include "platform/clock.h"
#include "tests/bledownload/recording_window.h"
#include "tests/temp_folder.h"
#include "tools/hci/module_line.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder, a module model and a COM7 line to it, with the
// downloader's paths sent into that folder through the environment.
class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        // The com folder must exist before the ModuleLine below is built in it; TAMSEL_SERIAL_DIR
        // then points the downloader at the same folder.
        fs::create_directory(temp_.path() + "/com");
        ::setenv("TAMSEL_COMMON_APPDATA", (temp_.path() + "/app data").c_str(), 1);
        ::setenv("TAMSEL_SERIAL_DIR", (temp_.path() + "/com").c_str(), 1);
        SetPauseDivisor(1000);
        SetMainWindow(&window_);
        // Port 7 here is why the tests download to COM7 and find their work folder under COM7.
        line_ = std::make_unique<hci::ModuleLine>(module_, temp_.path() + "/com", 7,
                                                  hci::ModuleLine::Options{});
        // If the line cannot be set up, the test stops here and reports the line's own error text.
        ASSERT_TRUE(line_->Ready()) << line_->Error();
    }
    void TearDown() override {
        // The line is closed first, while the window is still set and the environment variables
        // still name its folders.
        line_.reset();
        SetMainWindow(nullptr);
        // Puts the divisor back to 1, so tests after this one do not keep the value 1000.
        SetPauseDivisor(1);
        ::unsetenv("TAMSEL_COMMON_APPDATA");
        ::unsetenv("TAMSEL_SERIAL_DIR");
    }
    // The work folder sits under TAMSEL_COMMON_APPDATA, whose path holds a blank ("app data").
    std::string WorkFolder() const { return temp_.path() + "/app data/Tamsel/COM7"; }

    testing::TempDir temp_;
    testing::RecordingWindow window_;
    hci::HciModule module_;
    // Declared after module_, so even without the reset in TearDown it is destroyed before the
    // module it was given.
    std::unique_ptr<hci::ModuleLine> line_;
};

TEST_F(EndToEnd, ProgramsTheModuleWithTheMacTextAndLeavesAnEmptyFolder) {
    {
        // The downloader lives in an inner scope so it is destroyed before the checks; the work
        // folder must then still exist, be empty, and no message box may have been shown.
        ModuleDownloader d("", "02D4E6A1B2C3", 7);
        EXPECT_TRUE(d.Run()) << window_.Log();
    }
    EXPECT_EQ(module_.DeviceAddress(), "02D4E6A1B2C3");
    const std::string log = window_.Log();
    EXPECT_NE(log.find("cgs: wrote Vantic_Application_V1.06.hex"), std::string::npos) << log;
    EXPECT_NE(log.find("Downloaded "), std::string::npos) << log;
    EXPECT_NE(log.find("(100%)"), std::string::npos) << log;
    EXPECT_NE(log.find("CRC matches"), std::string::npos) << log;
    EXPECT_NE(log.find("Download succeeded"), std::string::npos) << log;
    EXPECT_TRUE(window_.BoxTexts().empty());
    EXPECT_TRUE(fs::is_directory(WorkFolder()));
    EXPECT_TRUE(fs::is_empty(WorkFolder()));
}

TEST_F(EndToEnd, OperatorsSourceIsWhatLandsInTheModule) {
    std::ifstream sample(SAMPLE_SOURCE, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    const std::string from = "\"Name\" = \"Vantic\"";
    // The sample's name is swapped for one the default image does not hold, so finding it in the
    // written image shows that the operator's file was used.
    text.replace(text.find(from), from.size(), "\"Name\" = \"Station test unit\"");
    // The file name holds a blank, as operator paths may.
    const std::string own = temp_.path() + "/unit 42.cgs";
    std::ofstream(own, std::ios::binary) << text;

    ModuleDownloader d(own, "0123456789ab", 7);
    EXPECT_TRUE(d.Run()) << window_.Log();
    const std::vector<uint8_t> image = module_.WrittenImage();
    const std::string written(image.begin(), image.end());
    EXPECT_NE(written.find("Station test unit"), std::string::npos);
    // The address was given in lower case; the module must hold it in upper case.
    EXPECT_EQ(module_.DeviceAddress(), "0123456789AB");
}

TEST_F(EndToEnd, FailedDownloadIsOnlyInTheLog) {
    // Only COM7 has a line in this fixture, so opening COM8 fails before anything is written or
    // the module is reset.
    ModuleDownloader d("", "0123456789AB", 8);  // nothing on COM8
    EXPECT_FALSE(d.Run());
    EXPECT_NE(window_.Log().find("cannot open COM8"), std::string::npos) << window_.Log();
    EXPECT_TRUE(window_.BoxTexts().empty());
    EXPECT_FALSE(fs::exists(WorkFolder() + "/Vantic_Application_V1.06.hex"));
    EXPECT_EQ(module_.ResetCount(), 0);
}

TEST_F(EndToEnd, AddressThatIsNotTwelveHexDigitsProgramsNothing) {
    // The address has fourteen digits; the log names the -O option as its source, and this is the
    // one case in this file that expects a message box.
    ModuleDownloader d("", "0123456789ABCD", 7);
    EXPECT_FALSE(d.Run());
    EXPECT_NE(window_.Log().find("\"0123456789ABCD\" (from -O) is not a device address"),
              std::string::npos)
        << window_.Log();
    EXPECT_EQ(window_.BoxTexts(), std::vector<std::string>{"Can not find the HEX file!"});
    EXPECT_EQ(module_.ResetCount(), 0);
}

TEST_F(EndToEnd, DownloadsOnTwoPortsRunAtOnceEachWithItsOwnImage) {
    hci::HciModule other;
    // A second line to its own module on COM8, made in the same com folder as COM7's.
    const hci::ModuleLine otherLine(other, temp_.path() + "/com", 8, hci::ModuleLine::Options{});
    ASSERT_TRUE(otherLine.Ready()) << otherLine.Error();
    bool programmed7 = false, programmed8 = false;
    // Both flags are captured by reference; they are read only after join().
    std::thread onCom8([&] {
        ModuleDownloader d("", "0123456789AB", 8);
        programmed8 = d.Run();
    });
    {
        ModuleDownloader d("", "02D4E6A1B2C3", 7);
        programmed7 = d.Run();
    }
    onCom8.join();
    EXPECT_TRUE(programmed7) << window_.Log();
    EXPECT_TRUE(programmed8) << window_.Log();
    EXPECT_EQ(module_.DeviceAddress(), "02D4E6A1B2C3");
    EXPECT_EQ(other.DeviceAddress(), "0123456789AB");
    // Both runs log into the one shared window, so this checks that neither port turned the other
    // away.
    EXPECT_EQ(window_.Log().find("in use by another download"), std::string::npos) << window_.Log();
    EXPECT_TRUE(fs::is_empty(WorkFolder()));
    EXPECT_TRUE(fs::is_empty(temp_.path() + "/app data/Tamsel/COM8"));
}

}  // namespace
}  // namespace tamsel
