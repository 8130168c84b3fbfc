// The station's settings files: config.ini (read at start, written at the end of a run) and
// relay.bin (the bench's relays, only read). The window and tamsel-cli share these functions.
#pragma once

#include <string>

#include "job/records.h"
#include "platform/profile.h"

namespace tamsel {

// Limits no bench comes near; a relay.bin beyond them is refused rather than read.
inline constexpr int32_t kMaxRelays = 255;      // relays are keyed by one byte
inline constexpr int32_t kMaxRelayPorts = 255;  // ports are selected by one byte
inline constexpr int kMaxSubRelayDepth = 8;     // sub-relay sections below a top-level relay

// <common application data>/Quollworks/Tamsel/, created; the program folder when there is no
// common folder or it cannot be created.
std::string StationFolder();
std::string ConfigIniPath();
std::string RelayBinPath();

// Reads config.ini into the settings as the start-up flags ask (loadComPort, loadHostId, ...).
// An absent file or key gives the defaults.
void LoadConfig(const ProfileFile& config, JobSettings& settings);

// Writes the settings into config.ini: the port and the address words always, "Use Relay",
// and the relay path only when relays are in use (otherwise the saved path is kept).
void SaveConfig(ProfileFile& config, const JobSettings& settings);

// Reads relay.bin into relayTable, relayAmount and relayListLoaded. A file that asks for more
// relays or ports than kMaxRelays/kMaxRelayPorts, a negative count, or sub-relays nested deeper
// than kMaxSubRelayDepth is refused: no relays are loaded and *error names the section and key.
bool LoadRelayTable(const ProfileFile& relayBin, JobSettings& settings, std::string* error);

// Reads the sub-relays of parent from the sections "<parent section>_<port>", every level.
// depth is parent's own depth below its top-level relay (0 for a top-level relay).
bool ReadSubRelays(RelayRecord& parent, const ProfileFile& relayBin, int depth, std::string* error);

// Writes the settings into the config.ini at path, as the window does when it closes. A file
// that cannot be read is not overwritten, as its other contents would be lost. false with
// *error when it was not written.
bool SaveSettings(const JobSettings& settings, const std::string& path, std::string* error);

}  // namespace tamsel
