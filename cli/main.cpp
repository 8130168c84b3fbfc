// tamsel-cli: one programming job without a window, for automation and for stations without
// a display. It fills the job's inputs as the window does when it opens and when Start is
// pressed, so that a job sends the same bytes from here as from the window.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bledownload/station_check.h"
#include "cli/cli_window.h"
#include "cli/line_output.h"
#include "cli/multi_port.h"
#include "cli/record_commands.h"
#include "cli/relay_commands.h"
#include "job/job.h"
#include "job/messages.h"
#include "job/settings.h"
#include "job/station.h"
#include "job/station_setup.h"
#include "platform/clock.h"
#include "platform/com_map.h"
#include "platform/com_ports.h"
#include "platform/stop_signals.h"

namespace tamsel {
namespace {

// Used for a bad command line, a bad TAMSEL_PAUSE_DIVISOR, an unusable --relay-bin file, and
// station problems other than an unwritable record.
constexpr int kUsageError = 2;
// CODE[28]'s status: the production record cannot be written.
constexpr int kRecordUnwritable = 28;
// Standard output could not be written (a full disk): what the run would have shown is lost.
constexpr int kOutputLost = 74;

// Written by --help through LineOutput, so a failed write of it gives kOutputLost like any other
// output.
constexpr std::string_view kUsage =
    "Usage: tamsel-cli [options]\n"
    "Programs the BLE module on a COM port, as one press of Start in the station window.\n"
    "\n"
    "  --com N[,N...]     COM port number (config.ini's \"COM Port\" is then not read);\n"
    "                     several numbers, or --com repeated, program one module on each\n"
    "                     of the ports at once\n"
    "  --mac TEXT         the module's MAC address, 12 hex digits (default 02D4E6, the\n"
    "                     prefix only: enough when an instrument reports the address); with\n"
    "                     several ports once per port in the order of the ports, or never\n"
    "  --file PATH        .cgs configuration source (default: the built-in firmware)\n"
    "  --options TEXT     download option text (default \" -ERASE -CHECKCRC -VERIFY\")\n"
    "  --no-sub-module    do not look for an instrument in front of the module\n"
    "  --engineering      engineering mode: ask to reset the test board first\n"
    "  --relay-bin PATH   relay description (default: relay.bin beside the program)\n"
    "  --json             JSON events on standard output instead of the text log (below)\n"
    "  --record CONN      the production record: a postgresql:// connection string (default:\n"
    "                     $TAMSEL_RECORD, else config.ini's [Record] Connection, else record.db\n"
    "                     in the station folder)\n"
    "  --station NAME     the station's name in the record's claims and rows (default:\n"
    "                     $TAMSEL_STATION, else config.ini's [Station] Name, else the host\n"
    "                     name); give each of two PCs cloned from one disk a name of its own\n"
    "  --allow-duplicate  program a MAC address that was programmed before (rework)\n"
    "  --record-export FILE.csv\n"
    "                     write the production record's units to a CSV file (- for standard\n"
    "                     output), and exit\n"
    "  --since TIME       with --record-export: only the units from TIME on (UTC), such as\n"
    "                     2024-05-01 or 2024-05-01T08:00\n"
    "  --record-setup     make the record's tables or bring them to this version, and exit\n"
    "                     (once, by the database's owner; stations need only SELECT, INSERT,\n"
    "                     UPDATE and DELETE on them)\n"
    "  --record-claims    list the addresses being programmed, each live (its unit still\n"
    "                     runs) or left over, with its age, and those whose outcome is\n"
    "                     unknown, and exit\n"
    "  --record-release MAC\n"
    "                     release the claim or the unknown outcome on MAC, and exit; a live\n"
    "                     claim is refused (exit status 75, naming its station, port, pid\n"
    "                     and since when) unless --force is given\n"
    "  --force            with --record-release: release a live claim too (its unit then\n"
    "                     ends with 30, never programmed as passed)\n"
    "  --list-ports       list the COM ports that can be opened now, and exit\n"
    "  --describe-relay-bin [FILE]\n"
    "                     print what the station reads from a relay description (default:\n"
    "                     the --relay-bin file, else relay.bin beside the program) as a tree:\n"
    "                     relays, ports, sub-relays and the route to the unit's module (30)\n"
    "                     hop by hop, then every problem; exit status 0 when sound, else 2\n"
    "  --relay-bin-to-text FILE\n"
    "                     write the text form of relay.bin FILE on standard output, one line\n"
    "                     per relay and port (a file in another layout: one line per line\n"
    "                     of it, as written), and exit; the text writes FILE back byte for\n"
    "                     byte\n"
    "  --relay-bin-from-text FILE\n"
    "                     write the relay.bin the text form FILE describes on standard\n"
    "                     output, and exit (2 with the line at fault). The text form:\n"
    "                       # comment\n"
    "                       amount 5\n"
    "                       relay Relay5 name Meter type 1 ports 2 rcs 19 baud 115200\n"
    "                         port 2 name BLE uart 3 appbaud 115200\n"
    "                     relay words: name type ports rcs baud opendelay transdelay; port\n"
    "                     words: name uart appbaud; a value with blanks in double quotes\n"
    "  --help             show this text, and exit\n"
    "  --version          show the version, and exit\n"
    "\n"
    "The log goes to standard output, messages to standard error. config.ini is read from\n"
    "and written back to the station folder. Exit status: 0 when the module was programmed,\n"
    "else the job's code (4: COM port, 15: relay escape) or the unit's result code (12: the\n"
    "download failed, 16: relay set-up, 26: invalid MAC address, 27: MAC address already\n"
    "programmed, 28: the production record cannot be written, 29: the firmware file cannot\n"
    "be used, said before anything reaches the bench, 30: the address's claim was released\n"
    "or taken by another station while the unit ran); 2 for a bad command line;\n"
    "1 when a command on the record (export, set-up, claims) fails; 75 when --record-release\n"
    "refuses a live claim; 74 when standard output cannot be written (a full disk, say):\n"
    "the units still run to their end and are recorded, nothing more is written (a file\n"
    "keeps whole lines only: the line cut short is taken back), and standard error says how\n"
    "many lines or events were lost and the status the run would have had. A reader that\n"
    "goes away (a closed pipe) changes nothing: the run goes on without it.\n"
    "\n"
    "Several ports: each port's job runs in a tamsel-cli of its own. Every line they write\n"
    "starts with \"COM<N>: \", and the end shows one verdict line per port. Exit status 0 only\n"
    "when every port's module was programmed, else that of the first port that failed (in\n"
    "the order given).\n"
    "\n"
    "JSON events (--json): JSON Lines, schema 1 (share/tamsel/events.schema.json), each event\n"
    "one whole line written and flushed as it happens, each with \"port\" (null for the run's\n"
    "own), \"event\" and \"time\" (UTC, ms); readers ignore members and events they do not know:\n"
    "  start     the first line: \"schema\":1, \"version\", \"ports\"\n"
    "  step      \"step\": discovery, relay set-up, pause, download or clean-up begins\n"
    "  mac       \"mac\", \"source\" (instrument or field): the unit's address, once fixed\n"
    "  log       \"text\": one line of the log, without its line end; one longer than 16 KiB\n"
    "            keeps its first and last 8 KiB with a marker between, and \"left_out\"\n"
    "  progress  \"position\" of \"range\"\n"
    "  box       \"caption\", \"text\", \"icon\" (information, warning or error)\n"
    "  result    the port's last event: \"job_code\", \"unit_result\", \"done\", \"mac\",\n"
    "            \"duration_ms\", \"exit_status\", \"stopped\", \"cause\" (programmed, operator,\n"
    "            bench, module, duplicate, record, stopped, killed), the record's\n"
    "            \"record_time\" and \"record_duration_ms\"; a port whose tamsel-cli ended\n"
    "            without one gets one at once with codes -1, cause killed and \"error\"\n"
    "  end       the last line: \"exit_status\", \"passed\", \"failed\"\n"
    "Texts are UTF-8; a byte that is not valid UTF-8 comes as U+FFFD. Complaints about the\n"
    "command line or the station's files stay on standard error as text.\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP stop every port alike: a unit whose download has not begun ends\n"
    "at once, not programmed (exit status 128 + the signal, cause stopped), its address claim\n"
    "released; a download runs to its end, as a module must not be left half-written. Either\n"
    "way the job cleans up as always (the relays back to command mode, no payload files left).\n"
    "A port's tamsel-cli whose runner dies stops as if asked. A --relay-bin file that does not\n"
    "exist or cannot be read: exit status 2 before anything starts. Environment:\n"
    "TAMSEL_PAUSE_DIVISOR=N divides the job's fixed pauses by N (for tests only).\n";

// Filled by ParseOptions. Most fields take the last value given for their option. comPorts and
// macs collect every --com and --mac. relayBin is set by both --relay-bin and
// --describe-relay-bin.
struct Options {
    std::vector<int32_t> comPorts;  // in the order given
    std::vector<std::string> macs;  // one per port, or none
    std::string file;
    std::string downloadOptions{kDefaultDownloadOptions};
    bool subModule = true;
    bool engineering = false;
    std::optional<std::string> relayBin;
    bool json = false;
    std::string record;  // empty: config.ini's, else the station's record.db
    bool allowDuplicate = false;
    std::optional<std::string> exportPath;
    bool recordSetup = false;
    bool recordClaims = false;
    std::optional<std::string> releaseMac;
    bool force = false;
    std::optional<std::string> station;
    std::string since;  // as the record keeps times; empty: every unit
    bool listPorts = false;
    bool describeRelayBin = false;  // its file: relayBin
    std::optional<std::string> relayBinToText;
    std::optional<std::string> relayBinFromText;
    bool help = false;
    bool version = false;
    // The command line without --com and --mac: what every port's own tamsel-cli is given.
    std::vector<std::string> perPortArgs;
};

// Accepts only one to three decimal digits, with no sign or blanks, so the sum cannot overflow. It
// must still not exceed kLargestComNumber. For example "07" gives 7, and "1000" is refused by its
// length alone.
bool ParsePort(std::string_view text, int32_t& port) {
    if (text.empty() || text.size() > 3) return false;
    port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port <= kLargestComNumber;
}

// "3" or "3,4,7,8", added to ports.
bool ParsePorts(std::string_view text, std::vector<int32_t>& ports, std::string& error) {
    // An empty item, as in "3,,4" or a trailing comma, fails ParsePort. A port already present,
    // from this --com or an earlier one, is refused. Ports added before a bad item stay in ports,
    // but ParseOptions then fails anyway.
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        const std::string_view item = text.substr(at, comma - at);
        int32_t port = 0;
        if (!ParsePort(item, port)) {
            error = "--com needs a COM port number from 0 to " + std::to_string(kLargestComNumber) +
                    ", not \"" + std::string(item) + "\"";
            return false;
        }
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
            error = "--com names COM" + std::to_string(port) + " twice";
            return false;
        }
        ports.push_back(port);
        if (comma == std::string_view::npos) return true;
        at = comma + 1;
    }
}

