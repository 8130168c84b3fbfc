// CRcsWrapper against the simulated bench: the frames on the wire and what the client makes of
// the answers.
#include <gmock/gmock.h>

#include "tests/rcs/bench_client.h"

namespace tamsel::testing {
namespace {

using sim::Direction;
using sim::FaultKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kStuffedRelay = R"(
relay R1
  type 0x13
  baud 19200
)";

TEST_F(BenchClient, CheckModeReadsAndSetsTheMode) {
    struct Case {
        const char* name;
        int deviceMode;
        uint8_t wanted;
        std::vector<uint16_t> commands;
        uint8_t modeAfter;
    };
    const Case cases[] = {
        {"already in mode 8", 8, 8, {0x2085}, 8},
        {"mode 3 set to 8 and read back", 3, 8, {0x2085, 0x228A, 0x2085}, 8},
        {"mode 0xFB is not read back", 3, 0xFB, {0x2085, 0x228A}, 0xFB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartBench("relay R\n type 0x13\n mode " + std::to_string(c.deviceMode) + "\n", 19200);
        client_.CheckMode(Hop(0x13), c.wanted);
        EXPECT_EQ(Commands(0), c.commands);
        EXPECT_EQ(bench_->DeviceState(0)->mode, c.modeAfter);
        const auto frames = Frames(0);
        if (frames.size() > 1) {
            EXPECT_THAT(frames[1].payload, ElementsAre(c.wanted));
        }
        TearDown();
    }
}

TEST_F(BenchClient, ReadModeGoesOutAsOneStuffedFrame) {
    StartBench("relay R\n type 0x13\n mode 8\n", 19200);
    client_.CheckMode(Hop(0x13), 8);
    // '{', type, LEN 6, destination 5, source 1, command 20 85, sum, '}'.
    EXPECT_THAT(bench_->Bytes(0, Direction::Outward),
                ElementsAre(0x7B, 0x13, 0x06, 0x05, 0x01, 0x20, 0x85, 0xC1, 0x7D));
}

TEST_F(BenchClient, RefusalEndsTheExchangeAfterOneSend) {
    StartBench(kStuffedRelay, 19200);
    bench_->InjectFault(0, 0x2085, FaultKind::Refusal, -1);
    client_.CheckMode(Hop(0x13), 8);
    EXPECT_THAT(Commands(0), ElementsAre(0x2085));
    EXPECT_THAT(bench_->Bytes(0, Direction::Inward),
                ElementsAre(0x7B, 0x13, 0x06, 0x01, 0x05, 0x71, 0x85, 0x70, 0x7D));
}

TEST_F(BenchClient, BadRepliesAreDrainedAndTheRequestSentAgain) {
    struct Case {
        const char* name;
        FaultKind kind;
        int times;
        size_t sends;
        bool succeeds;
    };
    const Case cases[] = {
        {"another command every time", FaultKind::WrongCommand, -1, 3, false},
        {"silence every time", FaultKind::Silence, -1, 3, false},
        {"garbage once", FaultKind::Garbage, 1, 2, true},
        {"a reply split over two reads once", FaultKind::Split, 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartBench("relay R\n type 0x13\n identity 0x01020304\n", 19200);
        bench_->InjectFault(0, 0x2021, c.kind, c.times);
        int32_t identity = -1;
        EXPECT_EQ(client_.ReadIdentity(Hop(0x13), identity, 3), c.succeeds ? 0 : 99);
        EXPECT_EQ(identity, c.succeeds ? 0x01020304 : -1);
        EXPECT_EQ(Commands(0), std::vector<uint16_t>(c.sends, 0x2021));
        TearDown();
    }
}

TEST_F(BenchClient, RevisionIsAskedOnceForLayoutsThatCarryOne) {
    StartBench("relay R\n type 0x42\n revision 0x423A 3\n", 19200);
    const HopRecord hop = Hop(0x42);
    ASSERT_EQ(client_.SelectDevice(hop, 2), 0);
    ASSERT_EQ(client_.SelectDevice(hop, 0xFF), 0);
    const auto frames = Frames(0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].command, 0x423A);
    EXPECT_EQ(frames[0].revision, 0xFF);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[1].revision, 3);
    EXPECT_THAT(frames[1].payload, ElementsAre(2, 1));
    EXPECT_EQ(frames[2].revision, 3);
    EXPECT_THAT(frames[2].payload, ElementsAre(0xFF, 0));
    EXPECT_EQ(client_.revisionCache().at(0x423A), 3);
    EXPECT_EQ(client_.lastReplyCode(), 0x0003433Au);
    EXPECT_EQ(bench_->DeviceState(0)->selected, -1);
}

TEST_F(BenchClient, StuffedTypeSendsNoRevision) {
    StartBench(kStuffedRelay, 19200);
    ASSERT_EQ(client_.SelectDevice(Hop(0x13), 0xFF), 0);
    EXPECT_THAT(bench_->Bytes(0, Direction::Outward),
                ElementsAre(0x7B, 0x13, 0x08, 0x05, 0x01, 0x42, 0x3A, 0xFF, 0x00, 0xE9, 0x7D));
    EXPECT_EQ(client_.revisionCache().at(0x423A), 0xFF);
}

TEST_F(BenchClient, FailedRevisionQueryIsKeptAsAnyRevision) {
    StartBench("relay R\n type 0x42\n revision 0x423D 4\n", 19200);
    bench_->InjectFault(0, 0x423D, FaultKind::Silence, 3);
    EXPECT_EQ(client_.SetTransparent(Hop(0x42), 2), 0);
    const auto frames = Frames(0);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].revision, 0xFF);  // the query failed three times: sent with 0xFF
    EXPECT_EQ(client_.revisionCache().at(0x423D), 0xFF);
}

