// tamsel-cli: one programming job without a window, for automation and for stations without
// a display. It fills the job's inputs as the window does when it opens and when Start is
// pressed, so that a job sends the same bytes from here as from the window.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_window.h"
#include "job/job.h"
#include "job/messages.h"
#include "job/settings.h"
#include "job/station.h"
#include "platform/com_ports.h"

namespace tamsel {
namespace {

constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    "Usage: tamsel-cli [options]\n"
    "Programs the BLE module on a COM port, as one press of Start in the station window.\n"
    "\n"
    "  --com N            COM port number (config.ini's \"COM Port\" is then not read)\n"
    "  --mac TEXT         the module's MAC address, 12 hex digits (default 02D4E6, the\n"
    "                     prefix only: enough when an instrument reports the address)\n"
    "  --file PATH        .cgs configuration source (default: the built-in firmware)\n"
    "  --options TEXT     download option text (default \" -ERASE -CHECKCRC -VERIFY\")\n"
    "  --no-sub-module    do not look for an instrument in front of the module\n"
    "  --engineering      engineering mode: ask to reset the test board first\n"
    "  --relay-bin PATH   relay description (default: relay.bin beside the program)\n"
    "  --list-ports       list the COM ports that can be opened now, and exit\n"
    "  --help             show this text, and exit\n"
    "  --version          show the version, and exit\n"
    "\n"
    "The log goes to standard output, messages to standard error. config.ini is read from\n"
    "and written back to the station folder. Exit status: 0 when the module was programmed,\n"
    "else the job's code (4: COM port, 15: relay escape) or the unit's result code (12: the\n"
    "download failed, 16: relay set-up, 26: invalid MAC address); 2 for a bad command line.\n";

struct Options {
    std::optional<int32_t> comPort;
    std::string mac{kDefaultMacPrefix};
    std::string file;
    std::string downloadOptions{kDefaultDownloadOptions};
    bool subModule = true;
    bool engineering = false;
    std::optional<std::string> relayBin;
    bool listPorts = false;
    bool help = false;
    bool version = false;
};

bool ParsePort(std::string_view text, int32_t& port) {
    if (text.empty() || text.size() > 3) return false;
    port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port <= 255;
}

// false with the reason in error for a command line that cannot be followed.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const auto flag = [&](bool& target) {
            if (inlineValue) {
                error = std::string(arg) + " takes no value";
                return false;
            }
            target = true;
            return true;
        };
        const auto value = [&](std::string& target) {
            if (inlineValue) {
                target = std::string(*inlineValue);
            } else if (i + 1 < argc) {
                target = argv[++i];
            } else {
                error = std::string(arg) + " needs a value";
                return false;
            }
            return true;
        };
        bool ok = true;
        if (arg == "--com") {
            std::string text;
            int32_t port = 0;
            ok = value(text);
            if (ok && !ParsePort(text, port)) {
                error = "--com needs a COM port number from 0 to 255, not \"" + text + "\"";
                ok = false;
            }
            if (ok) options.comPort = port;
        } else if (arg == "--mac") {
            ok = value(options.mac);
        } else if (arg == "--file") {
            ok = value(options.file);
        } else if (arg == "--options") {
            ok = value(options.downloadOptions);
        } else if (arg == "--relay-bin") {
            std::string path;
            ok = value(path);
            options.relayBin = path;
        } else if (arg == "--no-sub-module") {
            bool off = false;
            ok = flag(off);
            options.subModule = !off;
        } else if (arg == "--engineering") {
            ok = flag(options.engineering);
        } else if (arg == "--list-ports") {
            ok = flag(options.listPorts);
        } else if (arg == "--help" || arg == "-h") {
            ok = flag(options.help);
        } else if (arg == "--version") {
            ok = flag(options.version);
        } else {
            error = "unknown option \"" + std::string(argv[i]) + "\"";
            ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

void Complain(const std::string& text) {
    std::fprintf(stderr, "tamsel-cli: %s\n", text.c_str());
}

// The job's exit status: 0 only for a programmed unit.
int ExitStatus(int jobCode, const CFirmware& unit) {
    if (jobCode != kCodeOk) return jobCode;
    if (unit.done != 0 && unit.result == 0) return 0;
    return unit.result > 0 ? unit.result : 1;
}

int Run(const Options& options) {
    Station station;
    JobSettings& settings = station.settings;
    settings.engineeringMode = options.engineering;
    if (options.comPort) {
        settings.loadComPort = false;
        settings.comPort = *options.comPort;
    }

    std::string error;
    ProfileFile config;
    if (!config.Load(ConfigIniPath(), &error)) Complain(error);
    LoadConfig(config, settings);
    ProfileFile relayBin;
    const std::string relayPath = options.relayBin.value_or(RelayBinPath());
    if (!relayBin.Load(relayPath, &error) || !LoadRelayTable(relayBin, settings, &error)) {
        Complain(error + "; going on without relays");
        LoadRelayTable(ProfileFile{}, settings, nullptr);
    }

    CliWindow window(stdout, stderr, stdin, ::isatty(STDIN_FILENO) != 0);
    window.SetControlText(kControlMacAddress, options.mac);
    window.SetControlText(kControlOptions, options.downloadOptions);
    window.SetControlText(kControlFilePath, options.file);
    window.SetControlText(kControlComPort, std::to_string(settings.comPort));
    settings.unitTable = {{0, DefaultUnit()}};

    // What Start takes from the window's controls.
    StartControls controls;
    controls.comText = window.GetControlText(kControlComPort);
    controls.macText = options.mac;
    controls.useRelayChecked =
        settings.useRelay && settings.relayListLoaded && settings.relayAllowed;
    controls.subModuleChecked = options.subModule;
    TakeStartInputs(settings, controls);

    SetMainWindow(&window);
    SetCurrentStation(&station);
    const int32_t started = StartJob();
    int jobCode = 0;
    if (started != 0) {
        DeleteTempFile("Temp.ini");
        DeleteTempFile("Temp.hex");
        window.ShowMessageBox("CODE[" + std::to_string(started) + "]: Failed to create burning thread.",
                              "ERROR", MessageIcon::Error);
        jobCode = started;
    } else {
        jobCode = window.WaitForJobDone();
        EndJobCleanup();
        const std::string summary = UnitSummary(settings.unitTable);
        if (jobCode == kCodeOk && !summary.empty()) {
            window.ShowMessageBox(summary, "INFORMATION", MessageIcon::Information);
        } else if (jobCode != kCodeOk && jobCode != kCodeNothingToReport) {
            window.ShowMessageBox(MessageForCode(jobCode, settings.unitTable), "ERROR",
                                  MessageIcon::Error);
        }
    }
    SetCurrentStation(nullptr);
    SetMainWindow(nullptr);

    // Written back as the window writes it when it closes.
    config = ProfileFile{};
    if (!config.Load(ConfigIniPath(), &error)) {
        Complain(error + "; config.ini not written");
    } else {
        SaveConfig(config, settings);
        if (!config.Save(ConfigIniPath(), &error)) Complain(error);
    }
    return ExitStatus(jobCode, settings.unitTable[0]);
}

}  // namespace
}  // namespace tamsel

int main(int argc, char** argv) {
    using namespace tamsel;
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        Complain(error + " (see tamsel-cli --help)");
        return kUsageError;
    }
    if (options.help) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tamsel-cli %s\n", TAMSEL_VERSION);
        return 0;
    }
    if (options.listPorts) {
        for (int port : EnumComPorts()) std::printf("%d\n", port);
        return 0;
    }
    return Run(options);
}
