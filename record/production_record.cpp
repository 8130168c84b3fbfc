#include "record/production_record.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "platform/utf8.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// The units table's columns as rows are written and exported (time_utc first; those that came
// later at the end, so that a reader of the first layout finds its columns where they were);
// also the CSV file's header.
constexpr std::string_view kUnitColumns =
    "time_utc,station,com_port,mac,firmware,image_sha256,job_code,result,done,tool_exit,"
    "duration_ms,machine_id,operator,instrument_family,instrument_identity,firmware_sha256,"
    "firmware_version,note";
constexpr std::string_view kUnitParameters =
    "$1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18";
// Which of them are free text (the station's, the operator's or an instrument's).
constexpr bool kFreeText[] = {false, true,  false, true, true,  false, false, false, false,
                              false, false, true,  true, false, false, false, true,  true};

// The columns that came after the first layout, with their definitions: older tables get them.
struct AddedColumn {
    int version;  // the layout that brought it
    const char* table;
    const char* name;
    const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {2, "units", "machine_id", "TEXT NOT NULL DEFAULT ''"},
    {2, "units", "operator", "TEXT NOT NULL DEFAULT ''"},
    {2, "units", "instrument_family", "BIGINT"},
    {2, "units", "instrument_identity", "BIGINT"},
    {2, "units", "firmware_sha256", "TEXT NOT NULL DEFAULT ''"},
    {2, "units", "firmware_version", "TEXT NOT NULL DEFAULT ''"},
    {2, "units", "note", "TEXT NOT NULL DEFAULT ''"},
    {2, "addresses", "outcome_unknown", "INTEGER NOT NULL DEFAULT 0"},
    {2, "addresses", "claim_machine", "TEXT"},
    {2, "addresses", "claim_phase", "TEXT"},
    {3, "addresses", "claim_operator", "TEXT"},
    {3, "addresses", "claim_heartbeat", "TEXT"},
};

// A claim's phases: before anything reached the module, and from the download's start on.
constexpr std::string_view kPhaseClaimed = "claimed";
constexpr std::string_view kPhaseReaching = "reaching";

// How a claim's phase reads to a line engineer. A claim of the first layout has no phase and is
// settled as one that may have reached the module, so it reads as one.
std::string ClaimPhaseText(const SqlValue& phase) {
    return phase && *phase == kPhaseClaimed ? "claimed" : "reaching the module";
}

// A claim comes and goes between our insert and our look at it only while another station
// settles it; a few tries are plenty.
constexpr int kClaimTries = 3;
// How long a statement goes on trying while the link to the store is lost (a server restarting
// or failing over), and the pauses between its tries.
constexpr std::chrono::milliseconds kOutageBudget{20000};
constexpr std::chrono::milliseconds kFirstOutagePause{100};
constexpr std::chrono::milliseconds kLongestOutagePause{2000};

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

// Milliseconds since 1970 of a time as the record keeps it; none for another text.
std::optional<int64_t> TimeMs(std::string_view text);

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

template <typename Number>
SqlValue OptionalNumber(const std::optional<Number>& number) {
    return number ? SqlValue(std::to_string(*number)) : SqlValue();
}

std::vector<SqlValue> RowValues(const UnitRow& row) {
    return {row.timeUtc,
            StoredText(row.station),
            std::to_string(row.comPort),
            StoredText(row.macText),
            StoredText(row.firmwareSource),
            row.imageSha256,
            std::to_string(row.jobCode),
            std::to_string(row.result),
            std::to_string(row.done),
            OptionalNumber(row.toolExitStatus),
            std::to_string(row.durationMs),
            StoredText(row.machineId),
            StoredText(row.operatorName),
            OptionalNumber(row.instrumentFamily),
            OptionalNumber(row.instrumentIdentity),
            row.firmwareSha256,
            StoredText(row.firmwareVersion),
            StoredText(row.note)};
}

