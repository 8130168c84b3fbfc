// What both station programs, the window and tamsel-cli, read when they start, in one place:
// config.ini and relay.bin into the job's settings, and the production record.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "job/records.h"
#include "platform/profile.h"
#include "record/production_record.h"

namespace tamsel {

// Names the production record's connection for every station program of the environment.
inline constexpr const char* kRecordVariable = "TAMSEL_RECORD";
// Names the station, in the record's claims and rows, for every station program of the
// environment (tamsel-cli's --station sets it).
inline constexpr const char* kStationVariable = "TAMSEL_STATION";

struct StationFiles {
    ProfileFile config;  // config.ini as read: the record's connection is in it
    std::vector<std::string>
        complaints;  // a line each: what could not be read, what was made of it
};

// Reads config.ini at configPath and relay.bin at relayPath into settings. A config.ini that
// cannot be read leaves the station's defaults, and a relay.bin that cannot be read or is
// refused leaves no relays; each says so among the complaints, as does whatever was made of a
// file that did not read as a plain settings file.
StationFiles ReadStationFiles(JobSettings& settings, const std::string& configPath,
                              const std::string& relayPath);

// The station's name: the one kStationVariable names, else config.ini's [Station] Name, else
// the host name. Two PCs cloned from one disk image get a name each this way.
std::string StationName(const ProfileFile& config);

// The station's record: `connection` (the command line's) when it is not empty, else the one
// kRecordVariable names, else config.ini's [Record] Connection, else record.db in the station
// folder; its claims and rows name the station StationName. The same environment gives the
// window and tamsel-cli the same record.
std::unique_ptr<record::ProductionRecord> OpenStationRecord(const ProfileFile& config,
                                                            std::string_view connection);

}  // namespace tamsel
