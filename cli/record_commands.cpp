/*
 * Implements the record commands by opening the station's production record through StationRecord,
 * then calling one ProductionRecord operation and turning its outcome into an exit status.
 * StationRecord loads config.ini, opens the record with OpenStationRecord, and refuses a station
 * whose own SQLite file is not there yet, unless the command is set-up. Each failure goes to
 * standard error through Complain, naming the record's Description, and returns 1. Results go to
 * standard output. A release maps its three outcomes to 0, kReleaseRefusedLive or 1.
 */
#include "cli/record_commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "job/settings.h"
#include "job/station_setup.h"
#include "platform/profile.h"
#include "record/production_record.h"

namespace tamsel {
namespace {

// Every complaint is one line on standard error with the program's name in front, so it stays out
// of any CSV written to standard output.
void Complain(const std::string& text) {
    std::fprintf(stderr, "tamsel-cli: %s\n", text.c_str());
}

// The station's record as the job would open it; the station's own SQLite file only when it
// is there already, unless `make` (a record nobody has written to is no record to read).
std::unique_ptr<record::ProductionRecord> StationRecord(const std::string& connection, bool make) {
    std::string error;
    ProfileFile config;
    // A config.ini that cannot be loaded is only reported: the command goes on and opens the
    // record from config as it stands.
    if (!config.Load(ConfigIniPath(), &error)) Complain(error);
    std::unique_ptr<record::ProductionRecord> record = OpenStationRecord(config, connection);
    // Only the station's own SQLite file is checked for being there, and that is told by its
    // Description starting with "SQLite "; other connections go on unchecked.
    const bool ownFile = record->Description().starts_with("SQLite ");
    struct stat st {};
    // stat fails when StationFolder() + "record.db" is missing. Without make, this returns null
    // before anything can create the file, and callers turn the null into exit status 1.
    if (!make && ownFile && ::stat((StationFolder() + "record.db").c_str(), &st) != 0) {
        Complain("this station has no production record yet (" + record->Description() + ")");
        return nullptr;
    }
    return record;
}

}  // namespace

int ExportRecord(const std::string& connection, const std::string& path, const std::string& since) {
    const std::unique_ptr<record::ProductionRecord> record = StationRecord(connection, false);
    if (!record) return 1;
    size_t rows = 0;
    std::string error;
    // ExportCsv fills rows with the number of units written, which the line below reports.
    if (!record->ExportCsv(path, since, rows, error)) {
        Complain("cannot export the production record (" + record->Description() + "): " + error);
        return 1;
    }
    // The CSV itself may be on standard output: the count goes beside it, not into it.
    std::fprintf(path == "-" ? stderr : stdout, "%zu units from %s written to %s\n", rows,
                 record->Description().c_str(), path == "-" ? "standard output" : path.c_str());
    return 0;
}

int SetupRecord(const std::string& connection) {
    // With make true, StationRecord never takes its null return, so no null check is needed before
    // using record.
    const std::unique_ptr<record::ProductionRecord> record = StationRecord(connection, true);
    std::string done, error;
    if (!record->Setup(done, error)) {
        Complain("cannot set up the production record (" + record->Description() + "): " + error);
        return 1;
    }
    // done is the record's own account of what set-up did, printed after the record's description.
    std::printf("%s: %s\n", record->Description().c_str(), done.c_str());
    return 0;
}

int ListRecordClaims(const std::string& connection) {
    const std::unique_ptr<record::ProductionRecord> record = StationRecord(connection, false);
    if (!record) return 1;
    std::vector<record::ClaimInfo> claims;
    std::string error;
    if (!record->ListClaims(claims, error)) {
        Complain("cannot read the claims (" + record->Description() + "): " + error);
        return 1;
    }
    for (const record::ClaimInfo& claim : claims) {
        // The state is the claim's own text. When liveness is known, "; live" or "; left over"
        // follows, with its reason and the operator.
        std::string state = claim.state;
        if (claim.liveness) {
            state += std::string("; ") + (claim.liveness->live ? "live" : "left over") + " (" +
                     claim.liveness->why + "; operator " + claim.operatorName + ")";
        }
        // One line per claim. ageSeconds is cast to long long to match %lld, whatever its declared
        // type.
        std::printf("%s %s COM%d since %s: %s; %lld s old\n", claim.address.c_str(),
                    claim.station.c_str(), claim.comPort, claim.since.c_str(), state.c_str(),
                    static_cast<long long>(claim.ageSeconds));
    }
    // The footer counts the claims listed, for example "1 address" or "3 addresses".
    std::printf("%zu %s\n", claims.size(), claims.size() == 1 ? "address" : "addresses");
    return 0;
}

int ReleaseRecordAddress(const std::string& connection, const std::string& macText, bool force) {
    const std::unique_ptr<record::ProductionRecord> record = StationRecord(connection, false);
    if (!record) return 1;
    std::string detail, error;
    // The release row is written with this station's name (Station(0)) and the current operator,
    // so the record shows who released the address.
    switch (record->ReleaseAddress(macText, record->Station(0), record::OperatorName(), force,
                                   detail, error)) {
        case record::ReleaseOutcome::Released:
            std::printf("Released %s, %s.\n", macText.c_str(), detail.c_str());
            return 0;
        // A distinct status (75), not 1, so a caller can tell a refusal over a live unit from a
        // failure and retry with --force.
        case record::ReleaseOutcome::RefusedLive:
            Complain("MAC address " + macText + " is not released: it is claimed by " + detail +
                     ". Releasing it would let another module get the address while that unit "
                     "still programs; give --force only when that run is known to be gone");
            return kReleaseRefusedLive;
        case record::ReleaseOutcome::Failed:
            // Failed leaves the switch and falls through to the generic complaint below, with the
            // record's error text.
            break;
    }
    Complain("cannot release " + macText + " (" + record->Description() + "): " + error);
    return 1;
}

}  // namespace tamsel
