// tamsel-cli as a child process: its command line, its output and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/com_ports.h"
#include "record/sql_connection.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
#include "tests/cli/json_line.h"
#include "tests/meter_bench.h"
#include "tests/record/pg_server.h"
#include "tests/running_program.h"
#include "tests/station_sandbox.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::RunningProgram;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("tamsel-cli");
        root_ = sandbox_->Root();
        std::ofstream(root_ / "relay.bin") << "";
        ::setenv("TAMSEL_PAUSE_DIVISOR", "100", 1);  // the job's 10 s pause takes 100 ms
    }
    void TearDown() override {
        if (bench_) bench_->Stop();
        ::unsetenv("TAMSEL_PAUSE_DIVISOR");
        sandbox_.reset();
    }

    void StartBench(std::string_view description) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root_ / "map").string();
        bench_ = sim::Bench::Start(description, options, error);
        ASSERT_TRUE(bench_) << error;
    }

    // Runs tamsel-cli (or program) with the arguments, input from /dev/null, and waits for it.
    Outcome Run(std::vector<std::string> args, const char* program = TAMSEL_CLI_PATH) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = root_ / "stdout", err = root_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = 0;
        Outcome outcome;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return outcome;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadFile(out);
        outcome.err = ReadFile(err);
        return outcome;
    }

    fs::path ConfigIni() const { return root_ / "data" / "Quollworks" / "Tamsel" / "config.ini"; }
    std::string RelayBin() const { return (root_ / "relay.bin").string(); }

    std::optional<test::StationSandbox> sandbox_;
    fs::path root_;
    std::unique_ptr<sim::Bench> bench_;
};

TEST_F(Cli, CommandLineIsCheckedBeforeAnythingIsDone) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tamsel-cli", ""},
        {{"--version"}, 0, "tamsel-cli ", ""},
        {{"--bogus"}, 2, "", "unknown option \"--bogus\""},
        {{"--com", "COM3"}, 2, "", "--com needs a COM port number from 0 to 255, not \"COM3\""},
        {{"--com=300"}, 2, "", "not \"300\""},
        {{"--mac"}, 2, "", "--mac needs a value"},
        {{"--no-sub-module=1"}, 2, "", "--no-sub-module takes no value"},
        {{"--record", "mysql://line"},
         2,
         "",
         "--record: \"mysql://line\" is not a PostgreSQL connection string"},
        {{"--since", "2024-05-01"}, 2, "", "--since goes with --record-export"},
        {{"--record-export", "units.csv", "--since", "May"},
         2,
         "",
         "--since needs a UTC time such as 2024-05-01 or 2024-05-01T08:00, not \"May\""},
        {{"--json=1"}, 2, "", "--json takes no value"},
        {{"--com", "3,4", "--com", "3"}, 2, "", "--com names COM3 twice"},
        {{"--com", "3,,4"}, 2, "", "--com needs a COM port number from 0 to 255, not \"\""},
        {{"--com=3,4,", "--mac", "0A1B2C3D4E5F"}, 2, "", "not \"\""},
        {{"--com", "3,4", "--mac", "0A1B2C3D4E5F"},
         2,
         "",
         "--mac is given 1 time for 2 ports: give it once per port, in the order of the ports, "
         "or not at all"},
        {{"--mac", "0A1B2C3D4E5F", "--mac", "0A1B2C3D4E60"},
         2,
         "",
         "--mac is given 2 times for 1 port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    }
    EXPECT_FALSE(fs::exists(ConfigIni()));
}

TEST_F(Cli, RelayBinIsDescribedAndGoesToTextAndBack) {
    // Without a file of its own: the --relay-bin file, here an empty one.
    Outcome outcome = Run({"--describe-relay-bin", "--relay-bin", RelayBin()});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "relay.bin " + RelayBin() +
                               "\nRelayAmount 0\n"
                               "problem: the file is empty: the station reads no relays from it\n"
                               "1 problem\n");

    outcome = Run({"--describe-relay-bin", DEFAULT_RELAY_BIN});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.ends_with("\n  module at 115200 Bd\nsound\n")) << outcome.out;

    outcome = Run({"--relay-bin-to-text", DEFAULT_RELAY_BIN});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(
        outcome.out.ends_with("amount 5\n"
                              "relay Relay5 name Meter type 1 ports 2 rcs 19 baud 115200\n"
                              "  port 1 name Sensor uart 1\n"
                              "  port 2 name BLE uart 3 appbaud 115200\n"))
        << outcome.out;
    std::ofstream(root_ / "bench.txt") << outcome.out;
    outcome = Run({"--relay-bin-from-text", (root_ / "bench.txt").string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, ReadFile(DEFAULT_RELAY_BIN));

    std::ofstream(root_ / "bench.txt") << "amount 5\nrelay Relay5 baud\n";
    outcome = Run({"--relay-bin-from-text", (root_ / "bench.txt").string()});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tamsel-cli: " + (root_ / "bench.txt").string() +
                               ": line 2 (\"relay Relay5 baud\"): \"baud\" has no value\n");

    const std::string missing = (root_ / "missing.bin").string();
    for (const char* option : {"--describe-relay-bin", "--relay-bin-to-text"}) {
        outcome = Run({option, missing});
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.err, "tamsel-cli: " + missing + ": No such file or directory\n");
    }
    EXPECT_FALSE(fs::exists(ConfigIni()));
}

// What would refuse every unit ends the run as it starts, on standard error with exit status 2,
// before anything is started on the port: no log, no event, no pause.
TEST_F(Cli, StationThatCannotProgramAnyUnitIsSaidBeforeAnythingStarts) {
    const fs::path tools = root_ / "tools";
    const fs::path ports = root_ / "data" / "Tamsel";
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> arrange;
        std::string says;
    };
    const Case cases[] = {
        {"a tool folder others may write", false,
         [&] {
             fs::create_directories(tools);
             fs::permissions(tools, fs::perms(0777));
         },
         "tamsel-cli: The tool folder " + tools.string() +
             " (named by TAMSEL_TOOL_DIR) is not used: users other than its owner may change it "
             "(mode 777), and the station would run what they put there; allow only its owner "
             "to write to it (chmod go-w " +
             tools.string() + ").\n"},
        {"a tool folder of another user, run as root", true,
         [&] {
             fs::create_directories(tools);
             ASSERT_EQ(::chown(tools.c_str(), 54321, 54321), 0);
         },
         "tamsel-cli: The tool folder " + tools.string() +
             " (named by TAMSEL_TOOL_DIR) is not used: it belongs to user 54321, not to root, "
             "and the station would run what its owner puts there; give it to root (sudo chown "
             "root " +
             tools.string() + ").\n"},
        {"working folders others may write", false,
         [&] {
             fs::create_directories(ports);
             fs::permissions(ports, fs::perms(0777));
         },
         "tamsel-cli: The working folders cannot be used: " + ports.string() +
             " can be changed by other users (mode 777); allow only its owner to write to it "
             "(chmod go-w " +
             ports.string() + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        fs::remove_all(tools);
        fs::remove_all(ports);
        c.arrange();
        if (fs::exists(tools)) ::setenv("TAMSEL_TOOL_DIR", tools.c_str(), 1);
        for (const bool json : {false, true}) {
            std::vector<std::string> args = {"--com", "1", "--relay-bin", RelayBin()};
            if (json) args.push_back("--json");
            const Outcome outcome = Run(args);
            EXPECT_EQ(outcome.status, 2);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, c.says);
        }
        ::unsetenv("TAMSEL_TOOL_DIR");
    }
    fs::permissions(ports, fs::perms(0755));
    const Outcome mended = Run({"--com", "1", "--relay-bin", RelayBin()});
    EXPECT_NE(mended.out, "") << mended.err;  // the job started (and found no bench)
}

TEST_F(Cli, ShortMacEndsWithItsTextAndConfigIsWrittenBack) {
    fs::create_directories(ConfigIni().parent_path());
    std::ofstream(ConfigIni()) << "[Basic Information]\r\nCOM Port=9\r\nUse Relay=1\r\n"
                                  "[Summary]\r\nPrevRelay1=3\r\n";
    const Outcome outcome = Run(
        {"--com", "5", "--mac", "0A:1B:2C:3D:4E:5", "--no-sub-module", "--relay-bin", RelayBin()});
    EXPECT_EQ(outcome.status, 26);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("INFORMATION: Invalid MAC address!"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(ReadFile(ConfigIni()),
              "[Basic Information]\r\nCOM Port=5\r\nUse Relay=0\r\nHost ID=0\r\nUnit ID=0\r\n"
              "Relay ID=0\r\n[Summary]\r\nPrevRelay1=3\r\n");
}

TEST_F(Cli, PortInUseEndsWithCodeFour) {
    StartBench("module BLE\n");
    const ComDevice holder = OpenComDevice(bench_->ComNumber());
    ASSERT_GE(holder.fd, 0) << holder.error;
    const Outcome outcome = Run({"--com", std::to_string(bench_->ComNumber()), "--mac",
                                 "0A1B2C3D4E5F", "--no-sub-module", "--relay-bin", RelayBin()});
    CloseComDevice(holder.fd);
    EXPECT_EQ(outcome.status, 4);
    EXPECT_TRUE(outcome.out.starts_with("Try to open COM port by APP's baudrate...Failed!\r\n"))
        << outcome.out;
    EXPECT_NE(outcome.err.find("ERROR: CODE[4]: Failed to open COM port."), std::string::npos)
        << outcome.err;
}

TEST_F(Cli, ModuleThatIsNotThereIsReportedAsNotProgrammed) {
    // The instrument answers and passes bytes on, but no module hangs behind it.
    StartBench(
        "instrument Meter\n  type 0x13\n  baud 115200\n  identity 0x03000000\n"
        "  mac 02D4E6A1B2C3\n  entry 30 route 2,0 text BLE\n  link 2 uart 3\n");
    std::ofstream(RelayBin()) << "[Summary]\nRelayAmount=5\n[Relay5]\nName=Meter\nRelayType=1\n"
                                 "TotalPort=2\nRCS_VER=19\nBaudrate=115200\nUnit2_Uart=3\n";
    const Outcome outcome =
        Run({"--com", std::to_string(bench_->ComNumber()), "--relay-bin", RelayBin()});
    EXPECT_EQ(outcome.status, 12);
    EXPECT_TRUE(outcome.out.starts_with(
        "Try to open COM port by APP's baudrate...Succeeded!\r\nSetup relay Meter.\r\n"))
        << outcome.out;
    EXPECT_NE(outcome.err.find("INFORMATION: CODE[12]: Failed to upgrade firmware."),
              std::string::npos)
        << outcome.err;
    const std::string config = ReadFile(ConfigIni());
    EXPECT_NE(config.find("Use Relay=1\n"), std::string::npos) << config;
    EXPECT_NE(config.find("PrevRelay1=5\nPrevRelay2=2\nPrevRelay3=0\nPrevRelay4=0\n"),
              std::string::npos)
        << config;
}

// Stop signals that keep coming until tamsel-cli has ended: the stop watch, which reads the
// window to say what the stop does, has ended before the window goes (a sanitizer build sees
// any read of the window once gone).
TEST_F(Cli, StopSignalsToTheVeryEndNeverReachTheWindowOnceItIsGone) {
    int stopsSaid = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        RunningProgram cli({TAMSEL_CLI_PATH, "--json", "--com", "5", "--mac", "0A1B",
                            "--no-sub-module", "--relay-bin", RelayBin()},
                           root_ / "stderr");
        ASSERT_TRUE(cli.Started());
        ASSERT_TRUE(cli.NextLine());  // the start event: the stop watch is there
        while (cli.StillRunning()) cli.Signal(SIGTERM);
        // The address is refused before the job looks for a stop: its own result.
        EXPECT_EQ(cli.Wait(), 26);
        const std::string err = ReadFile(root_ / "stderr");
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        // A run this short may end before the first signal comes.
        if (err.find("tamsel-cli: stop asked (SIGTERM): the unit ends before its download, then "
                     "the job cleans up\n") != std::string::npos)
            ++stopsSaid;
    }
    EXPECT_GT(stopsSaid, 0);
}

// Not paced: the tests check outcomes, the benchmark times them.
using test::kMeterRelayBin;
using test::MeterBench;

// Cancelling the instrument's selections is refused: the unit's relay set-up fails (16).
constexpr std::string_view kRelayFault = "  fault 0x423A refuse\n";

// An event line of --json, read into its members.
using Event = std::map<std::string, std::string>;

class Ports : public Cli {
  protected:
    void TearDown() override {
        for (auto& bench : benches_) bench->Stop();
        Cli::TearDown();
    }

