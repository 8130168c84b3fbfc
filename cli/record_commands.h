// tamsel-cli's commands on the production record itself: export, set-up, the claims.
#pragma once

#include <string>

namespace tamsel {

// Each returns the program's exit status: 0 when done, else 1 with the reason on standard
// error. connection: the --record text (empty: config.ini's, else the station's record.db).

// Writes the units from `since` on (every unit when empty) to path as CSV ("-": standard
// output). A station without a record says so instead of making an empty one.
int ExportRecord(const std::string& connection, const std::string& path, const std::string& since);

// Makes the record's tables or brings them to this program's version.
int SetupRecord(const std::string& connection);

// The exit status of a release refused because the claim's unit still runs.
inline constexpr int kReleaseRefusedLive = 75;

// Lists the claims, each live or left over with its age, and the addresses whose outcome is
// unknown, one per line.
int ListRecordClaims(const std::string& connection);

// Releases the claim (or the unknown outcome) on a MAC address, with a row naming who did. A
// live claim only when `force`; else kReleaseRefusedLive, naming its owner.
int ReleaseRecordAddress(const std::string& connection, const std::string& macText, bool force);

}  // namespace tamsel
