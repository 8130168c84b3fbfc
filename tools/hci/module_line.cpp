#include "tools/hci/module_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tamsel::hci {
namespace {

using Clock = std::chrono::steady_clock;

// Pacing works in small batches so that an answer is never held back long behind its command.
constexpr size_t kPacedBatch = 16;

Clock::duration ByteTime(int32_t baud) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(10'000'000'000LL / baud));
}

int32_t RateOf(speed_t speed) {
    switch (speed) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

// The bridge of one direction: bytes that have crossed the line wait here in chunks until their
// time to be handed on.
class Bridge {
  public:
    explicit Bridge(const ModuleLine::Options& options)
        : chunk_(std::max<size_t>(1, options.chunkBytes)),
          latency_(std::chrono::milliseconds(options.latencyMs)) {}

    // Bytes whose last one has crossed the line at carried.
    void Add(const uint8_t* data, size_t size, Clock::time_point carried) {
        partial_.insert(partial_.end(), data, data + size);
        Cut(partial_.size() / chunk_ * chunk_, carried);
    }
    // The line has fallen idle: the partial chunk goes too.
    void Flush(Clock::time_point carried) { Cut(partial_.size(), carried); }
    // Every byte whose time has come, in order.
    std::vector<uint8_t> Due(Clock::time_point now) {
        std::vector<uint8_t> due;
        while (!held_.empty() && held_.front().first <= now) {
            due.insert(due.end(), held_.front().second.begin(), held_.front().second.end());
            held_.pop_front();
        }
        return due;
    }
    // How long until the next chunk is due, at most limit.
    Clock::duration Wait(Clock::time_point now, Clock::duration limit) const {
        if (held_.empty()) return limit;
        return std::clamp<Clock::duration>(held_.front().first - now, Clock::duration{}, limit);
    }

  private:
    void Cut(size_t size, Clock::time_point carried) {
        if (size == 0) return;
        held_.emplace_back(
            carried + latency_,
            std::vector<uint8_t>(partial_.begin(),
                                 partial_.begin() + static_cast<std::ptrdiff_t>(size)));
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(size));
    }

    const size_t chunk_;
    const Clock::duration latency_;
    std::vector<uint8_t> partial_;
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> held_;
};

constexpr auto kIdlePoll = std::chrono::milliseconds(20);

}  // namespace

ModuleLine::ModuleLine(HciModule& module, std::string mapFolder, int portNumber, Options options)
    : module_(module), options_(options) {
    char slaveName[256] = {};
    if (::openpty(&master_, &slave_, slaveName, nullptr, nullptr) != 0) {
        error_ = std::string("openpty: ") + std::strerror(errno);
        return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B115200);
    ::cfsetospeed(&raw, B115200);
    ::tcsetattr(slave_, TCSANOW, &raw);
    linkPath_ = mapFolder + (mapFolder.empty() || mapFolder.back() == '/' ? "" : "/") + "COM" +
                std::to_string(portNumber);
    ::unlink(linkPath_.c_str());
    if (::symlink(slaveName, linkPath_.c_str()) != 0) {
        error_ = "symlink " + linkPath_ + ": " + std::strerror(errno);
        return;
    }
    inbound_ = std::thread(&ModuleLine::Inbound, this);
    outbound_ = std::thread(&ModuleLine::Outbound, this);
}

ModuleLine::~ModuleLine() {
    stop_ = true;
    outReady_.notify_all();
    if (inbound_.joinable()) inbound_.join();
    if (outbound_.joinable()) outbound_.join();
    if (!linkPath_.empty()) ::unlink(linkPath_.c_str());
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

int32_t ModuleLine::StationBaudRate() const {
    // The master side reports the line settings that the station made on its side.
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return 0;
    return RateOf(::cfgetospeed(&t));
}

void ModuleLine::Inbound() {
    std::vector<uint8_t> buffer(4096);
    Bridge bridge(options_);
    auto lineFree = Clock::now();  // when the line has carried every byte read so far
    // Bytes found waiting as soon as the line is free follow the previous ones without a gap;
    // scheduling them from the moment this thread woke would add its wake-up delay each time.
    bool backToBack = false;
    auto handOn = [&] {
        const std::vector<uint8_t> due = bridge.Due(Clock::now());
        if (due.empty()) return;
        const std::vector<uint8_t> answer = module_.Receive(due.data(), due.size());
        if (answer.empty()) return;
        {
            std::lock_guard lock(outMutex_);
            outQueue_.insert(outQueue_.end(), answer.begin(), answer.end());
        }
        outReady_.notify_one();
    };
    while (!stop_) {
        handOn();
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(bridge.Wait(Clock::now(), kIdlePoll));
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, backToBack ? 0 : static_cast<int>(wait.count())) <= 0 ||
            !(p.revents & POLLIN)) {
            if (backToBack) bridge.Flush(lineFree);
            backToBack = false;
            continue;
        }
        const size_t want = options_.paceAtLineRate ? kPacedBatch : buffer.size();
        const ssize_t n = ::read(master_, buffer.data(), want);
        if (n <= 0) continue;
        const auto count = static_cast<size_t>(n);
        const int32_t moduleRate = module_.BaudRate();
        if (StationBaudRate() != moduleRate) {
            // Sampled at the wrong rate: never a valid packet start.
            for (size_t i = 0; i < count; ++i)
                buffer[i] = static_cast<uint8_t>(0xF0 | (buffer[i] & 0x0F));
            garbled_ += count;
        }
        if (options_.paceAtLineRate) {
            lineFree = (backToBack ? lineFree : std::max(lineFree, Clock::now())) +
                       ByteTime(moduleRate) * static_cast<int64_t>(count);
            std::this_thread::sleep_until(lineFree);
        } else {
            lineFree = Clock::now();
        }
        backToBack = true;
        bridge.Add(buffer.data(), count, lineFree);
    }
}

void ModuleLine::Outbound() {
    Bridge bridge(options_);
    auto lineFree = Clock::now();
    std::vector<uint8_t> batch;
    bool carried = false;  // the last pass put a batch on the line
    while (!stop_) {
        // As for the inbound bytes: only bytes waiting right behind a batch follow it without
        // a gap; after a pass that carried nothing, lineFree may lie long in the past.
        bool backToBack = false;
        {
            std::unique_lock lock(outMutex_);
            backToBack = carried && !outQueue_.empty();
            if (!backToBack) bridge.Flush(lineFree);
            outReady_.wait_for(lock, bridge.Wait(Clock::now(), kIdlePoll),
                               [&] { return stop_ || !outQueue_.empty(); });
            const size_t n = options_.paceAtLineRate ? std::min(kPacedBatch, outQueue_.size())
                                                     : outQueue_.size();
            batch.assign(outQueue_.begin(), outQueue_.begin() + static_cast<std::ptrdiff_t>(n));
            outQueue_.erase(outQueue_.begin(), outQueue_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        carried = !batch.empty();
        if (carried) {
            if (options_.paceAtLineRate) {
                lineFree = (backToBack ? lineFree : std::max(lineFree, Clock::now())) +
                           ByteTime(module_.BaudRate()) * static_cast<int64_t>(batch.size());
                std::this_thread::sleep_until(lineFree);
            } else {
                lineFree = Clock::now();
            }
            bridge.Add(batch.data(), batch.size(), lineFree);
        }
        const std::vector<uint8_t> due = bridge.Due(Clock::now());
        size_t done = 0;
        while (done < due.size() && !stop_) {
            const ssize_t n = ::write(master_, due.data() + done, due.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                break;
            } else {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
    }
}

}  // namespace tamsel::hci
