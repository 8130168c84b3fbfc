#include "bledownload/tool_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/profile.h"
#include "platform/station_group.h"
#include "platform/window.h"

namespace tamsel {
namespace {

struct ToolFolderSetting {
    std::string folder;  // empty: the station names none
    std::string namedBy;
};

// Tells the operator why the unit cannot be programmed with the station's tools.
bool Refuse(const std::string& reason) {
    AppendLog(reason + " The module is not programmed.\r\n");
    if (StationWindow* window = MainWindow())
        window->ShowMessageBox(reason, kApplicationName, MessageIcon::Warning);
    return false;
}

bool ReadSetting(const std::string& configIniPath, ToolFolderSetting& setting, std::string& error) {
    if (const char* variable = std::getenv(std::string(kToolFolderVariable).c_str());
        variable != nullptr && *variable != '\0') {
        setting = {variable, std::string(kToolFolderVariable)};
        return true;
    }
    ProfileFile config;
    if (!config.Load(configIniPath, &error)) return false;
    std::string folder = config.GetString("Download", "ToolFolder", "");
    if (!folder.empty() && folder.front() != '/') {
        const size_t slash = configIniPath.rfind('/');
        if (slash != std::string::npos) folder = configIniPath.substr(0, slash + 1) + folder;
    }
    setting = {std::move(folder), configIniPath + " [Download] ToolFolder"};
    return true;
}

// The station runs the tools for whoever presses Start next, so whoever may change them could
// run anything as that operator: a tool folder and each file in it must belong to root or to the
// operator running the unit, and nobody else may write them (not the station's group, whose
// members may all change config.ini, not others). Empty when it is trusted, else why not and
// the fix.
std::string Untrusted(const struct stat& st, const std::string& path) {
    const uid_t me = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
        return "it belongs to " + UserName(st.st_uid) + ", not to root" +
               (me == 0 ? std::string() : " or " + UserName(me)) +
               ", and the station would run what its owner puts there; give it to root (sudo "
               "chown root " +
               path + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        return "users other than its owner may change it (mode " + std::string(mode) +
               "), and the station would run what they put there; allow only its owner to write "
               "to it (chmod go-w " +
               path + ")";
    }
    return {};
}

enum class FileState { Absent, Read, Unusable };

// Reads the folder's file of that name whole. Never follows into anything but a plain file, and
// never blocks on one (a named pipe, a device).
FileState ReadToolFile(int folderFd, const std::string& folder, const std::string& name,
                       std::vector<uint8_t>& bytes, std::string& why) {
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat link {};
        if (error != ENOENT) {
            why = std::strerror(error);
        } else if (::fstatat(folderFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
            why = "it is a link to a file that does not exist";
        } else {
            return FileState::Absent;
        }
        return FileState::Unusable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a plain file";
        ::close(fd);
        return FileState::Unusable;
    }
    if (why = Untrusted(st, folder + "/" + name); !why.empty()) {
        ::close(fd);
        return FileState::Unusable;
    }
    bytes.clear();
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return FileState::Unusable;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (bytes.empty()) {
        why = "it is empty";
        return FileState::Unusable;
    }
    return FileState::Read;
}

// The station's tools as UseStationTools takes them: the folder (empty when none is named),
// the files it holds by payload id and the log's lines about each payload. Empty when they can
// be used, else the reason.
struct StationTools {
    std::string folder;
    std::map<int32_t, std::vector<uint8_t>> files;
    std::string lines;
};

std::string ReadStationTools(const std::vector<PayloadEntry>& payloadTable,
                             const std::string& configIniPath, StationTools& tools) {
    ToolFolderSetting setting;
    std::string error;
    if (!ReadSetting(configIniPath, setting, error))
        return "The tool folder setting cannot be read: " + error + ".";
    if (setting.folder.empty()) return {};

    const std::string named =
        "The tool folder " + setting.folder + " (named by " + setting.namedBy + ")";
    const int folderFd = ::open(setting.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        const int why = errno;
        if (why == ENOENT) return named + " does not exist.";
        if (why == ENOTDIR) return named + " is not a folder.";
        return named + " cannot be read: " + std::strerror(why) + ".";
    }
    struct stat folderStat {};
    std::string distrust = ::fstat(folderFd, &folderStat) == 0
                               ? Untrusted(folderStat, setting.folder)
                               : std::string("cannot examine it: ") + std::strerror(errno);
    if (!distrust.empty()) {
        ::close(folderFd);
        return named + " is not used: " + distrust + ".";
    }

    std::string names;
    for (const PayloadEntry& row : payloadTable) {
        std::vector<uint8_t> bytes;
        std::string why;
        const FileState state = ReadToolFile(folderFd, setting.folder, row.fileName, bytes, why);
        if (state == FileState::Unusable) {
            ::close(folderFd);
            return "Cannot use " + setting.folder + "/" + row.fileName +
                   " from the tool folder: " + why + ".";
        }
        names += (names.empty() ? "" : ", ") + row.fileName;
        if (state == FileState::Absent) {
            tools.lines += "  " + row.fileName + ": built-in (not in the tool folder)\r\n";
            continue;
        }
        tools.lines += "  " + row.fileName + ": the tool folder's (" +
                       std::to_string(bytes.size()) + " bytes)\r\n";
        tools.files[row.resourceId] = std::move(bytes);
    }
    ::close(folderFd);
    if (tools.files.empty()) return named + " holds none of the download's files (" + names + ").";
    tools.folder = setting.folder;
    return {};
}

}  // namespace

bool UseStationTools(ModuleDownloader& downloader, const std::string& configIniPath) {
    StationTools tools;
    if (std::string reason = ReadStationTools(downloader.PayloadTable(), configIniPath, tools);
        !reason.empty())
        return Refuse(reason);
    if (tools.folder.empty()) return true;
    AppendLog("Download tools from the tool folder " + tools.folder + ":\r\n" + tools.lines);
    // Shared with the downloader's payload source, which may outlive this call.
    auto files = std::make_shared<std::map<int32_t, std::vector<uint8_t>>>(std::move(tools.files));
    downloader.SetPayloadSource(
        [files](int32_t id, std::string_view type) -> std::span<const uint8_t> {
            const auto own = files->find(id);
            if (own != files->end()) return own->second;
            return EmbeddedPayload(id, type);
        });
    return true;
}

std::string StationToolsProblem(const std::string& configIniPath) {
    const ModuleDownloader any("", "", 0);
    StationTools tools;
    return ReadStationTools(any.PayloadTable(), configIniPath, tools);
}

}  // namespace tamsel
