/*
 * Checks SerialPort against a pseudo-terminal pair whose slave the SerialBench fixture links as
 * COM5 in a map folder of the test's own, while the test holds the master side as the far end.
 * Each test opens the port by number and then looks at what the far end sees: its line settings
 * and speed, the bytes that cross, and the text of LastError. The tests cover reopening, putting
 * the earlier line settings back on close, limits and time-outs of Read and Write, a lost line,
 * and ports held by another SerialPort or another process.
 */
#include "serial/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

#include "serial/line_speed.h"
#include "tests/serial/serial_fixture.h"

namespace tamsel {
namespace {

using Clock = std::chrono::steady_clock;
using Port = testing::SerialBench;

TEST_F(Port, OpensRaw8N1WithoutFlowControlAtTheAskedRate) {
    // 250000 and 1843200 have no termios constant.
    for (const int32_t baud : {1200, 19200, 115200, 250000, 921600, 1843200}) {
        SCOPED_TRACE(baud);
        ASSERT_TRUE(port_.Open(kPort, baud)) << port_.LastError();
        EXPECT_TRUE(port_.LastError().empty());
        const termios line = far_.Line();
        // Each pass opens the already open port at a new rate, so every Open here must reconfigure
        // the line; LineSpeed reads the rate back from the master side, which also works for rates
        // that have no termios constant.
        EXPECT_EQ(LineSpeed(far_.master()), baud);
        // Raw 8N1: eight data bits, no parity, one stop bit and no RTS/CTS; CLOCAL and CREAD must
        // both be set, so the line ignores modem control and receives.
        EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        // No XON/XOFF, no CR translation, no stripping or parity checking of input, no canonical
        // mode, echo or signal characters, and no output processing: any of these would change or
        // hold back bytes.
        EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0u);
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(line.c_oflag & OPOST, 0u);
    }
}

TEST_F(Port, PassesEveryByteValueUnchangedBothWays) {
    ASSERT_TRUE(port_.Open(kPort, 115200));
    // Counting(256) holds each value from 0 to 255 once, so any byte that a line setting
    // translated or dropped would show up as a difference.
    const std::vector<uint8_t> all = Counting(256);
    ASSERT_EQ(port_.Write(all.data(), 256), 256);
    EXPECT_EQ(far_.Receive(256), all);
    ASSERT_TRUE(far_.Send(all));
    EXPECT_EQ(ReadFrom(port_, 256), all);
}

TEST_F(Port, OpeningTheSamePortAndRateAgainTouchesNothing) {
    ASSERT_TRUE(port_.Open(kPort, 19200));
    // After the first Open the far end lowers the speed to 9600 and queues three bytes; WaitQueued
    // comes before the second Open, so any reconfiguration or flush by that Open would show in the
    // checks below.
    termios changed = far_.Line();
    ::cfsetspeed(&changed, B9600);
    far_.SetLine(changed);
    ASSERT_TRUE(far_.Send({1, 2, 3}));
    ASSERT_TRUE(far_.WaitQueued(3));

    EXPECT_TRUE(port_.Open(kPort, 19200));
    EXPECT_EQ(LineSpeed(far_.master()), 9600);
    EXPECT_EQ(ReadFrom(port_, 16), (std::vector<uint8_t>{1, 2, 3}));  // the queue was kept too

    // Another rate reopens and configures the port.
    EXPECT_TRUE(port_.Open(kPort, 38400));
    EXPECT_EQ(LineSpeed(far_.master()), 38400);
}

TEST_F(Port, OpeningAnotherPortPutsTheFirstBack) {
    testing::PtyPair other;
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(map_.Link("COM6", other.slavePath()));
    // Taken before COM5 is first opened: after the switch to COM6 the far end's local flags must
    // be these again, and a second SerialPort must be able to take COM5.
    const termios before = far_.Line();
    ASSERT_TRUE(port_.Open(kPort, 115200));
    ASSERT_TRUE(port_.Open(6, 115200));
    EXPECT_EQ(port_.PortNumber(), 6);
    EXPECT_EQ(far_.Line().c_lflag, before.c_lflag);
    // The first port is free again.
    SerialPort second;
    EXPECT_TRUE(second.Open(kPort, 19200)) << second.LastError();
}

TEST_F(Port, MissingPortFailsAndLeavesThePortClosed) {
    // The map folder has no COM9 link. rfind from position 0 gives 0 only for a prefix; afterwards
    // Read and Write give 0 and Close gives false, as on a port that was never opened.
    EXPECT_FALSE(port_.Open(9, 19200));
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(port_.LastError().rfind("COM9: no such port", 0), 0u) << port_.LastError();
    uint8_t buffer[16] = {};
    EXPECT_EQ(port_.Read(buffer, 16), 0);
    EXPECT_EQ(port_.Write(buffer, 16), 0);
    EXPECT_FALSE(port_.Close());
}

TEST_F(Port, RefusesWhatIsNotASerialPortOrNotARate) {
    // /dev/null exists and opens but is not a terminal, so Open must refuse it for its kind and
    // not for a missing link.
    ASSERT_TRUE(map_.Link("COM7", "/dev/null"));
    EXPECT_FALSE(port_.Open(7, 19200));
    EXPECT_NE(port_.LastError().find("is not a serial device"), std::string::npos)
        << port_.LastError();
    for (const int32_t baud : {0, -9600}) {
        SCOPED_TRACE(baud);
        EXPECT_FALSE(port_.Open(kPort, baud));
        EXPECT_FALSE(port_.IsOpen());
        EXPECT_NE(port_.LastError().find("is not a baud rate"), std::string::npos);
    }
}

TEST_F(Port, CloseOnAClosedPortGivesFalse) {
    EXPECT_FALSE(port_.Close());
    ASSERT_TRUE(port_.Open(kPort, 19200));
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.Close());
}

