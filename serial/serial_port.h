// The station's COM port: a raw 8-N-1 byte pipe on termios with a polled, settling read.
//
// One thread at a time uses a SerialPort (the job's thread, then the window's after the job
// has ended); the object has no lock of its own.
#pragma once

#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tamsel {

class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens COM<portNumber> (through the COM device map) at baudRate, 8-N-1, no flow control,
    // DTR and RTS inactive, for exclusive use. Opening the same port at the same rate again
    // touches nothing and returns true, unless its line was lost (LineLost), when it is
    // opened afresh; opening another port or rate closes the first. A rate
    // without a termios constant is set exactly (termios2). On failure the port is closed and
    // LastError() says why.
    bool Open(uint8_t portNumber, int32_t baudRate);
    // Puts the line state and modem lines found at open back; false when the port was closed.
    bool Close();
    // Discards the bytes waiting to be read, when open. Nothing of ours waits to be sent: see
    // Write.
    void Purge();
    // Writes all count bytes and waits until they have left the driver; count on success, else
    // 0 (also when closed, when the far end has gone, and when the total write time-out ran out,
    // in which case the bytes not yet sent are dropped).
    int Write(const uint8_t* bytes, int count);
    // Waits up to readWaitMs for bytes and for them to settle, then reads at most maxBytes.
    // 0 on time-out, error, when closed or when maxBytes > kMaxRead.
    int Read(uint8_t* buffer, int maxBytes);
    // Asked while Read waits, at least every tenth of a second: once it says true, Read gives
    // up at once (0, as on a time-out), so that a stop reaches a job waiting for a device that
    // does not answer. None while unset.
    void SetStopCheck(std::function<bool()> stopAsked) { stopAsked_ = std::move(stopAsked); }
    // Total read time-out constant in ms (the read multiplier becomes 0).
    void SetReadTimeout(uint32_t ms);
    // Total write time-out constant in ms (the write multiplier becomes 0).
    void SetWriteTimeout(uint32_t ms);

    bool IsOpen() const { return fd_ >= 0; }
    // True once a read or write found the line gone: the device hung up or failed (a USB
    // adapter pulled out, the far end of a pseudo-terminal closed). Every later transfer gives
    // 0 at once, and only opening the port again can bring it back. False once closed.
    bool LineLost() const { return lineLost_; }
    uint8_t PortNumber() const { return portNumber_; }
    int32_t BaudRate() const { return baudRate_; }
    // Why the last Open failed, for the operator; empty after a successful Open.
    const std::string& LastError() const { return lastError_; }

    static constexpr int kMaxRead = 8192;

    uint32_t settleMs = 15;
    uint32_t readWaitMs = 200;

  private:
    // Ends the open without writing anything to the port: gives up exclusive use and closes.
    bool Release();
    // Records why Open failed, undoes the open (restoring the settings when they were changed)
    // and returns false.
    bool FailOpen(std::string reason, bool restore);
    // One read of up to count bytes that honours the read time-outs.
    int ReadWithTimeouts(uint8_t* buffer, int count);
    // Waits until the driver has sent its output queue, within deadlineMs (-1: no limit).
    bool Drain(int64_t deadlineMs);

    int fd_ = -1;
    std::function<bool()> stopAsked_;
    uint8_t portNumber_ = 1;
    int32_t baudRate_ = 19200;
    // Time-outs as the Windows driver knows them: total = multiplier * bytes + constant; when
    // multiplier and constant are both 0 the transfer has no limit; an interval of 0 is unused.
    uint32_t readIntervalMs_ = 0;
    uint32_t readTotalMultiplierMs_ = 0;
    uint32_t readTotalConstantMs_ = 0;
    uint32_t writeTotalMultiplierMs_ = 0;
    uint32_t writeTotalConstantMs_ = 0;
    // The line as found at open: its settings, its speed (for a rate without a termios
    // constant) and its modem lines, when the device has them (a pseudo-terminal does not).
    termios savedState_{};
    int32_t savedSpeed_ = 0;
    int savedModemLines_ = 0;
    bool modemLinesSaved_ = false;
    bool lineLost_ = false;
    std::string lastError_;
};

}  // namespace tamsel
