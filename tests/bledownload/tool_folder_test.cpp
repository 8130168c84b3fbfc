// The station's tool folder: real folders and files whose contents replace the built-in payloads
// of the same names, where the folder is named, and every way a folder or file can be unusable.
#include "bledownload/tool_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "platform/station_group.h"
#include "tests/bledownload/recording_window.h"
#include "tests/temp_folder.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A download tool that says which folder it came from and what it was given.
std::string FakeChipLoad(const std::string& tag) {
    return "#!/bin/sh\nprintf '" + tag +
           " ChipLoad'; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo\n"
           "[ -s Vantic_Application_V1.06.hex ] && echo 'image present'\nexit 0\n";
}

// While it lives, the process works with the rights of an ordinary user, so that a file without
// read permission really cannot be read (root reads everything).
class WithoutRoot {
  public:
    WithoutRoot() : wasRoot_(::geteuid() == 0) {
        if (wasRoot_) {
            EXPECT_TRUE(::setegid(65534) == 0 && ::seteuid(65534) == 0);
        }
    }
    ~WithoutRoot() {
        if (wasRoot_) {
            EXPECT_TRUE(::seteuid(0) == 0 && ::setegid(0) == 0);
        }
    }
    WithoutRoot(const WithoutRoot&) = delete;
    WithoutRoot& operator=(const WithoutRoot&) = delete;

  private:
    bool wasRoot_;
};

class ToolFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);  // an ordinary user may look in
        station_ = temp_.Join("station");
        fs::create_directory(station_);
        ::setenv("TAMSEL_COMMON_APPDATA", temp_.Join("app data").c_str(), 1);
        ::unsetenv("TAMSEL_TOOL_DIR");
        SetPauseDivisor(1000);
        SetMainWindow(&window_);
    }
    void TearDown() override {
        SetMainWindow(nullptr);
        SetPauseDivisor(1);
        ::unsetenv("TAMSEL_TOOL_DIR");
        ::unsetenv("TAMSEL_COMMON_APPDATA");
    }

    std::string ConfigIni() const { return station_ + "/config.ini"; }
    void NameInConfig(const std::string& folder) const {
        WriteText(ConfigIni(),
                  "[Basic]\r\nCOM Port=7\r\n[Download]\r\nToolFolder=" + folder + "\r\n");
    }
    // A tool folder holding a ChipLoad.exe that prints tag.
    std::string MakeFolder(const std::string& path, const std::string& tag) const {
        fs::create_directories(path);
        WriteText(path + "/ChipLoad.exe", FakeChipLoad(tag));
        ::chmod((path + "/ChipLoad.exe").c_str(),
                0644);  // run from the working copy, not from here
        return path;
    }
    std::string WorkFolder() const { return temp_.Join("app data/Tamsel/COM7"); }

    testing::TempDir temp_;
    testing::RecordingWindow window_;
    std::string station_;
};

