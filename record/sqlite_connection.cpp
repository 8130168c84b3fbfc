// The record in an SQLite file: WAL, every commit on disk before it returns, so that a crash or
// a power cut loses at most the transaction in flight and never an earlier row.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/station_group.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// Another station program on this machine may hold the write lock for a moment.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kJournalRetryMs = 10;

class SqliteConnection final : public SqlConnection {
  public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override { sqlite3_close_v2(db_); }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    bool Run(std::string_view sql, const std::vector<SqlValue>& parameters, SqlResult& result,
             std::string& error) override {
        result = {};
        const bool done = Each(
            sql, parameters,
            [&](const SqlRow& row) {
                result.rows.push_back(row);
                return true;
            },
            error);
        result.columns = columns_;
        result.changed = sqlite3_changes64(db_);
        return done;
    }

    bool Each(std::string_view sql, const std::vector<SqlValue>& parameters,
              const std::function<bool(const SqlRow&)>& take, std::string& error) override {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement,
                               nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        for (size_t i = 0; i < parameters.size(); ++i) {
            std::string name(1, '$');
            name += std::to_string(i + 1);
            const int index = sqlite3_bind_parameter_index(statement, name.c_str());
            if (index == 0) continue;
            const SqlValue& value = parameters[i];
            const int bound =
                value ? sqlite3_bind_text(statement, index, value->data(),
                                          static_cast<int>(value->size()), SQLITE_TRANSIENT)
                      : sqlite3_bind_null(statement, index);
            if (bound != SQLITE_OK) {
                error = sqlite3_errmsg(db_);
                sqlite3_finalize(statement);
                return false;
            }
        }
        columns_.clear();
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            columns_.emplace_back(sqlite3_column_name(statement, column));
        }
        int step = SQLITE_ROW;
        SqlRow row;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            row.clear();
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                if (text == nullptr) {
                    row.emplace_back();
                } else {
                    row.emplace_back(
                        std::string(reinterpret_cast<const char*>(text),
                                    static_cast<size_t>(sqlite3_column_bytes(statement, column))));
                }
            }
            if (!take(row)) {
                step = SQLITE_DONE;
                break;
            }
        }
        const bool done = step == SQLITE_DONE;
        if (!done) error = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return done;
    }

    std::string_view BeginWrite() const override { return "BEGIN IMMEDIATE"; }
    std::string_view IdColumn() const override { return "INTEGER PRIMARY KEY"; }
    std::string_view TimeType() const override { return "TEXT"; }
    std::string TimeText(std::string_view column) const override { return std::string(column); }
    std::string_view ServerTimeColumn() const override { return {}; }
    std::string_view TableExistsQuery() const override {
        return "SELECT count(*) AS present FROM sqlite_master WHERE type = 'table' AND name = $1";
    }
    std::string_view SchemaLock() const override { return {}; }
    bool Lost() const override { return false; }
    bool TimedOut() const override { return false; }
    bool Reconnect(std::string&) override { return true; }

    bool ReplacesViews() const override { return false; }
    std::string HourOf(std::string_view column) const override {
        return "substr(" + std::string(column) + ", 1, 13) || ':00:00.000Z'";
    }
    std::string SecondsSince(std::string_view column) const override {
        const std::string c(column);
        return "CAST((julianday('now') - julianday(" + c + ")) * 86400 AS INTEGER)";
    }

  private:
    sqlite3* db_;
    std::vector<std::string> columns_;  // of the statement Each ran last
};

// SQLite makes the -wal and -shm files with the record's mode of the moment: a program that
// opened the record while it was read-only leaves a -shm nobody can write, and every station
// then fails on it once the record is writable again. Such a file of this user's is given the
// record's mode back; another user's is named with its fix. Empty when all is well.
std::string MendSideFiles(const std::string& path) {
    struct stat record {};
    if (::stat(path.c_str(), &record) != 0 || ::access(path.c_str(), W_OK) != 0) return {};
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        struct stat st {};
        if (::lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::access(side.c_str(), W_OK) == 0)
            continue;
        if (st.st_uid == ::geteuid() && ::chmod(side.c_str(), record.st_mode & 07777) == 0)
            continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return side + " cannot be written by this user (mode " + mode +
               ", left by a program that opened the record while it was read-only): give it " +
               path + "'s mode (chmod --reference=" + path + " " + side +
               ") or delete it while no program uses the record";
    }
    return {};
}

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string& error) {
    if (std::string problem = MendSideFiles(path); !problem.empty()) {
        error = std::move(problem);
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // An operator outside a shared station's group can at most read the record: say how to
    // join rather than fail at the first unit's write.
    const size_t slash = path.rfind('/');
    const std::string groupProblem =
        StationGroupProblem(slash == std::string::npos ? "." : path.substr(0, slash + 1));
    if (opened != SQLITE_OK || (!groupProblem.empty() && sqlite3_db_readonly(db, "main") == 1)) {
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        if (opened == SQLITE_OK) error = path + " is read-only for this user";
        if (!groupProblem.empty()) error += "; " + groupProblem;
        sqlite3_close_v2(db);
        return nullptr;
    }
    // SQLite makes the file with a mode of its own (0644), and its -wal and -shm files later with
    // the file's mode: in a shared station every member of the group must be able to write all
    // three.
    ShareWithStationGroup(path);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Switching a new file to WAL takes an exclusive lock and is not retried by the busy
    // handler: several stations opening one new record at the same moment wait their turn here.
    for (int waitedMs = 0;; waitedMs += kJournalRetryMs) {
        const int switched = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (switched == SQLITE_OK) break;
        if ((switched & 0xFF) != SQLITE_BUSY || waitedMs >= kBusyTimeoutMs) {
            error = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kJournalRetryMs));
    }
    auto connection = std::make_unique<SqliteConnection>(db);
    SqlResult result;
    if (!connection->Run("PRAGMA synchronous=FULL", {}, result, error)) return nullptr;
    return connection;
}

}  // namespace tamsel::record
