/*
 * Implements the RCS command client over an RcsLink: either a SerialPortLink that the client owns
 * around the station's SerialPort, or a link the caller hands in. Each command operation sets
 * currentHop_, fills requestPayload_ and calls CommandRequest, which goes through Request. Request
 * purges the link, looks up or learns the command's revision in revisionCache_, then calls
 * Exchange, which frames the request with Tesslink, sends it and decodes the reply. Replies land
 * in the client's fixed buffers, so replyData_ and replyLength_ describe only the latest
 * successful request. Probe works apart from Tesslink: it writes small bracketed frames and
 * inspects the raw answers in probeBuffer_ at each candidate line rate.
 */
#include "rcs/rcs_wrapper.h"

#include <algorithm>

#include "platform/clock.h"
#include "serial/serial_port.h"
#include "tesslink/tesslink.h"

namespace tamsel {

bool SerialPortLink::Open(uint8_t portNumber, int32_t baudRate) {
    return port_.Open(portNumber, baudRate);
}
void SerialPortLink::Purge() {
    port_.Purge();
}
int SerialPortLink::Write(const uint8_t* bytes, int count) {
    return port_.Write(bytes, count);
}
int SerialPortLink::Read(uint8_t* buffer, int maxBytes) {
    return port_.Read(buffer, maxBytes);
}
void SerialPortLink::SetReadWaitMs(uint32_t ms) {
    port_.readWaitMs = ms;
}

namespace rcs {
// A linear search of kUartBaudRates: 57600 gives 8 and 115200 gives 11, while an unlisted rate
// such as 9000 gives 0, the same index as 2400.
uint8_t BaudIndex(int32_t baudRate) {
    const auto found = std::find(kUartBaudRates.begin(), kUartBaudRates.end(), baudRate);
    return found == kUartBaudRates.end() ? 0 : static_cast<uint8_t>(found - kUartBaudRates.begin());
}
}  // namespace rcs

namespace {

// These bytes open and close each probe frame, and the framed check expects them around each probe
// answer.
constexpr uint8_t kFrameStart = 0x7B;
constexpr uint8_t kFrameEnd = 0x7D;
// Sends per command request; every request here uses this count except ReadIdentity, whose caller
// chooses.
constexpr int kRequestAttempts = 3;
constexpr uint32_t kEscapeGapMs = 50;
// The read wait that Probe sets once a device has answered the status frame; the link keeps it
// afterwards, also for later rates.
constexpr uint32_t kProbeReadWaitMs = 2000;
constexpr int kProbeTries = 3;
// Probe answers: the status bit a device must report, and the type-list answer's least size.
constexpr uint8_t kProbeReadyBit = 0x04;
constexpr int kTypeListAnswerMin = 12;
// The second byte of the probe frames: status, the query whose long answer selects the stuffed
// type, the type list and the IDs.
constexpr uint8_t kProbeStatus = 0x80;
constexpr uint8_t kProbeStuffedQuery = 0x8C;
constexpr uint8_t kProbeTypeList = 0xB0;
constexpr uint8_t kProbeIds = 0xB8;
// IDs assumed for a probed device until it tells its own.
constexpr int32_t kProbeTargetId = 5;
constexpr int32_t kProbeHostId = 1;
// The packet type given to a device whose answer to the stuffed query is longer than 3 bytes.
constexpr uint8_t kStuffedType = 0x13;
// Module list entries: a 20-byte name text after the route and the 4-byte identity.
constexpr int kEntryTextSize = 20;
// The fixed-layout entry size: 2 + 4 + 20 = 26 bytes.
constexpr int kLayoutAEntrySize = 2 + 4 + kEntryTextSize;
// The reply revision that selects the variable entry layout.
constexpr uint8_t kLayoutBRevision = 2;

// Reads four bytes, most significant first: {0x00, 0x00, 0x01, 0x2C} gives 300. The caller must
// have checked that four bytes are there.
uint32_t BigEndian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

// Probe fills only the addressing fields of its output hop.
void SetProbedIds(HopRecord& hop, uint8_t packetType, int32_t targetId, int32_t hostId) {
    hop.packetType = packetType;
    hop.targetId = targetId;
    hop.hostId = hostId;
}

}  // namespace

// ownedLink_ is declared before link_, so it is built first and link_ binds to a live object.
// frame_ gets TESSLINK_MAX_FRAME bytes of room for the frame that SetRCSPacket2 writes.
CRcsWrapper::CRcsWrapper(SerialPort& port)
    : ownedLink_(std::make_unique<SerialPortLink>(port)), link_(*ownedLink_) {
    frame_.resize(TESSLINK_MAX_FRAME);
}

// Here ownedLink_ stays empty: the caller's link is only referenced and must outlive the client.
CRcsWrapper::CRcsWrapper(RcsLink& link) : link_(link) {
    frame_.resize(TESSLINK_MAX_FRAME);
}

CRcsWrapper::~CRcsWrapper() = default;

// Reads once into receive_ and discards the bytes, so the next attempt does not decode leftovers
// of a late or partial reply.
void CRcsWrapper::DrainRead() {
    link_.Read(receive_.data(), kReplyReadSize);
}

bool CRcsWrapper::Exchange(uint32_t code, const uint8_t* payload, int32_t payloadLength,
                           uint32_t& replyCode, const uint8_t*& replyData, int32_t& replyLength,
                           int attempts) {
    // The code packs the revision above the command: 0x022085 gives command 0x2085 with revision
    // 2.
    const auto command = static_cast<uint16_t>(code & 0xFFFF);
    const auto revision = static_cast<int32_t>((code >> 16) & 0xFF);
    int32_t frameLength = 0;
    // When SetRCSPacket2 returns 0, the request fails without anything being sent.
    if (SetRCSPacket2(frame_.data(), &frameLength, currentHop_.packetType, currentHop_.targetId,
                      currentHop_.hostId, command, revision, payload, payloadLength) == 0) {
        return false;
    }
    // The reply to 0x2085 must carry 0x2185.
    const auto expected = static_cast<uint16_t>(command + rcs::kReplyOffset);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A short write spends an attempt, and the link is drained before the next send.
        if (link_.Write(frame_.data(), frameLength) != frameLength) {
            DrainRead();
            continue;
        }
        // Each attempt decodes only the bytes of its own read: a reply split over two reads is
        // drained and the request sent again.
        int32_t received = link_.Read(receive_.data(), kReplyReadSize);
        if (received > 0) {
            int32_t frameOut = 0;
            uint8_t type = 0;
            int32_t destination = 0;
            int32_t source = 0;
            uint16_t replyCommand = 0;
            uint8_t replyRevision = 0;
            int32_t payloadOut = 0;
            // A non-zero result is taken as a decoded frame; its addressing fields are not
            // compared with currentHop_.
            if (GetRCSPacket2(replyFrame_.data(), &frameOut, &type, &destination, &source,
                              &replyCommand, &replyRevision, replyPayload_.data(), &payloadOut,
                              receive_.data(), &received, 0) != 0) {
                // A refusal (command 0x71xx) fails the request without using the remaining
                // attempts.
                if ((replyCommand >> 8) == rcs::kRefusalHigh) return false;
                if (replyCommand == expected) {
                    // Reply revision 3 with command 0x2185 gives replyCode 0x032185. replyData
                    // points into replyPayload_, which the next exchange overwrites.
                    replyCode = (uint32_t{replyRevision} << 16) | replyCommand;
                    replyData = replyPayload_.data();
                    replyLength = payloadOut;
                    return true;
                }
            }
        }
        // Nothing read, an undecodable read or a reply to another command: drain and send again.
        DrainRead();
    }
    return false;
}

