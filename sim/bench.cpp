#include "sim/bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/folders.h"
#include "serial/line_speed.h"

namespace tamsel::sim {

namespace {

constexpr int kHighestComNumber = 255;
constexpr size_t kReadChunk = 4096;
// A byte on the line is 10 bits (start bit, 8 data bits, stop bit): its time at 1 Bd.
constexpr int64_t kByteNsAtOneBaud = 10'000'000'000;
// Arrivals are handed to the receiver in slices of at most this much line time.
constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(1);
// Paced, the station's bytes are taken from the pseudo-terminal as its UART takes them: at
// most this many wait for the line, so that a write and its drain last about as long as the
// line needs for them, as on a serial port.
constexpr size_t kStationTransmitBuffer = 128;
// The devices have processors of their own: a busy PC must not make them answer late, past the
// station's read waits of a few hundred milliseconds. The bench's thread runs at this nice value
// where the system allows it (root); elsewhere at the usual one.
constexpr int kDeviceNice = -10;
// A forwarding buffer passes on what it holds once its line in has been quiet for this many
// bytes' time, as a UART's receive FIFO reports a partly filled FIFO.
constexpr int64_t kQuietBytes = 4;

std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// What a UART makes of a byte sent at another rate. The result always has its top bit set, so
// garbage never contains a frame start and never forms a frame.
uint8_t Garble(uint8_t byte) {
    return static_cast<uint8_t>(0x80 | ((byte * 37 + 11) & 0x7F));
}

// Whether a process holds the character device `device` open through a descriptor other than
// `own` of this process. Processes of other users are not looked at: they cannot open the
// bench's pseudo-terminal.
// Whether that process (a /proc entry's name) has the line open; `own` is a descriptor of this
// process's own that does not count.
bool HoldsLine(const std::string& pid, dev_t device, int own) {
    const std::string self = std::to_string(getpid()), ownFd = std::to_string(own);
    const std::string fdFolder = "/proc/" + pid + "/fd/";
    DIR* fds = opendir(fdFolder.c_str());
    if (!fds) return false;
    bool held = false;
    while (const dirent* fd = held ? nullptr : readdir(fds)) {
        if (fd->d_name[0] == '.' || (pid == self && fd->d_name == ownFd)) continue;
        struct stat target {};
        held = stat((fdFolder + fd->d_name).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
               target.st_rdev == device;
    }
    closedir(fds);
    return held;
}

bool HeldOpenElsewhere(dev_t device, int own) {
    DIR* processes = opendir("/proc");
    if (!processes) return true;
    bool held = false;
    while (const dirent* process = held ? nullptr : readdir(processes)) {
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        held = HoldsLine(pid, device, own);
    }
    closedir(processes);
    return held;
}

// The processes holding a flock on the line (/proc/locks names each lock's file by its file
// system's device and inode, and its owner by process id).
std::vector<std::string> FlockOwners(const struct stat& line) {
    std::vector<std::string> owners;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return owners;
    char text[256];
    while (std::fgets(text, sizeof text, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 8212 00:1b:3 0 EOF"; a waiter's line has "->" after "1:".
        char kind[16] = {}, pid[16] = {};
        unsigned int major = 0, minor = 0;
        unsigned long inode = 0;
        const char* fields = std::strstr(text, ": ");
        if (!fields) continue;
        if (std::sscanf(fields + 2, "%15s %*s %*s %15s %x:%x:%lu", kind, pid, &major, &minor,
                        &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && major == ::major(line.st_dev) &&
            minor == ::minor(line.st_dev) && inode == line.st_ino) {
            owners.emplace_back(pid);
        }
    }
    std::fclose(locks);
    return owners;
}

}  // namespace

class Bench::Io final : public DeviceIo {
  public:
    Io(Bench& bench, size_t device, Clock::time_point now, Clock::duration byteTime)
        : bench_(bench), device_(device), now_(now), byteTime_(byteTime) {}
    void SendUp(std::vector<uint8_t> bytes, int32_t rate,
                std::chrono::microseconds delay) override {
        bench_.Send(device_, Direction::Inward, std::move(bytes), rate, now_ + delay);
    }
    void PassDown(std::vector<uint8_t> bytes) override {
        bench_.Pass(device_, Direction::Outward, std::move(bytes), now_, byteTime_);
    }
    void PassUp(std::vector<uint8_t> bytes) override {
        bench_.Pass(device_, Direction::Inward, std::move(bytes), now_, byteTime_);
    }
    int64_t NowUs() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(now_.time_since_epoch())
            .count();
    }

  private:
    Bench& bench_;
    size_t device_;
    Clock::time_point now_;     // when the bytes handed over arrived
    Clock::duration byteTime_;  // of the line they came in on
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
    for (const DeviceDescription& device : description.devices) {
        bench->forwarding_.push_back({std::chrono::milliseconds(device.forwardLatencyMs),
                                      device.forwardBuffer, device.flowBuffer});
        if (device.flowBuffer != 0) bench->flowControl_ = true;
    }

    // From the far end inward, so each link UART can start at its next device's rate.
    std::vector<std::unique_ptr<SimDevice>> devices;
    int32_t nextRate = 0;
    for (auto described = description.devices.rbegin(); described != description.devices.rend();
         ++described) {
        std::unique_ptr<SimDevice> device;
        if (described->kind == DeviceKind::Module) {
            device =
                options.makeModule ? options.makeModule(*described) : MakeDefaultModule(*described);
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
    bench->lines_.resize(2 * bench->devices_.size());
    for (size_t hop = 0; hop < description.devices.size(); ++hop) {
        for (const NoiseDescription& noise : description.devices[hop].noise) {
            // Each direction draws from a sequence of its own, so what one direction carries
            // does not move the errors of the other.
            if (noise.outward)
                bench->LineOf(hop, Direction::Outward)
                    .noise.push_back({noise.kind, noise.rate, std::mt19937_64(noise.seed)});
            if (noise.inward)
                bench->LineOf(hop, Direction::Inward)
                    .noise.push_back({noise.kind, noise.rate,
                                      std::mt19937_64(noise.seed ^ 0x9E3779B97F4A7C15ULL)});
        }
    }
    bench->gathers_.resize(2 * bench->devices_.size());
    bench->outages_.resize(bench->devices_.size());
    bench->crossedOutward_.resize(bench->devices_.size());
    for (size_t hop = 0; hop < description.devices.size(); ++hop)
        for (const OutageDescription& outage : description.devices[hop].outages)
            bench->outages_[hop].push_back(
                {std::chrono::milliseconds(outage.ms), outage.afterBytes, std::nullopt});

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
    // A serial port forgets its exclusive use when its last user closes it, a station that was
    // killed included; a pseudo-terminal keeps it while its master is open, so the bench does
    // the forgetting.
    bench->closes_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (bench->closes_ < 0 ||
        inotify_add_watch(bench->closes_, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        error = SystemError("cannot watch " + bench->devicePath_);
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
        error = options.comNumber == 0
                    ? "every COM number in " + folder + " is taken"
                    : "COM" + std::to_string(options.comNumber) + " is taken in " + folder;
        return nullptr;
    }
    bench->start_ = Clock::now();
    for (auto& outages : bench->outages_)
        for (Outage& outage : outages)
            if (outage.afterBytes == 0) outage.start = bench->start_;
    bench->thread_ = std::thread([raw = bench.get()] { raw->Serve(); });
    return bench;
}

Bench::~Bench() {
    Stop();
}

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
    for (int* fd : {&master_, &slave_, &wake_, &closes_}) {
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
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kDeviceNice);
    std::vector<uint8_t> buffer(kReadChunk);
    std::vector<std::pair<size_t, Transfer>> finished;
    while (true) {
        std::optional<Due> next;
        bool listen = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            next = Earliest();
            listen = StationRoom() > 0;
        }
        timespec wait{};
        if (next) {
            const auto left = std::max(next->when - Clock::now(), Clock::duration::zero());
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            wait.tv_sec = static_cast<time_t>(seconds.count());
            wait.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
        }
        // A negative descriptor is left out: the station's bytes stay in the pseudo-terminal
        // while its transmit buffer is full.
        pollfd fds[3] = {
            {wake_, POLLIN, 0}, {listen ? master_ : -1, POLLIN, 0}, {closes_, POLLIN, 0}};
        if (ppoll(fds, 3, next ? &wait : nullptr, nullptr) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)!read(wake_, &count, sizeof count);
        }
        if (fds[2].revents & POLLIN) ForgetExclusiveUseWhenUnused();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (fds[1].revents & POLLIN) ReadStation(buffer, Clock::now());
            CarryDue(Clock::now());
            finished.swap(finished_);
        }
        for (const auto& [hop, transfer] : finished) onTransfer_(hop, transfer);
        finished.clear();
    }
}

void Bench::ForgetExclusiveUseWhenUnused() {
    alignas(inotify_event) char events[4096];
    while (read(closes_, events, sizeof events) > 0) {
    }
    struct stat line {};
    if (fstat(slave_, &line) != 0 || HeldOpenElsewhere(line.st_rdev, slave_)) return;
    ioctl(slave_, TIOCNXCL);
    // A station opens the line, takes its lock and then sets the flag. One that opened after
    // the look at the holders may have set it before the clearing: its lock says so, and the
    // flag is put back. A lock whose owner no longer has the line open is the closing
    // station's, about to go with its close.
    for (const std::string& owner : FlockOwners(line)) {
        if (HoldsLine(owner, line.st_rdev, slave_)) {
            ioctl(slave_, TIOCEXCL);
            return;
        }
    }
}

size_t Bench::StationRoom() const {
    if (!pace_) return kReadChunk;
    const size_t waiting = Unarrived(LineOf(0, Direction::Outward));
    return waiting >= kStationTransmitBuffer ? 0 : kStationTransmitBuffer - waiting;
}

size_t Bench::Unarrived(const Line& line) {
    size_t waiting = 0;
    for (const Write& write : line.writes) waiting += write.bytes.size() - write.arrived;
    return waiting;
}

size_t Bench::Unsent(const Line& line, Clock::time_point at) const {
    // A stopped line's writes go on from when it goes on again.
    if (line.held) return Unarrived(line);
    size_t unsent = 0;
    for (const Write& write : line.writes) {
        const size_t size = write.bytes.size();
        size_t sent = size;
        if (at < write.start) {
            sent = 0;
        } else if (pace_ && write.rate > 0 && at < ArrivalOf(write, size - 1)) {
            // Byte i goes on the line i bytes' time after the write's start.
            const int64_t elapsed = std::chrono::nanoseconds(at - write.start).count();
            sent = static_cast<size_t>(elapsed * write.rate / kByteNsAtOneBaud) + 1;
        }
        unsent += size - std::max(sent, write.arrived);
    }
    return unsent;
}

bool Bench::Full(size_t device, Direction direction, Clock::time_point at) const {
    const size_t size = forwarding_[device].flowBuffer;
    if (size == 0) return false;
    const bool outward = direction == Direction::Outward;
    size_t held = gathers_[2 * device + (outward ? 0 : 1)].bytes.size();
    const size_t hopOut = outward ? device + 1 : device;
    if (hopOut < devices_.size()) held += Unsent(LineOf(hopOut, direction), at);
    return held >= size;
}

void Bench::ControlFlow(size_t hop, Direction direction, Clock::time_point at) {
    const bool outward = direction == Direction::Outward;
    // Its receiver: the device at the hop's end outward; inward the one in front (or the PC).
    // The slice that filled the buffer has arrived whole: a UART stops sending only after the
    // bytes already on their way, so a buffer holds at most one slice more than its size.
    if (outward || hop > 0) {
        Line& line = LineOf(hop, direction);
        if (!line.held && Full(outward ? hop : hop - 1, direction, at)) line.held = true;
    }
    if (!outward || hop > 0) LetIn(outward ? hop - 1 : hop, direction, at);
}

void Bench::LetIn(size_t device, Direction direction, Clock::time_point at) {
    const size_t hopIn = direction == Direction::Outward ? device : device + 1;
    if (hopIn >= devices_.size()) return;
    Line& line = LineOf(hopIn, direction);
    if (!line.held || Full(device, direction, at)) return;
    line.held = false;
    if (line.writes.empty()) return;
    Write& front = line.writes.front();
    // When its next byte goes on the line as things stand: later than now, nothing was held up.
    const auto next = front.arrived == 0 ? front.start : ArrivalOf(front, front.arrived - 1);
    if (next >= at) return;
    if (front.arrived > 0) {
        // What crossed before the line stopped is a transfer of its own; the rest a new one.
        Finish(hopIn, front);
        std::vector<DamagedByte> damaged;
        for (const DamagedByte& d : front.damaged) {
            if (d.index >= front.arrived) damaged.push_back({d.index - front.arrived, d.damage});
        }
        front.damaged = std::move(damaged);
        front.bytes.erase(front.bytes.begin(),
                          front.bytes.begin() + static_cast<std::ptrdiff_t>(front.arrived));
        front.arrived = 0;
        front.recordGeneration = 0;
    }
    // Every write still to go follows from now, one after the other, as Send lines them up.
    line.freeAt = at;
    for (Write& write : line.writes) {
        write.start = std::max(write.notBefore, line.freeAt);
        line.freeAt = ArrivalOf(write, write.bytes.size() - 1);
    }
}

void Bench::ReadStation(std::vector<uint8_t>& buffer, Clock::time_point now) {
    const size_t room = std::min(StationRoom(), buffer.size());
    if (room == 0) return;
    const ssize_t got = read(master_, buffer.data(), room);
    if (got <= 0) return;
    // Bytes that were already waiting at the last read follow on the line without a gap,
    // however late this thread came round to them, as a UART takes them. Not from before the
    // bench carried everything up to its last look, though, where flow control may hold them
    // up: whether it does depends on what the devices held then.
    const Clock::time_point from = !stationWaiting_ ? now
                                   : flowControl_   ? carried_
                                                    : Clock::time_point{};
    int waiting = 0;
    stationWaiting_ = pace_ && ioctl(master_, FIONREAD, &waiting) == 0 && waiting > 0;
    Send(0, Direction::Outward, {buffer.begin(), buffer.begin() + got}, StationRate(), from);
}

std::optional<Bench::Due> Bench::Earliest() const {
    std::optional<Due> earliest;
    // Lines first: a forwarding buffer due at the same time as an arrival waits for it.
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].writes.empty() || lines_[i].held) continue;
        const Write& write = lines_[i].writes.front();
        const auto when = ArrivalOf(write, SliceEnd(write) - 1);
        if (!earliest || when < earliest->when) earliest = Due{when, Due::Kind::Arrival, i};
    }
    for (size_t i = 0; i < gathers_.size(); ++i) {
        const auto& flushAt = gathers_[i].flushAt;
        if (flushAt && (!earliest || *flushAt < earliest->when))
            earliest = Due{*flushAt, Due::Kind::Flush, i};
    }
    // Devices last: bytes arriving at the same time come first.
    for (size_t i = 0; i < devices_.size(); ++i) {
        const std::optional<int64_t> wakeUs = devices_[i]->WakeAtUs();
        const Clock::time_point when{std::chrono::microseconds(wakeUs.value_or(0))};
        if (wakeUs && (!earliest || when < earliest->when))
            earliest = Due{when, Due::Kind::Wake, i};
    }
    return earliest;
}

