// The station's folders: where they are, and the checks on a folder that the tools run from.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/temp_folder.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Runs the test body in folder, with the variable name set to value, and puts both back.
class InFolderWithVariable {
  public:
    InFolderWithVariable(const std::string& folder, const char* name, const char* value)
        : name_(name), directory_(fs::current_path()) {
        if (const char* earlier = std::getenv(name)) earlier_ = earlier;
        ::setenv(name, value, 1);
        fs::current_path(folder);
    }
    ~InFolderWithVariable() {
        fs::current_path(directory_);
        if (earlier_)
            ::setenv(name_, earlier_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    fs::path directory_;
    std::optional<std::string> earlier_;
};

TEST(CommonAppDataFolder, RelativeSettingIsTakenFromTheCurrentDirectory) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    InFolderWithVariable scope(temp.path(), "TAMSEL_COMMON_APPDATA", "station data");
    EXPECT_EQ(CommonAppDataFolder(), fs::current_path().string() + "/station data/");
}

TEST(OpenOwnFolder, RefusesAFolderThatOthersCouldChangeAndSaysHowToMendIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> arrange;
        std::vector<std::string> messageParts;  // none: the folder is taken
    };
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string elsewhere = temp.Join("elsewhere");
    fs::create_directory(elsewhere);
    const auto folderWithMode = [](fs::perms mode) {
        return [mode](const std::string& path) {
            fs::create_directory(path);
            fs::permissions(path, mode);
        };
    };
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
    if (::geteuid() == 0) {
        cases.push_back(
            {"another user's",
             [](const std::string& path) {
                 fs::create_directory(path);
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             },
             {" belongs to ", ", not to root, who runs the station", "(sudo chown root "}});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = temp.Join("Tamsel" + std::to_string(i));
        c.arrange(path);
        std::string error;
        const int fd = OpenOwnFolder(path, error);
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
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Made with its missing parents, writable by this user alone whatever the umask allows.
TEST(OpenOwnFolder, MakesAMissingFolderAndItsParents0755) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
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
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    if (fd >= 0) ::close(fd);
}

// The station folder (config.ini, the production record) is shared by operators of one group
// when their umask lets it be.
TEST(CreateFolders, FolderAndParentsFollowTheUmaskUpToGroupWritable) {
    testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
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

}  // namespace
}  // namespace tamsel
