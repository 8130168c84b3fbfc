// ChipLoad.exe: writes a configuration image into the BLE module over a COM port.
//
//   ChipLoad.exe -BLUETOOLMODE -PORT COM<N> -BAUDRATE <rate> -MINIDRIVER <minidriver.hex>
//                -BTP <device preset> -CONFIG <image.hex> [-ERASE] [-CHECKCRC] [-VERIFY]
//
// Options are matched without regard to case. Everything that can be refused is refused before
// the port is opened: the command line, the input files (regular files of a bounded size), the
// preset's numbers and the images' addresses. Then the module is reset, the minidriver is
// written into its RAM and launched, the EEPROM is erased when -ERASE is given, the image is
// written in blocks (each read back when -VERIFY is given) and checked by CRC when -CHECKCRC is
// given. Exit status: 0 programmed, 1 the download failed (also when the port went away during
// it), 2 a bad command line or input file, 3 the port cannot be opened.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com_map.h"
#include "serial/serial_port.h"
#include "tools/common/intel_hex.h"
#include "tools/common/preset.h"
#include "tools/common/text_file.h"
#include "tools/hci/hci_host.h"

namespace {

using namespace tamsel;
using namespace tamsel::tools;

// The largest input files read: a preset, and an Intel HEX file, which for the whole EEPROM
// written one byte a record takes some 900 KB.
constexpr size_t kLargestPreset = 64 * 1024;
constexpr size_t kLargestHexFile = 2 * 1024 * 1024;

// The rates a serial line between the station and the module runs at.
constexpr int32_t kLineRates[] = {1200,  2400,  4800,   9600,   14400,  19200, 28800,
                                  38400, 57600, 115200, 230400, 460800, 921600};

int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "ChipLoad: error: %s\n", message.c_str());
    return status;
}

std::string LineRateList() {
    std::string list;
    for (const int32_t rate : kLineRates) list += (list.empty() ? "" : ", ") + std::to_string(rate);
    return list;
}

// The line rate text gives, or 0 when it is not one of kLineRates.
int32_t LineRate(const std::string& text) {
    const int64_t rate = ParseDecimal(text).value_or(0);
    const auto* found = std::find(std::begin(kLineRates), std::end(kLineRates), rate);
    return found == std::end(kLineRates) ? 0 : *found;
}

bool ReadHex(const std::string& option, const std::string& path, HexImage& image,
             std::string& error) {
    std::string text;
    if (!ReadWholeFile(path, text, error, kLargestHexFile)) {
        error = option + " " + error;
        return false;
    }
    HexParseResult parsed = ParseIntelHex(text);
    if (!parsed.ok) {
        error = option + " " + path + ", " + parsed.error;
        return false;
    }
    image = std::move(parsed.image);
    return true;
}

struct CommandLine {
    int port = -1;  // -1 until -PORT is given
    int32_t baudRate = 0;
    std::string minidriver, preset, image;
    bool erase = false, checkCrc = false, verify = false;
};

bool ParseArguments(int argc, char** argv, CommandLine& cl, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (EqualsNoCase(arg, "-BLUETOOLMODE")) continue;  // the only mode there is
        if (EqualsNoCase(arg, "-ERASE")) {
            cl.erase = true;
            continue;
        }
        if (EqualsNoCase(arg, "-CHECKCRC")) {
            cl.checkCrc = true;
            continue;
        }
        if (EqualsNoCase(arg, "-VERIFY")) {
            cl.verify = true;
            continue;
        }
        const bool takesValue = EqualsNoCase(arg, "-PORT") || EqualsNoCase(arg, "-BAUDRATE") ||
                                EqualsNoCase(arg, "-MINIDRIVER") || EqualsNoCase(arg, "-BTP") ||
                                EqualsNoCase(arg, "-CONFIG");
        if (!takesValue) {
            error = "unknown option \"" + arg + "\"";
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (EqualsNoCase(arg, "-PORT")) {
            // Every number the station's COM map can give a port, COM0 included.
            const std::string digits = value.size() > 3 ? value.substr(3) : std::string();
            const uint32_t beyond = kLargestComNumber + 1;
            const uint32_t n = digits.size() <= 3 ? ParseDecimal(digits).value_or(beyond) : beyond;
            if (!EqualsNoCase(value.substr(0, 3), "COM") || n >= beyond) {
                error = "-PORT needs COM0 to COM" + std::to_string(kLargestComNumber) + ", not \"" +
                        value + "\"";
                return false;
            }
            cl.port = static_cast<int>(n);
        } else if (EqualsNoCase(arg, "-BAUDRATE")) {
            cl.baudRate = LineRate(value);
            if (cl.baudRate == 0) {
                error = "-BAUDRATE needs one of the rates " + LineRateList() + ", not \"" + value +
                        "\"";
                return false;
            }
        } else if (EqualsNoCase(arg, "-MINIDRIVER")) {
            cl.minidriver = value;
        } else if (EqualsNoCase(arg, "-BTP")) {
            cl.preset = value;
        } else {
            cl.image = value;
        }
    }
    if (cl.port < 0 || cl.minidriver.empty() || cl.preset.empty() || cl.image.empty()) {
        error = "needs -PORT COM<N> -MINIDRIVER <file> -BTP <file> -CONFIG <file>";
        return false;
    }
    return true;
}

