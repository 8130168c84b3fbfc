// The host side of the module download (hci_protocol.h), as ChipLoad.exe drives it: reset,
// minidriver into RAM and launch, chip erase, the image written in blocks with read-back verify
// interleaved, and a CRC check.
//
// Commands are pipelined and the line is run the way TCP runs a connection. Each answer is
// expected when the bytes queued ahead of it, outward and inward, have crossed the line at its
// rate; the path's delay beyond that is measured on every answer and smoothed with its
// variation, and a command is overdue only once that delay and a margin have also passed. The
// number of commands outstanding grows while answers come back in time, is halved when one goes
// missing, and never exceeds the module's credits. Answers are matched to their commands by
// opcode and address and come back in the order the commands went out, so an answer that
// overtakes an unanswered command shows that command's answer was lost: only such commands, and
// an overdue oldest one, are sent again, each wait after silence twice as long as the one before.
// Every wait is bounded, and so is the silence a step rides out: a line dead for a few seconds
// in the middle of a download is waited for, sending the oldest command again each time its
// wait is over (each wait twice the one before, at most a second), and the step fails once a
// command has gone unanswered a few times and the line has been silent for silenceMs. A command
// whose line carries answers, whole or damaged, gets more sends before it fails.
//
// The line may damage bytes. An answer whose check fails is dropped and the reader looks for
// the next one (also once the line has gone quiet in the middle of one); a command the module
// found damaged goes unanswered, and one it calls unknown or invalid may have been damaged on
// its way: each is sent again like a lost one. A long block is more likely to be damaged than a
// short one: once half of the last writes came back damaged or refused as damaged, the blocks
// still to go are half as long, down to 16 bytes. An answer for an address never sent ends the
// step: the module acted on something this host did not ask for. A block whose read-back check
// differs is written again a few times before the step fails. The module's own time for each
// command (erase, page writes, reads) comes from what it tells about itself after the launch,
// so a slow erase is waited for rather than sent again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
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
    // Whether the line itself is gone (an adapter pulled out, the far end closed): nothing
    // will come any more, so no wait is worth its time.
    virtual bool Gone() const { return false; }
};

struct StepResult {
    bool ok = true;
    std::string error;  // why the step failed, for the operator
};

struct HostOptions {
    int32_t lineRate = kResetBaudRate;  // bits per second; a byte takes 10 bits on the line
    // Added to every wait beyond the line time and the path's measured delay, for the jitter of
    // a busy computer or bridge; until the path has been measured it is the whole allowance.
    uint32_t answerMarginMs = 250;
    // The chip erase's own time, on top of its wait, when the module does not tell it.
    uint32_t eraseTimeoutMs = 5000;
    int attempts = 3;  // sends of one command met by silence before the step may fail
    // ... and the silence since its first send or the module's last answer, whichever is later.
    uint32_t silenceMs = 5000;
    int writeAttempts = 3;    // writes of one block whose read-back differs before the step fails
    size_t writeBlock = 240;  // data bytes per write, at most kMaxDataBlock; halved on damage
};

// Why the minidriver cannot be loaded as it is, before anything is sent: it must hold data, all
// of it in RAM, with a valid minidriver at its launch address. Empty when it can.
std::string MinidriverProblem(const tools::HexImage& minidriver);
// Why the image cannot be written as it is: it must hold data, all of it in the EEPROM.
std::string ImageProblem(const tools::HexImage& image);

class HostSession {
  public:
    using Progress = std::function<void(size_t written, size_t total)>;

    explicit HostSession(Transport& transport, HostOptions options = {});

    StepResult Reset();
    // Writes the minidriver into RAM and launches it at its start address (else its first byte),
    // then asks the module for its timings.
    StepResult LoadMinidriver(const tools::HexImage& minidriver);
    StepResult Erase();
    // Writes every byte of the image; with verify, each block is checked as it is written.
    StepResult WriteImage(const tools::HexImage& image, bool verify, const Progress& progress);
    // Compares the module's CRC-32 of what the download touched with the image's own: after an
    // erase the whole EEPROM (0xFF outside the image), else each run of the image.
    StepResult CheckCrc(const tools::HexImage& image);
    // What the module said about itself; empty when it would not say.
    const std::optional<ModuleTimings>& Timings() const { return timings_; }
    // The data bytes of the next block written: the preset's, halved while the line damages
    // many of them.
    size_t WriteBlock() const { return writeBlock_; }

  private:
    using Clock = std::chrono::steady_clock;