void Bench::CarryDue(Clock::time_point now) {
    carried_ = now;
    for (auto due = Earliest(); due && due->when <= now; due = Earliest()) {
        const Direction direction = due->index % 2 == 0 ? Direction::Outward : Direction::Inward;
        switch (due->kind) {
            case Due::Kind::Arrival:
                Arrive(due->index / 2, direction);
                ControlFlow(due->index / 2, direction, due->when);
                break;
            case Due::Kind::Flush:
                Flush(due->index);
                // Gathered bytes with no line beyond them are gone: room again.
                LetIn(due->index / 2, direction, due->when);
                break;
            case Due::Kind::Wake: {
                Io io(*this, due->index, due->when, ByteTime(devices_[due->index]->LineRate()));
                devices_[due->index]->Wake(io);
                break;
            }
        }
    }
}

Bench::Line& Bench::LineOf(size_t hop, Direction direction) {
    return lines_[2 * hop + (direction == Direction::Inward ? 1 : 0)];
}

const Bench::Line& Bench::LineOf(size_t hop, Direction direction) const {
    return lines_[2 * hop + (direction == Direction::Inward ? 1 : 0)];
}

Bench::Clock::duration Bench::ByteTime(int32_t rate) const {
    if (!pace_ || rate <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(kByteNsAtOneBaud / rate));
}

