#include "job/job.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "job/download.h"
#include "job/job_events.h"
#include "job/link_path.h"
#include "job/messages.h"
#include "job/station.h"
#include "job/unit_record.h"
#include "platform/clock.h"
#include "platform/com_map.h"
#include "platform/folders.h"
#include "platform/utf8.h"
#include "platform/window.h"
#include "rcs/rcs_wrapper.h"

namespace tamsel {

namespace {

constexpr int kMacDigits = 12;
// The instrument identity's top byte when a carrier sits in front of the instrument.
constexpr uint32_t kCarrierFamily = 4;
// The first route level of the modules found behind a carrier.
constexpr int32_t kCarrierRoute = 10;
constexpr uint32_t kPauseBeforeDownloadMs = 10000;
constexpr uint32_t kPauseBeforeCleanupMs = 2000;

size_t CharCount(std::string_view text) {
    size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Text sent by an instrument, up to its first zero byte: taken as UTF-8 when it is valid
// UTF-8, else one character per byte (Latin-1).
std::string InstrumentText(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    if (IsValidUtf8(bytes)) return std::string(bytes);
    std::string text;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (b >> 6)));
            text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return text;
}

std::string ControlText(int controlId) {
    StationWindow* window = MainWindow();
    return window ? window->GetControlText(controlId) : std::string();
}

int32_t Choice(const LinkSelection& selection, uint8_t level) {
    const auto it = selection.find(level);
    return it == selection.end() ? 0 : it->second;
}

// The identity as the module list compares it: one-byte identities move to the family byte.
int32_t NormalisedIdentity(int32_t identity) {
    if (identity > 255) return identity;
    return static_cast<int32_t>(static_cast<uint32_t>(identity) << 16);
}

// Puts `first` in front of every route: the modules sit behind that device.
void PrefixRoutes(std::vector<ModuleRoute>& routes, int32_t first) {
    for (ModuleRoute& entry : routes) {
        std::map<uint8_t, int32_t> route{{0, first}};
        uint8_t key = 1;
        for (const auto& [level, value] : entry.route) {
            if (key == 0) break;  // a route longer than 255 levels is cut there
            route[key++] = value;
        }
        entry.route = std::move(route);
    }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// How discovery ended.
enum class Discovery {
    Answered,      // an instrument answered (its MAC text may still be missing)
    NoInstrument,  // nothing answered the probe
    ProbeOnly,     // something answered the probe, but not the identity request after it
    PortUnusable,  // the port would not open
    Stopped,       // a stop was asked meanwhile
};

// The line rates relay.bin gives the station's relays, cradles and instruments: a bench
// whose instrument speaks none of the probe's rates is found at its own.
std::vector<int32_t> StationRates(const JobSettings& settings) {
    std::vector<int32_t> rates;
    for (const auto& [key, relay] : settings.relayTable) {
        if (relay.baudRate > 0) rates.push_back(relay.baudRate);
    }
    return rates;
}

// Asks the instrument on the COM port for its identity, its module list and its MAC text.
Discovery DiscoverModules(JobSettings& settings, const SerialPort& port, CRcsWrapper& client,
                          std::vector<ModuleRoute>& routes, std::string& instrumentMac,
                          std::optional<int32_t>& instrumentIdentity) {
    const auto portNumber = static_cast<uint8_t>(settings.comPort);
    const std::string com = "COM" + std::to_string(settings.comPort);
    HopRecord instrument;
    int32_t identity = -1;
    if (!client.Probe(instrument, portNumber, true, StationRates(settings))) {
        if (JobStopAsked()) return Discovery::Stopped;
        // A port that would not open (held by another program, say) is no silent bench.
        if (!port.IsOpen() && !port.LastError().empty()) {
            AppendLog(port.LastError() + "\r\n");
            return Discovery::PortUnusable;
        }
        // Without this line a silent bench would only show up as an address missing.
        AppendLog("No instrument answered on " + com +
                  " (the probe went unanswered): the address is taken from the MAC field.\r\n");
        return Discovery::NoInstrument;
    }
    client.CheckMode(instrument, rcs::kCommandMode);
    if (client.ReadIdentity(instrument, identity, 3) != kRcsOk) {
        if (JobStopAsked()) return Discovery::Stopped;
        AppendLog("The instrument on " + com +
                  " answered the probe but not the identity request: the address is taken "
                  "from the MAC field.\r\n");
        return Discovery::ProbeOnly;
    }
    identity = NormalisedIdentity(identity);
    instrumentIdentity = identity;
    ModuleRoute self;
    self.moduleId = identity;

    if (static_cast<uint32_t>(identity) >> 24 == kCarrierFamily) {
        // A carrier in front of the instrument: make it transparent and ask the one behind.
        client.SendEscape();
        client.SetTransparent(instrument, rcs::kTransparentMode);
        HopRecord inner;
        if (!client.Probe(inner, portNumber, false)) {
            routes.push_back(self);
            return Discovery::Answered;
        }
        client.ClearRevisionCache();
        client.CheckMode(inner, rcs::kCommandMode);
        client.ReadModuleList(inner, routes);
        client.ReadMacText(inner, instrumentMac);
        PrefixRoutes(routes, kCarrierRoute);
        int32_t innerIdentity = -1;
        if (client.ReadIdentity(inner, innerIdentity, 3) == kRcsOk) {
            ModuleRoute entry;
            entry.route = {{0, kCarrierRoute}};
            entry.moduleId = NormalisedIdentity(innerIdentity);
            routes.push_back(entry);
        }
        routes.push_back(self);
        return Discovery::Answered;
    }
    client.ReadModuleList(instrument, routes);
    client.ReadMacText(instrument, instrumentMac);
    settings.moduleType = static_cast<int16_t>(ModuleTypeFromId(identity));
    PrefixRoutes(routes, settings.moduleType);
    routes.push_back(self);
    return Discovery::Answered;
}

// Chooses the unit's route: a module of the instrument's list that the unit accepts, else the
// instrument family's port named "BLE".
void ChooseRoute(JobSettings& settings, const CFirmware& unit,
                 const std::vector<ModuleRoute>& routes) {
    for (const ModuleRoute& entry : routes) {
        if (entry.moduleId < 0 || entry.moduleId > 255 || !unit.moduleMap.count(entry.moduleId)) {
            continue;
        }
        for (const auto& [level, value] : entry.route) {
            if (level == 255) break;
            settings.linkSelection[static_cast<uint8_t>(level + 1)] = value;
        }
        settings.useRelay = Choice(settings.linkSelection, 1) > 0;
        return;
    }
    if (settings.moduleType < 0) return;
    const auto family = settings.relayTable.find(static_cast<uint8_t>(settings.moduleType));
    if (family == settings.relayTable.end() || family->second.ports.empty()) return;
    for (const RelayPort& port : family->second.ports) {
        if (!EqualsIgnoringCase(port.name, "BLE")) continue;
        // The port's UART number stands where a port number is expected; RelayPortDevice
        // takes a number beyond the family's ports as one without a configured UART.
        settings.linkSelection.clear();
        settings.linkSelection[1] = settings.moduleType;
        settings.linkSelection[2] = port.uart;
        settings.useRelay = settings.moduleType > 0;
    }
}

// The job up to its job-done code. Everything it creates is gone when it returns, so that the
// job-done message really is the job's last use of the station.
int32_t RunJob(Station& station) {
    JobSettings& settings = station.settings;
    SerialPort& port = station.serialPort;
    CRcsWrapper client(port);
    settings.unitTable[0];
    // A unit is done only when this job programmed it, whatever an earlier job did; its
    // failure text is this job's too.
    for (auto& [key, unit] : settings.unitTable) {
        unit.done = 0;
        unit.failureText.clear();
    }

    HopRecord target;
    const HopRecord templateHop;
    int32_t totalDelayMs = 0;
    bool cradle = false;
    std::vector<ModuleRoute> routes;
    settings.useRelay = false;
    settings.moduleType = -1;
    settings.linkSelection.clear();
    station.linkPath.clear();
    client.ClearRevisionCache();
    std::string instrumentMac;
    std::optional<int32_t> instrumentIdentity;

    // The reason of a failure when the port went away (a USB adapter pulled out): without it
    // the failure would look like the device's or the operator's.
    const auto portWentAway = [&] {
        if (!port.LineLost()) return false;
        AppendLog("The port went away (COM" + std::to_string(settings.comPort) + ").\r\n");
        return true;
    };

    // A firmware file that cannot be used ends the unit before anything is sent: the built-in
    // firmware in its place would pass as the firmware asked for, and a file the generator or
    // the module refuses would be found only after the module was erased.
    if (const std::string firmwarePath = ControlText(kControlFilePath); !firmwarePath.empty()) {
        const std::string problem =
            CheckFirmwareFile(firmwarePath, LeadingNumber(ControlText(kControlComPort), 15));
        if (!problem.empty()) {
            AppendLog("The firmware file " + firmwarePath + " cannot be used: " + problem +
                      ".\r\n");
            CFirmware& unit = settings.unitTable[0];
            unit.result = kCodeFirmwareUnusable;
            unit.failureText = firmwarePath + ": " + problem;
            UnitRecord(station, HexDigitsOf(ControlText(kControlMacAddress)), firmwarePath)
                .Write(kCodeOk, unit);
            return kCodeOk;
        }
    }

    // Every request toward the bench gives up once a stop is asked, until the job ends.
    port.SetStopCheck(JobStopAsked);
    struct StopCheckEnd {
        SerialPort& port;
        ~StopCheckEnd() { port.SetStopCheck(nullptr); }
    } stopCheckEnd{port};
    // A stop that reached the bench's requests ends the unit as any stop before its download.
    const auto stopped = [&] {
        if (!JobStopAsked()) return false;
        CFirmware& unit = settings.unitTable[0];
        unit.result = kResultStopped;
        UnitRecord(station, HexDigitsOf(ControlText(kControlMacAddress)),
                   ControlText(kControlFilePath))
            .Write(kCodeOk, unit);
        return true;
    };

    bool benchAnswered = true;
    if (settings.subModule) {
        NoteStep(JobStep::Discovery);
        const Discovery discovery =
            DiscoverModules(settings, port, client, routes, instrumentMac, instrumentIdentity);
        if (discovery == Discovery::PortUnusable) {
            CFirmware& unit = settings.unitTable[0];
            UnitRecord(station, HexDigitsOf(ControlText(kControlMacAddress)),
                       ControlText(kControlFilePath))
                .Write(kCodeOpenFailed, unit);
            return kCodeOpenFailed;
        }
        benchAnswered = discovery == Discovery::Answered;
        // An address the instrument reports that is no address is the bench's fault.
        if (instrumentMac.size() >= kMacDigits &&
            (CharCount(instrumentMac) < kMacDigits ||
             HexDigitsOf(InstrumentText(instrumentMac)).size() != kMacDigits)) {
            AppendLog("The instrument reported the address \"" + InstrumentText(instrumentMac) +
                      "\", which is not 12 hex digits.\r\n");
            benchAnswered = false;
        }
        NoteDiscoveryEnded(benchAnswered);
        if (stopped()) return kCodeOk;
    }
    if (portWentAway()) {
        // What discovery could not find (the module's address) is then no fault of the
        // operator's, and nothing more can be done on the port.
        CFirmware& unit = settings.unitTable[0];
        UnitRecord(station, HexDigitsOf(ControlText(kControlMacAddress)),
                   ControlText(kControlFilePath))
            .Write(kCodeOpenFailed, unit);
        return kCodeOpenFailed;
    }

    std::string macText;
    std::string labelNote;  // the label scanned, when the module reports another address
    if (instrumentMac.size() >= kMacDigits) {
        // The instrument knows its module's address: it is used whole and unfiltered. A label
        // scanned into the field that names another address is said once in the log, so that
        // a module on the wrong cradle is seen.
        const std::string scanned = HexDigitsOf(ControlText(kControlMacAddress));
        const std::string reported = HexDigitsOf(InstrumentText(instrumentMac));
        if (scanned.size() == kMacDigits && !EqualsIgnoringCase(scanned, reported)) {
            AppendLog("The module reports the address " + reported + ", the label scanned was " +
                      scanned + ".\r\n");
            labelNote = "label scanned: " + scanned;
        }
        if (StationWindow* window = MainWindow()) {
            window->SetControlText(
                kControlMacAddress,
                InstrumentText(std::string_view(instrumentMac).substr(0, kMacDigits)));
        }
        macText = InstrumentText(instrumentMac);
    } else {
        macText = HexDigitsOf(ControlText(kControlMacAddress));
        if (macText.size() != kMacDigits) {
            CFirmware& unit = settings.unitTable[0];
            unit.result = kCodeInvalidMac;
            unit.done = 0;
            if (settings.recordMisreadLabels) {
                UnitRecord(station, macText, ControlText(kControlFilePath)).Write(kCodeOk, unit);
            }
            return kCodeOk;
        }
        if (settings.engineeringMode && settings.subModule) {
            if (StationWindow* window = MainWindow()) {
                window->ShowMessageBox("Please reset test board!", "ERROR",
                                       MessageIcon::Information);
            }
        }
    }

    // One unit from its route to its download; the job's code (kCodeOk unless the job ends).
    const auto programUnit = [&](CFirmware& unit, UnitRecord& record) -> int32_t {
        if (JobStopAsked()) {
            unit.result = kResultStopped;
            return kCodeOk;
        }
        NoteStep(JobStep::RelaySetup);
        station.linkPath.clear();
        client.ClearRevisionCache();
        settings.linkSelection.clear();
        ChooseRoute(settings, unit, routes);

        station.linkPath.clear();
        client.ClearRevisionCache();
        if (settings.useRelay) {
            BuildLinkPath(settings, station.linkPath, totalDelayMs, templateHop,
                          Choice(settings.linkSelection, 1), target, cradle);
        }
        target.packetType = static_cast<uint8_t>(unit.packetType & 0xFF);
        target.targetId = settings.unitId;
        target.hostId = settings.hostId;
        target.baudRate = unit.appBaud;
        station.linkPath[kTargetHopKey] = target;
        totalDelayMs += unit.extraDelay;

        AppendLog("Try to open COM port by APP's baudrate...");
        const int32_t firstBaud = station.linkPath.begin()->second.baudRate;
        const bool portNumber = settings.comPort >= 0 && settings.comPort <= kLargestComNumber;
        const bool opened =
            portNumber && port.Open(static_cast<uint8_t>(settings.comPort), firstBaud);
        if (!opened) {
            AppendLog("Failed!\r\n");
            const std::string reason = portNumber ? port.LastError()
                                                  : "COM" + std::to_string(settings.comPort) +
                                                        " is not a port number (0 to " +
                                                        std::to_string(kLargestComNumber) + ")";
            if (!reason.empty()) AppendLog(reason + "\r\n");
            // The usual cause of a rate of 0: the route found goes through a relay that
            // relay.bin does not describe, so nothing gave the line its rate.
            const int32_t firstRelay = Choice(settings.linkSelection, 1);
            if (firstBaud == 0 && settings.useRelay &&
                !settings.relayTable.count(static_cast<uint8_t>(firstRelay))) {
                AppendLog("The route goes through relay " + std::to_string(firstRelay) +
                          ", which relay.bin does not describe.\r\n");
            }
            return kCodeOpenFailed;
        }
        AppendLog("Succeeded!\r\n");
        SetProgressPos(40);
        const auto waitMs =
            static_cast<uint32_t>(std::max<int64_t>(0, int64_t{totalDelayMs} + 250));
        port.SetReadTimeout(waitMs);
        port.readWaitMs = waitMs;
        port.SetWriteTimeout(200);
        SetProgressPos(70);

        if (settings.useRelay && client.SendEscape() != kRcsOk) {
            portWentAway();
            return kCodeEscapeFailed;
        }

        unit.result = SetupLinkPath(station.linkPath, settings.linkSelection, client, unit.appBaud,
                                    false, 9999);
        if (unit.result != 0) {
            if (JobStopAsked()) {
                unit.result = kResultStopped;
                return kCodeOk;
            }
            portWentAway();
            return kCodeOk;
        }

        const std::string firmwarePath = ControlText(kControlFilePath);
        const std::string comText = ControlText(kControlComPort);
        const std::string options = ControlText(kControlOptions);
        port.Close();
        NoteStep(JobStep::Pause);
        // A stop asked before the download ends the unit: nothing has reached the module yet.
        if (!PauseUnlessStopped(kPauseBeforeDownloadMs)) {
            unit.result = kResultStopped;
            return kCodeOk;
        }
        // From here on the unit may reach the module: the record must know before it does.
        if (const int32_t marked = record.MarkReachingModule(); marked != kCodeOk) {
            unit.result = marked;
            unit.done = 0;
            return kCodeOk;
        }
        NoteStep(JobStep::Download);
        const DownloadOutcome download =
            DownloadModule(firmwarePath, macText, LeadingNumber(comText, 15), firstBaud, options);
        record.NoteDownload(download);
        // A download that did not program the module is not counted as done.
        unit.result = download.programmed ? kCodeOk : kCodeUpgradeFailed;
        unit.done = download.programmed ? 1 : 0;
        return kCodeOk;
    };

    if (CharCount(macText) >= kMacDigits)
        NoteAddressFixed(macText, instrumentMac.size() >= kMacDigits);
    for (int key = static_cast<int>(settings.unitTable.size()) - 1; key >= 0; --key) {
        CFirmware& unit = settings.unitTable[static_cast<uint8_t>(key)];
        UnitRecord record(station, macText, ControlText(kControlFilePath));
        if (instrumentIdentity) record.NoteInstrument(*instrumentIdentity);
        if (!labelNote.empty()) record.Note(labelNote);
        if (CharCount(macText) < kMacDigits || HexDigitsOf(macText).size() != kMacDigits) {
            // An instrument's MAC text that ends early, or holds other than 12 hex digits, is
            // no address: the unit is not programmed, and says so instead of keeping an
            // earlier job's outcome.
            unit.result = kCodeInvalidMac;
            unit.done = 0;
            record.Write(kCodeOk, unit);
            break;
        }
        // The address is the unit's before anything is sent toward the module.
        int32_t code = record.Claim();
        if (code != kCodeOk) {
            unit.result = code;
            unit.done = 0;
            code = kCodeOk;
        } else {
            code = programUnit(unit, record);
        }
        record.Write(code, unit);
        if (code != kCodeOk) return code;
    }
    SetProgressPos(1000);
    return kCodeOk;
}

}  // namespace

int32_t ModuleTypeFromId(int32_t identity) {
    const uint32_t id = static_cast<uint32_t>(identity);
    const uint32_t b3 = id >> 24;
    const uint32_t b2 = (id >> 16) & 0xFF;
    const auto isOneOf = [](uint32_t value, std::initializer_list<uint32_t> set) {
        for (uint32_t v : set) {
            if (v == value) return true;
        }
        return false;
    };
    switch (b3) {
        case 1:
            return 12;
        case 3:
            return 5;
        case 4:
            return 10;
        case 5:
            return b2 < 0x20 ? 7 : 11;
        case 0:
            if (isOneOf(b2, {0x41, 0x43, 0x45, 0x46, 0x47})) return 6;
            if (isOneOf(b2, {0x14, 0x15, 0x16, 0x17, 0x19})) return 13;
            return -1;
        default:
            if (b2 != 0) return -1;
            if (isOneOf(b3, {0x41, 0x43, 0x45, 0x46, 0x47})) return 6;
            if (isOneOf(b3, {0x14, 0x15, 0x16, 0x17, 0x19})) return 13;
            return -1;
    }
}

std::string HexDigitsOf(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
            digits.push_back(c);
        }
    }
    return digits;
}

