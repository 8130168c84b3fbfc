// ModuleDownloader with stand-in tools (small shell scripts as payloads) that show what they
// were given, so the command lines, the files and every failure path can be checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "bledownload/module_downloader.h"
#include "platform/clock.h"
#include "platform/station_group.h"
#include "tests/bledownload/recording_window.h"
#include "tests/temp_folder.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Fake generator script. It prints its name and then each argument in brackets, so the log shows
// exactly how the arguments were split. It then prints the text of its last argument after
// "source:" and takes the value after -I as the image path. The environment variables are checked
// in order. FAKE_CGS_REMOVES_CHIPLOAD deletes ChipLoad.exe from the folder it runs in.
// FAKE_CGS_FAIL prints an error and exits 1 with no image. FAKE_CGS_IMAGE writes that text as the
// image. With none of them set, a fixed small image is written.
constexpr const char* kFakeCgs = R"sh(#!/bin/sh
printf 'cgs'; for a in "$@"; do printf '[%s]' "$a"; done; echo
for a in "$@"; do last=$a; done
printf 'source:%s\n' "$(cat "$last")"
out=
while [ $# -gt 0 ]; do [ "$1" = -I ] && out=$2; shift; done
[ -n "$FAKE_CGS_REMOVES_CHIPLOAD" ] && rm -f ChipLoad.exe
[ -n "$FAKE_CGS_FAIL" ] && { echo 'cgs: error: bad source'; exit 1; }
[ -n "$FAKE_CGS_IMAGE" ] && { printf '%s' "$FAKE_CGS_IMAGE" > "$out"; exit 0; }
printf ':02000004FF00FB\n:0100000001FE\n:00000001FF\n' > "$out"
)sh";

// Fake download tool: it echoes its bracketed arguments and exits with FAKE_CHIPLOAD_EXIT, or 0
// when that is unset.
constexpr const char* kFakeChipLoad = R"sh(#!/bin/sh
printf 'chipload'; for a in "$@"; do printf '[%s]' "$a"; done; echo
exit ${FAKE_CHIPLOAD_EXIT:-0}
)sh";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file; the temporary stream is flushed and closed at the end of this
// statement, and a write error goes unreported.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh temporary folder, a data folder whose name holds a space, cleared
// fake-tool variables, a recording window and a payload map keyed by resource id.
class Downloader : public ::testing::Test {
  protected:
    void SetUp() override {
        // SetUp stops here if the temporary folder could not be made, so no test writes below an
        // empty path.
        ASSERT_FALSE(temp_.path().empty());
        // The space in "app data" makes every path handed to the tools need quoting.
        common_ = temp_.path() + "/app data";
        ::setenv("TAMSEL_COMMON_APPDATA", common_.c_str(), 1);
        ::unsetenv("FAKE_CGS_FAIL");
        ::unsetenv("FAKE_CHIPLOAD_EXIT");
        ::unsetenv("FAKE_CGS_REMOVES_CHIPLOAD");
        ::unsetenv("FAKE_CGS_IMAGE");
        // Set for every test and put back to 1 in TearDown, so the setting never reaches code run
        // after the fixture.
        SetPauseDivisor(1000);
        // Log lines and message boxes go to this window, where the tests read them; tests that
        // install a window per case replace this pointer.
        SetMainWindow(&window_);
        // Ids 141 and 142 hold the fake scripts, so the tools really run. The other ids hold short
        // distinct text, so a log line such as "source:built-in firmware" shows which payload was
        // used.
        payloads_ = {{147, "preset"},           {141, kFakeCgs},         {142, kFakeChipLoad},
                     {148, "definitions ab"},   {154, "definitions aa"}, {151, "minidriver"},
                     {211, "built-in firmware"}};
    }
    void TearDown() override {
        // Clears the registered window before the fixture's window is destroyed.
        SetMainWindow(nullptr);
        SetPauseDivisor(1);
        ::unsetenv("TAMSEL_COMMON_APPDATA");
    }

    // A downloader whose payloads are the fake set above.
    std::unique_ptr<ModuleDownloader> Make(const std::string& source = "",
                                           const std::string& mac = "0123456789AB",
                                           int32_t port = 12) {
        // Port 12 becomes the name COM12 in the folder names and in the download tool's -PORT
        // argument.
        auto d = std::make_unique<ModuleDownloader>(source, mac, port);
        // Lookup is by id alone; an id missing from payloads_ yields an empty span, which is how
        // tests make a payload absent. The span points into the map's string, so entries are
        // erased only before Make.
        d->SetPayloadSource([this](int32_t id, std::string_view) -> std::span<const uint8_t> {
            const auto it = payloads_.find(id);
            if (it == payloads_.end()) return {};
            return {reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()};
        });
        return d;
    }

    // The port folder COM12. Each unit works in a sibling folder named COM12.<user>.<suffix>,
    // which is what the downloader's own WorkFolder returns.
    std::string WorkFolder() const { return common_ + "/Tamsel/COM12"; }

    testing::TempDir temp_;
    testing::RecordingWindow window_;
    std::string common_;
    std::map<int32_t, std::string> payloads_;
};

