#include "platform/com_ports.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_map.h"
#include "tests/platform/pty_pair.h"

namespace tamsel {
namespace {

using testing::PtyPair;
using testing::TempDir;

TEST(ParseComNumber, ReadsLikeAtoi) {
    const struct {
        const char* text;
        long long number;
    } cases[] = {
        {"3", 3},
        {"10", 10},
        {"0010", 10},
        {"A0", 0},
        {"", 0},
        {" 7x", 7},
        {"-2", -2},
        {"+4", 4},
        {"4 5", 4},
        {"-", 0},
        {"99999999999999999999999", LLONG_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseComNumber(c.text), c.number);
    }
}

TEST(SystemComNumber, FollowsTheDocumentedTable) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"ttyS0", 1},    {"ttyS31", 32},   {"ttyS32", 0},    {"ttyUSB0", 100}, {"ttyUSB49", 149},
        {"ttyUSB50", 0}, {"ttyACM3", 153}, {"ttyAMA0", 200}, {"ttyAMA10", 0},  {"ttySAC0", 0},
        {"ttyS01", 0},   {"ttyUSB", 0},    {"tty5", 0},      {"console", 0},   {"ttyUSB-1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SystemComNumber(c.name), c.number);
    }
}

// A map folder of COM links to pseudo-terminals, with the machine's own devices left out.
class ComMapFolder : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    ComMapSources Sources() const { return {dir_.path(), "", ""}; }

    // Links name to a new pseudo-terminal, or to the one of an earlier link.
    const PtyPair& Link(const std::string& name, const PtyPair* existing = nullptr) {
        if (!existing) {
            ptys_.push_back(std::make_unique<PtyPair>());
            existing = ptys_.back().get();
        }
        EXPECT_TRUE(existing->ok());
        EXPECT_TRUE(dir_.Link(name, existing->slavePath()));
        return *existing;
    }

    TempDir dir_;
    std::vector<std::unique_ptr<PtyPair>> ptys_;
};

TEST_F(ComMapFolder, ListsNumbersInNumericOrder) {
    Link("COM3");
    Link("COM10");
    Link("COM4");
    EXPECT_EQ(EnumComPorts(256, false, Sources()), (std::vector<int>{3, 4, 10}));
}

TEST_F(ComMapFolder, LeavesOutAPortInUse) {
    Link("COM3");
    Link("COM4");
    const ComDevice held = OpenComDevice(4, Sources());
    ASSERT_GE(held.fd, 0) << held.error;
    EXPECT_EQ(EnumComPorts(256, false, Sources()), (std::vector<int>{3}));
    EXPECT_EQ(EnumComPorts(256, true, Sources()), (std::vector<int>{3, 4}));
    CloseComDevice(held.fd);
    EXPECT_EQ(EnumComPorts(256, false, Sources()), (std::vector<int>{3, 4}));
}

TEST_F(ComMapFolder, ListsOnePortOnceWhateverLinksNameIt) {
    const PtyPair& first = Link("COM3");
    Link("COM03", &first);  // the same number
    Link("COM7", &first);   // the same device under another number
    Link("COM5");
    EXPECT_EQ(EnumComPorts(256, true, Sources()), (std::vector<int>{3, 5}));
    // COM7 is still a name for that device when asked for directly.
    EXPECT_EQ(ComDevicePath(7, Sources()), dir_.Join("COM7"));
}

TEST_F(ComMapFolder, NameWithoutNumberGivesZeroWhichOnlySkippingTheProbeLists) {
    Link("CNCA0");
    EXPECT_EQ(EnumComPorts(256, false, Sources()), std::vector<int>{});
    EXPECT_EQ(EnumComPorts(256, true, Sources()), (std::vector<int>{0}));
}

TEST_F(ComMapFolder, ExaminesAtMostMaxValuesEntries) {
    for (const char* name : {"COM1", "COM2", "COM3", "COM4", "COM5"}) Link(name);
    EXPECT_EQ(EnumComPorts(2, true, Sources()), (std::vector<int>{1, 2}));
    // A port left out by the probe still counts as examined.
    const ComDevice held = OpenComDevice(1, Sources());
    ASSERT_GE(held.fd, 0) << held.error;
    EXPECT_EQ(EnumComPorts(2, false, Sources()), (std::vector<int>{2}));
    CloseComDevice(held.fd);
    EXPECT_EQ(EnumComPorts(0, true, Sources()), std::vector<int>{});
}

TEST_F(ComMapFolder, LeavesOutWhatCannotBeAPort) {
    Link("COM2");
    ASSERT_TRUE(dir_.Link("COM6", dir_.Join("gone")));  // a device that has gone away
    Link("COM300");                                     // beyond a one-byte port number
    Link("COM-4");
    std::ofstream(dir_.Join("COM8")) << "not a device";
    EXPECT_EQ(EnumComPorts(256, true, Sources()), (std::vector<int>{2}));
}

TEST(EnumComPorts, MissingFolderGivesAnEmptyList) {
    EXPECT_EQ(EnumComPorts(256, true, {"/nonexistent/tamsel-map", "", ""}), std::vector<int>{});
}

