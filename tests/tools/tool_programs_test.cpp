// cgs.exe and ChipLoad.exe as programs: run in a folder holding the payload data files, the
// module model on a pseudo-terminal linked as COM5 (or one that a test serves itself).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "tests/platform/pty_pair.h"
#include "tests/temp_folder.h"
#include "tools/common/config_image.h"
#include "tools/common/intel_hex.h"
#include "tools/hci/module_line.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// The generator command line most tests start from; the -O value 0123456789ab is the device
// address the download tests later expect to read back as "0123456789AB".
constexpr const char* kGenerate =
    "cgs.exe -D ConfigDef20732_ab.hdf  -A 0xFF000000 -B 20737_EEPROM.btp "
    "-O DLConfigBD_ADDRBase:0123456789ab -I image.hex --cgs-files Vantic_Application_V1.06.cgs";
// The download command line; it needs image.hex, so every download test runs kGenerate first, and
// COM5 matches the port number 5 given to the ModuleLine in SetUp.
constexpr const char* kDownload =
    "ChipLoad.exe -BLUETOOLMODE -PORT COM5 -BAUDRATE 115200 -MINIDRIVER "
    "uart_DISABLE_EEPROM_WP_PIN1.hex "
    "-BTP 20737_EEPROM.btp -CONFIG \"image.hex\"  -ERASE -CHECKCRC -VERIFY";

// Replaces only the first occurrence; if from is absent the text comes back unchanged, so that
// case would run the original command.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Each test gets a fresh work folder holding the payload data files and both tools, plus a com
// folder in which the module model's line is served as port 5.
class ToolPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        folder_ = temp_.path() + "/work";
        fs::create_directories(folder_);
        fs::create_directories(temp_.path() + "/com");
        // Only regular files are copied; the tools run with the work folder as their current
        // directory, so the relative names in the command lines resolve here.
        for (const auto& entry : fs::directory_iterator(PAYLOAD_DATA_DIR))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), folder_ + "/" + entry.path().filename().string());
        fs::copy_file(CGS_TOOL, folder_ + "/cgs.exe");
        fs::copy_file(CHIPLOAD_TOOL, folder_ + "/ChipLoad.exe");
        ::setenv("TAMSEL_SERIAL_DIR", (temp_.path() + "/com").c_str(), 1);
        line_ = std::make_unique<hci::ModuleLine>(module_, temp_.path() + "/com", 5,
                                                  hci::ModuleLine::Options{});
        // Every test needs a working line before any program runs; Error() explains why it is not
        // ready.
        ASSERT_TRUE(line_->Ready()) << line_->Error();
    }
    void TearDown() override {
        // The line is released here while module_ still exists, before the variable is removed.
        line_.reset();
        ::unsetenv("TAMSEL_SERIAL_DIR");
    }

    // output_ is cleared first, so it holds only the last run's output, collected chunk by chunk
    // with the work folder as the working directory.
    ShellRun Run(const std::string& commandLine) {
        output_.clear();
        return RunShellCommand(commandLine, folder_, [this](std::string_view c) { output_ += c; });
    }
    // Overwrites the named file in the work folder; used by the cases to arrange their inputs.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ + "/" + name) << text;
    }
    // Reads in binary mode; a file that cannot be opened reads as an empty string.
    std::string Read(const std::string& name) {
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    testing::TempDir temp_;
    std::string folder_;
    std::string output_;
    // line_ is built from module_ and declared after it, so it is destroyed before module_.
    hci::HciModule module_;
    std::unique_ptr<hci::ModuleLine> line_;
};