    // Serves another bench; its COM number.
    int AddBench(const std::string& description) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root_ / "map").string();
        auto bench = sim::Bench::Start(description, options, error);
        EXPECT_TRUE(bench) << error;
        if (!bench) return -1;
        benches_.push_back(std::move(bench));
        return benches_.back()->ComNumber();
    }
    sim::Bench& BenchOn(int port) {
        for (auto& bench : benches_)
            if (bench->ComNumber() == port) return *bench;
        throw std::logic_error("no bench on COM" + std::to_string(port));
    }
    // The device address the port's module holds in its written image.
    std::string ModuleAddress(int port) {
        sim::Bench& bench = BenchOn(port);
        return bench.WithDevice(bench.DeviceCount() - 1, [](sim::SimDevice& device) {
            auto* module = dynamic_cast<sim::HciDevice*>(&device);
            return module ? module->Module().DeviceAddress() : std::string("not a module");
        });
    }
    // After a job: the port's working folder (made only when a download began) holds nothing,
    // and its instrument is back in command mode (the clean-up's escape sequence).
    void ExpectCleanedUp(int port) {
        SCOPED_TRACE("COM" + std::to_string(port));
        const fs::path folder = root_ / "data" / "Tamsel" / ("COM" + std::to_string(port));
        if (fs::exists(folder)) {
            EXPECT_TRUE(fs::is_empty(folder));
        }
        const auto state = BenchOn(port).DeviceState(0);
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->transparent);
    }
    static std::string PortList(std::initializer_list<int> ports) {
        std::string list;
        for (int port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
        return list;
    }
    // Reads the whole event stream: every line must be one JSON object as it arrives.
    std::vector<Event> ReadEvents(RunningProgram& cli) {
        std::vector<Event> events;
        test::JsonLineReader reader;
        while (const std::optional<std::string> line = cli.NextLine()) {
            const auto event = reader.Read(*line);
            EXPECT_TRUE(event) << reader.Error() << " in " << *line;
            if (event) events.push_back(*event);
        }
        return events;
    }

    // The units of the production record as tamsel-cli exports them, without the header line.
    std::vector<std::string> RecordRows(std::vector<std::string> args = {}) {
        const std::string csv = (root_ / "units.csv").string();
        args.insert(args.begin(), {"--record-export", csv});
        const Outcome outcome = Run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const std::string text = ReadFile(csv);
        size_t at = text.find("\r\n");
        EXPECT_EQ(text.substr(0, at),
                  "time_utc,station,com_port,mac,firmware,image_sha256,job_code,result,done,"
                  "tool_exit,duration_ms,machine_id,operator,instrument_family,"
                  "instrument_identity,firmware_sha256,firmware_version,note");
        std::vector<std::string> rows;
        while (at != std::string::npos && at + 2 < text.size()) {
            const size_t end = text.find("\r\n", at + 2);
            rows.push_back(text.substr(at + 2, end - at - 2));
            at = end;
        }
        return rows;
    }
    // The row's columns from the station to the tool's exit status (the first layout's,
    // without its time), and its duration as "D".
    static std::string Fields(const std::string& row) {
        const size_t first = row.find(',');
        size_t duration = first;
        for (int column = 1; column < 10; ++column) duration = row.find(',', duration + 1);
        return row.substr(first + 1, duration - first) + "D";
    }
    static std::string HostName() {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        return name;
    }

    std::vector<std::unique_ptr<sim::Bench>> benches_;
};

TEST_F(Ports, FourPortsAtOnceEachModuleGetsItsInstrumentsAddress) {
    const std::vector<std::string> macs = {"0A0000000001", "0A0000000002", "0A0000000003",
                                           "0A00000000F4"};
    std::vector<int> ports;
    for (const std::string& mac : macs) ports.push_back(AddBench(MeterBench(mac)));
    ASSERT_EQ(ports.size(), 4u);
    std::ofstream(RelayBin()) << kMeterRelayBin;

    const Outcome outcome = Run({"--com", PortList({ports[0], ports[1]}), "--com",
                                 PortList({ports[2], ports[3]}), "--relay-bin", RelayBin()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "");
    std::string verdicts;
    for (int port : ports) verdicts += "COM" + std::to_string(port) + ": programmed\n";
    EXPECT_TRUE(outcome.out.ends_with(verdicts)) << outcome.out;
    // Every line says whose it is.
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
        const bool named = std::any_of(ports.begin(), ports.end(), [&](int port) {
            return line.starts_with("COM" + std::to_string(port) + ": ");
        });
        EXPECT_TRUE(named) << line;
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(macs[i]);
        EXPECT_EQ(ModuleAddress(ports[i]), macs[i]);
        ExpectCleanedUp(ports[i]);
        EXPECT_NE(outcome.out.find("COM" + std::to_string(ports[i]) + ": cgs: device address " +
                                   macs[i] + " (from -O)\n"),
                  std::string::npos);
    }
    // Four programs wrote one record file at the same moment: one row per port, each its unit's.
    std::vector<std::string> rows = RecordRows();
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> units;
    for (const std::string& row : rows) {
        // Who and what: the instrument as probed (family 3, identity 0x03000000), the built-in
        // source's own hash and its version entry.
        const size_t instrument = row.find(",3,50331648,");
        ASSERT_NE(instrument, std::string::npos) << row;
        EXPECT_EQ(row.substr(instrument + 12, 64).find_first_not_of("0123456789abcdef"),
                  std::string::npos)
            << row;
        EXPECT_EQ(row.substr(instrument + 12 + 64), ",1.6,") << row;
        std::string fields = Fields(row);
        const size_t image = fields.find(",built-in,") + 10;
        EXPECT_EQ(fields.substr(image, 64).find_first_not_of("0123456789abcdef"), std::string::npos)
            << row;
        units.push_back(fields.erase(image, 64));
    }
    std::sort(units.begin(), units.end());
    std::vector<std::string> expected;
    for (size_t i = 0; i < ports.size(); ++i)
        expected.push_back(HostName() + "," + std::to_string(ports[i]) + "," + macs[i] +
                           ",built-in,,0,0,1,0,D");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(units, expected);
}

TEST_F(Ports, VerdictsAndExitStatusSayWhichPortFailed) {
    const int failing = AddBench(MeterBench("0A0000000001", kRelayFault));
    const int working = AddBench(MeterBench("0A0000000002"));
    const int missing = 99;  // nothing there
    std::ofstream(RelayBin()) << kMeterRelayBin;
    const std::string f = "COM" + std::to_string(failing) + ": ";
    const std::string w = "COM" + std::to_string(working) + ": ";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Instruments report their modules' addresses; COM99 would use its --mac. The second
        // run programs the same modules again (rework).
        const Outcome outcome =
            Run({"--com", PortList({failing, working, missing}), "--mac", "0A0000000011", "--mac",
                 "0A0000000012", "--mac", "0A0000000099", "--relay-bin", RelayBin(),
                 "--allow-duplicate"});
        EXPECT_EQ(outcome.status, 16);  // the first port that failed, in the order given
        EXPECT_TRUE(outcome.out.ends_with(
            f +
            "not programmed (exit status 16): CODE[16]: Failed to cancel all devices selection.\n" +
            w + "programmed\n" +
            "COM99: not programmed (exit status 4): CODE[4]: Failed to open COM port.\n"))
            << outcome.out;
        EXPECT_NE(outcome.out.find(f + "Try to cancel all devices selection...Failed!\r\n"),
                  std::string::npos)
            << outcome.out;
        EXPECT_NE(outcome.err.find(
                      f + "INFORMATION: CODE[16]: Failed to cancel all devices selection.\r\n"),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find("COM99: ERROR: CODE[4]: Failed to open COM port.\n"),
                  std::string::npos)
            << outcome.err;
        EXPECT_EQ(ModuleAddress(working), "0A0000000002");
        EXPECT_EQ(ModuleAddress(failing), "");
        ExpectCleanedUp(working);
        ExpectCleanedUp(failing);
    }
}

TEST_F(Ports, JsonStreamParsesLineByLineAndTheFailingPortNeverHoldsUpTheOther) {
    // A 2 s pause before the download: the failing port, which fails at its relay set-up
    // before that pause, has long ended when the working port's download begins.
    ::setenv("TAMSEL_PAUSE_DIVISOR", "5", 1);
    const int failing = AddBench(MeterBench("0A0000000001", kRelayFault));
    const int working = AddBench(MeterBench("0A0000000002"));
    std::ofstream(RelayBin()) << kMeterRelayBin;

    RunningProgram cli({TAMSEL_CLI_PATH, "--json", "--com", PortList({working, failing}),
                        "--relay-bin", RelayBin()},
                       root_ / "stderr");
    ASSERT_TRUE(cli.Started());
    const std::optional<std::string> first = cli.NextLine();
    ASSERT_TRUE(first);
    EXPECT_TRUE(cli.StillRunning()) << "the first event came only at the end";
    test::JsonLineReader reader;
    const auto firstEvent = reader.Read(*first);
    ASSERT_TRUE(firstEvent) << reader.Error() << " in " << *first;
    std::vector<Event> events = ReadEvents(cli);
    events.insert(events.begin(), *firstEvent);
    EXPECT_EQ(cli.Wait(), 16);
    EXPECT_EQ(ReadFile(root_ / "stderr"), "");

    const std::string f = std::to_string(failing), w = std::to_string(working);
    std::map<std::string, std::vector<size_t>> results;  // port -> where its results came
    size_t workingDownloadStart = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(e.count("port") && e.count("event") && e.count("time"));
        const std::string& kind = e.at("event");
        const bool run = i == 0 || i == events.size() - 1;
        EXPECT_EQ(kind, i == 0 ? "start" : i == events.size() - 1 ? "end" : kind);
        EXPECT_TRUE(run ? e.at("port") == "null" : e.at("port") == f || e.at("port") == w)
            << e.at("port");
        EXPECT_TRUE(run || kind == "log" || kind == "progress" || kind == "box" ||
                    kind == "result" || kind == "step" || kind == "mac")
            << kind;
        if (kind == "result") results[e.at("port")].push_back(i);
        if (kind == "log" && e.at("port") == w && e.at("text").starts_with("cgs: ") &&
            workingDownloadStart == 0)
            workingDownloadStart = i;
        if (kind == "log") {
            EXPECT_FALSE(e.at("text").ends_with("\n"));
        }
    }
    ASSERT_EQ(results[f].size(), 1u);
    ASSERT_EQ(results[w].size(), 1u);
    EXPECT_EQ(results[w][0], events.size() - 2);
    EXPECT_EQ(events.back().at("exit_status"), "16");
    EXPECT_EQ(events.back().at("passed"), "1");
    EXPECT_EQ(events.back().at("failed"), "1");
    // The failing port was done and said so while the other was still on its way.
    EXPECT_LT(results[f][0], workingDownloadStart);

    const Event failed = events[results[f][0]];
    EXPECT_EQ(failed.at("job_code"), "0");
    EXPECT_EQ(failed.at("unit_result"), "16");
    EXPECT_EQ(failed.at("done"), "false");
    EXPECT_EQ(failed.at("mac"), "0A0000000001");
    EXPECT_EQ(failed.at("exit_status"), "16");
    EXPECT_EQ(failed.at("stopped"), "false");
    EXPECT_EQ(failed.at("cause"), "bench");
    EXPECT_EQ(failed.count("error"), 0u);
    const Event worked = events[results[w][0]];
    EXPECT_EQ(worked.at("job_code"), "0");
    EXPECT_EQ(worked.at("unit_result"), "0");
    EXPECT_EQ(worked.at("done"), "true");
    EXPECT_EQ(worked.at("mac"), "0A0000000002");
    EXPECT_EQ(worked.at("exit_status"), "0");
    EXPECT_EQ(worked.at("cause"), "programmed");
    EXPECT_GT(std::stol(worked.at("duration_ms")), std::stol(failed.at("duration_ms")));

    const auto has = [&](const Event& wanted) {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return std::all_of(wanted.begin(), wanted.end(), [&](const auto& member) {
                return e.count(member.first) && e.at(member.first) == member.second;
            });
        });
    };
    EXPECT_TRUE(has({{"port", f},
                     {"event", "box"},
                     {"caption", "INFORMATION"},
                     {"text", "CODE[16]: Failed to cancel all devices selection.\r\n"},
                     {"icon", "information"}}));
    EXPECT_TRUE(has({{"port", f},
                     {"event", "log"},
                     {"text", "Try to cancel all devices selection...Failed!"}}));
    EXPECT_TRUE(has({{"port", w}, {"event", "progress"}, {"position", "1000"}, {"range", "1000"}}));
    EXPECT_EQ(ModuleAddress(working), "0A0000000002");
    ExpectCleanedUp(working);
    ExpectCleanedUp(failing);
}

