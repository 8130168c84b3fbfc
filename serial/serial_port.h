// The station's COM port: a raw 8-N-1 byte pipe on termios with a polled, settling read.
//
// One thread at a time uses a SerialPort (the job's thread, then the window's after the job
// has ended); the object has no lock of its own.
#pragma once

#include <termios.h>

#include <cstdint>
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
    // touches nothing and returns true.
    bool Open(uint8_t portNumber, int32_t baudRate);
    // Puts the line state and modem lines found at open back; false when the port was closed.
    bool Close();
    // Discards both queues when open.
    void Purge();
    // Writes all count bytes; count on success, else 0 (also on time-out and when closed).
    int Write(const uint8_t* bytes, int count);
    // Waits up to readWaitMs for bytes and for them to settle, then reads at most maxBytes.
    // 0 on time-out, error, when closed or when maxBytes > kMaxRead.
    int Read(uint8_t* buffer, int maxBytes);
    // Total read time-out constant in ms (the read multiplier becomes 0).
    void SetReadTimeout(uint32_t ms);
    // Total write time-out constant in ms (the write multiplier becomes 0).
    void SetWriteTimeout(uint32_t ms);

    bool IsOpen() const { return fd_ >= 0; }
    uint8_t PortNumber() const { return portNumber_; }
    int32_t BaudRate() const { return baudRate_; }
    // Why the last Open failed, for the operator; empty after a successful Open.
    const std::string& LastError() const { return lastError_; }

    static constexpr int kMaxRead = 8192;

    uint32_t settleMs = 15;
    uint32_t readWaitMs = 200;

private:
    int fd_ = -1;
    uint8_t portNumber_ = 1;
    int32_t baudRate_ = 19200;
    // Time-outs as the Windows driver knows them: total = multiplier * bytes + constant.
    uint32_t readIntervalMs_ = 0;
    uint32_t readTotalMultiplierMs_ = 0;
    uint32_t readTotalConstantMs_ = 0;
    uint32_t writeTotalMultiplierMs_ = 0;
    uint32_t writeTotalConstantMs_ = 0;
    termios savedState_{};
    int savedModemLines_ = 0;
    std::string lastError_;
};

}  // namespace tamsel