// false with the reason in error for a command line that cannot be followed.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    // There are no positional arguments: every argument must be a known option. Its value comes
    // after '=' in the same argument or as the next one.
    for (int i = 1; i < argc; ++i) {
        const int first = i;
        std::string_view arg = argv[i];
        std::optional<std::string_view> inlineValue;
        // Only arguments starting with "--" are split, at their first '='. "--mac=a=b" gives the
        // value "a=b", while "-h=x" stays whole and is an unknown option.
        if (const size_t eq = arg.find('=');
            arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // flag only ever sets its target to true; --no-sub-module inverts it afterwards. A value
        // after '=' is refused.
        const auto flag = [&](bool& target) {
            if (inlineValue) {
                error = std::string(arg) + " takes no value";
                return false;
            }
            target = true;
            return true;
        };
        // The next argument is taken even if it starts with "--". So "--file --json" makes
        // "--json" the file name.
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
            ok = value(text) && ParsePorts(text, options.comPorts, error);
        } else if (arg == "--mac") {
            // emplace_back adds an entry even when value fails, but parsing then stops, so the
            // extra entry is never used.
            ok = value(options.macs.emplace_back());
        } else if (arg == "--file") {
            ok = value(options.file);
        } else if (arg == "--options") {
            ok = value(options.downloadOptions);
        } else if (arg == "--describe-relay-bin") {
            // A following word that starts with "--" is left to be read as the next option.
            options.describeRelayBin = true;
            // The file is optional: a following word that is no option names it.
            if (inlineValue) {
                options.relayBin = std::string(*inlineValue);
            } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
                options.relayBin = argv[++i];
            }
        } else if (arg == "--relay-bin-to-text") {
            ok = value(options.relayBinToText.emplace());
        } else if (arg == "--relay-bin-from-text") {
            ok = value(options.relayBinFromText.emplace());
        } else if (arg == "--relay-bin") {
            // Shares relayBin with --describe-relay-bin, so whichever of the two comes later sets
            // the file.
            std::string path;
            ok = value(path);
            options.relayBin = path;
        } else if (arg == "--record") {
            ok = value(options.record);
            std::string why;
            // A connection string is checked as soon as it is read, so a bad one fails with a
            // usage error before anything starts.
            if (ok && !record::ProductionRecord::CheckConnection(options.record, why)) {
                error = "--record: " + why;
                ok = false;
            }
        } else if (arg == "--allow-duplicate") {
            ok = flag(options.allowDuplicate);
        } else if (arg == "--record-export") {
            std::string path;
            ok = value(path);
            options.exportPath = path;
        } else if (arg == "--record-setup") {
            ok = flag(options.recordSetup);
        } else if (arg == "--record-claims") {
            ok = flag(options.recordClaims);
        } else if (arg == "--record-release") {
            std::string mac;
            ok = value(mac);
            options.releaseMac = mac;
        } else if (arg == "--force") {
            ok = flag(options.force);
        } else if (arg == "--station") {
            ok = value(options.station.emplace());
            if (ok && (options.station->empty() ||
                       std::any_of(options.station->begin(), options.station->end(),
                                   [](unsigned char c) { return c < 0x20 || c == 0x7F; }))) {
                error = "--station needs a name without control characters, not \"" +
                        *options.station + "\"";
                ok = false;
            }
        } else if (arg == "--since") {
            std::string text;
            ok = value(text);
            // SinceTime runs even when value failed; its result is then unused. options.since
            // keeps the converted form, not the text typed.
            const std::optional<std::string> since = record::SinceTime(text);
            if (ok && !since) {
                error = "--since needs a UTC time such as 2024-05-01 or 2024-05-01T08:00, not \"" +
                        text + "\"";
                ok = false;
            }
            if (ok) options.since = *since;
        } else if (arg == "--no-sub-module") {
            bool off = false;
            ok = flag(off);
            options.subModule = !off;
        } else if (arg == "--engineering") {
            ok = flag(options.engineering);
        } else if (arg == "--json") {
            ok = flag(options.json);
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
        // Parsing stops at the first bad argument, so only the first complaint is reported.
        if (!ok) return false;
        // The record reaches each port's program through the environment, so that its
        // password is not on a command line.
        if (arg != "--com" && arg != "--mac" && arg != "--record")
            options.perPortArgs.insert(options.perPortArgs.end(), argv + first, argv + i + 1);
    }
    // Checked after every argument is read, so the order of --since and --record-export, or of
    // --force and --record-release, does not matter.
    if (!options.since.empty() && !options.exportPath) {
        error = "--since goes with --record-export";
        return false;
    }
    if (options.force && !options.releaseMac) {
        error = "--force goes with --record-release";
        return false;
    }
    // With no --com the run has one port (config.ini's), so one --mac is allowed. For example
    // "--com 3,4 --mac X" gives "--mac is given 1 time for 2 ports".
    const size_t ports = std::max<size_t>(options.comPorts.size(), 1);
    if (!options.macs.empty() && options.macs.size() != ports) {
        const auto count = [](size_t n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        error = "--mac is given " + count(options.macs.size(), "time", "times") + " for " +
                count(ports, "port", "ports") +
                ": give it once per port, in the order of the ports, or not at all";
        return false;
    }
    return true;
}