// A station line faster than the module's: the instrument speaks 230400 Bd, as relay.bin says.
// Discovery finds it at that rate and the download tool is given it, while the instrument's
// UART toward the module runs at the module's 115200.
TEST_F(Ports, LineFasterThanTheModuleIsFoundAndDownloadedAtItsOwnRate) {
    std::string bench = MeterBench("0A0000000230");
    const std::string rate = "baud 115200";
    bench.replace(bench.find(rate), rate.size(), "baud 230400");
    const int port = AddBench(bench);
    std::string relayBin(kMeterRelayBin);
    const std::string configured = "Baudrate=115200";
    relayBin.replace(relayBin.find(configured), configured.size(), "Baudrate=230400");
    std::ofstream(RelayBin()) << relayBin;
    const Outcome outcome = Run({"--com", std::to_string(port), "--relay-bin", RelayBin()});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find(" open at 230400 baud"), std::string::npos) << outcome.out;
    EXPECT_EQ(ModuleAddress(port), "0A0000000230");
}

// Whatever the bench fails to give, the cause is the bench's, and the log names what went
// unanswered or what the instrument said; the address typed is not to blame.
TEST_F(Ports, BenchThatGivesNoAddressIsTheCause) {
    struct Case {
        const char* name;
        std::string bench;
        std::string said;
    };
    const Case cases[] = {
        {"nothing answers", "module BLE\n", " (the probe went unanswered)"},
        {"the instrument answers only the probe", MeterBench("", "  fault any silence\n"),
         " answered the probe but not the identity request"},
        {"the instrument's address has 14 digits", MeterBench("02D4E6A1B2C3D4"),
         "The instrument reported the address \"02D4E6A1B2C3D4\", which is not 12 hex digits."},
    };
    std::ofstream(RelayBin()) << kMeterRelayBin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = AddBench(c.bench);
        RunningProgram cli(
            {TAMSEL_CLI_PATH, "--json", "--com", std::to_string(port), "--relay-bin", RelayBin()},
            root_ / "stderr");
        ASSERT_TRUE(cli.Started());
        const std::vector<Event> events = ReadEvents(cli);
        EXPECT_EQ(cli.Wait(), 26);
        std::string log;
        for (const Event& e : events)
            if (e.at("event") == "log") log += e.at("text") + "\n";
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        const auto result = std::find_if(events.begin(), events.end(),
                                         [](const Event& e) { return e.at("event") == "result"; });
        ASSERT_NE(result, events.end());
        EXPECT_EQ(result->at("cause"), "bench");
        EXPECT_EQ(result->at("unit_result"), "26");
        EXPECT_EQ(ModuleAddress(port), "");
    }
}

// A stop reaches discovery too: four ports whose instruments answer only the probe all end
// at once, stopped, instead of waiting out every request's time-outs.
TEST_F(Ports, StopDuringDiscoveryOnSilentInstrumentsEndsEveryPort) {
    std::vector<int> ports;
    for (int i = 0; i < 4; ++i) ports.push_back(AddBench(MeterBench("", "  fault any silence\n")));
    std::ofstream(RelayBin()) << kMeterRelayBin;
    RunningProgram cli(
        {TAMSEL_CLI_PATH, "--json", "--com", PortList({ports[0], ports[1], ports[2], ports[3]}),
         "--relay-bin", RelayBin()},
        root_ / "stderr");
    ASSERT_TRUE(cli.Started());
    std::vector<Event> events;
    std::set<std::string> discovering;
    test::JsonLineReader reader;
    while (discovering.size() < 4) {
        const std::optional<std::string> line = cli.NextLine();
        ASSERT_TRUE(line);
        const auto event = reader.Read(*line);
        ASSERT_TRUE(event) << reader.Error();
        events.push_back(*event);
        if (event->at("event") == "step" && event->at("step") == "discovery")
            discovering.insert(event->at("port"));
    }
    const auto signalled = std::chrono::steady_clock::now();
    cli.Signal(SIGTERM);
    for (const Event& e : ReadEvents(cli)) events.push_back(e);
    EXPECT_EQ(cli.Wait(), 128 + SIGTERM);
    const auto took = std::chrono::steady_clock::now() - signalled;
    // Each request gives up within a tenth of a second of the stop; the time-outs it no longer
    // waits out come to about 25 s.
    EXPECT_LT(took, std::chrono::seconds(10));
    std::printf("stop during discovery: every port ended %lld ms after SIGTERM\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    for (int port : ports) {
        SCOPED_TRACE(port);
        const std::string p = std::to_string(port);
        const auto result = std::find_if(events.begin(), events.end(), [&](const Event& e) {
            return e.at("event") == "result" && e.at("port") == p;
        });
        ASSERT_NE(result, events.end());
        EXPECT_EQ(result->at("cause"), "stopped");
        EXPECT_EQ(result->at("exit_status"), std::to_string(128 + SIGTERM));
        ExpectCleanedUp(port);
    }
}

TEST_F(Ports, StopBeforeTheDownloadEndsEveryUnitUnprogrammedAndCleanedUp) {
    // A 1 s pause before each download, so the stop surely comes while the jobs run.
    ::setenv("TAMSEL_PAUSE_DIVISOR", "10", 1);
    const std::vector<int> ports = {AddBench(MeterBench("0A0000000001")),
                                    AddBench(MeterBench("0A0000000002"))};
    std::ofstream(RelayBin()) << kMeterRelayBin;

    RunningProgram cli({TAMSEL_CLI_PATH, "--json", "--com", PortList({ports[0], ports[1]}),
                        "--relay-bin", RelayBin()},
                       root_ / "stderr");
    ASSERT_TRUE(cli.Started());
    // Wait until both relay set-ups are done: the jobs are in their pause before the download.
    std::vector<Event> events;
    std::set<std::string> pausing;
    test::JsonLineReader reader;
    while (pausing.size() < 2) {
        const std::optional<std::string> line = cli.NextLine();
        ASSERT_TRUE(line);
        const auto event = reader.Read(*line);
        ASSERT_TRUE(event) << reader.Error();
        events.push_back(*event);
        if (event->at("event") == "log" &&
            event->at("text").starts_with("Try to set UART3's baudrate"))
            pausing.insert(event->at("port"));
    }
    cli.Signal(SIGINT);
    for (const Event& e : ReadEvents(cli)) events.push_back(e);
    EXPECT_EQ(cli.Wait(), 128 + SIGINT);

    const std::string err = ReadFile(root_ / "stderr");
    for (int port : ports) {
        SCOPED_TRACE(port);
        const std::string p = std::to_string(port);
        EXPECT_NE(err.find("COM" + p +
                           ": tamsel-cli: stop asked (SIGINT): the unit ends before its download, "
                           "then the job cleans up\n"),
                  std::string::npos)
            << err;
        const auto result = std::find_if(events.begin(), events.end(), [&](const Event& e) {
            return e.at("event") == "result" && e.at("port") == p;
        });
        ASSERT_NE(result, events.end());
        EXPECT_EQ(result->at("stopped"), "true");
        EXPECT_EQ(result->at("done"), "false");
        EXPECT_EQ(result->at("cause"), "stopped");
        EXPECT_EQ(result->at("exit_status"), std::to_string(128 + SIGINT));
        ExpectCleanedUp(port);
        EXPECT_EQ(ModuleAddress(port), "");
    }
    EXPECT_EQ(events.back().at("event"), "end");
    EXPECT_EQ(events.back().at("exit_status"), std::to_string(128 + SIGINT));
    // The claims were released: the same modules are programmed next without --allow-duplicate.
    const Outcome next = Run({"--com", PortList({ports[0], ports[1]}), "--relay-bin", RelayBin()});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
}

// Ctrl-C at a terminal goes to its whole foreground group: the download tool that is writing
// the module must not be stopped with the station, which lets the job end and clean up.
TEST_F(Ports, CtrlCAtTheTerminalDuringTheDownloadLetsTheModuleBeProgrammed) {
    const int port = AddBench("pace on\n" + MeterBench("0A0000000001"));  // a 3 s download
    std::ofstream(RelayBin()) << kMeterRelayBin;
    RunningProgram cli(
        {TAMSEL_CLI_PATH, "--json", "--com", std::to_string(port), "--relay-bin", RelayBin()},
        root_ / "stderr", true);
    ASSERT_TRUE(cli.Started());
    test::JsonLineReader reader;
    for (bool downloading = false; !downloading;) {
        const std::optional<std::string> line = cli.NextLine();
        ASSERT_TRUE(line);
        const auto event = reader.Read(*line);
        ASSERT_TRUE(event) << reader.Error();
        downloading = event->at("event") == "log" && event->at("text").starts_with("ChipLoad: ");
    }
    cli.SignalGroup(SIGINT);
    const std::vector<Event> events = ReadEvents(cli);
    EXPECT_EQ(cli.Wait(), 0) << ReadFile(root_ / "stderr");
    ASSERT_GE(events.size(), 2u);
    const Event& result = events[events.size() - 2];
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("done"), "true");
    EXPECT_EQ(result.at("stopped"), "true");
    EXPECT_EQ(result.at("cause"), "programmed");
    EXPECT_EQ(events.back().at("event"), "end");
    EXPECT_EQ(events.back().at("exit_status"), "0");
    EXPECT_EQ(ModuleAddress(port), "0A0000000001");
    ExpectCleanedUp(port);
}

TEST_F(Ports, PortWhoseProgramIsKilledGetsAResultSayingSo) {
    ::setenv("TAMSEL_PAUSE_DIVISOR", "10", 1);  // 1 s before each download
    const std::vector<int> ports = {AddBench(MeterBench("0A0000000001")),
                                    AddBench(MeterBench("0A0000000002"))};
    std::ofstream(RelayBin()) << kMeterRelayBin;
    RunningProgram cli({TAMSEL_CLI_PATH, "--json", "--com", PortList({ports[0], ports[1]}), "--mac",
                        "0A00000000F1", "--mac", "0A00000000F2", "--relay-bin", RelayBin()},
                       root_ / "stderr");
    ASSERT_TRUE(cli.Started());
    // Killed once its relay set-up is done: the instrument is left passing bytes through and the
    // module's address claimed, as a station that loses power mid-unit leaves them.
    std::vector<Event> events;
    test::JsonLineReader reader;
    for (bool setUp = false; !setUp;) {
        const std::optional<std::string> line = cli.NextLine();
        ASSERT_TRUE(line);
        const auto event = reader.Read(*line);
        ASSERT_TRUE(event) << reader.Error();
        events.push_back(*event);
        setUp = event->at("port") == std::to_string(ports[0]) && event->at("event") == "log" &&
                event->at("text").starts_with("Try to set UART3's baudrate");
    }
    const std::vector<pid_t> children = cli.Children();
    ASSERT_EQ(children.size(), 2u);
    // The child for COM ports[0]: its command line ends with that port.
    const std::string mine =
        std::string("--com\0", 6) + std::to_string(ports[0]) + std::string("\0--mac", 6);
    const auto child = std::find_if(children.begin(), children.end(), [&](pid_t pid) {
        return ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(mine) !=
               std::string::npos;
    });
    ASSERT_NE(child, children.end());
    ::kill(*child, SIGKILL);
    for (const Event& e : ReadEvents(cli)) events.push_back(e);
    EXPECT_EQ(cli.Wait(), 128 + SIGKILL);

    std::vector<Event> results;
    std::copy_if(events.begin(), events.end(), std::back_inserter(results),
                 [](const Event& e) { return e.at("event") == "result"; });
    ASSERT_EQ(results.size(), 2u);
    const Event& other =
        results[0].at("port") == std::to_string(ports[1]) ? results[0] : results[1];
    const Event& killed =
        results[0].at("port") == std::to_string(ports[0]) ? results[0] : results[1];
    EXPECT_EQ(other.at("done"), "true");
    EXPECT_EQ(killed.at("job_code"), "-1");
    EXPECT_EQ(killed.at("unit_result"), "-1");
    EXPECT_EQ(killed.at("done"), "false");
    // Said at once, not when the other port has ended.
    EXPECT_EQ(results[0].at("port"), std::to_string(ports[0]));
    EXPECT_EQ(killed.at("mac"), "0A0000000001");  // its instrument's, not the --mac given
    EXPECT_EQ(killed.at("cause"), "killed");
    EXPECT_EQ(killed.at("exit_status"), "137");
    EXPECT_EQ(killed.at("error"), "tamsel-cli ended by SIGKILL without a result");
    EXPECT_EQ(ModuleAddress(ports[1]), "0A0000000002");

    // The next unit on that port is programmed as usual.
    const Outcome next = Run({"--com", std::to_string(ports[0]), "--relay-bin", RelayBin()});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(ModuleAddress(ports[0]), "0A0000000001");
    ExpectCleanedUp(ports[0]);
}