TEST_F(Port, CloseAndReopenPutTheEarlierLineBack) {
    termios earlier = far_.Line();
    // The far end starts from a line unlike the one Open sets: seven bits with parity and two stop
    // bits, XON and CR translation, canonical mode with echo, output processing, VMIN 1 and VTIME
    // 7, at 9600.
    earlier.c_cflag = (earlier.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB;
    earlier.c_iflag |= IXON | ICRNL;
    earlier.c_lflag |= ICANON | ECHO;
    earlier.c_oflag |= OPOST;
    earlier.c_cc[VMIN] = 1;
    earlier.c_cc[VTIME] = 7;
    ::cfsetspeed(&earlier, B9600);
    far_.SetLine(earlier);
    // Read back, so the comparisons below use what the pseudo-terminal actually kept of these
    // settings.
    earlier = far_.Line();

    ASSERT_TRUE(port_.Open(kPort, 115200));
    // Open must really have changed the line; otherwise equal flags after Close would prove
    // nothing.
    ASSERT_EQ(far_.Line().c_lflag & ICANON, 0u);
    ASSERT_TRUE(port_.Close());
    const termios after = far_.Line();
    EXPECT_EQ(after.c_iflag, earlier.c_iflag);
    EXPECT_EQ(after.c_oflag, earlier.c_oflag);
    EXPECT_EQ(after.c_cflag, earlier.c_cflag);
    EXPECT_EQ(after.c_lflag, earlier.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, earlier.c_cc, sizeof after.c_cc), 0);
    EXPECT_EQ(LineSpeed(far_.master()), 9600);

    // A rate without a termios constant comes back as well.
    ASSERT_TRUE(SetLineSpeed(far_.master(), 250000));
    ASSERT_TRUE(port_.Open(kPort, 19200));
    ASSERT_EQ(LineSpeed(far_.master()), 19200);
    ASSERT_TRUE(port_.Close());
    EXPECT_EQ(LineSpeed(far_.master()), 250000);
}