// TAMSEL_PAUSE_DIVISOR, for tests: false with the reason for a value that is not a divisor.
bool TakePauseDivisor(std::string& error) {
    const char* text = std::getenv("TAMSEL_PAUSE_DIVISOR");
    if (!text) return true;
    char* end = nullptr;
    errno = 0;
    // The first-character test refuses a sign or leading blanks, which strtoul would accept, and
    // also an empty value. end must reach the terminator, and errno catches overflow. For example
    // "0" fails divisor < 1, and "08" gives 8.
    const unsigned long divisor = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || divisor < 1 ||
        divisor > 1000000) {
        error = "TAMSEL_PAUSE_DIVISOR needs a whole number from 1 to 1000000, not \"" +
                std::string(text) + "\"";
        return false;
    }
    SetPauseDivisor(static_cast<uint32_t>(divisor));
    return true;
}

// Goes to standard error directly, not through LineOutput, so complaints are never counted as lost
// output.
void Complain(const std::string& text) {
    std::fprintf(stderr, "tamsel-cli: %s\n", text.c_str());
}

// The job's exit status: 0 only for a programmed unit.
int ExitStatus(int jobCode, const CFirmware& unit) {
    // A job code other than kCodeOk always wins. A unit counts as programmed only when done and
    // with result 0. Otherwise a positive result is the status, and anything else, such as done 0
    // with result 0, gives 1.
    if (jobCode != kCodeOk) return jobCode;
    if (unit.done != 0 && unit.result == 0) return 0;
    return unit.result > 0 ? unit.result : 1;
}

