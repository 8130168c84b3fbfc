// The production record: one row per unit that a station worked on, and the claim on each
// module address that keeps one address from reaching two modules.
//
// Two stores behind this one interface: an SQLite file (the station's own record.db) or a
// PostgreSQL database that every station of a line shares. The tables (schema version
// kSchemaVersion, kept in tamsel_schema):
//
//   units      one row per unit: time_utc (UTC; timestamptz on PostgreSQL, an ISO 8601 text
//              on SQLite), server_time (the server's clock, PostgreSQL only), station (its
//              name), machine_id, com_port, mac, operator (login name), instrument_family and
//              instrument_identity (as the probe read them), firmware ("built-in" or the .cgs
//              file's path), firmware_sha256 and firmware_version (of that source),
//              image_sha256, job_code, result, done, tool_exit (NULL when the download tool did
//              not run), duration_ms, note
//   addresses  one row per address (the MAC text in upper case, the primary key) that is
//              programmed or claimed: programmed_station/_port/_time of the last module that
//              got it (outcome_unknown when a run that may have reached the module never said
//              how it ended), claim_station/_machine/_port/_owner/_time/_phase/_operator/
//              _heartbeat while a station is working on it
//
// A claim is a unique key insert (or, for rework, an update of an address nobody claims),
// never a read followed by a write, so that two stations racing for one address on one
// database get exactly one success. A claim is settled in the same transaction as the unit's
// row: the address counts as programmed when the unit is done, and is released otherwise.
//
// A claim's phase says whether its unit may have reached the module: "claimed" until the
// download starts, "reaching" from then on. A claim names its owner: the machine, its boot
// (/proc/sys/kernel/random/boot_id), the process id and the process's start time, in
// claim_owner as "BOOT/PID/START#N"; and its unit refreshes claim_heartbeat every
// kHeartbeatInterval while it runs. A claim is live while its owner runs: on this boot, while
// the process with that id and start time runs; from another boot (another PC, or this one
// before a restart), while its heartbeat is younger than kLiveHeartbeat.
//
// A claim whose program ended without settling it (a crash, a power cut, a row that could not
// be written) is stale. The next unit on the same station (machine, name and COM port)
// settles it once its owner is provably gone: the process no longer runs on this boot, or the
// claim is of an earlier boot of this machine and its heartbeat is stale. One that never
// reached the module is released; one that may have reached it stays taken with its outcome
// unknown, which the guard treats as programmed. Either way a row with result -1 records the
// lost unit, with that unit's operator, and the note names who settled it. A live claim of
// this machine's identity from another boot means two PCs share one /etc/machine-id (a cloned
// disk): the unit is refused, and nothing of the other's is touched.
//
// A unit's row checks, in its transaction, that the claim is still its own: a claim released
// by hand (--record-release --force) or taken meanwhile is never written over.
//
// Text is stored as valid UTF-8: a text that is not (a file path, say) is stored with its
// backslashes doubled and each byte outside UTF-8 as \xNN, which reads back losslessly.
//
// Failures are return values with the store's reason, never with a password of the connection
// text. One thread at a time, and one unit at a time: a record's own claims are taken as left
// over from its earlier units when the next one begins (ReleaseStaleClaims).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamsel::record {

class SqlConnection;
struct SqlResult;

// The firmware source of a unit programmed with the program's own configuration source.
inline constexpr std::string_view kBuiltInFirmware = "built-in";

// The tables' layout this program reads and writes.
inline constexpr int kSchemaVersion = 3;

// How often a running unit refreshes its claim's heartbeat, and how young a heartbeat keeps a
// claim of another boot live.
inline constexpr int kHeartbeatIntervalSeconds = 5;
inline constexpr int kLiveHeartbeatSeconds = 30;

// Where a unit is programmed. Two machines may carry one name (cloned station PCs); the
// machine's own identity tells them apart.
struct StationId {
    std::string name;       // the station's own name, by default its host name
    std::string machineId;  // /etc/machine-id
    int32_t comPort = 0;
};

// This machine's host name and identity with the given port.
StationId ThisStation(int32_t comPort);

// The login name of the user this program runs as.
std::string OperatorName();

// text as the record stores it: itself when it is valid UTF-8 without a backslash, else with
// backslashes doubled and every byte outside UTF-8 written as \xNN.
std::string StoredText(std::string_view text);

