// Drives CRcsWrapper operations against a device whose every answer comes from the input.
//
// Input: one byte choosing the hop's packet type, then operations, each an operation byte
// followed by whatever the operation's reads consume. A read takes one chunk:
//   0x00-0x7F  n raw bytes follow (n = the chunk byte)
//   0x80-0xFF  a well-formed reply to the last request: revision, command choice (0 reply,
//              1 refusal, else two command bytes), payload length, payload
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rcs/rcs_wrapper.h"
#include "tesslink/tesslink.h"

namespace {

// A cursor over the fuzz input. Past its end Byte gives 0 and Bytes returns fewer bytes than
// asked, so a short input ends every read quietly instead of going out of range.
class FuzzedInput {
  public:
    FuzzedInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    // For example, with size 2 a third call returns 0 and at_ stays at 2, so Empty stays true.
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> Bytes(size_t count) {
        std::vector<uint8_t> bytes;
        while (count-- > 0 && !Empty()) bytes.push_back(Byte());
        return bytes;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A link whose open, purge and wait settings do nothing. Each write is kept in lastWrite_ so that
// a made-up reply can answer it, and each Read spends one chunk of input.
class FuzzedLink : public tamsel::RcsLink {
  public:
    explicit FuzzedLink(FuzzedInput& input) : input_(input) {}
    bool Open(uint8_t, int32_t) override { return true; }
    void Purge() override {}
    int Write(const uint8_t* bytes, int count) override {
        lastWrite_.assign(bytes, bytes + count);
        return count;
    }
    // With the input used up, Read returns 0 bytes. A chunk byte below 0x80 supplies that many raw
    // bytes. Bytes beyond maxBytes are dropped, not saved: chunk 0x05 with maxBytes 3 copies 3
    // bytes and loses 2.
    int Read(uint8_t* buffer, int maxBytes) override {
        if (input_.Empty()) return 0;
        const uint8_t chunk = input_.Byte();
        const std::vector<uint8_t> bytes = chunk < 0x80 ? input_.Bytes(chunk) : Reply();
        const int n = std::min(maxBytes, static_cast<int>(bytes.size()));
        std::copy_n(bytes.begin(), n, buffer);
        return n;
    }
    void SetReadWaitMs(uint32_t) override {}

  private:
    // Takes its revision, choice, payload length and payload from the input in that order. It
    // parses the last request written to learn its type, addresses and command, then frames a
    // reply with source and destination swapped.
    std::vector<uint8_t> Reply() {
        const uint8_t revision = input_.Byte();
        const uint8_t choice = input_.Byte();
        std::vector<uint8_t> payload = input_.Bytes(input_.Byte());
        std::vector<uint8_t> frame(TESSLINK_MAX_FRAME);
        std::vector<uint8_t> request = lastWrite_;
        std::vector<uint8_t> ignored(request.size() + 1);
        int32_t ignoredLength = 0;
        int32_t requestLength = static_cast<int32_t>(request.size());
        uint8_t type = 0x13;
        int32_t destination = 0;
        int32_t source = 0;
        uint16_t command = 0;
        uint8_t requestRevision = 0;
        // consume is 0, so the copy of the request is only read. The frame and payload outputs
        // both go to the throwaway buffer, sized one past the request; only the header fields are
        // used.
        GetRCSPacket2(ignored.data(), &ignoredLength, &type, &destination, &source, &command,
                      &requestRevision, ignored.data(), &ignoredLength, request.data(),
                      &requestLength, 0);
        // Choice 0 answers the request's command plus 0x100 (0x0012 gives 0x0112). Choice 1 gives
        // 0x7100 with the low byte (0x7112). Any other choice takes two more input bytes as the
        // command.
        uint16_t replyCommand = static_cast<uint16_t>(command + 0x100);
        if (choice == 1) replyCommand = static_cast<uint16_t>(0x7100 | (command & 0xFF));
        if (choice > 1) replyCommand = static_cast<uint16_t>((input_.Byte() << 8) | input_.Byte());
        int32_t length = 0;
        if (SetRCSPacket2(frame.data(), &length, type, source, destination, replyCommand, revision,
                          payload.data(), static_cast<int32_t>(payload.size())) == 0) {
            // A reply that cannot be framed reaches the client as a read of zero bytes.
            return {};
        }
        frame.resize(static_cast<size_t>(length));
        return frame;
    }

    FuzzedInput& input_;
    std::vector<uint8_t> lastWrite_;
};

// The packet types the first input byte chooses among, by its remainder modulo 8.
constexpr uint8_t kTypes[] = {0x13, 0x42, 0x41, 0x52, 0x53, 0x23, 0x2F, 0x0A};

}  // namespace

// The first byte picks the hop's packet type. Each later byte picks one of ten client calls by its
// remainder modulo 10, and several calls also take that byte as an argument. This goes on until
// the input is spent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedInput input(data, size);
    FuzzedLink link(input);
    tamsel::CRcsWrapper client(link);
    tamsel::HopRecord hop;
    hop.packetType = kTypes[input.Byte() % sizeof kTypes];
    hop.targetId = 5;
    hop.hostId = 1;
    std::vector<tamsel::ModuleRoute> modules;
    std::string text;
    int32_t identity = 0;
    while (!input.Empty()) {
        const uint8_t operation = input.Byte();
        switch (operation % 10) {
            case 0:
                client.CheckMode(hop, operation);
                break;
            case 1:
                client.ReadIdentity(hop, identity, 3);
                break;
            case 2:
                client.ReadMacText(hop, text);
                break;
            case 3:
                client.ReadModuleList(hop, modules);
                break;
            case 4:
                client.SelectDevice(hop, operation);
                break;
            case 5:
                // For example, operation 25 picks case 5 and asks for 25 * 1200 = 30000 baud; the
                // uint8_t is promoted to int, so nothing wraps.
                client.SetUartBaud(hop, operation, operation * 1200);
                break;
            case 6:
                client.SetTransparent(hop, 2);
                break;
            case 7:
                client.ConfigurePassThrough(hop, 115200, false);
                break;
            case 8: {
                tamsel::HopRecord probed;
                // A hop found by Probe replaces the current one only when the probe succeeds, so
                // later operations address what was found.
                if (client.Probe(probed, 1, false)) hop = probed;
                break;
            }
            default:
                client.ClearRevisionCache();
                break;
        }
        // The list is cleared once it holds more than 1000 entries, so it does not keep growing
        // from one operation to the next.
        if (modules.size() > 1000) modules.clear();
    }
    return 0;
}