// One run per port: the shared options, the port and its MAC address.
std::vector<PortRun> PortRuns(const Options& options) {
    // macs[i] belongs to comPorts[i]; ParseOptions has made sure there is one per port or none.
    // For example "--json --com 3,4" gives the argument lists "--json --com 3" and "--json --com
    // 4".
    std::vector<PortRun> runs;
    for (size_t i = 0; i < options.comPorts.size(); ++i) {
        PortRun& run = runs.emplace_back();
        run.port = options.comPorts[i];
        run.args = options.perPortArgs;
        run.args.insert(run.args.end(), {"--com", std::to_string(run.port)});
        if (!options.macs.empty()) {
            run.mac = options.macs[i];
            run.args.insert(run.args.end(), {"--mac", run.mac});
        }
    }
    return runs;
}

// Writes config.ini back as the window writes it when it closes.
void WriteConfig(const JobSettings& settings) {
    // A failed save is only complained about; the run's exit status is not changed.
    std::string error;
    if (!SaveSettings(settings, ConfigIniPath(), &error))
        Complain(error + "; config.ini not written");
}

// The runner's events of the whole run, as JSON.
std::string StartEvent(const std::vector<int32_t>& ports) {
    // The comma goes before every port but the first, as in [3,4]. The list is written with Raw,
    // as it is already JSON.
    std::string list = "[";
    for (int32_t port : ports) {
        if (list.size() > 1) list += ',';
        list += std::to_string(port);
    }
    return JsonEvent(std::nullopt, "start")
        .Number("schema", kEventSchemaVersion)
        .Text("version", TAMSEL_VERSION)
        .Raw("ports", list + "]")
        .Line();
}
// The run's last event; its port is null like the start event's.
std::string EndEvent(int exitStatus, int passed, int failed) {
    return JsonEvent(std::nullopt, "end")
        .Number("exit_status", exitStatus)
        .Number("passed", passed)
        .Number("failed", failed)
        .Line();
}