uint8_t CRcsWrapper::CommandRevision(uint16_t command) {
    // NeedCommandRev returning 0 marks packet types whose frames carry no revision.
    if (NeedCommandRev(currentHop_.packetType) == 0) return rcs::kAnyRevision;
    // The cache is keyed by command alone, so a revision learned through one hop is reused for
    // every hop until ClearRevisionCache.
    const auto cached = revisionCache_.find(command);
    if (cached != revisionCache_.end()) return cached->second;
    uint32_t replyCode = 0;
    const uint8_t* data = nullptr;
    int32_t length = 0;
    // The query is the command itself, sent with revision 0xFF and no payload; a reply code of
    // 0x032185 yields revision 3.
    const uint32_t query = (uint32_t{rcs::kAnyRevision} << 16) | command;
    if (!Exchange(query, nullptr, 0, replyCode, data, length, kRequestAttempts)) {
        return rcs::kAnyRevision;
    }
    return static_cast<uint8_t>((replyCode >> 16) & 0xFF);
}

bool CRcsWrapper::Request(uint16_t command, const uint8_t* payload, int32_t payloadLength,
                          uint32_t& replyCode, const uint8_t*& replyData, int32_t& replyLength,
                          int attempts) {
    // The purge comes before the revision query as well, so bytes left from an earlier exchange
    // are not read as either reply.
    link_.Purge();
    const uint8_t revision = CommandRevision(command);
    // A failed query is kept as 0xFF until the owner clears the cache.
    revisionCache_[command] = revision;
    return Exchange((uint32_t{revision} << 16) | command, payload, payloadLength, replyCode,
                    replyData, replyLength, attempts);
}