Bench::Clock::time_point Bench::ArrivalOf(const Write& write, size_t index) const {
    if (!pace_ || write.rate <= 0) return write.start;
    // From the write's start each time, so that rounding does not add up along a long write.
    return write.start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                             static_cast<int64_t>(index + 1) * kByteNsAtOneBaud / write.rate));
}

size_t Bench::SliceEnd(const Write& write) const {
    const size_t left = write.bytes.size() - write.arrived;
    const Clock::duration byteTime = ByteTime(write.rate);
    if (byteTime == Clock::duration::zero()) return write.bytes.size();
    const auto perSlice = static_cast<size_t>(std::max<int64_t>(1, kSlice / byteTime));
    return write.arrived + std::min(left, perSlice);
}

std::chrono::microseconds Bench::SinceStart(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start_);
}

void Bench::AddNoise(Line& line, Write& write) {
    if (line.noise.empty()) return;
    std::vector<uint8_t> damaged;
    damaged.reserve(write.bytes.size());
    for (const uint8_t sent : write.bytes) {
        uint8_t byte = sent;
        std::optional<Damage> damage;
        bool twice = false;
        for (Noise& noise : line.noise) {
            // 53 random bits as a number from 0 to 1: the same on every platform.
            const double draw = static_cast<double>(noise.random() >> 11) * 0x1.0p-53;
            if (draw >= noise.rate) continue;
            switch (noise.kind) {
                case NoiseKind::Corrupt:
                    byte ^= static_cast<uint8_t>(1u << (noise.random() % 8));
                    if (damage != Damage::Dropped) damage = Damage::Corrupted;
                    break;
                case NoiseKind::Drop:
                    damage = Damage::Dropped;
                    break;
                case NoiseKind::Duplicate:
                    twice = true;
                    break;
            }
        }
        if (damage) write.damaged.push_back({damaged.size(), *damage});
        damaged.push_back(byte);
        if (twice && damage != Damage::Dropped) {
            write.damaged.push_back({damaged.size(), Damage::Duplicated});
            damaged.push_back(byte);
        }
    }
    write.bytes = std::move(damaged);
}

