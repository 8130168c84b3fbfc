#include "tools/hci/hci_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>

#include "tools/common/crc32.h"

namespace tamsel::hci {
namespace {

using Clock = std::chrono::steady_clock;

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string Hex8(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

StepResult Failed(std::string why) { return StepResult{false, std::move(why)}; }

}  // namespace

const char* OpcodeName(uint16_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
    case Opcode::Reset: return "Reset";
    case Opcode::RamWrite: return "RAM write";
    case Opcode::Launch: return "Launch";
    case Opcode::EepromErase: return "Erase";
    case Opcode::EepromWrite: return "EEPROM write";
    case Opcode::EepromWriteVerify: return "EEPROM write with read-back";
    case Opcode::EepromRead: return "EEPROM read";
    case Opcode::EepromCrc: return "CRC";
    }
    return "unknown command";
}

HostSession::HostSession(Transport& transport, HostOptions options)
    : transport_(transport), options_(options) {
    options_.writeBlock = std::clamp<size_t>(options_.writeBlock, 1, kMaxDataBlock);
    options_.attempts = std::max(1, options_.attempts);
}

void HostSession::DiscardLine() {
    transport_.Discard();
    splitter_ = PacketSplitter();
}

std::optional<CommandComplete> HostSession::NextReceivedEvent() {
    std::optional<CommandComplete> event = splitter_.NextEvent();
    if (event) credits_ = event->credits;
    return event;
}

std::optional<CommandComplete> HostSession::WaitEvent(uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[4096];
    for (;;) {
        if (std::optional<CommandComplete> event = NextReceivedEvent()) return event;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        const size_t n = transport_.Receive(buffer, sizeof buffer, static_cast<uint32_t>(left.count()));
        splitter_.Feed(buffer, n);
    }
}

StepResult HostSession::Exchange(const std::vector<uint8_t>& packet, Opcode opcode,
                                 uint32_t timeoutMs, CommandComplete* answer) {
    const auto op = static_cast<uint16_t>(opcode);
    for (int attempt = 0; attempt < options_.attempts; ++attempt) {
        if (!transport_.Send(packet)) return Failed(std::string("cannot send ") + OpcodeName(op));
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            std::optional<CommandComplete> event = WaitEvent(static_cast<uint32_t>(left.count()));
            if (!event) break;
            if (event->opcode != op) continue;  // a late answer to an earlier command
            if (event->status != Status::Success)
                return Failed(std::string("the module refused ") + OpcodeName(op) + ": " +
                              StatusText(event->status));
            if (answer) *answer = std::move(*event);
            return StepResult{};
        }
        DiscardLine();
    }
    return Failed(std::string("no answer from the module to ") + OpcodeName(op) + " (" +
                  std::to_string(options_.attempts) + " attempts, " + std::to_string(timeoutMs) +
                  " ms each)");
}

StepResult HostSession::Reset() {
    return Exchange(ResetCommand(), Opcode::Reset, options_.replyTimeoutMs, nullptr);
}

std::vector<HostSession::Block> HostSession::Blocks(const tools::HexImage& image) const {
    std::vector<Block> blocks;
    for (const tools::HexSegment& s : image.segments)
        for (size_t done = 0; done < s.bytes.size(); done += options_.writeBlock)
            blocks.push_back(Block{s.address + static_cast<uint32_t>(done), s.bytes.data() + done,
                                   std::min(options_.writeBlock, s.bytes.size() - done)});
    return blocks;
}

StepResult HostSession::LoadMinidriver(const tools::HexImage& minidriver) {
    if (minidriver.segments.empty()) return Failed("the minidriver holds no data");
    if (StepResult r = Stream(Opcode::RamWrite, Blocks(minidriver), false, nullptr); !r.ok) return r;
    const uint32_t start = minidriver.startAddress.value_or(minidriver.segments.front().address);
    return Exchange(LaunchCommand(start), Opcode::Launch, options_.replyTimeoutMs, nullptr);
}

StepResult HostSession::Erase() {
    return Exchange(EraseCommand(), Opcode::EepromErase, options_.eraseTimeoutMs, nullptr);
}

StepResult HostSession::WriteImage(const tools::HexImage& image, bool verify,
                                   const Progress& progress) {
    for (const tools::HexSegment& s : image.segments) {
        const uint64_t end = uint64_t{s.address} + s.bytes.size();
        if (s.address < kEepromBase || end > uint64_t{kEepromBase} + kEepromSize)
            return Failed("image data at " + Hex32(s.address) + ".." +
                          Hex32(static_cast<uint32_t>(end - 1)) + " lies outside the EEPROM (" +
                          Hex32(kEepromBase) + ".." + Hex32(kEepromBase + kEepromSize - 1) + ")");
    }
    return Stream(Opcode::EepromWrite, Blocks(image), verify, progress);
}