TEST_F(Downloader, PayloadTableRowsAndTheirEmbeddedBytes) {
    // Built directly rather than through Make, so the table and the embedded bytes come from the
    // downloader itself and not from the fake payloads.
    const ModuleDownloader d("", "0123456789AB", 1);
    const std::vector<PayloadEntry> expected = {{147, "btp", "20737_EEPROM.btp"},
                                                {141, "exe", "cgs.exe"},
                                                {142, "exe", "ChipLoad.exe"},
                                                {148, "hdf", "ConfigDef20732_ab.hdf"},
                                                {154, "hdf", "ConfigDef20732_aa.hdf"},
                                                {151, "hex", "uart_DISABLE_EEPROM_WP_PIN1.hex"},
                                                {211, "firmware", "Vantic_Application_V1.06.cgs"}};
    // Asserted first so that the loop below never indexes past the table.
    ASSERT_EQ(d.PayloadTable().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].fileName);
        EXPECT_EQ(d.PayloadTable()[i].resourceId, expected[i].resourceId);
        EXPECT_EQ(d.PayloadTable()[i].resourceType, expected[i].resourceType);
        EXPECT_EQ(d.PayloadTable()[i].fileName, expected[i].fileName);
        // Every row of the table has built-in bytes under its own id and type.
        EXPECT_FALSE(EmbeddedPayload(expected[i].resourceId, expected[i].resourceType).empty());
    }
    // Id 141 exists only with type "exe", so asking for it as "hdf" yields nothing.
    EXPECT_TRUE(EmbeddedPayload(141, "hdf").empty());  // found by id and type together
    const auto preset = EmbeddedPayload(147, "btp");
    // The built-in preset must be byte-for-byte the file that PRESET_SOURCE names.
    EXPECT_EQ(std::string(preset.begin(), preset.end()), ReadText(PRESET_SOURCE));
    // The default options start with a space because they are appended directly after the other
    // arguments.
    EXPECT_EQ(d.DownloadOptions(), " -ERASE -CHECKCRC -VERIFY");
}

TEST_F(Downloader, ToolsGetTheirCommandLinesAndEverythingIsCleanedUp) {
    // A lower-case address is passed on unchanged, as the -O argument below shows.
    auto d = Make("", "0123456789ab", 12);
    EXPECT_TRUE(d->Run());
    // With no source given, the built-in firmware is copied into the unit's folder, and that copy
    // is the generator's last argument.
    const std::string copy = d->WorkFolder() + "/Vantic_Application_V1.06.cgs";
    const std::string log = window_.Log();
    // Each bracket is one argument, so this proves the order and the split, and that the generator
    // read the built-in text. The -I output is a bare name, which only resolves because the tools
    // run inside the unit's folder.
    EXPECT_NE(log.find("cgs[-D][ConfigDef20732_ab.hdf][-A][0xFF000000][-B][20737_EEPROM.btp]"
                       "[-O][DLConfigBD_ADDRBase:0123456789ab][-I][Vantic_Application_V1.06.hex]"
                       "[--cgs-files][" +
                       copy + "]\nsource:built-in firmware\n"),
              std::string::npos)
        << log;
    // Port 12 becomes COM12, and the option text " -ERASE -CHECKCRC -VERIFY" arrives as three
    // separate arguments at the end.
    EXPECT_NE(log.find("chipload[-BLUETOOLMODE][-PORT][COM12][-BAUDRATE][115200][-MINIDRIVER]"
                       "[uart_DISABLE_EEPROM_WP_PIN1.hex][-BTP][20737_EEPROM.btp]"
                       "[-CONFIG][Vantic_Application_V1.06.hex][-ERASE][-CHECKCRC][-VERIFY]\n"),
              std::string::npos)
        << log;
    // A run that succeeds shows no message box.
    EXPECT_TRUE(window_.BoxTexts().empty());
    // The image is removed once the download is done, while the unit's folder still exists.
    EXPECT_FALSE(fs::exists(d->WorkFolder() + "/Vantic_Application_V1.06.hex"));
    // ConfigSource reports the copy that was used, not the empty path that was given.
    EXPECT_EQ(d->ConfigSource(), copy);
    const std::string unitFolder = d->WorkFolder();
    // Destroying the downloader removes the unit's folder.
    d.reset();
    EXPECT_FALSE(fs::exists(unitFolder));  // the unit's own folder goes with the unit
    // COM12 itself stays behind, empty.
    EXPECT_TRUE(fs::is_directory(WorkFolder()));
    EXPECT_TRUE(fs::is_empty(WorkFolder()));
    // A single entry under Tamsel shows that no unit folder beside COM12 was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(common_ + "/Tamsel"), fs::directory_iterator()),
              1);  // COM12 alone
}

