// The programming job end to end on the simulated bench.
#include "job/job.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "job/messages.h"
#include "job/settings.h"
#include "job/station.h"
#include "platform/clock.h"
#include "platform/com_ports.h"
#include "rcs/rcs_wrapper.h"
#include "sim/bench.h"
#include "sim/hci_device.h"
#include "tesslink/tesslink.h"
#include "tests/job/test_window.h"
#include "tests/meter_bench.h"
#include "tests/station_sandbox.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTryOpen = "Try to open COM port by APP's baudrate...";

using test::kMeterRelayBin;

// HexDigitsOf keeps only the characters 0-9, a-f and A-F, in their original order and letter case.
// Separators, spaces, letters past F and the two high bytes in the third case are all dropped, so
// "0a:1b:2c:3d:4e:5" gives eleven digits unchanged.
TEST(MacText, HexDigitsAreKeptInOrderAndCase) {
    EXPECT_EQ(HexDigitsOf("0A-1B-2C-3d-4e-5f"), "0A1B2C3d4e5f");
    EXPECT_EQ(HexDigitsOf("0a:1b:2c:3d:4e:5"), "0a1b2c3d4e5");
    EXPECT_EQ(HexDigitsOf("xyz 02d4e6 \xC3\xA4 G"), "02d4e6");
}

// ModuleTypeFromId returns -1 for identities it does not map. The cases show that more than the
// top byte matters: 0x051F0000 gives 7 but 0x05200000 gives 11, and 0x43000000 gives 6 but
// 0x43010000 gives -1.
TEST(ModuleType, FamilyFromIdentity) {
    struct Case {
        uint32_t identity;
        int32_t family;
    };
    const Case cases[] = {
        {0x01000000, 12}, {0x03123456, 5},  {0x04000000, 10}, {0x051F0000, 7},  {0x05200000, 11},
        {0x00410000, 6},  {0x00470000, 6},  {0x00190000, 13}, {0x43000000, 6},  {0x15000000, 13},
        {0x43010000, -1}, {0x00420000, -1}, {0x02000000, -1}, {0xFFFFFFFF, -1},
    };
    for (const Case& c : cases) {
        // The identity is printed with each failure, since the equality check alone names only the
        // two families.
        SCOPED_TRACE(c.identity);
        // ModuleTypeFromId takes a signed value, so 0xFFFFFFFF reaches it as -1 after the
        // conversion.
        EXPECT_EQ(ModuleTypeFromId(static_cast<int32_t>(c.identity)), c.family);
    }
}

