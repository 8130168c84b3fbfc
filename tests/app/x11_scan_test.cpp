// The built tamsel under a real X server (Xvfb) with a window manager (openbox), driven from
// outside with real X key events (xdotool), as a barcode scanner types: a scan with the focus on
// Start programs the label just scanned, and with two windows a scan into one never starts or
// closes anything in the other, even when the other's unit fails meanwhile: that window's box
// waits until the operator turns to it, and then takes the keyboard. Around a unit's verdict:
// Return alone, a scan straddling the clean-up's end and a double press on a box start or close
// nothing; Escape on the idle window closes it, with or without a window manager; a misread
// leaves no row in the production record; a label scanned into a box goes nowhere. The verdict
// band's colour and its SCANNER marker are read from the screen.
//
// Skipped when Xvfb is not installed (scripts/setup.sh installs it with openbox and xdotool).
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <charconv>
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

// The verdict band's colours (as the window paints them), by what they say.
struct Rgb {
    int red, green, blue;
};
constexpr Rgb kPassGreen{0x1E, 0x8C, 0x28};
constexpr Rgb kAmber{0xF0, 0xB4, 0x00};  // WORKING and SCAN AGAIN
constexpr Rgb kFailRed{0xC8, 0x1E, 0x1E};
constexpr Rgb kReadyGrey{0xC8, 0xC8, 0xC8};
constexpr Rgb kUnknownPurple{0x6E, 0x28, 0x96};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};  // the SCANNER marker of the window with the keyboard

bool Near(const std::optional<Rgb>& pixel, Rgb colour) {
    return pixel && std::abs(pixel->red - colour.red) + std::abs(pixel->green - colour.green) +
                            std::abs(pixel->blue - colour.blue) <
                        24;
}

// The colour of one pixel of an X window (x from its left edge, or from its right one);
// nullopt when it cannot be read.
std::optional<Rgb> PixelOf(const std::string& window, int x, int fromBottom,
                           bool xFromRight = false) {
    xcb_window_t id = 0;
    const char* const end = window.data() + window.size();
    if (const auto [at, error] = std::from_chars(window.data(), end, id);
        window.empty() || error != std::errc() || at != end)
        return std::nullopt;  // no window was found to read
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::optional<Rgb> pixel;
    if (xcb_connection_has_error(connection) == 0) {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
        if (geometry) {
            const auto y = static_cast<int16_t>(geometry->height - fromBottom);
            if (xFromRight) x = geometry->width - x;
            xcb_get_image_reply_t* image =
                xcb_get_image_reply(connection,
                                    xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, id,
                                                  static_cast<int16_t>(x), y, 1, 1, ~0U),
                                    nullptr);
            // A 24-bit TrueColor pixel, as Xvfb's screen holds it: blue, green, red, pad.
            if (image && xcb_get_image_data_length(image) >= 3) {
                const uint8_t* data = xcb_get_image_data(image);
                pixel = Rgb{data[2], data[1], data[0]};
            }
            std::free(image);
            std::free(geometry);
        }
    }
    xcb_disconnect(connection);
    return pixel;
}

class X11ScanTest : public ::testing::Test {
  protected:
    // The tests of a bare X server (no window manager) say so.
    virtual bool WithWindowManager() const { return true; }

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
        if (!WithWindowManager()) return;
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
            << "no window for " << name << "; " << Xdo("search --name Tamsel") << "\n"
            << ReadText(root_ / (name + ".err"));
        return id;
    }

    // Gives the window the keyboard: through the window manager, or on a bare X server by
    // setting the input focus.
    void Activate(const std::string& window) {
        if (!WithWindowManager()) {
            Xdo("windowfocus --sync " + window);
            ASSERT_TRUE(Eventually([&] { return Xdo("getwindowfocus") == window; },
                                   std::chrono::seconds(10)));
            return;
        }
        Xdo("windowactivate --sync " + window);
        ASSERT_TRUE(
            Eventually([&] { return Xdo("getactivewindow") == window; }, std::chrono::seconds(10)));
    }
    // Whether the window's verdict band shows the colour (read inside its frame, at the lower
    // left corner of the window).
    static bool BandShows(const std::string& window, Rgb colour) {
        return Near(PixelOf(window, 4, 5), colour);
    }
    // Whether the band's SCANNER marker (in its lower right corner) is the bright one.
    static bool ScannerMarkerLit(const std::string& window) {
        return Near(PixelOf(window, 16, 12, true), kWhite);
    }
    // The production record's units, one "MAC result" line each, oldest first; empty before
    // the first unit.
    std::string RecordUnits() const {
        const fs::path record = root_ / "data" / "Quollworks" / "Tamsel" / "record.db";
        if (!fs::exists(record)) return "";
        return OutputOf("sqlite3 " + record.string() +
                        " \"SELECT mac || ' ' || result FROM units ORDER BY time_utc\"");
    }
    // Scans the label until its unit is programmed: the window refuses keys for a moment after
    // a box has closed, and the scanner tries again, as an operator does.
    void ScanUntilProgrammed(sim::Bench& bench, const std::string& label) {
        EXPECT_TRUE(Eventually([&] {
            if (ModuleAddress(bench) == label) return true;
            Scan(label);
            return Eventually([&] { return ModuleAddress(bench) == label; },
                              std::chrono::seconds(2));
        })) << ModuleAddress(bench);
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

// After a pass the MAC field keeps the address, selected: Return alone starts nothing (no
// rework question, no failure); the next label is the next unit.
TEST_F(X11ScanTest, ReturnAloneAfterAPassStartsNothing) {
    sim::Bench& bench = AddBench("module BLE\n", 1);
    const std::string window = OpenWindow(1);
    Activate(window);
    Scan("02D4E6000091");
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kPassGreen); })) << ModuleAddress(bench);
    Xdo("key Return");
    Scan("02D4E6000092");
    EXPECT_TRUE(Eventually([&] { return ModuleAddress(bench) == "02D4E6000092"; }))
        << ModuleAddress(bench);
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kPassGreen); }));
    EXPECT_EQ(RecordUnits(), "02D4E6000091 0\n02D4E6000092 0");
    EXPECT_EQ(BoxesOf(window), "");
}

