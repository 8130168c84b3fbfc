// The production record on both stores: rows, claims and duplicates, stations racing for one
// address, a claim left by a program that was killed, stores that cannot be reached, and the
// export for spreadsheets.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "record/production_record.h"
#include "record/record_internal.h"
#include "record/sql_connection.h"
#include "tests/record/pg_server.h"
#include "tests/temp_folder.h"

namespace tamsel::record {
namespace {

namespace fs = std::filesystem;

enum class Store { Sqlite, Postgres };

const StationId kBenchA{"bench-a", "machine-a", 3};
const StationId kBenchB{"bench-b", "machine-b", 4};
constexpr std::string_view kMac = "02D4E6A1B2C3";
constexpr std::string_view kHeader =
    "time_utc,station,com_port,mac,firmware,image_sha256,job_code,result,done,tool_exit,"
    "duration_ms,machine_id,operator,instrument_family,instrument_identity,firmware_sha256,"
    "firmware_version,note";

// The login name of the user the tests run as, as the record names an operator.
std::string Login() {
    const passwd* user = ::getpwuid(::geteuid());
    return user ? user->pw_name : "";
}

// The time `seconds` ago as the record keeps it.
std::string UtcSecondsAgo(int seconds) {
    const time_t then = ::time(nullptr) - seconds;
    tm utc{};
    ::gmtime_r(&then, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// Every row of a query as "a,b,c" (NULL as nothing).
std::vector<std::string> Lines(SqlConnection& sql, const std::string& query) {
    SqlResult result;
    std::string error;
    EXPECT_TRUE(sql.Run(query, {}, result, error)) << query << ": " << error;
    std::vector<std::string> lines;
    for (const SqlRow& row : result.rows) {
        std::string line;
        for (size_t column = 0; column < row.size(); ++column) {
            line += (column ? "," : "") + row[column].value_or("");
        }
        lines.push_back(line);
    }
    return lines;
}

// The SQL of the README's indented block that follows the line holding `marker`, as its
// statements, without their comments.
std::vector<std::string> ReadmeQueries(std::string_view marker) {
    std::ifstream readme(TAMSEL_README);
    std::string line, sql;
    bool inQueries = false;
    while (std::getline(readme, line)) {
        if (line.find(marker) != std::string::npos) {
            inQueries = true;
        } else if (inQueries && !line.empty() && !line.starts_with("    ")) {
            break;
        } else if (inQueries && !line.starts_with("    --")) {
            sql += line + "\n";
        }
    }
    std::vector<std::string> queries;
    for (size_t at = 0, end; (end = sql.find(';', at)) != std::string::npos; at = end + 1) {
        queries.push_back(sql.substr(at, end - at));
    }
    return queries;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

UnitRow Row(const StationId& station, std::string_view mac, int32_t done) {
    UnitRow row;
    row.timeUtc = "2024-05-01T08:00:00.000Z";
    row.station = station.name;
    row.machineId = station.machineId;
    row.operatorName = "op1";
    row.comPort = station.comPort;
    row.macText = mac;
    row.firmwareSource = kBuiltInFirmware;
    row.imageSha256 = "ab12";
    row.result = done ? 0 : 12;
    row.done = done;
    row.toolExitStatus = done ? 0 : 1;
    row.durationMs = 17000;
    return row;
}

class RecordTest : public ::testing::TestWithParam<Store> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        if (GetParam() != Store::Postgres) return;
        TAMSEL_PG_DATABASE(connection_);
        std::string done, error;
        ASSERT_TRUE(Open()->Setup(done, error)) << error;
    }

    std::unique_ptr<ProductionRecord> Open() {
        return ProductionRecord::Create(connection_, folder_.Join("record.db"));
    }

    // The exported rows without the header line.
    std::vector<std::string> Rows(ProductionRecord& record, std::string_view since = {}) {
        size_t count = 0;
        std::string error;
        EXPECT_TRUE(record.ExportCsv(folder_.Join("export.csv"), since, count, error)) << error;
        const std::string csv = ReadFile(folder_.Join("export.csv"));
        std::vector<std::string> rows;
        for (size_t at = csv.find("\r\n"); at != std::string::npos && at + 2 < csv.size();) {
            const size_t end = csv.find("\r\n", at + 2);
            rows.push_back(csv.substr(at + 2, end - at - 2));
            at = end;
        }
        EXPECT_EQ(rows.size(), count);
        return rows;
    }

    // Forks a station program that claims mac as station and reports the outcome on the report
    // pipe ('C' claimed, 'D' duplicate, 'F' failed). It waits for the go pipe to close before
    // claiming and, when `hang`, for its end after reporting, never settling its claim.
    pid_t ForkClaimer(const StationId& station, std::string_view mac, const int go[2],
                      const int report[2], bool hang, bool reachModule = false) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        ::close(go[1]);
        ::close(report[0]);
        const std::unique_ptr<ProductionRecord> record = Open();
        std::string error;
        record->Open(error);
        char ignored = 0;
        while (::read(go[0], &ignored, 1) > 0) {
        }
        const Claim claim = record->ClaimAddress(station, mac, false);
        if (reachModule && record->MarkReachingModule(mac, error) != WriteOutcome::Done) ::_exit(1);
        const char outcome = claim.status == ClaimStatus::Claimed     ? 'C'
                             : claim.status == ClaimStatus::Duplicate ? 'D'
                                                                      : 'F';
        if (::write(report[1], &outcome, 1) != 1 || !hang) ::_exit(0);
        for (;;) ::pause();
    }

    // A station program of bench A that claims kMac (and marks it as reaching the module when
    // reachModule) and is killed before it settles the claim; its outcome as ForkClaimer
    // reports it, 0 when it died unheard.
    char ClaimAndDie(bool reachModule) {
        int go[2], report[2];
        if (::pipe(go) != 0 || ::pipe(report) != 0) return 0;
        const pid_t killed = ForkClaimer(kBenchA, kMac, go, report, true, reachModule);
        for (int fd : {go[0], report[1]}) ::close(fd);  // a claimer that dies unheard ends the read
        ::close(go[1]);
        char outcome = 0;
        if (::read(report[0], &outcome, 1) != 1) outcome = 0;
        ::kill(killed, SIGKILL);
        ::waitpid(killed, nullptr, 0);
        ::close(report[0]);
        return outcome;
    }

    // A connection of the record's own store beside the stations', as a DBA's.
    std::unique_ptr<SqlConnection> Admin() {
        std::string error;
        auto sql = connection_.empty() ? OpenSqlite(folder_.Join("record.db"), error)
                                       : OpenPostgres(connection_, "admin", error);
        EXPECT_TRUE(sql) << error;
        return sql;
    }

    // Makes every new row of units fail, as a full disk or a store that went read-only does.
    void FailRows(SqlConnection& admin, bool fail) {
        const bool sqlite = connection_.empty();
        std::vector<std::string> statements;
        if (fail && sqlite) {
            statements = {
                "CREATE TRIGGER refuse BEFORE INSERT ON units BEGIN "
                "SELECT RAISE(ABORT, 'database or disk is full'); END"};
        } else if (fail) {
            statements = {
                "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE "
                "plpgsql AS $$BEGIN RAISE EXCEPTION 'database or disk is full'; END$$",
                "CREATE TRIGGER refuse BEFORE INSERT ON units FOR EACH ROW EXECUTE "
                "FUNCTION refuse()"};
        } else {
            statements = {sqlite ? "DROP TRIGGER refuse" : "DROP TRIGGER refuse ON units"};
        }
        SqlResult result;
        std::string error;
        for (const std::string& statement : statements) {
            EXPECT_TRUE(admin.Run(statement, {}, result, error)) << error;
        }
    }

    // A claim as another program wrote it: owner "BOOT/PID/START#N", its heartbeat's time.
    void InsertClaim(SqlConnection& admin, std::string_view mac, const StationId& station,
                     const std::string& owner, const std::string& heartbeat) {
        SqlResult result;
        std::string error;
        EXPECT_TRUE(
            admin.Run("INSERT INTO addresses (address, claim_station, claim_port, "
                      "claim_machine, claim_owner, claim_time, claim_phase, "
                      "claim_operator, claim_heartbeat) VALUES ($1, $2, $3, $4, $5, "
                      "'2024-05-01T08:00:00.000Z', 'reaching', 'op7', $6)",
                      {std::string(mac), station.name, std::to_string(station.comPort),
                       station.machineId, owner, heartbeat},
                      result, error))
            << error;
    }

    testing::TempDir folder_{"tamsel-record-"};
    std::string connection_;
};

TEST_P(RecordTest, ProgrammedAddressIsADuplicateUntilReworkIsAllowed) {
    const auto a = Open();
    const auto b = Open();
    std::string error;
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    ASSERT_EQ(a->WriteUnit(Row(kBenchA, kMac, 1), true, error), WriteOutcome::Done) << error;
    if (GetParam() == Store::Sqlite) {
        EXPECT_TRUE(fs::exists(folder_.Join("record.db-wal")));
    }

    // One address whatever the case of its digits.
    for (const char* mac : {"02D4E6A1B2C3", "02d4e6a1b2c3"}) {
        SCOPED_TRACE(mac);
        const Claim claim = b->ClaimAddress(kBenchB, mac, false);
        EXPECT_EQ(claim.status, ClaimStatus::Duplicate);
        EXPECT_TRUE(claim.programmed);
        EXPECT_TRUE(claim.detail.starts_with("programmed by bench-a COM3 at 20")) << claim.detail;
    }

    // Rework that fails leaves the address with the module that has it.
    ASSERT_EQ(b->ClaimAddress(kBenchB, "02d4e6a1b2c3", true).status, ClaimStatus::Claimed);
    ASSERT_EQ(b->WriteUnit(Row(kBenchB, "02d4e6a1b2c3", 0), true, error), WriteOutcome::Done)
        << error;
    EXPECT_TRUE(b->ClaimAddress(kBenchB, kMac, false).detail.starts_with("programmed by bench-a"));

    // Rework that succeeds moves it to the station that programmed it last.
    ASSERT_EQ(b->ClaimAddress(kBenchB, kMac, true).status, ClaimStatus::Claimed);
    ASSERT_EQ(b->WriteUnit(Row(kBenchB, kMac, 1), true, error), WriteOutcome::Done) << error;
    EXPECT_TRUE(
        a->ClaimAddress(kBenchA, kMac, false).detail.starts_with("programmed by bench-b COM4"));

    EXPECT_EQ(Rows(*a),
              (std::vector<std::string>{
                  "2024-05-01T08:00:00.000Z,bench-a,3,02D4E6A1B2C3,built-in,ab12,0,0,1,0,17000,"
                  "machine-a,op1,,,,,",
                  "2024-05-01T08:00:00.000Z,bench-b,4,02d4e6a1b2c3,built-in,ab12,0,12,0,1,17000,"
                  "machine-b,op1,,,,,",
                  "2024-05-01T08:00:00.000Z,bench-b,4,02D4E6A1B2C3,built-in,ab12,0,0,1,0,17000,"
                  "machine-b,op1,,,,,",
              }));
}

TEST_P(RecordTest, FailedUnitReleasesItsAddressAndAUnitWithoutClaimLeavesAddressesAlone) {
    const auto a = Open();
    const auto b = Open();
    std::string error;
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    ASSERT_EQ(a->WriteUnit(Row(kBenchA, kMac, 0), true, error), WriteOutcome::Done) << error;
    ASSERT_EQ(b->ClaimAddress(kBenchB, kMac, false).status, ClaimStatus::Claimed);

    // A unit refused before its claim (here as a duplicate) does not release another's claim.
    UnitRow refused = Row(kBenchA, kMac, 0);
    refused.result = 27;
    refused.toolExitStatus.reset();
    ASSERT_EQ(a->WriteUnit(refused, false, error), WriteOutcome::Done) << error;
    EXPECT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Duplicate);
    EXPECT_EQ(Rows(*b).back(),
              "2024-05-01T08:00:00.000Z,bench-a,3,02D4E6A1B2C3,built-in,ab12,0,27,0,,17000,"
              "machine-a,op1,,,,,");
}

// A unit whose download tool ran and failed may have written to the module: its address stays
// taken with the outcome unknown, for this station and every other, until rework.
TEST_P(RecordTest, FailedUnitThatMayHaveReachedTheModuleKeepsItsAddress) {
    const auto a = Open();
    const auto b = Open();
    std::string error;
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    ASSERT_EQ(a->MarkReachingModule(kMac, error), WriteOutcome::Done) << error;
    UnitRow failed = Row(kBenchA, kMac, 0);
    failed.toolExitStatus = 1;
    ASSERT_EQ(a->WriteUnit(failed, true, error, true), WriteOutcome::Done) << error;
    for (const auto& [station, record] :
         {std::pair{kBenchA, a.get()}, std::pair{kBenchB, b.get()}}) {
        const Claim again = record->ClaimAddress(station, kMac, false);
        EXPECT_EQ(again.status, ClaimStatus::Duplicate);
        EXPECT_TRUE(again.detail.starts_with("programmed by bench-a COM3 at 20")) << again.detail;
        EXPECT_TRUE(
            again.detail.ends_with(" (outcome unknown: that run may have written to the "
                                   "module without finishing its download)"))
            << again.detail;
    }
    std::vector<ClaimInfo> claims;
    ASSERT_TRUE(b->ListClaims(claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].state, "outcome unknown");
    // Its station's next unit finds nothing left over to settle.
    std::vector<std::string> released;
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(b->ClaimAddress(kBenchB, kMac, true).status, ClaimStatus::Claimed);
}

TEST_P(RecordTest, AddressInWorkIsNeverTakenNotEvenForRework) {
    const auto a = Open();
    const auto b = Open();
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    const Claim claim = b->ClaimAddress(kBenchB, kMac, true);
    EXPECT_EQ(claim.status, ClaimStatus::Duplicate);
    EXPECT_FALSE(claim.programmed);
    EXPECT_TRUE(claim.detail.starts_with("claimed by bench-a COM3 at 20")) << claim.detail;
    EXPECT_TRUE(claim.detail.ends_with(", not finished yet")) << claim.detail;
}

TEST_P(RecordTest, StationsRacingForOneAddressGetExactlyOneClaim) {
    constexpr int kStations = 6;
    int go[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> stations;
    for (int i = 0; i < kStations; ++i) {
        const StationId station{"bench-" + std::to_string(i), "machine", 10 + i};
        stations.push_back(ForkClaimer(station, "0A1B2C3D4E5F", go, report, false));
    }
    // Only the stations hold the report's write end: one that dies unheard ends the read.
    for (int fd : {go[0], report[1]}) ::close(fd);
    ::close(go[1]);  // every station claims now
    std::string outcomes;
    char outcome = 0;
    while (outcomes.size() < kStations && ::read(report[0], &outcome, 1) == 1) outcomes += outcome;
    for (pid_t pid : stations) ::waitpid(pid, nullptr, 0);
    ::close(report[0]);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'C'), 1) << outcomes;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'D'), kStations - 1) << outcomes;
}

