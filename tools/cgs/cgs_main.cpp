// cgs.exe: makes a module's configuration image from a .cgs source.
//
//   cgs.exe -D <definitions> [-A <base address>] -B <device preset> [-O <KEY>:<value>]...
//           -I <image.hex> --cgs-files <source.cgs>...
//
// The definitions may be plain or enciphered. The device address comes from the preset's
// DLConfigBD_ADDRBase, which -O may replace; it must be 12 hex digits. The image is written as
// Intel HEX at the base address (0xFF000000 when -A is not given), replacing the file only once
// it is complete; an image that would not fit in the module's EEPROM from there is refused.
// Exit status 0 on success, 1 on a bad input, 2 on a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cgs/config_source.h"
#include "tools/common/config_image.h"
#include "tools/common/hdf_cipher.h"
#include "tools/common/intel_hex.h"
#include "tools/common/module_memory.h"
#include "tools/common/preset.h"
#include "tools/common/text_file.h"

namespace {

using namespace tamsel::tools;

// The preset key holding the device address; -O matches it without regard to case.
constexpr const char* kAddressKey = "DLConfigBD_ADDRBase";
// The largest input files read: a preset, the definitions, and a source, whose bytes written as
// hex pairs for the whole EEPROM take some 200 KB.
constexpr size_t kLargestPreset = 64 * 1024;
constexpr size_t kLargestDefinitions = 1024 * 1024;
constexpr size_t kLargestSource = 4 * 1024 * 1024;

// Formats at least eight upper-case hex digits, for example 0xFF00C000; it takes a 64-bit value so
// sums such as base plus size cannot be cut short.
std::string Hex32(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// An inclusive range ending at base + size - 1, as in the messages "0xFF000000..0xFF00FFFF".
std::string EepromRange() {
    return Hex32(kEepromBase) + ".." + Hex32(kEepromBase + kEepromSize - 1);
}

// Prints one "cgs: error:" line on standard error and returns status, so main can return Fail(...)
// directly.
int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "cgs: error: %s\n", message.c_str());
    return status;
}

// Splits on both kinds of slash, so a source that names its definitions with a Windows path still
// compares against -D by file name.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes text into a new file at path, mode 0644 whatever the umask. Whatever lies at path (an
// earlier run's leftover, or a link planted there) is removed first and never followed, and the
// file is created only if nothing took its place meanwhile. The reason on failure, else empty.
std::string WriteNewFile(const std::string& path, const std::string& text) {
    // unlink removes a link itself, never its target; a missing file is the normal case.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
    // O_CREAT with O_EXCL fails if anything appeared at path after the unlink, and O_NOFOLLOW
    // refuses to open through a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    std::string why;
    // The mode given to open is reduced by the umask, so fchmod sets 0644 exactly; the test runs
    // under umask 077.
    if (::fchmod(fd, 0644) != 0) why = std::strerror(errno);
    for (size_t done = 0; why.empty() && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Short writes continue from where they stopped and EINTR is retried; a write of zero
        // bytes ends the loop as a failure rather than spinning.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            why = n < 0 ? std::strerror(errno) : "nothing was written";
        else
            done += static_cast<size_t>(n);
    }
    // A close error is reported only if nothing failed before it, so the first reason is the one
    // kept.
    if (::close(fd) != 0 && why.empty()) why = std::strerror(errno);
    return why;
}

struct CommandLine {
    std::string definitions, preset, image;
    // The base used when -A is not given.
    uint32_t base = 0xFF000000;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::string> sources;
};

