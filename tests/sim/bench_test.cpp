// The simulated bench: its description, the chain of devices, rates, faults and recording.
#include "sim/bench.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/com_ports.h"
#include "serial/serial_port.h"
#include "tests/rcs/bench_client.h"
#include "tests/station_sandbox.h"

#ifdef TAMSEL_SIM_WITH_HCI
#include "sim/hci_device.h"
#endif

namespace tamsel::testing {
namespace {

using sim::Direction;
using sim::FaultKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BenchDescription, DefaultBenchIsAnInstrumentWithTheModuleBehindIt) {
    sim::BenchDescription bench;
    std::string error;
    // ParseBench fills bench from the text, or gives false with a message in error; the default
    // bench text must parse as it stands.
    ASSERT_TRUE(sim::ParseBench(sim::DefaultBench(), bench, error)) << error;
    ASSERT_EQ(bench.devices.size(), 2u);
    const sim::DeviceDescription& instrument = bench.devices[0];
    EXPECT_EQ(instrument.kind, sim::DeviceKind::Instrument);
    ASSERT_EQ(instrument.modules.size(), 1u);
    EXPECT_EQ(instrument.modules[0].id, 30);
    // The instrument's single module entry, id 30 with route 2 then 0, is separate from the Module
    // device that follows as the second device.
    EXPECT_THAT(instrument.modules[0].route, ElementsAre(2, 0));
    EXPECT_EQ(instrument.mac, "02D4E6A1B2C3");
    EXPECT_EQ(bench.devices[1].kind, sim::DeviceKind::Module);
    // Pass-through byte by byte, without delay.
    EXPECT_EQ(instrument.forwardLatencyMs, 0u);
    EXPECT_EQ(instrument.forwardBuffer, 1u);
    EXPECT_EQ(instrument.flowBuffer, 0u);  // it holds any number of bytes
}

TEST(BenchDescription, EveryKeyIsRead) {
    sim::BenchDescription bench;
    std::string error;
    // Each key appears once. Where a key gives fewer values than its fields, the checks pin the
    // defaults: noise without a seed gets seed 1 and both directions, 'inward' alone turns outward
    // off, an outage without 'after' gets afterBytes 0, and 'fault any silence' has no command and
    // times -1.
    ASSERT_TRUE(sim::ParseBench(R"(pace on
split-gap 40
relay "Relay A"   # a comment
  type 0x42
  id 7
  host 0x0102
  baud 9600
  mode 3
  status 0x80
  identity 0x1E bytes 1
  mac "02 D4"
  entry 0x01000002 route 1,2,3 text "two words"
  revision default 5
  revision 0x4085 2
  fault 0x2085 split 2 after 1
  fault any silence
  link 4 uart 6 rate 57600
  select 9
  uart 1 2400
  probe 0x8C 7B 8C 0x01 7D
  probe 0xB8 none
  forward latency 20 buffer 64
  flow-buffer 128
  noise corrupt 1e-5
  noise duplicate 0.5 seed 99 inward
  outage 250 after 0x1000
  outage 40
cradle
  forward buffer 8
)",
                                bench, error))
        << error;
    EXPECT_TRUE(bench.pace);
    EXPECT_EQ(bench.splitGapMs, 40u);
    ASSERT_EQ(bench.devices.size(), 2u);
    // The quoted name keeps its inner spaces and the trailing '# a comment' is ignored.
    const sim::DeviceDescription& relay = bench.devices[0];
    EXPECT_EQ(relay.name, "Relay A");
    EXPECT_EQ(relay.packetType, 0x42);
    EXPECT_EQ(relay.id, 7);
    EXPECT_EQ(relay.hostId, 0x102);
    EXPECT_EQ(relay.baud, 9600);
    EXPECT_EQ(relay.mode, 3);
    EXPECT_EQ(relay.status, 0x80);
    EXPECT_EQ(relay.identity, 0x1Eu);
    EXPECT_EQ(relay.identityBytes, 1);
    EXPECT_EQ(relay.mac, "02 D4");
    EXPECT_EQ(relay.modules.at(0).text, "two words");
    EXPECT_EQ(relay.defaultRevision, 5);
    EXPECT_EQ(relay.revisions.at(0x4085), 2);
    ASSERT_EQ(relay.faults.size(), 2u);
    EXPECT_EQ(relay.faults[0].kind, FaultKind::Split);
    EXPECT_EQ(relay.faults[0].times, 2);
    EXPECT_EQ(relay.faults[0].after, 1);
    EXPECT_FALSE(relay.faults[1].command.has_value());
    EXPECT_EQ(relay.faults[1].times, -1);
    EXPECT_EQ(relay.linkPort, 4);
    EXPECT_EQ(relay.linkUart, 6);
    EXPECT_EQ(relay.linkRate, 57600);
    EXPECT_EQ(relay.selected, 9);
    EXPECT_EQ(relay.uartRates.at(1), 2400);
    // Probe bytes keep the order they were given in, with or without 0x; 'none' stores an empty
    // optional for that frame and not an empty list.
    EXPECT_THAT(relay.probeAnswers.at(0x8C).value(), ElementsAre(0x7B, 0x8C, 0x01, 0x7D));
    EXPECT_FALSE(relay.probeAnswers.at(0xB8).has_value());
    EXPECT_EQ(relay.forwardLatencyMs, 20u);
    EXPECT_EQ(relay.forwardBuffer, 64u);
    EXPECT_EQ(relay.flowBuffer, 128u);
    ASSERT_EQ(relay.noise.size(), 2u);
    EXPECT_EQ(relay.noise[0].kind, sim::NoiseKind::Corrupt);
    EXPECT_DOUBLE_EQ(relay.noise[0].rate, 1e-5);
    EXPECT_EQ(relay.noise[0].seed, 1u);
    EXPECT_EQ(relay.noise[1].kind, sim::NoiseKind::Duplicate);
    EXPECT_DOUBLE_EQ(relay.noise[1].rate, 0.5);
    EXPECT_EQ(relay.noise[1].seed, 99u);
    EXPECT_TRUE(relay.noise[0].outward && relay.noise[0].inward);
    EXPECT_FALSE(relay.noise[1].outward);
    EXPECT_TRUE(relay.noise[1].inward);
    ASSERT_EQ(relay.outages.size(), 2u);
    EXPECT_EQ(relay.outages[0].ms, 250u);
    EXPECT_EQ(relay.outages[0].afterBytes, 0x1000u);
    EXPECT_EQ(relay.outages[1].ms, 40u);
    EXPECT_EQ(relay.outages[1].afterBytes, 0u);
    EXPECT_EQ(bench.devices[1].kind, sim::DeviceKind::Cradle);
    // A device line without a name takes its kind as the name; only the cradle's forward buffer is
    // set, and its latency and flow buffer stay at 0.
    EXPECT_EQ(bench.devices[1].name, "cradle");
    EXPECT_EQ(bench.devices[1].forwardLatencyMs, 0u);
    EXPECT_EQ(bench.devices[1].forwardBuffer, 8u);
    EXPECT_EQ(bench.devices[1].flowBuffer, 0u);
}