// A download tool of the station's tool folder that writes a 200 KB line and a progress bar
// redrawn 1400 times with '\r' and no line feed, then fails.
constexpr std::string_view kLongLinesTool =
    "#!/bin/sh\n"
    "head -c 200000 /dev/zero | tr '\\000' x; echo\n"
    "i=0; while [ $i -lt 1400 ]; do printf '\\rDownloaded %4d blocks' $i; i=$((i+1)); done\n"
    "echo; echo 'Download FAILED'; exit 1\n";

TEST_F(Ports, LongToolLinesStayOneWholeEventEachShortenedInside) {
    const std::vector<int> ports = {AddBench(MeterBench("0A0000000001")),
                                    AddBench(MeterBench("0A0000000002"))};
    std::ofstream(RelayBin()) << kMeterRelayBin;
    const fs::path tools = root_ / "tools";
    fs::create_directories(tools);
    std::ofstream(tools / "ChipLoad.exe") << kLongLinesTool;
    fs::permissions(tools / "ChipLoad.exe", fs::perms(0755));
    ::setenv("TAMSEL_TOOL_DIR", tools.c_str(), 1);
    RunningProgram cli({TAMSEL_CLI_PATH, "--json", "--com", PortList({ports[0], ports[1]}),
                        "--relay-bin", RelayBin()},
                       root_ / "stderr");
    ::unsetenv("TAMSEL_TOOL_DIR");
    ASSERT_TRUE(cli.Started());
    const std::vector<Event> events = ReadEvents(cli);
    EXPECT_EQ(cli.Wait(), 12);
    EXPECT_EQ(ReadFile(root_ / "stderr"), "");

    // The line's first and last 8 KiB (its line feed not shown), the marker between them.
    const std::string longLine =
        std::string(8192, 'x') + " [... 183617 bytes left out ...] " + std::string(8191, 'x');
    std::string bar;
    for (int i = 0; i < 1400; ++i) {
        char redraw[32];
        std::snprintf(redraw, sizeof redraw, "\rDownloaded %4d blocks", i);
        bar += redraw;
    }
    // The kept end holds the line feed, which is not shown.
    const size_t barLeftOut = bar.size() + 1 - 16384;
    const std::string shortBar = bar.substr(0, 8192) + " [... " + std::to_string(barLeftOut) +
                                 " bytes left out ...] " + bar.substr(bar.size() - 8191);
    for (int port : ports) {
        SCOPED_TRACE(port);
        const std::string p = std::to_string(port);
        std::vector<Event> logs;
        for (const Event& e : events)
            if (e.at("port") == p && e.at("event") == "log") logs.push_back(e);
        const auto line = std::find_if(
            logs.begin(), logs.end(), [](const Event& e) { return e.at("text").starts_with("x"); });
        ASSERT_NE(line, logs.end());
        EXPECT_EQ(line->at("text"), longLine);
        EXPECT_EQ(line->at("left_out"), "183617");
        // The next log event is the whole bar, shortened; then the tool's last line.
        ASSERT_LT(line + 2, logs.end());
        EXPECT_EQ(line[1].at("text"), shortBar);
        EXPECT_EQ(line[1].at("left_out"), std::to_string(barLeftOut));
        EXPECT_EQ(line[2].at("text"), "Download FAILED");
        EXPECT_EQ(line[2].count("left_out"), 0u);
        ExpectCleanedUp(port);
    }
}

// A download tool that writes a 200 KB line, a progress bar redrawn 1400 times with '\r' and
// bytes that are not UTF-8, then fails.
constexpr std::string_view kUnrulyTool =
    "#!/bin/sh\n"
    "head -c 200000 /dev/zero | tr '\\000' x; echo\n"
    "i=0; while [ $i -lt 1400 ]; do printf '\\rDownloaded %4d blocks' $i; i=$((i+1)); done\n"
    "printf '\\nnot UTF-8: \\377\\300\\257 \\355\\240\\200\\n'; exit 1\n";

TEST_F(Ports, HarnessFindsEveryLineOfFourPortRunsValidAgainstTheSchema) {
    std::vector<int> ports;
    for (const char* mac : {"0A0000000001", "0A0000000002", "0A0000000003"})
        ports.push_back(AddBench(MeterBench(mac)));
    ports.push_back(AddBench(MeterBench("0A0000000004", kRelayFault)));
    std::ofstream(RelayBin()) << kMeterRelayBin;
    const std::string p = PortList({ports[0], ports[1], ports[2], ports[3]});
    const auto harness = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {EVENT_HARNESS, EVENTS_SCHEMA, TAMSEL_CLI_PATH,
                                         "--json",      "--com",       p,
                                         "--relay-bin", RelayBin()};
        args.insert(args.end(), extra.begin(), extra.end());
        RunningProgram run(args, root_ / "harness-stderr");
        std::string out;
        while (const std::optional<std::string> line = run.NextLine()) out += *line;
        EXPECT_EQ(run.Wait(), 0) << ReadFile(root_ / "harness-stderr");
        return out;
    };
    const std::string f = " bench 16\n";  // the port whose relay refuses
    EXPECT_EQ(harness({}), std::to_string(ports[0]) + " programmed 0\n" + std::to_string(ports[1]) +
                               " programmed 0\n" + std::to_string(ports[2]) + " programmed 0\n" +
                               std::to_string(ports[3]) + f);

    const fs::path tools = root_ / "tools";
    fs::create_directories(tools);
    std::ofstream(tools / "ChipLoad.exe") << kUnrulyTool;
    fs::permissions(tools / "ChipLoad.exe", fs::perms(0755));
    ::setenv("TAMSEL_TOOL_DIR", tools.c_str(), 1);
    const std::string unruly = harness({"--allow-duplicate"});
    ::unsetenv("TAMSEL_TOOL_DIR");
    EXPECT_EQ(unruly, std::to_string(ports[0]) + " module 12\n" + std::to_string(ports[1]) +
                          " module 12\n" + std::to_string(ports[2]) + " module 12\n" +
                          std::to_string(ports[3]) + f);
}

// The boxes, steps and results among events, one a line, to show what a run did.
std::string Said(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events) {
        const std::string& kind = e.at("event");
        if (kind == "box" || kind == "step" || kind == "result")
            text += e.at("port") + " " + kind + ": " +
                    (kind == "box"    ? e.at("text")
                     : kind == "step" ? e.at("step")
                                      : e.at("cause")) +
                    "\n";
    }
    return text;
}

// A process that has ended (a zombie no parent reaps counts as ended).
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t state = text.rfind(')');
    return text.empty() || state == std::string::npos || text.substr(state + 2, 1) == "Z";
}

TEST_F(Ports, EveryWayOfStoppingEndsEveryPortAlike) {
    enum class When { Soon, Pause, Download };
    struct Case {
        const char* name;
        int signal;
        When when;
        int afterMs = 0;     // for When::Soon
        bool group = false;  // killpg: to the runner's whole process group
        bool programmed;     // the modules end programmed (the download had begun)
    };
    const Case cases[] = {
        {"SIGINT at once", SIGINT, When::Soon, 0, false, false},
        {"SIGTERM after 5 ms", SIGTERM, When::Soon, 5, false, false},
        {"SIGINT after 15 ms", SIGINT, When::Soon, 15, false, false},
        {"SIGTERM during the pause", SIGTERM, When::Pause, 0, false, false},
        {"SIGINT during the download", SIGINT, When::Download, 0, false, true},
        {"killpg SIGTERM during the pause", SIGTERM, When::Pause, 0, true, false},
        {"SIGKILL of the runner during the pause", SIGKILL, When::Pause, 0, false, false},
        {"SIGKILL of the runner during the download", SIGKILL, When::Download, 0, false, true},
    };
    ::setenv("TAMSEL_PAUSE_DIVISOR", "10", 1);  // a 1 s pause
    const std::vector<int> ports = {AddBench("pace on\n" + MeterBench("0A0000000001")),
                                    AddBench("pace on\n" + MeterBench("0A0000000002"))};
    std::ofstream(RelayBin()) << kMeterRelayBin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProgram cli({TAMSEL_CLI_PATH, "--json", "--allow-duplicate", "--com",
                            PortList({ports[0], ports[1]}), "--relay-bin", RelayBin()},
                           root_ / "stderr", c.group);
        ASSERT_TRUE(cli.Started());
        std::vector<Event> events;
        test::JsonLineReader reader;
        const auto next = [&] {
            const std::optional<std::string> line = cli.NextLine();
            if (!line) return false;
            const auto event = reader.Read(*line);
            EXPECT_TRUE(event) << reader.Error();
            if (event) events.push_back(*event);
            return event.has_value();
        };
        if (c.when == When::Soon) {
            ASSERT_TRUE(next());  // the start event: the runner has its stop watch
            std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
        } else {
            const std::string step = c.when == When::Pause ? "pause" : "download";
            std::set<std::string> there;
            while (there.size() < 2) {
                ASSERT_TRUE(next()) << Said(events) << ReadFile(root_ / "stderr");
                if (events.back().at("event") == "step" && events.back().at("step") == step)
                    there.insert(events.back().at("port"));
            }
        }
        const std::vector<pid_t> children = cli.Children();
        if (c.group) {
            cli.SignalGroup(c.signal);
        } else {
            cli.Signal(c.signal);
        }
        while (next()) {
        }
        const int status = cli.Wait();
        // No port's tamsel-cli outlives the runner by more than its one unit.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (pid_t child : children) {
            while (!Ended(child) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(Ended(child)) << child;
        }
        const int stopStatus = 128 + (c.signal == SIGKILL ? SIGTERM : c.signal);
        if (c.signal == SIGKILL) {
            EXPECT_EQ(status, 128 + SIGKILL);
        } else {
            EXPECT_EQ(status, c.programmed ? 0 : stopStatus);
            ASSERT_GE(events.size(), 4u);
            EXPECT_EQ(events.back().at("event"), "end");
            EXPECT_EQ(events.back().at("exit_status"), std::to_string(status));
            for (int port : ports) {
                const auto result = std::find_if(events.begin(), events.end(), [&](const Event& e) {
                    return e.at("event") == "result" && e.at("port") == std::to_string(port);
                });
                ASSERT_NE(result, events.end()) << port;
                EXPECT_EQ(result->at("cause"), c.programmed ? "programmed" : "stopped");
                EXPECT_EQ(result->at("stopped"), "true");
                EXPECT_EQ(result->at("exit_status"), std::to_string(c.programmed ? 0 : stopStatus));
            }
        }
        EXPECT_EQ(ModuleAddress(ports[0]), c.programmed ? "0A0000000001" : "");
        EXPECT_EQ(ModuleAddress(ports[1]), c.programmed ? "0A0000000002" : "");
        for (int port : ports) {
            ExpectCleanedUp(port);
            BenchOn(port).WithDevice(BenchOn(port).DeviceCount() - 1, [](sim::SimDevice& device) {
                if (auto* module = dynamic_cast<sim::HciDevice*>(&device))
                    module->Module().SetEeprom({});  // blank for the next case
                return 0;
            });
        }
    }
}

TEST_F(Ports, RelayBinThatCannotBeReadIsRefusedBeforeAnyPortStarts) {
    const int port = AddBench(MeterBench("0A0000000001"));
    const std::string ports = PortList({port, 99});
    const std::string missing = (root_ / "missing.bin").string();
    const std::string folder = (root_ / "map").string();
    struct Case {
        std::string path;
        std::string err;
    };
    for (const Case& c :
         {Case{missing, "tamsel-cli: --relay-bin " + missing + ": No such file or directory\n"},
          Case{folder, "tamsel-cli: --relay-bin " + folder + ": not a plain file\n"}}) {
        SCOPED_TRACE(c.path);
        for (const char* format : {"--json", "--no-sub-module"}) {
            const Outcome outcome = Run({"--com", ports, format, "--relay-bin", c.path});
            EXPECT_EQ(outcome.status, 2);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, c.err);
        }
    }
    EXPECT_FALSE(fs::exists(ConfigIni()));
    EXPECT_EQ(ModuleAddress(port), "");
}