// The connection text with its password (a URI's or a password= value) replaced by "***".
std::string RedactedConnection(std::string_view connection);

struct UnitRow {
    std::string timeUtc;  // when the unit started, as NowUtc gives it
    std::string station;
    std::string machineId;
    int32_t comPort = 0;
    std::string macText;
    std::string operatorName;
    std::optional<int64_t> instrumentFamily;    // none when no instrument answered
    std::optional<int64_t> instrumentIdentity;  // as the probe read it
    std::string firmwareSource;                 // kBuiltInFirmware or the file's path
    std::string firmwareSha256;                 // of the source; empty when none was read
    std::string firmwareVersion;                // as the source names it; empty when it does not
    std::string imageSha256;                    // empty when no image was downloaded
    int32_t jobCode = 0;
    int32_t result = 0;
    int32_t done = 0;
    std::optional<int32_t> toolExitStatus;  // none when the download tool did not run
    int64_t durationMs = 0;
    std::string note;  // what else a reader must know of the row
};

enum class ClaimStatus { Claimed, Duplicate, Failed };

struct Claim {
    ClaimStatus status = ClaimStatus::Failed;
    // For a duplicate: true when a module with this address was programmed (or may have been,
    // by a run whose outcome is unknown), false when another station is working on it now.
    bool programmed = false;
    // For a duplicate: who has the address and since when; for a failure: the store's reason.
    std::string detail;
};

// What a row write or a claim's mark did: Done, or ClaimLost when the unit's claim was no
// longer its own (released by hand, then perhaps taken by another station), or Failed with
// the store's reason.
enum class WriteOutcome { Done, ClaimLost, Failed };

// Whether a claim's owner still works on it, and why the record thinks so, as "pid 812 runs
// on this PC" or "heartbeat 3 s ago".
struct Liveness {
    bool live = false;
    std::string why;
};

// A claim as --record-claims lists it.
struct ClaimInfo {
    std::string address;
    std::string station;
    std::string machineId;
    int32_t comPort = 0;
    std::string since;
    std::string state;                 // "claimed", "reaching the module" or "outcome unknown"
    std::string operatorName;          // of the claim's unit; empty for an unknown outcome
    int64_t ageSeconds = 0;            // since `since`
    std::optional<Liveness> liveness;  // of a claim; none for an unknown outcome
};

enum class ReleaseOutcome { Released, RefusedLive, Failed };

// Keeps a claim's heartbeat fresh from a thread of its own, on a connection of its own (made
// at the first beat), until it is destroyed. A heartbeat that cannot be written is tried again
// at the next beat; the destructor waits for a beat in flight, which the store's time-outs
// bound.
class ClaimHeartbeat {
  public:
    ClaimHeartbeat(std::string connection, std::string sqlitePath, std::string sessionName,
                   std::string key, std::string owner);
    ~ClaimHeartbeat();
    ClaimHeartbeat(const ClaimHeartbeat&) = delete;
    ClaimHeartbeat& operator=(const ClaimHeartbeat&) = delete;

  private:
    void Run();
    void Beat();

    const std::string connection_;
    const std::string sqlitePath_;
    const std::string sessionName_;
    const std::string key_;
    const std::string owner_;
    std::unique_ptr<SqlConnection> sql_;  // the heartbeat thread's own
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once everything above is made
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
    // CheckConnection refuses gives a record that never opens, for that reason. Its claims and
    // rows name the station stationName (empty: the host name).
    static std::unique_ptr<ProductionRecord> Create(std::string_view connection,
                                                    std::string sqlitePath,
                                                    std::string stationName = {});
    ~ProductionRecord();
    ProductionRecord(const ProductionRecord&) = delete;
    ProductionRecord& operator=(const ProductionRecord&) = delete;

    // "SQLite /path/record.db" or "PostgreSQL database D on H as U" (never with a password),
    // for the log.
    const std::string& Description() const { return description_; }

    // The station this record works for, with the given port.
    StationId Station(int32_t comPort) const;

    // Names the station's port in the PostgreSQL session (application_name "tamsel STATION
    // COMn"), for a DBA who looks at who is connected. Before the first operation.
    void NameSession(int32_t comPort);

