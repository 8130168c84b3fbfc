#include "serial/serial_port.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/com_ports.h"
#include "serial/line_speed.h"

namespace tamsel {
namespace {

// Time-outs that Open sets, as a Windows station sets them.
constexpr uint32_t kReadIntervalMs = 1000;
constexpr uint32_t kReadTotalMultiplierMs = 100;
constexpr uint32_t kReadTotalConstantMs = 2000;
constexpr uint32_t kWriteTotalMultiplierMs = 100;
constexpr uint32_t kWriteTotalConstantMs = 2000;
// The pause of the read when its wait on an empty queue woke without any byte to show.
constexpr uint32_t kEmptyQueuePauseMs = 5;
// How long a read waits between two looks at the stop check.
constexpr uint32_t kStopLookMs = 100;

// The end of a transfer of count bytes under a total time-out; -1 when the time-out is unused.
int64_t TotalDeadline(uint32_t multiplierMs, uint32_t constantMs, int count) {
    if (multiplierMs == 0 && constantMs == 0) return -1;
    return SteadyMs() + int64_t{multiplierMs} * count + constantMs;
}

// Milliseconds left until deadline, as poll takes them (-1: no limit).
int RemainingMs(int64_t deadline) {
    if (deadline < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(deadline - SteadyMs(), 0, 1 << 30));
}

enum class WaitResult { Ready, TimedOut, Failed };

// Waits for events on fd. A hung-up or failed descriptor (the far end gone, a USB adapter
// pulled out) gives Failed, so that nobody waits for bytes that can no longer come.
WaitResult WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int n = ::poll(&entry, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WaitResult::Failed;
        if (n == 0) return WaitResult::TimedOut;
        if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::Failed;
        return WaitResult::Ready;
    }
}

speed_t TermiosConstant(int32_t baud) {
    static constexpr std::pair<int32_t, speed_t> kRates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& [rate, constant] : kRates) {
        if (rate == baud) return constant;
    }
    return B0;
}

// Raw 8-N-1: no line editing, no translation of any byte, no flow control of either kind,
// reads that never wait inside the driver (the read loop does the waiting).
void MakeRaw8N1(termios& line) {
    ::cfmakeraw(&line);
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | IGNPAR | IGNBRK);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
}

// The driver may round a rate that has no termios constant; a UART copes with 3 %.
bool SpeedClose(int32_t actual, int32_t asked) {
    return std::llabs(int64_t{actual} - asked) * 100 <= int64_t{asked} * 3;
}

}  // namespace

SerialPort::~SerialPort() {
    Close();
}

bool SerialPort::Open(uint8_t portNumber, int32_t baudRate) {
    if (IsOpen() && !lineLost_ && portNumber == portNumber_ && baudRate == baudRate_) return true;
    if (IsOpen()) Close();
    portNumber_ = portNumber;
    baudRate_ = baudRate;
    const std::string port = "COM" + std::to_string(portNumber);
    if (baudRate <= 0) {
        lastError_ = port + ": " + std::to_string(baudRate) + " is not a baud rate";
        return false;
    }

    ComDevice device = OpenComDevice(portNumber);
    if (device.fd < 0) {
        lastError_ = std::move(device.error);
        return false;
    }
    fd_ = device.fd;
    // Fails the open after a system call failed, with errno taken before anything can change it.
    const auto failWithErrno = [&](const char* what, bool restore) {
        const int error = errno;
        return FailOpen(port + ": " + what + ": " + std::strerror(error), restore);
    };
    if (::tcgetattr(fd_, &savedState_) != 0)
        return failWithErrno("cannot read the line settings", false);
    savedSpeed_ = LineSpeed(fd_);
    modemLinesSaved_ = ::ioctl(fd_, TIOCMGET, &savedModemLines_) == 0;

    termios line = savedState_;
    MakeRaw8N1(line);
    const speed_t constant = TermiosConstant(baudRate);
    // A rate without a constant is set through termios2 once the rest is in place.
    ::cfsetispeed(&line, constant != B0 ? constant : B38400);
    ::cfsetospeed(&line, constant != B0 ? constant : B38400);
    if (::tcsetattr(fd_, TCSANOW, &line) != 0)
        return failWithErrno("cannot set the line settings", true);
    if (constant == B0 && !SetLineSpeed(fd_, baudRate))
        return FailOpen(port + ": the device does not take " + std::to_string(baudRate) + " baud",
                        true);
    // tcsetattr succeeds when any part was taken, so check the parts that matter.
    termios set{};
    const int32_t speed = LineSpeed(fd_);
    if (::tcgetattr(fd_, &set) != 0 || (set.c_cflag & CSIZE) != CS8 ||
        (set.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 || (set.c_iflag & (IXON | IXOFF)) != 0 ||
        (speed >= 0 && !SpeedClose(speed, baudRate)))
        return FailOpen(
            port + ": the device did not take 8-N-1 at " + std::to_string(baudRate) + " baud",
            true);

    // DTR and RTS inactive. A pseudo-terminal has no modem lines; that is no reason to fail.
    if (modemLinesSaved_) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(fd_, TIOCMBIC, &lines);
    }
    readIntervalMs_ = kReadIntervalMs;
    readTotalMultiplierMs_ = kReadTotalMultiplierMs;
    readTotalConstantMs_ = kReadTotalConstantMs;
    writeTotalMultiplierMs_ = kWriteTotalMultiplierMs;
    writeTotalConstantMs_ = kWriteTotalConstantMs;
    if (::tcflush(fd_, TCIFLUSH) != 0) return failWithErrno("cannot clear the input queue", true);
    lastError_.clear();
    return true;
}

bool SerialPort::FailOpen(std::string reason, bool restore) {
    lastError_ = std::move(reason);
    if (restore) {
        Close();
    } else {
        Release();
    }
    return false;
}