bool InsertUnit(SqlConnection& sql, const UnitRow& row, std::string& error) {
    SqlResult result;
    return sql.Run("INSERT INTO units (" + std::string(kUnitColumns) + ") VALUES (" +
                       std::string(kUnitParameters) + ")",
                   RowValues(row), result, error);
}

// The row of a unit whose run ended without one: result -1, its outcome unknown to the record.
UnitRow LostUnit(const StationId& station, const std::string& address, const std::string& since,
                 std::string operatorName, std::string note) {
    UnitRow lost;
    lost.timeUtc = since;
    lost.station = station.name;
    lost.machineId = station.machineId;
    lost.comPort = station.comPort;
    lost.macText = address;
    lost.operatorName = std::move(operatorName);
    lost.jobCode = kNoJobCode;
    lost.result = -1;
    lost.note = std::move(note);
    return lost;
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

std::optional<int64_t> TimeMs(std::string_view text) {
    tm parts{};
    int millis = 0;
    size_t at = 0;
    if (!ReadNumber(text, at, 4, parts.tm_year) || text.substr(at, 1) != "-" ||
        !ReadNumber(text, ++at, 2, parts.tm_mon) || text.substr(at, 1) != "-" ||
        !ReadNumber(text, ++at, 2, parts.tm_mday) || text.substr(at, 1) != "T" ||
        !ReadNumber(text, ++at, 2, parts.tm_hour) || text.substr(at, 1) != ":" ||
        !ReadNumber(text, ++at, 2, parts.tm_min) || text.substr(at, 1) != ":" ||
        !ReadNumber(text, ++at, 2, parts.tm_sec) || text.substr(at, 1) != "." ||
        !ReadNumber(text, ++at, 3, millis)) {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return int64_t{::timegm(&parts)} * 1000 + millis;
}

// Where the connection text holds a password: a URI's user:password@, and every password=
// value (a key=value pair, or a URI parameter), in order.
std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> spans;
    const size_t scheme = text.find("://");
    if (scheme != std::string_view::npos) {
        const size_t hostStart = scheme + 3;
        const size_t pathStart = text.find_first_of("/?", hostStart);
        const size_t at =
            text.rfind('@', pathStart == std::string_view::npos ? text.size() : pathStart);
        if (at != std::string_view::npos && at >= hostStart) {
            const size_t colon = text.find(':', hostStart);
            if (colon != std::string_view::npos && colon < at) {
                spans.emplace_back(colon + 1, at - colon - 1);
            }
        }
    }
    for (size_t key = text.find("password"); key != std::string_view::npos;
         key = text.find("password", key + 1)) {
        size_t at = key + 8;
        while (at < text.size() && text[at] == ' ') ++at;
        if (at >= text.size() || text[at] != '=') continue;
        ++at;
        while (at < text.size() && text[at] == ' ') ++at;
        size_t end = at;
        if (end < text.size() && text[end] == '\'') {
            for (++end; end < text.size() && text[end] != '\''; ++end) {
                if (text[end] == '\\') ++end;
            }
            end = std::min(end + 1, text.size());
        } else {
            end = text.find_first_of(" &", at);
            if (end == std::string_view::npos) end = text.size();
        }
        if (end > at) spans.emplace_back(at, end - at);
    }
    return spans;
}

}  // namespace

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

StationId ThisStation(int32_t comPort) {
    struct utsname names {};
    StationId station;
    station.name = ::uname(&names) == 0 ? names.nodename : "";
    if (station.name.empty()) station.name = "localhost";
    station.machineId = FirstLine("/etc/machine-id");
    if (station.machineId.empty()) station.machineId = FirstLine("/var/lib/dbus/machine-id");
    station.comPort = comPort;
    return station;
}

std::string OperatorName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_name;
    }
    return "uid " + std::to_string(::geteuid());
}

std::string StoredText(std::string_view text) {
    if (IsValidUtf8(text) && text.find('\\') == std::string_view::npos) return std::string(text);
    std::string stored;
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
            stored += escaped;
            ++at;
            continue;
        }
        if (text[at] == '\\') stored += '\\';
        stored.append(text.substr(at, length));
        at += length;
    }
    return stored;
}

