// The RCS command client: request/reply exchanges with one hop of the serial link at a time,
// the escape sequence and the probe dialogue. Frames are built and parsed only by Tesslink.
//
// A client is used by one thread at a time and holds no resources of its own; it never closes
// the port it talks through.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rcs/rcs_records.h"

namespace tamsel {

class SerialPort;

// The byte link the client speaks over. The product uses the station's SerialPort; a test or
// a fuzz target may hand in a scripted link instead.
class RcsLink {
  public:
    virtual ~RcsLink() = default;
    virtual bool Open(uint8_t portNumber, int32_t baudRate) = 0;
    virtual void Purge() = 0;
    // count on success, else 0.
    virtual int Write(const uint8_t* bytes, int count) = 0;
    // Bytes read (at most maxBytes), 0 when nothing arrived in time.
    virtual int Read(uint8_t* buffer, int maxBytes) = 0;
    virtual void SetReadWaitMs(uint32_t ms) = 0;
};

// SerialPort as an RcsLink.
class SerialPortLink final : public RcsLink {
  public:
    explicit SerialPortLink(SerialPort& port) : port_(port) {}
    bool Open(uint8_t portNumber, int32_t baudRate) override;
    void Purge() override;
    int Write(const uint8_t* bytes, int count) override;
    int Read(uint8_t* buffer, int maxBytes) override;
    void SetReadWaitMs(uint32_t ms) override;

  private:
    SerialPort& port_;
};

// Result of the requests that report 0 / 99.
inline constexpr int kRcsOk = 0;
inline constexpr int kRcsFailed = 99;
// Results of ConfigurePassThrough besides kRcsOk.
inline constexpr int kPassThroughEscapeFailed = 15;
inline constexpr int kPassThroughBaudFailed = 18;
inline constexpr int kPassThroughTransparentFailed = 19;

// RCS commands the station sends.
namespace rcs {
inline constexpr uint16_t kReadMode = 0x2085;
inline constexpr uint16_t kSetMode = 0x228A;
inline constexpr uint16_t kReadIdentity = 0x2021;
inline constexpr uint16_t kReadMacText = 0x603A;
inline constexpr uint16_t kReadModuleList = 0x4085;
inline constexpr uint16_t kSelectDevice = 0x423A;
inline constexpr uint16_t kSetUartBaud = 0x423B;
inline constexpr uint16_t kSetTransparent = 0x423D;
// A reply carries the request's command plus this.
inline constexpr uint16_t kReplyOffset = 0x100;
// High byte of a refusal's command.
inline constexpr uint8_t kRefusalHigh = 0x71;
// Revision sent when a revision is asked for or is not known.
inline constexpr uint8_t kAnyRevision = 0xFF;
// Device byte of SelectDevice that cancels every selection.
inline constexpr uint8_t kCancelSelection = 0xFF;
// The mode the station wants relays and instruments in, and the one that is not read back.
inline constexpr uint8_t kCommandMode = 8;
inline constexpr uint8_t kModeWithoutReadBack = 0xFB;
inline constexpr uint8_t kTransparentMode = 2;
// Brings a device in transparent mode back to command mode.
inline constexpr std::array<uint8_t, 6> kEscapeSequence{0x8F, 0x77, 0x8C, 0x03, 0x1C, 0x44};
// Rates of the set-UART-baud request, by index; a rate not listed is sent as index 0.
inline constexpr std::array<int32_t, 12> kUartBaudRates{2400,  4800,  9600,  14400, 19200,  28800,
                                                        38400, 50000, 57600, 76800, 100000, 115200};
// Line rates the probe tries, in order.
inline constexpr std::array<int32_t, 3> kProbeBaudRates{19200, 115200, 38400};
// Most entries a module list is read with.
inline constexpr int kMaxModuleEntries = 32;

// Index of a rate in kUartBaudRates, 0 when it is not listed.
uint8_t BaudIndex(int32_t baudRate);
}  // namespace rcs

class CRcsWrapper {
  public:
    explicit CRcsWrapper(SerialPort& port);
    explicit CRcsWrapper(RcsLink& link);
    virtual ~CRcsWrapper();
    CRcsWrapper(const CRcsWrapper&) = delete;
    CRcsWrapper& operator=(const CRcsWrapper&) = delete;

    void ClearRevisionCache() { revisionCache_.clear(); }

