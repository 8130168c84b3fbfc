// tamsel-sim: serves a simulated bench on a pseudo-terminal linked as COM<N>.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/bench.h"
#if defined(TAMSEL_SIM_WITH_HCI)
#include "sim/hci_device.h"
#endif

namespace {

constexpr const char* kUsage =
    R"(Usage: tamsel-sim [options]

Serves a simulated bench (relays, cradles, an instrument and the BLE module, chained from the
PC outward) on a pseudo-terminal, linked as COM<N> in the COM map folder so that the station
opens it as COM port N. Prints the port it serves as one line ("COM7") and runs until it is
stopped with Ctrl-C or SIGTERM; then it removes the link.

Options:
  --bench FILE     the bench description (format: sim/README.md); default: the built-in bench,
                   an instrument reporting module 30 with the BLE module behind it
  --dir FOLDER     the COM map folder; default: $TAMSEL_SERIAL_DIR
  --com N          serve as COM<N> (1-255); default: the first number free in the folder
  --trace          print every transfer on every hop to standard error
  --print-default  print the built-in bench description and exit
  --help           this text
)";

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

int Fail(const std::string& message) {
    std::cerr << "tamsel-sim: " << message << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamsel::sim;
    std::string benchFile;
    BenchOptions options;
    if (const char* dir = std::getenv("TAMSEL_SERIAL_DIR")) options.mapFolder = dir;
    bool trace = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--print-default") {
            std::cout << DefaultBench();
            return 0;
        } else if (arg == "--trace") {
            trace = true;
        } else if (arg == "--bench" && hasValue) {
            benchFile = argv[++i];
        } else if (arg == "--dir" && hasValue) {
            options.mapFolder = argv[++i];
        } else if (arg == "--com" && hasValue) {
            const std::string value = argv[++i];
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || number < 1 || number > 255) {
                return Fail("--com takes a number from 1 to 255, not '" + value + "'");
            }
            options.comNumber = static_cast<int>(number);
        } else {
            return Fail("unknown option or missing value: '" + arg + "' (see --help)");
        }
    }
    if (options.mapFolder.empty()) {
        return Fail("no COM map folder: set TAMSEL_SERIAL_DIR or pass --dir");
    }

    std::string description(DefaultBench());
    if (!benchFile.empty()) {
        std::ifstream file(benchFile);
        if (!file) return Fail("cannot read the bench description " + benchFile);
        std::ostringstream text;
        text << file.rdbuf();
        description = text.str();
    }
    if (trace) {
        options.onTransfer = [](size_t hop, const Transfer& transfer) {
            const std::string garbled =
                transfer.garbled
                    ? ", garbled: receiver at " + std::to_string(transfer.receiverRate) + " Bd"
                    : "";
            std::fprintf(stderr, "hop %zu %s %s (%d Bd%s)\n", hop,
                         transfer.direction == Direction::Outward ? ">" : "<",
                         Hex(transfer.bytes).c_str(), transfer.senderRate, garbled.c_str());
        };
    }

    // The bench's thread inherits this mask, so only sigwait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    std::unique_ptr<Bench> bench = Bench::Start(description, options, error);
    if (!bench) {
        return Fail(benchFile.empty() ? error : benchFile + ": " + error);
    }
    std::printf("COM%d\n", bench->ComNumber());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    bench->Stop();
#if defined(TAMSEL_SIM_WITH_HCI)
    // What the download left in each module: the address a station run is checked by.
    for (size_t i = 0; i < bench->DeviceCount(); ++i) {
        bench->WithDevice(i, [](SimDevice& device) {
            if (auto* module = dynamic_cast<HciDevice*>(&device)) {
                const std::string address = module->Module().DeviceAddress();
                std::printf("%s: %s\n", module->Name().c_str(),
                            address.empty() ? "no image written"
                                            : ("device address " + address).c_str());
            }
        });
    }
#endif
    return 0;
}