TEST_F(ToolFolder, FolderFilesReplaceThoseNamesAndTheLogSaysWhichFileIsWhose) {
    const std::string tools = MakeFolder(temp_.Join("vendor tools"), "station");
    WriteText(tools + "/notes.txt", "not a payload");
    NameInConfig(tools);
    const std::string tool = ReadText(tools + "/ChipLoad.exe");
    const std::string listing =
        "Download tools from the tool folder " + tools +
        ":\r\n"
        "  20737_EEPROM.btp: built-in (not in the tool folder)\r\n"
        "  cgs.exe: built-in (not in the tool folder)\r\n"
        "  ChipLoad.exe: the tool folder's (" +
        std::to_string(tool.size()) +
        " bytes)\r\n"
        "  ConfigDef20732_ab.hdf: built-in (not in the tool folder)\r\n"
        "  ConfigDef20732_aa.hdf: built-in (not in the tool folder)\r\n"
        "  uart_DISABLE_EEPROM_WP_PIN1.hex: built-in (not in the tool folder)\r\n"
        "  Vantic_Application_V1.06.cgs: built-in (not in the tool folder)\r\n";
    // Two units in a row: each reads the folder again and leaves it as it was.
    for (int unit = 1; unit <= 2; ++unit) {
        SCOPED_TRACE(unit);
        const size_t logStart = window_.Log().size();
        {
            ModuleDownloader d("", "0123456789AB", 7);
            ASSERT_TRUE(UseStationTools(d, ConfigIni()));
            EXPECT_TRUE(d.Run()) << window_.Log();
        }
        const std::string log = window_.Log().substr(logStart);
        EXPECT_EQ(log.rfind(listing, 0), 0u) << log;
        EXPECT_NE(log.find("cgs: wrote Vantic_Application_V1.06.hex"), std::string::npos) << log;
        EXPECT_NE(log.find("station ChipLoad[-BLUETOOLMODE][-PORT][COM7]"), std::string::npos)
            << log;
        EXPECT_NE(log.find("[-CONFIG][Vantic_Application_V1.06.hex][-ERASE][-CHECKCRC][-VERIFY]"
                           "\nimage present\n"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(window_.BoxTexts().empty());
        EXPECT_TRUE(fs::is_empty(WorkFolder()));
        EXPECT_EQ(ReadText(tools + "/ChipLoad.exe"), tool);
        EXPECT_EQ(ReadText(tools + "/notes.txt"), "not a payload");
    }
}

TEST_F(ToolFolder, EnvironmentOverridesConfigIniWhichTakesRelativePathsFromItsOwnFolder) {
    const std::string a = MakeFolder(station_ + "/tools a", "A");
    const std::string b = MakeFolder(temp_.Join("tools b"), "B");
    const auto builtIn = EmbeddedPayload(142, "exe");
    struct Case {
        const char* what;
        std::function<void()> name;
        std::string expectedFolder;  // empty: no tool folder
        std::string expectedTool;
    };
    const Case cases[] = {
        {"config.ini, absolute", [&] { NameInConfig(a); }, a, FakeChipLoad("A")},
        {"config.ini, relative", [&] { NameInConfig("tools a"); }, a, FakeChipLoad("A")},
        {"both: the environment wins",
         [&] {
             NameInConfig(a);
             ::setenv("TAMSEL_TOOL_DIR", b.c_str(), 1);
         },
         b, FakeChipLoad("B")},
        {"an empty variable is none",
         [&] {
             NameInConfig(a);
             ::setenv("TAMSEL_TOOL_DIR", "", 1);
         },
         a, FakeChipLoad("A")},
        {"only the environment", [&] { ::setenv("TAMSEL_TOOL_DIR", b.c_str(), 1); }, b,
         FakeChipLoad("B")},
        {"an empty key", [&] { NameInConfig(""); }, "",
         std::string(builtIn.begin(), builtIn.end())},
        {"no config.ini", [] {}, "", std::string(builtIn.begin(), builtIn.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ConfigIni());
        ::unsetenv("TAMSEL_TOOL_DIR");
        c.name();
        const size_t logStart = window_.Log().size();
        ModuleDownloader d("", "0123456789AB", 7);
        ASSERT_TRUE(UseStationTools(d, ConfigIni()));
        const std::string log = window_.Log().substr(logStart);
        if (c.expectedFolder.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_EQ(
                log.rfind("Download tools from the tool folder " + c.expectedFolder + ":\r\n", 0),
                0u)
                << log;
        ASSERT_TRUE(d.CreateWorkFolder());
        ASSERT_EQ(d.ExtractPayloads(), 1);
        EXPECT_EQ(ReadText(d.WorkFolder() + "/ChipLoad.exe"), c.expectedTool);
        EXPECT_EQ(
            fs::status(d.WorkFolder() + "/ChipLoad.exe").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
    }
    EXPECT_TRUE(window_.BoxTexts().empty());
}

TEST_F(ToolFolder, UnusableFolderOrFileRefusesTheUnitAndSaysWhy) {
    const std::string tools = temp_.Join("tools");
    const std::string everyName =
        "20737_EEPROM.btp, cgs.exe, ChipLoad.exe, ConfigDef20732_ab.hdf, ConfigDef20732_aa.hdf, "
        "uart_DISABLE_EEPROM_WP_PIN1.hex, Vantic_Application_V1.06.cgs";
    const std::string byVariable = "The tool folder " + tools + " (named by TAMSEL_TOOL_DIR)";
    const std::string inFolder = "Cannot use " + tools + "/";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
        bool withoutRoot = false;
    };
    const std::string groupMayWrite = byVariable +
                                      " is not used: users other than its owner may change it "
                                      "(mode 775), and the station would run what they put there; "
                                      "allow only its owner to write to it (chmod go-w " +
                                      tools + ").";
    std::vector<Case> cases = {
        {"no such folder", [] {}, byVariable + " does not exist."},
        {"a file, not a folder", [&] { WriteText(tools, "x"); }, byVariable + " is not a folder."},
        {"a folder no one may read",
         [&] {
             MakeFolder(tools, "x");
             ::chmod(tools.c_str(), 0);
         },
         byVariable + " cannot be read: Permission denied.", true},
        {"none of the names",
         [&] {
             fs::create_directory(tools);
             WriteText(tools + "/chipload.exe", "another name");  // names are matched exactly
         },
         byVariable + " holds none of the download's files (" + everyName + ")."},
        {"a file no one may read",
         [&] {
             MakeFolder(tools, "x");
             ::chmod((tools + "/ChipLoad.exe").c_str(), 0);
         },
         inFolder + "ChipLoad.exe from the tool folder: Permission denied.", true},
        {"a broken link",
         [&] {
             MakeFolder(tools, "x");
             fs::create_symlink(tools + "/gone", tools + "/cgs.exe");
         },
         inFolder + "cgs.exe from the tool folder: it is a link to a file that does not exist."},
        {"a folder of that name",
         [&] {
             MakeFolder(tools, "x");
             fs::create_directory(tools + "/20737_EEPROM.btp");
         },
         inFolder + "20737_EEPROM.btp from the tool folder: it is not a plain file."},
        {"a named pipe, which must not hold the unit",
         [&] {
             fs::create_directory(tools);
             ::mkfifo((tools + "/ChipLoad.exe").c_str(), 0644);
         },
         inFolder + "ChipLoad.exe from the tool folder: it is not a plain file."},
        {"an empty file",
         [&] {
             MakeFolder(tools, "x");
             WriteText(tools + "/uart_DISABLE_EEPROM_WP_PIN1.hex", "");
         },
         inFolder + "uart_DISABLE_EEPROM_WP_PIN1.hex from the tool folder: it is empty."},
        {"a folder the station's group may write",
         [&] {
             MakeFolder(tools, "x");
             ::chmod(tools.c_str(), 02775);
         },
         groupMayWrite},
        {"a file others may write",
         [&] {
             MakeFolder(tools, "x");
             ::chmod((tools + "/ChipLoad.exe").c_str(), 0646);
         },
         inFolder +
             "ChipLoad.exe from the tool folder: users other than its owner may change it (mode "
             "646), and the station would run what they put there; allow only its owner to "
             "write to it (chmod go-w " +
             tools + "/ChipLoad.exe)."},
    };
    if (::geteuid() == 0) {
        // Another user than root, who runs the test, owns the file.
        cases.push_back({"a file of another user",
                         [&] {
                             MakeFolder(tools, "x");
                             ASSERT_EQ(::chown((tools + "/ChipLoad.exe").c_str(), 65534, 65534), 0);
                         },
                         inFolder + "ChipLoad.exe from the tool folder: it belongs to " +
                             UserName(65534) +
                             ", not to root, and the station would run what its owner "
                             "puts there; give it to root (sudo chown root " +
                             tools + "/ChipLoad.exe)."});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tools);
        c.make();
        ::setenv("TAMSEL_TOOL_DIR", tools.c_str(), 1);
        const size_t logStart = window_.Log().size();
        const size_t boxesBefore = window_.BoxTexts().size();
        ModuleDownloader d("", "0123456789AB", 7);
        {
            std::optional<WithoutRoot> ordinaryUser;
            if (c.withoutRoot) ordinaryUser.emplace();
            EXPECT_FALSE(UseStationTools(d, ConfigIni()));
        }
        EXPECT_EQ(window_.Log().substr(logStart), c.reason + " The module is not programmed.\r\n");
        const std::vector<std::string> boxes = window_.BoxTexts();
        ASSERT_EQ(boxes.size(), boxesBefore + 1);
        EXPECT_EQ(boxes.back(), c.reason);
        ::chmod(tools.c_str(), 0755);
    }
    ::unsetenv("TAMSEL_TOOL_DIR");
    fs::remove_all(tools);
}

// The operator running the unit may keep tools of their own in root's folder.
TEST_F(ToolFolder, FilesOfRootOrOfTheOperatorRunningTheUnitAreUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another operator";
    const std::string tools = MakeFolder(temp_.Join("tools"), "operator's");
    ASSERT_EQ(::chown((tools + "/ChipLoad.exe").c_str(), 65534, 65534), 0);
    WriteText(tools + "/cgs.exe", "root's");
    ::chmod((tools + "/cgs.exe").c_str(), 0755);
    ::setenv("TAMSEL_TOOL_DIR", tools.c_str(), 1);
    ModuleDownloader d("", "0123456789AB", 7);
    {
        WithoutRoot operatorRunningTheUnit;
        EXPECT_TRUE(UseStationTools(d, ConfigIni())) << window_.Log();
    }
    EXPECT_NE(window_.Log().find("  cgs.exe: the tool folder's (6 bytes)\r\n  ChipLoad.exe: the "
                                 "tool folder's"),
              std::string::npos)
        << window_.Log();
    EXPECT_TRUE(window_.BoxTexts().empty());
}

TEST_F(ToolFolder, ConfigIniThatCannotBeReadOrNamesNoFolderRefuses) {
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"config.ini is a folder", [&] { fs::create_directory(ConfigIni()); },
         "The tool folder setting cannot be read: cannot read " + ConfigIni() +
             ": Is a directory."},
        {"config.ini names a missing folder", [&] { NameInConfig("missing"); },
         "The tool folder " + station_ + "/missing (named by " + ConfigIni() +
             " [Download] ToolFolder) does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ConfigIni());
        c.make();
        const size_t logStart = window_.Log().size();
        ModuleDownloader d("", "0123456789AB", 7);
        EXPECT_FALSE(UseStationTools(d, ConfigIni()));
        EXPECT_EQ(window_.Log().substr(logStart), c.reason + " The module is not programmed.\r\n");
        ASSERT_FALSE(window_.BoxTexts().empty());
        EXPECT_EQ(window_.BoxTexts().back(), c.reason);
    }
}

}  // namespace
}  // namespace tamsel