    // One command of a step and what is known about its answer.
    struct Request {
        std::vector<uint8_t> packet;
        uint16_t opcode = 0;
        std::optional<uint32_t> address;  // the address its answer repeats
        size_t answerBytes = 0;           // its answer's length on the line
        Clock::duration work{};           // the module's own time for it
        Clock::duration slack{};          // waited on top, for work whose time is not known
        bool measured = true;             // its answer's time tells the path's delay
        bool sendAgain = false;           // refused as damaged, or its block written again
        bool damaged = false;             // its last send was refused as damaged
        std::optional<Status> refusal;    // the last refusal taken for damage
        int sends = 0;
        int silences = 0;  // sends again because its wait ran out with no answer
        uint64_t firstSend = 0, lastSend = 0;  // send sequence numbers
        size_t skippedAtSend = 0;              // bytes the reader had skipped at its last send
        Clock::time_point firstSentAt, lastSentAt;
        Clock::time_point expected;  // earliest arrival of the answer to its last send
        bool answered = false;
    };
    struct Block {
        uint32_t address;
        const uint8_t* data;
        size_t size;
    };
    // Checks an answer matched to requests[index]; a failure ends the step, sendAgain sends the
    // request again instead of taking it as answered.
    using Settle =
        std::function<StepResult(size_t index, const CommandComplete& answer, bool& sendAgain)>;
    // An image's blocks, written one request each and cut as they are sent: each as long as the
    // write block is then. A block that the line damaged and that is longer than the write block
    // has become since is cut again.
    class BlockPlan {
      public:
        BlockPlan(const tools::HexImage& image, std::function<Request(const Block&)> request);
        // Appends the next block's request; false when every byte has its block.
        bool Next(size_t writeBlock, std::vector<Request>& requests);
        // Whether the block of requests[index] is longer than writeBlock; then its bytes are
        // cut again, first of all.
        bool CutAgain(size_t index, size_t writeBlock);
        // The block of requests[index].
        const Block& At(size_t index) const { return blocks_[index]; }
        size_t Count() const { return blocks_.size(); }

      private:
        std::function<Request(const Block&)> request_;
        std::deque<Block> uncut_;    // bytes without a block yet, in order
        std::vector<Block> blocks_;  // one for each request
    };

    // Sends every request (and the blocks of plan, as they are cut) and settles every answer,
    // pipelined as described above.
    StepResult Run(std::vector<Request>& requests, const Settle& settle, BlockPlan* plan = nullptr);
    // Learns from a write's answer whether the line damaged it, and halves the write block when
    // many of the last ones were damaged.
    void CountWrite(bool damaged);
    Request Single(std::vector<uint8_t> packet, Opcode opcode, size_t answerValues = 0,
                   uint64_t workUs = 0) const;
    // Sends the requests (resends first) in one write and books when their answers can come.
    bool SendRequests(std::vector<Request>& requests, const std::vector<size_t>& which);
    // Learns from an answer to a command sent once.
    void Measure(const Request& request, Clock::time_point seen);
    void Shrink(size_t outstanding);
    // The wait for an answer beyond the earliest time it can arrive.
    Clock::duration Allowance() const;
    Clock::duration ByteTime(size_t bytes) const;

    Transport& transport_;
    HostOptions options_;
    PacketSplitter splitter_;
    std::optional<ModuleTimings> timings_;
    bool erased_ = false;  // since the last reset
    // Every (opcode, address) sent, so that an answer for any other is seen for what it is.
    std::set<std::pair<uint16_t, uint32_t>> sentAddresses_;
    uint8_t credits_ = 1;
    uint64_t sends_ = 0;
    Clock::time_point outwardFree_, inwardFree_;  // when the line has carried what is queued
    Clock::time_point moduleFree_;                // when the module has done what it was sent
    Clock::time_point lastReceived_;
    // The path's delay beyond the line time, smoothed, and its mean deviation.
    std::optional<Clock::duration> delay_;
    Clock::duration deviation_{};
    Clock::duration shortestDelay_{};  // the path's own delay, with nothing queued in it
    int backoff_ = 0;                  // waits doubled since the last answer after silence
    double window_ = 2;  // commands that may be outstanding, at most the module's credits
    size_t writeBlock_;
    // The last few writes' answers since the write block last changed: one bit each, set for a
    // damaged one, the newest lowest.
    uint32_t writeOutcomes_ = 0;
};

const char* OpcodeName(uint16_t opcode);

}  // namespace tamsel::hci