// underRunner: this process is one port of a several-port run, whose runner writes the events
// of the whole run and config.ini. out: standard output.
int Run(const Options& options, bool underRunner, LineOutput& out) {
    // The window is made once config.ini is read, but it ends only after the stop watch that
    // reads it: declared before the watch, so that a late signal never reaches it once gone.
    std::optional<CliWindow> made;
    // The stop handler reads the window through this pointer, which is null until the window is
    // set up. A signal before then gets the before-download text.
    std::atomic<const CliWindow*> shown{nullptr};
    // Made before the job's thread, so that no thread of this process ends at a stop signal.
    const StopSignals stop([&shown](int signal) {
        const CliWindow* window = shown.load();
        Complain("stop asked (" + SignalName(signal) + "): " +
                 (window && window->DownloadBegun()
                      ? "the download runs to its end, then the job cleans up"
                      : "the unit ends before its download, then the job cleans up"));
    });
    Station station;
    JobSettings& settings = station.settings;
    settings.engineeringMode = options.engineering;
    // A --com port replaces config.ini's. loadComPort false keeps the file's port from being read
    // in its place.
    if (!options.comPorts.empty()) {
        settings.loadComPort = false;
        settings.comPort = options.comPorts.front();
    }
    // With no --mac, only the prefix is used. Under a runner, macs holds at most this port's one
    // address.
    const std::string mac =
        options.macs.empty() ? std::string(kDefaultMacPrefix) : options.macs.front();

    const StationFiles files =
        ReadStationFiles(settings, ConfigIniPath(), options.relayBin.value_or(RelayBinPath()));
    // Complaints about the station's files are shown but do not stop the run.
    for (const std::string& complaint : files.complaints) Complain(complaint);
    const std::unique_ptr<record::ProductionRecord> record =
        OpenStationRecord(files.config, options.record);
    // station.record is a plain pointer into the unique_ptr above. It lives until Run returns,
    // after the job has ended and the pointer has been cleared by SetCurrentStation(nullptr).
    station.record = record.get();

    // Under a runner, the runner writes start and end for the whole run, so a port's own process
    // writes neither.
    if (options.json && !underRunner) out.Write(StartEvent({settings.comPort}));
    // The JSON window writes events to out. The text window also gets standard error, standard
    // input and whether standard input is a terminal.
    if (options.json) {
        made.emplace(out, settings.comPort);
    } else {
        made.emplace(out, stderr, stdin, ::isatty(STDIN_FILENO) != 0);
    }
    CliWindow& window = *made;
    window.WatchStop(&stop);
    shown = &window;
    // The one question a job asks is whether to program an address again.
    window.AnswerQuestions(options.allowDuplicate, options.allowDuplicate
                                                       ? "Yes (--allow-duplicate)"
                                                       : "No (--allow-duplicate not given)");
    // Filled in the order the window fills its controls, so the job reads the same inputs as from
    // the window.
    window.SetControlText(kControlMacAddress, mac);
    window.SetControlText(kControlOptions, options.downloadOptions);
    window.SetControlText(kControlFilePath, options.file);
    window.SetControlText(kControlComPort, std::to_string(settings.comPort));
    // The single unit the job programs, replacing whatever table config.ini gave.
    settings.unitTable = {{0, DefaultUnit()}};

    // What Start takes from the window's controls.
    StartControls controls;
    controls.comText = window.GetControlText(kControlComPort);
    controls.macText = mac;
    controls.useRelayChecked =
        settings.useRelay && settings.relayListLoaded && settings.relayAllowed;
    controls.subModuleChecked = options.subModule;
    TakeStartInputs(settings, controls);

    // The job reaches the window, its events and the station through these globals. They are set
    // before StartJob and cleared after the job has ended, in the reverse order.
    SetMainWindow(&window);
    SetJobEvents(&window);
    SetCurrentStation(&station);
    const int64_t startMs = SteadyMs();
    const int32_t started = StartJob();
    int jobCode = 0;
    // A nonzero start code means no job thread ran. The temporary payload files are deleted here,
    // and that code becomes the job code.
    if (started != 0) {
        DeleteTempFile("Temp.ini");
        DeleteTempFile("Temp.hex");
        window.ShowMessageBox(
            "CODE[" + std::to_string(started) + "]: Failed to create burning thread.", "ERROR",
            MessageIcon::Error);
        jobCode = started;
    } else {
        // Waits for the job, then cleans up, then shows the summary box for a job that succeeded.
        // kCodeNothingToReport gets no box.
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
    SetJobEvents(nullptr);
    SetMainWindow(nullptr);
    // Covers the job, its clean-up and its message boxes.
    const int64_t durationMs = SteadyMs() - startMs;

    // Under a runner, config.ini is written once by the runner, not by every port's process.
    if (!underRunner) WriteConfig(settings);
    const CFirmware& unit = settings.unitTable[0];
    JobResult result;
    result.port = settings.comPort;
    result.jobCode = jobCode;
    result.unitResult = unit.result;
    result.done = unit.done != 0;
    // Read back from the field, so it is the address as it stands after the job.
    result.mac = window.GetControlText(kControlMacAddress);
    result.durationMs = durationMs;
    // result.cause is only looked at after Explain has been given the result.
    result.exitStatus = ExitStatus(jobCode, unit);
    result.stopped = stop.Asked();
    window.Explain(result, options.subModule);
    // Stopped before its download: as a program ended by the stop signal reports it.
    if (result.cause == kCauseStopped) result.exitStatus = 128 + stop.Signal();
    window.ReportResult(result);
    // One port: passed and failed are 1 and 0 or 0 and 1, following done.
    if (options.json && !underRunner)
        out.Write(EndEvent(result.exitStatus, result.done ? 1 : 0, result.done ? 0 : 1));
    return result.exitStatus;
}

// A port's run started by the runner of several ports: it stops as if asked when the runner
// dies, so that it never programs unseen. false when the process was not started so.
bool WatchRunner() {
    // The runner puts its pid in the environment. Without that variable this process runs on its
    // own.
    const char* text = std::getenv(kRunnerPidVariable);
    if (!text) return false;
    // Removed so the port's own children do not inherit it.
    const pid_t runner = static_cast<pid_t>(std::atoi(text));
    ::unsetenv(kRunnerPidVariable);
    // The stop signals are blocked from the start (the runner starts it so): the signal waits
    // for the job's stop watch. A runner that died before this call is caught by the check.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the runner died before prctl took effect, the parent is no longer the runner, so the
    // process sends itself the SIGTERM it missed.
    if (::getppid() != runner) ::kill(::getpid(), SIGTERM);
    return true;
}

// The file --relay-bin names must be there and readable; false with the reason otherwise.
bool CheckRelayBin(const Options& options, std::string& error) {
    // Without --relay-bin the default file is not checked here.
    if (!options.relayBin) return true;
    const std::string& path = *options.relayBin;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        error = "--relay-bin " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    char byte = 0;
    // Reading one byte shows the file can be read; an empty file reads 0 and passes. A directory
    // opens and passes fstat, but is refused as not a plain file. errno is kept at once, before
    // close can change it.
    const bool readable = S_ISREG(info.st_mode) && ::read(fd, &byte, 1) >= 0;
    const int readError = errno;
    ::close(fd);
    if (!S_ISREG(info.st_mode)) {
        error = "--relay-bin " + path + ": not a plain file";
        return false;
    }
    if (!readable) {
        error = "--relay-bin " + path + ": " + std::strerror(readError);
        return false;
    }
    return true;
}

// A several-port run: the runner writes the run's events and config.ini with its own command
// line's values (the first port when it exists now; else the saved port stays).
int RunSeveral(const Options& options, LineOutput& out) {
    // The start event lists every port in the order given.
    if (options.json) out.Write(StartEvent(options.comPorts));
    const PortsOutcome outcome = RunPorts(PortRuns(options), options.json, out);
    std::string error;
    // config.ini is read fresh once the ports have run. A load failure is only complained about,
    // and the settings are still written back.
    ProfileFile config;
    if (!config.Load(ConfigIniPath(), &error)) Complain(error);
    JobSettings settings;
    LoadConfig(config, settings);
    // The first port is saved only if it can be opened now; otherwise the saved port stays.
    const std::vector<int> present = EnumComPorts();
    if (std::find(present.begin(), present.end(), options.comPorts.front()) != present.end())
        settings.comPort = options.comPorts.front();
    WriteConfig(settings);
    if (options.json) out.Write(EndEvent(outcome.exitStatus, outcome.passed, outcome.failed));
    return outcome.exitStatus;
}

// The exit status once the output has been written: kOutputLost instead of status when
// standard output could not be written, with what was lost on standard error.
int Finish(const LineOutput& out, int status, bool json) {
    // Error reports 0 for a closed pipe too, so a reader going away leaves the status as it was.
    const int error = out.Error();
    if (error == 0) return status;
    const size_t lost = out.LinesLost();
    // For example three events lost while the run's status was 12 gives "3 events lost; exit
    // status 74 instead of 12".
    const char* what = json ? (lost == 1 ? "event" : "events") : (lost == 1 ? "line" : "lines");
    Complain("standard output cannot be written (" + std::string(std::strerror(error)) +
             "): " + std::to_string(lost) + " " + what + " lost; exit status " +
             std::to_string(kOutputLost) + " instead of " + std::to_string(status));
    return kOutputLost;
}

}  // namespace
}  // namespace tamsel

