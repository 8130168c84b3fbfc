// Standard output as tamsel-cli writes it: the log, the events, the verdicts. Written straight
// to the file descriptor, never through a buffer that could keep half a line for later. Once a
// write fails (a full disk), nothing more goes on the stream, so that a line cut short is never
// followed by another; in a plain file the part of it that got out is taken back, so that the
// file holds whole lines only. What did not get out is counted, so that the run can say so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string_view>

namespace tamsel {

class LineOutput {
  public:
    explicit LineOutput(int fd);
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Writes text whole, in as many writes as it takes (waiting while a non-blocking stream is
    // full); once a write has failed, only counts its lines. A line may come in several pieces.
    // Any thread.
    void Write(std::string_view text);

    // The error of the write that failed (ENOSPC, say); 0 while none has. A closed pipe (EPIPE)
    // is a reader that went away, no failure: 0 then too, though nothing more is written.
    int Error() const;
    // The lines that did not get out whole, the one cut short included.
    size_t LinesLost() const;

  private:
    // After a failed write: a line begun in a plain file is taken back, unless something else
    // was written there since it began (standard error on the same file, say).
    void TakeBackCutLine();            // with mutex_ held
    void Lose(std::string_view text);  // with mutex_ held

    mutable std::mutex mutex_;
    const int fd_;
    const bool plainFile_;
    bool ended_ = false;      // a write failed: nothing more is written
    int error_ = 0;           // its errno
    size_t lineWritten_ = 0;  // bytes of the unfinished line written so far
    off_t lineStart_ = -1;    // where in the plain file it began; -1: unknown
    size_t linesLost_ = 0;    // lost lines that have ended
    bool lostOpen_ = false;   // the last line lost has not ended yet
};

}  // namespace tamsel
