// tamsel-sim: serves a simulated bench on a pseudo-terminal linked as COM<N>.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/bench.h"
#include "sim/relay_bin_bench.h"
#if defined(TAMSEL_SIM_WITH_HCI)
#include "sim/hci_device.h"
#endif

namespace {

// Printed whole by --help or -h, which then exit with status 0. Each option that takes a value
// reads the next argument on the command line.
constexpr const char* kUsage =
    R"(Usage: tamsel-sim [options]

Serves a simulated bench (relays, cradles, an instrument and the BLE module, chained from the
PC outward) on a pseudo-terminal, linked as COM<N> in the COM map folder so that the station
opens it as COM port N. Prints the port it serves as one line ("COM7") and runs until it is
stopped with Ctrl-C, SIGTERM or SIGHUP; then it removes the link and prints the address each
module holds. Several benches are served on one COM port each, with one such line per bench in
order. Exit status: 0 once stopped; 2 for a bad command line, a bench description that cannot
be read or served, a COM map folder that cannot be used, or a --dump-memory file that cannot
be written.

Options:
  --bench FILE     the bench description (format: tamsel-sim(1)); default: the built-in bench,
                   an instrument reporting module 30 with the BLE module behind it; given
                   several times, one bench per description
  --from-relay-bin FILE
                   the bench a relay.bin describes, read as the station reads it: the
                   instrument of the first family the job knows by its identity (listing
                   module 30 behind its route), the relays on that route with their packet
                   types, rates, ports and UARTs, and the BLE module at its end; each route
                   a bench cannot serve is said on standard error (exit status 2 when none
                   can be); may be given several times, and with --bench
  --print-from-relay-bin FILE
                   print the bench description --from-relay-bin serves and exit
  --benches N      N benches of the one description (1-255); the instrument MAC text of copy
                   i (from 0) is the description's plus i when it is 12 hex digits, so that
                   every module gets an address of its own
  --dir FOLDER     the COM map folder; default: $TAMSEL_SERIAL_DIR
  --com N          serve as COM<N> (1-255), the next benches on the numbers after it;
                   default: the first numbers free in the folder
  --trace          print every transfer on every hop to standard error, with the times (ms
                   from the start) its first byte went on the line and its last byte arrived
  --dump-memory FILE
                   when stopped, write the module's whole EEPROM (0xFF where erased) to FILE;
                   with several benches to FILE.COM<N>, N being the bench's port
  --print-default  print the built-in bench description and exit
  --help           this text
)";

// The bytes in hexadecimal, each one the line's noise damaged marked after it: ! corrupted
// (as received), ~ dropped (never received), + an extra copy.
std::string Hex(const tamsel::sim::Transfer& transfer) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // transfer.damaged is walked alongside the bytes with one iterator, so its entries must come
    // in rising index order with at most one per byte. An entry whose index never matches holds
    // back the marks of every entry after it. Example: bytes 7E 05 with damage {index 1, Dropped}
    // give "7E 05~".
    auto damaged = transfer.damaged.begin();
    for (size_t i = 0; i < transfer.bytes.size(); ++i) {
        const uint8_t byte = transfer.bytes[i];
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
        if (damaged == transfer.damaged.end() || damaged->index != i) continue;
        // The post-increment moves to the next damage entry only once this byte's mark is written.
        switch (damaged++->damage) {
            case tamsel::sim::Damage::Corrupted:
                text += '!';
                break;
            case tamsel::sim::Damage::Dropped:
                text += '~';
                break;
            case tamsel::sim::Damage::Duplicated:
                text += '+';
                break;
        }
    }
    return text;
}

#if defined(TAMSEL_SIM_WITH_HCI)
// Writes bytes to path whole; the reason when it cannot.
std::string WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // trunc empties an existing file first, so a shorter image leaves no old bytes after it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    // Checking the stream after close() catches a failure to open, to write or to flush alike. An
    // empty string means the whole image was written.
    return file ? std::string() : "cannot write " + path + ": " + std::strerror(errno);
}
#endif