std::string RedactedConnection(std::string_view connection) {
    std::string text(connection);
    const std::vector<std::pair<size_t, size_t>> spans = PasswordSpans(connection);
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        text.replace(span->first, span->second, "***");
    }
    return text;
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
        error = "\"" + RedactedConnection(connection) +
                "\" is not a PostgreSQL connection string (postgresql://... or key=value ...)";
        return false;
    }
    std::string reason;
    if (!DescribePostgres(std::string(connection), reason)) {
        // libpq's reason may quote the text, password and all.
        for (const auto& [at, length] : PasswordSpans(connection)) {
            const std::string password(connection.substr(at, length));
            for (size_t found = reason.find(password); found != std::string::npos;
                 found = reason.find(password, found + 3)) {
                reason.replace(found, password.size(), "***");
            }
        }
        error = "the PostgreSQL connection string cannot be read: " + reason;
        return false;
    }
    return true;
}

std::unique_ptr<ProductionRecord> ProductionRecord::Create(std::string_view connection,
                                                           std::string sqlitePath,
                                                           std::string stationName) {
    return std::unique_ptr<ProductionRecord>(new ProductionRecord(
        std::string(connection), std::move(sqlitePath), std::move(stationName)));
}

ProductionRecord::ProductionRecord(std::string connection, std::string sqlitePath,
                                   std::string stationName)
    : connection_(std::move(connection)),
      sqlitePath_(std::move(sqlitePath)),
      owner_(OwnerToken()),
      stationName_(stationName.empty() ? ThisStation(0).name : std::move(stationName)) {
    for (const auto& [at, length] : PasswordSpans(connection_)) {
        passwords_.push_back(connection_.substr(at, length));
    }
    sessionName_ = "tamsel " + stationName_;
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

StationId ProductionRecord::Station(int32_t comPort) const {
    StationId station = ThisStation(comPort);
    station.name = stationName_;
    return station;
}

void ProductionRecord::NameSession(int32_t comPort) {
    sessionName_ = "tamsel " + stationName_ + " COM" + std::to_string(comPort);
}

std::string ProductionRecord::Redacted(std::string text) const {
    for (const std::string& password : passwords_) {
        if (password.empty()) continue;
        for (size_t found = text.find(password); found != std::string::npos;
             found = text.find(password, found + 3)) {
            text.replace(found, password.size(), "***");
        }
    }
    return text;
}

bool ProductionRecord::Connect(std::string& error) {
    if (!refusal_.empty()) {
        error = refusal_;
        return false;
    }
    if (sql_ && !sql_->Lost()) return true;
    // A link that went away is tried once here; the caller decides whether to try again.
    if (sql_) {
        const bool back = sql_->Reconnect(error);
        if (!back) error = Redacted(error);
        return back;
    }
    sql_ = connection_.empty() ? OpenSqlite(sqlitePath_, error)
                               : OpenPostgres(connection_, sessionName_, error);
    if (!sql_) error = Redacted(error);
    return sql_ != nullptr;
}

bool ProductionRecord::Open(std::string& error) {
    const bool fresh = !sql_;
    if (!Connect(error)) return false;
    if (!fresh) return true;
    // Once for each connection: the tables at the layout this program writes.
    SqlResult result;
    int version = 0;
    if (!sql_->Run(sql_->TableExistsQuery(), {std::string("tamsel_schema")}, result, error)) {
        error = Redacted(error);
        sql_.reset();
        return false;
    }
    if (Text(result.rows.at(0)[0]) == "1") {
        if (!sql_->Run("SELECT max(version) FROM tamsel_schema", {}, result, error)) {
            error = Redacted(error);
            sql_.reset();
            return false;
        }
        version = std::atoi(Text(result.rows.at(0)[0]).c_str());
    }
    if (version == kSchemaVersion) return HasEveryColumn(error);
    if (connection_.empty() && version < kSchemaVersion) {
        // The station's own file: it makes and updates its own tables.
        std::string done;
        if (Setup(done, error)) return true;
        sql_.reset();
        return false;
    }
    const std::string command =
        "tamsel-cli --record-setup --record '" + RedactedConnection(connection_) + "'";
    error = version == 0
                ? "the record has no tables of this station's (version " +
                      std::to_string(kSchemaVersion) + "): have the database's owner run " + command
                : "the record's tables are at version " + std::to_string(version) +
                      ", this station needs version " + std::to_string(kSchemaVersion) +
                      (version < kSchemaVersion ? ": have the database's owner run " + command
                                                : ": update this station's program");
    sql_.reset();
    return false;
}

bool ProductionRecord::HasEveryColumn(std::string& error) {
    // A table changed by hand is found now, before a module is touched, not when the row of a
    // programmed unit is refused.
    SqlResult result;
    const std::string probes[] = {
        "SELECT id, " + std::string(kUnitColumns) + " FROM units WHERE 1 = 0",
        "SELECT address, programmed_station, programmed_port, programmed_time, outcome_unknown, "
        "claim_station, claim_machine, claim_port, claim_owner, claim_time, claim_phase, "
        "claim_operator, claim_heartbeat FROM addresses WHERE 1 = 0"};
    for (const std::string& probe : probes) {
        if (!sql_->Run(probe, {}, result, error)) {
            // A missing table or column is the layout's; a table locked by someone else (the
            // server's statement time-out) or a server that went away says nothing of it.
            const bool layout = error.find("does not exist") != std::string::npos ||
                                error.find("no such") != std::string::npos;
            error = layout ? "the record's tables are not as this station writes them (" +
                                 Redacted(error) + ")"
                           : Redacted(error);
            sql_.reset();
            return false;
        }
    }
    return true;
}

bool ProductionRecord::Setup(std::string& done, std::string& error) {
    if (!Connect(error)) return false;
    const std::string id(sql_->IdColumn());
    const std::string time(sql_->TimeType());
    const std::string serverTime(sql_->ServerTimeColumn());
    SqlResult result;
    bool ok = sql_->Run(sql_->BeginWrite(), {}, result, error);
    const auto run = [&](const std::string& statement) {
        if (ok && !statement.empty()) ok = sql_->Run(statement, {}, result, error);
        return ok;
    };
    const auto exists = [&](const std::string& table) {
        ok = ok && sql_->Run(sql_->TableExistsQuery(), {table}, result, error);
        return ok && Text(result.rows.at(0)[0]) == "1";
    };
    run(std::string(sql_->SchemaLock()));
    const bool hadUnits = exists("units");
    int from = 0;
    if (ok && exists("tamsel_schema") &&
        (ok = sql_->Run("SELECT max(version) FROM tamsel_schema", {}, result, error))) {
        from = std::atoi(Text(result.rows.at(0)[0]).c_str());
    }
    if (ok && from > kSchemaVersion) {
        ok = false;
        error = "the record's tables are at version " + std::to_string(from) +
                ", newer than this program's " + std::to_string(kSchemaVersion);
    }
    run("CREATE TABLE IF NOT EXISTS units (id " + id + ", time_utc " + time + " NOT NULL, " +
        (serverTime.empty() ? "" : serverTime + ", ") +
        "station TEXT NOT NULL, machine_id TEXT NOT NULL DEFAULT '', com_port INTEGER NOT NULL, "
        "mac TEXT NOT NULL, operator TEXT NOT NULL DEFAULT '', instrument_family BIGINT, "
        "instrument_identity BIGINT, firmware TEXT NOT NULL, firmware_sha256 TEXT NOT NULL "
        "DEFAULT '', firmware_version TEXT NOT NULL DEFAULT '', image_sha256 TEXT NOT NULL, "
        "job_code INTEGER NOT NULL, result INTEGER NOT NULL, done INTEGER NOT NULL, "
        "tool_exit INTEGER, duration_ms BIGINT NOT NULL, note TEXT NOT NULL DEFAULT '')");
    run("CREATE TABLE IF NOT EXISTS addresses (address TEXT PRIMARY KEY, "
        "programmed_station TEXT, programmed_port INTEGER, programmed_time TEXT, "
        "outcome_unknown INTEGER NOT NULL DEFAULT 0, claim_station TEXT, claim_machine TEXT, "
        "claim_port INTEGER, claim_owner TEXT, claim_time TEXT, claim_phase TEXT, "
        "claim_operator TEXT, claim_heartbeat TEXT)");
    if (hadUnits) {
        // The columns of every later layout come in; rows and claims keep theirs (a claim of
        // an earlier layout has no heartbeat, and no operator to name).
        for (const AddedColumn& column : kAddedColumns) {
            if (column.version <= from) continue;
            run("ALTER TABLE " + std::string(column.table) + " ADD COLUMN " + column.name + " " +
                column.definition);
        }
        // The first layout's time becomes a time on a server.
        if (from < 2 && !serverTime.empty()) {
            run("ALTER TABLE units ALTER COLUMN time_utc TYPE " + time +
                " USING time_utc::" + time);
            run("ALTER TABLE units ADD COLUMN " + serverTime);
        }
    }
    run("CREATE INDEX IF NOT EXISTS units_by_time ON units (time_utc)");
    run("CREATE INDEX IF NOT EXISTS units_by_mac ON units (upper(mac))");
    run("CREATE INDEX IF NOT EXISTS addresses_by_claim ON addresses (claim_station, claim_port)");
    run("CREATE TABLE IF NOT EXISTS tamsel_schema (version INTEGER NOT NULL)");
    run("DELETE FROM tamsel_schema");
    run("INSERT INTO tamsel_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ")");
    run("COMMIT");
    if (!ok) {
        std::string ignored;
        sql_->Run("ROLLBACK", {}, result, ignored);
        sql_.reset();
        error = "cannot make the record's tables: " + Redacted(error);
        return false;
    }
    done = from == kSchemaVersion ? "the tables are at version " + std::to_string(from) + " already"
           : hadUnits             ? "tables brought from version " + std::to_string(from) + " to " +
                            std::to_string(kSchemaVersion)
                      : "tables made at version " + std::to_string(kSchemaVersion);
    return true;
}

template <typename Body>
bool ProductionRecord::InTransaction(Body&& body, std::string& error) {
    return WhileLinkLost(
        [&](std::string& reason) {
            if (!Open(reason)) return false;
            SqlResult result;
            if (sql_->Run(sql_->BeginWrite(), {}, result, reason) && body(*sql_, reason) &&
                sql_->Run("COMMIT", {}, result, reason)) {
                return true;
            }
            reason = Redacted(reason);
            std::string ignored;
            if (!sql_->Lost()) sql_->Run("ROLLBACK", {}, result, ignored);
            return false;
        },
        error);
}

bool ProductionRecord::Statement(std::string_view sql, const std::vector<SqlValue>& parameters,
                                 SqlResult& result, std::string& error) {
    return WhileLinkLost(
        [&](std::string& reason) {
            if (!Open(reason)) return false;
            if (sql_->Run(sql, parameters, result, reason)) return true;
            reason = Redacted(reason);
            return false;
        },
        error);
}

bool ProductionRecord::WhileLinkLost(const std::function<bool(std::string&)>& attempt,
                                     std::string& error) {
    const auto giveUp = std::chrono::steady_clock::now() + kOutageBudget;
    auto pause = kFirstOutagePause;
    for (;;) {
        if (attempt(error)) return true;
        // Only a link that went away is tried again: a server that stopped answering has had
        // its time already, and a refusal or a layout will not mend itself.
        if (!sql_ || !sql_->Lost() || sql_->TimedOut()) return false;
        if (std::chrono::steady_clock::now() + pause >= giveUp) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestOutagePause);
    }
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
    for (const SqlRow& claim : claims.rows) {
        const std::string key = Text(claim[0]), owner = Text(claim[1]), since = Text(claim[2]),
                          phase = Text(claim[3]), machine = Text(claim[4]);
        const bool ours =
            Text(claim[7]) == name && Text(claim[8]) == std::to_string(station.comPort);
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
            } else if (const Liveness liveness = ClaimLiveness(owner, claim[6]); liveness.live) {
                // Another boot of this machine's identity that is live is another PC.
                error = "MAC address " + key + " is claimed since " + since + " by " +
                        Text(claim[7]) + " COM" + Text(claim[8]) +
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
                                  LostUnit(station, key, since, Text(claim[5]),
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
        const SqlRow holder = result.rows.front();
        if (holder[2] == owner_ && holder[8] == std::string(kPhaseClaimed)) {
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
        claim.detail = "programmed by " + WhoHas(holder, 4, 5, 6);
        if (Text(holder[7]) == "1") {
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

WriteOutcome ProductionRecord::WriteUnit(const UnitRow& row, bool claimed, std::string& error,
                                         bool mayHaveReachedModule) {
    const std::string key = StoredText(AddressKey(row.macText));
    bool lost = false;
    const bool written = InTransaction(
        [&](SqlConnection& sql, std::string& reason) {
            lost = false;
            SqlResult result;
            if (claimed) {
                // The claim must still be ours; the update also holds its row until the commit.
                if (!sql.Run("UPDATE addresses SET claim_heartbeat = $3 WHERE address = $1 AND "
                             "claim_owner = $2",
                             {key, owner_, NowUtc()}, result, reason)) {
                    return false;
                }
                if (result.changed != 1) {
                    lost = true;
                    reason =
                        "the claim on " + AddressKey(row.macText) + " is no longer this station's";
                    return false;
                }
            }
            if (!InsertUnit(sql, row, reason)) return false;
            if (!claimed) return true;
            int64_t released = 0;
            if (row.done == 0 && mayHaveReachedModule) {
                return sql.Run(
                    "UPDATE addresses SET programmed_station = claim_station, "
                    "programmed_port = claim_port, programmed_time = $3, "
                    "outcome_unknown = 1, claim_station = NULL, "
                    "claim_machine = NULL, claim_port = NULL, claim_owner = NULL, "
                    "claim_time = NULL, claim_phase = NULL, claim_operator = NULL, "
                    "claim_heartbeat = NULL WHERE address = $1 AND claim_owner = $2",
                    {key, owner_, NowUtc()}, result, reason);
            }
            if (row.done == 0) return ReleaseClaim(sql, key, owner_, released, reason);
            return sql.Run(
                       "INSERT INTO addresses (address, programmed_station, programmed_port, "
                       "programmed_time) VALUES ($1, $2, $3, $4) ON CONFLICT (address) DO "
                       "UPDATE SET programmed_station = excluded.programmed_station, "
                       "programmed_port = excluded.programmed_port, "
                       "programmed_time = excluded.programmed_time, outcome_unknown = 0",
                       {key, StoredText(row.station), std::to_string(row.comPort), NowUtc()},
                       result, reason) &&
                   ReleaseClaim(sql, key, owner_, released, reason);
        },
        error);
    if (written) return WriteOutcome::Done;
    return lost ? WriteOutcome::ClaimLost : WriteOutcome::Failed;
}

bool ProductionRecord::ExportCsv(const std::string& path, std::string_view since, size_t& rows,
                                 std::string& error) {
    rows = 0;
    const bool toStandardOutput = path == "-";
    if (!toStandardOutput && !IsPlainFileTarget(path, error)) return false;
    if (!Open(error)) return false;
    WholeFileWriter file(path);
    if (!toStandardOutput && !file.Open(error)) return false;
    std::string chunk;
    const auto flush = [&](std::string& reason) {
        bool ok = true;
        if (toStandardOutput) {
            ok = std::fwrite(chunk.data(), 1, chunk.size(), stdout) == chunk.size();
            if (!ok)
                reason = std::string("cannot write to standard output: ") + std::strerror(errno);
        } else {
            ok = file.Append(chunk, reason);
        }
        chunk.clear();
        return ok;
    };
    constexpr size_t kChunkBytes = 1 << 16;
    chunk = std::string(kUnitColumns) + "\r\n";
    std::string writeError;
    std::vector<std::string> columns;
    for (std::string_view rest = kUnitColumns; !rest.empty();) {
        const size_t comma = rest.find(',');
        columns.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    columns.front() = sql_->TimeText("time_utc");
    std::string select = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) select += (i ? ", " : "") + columns[i];
    bool read = false;
    // Once more on a fresh connection when the link was found lost before the first row.
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
        if (attempt > 0 && (rows > 0 || !sql_->Lost() || sql_->TimedOut() || !Open(error))) {
            break;
        }
        read = sql_->Each(
            select + " FROM units WHERE time_utc >= $1 ORDER BY time_utc, id",
            {since.empty() ? std::string("1970-01-01T00:00:00.000Z") : std::string(since)},
            [&](const SqlRow& row) {
                for (size_t column = 0; column < row.size(); ++column) {
                    if (column > 0) chunk += ',';
                    chunk += CsvField(Text(row[column]), kFreeText[column]);
                }
                chunk += "\r\n";
                ++rows;
                return chunk.size() < kChunkBytes || flush(writeError);
            },
            error);
    }
    if (!writeError.empty()) {
        error = writeError;
        return false;
    }
    if (!read) {
        error = Redacted(error);
        return false;
    }
    if (!flush(error)) return false;
    if (toStandardOutput) return std::fflush(stdout) == 0;
    return file.Commit(error);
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
    for (const SqlRow& row : result.rows) {
        ClaimInfo& info = claims.emplace_back();
        info.address = Text(row[0]);
        const bool claim = row[9].has_value();
        info.station = Text(row[claim ? 1 : 6]);
        info.machineId = claim ? Text(row[2]) : std::string();
        info.comPort = std::atoi(Text(row[claim ? 3 : 7]).c_str());
        info.since = Text(row[claim ? 4 : 8]);
        info.state = !claim ? "outcome unknown" : ClaimPhaseText(row[5]);
        info.ageSeconds = SecondsAgo(row[claim ? 4 : 8]).value_or(0);
        if (claim) {
            info.operatorName = Text(row[10]);
            info.liveness = ClaimLiveness(Text(row[9]), row[11]);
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
            const SqlRow held = result.rows.front();
            const bool claim = held[8].has_value();
            if (!claim && Text(held[7]) != "1") return true;  // programmed: nothing to release
            found = true;
            std::string forced;
            if (claim) {
                const Liveness liveness = ClaimLiveness(Text(held[8]), held[9]);
                detail =
                    "claimed by " + WhoHas(held, 0, 1, 2) + " (" + ClaimPhaseText(held[3]) + ")";
                if (liveness.live) {
                    const std::string owner =
                        "a live run: station " + Text(held[0]) + " COM" + Text(held[1]) + ", pid " +
                        ParseOwner(Text(held[8])).pid + ", operator " + Text(held[10]) +
                        ", since " + Text(held[2]) + " (" + liveness.why + ")";
                    if (!force) {
                        refused = true;
                        detail = owner;
                        return true;
                    }
                    forced = " (forced; the claim was of " + owner + ")";
                }
            } else {
                detail = "programmed by " + WhoHas(held, 4, 5, 6) + " (outcome unknown)";
            }
            // A module this address never reached leaves no row behind; one that has the
            // address (outcome unknown, reworked before) keeps it as programmed.
            const bool wasProgrammed = held[6].has_value() && Text(held[7]) != "1";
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
