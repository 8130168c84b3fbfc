// The BLE module as the download sees it: a boot ROM that takes a minidriver into RAM and
// launches it, and an EEPROM that the launched minidriver erases, writes, reads and checks.
// The protocol is in hci_protocol.h. The simulated bench and the tests put one at the end of a
// line and hand it every byte the host sends.
//
// Thread-safe: a bench may serve the line on one thread while a test reads the EEPROM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/hci/hci_protocol.h"

namespace tamsel::hci {

class HciModule {
  public:
    // A module whose EEPROM work takes the given times (the default takes none) and whose UART
    // runs at baudRate.
    explicit HciModule(ModuleTimings timings = {}, int32_t baudRate = kResetBaudRate);

    // Bytes the host sent; returns the bytes the module answers (possibly empty), at once.
    std::vector<uint8_t> Receive(const uint8_t* data, size_t size);
    // One answer and when it leaves the module, in microseconds of the caller's clock.
    struct TimedAnswer {
        std::vector<uint8_t> bytes;
        int64_t dueUs = 0;
    };
    // Bytes the host sent that arrived at nowUs: the module works through its commands one
    // after the other, each taking its time (ModuleTimings), and answers each once it is done
    // and its answer delay has passed. While a command's EEPROM work goes on it grants only its
    // busy credits.
    std::vector<TimedAnswer> ReceiveAt(const uint8_t* data, size_t size, int64_t nowUs);
    // When the module gives up the command begun, unless more of it comes first (its UART's
    // time-out, on the ReceiveAt clock); empty when no command is begun.
    std::optional<int64_t> GiveUpAtUs() const;
    // The line has been quiet until nowUs: a command begun and left incomplete is given up, as
    // when the next bytes come (a damaged one that began where the one before it ended is
    // refused).
    std::vector<TimedAnswer> QuietUntil(int64_t nowUs);
    // The module UART's rate.
    int32_t BaudRate() const { return baudRate_; }
    // The address found in the written image, 12 upper-case hex digits; "" if none.
    std::string DeviceAddress() const;

    // The whole EEPROM (kEepromSize bytes; 0xFF where erased).
    std::vector<uint8_t> Eeprom() const;
    // The configuration image at the start of the EEPROM, as long as its header says; empty
    // when no valid image is there.
    std::vector<uint8_t> WrittenImage() const;
    // Replaces the EEPROM contents (shorter data is padded with 0xFF), e.g. an earlier unit's.
    void SetEeprom(const std::vector<uint8_t>& contents);
    // A worn cell: whatever is written there, it keeps value.
    void WearCell(uint32_t address, uint8_t value);
    const ModuleTimings& Timings() const { return timings_; }
    // True once a valid minidriver has been launched since the last reset or power cycle.
    bool MinidriverRunning() const;
    // Counts for tests: resets seen, commands received (each copy of one sent again too) and
    // EEPROM bytes written.
    int ResetCount() const;
    int CommandsReceived() const;
    // Commands dropped because their check failed (damaged on the way).
    size_t DamagedCommands() const;
    size_t BytesWritten() const;
    // Power off and on: RAM and the running minidriver are lost, the EEPROM is kept.
    void PowerCycle();

  private:
    // ReceiveAt, or at once when nowUs is empty.
    std::vector<TimedAnswer> Take(const uint8_t* data, size_t size, std::optional<int64_t> nowUs);
    // Gives up what is begun when the line has been quiet too long by nowUs; mutex_ held.
    void GiveUpIfQuiet(int64_t nowUs, std::vector<TimedAnswer>& answers);
    void ExecuteWhole(std::optional<int64_t> nowUs, std::vector<TimedAnswer>& answers);
    std::vector<uint8_t> Execute(const Command& command, uint8_t credits);
    // The EEPROM work a command asks for, in microseconds.
    uint64_t WorkUs(const Command& command) const;
    bool CheckMinidriver(uint32_t address) const;

    const ModuleTimings timings_;
    const int32_t baudRate_;
    mutable std::mutex mutex_;  // guards everything below
    PacketSplitter splitter_;
    std::vector<uint8_t> ram_;
    std::vector<uint8_t> eeprom_;
    std::map<uint32_t, uint8_t> wornCells_;  // by offset in the EEPROM
    bool minidriverRunning_ = false;
    int64_t busyUntilUs_ = 0;             // when the module has done the commands it has
    std::optional<int64_t> lastInputUs_;  // when the last bytes came, on the ReceiveAt clock
    int resetCount_ = 0;
    int commandsReceived_ = 0;
    size_t bytesWritten_ = 0;
};

}  // namespace tamsel::hci
