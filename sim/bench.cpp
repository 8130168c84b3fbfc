#include "sim/bench.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/folders.h"
#include "serial/line_speed.h"

namespace tamsel::sim {

namespace {

constexpr int kHighestComNumber = 255;
constexpr size_t kReadChunk = 4096;
constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// What a UART makes of a byte sent at another rate. The result always has its top bit set, so
// garbage never contains a frame start and never forms a frame.
uint8_t Garble(uint8_t byte) { return static_cast<uint8_t>(0x80 | ((byte * 37 + 11) & 0x7F)); }

}  // namespace

class Bench::Io final : public DeviceIo {
public:
    Io(Bench& bench, size_t device) : bench_(bench), device_(device) {}
    void SendUp(std::vector<uint8_t> bytes, int32_t rate, uint32_t delayMs) override {
        if (delayMs == 0) {
            bench_.Deliver(device_, Direction::Inward, std::move(bytes), rate);
            return;
        }
        bench_.pending_.push_back({std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(delayMs),
                                   device_, std::move(bytes), rate});
    }
    void SendDown(std::vector<uint8_t> bytes) override {
        if (device_ + 1 >= bench_.devices_.size()) return;  // nothing hangs on that port
        bench_.Deliver(device_ + 1, Direction::Outward, std::move(bytes),
                       bench_.devices_[device_]->DownstreamRate());
    }

private:
    Bench& bench_;
    size_t device_;
};

std::unique_ptr<Bench> Bench::Start(std::string_view description, const BenchOptions& options,
                                    std::string& error) {
    BenchDescription parsed;
    if (!ParseBench(description, parsed, error)) return nullptr;
    return Start(parsed, options, error);
}

std::unique_ptr<Bench> Bench::Start(const BenchDescription& description,
                                    const BenchOptions& options, std::string& error) {
    if (description.devices.empty()) {
        error = "the bench has no device";
        return nullptr;
    }
    if (options.mapFolder.empty()) {
        error = "no COM map folder given";
        return nullptr;
    }
    if (options.comNumber < 0 || options.comNumber > kHighestComNumber) {
        error = "COM number " + std::to_string(options.comNumber) + " is not from 1 to 255";
        return nullptr;
    }
    std::unique_ptr<Bench> bench(new Bench());
    bench->pace_ = description.pace;
    bench->onTransfer_ = options.onTransfer;

    // From the far end inward, so each link UART can start at its next device's rate.
    std::vector<std::unique_ptr<SimDevice>> devices;
    int32_t nextRate = 0;
    for (auto described = description.devices.rbegin(); described != description.devices.rend(); ++described) {
        std::unique_ptr<SimDevice> device;
        if (described->kind == DeviceKind::Module) {
            device = options.makeModule ? options.makeModule(*described) : MakeDefaultModule(*described);
            if (!device) {
                error = "no model for module '" + described->name + "'";
                return nullptr;
            }
        } else {
            device = std::make_unique<RcsDevice>(*described, nextRate, description.splitGapMs);
        }
        nextRate = device->LineRate();
        devices.push_back(std::move(device));
    }
    std::reverse(devices.begin(), devices.end());
    bench->devices_ = std::move(devices);
    bench->transfers_.resize(bench->devices_.size());

    char name[256] = {};
    if (openpty(&bench->master_, &bench->slave_, name, nullptr, nullptr) != 0) {
        error = SystemError("cannot create a pseudo-terminal");
        return nullptr;
    }
    bench->devicePath_ = name;
    termios raw{};
    if (tcgetattr(bench->slave_, &raw) != 0) {
        error = SystemError("cannot read the pseudo-terminal's settings");
        return nullptr;
    }
    // Raw from the start: no echo and no line editing before the station sets its own mode.
    cfmakeraw(&raw);
    if (tcsetattr(bench->slave_, TCSANOW, &raw) != 0 ||
        fcntl(bench->master_, F_SETFL, fcntl(bench->master_, F_GETFL) | O_NONBLOCK) != 0 ||
        fcntl(bench->master_, F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(bench->slave_, F_SETFD, FD_CLOEXEC) != 0) {
        error = SystemError("cannot set up the pseudo-terminal");
        return nullptr;
    }
    bench->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bench->wake_ < 0) {
        error = SystemError("cannot create an event descriptor");
        return nullptr;
    }

    std::string folder = options.mapFolder;
    if (folder.back() != '/') folder += '/';
    if (!CreateFolders(folder)) {
        error = "cannot create the COM map folder " + folder;
        return nullptr;
    }
    const int first = options.comNumber == 0 ? 1 : options.comNumber;
    const int last = options.comNumber == 0 ? kHighestComNumber : options.comNumber;
    for (int number = first; number <= last && bench->comNumber_ == 0; ++number) {
        const std::string link = folder + "COM" + std::to_string(number);
        if (symlink(bench->devicePath_.c_str(), link.c_str()) == 0) {
            bench->comNumber_ = number;
            bench->linkPath_ = link;
        } else if (errno != EEXIST) {
            error = SystemError("cannot link " + link);
            return nullptr;
        }
    }
    if (bench->comNumber_ == 0) {
        error = options.comNumber == 0 ? "every COM number in " + folder + " is taken"
                                       : "COM" + std::to_string(options.comNumber) +
                                             " is taken in " + folder;
        return nullptr;
    }
    bench->thread_ = std::thread([raw = bench.get()] { raw->Serve(); });
    return bench;
}

Bench::~Bench() { Stop(); }

void Bench::Stop() {
    if (stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (!linkPath_.empty()) unlink(linkPath_.c_str());
    for (int* fd : {&master_, &slave_, &wake_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

int32_t Bench::StationRate() const {
    // The station's side of the pseudo-terminal: tcgetattr on the master reports what the
    // station set on the slave.
    const int32_t rate = LineSpeed(master_);
    return rate > 0 ? rate : 0;
}

void Bench::Serve() {
    std::vector<uint8_t> buffer(kReadChunk);
    while (true) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            const auto now = std::chrono::steady_clock::now();
            for (const Pending& pending : pending_) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.due - now);
                const int ms = static_cast<int>(std::max<int64_t>(wait.count(), 0));
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
        }
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!read(wake_, &count, sizeof count);
        }
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (fds[0].revents & POLLIN) {
            const ssize_t got = read(master_, buffer.data(), buffer.size());
            if (got > 0) {
                Deliver(0, Direction::Outward,
                        {buffer.begin(), buffer.begin() + got}, StationRate());
            }
        }
        const auto now = std::chrono::steady_clock::now();
        while (true) {
            const auto due = std::find_if(pending_.begin(), pending_.end(),
                                          [&](const Pending& p) { return p.due <= now; });
            if (due == pending_.end()) break;
            Pending pending = std::move(*due);
            pending_.erase(due);
            Deliver(pending.device, Direction::Inward, std::move(pending.bytes), pending.rate);
        }
    }
}

void Bench::Deliver(size_t hop, Direction direction, std::vector<uint8_t> bytes,
                    int32_t senderRate) {
    if (bytes.empty()) return;
    const int32_t receiverRate = direction == Direction::Outward ? devices_[hop]->LineRate()
                                 : hop == 0 ? StationRate()
                                            : devices_[hop - 1]->DownstreamRate();
    Transfer transfer{direction, bytes, senderRate, receiverRate, senderRate != receiverRate};
    if (onTransfer_) onTransfer_(hop, transfer);
    const bool garbled = transfer.garbled;
    transfers_[hop].push_back(std::move(transfer));
    transferred_.notify_all();

    if (pace_ && senderRate > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(
            int64_t{1000000} * kBitsPerByte * static_cast<int64_t>(bytes.size()) / senderRate));
    }
    if (garbled) std::transform(bytes.begin(), bytes.end(), bytes.begin(), Garble);