TEST(BenchDescription, MistakesAreNamedWithTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "the bench has no device"},
        {"type 0x13\n", "line 1: 'type' before the first device"},
        {"relay\n  colour red\n", "line 2: unknown key 'colour'"},
        {"relay\n  type 0x142\n", "line 2: '0x142' is not a number from 0 to 255"},
        {"relay\n  baud\n", "line 2: 'baud' takes 1 value"},
        {"relay\n  mac \"open\n", "line 2: unterminated quoted text"},
        {"relay\n  identity 5 bytes 3\n", "identity bytes must be 1, 2 or 4"},
        {"relay\n  entry 30 route 2,x\n", "route '2,x' is not a list of bytes"},
        {"relay\n  fault 0x2085 explode\n", "fault kind 'explode'"},
        {"relay\n  probe 0x81 7B 7D\n", "probe frames are 0x80, 0x8C, 0xB0 and 0xB8"},
        {"relay\n  probe 0x80 7B 1FF\n", "'1FF' is not a byte"},
        {"module\nrelay\n", "line 2: nothing can follow the module"},
        {"module\n  type 0x13\n", "a module takes 'baud'"},
        {"relay a b\n", "a device takes one name"},
        {"relay\n  forward\n", "line 2: forward takes 'latency MS', 'buffer BYTES' or both"},
        {"relay\n  forward latency\n",
         "line 2: forward takes 'latency MS', 'buffer BYTES' or both"},
        {"relay\n  forward buffer 64 latency\n", "line 2: forward takes 'latency MS'"},
        {"relay\n\n  forward speed 3\n",
         "line 3: forward takes 'latency' and 'buffer', not 'speed'"},
        {"relay\n  forward buffer 0\n", "line 2: '0' is not a number from 1 to 65536"},
        {"relay\n  forward latency 20 buffer 64k\n",
         "line 2: '64k' is not a number from 1 to 65536"},
        {"relay\n  forward latency -5\n", "line 2: '-5' is not a number from 0 to 60000"},
        {"module\n  forward latency 5\n", "line 2: a module takes 'baud'"},
        {"relay\n  flow-buffer 0\n", "line 2: '0' is not a number from 1 to 65536"},
        {"relay\n  flow-buffer\n", "line 2: 'flow-buffer' takes 1 value"},
        {"module\n  flow-buffer 64\n", "line 2: a module takes 'baud'"},
        {"module\n  noise flip 1e-5\n", "noise kind 'flip' is not corrupt, drop or duplicate"},
        {"module\n  noise corrupt 2\n", "noise rate '2' is not a chance per byte from 0 to 1"},
        {"relay\n  noise drop 1e-4x\n", "noise rate '1e-4x' is not a chance"},
        {"module\n  noise drop 1e-4 seed -3\n", "noise seed '-3' is not a number"},
        {"module\n  noise drop 1e-4 after 3\n", "noise takes 'seed N' after its rate"},
        {"module\n  noise drop\n", "noise takes a kind, a rate per byte, optionally 'seed N'"},
        {"module\n  noise drop 1e-4 seed 1 sideways\n", "noise takes a kind, a rate per byte"},
        {"module\n  outage\n",
         "line 2: outage takes its length in ms and optionally 'after BYTES'"},
        {"module\n  outage 100 before 5\n", "outage takes its length in ms and optionally"},
        {"module\n  outage 0\n", "line 2: '0' is not a number from 1 to 600000"},
        {"relay\n  outage 100 after -1\n", "line 2: '-1' is not a number from 0 to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::BenchDescription bench;
        // Set to 7 before each parse; since it stays 7, a failed parse did not reset or fill at
        // least this field of the description.
        bench.splitGapMs = 7;
        std::string error;
        EXPECT_FALSE(sim::ParseBench(c.text, bench, error));
        EXPECT_THAT(error, HasSubstr(c.error));
        EXPECT_EQ(bench.splitGapMs, 7u);  // untouched
    }
}

