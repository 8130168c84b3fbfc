// Faults a station meets, each run on the simulated bench through tamsel-cli as a child process:
// the port going away, devices answering badly, download tools that crash or flood the log, a
// full file system, damaged settings files, a kill while config.ini is saved. Whatever happens,
// the station ends within its bounded waits, says what happened, reports a unit it could not
// program as not programmed (a damaged settings file gives the defaults, said so), leaves no
// payload behind, and the next job on a healthy bench programs the module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bledownload/payloads.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
#include "tests/station_sandbox.h"

extern char** environ;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default bench: an instrument reporting module 30 behind its port 2 (UART 3), and the
// address the module is to get.
constexpr std::string_view kBench =
    "instrument Meter\n  type 0x13\n  baud 115200\n  identity 0x03000000\n"
    "  mac 02D4E6A1B2C3\n  entry 30 route 2,0 text BLE\n  link 2 uart 3\nmodule BLE\n";
constexpr std::string_view kRelayBin =
    "[Summary]\r\nRelayAmount=5\r\n[Relay5]\r\nName=Meter\r\nRelayType=1\r\nTotalPort=2\r\n"
    "RCS_VER=19\r\nUnit1_Name=Sensor\r\nUnit1_Uart=1\r\nUnit2_Name=BLE\r\nUnit2_Uart=3\r\n"
    "Unit2_AppBaud=115200\r\nBaudrate=115200\r\n";
constexpr std::string_view kAddress = "02D4E6A1B2C3";
constexpr int kComNumber = 7;
// Long enough for any bounded wait of the station; reaching it means the station hung.
constexpr auto kDeadline = 90s;
// How much of standard output is kept from its start and from its end.
constexpr size_t kKeptOutput = 64 * 1024;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, std::string_view bytes, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(path, perms);
}

// text as UTF-16LE without a byte-order mark.
std::string Utf16WithoutBom(std::string_view text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

struct Outcome {
    bool ended = false;  // within kDeadline
    int status = -1;     // exit status; -1 when ended by a signal
    std::string out;     // standard output, or its first and last kKeptOutput bytes
    uint64_t outBytes = 0;
    std::string err;
    long maxRssKiB = 0;  // of tamsel-cli and the tools it ran
    std::string Text() const { return out + err; }
};

struct ChildOptions {
    std::vector<std::string> env;  // NAME=value, replacing the inherited value
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

// Runs program with args in a process group of its own, input from /dev/null, and collects its
// output until it ends; at the deadline the group is killed.
Outcome RunChild(const std::string& program, std::vector<std::string> args,
                 const ChildOptions& options) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](auto& o) {
            return entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1);
        });
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Outcome outcome;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return outcome;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return outcome;
    const auto start = std::chrono::steady_clock::now();
    // Only async-signal-safe calls between fork and exec: the bench's thread may hold a lock.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (options.fileSizeLimit != RLIM_INFINITY) {
            const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // A write past the limit then fails with EFBIG, as one on a full disk fails.
            ::signal(SIGXFSZ, SIG_IGN);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return outcome;
    }

    std::string tail;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    char buffer[65536];
    bool reaped = false;
    int status = 0;
    rusage usage{};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (std::chrono::steady_clock::now() - start > kDeadline) break;
        const int ready = ::poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) break;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(p.fd);
                p.fd = -1;
                continue;
            }
            if (&p == &fds[1]) {
                outcome.err.append(buffer, static_cast<size_t>(n));
                continue;
            }
            outcome.outBytes += static_cast<uint64_t>(n);
            const size_t head = std::min(static_cast<size_t>(n),
                                         kKeptOutput - std::min(kKeptOutput, outcome.out.size()));
            outcome.out.append(buffer, head);
            tail.append(buffer + head, static_cast<size_t>(n) - head);
            if (tail.size() > 2 * kKeptOutput) tail.erase(0, tail.size() - kKeptOutput);
        }
        // A process the child left behind may hold the pipes; the child's end ends the run.
        if (!reaped && ::wait4(pid, &status, WNOHANG, &usage) == pid) reaped = true;
        if (reaped && ready == 0) break;
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    while (!reaped && std::chrono::steady_clock::now() - start <= kDeadline) {
        reaped = ::wait4(pid, &status, WNOHANG, &usage) == pid;
        if (!reaped) std::this_thread::sleep_for(10ms);
    }
    outcome.ended = reaped;
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
    }
    if (tail.size() > kKeptOutput) tail.erase(0, tail.size() - kKeptOutput);
    if (outcome.outBytes > outcome.out.size() + tail.size()) outcome.out += "\n[...]\n";
    outcome.out += tail;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.maxRssKiB = usage.ru_maxrss;
    return outcome;
}