TEST_F(Downloader, CommandLineTemplates) {
    struct Case {
        const char* trailing;
        const char* expected;
    };
    // Worked examples. A path with no special characters leaves the path bare and quotes the tool
    // name. A path with a space is quoted and the tool name is not. In "/tmp/a$b" the $ is
    // backslash-escaped and the path stays unquoted. When a path both needs quotes and holds $ or
    // ", it is quoted with both characters escaped.
    const Case cases[] = {
        {"", "cgs.exe -a -b"},
        {"/var/lib/Tamsel/x.cgs", "\"cgs.exe\" -a -b /var/lib/Tamsel/x.cgs"},
        {"/tmp/app data/Tamsel/x.cgs", "cgs.exe -a -b \"/tmp/app data/Tamsel/x.cgs\""},
        {"/tmp/a$b/x.cgs", "\"cgs.exe\" -a -b /tmp/a\\$b/x.cgs"},
        {"/tmp/a $(b)/x\".cgs", "cgs.exe -a -b \"/tmp/a \\$(b)/x\\\".cgs\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trailing);
        // A static function, so no downloader has to exist.
        EXPECT_EQ(ModuleDownloader::ConsoleCommandLine("cgs.exe", "-a -b", c.trailing), c.expected);
    }
}

TEST_F(Downloader, OptionTextPortAndAddressGoIntoTheArguments) {
    // A 16-character address is used as given, with no trimming to 12 characters.
    auto d = Make("", "0123456789abcdef", 12);
    ASSERT_TRUE(d->CreateWorkFolder());
    // It returns 1 here. FileErrorIsShownAndEndsTheWriting shows that it also returns 1 when a
    // write fails, so this value alone does not prove that every file was written.
    ASSERT_EQ(d->ExtractPayloads(), 1);
    // With empty options, the arguments end with the -CONFIG pair. Its tail " -CONFIG " (9
    // characters) + quote (1) + the 28-character hex name + quote (1) + space (1) comes to the 40
    // characters checked below.
    d->SetDownloadOptions("");
    const std::string args = d->DownloadArguments();
    EXPECT_NE(args.find(" -PORT COM12 "), std::string::npos);
    EXPECT_EQ(args.substr(args.size() - 40), " -CONFIG \"Vantic_Application_V1.06.hex\" ");
    EXPECT_NE(d->GeneratorArguments().find("DLConfigBD_ADDRBase:0123456789abcdef -I"),
              std::string::npos);
    // The text must match exactly, including the two spaces that follow the definitions file name.
    EXPECT_NE(d->GeneratorArguments().find("ConfigDef20732_ab.hdf  -A"), std::string::npos);
}

TEST_F(Downloader, OperatorsSourceIsUsedWhateverItsNameAndNoneMeansTheBuiltInOne) {
    // Neither the space nor the extension keeps the operator's file from being used.
    const std::string own = temp_.path() + "/my firmware.source";
    WriteText(own, "operator firmware");
    struct Case {
        std::string path;
        std::string expected;
        bool ownUsed;
    };
    // An empty path means the built-in firmware (id 211) and leaves OperatorSourceUsed false.
    for (const Case& c : {Case{own, "source:operator firmware\n", true},
                          Case{"", "source:built-in firmware\n", false}}) {
        SCOPED_TRACE(c.path);
        auto d = Make(c.path);
        EXPECT_TRUE(d->Run());
        EXPECT_EQ(d->OperatorSourceUsed(), c.ownUsed);
        // window_ is shared by both cases, so this only checks that each case's own source line
        // appears somewhere in the log.
        EXPECT_NE(window_.Log().find(c.expected), std::string::npos) << window_.Log();
        EXPECT_TRUE(window_.BoxTexts().empty());
    }
}

// A firmware path that names no file, a folder, a FIFO or a device is never replaced by the
// built-in firmware: nothing is generated or downloaded, without a hang or memory without
// bound, and the log says why.
TEST_F(Downloader, FirmwarePathThatCannotBeReadIsNeverReplacedByTheBuiltInOne) {
    const std::string folder = temp_.path() + "/a folder.cgs";
    const std::string fifo = temp_.path() + "/fifo.cgs";
    // A folder and a FIFO, both given a firmware-like name; reading the FIFO would block if it
    // were ever opened for reading.
    fs::create_directory(folder);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each path with the reason CheckConfigSource must give for it; /dev/zero would yield data
    // without end if it were read.
    const std::pair<std::string, std::string> cases[] = {
        {temp_.path() + "/no such.cgs", "no such file"},
        {folder, "it is a folder, not a file"},
        {fifo, "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        // A fresh window per case, so the log comparison below is exact.
        testing::RecordingWindow window;
        SetMainWindow(&window);
        auto d = Make(path);
        // The bare reason; Run wraps it into the full log sentence checked below.
        EXPECT_EQ(d->CheckConfigSource(), reason);
        // Run ends before any tool runs, and the log holds exactly one line ending in CRLF.
        EXPECT_FALSE(d->Run());
        const std::string log = window.Log();
        EXPECT_EQ(log, "The firmware file " + path + " cannot be used: " + reason +
                           "; nothing is downloaded.\r\n");
        // -1 is the status reported when the download tool never ran.
        EXPECT_EQ(d->DownloadExitStatus(), -1);
        d.reset();
        // fs::is_empty throws if COM12 is absent, so this also requires the port folder to exist,
        // and be empty, after a refused run.
        EXPECT_TRUE(fs::is_empty(WorkFolder()));
    }
}

// An image the generator made that does not fit the EEPROM never reaches the download tool,
// which would erase the module before refusing it.
TEST_F(Downloader, ImageBeyondTheEepromIsNeverHandedToTheDownloadTool) {
    ::setenv("FAKE_CGS_IMAGE", ":02000004FF01FA\n:0400000001020304F2\n:00000001FF\n", 1);
    auto d = Make();
    EXPECT_FALSE(d->Run());
    const std::string log = window_.Log();
    // The message gives the image's end and how far it overshoots: 0xFF010003 − 0xFF00FFFF = 4
    // bytes.
    EXPECT_NE(log.find(" cannot be downloaded: its image does not fit the module's EEPROM: it ends "
                       "at 0xFF010003, 4 bytes beyond 0xFF00FFFF.\r\n"),
              std::string::npos)
        << log;
    // The download tool was never started.
    EXPECT_EQ(log.find("chipload["), std::string::npos) << log;
    EXPECT_EQ(d->DownloadExitStatus(), -1);
    // No image is kept as downloaded when the check refuses it.
    EXPECT_TRUE(d->DownloadedImage().empty());
}

// The check at the unit's start runs the generator on the source and judges the image it makes
// against the module's EEPROM (0xFF000000 to 0xFF00FFFF), and leaves the working folder empty.
TEST_F(Downloader, CheckOfTheSourceRunsTheGeneratorAndJudgesTheImagesPlace) {
    const std::string own = temp_.path() + "/own.cgs";
    WriteText(own, "operator firmware");
    struct Case {
        const char* image;  // what the generator writes; nullptr: it refuses the source
        std::string problem;
    };
    // The first two images are accepted, so their problem is empty. The others give, in order:
    // wholly outside the EEPROM, running past its end, not Intel HEX, no data records, and a
    // generator that refuses the source, whose error line is quoted.
    const Case cases[] = {
        {":02000004FF00FB\n:0400000001020304F2\n:00000001FF\n", ""},
        {":02000004FF00FB\n:04FFFC0001020304F3\n:00000001FF\n", ""},
        {":020000040000FA\n:0400000001020304F2\n:00000001FF\n",
         "its image lies outside the module's EEPROM (0x00000000 to 0x00000003, the EEPROM is "
         "0xFF000000 to 0xFF00FFFF)"},
        {":02000004FF01FA\n:0400000001020304F2\n:00000001FF\n",
         "its image does not fit the module's EEPROM: it ends at 0xFF010003, 4 bytes beyond "
         "0xFF00FFFF"},
        {"image\n", "its image is not Intel HEX (line 1)"},
        {":00000001FF\n", "its image holds no data"},
        {nullptr, "the image generator refused it (cgs: error: bad source)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        // Each case sets one variable and unsets both at the end, so the cases do not affect each
        // other.
        if (c.image)
            ::setenv("FAKE_CGS_IMAGE", c.image, 1);
        else
            ::setenv("FAKE_CGS_FAIL", "1", 1);
        // Checked with an empty address, as at a unit's start.
        auto d = Make(own, "");
        // CheckConfigSource returns only the problem text, without the sentence that Run builds
        // around it.
        EXPECT_EQ(d->CheckConfigSource(), c.problem);
        // The generator was given a stand-in address, as the unit's is not known yet.
        EXPECT_NE(window_.Log().find("[DLConfigBD_ADDRBase:000000000000]"), std::string::npos)
            << window_.Log();
        // The check's own files are gone while d is still alive, not only after it is destroyed.
        EXPECT_TRUE(fs::is_empty(WorkFolder()));
        ::unsetenv("FAKE_CGS_IMAGE");
        ::unsetenv("FAKE_CGS_FAIL");
    }
    // No source means the built-in firmware, which passes the check; the temporary downloader is
    // destroyed at the end of this statement.
    EXPECT_EQ(Make("")->CheckConfigSource(), "");
}

// The tools are run from the working folder; a relative data folder must still name it there.
TEST_F(Downloader, RelativeDataFolderIsTakenFromWhereTheStationRuns) {
    // The working directory is saved and restored before any expectation runs, so later tests in
    // the process start where they expect.
    const fs::path before = fs::current_path();
    fs::current_path(temp_.path());
    ::setenv("TAMSEL_COMMON_APPDATA", "relative data", 1);
    auto d = Make();
    // Run and the folder name are captured while the directory is still temp_.
    const bool programmed = d->Run();
    const std::string folder = d->WorkFolder();
    d.reset();
    fs::current_path(before);
    EXPECT_TRUE(programmed) << window_.Log();
    // rfind(x, 0) == 0 tests for a prefix. The relative data folder was resolved against the
    // directory at run time, giving an absolute path under temp_.
    EXPECT_EQ(folder.rfind(temp_.path() + "/relative data/Tamsel/COM12.", 0), 0u) << folder;
    EXPECT_NE(window_.Log().find("chipload[-BLUETOOLMODE]"), std::string::npos) << window_.Log();
}

// A working folder, or the folder of the ports' folders, that is a link would have the payloads
// and the image written wherever it points: it is refused with the fix, and nothing is written.
TEST_F(Downloader, WorkingFolderThatIsALinkIsRefusedWithItsFix) {
    // The link target must stay empty, which proves that nothing went through either link.
    const std::string elsewhere = temp_.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    // The port folder COM12 and the Tamsel folder above it are each tried as a link.
    for (const std::string& link : {WorkFolder(), common_ + "/Tamsel"}) {
        SCOPED_TRACE(link);
        testing::RecordingWindow window;
        SetMainWindow(&window);
        // remove_all deletes a link itself, not its target, so the previous case's link goes and
        // elsewhere stays.
        fs::remove_all(common_);
        fs::create_directories(fs::path(link).parent_path());
        fs::create_directory_symlink(elsewhere, link);
        auto d = Make();
        EXPECT_FALSE(d->Run());
        // After the folder failure, Run still reports the two later steps, each in its own box and
        // in this order.
        EXPECT_EQ(window.BoxTexts(), (std::vector<std::string>{"Failed to Create Folder!",
                                                               "Can  not find the CGS.exe!",
                                                               "Can not generate the Hex file!"}));
        // The log names the link and gives the command that removes it.
        EXPECT_NE(window.Log().find("Cannot use the working folder: " + link +
                                    " is a symbolic link, so its files could be written "
                                    "elsewhere; remove it (rm " +
                                    link + ")"),
                  std::string::npos)
            << window.Log();
        d.reset();
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST_F(Downloader, HostileAddressAndOptionTextReachTheToolsLiterally) {
    // Shell quoting, command substitution, backticks and a separator in one address.
    const std::string mac = "$(touch pwned)`touch pwned`;touch pwned\"";
    auto d = Make("", mac);
    d->SetDownloadOptions(" -ERASE;touch pwned $(touch pwned) \"x\"");
    // The result does not matter here; only what the tools received does.
    d->Run();
    const std::string log = window_.Log();
    // The whole address arrives as one literal argument.
    EXPECT_NE(log.find("[DLConfigBD_ADDRBase:" + mac + "]"), std::string::npos) << log;
    // The options are split on spaces only: quotes stay literal and $( is not expanded.
    EXPECT_NE(log.find("[-ERASE;touch][pwned][$(touch][pwned)][\"x\"]"), std::string::npos) << log;
    // No shell ran the text, so no file named pwned appears in the port folder or in the current
    // directory.
    EXPECT_FALSE(fs::exists(WorkFolder() + "/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Downloader, FailuresShowTheirMessagesAndStopWhereTheyShould) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> boxes;
        bool downloadToolRan;
    };
    // Each case gives its setup, the exact boxes in order, and whether the download tool started.
    // A missing generator leads to three boxes, and a generator that fails leads to the HEX box
    // alone. A missing download tool leads to the creation box and then the HEX box. When the
    // generator deletes the tool after extraction, the tool is caught before the download. A
    // failing tool shows no box but still makes Run false.
    const std::vector<Case> cases = {
        {"generator payload missing",
         [this] { payloads_.erase(141); },
         {"Failed to Create cgs.exe or chipload.exe", "Can  not find the CGS.exe!",
          "Can not generate the Hex file!"},
         false},
        {"generator makes no image",
         [] { ::setenv("FAKE_CGS_FAIL", "1", 1); },
         {"Can not find the HEX file!"},
         false},
        {"download tool payload missing",
         [this] { payloads_.erase(142); },
         {"Failed to Create cgs.exe or chipload.exe", "Can not find the HEX file!"},
         false},
        {"download tool gone",
         [] { ::setenv("FAKE_CGS_REMOVES_CHIPLOAD", "1", 1); },
         {"Please input the currentChipLoadPath.exe!"},
         false},
        {"download tool fails", [] { ::setenv("FAKE_CHIPLOAD_EXIT", "1", 1); }, {}, true},
        {"no working folder",
         [this] {
             // A regular file as a parent makes it impossible to create the data folder below it.
             WriteText(temp_.path() + "/file", "");
             ::setenv("TAMSEL_COMMON_APPDATA", (temp_.path() + "/file/below").c_str(), 1);
         },
         {"Failed to Create Folder!", "Can  not find the CGS.exe!",
          "Can not generate the Hex file!"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again so that payload entries erased and variables set by the previous case
        // are restored.
        SetUp();
        testing::RecordingWindow window;
        SetMainWindow(&window);
        c.arrange();
        auto d = Make();
        EXPECT_FALSE(d->Run());
        EXPECT_EQ(window.BoxTexts(), c.boxes);
        // Every box uses the same caption and the warning icon.
        for (const testing::MessageBoxCall& box : window.Boxes()) {
            EXPECT_EQ(box.caption, "Tamsel");
            EXPECT_EQ(box.icon, MessageIcon::Warning);
        }
        EXPECT_EQ(window.Log().find("chipload[") != std::string::npos, c.downloadToolRan)
            << window.Log();
        d.reset();
        if (fs::exists(WorkFolder())) {  // only what the generator may have left
            for (const auto& entry : fs::directory_iterator(WorkFolder()))
                EXPECT_TRUE(entry.path().filename() == "Vantic_Application_V1.06.hex" ||
                            entry.path().filename() == "--cgs-files")
                    << entry.path();
        }
        // SetUp does not clear files, so COM12 is removed here to give the next case a fresh port
        // folder.
        fs::remove_all(WorkFolder());
    }
}

TEST_F(Downloader, AnEarlierUnitsImageIsNeverDownloaded) {
    // The leftover is placed in the port folder COM12, with the generator set to fail, so only a
    // stale file could be downloaded.
    fs::create_directories(WorkFolder());
    WriteText(WorkFolder() + "/Vantic_Application_V1.06.hex", "earlier unit's image");
    ::setenv("FAKE_CGS_FAIL", "1", 1);
    auto d = Make();
    EXPECT_FALSE(d->Run());
    // Only the missing-image box shows, and the download tool never starts.
    EXPECT_EQ(window_.BoxTexts(), std::vector<std::string>{"Can not find the HEX file!"});
    EXPECT_EQ(window_.Log().find("chipload["), std::string::npos);
}

TEST_F(Downloader, PayloadsReplaceFilesAndLinksWithoutFollowingThem) {
    auto d = Make();
    ASSERT_TRUE(d->CreateWorkFolder());
    const std::string folder = d->WorkFolder();
    const std::string victim = temp_.path() + "/victim";
    WriteText(victim, "keep me");
    // A symbolic link and a hard link, both to victim, sit at payload names; writing through
    // either one would change victim.
    fs::create_symlink(victim, folder + "/20737_EEPROM.btp");
    fs::create_hard_link(victim, folder + "/ConfigDef20732_aa.hdf");
    // A stale tool at the generator's name must be replaced, not kept.
    WriteText(folder + "/cgs.exe", "#!/bin/sh\necho stale tool\n");
    EXPECT_EQ(d->ExtractPayloads(), 1);
    // victim is unchanged, so both names were replaced by new files rather than written through.
    EXPECT_EQ(ReadText(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(folder + "/20737_EEPROM.btp"));
    EXPECT_EQ(ReadText(folder + "/20737_EEPROM.btp"), "preset");
    EXPECT_EQ(ReadText(folder + "/cgs.exe"), kFakeCgs);
    // The replaced tool can be run by its owner.
    EXPECT_NE(fs::status(folder + "/cgs.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);
}

TEST_F(Downloader, FileErrorIsShownAndEndsTheWriting) {
    auto d = Make();
    ASSERT_TRUE(d->CreateWorkFolder());
    const std::string folder = d->WorkFolder();
    // A nested folder at a file's name, which a removal of empty folders cannot clear.
    fs::create_directories(folder + "/ChipLoad.exe/inside");  // a folder where a file goes
    // The result is still 1 even though a write failed.
    EXPECT_EQ(d->ExtractPayloads(), 1);
    const std::vector<std::string> boxes = window_.BoxTexts();
    ASSERT_EQ(boxes.size(), 1u);
    // The box names the failing path, followed by ": " and the error text.
    EXPECT_NE(boxes[0].find(folder + "/ChipLoad.exe: "), std::string::npos) << boxes[0];
    // Writing follows the table order and stops at the first failure: cgs.exe, which comes before
    // ChipLoad.exe, exists, and the definitions file after it does not.
    EXPECT_TRUE(fs::exists(folder + "/cgs.exe"));
    EXPECT_FALSE(fs::exists(folder + "/ConfigDef20732_ab.hdf"));
}

// The unit's working folder is its operator's alone; what the operator's earlier units on the
// port left behind goes, and nothing of other ports or of other accounts' names.
TEST_F(Downloader, EachUnitHasAFolderOfItsOwnAndLeftoversOfThisOperatorGo) {
    // The effective user's name, which the unit folder names embed.
    const std::string me = UserName(::geteuid());
    const std::string ports = common_ + "/Tamsel/";
    // Leftovers of this user on this port hold files in subfolders, so their removal has to be
    // recursive.
    const std::vector<std::string> stale = {"COM12." + me + ".aaaaaa", "COM12." + me + ".bbbbbb"};
    // Another port, a user part that only begins with this user's name, and COM12 itself must all
    // survive.
    const std::vector<std::string> kept = {"COM13." + me + ".aaaaaa", "COM12.x" + me + ".aaaaaa",
                                           "COM12"};
    for (const std::string& name : stale) {
        fs::create_directories(ports + name + "/inner");
        WriteText(ports + name + "/inner/ChipLoad.exe", "left by a killed unit");
    }
    for (const std::string& name : kept) fs::create_directories(ports + name);
    auto d = Make();
    ASSERT_TRUE(d->CreateWorkFolder());
    const std::string folder = d->WorkFolder();
    EXPECT_EQ(folder.rfind(ports + "COM12." + me + ".", 0), 0u) << folder;
    // The unit's folder is open to its owner alone (0700).
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(ports + name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(ports + name)) << name;
    ASSERT_EQ(d->ExtractPayloads(), 1);
    // Tools are written 0755 and data files 0644.
    EXPECT_EQ(fs::status(folder + "/ChipLoad.exe").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(folder + "/ConfigDef20732_ab.hdf").permissions() & fs::perms::all,
              fs::perms(0644));
    // DeletePayloads removes the unit's whole folder.
    d->DeletePayloads();
    EXPECT_FALSE(fs::exists(folder));
}

// Checked right before it runs: a tool that is not what the unit wrote, where the unit wrote
// it, is not run, and the log says why.
TEST_F(Downloader, ToolThatIsNoLongerTheUnitsOwnIsNotRun) {
    struct Case {
        const char* name;
        // meddle alters the folder after extraction; says builds the exact reason expected in the
        // log.
        std::function<void(const std::string& folder, const std::string& ports)> meddle;
        std::function<std::string(const std::string& folder, const std::string& ports)> says;
    };
    const Case cases[] = {
        {"writable by the group",
         [](const std::string& folder, const std::string&) {
             // Group write permission alone is enough for refusal.
             fs::permissions(folder + "/ChipLoad.exe", fs::perms(0775));
         },
         [](const std::string& folder, const std::string&) {
             return folder + "/ChipLoad.exe: users other than its owner may write it.\r\n";
         }},
        {"a symbolic link",
         [](const std::string& folder, const std::string&) {
             fs::rename(folder + "/ChipLoad.exe", folder + "/real.exe");
             // A relative link to a regular file with the same content is still refused.
             fs::create_symlink("real.exe", folder + "/ChipLoad.exe");
         },
         [](const std::string& folder, const std::string&) {
             return folder + "/ChipLoad.exe: it is a symbolic link.\r\n";
         }},
        {"a folder",
         [](const std::string& folder, const std::string&) {
             fs::remove(folder + "/ChipLoad.exe");
             fs::create_directory(folder + "/ChipLoad.exe");
         },
         [](const std::string& folder, const std::string&) {
             return folder + "/ChipLoad.exe: it is not a regular file.\r\n";
         }},
        {"gone",
         [](const std::string& folder, const std::string&) {
             fs::remove(folder + "/ChipLoad.exe");
         },
         [](const std::string& folder, const std::string&) {
             return folder + "/ChipLoad.exe: it is not there.\r\n";
         }},
        {"in a folder put in place of the unit's",
         [](const std::string& folder, const std::string&) {
             // A new folder at the same path holds an identical copy, yet it is not the folder
             // made for this unit, and that alone is refused.
             fs::rename(folder, folder + ".moved");
             fs::create_directory(folder);
             fs::copy_file(folder + ".moved/ChipLoad.exe", folder + "/ChipLoad.exe");
         },
         [](const std::string& folder, const std::string&) {
             return folder + "/ChipLoad.exe: the working folder " + folder +
                    " is no longer the one made for this unit.\r\n";
         }},
        {"below a folder the group may change entries of",
         [](const std::string&, const std::string& ports) {
             // Group write permission without the sticky bit lets others rename entries in the
             // ports folder.
             fs::permissions(ports, fs::perms(0775));
         },
         [](const std::string& folder, const std::string& ports) {
             return folder + "/ChipLoad.exe: " + ports +
                    " lets other users put another folder in place of this unit's; make it "
                    "theirs no longer (sudo chmod +t " +
                    ports + ").\r\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingWindow window;
        SetMainWindow(&window);
        auto d = Make();
        ASSERT_TRUE(d->CreateWorkFolder());
        ASSERT_EQ(d->ExtractPayloads(), 1);
        const std::string folder = d->WorkFolder();
        const std::string ports = common_ + "/Tamsel";
        c.meddle(folder, ports);
        // DownloadImage returns 0 and the status stays -1: nothing was started.
        EXPECT_EQ(d->DownloadImage(), 0);
        EXPECT_EQ(d->LastExitStatus(), -1);
        // The log is exactly one line: this prefix and the case's reason.
        EXPECT_EQ(window.Log(), "The station does not run " + c.says(folder, ports))
            << window.Log();
        // Put back before cleanup so that the next case and the temporary folder's removal are not
        // affected by the previous case's permissions.
        fs::permissions(ports, fs::perms(0755));
        d.reset();
        fs::remove_all(folder + ".moved");
        fs::remove_all(folder);
    }
}

TEST_F(Downloader, MissingToolStillEndsTheRunWithTheShellsText) {
    auto d = Make();
    ASSERT_TRUE(d->CreateWorkFolder());
    // RunConsoleTool returns 1 because the shell ran; 127 is the shell's status for a command it
    // cannot find.
    EXPECT_EQ(d->RunConsoleTool("nosuch.exe", "-x", ""), 1);
    EXPECT_EQ(d->LastExitStatus(), 127);
    EXPECT_NE(window_.Log().find("nosuch.exe"), std::string::npos);
}

TEST_F(Downloader, ToolThatCrashesIsSaidToHaveBeenEndedBySignal) {
    auto d = Make();
    ASSERT_TRUE(d->CreateWorkFolder());
    WriteText(d->WorkFolder() + "/crash.exe", "#!/bin/sh\nkill -SEGV $$\n");
    fs::permissions(d->WorkFolder() + "/crash.exe", fs::perms(0755));
    EXPECT_EQ(d->RunConsoleTool("crash.exe", "-x", ""), 1);
    // The status is reported as 128 plus the signal number: 128 + 11 = 139.
    EXPECT_EQ(d->LastExitStatus(), 128 + SIGSEGV);
    // The log gives the signal's number and its description.
    EXPECT_NE(window_.Log().find("crash.exe was ended by signal 11 (Segmentation fault).\r\n"),
              std::string::npos)
        << window_.Log();
}

TEST_F(Downloader, SignalIsNamedOnlyWhenTheToolWasEndedByOne) {
    struct Case {
        const char* script;
        const char* logged;  // nullptr: no line about a signal
    };
    // Both scripts end with status 130 (exit 130, or 128 + 2 for SIGINT), yet only the one
    // actually killed by a signal is logged as such.
    const Case cases[] = {
        {"#!/bin/sh\nexit 130\n", nullptr},
        {"#!/bin/sh\nkill -INT $$\n", "stop.exe was ended by signal 2 (Interrupt).\r\n"},
    };
    auto d = Make();
    ASSERT_TRUE(d->CreateWorkFolder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case reads only the log it added.
        const size_t before = window_.Log().size();
        WriteText(d->WorkFolder() + "/stop.exe", c.script);
        fs::permissions(d->WorkFolder() + "/stop.exe", fs::perms(0755));
        EXPECT_EQ(d->RunConsoleTool("stop.exe", "-x", ""), 1);
        EXPECT_EQ(d->LastExitStatus(), 130);
        const std::string log = window_.Log().substr(before);
        if (c.logged)
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("signal"), std::string::npos) << log;
    }
}

TEST_F(Downloader, OverlongCommandLineIsNotRun) {
    auto d = Make();
    ASSERT_TRUE(d->CreateWorkFolder());
    // 4100 characters exceed the 4095-character limit, so the tool is not run and 0 is returned.
    EXPECT_EQ(d->RunConsoleTool("ChipLoad.exe", std::string(4100, 'x'), ""), 0);
    EXPECT_NE(window_.Log().find("longer than 4095 characters"), std::string::npos);
}

TEST_F(Downloader, SecondDownloadWaitsForTheWorkingFolder) {
    auto first = Make();
    // Both use port 12, so they compete for the same port folder.
    auto second = Make();
    ASSERT_TRUE(first->CreateWorkFolder());
    std::atomic<bool> secondHasIt{false};
    // The second downloader's CreateWorkFolder blocks while the first holds the port, so it runs
    // on another thread.
    std::thread other([&] {
        second->CreateWorkFolder();
        secondHasIt = true;
    });
    // Waits up to 30 seconds for the second downloader to report that it is waiting.
    EXPECT_TRUE(
        window_.WaitForLog("is in use by another download; waiting", std::chrono::seconds(30)));
    EXPECT_FALSE(secondHasIt);
    // The first downloader releases the port, which lets the thread finish.
    first->DeletePayloads();
    other.join();
    EXPECT_TRUE(secondHasIt);
    // The waiting downloader logs "Continue." once it gets the folder.
    EXPECT_NE(window_.Log().find("Continue.\r\n"), std::string::npos);
}

TEST_F(Downloader, DownloadsOnOtherPortsHaveFoldersOfTheirOwn) {
    auto first = Make("", "0123456789AB", 12);
    auto second = Make("", "0123456789AC", 13);
    ASSERT_TRUE(first->CreateWorkFolder());
    ASSERT_EQ(first->ExtractPayloads(), 1);
    // Run on a thread of its own so that a wait for the first port's folder shows as a
    // failure instead of a test that never ends.
    std::atomic<bool> secondHasIt{false};
    // The result is kept, so a failure to create the folder shows below.
    std::thread other([&] { secondHasIt = second->CreateWorkFolder(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!secondHasIt && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(secondHasIt) << window_.Log();
    // If the second downloader is stuck waiting, releasing the first lets join return.
    if (!secondHasIt) first->DeletePayloads();  // lets the thread go
    other.join();
    EXPECT_EQ(first->WorkFolder().rfind(common_ + "/Tamsel/COM12.", 0), 0u);
    EXPECT_EQ(second->WorkFolder().rfind(common_ + "/Tamsel/COM13.", 0), 0u);
    // Different ports never wait for each other.
    EXPECT_EQ(window_.Log().find("in use by another download"), std::string::npos);

    ASSERT_EQ(second->ExtractPayloads(), 1);
    second->DeletePayloads();
    EXPECT_FALSE(fs::exists(second->WorkFolder()));
    // Removing the second downloader's folder leaves the first port's files in place.
    EXPECT_EQ(ReadText(first->WorkFolder() + "/cgs.exe"), kFakeCgs);  // the other port's files stay
}

}  // namespace
}  // namespace tamsel