// Every error path of main ends here. The message goes to standard error with the program's
// prefix, and 2 becomes the exit status.
int Fail(const std::string& message) {
    std::cerr << "tamsel-sim: " << message << "\n";
    return 2;
}

// The bench description of the relay.bin at path; empty, with the reason in error, when it
// gives none. Each route it cannot serve is said on standard error.
std::string BenchOfRelayBin(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the relay.bin " + path;
        return {};
    }
    // Reading through rdbuf copies the whole file, zero bytes included, into one string for
    // BenchFromRelayBin.
    std::ostringstream bytes;
    bytes << file.rdbuf();
    tamsel::sim::RelayBinBench bench;
    // A relay.bin that cannot be read as a relay table fails outright; routes that only cannot be
    // served are reported below instead.
    if (!tamsel::sim::BenchFromRelayBin(bytes.str(), bench, error)) {
        error = path + ": " + error;
        return {};
    }
    // These reasons are printed even when another route of the same file gives a bench.
    for (const std::string& reason : bench.unservable) {
        std::cerr << "tamsel-sim: " << path << ": cannot serve " << reason << "\n";
    }
    // Both kinds of failure come back as an empty description, which is how main tells them; the
    // error text says which kind it was.
    if (bench.description.empty()) {
        error = path + ": no route to module 30 that a bench can serve";
    }
    return bench.description;
}

// The MAC text plus offset when it is 12 hex digits (wrapping at 48 bits); else, and for the
// first bench, unchanged, spelt as its description has it.
std::string OffsetMac(const std::string& mac, unsigned offset) {
    // Example: 00000000000F with offset 1 gives 000000000010, and FFFFFFFFFFFF with offset 1 wraps
    // to 000000000000. Once offset, lowercase input comes back uppercase, because of %X.
    if (offset == 0 || mac.size() != 12 ||
        mac.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return mac;
    // Twelve hex digits are 48 bits, so stoull cannot overflow here; the mask keeps the sum to 48
    // bits.
    const uint64_t value = (std::stoull(mac, nullptr, 16) + offset) & 0xFFFFFFFFFFFFULL;
    // Twelve digits plus the terminating zero.
    char text[13];
    std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(value));
    return text;
}

