#include "tools/hci/hci_host.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>

#include "tools/common/crc32.h"

namespace tamsel::hci {
namespace {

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

StepResult Failed(std::string why) {
    return StepResult{false, std::move(why)};
}

// Each wait after silence is twice the one before, up to this many doublings, and no longer
// than a second unless a single wait already is: a line that comes back is soon found.
constexpr int kMostBackoff = 6;
constexpr auto kLongestDoubledWait = std::chrono::seconds(1);
// The address that write, read and CRC answers repeat ahead of their other return values.
constexpr size_t kAddressBytes = 4;
// Indicator, event, length, credits, opcode, status, and the check after the return values.
constexpr size_t kAnswerHeader = 7 + kCheckBytes;
constexpr size_t kLongestCommand = 4 + kMaxParameters + kCheckBytes;
constexpr size_t kLongestAnswer = 3 + kMaxParameters + kCheckBytes;
// A module writes each answer whole: an answer begun that stays incomplete this long after the
// line fell quiet never will be (its length was damaged, or its end lost).
constexpr auto kQuietInAnswer = std::chrono::milliseconds(50);
// Sends of one command, in attempts, while the module answers others.
constexpr int kSendsOnALiveLine = 5;
// The write block is halved once kDamagedToHalve of the last kWritesLooked writes' answers came
// damaged (or not at all while others came), down to kSmallestWriteBlock: at a few byte errors
// in a thousand, a 240-byte block crosses whole only about half the time, a 60-byte one four
// times in five.
constexpr int kWritesLooked = 16;
constexpr int kDamagedToHalve = 8;
constexpr size_t kSmallestWriteBlock = 16;
// The window never closes below this: one command crossing while the one before is answered.
constexpr double kFewestOutstanding = 2;

// Answers that repeat the address their command acted on.
bool RepeatsAddress(uint16_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::RamWrite:
        case Opcode::EepromWrite:
        case Opcode::EepromWriteVerify:
        case Opcode::EepromRead:
        case Opcode::EepromCrc:
            return true;
        default:
            return false;
    }
}

bool IsWrite(uint16_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::RamWrite:
        case Opcode::EepromWrite:
        case Opcode::EepromWriteVerify:
            return true;
        default:
            return false;
    }
}

std::string Range(uint32_t address, size_t size) {
    return Hex32(address) + ".." + Hex32(static_cast<uint32_t>(address + size - 1));
}

// Why the image's data does not all lie in the memory at base of that size, or empty.
std::string OutsideOf(const tools::HexImage& image, uint32_t base, uint32_t size,
                      const char* memory) {
    if (image.segments.empty()) return "it holds no data";
    for (const tools::HexSegment& s : image.segments)
        if (!tools::InMemory(s.address, s.bytes.size(), base, size))
            return "data at " + Range(s.address, s.bytes.size()) + " lies outside the " + memory +
                   " (" + Range(base, size) + ")";
    return {};
}

// Refusals that a command damaged on its way would also get.
bool MayBeDamage(Status status) {
    return status == Status::UnknownCommand || status == Status::InvalidParameters ||
           status == Status::DamagedCommand;
}

}  // namespace

std::string MinidriverProblem(const tools::HexImage& minidriver) {
    if (std::string why = OutsideOf(minidriver, kRamBase, kRamSize, "RAM"); !why.empty())
        return why;
    const uint32_t launch = minidriver.startAddress.value_or(minidriver.segments.front().address);
    for (const tools::HexSegment& s : minidriver.segments) {
        if (launch < s.address || launch - s.address >= s.bytes.size()) continue;
        const size_t offset = launch - s.address;
        if (HoldsMinidriver(s.bytes.data() + offset, s.bytes.size() - offset)) return {};
    }
    return "no valid minidriver at its launch address " + Hex32(launch);
}

std::string ImageProblem(const tools::HexImage& image) {
    return OutsideOf(image, kEepromBase, kEepromSize, "EEPROM");
}

const char* OpcodeName(uint16_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::Reset:
            return "Reset";
        case Opcode::RamWrite:
            return "RAM write";
        case Opcode::Launch:
            return "Launch";
        case Opcode::EepromErase:
            return "Erase";
        case Opcode::EepromWrite:
            return "EEPROM write";
        case Opcode::EepromWriteVerify:
            return "EEPROM write with read-back";
        case Opcode::EepromRead:
            return "EEPROM read";
        case Opcode::EepromCrc:
            return "CRC";
        case Opcode::ModuleTimings:
            return "Timings";
    }
    return "unknown command";
}

