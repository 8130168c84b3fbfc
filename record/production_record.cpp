#include "record/production_record.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/files.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// The units table's columns as rows are written and exported; also the CSV file's header.
constexpr std::string_view kUnitColumns =
    "time_utc,station,com_port,mac,firmware,image_sha256,job_code,result,done,tool_exit,"
    "duration_ms";
// Which of them are free text (the station's, the operator's or an instrument's).
constexpr bool kFreeText[] = {false, true,  false, true,  true, false,
                              false, false, false, false, false};

// A claim comes and goes between our insert and our look at it only while another station
// settles it; a few tries are plenty.
constexpr int kClaimTries = 3;

// The job code of a unit whose program ended before it reported one.
constexpr int32_t kNoJobCode = 99;

std::string FirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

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

// A record of this process as its claims name it: boot, process id and start time, and which
// of the process's records it is (two records never take each other's claims for their own).
std::string OwnerToken() {
    static std::atomic<uint32_t> records{0};
    const std::string pid = std::to_string(::getpid());
    return BootId() + "/" + pid + "/" + ProcessStart(pid) + "#" + std::to_string(++records);
}

// Whether the process a claim names still runs on this machine.
bool OwnerRunning(const std::string& owner) {
    const size_t first = owner.find('/');
    const size_t second = owner.find('/', first == std::string::npos ? first : first + 1);
    if (second == std::string::npos) return false;
    if (owner.substr(0, first) != BootId()) return false;
    const std::string start = ProcessStart(owner.substr(first + 1, second - first - 1));
    const size_t record = owner.find('#', second);
    return !start.empty() && start == owner.substr(second + 1, record - second - 1);
}

// Addresses are kept in upper case: 02d4e6a1b2c3 and 02D4E6A1B2C3 are one address.
std::string AddressKey(std::string_view macText) {
    std::string key(macText);
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

std::string Text(const SqlValue& value) {
    return value.value_or("");
}

std::string WhoHas(const SqlRow& row, size_t station, size_t port, size_t time) {
    return Text(row[station]) + " COM" + Text(row[port]) + " at " + Text(row[time]);
}

std::vector<SqlValue> RowValues(const UnitRow& row) {
    return {row.timeUtc,
            row.station,
            std::to_string(row.comPort),
            row.macText,
            row.firmwareSource,
            row.imageSha256,
            std::to_string(row.jobCode),
            std::to_string(row.result),
            std::to_string(row.done),
            row.toolExitStatus ? SqlValue(std::to_string(*row.toolExitStatus)) : SqlValue(),
            std::to_string(row.durationMs)};
}

bool InsertUnit(SqlConnection& sql, const UnitRow& row, std::string& error) {
    SqlResult result;
    return sql.Run("INSERT INTO units (" + std::string(kUnitColumns) +
                       ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                   RowValues(row), result, error);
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
    if (!sql.Run("UPDATE addresses SET claim_station = NULL, claim_port = NULL, "
                 "claim_owner = NULL, claim_time = NULL WHERE address = $1 AND claim_owner = $2",
                 {key, owner}, result, error)) {
        return false;
    }
    released += result.changed;
    return true;
}

// A field as a spreadsheet reads it back: quoted when it holds a separator, a quote or a line
// break. A text that a spreadsheet would take for a formula gets a leading apostrophe.
std::string CsvField(const std::string& value, bool isText) {
    std::string field = value;
    if (isText && !field.empty() && std::strchr("=+-@\t\r", field.front()) != nullptr) {
        field.insert(field.begin(), '\'');
    }
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

bool ReadNumber(std::string_view text, size_t& at, size_t digits, int& value) {
    if (at + digits > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += digits;
    return true;
}

}  // namespace

StationId ThisStation(int32_t comPort) {
    struct utsname names {};
    StationId station;
    station.host = ::uname(&names) == 0 ? names.nodename : "";
    if (station.host.empty()) station.host = "localhost";
    station.comPort = comPort;
    return station;
}

std::string NowUtc() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000000);
    return text;
}