// The base name after the last backslash of a Windows-style path is looked up in the temporary
// folder. Here that folder follows TMPDIR, which the test points at a directory named after the
// process id.
TEST(TempFiles, DeleteTempFileTakesTheBaseNameIntoTheTemporaryFolder) {
    const fs::path dir = fs::temp_directory_path() / ("tamsel-temp-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // getenv's pointer is copied into saved before setenv runs, because setenv may invalidate the
    // old string.
    const char* old = ::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    // The temporary stream writes one byte and closes at the end of the statement, so the file
    // exists before DeleteTempFile is called.
    std::ofstream(dir / "Temp.hex") << "x";
    EXPECT_TRUE(DeleteTempFile("C:\\Users\\op\\Temp.hex"));
    EXPECT_FALSE(fs::exists(dir / "Temp.hex"));
    // False is returned both for a file that is no longer there and for an empty name.
    EXPECT_FALSE(DeleteTempFile("Temp.hex"));  // already gone
    EXPECT_FALSE(DeleteTempFile(""));
    // Only EXPECT checks come before this point, so the environment is always restored or unset,
    // even when a check fails.
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    fs::remove_all(dir);
}

// Each test gets a fresh sandbox, a Station registered as current, and a bench that the test
// starts itself. TearDown undoes these steps in the reverse order.
class JobOnBench : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("tamsel-job");
        root_ = sandbox_->Root();
        // TearDown sets the divisor back to 1, so later tests are not affected by this fixture's
        // value.
        SetPauseDivisor(1000);
        SetCurrentStation(&station_);
    }
    void TearDown() override {
        SetCurrentStation(nullptr);
        // bench_ is null in any test that never called StartBench.
        if (bench_) bench_->Stop();
        SetPauseDivisor(1);
        // The sandbox goes last, after the bench whose map folder lives inside it has stopped.
        sandbox_.reset();
    }

    void StartBench(std::string_view description) {
        std::string error;
        sim::BenchOptions options;
        options.mapFolder = (root_ / "map").string();
        // Start returns null and fills error on failure, and the assertion prints that message.
        // The map folder under root_ keeps each test's files apart.
        bench_ = sim::Bench::Start(description, options, error);
        ASSERT_TRUE(bench_) << error;
    }

    void LoadRelays(std::string_view relayBin) {
        ProfileFile file;
        // The relay text is in sections and keys (see the [Summary] and [RelayN] strings below).
        // LoadRelayTable turns it into the settings' relay table and reports why through error if
        // it fails.
        file.Parse(relayBin);
        std::string error;
        ASSERT_TRUE(LoadRelayTable(file, settings(), &error)) << error;
    }

    // The job's inputs as the window has them after its initialisation and Start.
    void Prepare(std::string_view mac, bool subModule) {
        // Resetting unit 0 to DefaultUnit clears result and done, which lets loops call Prepare
        // and RunJob several times without carrying results over.
        settings().unitTable = {{0, DefaultUnit()}};
        window().SetControlText(kControlMacAddress, mac);
        window().SetControlText(kControlOptions, kDefaultDownloadOptions);
        // The port number goes both into the window control and into StartControls. The MAC and
        // sub-module flag go into StartControls before TakeStartInputs is called.
        window().SetControlText(kControlComPort, std::to_string(bench_->ComNumber()));
        StartControls controls;
        controls.comText = std::to_string(bench_->ComNumber());
        controls.macText = std::string(mac);
        controls.subModuleChecked = subModule;
        TakeStartInputs(settings(), controls);
    }

    int RunJob(std::chrono::seconds deadline = std::chrono::seconds(120)) {
        // StartJob's 0 only means the job was launched. The job's own code arrives in the job-done
        // message. On timeout, the log is printed and -1 is returned.
        EXPECT_EQ(StartJob(), 0);
        const std::optional<int> code = window().WaitForJobDone(deadline);
        EXPECT_TRUE(code.has_value()) << "no job-done message\n" << window().Log();
        return code.value_or(-1);
    }

    // The defaulted equality lets whole request lists be compared with one EXPECT_EQ.
    struct WireRequest {
        uint16_t command;
        std::vector<uint8_t> payload;
        int32_t destination;
        int32_t source;
        bool operator==(const WireRequest&) const = default;
    };
    // The RCS requests the station wrote on the COM port, decoded from the bytes on the wire;
    // probe frames and escape sequences are left out.
    std::vector<WireRequest> WireRequests() {
        std::vector<WireRequest> requests;
        for (const sim::Transfer& transfer : bench_->Transfers(0)) {
            if (transfer.direction != sim::Direction::Outward) continue;
            // Each outward transfer is decoded as a single frame. The frame and payload buffers
            // are sized to the input, which is the most the parser can write.
            std::vector<uint8_t> input = transfer.bytes;
            std::vector<uint8_t> frame(input.size()), payload(input.size());
            int32_t inputLen = static_cast<int32_t>(input.size());
            int32_t frameLen = 0, dest = 0, src = 0, payloadLen = 0;
            uint8_t type = 0, revision = 0;
            uint16_t command = 0;
            // Transfers of five bytes or fewer, or whose second byte is not 0x13, are skipped
            // before parsing. So are any that GetRCSPacket2 fails to decode.
            if (input.size() <= 5 || input[1] != 0x13 ||
                !GetRCSPacket2(frame.data(), &frameLen, &type, &dest, &src, &command, &revision,
                               payload.data(), &payloadLen, input.data(), &inputLen, 0)) {
                continue;
            }
            // Trimming to payloadLen makes the comparison see only the bytes the parser produced.
            payload.resize(static_cast<size_t>(payloadLen));
            requests.push_back({command, payload, dest, src});
        }
        return requests;
    }

    // The device address the simulated module holds in its written image.
    std::string ModuleAddress(size_t device) {
        // WithDevice runs the lambda on the device at that index and returns its result. A device
        // that is not an HciDevice yields an empty string, so a wrong index fails the comparison
        // instead of crashing.
        return bench_->WithDevice(device, [](sim::SimDevice& d) {
            auto* module = dynamic_cast<sim::HciDevice*>(&d);
            return module ? module->Module().DeviceAddress() : std::string();
        });
    }

    JobSettings& settings() { return station_.settings; }
    // at(0) throws if Prepare has not yet filled the unit table.
    const CFirmware& unit() { return station_.settings.unitTable.at(0); }
    test::TestWindow& window() { return scoped_.window; }

    // The optional lets SetUp build the sandbox and TearDown destroy it at chosen points, rather
    // than with the fixture.
    std::optional<test::StationSandbox> sandbox_;
    fs::path root_;
    test::ScopedTestWindow scoped_;
    Station station_;
    std::unique_ptr<sim::Bench> bench_;
};