TEST_F(Ports, OnlyTheRunnerWritesConfigIniWithItsFirstPortWhenThatExists) {
    const int a = AddBench(MeterBench("0A0000000001"));
    const int b = AddBench(MeterBench("0A0000000002"));
    std::ofstream(RelayBin()) << kMeterRelayBin;
    fs::create_directories(ConfigIni().parent_path());
    std::ofstream(ConfigIni()) << "[Basic Information]\r\nCOM Port=9\r\n";
    // COM99 does not exist: the saved port stays, and no port's own job wrote its port.
    const Outcome first = Run({"--com", PortList({99, a}), "--relay-bin", RelayBin()});
    EXPECT_EQ(first.status, 4) << first.out << first.err;  // the port cannot be opened
    EXPECT_NE(ReadFile(ConfigIni()).find("COM Port=9\r\n"), std::string::npos)
        << ReadFile(ConfigIni());
    const Outcome second =
        Run({"--com", PortList({b, a}), "--relay-bin", RelayBin(), "--allow-duplicate"});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(ReadFile(ConfigIni()).find("COM Port=" + std::to_string(b) + "\r\n"),
              std::string::npos)
        << ReadFile(ConfigIni());
}

TEST_F(Ports, TamselSimBenchesProgrammedByOneCall) {
    // As the README shows it: tamsel-sim serves copies of its default bench, each instrument
    // with an address of its own, and one tamsel-cli call programs all of them.
    RunningProgram sim({TAMSEL_SIM_PATH, "--benches", "2", "--dir", (root_ / "map").string()},
                       root_ / "sim-stderr");
    const std::optional<std::string> first = sim.NextLine(), second = sim.NextLine();
    ASSERT_TRUE(first && second) << ReadFile(root_ / "sim-stderr");
    const std::string a = first->substr(3, first->size() - 4),
                      b = second->substr(3, second->size() - 4);

    const Outcome outcome = Run({"--com", a + "," + b, "--relay-bin", DEFAULT_RELAY_BIN});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(outcome.out.ends_with("COM" + a + ": programmed\nCOM" + b + ": programmed\n"))
        << outcome.out;
    sim.Signal(SIGTERM);
    std::string addresses;
    while (const std::optional<std::string> line = sim.NextLine()) addresses += *line;
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(addresses, "COM" + a + ": BLE: device address 02D4E6A1B2C3\nCOM" + b +
                             ": BLE: device address 02D4E6A1B2C4\n");
}

// A meter whose module hangs behind a relay on its port "BLE", itself on that relay's port "BLE".
constexpr const char* kMeterWithInnerRelay =
    "[Summary]\nRelayAmount=5\n[Relay5]\nName=Hub\nRelayType=1\nTotalPort=3\nRCS_VER=19\n"
    "Unit1_Uart=1\nUnit2_Name=BLE\nUnit2_Uart=2\nBaudrate=115200\n[Relay5_2]\nTotalPort=2\n"
    "RCS_VER=19\nUnit1_Name=BLE\nUnit1_Uart=4\nBaudrate=38400\n";

// An instrument of family 5 at 9600 Bd with the module on its port 3, through UART 5.
constexpr const char* kModuleOnPort3 =
    "[Summary]\nRelayAmount=5\n[Relay5]\nName=Relay 5\nRelayType=1\nTotalPort=3\n"
    "RCS_VER=19\nUnit3_Uart=5\nBaudrate=9600\n";

// The benches tamsel-sim makes of the default relay.bin, kMeterWithInnerRelay and
// kModuleOnPort3, as an engineer would describe them by hand.
const std::string kDefaultRelayBinBench =
    "# From relay.bin: module 30 behind route 5,2.\n"
    "instrument \"Meter\"\n"
    "  type 0x13\n"
    "  baud 115200\n"
    "  identity 0x03000000\n"
    "  mac 02D4E6A1B2C3\n"
    "  entry 30 route 2,0 text BLE\n"
    "  link 2 uart 3\n"
    "module BLE\n";
const std::string kInnerRelayBench =
    "# From relay.bin: module 30 behind route 5,2,1.\n"
    "instrument \"Hub\"\n"
    "  type 0x13\n"
    "  baud 115200\n"
    "  identity 0x03000000\n"
    "  mac 02D4E6A1B2C3\n"
    "  entry 30 route 2,1,0 text BLE\n"
    "  link 2 uart 2\n"
    "relay \"BLE\"\n"
    "  type 0x13\n"
    "  baud 38400\n"
    "  link 1 uart 4\n"
    "module BLE\n";
const std::string kModuleOnPort3Bench =
    "# From relay.bin: module 30 behind route 5,3.\n"
    "instrument \"Relay 5\"\n"
    "  type 0x13\n"
    "  baud 9600\n"
    "  identity 0x03000000\n"
    "  mac 02D4E6A1B2C3\n"
    "  entry 30 route 3,0 text BLE\n"
    "  link 3 uart 5\n"
    "module BLE\n";

// The bench tamsel-sim makes of a relay.bin: the default one's instrument with module 30 behind
// its port "BLE"; relay.bins whose only families no instrument identity names, or whose
// module port has no UART, give no bench and say why.
TEST_F(Cli, BenchFromRelayBinIsPrintedOrItsFaultSaid) {
    std::string unwired = ReadFile(DEFAULT_RELAY_BIN);
    unwired.erase(unwired.find("Unit2_Uart=3\n"), 13);
    const struct {
        const char* name;
        std::string bytes;
        int status;
        std::string out;
        std::string err;  // after "tamsel-sim: <file>: "
    } cases[] = {
        {"default", ReadFile(DEFAULT_RELAY_BIN), 0, kDefaultRelayBinBench, ""},
        {"meter with an inner relay", kMeterWithInnerRelay, 0, kInnerRelayBench, ""},
        {"instrument with the module on port 3", kModuleOnPort3, 0, kModuleOnPort3Bench, ""},
        {"family no identity gives",
         "[Summary]\nRelayAmount=1\n[Relay1]\nName=Relay 1\nRelayType=1\nTotalPort=3\n"
         "RCS_VER=19\nUnit3_Uart=5\nBaudrate=9600\n",
         2, "",
         "cannot serve family 1 ([Relay1]): no instrument identity makes the job take this "
         "family's routes\n"
         "|no route to module 30 that a bench can serve\n"},
        {"cradle with an inner relay",
         "[Summary]\nRelayAmount=6\n[Relay6]\nName=Cradle\nRelayType=2\nTotalPort=1\n"
         "Unit1_Uart=1\nBaudrate=19200\n[Relay2]\nName=Inner relay\nRelayType=1\nTotalPort=2\n"
         "RCS_VER=19\nUnit2_Uart=2\nBaudrate=38400\n",
         2, "",
         "cannot serve family 2 ([Relay2]): no instrument identity makes the job take this "
         "family's routes\n"
         "|cannot serve family 6 ([Relay6]): RelayType 2 (a cradle): this bench serves an "
         "instrument only as a relay\n"
         "|no route to module 30 that a bench can serve\n"},
        {"module port without a UART", unwired, 2, "",
         "cannot serve family 5 ([Relay5]): route 5,2, hop 1 (\"Meter\"): the job sets UART "
         "130, which the relay.bin gives no port\n"
         "|no route to module 30 that a bench can serve\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(RelayBin(), std::ios::trunc) << c.bytes;
        const Outcome outcome = Run({"--print-from-relay-bin", RelayBin()}, TAMSEL_SIM_PATH);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        std::string err;
        for (size_t at = 0; at < c.err.size();) {
            const size_t bar = std::min(c.err.find('|', at), c.err.size());
            err += "tamsel-sim: " + RelayBin() + ": " + c.err.substr(at, bar - at);
            at = bar + 1;
        }
        EXPECT_EQ(outcome.err, err);
        if (c.status == 0) continue;
        // Serving it stops at start with the same words.
        const Outcome served = Run(
            {"--from-relay-bin", RelayBin(), "--dir", (root_ / "map").string()}, TAMSEL_SIM_PATH);
        EXPECT_EQ(served.status, c.status);
        EXPECT_EQ(served.out, "");
        EXPECT_EQ(served.err, err);
    }
    const Outcome missing =
        Run({"--from-relay-bin", (root_ / "none.bin").string()}, TAMSEL_SIM_PATH);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              "tamsel-sim: cannot read the relay.bin " + (root_ / "none.bin").string() + "\n");
}

// The frames the station sends to relays and instruments in a tamsel-sim trace until it starts
// the download (its first HCI command, 01 ..., toward the module), per hop and rate, each once
// in the order it was first sent: a request sent again because its answer came late on a busy
// machine is the same frame, and two writes that reached the bench together are split again
// into their frames (7B ... 7D, the escape sequence, else byte by byte).
std::vector<std::string> SetUpFrames(const std::string& trace) {
    std::vector<std::string> frames;
    const auto add = [&frames](const std::string& frame) {
        if (std::find(frames.begin(), frames.end(), frame) == frames.end()) frames.push_back(frame);
    };
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t times = line.find(" ms ");
        if (times == std::string::npos) continue;
        const std::string transfer = line.substr(times + 4);  // "hop H > 7B ... (R Bd)"
        if (transfer.starts_with("hop 0 > 01 ")) break;
        const size_t arrow = transfer.find(" > ");
        const size_t rate = transfer.find(" (");
        if (arrow == std::string::npos || rate == std::string::npos) continue;
        const std::string hop = transfer.substr(0, arrow + 3);
        const std::string where = transfer.substr(rate);
        std::istringstream hex(transfer.substr(arrow + 3, rate - arrow - 3));
        std::vector<std::string> bytes{std::istream_iterator<std::string>(hex), {}};
        const std::vector<std::string> escape{"8F", "77", "8C", "03", "1C", "44"};
        for (size_t at = 0; at < bytes.size();) {
            size_t end = at + 1;
            if (bytes[at] == "7B") {
                end = std::find(bytes.begin() + static_cast<long>(at), bytes.end(), "7D") -
                      bytes.begin();
                end = std::min(end + 1, bytes.size());
            } else if (bytes.size() - at >= escape.size() &&
                       std::equal(escape.begin(), escape.end(),
                                  bytes.begin() + static_cast<long>(at))) {
                end = at + escape.size();
            }
            std::string frame;
            for (size_t i = at; i < end; ++i) frame += (i == at ? "" : " ") + bytes[i];
            add(hop + frame + where);
            at = end;
        }
    }
    return frames;
}

TEST_F(Ports, TamselSimFromRelayBinIsProgrammedByTheJob) {
    // The commissioning check: the bench the relay.bin describes, served, and the station's job
    // run against it with that relay.bin programs the module with the instrument's address,
    // sending every device the frames it sends on the same bench described by hand.
    const std::pair<std::string, std::string> cases[] = {
        {ReadFile(DEFAULT_RELAY_BIN), kDefaultRelayBinBench},
        {kMeterWithInnerRelay, kInnerRelayBench},
        {kModuleOnPort3, kModuleOnPort3Bench},
    };
    for (const auto& [relayBin, handBench] : cases) {
        SCOPED_TRACE(relayBin);
        std::ofstream(RelayBin(), std::ios::trunc) << relayBin;
        std::ofstream(root_ / "hand.bench", std::ios::trunc) << handBench;
        std::vector<std::string> traces;
        std::vector<std::string> memories;
        for (const std::vector<std::string>& bench :
             {std::vector<std::string>{"--from-relay-bin", RelayBin()},
              std::vector<std::string>{"--bench", (root_ / "hand.bench").string()}}) {
            SCOPED_TRACE(bench.front());
            std::vector<std::string> args = {
                TAMSEL_SIM_PATH, "--dir",         (root_ / "map").string(),
                "--trace",       "--dump-memory", (root_ / "eeprom.bin").string()};
            args.insert(args.end(), bench.begin(), bench.end());
            RunningProgram sim(args, root_ / "sim-stderr");
            const std::optional<std::string> line = sim.NextLine();
            ASSERT_TRUE(line) << ReadFile(root_ / "sim-stderr");
            const std::string port = line->substr(3, line->size() - 4);

            // Every bench's instrument gives the one address: the record's rework question is
            // no matter here.
            const Outcome outcome =
                Run({"--com", port, "--relay-bin", RelayBin(), "--allow-duplicate"});
            EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
            sim.Signal(SIGTERM);
            std::string address;
            while (const std::optional<std::string> next = sim.NextLine()) address += *next;
            EXPECT_EQ(sim.Wait(), 0);
            EXPECT_EQ(address, "BLE: device address 02D4E6A1B2C3\n");
            traces.push_back(ReadFile(root_ / "sim-stderr"));
            memories.push_back(ReadFile(root_ / "eeprom.bin"));
        }
        const std::vector<std::string> frames = SetUpFrames(traces[0]);
        EXPECT_FALSE(frames.empty()) << traces[0];
        EXPECT_EQ(frames, SetUpFrames(traces[1]));
        EXPECT_EQ(memories[0].size(), 0x10000u);
        EXPECT_NE(memories[0], std::string(0x10000, '\xFF'));
        EXPECT_EQ(memories[0], memories[1]);
    }
}

