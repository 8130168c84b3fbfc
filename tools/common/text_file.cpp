#include "tools/common/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamsel::tools {
namespace {

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Why the file described by info cannot be read whole, or empty.
std::string Refusal(const std::string& path, const struct stat& info, size_t maxBytes) {
    if (!S_ISREG(info.st_mode)) return path + " is " + KindOf(info.st_mode) + ", not a file";
    if (static_cast<uint64_t>(info.st_size) > maxBytes)
        return path + " is " + std::to_string(info.st_size) + " bytes, more than the " +
               std::to_string(maxBytes) + " such a file can be";
    return {};
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error,
                   size_t maxBytes) {
    // Looked at before it is opened: opening a device can do something of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (error = Refusal(path, info, maxBytes); !error.empty()) return false;
    // Without blocking, in case something else took its place meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &info) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
    } else {
        error = Refusal(path, info, maxBytes);
    }
    // One byte more than allowed shows a file that grew while it was read.
    contents.clear();
    char buffer[65536];
    while (error.empty()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
        } else if (n == 0) {
            break;
        } else if (contents.size() + static_cast<size_t>(n) > maxBytes) {
            error = path + " grew past the " + std::to_string(maxBytes) +
                    " bytes such a file can be while it was read";
        } else {
            contents.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return error.empty();
}

}  // namespace tamsel::tools
