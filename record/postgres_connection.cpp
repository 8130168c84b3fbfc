// The record in a PostgreSQL database that every station of a line shares.
#include <libpq-fe.h>

#include <cstdlib>

#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// A server that does not answer is reported after this many seconds instead of hanging the
// station; a connection text that names its own connect_timeout wins.
constexpr const char* kConnectTimeoutSeconds = "10";

std::string Trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "the server gave no reason" : s;
}

class PostgresConnection final : public SqlConnection {
  public:
    explicit PostgresConnection(PGconn* connection) : connection_(connection) {}
    ~PostgresConnection() override { PQfinish(connection_); }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    bool Run(std::string_view sql, const std::vector<SqlValue>& parameters, SqlResult& result,
             std::string& error) override {
        result = {};
        std::vector<const char*> values;
        for (const SqlValue& value : parameters) values.push_back(value ? value->c_str() : nullptr);
        const std::string text(sql);
        PGresult* answer = PQexecParams(connection_, text.c_str(), static_cast<int>(values.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(answer);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) {
            error = Trimmed(answer ? PQresultErrorMessage(answer) : PQerrorMessage(connection_));
        } else {
            for (int r = 0; r < PQntuples(answer); ++r) {
                SqlRow& row = result.rows.emplace_back();
                for (int c = 0; c < PQnfields(answer); ++c) {
                    if (PQgetisnull(answer, r, c)) {
                        row.emplace_back();
                    } else {
                        row.emplace_back(
                            std::string(PQgetvalue(answer, r, c),
                                        static_cast<size_t>(PQgetlength(answer, r, c))));
                    }
                }
            }
            result.changed = std::atoll(PQcmdTuples(answer));
        }
        PQclear(answer);
        return ok;
    }

    // Row locks and the unique keys keep writers apart; the schema takes a lock of its own.
    std::string_view BeginWrite() const override { return "BEGIN"; }
    std::string_view IdColumn() const override {
        return "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    }
    std::string_view SchemaLock() const override { return "SELECT pg_advisory_xact_lock(7261001)"; }
    bool Lost() const override { return PQstatus(connection_) != CONNECTION_OK; }
    bool Reconnect(std::string& error) override {
        PQreset(connection_);
        if (PQstatus(connection_) == CONNECTION_OK) return true;
        error = Trimmed(PQerrorMessage(connection_));
        return false;
    }

  private:
    PGconn* connection_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& connection, std::string& error) {
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {kConnectTimeoutSeconds, connection.c_str(), nullptr};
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
    return std::make_unique<PostgresConnection>(link);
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
