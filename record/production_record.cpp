// The record's rows, its stations and times, and the link to its store that every operation
// goes through; the schema, the claims, the export and the connection text have files of their
// own.
#include "record/production_record.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/utf8.h"
#include "record/record_internal.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// Eighteen placeholders, one for each value RowValues returns. InsertUnit binds them by position
// to the columns kUnitColumns names, so a column added there needs a placeholder here and a value
// in RowValues, in the same place.
constexpr std::string_view kUnitParameters =
    "$1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18";

// How long a statement goes on trying while the link to the store is lost (a server restarting
// or failing over), and the pauses between its tries.
constexpr std::chrono::milliseconds kOutageBudget{20000};
// After each failed try the pause doubles and then stays at the longest: 100, 200, 400, 800, 1600,
// then 2000 ms each time. This goes on until the next pause would end past kOutageBudget.
constexpr std::chrono::milliseconds kFirstOutagePause{100};
constexpr std::chrono::milliseconds kLongestOutagePause{2000};

// An absent number becomes an empty SqlValue, which the store receives as NULL rather than 0.
template <typename Number>
SqlValue OptionalNumber(const std::optional<Number>& number) {
    return number ? SqlValue(std::to_string(*number)) : SqlValue();
}

// The order here is the order of kUnitParameters. Text that comes from outside goes through
// StoredText; the time and the two SHA-256 values are passed as they are.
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

// Reads exactly `digits` decimal digits at `at`, with no sign, and moves `at` past them only on
// success. "07" with digits 2 gives 7. On a failure `value` may already hold part of the number.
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

// A linear search that returns the first column with that name. A name that is not found, or a
// column without a value, returns the static empty value, so a misspelled column reads as NULL.
const SqlValue& NamedRow::operator[](std::string_view column) const {
    static const SqlValue kMissing;
    for (size_t i = 0; i < columns_.size() && i < values_.size(); ++i) {
        if (columns_[i] == column) return values_[i];
    }
    return kMissing;
}

// Gives one NamedRow for each row of result, in the result's order.
std::vector<NamedRow> NamedRows(const SqlResult& result) {
    std::vector<NamedRow> rows;
    rows.reserve(result.rows.size());
    for (size_t row = 0; row < result.rows.size(); ++row) rows.emplace_back(result, row);
    return rows;
}

// NULL reads as an empty string, so NULL and '' look the same to callers.
std::string Text(const SqlValue& value) {
    return value.value_or("");
}

// Only ASCII a-z is upper-cased; separators and other bytes are kept. "a4:cf" becomes "A4:CF", so
// the same address always gives the same key.
std::string AddressKey(std::string_view macText) {
    std::string key(macText);
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

// A missing or unreadable file gives an empty string, which callers treat as no value.
std::string FirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Accepts only "YYYY-MM-DDTHH:MM:SS.mmm" read as UTC, and ignores what follows, such as a trailing
// Z. "1970-01-01T00:00:01.250Z" gives 1000 + 250 = 1250. The fields are not range-checked: timegm
// folds out-of-range values into the next unit.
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
    // tm counts years from 1900 and months from 0.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return int64_t{::timegm(&parts)} * 1000 + millis;
}

bool InsertUnit(SqlConnection& sql, const UnitRow& row, std::string& error) {
    SqlResult result;
    return sql.Run("INSERT INTO units (" + std::string(kUnitColumns) + ") VALUES (" +
                       std::string(kUnitParameters) + ")",
                   RowValues(row), result, error);
}

// Builds the row for a unit whose outcome is not known. It is stamped at `since`, not now, and
// carries no job (kNoJobCode) and result -1. Every other field keeps UnitRow's default.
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

// The host name falls back to "localhost". The machine id comes from the first of the two files
// that has one and stays empty when neither does.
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

// Returns the login name of the effective user. If the lookup fails, finds no entry, or needs more
// than the 16 KiB buffer, it returns "uid N" instead.
std::string OperatorName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_name;
    }
    return "uid " + std::to_string(::geteuid());
}

// Text that is valid UTF-8 and has no backslash is kept as it is. Otherwise each byte that starts
// no valid sequence becomes \xHH and each backslash is doubled. The bytes 'a', 0xFF, '\' are
// stored as "a\xFF\\".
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
        // Doubling keeps a literal "\x41" in the input apart from an escaped byte.
        if (text[at] == '\\') stored += '\\';
        stored.append(text.substr(at, length));
        at += length;
    }
    return stored;
}

// Milliseconds are cut off, not rounded: 0.9999 s gives ".999". The format is the one TimeMs reads
// back.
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

