// Two operator accounts of one station PC, both in the group tamsel, sharing the station folder
// (root:tamsel, set-group-ID and sticky, as the package makes it, and so is the folder of the
// working folders in it). What one operator's unit runs
// must be beyond the other's reach from the moment it is written until it has run. Needs root
// to make the accounts and to become them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bledownload/module_downloader.h"
#include "platform/clock.h"
#include "platform/station_group.h"
#include "tests/bledownload/recording_window.h"
#include "tests/station_group_guard.h"
#include "tests/temp_folder.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnChipLoad = "#!/bin/sh\necho \"ChipLoad of $(id -un)\"\n";
constexpr const char* kPlantedTool = "#!/bin/sh\necho planted by the other operator\n";

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Runs body in a child process as account (its own groups and the station's group only) and
// returns what body returned as the exit status, or -1 when the child did not exit.
template <typename Body>
int RunAs(const Account& account, gid_t stationGroup, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {stationGroup};
        if (::setgroups(1, groups) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SharedStation : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making operator accounts needs root";
        ASSERT_FALSE(temp_.path().empty());
        stationGroup_.emplace();
        ASSERT_TRUE(stationGroup_->Group());
        group_ = *stationGroup_->Group();
        // Members of the group tamsel, whose primary group it is not, so that it can go again
        // afterwards.
        const std::string suffix = std::to_string(::getpid());
        for (Account* account : {&op1_, &op2_}) {
            account->name = (account == &op1_ ? "tsop1_" : "tsop2_") + suffix;
            const std::string add =
                "useradd --no-create-home --home-dir /nonexistent "
                "--shell /bin/sh --no-user-group --groups tamsel " +
                account->name;
            ASSERT_EQ(std::system(add.c_str()), 0);
            added_.push_back(account->name);
            const passwd* entry = ::getpwnam(account->name.c_str());
            ASSERT_NE(entry, nullptr);
            account->uid = entry->pw_uid;
            account->gid = entry->pw_gid;
        }
        // The station folder as the package makes it, reachable by both accounts.
        ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
        common_ = temp_.Join("station");
        ASSERT_EQ(::mkdir(common_.c_str(), 0755), 0);
        ASSERT_EQ(::chown(common_.c_str(), 0, group_), 0);
        ASSERT_EQ(::chmod(common_.c_str(), 03775), 0);
        const std::string ports = common_ + "/Tamsel";
        ASSERT_EQ(::mkdir(ports.c_str(), 0755), 0);
        ASSERT_EQ(::chown(ports.c_str(), 0, group_), 0);
        ASSERT_EQ(::chmod(ports.c_str(), 03775), 0);
        ::setenv("TAMSEL_COMMON_APPDATA", common_.c_str(), 1);
        SetPauseDivisor(1000);
        SetMainWindow(&window_);
    }
    void TearDown() override {
        SetMainWindow(nullptr);
        SetPauseDivisor(1);
        ::unsetenv("TAMSEL_COMMON_APPDATA");
        for (const std::string& name : added_)
            EXPECT_EQ(std::system(("userdel " + name).c_str()), 0);
        stationGroup_.reset();
    }

    // op1's unit on COM12 with its own ChipLoad.exe: the payloads are written, then between
    // writing and running, meddle runs (as root, in the parent), then ChipLoad.exe runs. Returns
    // the unit's log, which ends with "exit N" for the tool's exit status.
    template <typename Meddle>
    std::string Op1Unit(Meddle meddle) {
        int toParent[2];
        int toChild[2];
        EXPECT_EQ(::pipe(toParent), 0);
        EXPECT_EQ(::pipe(toChild), 0);
        const std::string logFile = temp_.Join("op1.log");
        std::ofstream{logFile};
        EXPECT_EQ(::chown(logFile.c_str(), op1_.uid, op1_.gid), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            const gid_t groups[] = {group_};
            if (::setgroups(1, groups) != 0 || ::setgid(op1_.gid) != 0 || ::setuid(op1_.uid) != 0)
                ::_exit(125);
            testing::RecordingWindow window;
            SetMainWindow(&window);
            ModuleDownloader d("", "0123456789AB", 12);
            const std::map<int32_t, std::string> payloads = {
                {147, "preset"}, {141, kOwnChipLoad}, {142, kOwnChipLoad}, {148, "ab"},
                {154, "aa"},     {151, "minidriver"}, {211, "firmware"}};
            d.SetPayloadSource([&](int32_t id, std::string_view) -> std::span<const uint8_t> {
                const std::string& bytes = payloads.at(id);
                return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
            });
            const bool ready = d.CreateWorkFolder() && d.ExtractPayloads() == 1;
            const std::string folder = ready ? d.WorkFolder() + "\n" : "\n";
            if (::write(toParent[1], folder.data(), folder.size()) < 0) ::_exit(124);
            char go = 0;
            if (::read(toChild[0], &go, 1) != 1) ::_exit(123);
            d.RunWorkFolderTool("ChipLoad.exe", "", "");
            d.DeletePayloads();
            std::ofstream(logFile) << window.Log() << "exit " << d.LastExitStatus();
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        std::string folder;
        char c = 0;
        while (::read(toParent[0], &c, 1) == 1 && c != '\n') folder.push_back(c);
        ::close(toParent[0]);
        EXPECT_FALSE(folder.empty());
        if (!folder.empty()) meddle(folder);
        EXPECT_EQ(::write(toChild[1], "g", 1), 1);
        ::close(toChild[1]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::ifstream in(logFile);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    testing::TempDir temp_;
    testing::RecordingWindow window_;
    std::string common_;
    gid_t group_ = 0;
    std::optional<test::StationGroupGuard> stationGroup_;
    std::vector<std::string> added_;
    Account op1_;
    Account op2_;
};

// Each way op2 could put a program of theirs where op1's unit runs ChipLoad.exe: op2 is refused
// every one, and op1's unit runs its own tool.
TEST_F(SharedStation, AnotherOperatorCanNeitherReplaceNorAddAToolTheUnitRuns) {
    struct Attempt {
        const char* what;
        std::function<int(const std::string& folder)> attempt;  // errno, 0 when it worked
        int refusal;
    };
    const auto errnoOf = [](bool worked) { return worked ? 0 : errno; };
    const Attempt attempts[] = {
        {"overwrite ChipLoad.exe",
         [&](const std::string& folder) {
             const int fd = ::open((folder + "/ChipLoad.exe").c_str(), O_WRONLY | O_TRUNC);
             const int why = errnoOf(fd >= 0);
             if (fd >= 0) ::close(fd);
             return why;
         },
         EACCES},
        {"remove ChipLoad.exe",
         [&](const std::string& folder) {
             return errnoOf(::unlink((folder + "/ChipLoad.exe").c_str()) == 0);
         },
         EACCES},
        {"add a file to the unit's folder",
         [&](const std::string& folder) {
             const int fd = ::open((folder + "/planted.exe").c_str(), O_WRONLY | O_CREAT, 0755);
             const int why = errnoOf(fd >= 0);
             if (fd >= 0) ::close(fd);
             return why;
         },
         EACCES},
        {"rename the unit's folder away",
         [&](const std::string& folder) {
             return errnoOf(::rename(folder.c_str(), (folder + ".moved").c_str()) == 0);
         },
         EPERM},
        {"rename the working folders' folder away",
         [&](const std::string&) {
             return errnoOf(
                 ::rename((common_ + "/Tamsel").c_str(), (common_ + "/Tamsel.moved").c_str()) == 0);
         },
         EPERM},
    };
    std::map<std::string, int> refused;
    const std::string log = Op1Unit([&](const std::string& folder) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(folder + "/ChipLoad.exe").permissions() & fs::perms::all,
                  fs::perms(0755));
        for (const Attempt& a : attempts) {
            const int why = RunAs(op2_, group_, [&] { return a.attempt(folder); });
            refused[a.what] = why;
        }
        // What op2 may still do in the shared folder reaches no unit: a tool by that name in
        // the port's folder and beside the unit's folder.
        EXPECT_EQ(RunAs(op2_, group_,
                        [&] {
                            const std::string ports = common_ + "/Tamsel/";
                            std::ofstream(ports + "COM12/ChipLoad.exe") << kPlantedTool;
                            std::ofstream(ports + "ChipLoad.exe") << kPlantedTool;
                            return ::chmod((ports + "COM12/ChipLoad.exe").c_str(), 0777) |
                                   ::chmod((ports + "ChipLoad.exe").c_str(), 0777);
                        }),
                  0);
    });
    for (const Attempt& a : attempts) EXPECT_EQ(refused[a.what], a.refusal) << a.what;
    EXPECT_NE(log.find("ChipLoad of " + op1_.name + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("planted"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 6), "exit 0") << log;
    // The unit's folder went with the unit.
    for (const auto& entry : fs::directory_iterator(common_ + "/Tamsel"))
        EXPECT_EQ(entry.path().filename().string().find("COM12." + op1_.name), std::string::npos)
            << entry.path();
}

// A tool that another account owns, even one nobody else may write, is not run.
TEST_F(SharedStation, AToolOfAnotherOperatorIsNotRunAndTheLogNamesTheOwner) {
    const std::string log = Op1Unit([&](const std::string& folder) {
        ASSERT_EQ(::chown((folder + "/ChipLoad.exe").c_str(), op2_.uid, group_), 0);
        ASSERT_EQ(::chmod((folder + "/ChipLoad.exe").c_str(), 0755), 0);
    });
    EXPECT_NE(log.find("The station does not run " + common_ + "/Tamsel/COM12." + op1_.name),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("/ChipLoad.exe: it belongs to " + op2_.name + ", who does not run this unit.\r\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("ChipLoad of"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 7), "exit -1") << log;
}

}  // namespace
}  // namespace tamsel