TEST_F(JobOnBench, MacWithElevenHexDigitsEndsTheJobWithoutOpeningThePort) {
    StartBench("module BLE\n");
    Prepare("0A-1B-2C-3D-4E-5", false);
    // A done flag left from an earlier run is planted, so the test shows that refusing the MAC
    // clears it back to 0.
    CFirmware earlier = DefaultUnit();
    earlier.done = 1;
    settings().unitTable[0] = earlier;
    EXPECT_EQ(RunJob(), 0);
    EXPECT_EQ(unit().result, 26);
    EXPECT_EQ(unit().done, 0);
    EXPECT_EQ(window().Log(), "");
    EXPECT_EQ(window().Progress(), (std::vector<int>{0}));
    EXPECT_EQ(window().ProgressRange(), 1000);
    EXPECT_TRUE(station_.linkPath.empty());
    // Cleanup returns 0 even though no port was ever opened.
    EXPECT_EQ(EndJobCleanup(), 0);
    EXPECT_TRUE(bench_->Bytes(0, sim::Direction::Outward).empty());
}

TEST_F(JobOnBench, PortInUseFailsToOpenWithCodeFour) {
    StartBench("module BLE\n");
    Prepare("0A1B2C3D4E5F", false);
    // The test holds the port open itself, so the job's own open fails and the job returns 4.
    const ComDevice holder = OpenComDevice(bench_->ComNumber());
    ASSERT_GE(holder.fd, 0) << holder.error;
    EXPECT_EQ(RunJob(), 4);
    const std::string log = window().Log();
    EXPECT_TRUE(log.starts_with(std::string(kTryOpen) + "Failed!\r\n")) << log;
    EXPECT_EQ(window().Progress(), (std::vector<int>{0}));
    // A hop is recorded even though the port never opened.
    EXPECT_EQ(station_.linkPath.size(), 1u);
    CloseComDevice(holder.fd);
    EXPECT_EQ(EndJobCleanup(), 0);
}

TEST_F(JobOnBench, DiscoveryOnAPortInUseSaysWhyNoInstrumentAnswered) {
    StartBench(sim::DefaultBench());
    LoadRelays(kMeterRelayBin);
    Prepare("0A1B2C3D4E5F", true);
    const ComDevice holder = OpenComDevice(bench_->ComNumber());
    ASSERT_GE(holder.fd, 0) << holder.error;
    EXPECT_EQ(RunJob(), 4);
    const std::string com = "COM" + std::to_string(bench_->ComNumber());
    // With the sub-module flag set, discovery runs first. It reports which path holds the port
    // instead of logging the "Try to open" line.
    EXPECT_EQ(window().Log(),
              com + " is in use: " + bench_->LinkPath() + " is held by another program\r\n");
    EXPECT_EQ(unit().done, 0);
    CloseComDevice(holder.fd);
    EXPECT_EQ(EndJobCleanup(), 0);
}