// A scan typed slowly from the clean-up into the idle window: refused at its start, its tail
// and Return are dropped too; no unit starts with a piece of it.
TEST_F(X11ScanTest, AScanStraddlingTheCleanUpsEndStartsNothing) {
    sim::Bench& bench = AddBench("module BLE\n", 1);
    const std::string window = OpenWindow(1);
    Activate(window);
    Scan("02D4E6000093");
    // The download has ended: the clean-up's 2 s pause follows, and the scan lasts longer.
    ASSERT_TRUE(Eventually([&] { return ModuleAddress(bench) == "02D4E6000093"; }));
    ASSERT_FALSE(BandShows(window, kPassGreen));
    Xdo("type --delay 600 02D4E6000094");
    ASSERT_TRUE(BandShows(window, kPassGreen)) << "the scan did not outlast the clean-up";
    Xdo("key Return");
    Scan("02D4E6000095");
    EXPECT_TRUE(Eventually([&] { return ModuleAddress(bench) == "02D4E6000095"; }))
        << ModuleAddress(bench);
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kPassGreen); }));
    EXPECT_EQ(RecordUnits(), "02D4E6000093 0\n02D4E6000095 0");
}

// Escape answers a failure box; a second Escape a moment later reaches nothing, so the window
// stays and goes on with the next unit. A misread (13 digits) leaves no row in the record and
// its band asks for the label again. Escape on the idle window then closes it, writing
// config.ini.
TEST_F(X11ScanTest, ADoubleEscapeOnABoxKeepsTheWindowAndEscapeClosesIt) {
    sim::Bench& bench = AddBench("module BLE\n", 1);
    const std::string window = OpenWindow(1);
    Activate(window);
    Scan("02D4E60000611");
    std::string box;
    ASSERT_TRUE(Eventually([&] {
        box = BoxesOf(window);
        return !box.empty() && Xdo("getactivewindow") == box;
    })) << "no failure box with the keyboard";
    Xdo("key --delay 150 Escape Escape");
    ASSERT_TRUE(Eventually([&] { return BoxesOf(window).empty(); }));
    EXPECT_TRUE(BandShows(window, kAmber));
    EXPECT_EQ(RecordUnits(), "");
    ScanUntilProgrammed(bench, "02D4E6000096");
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kPassGreen); }));
    EXPECT_EQ(RecordUnits(), "02D4E6000096 0");

    const fs::path config = root_ / "data" / "Quollworks" / "Tamsel" / "config.ini";
    fs::remove(config);
    Xdo("key Escape");
    EXPECT_TRUE(Eventually([&] { return !windows_.back()->StillRunning(); }))
        << "Escape did not close the idle window";
    EXPECT_TRUE(fs::exists(config));
}

// Two windows, a box up in COM1 with the keyboard: a label scanned then (meant for COM2) goes
// nowhere: it answers no box and programs neither module. The window with the keyboard shows the
// SCANNER marker lit, the other its faint one; with the box up neither window has the keyboard.
TEST_F(X11ScanTest, ALabelScannedIntoABoxProgramsNoModule) {
    sim::Bench& first = AddBench("module BLE\n", 1);
    sim::Bench& second = AddBench("module BLE\n", 2);
    const std::string one = OpenWindow(1);
    const std::string two = OpenWindow(2);
    Activate(two);
    ASSERT_TRUE(Eventually([&] { return ScannerMarkerLit(two) && !ScannerMarkerLit(one); }))
        << "the SCANNER marker does not follow the keyboard to COM2";
    Activate(one);
    ASSERT_TRUE(Eventually([&] { return ScannerMarkerLit(one) && !ScannerMarkerLit(two); }))
        << "the SCANNER marker does not follow the keyboard to COM1";
    Scan("02D4E60000611");
    std::string box;
    ASSERT_TRUE(Eventually([&] {
        box = BoxesOf(one);
        return !box.empty() && Xdo("getactivewindow") == box;
    })) << "no failure box with the keyboard";
    EXPECT_TRUE(Eventually([&] { return !ScannerMarkerLit(one) && !ScannerMarkerLit(two); }));

    Scan("02D4E6000081");
    // Escape answers the box: it was still up after the label and its Return.
    Xdo("key Escape");
    ASSERT_TRUE(Eventually([&] { return BoxesOf(one).empty(); }));
    Activate(two);
    ScanUntilProgrammed(second, "02D4E6000082");
    EXPECT_TRUE(Eventually([&] { return BandShows(two, kPassGreen); }));
    EXPECT_EQ(ModuleAddress(first), "");
    EXPECT_EQ(RecordUnits(), "02D4E6000082 0");
    EXPECT_TRUE(ScannerMarkerLit(two));
    EXPECT_FALSE(ScannerMarkerLit(one));
}