void Bench::DropInOutage(size_t hop, Direction direction, const Write& write, size_t first,
                         std::vector<DamagedByte>& damaged) {
    std::vector<Outage>& outages = outages_[hop];
    if (outages.empty()) return;
    const size_t count = SliceEnd(write) - first;
    std::vector<std::optional<Damage>> marks(count);
    for (const DamagedByte& d : damaged) marks[d.index] = d.damage;
    for (size_t i = 0; i < count; ++i) {
        const Clock::time_point at = ArrivalOf(write, first + i);
        for (const Outage& outage : outages)
            if (outage.start && at >= *outage.start && at < *outage.start + outage.length)
                marks[i] = Damage::Dropped;
        if (direction != Direction::Outward) continue;
        ++crossedOutward_[hop];
        for (Outage& outage : outages)
            if (!outage.start && crossedOutward_[hop] >= outage.afterBytes) outage.start = at;
    }
    damaged.clear();
    for (size_t i = 0; i < count; ++i)
        if (marks[i]) damaged.push_back({i, *marks[i]});
}

void Bench::Send(size_t hop, Direction direction, std::vector<uint8_t> bytes, int32_t senderRate,
                 Clock::time_point notBefore) {
    if (bytes.empty()) return;
    Line& line = LineOf(hop, direction);
    Write write;
    write.bytes = std::move(bytes);
    AddNoise(line, write);
    write.rate = senderRate;
    write.notBefore = notBefore;
    write.start = std::max(notBefore, line.freeAt);
    line.freeAt = ArrivalOf(write, write.bytes.size() - 1);
    line.writes.push_back(std::move(write));
}

