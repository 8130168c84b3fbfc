/*
 * Turns the text description of a simulated bench into a BenchDescription, and keeps the default
 * bench text and the tables that map fault and noise names to their kinds. ParseBench walks the
 * text line by line: Tokenize splits each line into words, a relay, cradle, instrument or module
 * line opens a new device, and every later line goes to ParseDeviceKey for the last device opened.
 * ParseDeviceKey hands compound keys to small helpers, which read ranged numbers through
 * LineParser so that each failed check leaves its own message. The first error stops parsing, and
 * the message carries the line number.
 */
#include "sim/bench_description.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace tamsel::sim {

namespace {

// Tokenize treats the commented-out flow-buffer and noise lines as comments, so the default bench
// has neither flow control nor noise until they are uncommented.
constexpr std::string_view kDefaultBench =
    R"(# The default bench: an instrument on the COM port, the BLE module on its port 2.
# Identity 0x03000000 makes it instrument family 5 in relay.bin.
instrument Meter
  type 0x13
  baud 115200
  identity 0x03000000
  mac 02D4E6A1B2C3
  entry 30 route 2,0 text BLE
  link 2 uart 3
  # Its buffer toward the next line with RTS/CTS flow control (bytes; without limit if not given).
  # flow-buffer 256
module BLE
  # Line errors on the module's line, both ways: corrupt, drop or duplicate, a chance per byte.
  # noise corrupt 1e-5 seed 1
)";

// Parsing looks kinds up here by name and FaultKindName looks them up by value, so a kind missing
// from the table can neither be parsed nor named (it prints as "?").
constexpr std::array<std::pair<std::string_view, FaultKind>, 5> kFaultNames{{
    {"silence", FaultKind::Silence},
    {"garbage", FaultKind::Garbage},
    {"split", FaultKind::Split},
    {"wrong", FaultKind::WrongCommand},
    {"refuse", FaultKind::Refusal},
}};

constexpr std::array<std::pair<std::string_view, NoiseKind>, 3> kNoiseNames{{
    {"corrupt", NoiseKind::Corrupt},
    {"drop", NoiseKind::Drop},
    {"duplicate", NoiseKind::Duplicate},
}};

// Splits a line into words; "double quoted" text is one word, # begins a comment.
bool Tokenize(std::string_view line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        // A # ends the line wherever it appears outside quotes, even straight after a word. Quoted
        // text keeps blanks and #, has no escape for a quote, and "" gives an empty word. For
        // example, mac "02 D4" # x gives the words mac and 02 D4.
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos) {
                error = "unterminated quoted text";
                return false;
            }
            // Takes the text between the quotes: for "ab" at i=0, end=3, so substr(1, 2) gives ab.
            words.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' &&
                   line[end] != '\r' && line[end] != '#') {
                ++end;
            }
            words.emplace_back(line.substr(i, end - i));
            i = end;
        }
    }
    return true;
}