TEST_F(JobOnBench, WithoutSubModuleTheModuleIsReachedOverTheBarePort) {
    StartBench("module BLE\n");
    Prepare("0A-1B-2C-3d-4e-5f", false);
    EXPECT_EQ(RunJob(), 0);
    EXPECT_TRUE(window().Log().starts_with(std::string(kTryOpen) + "Succeeded!\r\n"))
        << window().Log();
    // Without a relay, progress goes straight from 70 to 1000.
    EXPECT_EQ(window().Progress(), (std::vector<int>{0, 40, 70, 1000}));
    ASSERT_EQ(station_.linkPath.size(), 1u);
    const HopRecord& target = station_.linkPath.at(kTargetHopKey);
    EXPECT_EQ(target.baudRate, 115200);
    EXPECT_EQ(target.packetType, 19);
    EXPECT_EQ(target.device, 1);
    EXPECT_EQ(target.hostId, 0);  // "0A-1B" reads as 0
    EXPECT_EQ(unit().result, 0);
    EXPECT_EQ(unit().done, 1);
    // The label "0A-1B-2C-3d-4e-5f" ends up in the module as upper-case digits without separators,
    // whereas HexDigitsOf alone keeps the case.
    EXPECT_EQ(ModuleAddress(0), "0A1B2C3D4E5F");
}

// A misread label with a digit too many is refused as fast as one with a digit too few, before
// anything reaches the port; separators do not count.
TEST_F(JobOnBench, MacWithOtherThanTwelveHexDigitsIsRefusedBeforeThePortOpens) {
    StartBench("module BLE\n");
    // Thirteen bare digits, thirteen digits with separators, and twenty-four digits are all
    // refused with result 26. Prepare resets the unit each pass, so each result comes from its own
    // run.
    for (const char* mac : {"0A1B2C3D4E5F6", "0A-1B-2C-3D-4E-5F-60", "0A1B2C3D4E5F0A1B2C3D4E5F"}) {
        SCOPED_TRACE(mac);
        Prepare(mac, false);
        EXPECT_EQ(RunJob(), 0);
        EXPECT_EQ(unit().result, 26);
        EXPECT_EQ(unit().done, 0);
        EXPECT_EQ(window().Log(), "");
        EXPECT_EQ(MessageForCode(unit().result, settings().unitTable), "Invalid MAC address!");
        EXPECT_EQ(EndJobCleanup(), 0);
    }
    // After all three refusals, not one byte was written to the bench.
    EXPECT_TRUE(bench_->Bytes(0, sim::Direction::Outward).empty());
}

// The instrument's address is the unit's; a full label in the field that names another one is
// said in the log, a prefix or the same address in another case is not.
TEST_F(JobOnBench, InstrumentAddressOtherThanTheLabelScannedIsLogged) {
    StartBench(test::MeterBench("02D4E6A1B2C3"));
    LoadRelays(kMeterRelayBin);
    const std::string line =
        "The module reports the address 02D4E6A1B2C3, the label scanned was 02D4E6000061.\r\n";
    // Each pair is a MAC field text and whether the address mismatch line should appear. Only the
    // full label with different digits is logged. The lower-case copy and the six-digit prefix are
    // not.
    for (const auto& [field, logged] : std::vector<std::pair<std::string, bool>>{
             {"02D4E6000061", true}, {"02d4e6a1b2c3", false}, {"02D4E6", false}}) {
        SCOPED_TRACE(field);
        Prepare(field, true);
        EXPECT_EQ(RunJob(), 0);
        EXPECT_EQ(window().Log().find(line) != std::string::npos, logged) << window().Log();
        EXPECT_EQ(unit().result, 0) << window().Log();
        // In every case the field is overwritten with the address the instrument reports.
        EXPECT_EQ(window().GetControlText(kControlMacAddress), "02D4E6A1B2C3");
        EXPECT_EQ(EndJobCleanup(), 0);
    }
}

