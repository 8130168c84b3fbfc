// The built tamsel under a real X server (Xvfb) with a window manager (openbox), driven from
// outside with real X key events (xdotool), as a barcode scanner types: a scan with the focus on
// Start programs the label just scanned, and with two windows a scan into one never starts or
// closes anything in the other, even when the other's unit fails meanwhile: that window's box
// waits until the operator turns to it, and then takes the keyboard.
//
// Skipped when Xvfb is not installed (scripts/setup.sh installs it with openbox and xdotool).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/bench.h"
#include "tests/module_address.h"
#include "tests/running_program.h"
#include "tests/station_sandbox.h"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

bool Installed(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output, without its line end.
std::string OutputOf(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
        ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string Xdo(const std::string& arguments) {
    return OutputOf("xdotool " + arguments);
}

// A file's text; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls until done() holds; false after the deadline.
template <typename F>
bool Eventually(F done, std::chrono::seconds deadline = std::chrono::seconds(90)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class X11ScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(Installed("xdotool") && Installed("openbox"))
            << "xdotool and openbox go with Xvfb: bash scripts/setup.sh";
        sandbox_.emplace("tamsel-x11");
        root_ = sandbox_->Root();
        // Xvfb picks a free display and writes its number on the descriptor given. Without
        // -noreset it resets whenever its last client leaves, and a client that connects during
        // a reset (the window manager, after the checks below) is dropped.
        server_ = std::make_unique<RunningProgram>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                                     "1024x768x24", "-nolisten", "tcp"},
            (root_ / "xvfb.err").string());
        const std::optional<std::string> display = server_->NextLine(std::chrono::seconds(30));
        ASSERT_TRUE(display) << "Xvfb did not start";
        std::string number = *display;
        while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) {
            number.pop_back();
        }
        ASSERT_FALSE(number.empty()) << "Xvfb named no display";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        // The windows are real X windows, whatever platform the other window tests are given.
        if (const char* platform = std::getenv("QT_QPA_PLATFORM")) platform_ = platform;
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The window manager is up once it has said so on the root window. One that ended
        // before (a busy machine's start-up) is started again, each time with its own error
        // file, and what every try left is in the failure.
        const auto managing = [] {
            return Xdo("get_desktop").size() > 0 &&
                   std::system(
                       "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
                       "grep -q 'window id'") == 0;
        };
        std::string tries;
        for (int attempt = 1; attempt <= 3 && !managing(); ++attempt) {
            const fs::path errors = root_ / ("openbox-" + std::to_string(attempt) + ".err");
            manager_ = std::make_unique<RunningProgram>(
                std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, errors);
            if (Eventually([&] { return managing() || !manager_->StillRunning(); },
                           std::chrono::seconds(90)) &&
                managing()) {
                break;
            }
            tries += "\ntry " + std::to_string(attempt) + ": " +
                     (manager_->StillRunning()
                          ? std::string("still running")
                          : "ended with status " + std::to_string(manager_->Wait())) +
                     "; " + ReadText(errors);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        ASSERT_TRUE(managing()) << "openbox does not manage " << std::getenv("DISPLAY") << "; Xvfb "
                                << (server_->StillRunning() ? "runs" : "has ended") << ": "
                                << ReadText(root_ / "xvfb.err") << tries;
    }

    void TearDown() override {
        windows_.clear();
        manager_.reset();
        // Ended as asked, the X server removes its lock and socket for the next test's.
        if (server_ && server_->StillRunning()) {
            server_->Signal(SIGTERM);
            server_->Wait();
        }
        server_.reset();
        for (auto& bench : benches_) bench->Stop();
        ::unsetenv("DISPLAY");
        if (platform_) {
            ::setenv("QT_QPA_PLATFORM", platform_->c_str(), 1);
        } else {
            ::unsetenv("QT_QPA_PLATFORM");
        }
        sandbox_.reset();
    }

    // A simulated bench on COM<number>: the description's devices behind a pseudo-terminal.
    sim::Bench& AddBench(std::string_view description, int number) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root_ / "map").string();
        options.comNumber = number;
        benches_.push_back(sim::Bench::Start(description, options, error));
        EXPECT_TRUE(benches_.back()) << error;
        return *benches_.back();
    }

    // Starts tamsel on COM<number> and returns its window once it is shown.
    std::string OpenWindow(int number) {
        const std::string name = "COM" + std::to_string(number);
        windows_.push_back(std::make_unique<RunningProgram>(
            std::vector<std::string>{TAMSEL_APP_PATH, "-c", std::to_string(number)},
            (root_ / (name + ".err")).string()));
        std::string id;
        EXPECT_TRUE(Eventually(
            [&] {
                id = Xdo("search --onlyvisible --name '^Tamsel - " + name + "$'");
                return !id.empty() && id.find('\n') == std::string::npos;
            },
            std::chrono::seconds(30)))
            << "no window for " << name << "; " << Xdo("search --name Tamsel");
        return id;
    }

    void Activate(const std::string& window) {
        Xdo("windowactivate --sync " + window);
        ASSERT_TRUE(
            Eventually([&] { return Xdo("getactivewindow") == window; }, std::chrono::seconds(10)));
    }
    // As a scanner: the label's characters and Return, into whatever has the keyboard.
    static void Scan(const std::string& label) {
        Xdo("type --delay 15 " + label);
        Xdo("key Return");
    }

    static std::string ModuleAddress(sim::Bench& bench) { return ModuleAddressOn(bench); }

    // The window asks the desktop for attention (its taskbar entry flashes).
    static bool DemandsAttention(const std::string& window) {
        return OutputOf("xprop -id " + window + " _NET_WM_STATE")
                   .find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos;
    }
    // The boxes (message boxes of a failure) the program of that window shows.
    static std::string BoxesOf(const std::string& window) {
        return Xdo("search --all --onlyvisible --pid " + Xdo("getwindowpid " + window) +
                   " --name '^(INFORMATION|ERROR)$'");
    }

    std::optional<StationSandbox> sandbox_;
    std::optional<std::string> platform_;  // QT_QPA_PLATFORM as the test found it
    fs::path root_;
    std::unique_ptr<RunningProgram> server_;
    std::unique_ptr<RunningProgram> manager_;
    std::vector<std::unique_ptr<sim::Bench>> benches_;
    std::vector<std::unique_ptr<RunningProgram>> windows_;
};