// Decimal, or hexadecimal with 0x.
bool ParseNumber(std::string_view text, int64_t low, int64_t high, int64_t& value) {
    int base = 10;
    // The size check means a bare "0x" stays decimal and then fails, because from_chars cannot
    // read the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    // The whole text must be a number in [low, high], so "12ms" and "300" for a 0..255 value both
    // fail, and value is left unchanged on failure.
    if (ec != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

// Wraps one line's words and the caller's error string, so each check writes its own message and
// returns false, and callers can chain checks with &&.
class LineParser {
  public:
    LineParser(const std::vector<std::string>& words, std::string& error)
        : words_(words), error_(error) {}

    bool Number(size_t index, int64_t low, int64_t high, int64_t& value) {
        if (index >= words_.size()) {
            // words_[0] is the key; ParseBench only parses lines that have at least one word, so
            // it is always present.
            error_ = "'" + words_[0] + "' needs more values";
            return false;
        }
        if (!ParseNumber(words_[index], low, high, value)) {
            error_ = "'" + words_[index] + "' is not a number from " + std::to_string(low) +
                     " to " + std::to_string(high);
            return false;
        }
        return true;
    }
    template <typename T>
    bool Value(size_t index, int64_t low, int64_t high, T& out) {
        int64_t value = 0;
        if (!Number(index, low, high, value)) return false;
        out = static_cast<T>(value);
        return true;
    }
    bool Count(size_t count) {
        if (words_.size() == count) return true;
        // Counts the key as a word but reports values: Count(3) fails with "takes 2 values", and
        // Count(2) with "takes 1 value".
        error_ = "'" + words_[0] + "' takes " + std::to_string(count - 1) + " value" +
                 (count == 2 ? "" : "s");
        return false;
    }
    // Bytes written in hexadecimal, with or without 0x: 7B 80 7D.
    bool HexBytes(size_t first, std::vector<uint8_t>& bytes) {
        bytes.clear();
        // Every word from first to the end of the line must be one byte. "0x7B" and "7B" both give
        // 0x7B, while "100" fails as over 0xFF and "-1" fails because the value is unsigned.
        for (size_t i = first; i < words_.size(); ++i) {
            std::string_view word = words_[i];
            if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
                word.remove_prefix(2);
            }
            unsigned value = 0;
            const auto [end, ec] =
                std::from_chars(word.data(), word.data() + word.size(), value, 16);
            if (word.empty() || ec != std::errc() || end != word.data() + word.size() ||
                value > 0xFF) {
                error_ = "'" + words_[i] + "' is not a byte in hexadecimal";
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
        return true;
    }

  private:
    const std::vector<std::string>& words_;
    std::string& error_;
};

// A comma-separated byte list: "2,0" gives {2, 0}, and an empty text or an empty first part fails.
bool ParseRoute(std::string_view text, std::vector<uint8_t>& route) {
    route.clear();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        int64_t value = 0;
        if (!ParseNumber(text.substr(0, comma), 0, 0xFF, value)) return false;
        route.push_back(static_cast<uint8_t>(value));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return !route.empty();
}

bool ParseModule(const std::vector<std::string>& words, ModuleEntryDescription& entry,
                 std::string& error) {
    LineParser line(words, error);
    // The entry's number comes first; the route and text pairs after it may come in any order, and
    // a repeated key keeps its last value. For example, entry 30 route 2,0 text BLE gives id 30,
    // route {2, 0} and text BLE.
    if (!line.Value(1, INT32_MIN, UINT32_MAX, entry.id)) return false;
    for (size_t i = 2; i < words.size(); i += 2) {
        if (i + 1 >= words.size()) {
            error = "'" + words[i] + "' of entry needs a value";
            return false;
        }
        if (words[i] == "route") {
            if (!ParseRoute(words[i + 1], entry.route)) {
                error = "route '" + words[i + 1] + "' is not a list of bytes such as 2,0";
                return false;
            }
        } else if (words[i] == "text") {
            entry.text = words[i + 1];
        } else {
            error = "entry takes 'route' and 'text', not '" + words[i] + "'";
            return false;
        }
    }
    return true;
}

bool ParseFault(const std::vector<std::string>& words, FaultDescription& fault,
                std::string& error) {
    LineParser line(words, error);
    // Accepts fault CMD KIND, fault CMD KIND N, fault CMD KIND after M and fault CMD KIND N after
    // M; "any" in place of CMD leaves the command unset.
    if (words.size() < 3 || words.size() > 6) {
        error = "fault takes a command (or 'any'), a kind, an optional count and 'after N'";
        return false;
    }
    if (words[1] != "any") {
        uint16_t command = 0;
        if (!line.Value(1, 0, 0xFFFF, command)) return false;
        fault.command = command;
    }
    const auto kind = std::find_if(kFaultNames.begin(), kFaultNames.end(),
                                   [&](const auto& entry) { return entry.first == words[2]; });
    if (kind == kFaultNames.end()) {
        error = "fault kind '" + words[2] + "' is not silence, garbage, split, wrong or refuse";
        return false;
    }
    fault.kind = kind->second;
    // With no count, the fault applies to every matching request.
    fault.times = -1;
    if (words.size() == 3) return true;
    // Word 3 is either "after" or a count of at least 1, so a count of 0 is rejected here.
    if (words[3] != "after" && !line.Value(3, 1, INT32_MAX, fault.times)) return false;
    const size_t afterAt = words[3] == "after" ? 3 : 4;
    if (afterAt >= words.size()) return true;
    // Traced: "fault 0x10 split after 2" has 5 words, afterAt is 3 and 3 + 2 == 5, so after = 2.
    // "fault any silence 3" has afterAt 4, which is not below the 4 words, so it returns with
    // times 3.
    if (words[afterAt] != "after" || afterAt + 2 != words.size()) {
        error = "fault takes 'after N' last";
        return false;
    }
    return line.Value(afterAt + 1, 0, INT32_MAX, fault.after);
}

bool ParseProbe(const std::vector<std::string>& words, DeviceDescription& device,
                std::string& error) {
    LineParser line(words, error);
    // probe off sets every probe command's answer to nullopt; probe CMD none does the same for one
    // command.
    if (words.size() == 2 && words[1] == "off") {
        for (const uint8_t command : kProbeCommands) device.probeAnswers[command] = std::nullopt;
        return true;
    }
    uint8_t command = 0;
    if (!line.Value(1, 0, 0xFF, command)) return false;
    // Only the commands listed in kProbeCommands can be given answers.
    if (std::find(std::begin(kProbeCommands), std::end(kProbeCommands), command) ==
        std::end(kProbeCommands)) {
        error = "probe frames are 0x80, 0x8C, 0xB0 and 0xB8";
        return false;
    }
    if (words.size() == 3 && words[2] == "none") {
        device.probeAnswers[command] = std::nullopt;
        return true;
    }
    std::vector<uint8_t> answer;
    if (words.size() < 3 || !line.HexBytes(2, answer)) {
        // Keeps the message HexBytes left for a bad byte and only fills in the general one when
        // there were no answer bytes, as in "probe 0x80".
        if (error.empty()) error = "probe needs the answer's bytes or 'none'";
        return false;
    }
    device.probeAnswers[command] = std::move(answer);
    return true;
}

bool ParseLink(const std::vector<std::string>& words, DeviceDescription& device,
               std::string& error) {
    LineParser line(words, error);
    // The port comes first, then any number of uart and rate pairs. A key with no value after it
    // fails in Number with "needs more values".
    if (!line.Value(1, 0, 0xFF, device.linkPort)) return false;
    for (size_t i = 2; i < words.size(); i += 2) {
        if (words[i] == "uart") {
            if (!line.Value(i + 1, 0, 0xFF, device.linkUart)) return false;
        } else if (words[i] == "rate") {
            if (!line.Value(i + 1, 1, 4000000, device.linkRate)) return false;
        } else {
            error = "link takes 'uart' and 'rate', not '" + words[i] + "'";
            return false;
        }
    }
    return true;
}

bool ParseForward(const std::vector<std::string>& words, DeviceDescription& device,
                  std::string& error) {
    LineParser line(words, error);
    // Only 3 or 5 words are allowed, so a line holds one or two key-value pairs; the same key
    // given twice keeps its second value.
    if (words.size() != 3 && words.size() != 5) {
        error = "forward takes 'latency MS', 'buffer BYTES' or both";
        return false;
    }
    for (size_t i = 1; i < words.size(); i += 2) {
        if (words[i] == "latency") {
            if (!line.Value(i + 1, 0, 60000, device.forwardLatencyMs)) return false;
        } else if (words[i] == "buffer") {
            if (!line.Value(i + 1, 1, 65536, device.forwardBuffer)) return false;
        } else {
            error = "forward takes 'latency' and 'buffer', not '" + words[i] + "'";
            return false;
        }
    }
    return true;
}

// noise KIND RATE [seed N] [outward|inward]
bool ParseNoise(std::vector<std::string> words, NoiseDescription& noise, std::string& error) {
    if (words.size() > 3 && (words.back() == "outward" || words.back() == "inward")) {
        noise.outward = words.back() == "outward";
        noise.inward = !noise.outward;
        words.pop_back();
    }
    if (words.size() != 3 && words.size() != 5) {
        error = "noise takes a kind, a rate per byte, optionally 'seed N' and one direction";
        return false;
    }
    const auto kind = std::find_if(kNoiseNames.begin(), kNoiseNames.end(),
                                   [&](const auto& entry) { return entry.first == words[1]; });
    if (kind == kNoiseNames.end()) {
        error = "noise kind '" + words[1] + "' is not corrupt, drop or duplicate";
        return false;
    }
    noise.kind = kind->second;
    const std::string& rate = words[2];
    char* end = nullptr;
    noise.rate = std::strtod(rate.c_str(), &end);
    // The negated range test also rejects NaN. Leftover characters after the number fail through
    // *end, so "1e-5" passes and "1e-5x" does not.
    if (rate.empty() || *end != '\0' || !(noise.rate >= 0 && noise.rate <= 1)) {
        error = "noise rate '" + rate + "' is not a chance per byte from 0 to 1, such as 1e-5";
        return false;
    }
    if (words.size() == 3) return true;
    if (words[3] != "seed") {
        error = "noise takes 'seed N' after its rate, not '" + words[3] + "'";
        return false;
    }
    const auto [last, ec] =
        std::from_chars(words[4].data(), words[4].data() + words[4].size(), noise.seed);
    if (ec != std::errc() || last != words[4].data() + words[4].size()) {
        error = "noise seed '" + words[4] + "' is not a number from 0 to 2^64-1";
        return false;
    }
    return true;
}

// outage MS [after BYTES]
bool ParseOutage(const std::vector<std::string>& words, OutageDescription& outage,
                 std::string& error) {
    LineParser line(words, error);
    // Accepts outage MS or outage MS after BYTES; MS runs from 1 to 600000 and BYTES from 0.
    if (words.size() != 2 && (words.size() != 4 || words[2] != "after")) {
        error = "outage takes its length in ms and optionally 'after BYTES'";
        return false;
    }
    if (!line.Value(1, 1, 600000, outage.ms)) return false;
    return words.size() == 2 || line.Value(3, 0, INT64_MAX, outage.afterBytes);
}

bool ParseDeviceKey(const std::vector<std::string>& words, DeviceDescription& device,
                    std::string& error) {
    LineParser line(words, error);
    const std::string& key = words[0];
    // baud, noise and outage apply to every kind of device. A module takes only the timing keys
    // besides those, and the keys after the module block apply only to other devices, so "type" on
    // a module reaches the module error.
    const bool module = device.kind == DeviceKind::Module;
    if (key == "baud") return line.Count(2) && line.Value(1, 1, 4000000, device.baud);
    if (key == "noise") {
        NoiseDescription noise;
        if (!ParseNoise(words, noise, error)) return false;
        device.noise.push_back(noise);
        return true;
    }
    if (key == "outage") {
        OutageDescription outage;
        if (!ParseOutage(words, outage, error)) return false;
        device.outages.push_back(outage);
        return true;
    }
    if (module) {
        ModuleTimingDescription& t = device.timing;
        // Count(2) runs first, so an extra word fails before the number is read.
        if (key == "erase-time") return line.Count(2) && line.Value(1, 0, 600000000, t.eraseUs);
        if (key == "page-size") return line.Count(2) && line.Value(1, 0, 32768, t.pageBytes);
        if (key == "page-write-time")
            return line.Count(2) && line.Value(1, 0, 10000000, t.pageWriteUs);
        if (key == "read-time-per-byte")
            return line.Count(2) && line.Value(1, 0, 100000000, t.readNsPerByte);
        if (key == "answer-delay")
            return line.Count(2) && line.Value(1, 0, 10000000, t.answerDelayUs);
        if (key == "busy-credits") return line.Count(2) && line.Value(1, 1, 16, t.busyCredits);
        error =
            "a module takes 'baud', 'noise', 'outage' and its timings (erase-time, page-size, "
            "page-write-time, read-time-per-byte, answer-delay, busy-credits), not '" +
            key + "'";
        return false;
    }
    if (key == "type") return line.Count(2) && line.Value(1, 0, 0xFF, device.packetType);
    if (key == "id") return line.Count(2) && line.Value(1, 0, 0xFFFF, device.id);
    if (key == "host") return line.Count(2) && line.Value(1, 0, 0xFFFF, device.hostId);
    if (key == "mode") return line.Count(2) && line.Value(1, 0, 0xFF, device.mode);
    if (key == "status") return line.Count(2) && line.Value(1, 0, 0xFF, device.status);
    if (key == "identity") {
        if (!line.Value(1, 0, UINT32_MAX, device.identity)) return false;
        if (words.size() == 2) return true;
        if (words.size() != 4 || words[2] != "bytes") {
            error = "identity takes a value and optionally 'bytes 1|2|4'";
            return false;
        }
        if (!line.Value(3, 1, 4, device.identityBytes)) return false;
        // The range check allows 1 to 4; this rules out 3.
        if (device.identityBytes == 3) {
            error = "identity bytes must be 1, 2 or 4";
            return false;
        }
        return true;
    }
    if (key == "mac") {
        if (words.size() > 2) {
            error = "mac takes one text; quote it if it has blanks";
            return false;
        }
        // A bare "mac" sets the text to empty.
        device.mac = words.size() == 2 ? words[1] : std::string();
        return true;
    }
    if (key == "entry") {
        ModuleEntryDescription entry;
        if (!ParseModule(words, entry, error)) return false;
        device.modules.push_back(std::move(entry));
        return true;
    }
    if (key == "revision") {
        if (!line.Count(3)) return false;
        // Reads the revision before the command, so a bad revision is reported first. "revision
        // default R" sets the default, and "revision CMD R" sets it for one command.
        uint8_t revision = 0;
        if (!line.Value(2, 0, 0xFF, revision)) return false;
        if (words[1] == "default") {
            device.defaultRevision = revision;
            return true;
        }
        uint16_t command = 0;
        if (!line.Value(1, 0, 0xFFFF, command)) return false;
        device.revisions[command] = revision;
        return true;
    }
    if (key == "fault") {
        FaultDescription fault;
        if (!ParseFault(words, fault, error)) return false;
        device.faults.push_back(fault);
        return true;
    }
    if (key == "link") return ParseLink(words, device, error);
    if (key == "select") return line.Count(2) && line.Value(1, 0, 0xFF, device.selected);
    if (key == "uart") {
        int uart = 0;
        int32_t rate = 0;
        if (!line.Count(3) || !line.Value(1, 0, 0xFF, uart) || !line.Value(2, 1, 4000000, rate)) {
            return false;
        }
        // Giving the same UART again replaces its rate.
        device.uartRates[uart] = rate;
        return true;
    }
    if (key == "probe") return ParseProbe(words, device, error);
    if (key == "forward") return ParseForward(words, device, error);
    if (key == "flow-buffer") return line.Count(2) && line.Value(1, 1, 65536, device.flowBuffer);
    error = "unknown key '" + key + "'";
    return false;
}

}  // namespace

std::string_view DefaultBench() {
    // Returns a view of a constexpr literal, so it stays valid for the whole program.
    return kDefaultBench;
}

std::string_view FaultKindName(FaultKind kind) {
    for (const auto& [name, value] : kFaultNames) {
        if (value == kind) return name;
    }
    // Reached only for a kind the table lacks.
    return "?";
}

std::string_view NoiseKindName(NoiseKind kind) {
    for (const auto& [name, value] : kNoiseNames) {
        if (value == kind) return name;
    }
    return "?";
}

bool ParseBench(std::string_view text, BenchDescription& bench, std::string& error) {
    // Builds into a local copy, so bench is left untouched when parsing fails.
    BenchDescription parsed;
    std::vector<std::string> words;
    int lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view lineText = text.substr(0, end);
        // A last line without '\n' takes the rest of the text. A trailing '\r' is skipped as a
        // blank by Tokenize, so CRLF text parses too.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;

        std::string problem;
        bool ok = Tokenize(lineText, words, problem);
        if (ok && !words.empty()) {
            const std::string& key = words[0];
            DeviceKind kind{};
            const bool starts =
                key == "relay" || key == "cradle" || key == "instrument" || key == "module";
            if (starts) {
                kind = key == "relay"        ? DeviceKind::Relay
                       : key == "cradle"     ? DeviceKind::Cradle
                       : key == "instrument" ? DeviceKind::Instrument
                                             : DeviceKind::Module;
                // Once a module has been added, any further device line is an error. Key lines
                // after it still belong to the module.
                if (!parsed.devices.empty() && parsed.devices.back().kind == DeviceKind::Module) {
                    ok = false;
                    problem = "nothing can follow the module: it ends the chain";
                } else if (words.size() > 2) {
                    ok = false;
                    problem = "a device takes one name; quote it if it has blanks";
                } else {
                    DeviceDescription device;
                    device.kind = kind;
                    // An unnamed device takes its key as its name: a bare "relay" line is named
                    // relay.
                    device.name = words.size() == 2 ? words[1] : key;
                    device.line = lineNumber;
                    // Set before any of the module's own lines, so a later baud key overrides it.
                    if (kind == DeviceKind::Module) device.baud = 115200;
                    parsed.devices.push_back(std::move(device));
                }
            } else if (parsed.devices.empty()) {
                LineParser line(words, problem);
                if (key == "pace") {
                    ok = line.Count(2) && (words[1] == "on" || words[1] == "off");
                    if (ok) parsed.pace = words[1] == "on";
                    // Keeps the Count message when there were too many words, and otherwise
                    // reports the allowed values.
                    if (!ok && problem.empty()) problem = "pace is 'on' or 'off'";
                } else if (key == "split-gap") {
                    ok = line.Count(2) && line.Value(1, 1, 60000, parsed.splitGapMs);
                } else {
                    ok = false;
                    problem = "'" + key +
                              "' before the first device (relay, cradle, instrument or module)";
                }
            } else {
                // Every line that does not start a device configures the last device opened.
                ok = ParseDeviceKey(words, parsed.devices.back(), problem);
            }
        }
        if (!ok) {
            // The line number counts every line, including blank and comment-only ones, so it
            // matches the text's own numbering.
            error = "bench line " + std::to_string(lineNumber) + ": " + problem;
            return false;
        }
    }
    // An empty text, or one with only comments and bench-wide keys, is rejected.
    if (parsed.devices.empty()) {
        error = "the bench has no device";
        return false;
    }
    bench = std::move(parsed);
    return true;
}

}  // namespace tamsel::sim
