#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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

// The user's login name, else the number.
std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

}  // namespace

std::string CommonAppDataFolder() {
    if (std::string env = EnvOrEmpty("TAMSEL_COMMON_APPDATA"); !env.empty())
        return AbsoluteFolder(env);
    if (::access("/var/lib", W_OK) == 0) return "/var/lib/";
    if (std::string xdg = EnvOrEmpty("XDG_DATA_HOME"); !xdg.empty()) return AbsoluteFolder(xdg);
    if (std::string home = EnvOrEmpty("HOME"); !home.empty())
        return AbsoluteFolder(WithSlash(home) + ".local/share");
    return std::string();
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

bool CreateFolders(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return IsFolder(path);
}

int OpenOwnFolder(const std::string& path, std::string& error) {
    // Never writable by group or others, whatever the umask allows; what is there now is judged
    // below, through the open descriptor.
    CreateFolders(path, 0755);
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
    if (::fstat(fd, &st) != 0) {
        error = "cannot examine " + path + ": " + std::strerror(errno);
    } else if (st.st_uid != ::geteuid()) {
        const std::string me = UserName(::geteuid());
        error = path + " belongs to " + UserName(st.st_uid) + ", not to " + me +
                ", who runs the station; give it to " + me + " (sudo chown " + me + " " + path +
                ") or remove it";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        error = path + " can be changed by other users (mode " + mode +
                "); allow only its owner to write to it (chmod go-w " + path + ")";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace tamsel