// Starts one bench per description (or `copies` copies of a single one), on consecutive COM
// numbers from options.comNumber when it is set. With several benches each trace line starts
// with its bench's port. Empty, with the reason in error, when one fails; the ones already
// started are stopped then.
std::vector<std::unique_ptr<tamsel::sim::Bench>> StartBenches(
    const std::vector<std::pair<std::string, std::string>>& descriptions, unsigned copies,
    tamsel::sim::BenchOptions options, std::string& error) {
    using namespace tamsel::sim;
    std::vector<std::unique_ptr<Bench>> benches;
    // One description with --benches N gives N copies. Several descriptions give one bench each,
    // because main refuses copies above 1 with more than one description.
    const unsigned count =
        descriptions.size() == 1 ? copies : static_cast<unsigned>(descriptions.size());
    for (unsigned i = 0; i < count; ++i) {
        const auto& [file, text] = descriptions[descriptions.size() == 1 ? 0 : i];
        BenchDescription description;
        std::unique_ptr<Bench> bench;
        // Known once the bench has its number, before any station can send it a byte.
        auto port = std::make_shared<std::atomic<int>>(0);
        // Each bench gets its own copy of the options, so the prefixing callback stays with this
        // bench. The comNumber for the next bench advances in options itself, below.
        BenchOptions own = options;
        // With a single bench the trace lines carry no port prefix.
        if (options.onTransfer && count > 1) {
            own.onTransfer = [port, trace = options.onTransfer](size_t hop, const Transfer& t) {
                // Every bench has a thread of its own: the prefix and its line go out together.
                flockfile(stderr);
                std::fprintf(stderr, "COM%d: ", port->load());
                trace(hop, t);
                funlockfile(stderr);
            };
        }
        // A parse failure leaves bench empty, so the same branch handles it as a failed Start.
        if (ParseBench(text, description, error)) {
            // Bench i offsets every device's MAC text by i. Copy 0 therefore keeps the described
            // text, and with several distinct descriptions each one is offset by its position too.
            for (DeviceDescription& device : description.devices)
                device.mac = OffsetMac(device.mac, i);
            bench = Bench::Start(description, own, error);
        }
        if (!bench) {
            // The built-in bench has an empty file name, so its errors get no prefix.
            if (!file.empty()) error = file + ": " + error;
            // The benches started so far are stopped before returning, so none keeps serving after
            // a failure.
            for (auto& started : benches) started->Stop();
            return {};
        }
        port->store(bench->ComNumber());
        // With --com N, bench i asks for COM N+i. With 0 the number is left to Bench::Start.
        if (options.comNumber != 0) ++options.comNumber;
        benches.push_back(std::move(bench));
    }
    return benches;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamsel::sim;
    std::vector<std::string> benchFiles;
    std::vector<std::pair<std::string, std::string>> relayBinBenches;
    unsigned copies = 1;
    BenchOptions options;
    // The environment gives the default folder; a --dir later on the command line overrides it.
    if (const char* dir = std::getenv("TAMSEL_SERIAL_DIR")) options.mapFolder = dir;
    bool trace = false;
    std::string dumpFile;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails this test and ends in the
        // unknown-option error.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--print-default") {
            std::cout << DefaultBench();
            return 0;
        } else if (arg == "--trace") {
            trace = true;
        } else if ((arg == "--from-relay-bin" || arg == "--print-from-relay-bin") && hasValue) {
            const std::string path = argv[++i];
            std::string error;
            const std::string description = BenchOfRelayBin(path, error);
            if (description.empty()) return Fail(error);
            if (arg == "--print-from-relay-bin") {
                std::cout << description;
                return 0;
            }
            relayBinBenches.emplace_back(path, description);
        } else if (arg == "--bench" && hasValue) {
            // Bench files are only named here and read after the loop, so an unreadable one is
            // reported only once all options are accepted.
            benchFiles.push_back(argv[++i]);
        } else if (arg == "--benches" && hasValue) {
            const std::string value = argv[++i];
            char* end = nullptr;
            // The end pointer check refuses an empty value and trailing text such as "7x". The
            // range check refuses "0" and "256", while "12" passes.
            const long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || number < 1 || number > 255) {
                return Fail("--benches takes a number from 1 to 255, not '" + value + "'");
            }
            copies = static_cast<unsigned>(number);
        } else if (arg == "--dump-memory" && hasValue) {
            dumpFile = argv[++i];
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
#if !defined(TAMSEL_SIM_WITH_HCI)
    // Without the module's model there is no EEPROM to dump, so the option is refused before any
    // bench starts.
    if (!dumpFile.empty()) return Fail("--dump-memory needs a build with the module's model");
#endif
    if (options.mapFolder.empty()) {
        return Fail("no COM map folder: set TAMSEL_SERIAL_DIR or pass --dir");
    }

    // copies above 1 go with exactly one description: one --bench file, one relay.bin or the
    // built-in bench.
    if (copies > 1 && benchFiles.size() + relayBinBenches.size() > 1) {
        return Fail("--benches copies one description; it cannot go with several --bench");
    }
    std::vector<std::pair<std::string, std::string>> descriptions;
    // The built-in bench is used only when no description is given at all.
    if (benchFiles.empty() && relayBinBenches.empty()) {
        descriptions.emplace_back("", DefaultBench());
    }
    for (const std::string& benchFile : benchFiles) {
        std::ifstream file(benchFile);
        if (!file) return Fail("cannot read the bench description " + benchFile);
        std::ostringstream text;
        text << file.rdbuf();
        descriptions.emplace_back(benchFile, text.str());
    }
    // relay.bin benches come after every --bench file, whatever their order on the command line,
    // so they take the later COM numbers.
    descriptions.insert(descriptions.end(), relayBinBenches.begin(), relayBinBenches.end());
    if (trace) {
        // A line reads like "12.500-13.020 ms hop 0 > 7E 05~ (19200 Bd)". The times come from
        // microsecond counts divided by 1000, so 12500 µs prints as 12.500. '>' means outward and
        // '<' inward, and the receiver's rate is added when the transfer is marked garbled.
        options.onTransfer = [](size_t hop, const Transfer& transfer) {
            const std::string garbled =
                transfer.garbled
                    ? ", garbled: receiver at " + std::to_string(transfer.receiverRate) + " Bd"
                    : "";
            std::fprintf(stderr, "%.3f-%.3f ms hop %zu %s %s (%d Bd%s)\n",
                         static_cast<double>(transfer.sentAt.count()) / 1000.0,
                         static_cast<double>(transfer.arrivedAt.count()) / 1000.0, hop,
                         transfer.direction == Direction::Outward ? ">" : "<",
                         Hex(transfer).c_str(), transfer.senderRate, garbled.c_str());
        };
    }

    // The bench's thread inherits this mask, so only sigwait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // The mask must be set before StartBenches creates any thread. Otherwise a thread without it
    // could take a signal, whose default action ends the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    const std::vector<std::unique_ptr<Bench>> benches =
        StartBenches(descriptions, copies, options, error);
    if (benches.empty()) return Fail(error);
    // One line per bench in start order. The flush lets a reader on a pipe see the COM lines while
    // the program keeps running.
    for (const auto& bench : benches) std::printf("COM%d\n", bench->ComNumber());
    std::fflush(stdout);

    int signal = 0;
    // Returns on the first of the three signals; which one it was is not used.
    sigwait(&stopSignals, &signal);
    // The modules are read only after every bench has been stopped.
    for (const auto& bench : benches) bench->Stop();
#if defined(TAMSEL_SIM_WITH_HCI)
    // What the download left in each module: the address a station run is checked by, and
    // the whole memory when asked. With several benches each line and file names its port.
    int status = 0;
    for (const auto& bench : benches) {
        const std::string com = "COM" + std::to_string(bench->ComNumber());
        const std::string port = benches.size() > 1 ? com + ": " : std::string();
        // Every device is visited through WithDevice, but only HciDevice ones are reported, so
        // relays and instruments are skipped.
        for (size_t i = 0; i < bench->DeviceCount(); ++i) {
            bench->WithDevice(i, [&](SimDevice& device) {
                auto* module = dynamic_cast<HciDevice*>(&device);
                if (!module) return;
                // An empty address means the download never wrote an image to this module.
                const std::string address = module->Module().DeviceAddress();
                std::printf(
                    "%s%s: %s\n", port.c_str(), module->Name().c_str(),
                    address.empty() ? "no image written" : ("device address " + address).c_str());
                if (dumpFile.empty()) return;
                // With several benches each dump gets its port as a suffix, such as mem.bin.COM7,
                // so the files do not overwrite one another.
                const std::string path = benches.size() > 1 ? dumpFile + "." + com : dumpFile;
                if (const std::string failure = WriteFile(path, module->Module().Eeprom());
                    !failure.empty()) {
                    // Standard output is flushed before the error goes to standard error, so both
                    // keep their order when they share a terminal.
                    std::fflush(stdout);
                    // A failed dump sets status 2, but the remaining modules are still reported
                    // and dumped.
                    status = Fail(failure);
                }
            });
        }
    }
    return status;
#else
    // Without the model there is no module state to report after the stop.
    return 0;
#endif
}
