/*
 * Reads the bytes of a relay.bin the way the station would and reports back a tree of relays,
 * ports and sub-relays, the route hops the job builds to the unit's modules, and a list of
 * problems. Describer makes one pass. CheckEnding looks at the raw bytes first. ProfileFile and
 * LoadRelayTable then load the settings, and CheckRawKeys rescans the raw text for keys the loader
 * passes over silently. DescribeRelay then draws the tree, and DescribeRoutes drives BuildLinkPath
 * once per route. All output builds up in out_, which Run moves out, so each Describer serves a
 * single Run.
 */
#include "job/relay_description.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "job/job.h"
#include "job/link_path.h"
#include "job/settings.h"
#include "platform/profile.h"
#include "rcs/rcs_wrapper.h"

namespace tamsel {
namespace {

// The families whose routes the job takes: those an instrument identity gives (the identity's
// two high bytes decide it).
const std::set<int32_t>& FamiliesTheJobTakes() {
    // Built once, on the first call, by trying every high 16-bit half with a zero low half (65536
    // calls) and keeping each family above 0; the set stays sorted, which FamilyList relies on for
    // its order.
    static const std::set<int32_t> families = [] {
        std::set<int32_t> found;
        for (uint32_t high = 0; high <= 0xFFFF; ++high) {
            const int32_t family = ModuleTypeFromId(static_cast<int32_t>(high << 16));
            if (family > 0) found.insert(family);
        }
        return found;
    }();
    return families;
}

// Joins the families as a sentence. For {3, 5, 7}, left goes 3→2 (", "), 2→1 (" and "), 1→0 (""),
// giving "3, 5 and 7". One family gives just "3", and an empty set gives "".
std::string FamilyList() {
    std::string list;
    size_t left = FamiliesTheJobTakes().size();
    for (const int32_t family : FamiliesTheJobTakes()) {
        list += std::to_string(family) + (--left == 0 ? "" : left == 1 ? " and " : ", ");
    }
    return list;
}

// Relay type codes, compared against RelayRecord::type and HopRecord::relayType; 0 is a direct
// link (see TypeText).
constexpr int32_t kRelay = 1;
constexpr int32_t kCradle = 2;

// Lowercases through unsigned char so that bytes above 0x7F do not reach tolower as negative
// values; used for every case-insensitive name comparison below.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Blanks and tabs are stripped from both ends, but a CR only from the end, so CR LF lines compare
// like LF lines.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// One key line as it stands in the file, for the checks LoadRelayTable leaves to the reader.
struct RawKey {
    std::string name;  // as written
    std::string value;
    size_t line = 0;  // 1-based
};
// One bracketed header and the key lines that follow it until the next header; line is where the
// header stands.
struct RawSection {
    std::string name;  // as written
    size_t line = 0;
    std::vector<RawKey> keys;
};

// The sections and keys in file order, read with ProfileFile's rules (first of a name wins).
std::vector<RawSection> ScanSections(std::string_view bytes) {
    std::vector<RawSection> sections;
    size_t lineNumber = 0;
    // Each pass takes the text up to the next '\n', or to the end when the last line has none.
    // Setting at = end + 1 then steps past the size and ends the loop.
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = std::min(bytes.find('\n', at), bytes.size());
        const std::string_view line = Trim(bytes.substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        // Skipped lines are still counted, so the line numbers in problems match the file.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // The name is the trimmed text between '[' and the first ']'; with no ']' the rest of the
        // line is taken.
        if (line[0] == '[') {
            const size_t close = line.find(']');
            sections.push_back(RawSection{
                std::string(Trim(line.substr(
                    1, close == std::string_view::npos ? std::string_view::npos : close - 1))),
                lineNumber,
                {}});
            continue;
        }
        const size_t eq = line.find('=');
        // Lines without '=' and keys above the first header are dropped. Repeated sections and
        // keys are all kept, so CheckRawKeys can report them.
        if (eq == std::string_view::npos || sections.empty()) continue;
        sections.back().keys.push_back(RawKey{std::string(Trim(line.substr(0, eq))),
                                              std::string(Trim(line.substr(eq + 1))), lineNumber});
    }
    return sections;
}

// Two uppercase hex digits of the low byte only: 0x1A3 gives "0xA3".
std::string Hex2(int32_t value) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string text = "0x";
    text += kDigits[(value >> 4) & 0xF];
    text += kDigits[value & 0xF];
    return text;
}

// Any code other than 0, 1 or 2 is named with "(no commands)", since the switch knows no other.
std::string TypeText(int32_t type) {
    switch (type) {
        case 0:
            return "direct link";
        case kRelay:
            return "relay";
        case kCradle:
            return "cradle";
        default:
            return "type " + std::to_string(type) + " (no commands)";
    }
}

// Only an exact member of rcs::kUartBaudRates counts; rates in between are not rounded here.
bool CanSetRate(int32_t rate) {
    return std::find(rcs::kUartBaudRates.begin(), rcs::kUartBaudRates.end(), rate) !=
           rcs::kUartBaudRates.end();
}

// bytes_ is a view, so the caller's buffer must outlive the Describer; unit_ is held by reference
// on the same terms.
class Describer {
  public:
    Describer(std::string_view bytes, const CFirmware& unit) : bytes_(bytes), unit_(unit) {}