// SIGTERM (a logout) in the middle of a download on a paced bench: the download runs to its end
// and the window closes itself; the next window on the port shows that unit's verdict, which
// nobody saw, until Ctrl+O acknowledges it. A window killed in the middle of a download leaves
// its unit's outcome unknown: the next window says so (UNKNOWN on purple) and starts no unit
// until it is acknowledged.
TEST_F(X11ScanTest, AUnitEndedByAStopOrAKillIsShownAtTheNextStart) {
    sim::Bench& bench = AddBench("pace on\nmodule BLE\n", 1);
    const fs::path file = root_ / "data" / "Quollworks" / "Tamsel" / "last-unit-COM1.ini";
    const auto downloading = [&] {
        // The download tool's image crosses the line: far more than discovery's probes.
        return bench.WaitForBytes(0, sim::Direction::Outward, 4096, std::chrono::seconds(90));
    };
    std::string window = OpenWindow(1);
    Activate(window);
    Scan("02D4E6000097");
    ASSERT_TRUE(downloading());
    EXPECT_TRUE(fs::exists(file));
    windows_.back()->Signal(SIGTERM);
    ASSERT_TRUE(Eventually([&] { return !windows_.back()->StillRunning(); }))
        << "the window did not close after its unit";
    EXPECT_EQ(windows_.back()->Wait(), 128 + SIGTERM) << ReadText(root_ / "COM1.err");
    EXPECT_EQ(ModuleAddress(bench), "02D4E6000097");
    EXPECT_NE(ReadText(file).find("Verdict=PASS"), std::string::npos) << ReadText(file);

    window = OpenWindow(1);
    Activate(window);
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kPassGreen); }));
    Xdo("key ctrl+o");
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kReadyGrey); }));
    EXPECT_FALSE(fs::exists(file));

    bench.ClearTransfers();
    Scan("02D4E6000098");
    ASSERT_TRUE(downloading());
    windows_.back()->Signal(SIGKILL);
    windows_.back()->Wait();
    window = OpenWindow(1);
    Activate(window);
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kUnknownPurple); }));
    // No unit starts before the operator has acknowledged the unknown one.
    Scan("02D4E6000099");
    Xdo("key ctrl+o");
    ASSERT_TRUE(Eventually([&] { return BandShows(window, kReadyGrey); }));
    // The killed unit never reached the record: only the file says it was tried.
    EXPECT_EQ(RecordUnits(), "02D4E6000097 0");
}

// The same on a bare X server, with no window manager to hand the keyboard back after a box:
// Return answers the box, and Escape on the idle window closes it.
class BareX11ScanTest : public X11ScanTest {
  protected:
    bool WithWindowManager() const override { return false; }
};

TEST_F(BareX11ScanTest, EscapeClosesTheIdleWindowAfterABox) {
    AddBench("module BLE\n", 1);
    const std::string window = OpenWindow(1);
    Activate(window);
    Scan("02D4E60000611");
    std::string box;
    ASSERT_TRUE(Eventually([&] {
        box = BoxesOf(window);
        return !box.empty() && Xdo("getwindowfocus") == box;
    })) << "no failure box with the keyboard: "
        << box << " focus " << Xdo("getwindowfocus");
    Xdo("key Return");
    ASSERT_TRUE(Eventually([&] { return BoxesOf(window).empty(); }));
    EXPECT_TRUE(
        Eventually([&] { return Xdo("getwindowfocus") == window; }, std::chrono::seconds(10)))
        << "the keyboard did not come back to the window: " << Xdo("getwindowfocus");
    const fs::path config = root_ / "data" / "Quollworks" / "Tamsel" / "config.ini";
    fs::remove(config);
    // The window takes no key for a moment after the box: Escape until it closes.
    EXPECT_TRUE(Eventually([&] {
        if (!windows_.back()->StillRunning()) return true;
        Xdo("key Escape");
        return Eventually([&] { return !windows_.back()->StillRunning(); },
                          std::chrono::seconds(2));
    })) << "Escape did not close the idle window";
    EXPECT_TRUE(fs::exists(config));
}

}  // namespace
}  // namespace tamsel::test