TEST(BenchStart, ComNumberIsTheFirstFreeOrTheOneAskedFor) {
    TempDir map;
    // COM1 is taken by a link to /dev/null, so the first free number Start finds is 2, and its
    // link goes in the map folder as COM2.
    ASSERT_TRUE(map.Link("COM1", "/dev/null"));
    sim::BenchOptions options;
    options.mapFolder = map.path();
    std::string error;
    auto first = sim::Bench::Start("relay\n", options, error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(first->ComNumber(), 2);
    EXPECT_EQ(first->LinkPath(), map.Join("COM2"));

    options.comNumber = 2;
    // Asking for COM2 while the first bench holds it gives a null bench with the reason in error.
    EXPECT_EQ(sim::Bench::Start("relay\n", options, error), nullptr);
    EXPECT_THAT(error, HasSubstr("COM2 is taken"));

    options.comNumber = 9;
    auto ninth = sim::Bench::Start("relay\n", options, error);
    ASSERT_NE(ninth, nullptr) << error;
    EXPECT_EQ(ninth->ComNumber(), 9);
    // Stop is called a second time on a bench that is already stopped; after that, the COM9 link
    // must be gone.
    ninth->Stop();
    ninth->Stop();
    EXPECT_FALSE(std::filesystem::exists(map.Join("COM9")));
}

// A process that opens the line as a station does (exclusive flag, then lock) and waits to be
// killed; it tells `ready` once it holds the line. Only system calls after fork: the bench's
// thread may hold a lock of the C library at that moment.
pid_t HoldLineUntilKilled(const std::string& device, int ready) {
    // Only the child goes past this line, and the parent gets its pid back. Every step in the
    // child is a direct system call, and any failure ends it with _exit(1) without writing to
    // ready.
    const pid_t child = ::fork();
    if (child != 0) return child;
    // O_NONBLOCK keeps the open from waiting on the line; TIOCEXCL then refuses further opens, and
    // LOCK_NB makes flock fail at once if the line is already locked.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    const char held = 1;
    if (::write(ready, &held, 1) != 1) ::_exit(1);
    while (true) ::pause();
}

ComDevice OpenWithin(int comNumber, const ComMapSources& sources, std::chrono::seconds deadline) {
    // OpenComDevice is retried every 10 ms until it gives a descriptor or the deadline passes; the
    // last attempt is returned, so a failure still carries its error text.
    const auto end = std::chrono::steady_clock::now() + deadline;
    ComDevice device = OpenComDevice(comNumber, sources);
    while (device.fd < 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        device = OpenComDevice(comNumber, sources);
    }
    return device;
}

// A serial port's exclusive use ends with its last close, also when the station holding it was
// killed: the next station can open the line.
TEST(BenchStart, LineOfAKilledStationOpensForTheNext) {
    TempDir map;
    sim::BenchOptions options;
    options.mapFolder = map.path();
    std::string error;
    auto bench = sim::Bench::Start(sim::DefaultBench(), options, error);
    ASSERT_NE(bench, nullptr) << error;
    const ComMapSources sources{map.path(), "", ""};

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child holds the bench's device line; the parent tries the line only after the byte on
    // ready says that it is held.
    const pid_t station = HoldLineUntilKilled(bench->DevicePath(), ready[1]);
    ASSERT_GT(station, 0);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // While the station lives, opening the same COM number gives fd -1 and an 'is in use' error.
    const ComDevice refused = OpenComDevice(bench->ComNumber(), sources);
    EXPECT_EQ(refused.fd, -1);
    EXPECT_THAT(refused.error, HasSubstr("is in use"));

    ::kill(station, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(station, &status, 0), station);
    // Once SIGKILL and waitpid have ended the station, its descriptors are closed with it;
    // OpenWithin then allows up to 10 s for the line to open for the next station.
    const ComDevice next = OpenWithin(bench->ComNumber(), sources, std::chrono::seconds(10));
    ASSERT_GE(next.fd, 0) << next.error;

    // While this station holds the line, another program's open and close leave it exclusive.
    const int other = ::open(bench->DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) ::close(other);  // root gets past the exclusive flag; others do not
    // A full second of retries must all fail, because the station holding next still keeps the
    // line from any further open.
    const ComDevice second = OpenWithin(bench->ComNumber(), sources, std::chrono::seconds(1));
    EXPECT_EQ(second.fd, -1);
    int exclusive = 0;
    // TIOCGEXCL reads the tty's exclusive flag through the descriptor that this station holds.
    EXPECT_EQ(::ioctl(next.fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    CloseComDevice(next.fd);
}

// A relay on the COM port with an instrument on its port 2 (UART 3).
constexpr std::string_view kRelayAndInstrument = R"(
relay R
  type 0x13
  baud 19200
  link 2 uart 3 rate 9600
instrument I
  type 0x42
  baud 115200
  identity 0x01000000
)";

class Chain : public BenchClient {
  protected:
    void SetUp() override {
        // The station line runs at 19200, the relay's own baud. The relay's hop targets device 3,
        // the number in the 'uart 3' of its link line, and the instrument's hop uses packet type
        // 0x42.
        StartBench(kRelayAndInstrument, 19200);
        relay_ = Hop(0x13);
        relay_.device = 3;
        instrument_ = Hop(0x42);
    }
    HopRecord relay_;
    HopRecord instrument_;
};

TEST_F(Chain, TransparentRelayPassesFramesUntilTheEscape) {
    int32_t identity = 0;
    // Before pass-through is set up, the relay does not forward a 0x42 frame: the read fails with
    // 99, and nothing crosses the hop to the instrument.
    EXPECT_EQ(client_.ReadIdentity(instrument_, identity, 1), 99);  // the relay does not pass it
    EXPECT_TRUE(bench_->Transfers(1).empty());

    // Pass-through at 115200 sets the relay's UART 3 to the instrument's own baud, as the device
    // state shows; ClearTransfers then starts the trace afresh.
    ASSERT_EQ(client_.ConfigurePassThrough(relay_, 115200, false), 0);
    EXPECT_EQ(bench_->DeviceState(0)->uartRates.at(3), 115200);
    bench_->ClearTransfers();

    // Clearing the cache makes the next read ask for the revision again, which is why hop 1 sees
    // 0x2021 twice.
    client_.ClearRevisionCache();
    ASSERT_EQ(client_.ReadIdentity(instrument_, identity, 3), 0);
    EXPECT_EQ(identity, 0x01000000);
    // The same bytes crossed both hops, both ways.
    EXPECT_EQ(bench_->Bytes(0, Direction::Outward), bench_->Bytes(1, Direction::Outward));
    EXPECT_EQ(bench_->Bytes(0, Direction::Inward), bench_->Bytes(1, Direction::Inward));
    EXPECT_EQ(Commands(1), (std::vector<uint16_t>{0x2021, 0x2021}));  // revision query first
    // Frames(0) stays empty even though the same bytes crossed hop 0.
    EXPECT_TRUE(Frames(0).empty());

    const size_t sentBefore = bench_->Bytes(0, Direction::Outward).size();
    ASSERT_EQ(client_.SendEscape(), 0);
    // The escape shows on hop 0 as 18 more bytes, three times the 6-byte sequence checked below;
    // on hop 1 only the last 6 bytes are compared.
    ASSERT_TRUE(
        bench_->WaitForBytes(0, Direction::Outward, sentBefore + 18, std::chrono::seconds(10)));
    EXPECT_FALSE(bench_->DeviceState(0)->transparent);
    // The first escape went through before the relay turned back; the other two stayed.
    const std::vector<uint8_t> escape{0x8F, 0x77, 0x8C, 0x03, 0x1C, 0x44};
    const auto passed = bench_->Bytes(1, Direction::Outward);
    EXPECT_EQ(std::vector<uint8_t>(passed.end() - 6, passed.end()), escape);

    bench_->ClearTransfers();
    // After the escape the relay answers by itself: its mode check shows on hop 0 as the single
    // command 0x2085, and nothing goes on to hop 1.
    client_.CheckMode(relay_, 8);
    EXPECT_EQ(Commands(0), std::vector<uint16_t>{0x2085});
    EXPECT_TRUE(bench_->Transfers(1).empty());
}

TEST_F(Chain, WrongRateTowardTheNextDeviceGarblesEverything) {
    // 57600 toward an instrument at 115200: every transfer that reaches hop 1 is marked garbled
    // with both rates recorded, and no frame is decoded there.
    ASSERT_EQ(client_.ConfigurePassThrough(relay_, 57600, false), 0);
    bench_->ClearTransfers();
    int32_t identity = 0;
    EXPECT_EQ(client_.ReadIdentity(instrument_, identity, 1), 99);
    const auto transfers = bench_->Transfers(1);
    ASSERT_FALSE(transfers.empty());
    for (const auto& transfer : transfers) {
        EXPECT_TRUE(transfer.garbled);
        EXPECT_EQ(transfer.senderRate, 57600);
        EXPECT_EQ(transfer.receiverRate, 115200);
    }
    EXPECT_TRUE(Frames(1).empty());
}

TEST_F(Chain, OnlyTheSelectedPortReachesTheNextDevice) {
    // Port 1 is selected while the instrument sits behind link 2, so bytes leave the station but
    // none reach hop 1.
    ASSERT_EQ(client_.SelectDevice(relay_, 1), 0);
    ASSERT_EQ(client_.ConfigurePassThrough(relay_, 115200, false), 0);
    bench_->ClearTransfers();
    int32_t identity = 0;
    EXPECT_EQ(client_.ReadIdentity(instrument_, identity, 1), 99);
    EXPECT_FALSE(bench_->Bytes(0, Direction::Outward).empty());
    EXPECT_TRUE(bench_->Transfers(1).empty());
}

TEST_F(Chain, DevicesAnswerOnlyTheirOwnPacketType) {
    bench_->ClearTransfers();
    int32_t identity = 0;
    EXPECT_EQ(client_.ReadIdentity(instrument_, identity, 1), 99);  // a 0x42 frame to the relay
    const auto frames = Frames(0);
    ASSERT_EQ(frames.size(), 4u);  // three revision queries and the request
    // Every frame seen at the relay has type 0x42, and no byte goes back inward: the relay, of
    // type 0x13, stays silent.
    for (const auto& frame : frames) EXPECT_EQ(frame.type, 0x42);
    EXPECT_TRUE(bench_->Bytes(0, Direction::Inward).empty());
}

TEST_F(Chain, FaultsCanBeLimitedToOneDeviceAndCount) {
    // Device 5 does not exist in this two-device bench, and a count of 0 is refused; nullopt
    // applies the fault to any command, here twice.
    EXPECT_FALSE(bench_->InjectFault(5, 0x2085, FaultKind::Silence));
    EXPECT_FALSE(bench_->InjectFault(0, 0x2085, FaultKind::Silence, 0));
    ASSERT_TRUE(bench_->InjectFault(0, std::nullopt, FaultKind::Silence, 2));
    int32_t identity = 0;
    // The first read fails with 99 and uses up both silenced answers, so the next read succeeds
    // because the fault's count is spent.
    EXPECT_EQ(client_.ReadIdentity(relay_, identity, 2), 99);
    EXPECT_EQ(client_.ReadIdentity(relay_, identity, 1), 0);
}

class OneRelay : public BenchClient {
  protected:
    void SetUp() override { StartBench("relay R\n  type 0x13\n  baud 19200\n", 19200); }
    // The relay is the only device, at index 0, and the station line runs at its baud of 19200.
    HopRecord relay_ = Hop(0x13);
};

TEST_F(OneRelay, EveryIndexOfTheBaudTableSetsItsRate) {
    const int32_t rates[] = {2400,  4800,  9600,  14400, 19200,  28800,
                             38400, 50000, 57600, 76800, 100000, 115200};
    // The index sent is the rate's position in the table: index 5, for example, sets 28800, and
    // the last frame's payload is then 4, the UART, followed by 5.
    for (uint8_t index = 0; index < std::size(rates); ++index) {
        SCOPED_TRACE(rates[index]);
        ASSERT_EQ(client_.SetUartBaud(relay_, 4, rates[index]), 0);
        EXPECT_EQ(Frames(0).back().payload, (std::vector<uint8_t>{4, index}));
        EXPECT_EQ(bench_->DeviceState(0)->uartRates.at(4), rates[index]);
    }
}

TEST_F(OneRelay, SelectionFFCancelsEveryOneAndOnlyModeTwoIsTransparent) {
    ASSERT_EQ(client_.SelectDevice(relay_, 3), 0);
    EXPECT_EQ(bench_->DeviceState(0)->selected, 3);
    // Selection 0xFF clears any selection, which the state shows as -1.
    ASSERT_EQ(client_.SelectDevice(relay_, 0xFF), 0);
    EXPECT_EQ(bench_->DeviceState(0)->selected, -1);
    // Transparent mode is 2 and no other.
    EXPECT_EQ(client_.SetTransparent(relay_, 3), 99);
    EXPECT_FALSE(bench_->DeviceState(0)->transparent);
    // Mode 3 was refused with 99 and left the relay not transparent; mode 2 succeeds and sets it.
    EXPECT_EQ(client_.SetTransparent(relay_, 2), 0);
    EXPECT_TRUE(bench_->DeviceState(0)->transparent);
}

#ifdef TAMSEL_SIM_WITH_HCI
// How often the module on the bench's device line has been reset.
int ModuleResets(sim::Bench& bench, size_t device) {
    // WithDevice hands the device to the lambda and returns its result; a dynamic_cast to a
    // reference throws std::bad_cast if that device is not an HciDevice.
    return bench.WithDevice(device, [](sim::SimDevice& module) {
        return dynamic_cast<sim::HciDevice&>(module).Module().ResetCount();
    });
}

TEST(BenchModule, ModuleBehindTheInstrumentAnswersItsDownloadProtocol) {
    test::StationSandbox station("bench");
    sim::BenchOptions options;
    options.mapFolder = station.Root() / "map";
    std::string error;
    auto bench = sim::Bench::Start(sim::DefaultBench(), options, error);
    ASSERT_NE(bench, nullptr) << error;

    SerialPort port;
    ASSERT_TRUE(port.Open(static_cast<uint8_t>(bench->ComNumber()), 115200));
    CRcsWrapper client(port);
    HopRecord instrument;
    instrument.packetType = 0x13;
    instrument.device = 3;
    // The hop record, type 0x13 with device 3, is sent a selection of port 2 and then pass-through
    // at 115200, after which the written command goes through to the module.
    client.SelectDevice(instrument, 2);
    ASSERT_EQ(client.ConfigurePassThrough(instrument, 115200, false), 0);

    const std::vector<uint8_t> reset = hci::ResetCommand();
    ASSERT_EQ(port.Write(reset.data(), 6), 6);
    uint8_t answer[64] = {};
    const int n = port.Read(answer, 64);
    // At least 9 bytes must come back, and only the first three are compared; the module, device
    // 1, must then count exactly one reset.
    ASSERT_GE(n, 9);
    EXPECT_THAT(std::vector<uint8_t>(answer, answer + 3), ElementsAre(0x04, 0x0E, 0x04));
    EXPECT_EQ(ModuleResets(*bench, 1), 1);
    port.Close();
}

// A command cut short and nothing after it: the module gives it up once its line has been quiet
// for 20 ms and refuses it as damaged, without waiting for more bytes that would never come.
TEST(BenchModule, ModuleGivesUpACommandLeftIncompleteOnItsOwn) {
    test::StationSandbox station("bench");
    sim::BenchOptions options;
    options.mapFolder = station.Root() / "map";
    std::string error;
    auto bench = sim::Bench::Start("module BLE\n", options, error);
    ASSERT_NE(bench, nullptr) << error;
    SerialPort port;
    ASSERT_TRUE(port.Open(static_cast<uint8_t>(bench->ComNumber()), 115200));
    const std::vector<uint8_t> reset = hci::ResetCommand();
    // Only 5 bytes of the command are written; the 5000 ms read wait is far longer than the
    // module's 20 ms quiet limit, so the answer comes from the module giving up and not from Read
    // timing out.
    ASSERT_EQ(port.Write(reset.data(), 5), 5);  // its check's last byte never goes
    port.readWaitMs = 5000;
    uint8_t answer[64] = {};
    const int n = port.Read(answer, 64);
    hci::PacketSplitter split;
    // A negative Read result is fed as 0 bytes; the splitter must then yield a whole event that
    // refuses the command as damaged.
    split.Feed(answer, static_cast<size_t>(std::max(n, 0)));
    const auto refusal = split.NextEvent();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->opcode, 0x0C03);
    EXPECT_EQ(refusal->status, hci::Status::DamagedCommand);
    // The bench holds only the module, device 0, and the cut command must not have reset it.
    EXPECT_EQ(ModuleResets(*bench, 0), 0);
    port.Close();
}
#endif

// Unpaced, a write crosses a line the moment it is sent, so a device holds bytes only while its
// forward latency keeps them back: then its flow buffer keeps the station's next write waiting
// until the bytes before it have gone on.
using UnpacedFlow = BenchClient;
TEST_F(UnpacedFlow, FullBufferKeepsTheNextWriteUntilTheBytesBeforeItHaveGoneOn) {
    constexpr auto kLatency = std::chrono::milliseconds(500);
    // Runs twice: without a flow buffer, and with one of 8 bytes, which is smaller than each
    // 20-byte write.
    for (const char* flow : {"", "  flow-buffer 8\n"}) {
        SCOPED_TRACE(flow);
        // Relay A holds back every byte for 500 ms before passing it to relay B.
        StartBench(std::string("relay A\n  baud 115200\n  forward latency 500\n") + flow +
                       "relay B\n  baud 115200\n",
                   115200);
        HopRecord relay = Hop(0x13);
        relay.device = 1;
        ASSERT_EQ(client_.ConfigurePassThrough(relay, 115200, false), 0);
        bench_->ClearTransfers();
        const std::vector<uint8_t> first(20, 0x11), second(20, 0x22);
        // The second write goes out only after all 20 bytes of the first are on hop 0, so the two
        // writes reach relay A as two transfers.
        ASSERT_EQ(port_.Write(first.data(), 20), 20);
        ASSERT_TRUE(bench_->WaitForBytes(0, Direction::Outward, 20, std::chrono::seconds(10)));
        ASSERT_EQ(port_.Write(second.data(), 20), 20);
        ASSERT_TRUE(bench_->WaitForBytes(1, Direction::Outward, 40, std::chrono::seconds(10)));

        const auto station = bench_->Transfers(0), beyond = bench_->Transfers(1);
        ASSERT_EQ(station.size(), 2u);
        ASSERT_EQ(beyond.size(), 2u);
        EXPECT_EQ(station[1].bytes, second);
        EXPECT_EQ(beyond[1].bytes, second);
        // Each write goes on half a second after it reached the relay.
        EXPECT_GE(beyond[0].arrivedAt - station[0].arrivedAt, kLatency);
        EXPECT_GE(beyond[1].arrivedAt - station[1].arrivedAt, kLatency);
        if (*flow == '\0') {
            // Nothing keeps the second write back: it reached the relay before the first left.
            EXPECT_LT(station[1].arrivedAt, beyond[0].arrivedAt);
        } else {
            // With the 8-byte flow buffer, the second write cannot reach the relay until the first
            // has left it, about 500 ms later.
            EXPECT_GE(station[1].arrivedAt, beyond[0].arrivedAt);
        }
        // Ends this bench before the next pass starts a new one.
        TearDown();
    }
}

// A module that sends back every byte it receives.
class EchoModule final : public sim::SimDevice {
  public:
    EchoModule() : SimDevice("echo") {}
    // Matches the rate at which the station opens its port.
    int32_t LineRate() const override { return 115200; }
    void FromUpstream(std::span<const uint8_t> bytes, sim::DeviceIo& io) override {
        // Each chunk goes back up as it came, in a single send at 115200.
        io.SendUp({bytes.begin(), bytes.end()}, 115200);
    }
};

struct NoisyRun {
    std::vector<uint8_t> sent;
    // Transfers on hop 0, split by direction.
    std::vector<sim::Transfer> outward, inward;  // hop 0
    std::vector<uint8_t> received;               // back at the station
};

// Sends 5000 bytes to an echo module behind a noisy line and takes back whatever returns.
NoisyRun RunNoisyEcho(const std::string& noise) {
    NoisyRun run;
    test::StationSandbox station("bench");
    sim::BenchOptions options;
    options.mapFolder = station.Root() / "map";
    options.makeModule = [](const sim::DeviceDescription&) {
        return std::make_unique<EchoModule>();
    };
    std::string error;
    // The noise line is the module's only key; makeModule puts an EchoModule in the module's
    // place.
    auto bench = sim::Bench::Start("module\n  " + noise + "\n", options, error);
    EXPECT_NE(bench, nullptr) << error;
    // Without a bench an empty run is returned; the EXPECT above has already recorded the failure.
    if (!bench) return run;
    SerialPort port;
    EXPECT_TRUE(port.Open(static_cast<uint8_t>(bench->ComNumber()), 115200));
    // The pattern shifts by one every 256 bytes, so the blocks differ: byte 1 is 7, and byte 300
    // is (2100 + 1) mod 256 = 53.
    for (size_t i = 0; i < 5000; ++i) run.sent.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    // 50 writes of 100 bytes each; their results are not checked, but the WaitForBytes after them
    // is.
    for (size_t at = 0; at < run.sent.size(); at += 100) port.Write(run.sent.data() + at, 100);
    EXPECT_TRUE(
        bench->WaitForBytes(0, Direction::Outward, run.sent.size(), std::chrono::seconds(10)));
    // Everything the module got is on its way back once as many bytes have crossed inward.
    size_t delivered = 0;
    // Counts outward bytes with duplicates but without drops, which is what the module got and
    // echoes; as many bytes must cross inward before the reading starts.
    for (const sim::Transfer& t : bench->Transfers(0)) {
        if (t.direction != Direction::Outward) continue;
        delivered += t.bytes.size();
        for (const sim::DamagedByte& d : t.damaged) delivered -= d.damage == sim::Damage::Dropped;
    }
    EXPECT_TRUE(bench->WaitForBytes(0, Direction::Inward, delivered, std::chrono::seconds(10)));
    port.readWaitMs = 200;
    uint8_t buffer[SerialPort::kMaxRead];
    // Reads until a Read comes back empty after its 200 ms wait.
    for (int n = 0; (n = port.Read(buffer, sizeof buffer)) > 0;)
        run.received.insert(run.received.end(), buffer, buffer + n);
    for (const sim::Transfer& t : bench->Transfers(0))
        (t.direction == Direction::Outward ? run.outward : run.inward).push_back(t);
    port.Close();
    bench->Stop();
    return run;
}

// The bytes that crossed, with the damage undone where it can be: duplicates left out,
// dropped bytes kept; corrupted ones are counted and checked to differ from `sent` by one bit.
std::vector<uint8_t> Undamaged(const std::vector<sim::Transfer>& transfers,
                               const std::vector<uint8_t>& sent, size_t& damaged) {
    std::vector<uint8_t> crossed;
    for (const sim::Transfer& t : transfers) {
        // mark walks the damage list in step with the bytes, so the list must be in index order;
        // an unmarked byte's damage value is never used.
        auto mark = t.damaged.begin();
        for (size_t i = 0; i < t.bytes.size(); ++i) {
            const bool marked = mark != t.damaged.end() && mark->index == i;
            const sim::Damage damage = marked ? mark++->damage : sim::Damage::Corrupted;
            damaged += marked;
            // A duplicate is an extra copy and is left out; a dropped byte is still in bytes, so
            // it is kept as it is.
            if (marked && damage == sim::Damage::Duplicated) continue;
            // A corrupted byte must differ by one bit from the sent byte at the same position, and
            // the sent byte is kept in its place; past the end of sent, the byte is kept
            // unchanged.
            if (marked && damage == sim::Damage::Corrupted && crossed.size() < sent.size()) {
                const unsigned flipped = t.bytes[i] ^ sent[crossed.size()];
                EXPECT_EQ(__builtin_popcount(flipped), 1) << "byte " << crossed.size();
                crossed.push_back(sent[crossed.size()]);
                continue;
            }
            crossed.push_back(t.bytes[i]);
        }
    }
    return crossed;
}

// The echo module's line dead for 200 ms once 100 bytes have crossed it: whatever would arrive
// on it meanwhile, either way, is lost and marked dropped; afterwards it carries bytes again.
TEST(BenchOutage, DeadLineCarriesNothingWhileItLasts) {
    test::StationSandbox station("bench");
    sim::BenchOptions options;
    options.mapFolder = station.Root() / "map";
    options.makeModule = [](const sim::DeviceDescription&) {
        return std::make_unique<EchoModule>();
    };
    std::string error;
    // A 200 ms outage starts once 100 bytes have crossed the module's line.
    auto bench = sim::Bench::Start("module\n  outage 200 after 100\n", options, error);
    ASSERT_NE(bench, nullptr) << error;
    SerialPort port;
    ASSERT_TRUE(port.Open(static_cast<uint8_t>(bench->ComNumber()), 115200));
    const std::vector<uint8_t> first(300, 0x11);
    ASSERT_EQ(port.Write(first.data(), 300), 300);
    // All 300 bytes of the first write must be recorded on hop 0, whether they crossed or were
    // dropped.
    ASSERT_TRUE(bench->WaitForBytes(0, Direction::Outward, 300, std::chrono::seconds(5)));
    // Ten bytes at a time until some cross whole, for at most 5 s.
    const std::vector<uint8_t> more(10, 0x22);
    size_t sent = 300;
    std::vector<sim::Transfer> outward;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(port.Write(more.data(), 10), 10);
        sent += 10;
        ASSERT_TRUE(bench->WaitForBytes(0, Direction::Outward, sent, std::chrono::seconds(5)));
        outward.clear();
        for (const sim::Transfer& t : bench->Transfers(0))
            if (t.direction == Direction::Outward) outward.push_back(t);
        // Stops at the first 10-byte write that crossed with nothing damaged, which means the line
        // has come back.
        if (outward.back().damaged.empty()) break;
    }
    ASSERT_GE(outward.size(), 2u);
    ASSERT_TRUE(outward.back().damaged.empty()) << "the line never came back";
    // The first 100 bytes crossed, the rest of the first write did not, nor did anything sent
    // before 200 ms had passed.
    ASSERT_EQ(outward[0].damaged.size(), 200u);
    EXPECT_EQ(outward[0].damaged.front().index, 100u);
    for (const sim::DamagedByte& d : outward[0].damaged) EXPECT_EQ(d.damage, sim::Damage::Dropped);
    const auto deadFrom = outward[0].arrivedAt;
    for (size_t i = 1; i + 1 < outward.size(); ++i) {
        EXPECT_EQ(outward[i].damaged.size(), 10u);
        EXPECT_LT(outward[i].arrivedAt - deadFrom, std::chrono::milliseconds(200));
    }
    EXPECT_GE(outward.back().arrivedAt - deadFrom, std::chrono::milliseconds(200));
    // What came back: the echo of the ten bytes that crossed, and nothing else.
    port.readWaitMs = 200;
    uint8_t answer[SerialPort::kMaxRead];
    std::vector<uint8_t> received;
    // Reads until the ten echoed bytes are in, or until a 200 ms wait gives nothing; only the last
    // ten 0x22 bytes crossed whole, so nothing else may come back.
    while (received.size() < 10) {
        const int n = port.Read(answer, sizeof answer);
        if (n <= 0) break;
        received.insert(received.end(), answer, answer + n);
    }
    EXPECT_EQ(received, more);
    port.Close();
    bench->Stop();
}