    RelayBinDescription Run() {
        // Runs before parsing, so a cut-short file is reported even when loading fails below.
        CheckEnding();
        ProfileFile file;
        file.Parse(bytes_);
        for (const std::string& remark : file.Remarks()) Problem("the file: " + remark);
        JobSettings settings;
        std::string error;
        // On failure only the problems found so far are returned and the tree stays empty; nothing
        // below runs without a loaded table.
        if (!LoadRelayTable(file, settings, &error)) {
            Problem(error + "; the station reads no relays from this file");
            return std::move(out_);
        }
        CheckRawKeys(settings);
        Line("RelayAmount " + std::to_string(settings.relayAmount));
        std::vector<std::string> undescribed;
        // Table entries whose section the file lacks are gathered into one line, e.g. keys 3 and 7
        // give "relay 3, 7", instead of getting a tree branch.
        for (const auto& [key, relay] : settings.relayTable) {
            if (!file.HasSection(relay.section)) {
                undescribed.push_back(std::to_string(key));
                continue;
            }
            DescribeRelay(relay, 1);
        }
        if (!undescribed.empty()) {
            std::string list;
            for (const std::string& key : undescribed) list += (list.empty() ? "" : ", ") + key;
            Line("not described (no section): relay " + list);
        }
        DescribeRoutes(settings, file);
        return std::move(out_);
    }

  private:
    // Two spaces per depth level. A top-level relay prints at 0 and its ports at 1; a sub-relay's
    // header prints at 2 and its ports at 3.
    void Line(const std::string& text, int depth = 0) {
        out_.tree += std::string(static_cast<size_t>(depth) * 2, ' ') + text + "\n";
    }
    void Problem(const std::string& text) { out_.problems.push_back(text); }

    // A file whose last line has no line end was most likely cut short while written or copied.
    void CheckEnding() {
        // An empty file is reported once and the line check is skipped, because back() would be
        // invalid.
        if (bytes_.empty()) {
            Problem("the file is empty: the station reads no relays from it");
            return;
        }
        if (bytes_.back() == '\n') return;
        const size_t lineStart = bytes_.rfind('\n');
        const size_t line = static_cast<size_t>(std::count(bytes_.begin(), bytes_.end(), '\n')) + 1;
        Problem("the file ends at byte offset " + std::to_string(bytes_.size()) + " inside line " +
                std::to_string(line) + " (\"" +
                std::string(
                    Trim(bytes_.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1))) +
                "\"), without a line end: it may be cut short");
    }

