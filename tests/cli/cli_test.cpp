// tamsel-cli as a child process: its command line, its output and its exit status.
#include <optional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/station_sandbox.h"
#include "platform/com_ports.h"
#include "sim/bench.h"

extern char** environ;

namespace tamsel {
namespace {

namespace fs = std::filesystem;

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
    }
    void TearDown() override {
        if (bench_) bench_->Stop();
        sandbox_.reset();
    }

    void StartBench(std::string_view description) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root_ / "map").string();
        bench_ = sim::Bench::Start(description, options, error);
        ASSERT_TRUE(bench_) << error;
    }

    // Runs tamsel-cli with the arguments, input from /dev/null, and waits for it.
    Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), TAMSEL_CLI_PATH);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = root_ / "stdout", err = root_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

TEST_F(Cli, ShortMacEndsWithItsTextAndConfigIsWrittenBack) {
    fs::create_directories(ConfigIni().parent_path());
    std::ofstream(ConfigIni()) << "[Basic Information]\r\nCOM Port=9\r\nUse Relay=1\r\n"
                                  "[Summary]\r\nPrevRelay1=3\r\n";
    const Outcome outcome =
        Run({"--com", "5", "--mac", "0A:1B:2C:3D:4E:5", "--no-sub-module", "--relay-bin", RelayBin()});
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

}  // namespace
}  // namespace tamsel