// Reads the preset's download keys into options and cl.baudRate (when -BAUDRATE left it open).
bool ReadPreset(CommandLine& cl, hci::HostOptions& options, std::string& name, std::string& error) {
    std::string text;
    if (!ReadWholeFile(cl.preset, text, error, kLargestPreset)) {
        error = "-BTP " + error;
        return false;
    }
    const PresetParseResult preset = ParsePreset(text);
    if (!preset.ok) {
        error = cl.preset + ", " + preset.error;
        return false;
    }
    name = preset.preset.name;
    if (const std::string* size = preset.preset.Find("DLMaxWriteSize")) {
        const std::optional<uint32_t> n = ParseDecimal(*size);
        if (!n || *n < 1 || *n > hci::kMaxDataBlock) {
            error = cl.preset + ": DLMaxWriteSize \"" + *size +
                    "\" is not a whole number from 1 to " + std::to_string(hci::kMaxDataBlock);
            return false;
        }
        options.writeBlock = *n;
    }
    if (const std::string* rate = preset.preset.Find("SerialControlBaudRate")) {
        const int32_t lineRate = LineRate(*rate);
        if (lineRate == 0) {
            error = cl.preset + ": SerialControlBaudRate \"" + *rate +
                    "\" is not one of the rates " + LineRateList();
            return false;
        }
        if (cl.baudRate == 0) cl.baudRate = lineRate;
    }
    if (cl.baudRate == 0) cl.baudRate = hci::kResetBaudRate;
    options.lineRate = cl.baudRate;
    return true;
}

// The module's line through the station's own serial port.
class PortTransport : public hci::Transport {
  public:
    explicit PortTransport(SerialPort& port) : port_(port) { port_.settleMs = 0; }
    bool Send(const std::vector<uint8_t>& bytes) override {
        const int n = static_cast<int>(bytes.size());
        return port_.Write(bytes.data(), n) == n;
    }
    size_t Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs) override {
        port_.readWaitMs = timeoutMs;
        const int n =
            port_.Read(buffer, static_cast<int>(std::min<size_t>(capacity, SerialPort::kMaxRead)));
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    void Discard() override { port_.Purge(); }
    // Every read of a lost line returns at once with nothing: waiting out the download's
    // time-outs would only spin.
    bool Gone() const override { return port_.LineLost(); }

  private:
    SerialPort& port_;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines reach the log as they happen
    CommandLine cl;
    hci::HostOptions options;
    std::string presetName, error;
    HexImage minidriver, image;
    if (!ParseArguments(argc, argv, cl, error) || !ReadPreset(cl, options, presetName, error) ||
        !ReadHex("-MINIDRIVER", cl.minidriver, minidriver, error) ||
        !ReadHex("-CONFIG", cl.image, image, error))
        return Fail(2, error);
    if (const std::string why = hci::MinidriverProblem(minidriver); !why.empty())
        return Fail(2, "-MINIDRIVER " + cl.minidriver + ": " + why);
    if (const std::string why = hci::ImageProblem(image); !why.empty())
        return Fail(2, "-CONFIG " + cl.image + ": " + why);
    std::printf("ChipLoad: preset \"%s\", image %s: %zu bytes\n", presetName.c_str(),
                cl.image.c_str(), image.ByteCount());

    SerialPort port;
    if (!port.Open(static_cast<uint8_t>(cl.port), cl.baudRate))
        return Fail(3, "cannot open COM" + std::to_string(cl.port) + ": " + port.LastError());
    // A whole window of the longest commands goes in one write: it must not run out of time at
    // the slowest rate.
    constexpr int64_t kLongestBatch = hci::kCommandCredits * (4 + hci::kMaxParameters + 2);
    port.SetWriteTimeout(static_cast<uint32_t>(2000 + kLongestBatch * 10'000 / cl.baudRate));
    std::printf("ChipLoad: COM%d open at %d baud\n", cl.port, static_cast<int>(cl.baudRate));

    PortTransport line(port);
    hci::HostSession session(line, options);
    auto step = [&](const char* what, const hci::StepResult& result) {
        if (result.ok) return true;
        if (line.Gone())
            std::fprintf(stderr, "ChipLoad: error: the port went away (COM%d)\n", cl.port);
        else
            std::fprintf(stderr, "ChipLoad: %s failed: %s\n", what, result.error.c_str());
        return false;
    };
    int lastTenth = -1;
    const auto progress = [&](size_t written, size_t total) {
        const int tenth = static_cast<int>(written * 10 / total);
        if (tenth == lastTenth) return;
        lastTenth = tenth;
        std::printf("Downloaded %zu bytes (%zu%%)\n", written, written * 100 / total);
    };

    std::printf("ChipLoad: resetting the module\n");
    bool ok = step("reset", session.Reset());
    if (ok) {
        std::printf("ChipLoad: loading the minidriver %s (%zu bytes)\n", cl.minidriver.c_str(),
                    minidriver.ByteCount());
        ok = step("minidriver", session.LoadMinidriver(minidriver));
    }
    if (ok && cl.erase) {
        std::printf("ChipLoad: erasing the EEPROM\n");
        ok = step("erase", session.Erase());
    }
    if (ok) {
        std::printf("ChipLoad: writing %s%s\n", cl.image.c_str(),
                    cl.verify ? " with read-back verify" : "");
        ok = step("write", session.WriteImage(image, cl.verify, progress));
    }
    if (ok && cl.checkCrc) {
        std::printf("ChipLoad: checking the CRC\n");
        ok = step("CRC check", session.CheckCrc(image));
        if (ok) std::printf("ChipLoad: CRC matches\n");
    }
    port.Close();
    if (!ok) {
        std::printf("ChipLoad: Download FAILED on COM%d\n", cl.port);
        return 1;
    }
    std::printf("ChipLoad: Download succeeded: %zu bytes written to COM%d\n", image.ByteCount(),
                cl.port);
    return 0;
}
