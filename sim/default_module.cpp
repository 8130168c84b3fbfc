#include "sim/sim_device.h"

#ifdef TAMSEL_SIM_WITH_HCI
#include "sim/hci_device.h"
#endif

namespace tamsel::sim {

std::unique_ptr<SimDevice> MakeDefaultModule(const DeviceDescription& described) {
#ifdef TAMSEL_SIM_WITH_HCI
    return std::make_unique<HciDevice>(described.name);
#else
    return std::make_unique<ListeningModule>(described.name, described.baud);
#endif
}

}  // namespace tamsel::sim
