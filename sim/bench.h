// A simulated bench served on a pseudo-terminal linked as COM<N> in a COM map folder.
//
// The bench runs its own thread: it reads what the station writes, carries bytes along the
// chain of devices hop by hop (garbling those sent at a rate the receiver is not set to),
// writes the answers back and records every byte that crosses every hop. The methods below
// may be called from any thread while it runs.
//
// Paced, every hop is a full-duplex serial line: each direction carries its writes one after
// another at the sender's rate (10 bits a byte), and every hop and direction runs at the same
// time. Bytes reach the receiver as they arrive, in slices of at most a millisecond of line
// time. Unpaced, a write arrives whole the moment it is sent.
//
// A device with a flow buffer stops the line in front of it while it holds that many bytes for
// the line beyond it, as RTS/CTS flow control does: the sender keeps the rest and sends it once
// there is room again, so a slow line holds every line before it up, back to the station.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/bench_description.h"
#include "sim/sim_device.h"

namespace tamsel::sim {

enum class Direction {
    Outward,  // away from the PC
    Inward,   // toward the PC
};

// What a line with noise on it did to a byte.
enum class Damage : uint8_t {
    Corrupted,   // a bit flipped: the byte holds what the receiver got
    Dropped,     // it crossed the line but never reached the receiver
    Duplicated,  // an extra copy of the byte before it
};

struct DamagedByte {
    size_t index = 0;  // in the transfer's bytes
    Damage damage = Damage::Corrupted;
};

// Bytes that crossed one hop in one write, or in the part of one that went on after the
// receiver's flow control had stopped the line; recorded as they arrive.
struct Transfer {
    Direction direction = Direction::Outward;
    std::vector<uint8_t> bytes;  // as sent, those that have arrived so far
    int32_t senderRate = 0;
    int32_t receiverRate = 0;
    bool garbled = false;  // the rates differ: the receiver got garbage instead
    // From the bench's start: when its first byte went on the line and when its last byte so
    // far arrived. Both the same on an unpaced bench.
    std::chrono::microseconds sentAt{0};
    std::chrono::microseconds arrivedAt{0};
    // The bytes the line's noise damaged, in order (`noise` in the description).
    std::vector<DamagedByte> damaged;
};

struct BenchOptions {
    // Folder of the COM map; created when missing.
    std::string mapFolder;
    // N of COM<N>; 0 takes the first free number.
    int comNumber = 0;
    // Makes the device for a `module` line; the built-in module model when empty.
    std::function<std::unique_ptr<SimDevice>(const DeviceDescription&)> makeModule;
    // Sees every transfer once all of it has arrived, on the bench's thread (for tracing).
    std::function<void(size_t hop, const Transfer&)> onTransfer;
};

class Bench {
  public:
    // Builds the bench and starts serving it. nullptr, with the reason in error, on failure.
    static std::unique_ptr<Bench> Start(const BenchDescription& description,
                                        const BenchOptions& options, std::string& error);
    static std::unique_ptr<Bench> Start(std::string_view description, const BenchOptions& options,
                                        std::string& error);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Stops serving and removes the COM link. Safe to call more than once.
    void Stop();

    int ComNumber() const { return comNumber_; }
    // The COM<N> link and the pseudo-terminal it points at.
    const std::string& LinkPath() const { return linkPath_; }
    const std::string& DevicePath() const { return devicePath_; }
    size_t DeviceCount() const { return devices_.size(); }

    // Hop i ends at device i; hop 0 starts at the PC.
    std::vector<Transfer> Transfers(size_t hop) const;
    // Every byte sent across the hop in one direction, in order.
    std::vector<uint8_t> Bytes(size_t hop, Direction direction) const;
    // Waits until at least count bytes have been sent across the hop in that direction.
    bool WaitForBytes(size_t hop, Direction direction, size_t count,
                      std::chrono::milliseconds timeout) const;
    // Forgets the recorded transfers and the frames and probes the devices saw.
    void ClearTransfers();

    // After `after` more requests with the command (any request when command is empty), the
    // next `times` ones that device receives get the fault; negative times: every one. False
    // for a device that does not speak RCS, or for times 0.
    bool InjectFault(size_t device, std::optional<uint16_t> command, FaultKind kind, int times = 1,
                     int after = 0);
    // A copy of an RCS device's state; empty for other devices.
    std::optional<RcsDeviceState> DeviceState(size_t device) const;
    // Runs f(device) while the bench is held still, e.g. to read a module's memory.
    template <typename F>
    auto WithDevice(size_t device, F&& f) const {
        std::lock_guard lock(mutex_);
        return f(*devices_.at(device));
    }

  private:
    using Clock = std::chrono::steady_clock;
    class Io;
    // Bytes one sender wrote across a hop.
    struct Write {
        std::vector<uint8_t> bytes;
        int32_t rate = 0;
        Clock::time_point notBefore;  // when its sender had it ready
        Clock::time_point start;      // its first bit on the line
        size_t arrived = 0;           // bytes handed to the receiver so far
        size_t record = 0;            // its entry in transfers_, while recordGeneration is current
        uint64_t recordGeneration = 0;
        std::vector<DamagedByte> damaged;  // what the line's noise did to its bytes
    };
    // One kind of noise on one direction of one hop.
    struct Noise {
        NoiseKind kind = NoiseKind::Corrupt;
        double rate = 0;
        std::mt19937_64 random;
    };
    // A time one hop's line is dead, both directions.
    struct Outage {
        Clock::duration length{};
        uint64_t afterBytes = 0;                 // it begins once these have crossed outward
        std::optional<Clock::time_point> start;  // once it has begun
    };
    // One direction of one hop.
    struct Line {
        std::deque<Write> writes;  // in the order they cross
        Clock::time_point freeAt;  // when the last byte written has arrived
        std::vector<Noise> noise;
        bool held = false;  // the receiver's flow control stopped it after the last slice
    };
    // Bytes a device in pass-through holds until its buffer is full or the line in goes quiet.
    struct Gather {
        std::vector<uint8_t> bytes;
        std::optional<Clock::time_point> flushAt;
    };
    // How a device in pass-through forwards, as its description says.
    struct Forwarding {
        std::chrono::milliseconds latency{0};
        size_t buffer = 1;
        size_t flowBuffer = 0;  // 0: no flow control
    };