HostSession::HostSession(Transport& transport, HostOptions options)
    : transport_(transport), options_(options) {
    options_.writeBlock = std::clamp<size_t>(options_.writeBlock, 1, kMaxDataBlock);
    options_.attempts = std::max(1, options_.attempts);
    options_.lineRate = std::max(1, options_.lineRate);
    writeBlock_ = options_.writeBlock;
}

HostSession::Clock::duration HostSession::ByteTime(size_t bytes) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        static_cast<int64_t>(bytes) * 10'000'000'000LL / options_.lineRate));
}

HostSession::Clock::duration HostSession::Allowance() const {
    const Clock::duration margin = std::chrono::milliseconds(options_.answerMarginMs);
    const Clock::duration once =
        delay_.value_or(Clock::duration{}) + std::max(margin, 4 * deviation_);
    return std::min(once * (1 << backoff_), std::max<Clock::duration>(once, kLongestDoubledWait));
}

HostSession::Request HostSession::Single(std::vector<uint8_t> packet, Opcode opcode,
                                         size_t answerValues, uint64_t workUs) const {
    Request r;
    r.packet = std::move(packet);
    r.opcode = static_cast<uint16_t>(opcode);
    r.answerBytes = kAnswerHeader + answerValues;
    const uint64_t answerDelayUs = timings_ ? timings_->answerDelayUs : 0;
    r.work = std::chrono::microseconds(workUs + answerDelayUs);
    return r;
}

bool HostSession::SendRequests(std::vector<Request>& requests, const std::vector<size_t>& which) {
    std::vector<uint8_t> batch;
    const Clock::time_point now = Clock::now();
    outwardFree_ = std::max(outwardFree_, now);
    for (size_t i : which) {
        Request& r = requests[i];
        r.lastSend = ++sends_;
        r.sendAgain = false;
        r.damaged = false;
        r.lastSentAt = now;
        r.skippedAtSend = splitter_.SkippedBytes();
        if (r.sends++ == 0) {
            r.firstSend = r.lastSend;
            r.firstSentAt = now;
        }
        if (r.address) sentAddresses_.emplace(r.opcode, *r.address);
        // The module starts a command once the whole of it is in and it has done the ones
        // before; its answer follows those already on their way back.
        outwardFree_ += ByteTime(r.packet.size());
        moduleFree_ = std::max(moduleFree_, outwardFree_) + r.work;
        r.expected = std::max(moduleFree_, inwardFree_) + ByteTime(r.answerBytes);
        inwardFree_ = r.expected;
        batch.insert(batch.end(), r.packet.begin(), r.packet.end());
    }
    if (!transport_.Send(batch)) return false;
    // A port that returns only once its bytes are out tells when the line really was free.
    outwardFree_ = std::max(outwardFree_, Clock::now());
    return true;
}

void HostSession::Measure(const Request& request, Clock::time_point seen) {
    backoff_ = 0;
    if (!request.measured) return;  // its own time would count as the path's
    const Clock::duration sample = std::max(Clock::duration{}, seen - request.expected);
    if (!delay_) {
        delay_ = sample;
        deviation_ = sample / 2;
        shortestDelay_ = sample;
    } else {
        const Clock::duration change = sample > *delay_ ? sample - *delay_ : *delay_ - sample;
        deviation_ = (3 * deviation_ + change) / 4;
        delay_ = (7 * *delay_ + sample) / 8;
        shortestDelay_ = std::min(shortestDelay_, sample);
    }
    // Answers later than the path's shortest delay by more than a few commands' line time are
    // commands queued inside the path: more would only lengthen the queue, so the window
    // closes by one a round trip. Less than one command's time means the path takes all it is
    // given, and the window opens by one an answer.
    const Clock::duration queued = *delay_ - shortestDelay_;
    const Clock::duration oneCommand = ByteTime(kLongestCommand);
    if (queued > 3 * oneCommand) window_ = std::max(kFewestOutstanding, window_ - 1.0 / window_);
    if (queued < oneCommand) window_ += 1.0;
    window_ = std::min(window_, static_cast<double>(std::max<uint8_t>(1, credits_)));
}

