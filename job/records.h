// The job's inputs and the station's records, shared by the job, the window and tamsel-cli.
//
// Texts are UTF-8. Fixed-size text fields of the station keep their limits in characters
// (code points): a relay name holds at most 63, a port name at most 19.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rcs/rcs_records.h"

namespace tamsel {

inline constexpr size_t kRelayNameChars = 63;
inline constexpr size_t kPortNameChars = 19;

// Cuts text after maxChars UTF-8 characters, never inside a character.
std::string CutText(std::string_view text, size_t maxChars);

// One port of a relay.
struct RelayPort {
    std::string name;     // at most kPortNameChars characters
    int8_t uart = -1;     // UART or device number behind the port; negative when not set
    int32_t appBaud = 0;  // application baud rate through the port
};

// One relay, cradle or instrument family, or one sub-relay. Copies are deep: a copy owns its
// own ports and sub-relays.
struct RelayRecord {
    std::string name;     // "Name", or the parent port's name for a sub-relay
    std::string section;  // the relay.bin section it was read from (Relay2, Relay2_3, ...)
    int32_t type = 0;     // 1 relay, 2 cradle; other values need no commands
    int32_t portCount = 0;
    int32_t baudRate = 0;          // rate of the relay's own command link
    int32_t openDelay = 0;         // ms to wait before the relay is addressed
    int32_t transDelay = 0;        // ms added to the link's total delay
    int32_t rcsVersion = 0;        // low byte: the RCS packet type toward the relay
    std::vector<RelayPort> ports;  // portCount entries
    // Empty (none) or portCount entries: entry j-1 is the sub-relay on port j, or an empty
    // record where that port has none.
    std::vector<RelayRecord> subRelays;
};

// The unit record: one unit of a job.
struct CFirmware {
    int32_t packetType = 19;               // RCS packet type of the target hop (low byte used)
    std::string failureText;               // appended to some failure texts
    int32_t appBaud = 0;                   // the module's application baud rate
    int32_t extraDelay = 0;                // ms added to the link's total delay
    int32_t done = 0;                      // 1 once the module has been programmed
    int32_t result = 0;                    // the unit's result code
    std::map<int32_t, int32_t> moduleMap;  // module identities this unit accepts
};

// The unit the window (and tamsel-cli) creates for every run: 115200 baud, module 30.
CFirmware DefaultUnit();

// Link choice per level, keys 1..4: the first relay's key; its port (or, behind a cradle,
// the key of the relay inside it); then the ports of the following levels. A value <= 0 or a
// missing key ends the path.
using LinkSelection = std::map<uint8_t, int32_t>;

// The serial link of the current unit: keys 1..3 are relays and cradles from the PC outward,
// key kTargetHopKey is the module itself.
using LinkPath = std::map<uint8_t, HopRecord>;
inline constexpr uint8_t kTargetHopKey = 100;

using RelayTable = std::map<uint8_t, RelayRecord>;
using UnitTable = std::map<uint8_t, CFirmware>;

// The job's inputs and the station state the job reads.
struct JobSettings {
    bool engineeringMode = false;
    bool loadComPort = true;
    bool loadHostId = true;
    bool loadUnitId = true;
    bool loadRelayId = true;
    bool relaySelectEnabled = true;
    bool relayAllowed = true;
    bool relayListLoaded = false;
    bool useRelay = false;
    int32_t comPort = 0;
    uint16_t hostId = 0;
    uint16_t unitId = 0;
    uint16_t relayId = 0;
    int16_t moduleType = -1;  // instrument family (a relayTable key), -1 when unknown
    LinkSelection linkSelection;
    bool subModule = true;
    RelayTable relayTable;
    int32_t relayAmount = 0;
    UnitTable unitTable;
    int64_t jobStartTime = 0;  // seconds since 1970
    // A MAC field that holds no address (too few or too many hex digits, where no instrument
    // reports the address) is a label misread: false leaves it out of the production record,
    // since no unit was tried (the window asks for the label again instead).
    bool recordMisreadLabels = true;
};

// The log's text limit once `added` characters are appended to a log of `length` characters
// under `limit`: it grows in steps of kLogLimitStep, as many as needed, so that an append is
// never cut however long it is.
inline constexpr size_t kLogLimitStep = 10000;
size_t GrownLogLimit(size_t limit, size_t length, size_t added);

// The C library's _wtoi rule on at most maxChars leading characters of text: leading blanks
// skipped, an optional sign, digits up to the first non-digit; no digits gives 0.
int32_t LeadingNumber(std::string_view text, size_t maxChars);

}  // namespace tamsel
