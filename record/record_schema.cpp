// The record's tables: made and brought up to date by Setup (an SQLite file does it on its
// own), and checked when a station opens the record.
#include <cstdlib>
#include <optional>

#include "record/production_record.h"
#include "record/record_internal.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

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

// What a PostgreSQL server says of the roles and of itself, for the advice on setting up.
struct ServerRoles {
    std::string station;   // the role this connection works as
    std::string owner;     // of the units table, or of the database when there is none
    bool standby = false;  // a server that only reads (recovery, or a read-only session)
};

std::optional<ServerRoles> AskServerRoles(SqlConnection& sql) {
    SqlResult result;
    std::string ignored;
    if (!sql.Run("SELECT current_user AS station, "
                 "coalesce((SELECT tableowner FROM pg_tables WHERE tablename = 'units' AND "
                 "schemaname = current_schema()), (SELECT pg_get_userbyid(datdba) FROM "
                 "pg_database WHERE datname = current_database())) AS owner, "
                 "pg_is_in_recovery() OR current_setting('transaction_read_only') = 'on' "
                 "AS standby",
                 {}, result, ignored) ||
        result.rows.empty()) {
        return std::nullopt;
    }
    const NamedRow row(result, 0);
    return ServerRoles{row.Text("station"), row.Text("owner"), row.Text("standby") == "t"};
}

// What to do about tables a station cannot work with, for the PostgreSQL database that
// `connection` names: the tables are the owner's to make or bring up to date, with
// --record-setup as the owner's role (a station's role may not make tables), on a primary.
std::string SetupAdvice(SqlConnection& sql, const std::string& connection) {
    const std::optional<ServerRoles> roles = AskServerRoles(sql);
    if (roles && roles->standby) {
        return "this server only reads (a standby, or a read-only session): have the database's "
               "owner run tamsel-cli --record-setup on the primary, as the owner's role";
    }
    if (!roles || roles->owner.empty() || roles->owner == roles->station) {
        return "have the database's owner run tamsel-cli --record-setup --record '" +
               RedactedConnection(connection) + "'";
    }
    return "have the database's owner run tamsel-cli --record-setup --record '" +
           RedactedConnection(ConnectionAsUser(connection, roles->owner)) + "' as the role " +
           roles->owner + " (this station's role " + roles->station + " cannot make tables)";
}

}  // namespace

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
    if (NamedRow(result, 0).Text("present") == "1") {
        if (!sql_->Run("SELECT max(version) AS version FROM tamsel_schema", {}, result, error)) {
            error = Redacted(error);
            sql_.reset();
            return false;
        }
        version = std::atoi(NamedRow(result, 0).Text("version").c_str());
    }
    if (version == kSchemaVersion) return HasEveryColumn(error);
    if (connection_.empty() && version < kSchemaVersion) {
        // The station's own file: it makes and updates its own tables.
        std::string done;
        if (Setup(done, error)) return true;
        sql_.reset();
        return false;
    }
    error = version == 0
                ? "the record has no tables of this station's (version " +
                      std::to_string(kSchemaVersion) + "): " + SetupAdvice(*sql_, connection_)
                : "the record's tables are at version " + std::to_string(version) +
                      ", this station needs version " + std::to_string(kSchemaVersion) +
                      (version < kSchemaVersion ? ": " + SetupAdvice(*sql_, connection_)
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
        return ok && NamedRow(result, 0).Text("present") == "1";
    };
    run(std::string(sql_->SchemaLock()));
    const bool hadUnits = exists("units");
    int from = 0;
    if (ok && exists("tamsel_schema") &&
        (ok = sql_->Run("SELECT max(version) AS version FROM tamsel_schema", {}, result, error))) {
        from = std::atoi(NamedRow(result, 0).Text("version").c_str());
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
    ok = ok && MakeLineViews(*sql_, error);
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

}  // namespace tamsel::record