// Parses first, then handles the commands that exit at once, then the record's settings and
// commands, and only then blocks the stop signals and runs one port or several.
int main(int argc, char** argv) {
    using namespace tamsel;
    // A reader that goes away must not end a job halfway: writes to it fail quietly instead.
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        Complain(error + " (see tamsel-cli --help)");
        return kUsageError;
    }
    if (!TakePauseDivisor(error)) {
        Complain(error);
        return kUsageError;
    }
    // Made only after the command line is parsed, so complaints about it go straight to standard
    // error.
    LineOutput out(STDOUT_FILENO);
    if (options.help) {
        out.Write(kUsage);
        return Finish(out, 0, false);
    }
    if (options.version) {
        out.Write(std::string("tamsel-cli ") + TAMSEL_VERSION + "\n");
        return Finish(out, 0, false);
    }
    if (options.describeRelayBin) {
        return DescribeRelayBinFile(options.relayBin.value_or(RelayBinPath()));
    }
    if (options.relayBinToText) return RelayBinToTextFile(*options.relayBinToText);
    if (options.relayBinFromText) return RelayBinFromTextFile(*options.relayBinFromText);
    if (options.listPorts) {
        for (int port : EnumComPorts()) out.Write(std::to_string(port) + "\n");
        return Finish(out, 0, false);
    }
    // With no --record, kRecordVariable is checked if it is set and not empty. If it is set, its
    // value becomes the record, even when empty.
    if (options.record.empty()) {
        const char* given = std::getenv(kRecordVariable);
        if (given && *given && !record::ProductionRecord::CheckConnection(given, error)) {
            Complain(std::string(kRecordVariable) + ": " + error);
            return kUsageError;
        }
        if (given) options.record = given;
    } else {
        ::setenv(kRecordVariable, options.record.c_str(), 1);
    }
    // The station's name reaches the record, and each port's program, through the environment.
    if (options.station) ::setenv(kStationVariable, options.station->c_str(), 1);
    // The record's own commands return before the stop signals are blocked, so a signal stops them
    // as usual.
    if (options.exportPath) return ExportRecord(options.record, *options.exportPath, options.since);
    if (options.recordSetup) return SetupRecord(options.record);
    if (options.recordClaims) return ListRecordClaims(options.record);
    if (options.releaseMac)
        return ReleaseRecordAddress(options.record, *options.releaseMac, options.force);
    // From here a stop is never lost: it waits for the job's or the runner's stop watch.
    BlockStopSignals();
    const bool underRunner = WatchRunner();
    if (!CheckRelayBin(options, error)) {
        Complain(error);
        return kUsageError;
    }
    // What would refuse every unit is said now, before any port starts: not after a unit's
    // pause and relay set-up. A several-port run's ports were checked by their runner.
    if (!underRunner) {
        const std::vector<StationProblem> problems = StationProblems(ConfigIniPath());
        for (const StationProblem& problem : problems) Complain(problem.text);
        if (!problems.empty())
            return problems.front().recordUnwritable ? kRecordUnwritable : kUsageError;
    }
    // Even one --com port runs in this process; only two or more go through RunSeveral.
    const int status =
        options.comPorts.size() > 1 ? RunSeveral(options, out) : Run(options, underRunner, out);
    return Finish(out, status, options.json);
}