// Tab from the MAC field to Start, then a scan: the job programs the label just scanned.
TEST_F(X11ScanTest, ScanWithTheFocusOnStartProgramsTheLabelScanned) {
    sim::Bench& bench = AddBench("module BLE\n", 1);
    const std::string window = OpenWindow(1);
    Activate(window);
    Xdo("key Tab");
    Scan("02D4E6000061");
    EXPECT_TRUE(Eventually([&] { return ModuleAddress(bench) == "02D4E6000061"; }))
        << ModuleAddress(bench);
    EXPECT_EQ(BoxesOf(window), "");
}

// COM1's unit fails after its download (no module behind the port) while the operator works in
// COM2: COM1's box waits unseen while COM1 asks for attention, and the scans into COM2 start
// COM2's units. Once the operator turns to COM1 its box comes up with the keyboard, and Return
// answers it.
TEST_F(X11ScanTest, ScansIntoOneWindowNeverReachTheOther) {
    sim::Bench& failing = AddBench("relay\n", 1);  // nothing behind it takes a download
    sim::Bench& working = AddBench("module BLE\n", 2);
    const std::string first = OpenWindow(1);
    const std::string second = OpenWindow(2);
    ASSERT_NE(first, second);
    // The second window opens where it does not cover the first.
    EXPECT_NE(Xdo("getwindowgeometry " + first).substr(0, 60),
              Xdo("getwindowgeometry " + second).substr(0, 60));

    Activate(first);
    Scan("02D4E6000051");
    Activate(second);
    Scan("02D4E6000052");
    ASSERT_TRUE(Eventually([&] { return ModuleAddress(working) == "02D4E6000052"; }));
    ASSERT_TRUE(Eventually([&] { return DemandsAttention(first); })) << "COM1's unit did not fail";
    EXPECT_EQ(BoxesOf(first), "");
    EXPECT_EQ(Xdo("getactivewindow"), second);

    // The window may still be cleaning up after its unit, and refuses scans meanwhile: the
    // scanner tries again, as an operator does after the refusal's sound.
    EXPECT_TRUE(Eventually([&] {
        if (ModuleAddress(working) == "02D4E6000053") return true;
        Scan("02D4E6000053");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
    })) << ModuleAddress(working);
    EXPECT_EQ(BoxesOf(first), "");
    EXPECT_EQ(Xdo("getactivewindow"), second);
    EXPECT_EQ(BoxesOf(second), "");
    EXPECT_EQ(ModuleAddress(failing), "");

    Xdo("windowactivate " + first);
    std::string box;
    ASSERT_TRUE(Eventually(
        [&] {
            box = BoxesOf(first);
            return !box.empty() && Xdo("getactivewindow") == box;
        },
        std::chrono::seconds(30)))
        << "COM1's box did not come up with the keyboard: " << box << " active "
        << Xdo("getactivewindow");
    Xdo("key Return");
    EXPECT_TRUE(Eventually([&] { return BoxesOf(first).empty(); }, std::chrono::seconds(30)))
        << "Return did not answer COM1's box";
    EXPECT_FALSE(DemandsAttention(first));
}

}  // namespace
}  // namespace tamsel::test
