/*
 * Drives the link-path code against a fake relay. RelayLink decodes each frame the client writes
 * with GetRCSPacket2, keeps it as a Request and queues an answer built with SetRCSPacket2 for the
 * next Read, so the commands, payloads, log lines and progress of SetupLinkPath can be checked
 * frame by frame. RelayPortDevice is checked against a table of ports. BuildLinkPath runs from
 * several selections over one relay table that holds sub-relays two levels deep and a cradle, and
 * each case compares the hops, the target device, the summed delay and the cradle flag.
 */
#include "job/link_path.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "rcs/rcs_wrapper.h"
#include "tesslink/tesslink.h"
#include "tests/job/test_window.h"

namespace tamsel {
namespace {

// 0x13 (19) goes into every relay record's rcsVersion and into every hop made by RelayHop;
// BuildLinkPath is expected to copy it into each named hop's packetType.
constexpr int32_t kPacketType = 0x13;

// Relays on the other end of the link: every request is answered at once as a relay in
// command mode would, except the commands a test has it refuse.
class RelayLink final : public RcsLink {
  public:
    // One decoded frame as the client sent it: its command, and its payload trimmed to the decoded
    // length.
    struct Request {
        uint16_t command;
        std::vector<uint8_t> payload;
    };

    // Opening always succeeds and the read wait is ignored, because Write has already queued every
    // answer before the client reads.
    bool Open(uint8_t, int32_t) override { return true; }
    void Purge() override { pending_.clear(); }
    void SetReadWaitMs(uint32_t) override {}
    // Each write is taken as one whole frame. A write that GetRCSPacket2 cannot decode is still
    // reported as fully written, but nothing is recorded or queued for it.
    int Write(const uint8_t* bytes, int count) override {
        std::vector<uint8_t> input(bytes, bytes + count);
        std::vector<uint8_t> frame(input.size()), payload(input.size());
        int32_t frameLen = 0, dest = 0, src = 0, payloadLen = 0;
        int32_t inputLen = count;
        uint8_t type = 0, revision = 0;
        uint16_t command = 0;
        if (!GetRCSPacket2(frame.data(), &frameLen, &type, &dest, &src, &command, &revision,
                           payload.data(), &payloadLen, input.data(), &inputLen, 0)) {
            return count;
        }
        // The buffer was sized to the whole input, so it is cut to the decoded length; otherwise
        // payloads would not compare equal to short expectations such as {0xFF, 0}.
        payload.resize(static_cast<size_t>(payloadLen));
        requests.push_back({command, payload});
        std::vector<uint8_t> reply;
        // Only a mode read gets a payload, rcs::kCommandMode, so the client always finds the relay
        // already in command mode; every other answer is empty.
        if (command == rcs::kReadMode) reply = {rcs::kCommandMode};
        // A refused command is answered with 0x7100 joined to the command's low byte instead of
        // the usual command plus rcs::kReplyOffset; the failure tests below rely on this to make a
        // step fail.
        const int32_t replyCommand =
            refused.count(command) ? 0x7100 | (command & 0xFF) : command + rcs::kReplyOffset;
        std::vector<uint8_t> out(TESSLINK_MAX_FRAME);
        int32_t outLen = 0;
        // Source and destination are swapped so the answer is addressed back to the sender; type
        // and revision are echoed.
        SetRCSPacket2(out.data(), &outLen, type, src, dest, replyCommand, revision, reply.data(),
                      static_cast<int32_t>(reply.size()));
        // Replaces any unread answer, so only the answer to the latest write is pending.
        pending_.assign(out.begin(), out.begin() + outLen);
        return count;
    }
    // Hands out at most maxBytes of the pending answer and drops them, so an answer can be read in
    // pieces; with nothing pending it returns 0.
    int Read(uint8_t* buffer, int maxBytes) override {
        const int n = std::min<int>(maxBytes, static_cast<int>(pending_.size()));
        std::copy(pending_.begin(), pending_.begin() + n, buffer);
        pending_.erase(pending_.begin(), pending_.begin() + n);
        return n;
    }

    std::vector<Request> requests;
    std::set<uint16_t> refused;

