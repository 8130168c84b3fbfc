/*
 * Builds and parses the download protocol's packets. Each command builder packs its parameters and
 * hands them to EncodeCommand, which adds the header and the CRC-16 check through AppendCheck;
 * EncodeCommandComplete does the same for answers. PacketSplitter buffers bytes through Feed and
 * hands packets out through NextCommand or NextEvent, both of which call Look to find the next
 * packet after noise. Look, DropFront and DropPartial share atBoundary_, damagedEnd_ and
 * damagedStart_. Together these decide whether a failed packet was a real command, handed on
 * marked damaged, or a stray indicator byte to skip.
 */
#include "tools/hci/hci_protocol.h"

#include <algorithm>
#include <cstring>

#include "tools/common/crc32.h"

namespace tamsel::hci {
namespace {

// Puts the address first, then the data; Launch passes no data, so its parameters are just the
// four address bytes.
std::vector<uint8_t> AddressAnd(uint32_t address, const uint8_t* data, size_t size) {
    std::vector<uint8_t> p;
    p.reserve(4 + size);
    PutLe32(p, address);
    p.insert(p.end(), data, data + size);
    return p;
}

}  // namespace

// The final return covers status bytes outside the enum, such as one read from an event.
const char* StatusText(Status status) {
    switch (status) {
        case Status::Success:
            return "success";
        case Status::UnknownCommand:
            return "unknown command";
        case Status::CommandDisallowed:
            return "command not allowed before the minidriver runs";
        case Status::InvalidParameters:
            return "invalid parameters";
        case Status::BadMinidriver:
            return "no valid minidriver at the launch address";
        case Status::DamagedCommand:
            return "the command came damaged";
    }
    return "unknown status";
}

// A 3-byte code gives a 15-byte blob: the magic, the length, the code, then the CRC-32 of the 11
// bytes before it.
std::vector<uint8_t> MinidriverBlob(const std::vector<uint8_t>& code) {
    std::vector<uint8_t> blob{'T', 'M', 'D', 'R'};
    PutLe32(blob, static_cast<uint32_t>(code.size()));
    blob.insert(blob.end(), code.begin(), code.end());
    PutLe32(blob, tools::Crc32(blob.data(), blob.size()));
    return blob;
}

bool HoldsMinidriver(const uint8_t* data, size_t size) {
    // Twelve bytes is the smallest blob: magic, length and CRC around empty code. This check also
    // keeps size - 12 below from wrapping.
    if (size < 12 || std::memcmp(data, "TMDR", 4) != 0) return false;
    const uint32_t codeLength = GetLe32(data + 4);
    // A length running past the memory left after the launch address is refused before any CRC is
    // read.
    if (codeLength > size - 12) return false;
    return tools::Crc32(data, 8 + codeLength) == GetLe32(data + 8 + codeLength);
}

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
    // Low byte first: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t GetLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Each byte enters the top of the register and bits are shifted out high first, the non-reflected
// form the header names.
uint16_t Crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

namespace {

// Appends the check low byte first, as Look and WholePacketAfter read it back.
void AppendCheck(std::vector<uint8_t>& packet) {
    const uint16_t crc = Crc16(packet.data(), packet.size());
    packet.push_back(static_cast<uint8_t>(crc));
    packet.push_back(static_cast<uint8_t>(crc >> 8));
}

void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Walks from the highest byte down so the first byte ends up lowest: {0x34, 0x12} read as two
// bytes gives 0x1234.
uint64_t GetLe(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

}  // namespace

// Nineteen bytes in all, equal to kBytes; Decode reads the same fields back at offsets 0, 4, 6,
// 10, 14 and 18.
std::vector<uint8_t> ModuleTimings::Encode() const {
    std::vector<uint8_t> v;
    PutLe(v, eraseUs, 4);
    PutLe(v, pageBytes, 2);
    PutLe(v, pageWriteUs, 4);
    PutLe(v, readNsPerByte, 4);
    PutLe(v, answerDelayUs, 4);
    PutLe(v, busyCredits, 1);
    return v;
}

std::optional<ModuleTimings> ModuleTimings::Decode(const std::vector<uint8_t>& values) {
    // Any length other than kBytes is refused, so a shorter or longer answer decodes to nothing.
    if (values.size() != kBytes) return std::nullopt;
    const uint8_t* p = values.data();
    ModuleTimings t;
    t.eraseUs = static_cast<uint32_t>(GetLe(p, 4));
    t.pageBytes = static_cast<uint16_t>(GetLe(p + 4, 2));
    t.pageWriteUs = static_cast<uint32_t>(GetLe(p + 6, 4));
    t.readNsPerByte = static_cast<uint32_t>(GetLe(p + 10, 4));
    t.answerDelayUs = static_cast<uint32_t>(GetLe(p + 14, 4));
    t.busyCredits = p[18];
    return t;
}

// Counts the pages the range touches and adds the bus time for the bytes. With 64-byte pages, 8
// bytes at address 60 span offsets 60..67, so 67/64 - 60/64 + 1 = 2 pages. The early return keeps
// address + size - 1 from pointing before the range. With pageBytes 0 the division is skipped and
// only bus time is left.
uint64_t ModuleTimings::WriteUs(uint32_t address, size_t size) const {
    if (size == 0) return 0;
    uint64_t pages = 0;
    if (pageBytes != 0)
        pages = (uint64_t{address} + size - 1) / pageBytes - address / pageBytes + 1;
    return pages * pageWriteUs + ReadUs(size);  // the data crosses the EEPROM's bus too
}

uint64_t ModuleTimings::ReadUs(size_t size) const {
    // Rounds up to whole microseconds: 300 ns per byte over 5 bytes is 1500 ns, giving 2 us, and
    // any nonzero time gives at least 1.
    return (uint64_t{readNsPerByte} * size + 999) / 1000;
}

// Lays out the indicator, the opcode low byte then high byte, one length byte, the parameters,
// then the check over all of these.
std::vector<uint8_t> EncodeCommand(Opcode opcode, const std::vector<uint8_t>& parameters) {
    const auto op = static_cast<uint16_t>(opcode);
    std::vector<uint8_t> packet;
    packet.reserve(4 + parameters.size() + kCheckBytes);
    packet.push_back(kCommandIndicator);
    packet.push_back(static_cast<uint8_t>(op));
    packet.push_back(static_cast<uint8_t>(op >> 8));
    packet.push_back(static_cast<uint8_t>(parameters.size()));
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    AppendCheck(packet);
    return packet;
}

std::vector<uint8_t> EncodeCommandComplete(uint8_t credits, uint16_t opcode, Status status,
                                           const std::vector<uint8_t>& values) {
    std::vector<uint8_t> packet;
    packet.reserve(7 + values.size() + kCheckBytes);
    // The length byte counts the credits, the two opcode bytes, the status and the values. The
    // indicator, the event code, the length byte itself and the check are outside it.
    for (const uint8_t byte :
         {kEventIndicator, kCommandCompleteEvent, static_cast<uint8_t>(4 + values.size()), credits,
          static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
          static_cast<uint8_t>(status)})
        packet.push_back(byte);
    packet.insert(packet.end(), values.begin(), values.end());
    AppendCheck(packet);
    return packet;
}

std::vector<uint8_t> ResetCommand() {
    return EncodeCommand(Opcode::Reset, {});
}
std::vector<uint8_t> RamWriteCommand(uint32_t address, const uint8_t* data, size_t size) {
    return EncodeCommand(Opcode::RamWrite, AddressAnd(address, data, size));
}
std::vector<uint8_t> LaunchCommand(uint32_t address) {
    return EncodeCommand(Opcode::Launch, AddressAnd(address, nullptr, 0));
}
std::vector<uint8_t> EraseCommand() {
    return EncodeCommand(Opcode::EepromErase, {});
}
std::vector<uint8_t> EepromWriteCommand(uint32_t address, const uint8_t* data, size_t size) {
    return EncodeCommand(Opcode::EepromWrite, AddressAnd(address, data, size));
}
std::vector<uint8_t> EepromWriteVerifyCommand(uint32_t address, const uint8_t* data, size_t size) {
    return EncodeCommand(Opcode::EepromWriteVerify, AddressAnd(address, data, size));
}
// The length travels as one byte after the address, giving the five parameter bytes that Execute
// requires.
std::vector<uint8_t> EepromReadCommand(uint32_t address, uint8_t length) {
    return EncodeCommand(Opcode::EepromRead, AddressAnd(address, &length, 1));
}
// Eight parameter bytes, the address then the 32-bit length: the exact size Execute and WorkUs
// check for.
std::vector<uint8_t> EepromCrcCommand(uint32_t address, uint32_t length) {
    std::vector<uint8_t> p;
    PutLe32(p, address);
    PutLe32(p, length);
    return EncodeCommand(Opcode::EepromCrc, p);
}

std::vector<uint8_t> ModuleTimingsCommand() {
    return EncodeCommand(Opcode::ModuleTimings, {});
}

// Only buffers the bytes; nothing is parsed until NextCommand or NextEvent.
void PacketSplitter::Feed(const uint8_t* data, size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
}

// damagedEnd_ counts from the buffer's start, so it moves down with each dropped byte: 12 becomes
// 11 after one. Dropping past it forgets it, since that end is no longer ahead.
void PacketSplitter::DropFront(size_t count) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    skipped_ += count;
    if (damagedEnd_ && *damagedEnd_ >= count)
        *damagedEnd_ -= count;
    else
        damagedEnd_.reset();
}

// Reads the opcode from bytes 1 and 2 of the saved start and the parameters from byte 4 on. Both
// callers save at least the four header bytes and at most four parameter bytes.
Command PacketSplitter::DamagedCommand() const {
    Command c;
    c.damaged = true;
    c.opcode = static_cast<uint16_t>(damagedStart_[1] | (damagedStart_[2] << 8));
    c.parameters.assign(damagedStart_.begin() + 4, damagedStart_.end());
    return c;
}

// Each call gives up one byte. Only a complete command header that began at a packet boundary is
// handed back, with at most four parameter bytes; any other leading byte is simply dropped. Either
// way the byte counts as damaged and the boundary is lost, because what follows is the middle of
// the abandoned packet.
std::optional<Command> PacketSplitter::DropPartial() {
    if (buffer_.empty()) return std::nullopt;
    const bool command = atBoundary_ && buffer_[0] == kCommandIndicator && buffer_.size() >= 4;
    if (command)
        damagedStart_.assign(buffer_.begin(),
                             buffer_.begin() + std::min<size_t>(8, buffer_.size()));
    atBoundary_ = false;
    ++damaged_;
    DropFront(1);
    if (!command) return std::nullopt;
    return DamagedCommand();
}

size_t PacketSplitter::WholePacketAfter(uint8_t indicator, size_t headerSize,
                                        size_t lengthOffset) const {
    // Starts at 1 because 0 doubles as "none found". A candidate counts only when its header, its
    // claimed length and its check are all in the buffer and the check holds.
    for (size_t at = 1; at + headerSize <= buffer_.size(); ++at) {
        if (buffer_[at] != indicator) continue;
        const size_t size = headerSize + buffer_[at + lengthOffset];
        if (at + size + kCheckBytes > buffer_.size()) continue;
        const uint16_t check =
            static_cast<uint16_t>(buffer_[at + size] | buffer_[at + size + 1] << 8);
        if (Crc16(buffer_.data() + at, size) == check) return at;
    }
    return 0;
}

// Each pass skips to the next indicator and then decides what starts there: a whole good packet,
// an incomplete one to wait for, or a failed one. A failed start that is not at a boundary loses
// one byte and the search goes on. At a boundary the failure is reported as Damaged so the caller
// can answer it.
PacketSplitter::Front PacketSplitter::Look(uint8_t indicator, size_t headerSize,
                                           size_t lengthOffset) {
    for (;;) {
        size_t drop = 0;
        while (drop < buffer_.size() && buffer_[drop] != indicator) ++drop;
        if (drop > 0) {
            DropFront(drop);
            atBoundary_ = false;
        }
        // damagedEnd_ equal to 0 means the front is where a damaged real packet's length said it
        // ended, so that position is taken as a packet start again.
        if (damagedEnd_ == 0u && !buffer_.empty()) {
            atBoundary_ = true;
            damagedEnd_.reset();
        }
        if (buffer_.size() < headerSize) return Front::Nothing;
        const size_t size = headerSize + buffer_[lengthOffset];
        if (buffer_.size() < size + kCheckBytes) {
            // A start found while looking for the next packet is a guess; a whole packet further
            // on whose check holds shows it was none, instead of waiting for bytes that may
            // only come once the sender has given up.
            const size_t later =
                atBoundary_ ? 0 : WholePacketAfter(indicator, headerSize, lengthOffset);
            if (later == 0) return Front::Nothing;
            DropFront(later);
            continue;
        }
        const uint16_t check = static_cast<uint16_t>(buffer_[size] | buffer_[size + 1] << 8);
        if (Crc16(buffer_.data(), size) == check) return Front::Packet;
        // Every failed check is counted here, whether the start was real or stray.
        ++damaged_;
        const bool real = atBoundary_;
        if (real)
            damagedStart_.assign(buffer_.begin(),
                                 buffer_.begin() + std::min<size_t>(size, headerSize + 4));
        atBoundary_ = false;
        // Records where the damaged packet would have ended. A command of length 6 is 10 bytes
        // plus 2 of check, so 12; the DropFront below makes it 11, and later drops count it down
        // to 0.
        if (real) damagedEnd_ = size + kCheckBytes;
        DropFront(1);
        if (real) return Front::Damaged;
    }
}

std::optional<Command> PacketSplitter::NextCommand() {
    // Commands have a four-byte header with the length byte at offset 3. A good packet is removed
    // whole, check included, and what follows it is a boundary.
    const Front front = Look(kCommandIndicator, 4, 3);
    if (front == Front::Nothing) return std::nullopt;
    if (front == Front::Damaged) return DamagedCommand();
    Command c;
    c.opcode = static_cast<uint16_t>(buffer_[1] | (buffer_[2] << 8));
    const size_t length = buffer_[3];
    c.parameters.assign(buffer_.begin() + 4,
                        buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length + kCheckBytes));
    atBoundary_ = true;
    damagedEnd_.reset();
    return c;
}