// The generated hex holds one segment at the default base, and its first entry is the device
// address from -O.
TEST_F(ToolPrograms, GeneratorWritesTheImageWithTheAddress) {
    ASSERT_EQ(Run(kGenerate).exitStatus, 0) << output_;
    EXPECT_NE(output_.find("device address 0123456789AB (from -O)"), std::string::npos) << output_;
    const tools::HexParseResult hex = tools::ParseIntelHex(Read("image.hex"));
    ASSERT_TRUE(hex.ok) << hex.error;
    ASSERT_EQ(hex.image.segments.size(), 1u);
    EXPECT_EQ(hex.image.segments[0].address, 0xFF000000u);
    const auto& bytes = hex.image.segments[0].bytes;
    const auto entries = tools::DecodeConfigImage(bytes.data(), bytes.size());
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0].id, tools::kDeviceAddressEntryId);
    // The address text 0123456789ab is stored least significant byte first: AB 89 67 45 23 01.
    EXPECT_EQ((*entries)[0].data, (std::vector<uint8_t>{0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
    // The address entry plus the other entries taken from the sample source.
    EXPECT_EQ(entries->size(), 7u);
}

// A link planted under the image's temporary name is replaced, not written through, and the
// image's mode does not depend on the umask the generator was started with.
TEST_F(ToolPrograms, GeneratorNeverWritesThroughALinkAtItsTemporaryFile) {
    // The victim lies outside the work folder, which is why it is read back as "../victim".
    const std::string victim = temp_.Join("victim");
    std::ofstream(victim) << "keep me";
    // cgs writes image.hex.partial first and renames it; the link planted under that name must be
    // removed, not followed.
    fs::create_symlink(victim, folder_ + "/image.hex.partial");
    // A umask of 077 would take the group and other bits from a mode given to open; the program
    // inherits it, and the image must still come out as 0644.
    const mode_t umask = ::umask(077);
    const ShellRun run = Run(kGenerate);
    ::umask(umask);
    ASSERT_EQ(run.exitStatus, 0) << output_;
    EXPECT_EQ(Read("../victim"), "keep me");
    // symlink_status looks at the entry itself, so a link left in place would count as existing
    // even if its target did not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/image.hex.partial")));
    EXPECT_FALSE(fs::is_symlink(folder_ + "/image.hex"));
    EXPECT_TRUE(tools::ParseIntelHex(Read("image.hex")).ok);
    EXPECT_EQ(fs::status(folder_ + "/image.hex").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

// The sample source with its application code replaced by size bytes.
std::string WithCode(const std::string& source, size_t size) {
    // Keeps the source up to and including `"Code" =` (8 characters) and drops the rest, so the
    // brace added at the end closes the entry that holds Code.
    std::string text = source.substr(0, source.find("\"Code\" =") + 8) + "\n";
    for (size_t i = 0; i < size; ++i) {
        char hex[4];
        // Each byte is (i * 37 + 11) & 0xFF: i = 0 gives 0B, i = 1 gives 30; a new indented line
        // starts every 32 bytes.
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>((i * 37 + 11) & 0xFF));
        text += (i % 32 == 0 ? "        " : " ") + std::string(hex) + (i % 32 == 31 ? "\n" : "");
    }
    return text + "\n}\n";
}

// Every failure must name its cause, end with the expected status and leave no image.hex; a bad
// command line ends with 2, a bad input with 1.
TEST_F(ToolPrograms, GeneratorErrorsNameWhatIsWrongAndLeaveNoImage) {
    const std::string source = Read("Vantic_Application_V1.06.cgs");
    std::string damaged = Read("ConfigDef20732_ab.hdf");
    // Flips one bit at offset 100; only the last case writes this copy, so the earlier cases read
    // the intact definitions.
    damaged[100] ^= 0x20;
    struct Case {
        const char* name;
        std::string commandLine;
        std::function<void()> arrange;
        int status;
        const char* message;
    };
    // Cases run in order in one folder, and files they write stay there. kGenerate ends with
    // --cgs-files, which takes every argument after it as a source, so an appended -Z is opened as
    // a file (status 1). For -A 0xFF00C000 the room is 0xFF010000 - 0xFF00C000 = 16384 bytes, and
    // the 32867-byte sample exceeds it by 16483; 65500 code bytes plus 99 make 65599, which is 63
    // more than 65536.
    const std::vector<Case> cases = {
        {"address from the preset", Replace(kGenerate, "-O DLConfigBD_ADDRBase:0123456789ab ", ""),
         [] {}, 1,
         "DLConfigBD_ADDRBase \"20737A1*****\" (from 20737_EEPROM.btp) is not a device address of "
         "12 hex digits"},
        {"address too long", Replace(kGenerate, "0123456789ab", "0123456789abcd"), [] {}, 1,
         "\"0123456789abcd\" (from -O) is not a device address"},
        {"missing definitions", Replace(kGenerate, "ConfigDef20732_ab.hdf", "nosuch.hdf"), [] {}, 1,
         "cannot open nosuch.hdf"},
        {"source syntax", Replace(kGenerate, "Vantic_Application_V1.06.cgs", "bad.cgs"),
         [&] { Write("bad.cgs", "DEFINITION <ConfigDef20732_ab.hdf>\n\nENTRY Device Name\n"); }, 1,
         "bad.cgs, line 3: expected ENTRY \"<name>\""},
        {"source for other definitions",
         Replace(kGenerate, "Vantic_Application_V1.06.cgs", "other.cgs"),
         [&] {
             Write("other.cgs", Replace(source, "<ConfigDef20732_ab.hdf>", "<ConfigDef20739.hdf>"));
         },
         1,
         "other.cgs, line 1: written for ConfigDef20739.hdf, but -D gives ConfigDef20732_ab.hdf"},
        {"unknown option", std::string(kGenerate) + " -Z", [] {}, 1, "cannot open -Z"},
        {"bad option", Replace(kGenerate, "-A 0xFF000000", "-A high"), [] {}, 2,
         "-A needs an address"},
        // The sample's other entries take 99 bytes with the image's header, address and CRC.
        {"image larger than the EEPROM",
         Replace(kGenerate, "Vantic_Application_V1.06.cgs", "large.cgs"),
         [&] { Write("large.cgs", WithCode(source, 65500)); }, 1,
         "cgs: error: image.hex not written: the image from large.cgs is 65599 bytes, but the "
         "EEPROM (0xFF000000..0xFF00FFFF) holds 65536 from 0xFF000000 (63 too many)\n"},
        {"image placed too high", Replace(kGenerate, "-A 0xFF000000", "-A 0xFF00C000"), [] {}, 1,
         "cgs: error: image.hex not written: the image from Vantic_Application_V1.06.cgs is 32867 "
         "bytes, but the EEPROM (0xFF000000..0xFF00FFFF) holds 16384 from 0xFF00C000 (16483 too "
         "many)\n"},
        {"image placed outside the EEPROM", Replace(kGenerate, "-A 0xFF000000", "-A 0x00200000"),
         [] {}, 2, "-A 0x00200000 lies outside the EEPROM (0xFF000000..0xFF00FFFF)"},
        {"source that is a folder", Replace(kGenerate, "Vantic_Application_V1.06.cgs", "."), [] {},
         1, "cgs: error: . is a folder, not a file\n"},
        // Last: the definitions stay damaged.
        {"damaged definitions", kGenerate, [&] { Write("ConfigDef20732_ab.hdf", damaged); }, 1,
         "ConfigDef20732_ab.hdf: enciphered definition file is damaged"},
    };
    // No case may produce image.hex, and since no case succeeds, none can leave one behind for the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(Run(c.commandLine).exitStatus, c.status);
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        EXPECT_FALSE(fs::exists(folder_ + "/image.hex"));
    }
}

// The full path from generating the image to programming it; the address is read back from the
// module model.
TEST_F(ToolPrograms, DownloadToolProgramsTheModule) {
    ASSERT_EQ(Run(kGenerate).exitStatus, 0) << output_;
    ASSERT_EQ(Run(kDownload).exitStatus, 0) << output_;
    EXPECT_NE(output_.find("Downloaded "), std::string::npos);
    EXPECT_NE(output_.find("Download succeeded"), std::string::npos) << output_;
    EXPECT_EQ(module_.DeviceAddress(), "0123456789AB");
}

// A bridge that holds every chunk longer than the download first allows for an answer, on a
// line paced at its rate: the download measures the path and settles at what it allows.
TEST_F(ToolPrograms, DownloadToolAdaptsToAPathLaterThanItAssumed) {
    ASSERT_EQ(Run(kGenerate).exitStatus, 0) << output_;
    // The first line is released before a slower one is served under the same port number.
    line_.reset();
    line_ = std::make_unique<hci::ModuleLine>(
        module_, temp_.path() + "/com", 5,
        hci::ModuleLine::Options{.paceAtLineRate = true, .latencyMs = 150, .chunkBytes = 64});
    ASSERT_TRUE(line_->Ready()) << line_->Error();
    ASSERT_EQ(Run(kDownload).exitStatus, 0) << output_;
    EXPECT_EQ(module_.DeviceAddress(), "0123456789AB");
    // Reset, three blocks of minidriver, Launch, the timings, Erase, 137 blocks of image and one
    // CRC.
    constexpr int kCommands = 1 + 3 + 1 + 1 + 1 + 137 + 1;
    EXPECT_GE(module_.CommandsReceived(), kCommands);
    EXPECT_LT(module_.CommandsReceived(), kCommands * 105 / 100) << output_;
}

TEST_F(ToolPrograms, DownloadToolFailuresEndNonZeroWithAReason) {
    ASSERT_EQ(Run(kGenerate).exitStatus, 0) << output_;
    struct Case {
        const char* name;
        std::string commandLine;
        int status;
        const char* message;
    };
    // Exit status 1 means no answer from the module, 3 a port that cannot be opened, and 2 a bad
    // command line.
    const Case cases[] = {
        {"wrong baud rate", Replace(kDownload, "115200", "9600"), 1,
         "reset failed: no answer from the module to Reset ("},
        {"nothing on the port", Replace(kDownload, "COM5", "COM6"), 3, "cannot open COM6"},
        {"COM0 is a port", Replace(kDownload, "COM5", "COM0"), 3, "cannot open COM0"},
        {"beyond the last port", Replace(kDownload, "COM5", "COM256"), 2,
         "-PORT needs COM0 to COM255, not \"COM256\""},
        {"not a number", Replace(kDownload, "COM5", "COM+5"), 2,
         "-PORT needs COM0 to COM255, not \"COM+5\""},
        {"image missing", Replace(kDownload, "image.hex", "none.hex"), 2, "cannot open none.hex"},
        {"unknown option", std::string(kDownload) + " -FAST", 2, "unknown option \"-FAST\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(c.commandLine).exitStatus, c.status);
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
        // A module that never answers is given up within seconds, not waited for forever: 5 s of
        // silence and the last wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // At 9600 baud the model, listening at 115200, sees bytes it cannot read; the other cases send
    // it nothing.
    EXPECT_GT(line_->GarbledBytes(), 0u);
    // No case gets as far as programming, so the model keeps no address.
    EXPECT_EQ(module_.DeviceAddress(), "");
}

// An Intel HEX file of size bytes at address.
std::string HexAt(uint32_t address, size_t size) {
    // Every byte is 0x5A; a size of 0 adds no segment, giving a file with no data.
    tools::HexImage image;
    const std::vector<uint8_t> bytes(size, 0x5A);
    if (size > 0) image.Add(address, bytes.data(), bytes.size());
    return tools::FormatIntelHex(image);
}

// Everything ChipLoad.exe can refuse it refuses before it opens the port, at once, with exit
// status 2 and one line on standard error: the module is never reset, let alone erased.
TEST_F(ToolPrograms, DownloadToolRefusesBadInputBeforeTouchingTheModule) {
    ASSERT_EQ(Run(kGenerate).exitStatus, 0) << output_;
    const std::string preset = Read("20737_EEPROM.btp");
    // "12abc" tests a number followed by more text; the next preset tests 0, just below the
    // allowed range.
    Write("size.btp", Replace(preset, "DLMaxWriteSize = 240", "DLMaxWriteSize = 12abc"));
    Write("none.btp", Replace(preset, "DLMaxWriteSize = 240", "DLMaxWriteSize = 0"));
    Write("rate.btp",
          Replace(preset, "SerialControlBaudRate = 115200", "SerialControlBaudRate = fast"));
    // A FIFO and /dev/zero can only be refused by their file type; reading either as an image
    // would block or never end.
    ASSERT_EQ(::mkfifo((folder_ + "/fifo.hex").c_str(), 0600), 0);
    std::ofstream(folder_ + "/huge.hex").close();
    // 100 << 20 = 104857600 bytes, the size named in the expected message.
    fs::resize_file(folder_ + "/huge.hex", 100 << 20);  // sparse: takes no room
    // 32 bytes starting 16 before the EEPROM's end cover 0xFF00FFF0..0xFF01000F, half of them past
    // the end.
    Write("end.hex", HexAt(hci::kEepromBase + hci::kEepromSize - 16, 32));
    Write("large.hex", HexAt(hci::kEepromBase, hci::kEepromSize + 64));
    Write("ram.hex", HexAt(0x00210000, 64));
    Write("empty.hex", HexAt(0, 0));
    Write("far.hex", HexAt(0x00300000, 64));
    // 64 bytes of 0x5A at the RAM base lie inside RAM but are not a minidriver.
    Write("junk.hex", HexAt(hci::kRamBase, 64));
    // A distinct pattern over the whole EEPROM, so that any write, even an erase, would show when
    // it is compared at the end.
    std::vector<uint8_t> earlier(hci::kEepromSize);
    for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<uint8_t>(i * 7);
    module_.SetEeprom(earlier);

    const std::string kRates =
        "1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600, 115200, 230400, 460800, "
        "921600";
    const std::string kEeprom = " lies outside the EEPROM (0xFF000000..0xFF00FFFF)";
    struct Case {
        const char* name;
        std::string commandLine;
        std::string message;
    };
    const Case cases[] = {
        {"FIFO as the image", Replace(kDownload, "image.hex", "fifo.hex"),
         "-CONFIG fifo.hex is a FIFO, not a file"},
        {"endless device as the image", Replace(kDownload, "image.hex", "/dev/zero"),
         "-CONFIG /dev/zero is a character device, not a file"},
        {"image file of 100 MiB", Replace(kDownload, "image.hex", "huge.hex"),
         "-CONFIG huge.hex is 104857600 bytes, more than the 2097152 such a file can be"},
        {"folder as the preset", Replace(kDownload, "-BTP 20737_EEPROM.btp", "-BTP ."),
         "-BTP . is a folder, not a file"},
        {"rate no line has", Replace(kDownload, "115200", "1"),
         "-BAUDRATE needs one of the rates " + kRates + ", not \"1\""},
        {"rate with more after it", Replace(kDownload, "115200", "115200x"),
         "-BAUDRATE needs one of the rates " + kRates + ", not \"115200x\""},
        {"block size with more after it", Replace(kDownload, "20737_EEPROM.btp", "size.btp"),
         "size.btp: DLMaxWriteSize \"12abc\" is not a whole number from 1 to 247"},
        {"block size 0", Replace(kDownload, "20737_EEPROM.btp", "none.btp"),
         "none.btp: DLMaxWriteSize \"0\" is not a whole number from 1 to 247"},
        {"preset rate not a number",
         Replace(Replace(kDownload, "-BAUDRATE 115200 ", ""), "20737_EEPROM.btp", "rate.btp"),
         "rate.btp: SerialControlBaudRate \"fast\" is not one of the rates " + kRates},
        {"image past the EEPROM's end", Replace(kDownload, "image.hex", "end.hex"),
         "-CONFIG end.hex: data at 0xFF00FFF0..0xFF01000F" + kEeprom},
        {"image larger than the EEPROM", Replace(kDownload, "image.hex", "large.hex"),
         "-CONFIG large.hex: data at 0xFF000000..0xFF01003F" + kEeprom},
        {"image in RAM", Replace(kDownload, "image.hex", "ram.hex"),
         "-CONFIG ram.hex: data at 0x00210000..0x0021003F" + kEeprom},
        {"image without data", Replace(kDownload, "image.hex", "empty.hex"),
         "-CONFIG empty.hex: it holds no data"},
        {"minidriver outside RAM", Replace(kDownload, "uart_DISABLE_EEPROM_WP_PIN1.hex", "far.hex"),
         "-MINIDRIVER far.hex: data at 0x00300000..0x0030003F lies outside the RAM "
         "(0x00200000..0x00203FFF)"},
        {"not a minidriver", Replace(kDownload, "uart_DISABLE_EEPROM_WP_PIN1.hex", "junk.hex"),
         "-MINIDRIVER junk.hex: no valid minidriver at its launch address 0x00200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // Standard error alone.
        EXPECT_EQ(Run(c.commandLine + " >/dev/null").exitStatus, 2);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(output_, "ChipLoad: error: " + c.message + "\n");
        // None of these cases may reach the module: it is never reset, receives no command and
        // sees no stray bytes.
        EXPECT_EQ(module_.ResetCount(), 0);
        EXPECT_EQ(module_.CommandsReceived(), 0);
        EXPECT_EQ(line_->GarbledBytes(), 0u);
    }
    EXPECT_TRUE(module_.Eeprom() == earlier);
}

// The module's line on COM9 goes away in the middle of the image's writes, as a USB adapter
// pulled out: the download ends at once, saying so, instead of spinning through its time-outs.
TEST_F(ToolPrograms, DownloadEndsWhenThePortGoesAwayMidway) {
    ASSERT_EQ(Run(kGenerate).exitStatus, 0) << output_;
    // A second pseudo-terminal linked as com/COM9 and served by a thread in this test, with its
    // own module model, so the test decides when the line ends.
    testing::PtyPair far;
    ASSERT_TRUE(far.ok());
    ASSERT_TRUE(temp_.Link("com/COM9", far.slavePath()));
    hci::HciModule module;
    std::thread unplug([&] {
        // Serves the module until its first EEPROM write, then closes the line.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint8_t buffer[4096];
        // Serves until the first EEPROM write or a 60 s limit; the 100 ms poll makes both
        // conditions be checked again even while the line is quiet.
        while (module.BytesWritten() == 0 && std::chrono::steady_clock::now() < end) {
            pollfd entry{far.master(), POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t n = ::read(far.master(), buffer, sizeof buffer);
            if (n > 0) far.Send(module.Receive(buffer, static_cast<size_t>(n)));
        }
        // Closing the master end takes the line away from the program that holds the slave end
        // open, much as a pulled adapter would.
        far.CloseMaster();
    });
    const ShellRun run = Run(Replace(kDownload, "COM5", "COM9"));
    // Joined only after the program has ended, since the program can only end once the thread has
    // closed the line.
    unplug.join();
    EXPECT_GT(module.BytesWritten(), 0u);
    // The download must end with status 1 and report both the lost port and the failed download.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(output_.find("ChipLoad: error: the port went away (COM9)\n"), std::string::npos)
        << output_;
    EXPECT_NE(output_.find("ChipLoad: Download FAILED on COM9\n"), std::string::npos) << output_;
}

}  // namespace
}  // namespace tamsel