// Either direction of the noisy line damages about its rate's share of the bytes, each as its
// kind says; the trace marks every one; the same seed damages the same bytes again.
TEST(BenchNoise, LineDamagesBytesBothWaysAsDescribed) {
    for (const char* kind : {"corrupt", "drop", "duplicate"}) {
        SCOPED_TRACE(kind);
        // Seed 11 fixes which bytes are damaged; a rate of 0.02 on 5000 bytes gives about 100
        // damaged each way, and the checks allow 50 to 170.
        const std::string noise = std::string("noise ") + kind + " 0.02 seed 11";
        const NoisyRun run = RunNoisyEcho(noise);
        size_t outwardDamage = 0, inwardDamage = 0;
        const std::vector<uint8_t> outward = Undamaged(run.outward, run.sent, outwardDamage);
        EXPECT_EQ(outward, run.sent);
        // 2% of 5000 bytes: 100 expected each way.
        EXPECT_GE(outwardDamage, 50u);
        EXPECT_LE(outwardDamage, 170u);
        // What came back is what the module received, damaged on its way in turn.
        std::vector<uint8_t> atModule;
        // The outward bytes without the dropped ones, with duplicates and corrupted bytes as they
        // arrived: what the echo module got and sent back.
        for (const sim::Transfer& t : run.outward) {
            auto mark = t.damaged.begin();
            for (size_t i = 0; i < t.bytes.size(); ++i) {
                const bool dropped = mark != t.damaged.end() && mark->index == i &&
                                     mark->damage == sim::Damage::Dropped;
                if (mark != t.damaged.end() && mark->index == i) ++mark;
                if (!dropped) atModule.push_back(t.bytes[i]);
            }
        }
        // The undone inward trace must equal what the module sent, so the inward direction is
        // checked the same way as the outward one.
        EXPECT_EQ(Undamaged(run.inward, atModule, inwardDamage), atModule);
        EXPECT_GE(inwardDamage, 50u);
        EXPECT_LE(inwardDamage, 170u);
        size_t droppedInward = 0, inwardBytes = 0;
        for (const sim::Transfer& t : run.inward) {
            inwardBytes += t.bytes.size();
            for (const sim::DamagedByte& d : t.damaged)
                droppedInward += d.damage == sim::Damage::Dropped;
        }
        // The station reads every inward byte except those dropped on the way.
        EXPECT_EQ(run.received.size(), inwardBytes - droppedInward);

        const NoisyRun again = RunNoisyEcho(noise);
        // A second run with seed 11 gives back the same bytes; seed 12 gives different ones.
        EXPECT_EQ(again.received, run.received);
        const NoisyRun otherSeed = RunNoisyEcho(std::string("noise ") + kind + " 0.02 seed 12");
        EXPECT_NE(otherSeed.received, run.received);
    }
}

}  // namespace
}  // namespace tamsel::testing