TEST_F(BenchClient, UartBaudIsSentAsItsIndex) {
    struct Case {
        int32_t baud;
        uint8_t index;
        int32_t deviceRate;
    };
    const Case cases[] = {
        {57600, 8, 57600}, {230400, 0, 2400}, {115200, 11, 115200}, {2400, 0, 2400}};
    StartBench(kStuffedRelay, 19200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        bench_->ClearTransfers();
        ASSERT_EQ(client_.SetUartBaud(Hop(0x13), 3, c.baud), 0);
        const auto frames = Frames(0);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_THAT(frames[0].payload, ElementsAre(3, c.index));
        EXPECT_EQ(bench_->DeviceState(0)->uartRates.at(3), c.deviceRate);
    }
}

TEST_F(BenchClient, IdentityOfOneOrFourBytes) {
    struct Case {
        uint32_t identity;
        int bytes;
        int result;
        int32_t value;
    };
    const Case cases[] = {
        {0x1E, 1, 0, 0x1E},
        {0x05210000, 4, 0, 0x05210000},
        {0x1234, 2, 99, -1},
        {0xFFFFFFFE, 4, 0, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        StartBench("instrument I\n type 0x13\n identity " + std::to_string(c.identity) + " bytes " +
                       std::to_string(c.bytes) + "\n",
                   19200);
        int32_t value = -1;
        EXPECT_EQ(client_.ReadIdentity(Hop(0x13), value, 3), c.result);
        EXPECT_EQ(value, c.value);
        TearDown();
    }
}

TEST_F(BenchClient, MacTextReplacesTheTextOnlyWhenNotEmpty) {
    StartBench("instrument I\n type 0x13\n mac 02D4E6A1B2C3\n", 19200);
    std::string text = "old";
    EXPECT_EQ(client_.ReadMacText(Hop(0x13), text), 0);
    EXPECT_EQ(text, "02D4E6A1B2C3");
    TearDown();

    StartBench("instrument I\n type 0x13\n", 19200);
    EXPECT_EQ(client_.ReadMacText(Hop(0x13), text), 0);
    EXPECT_EQ(text, "02D4E6A1B2C3");
    bench_->InjectFault(0, 0x603A, FaultKind::Refusal);
    EXPECT_EQ(client_.ReadMacText(Hop(0x13), text), 99);
}

TEST_F(BenchClient, ModuleListReadsAtMost32EntriesAndDropsNamelessOnes) {
    std::string description = "instrument I\n type 0x13\n";
    for (int n = 1; n <= 40; ++n) {
        description += " entry " + std::to_string(100 + n) + " route " + std::to_string(n) +
                       ",7 text " + (n == 5 ? std::string("\"\"") : "M" + std::to_string(n)) + "\n";
    }
    StartBench(description, 19200);
    std::vector<ModuleRoute> list;
    ASSERT_EQ(client_.ReadModuleList(Hop(0x13), list), 0);

    const auto frames = Frames(0);
    ASSERT_EQ(frames.size(), 33u);
    for (size_t n = 0; n < frames.size(); ++n) {
        EXPECT_THAT(frames[n].payload, ElementsAre(static_cast<uint8_t>(n)));
    }
    ASSERT_EQ(list.size(), 31u);
    EXPECT_EQ(list[3].moduleId, 104);
    EXPECT_EQ(list[4].moduleId, 106);  // entry 5 had no name
    EXPECT_THAT(list[4].route, ElementsAre(std::pair<const uint8_t, int32_t>{0, 6},
                                           std::pair<const uint8_t, int32_t>{1, 7}));
    EXPECT_STREQ(reinterpret_cast<const char*>(list[4].nameText.data()), "M6");
    EXPECT_EQ(list.back().moduleId, 132);
}

TEST_F(BenchClient, ModuleListOfRevision2HasVariableRoutes) {
    StartBench(R"(
instrument I
  type 0x42
  revision 0x4085 2
  entry 30 route 2,4,6 text "BLE module name long"
  entry 0x01000002 route 9 text S
)",
               19200);
    std::vector<ModuleRoute> list;
    ASSERT_EQ(client_.ReadModuleList(Hop(0x42), list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_THAT(list[0].route, ElementsAre(std::pair<const uint8_t, int32_t>{0, 2},
                                           std::pair<const uint8_t, int32_t>{1, 4},
                                           std::pair<const uint8_t, int32_t>{2, 6}));
    EXPECT_EQ(list[0].moduleId, 30);
    // 19 characters and the forced terminating zero.
    EXPECT_STREQ(reinterpret_cast<const char*>(list[0].nameText.data()), "BLE module name lon");
    EXPECT_EQ(list[1].moduleId, 0x01000002);
    EXPECT_EQ(list[1].route.size(), 1u);
}

TEST_F(BenchClient, ModuleListSkipsAnEntryThatIsNotAnswered) {
    StartBench("instrument I\n type 0x13\n entry 1 text A\n entry 2 text B\n", 19200);
    // The count passes; the request for entry 1 is refused.
    ASSERT_TRUE(bench_->InjectFault(0, 0x4085, FaultKind::Refusal, 1, 1));
    std::vector<ModuleRoute> list;
    ASSERT_EQ(client_.ReadModuleList(Hop(0x13), list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].moduleId, 2);

    bench_->InjectFault(0, 0x4085, FaultKind::Refusal);
    EXPECT_EQ(client_.ReadModuleList(Hop(0x13), list), 99);  // the count itself refused
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(BenchClient, ConfigurePassThroughReportsTheStepThatFailed) {
    struct Case {
        const char* name;
        std::optional<uint16_t> refused;
        int result;
        bool transparent;
    };
    const Case cases[] = {
        {"all steps", std::nullopt, 0, true},
        {"mode refused is not examined", 0x2085, 0, true},
        {"baud refused", 0x423B, 18, false},
        {"transparent refused", 0x423D, 19, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartBench("relay R\n type 0x13\n mode 3\n link 2 uart 4\n", 19200);
        if (c.refused) bench_->InjectFault(0, *c.refused, FaultKind::Refusal, -1);
        HopRecord hop = Hop(0x13);
        hop.device = 4;
        EXPECT_EQ(client_.ConfigurePassThrough(hop, 57600, false), c.result);
        const auto state = bench_->DeviceState(0).value();
        EXPECT_EQ(state.transparent, c.transparent);
        if (c.result == 0) {
            EXPECT_EQ(state.uartRates.at(4), 57600);
        }
        TearDown();
    }
}

TEST_F(BenchClient, EscapeIsWrittenThreeTimes) {
    StartBench(kStuffedRelay, 19200);
    ASSERT_EQ(client_.SendEscape(), 0);
    ASSERT_TRUE(bench_->WaitForBytes(0, Direction::Outward, 18, std::chrono::seconds(10)));
    std::vector<uint8_t> expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), rcs::kEscapeSequence.begin(), rcs::kEscapeSequence.end());
    }
    EXPECT_EQ(bench_->Bytes(0, Direction::Outward), expected);
}

TEST_F(BenchClient, ClosedPortFailsEscapeAndPassThrough) {
    StartBench(kStuffedRelay, 0);
    EXPECT_EQ(client_.SendEscape(), 99);
    EXPECT_EQ(client_.ConfigurePassThrough(Hop(0x13), 115200, true), 15);
    int32_t identity = 7;
    EXPECT_EQ(client_.ReadIdentity(Hop(0x13), identity, 3), 99);
    EXPECT_EQ(identity, 7);
}

// --- Probe ---

TEST_F(BenchClient, ProbeStopsAtAStatusWithoutTheReadyBit) {
    StartBench("relay R\n type 0x42\n baud 19200\n status 0x80\n", 0);
    HopRecord hop;
    EXPECT_FALSE(client_.Probe(hop, static_cast<uint8_t>(bench_->ComNumber()), false));
    const auto transfers = bench_->Transfers(0);
    ASSERT_FALSE(transfers.empty());
    for (const auto& transfer : transfers) EXPECT_EQ(transfer.senderRate, 19200);
    EXPECT_EQ(bench_->DeviceState(0)->probes.size(), 1u);
    EXPECT_EQ(port_.BaudRate(), 19200);
}

TEST_F(BenchClient, ProbeTakesTheStuffedTypeFromALongAnswer) {
    StartBench("relay R\n type 0x13\n probe 0x8C 7B 8C 01 02 7D\n", 0);
    HopRecord hop;
    hop.device = 9;
    ASSERT_TRUE(client_.Probe(hop, static_cast<uint8_t>(bench_->ComNumber()), false));
    EXPECT_EQ(hop.packetType, 0x13);
    EXPECT_EQ(hop.targetId, 5);
    EXPECT_EQ(hop.hostId, 1);
    EXPECT_EQ(hop.device, 9);  // only the addressing is filled
    EXPECT_EQ(port_.readWaitMs, 2000u);
}

TEST_F(BenchClient, ProbeReadsTypeAndIdsFromTheNineByteAnswer) {
    StartBench("relay R\n type 0x42\n id 7\n host 1\n", 0);
    HopRecord hop;
    ASSERT_TRUE(client_.Probe(hop, static_cast<uint8_t>(bench_->ComNumber()), false));
    EXPECT_EQ(hop.packetType, 0x42);
    EXPECT_EQ(hop.targetId, 7);
    EXPECT_EQ(hop.hostId, 1);
    const auto probes = bench_->DeviceState(0)->probes;
    ASSERT_EQ(probes.size(), 4u);
    EXPECT_THAT(probes[3], ElementsAre(0x7B, 0xB8, 0x42, 0x42, 0x7D));
    const auto inward = bench_->Transfers(0).back();
    EXPECT_THAT(inward.bytes, ElementsAre(0x7B, 0xB8, 0x00, 0x07, 0x00, 0x01, 0x42, 0x42, 0x7D));
}

TEST_F(BenchClient, ProbeTakesTheTypeFromTheFiveByteAnswer) {
    // The type list says 0x42; the five-byte answer to the ID query names the type to use.
    StartBench("relay R\n type 0x42\n probe 0xB8 7B B8 54 54 7D\n", 0);
    HopRecord hop;
    ASSERT_TRUE(client_.Probe(hop, static_cast<uint8_t>(bench_->ComNumber()), false));
    EXPECT_EQ(hop.packetType, 0x54);
    EXPECT_EQ(hop.targetId, 5);
    EXPECT_EQ(hop.hostId, 1);
    const auto probes = bench_->DeviceState(0)->probes;
    ASSERT_EQ(probes.size(), 4u);
    EXPECT_THAT(probes[3], ElementsAre(0x7B, 0xB8, 0x42, 0x42, 0x7D));
}

TEST_F(BenchClient, ProbeKeepsDefaultIdsWhenTheIdQueryIsUnanswered) {
    StartBench("relay R\n type 0x52\n probe 0xB8 none\n", 0);
    HopRecord hop;
    ASSERT_TRUE(client_.Probe(hop, static_cast<uint8_t>(bench_->ComNumber()), false));
    EXPECT_EQ(hop.packetType, 0x52);
    EXPECT_EQ(hop.targetId, 5);
    EXPECT_EQ(hop.hostId, 1);
}

TEST_F(BenchClient, ProbeFindsADeviceOnItsSecondRate) {
    StartBench("relay R\n type 0x13\n baud 115200\n", 0);
    HopRecord hop;
    ASSERT_TRUE(client_.Probe(hop, static_cast<uint8_t>(bench_->ComNumber()), true));
    EXPECT_EQ(hop.packetType, 0x13);
    EXPECT_EQ(port_.BaudRate(), 115200);
    // Everything sent at 19200 reached the device as garbage; nothing came back at that rate.
    for (const auto& transfer : bench_->Transfers(0)) {
        SCOPED_TRACE(transfer.senderRate);
        EXPECT_EQ(transfer.garbled, transfer.senderRate == 19200);
        if (transfer.direction == Direction::Inward) {
            EXPECT_EQ(transfer.senderRate, 115200);
        }
    }
}

TEST_F(BenchClient, ProbeOfASilentLineTriesEveryRate) {
    StartBench("relay R\n probe off\n", 0);
    HopRecord hop;
    port_.readWaitMs = 50;
    EXPECT_FALSE(client_.Probe(hop, static_cast<uint8_t>(bench_->ComNumber()), false));
    std::vector<int32_t> rates;
    for (const auto& transfer : bench_->Transfers(0)) rates.push_back(transfer.senderRate);
    EXPECT_THAT(rates, ElementsAreArray(
                           {19200, 19200, 19200, 115200, 115200, 115200, 38400, 38400, 38400}));
    EXPECT_EQ(port_.BaudRate(), 38400);
}

}  // namespace
}  // namespace tamsel::testing