TEST_F(Port, ReadLargerThanTheLimitGivesZeroAndReadsNothing) {
    ASSERT_TRUE(port_.Open(kPort, 115200));
    ASSERT_TRUE(far_.Send(Counting(10)));
    // A request for more than kMaxRead bytes is refused whole: it gives 0 and leaves the ten
    // queued bytes for the next Read, which takes all of them.
    std::vector<uint8_t> buffer(SerialPort::kMaxRead + 1);
    EXPECT_EQ(port_.Read(buffer.data(), SerialPort::kMaxRead + 1), 0);
    EXPECT_EQ(port_.Read(buffer.data(), SerialPort::kMaxRead), 10);
}

TEST_F(Port, ReadTakesAtMostMaxBytesAndLeavesTheRestQueued) {
    ASSERT_TRUE(port_.Open(kPort, 115200));
    const std::vector<uint8_t> reply = Counting(40);
    ASSERT_TRUE(far_.Send(reply));
    // With 40 bytes waiting, a 16-byte Read takes bytes 0 to 15; the next Read, offered 64, gets
    // only the remaining 24.
    EXPECT_EQ(ReadFrom(port_, 16), std::vector<uint8_t>(reply.begin(), reply.begin() + 16));
    EXPECT_EQ(ReadFrom(port_, 64), std::vector<uint8_t>(reply.begin() + 16, reply.end()));
}

TEST_F(Port, ReadWithNothingArrivingGivesZeroAfterTheWait) {
    ASSERT_TRUE(port_.Open(kPort, 115200));
    // readWaitMs bounds the wait when nothing arrives: the lower bound shows the full 150 ms was
    // waited, and the upper bound shows the wait ended.
    port_.readWaitMs = 150;
    const auto start = Clock::now();
    EXPECT_TRUE(ReadFrom(port_, 16).empty());
    const int64_t waited = MsSince(start);
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 3000);
    EXPECT_FALSE(port_.LineLost());  // a time-out loses nothing
}

TEST_F(Port, PurgeDiscardsWhatWaits) {
    ASSERT_TRUE(port_.Open(kPort, 115200));
    ASSERT_TRUE(far_.Send(Counting(20)));
    // The 20 bytes must already be queued for Purge to have something to discard; the 100 ms wait
    // keeps the empty Read short.
    ASSERT_TRUE(far_.WaitQueued(20));
    port_.Purge();
    port_.readWaitMs = 100;
    EXPECT_TRUE(ReadFrom(port_, 64).empty());
}

TEST_F(Port, WrittenBytesSurviveAnImmediateClose) {
    ASSERT_TRUE(port_.Open(kPort, 19200));
    const std::vector<uint8_t> escape = {0x2B, 0x2B, 0x2B, 0x0D};
    // Close comes straight after the Write; the far end still gets all four bytes, so closing does
    // not discard output that is still on its way.
    ASSERT_EQ(port_.Write(escape.data(), 4), 4);
    ASSERT_TRUE(port_.Close());
    EXPECT_EQ(far_.Receive(4), escape);
}

TEST_F(Port, WriteThatCannotCompleteInItsTimeOutGivesZero) {
    ASSERT_TRUE(port_.Open(kPort, 115200));
    // The far end reads nothing during this Write, so the 1048576 bytes cannot all be taken; Write
    // must give 0 after its time-out and not a partial count.
    port_.SetWriteTimeout(200);
    const std::vector<uint8_t> flood(1 << 20, 0x55);  // more than the far end's buffers hold
    const auto start = Clock::now();
    EXPECT_EQ(port_.Write(flood.data(), static_cast<int>(flood.size())), 0);
    const int64_t waited = MsSince(start);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 5000);
    // The port still works once the far end reads again.
    while (!far_.Receive(65536, 50).empty()) {
    }
    // The loop above emptied the far end until a Receive came back empty; a short Write must then
    // go through whole, so the time-out left the port usable.
    ASSERT_EQ(port_.Write(flood.data(), 14), 14);
    EXPECT_EQ(far_.Receive(14), std::vector<uint8_t>(14, 0x55));
    EXPECT_TRUE(port_.Close());
}

