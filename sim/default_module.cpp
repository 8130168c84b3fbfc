#include "sim/sim_device.h"

#ifdef TAMSEL_SIM_WITH_HCI
#include "sim/hci_device.h"
#endif

namespace tamsel::sim {

std::unique_ptr<SimDevice> MakeDefaultModule(const DeviceSpec& spec) {
#ifdef TAMSEL_SIM_WITH_HCI
    return std::make_unique<HciDevice>(spec.name);
#else
    return std::make_unique<ListeningModule>(spec.name, spec.baud);
#endif
}

}  // namespace tamsel::sim