void HostSession::CountWrite(bool damaged) {
    writeOutcomes_ = (writeOutcomes_ << 1 | (damaged ? 1u : 0u)) & ((1u << kWritesLooked) - 1);
    const size_t smallest = std::min(kSmallestWriteBlock, options_.writeBlock);
    if (std::popcount(writeOutcomes_) < kDamagedToHalve || writeBlock_ <= smallest) return;
    writeBlock_ = std::max(smallest, writeBlock_ / 2);
    // The blocks written so far tell nothing about the shorter ones.
    writeOutcomes_ = 0;
}

void HostSession::Shrink(size_t outstanding) {
    window_ = std::max(kFewestOutstanding, std::min(window_, static_cast<double>(outstanding) / 2));
}

StepResult HostSession::Run(std::vector<Request>& requests, const Settle& settle, BlockPlan* plan) {
    size_t next = 0;              // the first request not sent yet
    size_t oldest = 0;            // the first request not answered yet
    size_t outstanding = 0;       // sent and not answered
    uint64_t newestAnswered = 0;  // the latest first send among the answered requests
    bool quiet = false;           // the line fell quiet with an answer begun
    auto name = [](const Request& r) {
        return OpcodeName(r.opcode) + (r.address ? " at " + Hex32(*r.address) : std::string());
    };
    uint8_t buffer[4096];
    for (;;) {
        while (std::optional<CommandComplete> event = splitter_.NextEvent()) {
            credits_ = event->credits;
            const bool refusal = event->status != Status::Success;
            const bool addressed =
                RepeatsAddress(event->opcode) && event->values.size() >= kAddressBytes;
            const uint32_t address = addressed ? GetLe32(event->values.data()) : 0;
            const auto first = requests.begin() + static_cast<std::ptrdiff_t>(oldest);
            const auto end = requests.begin() + static_cast<std::ptrdiff_t>(next);
            // A refusal names no address: it belongs to the oldest command of its kind.
            auto match = std::find_if(first, end, [&](const Request& r) {
                return !r.answered && r.sends > 0 && r.opcode == event->opcode &&
                       (refusal || !r.address || (addressed && address == *r.address));
            });
            if (event->status == Status::DamagedCommand) {
                // What came names the command unless the damage was there; else, answers
                // coming in order, it is the oldest one waiting.
                const bool named = event->values.size() >= kAddressBytes;
                match = std::find_if(first, end, [&](const Request& r) {
                    return !r.answered && r.sends > 0 && r.opcode == event->opcode &&
                           (!r.address || (named && GetLe32(event->values.data()) == *r.address));
                });
                if (match == end)
                    match = std::find_if(
                        first, end, [](const Request& r) { return !r.answered && r.sends > 0; });
            }
            if (match == end) {
                // A late answer to a command sent again, or to an earlier step; but never one
                // for an address that was not sent at all.
                if (addressed && !refusal && !sentAddresses_.count({event->opcode, address}))
                    return Failed("the module answered " + std::string(OpcodeName(event->opcode)) +
                                  " at " + Hex32(address) + ", an address never sent to it");
                continue;
            }
            Request& r = *match;
            // Once the path's delay is known, any answer shows the module and the line work
            // and waits after silence start afresh; before, only a measured answer does (an
            // answer to a command sent again may be the late one to its first send).
            if (delay_) backoff_ = 0;
            if (refusal && MayBeDamage(event->status)) {
                r.sendAgain = true;
                r.damaged = true;
                r.refusal = event->status;
                if (IsWrite(r.opcode)) CountWrite(true);
                continue;
            }
            if (refusal)
                return Failed("the module refused " + name(r) + ": " + StatusText(event->status));
            if (IsWrite(r.opcode)) CountWrite(false);
            if (r.sends == 1) Measure(r, lastReceived_);
            r.answered = true;
            --outstanding;
            newestAnswered = std::max(newestAnswered, r.firstSend);
            if (settle) {
                const auto index = static_cast<size_t>(match - requests.begin());
                bool again = false;
                if (StepResult result = settle(index, *event, again); !result.ok) return result;
                if (again) {
                    Request& same = requests[index];
                    same.answered = false;
                    same.sends = 0;
                    same.sendAgain = true;
                    ++outstanding;
                }
            }
        }
        while (oldest < next && requests[oldest].answered) ++oldest;
        if (oldest == requests.size() && !(plan && plan->Next(writeBlock_, requests)))
            return StepResult{};
        if (quiet && splitter_.Partial()) {
            splitter_.DropPartial();  // an answer: its command goes again
            continue;
        }

        // Answers come back in the order the commands went out: one that went before an
        // answered command and has not gone since has lost its answer, and so has the oldest
        // command once its answer is due and damaged bytes came after it, then nothing. The
        // oldest command is also sent again once its wait is over.
        std::vector<size_t> sendNow;
        const Clock::time_point now = Clock::now();
        const Request& first = requests[oldest];
        const bool overdue = oldest < next && now >= first.expected + first.slack + Allowance();
        const bool damagedThenQuiet = quiet && oldest < next && now >= first.expected &&
                                      splitter_.SkippedBytes() > first.skippedAtSend;
        // Silence after the oldest command doubles the waits; a line that carries bytes does not.
        const bool oldestMetSilence = lastReceived_ < first.lastSentAt;
        for (size_t i = oldest; i < next; ++i) {
            const Request& r = requests[i];
            const bool lost = r.lastSend < newestAnswered || (damagedThenQuiet && i == oldest);
            if (r.answered || !(lost || r.sendAgain || (overdue && i == oldest))) continue;
            // Silence ends a command's tries once it has lasted; a line that carries answers,
            // whole or damaged, while this command or its answer is damaged now and then gets
            // more.
            const bool silence = !lost && !r.sendAgain && lastReceived_ < r.lastSentAt;
            const bool silentTooLong = r.silences + 1 >= options_.attempts &&
                                       now - std::max(lastReceived_, r.firstSentAt) >=
                                           std::chrono::milliseconds(options_.silenceMs);
            if (silence ? silentTooLong : r.sends >= kSendsOnALiveLine * options_.attempts) {
                char spent[32];
                std::snprintf(spent, sizeof spent, "%.1f s",
                              std::chrono::duration<double>(now - r.firstSentAt).count());
                const std::string tries = std::to_string(r.sends) + " attempts in " + spent + ")";
                if (r.refusal)
                    return Failed("the module refused " + name(r) + ": " + StatusText(*r.refusal) +
                                  " (" + tries);
                return Failed("no answer from the module to " + name(r) + " (" + tries);
            }
            if (silence) ++requests[i].silences;
            // An answer to a later command came first: this one or its answer was damaged (a
            // refusal as damaged was counted when it came).
            if (lost && !r.sendAgain && IsWrite(r.opcode)) CountWrite(true);
            // Damage tells that no answer to it will come: a block too long for the line now
            // gives way to shorter ones.
            if ((lost || r.damaged) && plan && plan->CutAgain(i, writeBlock_)) {
                requests[i].answered = true;
                --outstanding;
                continue;
            }
            sendNow.push_back(i);
        }
        if (!sendNow.empty()) Shrink(outstanding);
        if (overdue && oldestMetSilence) backoff_ = std::min(backoff_ + 1, kMostBackoff);
        const auto window = static_cast<size_t>(
            std::min(window_, static_cast<double>(std::max<uint8_t>(1, credits_))));
        for (; outstanding < window; ++next, ++outstanding) {
            if (next == requests.size() && !(plan && plan->Next(writeBlock_, requests))) break;
            sendNow.push_back(next);
        }
        if (!sendNow.empty() && !SendRequests(requests, sendNow))
            return Failed(transport_.Gone() ? std::string("the port went away")
                                            : "cannot send " + name(requests[sendNow.front()]));

        // Wait for answers until the oldest command is overdue, or the line has been quiet
        // too long in the middle of an answer or after damaged bytes.
        const Request& waited = requests[oldest];
        const Clock::time_point waitFrom = Clock::now();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(waited.expected + waited.slack +
                                                                 Allowance() - waitFrom);
        const auto inAnswer =
            std::chrono::ceil<std::chrono::milliseconds>(kQuietInAnswer + ByteTime(kLongestAnswer));
        if (splitter_.Partial()) left = std::min(left, inAnswer);
        if (splitter_.SkippedBytes() > waited.skippedAtSend)
            left = std::min(left,
                            inAnswer + std::chrono::ceil<std::chrono::milliseconds>(std::max(
                                           waited.expected - waitFrom, Clock::duration::zero())));
        const size_t n = transport_.Receive(
            buffer, sizeof buffer, static_cast<uint32_t>(std::max<int64_t>(1, left.count())));
        quiet = false;
        if (n > 0) {
            lastReceived_ = Clock::now();
            splitter_.Feed(buffer, n);
        } else if (transport_.Gone()) {
            return Failed("the port went away");
        } else {
            quiet = Clock::now() - lastReceived_ >= inAnswer;
        }
    }
}