    // Keys the station reads through LeadingNumber or a cast take what they can from a value:
    // each value it would read otherwise than written is said, as is every key and section it
    // never reads.
    void CheckRawKeys(const JobSettings& settings) {
        // Holds every section name the station can read, lowercased: summary, each table relay's
        // section, and <section>_<p> for ports 1 to portCount, recursively through sub-relays that
        // have a section.
        std::set<std::string> readSections{"summary"};
        std::map<std::string, bool> topLevel;
        // The lambda takes itself as a parameter because a lambda cannot name itself to recurse.
        const auto addRead = [&](const RelayRecord& relay, bool top, const auto& self) -> void {
            readSections.insert(Lower(relay.section));
            topLevel[Lower(relay.section)] = top;
            for (int p = 1; p <= relay.portCount; ++p) {
                readSections.insert(Lower(relay.section + "_" + std::to_string(p)));
            }
            for (const RelayRecord& sub : relay.subRelays) {
                if (!sub.section.empty()) self(sub, false, self);
            }
        };
        for (const auto& [key, relay] : settings.relayTable) addRead(relay, true, addRead);

        std::set<std::string> seenSections;
        for (const RawSection& section : ScanSections(bytes_)) {
            const std::string where =
                "[" + section.name + "] (line " + std::to_string(section.line) + ")";
            // Duplicates are matched without regard to case. A second copy is reported once and
            // its keys are not checked.
            if (!seenSections.insert(Lower(section.name)).second) {
                Problem(where + ": the section is given twice; the station reads only the first");
                continue;
            }
            // Keys of a section the station never reads are not checked one by one; the
            // section-level problem covers them.
            if (!readSections.count(Lower(section.name))) {
                Problem(where + ": the station never reads this section (RelayAmount is " +
                        std::to_string(settings.relayAmount) +
                        "; a sub-relay's section is <relay section>_<port>)");
                continue;
            }
            // Duplicate keys are tracked per section, so one key name may appear once in each
            // section.
            std::set<std::string> seenKeys;
            for (const RawKey& key : section.keys) {
                CheckKey(section, key, seenKeys);
            }
        }
    }