std::optional<std::string> SinceTime(std::string_view text) {
    if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
    tm parts{};
    int millis = 0;
    size_t at = 0;
    if (!ReadNumber(text, at, 4, parts.tm_year) || at >= text.size() || text[at++] != '-' ||
        !ReadNumber(text, at, 2, parts.tm_mon) || at >= text.size() || text[at++] != '-' ||
        !ReadNumber(text, at, 2, parts.tm_mday)) {
        return std::nullopt;
    }
    if (at < text.size()) {
        if ((text[at] != 'T' && text[at] != ' ') || !ReadNumber(text, ++at, 2, parts.tm_hour) ||
            at >= text.size() || text[at++] != ':' || !ReadNumber(text, at, 2, parts.tm_min)) {
            return std::nullopt;
        }
        if (at < text.size() && (text[at++] != ':' || !ReadNumber(text, at, 2, parts.tm_sec))) {
            return std::nullopt;
        }
        if (at < text.size() && (text[at++] != '.' || !ReadNumber(text, at, 3, millis))) {
            return std::nullopt;
        }
        if (at != text.size()) return std::nullopt;
    }
    // A day or an hour that does not exist comes back changed from the round trip.
    tm checked = parts;
    checked.tm_year -= 1900;
    checked.tm_mon -= 1;
    const time_t seconds = ::timegm(&checked);
    tm back{};
    if (parts.tm_year < 1970 || !::gmtime_r(&seconds, &back) ||
        back.tm_year + 1900 != parts.tm_year || back.tm_mon + 1 != parts.tm_mon ||
        back.tm_mday != parts.tm_mday || back.tm_hour != parts.tm_hour ||
        back.tm_min != parts.tm_min || back.tm_sec != parts.tm_sec) {
        return std::nullopt;
    }
    char full[64];
    std::snprintf(full, sizeof full, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year,
                  parts.tm_mon, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return full;
}

bool ProductionRecord::CheckConnection(std::string_view connection, std::string& error) {
    if (connection.empty()) return true;
    const bool postgres = connection.starts_with("postgresql://") ||
                          connection.starts_with("postgres://") ||
                          connection.find('=') != std::string_view::npos;
    if (!postgres) {
        error = "\"" + std::string(connection) +
                "\" is not a PostgreSQL connection string (postgresql://... or key=value ...)";
        return false;
    }
    std::string reason;
    if (!DescribePostgres(std::string(connection), reason)) {
        error = "the PostgreSQL connection string cannot be read: " + reason;
        return false;
    }
    return true;
}

std::unique_ptr<ProductionRecord> ProductionRecord::Create(std::string_view connection,
                                                           std::string sqlitePath) {
    return std::unique_ptr<ProductionRecord>(
        new ProductionRecord(std::string(connection), std::move(sqlitePath)));
}

ProductionRecord::ProductionRecord(std::string connection, std::string sqlitePath)
    : connection_(std::move(connection)), sqlitePath_(std::move(sqlitePath)), owner_(OwnerToken()) {
    if (connection_.empty()) {
        description_ = "SQLite " + sqlitePath_;
    } else if (CheckConnection(connection_, refusal_)) {
        std::string ignored;
        description_ = DescribePostgres(connection_, ignored).value_or("PostgreSQL");
    } else {
        description_ = "PostgreSQL";
    }
}

ProductionRecord::~ProductionRecord() = default;

bool ProductionRecord::Open(std::string& error) {
    if (!refusal_.empty()) {
        error = refusal_;
        return false;
    }
    if (sql_ && !sql_->Lost()) return true;
    if (sql_ && sql_->Reconnect(error)) return true;
    sql_ = connection_.empty() ? OpenSqlite(sqlitePath_, error) : OpenPostgres(connection_, error);
    if (!sql_) return false;
    const std::string id(sql_->IdColumn());
    const std::string schema[] = {
        std::string(sql_->SchemaLock()),
        "CREATE TABLE IF NOT EXISTS units (id " + id +
            ", time_utc TEXT NOT NULL, station TEXT NOT NULL, com_port INTEGER NOT NULL, "
            "mac TEXT NOT NULL, firmware TEXT NOT NULL, image_sha256 TEXT NOT NULL, "
            "job_code INTEGER NOT NULL, result INTEGER NOT NULL, done INTEGER NOT NULL, "
            "tool_exit INTEGER, duration_ms BIGINT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS units_by_time ON units (time_utc)",
        "CREATE TABLE IF NOT EXISTS addresses (address TEXT PRIMARY KEY, "
        "programmed_station TEXT, programmed_port INTEGER, programmed_time TEXT, "
        "claim_station TEXT, claim_port INTEGER, claim_owner TEXT, claim_time TEXT)",
        "CREATE INDEX IF NOT EXISTS addresses_by_claim ON addresses (claim_station, claim_port)",
    };
    SqlResult result;
    bool made = sql_->Run(sql_->BeginWrite(), {}, result, error);
    for (const std::string& statement : schema) {
        if (made && !statement.empty()) made = sql_->Run(statement, {}, result, error);
    }
    if (made) made = sql_->Run("COMMIT", {}, result, error);
    if (!made) {
        std::string ignored;
        sql_->Run("ROLLBACK", {}, result, ignored);
        sql_.reset();
        error = "cannot make the record's tables: " + error;
    }
    return made;
}

template <typename Body>
bool ProductionRecord::InTransaction(Body&& body, std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!Open(error)) return false;
        SqlResult result;
        if (sql_->Run(sql_->BeginWrite(), {}, result, error) && body(*sql_, error) &&
            sql_->Run("COMMIT", {}, result, error)) {
            return true;
        }
        std::string ignored;
        if (!sql_->Lost()) sql_->Run("ROLLBACK", {}, result, ignored);
        if (!sql_->Lost()) return false;
    }
    return false;
}