TEST_F(ComMapFolder, OpenFailuresNameThePortAndTheReason) {
    ASSERT_TRUE(dir_.Link("COM6", dir_.Join("gone")));
    ASSERT_TRUE(dir_.Link("COM7", "/dev/null"));
    Link("COM8");
    const std::string notSerial = "COM7: " + dir_.Join("COM7") + " is not a serial device";
    const ComDevice held = OpenComDevice(8, Sources());
    ASSERT_GE(held.fd, 0) << held.error;
    const struct {
        int port;
        const char* reason;
    } cases[] = {
        {5, "COM5: no such port (no link COM5 in "},
        {6, "COM6: no such port ("},
        {7, notSerial.c_str()},
        {8, "COM8 is in use: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const ComDevice device = OpenComDevice(c.port, Sources());
        EXPECT_EQ(device.fd, -1);
        EXPECT_EQ(device.error.rfind(c.reason, 0), 0u) << device.error;
    }
    CloseComDevice(held.fd);
}

// The advice for a port the user may not open names the fix: joining the device's group
// (dialout, as Debian gives USB serial adapters), or a udev rule when only root's group has it.
// As root, each case sets the device's group and the open is tried in a child process that has
// given up root.
TEST_F(ComMapFolder, PermissionDeniedNamesTheFix) {
    const PtyPair& pty = Link("COM4");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string udevAdvice =
        "only root may open it; give the device a group of its own (a udev rule) and add the user "
        "to it";
    const auto groupAdvice = [](const std::string& group) {
        return "add the user to the group '" + group + "' (sudo usermod -aG " + group +
               " $USER) and log in again";
    };
    struct Case {
        gid_t group;
        std::string advice;
    };
    std::vector<Case> cases;
    const bool root = ::getuid() == 0;
    if (root) {
        cases.push_back({0, udevAdvice});
        const struct group* dialout = ::getgrnam("dialout");
        ASSERT_NE(dialout, nullptr) << "no group dialout on this machine";
        cases.push_back({dialout->gr_gid, groupAdvice("dialout")});
    } else {
        // An ordinary user cannot give the device another group; its own one is named.
        struct stat st {};
        ASSERT_EQ(::stat(pty.slavePath().c_str(), &st), 0);
        const struct group* own = ::getgrgid(st.st_gid);
        ASSERT_NE(own, nullptr);
        cases.push_back({st.st_gid, st.st_gid == 0 ? udevAdvice : groupAdvice(own->gr_name)});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.advice);
        if (root) {
            ASSERT_EQ(::chown(pty.slavePath().c_str(), 0, c.group), 0);
            ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0660), 0);
        } else {
            ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0), 0);
        }
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            if (root &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(2);
            const ComDevice device = OpenComDevice(4, Sources());
            const ssize_t written = ::write(pipeFds[1], device.error.data(), device.error.size());
            ::_exit(device.fd < 0 && written >= 0 ? 0 : 1);
        }
        ::close(pipeFds[1]);
        std::string error;
        char chunk[256];
        for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) error.append(chunk, n);
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(error, "COM4: permission denied on " + dir_.Join("COM4") + "; " + c.advice);
    }
}

// The machine's own devices, from a stand-in for /dev and /sys/class/tty.
class SystemDevices : public ComMapFolder {
  protected:
    void SetUp() override {
        ComMapFolder::SetUp();
        ASSERT_EQ(::mkdir(devices_.Join("dev").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(devices_.Join("sys").c_str(), 0755), 0);
    }

    // A kernel tty with a node in the device folder; uartType "" writes no type file.
    const PtyPair& AddTty(const std::string& name, bool hasDevice, const std::string& uartType) {
        ptys_.push_back(std::make_unique<PtyPair>());
        const std::string sys = devices_.Join("sys/" + name);
        EXPECT_EQ(::mkdir(sys.c_str(), 0755), 0);
        if (hasDevice) {
            EXPECT_EQ(::mkdir((sys + "/device").c_str(), 0755), 0);
        }
        if (!uartType.empty()) std::ofstream(sys + "/type") << uartType << "\n";
        EXPECT_TRUE(devices_.Link("dev/" + name, ptys_.back()->slavePath()));
        return *ptys_.back();
    }

    ComMapSources WithDevices() const {
        return {dir_.path(), devices_.Join("dev"), devices_.Join("sys")};
    }

    TempDir devices_;
};

TEST_F(SystemDevices, RealDevicesGetTheirFixedNumbers) {
    AddTty("ttyS0", true, "4");
    AddTty("ttyS1", true, "0");  // a UART slot with nothing behind it
    AddTty("ttyUSB0", true, "");
    AddTty("ttyUSB1", false, "");  // no device behind the node
    AddTty("ttyACM2", true, "");
    AddTty("tty3", true, "");

    const std::vector<ComMapEntry> entries = ListComMap(WithDevices());
    std::vector<std::pair<int, std::string>> listed;
    for (const ComMapEntry& entry : entries) listed.emplace_back(entry.number, entry.path);
    const std::string dev = devices_.Join("dev/");
    EXPECT_EQ(listed, (std::vector<std::pair<int, std::string>>{
                          {1, dev + "ttyS0"}, {100, dev + "ttyUSB0"}, {152, dev + "ttyACM2"}}));
    EXPECT_EQ(ComDevicePath(100, WithDevices()), dev + "ttyUSB0");
    EXPECT_EQ(ComDevicePath(2, WithDevices()), "");
    EXPECT_EQ(ComDevicePath(101, WithDevices()), "");
    EXPECT_EQ(EnumComPorts(256, false, WithDevices()), (std::vector<int>{1, 100, 152}));
}

TEST_F(SystemDevices, TheMapsOwnLinksWin) {
    const PtyPair& uart = AddTty("ttyS0", true, "4");
    AddTty("ttyUSB0", true, "");
    Link("COM7", &uart);  // the UART under a number of the station's choice
    Link("COM100");       // another device in the place of ttyUSB0's number

    const std::vector<ComMapEntry> entries = ListComMap(WithDevices());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, 7);
    EXPECT_EQ(entries[0].path, dir_.Join("COM7"));
    EXPECT_EQ(entries[1].number, 100);
    EXPECT_EQ(entries[1].path, dir_.Join("COM100"));
    EXPECT_EQ(ComDevicePath(100, WithDevices()), dir_.Join("COM100"));
}

}  // namespace
}  // namespace tamsel