std::optional<CommandComplete> PacketSplitter::NextEvent() {
    // Events have a three-byte header with the length at offset 2. Damaged events are passed over,
    // and the loop goes on until it finds a usable Command Complete or nothing is left.
    for (Front front; (front = Look(kEventIndicator, 3, 2)) != Front::Nothing;) {
        if (front == Front::Damaged) continue;  // the host asks again; nothing to answer
        const size_t length = buffer_[2];
        // A Command Complete needs at least its credits, its opcode and its status, four bytes;
        // anything shorter, or of another event code, is removed and counted as skipped.
        const bool usable = buffer_[1] == kCommandCompleteEvent && length >= 4;
        std::optional<CommandComplete> e;
        if (usable) {
            e.emplace();
            e->credits = buffer_[3];
            e->opcode = static_cast<uint16_t>(buffer_[4] | (buffer_[5] << 8));
            e->status = static_cast<Status>(buffer_[6]);
            // The values run from byte 7 to the end of the length's range, so a length of 4 gives
            // none.
            e->values.assign(buffer_.begin() + 7,
                             buffer_.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        } else {
            skipped_ += 3 + length + kCheckBytes;  // an event this host does not use
        }
        buffer_.erase(buffer_.begin(),
                      buffer_.begin() + 3 + static_cast<std::ptrdiff_t>(length + kCheckBytes));
        atBoundary_ = true;
        damagedEnd_.reset();
        if (e) return e;
    }
    return std::nullopt;
}

}  // namespace tamsel::hci
