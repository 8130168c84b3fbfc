/*
 * Writes standard output straight to the descriptor, under one mutex. It tracks how much of the
 * current line has got out and, in a plain file, where that line began. After the first failed
 * write the partial line can then be cut back off the file. From then on Write only counts what it
 * drops, through Lose. Error and LinesLost report afterwards what happened.
 */
#include "cli/line_output.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tamsel {
namespace {

// Only a regular file can be measured, truncated and seeked back. A pipe or a terminal keeps
// whatever got out.
bool IsPlainFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

LineOutput::LineOutput(int fd) : fd_(fd), plainFile_(IsPlainFile(fd)) {}

void LineOutput::Write(std::string_view text) {
    std::lock_guard lock(mutex_);
    while (!ended_ && !text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n > 0) {
            const std::string_view written = text.substr(0, static_cast<size_t>(n));
            text.remove_prefix(written.size());
            const size_t lastEnd = written.rfind('\n');
            // begun means this piece starts a new line: it holds a line feed, or nothing of the
            // current line was written before it. For example "ab\ncd" written at offset 100 ends
            // at 105, leaving lineWritten_ 2 and lineStart_ 103.
            const bool begun = lastEnd != std::string_view::npos || lineWritten_ == 0;
            lineWritten_ = lastEnd == std::string_view::npos ? lineWritten_ + written.size()
                                                             : written.size() - lastEnd - 1;
            if (begun && lineWritten_ > 0 && plainFile_) {
                // The offset after the write, less the open line's bytes. If lseek fails,
                // lineStart_ becomes -1 and TakeBackCutLine then leaves the file alone.
                const off_t at = ::lseek(fd_, 0, SEEK_CUR);
                lineStart_ = at < 0 ? -1 : at - static_cast<off_t>(lineWritten_);
            }
            continue;
        }
        // An interrupted write is retried. A full non-blocking stream is waited on until it can
        // take more; poll's own result is not checked, as the retry shows the outcome.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        ended_ = true;
        error_ = n < 0 ? errno : EIO;  // a write that takes nothing would never end
        TakeBackCutLine();
    }
    // Whatever text is left is counted as lost. After an earlier failure, the loop above never
    // runs and all of text is left.
    Lose(text);
}

void LineOutput::TakeBackCutLine() {
    if (!plainFile_ || lineWritten_ == 0 || lineStart_ < 0) return;
    struct stat info {};
    // Truncates only when the file ends exactly where the cut line's bytes end, so bytes anyone
    // else appended are never removed.
    if (::fstat(fd_, &info) != 0 || info.st_size != lineStart_ + static_cast<off_t>(lineWritten_))
        return;
    // Back to where the line began too: standard error on the same file goes on from there.
    if (::ftruncate(fd_, lineStart_) == 0) ::lseek(fd_, lineStart_, SEEK_SET);
}

void LineOutput::Lose(std::string_view text) {
    if (text.empty()) return;
    // For example losing "a\nb" adds 1 ended line and sets lostOpen_, so LinesLost reports 2. A
    // later lost piece that ends in '\n' closes the open line and clears lostOpen_.
    linesLost_ += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    lostOpen_ = !text.ends_with('\n');
}

int LineOutput::Error() const {
    std::lock_guard lock(mutex_);
    return error_ == EPIPE ? 0 : error_;
}

size_t LineOutput::LinesLost() const {
    std::lock_guard lock(mutex_);
    return linesLost_ + (lostOpen_ ? 1 : 0);
}

}  // namespace tamsel
