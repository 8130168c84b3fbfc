// What the production record adds to each unit: settling the station's stale claims, claiming
// the unit's address, marking the claim before the download and writing its row (settling the
// claim), on SQLite (synchronous=FULL) and on a PostgreSQL server that syncs its commits, over
// its Unix socket. Reported as a fraction of the least time a unit takes: its fixed pauses
// (10 s before the download, two 1 s steps in it, 2 s in the clean-up), 14 s whatever the line
// rate.
//
// The claim's heartbeat besides: its thread started and stopped once per unit, and its beats
// (an UPDATE of the claim, one per kHeartbeatIntervalSeconds of the unit) timed on a connection
// of their own, as the thread makes them.
//
// And the export of a record of 200 000 units: its time and how much memory it took at its
// peak beyond what the program held before (which stays flat whatever the record's size).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "record/production_record.h"
#include "record/sql_connection.h"
#include "tests/record/pg_server.h"
#include "tests/temp_folder.h"

namespace tamsel::record {
namespace {

constexpr double kUnitFixedPausesMs = 10000.0 + 2 * 1000.0 + 2000.0;

// The mean time of one heartbeat's UPDATE of a claim, on a connection of its own.
double BeatMs(ProductionRecord& record, SqlConnection& sql, std::string& error) {
    const StationId station{"bench-a", "machine-a", 3};
    const std::string mac = "0AFFFFFFFFFF";
    if (record.ClaimAddress(station, mac, false).status != ClaimStatus::Claimed) {
        error = "the heartbeat's claim failed";
        return -1;
    }
    constexpr int kBeats = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int beat = 0; beat < kBeats; ++beat) {
        SqlResult result;
        if (!sql.Run("UPDATE addresses SET claim_heartbeat = $2 WHERE address = $1 AND "
                     "claim_owner IS NOT NULL",
                     {mac, NowUtc()}, result, error) ||
            result.changed != 1) {
            return -1;
        }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           kBeats;
}

void ClaimAndWrite(benchmark::State& state, ProductionRecord& record,
                   const std::unique_ptr<SqlConnection>& beats) {
    const StationId station{"bench-a", "machine-a", 3};
    UnitRow row;
    row.timeUtc = NowUtc();
    row.station = station.name;
    row.comPort = station.comPort;
    row.firmwareSource = kBuiltInFirmware;
    row.imageSha256 = std::string(64, 'a');
    row.done = 1;
    row.toolExitStatus = 0;
    row.durationMs = 14000;
    std::string error;
    if (!record.Open(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t unit = 0;
    double totalMs = 0, heartbeatMs = 0;
    for (auto _ : state) {
        char mac[16];
        std::snprintf(mac, sizeof mac, "02D4E6%06llX", static_cast<unsigned long long>(unit++));
        row.macText = mac;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> released;
        const bool tidied = record.ReleaseStaleClaims(station, released, error);
        const Claim claim = record.ClaimAddress(station, row.macText, false);
        const auto heartbeatStart = std::chrono::steady_clock::now();
        record.KeepClaimAlive(row.macText).reset();
        heartbeatMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                 heartbeatStart)
                           .count();
        const bool marked = record.MarkReachingModule(row.macText, error) == WriteOutcome::Done;
        const bool written = marked && record.WriteUnit(row, true, error) == WriteOutcome::Done;
        totalMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!tidied || claim.status != ClaimStatus::Claimed || !written) {
            state.SkipWithError(("the record failed: " + claim.detail + error).c_str());
            break;
        }
    }
    const auto n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["ms_per_unit"] = totalMs / n;
        state.counters["fraction_of_unit"] = totalMs / n / kUnitFixedPausesMs;
        const double beatMs = beats ? BeatMs(record, *beats, error) : -1;
        if (beatMs < 0) {
            state.SkipWithError(("the heartbeat failed: " + error).c_str());
            return;
        }
        const double beatsPerUnit = kUnitFixedPausesMs / (kHeartbeatIntervalSeconds * 1000.0);
        const double perUnit = heartbeatMs / n + beatsPerUnit * beatMs;
        state.counters["heartbeat_thread_ms"] = heartbeatMs / n;
        state.counters["beat_ms"] = beatMs;
        state.counters["heartbeat_fraction_of_unit"] = perUnit / kUnitFixedPausesMs;
    }
}

void Sqlite(benchmark::State& state) {
    const testing::TempDir folder("tamsel-record-bench-");
    const auto record = ProductionRecord::Create("", folder.Join("record.db"));
    std::string error;
    record->Open(error);
    ClaimAndWrite(state, *record, OpenSqlite(folder.Join("record.db"), error));
}

// A record on the test server, with its tables made; empty with the reason on failure.
std::string PostgresRecord(std::string& error) {
    ::setenv("TAMSEL_PG_FSYNC", "on", 1);
    const std::string connection = test::PgServer::Get().NewDatabase(error);
    if (connection.empty()) return {};
    std::string done;
    if (!ProductionRecord::Create(connection, "")->Setup(done, error)) return {};
    return connection;
}

void Postgres(benchmark::State& state) {
    std::string error;
    const std::string connection = PostgresRecord(error);
    if (connection.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto record = ProductionRecord::Create(connection, "");
    ClaimAndWrite(state, *record, OpenPostgres(connection, "heartbeat", error));
}

// A figure of /proc/self/status, in KiB.
long StatusKib(const char* key) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    const size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, key, length) == 0) kib = std::atol(line + length);
    }
    std::fclose(status);
    return kib;
}

