// The paced bench as a serial line: full duplex, every hop at once, pass-through as bytes
// arrive and through a device's forwarding buffer, and flow control back from a slower line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "rcs/rcs_wrapper.h"
#include "serial/serial_port.h"
#include "sim/bench.h"
#include "tests/sim/held_bytes.h"
#include "tests/temp_folder.h"

namespace tamsel::testing {
namespace {

using sim::Direction;
using std::chrono::duration;
using Ms = duration<double, std::milli>;

// One byte at 115200 Bd (10 bits): 86.8 us.
constexpr double kByteMs = 10.0 * 1000.0 / 115200.0;

// A module of the test's own at 115200 Bd: answers every piece that reaches it with what
// the test makes of it.
class AnsweringModule final : public sim::SimDevice {
  public:
    using Answer = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;
    explicit AnsweringModule(Answer answer) : SimDevice("M"), answer_(std::move(answer)) {}
    int32_t LineRate() const override { return 115200; }
    void FromUpstream(std::span<const uint8_t> bytes, sim::DeviceIo& io) override {
        io.SendUp(answer_(bytes), LineRate());
    }

  private:
    Answer answer_;
};

// A paced instrument at 115200 Bd passing through to the module on its port 2 (UART 3).
class PacedChain : public ::testing::Test {
  protected:
    // Serves the description with the test's module and opens the station's port at 115200.
    void Serve(const std::string& description,
               std::function<std::unique_ptr<sim::SimDevice>()> module) {
        sim::BenchOptions options;
        options.mapFolder = map_.path();
        options.makeModule = [module](const sim::DeviceDescription&) { return module(); };
        std::string error;
        bench_ = sim::Bench::Start(description, options, error);
        ASSERT_NE(bench_, nullptr) << error;
        ASSERT_EQ(::setenv("TAMSEL_SERIAL_DIR", map_.path().c_str(), 1), 0);
        ASSERT_TRUE(port_.Open(static_cast<uint8_t>(bench_->ComNumber()), 115200))
            << port_.LastError();
    }
    void StartBench(std::string_view forwarding, AnsweringModule::Answer answer) {
        Serve("pace on\ninstrument I\n  type 0x13\n  baud 115200\n  link 2 uart 3\n" +
                  std::string(forwarding) + "module M\n",
              [answer] { return std::make_unique<AnsweringModule>(answer); });
        if (HasFatalFailure()) return;
        HopRecord instrument;
        instrument.packetType = 0x13;
        instrument.device = 3;
        ASSERT_EQ(client_.ConfigurePassThrough(instrument, 115200, false), 0);
        bench_->ClearTransfers();
    }
    void StopBench() {
        port_.Close();
        if (bench_) bench_->Stop();
        ::unsetenv("TAMSEL_SERIAL_DIR");
    }
    void TearDown() override { StopBench(); }

    TempDir map_;
    std::unique_ptr<sim::Bench> bench_;
    SerialPort port_;
    CRcsWrapper client_{port_};
};

TEST_F(PacedChain, WriteOutwardAndAnswersInwardTakeTheTimeOfOneNotTheirSum) {
    StartBench("", [](std::span<const uint8_t> bytes) {
        return std::vector<uint8_t>(bytes.begin(), bytes.end());  // echo
    });
    port_.Close();
    // The station's side at 115200 Bd, written and read at once without blocking.
    const int fd = ::open(bench_->LinkPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(fd, &raw), 0);
    ::cfmakeraw(&raw);
    ::cfsetispeed(&raw, B115200);
    ::cfsetospeed(&raw, B115200);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &raw), 0);