void Bench::Forward(size_t device, Direction direction, std::vector<uint8_t> bytes,
                    Clock::time_point ready) {
    const size_t hop = direction == Direction::Outward ? device + 1 : device;
    if (hop >= devices_.size()) return;  // nothing hangs on that port
    const int32_t rate = direction == Direction::Outward ? devices_[device]->DownstreamRate()
                                                         : devices_[device]->LineRate();
    Send(hop, direction, std::move(bytes), rate, ready + forwarding_[device].latency);
}

void Bench::Pass(size_t device, Direction direction, std::vector<uint8_t> bytes,
                 Clock::time_point arrived, Clock::duration byteTime) {
    const size_t buffer = forwarding_[device].buffer;
    if (buffer <= 1) {
        Forward(device, direction, std::move(bytes), arrived);
        return;
    }
    Gather& gather = gathers_[2 * device + (direction == Direction::Inward ? 1 : 0)];
    for (size_t i = 0; i < bytes.size(); ++i) {
        gather.bytes.push_back(bytes[i]);
        if (gather.bytes.size() < buffer) continue;
        // A full buffer goes on when its last byte has arrived.
        const auto full = arrived - byteTime * static_cast<int64_t>(bytes.size() - 1 - i);
        Forward(device, direction, std::exchange(gather.bytes, {}), full);
    }
    gather.flushAt.reset();
    if (!gather.bytes.empty()) gather.flushAt = arrived + byteTime * kQuietBytes;
}