constexpr int kExportRows = 200000;

// Fills the record with kExportRows units in one transaction, straight into its table.
bool Fill(const std::string& connection, const std::string& sqlitePath, std::string& error) {
    std::string done;
    if (!ProductionRecord::Create(connection, sqlitePath)->Setup(done, error)) return false;
    const std::unique_ptr<SqlConnection> sql = connection.empty()
                                                   ? OpenSqlite(sqlitePath, error)
                                                   : OpenPostgres(connection, "fill", error);
    SqlResult result;
    if (!sql || !sql->Run("BEGIN", {}, result, error)) return false;
    for (int i = 0; i < kExportRows; ++i) {
        char mac[16];
        std::snprintf(mac, sizeof mac, "02D4E6%06X", i);
        if (!sql->Run("INSERT INTO units (time_utc, station, com_port, mac, firmware, "
                      "image_sha256, job_code, result, done, tool_exit, duration_ms, operator, "
                      "firmware_sha256) VALUES ('2024-05-01T08:00:00.000Z', 'bench-a', 3, $1, "
                      "'/srv/firmware/application-v1.06.cgs', $2, 0, 0, 1, 0, 14000, 'op1', $2)",
                      {std::string(mac), std::string(64, 'a')}, result, error)) {
            return false;
        }
    }
    return sql->Run("COMMIT", {}, result, error);
}

void Export(benchmark::State& state, const std::string& connection) {
    const testing::TempDir folder("tamsel-export-bench-");
    std::string error;
    const std::string sqlitePath = connection.empty() ? folder.Join("record.db") : std::string();
    if (!Fill(connection, sqlitePath, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto record = ProductionRecord::Create(connection, sqlitePath);
    long peakKib = 0;
    size_t rows = 0;
    for (auto _ : state) {
        // Peak memory from here on: the kernel forgets the earlier peak.
        if (std::FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", reset);
            std::fclose(reset);
        }
        const long before = StatusKib("VmRSS:");
        if (!record->ExportCsv(folder.Join("units.csv"), "", rows, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        peakKib = std::max(peakKib, StatusKib("VmHWM:") - before);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["peak_MiB_beyond_before"] = static_cast<double>(peakKib) / 1024.0;
}

void ExportSqlite(benchmark::State& state) {
    Export(state, "");
}

void ExportPostgres(benchmark::State& state) {
    std::string error;
    const std::string connection = PostgresRecord(error);
    if (connection.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    Export(state, connection);
}

BENCHMARK(Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(ExportPostgres)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tamsel::record

BENCHMARK_MAIN();