TEST_F(Ports, BadPauseDivisorIsRefused) {
    ::setenv("TAMSEL_PAUSE_DIVISOR", "0", 1);
    const Outcome outcome = Run({"--com", "3"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(
        outcome.err,
        "tamsel-cli: TAMSEL_PAUSE_DIVISOR needs a whole number from 1 to 1000000, not \"0\"\n");
}
// How standard output is written to: a file system that is full, a file that fills up after
// some bytes, a reader that has gone.
class Output : public Ports {
  protected:
    static constexpr off_t kFarIn = off_t{64} << 20;  // beyond every file a job writes

    void SetUp() override {
        Ports::SetUp();
        ports_ = {AddBench(MeterBench("")), AddBench(MeterBench(""))};  // addresses from --mac
        std::ofstream(RelayBin()) << kMeterRelayBin;
    }

    struct Format {
        const char* name;
        bool json;
        size_t ports;  // the first one or both
    };
    static constexpr Format kFormats[] = {
        {"text, one port", false, 1},
        {"JSON, one port", true, 1},
        {"text, two ports", false, 2},
        {"JSON, two ports", true, 2},
    };
    static const Format& FormatNamed(std::string_view name) {
        for (const Format& format : kFormats)
            if (name == format.name) return format;
        throw std::logic_error("no format " + std::string(name));
    }

    // The command line for a unit on each port of the format, each with an address not
    // programmed before (kept in macs_).
    std::vector<std::string> Programming(const Format& format) {
        std::vector<std::string> args = {"--relay-bin", RelayBin(), "--com"};
        args.push_back(format.ports == 1 ? std::to_string(ports_[0])
                                         : PortList({ports_[0], ports_[1]}));
        if (format.json) args.push_back("--json");
        macs_.clear();
        for (size_t i = 0; i < format.ports; ++i) {
            char mac[13];
            std::snprintf(mac, sizeof mac, "0A00000001%02X", ++units_);
            macs_.push_back(mac);
            args.insert(args.end(), {"--mac", mac});
        }
        return args;
    }

    // The lines a run of the format writes when it can.
    size_t LinesOfAWholeRun(const Format& format) {
        const Outcome outcome = Run(Programming(format));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return static_cast<size_t>(std::count(outcome.out.begin(), outcome.out.end(), '\n'));
    }

    // tamsel-cli with standard output on out at its offset, input from /dev/null and standard
    // error in root_/"stderr"; no file it writes grows beyond fileLimit bytes (with SIGXFSZ
    // ignored a write beyond fails with EFBIG, as on a full disk). Waits for its end.
    Outcome RunWritingTo(std::vector<std::string> args, int out, rlim_t fileLimit = RLIM_INFINITY) {
        args.insert(args.begin(), TAMSEL_CLI_PATH);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string errPath = (root_ / "stderr").string();
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::min(fileLimit, limit.rlim_max);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        Outcome outcome;
        const pid_t pid = ::fork();
        if (pid == 0) {  // only calls that are safe between fork and exec
            const int in = ::open("/dev/null", O_RDONLY);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
                ::dup2(err, 2) < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                ::sigaction(SIGXFSZ, &ignore, nullptr) != 0)
                ::_exit(125);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(126);
        }
        if (pid < 0) return outcome;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        outcome.err = ReadFile(root_ / "stderr");
        return outcome;
    }

    // What standard error ends with when standard output could not be written.
    static std::string Lost(const Format& format, std::string_view why, size_t lines) {
        return "tamsel-cli: standard output cannot be written (" + std::string(why) +
               "): " + std::to_string(lines) + (format.json ? " events" : " lines") +
               " lost; exit status 74 instead of 0\n";
    }

    // Every unit of the last run was programmed, recorded as programmed and cleaned up after.
    void ExpectUnitsDone(const Format& format) {
        const std::vector<std::string> rows = RecordRows();
        for (size_t i = 0; i < format.ports; ++i) {
            SCOPED_TRACE(macs_[i]);
            EXPECT_EQ(ModuleAddress(ports_[i]), macs_[i]);
            ExpectCleanedUp(ports_[i]);
            const std::string unit = HostName() + "," + std::to_string(ports_[i]) + "," + macs_[i];
            EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                    [&](const std::string& row) {
                                        const std::string fields = Fields(row);
                                        return fields.starts_with(unit + ",built-in,") &&
                                               fields.ends_with(",0,0,1,0,D");
                                    }),
                      1);
        }
    }

    std::vector<int> ports_;
    std::vector<std::string> macs_;
    int units_ = 0;
};

TEST_F(Output, FullFileSystemFailsTheRunOnceEveryUnitIsProgrammedAndRecorded) {
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.name);
        const size_t lines = LinesOfAWholeRun(format);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        const Outcome outcome = RunWritingTo(Programming(format), full);
        ::close(full);
        EXPECT_EQ(outcome.status, 74);
        EXPECT_TRUE(outcome.err.ends_with(Lost(format, "No space left on device", lines)))
            << outcome.err;
        ExpectUnitsDone(format);
    }
}

// A file that fills up in the middle of a line: the part of it that got out is taken back, so
// that the file holds whole lines only, and nothing follows.
TEST_F(Output, LineCutShortByAFullFileIsTakenBackAndNothingFollowsIt) {
    struct Case {
        const char* format;
        off_t room;  // bytes that fit
    };
    // 50 bytes end within every format's first line; 700 after some lines.
    const Case cases[] = {
        {"text, one port", 700},
        {"JSON, one port", 50},
        {"text, two ports", 50},
        {"JSON, two ports", 700},
    };
    for (const Case& c : cases) {
        const Format& format = FormatNamed(c.format);
        SCOPED_TRACE(std::string(c.format) + ", room for " + std::to_string(c.room));
        const size_t lines = LinesOfAWholeRun(format);
        const fs::path path = root_ / "out";
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::lseek(out, kFarIn, SEEK_SET), kFarIn);
        const Outcome outcome = RunWritingTo(Programming(format), out, kFarIn + c.room);
        ::close(out);
        std::ifstream file(path, std::ios::binary);
        file.seekg(kFarIn);
        const std::string written{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
        EXPECT_LE(written.size(), static_cast<size_t>(c.room));
        EXPECT_TRUE(written.empty() || written.ends_with('\n')) << written;
        if (c.room == 50) {
            EXPECT_EQ(written, "");
        }
        const size_t whole = static_cast<size_t>(std::count(written.begin(), written.end(), '\n'));
        EXPECT_GT(lines, whole);
        EXPECT_EQ(outcome.status, 74);
        EXPECT_TRUE(outcome.err.ends_with(Lost(format, "File too large", lines - whole)))
            << outcome.err;
        std::istringstream text(written);
        test::JsonLineReader reader;
        for (std::string line; std::getline(text, line);) {
            if (format.json) {
                EXPECT_TRUE(reader.Read(line)) << reader.Error() << " in " << line;
            } else if (format.ports > 1) {
                EXPECT_TRUE(line.starts_with("COM")) << line;
            }
        }
        ExpectUnitsDone(format);
    }
}

// A reader that goes away (a closed pipe) is no failure: the run goes on and ends as it would.
TEST_F(Output, ReaderThatGoesAwayChangesNothing) {
    for (const Format& format : {FormatNamed("JSON, one port"), FormatNamed("text, two ports")}) {
        SCOPED_TRACE(format.name);
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        ::close(pipe[0]);
        const Outcome outcome = RunWritingTo(Programming(format), pipe[1]);
        ::close(pipe[1]);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        ExpectUnitsDone(format);
    }
}

// tamsel-cli and the production record.
class RecordCli : public Ports {
  protected:
    // How many EEPROM bytes the port's module took and the address it holds.
    std::pair<size_t, std::string> ModuleMemory(int port) {
        sim::Bench& bench = BenchOn(port);
        return bench.WithDevice(bench.DeviceCount() - 1, [](sim::SimDevice& device) {
            auto& module = dynamic_cast<sim::HciDevice&>(device).Module();
            return std::make_pair(module.BytesWritten(), module.DeviceAddress());
        });
    }
    std::vector<std::string> Programming(int port, const std::string& mac) {
        return {"--com",           std::to_string(port), "--mac",   mac,
                "--no-sub-module", "--relay-bin",        RelayBin()};
    }
    // Its standard output, to its end.
    static std::string Output(RunningProgram& cli) {
        std::string out;
        while (const std::optional<std::string> line = cli.NextLine()) out += *line;
        return out;
    }
    // A PostgreSQL record with its tables made by --record-setup; empty when skipped.
    std::string SetUpDatabase() {
        std::string database;
        [&] { TAMSEL_PG_DATABASE(database); }();
        if (database.empty()) return {};
        const Outcome setup = Run({"--record-setup", "--record", database});
        EXPECT_EQ(setup.status, 0) << setup.err;
        return database;
    }
    // Starts programming mac on the port and returns once the download has begun; its
    // standard output so far in `out`.
    std::unique_ptr<RunningProgram> StartDownload(int port, const std::string& mac,
                                                  const std::vector<std::string>& more,
                                                  std::string& out) {
        std::vector<std::string> args = Programming(port, mac);
        args.insert(args.begin(), TAMSEL_CLI_PATH);
        args.insert(args.end(), more.begin(), more.end());
        auto cli = std::make_unique<RunningProgram>(args, root_ / "downloading.err");
        while (const std::optional<std::string> line = cli->NextLine()) {
            out += *line;
            if (line->find("ChipLoad: ") != std::string::npos) break;
        }
        EXPECT_NE(out.find("ChipLoad: "), std::string::npos) << out;
        return cli;
    }
    // A second station's unit for an address that a unit left outcome unknown: refused, its
    // module untouched.
    void ExpectRefusedElsewhere(const std::string& mac, const std::vector<std::string>& more) {
        const int second = AddBench("module BLE\n");
        std::vector<std::string> args = Programming(second, mac);
        args.insert(args.end(), more.begin(), more.end());
        const Outcome refused = Run(args);
        EXPECT_EQ(refused.status, 27) << refused.out << refused.err;
        EXPECT_EQ(ModuleMemory(second), std::make_pair(size_t{0}, std::string()));
    }
};

