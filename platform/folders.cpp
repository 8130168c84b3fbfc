#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/station_group.h"

namespace tamsel {
namespace {

std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

// Absolute (a relative path is taken from the current directory), with a trailing '/'; empty
// for an empty path or when the current directory is gone.
std::string AbsoluteFolder(const std::string& path) {
    if (path.empty()) return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? std::string() : WithSlash(absolute.string());
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The all-users data folder before the sharing check.
std::string ChosenDataFolder() {
    if (std::string env = EnvOrEmpty("TAMSEL_COMMON_APPDATA"); !env.empty())
        return AbsoluteFolder(env);
    // Set only when building the installed programs, so that a station folder on this machine
    // never changes what a build tree's programs and tests do.
    if (std::string_view station = TAMSEL_STATION_DATADIR; !station.empty()) {
        const std::string folder = WithSlash(std::string(station));
        if (IsFolder(folder)) return folder;
    }
    if (::access("/var/lib", W_OK) == 0) return "/var/lib/";
    if (std::string xdg = EnvOrEmpty("XDG_DATA_HOME"); !xdg.empty()) return AbsoluteFolder(xdg);
    if (std::string home = EnvOrEmpty("HOME"); !home.empty())
        return AbsoluteFolder(WithSlash(home) + ".local/share");
    return std::string();
}

// In a shared folder, a new folder gets the group's write permission whatever the mode asked
// (set-group-ID and the group come from its parent).
void MakeFolder(const std::string& path, mode_t mode, std::optional<gid_t> sharingGroup) {
    if (::mkdir(path.c_str(), mode) != 0) return;
    const size_t slash = path.rfind('/', path.size() - 2);
    struct stat parent {};
    if (slash != std::string::npos && ::stat(path.substr(0, slash + 1).c_str(), &parent) == 0 &&
        IsSharedFolder(parent, sharingGroup))
        ::chmod(path.c_str(), (mode & ~static_cast<mode_t>(S_IWOTH)) | S_IRWXG | S_ISGID);
}

}  // namespace

std::string CommonAppDataFolder() {
    return ChosenDataFolder();
}

std::string TempFolder() {
    std::string tmp = EnvOrEmpty("TMPDIR");
    return WithSlash(tmp.empty() ? std::string("/tmp") : tmp);
}

std::string ProgramFolder() {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::string();
    buffer.resize(static_cast<size_t>(n));
    const size_t slash = buffer.rfind('/');
    return slash == std::string::npos ? std::string() : buffer.substr(0, slash + 1);
}

bool CreateFolders(const std::string& path, mode_t mode, std::optional<gid_t> sharingGroup) {
    if (path.empty()) return false;
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        MakeFolder(path.substr(0, pos), mode, sharingGroup);
    MakeFolder(path, mode, sharingGroup);
    return IsFolder(path);
}

int OpenOwnFolder(const std::string& path, std::string& error, std::optional<gid_t> sharingGroup) {
    // Never writable by others, nor by the group outside a shared folder, whatever the umask
    // allows; what is there now is judged below, through the open descriptor.
    CreateFolders(path, 0755, sharingGroup);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        struct stat st {};
        const bool there = ::lstat(path.c_str(), &st) == 0;
        if (there && S_ISLNK(st.st_mode))
            error = path +
                    " is a symbolic link, so its files could be written elsewhere; remove it (rm " +
                    path + ") and a folder is made in its place";
        else if (there && !S_ISDIR(st.st_mode))
            error = path + " is not a folder; remove it or move it away";
        else
            error = "cannot create or open " + path + ": " + std::strerror(why);
        return -1;
    }
    struct stat st {};
    const bool examined = ::fstat(fd, &st) == 0;
    const int examineError = examined ? 0 : errno;
    const bool shared = examined && IsSharedFolder(st, sharingGroup);
    const std::string me = UserName(::geteuid());
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    if (!examined) {
        error = "cannot examine " + path + ": " + std::strerror(examineError);
    } else if (shared && (st.st_mode & S_IWOTH) != 0) {
        error = path + " can be changed by users outside the group " +
                std::string(kStationGroupName) + " (mode " + mode +
                "); allow only the group to write to it (chmod o-w " + path + ")";
    } else if (shared && !IsGroupMember(st.st_uid, *sharingGroup)) {
        error = path + " belongs to " + UserName(st.st_uid) + ", who is not in the group " +
                std::string(kStationGroupName) + "; give it to root (sudo chown root " + path +
                ") or remove it";
    } else if (shared && ::geteuid() != 0 && !ProcessHasGroup(*sharingGroup)) {
        error = path + " is the station's shared folder, and " + JoinStationGroupAdvice();
    } else if (shared) {
        return fd;
    } else if (st.st_uid != ::geteuid()) {
        error = path + " belongs to " + UserName(st.st_uid) + ", not to " + me +
                ", who runs the station; give it to " + me + " (sudo chown " + me + " " + path +
                ") or remove it";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + " can be changed by other users (mode " + mode +
                "); allow only its owner to write to it (chmod go-w " + path + ")";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace tamsel
