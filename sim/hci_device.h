// The BLE module's download-protocol model as the last device of a bench.
#pragma once

#include "sim/sim_device.h"
#include "tools/hci/hci_module.h"

namespace tamsel::sim {

class HciDevice final : public SimDevice {
  public:
    explicit HciDevice(std::string name) : SimDevice(std::move(name)) {}

    int32_t LineRate() const override { return module_.BaudRate(); }
    void FromUpstream(std::span<const uint8_t> bytes, DeviceIo& io) override {
        // An answer leaves at the rate its command came in at, also when the command changes
        // the rate.
        const int32_t rate = module_.BaudRate();
        std::vector<uint8_t> answer = module_.Receive(bytes.data(), bytes.size());
        if (!answer.empty()) io.SendUp(std::move(answer), rate);
    }

    hci::HciModule& Module() { return module_; }

  private:
    hci::HciModule module_;
};

}  // namespace tamsel::sim