  private:
    std::vector<uint8_t> pending_;
};

// Builds a relay with one unnamed port per entry of uarts, in order, with -1 leaving a port's UART
// unset; portCount always equals the list's size.
RelayRecord Relay(const char* name, int32_t type, std::vector<int8_t> uarts, int32_t baud = 9600) {
    RelayRecord relay;
    relay.name = name;
    relay.type = type;
    relay.portCount = static_cast<int32_t>(uarts.size());
    relay.baudRate = baud;
    relay.rcsVersion = kPacketType;
    for (int8_t uart : uarts) relay.ports.push_back(RelayPort{"", uart, 0});
    return relay;
}

// Expected devices: a port with a UART uses it as is (port 1 gives 4). Otherwise the device is 128
// plus the port, kept to one byte, whether the UART is unset (port 3 gives 131) or the port lies
// beyond the relay (port 7 gives 135). Port 200 gives 328, which wraps to 72, and a record without
// ports gives 1.
TEST(RelayPortDevice, ChoosesTheUartOrThePortAboveOneHundredTwentyEight) {
    const RelayRecord relay = Relay("R", 1, {4, -1, -1});
    struct Case {
        const char* name;
        // A reference, so relay and noPorts, declared before cases, must outlive it.
        const RelayRecord& relay;
        int32_t port;
        uint8_t device;
    };
    const RelayRecord noPorts;
    const Case cases[] = {
        {"configured UART", relay, 1, 4}, {"unset UART", relay, 3, 131},
        {"no ports", noPorts, 5, 1},      {"port beyond the relay (a UART number)", relay, 7, 135},
        {"wraps at 256", relay, 200, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RelayPortDevice(c.relay, c.port), c.device);
    }
}

class BuildLinkPathTest : public ::testing::Test {
  protected:
    // Key 1 is Relay one: UART 5 on port 1 only, transDelay 30 and openDelay 7. Its subRelays are
    // indexed by port minus one: Unit02 hangs behind port 2, with Deep behind Unit02's port 1, and
    // a record hangs behind port 3, the last port. Key 3 is a cradle (type 2) with UART 6 and
    // transDelay 1000.
    void SetUp() override {
        RelayRecord r1 = Relay("Relay one", 1, {5, -1, -1});
        r1.transDelay = 30;
        r1.openDelay = 7;
        r1.subRelays.resize(3);
        r1.subRelays[1] = Relay("Unit02", 1, {-1, 9}, 38400);
        r1.subRelays[1].transDelay = 100;
        r1.subRelays[1].subRelays.resize(2);
        r1.subRelays[1].subRelays[0] = Relay("Deep", 1, {2, 3}, 57600);
        r1.subRelays[2] = Relay("Behind the last port", 1, {1});
        RelayRecord cradle = Relay("Cradle", 2, {6});
        cradle.transDelay = 1000;
        settings.relayTable = {{1, r1}, {3, cradle}};
        settings.relayId = 0x0102;
        settings.hostId = 0x0304;
    }

