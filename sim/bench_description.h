// The text description of a simulated bench: a chain of devices from the PC outward.
// The format is documented in sim/README.md.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::sim {

// What a device does to a request instead of answering it normally.
enum class FaultKind {
    Silence,       // no answer; the request is not carried out
    Garbage,       // bytes that hold no frame; the request is not carried out
    Split,         // the answer in two writes, split-gap ms apart
    WrongCommand,  // the answer carries command + 0x200 instead of + 0x100
    Refusal,       // a 0x71xx refusal; the request is not carried out
};

struct FaultDescription {
    std::optional<uint16_t> command;  // empty: any request
    FaultKind kind = FaultKind::Silence;
    int times = 1;  // requests it applies to; negative: every one
    int after = 0;  // matching requests answered normally before it applies
};

// What a line does to a byte now and then, as a line with errors on it does.
enum class NoiseKind {
    Corrupt,    // one bit of the byte flips
    Drop,       // the byte crosses the line but never reaches the receiver
    Duplicate,  // the receiver gets the byte twice
};

struct NoiseDescription {
    NoiseKind kind = NoiseKind::Corrupt;
    double rate = 0;                     // the chance for each byte, 0 to 1
    uint64_t seed = 1;                   // the same seed damages the same bytes of the same traffic
    bool outward = true, inward = true;  // the directions it damages
};

// A time the line carries nothing (a cable pulled out and put back): every byte that would
// arrive on it either way while it lasts is lost.
struct OutageDescription {
    uint32_t ms = 0;          // how long it lasts
    uint64_t afterBytes = 0;  // it begins once that many bytes have crossed the line outward
};

// What the module's own work takes (`module` lines); all 0 for a module that takes no time.
struct ModuleTimingDescription {
    uint32_t eraseUs = 0;        // the whole chip's erase
    uint32_t pageBytes = 0;      // the EEPROM's page; 0: writes take no page time
    uint32_t pageWriteUs = 0;    // one page's write
    uint32_t readNsPerByte = 0;  // one byte across the EEPROM's bus, either way
    uint32_t answerDelayUs = 0;  // before each answer
    uint32_t busyCredits = 16;   // commands it takes while it works
};

struct ModuleEntryDescription {
    int32_t id = 0;
    std::vector<uint8_t> route;
    std::string text;  // sent in a 20-byte field, zero padded, cut at 19 characters
};

enum class DeviceKind { Relay, Cradle, Instrument, Module };

// Probe frames a device answers: 0x80 status, 0x8C stuffed-type query, 0xB0 type list, 0xB8 IDs.
inline constexpr uint8_t kProbeCommands[] = {0x80, 0x8C, 0xB0, 0xB8};

struct DeviceDescription {
    DeviceKind kind = DeviceKind::Relay;
    std::string name;
    int line = 0;  // line of the description that began it

    int32_t baud = 19200;  // the rate of its upstream UART
    // RCS devices (everything but Module):
    uint8_t packetType = 0x13;
    int32_t id = -1;     // the destination it answers to; negative: any
    int32_t hostId = 1;  // the station's ID it reports in the probe's ID answer
    uint8_t mode = 8;
    uint8_t status = 0x84;  // second byte of the answer to the status probe
    uint32_t identity = 0;
    int identityBytes = 4;  // 1, 2 or 4, big-endian low bytes of identity
    std::string mac;
    std::vector<ModuleEntryDescription> modules;
    uint8_t defaultRevision = 1;
    std::map<uint16_t, uint8_t> revisions;
    std::vector<FaultDescription> faults;
    // The next device hangs on this port (selection number) through this UART.
    int linkPort = 1;
    int linkUart = -1;     // negative: the same number as the port
    int32_t linkRate = 0;  // starting rate of the link UART; 0: the next device's own rate
    int selected = -1;     // starting selection; negative: the link port
    std::map<int, int32_t> uartRates;  // starting rates of other UARTs
    // Answers to the probe frames; an entry without bytes means no answer.
    std::map<uint8_t, std::optional<std::vector<uint8_t>>> probeAnswers;
    // In pass-through, bytes go on in pieces of up to forwardBuffer bytes (a partial piece once
    // the line in has gone quiet), each forwardLatencyMs after its last byte arrived.
    uint32_t forwardLatencyMs = 0;
    uint32_t forwardBuffer = 1;
    // In pass-through, the bytes it holds for the line beyond it in either direction (received
    // but not yet across that line) that make it stop the line in front of it, as RTS/CTS flow
    // control does; 0: it holds any number.
    uint32_t flowBuffer = 0;
    // Errors on the line between this device and the one in front of it, both directions.
    std::vector<NoiseDescription> noise;
    std::vector<OutageDescription> outages;  // and times that line is dead
    ModuleTimingDescription timing;          // a module's
};

struct BenchDescription {
    std::vector<DeviceDescription> devices;
    bool pace = false;          // deliver bytes at the speed of each hop's line
    uint32_t splitGapMs = 100;  // pause between the two writes of a split answer
};

// Parses a description. On failure returns false and names the line and what was wrong.
bool ParseBench(std::string_view text, BenchDescription& bench, std::string& error);

// The bench the simulator serves when none is given: an instrument reporting module 30, with a
// route and a MAC text, and the BLE module behind it.
std::string_view DefaultBench();

// Text of a fault kind as the description writes it ("silence", "split", ...).
std::string_view FaultKindName(FaultKind kind);
// Text of a noise kind as the description writes it ("corrupt", "drop", "duplicate").
std::string_view NoiseKindName(NoiseKind kind);

}  // namespace tamsel::sim