TEST_F(JobOnBench, InstrumentAddressWithThirteenHexDigitsIsRefused) {
    StartBench(test::MeterBench("02D4E6A1B2C3D"));
    LoadRelays(kMeterRelayBin);
    Prepare("02D4E6", true);
    EXPECT_EQ(RunJob(), 0);
    EXPECT_EQ(unit().result, 26);
    EXPECT_EQ(unit().done, 0);
    // The thirteen-digit address from the instrument is refused before the port is opened, so no
    // open attempt is logged.
    EXPECT_EQ(window().Log().find("Try to open COM port"), std::string::npos) << window().Log();
    EXPECT_EQ(EndJobCleanup(), 0);
}

TEST_F(JobOnBench, DownloadThatDidNotProgramTheModuleIsNotCountedAsDone) {
    // The instrument passes the bytes on, but no module hangs behind it.
    StartBench(
        "instrument Meter\n  type 0x13\n  baud 115200\n  identity 0x03000000\n"
        "  mac 02D4E6A1B2C3\n  entry 30 route 2,0 text BLE\n  link 2 uart 3\n");
    LoadRelays(kMeterRelayBin);
    Prepare("02D4E6", true);
    EXPECT_EQ(RunJob(), 0);
    // The bytes passed through the instrument reach no module, so the unit gets 12 and is not
    // marked done, yet progress still ends at 1000.
    EXPECT_EQ(unit().result, 12);
    EXPECT_EQ(unit().done, 0);
    EXPECT_EQ(window().Progress().back(), 1000);
}

TEST_F(JobOnBench, NoInstrumentAnsweringLeavesTheBarePort) {
    StartBench("module BLE\n");
    Prepare("12345-6789ABC", true);
    EXPECT_EQ(RunJob(), 0);
    EXPECT_TRUE(window().Log().starts_with("No instrument answered on COM" +
                                           std::to_string(settings().comPort) +
                                           " (the probe went unanswered): the address is "
                                           "taken from the MAC field.\r\n" +
                                           std::string(kTryOpen) + "Succeeded!\r\n"))
        << window().Log();
    EXPECT_EQ(station_.linkPath.size(), 1u);
    // The first five characters "12345" give host ID 12345. In the other tests "0A-1B" gives 0 and
    // "00042" gives 42 rather than 66, so the digits are read as decimal.
    EXPECT_EQ(station_.linkPath.at(kTargetHopKey).hostId, 12345);
    EXPECT_FALSE(settings().useRelay);
    EXPECT_EQ(settings().moduleType, -1);
    EXPECT_TRUE(window().Boxes().empty());
}

