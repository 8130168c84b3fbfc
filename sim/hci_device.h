// The BLE module's download-protocol model as the last device of a bench.
#pragma once

#include <algorithm>

#include "sim/sim_device.h"
#include "tools/hci/hci_module.h"

namespace tamsel::sim {

class HciDevice final : public SimDevice {
  public:
    explicit HciDevice(std::string name, const hci::ModuleTimings& timings = {})
        : SimDevice(std::move(name)), module_(timings) {}

    int32_t LineRate() const override { return module_.BaudRate(); }
    void FromUpstream(std::span<const uint8_t> bytes, DeviceIo& io) override {
        // An answer leaves at the rate its command came in at, also when the command changes
        // the rate, once the module has done its work.
        const int32_t rate = module_.BaudRate();
        const int64_t now = io.NowUs();
        for (auto& answer : module_.ReceiveAt(bytes.data(), bytes.size(), now))
            io.SendUp(std::move(answer.bytes), rate,
                      std::chrono::microseconds(std::max<int64_t>(0, answer.dueUs - now)));
    }

    hci::HciModule& Module() { return module_; }

  private:
    hci::HciModule module_;
};

}  // namespace tamsel::sim