StepResult HostSession::Stream(Opcode writeOpcode, const std::vector<Block>& blocks, bool verify,
                               const Progress& progress) {
    struct InFlight {
        size_t block;
        std::vector<uint8_t> packet;
    };
    size_t total = 0;
    for (const Block& b : blocks) total += b.size;
    size_t written = 0;
    size_t nextWrite = 0;
    std::deque<InFlight> inFlight;
    int silentRounds = 0;
    // EEPROM blocks are verified by a write whose answer carries what the EEPROM then holds:
    // the data comes back once, with no read command of its own to send and answer.
    const Opcode sendOpcode =
        verify && writeOpcode == Opcode::EepromWrite ? Opcode::EepromWriteVerify : writeOpcode;
    const auto sendOp = static_cast<uint16_t>(sendOpcode);
    const bool readsBack = sendOpcode == Opcode::EepromWriteVerify;

    // Books one answer against the command it belongs to.
    auto settle = [&](const CommandComplete& event) -> StepResult {
        if (event.values.size() < 4) {
            if (event.status != Status::Success && event.opcode == sendOp)
                return Failed(std::string("the module refused ") + OpcodeName(event.opcode) +
                              ": " + StatusText(event.status));
            return StepResult{};  // an answer this stream did not ask for
        }
        const uint32_t address = GetLe32(event.values.data());
        const auto match = std::find_if(inFlight.begin(), inFlight.end(), [&](const InFlight& f) {
            return event.opcode == sendOp && blocks[f.block].address == address;
        });
        if (match == inFlight.end()) return StepResult{};  // a late answer to a command sent again
        silentRounds = 0;
        const Block& b = blocks[match->block];
        if (event.status != Status::Success)
            return Failed(std::string("the module refused ") + OpcodeName(event.opcode) + " at " +
                          Hex32(address) + ": " + StatusText(event.status));
        if (readsBack) {
            const uint8_t* got = event.values.data() + 4;
            const size_t gotSize = event.values.size() - 4;
            for (size_t i = 0; i < b.size; ++i) {
                if (i < gotSize && got[i] == b.data[i]) continue;
                char detail[80];
                std::snprintf(detail, sizeof detail, "verify failed at 0x%08X: wrote 0x%02X, read ",
                              b.address + static_cast<uint32_t>(i), b.data[i]);
                return Failed(detail + (i < gotSize ? "0x" + Hex8(got[i]) : std::string("nothing")));
            }
        }
        written += b.size;
        if (progress) progress(written, total);
        inFlight.erase(match);
        return StepResult{};
    };

    while (nextWrite < blocks.size() || !inFlight.empty()) {
        // Everything that may go now goes in one send: a port's write returns only once the line has taken all of
        // it, and each return leaves the line idle until the next send.
        std::vector<uint8_t> batch;
        while (inFlight.size() < std::max<size_t>(1, credits_)) {
            if (nextWrite == blocks.size()) break;
            InFlight next;
            next.block = nextWrite++;
            const Block& b = blocks[next.block];
            switch (sendOpcode) {
            case Opcode::RamWrite: next.packet = RamWriteCommand(b.address, b.data, b.size); break;
            case Opcode::EepromWriteVerify:
                next.packet = EepromWriteVerifyCommand(b.address, b.data, b.size);
                break;
            default: next.packet = EepromWriteCommand(b.address, b.data, b.size); break;
            }
            batch.insert(batch.end(), next.packet.begin(), next.packet.end());
            inFlight.push_back(std::move(next));
        }
        if (!batch.empty() && !transport_.Send(batch))
            return Failed(std::string("cannot send ") + OpcodeName(sendOp));

        std::optional<CommandComplete> event = WaitEvent(options_.replyTimeoutMs);
        if (!event) {
            if (++silentRounds >= options_.attempts)
                return Failed(std::string("no answer from the module to ") +
                              OpcodeName(sendOp) + " at " +
                              Hex32(blocks[inFlight.front().block].address) + " (" +
                              std::to_string(options_.attempts) + " attempts, " +
                              std::to_string(options_.replyTimeoutMs) + " ms each)");
            // Writes and reads may be repeated: send what is outstanding again.
            DiscardLine();
            batch.clear();
            for (const InFlight& f : inFlight) batch.insert(batch.end(), f.packet.begin(), f.packet.end());
            if (!transport_.Send(batch))
                return Failed(std::string("cannot send ") + OpcodeName(sendOp));
            continue;
        }
        // Take every answer already received before sending more, so the next send is large.
        for (; event; event = NextReceivedEvent()) {
            if (StepResult r = settle(*event); !r.ok) return r;
        }
    }
    return StepResult{};
}

StepResult HostSession::CheckCrc(const tools::HexImage& image) {
    for (const tools::HexSegment& s : image.segments) {
        CommandComplete answer;
        const auto length = static_cast<uint32_t>(s.bytes.size());
        if (StepResult r = Exchange(EepromCrcCommand(s.address, length), Opcode::EepromCrc,
                                    options_.replyTimeoutMs, &answer);
            !r.ok)
            return r;
        if (answer.values.size() != 4) return Failed("the module's CRC answer is malformed");
        const uint32_t module = GetLe32(answer.values.data());
        const uint32_t expected = tools::Crc32(s.bytes.data(), s.bytes.size());
        if (module != expected)
            return Failed("CRC mismatch for " + Hex32(s.address) + ".." +
                          Hex32(s.address + length - 1) + ": module " + Hex32(module) +
                          ", image " + Hex32(expected));
    }
    return StepResult{};
}

}  // namespace tamsel::hci
