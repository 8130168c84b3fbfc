/*
 * Simulates the module at the end of the line. Bytes from the host go into a PacketSplitter, and
 * each command it yields is timed by WorkUs and carried out by Execute against the RAM and EEPROM
 * vectors. Every answer comes back with the time it is due. busyUntilUs_ chains commands so each
 * starts only when the one before is done, and lastInputUs_ lets a later call give up a command
 * the line left unfinished. Every public entry point takes mutex_ and the private steps run with
 * it held, so the splitter, the memories and the counters always change together.
 */
#include "tools/hci/hci_module.h"

#include <algorithm>

#include "tools/common/config_image.h"
#include "tools/common/crc32.h"

namespace tamsel::hci {
namespace {

// The longest silence a command's bytes can have between them.
constexpr int64_t kQuietInCommandUs = 20000;

// Whether length bytes at address lie wholly inside [base, base + size). The first test keeps the
// subtraction from wrapping, and the sum is taken in 64 bits so a huge address plus length cannot
// wrap either. With base 0x1000 and size 0x100, address 0x10F0 fits 0x10 bytes exactly and fails
// at 0x11.
bool InRange(uint32_t address, size_t length, uint32_t base, size_t size) {
    return address >= base && uint64_t{address} - base + length <= size;
}

}  // namespace

// RAM starts zeroed and the EEPROM starts at 0xFF, as after EepromErase, each at its full size.
HciModule::HciModule(ModuleTimings timings, int32_t baudRate)
    : timings_(timings), baudRate_(baudRate), ram_(kRamSize, 0), eeprom_(kEepromSize, 0xFF) {}

// Joins every answer's bytes in order and drops their due times. With no clock, Take neither
// records the input time nor gives up a partial command for quiet.
std::vector<uint8_t> HciModule::Receive(const uint8_t* data, size_t size) {
    std::vector<uint8_t> answer;
    // Answered as soon as the module is done, whenever that is.
    for (const TimedAnswer& a : Take(data, size, std::nullopt))
        answer.insert(answer.end(), a.bytes.begin(), a.bytes.end());
    return answer;
}

std::vector<HciModule::TimedAnswer> HciModule::ReceiveAt(const uint8_t* data, size_t size,
                                                         int64_t nowUs) {
    return Take(data, size, nowUs);
}

// Matches GiveUpIfQuiet, which acts only once more than kQuietInCommandUs has passed. With the
// last bytes at 100000 this returns 120001, the first microsecond at which QuietUntil or ReceiveAt
// drops the partial command.
std::optional<int64_t> HciModule::GiveUpAtUs() const {
    std::lock_guard lock(mutex_);
    if (!lastInputUs_ || !splitter_.Partial()) return std::nullopt;
    return *lastInputUs_ + kQuietInCommandUs + 1;
}

// Returns only answers for commands given up, or found whole behind them; if the line has not been
// quiet long enough it returns none.
std::vector<HciModule::TimedAnswer> HciModule::QuietUntil(int64_t nowUs) {
    std::lock_guard lock(mutex_);
    std::vector<TimedAnswer> answers;
    GiveUpIfQuiet(nowUs, answers);
    return answers;
}

// Runs every whole command the splitter now holds, in order. Each starts when the module is free
// or at nowUs, whichever is later, and busyUntilUs_ moves past its work. Busy until 1000, bytes at
// 400 and 300 us of work give 1300, and the answer is due at 1300 plus answerDelayUs. Without a
// clock the commands just chain from busyUntilUs_.
void HciModule::ExecuteWhole(std::optional<int64_t> nowUs, std::vector<TimedAnswer>& answers) {
    while (std::optional<Command> command = splitter_.NextCommand()) {
        // Damaged copies are left out of the count; a resent copy that arrives whole is counted
        // again.
        if (!command->damaged) ++commandsReceived_;
        const uint64_t work = WorkUs(*command);
        busyUntilUs_ =
            std::max(busyUntilUs_, nowUs.value_or(busyUntilUs_)) + static_cast<int64_t>(work);
        // A command with EEPROM work grants only busyCredits in its answer; one with no work
        // grants the full kCommandCredits.
        const uint8_t credits = work > 0 ? timings_.busyCredits : kCommandCredits;
        answers.push_back({Execute(*command, credits), busyUntilUs_ + timings_.answerDelayUs});
    }
}

void HciModule::GiveUpIfQuiet(int64_t nowUs, std::vector<TimedAnswer>& answers) {
    // A host sends each command whole: one begun before the line fell quiet will never be
    // finished (its length was damaged, or it was a stray packet start), and the whole commands
    // behind it are found once it is given up.
    if (!lastInputUs_ || nowUs - *lastInputUs_ <= kQuietInCommandUs) return;
    // Each pass gives up one byte of the stalled start. If that byte began a command at a packet
    // boundary, its damaged answer is due once the module is free (or now). Any whole commands now
    // at the front are then run, and the loop repeats until the buffer is empty.
    while (splitter_.Partial()) {
        if (std::optional<Command> damaged = splitter_.DropPartial())
            answers.push_back({Execute(*damaged, kCommandCredits),
                               std::max(busyUntilUs_, nowUs) + timings_.answerDelayUs});
        ExecuteWhole(nowUs, answers);
    }
    // Only now, with nothing buffered, does the next byte count as a packet start.
    splitter_.LineWasQuiet();
}

std::vector<HciModule::TimedAnswer> HciModule::Take(const uint8_t* data, size_t size,
                                                    std::optional<int64_t> nowUs) {
    std::lock_guard lock(mutex_);
    std::vector<TimedAnswer> answers;
    // Quiet is judged against the previous lastInputUs_, so it must be checked before the time is
    // updated and before Feed. Otherwise the new bytes would be given up along with the stale
    // partial command.
    if (nowUs) {
        GiveUpIfQuiet(*nowUs, answers);
        lastInputUs_ = *nowUs;
    }
    splitter_.Feed(data, size);
    ExecuteWhole(nowUs, answers);
    return answers;
}

// Computed from the raw parameters before Execute checks them, so lengths are gated or capped. A
// read counts its length byte only when the parameters are exactly five bytes, and a CRC's length
// is capped at kEepromSize. Damaged commands take no time.
uint64_t HciModule::WorkUs(const Command& command) const {
    const std::vector<uint8_t>& p = command.parameters;
    const uint32_t address = p.size() >= 4 ? GetLe32(p.data()) : 0;
    const size_t data = p.size() >= 4 ? p.size() - 4 : 0;
    if (command.damaged) return 0;
    switch (static_cast<Opcode>(command.opcode)) {
        case Opcode::EepromErase:
            return timings_.eraseUs;
        case Opcode::EepromWrite:
            return timings_.WriteUs(address, data);
        case Opcode::EepromWriteVerify:
            return timings_.WriteUs(address, data) + timings_.ReadUs(data);
        case Opcode::EepromRead:
            return p.size() == 5 ? timings_.ReadUs(p[4]) : 0;
        case Opcode::EepromCrc:
            return p.size() == 8
                       ? timings_.ReadUs(std::min<uint32_t>(GetLe32(p.data() + 4), kEepromSize))
                       : 0;
        default:
            return 0;
    }
}

// Applies one command's effect and builds its single Command Complete answer. The answer echoes
// the opcode as it came and uses the credits the caller chose.
std::vector<uint8_t> HciModule::Execute(const Command& command, uint8_t credits) {
    const std::vector<uint8_t>& p = command.parameters;
    auto reply = [&](Status status, const std::vector<uint8_t>& values = {}) {
        return EncodeCommandComplete(credits, command.opcode, status, values);
    };
    auto addressOnly = [&](uint32_t address) {
        std::vector<uint8_t> v;
        PutLe32(v, address);
        return v;
    };
    const uint32_t address = p.size() >= 4 ? GetLe32(p.data()) : 0;
    // Refused before anything is done, saying what came, so the host sends it again.
    if (command.damaged) return reply(Status::DamagedCommand, p);

    switch (static_cast<Opcode>(command.opcode)) {
        case Opcode::Reset:
            if (!p.empty()) return reply(Status::InvalidParameters);
            // A reset stops the minidriver but keeps RAM and the EEPROM; only PowerCycle clears
            // RAM.
            minidriverRunning_ = false;
            ++resetCount_;
            return reply(Status::Success);
        case Opcode::RamWrite: {
            const size_t n = p.size() < 4 ? 0 : p.size() - 4;
            if (p.size() < 4 || !InRange(address, n, kRamBase, kRamSize))
                return reply(Status::InvalidParameters);
            // InRange above guarantees the n data bytes fit from address - kRamBase, so the copy
            // stays inside ram_.
            std::copy(p.begin() + 4, p.end(), ram_.begin() + (address - kRamBase));
            return reply(Status::Success, addressOnly(address));
        }
        case Opcode::Launch:
            // The parameters must be exactly the four address bytes; CheckMinidriver then needs a
            // valid blob starting there.
            if (p.size() != 4) return reply(Status::InvalidParameters);
            if (!CheckMinidriver(address)) return reply(Status::BadMinidriver);
            minidriverRunning_ = true;
            return reply(Status::Success);
        case Opcode::EepromErase:
            if (!minidriverRunning_) return reply(Status::CommandDisallowed);
            std::fill(eeprom_.begin(), eeprom_.end(), uint8_t{0xFF});
            return reply(Status::Success);
        case Opcode::EepromWrite:
        case Opcode::EepromWriteVerify: {
            if (!minidriverRunning_) return reply(Status::CommandDisallowed);
            const size_t n = p.size() < 4 ? 0 : p.size() - 4;
            if (p.size() < 4 || !InRange(address, n, kEepromBase, kEepromSize))
                return reply(Status::InvalidParameters);
            uint8_t* first = eeprom_.data() + (address - kEepromBase);
            std::copy(p.begin() + 4, p.end(), first);
            // Worn cells inside the written range get their stuck value back after the copy. Both
            // a later read and the verify CRC below then see what the cell kept, not what was
            // sent.
            for (auto [offset, value] : wornCells_)
                if (offset >= address - kEepromBase && offset < address - kEepromBase + n)
                    eeprom_[offset] = value;
            // Counts the bytes requested, worn cells included, for both write opcodes.
            bytesWritten_ += n;
            std::vector<uint8_t> values = addressOnly(address);
            if (static_cast<Opcode>(command.opcode) == Opcode::EepromWriteVerify)
                PutLe32(values, tools::Crc32(first, n));  // of the cells as read back
            return reply(Status::Success, values);
        }
        case Opcode::EepromRead: {
            if (!minidriverRunning_) return reply(Status::CommandDisallowed);
            // The length byte may not exceed kMaxDataBlock, so the address plus the data still fit
            // in one answer's parameters.
            if (p.size() != 5 || p[4] > kMaxDataBlock ||
                !InRange(address, p[4], kEepromBase, kEepromSize))
                return reply(Status::InvalidParameters);
            std::vector<uint8_t> values = addressOnly(address);
            const auto first = eeprom_.begin() + (address - kEepromBase);
            values.insert(values.end(), first, first + p[4]);
            return reply(Status::Success, values);
        }
        case Opcode::EepromCrc: {
            if (!minidriverRunning_) return reply(Status::CommandDisallowed);
            // A length of zero passes InRange, and the CRC is then taken over zero bytes.
            const uint32_t length = p.size() == 8 ? GetLe32(p.data() + 4) : 0;
            if (p.size() != 8 || !InRange(address, length, kEepromBase, kEepromSize))
                return reply(Status::InvalidParameters);
            std::vector<uint8_t> values = addressOnly(address);
            PutLe32(values, tools::Crc32(eeprom_.data() + (address - kEepromBase), length));
            return reply(Status::Success, values);
        }
        case Opcode::ModuleTimings:
            if (!p.empty()) return reply(Status::InvalidParameters);
            return reply(Status::Success, timings_.Encode());
    }
    // Opcodes not handled by the switch reach here, including any value outside Opcode.
    return reply(Status::UnknownCommand);
}

bool HciModule::CheckMinidriver(uint32_t address) const {
    // A length of zero lets the address equal the end of RAM. HoldsMinidriver then gets zero bytes
    // and refuses them, as it refuses anything shorter than twelve.
    if (!InRange(address, 0, kRamBase, kRamSize)) return false;
    const size_t offset = address - kRamBase;
    return HoldsMinidriver(ram_.data() + offset, ram_.size() - offset);
}

std::string HciModule::DeviceAddress() const {
    std::lock_guard lock(mutex_);
    // An address is found only if the configuration image decodes. The first entry with the
    // address id and exactly six data bytes is used; entries of other sizes are passed over.
    const auto entries = tools::DecodeConfigImage(eeprom_.data(), eeprom_.size());
    if (!entries) return std::string();
    for (const tools::ConfigEntry& e : *entries) {
        if (e.id != tools::kDeviceAddressEntryId || e.data.size() != 6) continue;
        tools::DeviceAddress address{};
        std::copy(e.data.begin(), e.data.end(), address.begin());
        return tools::FormatDeviceAddress(address);
    }
    return std::string();
}

std::vector<uint8_t> HciModule::Eeprom() const {
    std::lock_guard lock(mutex_);
    return eeprom_;
}

std::vector<uint8_t> HciModule::WrittenImage() const {
    std::lock_guard lock(mutex_);
    if (!tools::DecodeConfigImage(eeprom_.data(), eeprom_.size())) return {};
    // The image's length is the little-endian word at offset 8, read only after the image has
    // decoded.
    const uint32_t total = GetLe32(eeprom_.data() + 8);
    return std::vector<uint8_t>(eeprom_.begin(), eeprom_.begin() + total);
}

void HciModule::SetEeprom(const std::vector<uint8_t>& contents) {
    std::lock_guard lock(mutex_);
    // Erasing first leaves the rest at 0xFF when the contents are shorter; longer contents are cut
    // to kEepromSize.
    std::fill(eeprom_.begin(), eeprom_.end(), uint8_t{0xFF});
    std::copy_n(contents.begin(), std::min(contents.size(), eeprom_.size()), eeprom_.begin());
}

void HciModule::WearCell(uint32_t address, uint8_t value) {
    std::lock_guard lock(mutex_);
    // Addresses outside the EEPROM are ignored, and wearing the same cell again replaces its
    // value. The key is the offset, as Execute compares it.
    if (InRange(address, 1, kEepromBase, kEepromSize)) wornCells_[address - kEepromBase] = value;
}

size_t HciModule::DamagedCommands() const {
    std::lock_guard lock(mutex_);
    // The splitter counts every failed check and every byte given up by DropPartial, not only the
    // commands answered as damaged.
    return splitter_.DamagedPackets();
}

bool HciModule::MinidriverRunning() const {
    std::lock_guard lock(mutex_);
    return minidriverRunning_;
}

int HciModule::ResetCount() const {
    std::lock_guard lock(mutex_);
    return resetCount_;
}

int HciModule::CommandsReceived() const {
    std::lock_guard lock(mutex_);
    return commandsReceived_;
}

size_t HciModule::BytesWritten() const {
    std::lock_guard lock(mutex_);
    return bytesWritten_;
}

void HciModule::PowerCycle() {
    std::lock_guard lock(mutex_);
    // RAM and the splitter's half-received bytes are lost. The EEPROM, the worn cells, the
    // counters and busyUntilUs_ carry over.
    std::fill(ram_.begin(), ram_.end(), uint8_t{0});
    minidriverRunning_ = false;
    splitter_ = PacketSplitter();
}

}  // namespace tamsel::hci
