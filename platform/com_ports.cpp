/*
 * Opens COM ports by number for exclusive use and lists the numbers that can be opened.
 * OpenComDevice turns the number into a path with ComDevicePath, opens it non-blocking, then runs
 * its checks in order: a tty, no exclusive flag set by another program, an flock it can take, and
 * finally the flag set for itself. Any failed step closes the descriptor and returns an operator
 * message instead. CloseComDevice undoes the flag and the lock before closing. EnumComPorts walks
 * ListComMap's order and, unless told to skip, keeps only the numbers whose open and close
 * succeed.
 */
#include "platform/com_ports.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace tamsel {
namespace {

// A failed stat or a device owned by group 0 gets the advice to give it a group of its own;
// otherwise the group is named, by its name when getgrgid knows it and by its number otherwise.
std::string PermissionAdvice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_gid == 0)
        return "only root may open it; give the device a group of its own (a udev rule) and add "
               "the user to it";
    std::string group = std::to_string(st.st_gid);
    if (const struct group* entry = ::getgrgid(st.st_gid)) group = entry->gr_name;
    return "add the user to the group '" + group + "' (sudo usermod -aG " + group +
           " $USER) and log in again";
}

// ENOENT, ENXIO, ENODEV and EIO all read as a missing port; EACCES and EPERM add the group advice;
// EBUSY reads as in use.
std::string OpenFailure(const std::string& port, const std::string& path, int error) {
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case EIO:  // a ttyS node without a UART behind it
            return port + ": no such port (" + path + ": " + std::strerror(error) + ")";
        case EACCES:
        case EPERM:
            return port + ": permission denied on " + path + "; " + PermissionAdvice(path);
        case EBUSY:
            return port + " is in use: " + path + " is held by another program";
        default:
            return port + ": cannot open " + path + ": " + std::strerror(error);
    }
}

}  // namespace

ComDevice OpenComDevice(int n, const ComMapSources& sources) {
    const std::string port = "COM" + std::to_string(n);
    const std::string path = ComDevicePath(n, sources);
    // The message names the map folder only when one is set.
    if (path.empty()) {
        std::string where = sources.mapFolder.empty()
                                ? std::string()
                                : "no link " + port + " in " + sources.mapFolder + " and ";
        return {-1, port + ": no such port (" + where + "no serial device of this machine has " +
                        "that number)"};
    }
    // Non-blocking, so that a modem line (carrier) cannot hold up the open or a transfer.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {-1, OpenFailure(port, path, errno)};

    std::string error;
    int exclusive = 0;
    // Each check runs only when the ones before it passed; a failing TIOCGEXCL is not an error and
    // falls through to the lock. The exclusive flag is taken last, so a refusal never leaves it
    // set on a tty that someone else holds.
    if (!::isatty(fd)) {
        error = port + ": " + path + " is not a serial device";
    } else if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        // Root passes the exclusive flag that another program has set, so look at it.
        error = port + " is in use: " + path + " is held by another program";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        // EWOULDBLOCK means another open of the device holds the lock, which may be another
        // descriptor of this very process.
        error = lockError == EWOULDBLOCK
                    ? port + " is in use: " + path + " is held by another program"
                    : port + ": cannot lock " + path + ": " + std::strerror(lockError);
    } else if (::ioctl(fd, TIOCEXCL) != 0) {
        const char* reason = std::strerror(errno);
        error = port + ": cannot take " + path + " for exclusive use: " + reason;
    }
    // Closing the descriptor also releases any lock it took.
    if (!error.empty()) {
        ::close(fd);
        return {-1, std::move(error)};
    }
    return {fd, std::string()};
}

// A negative fd returns -1 without touching anything; the results of the ioctl and the unlock are
// not checked.
int CloseComDevice(int fd) {
    if (fd < 0) return -1;
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    return ::close(fd);
}

std::vector<int> EnumComPorts(int maxValues, bool skipProbe, const ComMapSources& sources) {
    std::set<int> numbers;
    const std::vector<ComMapEntry> entries = ListComMap(sources);
    // A negative maxValues counts as 0. For example, maxValues 2 with five entries examines only
    // the first two in ListComMap's order, which puts map-folder entries first, so machine devices
    // may never be reached.
    const size_t examined = std::min(entries.size(), static_cast<size_t>(std::max(maxValues, 0)));
    for (size_t i = 0; i < examined; ++i) {
        const int number = entries[i].number;
        if (!skipProbe) {
            const ComDevice probe = OpenComDevice(number, sources);
            if (probe.fd < 0) continue;
            CloseComDevice(probe.fd);
        }
        numbers.insert(number);
    }
    // The set yields the numbers ascending, with duplicates removed.
    return {numbers.begin(), numbers.end()};
}

}  // namespace tamsel