// Sends requestPayload_, which the caller has filled with payloadLength bytes. On failure,
// replyData_, replyLength_ and lastReplyCode_ keep the previous request's values, so callers check
// the result first.
bool CRcsWrapper::CommandRequest(uint16_t command, int32_t payloadLength, int attempts) {
    uint32_t replyCode = 0;
    if (!Request(command, requestPayload_.data(), payloadLength, replyCode, replyData_,
                 replyLength_, attempts)) {
        return false;
    }
    lastReplyCode_ = replyCode;
    return true;
}

// Each write is followed by the 50 ms pause, the last one too; the first failed write ends the
// sequence with 99.
int CRcsWrapper::SendEscape() {
    const int size = static_cast<int>(rcs::kEscapeSequence.size());
    for (int i = 0; i < 3; ++i) {
        if (link_.Write(rcs::kEscapeSequence.data(), size) != size) return kRcsFailed;
        SleepMs(kEscapeGapMs);
    }
    return kRcsOk;
}

void CRcsWrapper::CheckMode(const HopRecord& hop, uint8_t wanted) {
    // Every request goes to currentHop_, so each operation sets it before its first request.
    currentHop_ = hop;
    // A failed read or an empty reply leaves the mode untouched and unreported.
    if (!CommandRequest(rcs::kReadMode, 0, kRequestAttempts) || replyLength_ == 0) return;
    if (replyData_[0] == wanted) return;
    requestPayload_[0] = wanted;
    if (!CommandRequest(rcs::kSetMode, 1, kRequestAttempts)) return;
    // The read-back reply is only left in replyData_; its value is not compared with wanted.
    if (wanted != rcs::kModeWithoutReadBack) CommandRequest(rcs::kReadMode, 0, kRequestAttempts);
}

int CRcsWrapper::ReadIdentity(const HopRecord& hop, int32_t& value, int attempts) {
    currentHop_ = hop;
    if (!CommandRequest(rcs::kReadIdentity, 0, attempts)) return kRcsFailed;
    // A 1-byte reply of 0x07 gives 7; any length other than 1 or 4 fails.
    if (replyLength_ == 1) {
        value = replyData_[0];
        return kRcsOk;
    }
    if (replyLength_ == 4) {
        value = static_cast<int32_t>(BigEndian32(replyData_));
        return kRcsOk;
    }
    return kRcsFailed;
}

