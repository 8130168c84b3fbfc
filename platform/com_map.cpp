/*
 * Maps COM numbers to serial device nodes. ListComMap gathers two groups: entries of an optional
 * map folder, numbered by what follows their first three characters, and kernel ttys in the sysfs
 * tty folder, numbered by the fixed family table. Links are listed first, so a link wins over a
 * kernel tty with the same number or the same device. ComDevicePath answers for one number in the
 * same order. SystemComMapSources fills the folders from the environment and the standard /dev and
 * /sys paths.
 */
#include "platform/com_map.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace tamsel {
namespace {

// One family of tty names and the COM numbers it takes: prefix0 to prefix(count-1) become
// firstNumber onward.
struct TtyFamily {
    std::string_view prefix;
    int firstNumber;
    int count;
};

// The fixed numbering documented in com_map.h.
constexpr std::array<TtyFamily, 4> kTtyFamilies{{
    {"ttyS", 1, 32},
    {"ttyUSB", 100, 50},
    {"ttyACM", 150, 50},
    {"ttyAMA", 200, 10},
}};

// Adds a slash only when the folder lacks one; an empty folder gives the bare name.
std::string Join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// The device number of a character device at path (following links), or nothing.
bool CharDeviceId(const std::string& path, dev_t& id) {
    struct stat st {};
    // stat follows links, so a link to a device reports the device's own number and two paths to
    // one node share an id. A dangling link fails here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    id = st.st_rdev;
    return true;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    // An empty or unopenable folder gives no names, so an unset map folder yields no links.
    if (folder.empty()) return names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// The kernel keeps ttyS nodes for every UART slot it reserves; only those whose type is not 0
// (PORT_UNKNOWN) have a UART behind them.
bool UartDetected(const std::string& sysTtyFolder, const std::string& name) {
    std::ifstream typeFile(Join(Join(sysTtyFolder, name), "type"));
    int type = 0;
    // A type file that is missing or holds no number reads as no UART.
    return static_cast<bool>(typeFile >> type) && type != 0;
}

// The node of a kernel tty when the device really exists, else "".
std::string SystemDevicePath(const ComMapSources& sources, const std::string& name, dev_t& id) {
    // If either folder is unset, there are no kernel ttys at all. A tty counts only when sysfs
    // shows a device link for it, a ttyS name also needs a detected UART, and the /dev node must
    // be a character device.
    if (sources.deviceFolder.empty() || sources.sysTtyFolder.empty()) return std::string();
    struct stat st {};
    const std::string sysEntry = Join(sources.sysTtyFolder, name);
    if (::stat(Join(sysEntry, "device").c_str(), &st) != 0) return std::string();
    if (name.starts_with("ttyS") && !UartDetected(sources.sysTtyFolder, name)) return std::string();
    std::string path = Join(sources.deviceFolder, name);
    return CharDeviceId(path, id) ? path : std::string();
}

// The inverse of SystemComNumber: 101 gives ttyUSB1 and 200 gives ttyAMA0, while 0 and 33 give ""
// because no family covers them.
std::string SystemTtyName(int n) {
    for (const TtyFamily& family : kTtyFamilies) {
        if (n >= family.firstNumber && n < family.firstNumber + family.count)
            return std::string(family.prefix) + std::to_string(n - family.firstNumber);
    }
    return std::string();
}

}  // namespace

ComMapSources SystemComMapSources() {
    const char* mapFolder = std::getenv(std::string(kComMapVariable).c_str());
    // The map folder comes from kComMapVariable and is empty when the variable is unset.
    return ComMapSources{mapFolder ? std::string(mapFolder) : std::string(), "/dev",
                         "/sys/class/tty"};
}

// Reads a leading integer without reporting errors. It skips leading space, takes one sign, stops
// at the first non-digit and clamps to LLONG_MAX on overflow. " 7" gives 7, "12ab" gives 12, "-3"
// gives -3, and "" or "x" gives 0.
long long ParseComNumber(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    long long value = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        const int digit = text[pos] - '0';
        if (value > (LLONG_MAX - digit) / 10) {
            value = LLONG_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int SystemComNumber(std::string_view ttyName) {
    for (const TtyFamily& family : kTtyFamilies) {
        if (!ttyName.starts_with(family.prefix)) continue;
        const std::string_view digits = ttyName.substr(family.prefix.size());
        // Names with no digits, more than three, or a leading zero (ttyUSB01) map to nothing,
        // while ttyUSB0 itself is allowed.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
            return 0;
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return 0;
        const int index = std::stoi(std::string(digits));
        // An index past the family's count gives 0: ttyS32 is outside ttyS's 32 slots, while
        // ttyUSB12 gives 112.
        return index < family.count ? family.firstNumber + index : 0;
    }
    return 0;
}

std::vector<ComMapEntry> ListComMap(const ComMapSources& sources) {
    struct Candidate {
        ComMapEntry entry;
        dev_t id;
    };
    std::vector<Candidate> links;
    for (std::string& name : FolderEntries(sources.mapFolder)) {
        // COM7 gives 7, while a bare "COM" (empty view) and "COMx" both give 0.
        const long long number =
            ParseComNumber(name.size() > 3 ? std::string_view(name).substr(3) : std::string_view());
        if (number < 0 || number > kLargestComNumber) continue;
        std::string path = Join(sources.mapFolder, name);
        dev_t id{};
        if (!CharDeviceId(path, id)) continue;  // a dangling link or not a device
        links.push_back({{std::move(name), static_cast<int>(number), std::move(path)}, id});
    }
    const auto byNumberThenName = [](const Candidate& a, const Candidate& b) {
        return a.entry.number != b.entry.number ? a.entry.number < b.entry.number
                                                : a.entry.name < b.entry.name;
    };
    // Sorting by number, then by name, decides which of several entries sharing a number or a
    // device is the one kept below.
    std::sort(links.begin(), links.end(), byNumberThenName);

    std::vector<Candidate> devices;
    for (std::string& name : FolderEntries(sources.sysTtyFolder)) {
        const int number = SystemComNumber(name);
        if (number == 0) continue;
        dev_t id{};
        std::string path = SystemDevicePath(sources, name, id);
        if (!path.empty()) devices.push_back({{std::move(name), number, std::move(path)}, id});
    }
    std::sort(devices.begin(), devices.end(), byNumberThenName);

    std::vector<ComMapEntry> listed;
    std::set<int> numbersSeen;
    std::set<dev_t> devicesSeen;
    // Links are walked before kernel ttys, so a map entry takes its number and its device first.
    // If COM3 links to ttyUSB0, ttyUSB0's own number 100 is not listed because its device is
    // already seen.
    for (std::vector<Candidate>* group : {&links, &devices}) {
        for (Candidate& candidate : *group) {
            if (numbersSeen.contains(candidate.entry.number) || devicesSeen.contains(candidate.id))
                continue;
            numbersSeen.insert(candidate.entry.number);
            devicesSeen.insert(candidate.id);
            listed.push_back(std::move(candidate.entry));
        }
    }
    return listed;
}

std::string ComDevicePath(int n, const ComMapSources& sources) {
    // Numbers outside 0..kLargestComNumber have no device.
    if (n < 0 || n > kLargestComNumber) return std::string();
    if (!sources.mapFolder.empty()) {
        std::string link = Join(sources.mapFolder, "COM" + std::to_string(n));
        // lstat does not follow the link, so a dangling COM<n> link is still returned; only a
        // missing entry (ENOENT or ENOTDIR) falls through to the kernel tty.
        struct stat st {};
        // A link that cannot be looked at is still the station's choice; opening it says why.
        if (::lstat(link.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return link;
    }
    const std::string name = SystemTtyName(n);
    if (name.empty()) return std::string();
    dev_t id{};
    // A number outside every family, or a tty that fails the sysfs checks, gives an empty path.
    return SystemDevicePath(sources, name, id);
}

}  // namespace tamsel