TEST_F(RecordCli, OneRowPerUnitAndADuplicateIsProgrammedOnlyWhenAllowed) {
    const std::string mac = "0A1B2C3D4E5F";
    const int first = AddBench("module BLE\n");
    const Outcome programmed = Run(Programming(first, mac));
    ASSERT_EQ(programmed.status, 0) << programmed.out << programmed.err;
    EXPECT_EQ(ModuleMemory(first).second, mac);

    const int refusedPort = AddBench("module BLE\n");
    const Outcome refused = Run(Programming(refusedPort, mac));
    EXPECT_EQ(refused.status, 27);
    EXPECT_TRUE(refused.out.starts_with("MAC address 0A1B2C3D4E5F is taken: programmed by " +
                                        HostName() + " COM" + std::to_string(first) + " at 20"))
        << refused.out;
    EXPECT_NE(refused.err.find("WARNING: CODE[27]: MAC address already programmed.\n"
                               "0A1B2C3D4E5F: programmed by " +
                               HostName() + " COM" + std::to_string(first) + " at 20"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(
        refused.err.find(".\nProgram this module again (rework)?\n-> No (--allow-duplicate "
                         "not given)\nINFORMATION: CODE[27]: MAC address already programmed."),
        std::string::npos)
        << refused.err;
    // The module was not touched: not even the port was opened.
    EXPECT_EQ(ModuleMemory(refusedPort), std::make_pair(size_t{0}, std::string()));
    EXPECT_TRUE(BenchOn(refusedPort).Bytes(0, sim::Direction::Outward).empty());

    const int reworkPort = AddBench("module BLE\n");
    std::vector<std::string> rework = Programming(reworkPort, mac);
    rework.push_back("--allow-duplicate");
    const Outcome reworked = Run(rework);
    EXPECT_EQ(reworked.status, 0) << reworked.out << reworked.err;
    EXPECT_NE(reworked.err.find("-> Yes (--allow-duplicate)\n"), std::string::npos) << reworked.err;
    EXPECT_EQ(ModuleMemory(reworkPort).second, mac);

    const std::vector<std::string> rows = RecordRows();
    ASSERT_EQ(rows.size(), 3u);
    const std::string host = HostName() + ",";
    // Both programmed units got the same image: the built-in source with this address.
    const std::string image = rows[0].substr(rows[0].find(",built-in,") + 10, 64);
    EXPECT_EQ(image.find_first_not_of("0123456789abcdef"), std::string::npos) << rows[0];
    EXPECT_EQ(Fields(rows[0]),
              host + std::to_string(first) + ",0A1B2C3D4E5F,built-in," + image + ",0,0,1,0,D");
    EXPECT_EQ(Fields(rows[1]),
              host + std::to_string(refusedPort) + ",0A1B2C3D4E5F,built-in,,0,27,0,,D");
    EXPECT_EQ(Fields(rows[2]),
              host + std::to_string(reworkPort) + ",0A1B2C3D4E5F,built-in," + image + ",0,0,1,0,D");
    EXPECT_TRUE(RecordRows({"--since", "2999-01-01"}).empty());
}

// A --file that cannot be used ends the unit before anything is sent to the bench, never with
// the built-in firmware in its place; its row names the file given.
TEST_F(RecordCli, FirmwareFileThatCannotBeUsedEndsTheUnitBeforeTheBench) {
    fs::create_directory(root_ / "a folder.cgs");
    const std::string garbage = (root_ / "garbage.cgs").string();
    std::ofstream(garbage) << "this is no configuration source\n";
    const std::pair<std::string, std::string> cases[] = {
        {(root_ / "a folder.cgs").string(), "it is a folder, not a file"},
        {(root_ / "missing.cgs").string(), "no such file"},
        {garbage, "the image generator refused it (cgs: error: " + garbage +
                      ", line 1: the first line must be DEFINITION <definition file>)"},
    };
    const std::string macs[] = {"0A1B2C3D4E01", "0A1B2C3D4E02", "0A1B2C3D4E03"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [path, reason] = cases[i];
        SCOPED_TRACE(path);
        const int port = AddBench("module BLE\n");
        std::vector<std::string> args = Programming(port, macs[i]);
        args.insert(args.end(), {"--file", path});
        const Outcome outcome = Run(args);
        EXPECT_EQ(outcome.status, 29) << outcome.out << outcome.err;
        EXPECT_NE(outcome.out.find("The firmware file " + path + " cannot be used: " + reason),
                  std::string::npos)
            << outcome.out;
        EXPECT_NE((outcome.out + outcome.err)
                      .find("CODE[29]: The firmware file cannot be used: " + path + ": " + reason),
                  std::string::npos)
            << outcome.out << outcome.err;
        EXPECT_EQ(outcome.out.find("Try to open COM port"), std::string::npos) << outcome.out;
        EXPECT_EQ(ModuleAddress(port), "");
        const std::vector<std::string> rows = RecordRows();
        ASSERT_EQ(rows.size(), i + 1);
        EXPECT_EQ(Fields(rows[i]), HostName() + "," + std::to_string(port) + "," + macs[i] + "," +
                                       path + ",,0,29,0,,D");
    }
}

// Once the download tool has run, a unit that fails keeps its address (outcome unknown) unless
// the tool said that nothing reached the module: its input refused (2) or no port (3).
TEST_F(RecordCli, DownloadToolThatFailsAfterItStartedKeepsTheAddressTaken) {
    struct Case {
        const char* tool;  // the download tool's script
        int again;         // the same address on another port afterwards
    };
    const Case cases[] = {
        {"#!/bin/sh\necho writing; kill -KILL $$\n", 27},
        {"#!/bin/sh\necho 'Download FAILED'; exit 1\n", 27},
        {"#!/bin/sh\necho 'bad input' >&2; exit 2\n", 0},
        {"#!/bin/sh\necho 'no port' >&2; exit 3\n", 0},
    };
    const fs::path tools = root_ / "tools";
    fs::create_directories(tools);
    const std::string macs[] = {"0A1B2C3D4E11", "0A1B2C3D4E12", "0A1B2C3D4E13", "0A1B2C3D4E14"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].tool);
        std::ofstream(tools / "ChipLoad.exe", std::ios::trunc) << cases[i].tool;
        fs::permissions(tools / "ChipLoad.exe", fs::perms(0755));
        ::setenv("TAMSEL_TOOL_DIR", tools.c_str(), 1);
        const Outcome failed = Run(Programming(AddBench("module BLE\n"), macs[i]));
        ::unsetenv("TAMSEL_TOOL_DIR");
        EXPECT_EQ(failed.status, 12) << failed.out << failed.err;
        const Outcome again = Run(Programming(AddBench("module BLE\n"), macs[i]));
        EXPECT_EQ(again.status, cases[i].again) << again.out << again.err;
    }
}

TEST_F(RecordCli, TwoStationsRacingForOneAddressOnOneDatabaseProgramOneModule) {
    std::string database;
    TAMSEL_PG_DATABASE(database);
    const Outcome setup = Run({"--record-setup", "--record", database});
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_TRUE(setup.out.ends_with(": tables made at version 3\n")) << setup.out;
    const int ports[] = {AddBench("module BLE\n"), AddBench("module BLE\n")};
    std::vector<std::unique_ptr<RunningProgram>> clis;
    for (int port : ports) {
        std::vector<std::string> args = Programming(port, "02D4E6A1B2C3");
        args.insert(args.begin(), TAMSEL_CLI_PATH);
        args.insert(args.end(), {"--record", database});
        clis.push_back(std::make_unique<RunningProgram>(
            args, root_ / ("COM" + std::to_string(port) + ".err")));
    }
    std::string outputs[2];
    int statuses[2];
    for (int i = 0; i < 2; ++i) {
        outputs[i] = Output(*clis[i]);
        statuses[i] = clis[i]->Wait();
    }
    ASSERT_TRUE((statuses[0] == 0) != (statuses[1] == 0)) << outputs[0] << outputs[1];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        if (statuses[i] == 0) {
            EXPECT_EQ(ModuleMemory(ports[i]).second, "02D4E6A1B2C3");
        } else {
            EXPECT_EQ(statuses[i], 27) << outputs[i];
            EXPECT_EQ(ModuleMemory(ports[i]), std::make_pair(size_t{0}, std::string()));
        }
    }
    EXPECT_EQ(RecordRows({"--record", database}).size(), 2u);
}

TEST_F(RecordCli, RecordThatCannotBeWrittenKeepsTheStationFromProgramming) {
    const int port = AddBench("module BLE\n");
    std::vector<std::string> args = Programming(port, "0A1B2C3D4E5F");
    args.insert(args.end(), {"--record", "host=/nonexistent-tamsel dbname=line connect_timeout=5"});
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 28);
    EXPECT_TRUE(
        outcome.out.starts_with("Cannot write the production record (PostgreSQL database "
                                "line on /nonexistent-tamsel): "))
        << outcome.out;
    EXPECT_NE(outcome.out.find("/nonexistent-tamsel/.s.PGSQL.5432"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.err.find("INFORMATION: CODE[28]: Cannot write the production record."),
              std::string::npos)
        << outcome.err;
    EXPECT_TRUE(BenchOn(port).Bytes(0, sim::Direction::Outward).empty());
}

TEST_F(RecordCli, RunKilledAfterItsClaimIsRecordedAndReleasedByTheNextRunOfTheStation) {
    const int port = AddBench("module BLE\n");
    const std::vector<std::string> args = Programming(port, "0A1B2C3D4E5F");
    {
        std::vector<std::string> command = args;
        command.insert(command.begin(), TAMSEL_CLI_PATH);
        RunningProgram killed(command, root_ / "killed.err");
        // The address is claimed before the port is opened for the module.
        std::optional<std::string> line;
        while ((line = killed.NextLine()) && line->find("Succeeded!") == std::string::npos) {
        }
        ASSERT_TRUE(line);
        killed.Signal(SIGKILL);
        killed.Wait();
    }

    // The station comes back (its port anew, as after a power cut) and programs the module:
    // its next run releases the claim first.
    benches_.front()->Stop();
    benches_.clear();
    std::string error;
    sim::BenchOptions options;
    options.mapFolder = (root_ / "map").string();
    options.comNumber = port;
    benches_.push_back(sim::Bench::Start("module BLE\n", options, error));
    ASSERT_TRUE(benches_.back()) << error;
    const Outcome next = Run(args);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(next.out.starts_with("Released the claim on MAC address 0A1B2C3D4E5F taken at 20"))
        << next.out;
    EXPECT_NE(next.out.find(" by a run of this station that did not finish; that run ended "
                            "before anything reached the module.\r\nTry to open COM port by "
                            "APP's baudrate...Succeeded!"),
              std::string::npos)
        << next.out;
    EXPECT_EQ(ModuleMemory(port).second, "0A1B2C3D4E5F");

    const std::vector<std::string> rows = RecordRows();
    ASSERT_EQ(rows.size(), 2u);
    const std::string station = HostName() + "," + std::to_string(port) + ",0A1B2C3D4E5F,";
    EXPECT_EQ(Fields(rows[0]), station + ",,99,-1,0,,D");
    EXPECT_TRUE(Fields(rows[1]).starts_with(station + "built-in,")) << rows[1];
    EXPECT_TRUE(Fields(rows[1]).ends_with(",0,0,1,0,D")) << rows[1];
}

// The server goes down while a unit downloads: the module is programmed but its row cannot be
// written. The address must not be given to another module, not by this station's next unit
// and not by another station.
TEST_F(RecordCli, ServerDownDuringTheDownloadKeepsTheAddressFromEveryOtherModule) {
    const std::string database = SetUpDatabase();
    if (database.empty()) return;
    const std::string mac = "0A1B2C3D4E71";
    const int port = AddBench("pace on\nmodule BLE\n");  // a download of some seconds
    std::string out;
    const auto cli = StartDownload(port, mac, {"--record", database}, out);
    std::string error;
    ASSERT_TRUE(test::PgServer::Get().Halt(error)) << error;
    out += Output(*cli);
    const int status = cli->Wait();
    ASSERT_TRUE(test::PgServer::Get().Resume(error)) << error;
    EXPECT_EQ(status, 28) << out;
    EXPECT_EQ(ModuleMemory(port).second, mac);
    EXPECT_NE(out.find("The record has no row for this unit: "), std::string::npos) << out;

    ExpectRefusedElsewhere(mac, {"--record", database});
    const Outcome claims = Run({"--record-claims", "--record", database});
    EXPECT_EQ(claims.status, 0) << claims.err;
    EXPECT_NE(claims.out.find(mac + " " + HostName() + " COM" + std::to_string(port) + " since 20"),
              std::string::npos)
        << claims.out;
    EXPECT_NE(claims.out.find(": reaching the module; left over (pid "), std::string::npos)
        << claims.out;
    EXPECT_TRUE(claims.out.ends_with(" s old\n1 address\n")) << claims.out;

    // The station's next unit settles its claim: the address stays taken, its outcome unknown.
    const Outcome next = Run({"--com", std::to_string(port), "--mac", "0A1B2C3D4E72",
                              "--no-sub-module", "--relay-bin", RelayBin(), "--record", database});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("did not finish after it began programming the module; its outcome "
                            "is unknown, so the address stays taken"),
              std::string::npos)
        << next.out;
    ExpectRefusedElsewhere(mac, {"--record", database});

    // A line engineer who checked the module releases the address by hand.
    const Outcome release = Run({"--record-release", mac, "--record", database});
    EXPECT_EQ(release.status, 0) << release.err;
    EXPECT_TRUE(release.out.starts_with("Released " + mac + ", programmed by " + HostName() +
                                        " COM" + std::to_string(port)))
        << release.out;
    EXPECT_TRUE(release.out.ends_with(" (outcome unknown).\n")) << release.out;
    const Outcome none = Run({"--record-claims", "--record", database});
    EXPECT_EQ(none.out, "0 addresses\n");
    const std::vector<std::string> rows = RecordRows({"--record", database});
    // The lost unit, the refusal, the next unit, the refusal again and the release.
    ASSERT_EQ(rows.size(), 5u);
    const std::string results[] = {",99,-1,0,", ",0,27,0,", ",0,0,1,", ",0,27,0,", ",99,-1,0,"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NE(rows[i].find(results[i]), std::string::npos) << i << ": " << rows[i];
    }
    EXPECT_NE(rows[0].find(",run ended after it began programming the module; outcome unknown"),
              std::string::npos)
        << rows[0];
    EXPECT_NE(rows[4].find(",released by "), std::string::npos) << rows[4];
}