TEST_F(JobOnBench, InstrumentReportingModuleThirtyIsPassedThroughAlongItsRoute) {
    StartBench(sim::DefaultBench());
    LoadRelays(kMeterRelayBin);
    settings().engineeringMode = true;
    Prepare("00042", true);
    EXPECT_EQ(RunJob(), 0);

    EXPECT_EQ(window().GetControlText(kControlMacAddress), "02D4E6A1B2C3");
    EXPECT_TRUE(window().Boxes().empty() ||
                window().Boxes().front().text != "Please reset test board!");
    EXPECT_TRUE(
        window().Log().starts_with(std::string(kTryOpen) +
                                   "Succeeded!\r\nSetup relay Meter.\r\n"
                                   "Try to cancel all devices selection...Succeeded!\r\n"
                                   "Try to select the specified device(2)...Succeeded!\r\n"
                                   "Try to set UART3's baudrate to APP(115200)...Succeeded!\r\n"))
        << window().Log();
    const std::vector<int> progress = window().Progress();
    EXPECT_EQ(progress, (std::vector<int>{0, 40, 70, 50, 57, 60, 63, 1000}));
    EXPECT_EQ(settings().moduleType, 5);
    EXPECT_TRUE(settings().useRelay);
    // The link selection comes from the module list the instrument reports and from the relay
    // table loaded above.
    EXPECT_EQ(settings().linkSelection, (LinkSelection{{1, 5}, {2, 2}, {3, 0}}));

    // Discovery speaks with the IDs the probe found, the relay path with the relay ID and the
    // host ID from the MAC field's first five characters.
    const std::vector<WireRequest> expected{
        {rcs::kReadMode, {}, 5, 1},
        {rcs::kReadIdentity, {}, 5, 1},
        {rcs::kReadModuleList, {0}, 5, 1},
        {rcs::kReadModuleList, {1}, 5, 1},
        {rcs::kReadMacText, {}, 5, 1},
        {rcs::kReadMode, {}, 0, 42},
        {rcs::kSelectDevice, {0xFF, 0}, 0, 42},
        {rcs::kSelectDevice, {2, 1}, 0, 42},
        {rcs::kReadMode, {}, 0, 42},
        {rcs::kSetUartBaud, {3, 11}, 0, 42},
        {rcs::kSetTransparent, {2}, 0, 42},
    };
    std::vector<WireRequest> requests = WireRequests();
    ASSERT_GE(requests.size(), expected.size());
    requests.resize(expected.size());  // the download's own bytes follow
    EXPECT_EQ(requests, expected);
    // These checks read the instrument's state after the run: transparent mode, device 2 selected,
    // and UART 3 at 115200.
    const sim::RcsDeviceState before = *bench_->DeviceState(0);
    EXPECT_TRUE(before.transparent);
    EXPECT_EQ(before.selected, 2);
    EXPECT_EQ(before.uartRates.at(3), 115200);

    // The clean-up brings the instrument back to command mode.
    const size_t sent = bench_->Bytes(0, sim::Direction::Outward).size();
    EXPECT_EQ(EndJobCleanup(), 0);
    const std::vector<uint8_t> after = bench_->Bytes(0, sim::Direction::Outward);
    // Cleanup appends exactly three escape sequences and nothing else.
    ASSERT_EQ(after.size(), sent + 3 * rcs::kEscapeSequence.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::equal(rcs::kEscapeSequence.begin(), rcs::kEscapeSequence.end(),
                               after.begin() + static_cast<std::ptrdiff_t>(sent + 6 * i)));
    }
    EXPECT_FALSE(bench_->DeviceState(0)->transparent);
    EXPECT_EQ(unit().result, 0);
    EXPECT_EQ(unit().done, 1);
    EXPECT_EQ(ModuleAddress(1), "02D4E6A1B2C3");
}

TEST_F(JobOnBench, RelayRefusingTheSelectionFailsTheUnitButNotTheJob) {
    StartBench(sim::DefaultBench());
    LoadRelays(kMeterRelayBin);
    Prepare("02D4E6", true);
    // The refusal hits the first kSelectDevice request, which is the cancel-all selection. That is
    // why the log ends at the cancel line and progress stops after 50.
    ASSERT_TRUE(bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal, -1));
    EXPECT_EQ(RunJob(), 0);
    // A refused selection gives the unit 16, while RunJob still returns 0 for the job as a whole.
    EXPECT_EQ(unit().result, 16);
    EXPECT_EQ(unit().done, 0);
    EXPECT_TRUE(window().Log().ends_with(
        "Setup relay Meter.\r\nTry to cancel all devices selection...Failed!\r\n"))
        << window().Log();
    EXPECT_EQ(window().Progress(), (std::vector<int>{0, 40, 70, 50, 1000}));
}

TEST_F(JobOnBench, BlePortWhoseUartLiesBeyondTheFamilysPortsSelectsAnUnsetDevice) {
    StartBench(
        "instrument Meter\n  type 0x13\n  baud 115200\n  identity 0x03000000\n"
        "  mac 02D4E6A1B2C3\n  link 2 uart 3\nmodule BLE\n");
    LoadRelays(
        "[Summary]\nRelayAmount=5\n[Relay5]\nName=Meter\nRelayType=1\nTotalPort=2\n"
        "RCS_VER=19\nBaudrate=115200\nUnit1_Name=ble\nUnit1_Uart=3\n");
    Prepare("02D4E6", true);
    EXPECT_EQ(RunJob(), 0);
    // The relay table maps unit 1 to UART 3, so the second hop selects device 3. The test pins the
    // resulting device number 131 in the hop and in the UART log line.
    EXPECT_EQ(settings().linkSelection, (LinkSelection{{1, 5}, {2, 3}}));
    EXPECT_NE(window().Log().find("Try to select the specified device(3)...Succeeded!\r\n"
                                  "Try to set UART131's baudrate to APP(115200)..."),
              std::string::npos)
        << window().Log();
    EXPECT_EQ(station_.linkPath.at(1).device, 131);
}