    // Sends the request (code: command in bits 0-15, revision in bits 16-23) to currentHop and
    // waits for its reply, up to `attempts` sends. A refusal ends it at once. On success
    // replyData points at the reply payload, valid until the next operation of this client.
    bool Exchange(uint32_t code, const uint8_t* payload, int32_t payloadLength, uint32_t& replyCode,
                  const uint8_t*& replyData, int32_t& replyLength, int attempts);
    // The revision to send with `command`: 0xFF for layouts without one, else the cached value
    // or what the device answers to the command sent with revision 0xFF (0xFF when it does not).
    uint8_t CommandRevision(uint16_t command);
    // Purge, revision look-up (stored in the cache), then Exchange.
    bool Request(uint16_t command, const uint8_t* payload, int32_t payloadLength,
                 uint32_t& replyCode, const uint8_t*& replyData, int32_t& replyLength,
                 int attempts);

    // Writes the escape sequence three times, 50 ms apart. 0, or 99 when a write fails.
    int SendEscape();
    // Finds the packet type and IDs of the device on COM<portNumber> by the probe dialogue over
    // 19200, 115200 and 38400 Bd, then over moreRates (the station's own rates, for a device
    // that speaks none of those). Leaves the port open at the last rate tried and its read wait
    // at 2000 ms once a device has answered the status frame.
    bool Probe(HopRecord& hop, uint8_t portNumber, bool sendEscapeFirst,
               const std::vector<int32_t>& moreRates = {});
    // Reads the hop's mode and, when it is not `wanted`, sets it (and reads it back unless
    // wanted is 0xFB). Reports nothing.
    void CheckMode(const HopRecord& hop, uint8_t wanted);
    // 1-byte identities are taken as they are, 4-byte ones big-endian; value is left untouched
    // on failure.
    int ReadIdentity(const HopRecord& hop, int32_t& value, int attempts);
    // A non-empty reply replaces text; an empty one leaves it.
    int ReadMacText(const HopRecord& hop, std::string& text);
    // Appends the hop's module entries (at most 32) that carry a name text; entries read before
    // a malformed one stay in the list.
    int ReadModuleList(const HopRecord& hop, std::vector<ModuleRoute>& list);
    int SelectDevice(const HopRecord& hop, uint8_t device);
    int SetUartBaud(const HopRecord& hop, uint8_t uart, int32_t baudRate);
    int SetTransparent(const HopRecord& hop, uint8_t mode);
    // Optional escape, mode 8, the UART toward the next hop at baudRate, transparent mode.
    // 0, or 15 / 18 / 19 for the step that failed.
    int ConfigurePassThrough(const HopRecord& hop, int32_t baudRate, bool sendEscapeFirst);

    const HopRecord& currentHop() const { return currentHop_; }
    uint32_t lastReplyCode() const { return lastReplyCode_; }
    const std::map<uint16_t, uint8_t>& revisionCache() const { return revisionCache_; }

    // Request payloads the station sends are 2 bytes at most; this is the room for them.
    static constexpr int kRequestPayloadSize = 1024;
    // Bytes taken per read of a reply.
    static constexpr int kReplyReadSize = 256;
    // Bytes taken per read of a probe answer.
    static constexpr int kProbeReadSize = 1024;

  private:
    // The request pattern of the command operations: Request, and on success lastReplyCode.
    bool CommandRequest(uint16_t command, int32_t payloadLength, int attempts);
    void DrainRead();
    // One probe step: up to three writes of `frame`, each followed by a read into the probe
    // buffer. Taken: a read accepted by `accepts`. Failed: a non-empty read that was not.
    enum class ProbeStep { Taken, Failed, Silent };
    template <typename Accepts>
    ProbeStep ProbeExchange(const uint8_t* frame, int frameLength, Accepts accepts);
    uint8_t ProbeByte(int index) const;

    std::unique_ptr<RcsLink> ownedLink_;
    RcsLink& link_;
    HopRecord currentHop_;
    std::array<uint8_t, kRequestPayloadSize> requestPayload_{};
    std::vector<uint8_t> frame_;
    std::array<uint8_t, kReplyReadSize> receive_{};
    // The decoded reply; outputs of the codec are never longer than the input they came from.
    std::array<uint8_t, kReplyReadSize> replyFrame_{};
    std::array<uint8_t, kReplyReadSize> replyPayload_{};
    const uint8_t* replyData_ = nullptr;
    int32_t replyLength_ = 0;
    uint32_t lastReplyCode_ = 0;
    std::map<uint16_t, uint8_t> revisionCache_;
    std::array<uint8_t, kProbeReadSize> probeBuffer_{};
    int probeLength_ = 0;
};

}  // namespace tamsel
