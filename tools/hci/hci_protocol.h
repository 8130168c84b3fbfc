// The module download protocol, shared by the host (ChipLoad.exe) and the module model.
//
// Framing as on an HCI UART (H4): a command is 0x01, opcode (16 bits, little-endian), parameter
// length (8 bits), parameters; the module answers each command with one Command Complete event:
// 0x04, 0x0E, parameter length, command credits, opcode, status, return values. Multi-byte
// values are little-endian. The module holds kCommandCredits commands, so a host may have that
// many outstanding. Write, read, RAM-write and CRC answers repeat the address they acted on, so
// a host can match answers to commands after a resend.
//
//   opcode  command        parameters                 return values
//   0x0C03  Reset          -                          -
//   0xFD10  RamWrite       address32, data            address32
//   0xFD11  Launch         address32                  -   (checks the minidriver there)
//   0xFD12  EepromErase    -                          -   (whole chip to 0xFF)
//   0xFD13  EepromWrite    address32, data            address32
//   0xFD14  EepromRead     address32, length8         address32, data
//   0xFD15  EepromCrc      address32, length32        address32, CRC-32 of that range
//   0xFD16  EepromWriteVerify address32, data         address32, CRC-32 of the range read back
//                                                     after writing
//
// Until a valid minidriver has been launched only Reset, RamWrite and Launch are allowed.
// The minidriver is "TMDR", uint32 code length, code, CRC-32 of everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamsel::hci {

inline constexpr uint8_t kCommandIndicator = 0x01;
inline constexpr uint8_t kEventIndicator = 0x04;
inline constexpr uint8_t kCommandCompleteEvent = 0x0E;
inline constexpr uint8_t kCommandCredits = 16;
inline constexpr size_t kMaxParameters = 255;
// Largest data block of one write or read: what fits beside the address and event header.
inline constexpr size_t kMaxDataBlock = kMaxParameters - 4 - 4;

inline constexpr uint32_t kRamBase = 0x00200000;
inline constexpr uint32_t kRamSize = 0x4000;
inline constexpr uint32_t kEepromBase = 0xFF000000;
inline constexpr uint32_t kEepromSize = 0x10000;
inline constexpr int32_t kResetBaudRate = 115200;

enum class Opcode : uint16_t {
    Reset = 0x0C03,
    RamWrite = 0xFD10,
    Launch = 0xFD11,
    EepromErase = 0xFD12,
    EepromWrite = 0xFD13,
    EepromRead = 0xFD14,
    EepromCrc = 0xFD15,
    EepromWriteVerify = 0xFD16,  // a write whose answer checks what the EEPROM then holds
};

enum class Status : uint8_t {
    Success = 0x00,
    UnknownCommand = 0x01,
    CommandDisallowed = 0x0C,  // EEPROM access before a minidriver runs
    InvalidParameters = 0x12,  // wrong length or an address outside the memory
    BadMinidriver = 0x80,      // Launch found no valid minidriver at that address
};

const char* StatusText(Status status);

struct Command {
    uint16_t opcode = 0;
    std::vector<uint8_t> parameters;
};

struct CommandComplete {
    uint8_t credits = 0;
    uint16_t opcode = 0;
    Status status = Status::Success;
    std::vector<uint8_t> values;  // return values after the status
};

// Whole packets, indicator included.
std::vector<uint8_t> EncodeCommand(Opcode opcode, const std::vector<uint8_t>& parameters);
std::vector<uint8_t> EncodeCommandComplete(uint8_t credits, uint16_t opcode, Status status,
                                           const std::vector<uint8_t>& values);

std::vector<uint8_t> ResetCommand();
std::vector<uint8_t> RamWriteCommand(uint32_t address, const uint8_t* data, size_t size);
std::vector<uint8_t> LaunchCommand(uint32_t address);
std::vector<uint8_t> EraseCommand();
std::vector<uint8_t> EepromWriteCommand(uint32_t address, const uint8_t* data, size_t size);
std::vector<uint8_t> EepromWriteVerifyCommand(uint32_t address, const uint8_t* data, size_t size);
std::vector<uint8_t> EepromReadCommand(uint32_t address, uint8_t length);
std::vector<uint8_t> EepromCrcCommand(uint32_t address, uint32_t length);

// The minidriver as the module expects it in RAM around the given code.
std::vector<uint8_t> MinidriverBlob(const std::vector<uint8_t>& code);

void PutLe32(std::vector<uint8_t>& out, uint32_t value);
uint32_t GetLe32(const uint8_t* p);

// Cuts a byte stream into packets. Bytes that cannot start a packet (line noise, a wrong baud
// rate) are skipped one at a time until an indicator byte is found.
class PacketSplitter {
  public:
    void Feed(const uint8_t* data, size_t size);
    std::optional<Command> NextCommand();
    std::optional<CommandComplete> NextEvent();
    size_t SkippedBytes() const { return skipped_; }

  private:
    // Drops leading bytes until one equal to indicator; true when a whole packet is buffered.
    bool HasPacket(uint8_t indicator, size_t headerSize, size_t lengthOffset);

    std::vector<uint8_t> buffer_;
    size_t skipped_ = 0;
};

}  // namespace tamsel::hci
