// The BLE module's download-protocol model as the last device of a bench.
#pragma once

#include <algorithm>

#include "sim/sim_device.h"
#include "tools/hci/hci_module.h"

namespace tamsel::sim {

class HciDevice final : public SimDevice {
  public:
    explicit HciDevice(std::string name, const hci::ModuleTimings& timings = {},
                       int32_t baudRate = hci::kResetBaudRate)
        : SimDevice(std::move(name)), module_(timings, baudRate) {}

    int32_t LineRate() const override { return module_.BaudRate(); }
    void FromUpstream(std::span<const uint8_t> bytes, DeviceIo& io) override {
        // Each answer leaves once the module has done its work.
        Send(module_.ReceiveAt(bytes.data(), bytes.size(), io.NowUs()), io);
    }

    // A command left incomplete is given up once the line has been quiet long enough, whether
    // or not more bytes come.
    std::optional<int64_t> WakeAtUs() const override { return module_.GiveUpAtUs(); }
    void Wake(DeviceIo& io) override { Send(module_.QuietUntil(io.NowUs()), io); }

    hci::HciModule& Module() { return module_; }

  private:
    void Send(std::vector<hci::HciModule::TimedAnswer> answers, DeviceIo& io) {
        const int32_t rate = module_.BaudRate();
        const int64_t now = io.NowUs();
        for (auto& answer : answers)
            io.SendUp(std::move(answer.bytes), rate,
                      std::chrono::microseconds(std::max<int64_t>(0, answer.dueUs - now)));
    }

    hci::HciModule module_;
};

}  // namespace tamsel::sim