// When the bench goes away during a row, as a USB adapter pulled out: the station's open port
// hangs up.
struct Vanish {
    enum class When { Never, AtRequest, AfterBytes };
    When when = When::Never;
    // AtRequest: this request of the first device is left unanswered and the bench stops once
    // the device has it, so the station is waiting for the answer.
    uint16_t command = 0;
    // AfterBytes: the bench stops once this many bytes went out across the hop.
    size_t hop = 0;
    size_t bytes = 0;
};

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("tamsel-faults");
        root_ = sandbox_->Root();
        WriteFile(RelayBin(), kRelayBin);
    }
    void TearDown() override {
        bench_.reset();
        sandbox_.reset();
    }

    void StartBench(std::string_view description) {
        bench_.reset();
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root_ / "map").string();
        options.comNumber = kComNumber;
        bench_ = sim::Bench::Start(description, options, error);
        ASSERT_TRUE(bench_) << error;
    }

    // tamsel-cli on the bench's port with the station's relay.bin and shortened pauses. Every
    // bench's module has the same address, so each job after the first is rework.
    Outcome RunCli(ChildOptions options = {}) {
        options.env.push_back("TAMSEL_PAUSE_DIVISOR=1000");
        return RunChild(TAMSEL_CLI_PATH,
                        {"--com", std::to_string(kComNumber), "--relay-bin", RelayBin().string(),
                         "--allow-duplicate"},
                        options);
    }

    // Runs tamsel-cli while the bench goes away as vanish says.
    Outcome RunCliWhile(const Vanish& vanish, ChildOptions options) {
        if (vanish.when == Vanish::When::AtRequest) {
            EXPECT_TRUE(bench_->InjectFault(0, vanish.command, sim::FaultKind::Silence, -1));
        }
        std::atomic<bool> over{false};
        std::atomic<bool> stopped{false};
        std::thread watcher([&] {
            if (vanish.when == Vanish::When::Never) return;
            while (!over) {
                bool seen = false;
                if (vanish.when == Vanish::When::AtRequest) {
                    const auto state = bench_->DeviceState(0);
                    seen =
                        state && std::any_of(state->frames.begin(), state->frames.end(),
                                             [&](auto& f) { return f.command == vanish.command; });
                    if (!seen) std::this_thread::sleep_for(1ms);
                } else {
                    seen = bench_->WaitForBytes(vanish.hop, sim::Direction::Outward, vanish.bytes,
                                                20ms);
                }
                if (seen) {
                    bench_->Stop();
                    stopped = true;
                    return;
                }
            }
        });
        Outcome outcome = RunCli(std::move(options));
        over = true;
        watcher.join();
        if (vanish.when != Vanish::When::Never) {
            EXPECT_TRUE(stopped) << "the bench never went away";
        }
        return outcome;
    }

    fs::path RelayBin() const { return root_ / "relay.bin"; }
    fs::path ConfigIni() const { return root_ / "data" / "Quollworks" / "Tamsel" / "config.ini"; }
    fs::path WorkFolder() const {
        return root_ / "data" / "Tamsel" / ("COM" + std::to_string(kComNumber));
    }
    fs::path ToolFolder() const { return root_ / "tools"; }

    // What a run left in the working folder and the temporary files it may make.
    std::vector<std::string> LeftBehind() const {
        std::vector<std::string> files;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(WorkFolder(), ignored)) {
            files.push_back(entry.path().filename().string());
        }
        for (const char* temp : {"Temp.ini", "Temp.hex", "Temp.boot"}) {
            if (fs::exists(root_ / "tmp" / temp)) files.push_back(temp);
        }
        return files;
    }

    std::string ModuleAddress() const {
        return bench_->WithDevice(1, [](sim::SimDevice& device) {
            auto* module = dynamic_cast<sim::HciDevice*>(&device);
            return module ? module->Module().DeviceAddress() : std::string();
        });
    }

    // The next job, on a healthy bench with the station's files as the last run left them.
    void ExpectNextJobProgramsTheModule() {
        StartBench(kBench);
        const Outcome next = RunCli();
        EXPECT_TRUE(next.ended) << next.Text();
        EXPECT_EQ(next.status, 0) << next.Text();
        EXPECT_NE(next.out.find("Download succeeded"), std::string::npos) << next.Text();
        EXPECT_EQ(ModuleAddress(), kAddress);
        EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
    }

    std::optional<test::StationSandbox> sandbox_;
    fs::path root_;
    std::unique_ptr<sim::Bench> bench_;
};

