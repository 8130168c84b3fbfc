// The production record: one row per unit that a station worked on, and the claim on each
// module address that keeps one address from reaching two modules.
//
// Two stores behind this one interface: an SQLite file (the station's own record.db) or a
// PostgreSQL database that every station of a line shares. The tables:
//
//   units      one row per unit: time_utc (ISO 8601, UTC), station (host name), com_port, mac,
//              firmware ("built-in" or the .cgs file's path), image_sha256, job_code, result,
//              done, tool_exit (the download tool's exit status; NULL when it did not run),
//              duration_ms
//   addresses  one row per address (the MAC text in upper case, the primary key) that is
//              programmed or claimed: programmed_station/_port/_time of the last module that
//              got it, claim_station/_port/_owner/_time while a station is working on it
//
// A claim is a unique key insert (or, for rework, an update of an address nobody claims),
// never a read followed by a write, so that two stations racing for one address on one
// database get exactly one success. A claim is settled in the same transaction as the unit's
// row: the address counts as programmed when the unit is done, and is released otherwise.
//
// A claim whose program ended without settling it (a crash, a power cut) is stale. The next
// unit on the same station (host name and COM port) releases it, records a row for the lost
// unit with result -1 (its outcome is unknown) and says so in the log.
//
// Failures are return values with the store's reason. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::record {

class SqlConnection;
struct SqlResult;

// The firmware source of a unit programmed with the program's own configuration source.
inline constexpr std::string_view kBuiltInFirmware = "built-in";

// Where a unit is programmed.
struct StationId {
    std::string host;
    int32_t comPort = 0;
};

// This machine's host name with the given port.
StationId ThisStation(int32_t comPort);

struct UnitRow {
    std::string timeUtc;  // when the unit started, as NowUtc gives it
    std::string station;
    int32_t comPort = 0;
    std::string macText;
    std::string firmwareSource;  // kBuiltInFirmware or the file's path
    std::string imageSha256;     // empty when no image was downloaded
    int32_t jobCode = 0;
    int32_t result = 0;
    int32_t done = 0;
    std::optional<int32_t> toolExitStatus;  // none when the download tool did not run
    int64_t durationMs = 0;
};

enum class ClaimStatus { Claimed, Duplicate, Failed };

struct Claim {
    ClaimStatus status = ClaimStatus::Failed;
    // For a duplicate: true when a module with this address was programmed, false when
    // another station is working on it right now.
    bool programmed = false;
    // For a duplicate: who has the address and since when; for a failure: the store's reason.
    std::string detail;
};

// The time now, as the record keeps it: "2024-05-01T12:34:56.789Z".
std::string NowUtc();

// A --since time: "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS[.mmm]][Z]", always UTC. The full form
// as the record keeps it; nothing for a text that is not a valid time.
std::optional<std::string> SinceTime(std::string_view text);

class ProductionRecord {
  public:
    // Whether connection names a store: empty (the SQLite file), a postgresql:// or
    // postgres:// URI, or a libpq "key=value ..." text. false with what is wrong in error.
    static bool CheckConnection(std::string_view connection, std::string& error);

    // The record in the SQLite file sqlitePath when connection is empty, else in the
    // PostgreSQL database it names. Nothing is opened yet; a connection text that
    // CheckConnection refuses gives a record that never opens, for that reason.
    static std::unique_ptr<ProductionRecord> Create(std::string_view connection,
                                                    std::string sqlitePath);
    ~ProductionRecord();
    ProductionRecord(const ProductionRecord&) = delete;
    ProductionRecord& operator=(const ProductionRecord&) = delete;

    // "SQLite /path/record.db" or "PostgreSQL database D on H as U" (never with a password),
    // for the log.
    const std::string& Description() const { return description_; }

    // Opens the store when it is not open (again after a lost connection) and makes the
    // tables when missing. Every operation below opens it first.
    bool Open(std::string& error);

    // Releases the stale claims of this station (see above). Each one released adds a line
    // for the log to `released`.
    bool ReleaseStaleClaims(const StationId& station, std::vector<std::string>& released,
                            std::string& error);

    // Claims the address for the station. rework: an address that was programmed may be
    // claimed again (one that another station is working on never).
    Claim ClaimAddress(const StationId& station, std::string_view macText, bool rework);

    // Writes the unit's row. When the unit holds the claim on its address (claimed), the claim
    // is settled in the same transaction.
    bool WriteUnit(const UnitRow& row, bool claimed, std::string& error);

    // Writes every row whose time is at or after since (all rows when since is empty) to the
    // CSV file at path, with a header line; rows tells how many. The file is replaced whole.
    bool ExportCsv(const std::string& path, std::string_view since, size_t& rows,
                   std::string& error);

  private:
    ProductionRecord(std::string connection, std::string sqlitePath);
    // Runs body inside one write transaction, committing when it returns true; once more on a
    // fresh connection when the first try lost the link.
    template <typename Body>
    bool InTransaction(Body&& body, std::string& error);
    // Runs one statement on its own, once more on a fresh connection when the first try found
    // the link lost (a server restarted while the window stayed open).
    bool Statement(std::string_view sql, const std::vector<std::optional<std::string>>& parameters,
                   SqlResult& result, std::string& error);

    std::string connection_;  // empty for SQLite
    std::string sqlitePath_;
    std::string description_;
    std::string refusal_;  // why the connection text names no store; empty when it does
    std::string owner_;    // this process, as its claims name it
    std::unique_ptr<SqlConnection> sql_;
};

}  // namespace tamsel::record
