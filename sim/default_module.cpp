/*
 * Builds the last device of a bench from its `module` description. Builds with the HCI model get
 * an HciDevice that copies the description's timings field by field and takes its baud rate; other
 * builds get a ListeningModule at that rate.
 */
#include "sim/sim_device.h"

#ifdef TAMSEL_SIM_WITH_HCI
#include "sim/hci_device.h"
#endif

namespace tamsel::sim {

std::unique_ptr<SimDevice> MakeDefaultModule(const DeviceDescription& described) {
#ifdef TAMSEL_SIM_WITH_HCI
    const ModuleTimingDescription& t = described.timing;
    hci::ModuleTimings timings;
    timings.eraseUs = t.eraseUs;
    timings.pageBytes = static_cast<uint16_t>(t.pageBytes);  // at most 32768
    timings.pageWriteUs = t.pageWriteUs;
    timings.readNsPerByte = t.readNsPerByte;
    timings.answerDelayUs = t.answerDelayUs;
    timings.busyCredits = static_cast<uint8_t>(t.busyCredits);
    return std::make_unique<HciDevice>(described.name, timings, described.baud);
#else
    return std::make_unique<ListeningModule>(described.name, described.baud);
#endif
}

}  // namespace tamsel::sim
