// The production record on both stores: rows, claims and duplicates, stations racing for one
// address, a claim left by a program that was killed, stores that cannot be reached, and the
// export for spreadsheets.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "record/production_record.h"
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

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

UnitRow Row(const StationId& station, std::string_view mac, int32_t done) {
    UnitRow row;
    row.timeUtc = "2024-05-01T08:00:00.000Z";
    row.station = station.host;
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
                      const int report[2], bool hang) {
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
        const char outcome = claim.status == ClaimStatus::Claimed     ? 'C'
                             : claim.status == ClaimStatus::Duplicate ? 'D'
                                                                      : 'F';
        if (::write(report[1], &outcome, 1) != 1 || !hang) ::_exit(0);
        for (;;) ::pause();
    }

    testing::TempDir folder_{"tamsel-record-"};
    std::string connection_;
};

TEST_P(RecordTest, ProgrammedAddressIsADuplicateUntilReworkIsAllowed) {
    const auto a = Open();
    const auto b = Open();
    std::string error;
    ASSERT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Claimed);
    ASSERT_TRUE(a->WriteUnit(Row(kBenchA, kMac, 1), true, error)) << error;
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
    ASSERT_TRUE(b->WriteUnit(Row(kBenchB, "02d4e6a1b2c3", 0), true, error)) << error;
    EXPECT_TRUE(b->ClaimAddress(kBenchB, kMac, false).detail.starts_with("programmed by bench-a"));

    // Rework that succeeds moves it to the station that programmed it last.
    ASSERT_EQ(b->ClaimAddress(kBenchB, kMac, true).status, ClaimStatus::Claimed);
    ASSERT_TRUE(b->WriteUnit(Row(kBenchB, kMac, 1), true, error)) << error;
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
    ASSERT_TRUE(a->WriteUnit(Row(kBenchA, kMac, 0), true, error)) << error;
    ASSERT_EQ(b->ClaimAddress(kBenchB, kMac, false).status, ClaimStatus::Claimed);

    // A unit refused before its claim (here as a duplicate) does not release another's claim.
    UnitRow refused = Row(kBenchA, kMac, 0);
    refused.result = 27;
    refused.toolExitStatus.reset();
    ASSERT_TRUE(a->WriteUnit(refused, false, error)) << error;
    EXPECT_EQ(a->ClaimAddress(kBenchA, kMac, false).status, ClaimStatus::Duplicate);
    EXPECT_EQ(Rows(*b).back(),
              "2024-05-01T08:00:00.000Z,bench-a,3,02D4E6A1B2C3,built-in,ab12,0,27,0,,17000,"
              "machine-a,op1,,,,,");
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
    int go[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t killed = ForkClaimer(kBenchA, kMac, go, report, true);
    for (int fd : {go[0], report[1]}) ::close(fd);  // a claimer that dies unheard ends the read
    ::close(go[1]);
    char outcome = 0;
    const ssize_t heard = ::read(report[0], &outcome, 1);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ::close(report[0]);
    ASSERT_EQ(heard, 1);
    ASSERT_EQ(outcome, 'C');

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
                                  ",,,,,run ended before reaching the module"))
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
    ASSERT_TRUE(record->WriteUnit(second, false, error)) << error;
    ASSERT_TRUE(record->WriteUnit(first, false, error)) << error;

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
    std::string done, error;
    ASSERT_TRUE(record->Setup(done, error)) << error;
    const std::unique_ptr<SqlConnection> admin = OpenPostgres(connection, "test", error);
    ASSERT_TRUE(admin) << error;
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
    EXPECT_TRUE(record->WriteUnit(Row(kBenchA, kMac, 1), true, error)) << error;
    cutTheLink();
    size_t rows = 0;
    EXPECT_TRUE(record->ExportCsv(folder.Join("export.csv"), "", rows, error)) << error;
    EXPECT_EQ(rows, 1u);
    cutTheLink();
    EXPECT_TRUE(record->ClaimAddress(kBenchB, kMac, false).programmed);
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
        EXPECT_FALSE(record->WriteUnit(Row(kBenchA, kMac, 1), false, error));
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