bool SerialPort::Close() {
    if (!IsOpen()) return false;
    ::tcsetattr(fd_, TCSANOW, &savedState_);
    // The C library's termios cannot carry a rate without a constant; put it back separately.
    if (savedSpeed_ > 0 && LineSpeed(fd_) != savedSpeed_) SetLineSpeed(fd_, savedSpeed_);
    if (modemLinesSaved_) {
        int raise = savedModemLines_ & (TIOCM_DTR | TIOCM_RTS);
        int drop = ~savedModemLines_ & (TIOCM_DTR | TIOCM_RTS);
        if (raise) ::ioctl(fd_, TIOCMBIS, &raise);
        if (drop) ::ioctl(fd_, TIOCMBIC, &drop);
    }
    ::tcflush(fd_, TCIFLUSH);
    return Release();
}

bool SerialPort::Release() {
    const int result = CloseComDevice(fd_);
    fd_ = -1;
    modemLinesSaved_ = false;
    lineLost_ = false;
    return result == 0;
}

// Only the input is ever cleared: our own output never waits in the driver, because Write
// returns once its bytes have left and discards what it could not send. Clearing the transmit
// side would only reach, on a pseudo-terminal, into bytes the far end has not read yet.
void SerialPort::Purge() {
    if (IsOpen()) ::tcflush(fd_, TCIFLUSH);
}

int SerialPort::Write(const uint8_t* bytes, int count) {
    if (!IsOpen() || count <= 0 || bytes == nullptr) return 0;
    const int64_t deadline = TotalDeadline(writeTotalMultiplierMs_, writeTotalConstantMs_, count);
    int done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, bytes + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) {  // the device has gone (EIO) or failed
            lineLost_ = true;
            return 0;
        }
        const WaitResult wait = WaitFor(fd_, POLLOUT, RemainingMs(deadline));
        if (wait == WaitResult::Failed) lineLost_ = true;
        if (wait != WaitResult::Ready) break;
    }
    // The bytes count as written once they have left the driver. A write that timed out
    // sends nothing more: what is still queued is dropped.
    if (done == count && Drain(deadline)) return count;
    ::tcflush(fd_, TCOFLUSH);
    return 0;
}

bool SerialPort::Drain(int64_t deadline) {
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            lineLost_ = true;
            return false;
        }
        if (queued == 0) return true;
        const int left = RemainingMs(deadline);
        if (left == 0) return false;
        // About the time the queue takes at the line's rate, looked at again after at most 2 ms.
        ::poll(nullptr, 0, left < 0 ? 2 : std::min(left, 2));
    }
}

int SerialPort::Read(uint8_t* buffer, int maxBytes) {
    if (!IsOpen() || maxBytes > kMaxRead || maxBytes <= 0 || buffer == nullptr) return 0;
    const uint32_t t0 = TickCount();
    int seen = 0;
    bool wokeOnEmptyQueue = false;
    do {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) != 0) {  // hung up: nothing more will come
            lineLost_ = true;
            return 0;
        }
        if (queued == 0) {
            // Sleep until the first byte or the end of the wait, rather than looking every few
            // milliseconds: the reply is seen at once and an idle wait costs no CPU. Should the
            // descriptor report input that the queue does not show, pause instead.
            if (wokeOnEmptyQueue) {
                SleepMs(kEmptyQueuePauseMs);
                wokeOnEmptyQueue = false;
            } else {
                if (stopAsked_ && stopAsked_()) return 0;
                const uint32_t elapsed = TickCount() - t0;
                uint32_t left = elapsed <= readWaitMs ? readWaitMs - elapsed + 1 : 0;
                if (stopAsked_) left = std::min(left, kStopLookMs);
                const WaitResult wait =
                    WaitFor(fd_, POLLIN, static_cast<int>(std::min<uint32_t>(left, 1u << 30)));
                if (wait == WaitResult::Failed) {
                    lineLost_ = true;
                    return 0;
                }
                wokeOnEmptyQueue = wait == WaitResult::Ready;
            }
        } else if (queued != seen) {
            SleepMs(settleMs);
            seen = queued;
        } else {
            break;  // nothing new arrived during the last pause: the reply has settled
        }
    } while (static_cast<uint32_t>(TickCount() - t0) <= readWaitMs);
    if (seen == 0) return 0;
    return ReadWithTimeouts(buffer, std::min(seen, maxBytes));
}

int SerialPort::ReadWithTimeouts(uint8_t* buffer, int count) {
    const int64_t deadline = TotalDeadline(readTotalMultiplierMs_, readTotalConstantMs_, count);
    int got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd_, buffer + got, static_cast<size_t>(count - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) {  // hung up or failed: keep what was delivered
            lineLost_ = true;
            break;
        }
        int wait = RemainingMs(deadline);
        if (got > 0 && readIntervalMs_ > 0) {
            const int interval = static_cast<int>(std::min<uint32_t>(readIntervalMs_, 1u << 30));
            wait = wait < 0 ? interval : std::min(wait, interval);
        }
        const WaitResult waited = WaitFor(fd_, POLLIN, wait);
        if (waited == WaitResult::Failed) lineLost_ = true;
        if (waited != WaitResult::Ready) break;
    }
    return got;
}

void SerialPort::SetReadTimeout(uint32_t ms) {
    if (!IsOpen()) return;
    readTotalConstantMs_ = ms;
    readTotalMultiplierMs_ = 0;
}

void SerialPort::SetWriteTimeout(uint32_t ms) {
    if (!IsOpen()) return;
    writeTotalConstantMs_ = ms;
    writeTotalMultiplierMs_ = 0;
}

}  // namespace tamsel