void Bench::Flush(size_t index) {
    Gather& gather = gathers_[index];
    const Clock::time_point due = *gather.flushAt;
    gather.flushAt.reset();
    const size_t device = index / 2;
    const Direction direction = index % 2 == 0 ? Direction::Outward : Direction::Inward;
    // The bytes came in on the line before the device, going the same way.
    const size_t hopIn = direction == Direction::Outward ? device : device + 1;
    if (hopIn < devices_.size()) {
        // A line that flow control stopped is quiet.
        const Line& in = LineOf(hopIn, direction);
        if (!in.held && !in.writes.empty() &&
            ArrivalOf(in.writes.front(), in.writes.front().arrived) <= due) {
            // The line in has not gone quiet: look again once its next slice is handed over.
            const Write& next = in.writes.front();
            gather.flushAt = ArrivalOf(next, SliceEnd(next) - 1);
            return;
        }
    }
    Forward(device, direction, std::exchange(gather.bytes, {}), due);
}

int32_t Bench::ReceiverRate(size_t hop, Direction direction) const {
    if (direction == Direction::Outward) return devices_[hop]->LineRate();
    return hop == 0 ? StationRate() : devices_[hop - 1]->DownstreamRate();
}

void Bench::Record(size_t hop, Write& write, const Transfer& slice) {
    std::vector<Transfer>& records = transfers_[hop];
    if (write.recordGeneration != recordGeneration_) {
        write.record = records.size();
        write.recordGeneration = recordGeneration_;
        records.push_back(slice);
        return;
    }
    Transfer& transfer = records[write.record];
    for (DamagedByte damaged : slice.damaged) {
        damaged.index += transfer.bytes.size();
        transfer.damaged.push_back(damaged);
    }
    transfer.bytes.insert(transfer.bytes.end(), slice.bytes.begin(), slice.bytes.end());
    transfer.arrivedAt = slice.arrivedAt;
    if (slice.garbled) {
        transfer.garbled = true;
        transfer.receiverRate = slice.receiverRate;
    }
}