// A record that was read-only for a moment (a backup, a permission slip) and was opened then,
// even only for an export, leaves the station working once it is writable again. Run as an
// operator (root is never refused a write, so a root test run takes the user nobody).
TEST(SqliteRecord, ReadOnlyMomentLeavesTheStationWorking) {
    testing::TempDir folder("tamsel-record-");
    const std::string path = folder.Join("record.db");
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(said[0]);
        const auto tell = [&](const std::string& text) {
            (void)!::write(said[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) tell("setuid");
        std::string error;
        size_t rows = 0;
        {
            const auto record = ProductionRecord::Create("", path);
            if (record->ClaimAddress(kBenchA, kMac, false).status != ClaimStatus::Claimed ||
                record->WriteUnit(Row(kBenchA, kMac, 1), true, error) != WriteOutcome::Done)
                tell("first unit: " + error);
        }
        ::chmod(path.c_str(), 0444);
        {
            const auto record = ProductionRecord::Create("", path);
            if (!record->ExportCsv(folder.Join("export.csv"), "", rows, error))
                tell("export while read-only: " + error);
        }
        ::chmod(path.c_str(), 0644);
        const auto record = ProductionRecord::Create("", path);
        const Claim claim = record->ClaimAddress(kBenchA, "0A1B2C3D4E5F", false);
        if (claim.status != ClaimStatus::Claimed)
            tell("claim once writable again: " + claim.detail);
        if (record->WriteUnit(Row(kBenchA, "0A1B2C3D4E5F", 1), true, error) != WriteOutcome::Done)
            tell("unit once writable again: " + error);
        tell("ok, rows " + std::to_string(rows));
    }
    ::close(said[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(said[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(text, "ok, rows 1");
}

// Programs that open a record file nobody has made yet, all at the same moment (one tamsel-cli
// per COM port), every one of them gets it: SQLite answers the switch to WAL of a new file with
// "database is locked" without waiting. Several rounds, as the race is won most of the time.
TEST(SqliteRecord, ProgramsOpeningANewFileAtOnceAllGetIt) {
    constexpr int kPrograms = 8;
    testing::TempDir folder("tamsel-record-");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string path = folder.Join("record" + std::to_string(round) + ".db");
        int go[2], report[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(report), 0);
        std::vector<pid_t> programs;
        for (int i = 0; i < kPrograms; ++i) {
            const pid_t pid = ::fork();
            if (pid != 0) {
                programs.push_back(pid);
                continue;
            }
            ::close(go[1]);
            char ignored = 0;
            while (::read(go[0], &ignored, 1) > 0) {
            }
            std::string error;
            const bool opened = ProductionRecord::Create("", path)->Open(error);
            const std::string outcome = opened ? "O" : "[" + error + "]";
            ::_exit(::write(report[1], outcome.data(), outcome.size()) > 0 ? 0 : 1);
        }
        ::close(go[1]);  // every program opens now
        ::close(go[0]);
        ::close(report[1]);
        std::string outcomes;
        char buffer[512];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
            outcomes.append(buffer, static_cast<size_t>(n));
        ::close(report[0]);
        for (pid_t pid : programs) ::waitpid(pid, nullptr, 0);
        EXPECT_EQ(outcomes, std::string(kPrograms, 'O'));
    }
}

TEST_P(RecordTest, ClaimOfAKilledProgramIsReleasedByItsOwnStationOnly) {
    ASSERT_EQ(ClaimAndDie(false), 'C');
    {
        std::vector<ClaimInfo> claims;
        std::string error;
        ASSERT_TRUE(Open()->ListClaims(claims, error)) << error;
        ASSERT_EQ(claims.size(), 1u);
        ASSERT_TRUE(claims[0].liveness);
        EXPECT_FALSE(claims[0].liveness->live);
        EXPECT_NE(claims[0].liveness->why.find(" no longer runs on this PC, heartbeat "),
                  std::string::npos)
            << claims[0].liveness->why;
        EXPECT_EQ(claims[0].operatorName, Login());
    }

    // A live claim of the same station is not stale.
    const auto live = Open();
    ASSERT_EQ(live->ClaimAddress(kBenchA, "0A1B2C3D4E5F", false).status, ClaimStatus::Claimed);

    std::string error;
    std::vector<std::string> released;
    const auto b = Open();
    ASSERT_TRUE(b->ReleaseStaleClaims(kBenchB, released, error)) << error;
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(b->ClaimAddress(kBenchB, kMac, false).status, ClaimStatus::Duplicate);

    const auto a = Open();
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    ASSERT_EQ(released.size(), 1u) << ::testing::PrintToString(released);
    EXPECT_TRUE(
        released[0].starts_with("Released the claim on MAC address 02D4E6A1B2C3 taken at 20"))
        << released[0];
    EXPECT_TRUE(
        released[0].ends_with(" by a run of this station that did not finish; that run ended "
                              "before anything reached the module.\r\n"))
        << released[0];
    // Used twice: nothing is left to release.
    released.clear();
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    EXPECT_TRUE(released.empty());

    EXPECT_EQ(b->ClaimAddress(kBenchB, kMac, false).status, ClaimStatus::Claimed);
    const std::vector<std::string> rows = Rows(*a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].ends_with("Z,bench-a,3,02D4E6A1B2C3,,,99,-1,0,,0,machine-a," + Login() +
                                  ",,,,,run ended before reaching the module; settled by " +
                                  Login() + " at bench-a COM3"))
        << rows[0];
}

TEST_P(RecordTest, ExportQuotesFieldsForSpreadsheetsAndKeepsToSince) {
    const auto record = Open();
    std::string error;
    UnitRow first = Row(kBenchA, kMac, 1);
    first.firmwareSource = "/data/fw,v2/\"new\"\n.cgs";
    UnitRow second = Row(kBenchA, "=1+2", 0);
    second.timeUtc = "2024-05-02T09:30:00.000Z";
    second.result = 26;
    second.imageSha256.clear();
    second.toolExitStatus.reset();
    // Written out of time order: the export sorts by time.
    ASSERT_EQ(record->WriteUnit(second, false, error), WriteOutcome::Done) << error;
    ASSERT_EQ(record->WriteUnit(first, false, error), WriteOutcome::Done) << error;

    size_t rows = 0;
    ASSERT_TRUE(record->ExportCsv(folder_.Join("all.csv"), "", rows, error)) << error;
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(ReadFile(folder_.Join("all.csv")),
              std::string(kHeader) +
                  "\r\n2024-05-01T08:00:00.000Z,bench-a,3,02D4E6A1B2C3,\"/data/fw,v2/\"\"new\"\"\n"
                  ".cgs\",ab12,0,0,1,0,17000,machine-a,op1,,,,,\r\n"
                  "2024-05-02T09:30:00.000Z,bench-a,3,'=1+2,built-in,,0,26,0,,17000,machine-a,"
                  "op1,,,,,\r\n");
    EXPECT_EQ(Rows(*record, "2024-05-02T00:00:00.000Z"),
              (std::vector<std::string>{
                  "2024-05-02T09:30:00.000Z,bench-a,3,'=1+2,built-in,,0,26,0,,17000,machine-a,"
                  "op1,,,,,"}));
    EXPECT_TRUE(Rows(*record, "2024-05-03T00:00:00.000Z").empty());

    EXPECT_FALSE(record->ExportCsv(folder_.Join("missing/all.csv"), "", rows, error));
    EXPECT_TRUE(error.starts_with("cannot create a file beside " + folder_.Join("missing/all.csv")))
        << error;
}

// A run that was killed after its download began may have programmed the module: the address
// stays taken (as programmed, its outcome unknown) until rework or a release by hand.
TEST_P(RecordTest, ClaimThatMayHaveReachedTheModuleStaysTakenWithItsOutcomeUnknown) {
    ASSERT_EQ(ClaimAndDie(true), 'C');

    const auto a = Open();
    const auto b = Open();
    std::vector<ClaimInfo> claims;
    std::string error;
    ASSERT_TRUE(a->ListClaims(claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].state, "reaching the module");
    EXPECT_EQ(claims[0].machineId, "machine-a");

    std::vector<std::string> released;
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(released[0].starts_with(
        "A run of this station that claimed MAC address 02D4E6A1B2C3 at 20"))
        << released[0];
    EXPECT_TRUE(released[0].ends_with(
        " did not finish after it began programming the module; its outcome is unknown, so the "
        "address stays taken (program it again only as rework).\r\n"))
        << released[0];

    for (const auto& [station, record] :
         {std::pair{kBenchA, a.get()}, std::pair{kBenchB, b.get()}}) {
        const Claim again = record->ClaimAddress(station, kMac, false);
        EXPECT_EQ(again.status, ClaimStatus::Duplicate);
        EXPECT_TRUE(again.programmed);
        EXPECT_TRUE(again.detail.starts_with("programmed by bench-a COM3 at 20")) << again.detail;
        EXPECT_TRUE(
            again.detail.ends_with(" (outcome unknown: that run may have written to the module "
                                   "without finishing its download)"))
            << again.detail;
    }
    ASSERT_TRUE(a->ListClaims(claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].state, "outcome unknown");
    const std::vector<std::string> rows = Rows(*a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].ends_with(",bench-a,3,02D4E6A1B2C3,,,99,-1,0,,0,machine-a," + Login() +
                                  ",,,,,run ended after it began programming the module; "
                                  "outcome unknown; settled by " +
                                  Login() + " at bench-a COM3"))
        << rows[0];

    // Rework programs it again; it is then programmed as usual.
    ASSERT_EQ(b->ClaimAddress(kBenchB, kMac, true).status, ClaimStatus::Claimed);
    ASSERT_EQ(b->WriteUnit(Row(kBenchB, kMac, 1), true, error), WriteOutcome::Done) << error;
    ASSERT_TRUE(a->ListClaims(claims, error)) << error;
    EXPECT_TRUE(claims.empty());
    EXPECT_EQ(a->ClaimAddress(kBenchA, kMac, false).detail.find("outcome unknown"),
              std::string::npos);
}

// The row of a unit that reached the module cannot be written (a full disk, a server that went
// away): the claim stays, and the next unit of the station keeps the address taken.
TEST_P(RecordTest, RowThatCannotBeWrittenAfterTheModuleWasReachedKeepsTheAddressTaken) {
    const auto a = Open();
    const auto b = Open();
    const auto admin = Admin();
    ASSERT_TRUE(admin);
    std::string error;
    std::vector<std::string> released;
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    ASSERT_EQ(a->MarkReachingModule(kMac, error), WriteOutcome::Done) << error;
    FailRows(*admin, true);
    EXPECT_EQ(a->WriteUnit(Row(kBenchA, kMac, 1), true, error), WriteOutcome::Failed);
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    FailRows(*admin, false);

    const Claim meanwhile = b->ClaimAddress(kBenchB, kMac, true);
    EXPECT_EQ(meanwhile.status, ClaimStatus::Duplicate);
    EXPECT_FALSE(meanwhile.programmed);

    // The station's next unit settles what its last one left.
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    ASSERT_EQ(released.size(), 1u);
    EXPECT_NE(released[0].find("its outcome is unknown"), std::string::npos) << released[0];
    const Claim after = b->ClaimAddress(kBenchB, kMac, false);
    EXPECT_EQ(after.status, ClaimStatus::Duplicate);
    EXPECT_TRUE(after.programmed);

    // One that failed before the download releases its address as before.
    ASSERT_EQ(a->ClaimAddress(kBenchA, "0A1B2C3D4E5F", false).status, ClaimStatus::Claimed);
    FailRows(*admin, true);
    EXPECT_EQ(a->WriteUnit(Row(kBenchA, "0A1B2C3D4E5F", 0), true, error), WriteOutcome::Failed);
    FailRows(*admin, false);
    released.clear();
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    ASSERT_EQ(released.size(), 1u);
    EXPECT_NE(released[0].find("before anything reached the module"), std::string::npos)
        << released[0];
    EXPECT_EQ(b->ClaimAddress(kBenchB, "0A1B2C3D4E5F", false).status, ClaimStatus::Claimed);
}

// Two station PCs cloned with one host name: the second never takes the first's claims.
TEST_P(RecordTest, ClaimOfAnotherMachineWithTheSameNameIsRefusedNotReleased) {
    const auto first = Open();
    ASSERT_EQ(first->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    const StationId clone{kBenchA.name, "machine-z", kBenchA.comPort};
    const auto second = Open();
    std::vector<std::string> released;
    std::string error;
    EXPECT_FALSE(second->ReleaseStaleClaims(clone, released, error));
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(error.starts_with("MAC address 02D4E6A1B2C3 is claimed since 20")) << error;
    EXPECT_TRUE(
        error.ends_with(" by COM3 of a station named bench-a on another machine "
                        "(machine-id machine-a); two station PCs carry the host name "
                        "bench-a: give each a name of its own"))
        << error;
    EXPECT_EQ(second->ClaimAddress(clone, kMac, false).status, ClaimStatus::Duplicate);
}

// A line engineer's release of a claim whose program still runs is refused, naming the owner;
// --force releases it, and the row names who did.
TEST_P(RecordTest, LiveClaimIsReleasedOnlyWhenForcedAndTheRowNamesWho) {
    int go[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t holder = ForkClaimer(kBenchA, kMac, go, report, true);
    for (int fd : {go[0], go[1], report[1]}) ::close(fd);
    char outcome = 0;
    ASSERT_EQ(::read(report[0], &outcome, 1), 1);
    ::close(report[0]);
    ASSERT_EQ(outcome, 'C');
    const std::string pid = std::to_string(holder);

    const auto b = Open();
    std::vector<ClaimInfo> claims;
    std::string detail, error;
    ASSERT_TRUE(b->ListClaims(claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    ASSERT_TRUE(claims[0].liveness);
    EXPECT_TRUE(claims[0].liveness->live);
    EXPECT_TRUE(claims[0].liveness->why.starts_with("pid " + pid + " runs on this PC, heartbeat "))
        << claims[0].liveness->why;
    EXPECT_EQ(b->ReleaseAddress(kMac, kBenchB, "eng1", false, detail, error),
              ReleaseOutcome::RefusedLive);
    EXPECT_TRUE(detail.starts_with("a live run: station bench-a COM3, pid " + pid + ", operator " +
                                   Login() + ", since 20"))
        << detail;
    EXPECT_EQ(b->ClaimAddress(kBenchB, kMac, true).status, ClaimStatus::Duplicate);
    EXPECT_TRUE(Rows(*b).empty());

    EXPECT_EQ(b->ReleaseAddress(kMac, kBenchB, "eng1", true, detail, error),
              ReleaseOutcome::Released)
        << error;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(detail.starts_with("claimed by bench-a COM3 at 20")) << detail;
    EXPECT_TRUE(detail.ends_with(" (claimed)")) << detail;
    const std::vector<std::string> rows = Rows(*b);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(",bench-b,4,02D4E6A1B2C3,,,99,-1,0,,0,machine-b,eng1,,,,,\"released by "
                           "eng1 at bench-b (forced; the claim was of a live run: station bench-a "
                           "COM3, pid " +
                           pid + ", operator " + Login() + ", since 20"),
              std::string::npos)
        << rows[0];
    EXPECT_NE(rows[0].find("; was claimed by bench-a COM3 at 20"), std::string::npos) << rows[0];
    EXPECT_EQ(b->ClaimAddress(kBenchB, kMac, false).status, ClaimStatus::Claimed);
}

// A unit whose claim was released by hand and taken by another station meanwhile neither marks
// nor writes over it: ClaimLost, and the address stays with the station that holds it.
TEST_P(RecordTest, ClaimTakenAwayBeforeTheRowIsNeverWrittenOver) {
    const auto a = Open();
    const auto b = Open();
    std::string detail, error;
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    ASSERT_EQ(b->ReleaseAddress(kMac, kBenchB, "eng1", true, detail, error),
              ReleaseOutcome::Released)
        << error;
    ASSERT_EQ(b->ClaimAddress(kBenchB, kMac, false).status, ClaimStatus::Claimed);

    EXPECT_EQ(a->MarkReachingModule(kMac, error), WriteOutcome::ClaimLost);
    EXPECT_EQ(error, "the claim on 02D4E6A1B2C3 is no longer this station's");
    EXPECT_EQ(a->WriteUnit(Row(kBenchA, kMac, 1), true, error), WriteOutcome::ClaimLost);
    EXPECT_EQ(error, "the claim on 02D4E6A1B2C3 is no longer this station's");
    std::vector<ClaimInfo> claims;
    ASSERT_TRUE(a->ListClaims(claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].station, "bench-b");

    ASSERT_EQ(b->WriteUnit(Row(kBenchB, kMac, 1), true, error), WriteOutcome::Done) << error;
    const Claim again = a->ClaimAddress(kBenchA, kMac, false);
    EXPECT_EQ(again.status, ClaimStatus::Duplicate);
    EXPECT_TRUE(again.detail.starts_with("programmed by bench-b COM4 at 20")) << again.detail;
    const std::vector<std::string> rows = Rows(*a);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0],
              "2024-05-01T08:00:00.000Z,bench-b,4,02D4E6A1B2C3,built-in,ab12,0,0,1,0,17000,"
              "machine-b,op1,,,,,");
}

// Two PCs from one disk image: one machine-id, two boots. A live claim of the other boot is
// refused, never settled, whatever station name it carries; once its heartbeat is stale (a
// restart of this PC) it is settled, with its own operator in the row.
TEST_P(RecordTest, ClaimOfAnotherBootWithThisMachineIdIsRefusedWhileItsHeartbeatIsFresh) {
    std::string detail, error;
    ASSERT_TRUE(Open()->Open(error)) << error;  // the tables
    const auto admin = Admin();
    ASSERT_TRUE(admin);
    const std::string clone = "00000000-clone-boot/4242/99#1";
    InsertClaim(*admin, kMac, kBenchA, clone, NowUtc());
    const auto a = Open();
    std::vector<std::string> released;
    EXPECT_FALSE(a->ReleaseStaleClaims(kBenchA, released, error));
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(
        error.starts_with("MAC address 02D4E6A1B2C3 is claimed since "
                          "2024-05-01T08:00:00.000Z by bench-a COM3, a live run on "
                          "another PC with this PC's machine-id machine-a (pid 4242 on "
                          "another PC or boot, heartbeat "))
        << error;
    EXPECT_TRUE(
        error.ends_with(" s ago): two station PCs share one /etc/machine-id (a cloned disk); give "
                        "each PC its own, with systemd-machine-id-setup after deleting "
                        "/etc/machine-id (or this PC restarted less than 30 s ago: try again "
                        "then)"))
        << error;
    EXPECT_EQ(a->ReleaseAddress(kMac, kBenchB, "eng1", false, detail, error),
              ReleaseOutcome::RefusedLive);
    EXPECT_TRUE(
        detail.starts_with("a live run: station bench-a COM3, pid 4242, operator op7, "
                           "since 2024-05-01T08:00:00.000Z (pid 4242 on another PC or "
                           "boot, heartbeat "))
        << detail;
    EXPECT_TRUE(Rows(*a).empty());

    SqlResult result;
    ASSERT_TRUE(admin->Run("UPDATE addresses SET claim_heartbeat = '2024-05-01T08:00:05.000Z'", {},
                           result, error))
        << error;
    ASSERT_TRUE(a->ReleaseStaleClaims(kBenchA, released, error)) << error;
    ASSERT_EQ(released.size(), 1u);
    EXPECT_NE(released[0].find("its outcome is unknown"), std::string::npos) << released[0];
    const std::vector<std::string> rows = Rows(*a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              "2024-05-01T08:00:00.000Z,bench-a,3,02D4E6A1B2C3,,,99,-1,0,,0,machine-a,"
              "op7,,,,,run ended after it began programming the module; outcome "
              "unknown; settled by " +
                  Login() + " at bench-a COM3");

    // The clone under a name of its own is found too.
    InsertClaim(*admin, "0A1B2C3D4E5F", {"bench-z", "machine-a", 5}, clone, NowUtc());
    EXPECT_FALSE(a->ReleaseStaleClaims(kBenchA, released, error));
    EXPECT_TRUE(
        error.starts_with("MAC address 0A1B2C3D4E5F is claimed since "
                          "2024-05-01T08:00:00.000Z by bench-z COM5, a live run on "
                          "another PC with this PC's machine-id machine-a"))
        << error;
}

// A running unit's heartbeat comes from a thread of its own, on both stores.
TEST_P(RecordTest, HeartbeatIsRefreshedWhileTheUnitRuns) {
    const auto a = Open();
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    const auto admin = Admin();
    ASSERT_TRUE(admin);
    SqlResult result;
    std::string error;
    const std::string old = "2024-05-01T08:00:05.000Z";
    ASSERT_TRUE(admin->Run("UPDATE addresses SET claim_heartbeat = $1", {old}, result, error))
        << error;
    const std::unique_ptr<ClaimHeartbeat> heartbeat = a->KeepClaimAlive(kMac);
    std::string beat = old;
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::seconds(3 * kHeartbeatIntervalSeconds);
    while (beat == old && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(admin->Run("SELECT claim_heartbeat FROM addresses", {}, result, error))
            << error;
        beat = result.rows.at(0).at(0).value_or("");
    }
    EXPECT_NE(beat, old);
    EXPECT_TRUE(beat.starts_with("20")) << beat;
}

// Whatever a path holds, the row is written (a PostgreSQL database refuses bytes that are not
// UTF-8) and reads back to the same bytes.
TEST_P(RecordTest, TextThatIsNotUtf8IsStoredLosslessly) {
    const auto record = Open();
    UnitRow row = Row(kBenchA, kMac, 1);
    row.firmwareSource = "/srv/fw\xff\xfe\\x41/\xc3\xa9t\xc3\xa9.cgs";
    std::string error;
    ASSERT_EQ(record->WriteUnit(row, false, error), WriteOutcome::Done) << error;
    const std::vector<std::string> rows = Rows(*record);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              "2024-05-01T08:00:00.000Z,bench-a,3,02D4E6A1B2C3,/srv/fw\\xFF\\xFE\\\\x41/"
              "\xc3\xa9t\xc3\xa9.cgs,ab12,0,0,1,0,17000,machine-a,op1,,,,,");
    struct Case {
        std::string text, stored;
    };
    const Case cases[] = {
        {"plain/path.cgs", "plain/path.cgs"},
        {"C:\\fw.cgs", "C:\\\\fw.cgs"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xc3", "\\xC3"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate is no UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(StoredText(c.text), c.stored) << c.text;
}

// The export writes a plain file, or standard output: never through a link, a FIFO or a
// device (replacing /dev/null would replace it for the whole machine).
TEST_P(RecordTest, ExportRefusesAnythingButAPlainFile) {
    const auto record = Open();
    std::string error;
    ASSERT_EQ(record->WriteUnit(Row(kBenchA, kMac, 1), false, error), WriteOutcome::Done) << error;
    const std::string target = folder_.Join("kept.csv");
    { std::ofstream(target) << "kept"; }
    ASSERT_EQ(::symlink(target.c_str(), folder_.Join("link.csv").c_str()), 0);
    ASSERT_EQ(::mkfifo(folder_.Join("fifo.csv").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder_.Join("folder.csv").c_str(), 0700), 0);
    struct Case {
        std::string path, kind;
    };
    const Case cases[] = {
        {folder_.Join("link.csv"), "a symbolic link"},
        {folder_.Join("fifo.csv"), "a FIFO"},
        {folder_.Join("folder.csv"), "a folder"},
        {"/dev/null", "a device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        size_t rows = 9;
        EXPECT_FALSE(record->ExportCsv(c.path, "", rows, error));
        EXPECT_EQ(error,
                  c.path + " is " + c.kind + ", not a plain file; name a new or a regular file");
        EXPECT_EQ(rows, 0u);
    }
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode));
    EXPECT_EQ(ReadFile(target), "kept");
    size_t rows = 0;
    ASSERT_TRUE(record->ExportCsv(target, "", rows, error)) << error;
    EXPECT_EQ(rows, 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordTest, ::testing::Values(Store::Sqlite, Store::Postgres),
                         [](const ::testing::TestParamInfo<Store>& store) {
                             return store.param == Store::Sqlite ? "SQLite" : "PostgreSQL";
                         });

// A server restart or an idle link cut by a firewall, while a window stays open for hours: every
// call that comes first afterwards opens the record again.
TEST(PostgresRecord, RecordIsReopenedAfterItsConnectionWasLost) {
    std::string connection;
    TAMSEL_PG_DATABASE(connection);
    testing::TempDir folder("tamsel-record-");
    const auto record = ProductionRecord::Create(connection, "");
    record->NameSession(3);
    std::string done, error;
    ASSERT_TRUE(record->Setup(done, error)) << error;
    const std::unique_ptr<SqlConnection> admin = OpenPostgres(connection, "test", error);
    ASSERT_TRUE(admin) << error;
    // A DBA sees which station and port each session is.
    SqlResult sessions;
    ASSERT_TRUE(
        admin->Run("SELECT application_name FROM pg_stat_activity WHERE datname = "
                   "current_database() AND pid <> pg_backend_pid()",
                   {}, sessions, error))
        << error;
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_EQ(sessions.rows.size(), 1u);
    EXPECT_EQ(sessions.rows[0][0], "tamsel " + std::string(host) + " COM3");
    const auto cutTheLink = [&] {
        SqlResult result;
        ASSERT_TRUE(
            admin->Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                       "datname = current_database() AND pid <> pg_backend_pid()",
                       {}, result, error))
            << error;
        ASSERT_EQ(result.rows.size(), 1u);
    };
    cutTheLink();
    std::vector<std::string> released;
    EXPECT_TRUE(record->ReleaseStaleClaims(kBenchA, released, error)) << error;
    EXPECT_TRUE(released.empty());
    cutTheLink();
    ASSERT_EQ(record->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    cutTheLink();
    EXPECT_EQ(record->WriteUnit(Row(kBenchA, kMac, 1), true, error), WriteOutcome::Done) << error;
    cutTheLink();
    size_t rows = 0;
    EXPECT_TRUE(record->ExportCsv(folder.Join("export.csv"), "", rows, error)) << error;
    EXPECT_EQ(rows, 1u);
    cutTheLink();
    EXPECT_TRUE(record->ClaimAddress(kBenchB, kMac, false).programmed);
}

// A server restarted while the rows of programmed units are written (3 s down): each row write
// goes on trying within its budget, and every unit keeps its row and its address.
TEST(PostgresRecord, RowsWrittenWhileTheServerRestartsAreKept) {
    std::string connection;
    TAMSEL_PG_DATABASE(connection);
    testing::TempDir folder("tamsel-record-");
    const auto record = ProductionRecord::Create(connection, "");
    std::string done, error;
    ASSERT_TRUE(record->Setup(done, error)) << error;
    std::vector<std::string> macs;
    for (int i = 0; i < 8; ++i) {
        macs.push_back("0A1B2C3D4E" + std::to_string(10 + i));
        ASSERT_EQ(record->ClaimAddress(kBenchA, macs.back(), false).status, ClaimStatus::Claimed);
    }
    ASSERT_TRUE(test::PgServer::Get().Halt(error)) << error;
    // The outage's length is the case itself: the server comes back after 3 s.
    std::thread restart([] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::string reason;
        EXPECT_TRUE(test::PgServer::Get().Resume(reason)) << reason;
    });
    for (const std::string& mac : macs)
        EXPECT_EQ(record->WriteUnit(Row(kBenchA, mac, 1), true, error), WriteOutcome::Done)
            << mac << ": " << error;
    restart.join();
    size_t rows = 0;
    EXPECT_TRUE(record->ExportCsv(folder.Join("export.csv"), "", rows, error)) << error;
    EXPECT_EQ(rows, 8u);
    for (const std::string& mac : macs)
        EXPECT_TRUE(record->ClaimAddress(kBenchB, mac, false).programmed);
}

// A server that stops answering (hung, or a network that went away without a word) holds a
// station for a bounded time, then the unit fails and the next call connects anew.
TEST(PostgresRecord, ServerThatStopsAnsweringIsGivenUpAfterItsTimeOut) {
    std::string connection;
    TAMSEL_PG_DATABASE(connection);
    const auto record = ProductionRecord::Create(connection, "");
    std::string done, error;
    ASSERT_TRUE(record->Setup(done, error)) << error;
    ASSERT_TRUE(test::PgServer::Get().Freeze(error)) << error;
    const Claim claim = record->ClaimAddress(kBenchA, kMac, false);
    ASSERT_TRUE(test::PgServer::Get().Thaw(error)) << error;
    EXPECT_EQ(claim.status, ClaimStatus::Failed);
    EXPECT_EQ(claim.detail, "the database did not answer within 20 s");
    EXPECT_EQ(record->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
}

TEST(Record, StoreThatCannotBeUsedSaysWhy) {
    struct Case {
        std::string connection;
        std::string sqlitePath;
        std::string reason;
    };
    const Case cases[] = {
        {"", "/nonexistent-tamsel/record.db", "unable to open database file"},
        {"host=/nonexistent-tamsel dbname=line", "", "/nonexistent-tamsel/.s.PGSQL.5432"},
        {"mysql://line", "",
         "\"mysql://line\" is not a PostgreSQL connection string (postgresql://... or key=value "
         "...)"},
        {"host=db bogus=1", "",
         "the PostgreSQL connection string cannot be read: invalid connection option \"bogus\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection + c.sqlitePath);
        const auto record = ProductionRecord::Create(c.connection, c.sqlitePath);
        const Claim claim = record->ClaimAddress(kBenchA, kMac, false);
        EXPECT_EQ(claim.status, ClaimStatus::Failed);
        EXPECT_NE(claim.detail.find(c.reason), std::string::npos) << claim.detail;
        std::string error;
        EXPECT_EQ(record->WriteUnit(Row(kBenchA, kMac, 1), false, error), WriteOutcome::Failed);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(ProductionRecord::CheckConnection("line-db", error));
    EXPECT_TRUE(
        ProductionRecord::CheckConnection("postgresql://op:secret@db.line:5433/tamsel", error));
    EXPECT_EQ(
        ProductionRecord::Create("postgresql://op:secret@db.line:5433/tamsel", "")->Description(),
        "PostgreSQL database tamsel on db.line:5433 as op");
    EXPECT_EQ(ProductionRecord::Create("", "/srv/record.db")->Description(),
              "SQLite /srv/record.db");
}

// The first layout's tables, as stations before the schema version made them.
constexpr const char* kFirstLayout[] = {
    "CREATE TABLE units (id %ID%, time_utc TEXT NOT NULL, station TEXT NOT NULL, "
    "com_port INTEGER NOT NULL, mac TEXT NOT NULL, firmware TEXT NOT NULL, image_sha256 TEXT NOT "
    "NULL, job_code INTEGER NOT NULL, result INTEGER NOT NULL, done INTEGER NOT NULL, tool_exit "
    "INTEGER, duration_ms BIGINT NOT NULL)",
    "CREATE TABLE addresses (address TEXT PRIMARY KEY, programmed_station TEXT, programmed_port "
    "INTEGER, programmed_time TEXT, claim_station TEXT, claim_port INTEGER, claim_owner TEXT, "
    "claim_time TEXT)",
    "INSERT INTO units (time_utc, station, com_port, mac, firmware, image_sha256, job_code, "
    "result, done, tool_exit, duration_ms) VALUES ('2024-04-30T22:00:00.000Z', 'bench-a', 3, "
    "'0A0000000001', 'built-in', 'ab12', 0, 0, 1, 0, 16000)",
    "INSERT INTO addresses (address, programmed_station, programmed_port, programmed_time) VALUES "
    "('0A0000000001', 'bench-a', 3, '2024-04-30T22:00:16.000Z')",
    "INSERT INTO addresses (address, claim_station, claim_port, claim_owner, claim_time) VALUES "
    "('0A0000000002', 'bench-a', 3, 'bench-a:812', '2024-04-30T22:10:00.000Z')",
};

// A record of the first layout is brought up to date: the SQLite file by the station itself,
// a server's by --record-setup; its rows and programmed addresses stay.
TEST_P(RecordTest, TablesOfTheFirstLayoutAreBroughtUpToDate) {
    if (GetParam() == Store::Postgres) {
        // A fresh database without the fixture's set-up.
        TAMSEL_PG_DATABASE(connection_);
    }
    const auto admin = Admin();
    ASSERT_TRUE(admin);
    SqlResult result;
    std::string error;
    for (std::string statement : kFirstLayout) {
        if (const size_t id = statement.find("%ID%"); id != std::string::npos) {
            statement.replace(id, 4, admin->IdColumn());
        }
        ASSERT_TRUE(admin->Run(statement, {}, result, error)) << error;
    }
    const auto record = Open();
    if (GetParam() == Store::Postgres) {
        EXPECT_EQ(record->ClaimAddress(kBenchB, "0A0000000001", false).detail,
                  "the record has no tables of this station's (version 3): have the database's "
                  "owner run tamsel-cli --record-setup --record '" +
                      connection_ + "'");
        std::string done;
        ASSERT_TRUE(record->Setup(done, error)) << error;
        EXPECT_EQ(done, "tables brought from version 0 to 3");
        ASSERT_TRUE(record->Setup(done, error)) << error;
        EXPECT_EQ(done, "the tables are at version 3 already");
    }
    const Claim claim = record->ClaimAddress(kBenchB, "0A0000000001", false);
    EXPECT_EQ(claim.status, ClaimStatus::Duplicate);
    EXPECT_EQ(claim.detail, "programmed by bench-a COM3 at 2024-04-30T22:00:16.000Z");
    EXPECT_EQ(Rows(*record), (std::vector<std::string>{"2024-04-30T22:00:00.000Z,bench-a,3,"
                                                       "0A0000000001,built-in,ab12,0,0,1,0,"
                                                       "16000,,,,,,,"}));
    // A claim of the first layout has no phase: it is settled as one that may have reached the
    // module, and listed so, left over (no heartbeat).
    std::vector<ClaimInfo> claims;
    ASSERT_TRUE(record->ListClaims(claims, error)) << error;
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].address, "0A0000000002");
    EXPECT_EQ(claims[0].state, "reaching the module");
    ASSERT_TRUE(claims[0].liveness);
    EXPECT_FALSE(claims[0].liveness->live);
    EXPECT_EQ(claims[0].liveness->why, "pid unknown on another PC or boot, no heartbeat");
    std::vector<std::string> released;
    ASSERT_TRUE(record->ReleaseStaleClaims(kBenchA, released, error)) << error;
    EXPECT_EQ(record->ClaimAddress(kBenchB, "0A0000000002", false).detail,
              "programmed by bench-a COM3 at 2024-04-30T22:10:00.000Z (outcome unknown: that run "
              "may have written to the module without finishing its download)");
    ASSERT_TRUE(admin->Run("UPDATE tamsel_schema SET version = 4", {}, result, error)) << error;
    const auto newer = Open();
    EXPECT_EQ(newer->ClaimAddress(kBenchB, kMac, false).detail,
              "the record's tables are at version 4, this station needs version 3: update this "
              "station's program");
}

// A table a DBA changed by hand is found before a module is touched, not after it.
TEST_P(RecordTest, TableThatLacksAColumnIsRefusedBeforeTheClaim) {
    std::string error;
    ASSERT_TRUE(Open()->Open(error)) << error;
    const auto admin = Admin();
    ASSERT_TRUE(admin);
    SqlResult result;
    ASSERT_TRUE(admin->Run("ALTER TABLE units DROP COLUMN operator", {}, result, error)) << error;
    const Claim claim = Open()->ClaimAddress(kBenchA, kMac, false);
    EXPECT_EQ(claim.status, ClaimStatus::Failed);
    EXPECT_TRUE(
        claim.detail.starts_with("the record's tables are not as this station writes them ("))
        << claim.detail;
    EXPECT_NE(claim.detail.find("operator"), std::string::npos) << claim.detail;
}

// A table a DBA (or a transaction left open) keeps locked makes a statement wait out the
// server's time-out: the station says that it waited on a lock and how to find its holder,
// not that the tables are wrong. Here the time-out is short.
TEST(PostgresRecord, TableLockedByAnotherSessionIsNamedWithTheWayToFindItsHolder) {
    std::string connection;
    TAMSEL_PG_DATABASE(connection);
    std::string done, error;
    ASSERT_TRUE(ProductionRecord::Create(connection, "")->Setup(done, error)) << error;
    const std::string impatient = connection + " options='-c statement_timeout=300'";
    for (const char* table : {"addresses", "units"}) {
        SCOPED_TRACE(table);
        const std::unique_ptr<SqlConnection> dba = OpenPostgres(connection, "dba", error);
        ASSERT_TRUE(dba) << error;
        const auto station = ProductionRecord::Create(impatient, "");
        // A station that opened the record before the lock, and one that opens it under the lock.
        ASSERT_TRUE(station->Open(error)) << error;
        SqlResult result;
        ASSERT_TRUE(dba->Run("BEGIN", {}, result, error)) << error;
        ASSERT_TRUE(dba->Run("LOCK TABLE " + std::string(table), {}, result, error)) << error;
        const Claim claim =
            ProductionRecord::Create(impatient, "")->ClaimAddress(kBenchA, kMac, false);
        EXPECT_EQ(claim.status, ClaimStatus::Failed);
        std::string waited;
        if (table == std::string("units")) {
            EXPECT_EQ(station->WriteUnit(Row(kBenchA, kMac, 1), false, waited),
                      WriteOutcome::Failed);
        } else {
            waited = station->ClaimAddress(kBenchA, kMac, false).detail;
        }
        for (const std::string& text : {claim.detail, waited}) {
            EXPECT_TRUE(
                text.starts_with("the record was locked or kept busy by another session for "
                                 "longer than the station waits (ERROR:  canceling statement "
                                 "due to statement timeout"))
                << text;
            EXPECT_TRUE(text.ends_with(
                "): find the session that holds a lock on the record's tables (SELECT pid, "
                "usename, application_name, state, xact_start, query FROM pg_stat_activity "
                "WHERE pid IN (SELECT pid FROM pg_locks WHERE relation IN ('units'::regclass, "
                "'addresses'::regclass) AND granted)) and have it commit, or end it with "
                "pg_terminate_backend(pid)"))
                << text;
        }
        ASSERT_TRUE(dba->Run("ROLLBACK", {}, result, error)) << error;
        EXPECT_EQ(station->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
        EXPECT_EQ(station->WriteUnit(Row(kBenchA, kMac, 0), true, error), WriteOutcome::Done)
            << error;
    }
}

// A station whose role finds no tables, or old ones, is told to have them set up as the
// owner's role: the station's own role cannot make or change tables.
TEST(PostgresRecord, SetUpAdviceNamesTheOwnersRoleNotTheStations) {
    std::string owner;
    TAMSEL_PG_DATABASE(owner);
    std::string error;
    const std::unique_ptr<SqlConnection> admin = OpenPostgres(owner, "admin", error);
    ASSERT_TRUE(admin) << error;
    SqlResult result;
    ASSERT_TRUE(
        admin->Run("DO $$BEGIN CREATE ROLE tamsel LOGIN; EXCEPTION WHEN "
                   "duplicate_object THEN NULL; END$$",
                   {}, result, error))
        << error;
    std::string station = owner;
    station.replace(station.find("user=postgres"), 13, "user=tamsel");
    const std::string advice =
        "have the database's owner run tamsel-cli --record-setup --record '" + owner +
        "' as the role postgres (this station's role tamsel "
        "cannot make tables)";
    EXPECT_EQ(ProductionRecord::Create(station, "")->ClaimAddress(kBenchA, kMac, false).detail,
              "the record has no tables of this station's (version 3): " + advice);
    std::string done;
    ASSERT_TRUE(ProductionRecord::Create(owner, "")->Setup(done, error)) << error;
    ASSERT_TRUE(admin->Run("GRANT SELECT ON tamsel_schema TO tamsel", {}, result, error)) << error;
    ASSERT_TRUE(admin->Run("UPDATE tamsel_schema SET version = 2", {}, result, error)) << error;
    EXPECT_EQ(ProductionRecord::Create(station, "")->ClaimAddress(kBenchA, kMac, false).detail,
              "the record's tables are at version 2, this station needs version 3: " + advice);
}

TEST(Record, ConnectionAsUserNamesTheRoleWhereLibpqTakesIt) {
    struct Case {
        const char* connection;
        const char* asOwner;
    };
    const Case cases[] = {
        {"host=db user=tamsel dbname=line", "host=db user=owner dbname=line"},
        {"host=db user = 'tam sel' dbname=line user=st2",
         "host=db user = owner dbname=line user=owner"},
        {"host=db dbname=line", "host=db dbname=line user=owner"},
        {"service=line", "service=line user=owner"},
        {"postgresql://tamsel:pw@db:5433/line", "postgresql://owner:pw@db:5433/line"},
        {"postgresql://tamsel@db/line", "postgresql://owner@db/line"},
        {"postgresql://db/line?user=tamsel&sslmode=require",
         "postgresql://db/line?user=owner&sslmode=require"},
        {"postgres://db/line", "postgres://owner@db/line"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConnectionAsUser(c.connection, "owner"), c.asOwner) << c.connection;
    }
}

// Reports may read a server that only reads (a hot standby, here a read-only session): the
// export and the claims are read without writing anything, and a database without the
// record's tables says so and makes none.
TEST(PostgresRecord, ExportAndClaimsReadAServerThatOnlyReads) {
    std::string owner, empty;
    TAMSEL_PG_DATABASE(owner);
    TAMSEL_PG_DATABASE(empty);
    const std::string readOnly = " options='-c default_transaction_read_only=on'";
    std::string done, error;
    const auto station = ProductionRecord::Create(owner, "");
    ASSERT_TRUE(station->Setup(done, error)) << error;
    ASSERT_EQ(station->WriteUnit(Row(kBenchA, kMac, 1), false, error), WriteOutcome::Done) << error;
    ASSERT_EQ(station->ClaimAddress(kBenchB, "0A1B2C3D4E5F", false).status, ClaimStatus::Claimed);

    testing::TempDir folder("tamsel-record-");
    const auto reader = ProductionRecord::Create(owner + readOnly, "");
    size_t rows = 0;
    EXPECT_TRUE(reader->ExportCsv(folder.Join("units.csv"), "", rows, error)) << error;
    EXPECT_EQ(rows, 1u);
    std::vector<ClaimInfo> claims;
    EXPECT_TRUE(reader->ListClaims(claims, error)) << error;
    EXPECT_EQ(claims.size(), 1u);

    const auto nothing = ProductionRecord::Create(empty + readOnly, "");
    const std::string missing =
        "the record has no tables of this station's (version 3): this server only reads (a "
        "standby, or a read-only session): have the database's owner run tamsel-cli "
        "--record-setup on the primary, as the owner's role";
    EXPECT_FALSE(nothing->ExportCsv(folder.Join("none.csv"), "", rows, error));
    EXPECT_EQ(error, missing);
    EXPECT_FALSE(nothing->ListClaims(claims, error));
    EXPECT_EQ(error, missing);
    const std::unique_ptr<SqlConnection> admin = OpenPostgres(empty, "admin", error);
    ASSERT_TRUE(admin) << error;
    EXPECT_EQ(Lines(*admin, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
              std::vector<std::string>{"0"});
}

// The line's views over a known shift, on both stores: two stations, three ports, a second
// try of an address, failures, a label that names another address, a rejected scan, a lost
// unit and its release by hand, and two open claims.
TEST_P(RecordTest, LineViewsGiveTheShiftsFigures) {
    struct ShiftRow {
        const char* time;
        StationId station;
        const char* mac;
        int32_t result;
        int32_t done;
        int32_t jobCode;
        std::optional<int32_t> toolExit;
        int64_t durationMs;
        const char* note;
    };
    const StationId a4{"bench-a", "machine-a", 4};
    const ShiftRow shift[] = {
        {"2024-05-01T08:05:00.000Z", kBenchA, "0A0000000001", 0, 1, 0, 0, 17000, ""},
        {"2024-05-01T08:10:00.000Z", kBenchA, "0A0000000002", 12, 0, 0, 1, 9000, ""},
        {"2024-05-01T08:20:00.000Z", kBenchA, "0a0000000002", 0, 1, 0, 0, 19000, ""},
        {"2024-05-01T08:30:00.000Z", kBenchA, "02D4E6", 26, 0, 0, std::nullopt, 5, ""},
        {"2024-05-01T08:40:00.000Z", kBenchA, "0A0000000003", 0, 1, 0, 0, 18000,
         "label scanned: 0A00000000FF"},
        {"2024-05-01T08:15:00.000Z", a4, "0A0000000004", 12, 0, 0, 1, 10000, ""},
        {"2024-05-01T08:45:00.000Z", a4, "0A0000000005", -1, 0, 99, std::nullopt, 0,
         "run ended before reaching the module; settled by op1 at bench-a COM4"},
        {"2024-05-01T08:50:00.000Z", a4, "0A0000000005", -1, 0, 99, std::nullopt, 0,
         "released by eng1 at bench-a; was programmed by bench-a COM4"},
        {"2024-05-01T09:05:00.000Z", kBenchA, "0A0000000006", 0, 1, 0, 0, 17000, ""},
        {"2024-05-01T08:55:00.000Z", kBenchB, "0A0000000007", 0, 1, 0, 0, 20000, ""},
        {"2024-05-01T09:20:00.000Z", kBenchB, "0A0000000007", 27, 0, 0, std::nullopt, 100, ""},
    };
    const auto record = Open();
    std::string error;
    for (const ShiftRow& unit : shift) {
        UnitRow row = Row(unit.station, unit.mac, unit.done);
        row.timeUtc = unit.time;
        row.result = unit.result;
        row.jobCode = unit.jobCode;
        row.toolExitStatus = unit.toolExit;
        row.durationMs = unit.durationMs;
        row.note = unit.note;
        ASSERT_EQ(record->WriteUnit(row, false, error), WriteOutcome::Done) << error;
    }
    ASSERT_EQ(record->ClaimAddress(kBenchA, "0A00000000C1", false).status, ClaimStatus::Claimed);
    const auto admin = Admin();
    ASSERT_TRUE(admin);
    InsertClaim(*admin, "0A00000000C2", kBenchB, "another-boot/812/99#1", UtcSecondsAgo(120));

    EXPECT_EQ(Lines(*admin, "SELECT " + admin->TimeText("hour") +
                                ", station, com_port, passed, failed, check_label, "
                                "rejected_scans, first_tries, first_pass, yield_percent, "
                                "first_pass_yield_percent FROM line_yield_hourly ORDER BY "
                                "hour, station, com_port"),
              (std::vector<std::string>{
                  "2024-05-01T08:00:00.000Z,bench-a,3,2,1,1,1,3,1,66.7,33.3",
                  "2024-05-01T08:00:00.000Z,bench-a,4,0,2,0,0,2,0,0.0,0.0",
                  "2024-05-01T08:00:00.000Z,bench-b,4,1,0,0,0,1,1,100.0,100.0",
                  "2024-05-01T09:00:00.000Z,bench-a,3,1,0,0,0,1,1,100.0,100.0",
                  "2024-05-01T09:00:00.000Z,bench-b,4,0,1,0,0,0,0,0.0,",
              }));
    EXPECT_EQ(Lines(*admin, "SELECT " + admin->TimeText("hour") +
                                ", station, code, job_code, tool_exit, units, " +
                                admin->TimeText("last_time") +
                                " FROM line_failures ORDER BY hour, station, code"),
              (std::vector<std::string>{
                  "2024-05-01T08:00:00.000Z,bench-a,-1,99,,1,2024-05-01T08:45:00.000Z",
                  "2024-05-01T08:00:00.000Z,bench-a,12,0,1,2,2024-05-01T08:15:00.000Z",
                  "2024-05-01T09:00:00.000Z,bench-b,27,0,,1,2024-05-01T09:20:00.000Z",
              }));
    EXPECT_EQ(Lines(*admin, "SELECT " + admin->TimeText("hour") +
                                ", station, units, passed, ports, mean_seconds FROM "
                                "line_units_hourly ORDER BY hour, station"),
              (std::vector<std::string>{
                  "2024-05-01T08:00:00.000Z,bench-a,6,2,2,14.6",
                  "2024-05-01T08:00:00.000Z,bench-b,1,1,1,20.0",
                  "2024-05-01T09:00:00.000Z,bench-a,1,1,1,17.0",
                  "2024-05-01T09:00:00.000Z,bench-b,1,0,1,0.1",
              }));
    EXPECT_EQ(Lines(*admin,
                    "SELECT address, station, machine_id, com_port, operator, state, "
                    "live FROM line_open_claims ORDER BY address"),
              (std::vector<std::string>{
                  "0A00000000C1,bench-a,machine-a,3," + Login() + ",claimed,1",
                  "0A00000000C2,bench-b,machine-b,4,op7,reaching the module,0",
              }));
    // The ages go on with the clock: within a minute of what they were when written.
    EXPECT_EQ(Lines(*admin,
                    "SELECT address FROM line_open_claims WHERE "
                    "heartbeat_age_seconds BETWEEN 0 AND 60 AND age_seconds BETWEEN 0 "
                    "AND 60 UNION ALL SELECT address FROM line_open_claims WHERE "
                    "heartbeat_age_seconds BETWEEN 120 AND 180 AND since = "
                    "'2024-05-01T08:00:00.000Z' AND age_seconds > 86400 ORDER BY address"),
              (std::vector<std::string>{"0A00000000C1", "0A00000000C2"}));
}

// Every query the README shows a line engineer runs as it stands on both stores.
TEST_P(RecordTest, ReadmeQueriesRun) {
    std::vector<std::string> queries = ReadmeQueries("stand on both stores:");
    ASSERT_EQ(queries.size(), 5u);
    const std::vector<std::string> views =
        ReadmeQueries("The views read as they stand on both stores:");
    ASSERT_EQ(views.size(), 4u);
    queries.insert(queries.end(), views.begin(), views.end());
    const auto record = Open();
    std::string error;
    ASSERT_EQ(record->WriteUnit(Row(kBenchA, kMac, 1), false, error), WriteOutcome::Done) << error;
    ASSERT_EQ(record->ClaimAddress(kBenchB, "0A1B2C3D4E5F", false).status, ClaimStatus::Claimed);
    const auto admin = Admin();
    ASSERT_TRUE(admin);
    for (const std::string& query : queries) {
        SqlResult result;
        EXPECT_TRUE(admin->Run(query, {}, result, error)) << query << ": " << error;
    }
}

// The README's grants, run as they stand: the station role programs units and can neither
// change nor delete a unit's row nor touch the layout; the reader role exports and lists the
// claims and can write nothing.
TEST(PostgresRecord, RolesOfTheReadmeHoldWhatTheyNeedAndNothingMore) {
    std::string owner;
    TAMSEL_PG_DATABASE(owner);
    std::string done, error;
    ASSERT_TRUE(ProductionRecord::Create(owner, "")->Setup(done, error)) << error;
    std::ifstream readme(TAMSEL_README);
    const std::string text{std::istreambuf_iterator<char>(readme),
                           std::istreambuf_iterator<char>()};
    const std::unique_ptr<SqlConnection> admin = OpenPostgres(owner, "admin", error);
    ASSERT_TRUE(admin) << error;
    SqlResult result;
    for (const char* role : {"tamsel", "tamsel_reader"}) {
        ASSERT_TRUE(admin->Run("DO $$BEGIN CREATE ROLE " + std::string(role) +
                                   " LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END$$",
                               {}, result, error))
            << error;
    }
    int blocks = 0;
    for (size_t grant = text.find("psql -c \"GRANT"); grant != std::string::npos;
         grant = text.find("psql -c \"GRANT", grant + 1), ++blocks) {
        const size_t end = text.find('"', grant + 9);
        const std::string grants = text.substr(grant + 9, end - grant - 9);
        for (size_t at = 0, semicolon; (semicolon = grants.find(';', at)) != std::string::npos;
             at = semicolon + 1) {
            const std::string statement = grants.substr(at, semicolon - at);
            ASSERT_TRUE(admin->Run(statement, {}, result, error)) << statement << ": " << error;
        }
    }
    ASSERT_EQ(blocks, 2);

    const auto station = ProductionRecord::Create(owner + " user=tamsel", "");
    std::vector<std::string> released;
    ASSERT_TRUE(station->ReleaseStaleClaims(kBenchA, released, error)) << error;
    ASSERT_EQ(station->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    ASSERT_EQ(station->MarkReachingModule(kMac, error), WriteOutcome::Done) << error;
    ASSERT_EQ(station->WriteUnit(Row(kBenchA, kMac, 1), true, error), WriteOutcome::Done) << error;
    EXPECT_FALSE(station->Setup(done, error));  // making tables is the owner's
    std::vector<ClaimInfo> claims;
    EXPECT_TRUE(station->ListClaims(claims, error)) << error;

    const std::unique_ptr<SqlConnection> stationSql =
        OpenPostgres(owner + " user=tamsel", "test", error);
    ASSERT_TRUE(stationSql) << error;
    for (const char* forbidden :
         {"UPDATE units SET done = 1, result = 0 WHERE result <> 0", "DELETE FROM units",
          "UPDATE tamsel_schema SET version = 3", "DELETE FROM tamsel_schema"}) {
        SCOPED_TRACE(forbidden);
        std::string refusal;
        EXPECT_FALSE(stationSql->Run(forbidden, {}, result, refusal));
        EXPECT_NE(refusal.find("permission denied"), std::string::npos) << refusal;
    }

    testing::TempDir folder("tamsel-record-");
    const auto reader = ProductionRecord::Create(owner + " user=tamsel_reader", "");
    size_t rows = 0;
    EXPECT_TRUE(reader->ExportCsv(folder.Join("units.csv"), "", rows, error)) << error;
    EXPECT_EQ(rows, 1u);
    EXPECT_TRUE(reader->ListClaims(claims, error)) << error;
    EXPECT_EQ(reader->ClaimAddress(kBenchB, "0A1B2C3D4E5F", false).status, ClaimStatus::Failed);
    const std::unique_ptr<SqlConnection> readerSql =
        OpenPostgres(owner + " user=tamsel_reader", "test", error);
    ASSERT_TRUE(readerSql) << error;
    for (const char* view :
         {"line_yield_hourly", "line_failures", "line_units_hourly", "line_open_claims"}) {
        EXPECT_TRUE(readerSql->Run("SELECT * FROM " + std::string(view), {}, result, error))
            << view << ": " << error;
    }
    // The example dashboard's panels, as Grafana sends them with a time range.
    const std::string dashboard = ReadFile(TAMSEL_GRAFANA_EXAMPLE);
    int panels = 0;
    const std::string_view key = "\"rawSql\": \"";
    for (size_t sql = dashboard.find(key); sql != std::string::npos;
         sql = dashboard.find(key, sql + 1), ++panels) {
        const size_t start = sql + key.size();
        std::string query = dashboard.substr(start, dashboard.find('"', start) - start);
        const std::string_view filter = "$__timeFilter(hour)";
        if (const size_t at = query.find(filter); at != std::string::npos) {
            query.replace(at, filter.size(), "hour >= now() - interval '12 hours'");
        }
        EXPECT_TRUE(readerSql->Run(query, {}, result, error)) << query << ": " << error;
    }
    EXPECT_EQ(panels, 4);
    // A set-up run again replaces the views and keeps the reader's grants on them.
    ASSERT_TRUE(ProductionRecord::Create(owner, "")->Setup(done, error)) << error;
    EXPECT_TRUE(readerSql->Run("SELECT * FROM line_yield_hourly", {}, result, error)) << error;
}

// A password in the connection text appears in no message, whatever goes wrong.
TEST(Record, PasswordIsInNoMessage) {
    const std::string cases[] = {
        "mysql://op:S3cretPW@db.line/prod",                                // not PostgreSQL
        "postgresql://op:S3cret%zzPW@db.line/prod",                        // libpq cannot read it
        "host=/nonexistent-tamsel user=op password=S3cretPW dbname=line",  // nobody answers
        "postgresql://op:S3cretPW@/line?host=/nonexistent-tamsel",
        "host=/nonexistent-tamsel password = 'S3cret PW' dbname=line",
    };
    for (const std::string& connection : cases) {
        SCOPED_TRACE(connection);
        std::string error;
        ProductionRecord::CheckConnection(connection, error);
        const auto record = ProductionRecord::Create(connection, "");
        const Claim claim = record->ClaimAddress(kBenchA, kMac, false);
        std::string written;
        record->WriteUnit(Row(kBenchA, kMac, 1), false, written);
        for (const std::string& text : {error, claim.detail, written, record->Description(),
                                        RedactedConnection(connection)}) {
            EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
        }
        EXPECT_FALSE(claim.detail.empty());
    }
    EXPECT_EQ(RedactedConnection("postgresql://op:S3cretPW@db.line:5432/prod?sslmode=require"),
              "postgresql://op:***@db.line:5432/prod?sslmode=require");
    EXPECT_EQ(RedactedConnection("host=db password=S3cretPW dbname=line"),
              "host=db password=*** dbname=line");
    EXPECT_EQ(RedactedConnection("postgresql://db/line?user=op&password=S3cretPW"),
              "postgresql://db/line?user=op&password=***");
    EXPECT_EQ(RedactedConnection("postgresql://op@db/line"), "postgresql://op@db/line");
}

TEST(Record, SinceTakesADayOrATimeInUtc) {
    struct Case {
        const char* text;
        const char* full;  // nullptr: refused
    };
    const Case cases[] = {
        {"2024-05-01", "2024-05-01T00:00:00.000Z"},
        {"2024-05-01T08:30", "2024-05-01T08:30:00.000Z"},
        {"2024-05-01 08:30:15", "2024-05-01T08:30:15.000Z"},
        {"2024-05-01T08:30:15.250Z", "2024-05-01T08:30:15.250Z"},
        {"2024-02-29", "2024-02-29T00:00:00.000Z"},
        {"2023-02-29", nullptr},
        {"2024-13-01", nullptr},
        {"2024-05-01T24:00", nullptr},
        {"2024-5-1", nullptr},
        {"2024-05-01T08", nullptr},
        {"2024-05-01T08:30:15.2", nullptr},
        {"yesterday", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> full = SinceTime(c.text);
        if (c.full) {
            EXPECT_EQ(full.value_or("(refused)"), c.full);
        } else {
            EXPECT_FALSE(full.has_value()) << *full;
        }
    }
}

}  // namespace
}  // namespace tamsel::record
