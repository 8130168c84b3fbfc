// The claims on addresses: taking one, marking it as reaching the module, keeping it alive,
// settling the stale ones, listing and releasing them, and whether a claim's owner still runs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "record/production_record.h"
#include "record/record_internal.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// How a claim's phase reads to a line engineer. A claim of the first layout has no phase and is
// settled as one that may have reached the module, so it reads as one.
std::string ClaimPhaseText(const SqlValue& phase) {
    return phase && *phase == kPhaseClaimed ? "claimed" : "reaching the module";
}

// A claim comes and goes between our insert and our look at it only while another station
// settles it; a few tries are plenty.
constexpr int kClaimTries = 3;

// The start time of a process (clock ticks since boot), which tells it apart from a later one
// that got the same id; empty when there is no such process.
std::string ProcessStart(const std::string& pid) {
    const std::string stat = FirstLine(("/proc/" + pid + "/stat").c_str());
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return {};
    // The fields after the name, from the state (field 3) on; the start time is field 22.
    size_t at = name + 1;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos) return {};
    const size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string BootId() {
    return FirstLine("/proc/sys/kernel/random/boot_id");
}

// A claim's owner as claim_owner names it: "BOOT/PID/START#N". A boot id is drawn at random
// for every boot of every machine, so the same boot means this machine, now.
struct Owner {
    std::string boot;
    std::string pid;
    std::string start;
};

Owner ParseOwner(const std::string& owner) {
    Owner parts;
    const size_t first = owner.find('/');
    const size_t second = owner.find('/', first == std::string::npos ? first : first + 1);
    if (second == std::string::npos) return parts;
    const size_t record = owner.find('#', second);
    parts.boot = owner.substr(0, first);
    parts.pid = owner.substr(first + 1, second - first - 1);
    parts.start = owner.substr(second + 1, record - second - 1);
    return parts;
}

// Whether the process a claim names still runs on this machine.
bool OwnerRunning(const Owner& owner) {
    if (owner.boot.empty() || owner.boot != BootId()) return false;
    const std::string start = ProcessStart(owner.pid);
    return !start.empty() && start == owner.start;
}

// How long ago `time` was, in whole seconds; none for a time that cannot be read.
std::optional<int64_t> SecondsAgo(const SqlValue& time) {
    if (!time) return std::nullopt;
    const std::optional<int64_t> then = TimeMs(*time);
    const std::optional<int64_t> now = TimeMs(NowUtc());
    if (!then || !now) return std::nullopt;
    return std::max<int64_t>(0, (*now - *then) / 1000);
}

std::string HeartbeatText(const SqlValue& heartbeat) {
    const std::optional<int64_t> ago = SecondsAgo(heartbeat);
    return ago ? "heartbeat " + std::to_string(*ago) + " s ago" : "no heartbeat";
}

// On this boot the process decides; from another boot, only a young heartbeat keeps a claim
// live.
Liveness ClaimLiveness(const std::string& ownerText, const SqlValue& heartbeat) {
    const Owner owner = ParseOwner(ownerText);
    Liveness liveness;
    if (!owner.boot.empty() && owner.boot == BootId()) {
        liveness.live = OwnerRunning(owner);
        liveness.why = "pid " + owner.pid + (liveness.live ? " runs" : " no longer runs") +
                       " on this PC, " + HeartbeatText(heartbeat);
        return liveness;
    }
    const std::optional<int64_t> ago = SecondsAgo(heartbeat);
    liveness.live = ago && *ago < kLiveHeartbeatSeconds;
    liveness.why = "pid " + (owner.pid.empty() ? std::string("unknown") : owner.pid) +
                   " on another PC or boot, " + HeartbeatText(heartbeat);
    return liveness;
}

// Who has an address, as "bench-a COM3 at 2024-05-01T08:00:00.000Z", from the row's columns
// PREFIX_station, PREFIX_port and the time column.
std::string WhoHas(const NamedRow& row, const std::string& prefix, const std::string& time) {
    return row.Text(prefix + "_station") + " COM" + row.Text(prefix + "_port") + " at " +
           row.Text(time);
}

}  // namespace

