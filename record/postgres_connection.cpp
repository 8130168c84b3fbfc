// The record in a PostgreSQL database that every station of a line shares.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// A server that does not answer is reported after this many seconds instead of hanging the
// station; a connection text that names its own connect_timeout, keepalives or options wins.
constexpr const char* kConnectTimeoutSeconds = "10";
// The server ends a statement that runs longer (one waiting on a lock, say)...
constexpr const char* kServerOptions = "-c statement_timeout=15000";
// ...and the station stops waiting for an answer that does not come (a server that stopped
// or a network that went away), whichever is first.
constexpr int kAnswerTimeoutMs = 20000;
// TCP keepalives find a dead link while the station waits.
constexpr const char* kKeepalivesIdleSeconds = "10";
constexpr const char* kKeepalivesIntervalSeconds = "5";
constexpr const char* kKeepalivesCount = "3";
// The SQLSTATEs of a statement ended by the server's statement time-out and of a lock not
// granted within lock_timeout.
constexpr std::string_view kStatementCanceled = "57014";
constexpr std::string_view kLockNotAvailable = "55P03";

std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "the server gave no reason" : s;
}

// The server's reason for a failed statement. A statement the server ended at its time-out
// (or at a lock time-out) was kept waiting, nearly always by a lock another session holds on
// a table: a DBA's LOCK TABLE or a transaction left open. That is said with the way to find it.
std::string Reason(const PGresult* answer) {
    const std::string reason = Trimmed(PQresultErrorMessage(answer));
    const char* state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
    const std::string_view code = state ? state : "";
    if (code != kStatementCanceled && code != kLockNotAvailable) return reason;
    return "the record was locked or kept busy by another session for longer than the "
           "station waits (" +
           reason +
           "): find the session that holds a lock on the record's tables (SELECT pid, usename, "
           "application_name, state, xact_start, query FROM pg_stat_activity WHERE pid IN "
           "(SELECT pid FROM pg_locks WHERE relation IN ('units'::regclass, "
           "'addresses'::regclass) AND granted)) and have it commit, or end it with "
           "pg_terminate_backend(pid)";
}

