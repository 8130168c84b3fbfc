// What the production record's own files share: the units table's columns, the claims' phases,
// rows read by their columns' names, and the helpers that more than one part of the record
// uses. Not for use outside record/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/production_record.h"
#include "record/sql_connection.h"

namespace tamsel::record {

// The units table's columns as rows are written and exported (time_utc first; those that came
// later at the end, so that a reader of the first layout finds its columns where they were);
// also the CSV file's header.
inline constexpr std::string_view kUnitColumns =
    "time_utc,station,com_port,mac,firmware,image_sha256,job_code,result,done,tool_exit,"
    "duration_ms,machine_id,operator,instrument_family,instrument_identity,firmware_sha256,"
    "firmware_version,note";

// A claim's phases: before anything reached the module, and from the download's start on.
inline constexpr std::string_view kPhaseClaimed = "claimed";
inline constexpr std::string_view kPhaseReaching = "reaching";

// The job code of a unit whose program ended before it reported one.
inline constexpr int32_t kNoJobCode = 99;

// One row of a query's result, read by its columns' names (a copy: it outlives the result).
class NamedRow {
  public:
    NamedRow(const SqlResult& result, size_t row)
        : columns_(result.columns), values_(result.rows.at(row)) {}

    // The named column's value; NULL for a name the query does not have.
    const SqlValue& operator[](std::string_view column) const;
    // The value as text, empty for NULL.
    std::string Text(std::string_view column) const { return (*this)[column].value_or(""); }

  private:
    std::vector<std::string> columns_;
    SqlRow values_;
};

// Every row of a result, read by name.
std::vector<NamedRow> NamedRows(const SqlResult& result);

std::string Text(const SqlValue& value);

// Addresses are kept in upper case: 02d4e6a1b2c3 and 02D4E6A1B2C3 are one address.
std::string AddressKey(std::string_view macText);

// The first line of a file; empty when it cannot be read.
std::string FirstLine(const char* path);

// Milliseconds since 1970 of a time as the record keeps it; none for another text.
std::optional<int64_t> TimeMs(std::string_view text);

// Where the connection text holds a password: a URI's user:password@, and every password=
// value (a key=value pair, or a URI parameter), in order.
std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view text);

// The connection text with the role it connects as replaced by `user` (added when it names
// none): a URI's user@ or user= parameter, or a key=value text's user=.
std::string ConnectionAsUser(std::string_view connection, std::string_view user);

// A record of this process as its claims name it (see record_claims.cpp).
std::string OwnerToken();

bool InsertUnit(SqlConnection& sql, const UnitRow& row, std::string& error);

// The row of a unit whose run ended without one: result -1, its outcome unknown to the record.
UnitRow LostUnit(const StationId& station, const std::string& address, const std::string& since,
                 std::string operatorName, std::string note);

// Lets go of the owner's claim on the address: the row goes unless a module has the address.
bool ReleaseClaim(SqlConnection& sql, const std::string& key, const std::string& owner,
                  int64_t& released, std::string& error);

// Makes the line's views, or replaces them with this program's, in the transaction that sets
// up the tables.
bool MakeLineViews(SqlConnection& sql, std::string& error);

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

}  // namespace tamsel::record
