// The far end acting while the port waits: a reply that keeps growing, a line that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "serial/serial_port.h"
#include "tests/serial/serial_fixture.h"

namespace tamsel {
namespace {

using Clock = std::chrono::steady_clock;
using PortWithFarEnd = testing::SerialBench;

TEST_F(PortWithFarEnd, AReplyThatKeepsGrowingIsReadWholeOnceItSettles) {
    ASSERT_TRUE(port_.Open(kPort, 115200));
    // Gaps well inside the settle pause, so that the reply never looks finished early.
    port_.settleMs = 150;
    port_.readWaitMs = 10000;
    const std::vector<uint8_t> reply = Counting(60);
    std::thread farEnd([&] {
        for (size_t at = 0; at < reply.size(); at += 6) {
            far_.Send(std::vector<uint8_t>(reply.begin() + at, reply.begin() + at + 6));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const std::vector<uint8_t> got = ReadFrom(port_, 256);
    farEnd.join();
    EXPECT_EQ(got, reply);
}

// The pseudo-terminal's far end closes, as a USB adapter pulled out mid-transfer: the transfer
// gives 0 at once instead of waiting out its time-out, the port says its line is lost, and it
// still closes.
TEST_F(PortWithFarEnd, FarEndVanishingEndsATransferPromptly) {
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        testing::PtyPair far;
        ASSERT_TRUE(far.ok());
        ::unlink(map_.Join("COM6").c_str());
        ASSERT_TRUE(map_.Link("COM6", far.slavePath()));
        SerialPort port;
        ASSERT_TRUE(port.Open(6, 115200)) << port.LastError();
        port.readWaitMs = 20000;
        port.SetWriteTimeout(20000);

        std::thread unplug([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            far.CloseMaster();
        });
        const auto start = Clock::now();
        std::vector<uint8_t> bytes(1 << 20, 0xA5);  // more than the far end's buffers hold
        const int result = reading ? port.Read(bytes.data(), SerialPort::kMaxRead)
                                   : port.Write(bytes.data(), static_cast<int>(bytes.size()));
        const int64_t waited = MsSince(start);
        unplug.join();
        EXPECT_EQ(result, 0);
        EXPECT_LT(waited, 5000);
        EXPECT_TRUE(port.LineLost());
        EXPECT_EQ(port.Write(bytes.data(), 4), 0);
        EXPECT_EQ(port.Read(bytes.data(), 4), 0);
        EXPECT_TRUE(port.LineLost());
        EXPECT_TRUE(port.Close());
        EXPECT_FALSE(port.LineLost());
    }
}

}  // namespace
}  // namespace tamsel
