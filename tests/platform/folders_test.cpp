// The station's folders: where they are, and the checks on a folder that the tools run from.
#include "platform/folders.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/files.h"
#include "tests/station_group_guard.h"
#include "tests/temp_folder.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Runs the test body in folder, with the variable name set to value, and puts both back.
class InFolderWithVariable {
  public:
    // The current directory is read in the initializer list, before the body changes it, so the
    // destructor can return to where the test started.
    InFolderWithVariable(const std::string& folder, const char* name, const char* value)
        : name_(name), directory_(fs::current_path()) {
        // Only a set variable is remembered; when it was unset, earlier_ stays empty and the
        // destructor unsets it again rather than leaving an empty value behind.
        if (const char* earlier = std::getenv(name)) earlier_ = earlier;
        ::setenv(name, value, 1);
        fs::current_path(folder);
    }
    // Undoes the constructor's two steps in reverse order: directory first, then the variable.
    ~InFolderWithVariable() {
        fs::current_path(directory_);
        if (earlier_)
            ::setenv(name_, earlier_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Holds the caller's pointer, not a copy, so the name must outlive this object; the tests pass
    // string literals.
    const char* name_;
    fs::path directory_;
    std::optional<std::string> earlier_;
};

TEST(CommonAppDataFolder, RelativeSettingIsTakenFromTheCurrentDirectory) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    InFolderWithVariable scope(temp.path(), "TAMSEL_COMMON_APPDATA", "station data");
    // A relative setting is joined to the current directory and ends in a slash: with the temp
    // folder /tmp/x, "station data" gives "/tmp/x/station data/".
    EXPECT_EQ(CommonAppDataFolder(), fs::current_path().string() + "/station data/");
}

// Each case prepares one path and checks OpenOwnFolder on it: an empty messageParts means the
// folder must be opened, otherwise the error must start with the path and contain every part.
TEST(OpenOwnFolder, RefusesAFolderThatOthersCouldChangeAndSaysHowToMendIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> arrange;
        std::vector<std::string> messageParts;  // none: the folder is taken
    };
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    // The symbolic-link case points here; the final check that it is still empty shows that
    // refusing the link made nothing inside its target.
    const std::string elsewhere = temp.Join("elsewhere");
    fs::create_directory(elsewhere);
    // Returns an arrange function that sets the mode after creating the folder, so the umask
    // cannot change the mode under test.
    const auto folderWithMode = [](fs::perms mode) {
        return [mode](const std::string& path) {
            fs::create_directory(path);
            fs::permissions(path, mode);
        };
    };
    // owner_all | group_all is mode 770; all plus the sticky bit is still reported as mode 777 in
    // the message.
    std::vector<Case> cases = {
        {"own folder", folderWithMode(fs::perms::owner_all), {}},
        {"symbolic link to a folder",
         [&](const std::string& path) { fs::create_directory_symlink(elsewhere, path); },
         {" is a symbolic link", "remove it (rm "}},
        {"a file",
         [](const std::string& path) { std::ofstream(path) << "x"; },
         {" is not a folder"}},
        {"group may write",
         folderWithMode(fs::perms::owner_all | fs::perms::group_all),
         {" can be changed by other users (mode 770)", "(chmod go-w "}},
        {"others may write",
         folderWithMode(fs::perms::all | fs::perms::sticky_bit),
         {" can be changed by other users (mode 777)", "(chmod go-w "}},
    };
    // Only root can give a folder to uid 65534, so that case exists only when running as root.
    if (::geteuid() == 0) {
        cases.push_back(
            {"another user's",
             [](const std::string& path) {
                 fs::create_directory(path);
                 // An ASSERT inside this lambda returns only from the lambda, so the loop still
                 // runs OpenOwnFolder on that path.
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             },
             {" belongs to ", ", not to root, who runs the station", "(sudo chown root "}});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A fresh name per case, Tamsel0, Tamsel1 and so on, keeps each case clear of what earlier
        // ones left.
        const std::string path = temp.Join("Tamsel" + std::to_string(i));
        c.arrange(path);
        std::string error;
        const int fd = OpenOwnFolder(path, error);
        if (c.messageParts.empty()) {
            EXPECT_GE(fd, 0) << error;
        } else {
            EXPECT_EQ(fd, -1);
            // rfind(path, 0) == 0 holds only when the error begins with the path.
            EXPECT_EQ(error.rfind(path, 0), 0u) << error;
            for (const std::string& part : c.messageParts)
                EXPECT_NE(error.find(part), std::string::npos) << error;
        }
        // Closed whichever way the expectation went, so a wrongly accepted folder does not leak
        // its descriptor.
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Made with its missing parents, writable by this user alone whatever the umask allows.
TEST(OpenOwnFolder, MakesAMissingFolderAndItsParents0755) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    // With umask 0 a plain mkdir would give 0777, so 0755 shows that OpenOwnFolder sets the mode
    // itself; the umask is put back before any ASSERT can leave the test.
    const mode_t earlier = ::umask(0);
    std::string error;
    const int fd = OpenOwnFolder(temp.Join("data/Tamsel"), error);
    ::umask(earlier);
    EXPECT_GE(fd, 0) << error;
    for (const char* folder : {"data", "data/Tamsel"}) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(::stat(temp.Join(folder).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    if (fd >= 0) ::close(fd);
}

// The station folder (config.ini, the production record) is shared by operators of one group
// when their umask lets it be.
TEST(CreateFolders, FolderAndParentsFollowTheUmaskUpToGroupWritable) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    // Umask 002 turns a requested 0777 into 0775, which every made folder, parents included, must
    // show.
    const mode_t earlier = ::umask(002);
    const bool made = CreateFolders(temp.Join("data/Quollworks/Tamsel"));
    ::umask(earlier);
    EXPECT_TRUE(made);
    for (const char* folder : {"data", "data/Quollworks", "data/Quollworks/Tamsel"}) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(::stat(temp.Join(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0775u);
    }
}

// A shared station's folders: group-writable and set-group-ID, of the station's group (here this
// process's own group, which it is a member of), never writable by others.
class SharedFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        // A uid of -1 leaves the owner as it is; the process may give the folder its own effective
        // group without root.
        ASSERT_EQ(::chown(temp_.path().c_str(), static_cast<uid_t>(-1), group_), 0);
        // The set-group-ID bit makes folders created inside take the folder's group.
        ASSERT_EQ(::chmod(temp_.path().c_str(), 02770), 0);
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        // lstat reports a link's own mode, not its target's; a missing path gives 0, which no case
        // expects.
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    testing::TempDir temp_;
    const gid_t group_ = ::getegid();
};

TEST_F(SharedFolder, TakesAFolderOfTheGroupThatOthersCannotWriteAndRefusesTheRest) {
    struct Case {
        const char* name;
        mode_t mode;
        std::optional<gid_t> sharingGroup;
        std::vector<std::string> messageParts;  // none: the folder is taken
    };
    // 02775 is taken because others may only read; plain 0770 is refused for lacking set-group-ID;
    // a sharing group other than the folder's own, or no sharing group at all, makes any group
    // write count as a change by others.
    const std::vector<Case> cases = {
        {"group-writable, set-group-ID", 02770, group_, {}},
        {"readable by others too", 02775, group_, {}},
        {"others may write", 02777, group_, {" (mode 777)", "(chmod o-w "}},
        {"not set-group-ID",
         0770,
         group_,
         {" can be changed by other users (mode 770)", "(chmod go-w "}},
        {"of another group", 02770, group_ + 1, {" can be changed by other users", "(chmod go-w "}},
        {"no station group on this machine", 02770, std::nullopt, {"(chmod go-w "}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The COM names here are only distinct folder names.
        const std::string path = temp_.Join("COM" + std::to_string(i));
        ASSERT_TRUE(fs::create_directory(path));
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::string error;
        const int fd = OpenOwnFolder(path, error, c.sharingGroup);
        if (c.messageParts.empty()) {
            EXPECT_GE(fd, 0) << error;
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(error.rfind(path, 0), 0u) << error;
            for (const std::string& part : c.messageParts)
                EXPECT_NE(error.find(part), std::string::npos) << error;
        }
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(SharedFolder, RefusesALinkToASharedFolder) {
    const std::string target = temp_.Join("target");
    ASSERT_TRUE(fs::create_directory(target));
    ASSERT_EQ(::chmod(target.c_str(), 02770), 0);
    // The link's target is a proper shared folder, so the refusal comes from the link alone.
    ASSERT_TRUE(temp_.Link("COM1", target));
    std::string error;
    EXPECT_EQ(OpenOwnFolder(temp_.Join("COM1"), error, group_), -1);
    EXPECT_NE(error.find(" is a symbolic link"), std::string::npos) << error;
}

// Only root can give a folder to another user.
TEST_F(SharedFolder, RefusesAFolderOfAUserOutsideTheGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    const uid_t nobody = 65534;
    // 65534 stands in for a user outside the group; the test asserts this rather than assuming it.
    ASSERT_FALSE(IsGroupMember(nobody, group_));
    const std::string path = temp_.Join("COM1");
    ASSERT_TRUE(fs::create_directory(path));
    ASSERT_EQ(::chown(path.c_str(), nobody, group_), 0);
    ASSERT_EQ(::chmod(path.c_str(), 02770), 0);
    std::string error;
    EXPECT_EQ(OpenOwnFolder(path, error, group_), -1);
    for (const char* part :
         {" belongs to ", ", who is not in the group tamsel", "(sudo chown root "})
        EXPECT_NE(error.find(part), std::string::npos) << error;
}

// An operator outside the group is told how to join it. The check runs in a child process that
// gives up root for good.
TEST_F(SharedFolder, AnOperatorOutsideTheGroupIsToldHowToJoinIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an operator outside the group";
    const std::string path = temp_.Join("COM1");
    ASSERT_TRUE(fs::create_directory(path));
    ASSERT_EQ(::chmod(path.c_str(), 02775), 0);
    // Others need search permission on both folders for the child, running as 65534, to reach the
    // path.
    ASSERT_EQ(::chmod(temp_.path().c_str(), 02775), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        const uid_t nobody = 65534;
        // Supplementary groups and the group ID are dropped before the user ID, since once the
        // user ID is no longer root the other two calls would fail; exit 2 marks that failure.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(2);
        std::string error;
        const int fd = OpenOwnFolder(path, error, group_);
        // Exit codes: 3 when the error cannot be sent, 1 when the folder was wrongly opened, 0
        // when it was refused.
        if (::write(pipeFds[1], error.data(), error.size()) < 0) ::_exit(3);
        ::_exit(fd >= 0 ? 1 : 0);
    }
    ::close(pipeFds[1]);
    std::string error;
    char chunk[512];
    // Reads until end of file, which comes once the child exits, because the parent has closed its
    // own write end.
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;)
        error.append(chunk, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << error;
    const std::string user = UserName(65534);
    EXPECT_EQ(error, path + " is the station's shared folder, and " + user +
                         " is not in the group tamsel that shares this station's files; add them "
                         "(sudo adduser " +
                         user + " tamsel) and log in again");
}

// Whatever the operator's umask, another member can write what one member made.
TEST_F(SharedFolder, FoldersMadeThereAreGroupWritableAndSetGroupIdWhateverTheUmask) {
    const mode_t earlier = ::umask(077);
    std::string error;
    // Under umask 077 a plain mkdir would give 0700; both OpenOwnFolder and CreateFolders (given
    // 0775 and the group) must still give 02775, parents included.
    const int fd = OpenOwnFolder(temp_.Join("Tamsel/COM1"), error, group_);
    const bool made = CreateFolders(temp_.Join("Quollworks/Tamsel/"), 0775, group_);
    ::umask(earlier);
    EXPECT_GE(fd, 0) << error;
    EXPECT_TRUE(made);
    for (const char* folder : {"Tamsel", "Tamsel/COM1", "Quollworks", "Quollworks/Tamsel"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(ModeOf(temp_.Join(folder)), 02775u);
    }
    if (fd >= 0) ::close(fd);
}

TEST_F(SharedFolder, AFileOfAFixedModeIsGivenTheGroupsWriteThereOnly) {
    const std::string elsewhere = temp_.Join("own");
    ASSERT_TRUE(fs::create_directory(elsewhere));
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    // The same 0644 file goes in the shared folder and in a 0755 folder of no sharing; only the
    // first gains group write, becoming 0664.
    for (const std::string& path : {temp_.Join("record.db"), elsewhere + "/record.db"}) {
        std::ofstream(path) << "x";
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        ShareWithStationGroup(path, group_);
    }
    EXPECT_EQ(ModeOf(temp_.Join("record.db")), 0664u);
    EXPECT_EQ(ModeOf(elsewhere + "/record.db"), 0644u);
}

// The operator's umask holds for every file the station makes outside its shared folder (an
// export into a home folder, say); inside it, a new file is the group's to read and write too.
TEST(StationUmask, HoldsOutsideTheSharedFolderWhileTheGroupMayWriteInside) {
    const test::StationGroupGuard stationGroup;
    // The guard supplies the station group, so StationGroupId below is dereferenced only after
    // this check passes.
    if (!stationGroup.Group()) GTEST_SKIP() << "no group tamsel, and making one needs root";
    testing::TempDir temp;
    const std::string shared = temp.Join("station");
    const std::string home = temp.Join("home");
    ASSERT_TRUE(fs::create_directory(shared) && fs::create_directory(home));
    ASSERT_EQ(::chown(shared.c_str(), static_cast<uid_t>(-1), *StationGroupId()), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    ::setenv("TAMSEL_COMMON_APPDATA", shared.c_str(), 1);
    struct Case {
        mode_t umask;
        mode_t outside;
        mode_t inside;
    };
    // Umask 022 gives 0644 outside and 0664 inside; 077 gives 0600 outside and 0660 inside, group
    // read and write being added only in the shared folder.
    for (const Case c : {Case{022, 0644, 0664}, Case{077, 0600, 0660}}) {
        SCOPED_TRACE(c.umask);
        const mode_t earlier = ::umask(c.umask);
        EXPECT_EQ(CommonAppDataFolder(), shared + "/");
        const std::string exported = home + "/export.csv";
        const std::string config = shared + "/config.ini";
        std::string error;
        EXPECT_TRUE(ReplaceFileWhole(exported, "rows", error)) << error;
        EXPECT_TRUE(ReplaceFileWhole(config, "[Download]", error)) << error;
        // umask returns the previous mask, so this both restores the earlier one and checks that
        // ReplaceFileWhole left the operator's mask unchanged.
        EXPECT_EQ(::umask(earlier), c.umask);  // left as the operator set it
        struct stat st {};
        ASSERT_EQ(::stat(exported.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.outside);
        ASSERT_EQ(::stat(config.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.inside);
        // Removed so the next case writes new files whose modes come from its own umask.
        fs::remove(exported);
        fs::remove(config);
    }
    ::unsetenv("TAMSEL_COMMON_APPDATA");
}

TEST(JoinStationGroupAdvice, NamesTheUserAndTheCommand) {
    // The advice names the effective user both as the one lacking the group and in the adduser
    // command.
    const std::string advice = JoinStationGroupAdvice();
    const std::string user = UserName(::geteuid());
    EXPECT_EQ(advice, user +
                          " is not in the group tamsel that shares this station's files; add "
                          "them (sudo adduser " +
                          user + " tamsel) and log in again");
}

}  // namespace
}  // namespace tamsel