// A record of this process as its claims name it: boot, process id and start time, and which
// of the process's records it is (two records never take each other's claims for their own).
std::string OwnerToken() {
    static std::atomic<uint32_t> records{0};
    const std::string pid = std::to_string(::getpid());
    return BootId() + "/" + pid + "/" + ProcessStart(pid) + "#" + std::to_string(++records);
}

// Lets go of the owner's claim on the address: the row goes unless a module has the address.
bool ReleaseClaim(SqlConnection& sql, const std::string& key, const std::string& owner,
                  int64_t& released, std::string& error) {
    SqlResult result;
    if (!sql.Run("DELETE FROM addresses WHERE address = $1 AND claim_owner = $2 AND "
                 "programmed_time IS NULL",
                 {key, owner}, result, error)) {
        return false;
    }
    released = result.changed;
    if (!sql.Run("UPDATE addresses SET claim_station = NULL, claim_machine = NULL, "
                 "claim_port = NULL, claim_owner = NULL, claim_time = NULL, claim_phase = NULL, "
                 "claim_operator = NULL, claim_heartbeat = NULL "
                 "WHERE address = $1 AND claim_owner = $2",
                 {key, owner}, result, error)) {
        return false;
    }
    released += result.changed;
    return true;
}

ClaimHeartbeat::ClaimHeartbeat(std::string connection, std::string sqlitePath,
                               std::string sessionName, std::string key, std::string owner)
    : connection_(std::move(connection)),
      sqlitePath_(std::move(sqlitePath)),
      sessionName_(std::move(sessionName)),
      key_(std::move(key)),
      owner_(std::move(owner)),
      thread_([this] { Run(); }) {}

ClaimHeartbeat::~ClaimHeartbeat() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ClaimHeartbeat::Run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(kHeartbeatIntervalSeconds),
                           [this] { return stop_; })) {
        lock.unlock();
        Beat();
        lock.lock();
    }
}

// The connection is made at the first beat, so that a unit shorter than one interval never
// opens it.
void ClaimHeartbeat::Beat() {
    std::string error;
    if (!sql_) {
        sql_ = connection_.empty() ? OpenSqlite(sqlitePath_, error)
                                   : OpenPostgres(connection_, sessionName_, error);
        if (!sql_) return;
    } else if (sql_->Lost() && !sql_->Reconnect(error)) {
        return;
    }
    SqlResult result;
    sql_->Run("UPDATE addresses SET claim_heartbeat = $3 WHERE address = $1 AND claim_owner = $2",
              {key_, owner_, NowUtc()}, result, error);
}

