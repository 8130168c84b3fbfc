// The host side of the module download (hci_protocol.h), as ChipLoad.exe drives it: reset,
// minidriver into RAM and launch, chip erase, the image written in blocks with read-back verify
// interleaved, and a CRC check. Every wait is bounded; a command without an answer is sent
// again a few times before the step fails with a reason for the operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/intel_hex.h"
#include "tools/hci/hci_protocol.h"

namespace tamsel::hci {

// The line to the module.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends all bytes; false when the line refused them.
    virtual bool Send(const std::vector<uint8_t>& bytes) = 0;
    // Waits up to timeoutMs for bytes; how many were read, 0 on time-out.
    virtual size_t Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs) = 0;
    // Drops whatever is waiting on the line in either direction.
    virtual void Discard() = 0;
};

struct StepResult {
    bool ok = true;
    std::string error;  // why the step failed, for the operator
};

struct HostOptions {
    uint32_t replyTimeoutMs = 1000;  // longest wait for any answer
    uint32_t eraseTimeoutMs = 5000;  // the chip erase takes longer
    int attempts = 3;                // sends of one command before the step fails
    size_t writeBlock = 240;         // data bytes per write, at most kMaxDataBlock
};

class HostSession {
public:
    using Progress = std::function<void(size_t written, size_t total)>;

    explicit HostSession(Transport& transport, HostOptions options = {});

    StepResult Reset();
    // Writes the minidriver into RAM and launches it at its start address (else its first byte).
    StepResult LoadMinidriver(const tools::HexImage& minidriver);
    StepResult Erase();
    // Writes every byte of the image; with verify, each block is read back right after its write.
    StepResult WriteImage(const tools::HexImage& image, bool verify, const Progress& progress);
    // Compares the module's CRC-32 of each run of the image with the image's own.
    StepResult CheckCrc(const tools::HexImage& image);

private:
    struct Block {
        uint32_t address;
        const uint8_t* data;
        size_t size;
    };

    // Sends one command and waits for its answer (same opcode), resending on silence.
    StepResult Exchange(const std::vector<uint8_t>& packet, Opcode opcode, uint32_t timeoutMs,
                        CommandComplete* answer);
    // Writes the blocks with up to the module's credit of commands outstanding.
    StepResult Stream(Opcode writeOpcode, const std::vector<Block>& blocks, bool verify,
                      const Progress& progress);
    std::optional<CommandComplete> WaitEvent(uint32_t timeoutMs);
    // An answer already received, without waiting.
    std::optional<CommandComplete> NextReceivedEvent();
    std::vector<Block> Blocks(const tools::HexImage& image) const;
    void DiscardLine();

    Transport& transport_;
    HostOptions options_;
    PacketSplitter splitter_;
    uint8_t credits_ = 1;
};

const char* OpcodeName(uint16_t opcode);

}  // namespace tamsel::hci
