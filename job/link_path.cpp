/*
 * Turns the window's level selections (level to chosen port or relay key) into a chain of relay
 * hops, then puts each hop into pass-through over the RCS client. BuildLinkPath fills the path
 * keyed by level, starting from the first relay at level 1. It handles a cradle's inner relay
 * itself and walks deeper sub-relays through AppendRelayHops, adding each relay's transit delay to
 * totalDelayMs. SetupLinkPath then visits the hops in key order. For each it sets command mode,
 * selects the device and sets the baud rate the next hop or the application needs.
 */
#include "job/link_path.h"

#include <iterator>

#include "platform/clock.h"
#include "platform/window.h"
#include "rcs/rcs_wrapper.h"

namespace tamsel {
namespace {

constexpr int32_t kRelay = 1;
constexpr int32_t kCradle = 2;

// A level outside a byte or without a selection gives 0, and callers treat 0 or less as "the path
// stops here".
int32_t Choice(const LinkSelection& selection, int level) {
    if (level < 0 || level > 255) return 0;
    const auto it = selection.find(static_cast<uint8_t>(level));
    return it == selection.end() ? 0 : it->second;
}

// A bad or missing key yields one shared default record, so the returned reference is always
// valid.
const RelayRecord& RelayByKey(const RelayTable& table, int32_t key) {
    static const RelayRecord kEmpty;
    if (key < 0 || key > 255) return kEmpty;
    const auto it = table.find(static_cast<uint8_t>(key));
    return it == table.end() ? kEmpty : it->second;
}

// Makes the working hop address relay; its device is chosen separately and left as it was.
void AddressRelay(HopRecord& hop, const RelayRecord& relay, const JobSettings& settings,
                  int32_t& totalDelayMs) {
    // Only the low byte of rcsVersion is kept; 0x0103 gives packet type 0x03.
    hop.packetType = static_cast<uint8_t>(relay.rcsVersion & 0xFF);
    hop.targetId = settings.relayId;
    hop.hostId = settings.hostId;
    hop.baudRate = relay.baudRate;
    hop.relayType = relay.type;
    hop.openDelayMs = relay.openDelay;
    hop.name = relay.name;
    // Delays add up over every relay addressed, the cradle's inner relay included.
    totalDelayMs += relay.transDelay;
}

}  // namespace

// With no port list the device is 1. A listed port with a uart of 0 or more gives that uart. Any
// other port maps to port+128 in a byte, so port 3 gives 131.
uint8_t RelayPortDevice(const RelayRecord& relay, int32_t port) {
    if (relay.ports.empty()) return 1;
    if (port >= 1 && static_cast<size_t>(port) <= relay.ports.size()) {
        const int8_t uart = relay.ports[static_cast<size_t>(port - 1)].uart;
        if (uart >= 0) return static_cast<uint8_t>(uart);
    }
    return static_cast<uint8_t>((port + 128) & 0xFF);
}

void AppendRelayHops(const JobSettings& settings, const RelayRecord& relay, int level,
                     int32_t choice, int32_t& totalDelayMs, HopRecord& hop, LinkPath& path) {
    const RelayRecord* current = &relay;
    // The deepest level is bounded by the selection's one-byte keys.
    while (level < 255 && Choice(settings.linkSelection, level + 1) > 0) {
        // The relay behind a relay's last port is not reached this way: the path ends there.
        if (current->subRelays.empty() || choice < 1 || choice >= current->portCount ||
            static_cast<size_t>(choice) > current->subRelays.size()) {
            return;
        }
        // Choices are 1-based ports, so port 2 selects subRelays[1].
        const RelayRecord& sub = current->subRelays[static_cast<size_t>(choice - 1)];
        AddressRelay(hop, sub, settings, totalDelayMs);
        // The device is the port chosen one level deeper, on the sub-relay just addressed.
        hop.device = RelayPortDevice(sub, Choice(settings.linkSelection, level + 1));
        path[static_cast<uint8_t>(level)] = hop;
        ++level;
        choice = Choice(settings.linkSelection, level);
        current = &sub;
    }
}

void BuildLinkPath(const JobSettings& settings, LinkPath& path, int32_t& totalDelayMs,
                   HopRecord templateHop, int32_t firstRelayKey, HopRecord& target, bool& cradle) {
    const LinkSelection& selection = settings.linkSelection;
    const RelayRecord& first = RelayByKey(settings.relayTable, firstRelayKey);
    path.clear();
    // The by-value template is the working hop, so fields not reset carry over from the previous
    // relay.
    HopRecord& hop = templateHop;

    // Each early return leaves the path built so far, and the device and delay lines below still
    // run.
    const auto build = [&] {
        if (Choice(selection, 1) <= 0) return;
        AddressRelay(hop, first, settings, totalDelayMs);
        // A cradle always uses its port 1, and level 2 then names the relay inside it, not a port.
        if (first.type == kCradle) {
            hop.device = RelayPortDevice(first, 1);
            cradle = true;
            path[1] = hop;
        } else {
            if (Choice(selection, 2) <= 0) return;
            hop.device = RelayPortDevice(first, Choice(selection, 2));
            path[1] = hop;
        }
        if (Choice(selection, 2) <= 0) return;
        if (!cradle) {
            AppendRelayHops(settings, first, 2, Choice(selection, 2), totalDelayMs, hop, path);
            return;
        }
        // Behind a cradle, level 2 chooses the relay inside it and level 3 that relay's port.
        const RelayRecord& inner = RelayByKey(settings.relayTable, Choice(selection, 2));
        AddressRelay(hop, inner, settings, totalDelayMs);
        if (Choice(selection, 3) <= 0) return;
        hop.device = RelayPortDevice(inner, Choice(selection, 3));
        path[2] = hop;
        // The bytes leave the inner relay through the port level 3 chose, so the next relay
        // is the sub-relay on that port of the inner relay (not one of the cradle's own).
        AppendRelayHops(settings, inner, 3, Choice(selection, 3), totalDelayMs, hop, path);
    };
    build();

    // Only the last addressed hop's openDelay is added. With nothing selected at level 1 the
    // template's device passes through unchanged.
    target.device = hop.device;
    totalDelayMs += hop.openDelayMs;
}

int32_t SetupLinkPath(LinkPath path, const LinkSelection& selection, CRcsWrapper& client,
                      int32_t appBaud, bool skipSelect, int limit) {
    const auto fail = [] {
        AppendLog("Failed!\r\n");
        return kLinkSetupFailed;
    };
    int count = 0;
    for (auto it = path.begin(); it != path.end(); ++it, ++count) {
        // A limit of 0 means no limit; the walk also ends at the target hop's key.
        if (limit != 0 && count >= limit) break;
        const uint8_t key = it->first;
        const HopRecord& hop = it->second;
        if (key == kTargetHopKey) break;

        client.ClearRevisionCache();
        // The device to select is the next level's choice, 1 when unset; a cradle always selects
        // 1.
        const int32_t chosen = Choice(selection, key + 1);
        const uint8_t device =
            hop.relayType == kCradle ? 1 : static_cast<uint8_t>(chosen > 0 ? chosen : 1);
        if (hop.openDelayMs > 0) SleepMs(static_cast<uint32_t>(hop.openDelayMs));
        AppendLog("Setup relay " + hop.name + ".\r\n");
        client.CheckMode(hop, rcs::kCommandMode);
        // Hops of any other type only get command mode, with no select or baud change.
        if (hop.relayType != kRelay && hop.relayType != kCradle) continue;

        SetProgressPos(50);
        const auto next = std::next(it);
        // A cradle goes on after a failed cancel or select; a relay does not.
        const bool mustSelect = hop.relayType == kRelay;
        if (!skipSelect) {
            AppendLog("Try to cancel all devices selection...");
            if (client.SelectDevice(hop, rcs::kCancelSelection) != kRcsOk && mustSelect) {
                return fail();
            }
            AppendLog("Succeeded!\r\n");
            SetProgressPos(57);
            AppendLog("Try to select the specified device(" + std::to_string(device) + ")...");
            if (client.SelectDevice(hop, device) != kRcsOk && mustSelect) return fail();
            AppendLog("Succeeded!\r\n");
        }
        SetProgressPos(60);
        // When another relay follows, it uses that relay's baud rate; the last relay before the
        // target uses the application's.
        const int32_t baud =
            next == path.end() || next->first == kTargetHopKey ? appBaud : next->second.baudRate;
        AppendLog("Try to set UART" + std::to_string(hop.device) + "'s baudrate to APP(" +
                  std::to_string(baud) + ")...");
        // Unlike a failed select, a failed baud change stops a cradle too.
        if (client.ConfigurePassThrough(hop, baud, false) != kRcsOk) return fail();
        AppendLog("Succeeded!\r\n");
        SetProgressPos(63);
    }
    return 0;
}

}  // namespace tamsel