// Every option takes the next argument as its value, except --cgs-files, which takes all remaining
// arguments as sources, so an option placed after it is read as a file name. Repeating -D, -B or
// -I keeps the last value, while each -O adds another override.
bool ParseArguments(int argc, char** argv, CommandLine& cl, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cgs-files") {
            for (++i; i < argc; ++i) cl.sources.emplace_back(argv[i]);
            break;
        }
        // An option given as the last argument, with no value after it, is refused.
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "-D") {
            cl.definitions = value;
        } else if (arg == "-B") {
            cl.preset = value;
        } else if (arg == "-I") {
            cl.image = value;
        } else if (arg == "-A") {
            char* end = nullptr;
            errno = 0;
            // Base 0 accepts 0x hex, a leading 0 as octal, or decimal; any trailing text, empty
            // text, range error or value above 32 bits is refused, so "high" fails.
            const unsigned long long base = std::strtoull(value.c_str(), &end, 0);
            if (errno != 0 || *end != '\0' || value.empty() || base > 0xFFFFFFFFull) {
                error = "-A needs an address such as 0xFF000000, not \"" + value + "\"";
                return false;
            }
            // Only the first byte is checked here; the whole image is checked once its size is
            // known. 0x00200000 is refused with status 2.
            if (!InMemory(base, 1, kEepromBase, kEepromSize)) {
                error = "-A " + value + " lies outside the EEPROM (" + EepromRange() + ")";
                return false;
            }
            cl.base = static_cast<uint32_t>(base);
        } else if (arg == "-O") {
            // Splits at the first colon, so the value may be empty or contain further colons, but
            // the key may not be empty.
            const size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0) {
                error = "-O needs KEY:value, not \"" + value + "\"";
                return false;
            }
            cl.overrides.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (cl.definitions.empty() || cl.preset.empty() || cl.image.empty() || cl.sources.empty()) {
        error = "needs -D <definitions> -B <preset> -I <image.hex> --cgs-files <source.cgs>";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering writes each progress line as it is printed, so it stays in order with the
    // error lines on standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep our lines in order with the error lines
    CommandLine cl;
    std::string error;
    // Command-line errors end with status 2, every later failure with 1.
    if (!ParseArguments(argc, argv, cl, error)) return Fail(2, error);

    std::string text;
    if (!ReadWholeFile(cl.definitions, text, error, kLargestDefinitions)) return Fail(1, error);
    // Enciphered definitions are recognised from their content and replaced by their plain text
    // before parsing; a deciphering error is prefixed with the file name.
    const bool enciphered = IsEnciphered(text);
    if (enciphered) {
        const auto plain = DecipherDefinitions(text, error);
        if (!plain) return Fail(1, cl.definitions + ": " + error);
        text = *plain;
    }
    cgs::Definitions definitions;
    if (!cgs::ParseDefinitions(text, cl.definitions, definitions, error)) return Fail(1, error);
    std::printf("cgs: definitions %s (%s): %zu entries\n", cl.definitions.c_str(),
                enciphered ? "enciphered" : "plain", definitions.entries.size());

    if (!ReadWholeFile(cl.preset, text, error, kLargestPreset)) return Fail(1, error);
    PresetParseResult preset = ParsePreset(text);
    if (!preset.ok) return Fail(1, cl.preset + ", " + preset.error);
    std::printf("cgs: device preset \"%s\" from %s\n", preset.preset.name.c_str(),
                cl.preset.c_str());
    std::string addressSource = cl.preset;
    // Each override replaces every preset key that matches it without regard to case, and an
    // unknown key is refused; only an override of the address key changes where the messages say
    // the address came from.
    for (const auto& [key, value] : cl.overrides) {
        bool found = false;
        for (auto& [k, v] : preset.preset.values)
            if (EqualsNoCase(k, key)) {
                v = value;
                found = true;
            }
        if (!found) return Fail(1, "-O " + key + ": the preset " + cl.preset + " has no such key");
        if (EqualsNoCase(key, kAddressKey)) addressSource = "-O";
    }
    const std::string* addressText = preset.preset.Find(kAddressKey);
    if (!addressText) return Fail(1, cl.preset + ": no " + kAddressKey + " key");
    const auto address = ParseDeviceAddress(*addressText);
    if (!address)
        return Fail(1, std::string(kAddressKey) + " \"" + *addressText + "\" (from " +
                           addressSource + ") is not a device address of 12 hex digits");
    // The definitions must give the address entry exactly one BDADDR parameter, because the
    // entry's data is filled here from the preset's address rather than from a source.
    const cgs::EntryDef* addressEntry = definitions.FindById(kDeviceAddressEntryId);
    if (!addressEntry || addressEntry->params.size() != 1 ||
        addressEntry->params[0].type != cgs::ParamType::DeviceAddress)
        return Fail(1, cl.definitions + ": no COMMAND with id 0x0001 holding one BDADDR");
    std::printf("cgs: device address %s (from %s)\n", FormatDeviceAddress(*address).c_str(),
                addressSource.c_str());

    // The address entry is always first in the image, which the test checks as entries[0].
    std::vector<ConfigEntry> entries{
        {kDeviceAddressEntryId, std::vector<uint8_t>(address->begin(), address->end())}};
    for (const std::string& path : cl.sources) {
        if (!ReadWholeFile(path, text, error, kLargestSource)) return Fail(1, error);
        cgs::Source source;
        if (!cgs::ParseSource(text, path, definitions, source, error)) return Fail(1, error);
        // Only the file names are compared, so the source and -D may give different folders.
        if (BaseName(source.definitionName) != BaseName(cl.definitions))
            return Fail(1, path + ", line 1: written for " + source.definitionName +
                               ", but -D gives " + cl.definitions);
        for (ConfigEntry& e : source.entries) {
            // A source's own address entry is skipped, so the preset or -O address is the only one
            // in the image.
            if (e.id == kDeviceAddressEntryId) {
                std::printf("cgs: %s: its device address is replaced by %s\n", path.c_str(),
                            kAddressKey);
                continue;
            }
            for (const ConfigEntry& earlier : entries)
                if (earlier.id == e.id)
                    return Fail(1, path + ": ENTRY \"" + definitions.FindById(e.id)->name +
                                       "\" is also given by an earlier source");
            entries.push_back(std::move(e));
        }
        // The count includes the skipped address entry, since source.entries keeps its moved-from
        // elements.
        std::printf("cgs: %s: %zu entries\n", path.c_str(), source.entries.size());
    }

    const std::vector<uint8_t> bytes = EncodeConfigImage(entries);
    // The whole image must fit between the base and the EEPROM's end; room is computed in 64 bits,
    // so with base 0xFF00C000 it is 16384 bytes.
    if (!InMemory(cl.base, bytes.size(), kEepromBase, kEepromSize)) {
        const uint64_t room = uint64_t{kEepromBase} + kEepromSize - cl.base;
        std::string sources;
        for (const std::string& path : cl.sources) sources += (sources.empty() ? "" : ", ") + path;
        return Fail(1, cl.image + " not written: the image from " + sources + " is " +
                           std::to_string(bytes.size()) + " bytes, but the EEPROM (" +
                           EepromRange() + ") holds " + std::to_string(room) + " from " +
                           Hex32(cl.base) + " (" + std::to_string(bytes.size() - room) +
                           " too many)");
    }
    HexImage image;
    image.Add(cl.base, bytes.data(), bytes.size());
    const std::string hex = FormatIntelHex(image, 32);
    // The image is written under a temporary name in the same folder and renamed, so the image
    // file is replaced only by a complete image, and a failure leaves no partial file behind.
    const std::string partial = cl.image + ".partial";
    if (const std::string why = WriteNewFile(partial, hex); !why.empty()) {
        std::remove(partial.c_str());
        return Fail(1, "cannot write " + partial + ": " + why);
    }
    // rename replaces any existing file at the image path in one step, because both names lie in
    // the same folder.
    if (std::rename(partial.c_str(), cl.image.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(partial.c_str());
        return Fail(1, "cannot write " + cl.image + ": " + why);
    }
    std::printf("cgs: wrote %s: %zu bytes at 0x%08X\n", cl.image.c_str(), bytes.size(),
                static_cast<unsigned>(cl.base));
    return 0;
}