bool ProductionRecord::ReleaseStaleClaims(const StationId& station,
                                          std::vector<std::string>& released, std::string& error) {
    if (!Open(error)) return false;
    SqlResult claims;
    const std::string name = StoredText(station.name), machineId = StoredText(station.machineId);
    if (!Statement("SELECT address, claim_owner, claim_time, claim_phase, claim_machine, "
                   "claim_operator, claim_heartbeat, claim_station, claim_port FROM addresses "
                   "WHERE claim_owner IS NOT NULL AND ((claim_station = $1 AND claim_port = $2) "
                   "OR claim_machine = $3) ORDER BY address",
                   {name, std::to_string(station.comPort), machineId}, claims, error)) {
        return false;
    }
    const std::string settler =
        OperatorName() + " at " + station.name + " COM" + std::to_string(station.comPort);
    for (const NamedRow& claim : NamedRows(claims)) {
        const std::string key = claim.Text("address"), owner = claim.Text("claim_owner"),
                          since = claim.Text("claim_time"), phase = claim.Text("claim_phase"),
                          machine = claim.Text("claim_machine");
        const bool ours = claim.Text("claim_station") == name &&
                          claim.Text("claim_port") == std::to_string(station.comPort);
        if (ours && !machine.empty() && machine != machineId) {
            error = "MAC address " + key + " is claimed since " + since + " by COM" +
                    std::to_string(station.comPort) + " of a station named " + station.name +
                    " on another machine (machine-id " + machine +
                    "); two station PCs carry the host name " + station.name +
                    ": give each a name of its own";
            return false;
        }
        // This program's own claims are left over from earlier units (each unit settles its
        // claim before the next begins).
        if (owner != owner_) {
            const Owner parts = ParseOwner(owner);
            if (!parts.boot.empty() && parts.boot == BootId()) {
                // A program of this machine that still runs is still at work.
                if (OwnerRunning(parts)) continue;
            } else if (const Liveness liveness = ClaimLiveness(owner, claim["claim_heartbeat"]);
                       liveness.live) {
                // Another boot of this machine's identity that is live is another PC.
                error = "MAC address " + key + " is claimed since " + since + " by " +
                        claim.Text("claim_station") + " COM" + claim.Text("claim_port") +
                        ", a live run on another PC with this PC's machine-id " + machine + " (" +
                        liveness.why +
                        "): two station PCs share one /etc/machine-id (a cloned disk); give each "
                        "PC its own, with systemd-machine-id-setup after deleting "
                        "/etc/machine-id (or this PC restarted less than " +
                        std::to_string(kLiveHeartbeatSeconds) + " s ago: try again then)";
                return false;
            }
        }
        if (!ours) continue;
        const bool neverReachedModule = phase == kPhaseClaimed;
        bool mine = false;
        const bool written = InTransaction(
            [&](SqlConnection& sql, std::string& reason) {
                int64_t count = 0;
                SqlResult result;
                if (neverReachedModule) {
                    if (!ReleaseClaim(sql, key, owner, count, reason)) return false;
                } else {
                    // It may have reached the module: the address stays taken.
                    if (!sql.Run("UPDATE addresses SET programmed_station = claim_station, "
                                 "programmed_port = claim_port, programmed_time = claim_time, "
                                 "outcome_unknown = 1, claim_station = NULL, "
                                 "claim_machine = NULL, claim_port = NULL, claim_owner = NULL, "
                                 "claim_time = NULL, claim_phase = NULL, claim_operator = NULL, "
                                 "claim_heartbeat = NULL WHERE address = $1 AND claim_owner = $2",
                                 {key, owner}, result, reason)) {
                        return false;
                    }
                    count = result.changed;
                }
                mine = count > 0;  // else another program settled it first
                return !mine ||
                       InsertUnit(sql,
                                  LostUnit(station, key, since, claim.Text("claim_operator"),
                                           std::string(neverReachedModule
                                                           ? "run ended before reaching the module"
                                                           : "run ended after it began programming "
                                                             "the module; outcome unknown") +
                                               "; settled by " + settler),
                                  reason);
            },
            error);
        if (!written) return false;
        if (mine && neverReachedModule) {
            released.push_back("Released the claim on MAC address " + key + " taken at " + since +
                               " by a run of this station that did not finish; that run ended "
                               "before anything reached the module.\r\n");
        } else if (mine) {
            released.push_back("A run of this station that claimed MAC address " + key + " at " +
                               since +
                               " did not finish after it began programming the module; its "
                               "outcome is unknown, so the address stays taken (program it "
                               "again only as rework).\r\n");
        }
    }
    return true;
}

