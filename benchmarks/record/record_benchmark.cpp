// What the production record adds to each unit: releasing the station's stale claims, claiming
// the unit's address and writing its row (settling the claim), on SQLite (synchronous=FULL) and
// on a PostgreSQL server that syncs its commits, over its Unix socket.
//
// Reported as a fraction of the least time a unit takes: its fixed pauses (10 s before the
// download, two 1 s steps in it, 2 s in the clean-up), 14 s whatever the line rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "record/production_record.h"
#include "tests/record/pg_server.h"
#include "tests/temp_folder.h"

namespace tamsel::record {
namespace {

constexpr double kUnitFixedPausesMs = 10000.0 + 2 * 1000.0 + 2000.0;

void ClaimAndWrite(benchmark::State& state, ProductionRecord& record) {
    const StationId station{"bench-a", 3};
    UnitRow row;
    row.timeUtc = NowUtc();
    row.station = station.host;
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
    double totalMs = 0;
    for (auto _ : state) {
        char mac[16];
        std::snprintf(mac, sizeof mac, "02D4E6%06llX", static_cast<unsigned long long>(unit++));
        row.macText = mac;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> released;
        const bool tidied = record.ReleaseStaleClaims(station, released, error);
        const Claim claim = record.ClaimAddress(station, row.macText, false);
        const bool written = record.WriteUnit(row, true, error);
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
    }
}

void Sqlite(benchmark::State& state) {
    const testing::TempDir folder("tamsel-record-bench-");
    const auto record = ProductionRecord::Create("", folder.Join("record.db"));
    ClaimAndWrite(state, *record);
}

void Postgres(benchmark::State& state) {
    ::setenv("TAMSEL_PG_FSYNC", "on", 1);
    std::string error;
    const std::string connection = test::PgServer::Get().NewDatabase(error);
    if (connection.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto record = ProductionRecord::Create(connection, "");
    ClaimAndWrite(state, *record);
}

BENCHMARK(Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(Postgres)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsel::record

BENCHMARK_MAIN();
