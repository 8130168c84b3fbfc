// The device address the simulated BLE module of a bench holds in its written image.
#pragma once

#include <string>

#include "sim/bench.h"
#include "sim/hci_device.h"

namespace tamsel::test {

// Empty while the module's image is blank (or the bench has no module).
inline std::string ModuleAddressOn(const sim::Bench& bench) {
    for (size_t i = 0; i < bench.DeviceCount(); ++i) {
        const std::string address = bench.WithDevice(i, [](sim::SimDevice& device) {
            auto* module = dynamic_cast<sim::HciDevice*>(&device);
            return module ? module->Module().DeviceAddress() : std::string();
        });
        if (!address.empty()) return address;
    }
    return {};
}

}  // namespace tamsel::test
