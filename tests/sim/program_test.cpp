// tamsel-sim as a child process: the COM line it prints, its link, how it stops.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/pty_pair.h"
#include "tools/hci/hci_protocol.h"

namespace tamsel::testing {
namespace {

using ::testing::HasSubstr;

// A running tamsel-sim with its standard output and error on pipes.
class SimProcess {
  public:
    // Starts the simulator as a child: makes two pipes, forks, and in the child puts the pipes'
    // write ends on descriptors 1 and 2 before executing TAMSEL_SIM_PROGRAM with args after it. If
    // either pipe cannot be made, pid_ stays -1, so tests that assert pid() > 0 stop there and the
    // destructor has nothing to kill.
    explicit SimProcess(std::vector<std::string> args) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // Only the child sees 0 here. dup2 gives descriptors 1 and 2 without close-on-exec, while
        // the original pipe descriptors carry O_CLOEXEC and close at exec, so the program keeps
        // just its standard output and error.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv;
            // The program path goes first so it becomes argv[0]. argv points into args, which is
            // still alive when execv runs because the child never leaves this block.
            args.insert(args.begin(), TAMSEL_SIM_PROGRAM);
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has closed its copies of the write ends, so reads on these see end of file
        // once the child exits.
        out_ = out[0];
        err_ = err[0];
    }
    // Only a child that was started and not yet reaped (status_ still -1) is killed, and it is
    // then reaped so no zombie is left behind.
    ~SimProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        for (int fd : {out_, err_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // The first line of standard output, waiting at most ms.
    std::string FirstLine(int ms) {
        // Reads one byte at a time so nothing past the newline is taken; later lines stay in the
        // pipe for the next call. The ms limit applies to each byte, so the whole wait can be
        // longer. A timeout or end of file returns whatever was read, without the newline.
        std::string line;
        char c = 0;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    int Wait() {
        int status = 0;
        // Exit code for a normal exit, 128 plus the signal number for a signal, the way shells
        // report it. A second Wait finds no child and returns the status kept from the first.
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return status_;
    }
    // Reads standard error until it holds needle; false when ms pass first.
    bool WaitForErrors(const std::string& needle, int ms) {
        // text lives only for this call, so the needle must show up in what this call reads.
        // Anything read here is gone for a later Errors(). The ms limit applies to each poll.
        std::string text;
        char buffer[256];
        pollfd p{err_, POLLIN, 0};
        while (text.find(needle) == std::string::npos) {
            if (::poll(&p, 1, ms) != 1) return false;
            const ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    std::string Errors() {
        std::string text;
        char buffer[256];
        ssize_t n = 0;
        // err_ is blocking, so this loop returns only when the child has closed standard error.
        // Call it after Wait, as the tests do.
        while ((n = ::read(err_, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
};

// Runs the program once for SIGTERM and once for SIGINT. Each run must print COM4, make the
// symlink, exit with 0 on the signal and remove the link.
TEST(SimProgram, ServesUntilStoppedAndRemovesItsLink) {
    TempDir map;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        SimProcess sim({"--dir", map.path(), "--com", "4"});
        ASSERT_GT(sim.pid(), 0);
        EXPECT_EQ(sim.FirstLine(10000), "COM4");
        EXPECT_TRUE(std::filesystem::is_symlink(map.Join("COM4")));
        ASSERT_EQ(::kill(sim.pid(), signal), 0);
        EXPECT_EQ(sim.Wait(), 0);
        EXPECT_FALSE(std::filesystem::exists(map.Join("COM4")));
    }
}

TEST(SimProgram, MapFolderComesFromTheEnvironment) {
    TempDir map;
    // COM1 is already taken, so a program that reads this folder from the environment must choose
    // COM2.
    ASSERT_TRUE(map.Link("COM1", "/dev/null"));
    // Set before the fork so the child inherits it, and unset right after so later tests run
    // without it.
    ASSERT_EQ(::setenv("TAMSEL_SERIAL_DIR", map.path().c_str(), 1), 0);
    SimProcess sim({});
    ::unsetenv("TAMSEL_SERIAL_DIR");
    EXPECT_EQ(sim.FirstLine(10000), "COM2");
    ::kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgram, ServesOneBenchPerComNumber) {
    TempDir map;
    const std::string relays = map.Join("relays.bench");
    std::ofstream(relays) << "relay\nmodule BLE\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ports;
    };
    // --benches 3 with --com 5 gives consecutive ports COM5 to COM7. Two --bench files without
    // --com start at COM1.
    const Case cases[] = {
        {{"--benches", "3", "--com", "5", "--trace"}, {"COM5", "COM6", "COM7"}},
        {{"--bench", relays, "--bench", relays}, {"COM1", "COM2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--dir", map.path()});
        SimProcess sim(args);
        for (const std::string& port : c.ports) {
            EXPECT_EQ(sim.FirstLine(10000), port);
            EXPECT_TRUE(std::filesystem::is_symlink(map.Join(port)));
        }
        // A byte sent to the second bench: its trace line names its port.
        const int line = ::open(map.Join(c.ports[1]).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0);
        EXPECT_EQ(::write(line, "\x7B", 1), 1);
        ::close(line);
        // c.args is the case's own list, without the appended --dir, so only the first case has
        // --trace last.
        if (c.args.back() == "--trace") {
            EXPECT_TRUE(sim.WaitForErrors(c.ports[1] + ": ", 10000));
        }
        ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
        EXPECT_EQ(sim.Wait(), 0);
        for (const std::string& port : c.ports)
            EXPECT_FALSE(std::filesystem::exists(map.Join(port)));
    }
}

// Sends one command to the module on the line and waits for its answer's status.
std::optional<hci::Status> Exchange(int line, const std::vector<uint8_t>& command) {
    // Returns the status of the first whole event the splitter yields. A short write, 10 s of
    // silence or a closed line give nullopt, and bytes after that event in the same read are
    // dropped.
    if (::write(line, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        return std::nullopt;
    hci::PacketSplitter splitter;
    uint8_t buffer[256];
    pollfd p{line, POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1) {
        const ssize_t n = ::read(line, buffer, sizeof buffer);
        if (n <= 0) break;
        splitter.Feed(buffer, static_cast<size_t>(n));
        if (auto event = splitter.NextEvent()) return event->status;
    }
    return std::nullopt;
}

// The dump is the module's whole memory: what was written where it was written, 0xFF elsewhere.
TEST(SimProgram, DumpsTheModulesMemoryWhenStopped) {
    TempDir map;
    const std::string bench = map.Join("module.bench");
    std::ofstream(bench) << "module BLE\n";
    const std::string dump = map.Join("eeprom.bin");
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several);
        std::vector<std::string> args = {"--dir",         map.path(), "--bench", bench,
                                         "--dump-memory", dump,       "--com",   "3"};
        // With two benches the dump path gets each port as a suffix. COM4's module is never
        // written, so its dump is 0xFF throughout.
        if (several) args.insert(args.end(), {"--benches", "2"});
        SimProcess sim(args);
        ASSERT_EQ(sim.FirstLine(10000), "COM3");
        if (several) {
            ASSERT_EQ(sim.FirstLine(10000), "COM4");
        }
        const int line = ::open(map.Join("COM3").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0);
        termios raw{};
        ASSERT_EQ(::tcgetattr(line, &raw), 0);
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, B115200);
        ASSERT_EQ(::tcsetattr(line, TCSANOW, &raw), 0);
        const std::vector<uint8_t> minidriver = hci::MinidriverBlob({0x00, 0xBF});
        const uint8_t data[] = {0x12, 0x34, 0x56};
        // The three bytes are written to EEPROM only after a minidriver has been written to RAM
        // and launched. Each step must succeed before the dump is checked.
        for (const auto& command :
             {hci::RamWriteCommand(hci::kRamBase, minidriver.data(), minidriver.size()),
              hci::LaunchCommand(hci::kRamBase),
              hci::EepromWriteCommand(hci::kEepromBase + 0x100, data, sizeof data)}) {
            EXPECT_EQ(Exchange(line, command), hci::Status::Success);
        }
        ::close(line);
        ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
        EXPECT_EQ(sim.Wait(), 0);

        std::vector<uint8_t> expected(0x10000, 0xFF);
        // The dump starts at kEepromBase, so offset 0x100 in the file holds 12 34 56 and every
        // other byte of the 65536 stays 0xFF.
        std::copy(std::begin(data), std::end(data), expected.begin() + 0x100);
        const std::vector<std::pair<std::string, std::vector<uint8_t>>> files =
            several
                ? std::vector<std::pair<std::string, std::vector<uint8_t>>>{{dump + ".COM3",
                                                                             expected},
                                                                            {dump + ".COM4",
                                                                             std::vector<uint8_t>(
                                                                                 0x10000, 0xFF)}}
                : std::vector<std::pair<std::string, std::vector<uint8_t>>>{{dump, expected}};
        for (const auto& [path, contents] : files) {
            SCOPED_TRACE(path);
            std::ifstream file(path, std::ios::binary);
            const std::vector<uint8_t> got((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
            EXPECT_EQ(got, contents);
        }
    }
}

TEST(SimProgram, DumpThatCannotBeWrittenIsAFailure) {
    TempDir map;
    // The folder does not exist, but the program still starts and prints COM1. The failure shows
    // only at stop, as exit status 2 with a message naming the path.
    SimProcess sim({"--dir", map.path(), "--dump-memory", map.Join("missing/eeprom.bin")});
    ASSERT_EQ(sim.FirstLine(10000), "COM1");
    ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_THAT(sim.Errors(), HasSubstr("cannot write " + map.Join("missing/eeprom.bin")));
}

TEST(SimProgram, BadUseIsExplained) {
    TempDir map;
    const std::string badBench = map.Join("bad.bench");
    std::ofstream(badBench) << "relay\n  speed 9600\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // --benches 2 with --com 255 would need COM255 and COM256, and 256 is out of range. The --help
    // case expects an empty message, which any output contains.
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"--dir", map.path(), "--com", "0"}, 2, "--com takes a number from 1 to 255"},
        {{"--dir", map.path(), "--bench", map.Join("missing")}, 2, "cannot read the bench"},
        {{"--dir", map.path(), "--bench", badBench}, 2, "bench line 2: unknown key 'speed'"},
        {{"--frobnicate"}, 2, "unknown option"},
        {{"--dir", map.path(), "--dump-memory"}, 2, "unknown option or missing value"},
        {{"--dir", map.path(), "--benches", "0"}, 2, "--benches takes a number from 1 to 255"},
        {{"--dir", map.path(), "--benches", "2", "--bench", badBench, "--bench", badBench},
         2,
         "--benches copies one description; it cannot go with several --bench"},
        {{"--dir", map.path(), "--benches", "2", "--com", "255"},
         2,
         "COM number 256 is not from 1 to 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        SimProcess sim(c.args);
        // Only --help succeeds, and it prints its usage on standard output, not on standard error.
        if (c.status == 0) {
            EXPECT_THAT(sim.FirstLine(10000), HasSubstr("Usage: tamsel-sim"));
        }
        // Wait comes before Errors, so standard error is complete when it is read.
        EXPECT_EQ(sim.Wait(), c.status);
        EXPECT_THAT(sim.Errors(), HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace tamsel::testing
