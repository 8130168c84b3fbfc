/*
 * Replaces files all at once. Data goes to a temporary file made by mkostemp beside the target,
 * and Commit fsyncs it, closes it and renames it over the target. The calls must come in the order
 * Open, then any number of Append, then Commit. Until Commit succeeds, the destructor deletes the
 * temporary file and leaves the target as it was. IsPlainFileTarget is a separate check, done with
 * lstat, of what the target is now.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/station_group.h"

namespace tamsel {

namespace {

// Always returns false, so callers can return its result directly.
bool Fail(std::string& error, const std::string& what, int err) {
    error = what + ": " + std::strerror(err);
    return false;
}

}  // namespace

// After a successful Commit, fd_ is -1 and temporary_ is empty, so this does nothing; otherwise
// the unfinished temporary file is removed.
WholeFileWriter::~WholeFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool WholeFileWriter::Open(std::string& error) {
    // The temporary file sits in the target's own folder, so the final rename stays within one
    // filesystem; mkostemp replaces the six X's in place.
    std::string temporary = path_ + ".XXXXXX";
    fd_ = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd_ < 0) return Fail(error, "cannot create a file beside " + path_, errno);
    temporary_ = std::move(temporary);

    struct stat st {};
    // An existing file keeps all its permission bits (07777). A new one gets 0666 less the umask:
    // umask 022 gives 0644, which becomes 0664 in a shared folder.
    mode_t mode = 0666;
    if (::stat(path_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is set to 0 and put back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
        // A new file of a shared station's folder is for every member of the group, whatever
        // this operator's umask; anywhere else the umask holds.
        const size_t slash = path_.rfind('/');
        struct stat folder {};
        // "log.txt" has no slash and so looks at "."; "/a/b" looks at "/a/".
        if (::stat(slash == std::string::npos ? "." : path_.substr(0, slash + 1).c_str(),
                   &folder) == 0 &&
            IsSharedFolder(folder, StationGroupId()))
            mode |= S_IRGRP | S_IWGRP;
    }
    (void)::fchmod(fd_, mode);
    return true;
}

bool WholeFileWriter::Append(std::string_view bytes, std::string& error) {
    size_t written = 0;
    while (written < bytes.size()) {
        // Short writes loop until every byte is written, EINTR is retried, and a write of zero
        // bytes is reported as EIO.
        const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(error, "cannot write " + path_, n < 0 ? errno : EIO);
        written += static_cast<size_t>(n);
    }
    return true;
}

bool WholeFileWriter::Commit(std::string& error) {
    // fd_ becomes -1 first, so the destructor never closes it a second time; temporary_ is left in
    // place, so a failure below still gets the file unlinked.
    const int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(error, "cannot write " + path_, err);
    }
    if (::close(fd) != 0) return Fail(error, "cannot write " + path_, errno);
    // The rename happens only after the data has reached the disk, and it swaps the target in one
    // step.
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return Fail(error, "cannot replace " + path_, errno);
    }
    // Once cleared, the destructor no longer unlinks what is now the target.
    temporary_.clear();
    return true;
}

bool ReplaceFileWhole(const std::string& path, std::string_view bytes, std::string& error) {
    WholeFileWriter file(path);
    // Stops at the first failure, and the writer's destructor then removes the temporary file.
    return file.Open(error) && file.Append(bytes, error) && file.Commit(error);
}

bool IsPlainFileTarget(const std::string& path, std::string& error) {
    struct stat st {};
    // lstat does not follow a link, so the link itself is judged; a missing path is acceptable.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return Fail(error, "cannot look at " + path, errno);
    }
    if (S_ISREG(st.st_mode)) return true;
    const char* kind = S_ISLNK(st.st_mode)                          ? "a symbolic link"
                       : S_ISDIR(st.st_mode)                        ? "a folder"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "something else";
    error = path + " is " + kind + ", not a plain file; name a new or a regular file";
    return false;
}

}  // namespace tamsel
