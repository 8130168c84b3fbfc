// The one thing the production record needs from a database: run a statement with text
// parameters and get text rows back. SQLite and PostgreSQL each provide it; the record's own
// logic is written once on top.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::record {

using SqlValue = std::optional<std::string>;  // nullopt is SQL NULL
using SqlRow = std::vector<SqlValue>;

struct SqlResult {
    std::vector<std::string> columns;  // the names of a query's columns, in the rows' order
    std::vector<SqlRow> rows;
    int64_t changed = 0;  // rows inserted, updated or deleted
};

class SqlConnection {
  public:
    virtual ~SqlConnection() = default;

    // Runs one statement; parameters are $1, $2, ... in the text. false with the database's
    // reason in error.
    virtual bool Run(std::string_view sql, const std::vector<SqlValue>& parameters,
                     SqlResult& result, std::string& error) = 0;
    // Runs one query and hands its rows to `row` one at a time as the store delivers them, so
    // that a large result never sits in memory whole; `row` returns false to stop early.
    virtual bool Each(std::string_view sql, const std::vector<SqlValue>& parameters,
                      const std::function<bool(const SqlRow&)>& row, std::string& error) = 0;
    // Starts a transaction that writes: it holds whatever the store needs so that two writers
    // never interleave their checks and changes.
    virtual std::string_view BeginWrite() const = 0;
    // The type of a table's own row number, counting up by itself.
    virtual std::string_view IdColumn() const = 0;
    // The type of a point in time, and an expression giving a column of it as the record's
    // time text ("2024-05-01T12:34:56.789Z").
    virtual std::string_view TimeType() const = 0;
    virtual std::string TimeText(std::string_view column) const = 0;
    // Expressions the line's views need: the start of the UTC hour of a time column, as the
    // store's time type; and the whole seconds from a time text column (as the record keeps
    // it) to now.
    virtual std::string HourOf(std::string_view column) const = 0;
    virtual std::string SecondsSince(std::string_view column) const = 0;
    // Whether CREATE OR REPLACE VIEW replaces a view in place, keeping its grants; else a view
    // is dropped and made anew.
    virtual bool ReplacesViews() const = 0;
    // The column definition of the server's own time of a row; empty for a store without a
    // server.
    virtual std::string_view ServerTimeColumn() const = 0;
    // A query with the table's name as $1, giving one row whose column "present" is "1" when
    // the table exists, "0" when not.
    virtual std::string_view TableExistsQuery() const = 0;
    // Run first in the transaction that makes the tables, so that two stations starting at
    // once do not both make them; empty when BeginWrite already keeps them apart.
    virtual std::string_view SchemaLock() const = 0;
    // Whether the link to the database is lost, so that reconnecting may help.
    virtual bool Lost() const = 0;
    // Whether the link was given up because the database did not answer in time: trying again
    // at once would only make the station wait as long again.
    virtual bool TimedOut() const = 0;
    // Connects again after a loss. false with the reason.
    virtual bool Reconnect(std::string& error) = 0;
};

// nullptr with the reason in error when the database cannot be opened.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string& error);
// applicationName names the session on the server (pg_stat_activity).
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& connection,
                                            const std::string& applicationName, std::string& error);

// "PostgreSQL database D on H:P as U" for a libpq connection text, never with its password;
// nothing, with what is wrong in error, for a text libpq cannot read.
std::optional<std::string> DescribePostgres(const std::string& connection, std::string& error);

}  // namespace tamsel::record