    Bench() = default;
    void Serve();
    // Ends a station's exclusive use of the line once no station has it open any more.
    void ForgetExclusiveUseWhenUnused();
    // The rest of Serve, with mutex_ held: what the station wrote, then every arrival due by now.
    void ReadStation(std::vector<uint8_t>& buffer, Clock::time_point now);
    void CarryDue(Clock::time_point now);
    // The next thing due: a slice arriving on a line, a forwarding buffer going on, or a device
    // waking with no bytes arriving.
    struct Due {
        enum class Kind { Arrival, Flush, Wake };
        Clock::time_point when;
        Kind kind = Kind::Arrival;
        size_t index = 0;  // a line's, a gather's or a device's
    };
    std::optional<Due> Earliest() const;
    size_t StationRoom() const;                 // bytes the bench takes from the station now
    static size_t Unarrived(const Line& line);  // bytes on it that have not arrived yet
    // Bytes on it that have not gone on the line by `at`.
    size_t Unsent(const Line& line, Clock::time_point at) const;
    // Whether a device holds as many bytes for the line beyond it as its flow buffer takes at
    // `at`: those it gathers and those for that line that have not gone on it yet.
    bool Full(size_t device, Direction direction, Clock::time_point at) const;
    // After a slice crossed a hop: its receiver stops the line when that filled its buffer,
    // and its sender, which now holds fewer, lets its own line in go on again. Flow control
    // looks only then, so a stopped line goes on up to a slice of the line beyond late.
    void ControlFlow(size_t hop, Direction direction, Clock::time_point at);
    // Lets the line in front of a device go on at `at` once the device has room again.
    void LetIn(size_t device, Direction direction, Clock::time_point at);
    // What the line's noise makes of bytes put on it.
    static void AddNoise(Line& line, Write& write);
    // Marks the bytes of a slice (from `first` of the write) that arrive while the hop's line
    // is dead as dropped, among the damage already marked, and begins the outages they start.
    void DropInOutage(size_t hop, Direction direction, const Write& write, size_t first,
                      std::vector<DamagedByte>& damaged);
    // Puts bytes on a hop's line, to start no earlier than notBefore.
    void Send(size_t hop, Direction direction, std::vector<uint8_t> bytes, int32_t senderRate,
              Clock::time_point notBefore);
    // Bytes a device passes on, through its forwarding buffer.
    void Pass(size_t device, Direction direction, std::vector<uint8_t> bytes,
              Clock::time_point arrived, Clock::duration byteTime);
    void Flush(size_t gather);
    // Puts bytes a device passes on onto the line beyond it, its latency after ready.
    void Forward(size_t device, Direction direction, std::vector<uint8_t> bytes,
                 Clock::time_point ready);
    // Hands the next slice of a line's first write to its receiver.
    void Arrive(size_t hop, Direction direction);
    void Record(size_t hop, Write& write, const Transfer& slice);
    void Finish(size_t hop, const Write& write);  // for onTransfer: all of it has arrived
    void WriteToStation(const std::vector<uint8_t>& bytes);
    int32_t StationRate() const;
    int32_t ReceiverRate(size_t hop, Direction direction) const;
    Clock::duration ByteTime(int32_t rate) const;
    Clock::time_point ArrivalOf(const Write& write, size_t index) const;
    size_t SliceEnd(const Write& write) const;  // one past the last byte of the next slice
    std::chrono::microseconds SinceStart(Clock::time_point t) const;
    Line& LineOf(size_t hop, Direction direction);
    const Line& LineOf(size_t hop, Direction direction) const;

    std::vector<std::unique_ptr<SimDevice>> devices_;  // fixed once serving
    std::vector<Forwarding> forwarding_;               // one for each device
    bool flowControl_ = false;                         // some device has a flow buffer
    bool pace_ = false;
    Clock::time_point start_;
    std::function<void(size_t, const Transfer&)> onTransfer_;
    int comNumber_ = 0;
    std::string linkPath_;
    std::string devicePath_;
    int master_ = -1;
    int slave_ = -1;  // kept open so the line and its settings outlive the station's closes
    int wake_ = -1;
    int closes_ = -1;  // inotify: someone closed the station's end of the line
    std::thread thread_;
    bool stopped_ = false;  // touched only by the owner's thread

    // Guards the devices' state and everything below. The bench's thread never sleeps holding it.
    mutable std::mutex mutex_;
    mutable std::condition_variable transferred_;
    std::vector<std::vector<Transfer>> transfers_;
    uint64_t recordGeneration_ = 1;             // counts ClearTransfers; 0 is never current
    std::vector<Line> lines_;                   // hop * 2, + 1 for inward
    std::vector<std::vector<Outage>> outages_;  // by hop
    std::vector<uint64_t> crossedOutward_;      // by hop: bytes that crossed it outward
    std::vector<Gather> gathers_;               // device * 2, + 1 for toward the PC
    std::vector<std::pair<size_t, Transfer>> finished_;  // for onTransfer, outside the lock
    bool stationWaiting_ = false;  // the station had more bytes than the transmit buffer took
    Clock::time_point carried_;    // everything due by then has been carried
    bool stopping_ = false;
};

}  // namespace tamsel::sim