StepResult HostSession::Reset() {
    // Whatever the line held before belongs to no command of this session.
    transport_.Discard();
    splitter_ = PacketSplitter();
    erased_ = false;
    std::vector<Request> reset{Single(ResetCommand(), Opcode::Reset)};
    return Run(reset, nullptr);
}

HostSession::BlockPlan::BlockPlan(const tools::HexImage& image,
                                  std::function<Request(const Block&)> request)
    : request_(std::move(request)) {
    for (const tools::HexSegment& s : image.segments)
        uncut_.push_back(Block{s.address, s.bytes.data(), s.bytes.size()});
}

bool HostSession::BlockPlan::Next(size_t writeBlock, std::vector<Request>& requests) {
    if (uncut_.empty()) return false;
    Block& rest = uncut_.front();
    const Block block{rest.address, rest.data, std::min(writeBlock, rest.size)};
    rest = Block{rest.address + static_cast<uint32_t>(block.size), rest.data + block.size,
                 rest.size - block.size};
    if (rest.size == 0) uncut_.pop_front();
    blocks_.push_back(block);
    requests.push_back(request_(block));
    requests.back().address = block.address;
    return true;
}

bool HostSession::BlockPlan::CutAgain(size_t index, size_t writeBlock) {
    if (blocks_[index].size <= writeBlock) return false;
    uncut_.push_front(blocks_[index]);
    return true;
}

