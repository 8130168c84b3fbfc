// A simulated bench served on a pseudo-terminal linked as COM<N> in a COM map folder.
//
// The bench runs its own thread: it reads what the station writes, carries bytes along the
// chain of devices hop by hop (garbling those sent at a rate the receiver is not set to),
// writes the answers back and records every byte that crosses every hop. The methods below
// may be called from any thread while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Bytes that crossed one hop in one write.
struct Transfer {
    Direction direction = Direction::Outward;
    std::vector<uint8_t> bytes;  // as sent
    int32_t senderRate = 0;
    int32_t receiverRate = 0;
    bool garbled = false;  // the rates differ: the receiver got garbage instead
};

struct BenchOptions {
    // Folder of the COM map; created when missing.
    std::string mapFolder;
    // N of COM<N>; 0 takes the first free number.
    int comNumber = 0;
    // Makes the device for a `module` line; the built-in module model when empty.
    std::function<std::unique_ptr<SimDevice>(const DeviceDescription&)> makeModule;
    // Sees every transfer on the bench's thread (for tracing); must not call the bench.
    std::function<void(size_t hop, const Transfer&)> onTransfer;
};

class Bench {
public:
    // Builds the bench and starts serving it. nullptr, with the reason in error, on failure.
    static std::unique_ptr<Bench> Start(const BenchDescription& description,
                                        const BenchOptions& options, std::string& error);
    static std::unique_ptr<Bench> Start(std::string_view description,
                                        const BenchOptions& options, std::string& error);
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
    bool InjectFault(size_t device, std::optional<uint16_t> command, FaultKind kind,
                     int times = 1, int after = 0);
    // A copy of an RCS device's state; empty for other devices.
    std::optional<RcsDeviceState> DeviceState(size_t device) const;
    // Runs f(device) while the bench is held still, e.g. to read a module's memory.
    template <typename F>
    auto WithDevice(size_t device, F&& f) const {
        std::lock_guard lock(mutex_);
        return f(*devices_.at(device));
    }

private:
    class Io;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        size_t device = 0;
        std::vector<uint8_t> bytes;
        int32_t rate = 0;
    };

    Bench() = default;
    void Serve();
    // Carries bytes across a hop to whatever is at its other end. Called with mutex_ held.
    void Deliver(size_t hop, Direction direction, std::vector<uint8_t> bytes, int32_t senderRate);
    void WriteToStation(const std::vector<uint8_t>& bytes);
    int32_t StationRate() const;

    std::vector<std::unique_ptr<SimDevice>> devices_;  // fixed once serving
    bool pace_ = false;
    std::function<void(size_t, const Transfer&)> onTransfer_;
    int comNumber_ = 0;
    std::string linkPath_;
    std::string devicePath_;
    int master_ = -1;
    int slave_ = -1;  // kept open so the line and its settings outlive the station's closes
    int wake_ = -1;
    std::thread thread_;
    bool stopped_ = false;  // touched only by the owner's thread

    mutable std::mutex mutex_;  // guards the devices' state, transfers_, pending_ and stopping_
    mutable std::condition_variable transferred_;
    std::vector<std::vector<Transfer>> transfers_;
    std::vector<Pending> pending_;
    bool stopping_ = false;
};

}  // namespace tamsel::sim
