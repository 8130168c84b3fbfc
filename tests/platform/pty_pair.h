// Test helpers for serial ports: a pseudo-terminal whose master side the test drives, and a
// temporary folder of COM<N> links (tests/temp_folder.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/temp_folder.h"

namespace tamsel::testing {

// A pseudo-terminal. The test holds the master (the far end of the line) and one slave
// descriptor, so that the line and its settings live on while the port is closed and opened
// again, as the simulated bench holds them.
class PtyPair {
  public:
    PtyPair() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) slavePath_ = name;
        if (master_ >= 0) ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        // A program the test starts must not hold the line open: closing the master has to
        // end it, as pulling out an adapter does.
        if (master_ >= 0) ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        if (slave_ >= 0) ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    ~PtyPair() {
        CloseMaster();
        if (slave_ >= 0) ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

    // The far end goes away, as a USB adapter that is pulled out.
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Writes bytes from the far end; false when not all were taken.
    bool Send(const std::vector<uint8_t>& bytes) const {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads at the far end until count bytes have come or timeoutMs has passed.
    std::vector<uint8_t> Receive(size_t count, int timeoutMs = 5000) const {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t chunk[4096];
            const size_t want = std::min(sizeof chunk, count - got.size());
            const ssize_t n = ::read(master_, chunk, want);
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // Waits until count bytes wait to be read at the slave side (the kernel hands bytes on
    // from the master a moment after they were written).
    bool WaitQueued(int count, int timeoutMs = 5000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int queued = 0;
            if (::ioctl(slave_, FIONREAD, &queued) == 0 && queued >= count) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            ::poll(nullptr, 0, 1);
        }
    }

    // The slave's line settings, as the far end sees them.
    termios Line() const {
        termios line{};
        ::tcgetattr(master_, &line);
        return line;
    }
    void SetLine(const termios& line) const { ::tcsetattr(master_, TCSANOW, &line); }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace tamsel::testing