// Accepts a date alone, or a date followed by T or a space and HH:MM, with optional :SS and .mmm,
// and an optional trailing Z. It returns the full form, with missing parts set to zero:
// "1970-01-02 03:04" becomes "1970-01-02T03:04:00.000Z".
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
    // Anything after the date must start a time of at least hours and minutes.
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
        // Unlike TimeMs, any trailing text is refused here.
        if (at != text.size()) return std::nullopt;
    }
    // A day or an hour that does not exist comes back changed from the round trip.
    tm checked = parts;
    checked.tm_year -= 1900;
    checked.tm_mon -= 1;
    const time_t seconds = ::timegm(&checked);
    tm back{};
    // Years before 1970 are refused. A normalized value must match what was typed: day 30 of month
    // 02 comes back as a day in March, and second 60 comes back as the next minute, so both are
    // refused.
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

// An empty connection text selects SQLite at sqlitePath; any other text selects PostgreSQL.
std::unique_ptr<ProductionRecord> ProductionRecord::Create(std::string_view connection,
                                                           std::string sqlitePath,
                                                           std::string stationName) {
    return std::unique_ptr<ProductionRecord>(new ProductionRecord(
        std::string(connection), std::move(sqlitePath), std::move(stationName)));
}

// Opens no link. A text that CheckConnection refuses leaves its reason in refusal_, which makes
// every later Connect fail with that reason.
ProductionRecord::ProductionRecord(std::string connection, std::string sqlitePath,
                                   std::string stationName)
    : connection_(std::move(connection)),
      sqlitePath_(std::move(sqlitePath)),
      owner_(OwnerToken()),
      stationName_(stationName.empty() ? ThisStation(0).name : std::move(stationName)) {
    // Each span is an offset and a length into connection_, so passwords_ holds the password
    // substrings found there.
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

// Takes effect only when Connect opens a new link. Reconnect on an existing PostgresConnection
// reuses the name that link was opened with.
void ProductionRecord::NameSession(int32_t comPort) {
    sessionName_ = "tamsel " + stationName_ + " COM" + std::to_string(comPort);
}

// A live link is reused, a lost one gets one Reconnect, and only when there is no link yet is a
// new one opened. Error texts pass through Redacted.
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

// The whole attempt, Run included, is repeated through WhileLinkLost. A failure reason passes
// through Redacted before it reaches the caller.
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

// Runs `attempt` until it succeeds or a stop rule applies. `error` holds the reason from the last
// try.
bool ProductionRecord::WhileLinkLost(const std::function<bool(std::string&)>& attempt,
                                     std::string& error) {
    const auto giveUp = std::chrono::steady_clock::now() + kOutageBudget;
    auto pause = kFirstOutagePause;
    for (;;) {
        if (attempt(error)) return true;
        // Only a link that went away is tried again: a server that stopped answering has had
        // its time already, and a refusal or a layout will not mend itself.
        if (!sql_ || !sql_->Lost() || sql_->TimedOut()) return false;
        // No pause is started that would end past the budget. The waiting therefore stays under
        // kOutageBudget, though the tries themselves add their own time.
        if (std::chrono::steady_clock::now() + pause >= giveUp) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestOutagePause);
    }
}

// The heartbeat update, the unit row and the address changes all go into one InTransaction call.
WriteOutcome ProductionRecord::WriteUnit(const UnitRow& row, bool claimed, std::string& error,
                                         bool mayHaveReachedModule) {
    // The key matches the address column: upper-cased, then escaped as StoredText stores it.
    const std::string key = StoredText(AddressKey(row.macText));
    bool lost = false;
    const bool written = InTransaction(
        [&](SqlConnection& sql, std::string& reason) {
            // Reset at every run of the lambda, so only the last run decides whether ClaimLost is
            // returned.
            lost = false;
            SqlResult result;
            if (claimed) {
                // The claim must still be ours; the update also holds its row until the commit.
                if (!sql.Run("UPDATE addresses SET claim_heartbeat = $3 WHERE address = $1 AND "
                             "claim_owner = $2",
                             {key, owner_, NowUtc()}, result, reason)) {
                    return false;
                }
                // No row with this address and this owner means the claim ran out or another
                // station took it; the unit is then not written.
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
            // A failed unit whose programming may have reached the module moves the claim into
            // programmed_*, marks the address outcome_unknown, and clears the claim in the same
            // statement.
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
            // A failed unit that never reached the module only gives its claim back.
            if (row.done == 0) return ReleaseClaim(sql, key, owner_, released, reason);
            // A passed unit inserts or updates the address's programmed_* and clears
            // outcome_unknown, then releases the claim. ON CONFLICT (address) relies on a unique
            // key on address.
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
    // Any failure other than a lost claim is reported as Failed, with the reason in error.
    if (written) return WriteOutcome::Done;
    return lost ? WriteOutcome::ClaimLost : WriteOutcome::Failed;
}

}  // namespace tamsel::record