bool DeleteTempFile(std::string_view path) {
    if (path.empty()) return false;
    const size_t slash = path.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty()) return false;
    const std::string full = TempFolder() + std::string(base);
    return std::remove(full.c_str()) == 0;
}

void TakeStartInputs(JobSettings& settings, const StartControls& controls) {
    settings.useRelay = controls.useRelayChecked;
    settings.subModule = controls.subModuleChecked;
    settings.comPort = LeadingNumber(controls.comText, 4);
    settings.hostId = static_cast<uint16_t>(LeadingNumber(controls.macText, 5));
    settings.unitId = static_cast<uint16_t>(LeadingNumber(controls.unitIdText, 5));
    settings.relayId = 0;
    settings.jobStartTime = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
}

void JobThread() {
    Station* station = CurrentStation();
    const int32_t code = station ? RunJob(*station) : kCodeNothingToReport;
    if (StationWindow* window = MainWindow()) window->PostJobDone(code);
}

int32_t StartJob() {
    SetProgressRange(1000);
    SetProgressPos(0);
    SetElapsedText(0);
    ClearLog();
    try {
        // Nobody joins the job: it ends by posting the job-done message.
        std::thread(JobThread).detach();
    } catch (const std::system_error&) {
        return kCodeThreadNotCreated;
    }
    return 0;
}

int32_t EndJobCleanup() {
    Station* station = CurrentStation();
    if (!station) return 0;
    NoteStep(JobStep::Cleanup);
    SerialPort& port = station->serialPort;
    const JobSettings& settings = station->settings;
    CRcsWrapper client(port);
    if (!station->linkPath.empty()) {
        PauseMs(kPauseBeforeCleanupMs);
        if (settings.comPort >= 0 && settings.comPort <= kLargestComNumber &&
            port.Open(static_cast<uint8_t>(settings.comPort),
                      station->linkPath.begin()->second.baudRate) &&
            settings.subModule) {
            client.SendEscape();
        }
    }
    port.Close();
    DeleteTempFile("Temp.ini");
    DeleteTempFile("Temp.hex");
    DeleteTempFile("Temp.boot");
    return 0;
}

}  // namespace tamsel