// A program of the station's tool folder: a shell script.
struct Tool {
    const char* name;
    const char* script;
};

// Every answer of the first device to a command, from the `after`th on, gets the fault.
struct Fault {
    uint16_t command;
    sim::FaultKind kind;
    int after = 0;
};

TEST_F(Faults, EachFaultEndsTheJobWithItsReasonAndNothingLeftBehind) {
    struct Row {
        const char* fault;
        std::string bench{kBench};
        Vanish vanish{};
        std::optional<Fault> answer{};
        std::vector<Tool> tools{};
        rlim_t fileSizeLimit = RLIM_INFINITY;
        uint64_t floods = 0;              // bytes of output the tools write
        int status = 0;                   // tamsel-cli's exit status
        std::vector<std::string> says{};  // in its output, in this order
    };
    using When = Vanish::When;
    const std::string port = "COM" + std::to_string(kComNumber);
    const rlim_t fullAtGenerator = EmbeddedPayload(141, "exe").size() - 1;
    ASSERT_GT(fullAtGenerator, 64u * 1024) << "cgs.exe is too small for this fixture";
    ASSERT_LT(EmbeddedPayload(147, "btp").size(), 16u * 1024);
    const Row rows[] = {
        {.fault = "the port goes away during discovery",
         .vanish = {When::AtRequest, 0x2021},
         .status = 4,
         .says = {"The port went away (" + port + ").\r\n",
                  "ERROR: CODE[4]: Failed to open COM port."}},
        {.fault = "the port goes away during the relay set-up",
         .vanish = {When::AtRequest, 0x423A},
         .status = 16,
         .says = {"Try to cancel all devices selection...Failed!\r\nThe port went away (" + port +
                      ").\r\n",
                  "INFORMATION: CODE[16]: Failed to cancel all devices selection."}},
        {.fault = "the port goes away during the download",
         .vanish = {When::AfterBytes, 0, 1, 8000},
         .status = 12,
         .says = {"ChipLoad: error: the port went away (" + port + ")",
                  "INFORMATION: CODE[12]: Failed to upgrade firmware."}},
        {.fault = "the instrument answers garbage",
         .answer = Fault{0x423A, sim::FaultKind::Garbage},
         .status = 16,
         .says = {"Try to cancel all devices selection...Failed!\r\n",
                  "INFORMATION: CODE[16]: Failed to cancel all devices selection."}},
        {.fault = "the instrument answers half a frame",
         // The rest of the answer comes long after the station has stopped waiting for it.
         .bench = "split-gap 3000\n" + std::string(kBench),
         .answer = Fault{0x423B, sim::FaultKind::Split},
         .status = 16,
         .says = {"Try to set UART3's baudrate to APP(115200)...Failed!\r\n",
                  "INFORMATION: CODE[16]: Failed to cancel all devices selection."}},
        {.fault = "the instrument answers nothing",
         .answer = Fault{0x423A, sim::FaultKind::Silence, 1},
         .status = 16,
         .says = {"Try to select the specified device(2)...Failed!\r\n",
                  "INFORMATION: CODE[16]: Failed to cancel all devices selection."}},
        {.fault = "the generator crashes",
         .tools = {{"cgs.exe", "#!/bin/sh\nkill -SEGV $$\n"}},
         .status = 12,
         .says = {"cgs.exe was ended by signal 11 (Segmentation fault).\r\n",
                  "Tamsel: Can not find the HEX file!",
                  "INFORMATION: CODE[12]: Failed to upgrade firmware."}},
        {.fault = "the download tool writes 100 MB and fails",
         .tools = {{"ChipLoad.exe",
                    "#!/bin/sh\nyes 'ChipLoad: 0123456789abcdef' | head -c 100000000\n"
                    "echo 'ChipLoad: Download FAILED'\nexit 1\n"}},
         .floods = 100000000,
         .status = 12,
         .says = {"ChipLoad: 0123456789abcdef\n", "ChipLoad: Download FAILED\n",
                  "INFORMATION: CODE[12]: Failed to upgrade firmware."}},
        {.fault = "the working folder's file system is full",
         // A file-size limit on tamsel-cli and its tools: a write past it fails (EFBIG) as one
         // on a full disk does (ENOSPC), and unlike a small file system it needs no mount, which
         // a container does not allow. The limit lies just below the size of cgs.exe, the second
         // payload, whose size depends on the build (under 180 KiB at -O3); the first payload,
         // the production record and config.ini stay far below it.
         .fileSizeLimit = fullAtGenerator,
         .status = 12,
         .says = {"Tamsel: Cannot write " + WorkFolder().string() + ".",
                  "/cgs.exe: File too large\n", "Tamsel: Can not generate the Hex file!",
                  "INFORMATION: CODE[12]: Failed to upgrade firmware."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        StartBench(row.bench);
        if (row.answer) {
            ASSERT_TRUE(bench_->InjectFault(0, row.answer->command, row.answer->kind, -1,
                                            row.answer->after));
        }
        ChildOptions options;
        options.fileSizeLimit = row.fileSizeLimit;
        fs::remove_all(ToolFolder());
        if (!row.tools.empty()) {
            for (const Tool& tool : row.tools)
                WriteFile(ToolFolder() / tool.name, tool.script, fs::perms(0755));
            options.env.push_back("TAMSEL_TOOL_DIR=" + ToolFolder().string());
        }

        const Outcome outcome = RunCliWhile(row.vanish, options);
        EXPECT_TRUE(outcome.ended) << "still running after " << kDeadline.count() << " s\n"
                                   << outcome.Text();
        EXPECT_EQ(outcome.status, row.status) << outcome.Text();
        size_t at = 0;
        for (const std::string& text : row.says) {
            const size_t found = outcome.Text().find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n====\n" << outcome.Text();
            if (found != std::string::npos) at = found + text.size();
        }
        EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
        // A flood of output goes through to the log and is never held whole. Under
        // AddressSanitizer the memory figure is mostly the sanitizer's own (its quarantine of
        // freed blocks alone may reach 256 MB), so it is judged in the plain build only.
        if (row.floods > 0) {
            EXPECT_GE(outcome.outBytes, row.floods);
            if (!kAddressSanitizer) {
                EXPECT_LT(outcome.maxRssKiB, 64 * 1024) << "KiB";
            }
        }
        // Where the bench stayed, the clean-up left its instrument back in command mode, as
        // the next unit on it needs.
        if (row.vanish.when == Vanish::When::Never) {
            const auto instrument = bench_->DeviceState(0);
            ASSERT_TRUE(instrument);
            EXPECT_FALSE(instrument->transparent);
        }
        ExpectNextJobProgramsTheModule();
    }
}

// Bytes that are no text: every byte value, zero included.
std::string BinaryBytes() {
    std::string bytes;
    for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return bytes;
}

// config.ini as a job on the default bench leaves it: the job's own values.
constexpr std::string_view kConfigIni =
    "[Basic Information]\r\nCOM Port=7\r\nUse Relay=1\r\nHost ID=2\r\nUnit ID=0\r\nRelay ID=0\r\n"
    "[Summary]\r\nPrevRelay1=5\r\nPrevRelay2=2\r\nPrevRelay3=0\r\nPrevRelay4=0\r\n";

TEST_F(Faults, DamagedSettingsFilesAreSaidWhatWasMadeOfThem) {
    struct Row {
        const char* fault;
        bool relayBin = false;  // else config.ini
        std::string bytes{};    // the damaged file
        int status = 0;         // tamsel-cli's exit status
        std::vector<std::string> says{};
        std::string configAfter{kConfigIni};  // config.ini after the job
    };
    const std::string config = ": " + ConfigIni().string() + ": ";
    const std::string relays = ": " + RelayBin().string() + ": ";
    const std::string binary = BinaryBytes();
    const Row rows[] = {
        {.fault = "config.ini cut inside a line",
         .bytes = std::string(kConfigIni.substr(0, 40)),
         .says = {config + "line 3 is neither a [section] nor a key=value line: skipped\n"},
         .configAfter = "[Basic Information]\r\nCOM Port=7\r\nHost ID=2\r\nUnit ID=0\r\n"
                        "Relay ID=0\r\nUse Relay=1\r\nUse Rel\r\n[Summary]\r\nPrevRelay1=5\r\n"
                        "PrevRelay2=2\r\nPrevRelay3=0\r\nPrevRelay4=0"},
        {.fault = "config.ini empty",
         .bytes = "",
         .says = {config + "empty: every value takes its default\n"},
         .configAfter = "[Basic Information]\nCOM Port=7\nHost ID=2\nUnit ID=0\nRelay ID=0\n"
                        "Use Relay=1\n[Summary]\nPrevRelay1=5\nPrevRelay2=2\nPrevRelay3=0\n"
                        "PrevRelay4=0\n"},
        {.fault = "config.ini binary",
         .bytes = binary,
         .says = {config + "not a text file (it holds a zero byte)\n",
                  config + "line 1 is neither a [section] nor a key=value line: skipped\n"},
         // Nothing of it is lost: the job's values follow it.
         .configAfter = binary +
                        "\n[Basic Information]\nCOM Port=7\nHost ID=2\nUnit ID=0\nRelay ID=0\n"
                        "Use Relay=1\n[Summary]\nPrevRelay1=5\nPrevRelay2=2\nPrevRelay3=0\n"
                        "PrevRelay4=0"},
        {.fault = "config.ini UTF-16 without its byte-order mark",
         .bytes = Utf16WithoutBom(kConfigIni),
         .says = {config + "no byte-order mark: read as UTF-16LE\n"},
         .configAfter = Utf16WithoutBom(kConfigIni)},
        {.fault = "relay.bin cut inside a line",
         .relayBin = true,
         .bytes = std::string(kRelayBin.substr(0, 52)),
         .status = 12,
         .says = {relays + "line 5 is neither a [section] nor a key=value line: skipped\n"}},
        {.fault = "relay.bin empty",
         .relayBin = true,
         .bytes = "",
         .status = 4,
         .says = {relays + "empty: every value takes its default\n",
                  "The route goes through relay 5, which relay.bin does not describe.",
                  "ERROR: CODE[4]: Failed to open COM port."}},
        {.fault = "relay.bin binary",
         .relayBin = true,
         .bytes = binary,
         .status = 4,
         .says = {relays + "not a text file (it holds a zero byte)\n",
                  "The route goes through relay 5, which relay.bin does not describe.",
                  "ERROR: CODE[4]: Failed to open COM port."}},
        {.fault = "relay.bin UTF-16 without its byte-order mark",
         .relayBin = true,
         .bytes = Utf16WithoutBom(kRelayBin),
         .says = {relays + "no byte-order mark: read as UTF-16LE\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        StartBench(kBench);
        WriteFile(RelayBin(), row.relayBin ? row.bytes : kRelayBin);
        WriteFile(ConfigIni(), row.relayBin ? kConfigIni : row.bytes);

        const Outcome outcome = RunCli();
        EXPECT_TRUE(outcome.ended) << outcome.Text();
        EXPECT_EQ(outcome.status, row.status) << outcome.Text();
        // The job's log on standard output, tamsel-cli's own lines and the boxes on standard error.
        for (const std::string& text : row.says)
            EXPECT_NE((outcome.out + outcome.err).find(text), std::string::npos) << text << "\n"
                                                                                 << outcome.Text();
        EXPECT_EQ(ReadFile(ConfigIni()), row.configAfter);
        EXPECT_EQ(LeftBehind(), std::vector<std::string>{});

        WriteFile(RelayBin(), kRelayBin);
        ExpectNextJobProgramsTheModule();
    }
}

TEST_F(Faults, KilledWhileSavingConfigTheFileIsTheOldOrTheNewOne) {
    // Large enough that a save takes a while and is often caught in the middle.
    std::string notes = "[Notes]\r\n";
    for (int i = 0; i < 2000; ++i) notes += "Line" + std::to_string(i) + "=kept as it is\r\n";
    const auto configWithPort = [&](int port) {
        return "[Basic Information]\r\nCOM Port=" + std::to_string(port) +
               "\r\nUse Relay=0\r\nHost ID=0\r\nUnit ID=0\r\nRelay ID=0\r\n" + notes;
    };
    // The saver writes port 5 and port 6 in turn.
    const std::string before = configWithPort(9), first = configWithPort(5),
                      second = configWithPort(6);
    const auto startSaver = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const char* argv[] = {CONFIG_SAVER_PATH, nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        return pid;
    };
    const auto killSaver = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFSIGNALED(status);
    };

    // How long the saver takes to its first complete save: the kills below fall before, into
    // and after it, and into the saves that follow.
    WriteFile(ConfigIni(), before);
    const auto start = std::chrono::steady_clock::now();
    const pid_t timed = startSaver();
    ASSERT_GT(timed, 0);
    while (ReadFile(ConfigIni()) == before && std::chrono::steady_clock::now() - start < kDeadline)
        std::this_thread::sleep_for(100us);
    const auto firstSave = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(killSaver(timed)) << "the saver ended by itself";
    ASSERT_NE(ReadFile(ConfigIni()), before) << "no save was ever completed";

    std::mt19937 random(11);  // the same moments on every run
    std::uniform_int_distribution<int64_t> delayUs(
        0, std::chrono::duration_cast<std::chrono::microseconds>(firstSave).count() * 2);
    int untouched = 0, saved = 0;  // kills that left the old file, and a saved one
    for (int kill = 0; kill < 60; ++kill) {
        SCOPED_TRACE(kill);
        WriteFile(ConfigIni(), before);
        const pid_t pid = startSaver();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ASSERT_TRUE(killSaver(pid)) << "the saver ended by itself";
        const std::string now = ReadFile(ConfigIni());
        EXPECT_TRUE(now == before || now == first || now == second) << now.substr(0, 200);
        untouched += now == before;
        saved += now == first || now == second;
    }
    // The kills fell both before the first save and after one: the test saw both sides.
    EXPECT_GT(untouched, 0);
    EXPECT_GT(saved, 0);
}

}  // namespace
}  // namespace tamsel