int CRcsWrapper::ReadMacText(const HopRecord& hop, std::string& text) {
    currentHop_ = hop;
    if (!CommandRequest(rcs::kReadMacText, 0, kRequestAttempts)) return kRcsFailed;
    if (replyLength_ > 0) {
        // All replyLength_ bytes are copied exactly as they came.
        text.assign(reinterpret_cast<const char*>(replyData_), static_cast<size_t>(replyLength_));
    }
    return kRcsOk;
}

int CRcsWrapper::ReadModuleList(const HopRecord& hop, std::vector<ModuleRoute>& list) {
    currentHop_ = hop;
    // Entry index 0 asks for the count, which comes in the reply's first byte.
    requestPayload_[0] = 0;
    // A count reply without its count byte is as malformed as a short entry.
    if (!CommandRequest(rcs::kReadModuleList, 1, kRequestAttempts) || replyLength_ < 1) {
        return kRcsFailed;
    }
    // A reported count of 40 is cut to 32; entries are then asked for by index 1 through count.
    const int count = std::min<int>(replyData_[0], rcs::kMaxModuleEntries);
    for (int n = 1; n <= count; ++n) {
        requestPayload_[0] = static_cast<uint8_t>(n);
        // A failed entry request skips only that entry.
        if (!CommandRequest(rcs::kReadModuleList, 1, kRequestAttempts)) continue;
        const uint8_t* entry = replyData_;
        ModuleRoute module;
        const uint8_t* rest = nullptr;
        // The layout is chosen per entry, from the revision of that entry's own reply.
        if (((lastReplyCode_ >> 16) & 0xFF) == kLayoutBRevision) {
            // Variable layout: route length, route, identity, text.
            if (replyLength_ == 0) continue;
            const int routeLength = entry[0];
            // With a route length of 3, the entry needs 3 + 1 + 4 + 20 = 28 bytes; a shorter one
            // fails the whole call.
            if (replyLength_ < routeLength + 1 + 4 + kEntryTextSize) return kRcsFailed;
            for (int j = 0; j < routeLength; ++j) {
                module.route[static_cast<uint8_t>(j)] = entry[1 + j];
            }
            rest = entry + 1 + routeLength;
        } else {
            // Fixed layout: two route bytes, identity, text.
            if (replyLength_ < kLayoutAEntrySize) return kRcsFailed;
            module.route[0] = entry[0];
            module.route[1] = entry[1];
            rest = entry + 2;
        }
        // rest points at the 4-byte identity, with the 20 text bytes right after it; the length
        // checks above keep both inside the reply.
        module.moduleId = static_cast<int32_t>(BigEndian32(rest));
        std::copy_n(rest + 4, kEntryTextSize, module.nameText.begin());
        // The last text byte is forced to 0 so nameText always ends in a terminator; entries whose
        // text starts with 0 are dropped.
        module.nameText[kEntryTextSize - 1] = 0;
        if (module.nameText[0] != 0) list.push_back(std::move(module));
    }
    return kRcsOk;
}

int CRcsWrapper::SelectDevice(const HopRecord& hop, uint8_t device) {
    currentHop_ = hop;
    requestPayload_[0] = device;
    // The second byte is 1 for a selection and 0 for the cancel value 0xFF.
    requestPayload_[1] = device != rcs::kCancelSelection ? 1 : 0;
    return CommandRequest(rcs::kSelectDevice, 2, kRequestAttempts) ? kRcsOk : kRcsFailed;
}

int CRcsWrapper::SetUartBaud(const HopRecord& hop, uint8_t uart, int32_t baudRate) {
    currentHop_ = hop;
    requestPayload_[0] = uart;
    // The payload is the UART number followed by the rate's table index.
    requestPayload_[1] = rcs::BaudIndex(baudRate);
    return CommandRequest(rcs::kSetUartBaud, 2, kRequestAttempts) ? kRcsOk : kRcsFailed;
}

