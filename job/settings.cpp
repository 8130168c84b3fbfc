/*
 * Reads and writes the station's two profile files. LoadConfig and SaveConfig move the [Basic
 * Information] and [Summary] keys between a ProfileFile and JobSettings. LoadRelayTable builds the
 * relay table from relay.bin: it reads each "RelayN" section and its ports through ReadPorts, then
 * walks each port's "<section>_<port>" section with the recursive ReadSubRelays. Every count and
 * nesting check that fails goes through Refuse, which fills *error and returns false.
 * LoadRelayTable has already cleared the table by then, so a refused file leaves no relays rather
 * than a partial table.
 */
#include "job/settings.h"

#include <cstdio>

#include "platform/folders.h"

namespace tamsel {
namespace {

constexpr const char* kBasic = "Basic Information";
constexpr const char* kSummary = "Summary";

// Builds a per-port key of a relay section with no zero padding: port 3 and "Name" give
// "Unit3_Name", while DefaultPortName pads.
std::string PortKey(int port, const char* what) {
    return "Unit" + std::to_string(port) + "_" + what;
}

// The name a port gets when its Name key is absent: port 3 gives "Unit03", and port 255 gives
// "Unit255", well inside the 16-byte buffer.
std::string DefaultPortName(int port) {
    char name[16];
    std::snprintf(name, sizeof name, "Unit%02d", port);
    return name;
}

// Always returns false so callers can return its result directly. error may be null, as in the
// empty-profile reload in ReadStationFiles, and then only the false reports the refusal.
bool Refuse(std::string* error, const std::string& section, const std::string& text) {
    if (error) *error = "relay.bin, section [" + section + "]: " + text;
    return false;
}

// Reads a port count and refuses what no bench has.
bool ReadPortCount(const ProfileFile& file, const std::string& section, int32_t defaultValue,
                   int32_t& count, std::string* error) {
    // A missing key gives defaultValue, which is 1 for a top-level relay and 0 for a sub-relay
    // section, so an absent sub-relay section reads as no sub-relay. With kMaxRelayPorts at 255, a
    // count of 256 or -1 is refused. count is written even then, so a caller must not use it after
    // false.
    count = file.GetInt(section, "TotalPort", defaultValue);
    if (count < 0 || count > kMaxRelayPorts) {
        return Refuse(error, section,
                      "\"TotalPort\" is " + std::to_string(count) + "; a relay has 0 to " +
                          std::to_string(kMaxRelayPorts) + " ports");
    }
    return true;
}

void ReadPorts(const ProfileFile& file, RelayRecord& relay) {
    // ports is rebuilt with portCount default entries, a count ReadPortCount has kept within
    // 0..255. Keys are numbered from 1 while the vector is indexed from 0, so the Unit1_ keys fill
    // ports[0].
    relay.ports.assign(static_cast<size_t>(relay.portCount), RelayPort{});
    for (int j = 1; j <= relay.portCount; ++j) {
        RelayPort& port = relay.ports[static_cast<size_t>(j - 1)];
        // Port names are cut to kPortNameChars by CutText, and a missing name takes the padded
        // default.
        port.name = CutText(file.GetString(relay.section, PortKey(j, "Name"), DefaultPortName(j)),
                            kPortNameChars);
        // A missing Uart key gives -1 and a missing AppBaud gives 0.
        port.uart = static_cast<int8_t>(file.GetInt(relay.section, PortKey(j, "Uart"), -1));
        port.appBaud = file.GetInt(relay.section, PortKey(j, "AppBaud"), 0);
    }
}

}  // namespace

// Prefers a per-machine folder under the common application-data folder and creates it. When there
// is no common folder or CreateFolders fails, it falls back to the program folder. Callers append
// file names directly to either result.
std::string StationFolder() {
    const std::string common = CommonAppDataFolder();
    if (!common.empty()) {
        const std::string folder = common + "Quollworks/Tamsel/";
        if (CreateFolders(folder)) return folder;
    }
    return ProgramFolder();
}

// config.ini follows StationFolder, while RelayBinPath below always uses the program folder.
std::string ConfigIniPath() {
    return StationFolder() + "config.ini";
}
std::string RelayBinPath() {
    return ProgramFolder() + "relay.bin";
}

// Each load flag decides whether config.ini's value replaces the one already in settings, and "Use
// Relay" is read whatever the flags say. Missing keys give 1 for the port and each ID, and false
// for "Use Relay".
void LoadConfig(const ProfileFile& config, JobSettings& settings) {
    if (settings.loadComPort) settings.comPort = config.GetInt(kBasic, "COM Port", 1);
    settings.useRelay = config.GetInt(kBasic, "Use Relay", 0) != 0;
    if (settings.loadHostId) {
        // The IDs are narrowed to 16 bits, so a stored 65537 becomes 1.
        settings.hostId = static_cast<uint16_t>(config.GetInt(kBasic, "Host ID", 1));
    }
    if (settings.loadUnitId) {
        settings.unitId = static_cast<uint16_t>(config.GetInt(kBasic, "Unit ID", 1));
    }
    if (settings.loadRelayId) {
        settings.relayId = static_cast<uint16_t>(config.GetInt(kBasic, "Relay ID", 1));
    }
    // Fills slots 1 to 4 of linkSelection, each -1 when its PrevRelay key is absent; slot 0 is not
    // touched.
    if (settings.relaySelectEnabled) {
        for (uint8_t i = 1; i <= 4; ++i) {
            settings.linkSelection[i] =
                config.GetInt(kSummary, "PrevRelay" + std::to_string(i), -1);
        }
    }
}

// The port and all three IDs are written whatever load flags were set when the settings were read.
void SaveConfig(ProfileFile& config, const JobSettings& settings) {
    config.SetString(kBasic, "COM Port", std::to_string(settings.comPort));
    config.SetString(kBasic, "Host ID", std::to_string(settings.hostId));
    config.SetString(kBasic, "Unit ID", std::to_string(settings.unitId));
    config.SetString(kBasic, "Relay ID", std::to_string(settings.relayId));
    config.SetString(kBasic, "Use Relay", settings.useRelay ? "1" : "0");
    // Without relays, the PrevRelay keys already in the file stay as they were.
    if (!settings.useRelay) return;
    for (uint8_t i = 1; i <= 4; ++i) {
        const auto it = settings.linkSelection.find(i);
        // A slot missing from linkSelection is written as 0, not the -1 that LoadConfig gives an
        // absent key.
        const int32_t value = it == settings.linkSelection.end() ? 0 : it->second;
        config.SetString(kSummary, "PrevRelay" + std::to_string(i), std::to_string(value));
    }
}

// Port j of parent is read from section "<parent section>_j": Relay2_3, and below it Relay2_3_1.
// subRelays is sized to portCount only when the first sub-relay is found, so it stays empty when
// no port has one, and entries for ports without one stay default. The first refusal anywhere in
// the tree stops the whole walk.
bool ReadSubRelays(RelayRecord& parent, const ProfileFile& relayBin, int depth,
                   std::string* error) {
    // A relay with no ports has no sub-relay sections to read.
    if (parent.ports.empty()) return true;
    for (int j = 1; j <= parent.portCount; ++j) {
        const std::string section = parent.section + "_" + std::to_string(j);
        int32_t count = 0;
        if (!ReadPortCount(relayBin, section, 0, count, error)) return false;
        if (count <= 0) continue;
        // depth 0 is a top-level relay, so with kMaxSubRelayDepth at 8 a non-empty section at the
        // ninth level below it is refused. Empty sections are skipped before this check at any
        // depth.
        if (depth + 1 > kMaxSubRelayDepth) {
            return Refuse(error, section,
                          "sub-relays are nested more than " + std::to_string(kMaxSubRelayDepth) +
                              " levels deep");
        }
        if (parent.subRelays.empty()) {
            parent.subRelays.assign(static_cast<size_t>(parent.portCount), RelayRecord{});
        }
        RelayRecord& sub = parent.subRelays[static_cast<size_t>(j - 1)];
        sub.portCount = count;
        sub.section = section;
        // A sub-relay has no Name key of its own and takes the name of the parent port it hangs
        // on.
        sub.name = parent.ports[static_cast<size_t>(j - 1)].name;
        // 5, also when written out, means "the same type as the relay it hangs on".
        sub.type = relayBin.GetInt(section, "RelayType", 5);
        // For example, a parent of type 2 with RelayType missing or set to 5 gives a sub-relay of
        // type 2.
        if (sub.type == 5) sub.type = parent.type;
        sub.baudRate = relayBin.GetInt(section, "Baudrate", 9600);
        sub.openDelay = relayBin.GetInt(section, "OpenDelay", 0);
        sub.transDelay = relayBin.GetInt(section, "TransDelay", 0);
        sub.rcsVersion = relayBin.GetInt(section, "RCS_VER", 0);
        ReadPorts(relayBin, sub);
        // Recurses before moving on to port j+1, so a sub-relay's whole subtree is read before its
        // next sibling.
        if (!ReadSubRelays(sub, relayBin, depth + 1, error)) return false;
    }
    return true;
}

// Resets the table, count and flag first, so on any refusal the settings hold no relays and
// relayListLoaded is false. Relays are keyed 1..amount by a uint8_t, which kMaxRelays (255) keeps
// in range.
bool LoadRelayTable(const ProfileFile& relayBin, JobSettings& settings, std::string* error) {
    settings.relayTable.clear();
    settings.relayListLoaded = false;
    settings.relayAmount = 0;
    const int32_t amount = relayBin.GetInt("Summary", "RelayAmount", 0);
    if (amount < 0 || amount > kMaxRelays) {
        return Refuse(error, "Summary",
                      "\"RelayAmount\" is " + std::to_string(amount) + "; a bench has 0 to " +
                          std::to_string(kMaxRelays) + " relays");
    }
    // An empty bench succeeds, with relayListLoaded still false.
    if (amount == 0) return true;

    RelayTable table;
    for (int32_t n = 1; n <= amount; ++n) {
        RelayRecord relay;
        relay.section = "Relay" + std::to_string(n);
        // A missing name becomes "No name", cut to kRelayNameChars.
        relay.name = CutText(relayBin.GetString(relay.section, "Name", "No name"), kRelayNameChars);
        relay.type = relayBin.GetInt(relay.section, "RelayType", 0);
        if (relay.type == 0) {
            // A direct link: one port with default values, whatever port keys there are.
            relay.portCount = 1;
            relay.ports.assign(1, RelayPort{});
        } else {
            // A relay of non-zero type without a TotalPort key is taken to have one port.
            if (!ReadPortCount(relayBin, relay.section, 1, relay.portCount, error)) return false;
            relay.rcsVersion = relayBin.GetInt(relay.section, "RCS_VER", 0);
            ReadPorts(relayBin, relay);
        }
        // Baud rate and delays are read for every relay, direct links included; when absent they
        // are 9600 baud and no delay.
        relay.baudRate = relayBin.GetInt(relay.section, "Baudrate", 9600);
        relay.openDelay = relayBin.GetInt(relay.section, "OpenDelay", 0);
        relay.transDelay = relayBin.GetInt(relay.section, "TransDelay", 0);
        // A direct link has one port, so its RelayN_1 section is still checked for a sub-relay.
        if (!ReadSubRelays(relay, relayBin, 0, error)) return false;
        table[static_cast<uint8_t>(n)] = std::move(relay);
    }
    // The finished table is published only here, together with its count and the loaded flag.
    settings.relayTable = std::move(table);
    settings.relayAmount = amount;
    settings.relayListLoaded = true;
    return true;
}

bool SaveSettings(const JobSettings& settings, const std::string& path, std::string* error) {
    ProfileFile config;
    // A config.ini that cannot be read is not overwritten: its other contents would be lost.
    if (!config.Load(path, error)) return false;
    // SaveConfig only sets keys on the file as loaded, so the only failures reported are those of
    // Load and Save.
    SaveConfig(config, settings);
    return config.Save(path, error);
}

}  // namespace tamsel