bool ProductionRecord::Statement(std::string_view sql, const std::vector<SqlValue>& parameters,
                                 SqlResult& result, std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!Open(error)) return false;
        if (sql_->Run(sql, parameters, result, error)) return true;
        if (!sql_->Lost()) return false;
    }
    return false;
}

bool ProductionRecord::ReleaseStaleClaims(const StationId& station,
                                          std::vector<std::string>& released, std::string& error) {
    if (!Open(error)) return false;
    SqlResult claims;
    if (!Statement("SELECT address, claim_owner, claim_time FROM addresses WHERE "
                   "claim_station = $1 AND claim_port = $2 AND claim_owner <> $3",
                   {station.host, std::to_string(station.comPort), owner_}, claims, error)) {
        return false;
    }
    for (const SqlRow& claim : claims.rows) {
        const std::string key = Text(claim[0]), owner = Text(claim[1]), since = Text(claim[2]);
        if (OwnerRunning(owner)) continue;
        bool mine = false;
        const bool written = InTransaction(
            [&](SqlConnection& sql, std::string& reason) {
                int64_t count = 0;
                if (!ReleaseClaim(sql, key, owner, count, reason)) return false;
                mine = count > 0;  // else another program released it first
                UnitRow lost;
                lost.timeUtc = since;
                lost.station = station.host;
                lost.comPort = station.comPort;
                lost.macText = key;
                lost.jobCode = kNoJobCode;
                lost.result = -1;
                return !mine || InsertUnit(sql, lost, reason);
            },
            error);
        if (!written) return false;
        if (mine) {
            released.push_back("Released the claim on MAC address " + key + " taken at " + since +
                               " by a run of this station that did not finish; that unit's "
                               "outcome is unknown.\r\n");
        }
    }
    return true;
}

