// The serial link from the PC to the module: which relays and cradles the bytes pass, and
// driving each of them into transparent mode toward the next.
#pragma once

#include <cstdint>

#include "job/records.h"

namespace tamsel {

class CRcsWrapper;

// Result of SetupLinkPath when any step failed.
inline constexpr int32_t kLinkSetupFailed = 16;

// The device to select for 1-based port p of relay: 1 when the relay has no ports; the port's
// UART when it is set; p + 128 (mod 256) when it is not, or when p is not one of the relay's
// ports at all (a UART number used as a port, as the instrument's BLE port route does).
uint8_t RelayPortDevice(const RelayRecord& relay, int32_t port);

// Fills path with the relay hops that settings.linkSelection chooses from settings.relayTable,
// starting at relay firstRelayKey (a missing relay stands as an empty record). Sets the target
// hop's device, adds the relays' delays to totalDelayMs and sets cradle when the first relay is
// a cradle. templateHop is the working hop every level starts from.
void BuildLinkPath(const JobSettings& settings, LinkPath& path, int32_t& totalDelayMs,
                   HopRecord templateHop, int32_t firstRelayKey, HopRecord& target, bool& cradle);

// Adds the hops below relay at the given level (choice: the port chosen there), following the
// relays' sub-relays as long as the selection goes on. hop is the working hop.
void AppendRelayHops(const JobSettings& settings, const RelayRecord& relay, int level,
                     int32_t choice, int32_t& totalDelayMs, HopRecord& hop, LinkPath& path);

// Sets up every relay and cradle hop of path (a copy: the caller's path is not changed), from
// the PC outward, until the target hop, the end, or `limit` hops (0: no limit). Each relay is
// put in command mode, its device selection cancelled and made (unless skipSelect), its UART
// toward the next hop set to that hop's rate (appBaud toward the module) and switched to
// transparent mode. Logs each step; 0, or kLinkSetupFailed at the first failure.
int32_t SetupLinkPath(LinkPath path, const LinkSelection& selection, CRcsWrapper& client,
                      int32_t appBaud, bool skipSelect, int limit);

}  // namespace tamsel