// A session with the station's settings; nullptr with the reason in error.
PGconn* Connect(const std::string& connection, const std::string& applicationName,
                std::string& error) {
    // Ours first: what the connection text (expanded from dbname) names wins over them.
    const char* keywords[] = {"connect_timeout",
                              "application_name",
                              "keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "options",
                              "dbname",
                              nullptr};
    const char* values[] = {kConnectTimeoutSeconds, applicationName.c_str(),    "1",
                            kKeepalivesIdleSeconds, kKeepalivesIntervalSeconds, kKeepalivesCount,
                            kServerOptions,         connection.c_str(),         nullptr};
    PGconn* link = PQconnectdbParams(keywords, values, 1);
    if (link == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    if (PQstatus(link) != CONNECTION_OK) {
        error = Trimmed(PQerrorMessage(link));
        PQfinish(link);
        return nullptr;
    }
    // Notices (such as "relation already exists, skipping") are no news for the operator.
    PQsetNoticeProcessor(
        link, [](void*, const char*) {}, nullptr);
    return link;
}

class PostgresConnection final : public SqlConnection {
  public:
    PostgresConnection(PGconn* link, std::string connection, std::string applicationName)
        : connection_(link),
          connectionText_(std::move(connection)),
          applicationName_(std::move(applicationName)) {}
    ~PostgresConnection() override {
        if (connection_) PQfinish(connection_);
    }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    bool Run(std::string_view sql, const std::vector<SqlValue>& parameters, SqlResult& result,
             std::string& error) override {
        result = {};
        return Execute(sql, parameters, false, result, nullptr, error);
    }

    bool Each(std::string_view sql, const std::vector<SqlValue>& parameters,
              const std::function<bool(const SqlRow&)>& take, std::string& error) override {
        SqlResult ignored;
        return Execute(sql, parameters, true, ignored, &take, error);
    }

    // Row locks and the unique keys keep writers apart; the schema takes a lock of its own.
    std::string_view BeginWrite() const override { return "BEGIN"; }
    std::string_view IdColumn() const override {
        return "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    }
    std::string_view SchemaLock() const override { return "SELECT pg_advisory_xact_lock(7261001)"; }
    std::string_view TimeType() const override { return "TIMESTAMPTZ"; }
    std::string TimeText(std::string_view column) const override {
        const std::string c(column);
        return "to_char(" + c + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    }
    bool ReplacesViews() const override { return true; }
    std::string HourOf(std::string_view column) const override {
        const std::string c(column);
        return "date_trunc('hour', " + c + " AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'";
    }
    std::string SecondsSince(std::string_view column) const override {
        const std::string c(column);
        return "floor(extract(epoch FROM now() - " + c + "::timestamptz))::bigint";
    }
    std::string_view ServerTimeColumn() const override {
        return "server_time TIMESTAMPTZ DEFAULT now()";
    }
    std::string_view TableExistsQuery() const override {
        return "SELECT CASE WHEN to_regclass($1) IS NULL THEN 0 ELSE 1 END AS present";
    }
    bool Lost() const override { return !connection_ || PQstatus(connection_) != CONNECTION_OK; }
    bool TimedOut() const override { return timedOut_; }
    bool Reconnect(std::string& error) override {
        timedOut_ = false;
        if (connection_) PQfinish(connection_);
        connection_ = Connect(connectionText_, applicationName_, error);
        return connection_ != nullptr;
    }

  private:
    // Sends the statement and takes its answer within kAnswerTimeoutMs. Rows go to `take`
    // one at a time when given (single-row mode), else into result.
    bool Execute(std::string_view sql, const std::vector<SqlValue>& parameters, bool singleRows,
                 SqlResult& result, const std::function<bool(const SqlRow&)>* take,
                 std::string& error) {
        if (!connection_) {
            error = "the link to the database was given up";
            return false;
        }
        std::vector<const char*> values;
        for (const SqlValue& value : parameters) values.push_back(value ? value->c_str() : nullptr);
        const std::string text(sql);
        if (!PQsendQueryParams(connection_, text.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0)) {
            error = Trimmed(PQerrorMessage(connection_));
            return false;
        }
        if (singleRows) PQsetSingleRowMode(connection_);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
        bool ok = true, stopped = false;
        error.clear();
        while (true) {
            if (!AwaitAnswer(deadline, error)) return false;
            PGresult* answer = PQgetResult(connection_);
            if (answer == nullptr) break;
            const ExecStatusType status = PQresultStatus(answer);
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK ||
                status == PGRES_COMMAND_OK) {
                if (result.columns.empty()) {
                    for (int c = 0; c < PQnfields(answer); ++c) {
                        result.columns.emplace_back(PQfname(answer, c));
                    }
                }
                for (int r = 0; r < PQntuples(answer) && !stopped; ++r) {
                    SqlRow row;
                    for (int c = 0; c < PQnfields(answer); ++c) {
                        if (PQgetisnull(answer, r, c)) {
                            row.emplace_back();
                        } else {
                            row.emplace_back(
                                std::string(PQgetvalue(answer, r, c),
                                            static_cast<size_t>(PQgetlength(answer, r, c))));
                        }
                    }
                    if (take) {
                        stopped = !(*take)(row);
                    } else {
                        result.rows.push_back(std::move(row));
                    }
                }
                if (status != PGRES_SINGLE_TUPLE) result.changed = std::atoll(PQcmdTuples(answer));
            } else if (ok) {
                ok = false;
                error = Reason(answer);
            }
            PQclear(answer);
        }
        return ok;
    }

    // Waits until PQgetResult would not block, or the deadline passes: then the link is given
    // up (a later statement connects again) and error says why.
    bool AwaitAnswer(std::chrono::steady_clock::time_point deadline, std::string& error) {
        while (PQisBusy(connection_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd link{PQsocket(connection_), POLLIN, 0};
            const int ready =
                left.count() > 0 ? ::poll(&link, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                error = "the database did not answer within " +
                        std::to_string(kAnswerTimeoutMs / 1000) + " s";
                GiveUpLink();
                return false;
            }
            if (!PQconsumeInput(connection_)) {
                error = Trimmed(PQerrorMessage(connection_));
                return false;
            }
        }
        return true;
    }

    // A link that did not answer in time is closed; the next statement connects anew.
    void GiveUpLink() {
        PQfinish(connection_);
        connection_ = nullptr;
        timedOut_ = true;
    }

    PGconn* connection_;  // nullptr once given up
    std::string connectionText_;
    std::string applicationName_;
    bool timedOut_ = false;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& connection,
                                            const std::string& applicationName,
                                            std::string& error) {
    PGconn* link = Connect(connection, applicationName, error);
    if (!link) return nullptr;
    return std::make_unique<PostgresConnection>(link, connection, applicationName);
}

std::optional<std::string> DescribePostgres(const std::string& connection, std::string& error) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection.c_str(), &message);
    if (options == nullptr) {
        error = message ? Trimmed(message) : "out of memory";
        PQfreemem(message);
        return std::nullopt;
    }
    std::string host = "the local socket", port, dbname, user;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (!option->val || !*option->val) continue;
        const std::string_view keyword = option->keyword;
        if (keyword == "host" || keyword == "hostaddr") host = option->val;
        if (keyword == "port") port = option->val;
        if (keyword == "dbname") dbname = option->val;
        if (keyword == "user") user = option->val;
    }
    PQconninfoFree(options);
    std::string description = "PostgreSQL database " + (dbname.empty() ? "(default)" : dbname) +
                              " on " + host + (port.empty() ? "" : ":" + port);
    if (!user.empty()) description += " as " + user;
    return description;
}

}  // namespace tamsel::record