Claim ProductionRecord::ClaimAddress(const StationId& station, std::string_view macText,
                                     bool rework) {
    Claim claim;
    if (!Open(claim.detail)) return claim;
    const std::string key = AddressKey(macText);
    const std::vector<SqlValue> values = {key, station.host, std::to_string(station.comPort),
                                          owner_, NowUtc()};
    for (int attempt = 0; attempt < kClaimTries; ++attempt) {
        SqlResult result;
        if (!Statement("INSERT INTO addresses (address, claim_station, claim_port, claim_owner, "
                       "claim_time) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (address) DO NOTHING",
                       values, result, claim.detail)) {
            return claim;
        }
        if (result.changed == 1) {
            claim.status = ClaimStatus::Claimed;
            return claim;
        }
        if (!Statement("SELECT claim_station, claim_port, claim_owner, claim_time, "
                       "programmed_station, programmed_port, programmed_time FROM addresses "
                       "WHERE address = $1",
                       {key}, result, claim.detail)) {
            return claim;
        }
        if (result.rows.empty()) continue;  // released meanwhile: try again
        const SqlRow holder = result.rows.front();
        if (holder[2] == owner_) {
            // Our own claim, whose insert was answered on a link that was then lost.
            claim.status = ClaimStatus::Claimed;
            return claim;
        }
        if (holder[2]) {
            claim.status = ClaimStatus::Duplicate;
            claim.detail = "claimed by " + WhoHas(holder, 0, 1, 3) + ", not finished yet";
            return claim;
        }
        if (rework) {
            if (!Statement("UPDATE addresses SET claim_station = $2, claim_port = $3, "
                           "claim_owner = $4, claim_time = $5 WHERE address = $1 AND "
                           "claim_owner IS NULL",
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
        claim.detail = "programmed by " + WhoHas(holder, 4, 5, 6);
        return claim;
    }
    claim.status = ClaimStatus::Failed;
    claim.detail = "the claim on " + key + " kept changing hands; try again";
    return claim;
}

bool ProductionRecord::WriteUnit(const UnitRow& row, bool claimed, std::string& error) {
    const std::string key = AddressKey(row.macText);
    return InTransaction(
        [&](SqlConnection& sql, std::string& reason) {
            if (!InsertUnit(sql, row, reason)) return false;
            if (!claimed) return true;
            int64_t released = 0;
            if (row.done == 0) return ReleaseClaim(sql, key, owner_, released, reason);
            SqlResult result;
            return sql.Run(
                       "INSERT INTO addresses (address, programmed_station, programmed_port, "
                       "programmed_time) VALUES ($1, $2, $3, $4) ON CONFLICT (address) DO "
                       "UPDATE SET programmed_station = excluded.programmed_station, "
                       "programmed_port = excluded.programmed_port, "
                       "programmed_time = excluded.programmed_time",
                       {key, row.station, std::to_string(row.comPort), NowUtc()}, result, reason) &&
                   ReleaseClaim(sql, key, owner_, released, reason);
        },
        error);
}

bool ProductionRecord::ExportCsv(const std::string& path, std::string_view since, size_t& rows,
                                 std::string& error) {
    rows = 0;
    if (!Open(error)) return false;
    SqlResult result;
    if (!Statement("SELECT " + std::string(kUnitColumns) +
                       " FROM units WHERE time_utc >= $1 ORDER BY time_utc, id",
                   {std::string(since)}, result, error)) {
        return false;
    }
    std::string csv = std::string(kUnitColumns) + "\r\n";
    for (const SqlRow& row : result.rows) {
        for (size_t column = 0; column < row.size(); ++column) {
            if (column > 0) csv += ',';
            csv += CsvField(Text(row[column]), kFreeText[column]);
        }
        csv += "\r\n";
    }
    if (!ReplaceFileWhole(path, csv, error)) return false;
    rows = result.rows.size();
    return true;
}

}  // namespace tamsel::record