    if (direction == Direction::Outward) {
        Io io(*this, hop);
        devices_[hop]->FromUpstream(bytes, io);
    } else if (hop == 0) {
        WriteToStation(bytes);
    } else {
        Io io(*this, hop - 1);
        devices_[hop - 1]->FromDownstream(bytes, io);
    }
}

void Bench::WriteToStation(const std::vector<uint8_t>& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the station's input queue is full: the rest is lost, as on a real line
        }
    }
}

std::vector<Transfer> Bench::Transfers(size_t hop) const {
    std::lock_guard lock(mutex_);
    return hop < transfers_.size() ? transfers_[hop] : std::vector<Transfer>{};
}

std::vector<uint8_t> Bench::Bytes(size_t hop, Direction direction) const {
    std::vector<uint8_t> bytes;
    for (const Transfer& transfer : Transfers(hop)) {
        if (transfer.direction == direction) {
            bytes.insert(bytes.end(), transfer.bytes.begin(), transfer.bytes.end());
        }
    }
    return bytes;
}

bool Bench::WaitForBytes(size_t hop, Direction direction, size_t count,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return transferred_.wait_for(lock, timeout, [&] {
        if (hop >= transfers_.size()) return false;
        size_t total = 0;
        for (const Transfer& transfer : transfers_[hop]) {
            if (transfer.direction == direction) total += transfer.bytes.size();
        }
        return total >= count;
    });
}

void Bench::ClearTransfers() {
    std::lock_guard lock(mutex_);
    for (auto& hop : transfers_) hop.clear();
    for (auto& device : devices_) {
        if (auto* rcs = dynamic_cast<RcsDevice*>(device.get())) rcs->ForgetFrames();
    }
}

bool Bench::InjectFault(size_t device, std::optional<uint16_t> command, FaultKind kind,
                        int times, int after) {
    std::lock_guard lock(mutex_);
    auto* rcs = device < devices_.size() ? dynamic_cast<RcsDevice*>(devices_[device].get())
                                         : nullptr;
    if (rcs == nullptr || times == 0 || after < 0) return false;
    rcs->AddFault({command, kind, times, after});
    return true;
}

std::optional<RcsDeviceState> Bench::DeviceState(size_t device) const {
    std::lock_guard lock(mutex_);
    const auto* rcs = device < devices_.size()
                          ? dynamic_cast<const RcsDevice*>(devices_[device].get())
                          : nullptr;
    if (rcs == nullptr) return std::nullopt;
    return rcs->State();
}

}  // namespace tamsel::sim
