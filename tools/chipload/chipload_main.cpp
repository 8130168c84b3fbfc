// ChipLoad.exe: writes a configuration image into the BLE module over a COM port.
//
//   ChipLoad.exe -BLUETOOLMODE -PORT COM<N> -BAUDRATE <rate> -MINIDRIVER <minidriver.hex>
//                -BTP <device preset> -CONFIG <image.hex> [-ERASE] [-CHECKCRC] [-VERIFY]
//
// Options are matched without regard to case. The module is reset, the minidriver is written
// into its RAM and launched, the EEPROM is erased when -ERASE is given, the image is written in
// blocks (each read back when -VERIFY is given) and checked by CRC when -CHECKCRC is given.
// Exit status: 0 programmed, 1 the download failed (also when the port went away during it),
// 2 a bad command line or input file, 3 the port cannot be opened.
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

int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "ChipLoad: error: %s\n", message.c_str());
    return status;
}

bool ReadHex(const std::string& path, HexImage& image, std::string& error) {
    std::string text;
    if (!ReadWholeFile(path, text, error)) return false;
    HexParseResult parsed = ParseIntelHex(text);
    if (!parsed.ok) {
        error = path + ", " + parsed.error;
        return false;
    }
    image = std::move(parsed.image);
    return true;
}

struct CommandLine {
    int port = -1;  // -1 until -PORT is given
    long baudRate = 0;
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
        char* end = nullptr;
        if (EqualsNoCase(arg, "-PORT")) {
            // Every number the station's COM map can give a port, COM0 included.
            const std::string digits = value.size() > 3 ? value.substr(3) : std::string();
            const bool number = !digits.empty() && digits.size() <= 3 &&
                                digits.find_first_not_of("0123456789") == std::string::npos;
            const long n = number ? std::strtol(digits.c_str(), nullptr, 10) : -1;
            if (!EqualsNoCase(value.substr(0, 3), "COM") || n < 0 || n > kLargestComNumber) {
                error = "-PORT needs COM0 to COM" + std::to_string(kLargestComNumber) + ", not \"" +
                        value + "\"";
                return false;
            }
            cl.port = static_cast<int>(n);
        } else if (EqualsNoCase(arg, "-BAUDRATE")) {
            cl.baudRate = std::strtol(value.c_str(), &end, 10);
            if (cl.baudRate <= 0 || *end != '\0') {
                error = "-BAUDRATE needs a rate such as 115200, not \"" + value + "\"";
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
    std::string error;
    if (!ParseArguments(argc, argv, cl, error)) return Fail(2, error);

    std::string text;
    if (!ReadWholeFile(cl.preset, text, error)) return Fail(2, error);
    const PresetParseResult preset = ParsePreset(text);
    if (!preset.ok) return Fail(2, cl.preset + ", " + preset.error);
    hci::HostOptions options;
    if (const std::string* size = preset.preset.Find("DLMaxWriteSize")) {
        const long n = std::strtol(size->c_str(), nullptr, 10);
        if (n < 1 || n > static_cast<long>(hci::kMaxDataBlock))
            return Fail(2, cl.preset + ": DLMaxWriteSize must be 1 to " +
                               std::to_string(hci::kMaxDataBlock));
        options.writeBlock = static_cast<size_t>(n);
    }
    if (cl.baudRate == 0) {
        const std::string* rate = preset.preset.Find("SerialControlBaudRate");
        cl.baudRate = rate ? std::strtol(rate->c_str(), nullptr, 10) : 115200;
    }
    options.lineRate = static_cast<int32_t>(cl.baudRate);

    HexImage minidriver, image;
    if (!ReadHex(cl.minidriver, minidriver, error) || !ReadHex(cl.image, image, error))
        return Fail(2, error);
    if (image.ByteCount() == 0) return Fail(2, cl.image + " holds no data");
    std::printf("ChipLoad: preset \"%s\", image %s: %zu bytes\n", preset.preset.name.c_str(),
                cl.image.c_str(), image.ByteCount());

    SerialPort port;
    if (!port.Open(static_cast<uint8_t>(cl.port), static_cast<int32_t>(cl.baudRate)))
        return Fail(3, "cannot open COM" + std::to_string(cl.port) + ": " + port.LastError());
    port.SetWriteTimeout(2000);
    std::printf("ChipLoad: COM%d open at %ld baud\n", cl.port, cl.baudRate);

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