int CRcsWrapper::SetTransparent(const HopRecord& hop, uint8_t mode) {
    currentHop_ = hop;
    requestPayload_[0] = mode;
    return CommandRequest(rcs::kSetTransparent, 1, kRequestAttempts) ? kRcsOk : kRcsFailed;
}

int CRcsWrapper::ConfigurePassThrough(const HopRecord& hop, int32_t baudRate,
                                      bool sendEscapeFirst) {
    // The escape comes first so that a hop left in transparent mode takes the commands that
    // follow.
    if (sendEscapeFirst && SendEscape() != kRcsOk) return kPassThroughEscapeFailed;
    // CheckMode reports nothing, so the sequence goes on to the baud step even when the mode could
    // not be read or set.
    CheckMode(hop, rcs::kCommandMode);
    if (SetUartBaud(hop, hop.device, baudRate) != kRcsOk) return kPassThroughBaudFailed;
    if (SetTransparent(hop, rcs::kTransparentMode) != kRcsOk) return kPassThroughTransparentFailed;
    return kRcsOk;
}

uint8_t CRcsWrapper::ProbeByte(int index) const {
    // Bytes past the last answer read as 0, never as what an earlier, longer answer left.
    return index < probeLength_ ? probeBuffer_[static_cast<size_t>(index)] : 0;
}

template <typename Accepts>
CRcsWrapper::ProbeStep CRcsWrapper::ProbeExchange(const uint8_t* frame, int frameLength,
                                                  Accepts accepts) {
    bool failed = false;
    // Taken returns at once. A rejected non-empty read makes the result Failed even if later tries
    // stay silent. Write results are not checked.
    for (int i = 0; i < kProbeTries; ++i) {
        link_.Write(frame, frameLength);
        const int received = link_.Read(probeBuffer_.data(), kProbeReadSize);
        // probeLength_ changes only on a non-empty read, so after all-silent tries the buffer
        // still holds the previous answer.
        if (received <= 0) continue;
        probeLength_ = received;
        if (accepts()) return ProbeStep::Taken;
        failed = true;
    }
    return failed ? ProbeStep::Failed : ProbeStep::Silent;
}