void Bench::Finish(size_t hop, const Write& write) {
    if (onTransfer_ && write.recordGeneration == recordGeneration_) {
        finished_.emplace_back(hop, transfers_[hop][write.record]);
    }
}

void Bench::Arrive(size_t hop, Direction direction) {
    Line& line = LineOf(hop, direction);
    Write& write = line.writes.front();
    const size_t first = write.arrived;
    const size_t end = SliceEnd(write);
    const Clock::duration byteTime = ByteTime(write.rate);
    const Clock::time_point arrived = ArrivalOf(write, end - 1);
    std::vector<uint8_t> bytes(write.bytes.begin() + static_cast<std::ptrdiff_t>(first),
                               write.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const int32_t receiverRate = ReceiverRate(hop, direction);
    const bool garbled = write.rate != receiverRate;
    std::vector<DamagedByte> damaged;
    for (const DamagedByte& d : write.damaged) {
        if (d.index >= first && d.index < end) damaged.push_back({d.index - first, d.damage});
    }
    DropInOutage(hop, direction, write, first, damaged);
    Record(hop, write,
           {direction, bytes, write.rate, receiverRate, garbled,
            SinceStart(ArrivalOf(write, first) - byteTime), SinceStart(arrived), damaged});
    write.arrived = end;
    // A dropped byte took its time on the line, but the receiver never sees it.
    for (auto d = damaged.rbegin(); d != damaged.rend(); ++d) {
        if (d->damage == Damage::Dropped)
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(d->index));
    }
    if (end == write.bytes.size()) {
        Finish(hop, write);
        line.writes.pop_front();
    }
    transferred_.notify_all();

    if (bytes.empty()) return;
    if (garbled) std::transform(bytes.begin(), bytes.end(), bytes.begin(), Garble);
    if (direction == Direction::Outward) {
        Io io(*this, hop, arrived, byteTime);
        devices_[hop]->FromUpstream(bytes, io);
    } else if (hop == 0) {
        WriteToStation(bytes);
    } else {
        Io io(*this, hop - 1, arrived, byteTime);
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
    ++recordGeneration_;  // writes still arriving start new records
    for (auto& device : devices_) {
        if (auto* rcs = dynamic_cast<RcsDevice*>(device.get())) rcs->ForgetFrames();
    }
}

bool Bench::InjectFault(size_t device, std::optional<uint16_t> command, FaultKind kind, int times,
                        int after) {
    std::lock_guard lock(mutex_);
    auto* rcs =
        device < devices_.size() ? dynamic_cast<RcsDevice*>(devices_[device].get()) : nullptr;
    if (rcs == nullptr || times == 0 || after < 0) return false;
    rcs->AddFault({command, kind, times, after});
    return true;
}

std::optional<RcsDeviceState> Bench::DeviceState(size_t device) const {
    std::lock_guard lock(mutex_);
    const auto* rcs =
        device < devices_.size() ? dynamic_cast<const RcsDevice*>(devices_[device].get()) : nullptr;
    if (rcs == nullptr) return std::nullopt;
    return rcs->State();
}

}  // namespace tamsel::sim
