// Devices of a simulated bench and the way they send bytes along the chain.
//
// A bench is a chain: the PC, then device 0, device 1, ... Hop i is the line between device i
// and whatever is in front of it (the PC for hop 0). Each device has an upstream UART (toward
// the PC) and may have a downstream UART toward the next device. A device only ever sees
// bytes that reached it; the bench turns bytes sent at a rate other than the receiver's into
// garbage before they get there.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/bench_description.h"

namespace tamsel::sim {

// How a device sends. Only valid during the call that handed it over.
class DeviceIo {
  public:
    virtual ~DeviceIo() = default;
    // The device's own bytes toward the PC, sent at `rate`, `delay` after the bytes handed over
    // arrived.
    virtual void SendUp(std::vector<uint8_t> bytes, int32_t rate,
                        std::chrono::microseconds delay = {}) = 0;
    // Bytes passed through to the next device, at the rate of this device's downstream UART,
    // and toward the PC at its own rate; both go through the device's forwarding buffer.
    virtual void PassDown(std::vector<uint8_t> bytes) = 0;
    virtual void PassUp(std::vector<uint8_t> bytes) = 0;
    // When the bytes being handed over arrived (the bench's clock, in microseconds).
    virtual int64_t NowUs() const = 0;
    int64_t NowMs() const { return NowUs() / 1000; }
};

class SimDevice {
  public:
    explicit SimDevice(std::string name) : name_(std::move(name)) {}
    virtual ~SimDevice() = default;
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    const std::string& Name() const { return name_; }
    // Rate of the UART facing the PC.
    virtual int32_t LineRate() const = 0;
    // Rate of the UART facing the next device; 0 when it has none.
    virtual int32_t DownstreamRate() const { return 0; }
    // Bytes that arrived at the upstream UART.
    virtual void FromUpstream(std::span<const uint8_t> bytes, DeviceIo& io) = 0;
    // Bytes that arrived at the downstream UART.
    virtual void FromDownstream(std::span<const uint8_t> bytes, DeviceIo& io) {
        (void)bytes;
        (void)io;
    }
    // When the device has something to do with no bytes arriving (a receiver's time-out), on
    // the bench's clock in microseconds; empty when it waits for bytes. The bench calls Wake
    // then, unless bytes arrive first.
    virtual std::optional<int64_t> WakeAtUs() const { return std::nullopt; }
    virtual void Wake(DeviceIo& io) { (void)io; }

  private:
    std::string name_;
};

// An RCS frame a device decoded, whether or not it answered it.
struct SeenFrame {
    uint8_t type = 0;
    int32_t destination = 0;
    int32_t source = 0;
    uint16_t command = 0;
    uint8_t revision = 0;
    std::vector<uint8_t> payload;
};

// What an RCS device's state looks like from outside.
struct RcsDeviceState {
    uint8_t mode = 0;
    bool transparent = false;
    int selected = -1;  // -1: every selection cancelled
    std::map<int, int32_t> uartRates;
    std::vector<SeenFrame> frames;
    std::vector<std::vector<uint8_t>> probes;  // probe frames received, as sent
};

// A relay, cradle or instrument: answers RCS requests and the probe dialogue in command mode,
// passes bytes both ways in transparent mode until the escape sequence arrives.
class RcsDevice final : public SimDevice {
  public:
    RcsDevice(const DeviceDescription& described, int32_t nextDeviceRate, uint32_t splitGapMs);

    int32_t LineRate() const override { return described_.baud; }
    int32_t DownstreamRate() const override;
    void FromUpstream(std::span<const uint8_t> bytes, DeviceIo& io) override;
    void FromDownstream(std::span<const uint8_t> bytes, DeviceIo& io) override;

    void AddFault(const FaultDescription& fault) { faults_.push_back(fault); }
    const RcsDeviceState& State() const { return state_; }
    void ForgetFrames() {
        state_.frames.clear();
        state_.probes.clear();
    }

    // The bytes a garbage fault sends: no frame can be found in them.
    static std::vector<uint8_t> GarbageAnswer();

  private:
    void HandleCommandBytes(DeviceIo& io);
    // Answers the probe frame at the front of the input; false when there is none there.
    bool TakeProbe(DeviceIo& io, bool& incomplete);
    void HandleFrame(const SeenFrame& frame, DeviceIo& io);
    // The payload of the answer, or nothing for a request that is refused.
    std::optional<std::vector<uint8_t>> Answer(const SeenFrame& frame);
    std::optional<FaultKind> TakeFault(uint16_t command);
    std::optional<std::vector<uint8_t>> ProbeAnswer(uint8_t command, uint8_t askedType) const;
    uint8_t Revision(uint16_t command) const;
    std::vector<uint8_t> ModuleEntry(size_t index, bool variableLayout) const;
    bool Forwarding() const;
    void WatchEscape(std::span<const uint8_t> bytes);

    DeviceDescription described_;
    uint32_t splitGapMs_;
    RcsDeviceState state_;
    std::vector<FaultDescription> faults_;
    std::vector<uint8_t> input_;
    int64_t lastInputMs_ = 0;
    size_t escapeMatched_ = 0;
};

// A module that only listens: the end of a chain when no device model is plugged in.
class ListeningModule final : public SimDevice {
  public:
    ListeningModule(std::string name, int32_t rate) : SimDevice(std::move(name)), rate_(rate) {}
    int32_t LineRate() const override { return rate_; }
    void FromUpstream(std::span<const uint8_t> bytes, DeviceIo& io) override {
        (void)io;
        received_.insert(received_.end(), bytes.begin(), bytes.end());
    }
    const std::vector<uint8_t>& Received() const { return received_; }

  private:
    int32_t rate_;
    std::vector<uint8_t> received_;
};

// The built-in model of the module at the end of a chain: the BLE module's download protocol
// when the simulator is built with it, else a ListeningModule.
std::unique_ptr<SimDevice> MakeDefaultModule(const DeviceDescription& described);

}  // namespace tamsel::sim