    JobSettings settings;
};

TEST_F(BuildLinkPathTest, FollowsTheSelectionThroughRelaysAndCradles) {
    struct Hop {
        uint8_t key;
        const char* name;
        uint8_t device;
        int32_t baud;
    };
    struct Case {
        const char* name;
        LinkSelection selection;
        std::vector<Hop> hops;
        uint8_t targetDevice;
        int32_t totalDelay;
        bool cradle;
    };
    // Totals match the transDelays along the path, plus Relay one's openDelay only when the path
    // ends there: 30 + 7 = 37 alone, 30 + 100 = 130 with Unit02, and 1000 + 30 + 100 = 1130
    // through the cradle. Unset UARTs give 128 plus the port, so port 2 gives 130. Level 2 of a
    // cradle selection names a relay of the table rather than a port.
    const Case cases[] = {
        {"first relay without a port choice", {{1, 1}}, {}, 1, 37, false},
        {"single relay, unset UART",
         {{1, 1}, {2, 3}},
         {{1, "Relay one", 131, 9600}},
         131,
         37,
         false},
        {"relay and sub-relay",
         {{1, 1}, {2, 2}, {3, 2}},
         {{1, "Relay one", 130, 9600}, {2, "Unit02", 9, 38400}},
         9,
         130,
         false},
        {"three levels",
         {{1, 1}, {2, 2}, {3, 1}, {4, 2}},
         {{1, "Relay one", 130, 9600}, {2, "Unit02", 129, 38400}, {3, "Deep", 3, 57600}},
         3,
         130,
         false},
        {"last port at level 2 ends the path",
         {{1, 1}, {2, 3}, {3, 1}},
         {{1, "Relay one", 131, 9600}},
         131,
         37,
         false},
        {"cradle with the relay inside it and its sub-relay",
         {{1, 3}, {2, 1}, {3, 2}, {4, 1}},
         {{1, "Cradle", 6, 9600}, {2, "Relay one", 130, 9600}, {3, "Unit02", 129, 38400}},
         129,
         1130,
         true},
        {"cradle without a relay choice",
         {{1, 3}, {2, -1}},
         {{1, "Cradle", 6, 9600}},
         6,
         1000,
         true},
        {"missing relay stands as an empty record", {{1, 9}, {2, 4}}, {{1, "", 1, 0}}, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.linkSelection = c.selection;
        // Starts with a stale entry at key 50 and a target device of 77, so the size assertion and
        // the target check prove that BuildLinkPath rebuilds both rather than adding to them.
        LinkPath path{{50, HopRecord{}}};  // rebuilt from nothing
        int32_t total = 0;
        HopRecord target;
        target.device = 77;
        bool cradle = false;
        BuildLinkPath(settings, path, total, HopRecord{}, c.selection.at(1), target, cradle);
        ASSERT_EQ(path.size(), c.hops.size());
        for (const Hop& h : c.hops) {
            SCOPED_TRACE(static_cast<int>(h.key));
            const HopRecord& hop = path.at(h.key);
            EXPECT_EQ(hop.name, h.name);
            EXPECT_EQ(hop.device, h.device);
            EXPECT_EQ(hop.baudRate, h.baud);
            // The record for a missing relay is empty, so the packet type and id checks apply to
            // named hops only.
            if (hop.name.empty()) continue;
            EXPECT_EQ(hop.packetType, kPacketType);
            EXPECT_EQ(hop.targetId, 0x0102);
            EXPECT_EQ(hop.hostId, 0x0304);
        }
        EXPECT_EQ(target.device, c.targetDevice);
        EXPECT_EQ(total, c.totalDelay);
        EXPECT_EQ(cradle, c.cradle);
    }
}

class SetupLinkPathTest : public ::testing::Test {
  protected:
    HopRecord RelayHop(const char* name, int32_t type, uint8_t device, int32_t baud = 9600) {
        HopRecord hop;
        hop.name = name;
        hop.relayType = type;
        hop.device = device;
        hop.baudRate = baud;
        hop.packetType = kPacketType;
        return hop;
    }
    std::vector<uint16_t> Commands() const {
        std::vector<uint16_t> commands;
        for (const auto& r : link.requests) commands.push_back(r.command);
        return commands;
    }

    test::ScopedTestWindow scoped;
    RelayLink link;
    // The wrapper is built from link, so link must be declared before client: members are
    // constructed in declaration order.
    CRcsWrapper client{link};
    // Holds only the target hop at first; each test adds relay hops at keys 1 and 2 before calling
    // SetupLinkPath.
    LinkPath path{{kTargetHopKey, HopRecord{}}};
};

TEST_F(SetupLinkPathTest, NoRelaySendsAndLogsNothing) {
    EXPECT_EQ(SetupLinkPath(path, {}, client, 115200, false, 9999), 0);
    EXPECT_TRUE(link.requests.empty());
    EXPECT_EQ(scoped.window.Log(), "");
    EXPECT_TRUE(scoped.window.Progress().empty());
}

TEST_F(SetupLinkPathTest, SingleRelayLogsFourLinesAndSwitchesToTransparent) {
    path[1] = RelayHop("Bench relay", 1, 131);
    EXPECT_EQ(SetupLinkPath(path, {{1, 1}, {2, 3}}, client, 115200, false, 9999), 0);
    EXPECT_EQ(scoped.window.Log(),
              "Setup relay Bench relay.\r\n"
              "Try to cancel all devices selection...Succeeded!\r\n"
              "Try to select the specified device(3)...Succeeded!\r\n"
              "Try to set UART131's baudrate to APP(115200)...Succeeded!\r\n");
    EXPECT_EQ(scoped.window.Progress(), (std::vector<int>{50, 57, 60, 63}));
    // The expected exchange is: a mode read; cancelling every selection (payload 0xFF, 0);
    // selecting device 3, from level 2 of the selection (payload 3, 1); another mode read; setting
    // UART 131 to the application rate, with 115200 sent as 11 just as 57600 is sent as 8 below;
    // then the switch to transparent mode (payload 2).
    const std::vector<uint16_t> expected{rcs::kReadMode, rcs::kSelectDevice, rcs::kSelectDevice,
                                         rcs::kReadMode, rcs::kSetUartBaud,  rcs::kSetTransparent};
    EXPECT_EQ(Commands(), expected);
    EXPECT_EQ(link.requests[1].payload, (std::vector<uint8_t>{0xFF, 0}));
    EXPECT_EQ(link.requests[2].payload, (std::vector<uint8_t>{3, 1}));
    EXPECT_EQ(link.requests[4].payload, (std::vector<uint8_t>{131, 11}));
    EXPECT_EQ(link.requests[5].payload, (std::vector<uint8_t>{2}));
}

// A UART that leads on to a further relay is set to that relay's rate (UART 4 to Second's 57600),
// and only the last relay's UART gets the application rate; the device 2 selected on Second comes
// from level 3 of the selection.
TEST_F(SetupLinkPathTest, UartTowardAFurtherRelayRunsAtThatRelaysRate) {
    path[1] = RelayHop("First", 1, 4);
    path[2] = RelayHop("Second", 1, 5, 57600);
    EXPECT_EQ(SetupLinkPath(path, {{1, 1}, {2, 1}, {3, 2}}, client, 115200, false, 9999), 0);
    const std::string log = scoped.window.Log();
    EXPECT_NE(log.find("Try to set UART4's baudrate to APP(57600)...Succeeded!\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Try to select the specified device(2)..."), std::string::npos);
    EXPECT_NE(log.find("Try to set UART5's baudrate to APP(115200)...Succeeded!\r\n"),
              std::string::npos);
    EXPECT_EQ(link.requests[4].payload, (std::vector<uint8_t>{4, 8}));  // 57600 is index 8
}

TEST_F(SetupLinkPathTest, FailuresEndTheSetUpForARelayButNotForACradle) {
    struct Case {
        const char* name;
        int32_t type;
        uint16_t refused;
        int32_t result;
        const char* log;
    };
    // A relay (type 1) that refuses a step ends its set-up with 16 and a Failed line. A cradle
    // (type 2) that refuses the selection still logs Succeeded and returns 0. A refused
    // transparent switch shows as Failed on the baud line. With the same selection, a cradle
    // selects device 1 and a relay selects device 2.
    const Case cases[] = {
        {"relay refuses the selection", 1, rcs::kSelectDevice, 16,
         "Setup relay R.\r\nTry to cancel all devices selection...Failed!\r\n"},
        {"cradle refuses the selection", 2, rcs::kSelectDevice, 0,
         "Setup relay R.\r\nTry to cancel all devices selection...Succeeded!\r\n"
         "Try to select the specified device(1)...Succeeded!\r\n"
         "Try to set UART6's baudrate to APP(115200)...Succeeded!\r\n"},
        {"baud rate refused", 1, rcs::kSetUartBaud, 16,
         "Setup relay R.\r\nTry to cancel all devices selection...Succeeded!\r\n"
         "Try to select the specified device(2)...Succeeded!\r\n"
         "Try to set UART6's baudrate to APP(115200)...Failed!\r\n"},
        {"transparent mode refused", 2, rcs::kSetTransparent, 16,
         "Setup relay R.\r\nTry to cancel all devices selection...Succeeded!\r\n"
         "Try to select the specified device(1)...Succeeded!\r\n"
         "Try to set UART6's baudrate to APP(115200)...Failed!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window, link and wrapper for each case, so neither the log nor the refused set
        // carries over.
        test::ScopedTestWindow window;
        RelayLink relay;
        relay.refused = {c.refused};
        CRcsWrapper rcs(relay);
        LinkPath one = path;
        one[1] = RelayHop("R", c.type, 6);
        EXPECT_EQ(SetupLinkPath(one, {{1, 1}, {2, 2}}, rcs, 115200, false, 9999), c.result);
        EXPECT_EQ(window.window.Log(), c.log);
    }
}

TEST_F(SetupLinkPathTest, DeviceWithoutCommandsOnlyHasItsModeChecked) {
    path[1] = RelayHop("Instrument", 0, 1);
    // Type 0 gets only the mode read and the header line, whatever the selection says.
    EXPECT_EQ(SetupLinkPath(path, {{1, 6}, {2, 3}}, client, 115200, false, 9999), 0);
    EXPECT_EQ(scoped.window.Log(), "Setup relay Instrument.\r\n");
    EXPECT_EQ(Commands(), (std::vector<uint16_t>{rcs::kReadMode}));
}

TEST_F(SetupLinkPathTest, SkippedSelectionAndHopLimit) {
    path[1] = RelayHop("First", 1, 4);
    path[2] = RelayHop("Second", 1, 5);
    // With true the cancel and select steps are skipped, and the limit 1 stops after the first
    // hop. That hop's UART 4 still gets Second's rate 9600, and progress lacks the 57 step.
    EXPECT_EQ(SetupLinkPath(path, {}, client, 115200, true, 1), 0);
    EXPECT_EQ(scoped.window.Log(),
              "Setup relay First.\r\nTry to set UART4's baudrate to APP(9600)...Succeeded!\r\n");
    EXPECT_EQ(scoped.window.Progress(), (std::vector<int>{50, 60, 63}));
}

}  // namespace
}  // namespace tamsel