    // Opens the store when it is not open (again after a lost connection). An SQLite file
    // makes or brings up to date its own tables; a PostgreSQL database must have them at
    // kSchemaVersion already (Setup), else the open is refused with the command that makes
    // them. Every operation below opens it first.
    bool Open(std::string& error);

    // Makes the tables, or brings older ones to kSchemaVersion; for the store's owner, once.
    // `done` tells what was done.
    bool Setup(std::string& done, std::string& error);

    // Settles the stale claims of this station (see above). Each one settled adds a line for
    // the log to `released`. A claim in this station's name (name and COM port) from another
    // machine, and a live claim of this machine's identity from another boot, are refused:
    // false, saying so.
    bool ReleaseStaleClaims(const StationId& station, std::vector<std::string>& released,
                            std::string& error);

    // Claims the address for the station. rework: an address that was programmed may be
    // claimed again (one that another station is working on never).
    Claim ClaimAddress(const StationId& station, std::string_view macText, bool rework);

    // Marks the station's claim on the address as one whose unit may reach the module from
    // now on. The download must not start unless this is Done.
    WriteOutcome MarkReachingModule(std::string_view macText, std::string& error);

    // Starts refreshing this record's claim on the address every kHeartbeatIntervalSeconds;
    // it stops when the result is destroyed.
    std::unique_ptr<ClaimHeartbeat> KeepClaimAlive(std::string_view macText);

    // Writes the unit's row. When the unit holds the claim on its address (claimed), the claim
    // is settled in the same transaction: the address counts as programmed when the unit is
    // done; a unit that is not done releases it, unless it may have reached the module (its
    // download tool ran and did not say that nothing reached the module), when the address
    // stays taken with its outcome unknown, as for a run that never finished. ClaimLost, with
    // nothing written, when the claim is no longer this record's.
    WriteOutcome WriteUnit(const UnitRow& row, bool claimed, std::string& error,
                           bool mayHaveReachedModule = false);

    // Writes every row whose time is at or after since (all rows when since is empty) to the
    // CSV file at path ("-": standard output), with a header line, row by row as the store
    // gives them; rows tells how many. The file is replaced whole; a path that names anything
    // but a regular file is refused.
    bool ExportCsv(const std::string& path, std::string_view since, size_t& rows,
                   std::string& error);

    // The claims, each live or left over, and the addresses whose outcome is unknown.
    bool ListClaims(std::vector<ClaimInfo>& claims, std::string& error);

    // Releases the claim on the address, or its unknown outcome, for the operator `by` at
    // `station`, with a row that says so; `detail` says what was released. A live claim is
    // released only when `force`: else RefusedLive with its owner in `detail`. Failed with the
    // reason when the address has neither.
    ReleaseOutcome ReleaseAddress(std::string_view macText, const StationId& station,
                                  std::string_view by, bool force, std::string& detail,
                                  std::string& error);

  private:
    ProductionRecord(std::string connection, std::string sqlitePath, std::string stationName);
    // Runs body inside one write transaction, committing when it returns true; again on a fresh
    // connection while the link is lost (a server restarting), within kOutageBudget.
    template <typename Body>
    bool InTransaction(Body&& body, std::string& error);
    // Runs attempt (which opens the store itself) until it succeeds, fails for a reason other
    // than a lost link, or kOutageBudget has passed since the first try.
    bool WhileLinkLost(const std::function<bool(std::string&)>& attempt, std::string& error);
    // Opens the store without looking at its tables.
    bool Connect(std::string& error);
    // Whether the tables have every column the record reads and writes; else the connection
    // is dropped and error says so.
    bool HasEveryColumn(std::string& error);
    // The store's reason, without the connection text's password.
    std::string Redacted(std::string text) const;
    // Runs one statement on its own, again on a fresh connection while the link is lost (a
    // server restarted while the window stayed open), within kOutageBudget.
    bool Statement(std::string_view sql, const std::vector<std::optional<std::string>>& parameters,
                   SqlResult& result, std::string& error);

    std::string connection_;  // empty for SQLite
    std::string sqlitePath_;
    std::string description_;
    std::string refusal_;  // why the connection text names no store; empty when it does
    std::string owner_;    // this process, as its claims name it
    std::string stationName_;
    std::vector<std::string> passwords_;  // of the connection text, kept out of every message
    std::string sessionName_;             // the PostgreSQL session's application_name
    std::unique_ptr<SqlConnection> sql_;
};

}  // namespace tamsel::record