// An adapter pulled out and plugged in again under the same number: the lost line is reported,
// and opening the same port at the same rate then opens it afresh instead of keeping the dead
// one.
TEST_F(Port, LostLineIsOpenedAfreshWhenAskedForAgain) {
    testing::PtyPair first;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(map_.Link("COM6", first.slavePath()));
    ASSERT_TRUE(port_.Open(6, 115200)) << port_.LastError();
    // Closing the master that COM6 points to stands for the adapter going away; Read then gives 0
    // and LineLost turns true.
    first.CloseMaster();
    port_.readWaitMs = 5000;
    uint8_t byte = 0;
    EXPECT_EQ(port_.Read(&byte, 1), 0);
    EXPECT_TRUE(port_.LineLost());

    testing::PtyPair second;
    ASSERT_TRUE(second.ok());
    ::unlink(map_.Join("COM6").c_str());
    // The old COM6 link is removed first, so that the new pair's slave can be linked under the
    // same name.
    ASSERT_TRUE(map_.Link("COM6", second.slavePath()));
    // Same number and same rate as before, but unlike
    // OpeningTheSamePortAndRateAgainTouchesNothing, a lost line makes Open start afresh; this
    // clears LineLost, and Close leaves it false.
    ASSERT_TRUE(port_.Open(6, 115200)) << port_.LastError();
    EXPECT_FALSE(port_.LineLost());
    const std::vector<uint8_t> bytes = Counting(3);
    EXPECT_EQ(port_.Write(bytes.data(), 3), 3);
    EXPECT_EQ(second.Receive(3), bytes);
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.LineLost());
}

TEST_F(Port, APortHeldByAnotherSerialPortFailsToOpen) {
    ASSERT_TRUE(port_.Open(kPort, 19200));
    SerialPort second;
    EXPECT_FALSE(second.Open(kPort, 19200));
    EXPECT_EQ(second.LastError().rfind("COM5 is in use", 0), 0u) << second.LastError();
    ASSERT_TRUE(port_.Close());
    EXPECT_TRUE(second.Open(kPort, 19200)) << second.LastError();
}

// Another program holds the port: with an advisory lock, or with the tty's exclusive flag
// (which root would pass if nobody looked at it).
TEST_F(Port, APortHeldByAnotherProgramFailsToOpen) {
    enum class Hold { Flock, ExclusiveFlag };
    for (const Hold hold : {Hold::Flock, Hold::ExclusiveFlag}) {
        SCOPED_TRACE(hold == Hold::Flock ? "flock" : "TIOCEXCL");
        // ready tells the parent that the child holds the line; release keeps the child waiting
        // until the parent closes its write end, which makes the child's read return 0.
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The child opens the slave without making it its controlling terminal. If it cannot
            // hold the line, it exits with 1 without signalling, and the status check below
            // reports that.
            const int fd = ::open(far_.slavePath().c_str(), O_RDWR | O_NOCTTY);
            const bool held = fd >= 0 && (hold == Hold::Flock ? ::flock(fd, LOCK_EX) == 0
                                                              : ::ioctl(fd, TIOCEXCL) == 0);
            if (!held || ::write(ready[1], "r", 1) != 1) ::_exit(1);
            char go;
            while (::read(release[0], &go, 1) < 0 && errno == EINTR) {
            }
            // The exclusive flag belongs to the tty, so the child clears it before exiting and the
            // parent's later Open finds the line free.
            if (hold == Hold::ExclusiveFlag) ::ioctl(fd, TIOCNXCL);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char signal = 0;
        // The parent tries Open only after the child has reported that it holds the line, so the
        // refusal cannot come from a race with the child's open.
        ASSERT_EQ(::read(ready[0], &signal, 1), 1);

        EXPECT_FALSE(port_.Open(kPort, 19200));
        EXPECT_EQ(port_.LastError().rfind("COM5 is in use", 0), 0u) << port_.LastError();

        ::close(release[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(port_.Open(kPort, 19200)) << port_.LastError();
        EXPECT_TRUE(port_.Close());
    }
}

}  // namespace
}  // namespace tamsel