bool CRcsWrapper::Probe(HopRecord& hop, uint8_t portNumber, bool sendEscapeFirst,
                        const std::vector<int32_t>& moreRates) {
    // framed means at least 3 bytes, opening and closing with the probe frame bytes.
    const auto framed = [this] {
        return probeLength_ >= 3 && probeBuffer_[0] == kFrameStart &&
               probeBuffer_[static_cast<size_t>(probeLength_ - 1)] == kFrameEnd;
    };
    // typeList means a framed answer of at least 12 bytes whose second byte is the type-list code.
    const auto typeList = [this, &framed] {
        return framed() && probeLength_ >= kTypeListAnswerMin && probeBuffer_[1] == kProbeTypeList;
    };
    const std::array<uint8_t, 3> status{kFrameStart, kProbeStatus, kFrameEnd};
    const std::array<uint8_t, 3> stuffedQuery{kFrameStart, kProbeStuffedQuery, kFrameEnd};
    const std::array<uint8_t, 3> typeQuery{kFrameStart, kProbeTypeList, kFrameEnd};
    const int escapeSize = static_cast<int>(rcs::kEscapeSequence.size());

    // Resetting the length makes ProbeByte read 0 until the first answer arrives.
    probeLength_ = 0;
    // The probe rates come first, then each positive rate of moreRates not yet listed: moreRates
    // {0, 9600, 19200, 9600} gives 19200, 115200, 38400, 9600.
    std::vector<int32_t> rates(rcs::kProbeBaudRates.begin(), rcs::kProbeBaudRates.end());
    for (const int32_t rate : moreRates) {
        if (rate > 0 && std::find(rates.begin(), rates.end(), rate) == rates.end())
            rates.push_back(rate);
    }
    for (const int32_t baudRate : rates) {
        link_.Open(portNumber, baudRate);  // a port that does not open just gets no answers
        link_.Purge();
        // Unlike in SendEscape, a failed write here only cuts the repetition short; the probe goes
        // on.
        if (sendEscapeFirst) {
            for (int i = 0; i < 3; ++i) {
                if (link_.Write(rcs::kEscapeSequence.data(), escapeSize) != escapeSize) break;
                SleepMs(kEscapeGapMs);
            }
        }
        // No framed status answer at this rate: try the next one.
        if (ProbeExchange(status.data(), 3, framed) != ProbeStep::Taken) continue;
        // A framed answer without the ready bit ends the whole probe, and no further rates are
        // tried.
        if ((ProbeByte(1) & kProbeReadyBit) == 0) return false;
        link_.SetReadWaitMs(kProbeReadWaitMs);

        // When every read is empty the status answer stays in the buffer and is judged below.
        const ProbeStep stuffed = ProbeExchange(stuffedQuery.data(), 3, framed);
        if (stuffed == ProbeStep::Failed) continue;
        if ((ProbeByte(1) & kProbeReadyBit) == 0) return false;
        // Taken with only 3 bytes, or Silent, goes on to the type-list query.
        if (stuffed == ProbeStep::Taken && probeLength_ > 3) {
            SetProbedIds(hop, kStuffedType, kProbeTargetId, kProbeHostId);
            return true;
        }

        // Only Failed moves to the next rate; Silent goes on with whatever answer the buffer still
        // holds.
        if (ProbeExchange(typeQuery.data(), 3, typeList) == ProbeStep::Failed) continue;
        uint8_t type = 0;
        // The first non-zero byte among positions 2 to 4 is the packet type: an answer {0x7B,
        // 0xB0, 0x00, 0x21, ...} gives 0x21.
        for (int i = 2; i <= 4 && type == 0; ++i) type = ProbeByte(i);
        if (type == 0) continue;

        // The ID query carries the candidate type twice between the frame bytes.
        const std::array<uint8_t, 5> idQuery{kFrameStart, kProbeIds, type, type, kFrameEnd};
        for (int i = 0; i < kProbeTries; ++i) {
            link_.Write(idQuery.data(), static_cast<int>(idQuery.size()));
            const int received = link_.Read(probeBuffer_.data(), kProbeReadSize);
            // An empty read sets the length to 0, so ProbeByte reads 0 rather than the previous
            // answer.
            probeLength_ = std::max(received, 0);
            // The candidate type and the assumed IDs are set before each answer is judged, so
            // every return below starts from them.
            SetProbedIds(hop, type, kProbeTargetId, kProbeHostId);
            // A 5-byte answer repeats the packet type in bytes 2 and 3, and the IDs stay 5 and 1.
            if (received == 5 && ProbeByte(2) == ProbeByte(3)) {
                hop.packetType = ProbeByte(2);
                return true;
            }
            // A 9-byte answer holds the target and host IDs big-endian in bytes 2-3 and 4-5, and
            // the type twice in bytes 6-7: bytes 2 to 5 of 00 0A 00 01 give target 10 and host 1.
            if (received == 9 && ProbeByte(6) == ProbeByte(7)) {
                hop.packetType = ProbeByte(6);
                hop.targetId = (ProbeByte(2) << 8) | ProbeByte(3);
                hop.hostId = (ProbeByte(4) << 8) | ProbeByte(5);
                return true;
            }
            if (received <= 0) return true;  // a device that does not tell its IDs keeps 5 and 1
        }
    }
    // No rate produced a device; hop may already hold the type and IDs set by an ID exchange that
    // got only unusable answers.
    return false;
}

}  // namespace tamsel
