#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tamsel {
namespace {

std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

bool IsFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::string CommonAppDataFolder() {
    if (std::string env = EnvOrEmpty("TAMSEL_COMMON_APPDATA"); !env.empty()) return WithSlash(env);
    if (::access("/var/lib", W_OK) == 0) return "/var/lib/";
    if (std::string xdg = EnvOrEmpty("XDG_DATA_HOME"); !xdg.empty()) return WithSlash(xdg);
    if (std::string home = EnvOrEmpty("HOME"); !home.empty()) return WithSlash(home) + ".local/share/";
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

bool CreateFolders(const std::string& path) {
    if (path.empty()) return false;
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0775) != 0 && errno != EEXIST) return false;
    }
    if (::mkdir(path.c_str(), 0775) != 0 && errno != EEXIST) return false;
    return IsFolder(path);
}

}  // namespace tamsel