Claim ProductionRecord::ClaimAddress(const StationId& station, std::string_view macText,
                                     bool rework) {
    Claim claim;
    if (!Open(claim.detail)) return claim;
    const std::string key = StoredText(AddressKey(macText));
    const std::string now = NowUtc();
    const std::vector<SqlValue> values = {key,
                                          StoredText(station.name),
                                          std::to_string(station.comPort),
                                          owner_,
                                          now,
                                          StoredText(station.machineId),
                                          std::string(kPhaseClaimed),
                                          StoredText(OperatorName()),
                                          now};
    for (int attempt = 0; attempt < kClaimTries; ++attempt) {
        SqlResult result;
        if (!Statement("INSERT INTO addresses (address, claim_station, claim_port, claim_owner, "
                       "claim_time, claim_machine, claim_phase, claim_operator, claim_heartbeat) "
                       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (address) DO "
                       "NOTHING",
                       values, result, claim.detail)) {
            return claim;
        }
        if (result.changed == 1) {
            claim.status = ClaimStatus::Claimed;
            return claim;
        }
        if (!Statement("SELECT claim_station, claim_port, claim_owner, claim_time, "
                       "programmed_station, programmed_port, programmed_time, outcome_unknown, "
                       "claim_phase FROM addresses WHERE address = $1",
                       {key}, result, claim.detail)) {
            return claim;
        }
        if (result.rows.empty()) continue;  // released meanwhile: try again
        const NamedRow holder(result, 0);
        if (holder["claim_owner"] == owner_ && holder["claim_phase"] == kPhaseClaimed) {
            // Our own claim, whose insert was answered on a link that was then lost.
            claim.status = ClaimStatus::Claimed;
            return claim;
        }
        if (holder["claim_owner"]) {
            claim.status = ClaimStatus::Duplicate;
            claim.detail =
                "claimed by " + WhoHas(holder, "claim", "claim_time") + ", not finished yet";
            return claim;
        }
        if (rework) {
            if (!Statement("UPDATE addresses SET claim_station = $2, claim_port = $3, "
                           "claim_owner = $4, claim_time = $5, claim_machine = $6, "
                           "claim_phase = $7, claim_operator = $8, claim_heartbeat = $9 "
                           "WHERE address = $1 AND claim_owner IS NULL",
                           values, result, claim.detail)) {
                return claim;
            }
            if (result.changed == 1) {
                claim.status = ClaimStatus::Claimed;
                return claim;
            }
            continue;  // another station took it first: look again
        }
        claim.status = ClaimStatus::Duplicate;
        claim.programmed = true;
        claim.detail = "programmed by " + WhoHas(holder, "programmed", "programmed_time");
        if (holder.Text("outcome_unknown") == "1") {
            claim.detail +=
                " (outcome unknown: that run may have written to the module without finishing its "
                "download)";
        }
        return claim;
    }
    claim.status = ClaimStatus::Failed;
    claim.detail = "the claim on " + key + " kept changing hands; try again";
    return claim;
}

WriteOutcome ProductionRecord::MarkReachingModule(std::string_view macText, std::string& error) {
    SqlResult result;
    if (!Statement("UPDATE addresses SET claim_phase = $3, claim_heartbeat = $4 WHERE address = $1 "
                   "AND claim_owner = $2",
                   {StoredText(AddressKey(macText)), owner_, std::string(kPhaseReaching), NowUtc()},
                   result, error)) {
        return WriteOutcome::Failed;
    }
    if (result.changed == 1) return WriteOutcome::Done;
    error = "the claim on " + AddressKey(macText) + " is no longer this station's";
    return WriteOutcome::ClaimLost;
}

std::unique_ptr<ClaimHeartbeat> ProductionRecord::KeepClaimAlive(std::string_view macText) {
    return std::make_unique<ClaimHeartbeat>(connection_, sqlitePath_, sessionName_ + " heartbeat",
                                            StoredText(AddressKey(macText)), owner_);
}

bool ProductionRecord::ListClaims(std::vector<ClaimInfo>& claims, std::string& error) {
    claims.clear();
    SqlResult result;
    if (!Statement("SELECT address, claim_station, claim_machine, claim_port, claim_time, "
                   "claim_phase, programmed_station, programmed_port, programmed_time, "
                   "claim_owner, claim_operator, claim_heartbeat FROM addresses WHERE "
                   "claim_owner IS NOT NULL OR outcome_unknown = 1 ORDER BY address",
                   {}, result, error)) {
        return false;
    }
    for (const NamedRow& row : NamedRows(result)) {
        ClaimInfo& info = claims.emplace_back();
        info.address = row.Text("address");
        const bool claim = row["claim_owner"].has_value();
        // A claim is shown by its claim_ columns, an unknown outcome by its programmed_ ones.
        const std::string holder = claim ? "claim" : "programmed";
        info.station = row.Text(holder + "_station");
        info.machineId = claim ? row.Text("claim_machine") : std::string();
        info.comPort = std::atoi(row.Text(holder + "_port").c_str());
        info.since = row.Text(holder + "_time");
        info.state = !claim ? "outcome unknown" : ClaimPhaseText(row["claim_phase"]);
        info.ageSeconds = SecondsAgo(row[holder + "_time"]).value_or(0);
        if (claim) {
            info.operatorName = row.Text("claim_operator");
            info.liveness = ClaimLiveness(row.Text("claim_owner"), row["claim_heartbeat"]);
        }
    }
    return true;
}