    std::vector<uint8_t> sent(4096);
    std::iota(sent.begin(), sent.end(), uint8_t{0});
    std::vector<uint8_t> got;
    size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(20);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (written < sent.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & POLLOUT) {
            const ssize_t n = ::write(fd, sent.data() + written, sent.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
        }
        if (p.revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
        }
    }
    const double stationMs = Ms(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    ASSERT_EQ(got, sent);

    // 4096 bytes take 355.6 ms on a 115200 Bd line. Out and back in turn would take 711.1 ms
    // (and 1422.2 ms with both hops in turn); full duplex, every hop at once, about 356 ms.
    constexpr double kOneWayMs = 355.6;
    constexpr double kSumMs = 711.1;
    EXPECT_GE(stationMs, kOneWayMs);
    EXPECT_LT(stationMs, 0.75 * kSumMs);
    // The bench's own timeline, from the first byte leaving the station to the last coming back.
    const auto station = bench_->Transfers(0);
    std::chrono::microseconds first = station.front().sentAt;
    std::chrono::microseconds last = station.front().arrivedAt;
    for (const sim::Transfer& t : station) {
        first = std::min(first, t.sentAt);
        last = std::max(last, t.arrivedAt);
    }
    const double lineMs = Ms(last - first).count();
    RecordProperty("station_ms", std::to_string(stationMs));
    RecordProperty("line_ms", std::to_string(lineMs));
    EXPECT_GE(lineMs, kOneWayMs);
    EXPECT_LT(lineMs, 0.75 * kSumMs);
    for (size_t hop = 0; hop < 2; ++hop) {
        SCOPED_TRACE(hop);
        EXPECT_EQ(bench_->Bytes(hop, Direction::Outward), sent);
        EXPECT_EQ(bench_->Bytes(hop, Direction::Inward), sent);
    }
}

TEST_F(PacedChain, PassThroughForwardsAsBytesArriveOrAsItsBufferSays) {
    // The module answers any byte with one write of 1000 bytes: 86.8 ms on its line.
    constexpr size_t kAnswerSize = 1000;
    struct Case {
        const char* forwarding;
        std::vector<size_t> pieces;  // sizes of the writes toward the PC; empty: not checked
        double firstStartsMs;        // after the answer's first byte left the module, at least
        double lastLagsMs;           // behind the answer's last byte, at least
        double slackMs;              // and at most this much more
    };
    const std::vector<size_t> sixtyFours(15, 64);
    std::vector<size_t> chunked = sixtyFours;
    chunked.push_back(40);
    const Case cases[] = {
        // A millisecond slice (11 bytes) arrives, then goes on.
        {"", {}, 11 * kByteMs, 0.0, 2.0},
        // 64 bytes gathered first; the last 40 once the module's line has gone quiet, behind
        // the 64 before them.
        {"  forward buffer 64\n", chunked, 64 * kByteMs, 64 * kByteMs, 2.0},
        {"  forward latency 20\n", {}, 20.0 + 11 * kByteMs, 20.0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forwarding);
        std::vector<uint8_t> answer(kAnswerSize);
        std::iota(answer.begin(), answer.end(), uint8_t{7});
        StartBench(c.forwarding, [answer](std::span<const uint8_t>) { return answer; });
        const uint8_t poke = 0x55;
        ASSERT_EQ(port_.Write(&poke, 1), 1);
        ASSERT_TRUE(
            bench_->WaitForBytes(0, Direction::Inward, kAnswerSize, std::chrono::seconds(20)));

        const auto module = bench_->Transfers(1);
        ASSERT_EQ(module.size(), 2u);  // the poke out, the answer in
        const sim::Transfer& whole = module[1];
        ASSERT_EQ(whole.direction, Direction::Inward);
        EXPECT_NEAR(Ms(whole.arrivedAt - whole.sentAt).count(), kAnswerSize * kByteMs, 0.1);

        std::vector<sim::Transfer> pieces;
        for (const sim::Transfer& t : bench_->Transfers(0)) {
            if (t.direction == Direction::Inward) pieces.push_back(t);
        }
        ASSERT_FALSE(pieces.empty());
        EXPECT_GT(pieces.size(), 1u);
        EXPECT_EQ(bench_->Bytes(0, Direction::Inward), answer);
        if (!c.pieces.empty()) {
            std::vector<size_t> sizes;
            for (const sim::Transfer& t : pieces) sizes.push_back(t.bytes.size());
            EXPECT_EQ(sizes, c.pieces);
        }
        const double firstStarts = Ms(pieces.front().sentAt - whole.sentAt).count();
        EXPECT_GE(firstStarts, c.firstStartsMs - 0.01);
        EXPECT_LE(firstStarts, c.firstStartsMs + c.slackMs);
        const double lastLags = Ms(pieces.back().arrivedAt - whole.arrivedAt).count();
        EXPECT_GE(lastLags, c.lastLagsMs - 0.01);
        EXPECT_LE(lastLags, c.lastLagsMs + c.slackMs);
        StopBench();
    }
}

TEST_F(PacedChain, FlowControlHoldsEveryLineBackToTheStationAndLosesNothing) {
    // A relay and an instrument at 115200 Bd, the instrument's line to the module at 19200 Bd:
    // six times slower than the station's. The station writes 600 bytes at once.
    constexpr size_t kBlock = 600;
    constexpr double kSlowByteMs = 10.0 * 1000.0 / 19200.0;  // 0.521 ms
    constexpr size_t kSize = 64;
    // Held at most, counted here until a byte has crossed the line beyond: the size, the slice
    // that filled it (1 ms at 115200 Bd: 11 bytes), what crosses the line beyond in the
    // millisecond before the device looks again (at most 12 bytes at 115200 Bd), and the
    // recorded times' rounding.
    constexpr size_t kMostHeld = kSize + 11 + 12 + 1;
    struct Case {
        const char* flow;
        bool limited;
    };
    const Case cases[] = {{"", false}, {"  flow-buffer 64\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flow);
        Serve("pace on\nrelay R\n  baud 115200\n  link 1 uart 1\n" + std::string(c.flow) +
                  "instrument I\n  baud 115200\n  link 2 uart 3 rate 19200\n" + c.flow +
                  "module M\n",
              [] { return std::make_unique<sim::ListeningModule>("M", 19200); });
        ASSERT_FALSE(HasFatalFailure());
        HopRecord relay, instrument;
        relay.packetType = instrument.packetType = 0x13;
        relay.device = 1;
        instrument.device = 3;
        ASSERT_EQ(client_.ConfigurePassThrough(relay, 115200, false), 0);
        ASSERT_EQ(client_.ConfigurePassThrough(instrument, 19200, false), 0);
        bench_->ClearTransfers();

        std::vector<uint8_t> sent(kBlock);
        std::iota(sent.begin(), sent.end(), uint8_t{0});
        ASSERT_EQ(port_.Write(sent.data(), static_cast<int>(sent.size())),
                  static_cast<int>(sent.size()));
        ASSERT_TRUE(bench_->WaitForBytes(2, Direction::Outward, kBlock, std::chrono::seconds(20)));

        std::vector<std::vector<double>> arrivals;
        for (size_t hop = 0; hop < 3; ++hop) {
            SCOPED_TRACE(hop);
            EXPECT_EQ(bench_->Bytes(hop, Direction::Outward), sent);
            // Each transfer crosses at its sender's rate, after the one before it on the line.
            double lineFreeMs = 0;
            for (const sim::Transfer& t : bench_->Transfers(hop)) {
                if (t.direction != Direction::Outward) continue;
                EXPECT_FALSE(t.garbled);
                EXPECT_NEAR(Ms(t.arrivedAt - t.sentAt).count(),
                            10.0 * 1000.0 / t.senderRate * static_cast<double>(t.bytes.size()),
                            0.01);
                EXPECT_GE(Ms(t.sentAt).count(), lineFreeMs - 0.002);
                lineFreeMs = Ms(t.arrivedAt).count();
            }
            arrivals.push_back(ArrivalTimes(bench_->Transfers(hop), Direction::Outward));
        }
        const size_t relayHeld = MostHeld(arrivals[0], arrivals[1]);
        const size_t instrumentHeld = MostHeld(arrivals[1], arrivals[2]);
        const double stationMs = arrivals[0].back() - arrivals[0].front();
        RecordProperty("held", std::to_string(relayHeld) + " " + std::to_string(instrumentHeld));
        RecordProperty("station_ms", std::to_string(stationMs));
        // All 600 bytes at 115200 Bd take 52.1 ms; at 19200 Bd 312.5 ms.
        if (!c.limited) {
            // Without a limit the instrument takes the block as fast as the station sends it.
            EXPECT_LT(stationMs, 0.5 * kBlock * kSlowByteMs);
            EXPECT_GT(instrumentHeld, kBlock / 2);
        } else {
            EXPECT_LE(relayHeld, kMostHeld);
            EXPECT_LE(instrumentHeld, kMostHeld);
            // The station's last byte crossed only once no more than the two devices hold was
            // still to cross the slow line, which carries a byte every 0.521 ms.
            const double heldUpMs = static_cast<double>(kBlock - 2 * kMostHeld) * kSlowByteMs;
            EXPECT_GE(stationMs, heldUpMs);
        }
        StopBench();
    }
}

}  // namespace
}  // namespace tamsel::testing