StepResult HostSession::LoadMinidriver(const tools::HexImage& minidriver) {
    if (minidriver.segments.empty()) return Failed("the minidriver holds no data");
    std::vector<Request> writes;
    BlockPlan plan(minidriver, [&](const Block& b) {
        return Single(RamWriteCommand(b.address, b.data, b.size), Opcode::RamWrite, kAddressBytes);
    });
    if (StepResult r = Run(writes, nullptr, &plan); !r.ok) return r;
    const uint32_t start = minidriver.startAddress.value_or(minidriver.segments.front().address);
    std::vector<Request> launch{Single(LaunchCommand(start), Opcode::Launch)};
    if (StepResult r = Run(launch, nullptr); !r.ok) return r;
    // A module that will not tell its timings is waited for by the times measured.
    timings_.reset();
    std::vector<Request> ask{
        Single(ModuleTimingsCommand(), Opcode::ModuleTimings, ModuleTimings::kBytes)};
    const StepResult asked = Run(ask, [&](size_t, const CommandComplete& answer, bool&) {
        timings_ = ModuleTimings::Decode(answer.values);
        return StepResult{};
    });
    if (!asked.ok && transport_.Gone()) return asked;
    return StepResult{};
}

StepResult HostSession::Erase() {
    std::vector<Request> erase{
        Single(EraseCommand(), Opcode::EepromErase, 0, timings_ ? timings_->eraseUs : 0)};
    // A part's erase may take longer than it says; no time at all is said by a module that
    // would not tell.
    erase[0].slack =
        timings_ ? erase[0].work / 2 : std::chrono::milliseconds(options_.eraseTimeoutMs);
    erase[0].measured = false;
    StepResult result = Run(erase, nullptr);
    erased_ = result.ok;
    return result;
}