ReleaseOutcome ProductionRecord::ReleaseAddress(std::string_view macText, const StationId& station,
                                                std::string_view by, bool force,
                                                std::string& detail, std::string& error) {
    const std::string key = StoredText(AddressKey(macText));
    bool found = false, refused = false;
    const bool written = InTransaction(
        [&](SqlConnection& sql, std::string& reason) {
            found = refused = false;
            SqlResult result;
            if (!sql.Run("SELECT claim_station, claim_port, claim_time, claim_phase, "
                         "programmed_station, programmed_port, programmed_time, outcome_unknown, "
                         "claim_owner, claim_heartbeat, claim_operator FROM addresses "
                         "WHERE address = $1",
                         {key}, result, reason)) {
                return false;
            }
            if (result.rows.empty()) return true;
            const NamedRow held(result, 0);
            const bool claim = held["claim_owner"].has_value();
            const bool outcomeUnknown = held.Text("outcome_unknown") == "1";
            if (!claim && !outcomeUnknown) return true;  // programmed: nothing to release
            found = true;
            std::string forced;
            if (claim) {
                const Liveness liveness =
                    ClaimLiveness(held.Text("claim_owner"), held["claim_heartbeat"]);
                detail = "claimed by " + WhoHas(held, "claim", "claim_time") + " (" +
                         ClaimPhaseText(held["claim_phase"]) + ")";
                if (liveness.live) {
                    const std::string owner = "a live run: station " + held.Text("claim_station") +
                                              " COM" + held.Text("claim_port") + ", pid " +
                                              ParseOwner(held.Text("claim_owner")).pid +
                                              ", operator " + held.Text("claim_operator") +
                                              ", since " + held.Text("claim_time") + " (" +
                                              liveness.why + ")";
                    if (!force) {
                        refused = true;
                        detail = owner;
                        return true;
                    }
                    forced = " (forced; the claim was of " + owner + ")";
                }
            } else {
                detail = "programmed by " + WhoHas(held, "programmed", "programmed_time") +
                         " (outcome unknown)";
            }
            // A module this address never reached leaves no row behind; one that has the
            // address (outcome unknown, reworked before) keeps it as programmed.
            const bool wasProgrammed = held["programmed_time"].has_value() && !outcomeUnknown;
            if (wasProgrammed) {
                if (!sql.Run("UPDATE addresses SET claim_station = NULL, claim_machine = NULL, "
                             "claim_port = NULL, claim_owner = NULL, claim_time = NULL, "
                             "claim_phase = NULL, claim_operator = NULL, claim_heartbeat = NULL "
                             "WHERE address = $1",
                             {key}, result, reason)) {
                    return false;
                }
            } else if (!sql.Run("DELETE FROM addresses WHERE address = $1", {key}, result,
                                reason)) {
                return false;
            }
            return InsertUnit(sql,
                              LostUnit(station, key, NowUtc(), std::string(by),
                                       "released by " + std::string(by) + " at " + station.name +
                                           forced + "; was " + detail),
                              reason);
        },
        error);
    if (!written) return ReleaseOutcome::Failed;
    if (refused) return ReleaseOutcome::RefusedLive;
    if (!found) {
        error = "MAC address " + key + " has no claim and no unknown outcome to release";
        return ReleaseOutcome::Failed;
    }
    return ReleaseOutcome::Released;
}

}  // namespace tamsel::record
