// The line's figures as views over the record, for a supervisor's SQL or a dashboard: yield
// per station, port and hour, failures by code, units per hour and the open claims. Made and
// replaced by Setup; written once here, with the few expressions the stores spell apart
// taken from the connection.
#include <string>

#include "record/production_record.h"
#include "record/record_internal.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// The result of a unit whose label held no whole address: a rejected scan, no unit tried.
constexpr int kRejectedScanResult = 26;

// Every row of units that stands for a unit tried (a release by hand is an engineer's act, not
// a unit), with its UTC hour and its verdict as the window shows it: "passed", "check label"
// (programmed with the address its module reports, not the label's), "rejected scan" or
// "failed".
std::string Attempts(const SqlConnection& sql) {
    return "WITH attempts AS (SELECT id, time_utc, " + sql.HourOf("time_utc") +
           " AS hour, station, com_port, upper(mac) AS address, result, job_code, tool_exit, "
           "duration_ms, CASE WHEN result = " +
           std::to_string(kRejectedScanResult) +
           " THEN 'rejected scan' WHEN done = 1 AND note LIKE 'label scanned:%' THEN 'check "
           "label' WHEN done = 1 THEN 'passed' ELSE 'failed' END AS verdict FROM units WHERE "
           "NOT (job_code = " +
           std::to_string(kNoJobCode) + " AND note LIKE 'released by %'))";
}

std::string Count(const std::string& condition) {
    return "sum(CASE WHEN " + condition + " THEN 1 ELSE 0 END)";
}

struct View {
    const char* name;
    std::string select;
};

std::vector<View> LineViews(const SqlConnection& sql) {
    const std::string attempts = Attempts(sql);
    // A unit's first try for its address is the address's earliest row that is no rejected
    // scan, whenever that was.
    const std::string yield =
        attempts +
        ", tries AS (SELECT attempts.*, CASE WHEN verdict <> 'rejected scan' AND row_number() "
        "OVER (PARTITION BY address, verdict = 'rejected scan' ORDER BY time_utc, id) = 1 THEN 1 "
        "ELSE 0 END AS first_try FROM attempts), hours AS (SELECT hour, station, com_port, " +
        Count("verdict = 'passed'") + " AS passed, " + Count("verdict = 'failed'") +
        " AS failed, " + Count("verdict = 'check label'") + " AS check_label, " +
        Count("verdict = 'rejected scan'") + " AS rejected_scans, sum(first_try) AS first_tries, " +
        Count("first_try = 1 AND verdict = 'passed'") +
        " AS first_pass FROM tries GROUP BY hour, station, com_port) SELECT hour, station, "
        "com_port, passed, failed, check_label, rejected_scans, first_tries, first_pass, "
        "round(100.0 * passed / nullif(passed + failed, 0), 1) AS yield_percent, "
        "round(100.0 * first_pass / nullif(first_tries, 0), 1) AS first_pass_yield_percent "
        "FROM hours";
    const std::string failures =
        attempts +
        " SELECT hour, station, result AS code, job_code, tool_exit, count(*) AS units, "
        "max(time_utc) AS last_time FROM attempts WHERE verdict = 'failed' GROUP BY hour, "
        "station, result, job_code, tool_exit";
    const std::string units =
        attempts + " SELECT hour, station, count(*) AS units, " + Count("verdict = 'passed'") +
        " AS passed, count(DISTINCT com_port) AS ports, round(avg(CASE WHEN duration_ms > 0 THEN "
        "duration_ms END) / 1000.0, 1) AS mean_seconds FROM attempts WHERE verdict <> 'rejected "
        "scan' GROUP BY hour, station";
    const std::string heartbeatAge = sql.SecondsSince("claim_heartbeat");
    const std::string claims =
        "SELECT address, claim_station AS station, claim_machine AS machine_id, claim_port AS "
        "com_port, claim_operator AS operator, CASE WHEN claim_phase = '" +
        std::string(kPhaseClaimed) +
        "' THEN 'claimed' ELSE 'reaching the module' END AS state, claim_time AS since, " +
        sql.SecondsSince("claim_time") + " AS age_seconds, claim_heartbeat AS heartbeat, " +
        heartbeatAge + " AS heartbeat_age_seconds, CASE WHEN " + heartbeatAge + " < " +
        std::to_string(kLiveHeartbeatSeconds) +
        " THEN 1 ELSE 0 END AS live FROM addresses WHERE claim_owner IS NOT NULL";
    return {{"line_yield_hourly", yield},
            {"line_failures", failures},
            {"line_units_hourly", units},
            {"line_open_claims", claims}};
}

}  // namespace

bool MakeLineViews(SqlConnection& sql, std::string& error) {
    SqlResult result;
    for (const View& view : LineViews(sql)) {
        // A view replaced in place keeps the grants a reader role has on it.
        if (!sql.ReplacesViews() &&
            !sql.Run("DROP VIEW IF EXISTS " + std::string(view.name), {}, result, error)) {
            return false;
        }
        const std::string create = sql.ReplacesViews() ? "CREATE OR REPLACE VIEW " : "CREATE VIEW ";
        if (!sql.Run(create + view.name + " AS " + view.select, {}, result, error)) return false;
    }
    return true;
}

}  // namespace tamsel::record