TEST_F(JobOnBench, CradleRouteGoesThroughTheRelayInsideIt) {
    StartBench(
        "instrument Cradle\n  type 0x13\n  baud 115200\n  identity 0x03000000\n"
        "  mac 02D4E6A1B2C3\n  entry 30 route 1,2 text BLE\n  link 1 uart 4\n"
        "relay Inner\n  type 0x13\n  baud 38400\n  link 2 uart 2\n"
        "module BLE\n");
    // The Cradle (RelayType 2, route 1,2) is set up before the relay Inner inside it.
    LoadRelays(
        "[Summary]\nRelayAmount=5\n"
        "[Relay1]\nName=Inner\nRelayType=1\nTotalPort=2\nRCS_VER=19\nBaudrate=38400\n"
        "Unit2_Uart=2\n"
        "[Relay5]\nName=Cradle\nRelayType=2\nTotalPort=1\nRCS_VER=19\nBaudrate=115200\n"
        "Unit1_Uart=4\n");
    Prepare("02D4E6", true);
    EXPECT_EQ(RunJob(), 0);
    // Each relay's outgoing UART is set to the next hop's rate. The Cradle's UART4 gets Inner's
    // 38400, and Inner's UART2 gets the application's 115200.
    EXPECT_TRUE(
        window().Log().starts_with(std::string(kTryOpen) +
                                   "Succeeded!\r\nSetup relay Cradle.\r\n"
                                   "Try to cancel all devices selection...Succeeded!\r\n"
                                   "Try to select the specified device(1)...Succeeded!\r\n"
                                   "Try to set UART4's baudrate to APP(38400)...Succeeded!\r\n"
                                   "Setup relay Inner.\r\n"
                                   "Try to cancel all devices selection...Succeeded!\r\n"
                                   "Try to select the specified device(2)...Succeeded!\r\n"
                                   "Try to set UART2's baudrate to APP(115200)...Succeeded!\r\n"))
        << window().Log();
    // Transparent mode on device 1 shows the route reached the inner relay. A result other than 16
    // shows no selection was refused.
    EXPECT_TRUE(bench_->DeviceState(1)->transparent);
    EXPECT_NE(unit().result, 16);
}

// On the default bench paced at its line rates (discovery, the relay path and the download
// through the instrument at 115200 Bd, as on a real bench), twice with one window.
TEST_F(JobOnBench, PacedModuleBehindTheInstrumentIsProgrammedWithTheMacTextTwice) {
    // "pace on" makes the bench run at its line rates. The relay table comes from the default
    // relay file instead of the test copy.
    StartBench("pace on\n" + std::string(sim::DefaultBench()));
    std::ifstream relayFile(TAMSEL_DEFAULT_RELAY_BIN);
    LoadRelays(std::string(std::istreambuf_iterator<char>(relayFile), {}));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // The module starts blank each time: the address can only come from this run.
        bench_->WithDevice(1, [](sim::SimDevice& device) {
            // Clearing the EEPROM before each run means a correct address can only come from that
            // run's download.
            dynamic_cast<sim::HciDevice&>(device).Module().SetEeprom({});
        });
        Prepare(kDefaultMacPrefix, true);
        // Generous: the download alone needs about 3 s of line time at 115200 Bd.
        EXPECT_EQ(RunJob(std::chrono::seconds(240)), 0);
        EXPECT_EQ(unit().result, 0) << window().Log();
        EXPECT_EQ(unit().done, 1);
        EXPECT_EQ(window().GetControlText(kControlMacAddress), "02D4E6A1B2C3");
        EXPECT_EQ(ModuleAddress(1), "02D4E6A1B2C3");
        EXPECT_EQ(EndJobCleanup(), 0);
        // Cleanup returns the instrument to command mode, so the second run starts from the same
        // state as the first.
        EXPECT_FALSE(bench_->DeviceState(0)->transparent);
    }
}

}  // namespace
}  // namespace tamsel