StepResult HostSession::WriteImage(const tools::HexImage& image, bool verify,
                                   const Progress& progress) {
    if (std::string why = ImageProblem(image); !why.empty()) return Failed("the image: " + why);
    // Each block is verified by a write whose answer carries the CRC-32 of what the EEPROM then
    // holds: the data crosses the line once. A block whose check differs is written again; one
    // that still differs after the last attempt is read back once all are written, to name its
    // first wrong byte.
    std::vector<Request> writes;
    BlockPlan plan(image, [&](const Block& b) {
        const uint64_t workUs = timings_ ? timings_->WriteUs(b.address, b.size) +
                                               (verify ? timings_->ReadUs(b.size) : 0)
                                         : 0;
        return verify ? Single(EepromWriteVerifyCommand(b.address, b.data, b.size),
                               Opcode::EepromWriteVerify, kAddressBytes + 4, workUs)
                      : Single(EepromWriteCommand(b.address, b.data, b.size), Opcode::EepromWrite,
                               kAddressBytes, workUs);
    });
    const size_t total = image.ByteCount();
    size_t written = 0;
    std::vector<int> attempts;
    std::vector<Request> reads;
    std::vector<Block> suspect;
    const auto settle = [&](size_t index, const CommandComplete& answer, bool& again) {
        const Block& b = plan.At(index);
        attempts.resize(plan.Count(), 0);
        if (verify &&
            (answer.values.size() != kAddressBytes + 4 ||
             GetLe32(answer.values.data() + kAddressBytes) != tools::Crc32(b.data, b.size))) {
            again = ++attempts[index] < options_.writeAttempts;
            if (again) return StepResult{};
            reads.push_back(Single(EepromReadCommand(b.address, static_cast<uint8_t>(b.size)),
                                   Opcode::EepromRead, kAddressBytes + b.size,
                                   timings_ ? timings_->ReadUs(b.size) : 0));
            reads.back().address = b.address;
            suspect.push_back(b);
        }
        written += b.size;
        if (progress) progress(written, total);
        return StepResult{};
    };
    StepResult result = Run(writes, settle, &plan);
    if (!result.ok || reads.empty()) return result;
    return Run(reads, [&](size_t index, const CommandComplete& answer, bool&) -> StepResult {
        const Block& b = suspect[index];
        const uint8_t* got = answer.values.data() + kAddressBytes;
        const size_t gotSize = answer.values.size() - kAddressBytes;
        for (size_t i = 0; i < b.size; ++i) {
            if (i < gotSize && got[i] == b.data[i]) continue;
            char detail[80];
            std::snprintf(detail, sizeof detail, "verify failed at 0x%08X: wrote 0x%02X, read ",
                          b.address + static_cast<uint32_t>(i), b.data[i]);
            return Failed(detail + (i < gotSize ? "0x" + Hex8(got[i]) : std::string("nothing")));
        }
        return StepResult{};
    });
}

StepResult HostSession::CheckCrc(const tools::HexImage& image) {
    // After an erase the download touched the whole EEPROM: every byte outside the image must
    // still be erased. Else it touched the image's runs alone.
    struct Range {
        uint32_t address;
        std::vector<uint8_t> expected;
    };
    std::vector<Range> ranges;
    if (erased_) {
        std::vector<uint8_t> whole(kEepromSize, 0xFF);
        for (const tools::HexSegment& s : image.segments)
            if (s.address >= kEepromBase && s.address - kEepromBase + s.bytes.size() <= kEepromSize)
                std::copy(s.bytes.begin(), s.bytes.end(),
                          whole.begin() + (s.address - kEepromBase));
        ranges.push_back({kEepromBase, std::move(whole)});
    } else {
        for (const tools::HexSegment& s : image.segments) ranges.push_back({s.address, s.bytes});
    }
    std::vector<Request> checks;
    for (const Range& range : ranges) {
        const auto length = static_cast<uint32_t>(range.expected.size());
        checks.push_back(Single(EepromCrcCommand(range.address, length), Opcode::EepromCrc,
                                kAddressBytes + 4, timings_ ? timings_->ReadUs(length) : 0));
        checks.back().address = range.address;
    }
    return Run(checks, [&](size_t index, const CommandComplete& answer, bool&) -> StepResult {
        const Range& range = ranges[index];
        if (answer.values.size() != kAddressBytes + 4)
            return Failed("the module's CRC answer is malformed");
        const uint32_t module = GetLe32(answer.values.data() + kAddressBytes);
        const uint32_t expected = tools::Crc32(range.expected.data(), range.expected.size());
        if (module != expected)
            return Failed("CRC mismatch for " + Hex32(range.address) + ".." +
                          Hex32(static_cast<uint32_t>(range.address + range.expected.size() - 1)) +
                          ": module " + Hex32(module) + ", image " + Hex32(expected));
        return StepResult{};
    });
}

}  // namespace tamsel::hci
