/*
 * Simulates an RCS relay, cradle or instrument as one link of a bench chain. In command mode,
 * FromUpstream buffers upstream bytes, peels off probe frames through TakeProbe and decodes RCS
 * frames for HandleFrame. HandleFrame applies any queued fault, builds the reply payload through
 * Answer and sends the encoded reply up at the line rate. A set-transparent request switches the
 * device to forwarding: upstream bytes go down and downstream bytes go up until the escape
 * sequence returns it to command mode. Each decoded frame and each accepted probe is kept in
 * state_ so the bench can inspect what arrived.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <array>

#include "tesslink/tesslink.h"

namespace tamsel::sim {

namespace {

// The protocol as a device speaks it, spelt out here rather than taken from the station's
// client, so that a mistake on one side shows up as a failure against the other.
constexpr uint16_t kReadMode = 0x2085;
constexpr uint16_t kSetMode = 0x228A;
constexpr uint16_t kReadIdentity = 0x2021;
constexpr uint16_t kReadMacText = 0x603A;
constexpr uint16_t kReadModuleList = 0x4085;
constexpr uint16_t kSelectDevice = 0x423A;
constexpr uint16_t kSetUartBaud = 0x423B;
constexpr uint16_t kSetTransparent = 0x423D;
constexpr uint16_t kReplyOffset = 0x100;    // an answer's command: the request's plus this
constexpr uint8_t kRefusalHigh = 0x71;      // high byte of a refusal's command
constexpr uint8_t kRevisionQuery = 0xFF;    // a request with it asks for the revision
constexpr uint8_t kCancelSelection = 0xFF;  // select-device byte that cancels every one
constexpr uint8_t kTransparentMode = 2;     // the one transparent mode
constexpr std::array<uint8_t, 6> kEscapeSequence{0x8F, 0x77, 0x8C, 0x03, 0x1C, 0x44};
// The set-UART-baud request's rates, by index.
constexpr std::array<int32_t, 12> kUartRates{2400,  4800,  9600,  14400, 19200,  28800,
                                             38400, 50000, 57600, 76800, 100000, 115200};
constexpr uint8_t kFrameStart = 0x7B;
constexpr uint8_t kFrameEnd = 0x7D;
constexpr uint8_t kStuffedType = 0x13;
// A partial frame older than this is line noise; a real device's receiver times it out too.
constexpr int64_t kFrameGapMs = 100;
// Input that never becomes a frame is not kept without bound.
constexpr size_t kMaxPendingInput = 4096;
// Fixed width of a module entry's text field: at most one byte less of text, zero padded.
constexpr int kEntryTextSize = 20;
// Revision of the module-list command that selects the variable-length route layout.
constexpr uint8_t kLayoutBRevision = 2;
// A wrong-command fault answers with this added to the request's command instead of kReplyOffset.
constexpr uint16_t kWrongCommandOffset = 0x200;
// IDs a probed device reports when it answers to any destination.
constexpr int32_t kProbeAnyTargetId = 5;
// Type-list answer: '{', 0xB0, the packet type, zero bytes, then '}' as the last byte.
constexpr size_t kTypeListAnswerSize = 12;

// Writes the low `bytes` bytes of value, most significant first: 0x1234 with 2 gives 0x12 0x34,
// and with 4 gives 00 00 12 34.
void PushBigEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

RcsDevice::RcsDevice(const DeviceDescription& described, int32_t nextDeviceRate,
                     uint32_t splitGapMs)
    : SimDevice(described.name),
      described_(described),
      splitGapMs_(splitGapMs),
      faults_(described.faults) {
    // A negative linkUart means the downstream UART is numbered like the link port.
    if (described_.linkUart < 0) described_.linkUart = described_.linkPort;
    state_.mode = described_.mode;
    // With no selection described, the link port starts selected, so a set-transparent request
    // alone makes the device forward.
    state_.selected = described_.selected >= 0 ? described_.selected : described_.linkPort;
    state_.uartRates = described_.uartRates;
    int32_t linkRate = described_.linkRate;
    // The downstream rate falls back from the described link rate to the next device's rate and
    // then to this device's own baud. Example: linkRate 0 and nextDeviceRate 0 with baud 9600
    // gives 9600.
    if (linkRate == 0) linkRate = nextDeviceRate != 0 ? nextDeviceRate : described_.baud;
    state_.uartRates[described_.linkUart] = linkRate;
}

int32_t RcsDevice::DownstreamRate() const {
    const auto found = state_.uartRates.find(described_.linkUart);
    return found == state_.uartRates.end() ? 0 : found->second;
}

bool RcsDevice::Forwarding() const {
    return state_.transparent && state_.selected == described_.linkPort;
}

std::vector<uint8_t> RcsDevice::GarbageAnswer() {
    // A '{' with a stuffed type but too short a length, and noise around it.
    return {0x55, kFrameStart, kStuffedType, 0x02, 0xAA, kFrameStart, 0x99, 0x00};
}

void RcsDevice::FromUpstream(std::span<const uint8_t> bytes, DeviceIo& io) {
    if (state_.transparent) {
        // Everything up to and including an escape sequence goes on; the rest is for us.
        const auto& escape = kEscapeSequence;
        size_t passed = 0;
        bool escaped = false;
        while (passed < bytes.size() && !escaped) {
            const uint8_t byte = bytes[passed++];
            // escapeMatched_ survives between calls, so an escape sequence split across two chunks
            // still matches. A mismatching byte restarts the match at 1 if it equals the first
            // escape byte, else at 0.
            if (byte == escape[escapeMatched_]) {
                ++escapeMatched_;
            } else {
                escapeMatched_ = byte == escape[0] ? 1 : 0;
            }
            escaped = escapeMatched_ == escape.size();
        }
        // Bytes up to and including the escape go downstream only while forwarding; otherwise
        // transparent bytes are swallowed.
        if (Forwarding()) io.PassDown({bytes.begin(), bytes.begin() + static_cast<long>(passed)});
        if (!escaped) return;
        // Leaving transparent mode drops any half-built command input, and what follows the escape
        // in the same chunk is then read as commands.
        state_.transparent = false;
        escapeMatched_ = 0;
        input_.clear();
        bytes = bytes.subspan(passed);
        if (bytes.empty()) return;
    }
    const int64_t now = io.NowMs();
    // lastInputMs_ starts at 0 and moves with every command-mode chunk. Example: a partial frame
    // at 1000 ms followed by bytes at 1150 ms is discarded before the new bytes join the buffer.
    if (now - lastInputMs_ > kFrameGapMs) input_.clear();
    lastInputMs_ = now;
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    HandleCommandBytes(io);
}

void RcsDevice::FromDownstream(std::span<const uint8_t> bytes, DeviceIo& io) {
    if (Forwarding()) io.PassUp({bytes.begin(), bytes.end()});
}

void RcsDevice::HandleCommandBytes(DeviceIo& io) {
    while (true) {
        // Bytes ahead of the first '{' can never start a frame; with no '{' at all the buffer
        // empties.
        input_.erase(input_.begin(), std::find(input_.begin(), input_.end(), kFrameStart));
        // A start byte and the byte after it are needed to tell a probe command from an RCS type.
        if (input_.size() < 2) return;
        bool incomplete = false;
        // A taken probe may leave more frames behind it, so the loop goes on; an incomplete probe
        // waits for bytes.
        if (TakeProbe(io, incomplete)) continue;
        if (incomplete) return;

        std::vector<uint8_t> frameBytes(input_.size());
        std::vector<uint8_t> payload(input_.size());
        int32_t frameLength = 0;
        int32_t payloadLength = 0;
        int32_t inputLength = static_cast<int32_t>(input_.size());
        SeenFrame frame;
        // Decodes one frame of any packet type from input_; input_ is then resized to the length
        // the call reports back in inputLength.
        if (GetRCSPacket2(frameBytes.data(), &frameLength, &frame.type, &frame.destination,
                          &frame.source, &frame.command, &frame.revision, payload.data(),
                          &payloadLength, input_.data(), &inputLength, 1) == 0) {
            // An incomplete frame waits for more bytes; noise is dropped by the frame gap.
            if (input_.size() > kMaxPendingInput) input_.erase(input_.begin());
            return;
        }
        input_.resize(static_cast<size_t>(inputLength));
        frame.payload.assign(payload.begin(), payload.begin() + payloadLength);
        HandleFrame(frame, io);
        // The rest is handed to FromUpstream, which now runs its transparent branch and forwards
        // the bytes or watches for the escape.
        if (state_.transparent) {
            // Bytes behind the request that switched us over belong to the next device.
            std::vector<uint8_t> rest;
            rest.swap(input_);
            if (!rest.empty()) FromUpstream(rest, io);
            return;
        }
    }
}

bool RcsDevice::TakeProbe(DeviceIo& io, bool& incomplete) {
    const uint8_t command = input_[1];
    if (std::find(std::begin(kProbeCommands), std::end(kProbeCommands), command) ==
        std::end(kProbeCommands)) {
        return false;
    }
    // A 0xB8 probe is five bytes long and every other probe command is three, each ending in '}'.
    const size_t size = command == 0xB8 ? 5 : 3;
    if (input_.size() < size) {
        incomplete = true;
        return false;
    }
    if (input_[size - 1] != kFrameEnd) {
        // No RCS type is 0x80 or above: this '{' starts nothing.
        input_.erase(input_.begin());
        return true;
    }
    // The probe is recorded as received before its answer is chosen.
    state_.probes.emplace_back(input_.begin(), input_.begin() + static_cast<long>(size));
    const auto answer = ProbeAnswer(command, input_[2]);
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(size));
    if (answer) io.SendUp(*answer, LineRate());
    return true;
}

std::optional<std::vector<uint8_t>> RcsDevice::ProbeAnswer(uint8_t command,
                                                           uint8_t askedType) const {
    (void)askedType;
    // A described answer for the command overrides the built-in answer.
    const auto given = described_.probeAnswers.find(command);
    if (given != described_.probeAnswers.end()) return given->second;
    const uint8_t type = described_.packetType;
    switch (command) {
        case 0x80:
            return std::vector<uint8_t>{kFrameStart, described_.status, kFrameEnd};
        case 0x8C:
            // Only a device speaking the stuffed type says more than the bare frame.
            if (type == kStuffedType)
                return std::vector<uint8_t>{kFrameStart, 0x8C, type, type, kFrameEnd};
            return std::vector<uint8_t>{kFrameStart, 0x8C, kFrameEnd};
        case 0xB0: {
            std::vector<uint8_t> answer(kTypeListAnswerSize, 0);
            answer[0] = kFrameStart;
            answer[1] = 0xB0;
            answer[2] = type;
            answer.back() = kFrameEnd;
            return answer;
        }
        default: {
            // Default answer, for example with id -1, hostId 1 and type 0x13: 7B B8 00 05 00 01 13
            // 13 7D.
            std::vector<uint8_t> answer{kFrameStart, 0xB8};
            const int32_t id = described_.id >= 0 ? described_.id : kProbeAnyTargetId;
            PushBigEndian(answer, static_cast<uint32_t>(id), 2);
            PushBigEndian(answer, static_cast<uint32_t>(described_.hostId), 2);
            answer.insert(answer.end(), {type, type, kFrameEnd});
            return answer;
        }
    }
}

uint8_t RcsDevice::Revision(uint16_t command) const {
    const auto found = described_.revisions.find(command);
    return found == described_.revisions.end() ? described_.defaultRevision : found->second;
}

std::optional<FaultKind> RcsDevice::TakeFault(uint16_t command) {
    for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
        // A fault without a command matches every request.
        if (fault->command && *fault->command != command) continue;
        // A fault with after 2 lets two matching requests through and hits the third.
        if (fault->after > 0) {
            --fault->after;
            continue;
        }
        const FaultKind kind = fault->kind;
        // A fault with times 0 or less is never removed; with times 1 it fires once and is erased,
        // and the loop returns before the iterator is used again.
        if (fault->times > 0 && --fault->times == 0) faults_.erase(fault);
        return kind;
    }
    return std::nullopt;
}

void RcsDevice::HandleFrame(const SeenFrame& frame, DeviceIo& io) {
    // Each decoded frame is recorded, even one of another type or address that gets no answer.
    state_.frames.push_back(frame);
    // Frames of another packet type or for another address are not ours.
    if (frame.type != described_.packetType) return;
    // A negative id answers frames for any destination.
    if (described_.id >= 0 && frame.destination != described_.id) return;

    const std::optional<FaultKind> fault = TakeFault(frame.command);
    if (fault == FaultKind::Silence) return;
    if (fault == FaultKind::Garbage) {
        io.SendUp(GarbageAnswer(), LineRate());
        return;
    }
    auto replyCommand = static_cast<uint16_t>(frame.command + kReplyOffset);
    std::optional<std::vector<uint8_t>> payload;
    if (fault != FaultKind::Refusal) {
        const bool revisionQuery =
            NeedCommandRev(frame.type) != 0 && frame.revision == kRevisionQuery;
        payload = revisionQuery ? std::vector<uint8_t>{} : Answer(frame);
    }
    if (!payload) {
        // A refusal keeps the request's low byte: 0x2085 refused answers as 0x7185; answered it is
        // 0x2185, and under a wrong-command fault it is 0x2285.
        replyCommand = static_cast<uint16_t>((kRefusalHigh << 8) | (frame.command & 0xFF));
        payload.emplace();
    } else if (fault == FaultKind::WrongCommand) {
        replyCommand = static_cast<uint16_t>(frame.command + kWrongCommandOffset);
    }
    std::vector<uint8_t> reply(TESSLINK_MAX_FRAME);
    int32_t length = 0;
    // The reply goes back to the request's source, from the address it was sent to, with the
    // revision this device reports for the command.
    if (SetRCSPacket2(reply.data(), &length, described_.packetType, frame.source, frame.destination,
                      replyCommand, Revision(frame.command), payload->data(),
                      static_cast<int32_t>(payload->size())) == 0) {
        return;  // an answer too long for the packet type is never sent
    }
    reply.resize(static_cast<size_t>(length));
    // A split fault sends the first half at once and the second half splitGapMs_ later.
    if (fault == FaultKind::Split && reply.size() > 1) {
        const auto half = reply.begin() + static_cast<long>(reply.size() / 2);
        io.SendUp({reply.begin(), half}, LineRate());
        io.SendUp({half, reply.end()}, LineRate(), std::chrono::milliseconds(splitGapMs_));
        return;
    }
    io.SendUp(std::move(reply), LineRate());
}

std::vector<uint8_t> RcsDevice::ModuleEntry(size_t index, bool variableLayout) const {
    const ModuleEntryDescription& module = described_.modules[index];
    std::vector<uint8_t> entry;
    if (variableLayout) {
        // Variable layout: a hop count, then every hop. Example with three hops: 1 + 3 + 4 + 20 =
        // 28 bytes.
        entry.push_back(static_cast<uint8_t>(module.route.size()));
        // Element by element: GCC 12 at -O2 misreads a range insert here as out of bounds.
        for (const auto hop : module.route) entry.push_back(hop);
    } else {
        // Fixed layout: exactly two hop bytes, zero padded, with later hops dropped, so each entry
        // is 2 + 4 + 20 = 26 bytes.
        for (size_t i = 0; i < 2; ++i)
            entry.push_back(i < module.route.size() ? module.route[i] : 0);
    }
    PushBigEndian(entry, static_cast<uint32_t>(module.id), 4);
    std::vector<uint8_t> text(kEntryTextSize, 0);
    // At most one byte less than the field is copied, so the text always ends in at least one zero
    // byte.
    std::copy_n(module.text.begin(), std::min<size_t>(module.text.size(), kEntryTextSize - 1),
                text.begin());
    entry.insert(entry.end(), text.begin(), text.end());
    return entry;
}

std::optional<std::vector<uint8_t>> RcsDevice::Answer(const SeenFrame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    switch (frame.command) {
        case kReadMode:
            return std::vector<uint8_t>{state_.mode};
        case kSetMode:
            if (p.empty()) return std::nullopt;
            state_.mode = p[0];
            return std::vector<uint8_t>{};
        case kReadIdentity: {
            std::vector<uint8_t> identity;
            PushBigEndian(identity, described_.identity, described_.identityBytes);
            return identity;
        }
        case kReadMacText:
            return std::vector<uint8_t>(described_.mac.begin(), described_.mac.end());
        case kReadModuleList: {
            if (p.empty()) return std::nullopt;
            const size_t count = described_.modules.size();
            // Index 0 asks for the module count, capped at 255.
            if (p[0] == 0)
                return std::vector<uint8_t>{static_cast<uint8_t>(std::min<size_t>(count, 0xFF))};
            // Indexes are 1-based; one above the count is refused.
            if (p[0] > count) return std::nullopt;
            const bool variable = NeedCommandRev(described_.packetType) != 0 &&
                                  Revision(kReadModuleList) == kLayoutBRevision;
            return ModuleEntry(p[0] - 1u, variable);
        }
        case kSelectDevice:
            if (p.empty()) return std::nullopt;
            // 0xFF cancels every selection; any other byte selects that port, which makes the
            // device forward only if it equals the link port.
            state_.selected = p[0] == kCancelSelection ? -1 : p[0];
            return std::vector<uint8_t>{};
        case kSetUartBaud:
            // p[0] is the UART and p[1] indexes kUartRates: {1, 11} sets UART 1 to 115200.
            if (p.size() < 2 || p[1] >= kUartRates.size()) return std::nullopt;
            state_.uartRates[p[0]] = kUartRates[p[1]];
            return std::vector<uint8_t>{};
        case kSetTransparent:
            if (p.empty() || p[0] != kTransparentMode) return std::nullopt;
            state_.transparent = true;
            // The escape matcher restarts so no partial match from earlier traffic carries into
            // the new transparent session.
            escapeMatched_ = 0;
            return std::vector<uint8_t>{};
        default:
            return std::nullopt;
    }
}

}  // namespace tamsel::sim