    void CheckKey(const RawSection& section, const RawKey& key, std::set<std::string>& seenKeys) {
        const std::string where = "[" + section.name + "] line " + std::to_string(key.line) + ", " +
                                  key.name + "=" + key.value;
        const std::string name = Lower(key.name);
        // The name is lowercased first, so "Name" and "NAME" in one section count as the same key.
        if (!seenKeys.insert(name).second) {
            Problem(where +
                    ": the key is given twice in its section; the station reads only the "
                    "first");
            return;
        }
        const bool summary = Lower(section.name) == "summary";
        static const std::set<std::string> kRelayKeys{
            "name", "relaytype", "totalport", "rcs_ver", "baudrate", "opendelay", "transdelay"};
        std::string portField;
        // A port key is "unit", digits, '_' and a field: "unit12_appbaud" gives bar 6, number "12"
        // and field "appbaud". "unit_name" or "unitx_name" gives no field and so reads as unknown.
        // The port number is not compared with TotalPort here.
        if (!summary && name.starts_with("unit")) {
            const size_t bar = name.find('_');
            const std::string number = name.substr(4, bar == std::string::npos ? 0 : bar - 4);
            if (bar != std::string::npos && !number.empty() &&
                std::all_of(number.begin(), number.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
                portField = name.substr(bar + 1);
            }
        }
        // [Summary] knows only RelayAmount. Every other section knows the seven relay keys and the
        // port fields name, uart and appbaud.
        const bool known = summary ? name == "relayamount"
                                   : kRelayKeys.count(name) || portField == "name" ||
                                         portField == "uart" || portField == "appbaud";
        if (!known) {
            Problem(where + ": the station does not read this key");
            return;
        }
        // Names are checked only for length, against CutText with the relay or port limit; the cut
        // text is quoted so the engineer sees what the station keeps.
        if (name == "name" || portField == "name") {
            const size_t limit = portField.empty() ? kRelayNameChars : kPortNameChars;
            if (CutText(key.value, limit) != key.value) {
                Problem(where + ": longer than " + std::to_string(limit) +
                        " characters; the station cuts it to \"" + CutText(key.value, limit) +
                        "\"");
            }
            return;
        }
        // A value must be an optional '-' followed by 1 to 9 digits. Values are already trimmed,
        // so "+5" or "5 ms" fail and are reported with LeadingNumber's reading.
        const std::string_view digits = !key.value.empty() && key.value[0] == '-'
                                            ? std::string_view(key.value).substr(1)
                                            : std::string_view(key.value);
        if (key.value.empty() || digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            Problem(where + ": not a whole number; the station reads " +
                    std::to_string(LeadingNumber(key.value, key.value.size())));
            return;
        }
        // The digit check above guarantees at most nine digits, so stoll cannot throw or overflow
        // here.
        const int64_t value = std::stoll(key.value);
        std::string range;
        // UART 200 lies outside -1..127 and reads as int8_t 200 - 256 = -56. rcs_ver 300 (0x12C)
        // is reported with its low byte, "0x2C". RelayAmount and TotalPort get no range check.
        if (portField == "uart" && (value < -1 || value > 127)) {
            range = "a UART number is 0 to 127 (-1: not set); the station reads " +
                    std::to_string(static_cast<int8_t>(value));
        } else if (name == "rcs_ver" && (value < 0 || value > 255)) {
            range = "an RCS packet type is 0 to 255; the station uses its low byte, " +
                    Hex2(static_cast<int32_t>(value & 0xFF));
        } else if ((name == "baudrate" || portField == "appbaud") && value < 0) {
            range = "a rate is not negative";
        } else if ((name == "opendelay" || name == "transdelay") && value < 0) {
            range = "a delay is not negative";
        } else if (name == "relaytype" && (value < 0 || value > 255)) {
            range = "a relay type is 0 to 255";
        }
        if (!range.empty()) Problem(where + ": out of range: " + range);
    }

    void DescribeRelay(const RelayRecord& relay, int depth) {
        std::string text = relay.section + " \"" + relay.name + "\": " + TypeText(relay.type);
        // A direct link is described by its rate alone; it gets no port lines and no port checks.
        if (relay.type == 0) {
            Line(text + ", " + std::to_string(relay.baudRate) + " Bd", depth - 1);
            return;
        }
        text += ", RCS type " + Hex2(relay.rcsVersion & 0xFF) + ", " +
                std::to_string(relay.baudRate) + " Bd, " + std::to_string(relay.portCount) +
                (relay.portCount == 1 ? " port" : " ports");
        if (relay.openDelay != 0) text += ", open delay " + std::to_string(relay.openDelay) + " ms";
        if (relay.transDelay != 0) {
            text += ", transfer delay " + std::to_string(relay.transDelay) + " ms";
        }
        Line(text, depth - 1);
        if (relay.baudRate <= 0) {
            Problem(relay.section + ": Baudrate " + std::to_string(relay.baudRate) +
                    " is no line rate");
        }
        // Maps each set UART to the first port using it; a later port on the same UART, e.g. port
        // 3 after port 1 on UART 2, gives "ports 1 and 3 both use UART 2".
        std::map<int, int> portOfUart;
        for (int p = 1; p <= relay.portCount; ++p) {
            // Indexes ports for p up to portCount, so ports must hold at least portCount entries.
            const RelayPort& port = relay.ports[static_cast<size_t>(p - 1)];
            std::string portText = "port " + std::to_string(p) + " \"" + port.name + "\": ";
            portText += port.uart >= 0 ? "UART " + std::to_string(port.uart) : "UART not set";
            if (port.appBaud != 0) portText += ", AppBaud " + std::to_string(port.appBaud) + " Bd";
            Line(portText, depth);
            if (port.uart >= 0) {
                const auto [it, inserted] = portOfUart.try_emplace(port.uart, p);
                if (!inserted) {
                    Problem(relay.section + ": ports " + std::to_string(it->second) + " and " +
                            std::to_string(p) + " both use UART " + std::to_string(port.uart));
                }
            }
            if (port.appBaud != 0 && !CanSetRate(port.appBaud)) {
                Problem(relay.section + " port " + std::to_string(p) + ": AppBaud " +
                        std::to_string(port.appBaud) + " is a rate the relay cannot set");
            }
            // subRelays is indexed by port number less one; a shorter vector or an empty section
            // means no relay hangs on that port.
            if (static_cast<size_t>(p) > relay.subRelays.size()) continue;
            const RelayRecord& sub = relay.subRelays[static_cast<size_t>(p - 1)];
            if (sub.section.empty()) continue;
            DescribeRelay(sub, depth + 2);
            // AppendRelayHops never goes through the relay behind a relay's last port.
            if (p == relay.portCount) {
                Problem(sub.section + ": hangs on the last port of " + relay.section +
                        ", which the job never goes through to a sub-relay");
            }
        }
    }

    // The routes an instrument's module list can name: its family, then a port (or, behind a
    // cradle, the relay in it and that relay's port), then the ports of the sub-relays.
    void CollectRoutes(const RelayRecord& relay, std::vector<int32_t> route,
                       std::vector<std::vector<int32_t>>& routes) const {
        // route is passed by value, so each port extends its own copy. For family 5 with three
        // ports and a two-port sub-relay on port 2, the candidates are {5,1}, {5,2,1}, {5,2,2} and
        // {5,3}, each kept only when wired.
        for (int p = 1; p <= relay.portCount; ++p) {
            std::vector<int32_t> next = route;
            next.push_back(p);
            const bool sub = static_cast<size_t>(p) <= relay.subRelays.size() &&
                             !relay.subRelays[static_cast<size_t>(p - 1)].section.empty() &&
                             p < relay.portCount;
            const RelayPort& port = relay.ports[static_cast<size_t>(p - 1)];
            if (sub) {
                CollectRoutes(relay.subRelays[static_cast<size_t>(p - 1)], next, routes);
            } else if (port.uart >= 0 || Lower(port.name) == "ble") {
                // A port wired to nothing (no UART) is no route, unless it is named the module's.
                routes.push_back(next);
            }
        }
    }

    void DescribeRoutes(const JobSettings& loaded, const ProfileFile& file) {
        // Each route is its link selection on the one copy of the station's settings.
        JobSettings settings = loaded;
        std::string modules;
        // The module identities joined for the route lines, e.g. "17, 23"; every route line names
        // all of them.
        for (const auto& [id, value] : unit_.moduleMap) {
            modules += (modules.empty() ? "" : ", ") + std::to_string(id);
        }
        // A cradle's inner relay is any relay section the instrument's list names, whatever
        // its family, so behind a cradle the job may take a relay no identity gives.
        const bool cradleTaken =
            std::any_of(loaded.relayTable.begin(), loaded.relayTable.end(), [&](const auto& entry) {
                return entry.second.type == kCradle && file.HasSection(entry.second.section) &&
                       FamiliesTheJobTakes().count(entry.first);
            });
        for (const auto& [key, relay] : loaded.relayTable) {
            // Sections the file lacks and direct links get no routes.
            if (!file.HasSection(relay.section) || relay.type == 0) continue;
            if (!FamiliesTheJobTakes().count(key) && !(cradleTaken && relay.type == kRelay)) {
                Problem(relay.section + ": family " + std::to_string(key) +
                        ", which no instrument identity gives (the job takes the routes of "
                        "families " +
                        FamilyList() + " only): its routes are never taken");
            }
            std::vector<std::vector<int32_t>> routes;
            // A cradle's routes are its family, then the key of each other plain relay present in
            // the file, then that relay's ports.
            if (relay.type == kCradle) {
                for (const auto& [innerKey, inner] : loaded.relayTable) {
                    if (innerKey == key || inner.type != kRelay ||
                        !file.HasSection(inner.section)) {
                        continue;
                    }
                    CollectRoutes(inner, {key, innerKey}, routes);
                }
            } else {
                CollectRoutes(relay, {key}, routes);
            }
            for (const std::vector<int32_t>& route : routes) {
                DescribeRoute(settings, route, modules, false);
            }
            // Cradles get no fallback route; other relays get one only when they have a port named
            // "BLE".
            if (relay.type != kCradle) DescribeFallback(settings, key, relay, modules);
        }
    }

    // ChooseRoute's way to a module the instrument does not list: its family's port "BLE" (the
    // last one of that name), whose UART number stands where a port number goes.
    void DescribeFallback(JobSettings& settings, int32_t key, const RelayRecord& relay,
                          const std::string& modules) {
        // Searches from the back, so when several ports are named "BLE" the last one decides.
        const auto ble =
            std::find_if(relay.ports.rbegin(), relay.ports.rend(),
                         [](const RelayPort& port) { return Lower(port.name) == "ble"; });
        if (ble == relay.ports.rend()) return;
        if (ble->uart < 0) {
            // ChooseRoute's selection then ends before the first relay.
            Line("route to module " + modules +
                 " when the instrument does not list it: none, family " + std::to_string(key) +
                 "'s port \"BLE\" has no UART");
            return;
        }
        // The UART number takes the place of the port: a BLE port on UART 3 under family 5 gives
        // route {5, 3}.
        DescribeRoute(settings, {key, ble->uart}, modules, true);
    }

    void DescribeRoute(JobSettings& settings, const std::vector<int32_t>& route,
                       const std::string& modules, bool fallback) {
        // Link selection is 1-based by route position: route {5,2,1} gives {1:5, 2:2, 3:1}.
        // Clearing first keeps entries from a longer earlier route out of this one.
        settings.linkSelection.clear();
        std::string routeText;
        for (size_t i = 0; i < route.size(); ++i) {
            settings.linkSelection[static_cast<uint8_t>(i + 1)] = route[i];
            routeText += (i == 0 ? "" : ",") + std::to_string(route[i]);
        }
        LinkPath path;
        int32_t totalDelayMs = 0;
        HopRecord target;
        bool cradle = false;
        BuildLinkPath(settings, path, totalDelayMs, HopRecord{}, route[0], target, cradle);
        std::string entry;
        // The route as the instrument's list would write it, the family dropped and a closing 0:
        // {5,2,1} gives "2,1,0".
        for (size_t i = 1; i < route.size(); ++i) entry += std::to_string(route[i]) + ",";
        Line(fallback ? "route " + routeText + " to module " + modules +
                            " when the instrument does not list it (family " +
                            std::to_string(route[0]) + "'s port \"BLE\", its UART as the port):"
                      : "route " + routeText + " to module " + modules + " when family " +
                            std::to_string(route[0]) + "'s instrument lists it with route " +
                            entry + "0:");
        for (auto it = path.begin(); it != path.end(); ++it) {
            const HopRecord& hop = it->second;
            const auto next = std::next(it);
            // Each hop's UART is set to the rate of the device behind it: the next hop's Baudrate,
            // or the unit's AppBaud after the last hop.
            const int32_t rate = next == path.end() ? unit_.appBaud : next->second.baudRate;
            // A hop's device selection is read at the next position. A cradle always selects 1, a
            // missing or non-positive entry falls back to 1, and other values keep their low byte
            // (258 gives 2).
            const auto chosen = settings.linkSelection.find(static_cast<uint8_t>(it->first + 1));
            const int32_t select =
                hop.relayType == kCradle
                    ? 1
                    : (chosen != settings.linkSelection.end() && chosen->second > 0
                           ? static_cast<uint8_t>(chosen->second)
                           : 1);
            Line("hop " + std::to_string(it->first) + ": \"" + hop.name + "\" RCS type " +
                     Hex2(hop.packetType) + " at " + std::to_string(hop.baudRate) +
                     " Bd, select device " + std::to_string(select) + ", UART " +
                     std::to_string(hop.device) + " to " + std::to_string(rate) + " Bd",
                 1);
            const std::string step = "route " + routeText + ", hop " + std::to_string(it->first) +
                                     " (\"" + hop.name + "\"): ";
            // A device number of 128 or more means the route points at no UART the file gives.
            if (hop.device >= 128) {
                const std::string text =
                    step + "the job sets UART " + std::to_string(hop.device) +
                    ", which the relay.bin gives no port: the route reaches no module";
                // The fallback is used only when the instrument's list does not name the
                // module, so that it fails is said, not held against the file.
                if (fallback) {
                    Line("note: " + text, 1);
                } else {
                    Problem(text);
                }
            }
            // The message quotes the rate the relay would fall back to, which is the table entry
            // at BaudIndex.
            if (!CanSetRate(rate)) {
                Problem(step + "the job sets UART " + std::to_string(hop.device) + " to " +
                        std::to_string(rate) +
                        " Bd, a rate the relay cannot set (it would run at " +
                        std::to_string(rcs::kUartBaudRates[rcs::BaudIndex(rate)]) + " Bd)");
            }
        }
        Line("module at " + std::to_string(unit_.appBaud) + " Bd", 1);
    }

    std::string_view bytes_;
    const CFirmware& unit_;
    RelayBinDescription out_;
};

}  // namespace

// The Describer is a temporary, so bytes and unit need only live for this call.
RelayBinDescription DescribeRelayBin(std::string_view bytes, const CFirmware& unit) {
    return Describer(bytes, unit).Run();
}

std::string FormatRelayBinDescription(const RelayBinDescription& description) {
    std::string text = description.tree;
    for (const std::string& problem : description.problems) text += "problem: " + problem + "\n";
    // The verdict counts the problems, e.g. "1 problem" or "2 problems", or says "sound" when
    // there are none.
    text += description.Sound()
                ? "sound\n"
                : std::to_string(description.problems.size()) +
                      (description.problems.size() == 1 ? " problem\n" : " problems\n");
    return text;
}

}  // namespace tamsel