// A line engineer releases the claim of a unit that is still downloading: refused (75) while
// it runs, the address kept from every other module; with --force it goes, and the unit then
// ends with 30 instead of passing, on both stores.
TEST_F(RecordCli, LiveClaimIsReleasedOnlyWithForceAndItsUnitThenNeverPasses) {
    const fs::path tools = root_ / "tools";
    fs::create_directories(tools);
    const fs::path go = root_ / "go";
    // A download tool that writes the module only once the test lets it finish.
    std::ofstream(tools / "ChipLoad.exe") << "#!/bin/sh\necho 'ChipLoad: writing'\nwhile [ ! -e '"
                                          << go.string() << "' ]; do sleep 0.05; done\nexit 0\n";
    fs::permissions(tools / "ChipLoad.exe", fs::perms(0755));
    std::vector<std::vector<std::string>> stores = {{}};
    if (const std::string database = SetUpDatabase(); !database.empty())
        stores.push_back({"--record", database});
    const std::string macs[] = {"0A1B2C3D4E81", "0A1B2C3D4E82"};
    const passwd* user = ::getpwuid(::geteuid());
    const std::string login = user ? user->pw_name : "";
    for (size_t i = 0; i < stores.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::string>& store = stores[i];
        const std::string& mac = macs[i];
        const auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), store.begin(), store.end());
            return args;
        };
        fs::remove(go);
        const int port = AddBench("module BLE\n");
        const std::string station = HostName() + " COM" + std::to_string(port);
        ::setenv("TAMSEL_TOOL_DIR", tools.c_str(), 1);
        std::string out;
        const auto cli = StartDownload(port, mac, store, out);
        ::unsetenv("TAMSEL_TOOL_DIR");
        const std::string pid = std::to_string(cli->Pid());

        const Outcome claims = Run(with({"--record-claims"}));
        EXPECT_EQ(claims.status, 0) << claims.err;
        EXPECT_TRUE(claims.out.starts_with(mac + " " + station + " since 20")) << claims.out;
        EXPECT_NE(claims.out.find(": reaching the module; live (pid " + pid +
                                  " runs on this PC, heartbeat "),
                  std::string::npos)
            << claims.out;
        const Outcome refused = Run(with({"--record-release", mac}));
        EXPECT_EQ(refused.status, 75) << refused.out << refused.err;
        EXPECT_TRUE(refused.err.starts_with("tamsel-cli: MAC address " + mac +
                                            " is not released: it is claimed by a live run: "
                                            "station " +
                                            HostName() + " COM" + std::to_string(port) + ", pid " +
                                            pid + ", operator " + login + ", since 20"))
            << refused.err;
        EXPECT_TRUE(
            refused.err.ends_with("; give --force only when that run is known to be gone\n"))
            << refused.err;
        ExpectRefusedElsewhere(mac, store);

        const Outcome forced = Run(with({"--record-release", mac, "--force"}));
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_TRUE(
            forced.out.starts_with("Released " + mac + ", claimed by " + station + " at 20"))
            << forced.out;
        std::ofstream(go.string()) << "";
        out += Output(*cli);
        EXPECT_EQ(cli->Wait(), 30) << out;
        EXPECT_NE(out.find("The claim on MAC address " + mac +
                           " was released or taken by another station while this unit ran (the "
                           "claim on " +
                           mac +
                           " is no longer this station's); the address is left to whoever holds "
                           "it, and this unit does not pass.\r\n"),
                  std::string::npos)
            << out;
        const std::vector<std::string> rows = RecordRows(store);
        ASSERT_EQ(rows.size(), 3u);
        // The unit (it began first), the other station's refusal, the release.
        EXPECT_TRUE(Fields(rows[0]).starts_with(HostName() + "," + std::to_string(port) + "," +
                                                mac + ",built-in,"))
            << rows[0];
        EXPECT_TRUE(Fields(rows[0]).ends_with(",0,30,0,0,D")) << rows[0];
        EXPECT_NE(rows[1].find("," + mac + ",built-in,,0,27,0,,"), std::string::npos) << rows[1];
        EXPECT_NE(rows[2].find("," + login + ",,,,,\"released by " + login + " at " + HostName() +
                               " (forced; the claim was of a live run: station " + station +
                               ", pid " + pid + ", operator " + login + ", since 20"),
                  std::string::npos)
            << rows[2];
    }
}

// The station's name in claims and rows: --station, else TAMSEL_STATION, else config.ini's
// [Station] Name, else the host name.
TEST_F(RecordCli, StationNameComesFromTheCommandLineTheEnvironmentConfigIniOrTheHostName) {
    struct Case {
        const char* config;       // config.ini's [Station] Name; nullptr: none
        const char* environment;  // TAMSEL_STATION; nullptr: unset
        const char* option;       // --station; nullptr: not given
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, HostName()},
        {"line3-a", nullptr, nullptr, "line3-a"},
        {"line3-a", "line3-env", nullptr, "line3-env"},
        {"line3-a", "line3-env", "line3-cli", "line3-cli"},
        {nullptr, nullptr, "line3-cli", "line3-cli"},
    };
    const int port = AddBench("module BLE\n");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        fs::create_directories(ConfigIni().parent_path());
        std::ofstream(ConfigIni(), std::ios::trunc)
            << (c.config ? std::string("[Station]\r\nName=") + c.config + "\r\n" : "");
        if (c.environment) ::setenv("TAMSEL_STATION", c.environment, 1);
        std::vector<std::string> args = {"--com",           std::to_string(port), "--mac",   "0A1B",
                                         "--no-sub-module", "--relay-bin",        RelayBin()};
        if (c.option) args.insert(args.end(), {"--station", c.option});
        const Outcome outcome = Run(args);
        ::unsetenv("TAMSEL_STATION");
        EXPECT_EQ(outcome.status, 26) << outcome.out << outcome.err;
        const std::vector<std::string> rows = RecordRows();
        ASSERT_EQ(rows.size(), i + 1);
        EXPECT_EQ(Fields(rows[i]),
                  c.expected + "," + std::to_string(port) + ",0A1B,built-in,,0,26,0,,D");
    }
    const Outcome empty = Run({"--station", "", "--record-claims"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err,
              "tamsel-cli: --station needs a name without control characters, not \"\" (see "
              "tamsel-cli --help)\n");
}

// The same on the station's own SQLite file: its rows fail (a full disk) while the unit
// downloads.
TEST_F(RecordCli, RecordFileThatFailsDuringTheDownloadKeepsTheAddress) {
    const std::string mac = "0A1B2C3D4E73";
    const int port = AddBench("pace on\nmodule BLE\n");
    std::string out;
    const auto cli = StartDownload(port, mac, {}, out);
    std::string error;
    const auto admin = record::OpenSqlite(
        (root_ / "data" / "Quollworks" / "Tamsel" / "record.db").string(), error);
    ASSERT_TRUE(admin) << error;
    record::SqlResult result;
    ASSERT_TRUE(
        admin->Run("CREATE TRIGGER refuse BEFORE INSERT ON units BEGIN "
                   "SELECT RAISE(ABORT, 'database or disk is full'); END",
                   {}, result, error))
        << error;
    out += Output(*cli);
    EXPECT_EQ(cli->Wait(), 28) << out;
    ASSERT_TRUE(admin->Run("DROP TRIGGER refuse", {}, result, error)) << error;
    EXPECT_EQ(ModuleMemory(port).second, mac);
    EXPECT_NE(out.find("database or disk is full"), std::string::npos) << out;
    ExpectRefusedElsewhere(mac, {});
}

// Bytes of a path that are not UTF-8 are no reason to refuse a row after programming.
TEST_F(RecordCli, FirmwarePathThatIsNotUtf8IsRecorded) {
    const std::string database = SetUpDatabase();
    if (database.empty()) return;
    const fs::path firmware = root_ / "fw\xff\xfe.cgs";
    fs::copy_file(TAMSEL_SAMPLE_CGS, firmware);
    const int port = AddBench("module BLE\n");
    std::vector<std::string> args = Programming(port, "0A1B2C3D4E74");
    args.insert(args.end(), {"--file", firmware.string(), "--record", database});
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::vector<std::string> rows = RecordRows({"--record", database});
    ASSERT_EQ(rows.size(), 1u);
    const std::string stored = (root_ / "fw\\xFF\\xFE.cgs").string();
    EXPECT_NE(rows[0].find("," + stored + ","), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(",1.6,"), std::string::npos) << rows[0];  // its version entry
    EXPECT_NE(rows[0].find(",0A1B2C3D4E74,"), std::string::npos) << rows[0];
}

// A unit that failed for its own reason says so, also when its row cannot be written.
TEST_F(RecordCli, InvalidMacKeepsItsResultWhenTheRecordCannotBeWritten) {
    const int port = AddBench("module BLE\n");
    const Outcome outcome =
        Run({"--com", std::to_string(port), "--mac", "0A1B", "--no-sub-module", "--relay-bin",
             RelayBin(), "--record", "host=/nonexistent-tamsel dbname=line connect_timeout=5"});
    EXPECT_EQ(outcome.status, 26);
    EXPECT_NE(outcome.out.find("Cannot write the production record (PostgreSQL database line on "
                               "/nonexistent-tamsel): "),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.err.find("Invalid MAC address!"), std::string::npos) << outcome.err;
}

// The password of a connection string reaches no output and no other program's command line.
TEST_F(RecordCli, PasswordAppearsNowhere) {
    const int port = AddBench("module BLE\n");
    // The first two are refused with the text quoted, the password replaced.
    const std::vector<std::string> refused[] = {
        {"--record", "mysql://op:S3cretPW@db.line/prod"},
        {"--record", "postgresql://op:S3cret%zzPW@db.line/prod"},
        {"--json", "--com", std::to_string(port), "--mac", "0A1B2C3D4E75", "--no-sub-module",
         "--relay-bin", RelayBin(), "--record",
         "host=/nonexistent-tamsel user=op password=S3cretPW dbname=line connect_timeout=5"},
        {"--com", std::to_string(port), "--mac", "0A1B2C3D4E75", "--no-sub-module", "--relay-bin",
         RelayBin(), "--record",
         "postgresql://op:S3cretPW@/line?host=/nonexistent-tamsel&connect_timeout=5"},
        {"--record-export", "-", "--record", "host=/nonexistent-tamsel password=S3cretPW"},
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(refused[i].back());
        const Outcome outcome = Run(refused[i]);
        EXPECT_NE(outcome.status, 0);
        EXPECT_EQ((outcome.out + outcome.err).find("S3cret"), std::string::npos)
            << outcome.out << outcome.err;
        if (i < 2) {
            EXPECT_NE(outcome.err.find("***"), std::string::npos) << outcome.err;
        }
    }

    // Several ports: each port's program gets the connection, but not on its command line.
    const std::string database = SetUpDatabase();
    if (database.empty()) return;
    ::setenv("TAMSEL_PAUSE_DIVISOR", "10", 1);  // 1 s before each download
    const int ports[] = {AddBench("module BLE\n"), AddBench("module BLE\n")};
    RunningProgram cli({TAMSEL_CLI_PATH, "--com", PortList({ports[0], ports[1]}), "--mac",
                        "0A1B2C3D4E76", "--mac", "0A1B2C3D4E77", "--no-sub-module", "--relay-bin",
                        RelayBin(), "--record", database + " password=S3cretPW"},
                       root_ / "ports.err");
    ASSERT_TRUE(cli.Started());
    std::string out;
    std::optional<std::string> line = cli.NextLine();
    ASSERT_TRUE(line);
    out += *line;
    const std::vector<pid_t> children = cli.Children();
    EXPECT_EQ(children.size(), 2u);
    for (pid_t child : children) {
        const std::string commandLine = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
        EXPECT_EQ(commandLine.find("S3cret"), std::string::npos) << commandLine;
        EXPECT_EQ(commandLine.find("--record"), std::string::npos) << commandLine;
    }
    out += Output(cli);
    EXPECT_EQ(cli.Wait(), 0) << out << ReadFile(root_ / "ports.err");
    EXPECT_EQ(out.find("S3cret"), std::string::npos);
    EXPECT_EQ(RecordRows({"--record", database}).size(), 2u);
}

TEST_F(RecordCli, ExportGoesToStandardOutputAndNeedsARecord) {
    const Outcome none = Run({"--record-export", (root_ / "units.csv").string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(
        none.err.starts_with("tamsel-cli: this station has no production record yet "
                             "(SQLite "))
        << none.err;
    EXPECT_FALSE(fs::exists(root_ / "data" / "Quollworks" / "Tamsel" / "record.db"));
    EXPECT_FALSE(fs::exists(root_ / "units.csv"));

    const int port = AddBench("module BLE\n");
    ASSERT_EQ(Run(Programming(port, "0A1B2C3D4E78")).status, 0);
    const Outcome csv = Run({"--record-export", "-"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_TRUE(csv.out.starts_with("time_utc,station,com_port,mac,")) << csv.out;
    EXPECT_NE(csv.out.find(",0A1B2C3D4E78,"), std::string::npos) << csv.out;
    EXPECT_NE(csv.err.find("1 units from SQLite "), std::string::npos) << csv.err;
    EXPECT_NE(csv.err.find(" written to standard output"), std::string::npos) << csv.err;
    const Outcome device = Run({"--record-export", "/dev/null"});
    EXPECT_EQ(device.status, 1);
    EXPECT_NE(device.err.find("/dev/null is a device, not a plain file"), std::string::npos)
        << device.err;
}

}  // namespace
}  // namespace tamsel
