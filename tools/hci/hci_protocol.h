// The module download protocol, shared by the host (ChipLoad.exe) and the module model.
//
// Framing as on an HCI UART (H4): a command is 0x01, opcode (16 bits, little-endian), parameter
// length (8 bits), parameters; the module answers each command with one Command Complete event:
// 0x04, 0x0E, parameter length, command credits, opcode, status, return values. Multi-byte
// values are little-endian. Every packet ends with a check of its own: the CRC-16 (Crc16) of all
// its bytes before it, indicator included, low byte first; the length does not count it. A
// packet whose check fails is taken for line noise: the reader drops its first byte and looks
// for the next packet start from there, so a damaged length cannot swallow the packets behind
// it. The module holds kCommandCredits commands, so a host may have that many outstanding.
// Write, read, RAM-write and CRC answers repeat the address they acted on, so a host can match
// answers to commands after a resend.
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
//   0xFD17  ModuleTimings  -                          the module's own times (ModuleTimings)
//
// Until a valid minidriver has been launched only Reset, RamWrite and Launch are allowed.
// The minidriver is "TMDR", uint32 code length, code, CRC-32 of everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/common/module_memory.h"

namespace tamsel::hci {

inline constexpr uint8_t kCommandIndicator = 0x01;
inline constexpr uint8_t kEventIndicator = 0x04;
inline constexpr uint8_t kCommandCompleteEvent = 0x0E;
inline constexpr uint8_t kCommandCredits = 16;
inline constexpr size_t kMaxParameters = 255;
// Largest data block of one write or read: what fits beside the address and event header.
inline constexpr size_t kMaxDataBlock = kMaxParameters - 4 - 4;

inline constexpr uint32_t kRamBase = tools::kRamBase;
inline constexpr uint32_t kRamSize = tools::kRamSize;
inline constexpr uint32_t kEepromBase = tools::kEepromBase;
inline constexpr uint32_t kEepromSize = tools::kEepromSize;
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
    ModuleTimings = 0xFD17,      // what the module's EEPROM work takes, for the host's waits
};

enum class Status : uint8_t {
    Success = 0x00,
    UnknownCommand = 0x01,
    CommandDisallowed = 0x0C,  // EEPROM access before a minidriver runs
    InvalidParameters = 0x12,  // wrong length or an address outside the memory
    BadMinidriver = 0x80,      // Launch found no valid minidriver at that address
    DamagedCommand = 0x81,     // the command's check failed: its opcode and address as they came
};

const char* StatusText(Status status);

struct Command {
    uint16_t opcode = 0;
    std::vector<uint8_t> parameters;
    // Its check failed: the opcode and at most the first four parameter bytes, as they came.
    bool damaged = false;
};

struct CommandComplete {
    uint8_t credits = 0;
    uint16_t opcode = 0;
    Status status = Status::Success;
    std::vector<uint8_t> values;  // return values after the status
};

// What the module's work takes, as it tells the host (ModuleTimings' return values, in this
// order, each little-endian): the whole chip's erase, the EEPROM's page (a write takes one page
// write for each page it touches), one byte across the EEPROM's bus (read or written), its
// delay before each answer, and the commands it takes while it works (fewer than
// kCommandCredits when its buffer fills then).
struct ModuleTimings {
    uint32_t eraseUs = 0;
    uint16_t pageBytes = 0;  // 0: writes take no time of their own
    uint32_t pageWriteUs = 0;
    uint32_t readNsPerByte = 0;
    uint32_t answerDelayUs = 0;
    uint8_t busyCredits = kCommandCredits;

    static constexpr size_t kBytes = 4 + 2 + 4 + 4 + 4 + 1;
    std::vector<uint8_t> Encode() const;
    static std::optional<ModuleTimings> Decode(const std::vector<uint8_t>& values);
    // The module's own time for a write of size bytes at address, for reading size bytes.
    uint64_t WriteUs(uint32_t address, size_t size) const;
    uint64_t ReadUs(size_t size) const;
};

// CRC-16/CCITT (polynomial 0x1021, initial value 0xFFFF, not reflected): "123456789" gives
// 0x29B1.
uint16_t Crc16(const uint8_t* data, size_t size);
inline constexpr size_t kCheckBytes = 2;

// Whole packets, indicator and check included.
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
std::vector<uint8_t> ModuleTimingsCommand();

// The minidriver as the module expects it in RAM around the given code.
std::vector<uint8_t> MinidriverBlob(const std::vector<uint8_t>& code);
// Whether the size bytes at data (from a launch address to the end of the memory there) begin
// with a whole minidriver whose CRC holds.
bool HoldsMinidriver(const uint8_t* data, size_t size);

void PutLe32(std::vector<uint8_t>& out, uint32_t value);
uint32_t GetLe32(const uint8_t* p);

// Cuts a byte stream into packets. Bytes that cannot start a packet (line noise, a wrong baud
// rate) are skipped one at a time until an indicator byte is found; a packet whose check fails
// loses only its first byte, and the search goes on from the next one. A damaged packet that
// began right where the packet before it ended (or at the stream's start, or where a damaged
// real one's length said it ended) was a real one, not a stray indicator byte: NextCommand hands
// such a command on, marked damaged.
class PacketSplitter {
  public:
    void Feed(const uint8_t* data, size_t size);
    std::optional<Command> NextCommand();
    std::optional<CommandComplete> NextEvent();
    // Bytes skipped, and packets dropped because their check failed.
    size_t SkippedBytes() const { return skipped_; }
    size_t DamagedPackets() const { return damaged_; }
    // Whether the start of a packet waits for the rest of it.
    bool Partial() const { return !buffer_.empty(); }
    // Gives up the packet begun: the rest will not come (the line went quiet in its middle). A
    // command begun where the one before ended comes back, marked damaged.
    std::optional<Command> DropPartial();
    // The line has been quiet with no packet begun: a sender writes each packet whole, so the
    // next byte starts one (a damaged command there is handed on, marked damaged).
    void LineWasQuiet() {
        if (buffer_.empty()) atBoundary_ = true;
    }

  private:
    enum class Front { Nothing, Packet, Damaged };
    // Drops leading bytes until a packet starting with indicator whose check holds (Packet: it
    // is buffered whole at the front), or until a damaged one that began where the packet before
    // it ended (Damaged: its first byte is dropped, its start kept in damagedStart_).
    Front Look(uint8_t indicator, size_t headerSize, size_t lengthOffset);
    void DropFront(size_t count);
    // Where the first whole packet with a good check starts after the front; 0 when none does.
    size_t WholePacketAfter(uint8_t indicator, size_t headerSize, size_t lengthOffset) const;
    // The damaged command whose start is in damagedStart_.
    Command DamagedCommand() const;

    std::vector<uint8_t> buffer_;
    bool atBoundary_ = true;  // the buffer starts where a packet ended
    // Where the last damaged real packet ended by its length, from the buffer's start: the
    // packet after it starts there unless the damage was in the length.
    std::optional<size_t> damagedEnd_;
    std::vector<uint8_t> damagedStart_;
    size_t skipped_ = 0;
    size_t damaged_ = 0;
};

}  // namespace tamsel::hci
