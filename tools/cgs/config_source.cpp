/*
 * Parses the two line-based text formats the generator reads. ParseDefinitions turns a definitions
 * file, made of SECTION blocks holding COMMAND entries with typed PARAM lines, into a Definitions
 * list of named, numbered entries. ParseSource then reads a source that first names its definition
 * file, then gives ENTRY blocks of "parameter" = value lines, and encodes each entry's values into
 * bytes in the order the definitions list its parameters. Both parsers are state machines over
 * trimmed lines that skip comments and blanks, and report errors as "file, line n: what". A source
 * can only be parsed against Definitions that ParseDefinitions has already filled.
 */
#include "tools/cgs/config_source.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "tools/common/preset.h"

namespace tamsel::tools::cgs {
namespace {

std::string At(const std::string& file, size_t line, const std::string& what) {
    return file + ", line " + std::to_string(line) + ": " + what;
}

// Reads a double-quoted name at the start of text; the rest follows in rest.
std::optional<std::string> QuotedName(std::string_view text, std::string_view& rest) {
    // An empty name ("") is refused just like a missing closing quote; for `"Device Name" = 5` the
    // result is Device Name and rest becomes "= 5", already trimmed.
    if (text.empty() || text.front() != '"') return std::nullopt;
    const size_t close = text.find('"', 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    rest = Trim(text.substr(close + 1));
    return std::string(text.substr(1, close - 1));
}

// Accepts only decimal digits or 0x followed by hex digits over the whole trimmed text, so signs,
// spaces and trailing letters all fail; a bare "0x" is read as decimal and fails on the x.
std::optional<uint64_t> Number(std::string_view text) {
    text = Trim(text);
    if (text.empty()) return std::nullopt;
    const std::string s(text);
    const int base = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
    const std::string digits = base == 16 ? s.substr(2) : s;
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    // The cap of 16 digits keeps every accepted value within 64 bits in both bases, so strtoull
    // cannot overflow here.
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    return std::strtoull(digits.c_str(), nullptr, base);
}

// Type names match exactly and in capitals only; STRING carries its size on the same line, which
// ParseDefinitions reads separately.
std::optional<ParamType> TypeNamed(std::string_view name) {
    static const std::map<std::string_view, ParamType> kTypes = {
        {"UINT8", ParamType::UInt8},   {"UINT16", ParamType::UInt16},
        {"UINT32", ParamType::UInt32}, {"BDADDR", ParamType::DeviceAddress},
        {"STRING", ParamType::String}, {"BYTES", ParamType::Bytes}};
    const auto it = kTypes.find(name);
    if (it == kTypes.end()) return std::nullopt;
    return it->second;
}

// Appends the hex byte pairs of text; false at anything else.
bool AppendHexBytes(std::string_view text, std::vector<uint8_t>& out) {
    // Each byte must be exactly two hex digits followed by whitespace or the end of the text, so
    // "0A1B" and a lone "A" both fail; text that is empty or only whitespace appends nothing and
    // still succeeds.
    size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            (i + 2 < text.size() && !std::isspace(static_cast<unsigned char>(text[i + 2]))))
            return false;
        out.push_back(static_cast<uint8_t>(
            std::strtoul(std::string(text.substr(i, 2)).c_str(), nullptr, 16)));
        i += 2;
    }
    return true;
}

// Encodes one parameter's value; an empty result means error was set.
bool EncodeValue(const ParamDef& param, std::string_view value, std::vector<uint8_t>& out,
                 std::string& error) {
    // Stores the number least significant byte first, so 0x1234 as UINT16 becomes 34 12; a value
    // above max names the allowed range in error.
    auto unsignedOf = [&](uint64_t max, int bytes) {
        const std::optional<uint64_t> n = Number(value);
        if (!n || *n > max) {
            error = "\"" + param.name + "\" needs a number from 0 to " + std::to_string(max);
            return false;
        }
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(*n >> (8 * i)));
        return true;
    };
    switch (param.type) {
        case ParamType::UInt8:
            return unsignedOf(0xFF, 1);
        case ParamType::UInt16:
            return unsignedOf(0xFFFF, 2);
        case ParamType::UInt32:
            return unsignedOf(0xFFFFFFFF, 4);
        case ParamType::DeviceAddress: {
            // The address bytes are appended in the order ParseDeviceAddress returns them, the
            // same helper cgs_main uses for the preset's address.
            const auto address = ParseDeviceAddress(Trim(value));
            if (!address) {
                error = "\"" + param.name + "\" needs a device address of 12 hex digits";
                return false;
            }
            out.insert(out.end(), address->begin(), address->end());
            return true;
        }
        case ParamType::String: {
            // Only the first and last characters must be quotes, so quotes inside the text are
            // kept as they are; the text is padded with zero bytes to the declared size, so "abc"
            // with size 5 becomes 61 62 63 00 00.
            value = Trim(value);
            if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
                error = "\"" + param.name + "\" needs text in double quotes";
                return false;
            }
            value = value.substr(1, value.size() - 2);
            if (value.size() > param.size) {
                error = "\"" + param.name + "\" is longer than " + std::to_string(param.size) +
                        " bytes";
                return false;
            }
            out.insert(out.end(), value.begin(), value.end());
            out.insert(out.end(), param.size - value.size(), uint8_t{0});
            return true;
        }
        // A BYTES value may hold any number of bytes, including none; finishEntry checks the
        // entry's total size afterwards.
        case ParamType::Bytes:
            if (!AppendHexBytes(value, out)) {
                error = "\"" + param.name + "\" needs hex bytes such as 0A 1B 2C";
                return false;
            }
            return true;
    }
    return false;
}

}  // namespace

// Linear search returning the first match; ParseDefinitions refuses duplicate names and ids, so a
// match is unique.
const EntryDef* Definitions::FindByName(std::string_view name) const {
    for (const EntryDef& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

const EntryDef* Definitions::FindById(uint16_t id) const {
    for (const EntryDef& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

// Appends to out rather than replacing it. Outside means no SECTION seen yet, OtherSection skips a
// section not named "Config Data Entries", InSection expects COMMAND lines, BeforeBrace expects
// the opening brace of the last command, and InCommand reads PARAM lines until the closing brace.
bool ParseDefinitions(std::string_view text, const std::string& fileName, Definitions& out,
                      std::string& error) {
    enum class Where {
        Outside,
        OtherSection,
        InSection,
        BeforeBrace,
        InCommand
    } where = Where::Outside;
    bool sawSection = false;
    const std::vector<std::string_view> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t n = i + 1;
        const std::string_view line = Trim(lines[i]);
        if (IsCommentOrBlank(line)) continue;
        std::string_view rest;
        // A SECTION line is recognised anywhere except inside a command or before its brace, where
        // it falls through to those states' errors; several "Config Data Entries" sections may
        // appear and their commands accumulate.
        if (line.substr(0, 8) == "SECTION " && where != Where::BeforeBrace &&
            where != Where::InCommand) {
            const auto name = QuotedName(Trim(line.substr(8)), rest);
            if (!name || !rest.empty()) {
                error = At(fileName, n, "expected SECTION \"<name>\"");
                return false;
            }
            const bool ours = *name == "Config Data Entries";
            sawSection = sawSection || ours;
            where = ours ? Where::InSection : Where::OtherSection;
            continue;
        }
        switch (where) {
            case Where::Outside:
                // Any line before the first SECTION is an error, whatever it says.
                error = At(fileName, n, "expected SECTION \"Config Data Entries\"");
                return false;
            case Where::OtherSection:
                continue;  // sections this generator has no use for
            case Where::InSection: {
                if (line.substr(0, 8) != "COMMAND ") {
                    error = At(fileName, n, "expected COMMAND \"<name>\" <id>");
                    return false;
                }
                const auto name = QuotedName(Trim(line.substr(8)), rest);
                const auto id = Number(rest);
                if (!name || !id || *id > 0xFFFF) {
                    error = At(fileName, n, "expected COMMAND \"<name>\" <id from 0 to 0xFFFF>");
                    return false;
                }
                // Names and ids must be unique across every section, which is what lets FindByName
                // and FindById return the single match.
                if (out.FindByName(*name) || out.FindById(static_cast<uint16_t>(*id))) {
                    error = At(fileName, n, "COMMAND \"" + *name + "\" or its id is defined twice");
                    return false;
                }
                out.entries.push_back(EntryDef{*name, static_cast<uint16_t>(*id), {}});
                where = Where::BeforeBrace;
                break;
            }
            case Where::BeforeBrace:
                if (line != "{") {
                    error = At(fileName, n, "expected '{'");
                    return false;
                }
                where = Where::InCommand;
                break;
            case Where::InCommand: {
                if (line == "}") {
                    // A command with no parameters is refused, so every encoded entry has at least
                    // one value to take.
                    if (out.entries.back().params.empty()) {
                        error = At(fileName, n,
                                   "COMMAND \"" + out.entries.back().name + "\" has no PARAM");
                        return false;
                    }
                    where = Where::InSection;
                    break;
                }
                // A line that is not PARAM leaves name empty and rest empty, so typeName is empty
                // as well and the single type error below covers both cases.
                const auto name = line.substr(0, 6) == "PARAM "
                                      ? QuotedName(Trim(line.substr(6)), rest)
                                      : std::nullopt;
                // The type is the word up to the first space; whatever follows it is the size
                // text, which only STRING may have.
                const std::string_view typeName = rest.substr(0, rest.find(' '));
                const auto type = name ? TypeNamed(typeName) : std::nullopt;
                if (!type) {
                    error = At(
                        fileName, n,
                        "expected PARAM \"<name>\" UINT8|UINT16|UINT32|BDADDR|STRING <size>|BYTES");
                    return false;
                }
                ParamDef param{*name, *type, 0};
                const std::string_view sizeText = Trim(rest.substr(typeName.size()));
                if (*type == ParamType::String) {
                    const auto size = Number(sizeText);
                    // A STRING size must be 1 to 248; its value is later padded to exactly this
                    // many bytes.
                    if (!size || *size == 0 || *size > 248) {
                        error = At(fileName, n, "STRING needs a size from 1 to 248");
                        return false;
                    }
                    param.size = static_cast<size_t>(*size);
                } else if (!sizeText.empty()) {
                    error = At(fileName, n, "unexpected text after the type");
                    return false;
                }
                EntryDef& entry = out.entries.back();
                // Once a BYTES parameter is present nothing may follow it, which also rules out a
                // second BYTES; this is what lets ParseSource join continuation lines onto the
                // last value.
                if (!entry.params.empty() && entry.params.back().type == ParamType::Bytes) {
                    error = At(fileName, n, "only one BYTES parameter, and it comes last");
                    return false;
                }
                entry.params.push_back(std::move(param));
                break;
            }
        }
    }
    // The file ended inside a command, before its brace or before its closing brace; the error is
    // reported at the last line.
    if (where == Where::BeforeBrace || where == Where::InCommand) {
        error = At(fileName, lines.size(),
                   "COMMAND \"" + out.entries.back().name + "\" is not closed with '}'");
        return false;
    }
    // A file holding only other sections, or none at all, yields no entries and is refused.
    if (!sawSection) {
        error = At(fileName, lines.size(), "no SECTION \"Config Data Entries\"");
        return false;
    }
    return true;
}

// BeforeDefinition expects the DEFINITION line, Outside expects an ENTRY line, BeforeBrace the
// opening brace, and InEntry parameter lines until the closing brace; entries are appended to
// out.entries and the definition file's name goes to out.definitionName.
bool ParseSource(std::string_view text, const std::string& fileName, const Definitions& definitions,
                 Source& out, std::string& error) {
    enum class Where {
        BeforeDefinition,
        Outside,
        BeforeBrace,
        InEntry
    } where = Where::BeforeDefinition;
    const EntryDef* entry = nullptr;
    std::map<std::string, std::string> values;  // parameter name -> value text
    // Points at a stored value inside values; std::map keeps element addresses stable across
    // insertions, so the pointer stays valid until values is cleared at the next ENTRY.
    std::string* continued = nullptr;           // a BYTES value that goes on over lines
    size_t entryLine = 0;
    // Encodes the parameters in the order the definitions declare them, not the order the source
    // gives them. A missing value is reported at the closing brace line n, while an encoding error
    // is reported at the ENTRY line.
    auto finishEntry = [&](size_t n) {
        std::vector<uint8_t> data;
        for (const ParamDef& p : entry->params) {
            const auto it = values.find(p.name);
            if (it == values.end()) {
                error = At(fileName, n,
                           "ENTRY \"" + entry->name + "\" has no value for \"" + p.name + "\"");
                return false;
            }
            if (!EncodeValue(p, it->second, data, error)) {
                error = At(fileName, entryLine, error);
                return false;
            }
        }
        // The entry's total encoded size must not exceed 65535 bytes; a large BYTES value is what
        // can reach this.
        if (data.size() > 0xFFFF) {
            error = At(fileName, entryLine,
                       "ENTRY \"" + entry->name + "\" holds more than 65535 bytes");
            return false;
        }
        // The same entry given twice within one source is refused here; cgs_main separately
        // refuses entries repeated across sources.
        for (const ConfigEntry& e : out.entries)
            if (e.id == entry->id) {
                error = At(fileName, entryLine, "ENTRY \"" + entry->name + "\" is given twice");
                return false;
            }
        out.entries.push_back(ConfigEntry{entry->id, std::move(data)});
        return true;
    };

    const std::vector<std::string_view> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t n = i + 1;
        const std::string_view line = Trim(lines[i]);
        if (IsCommentOrBlank(line)) continue;
        std::string_view rest;
        switch (where) {
            case Where::BeforeDefinition: {
                // The first line names the definition file the source was written for.
                if (line.substr(0, 11) != "DEFINITION " || Trim(line.substr(11)).size() < 3 ||
                    Trim(line.substr(11)).front() != '<' || Trim(line.substr(11)).back() != '>') {
                    error = At(fileName, n, "the first line must be DEFINITION <definition file>");
                    return false;
                }
                const std::string_view named = Trim(line.substr(11));
                out.definitionName = std::string(named.substr(1, named.size() - 2));
                where = Where::Outside;
                break;
            }
            case Where::Outside: {
                const auto name = line.substr(0, 6) == "ENTRY "
                                      ? QuotedName(Trim(line.substr(6)), rest)
                                      : std::nullopt;
                if (!name || !rest.empty()) {
                    error = At(fileName, n, "expected ENTRY \"<name>\"");
                    return false;
                }
                // Entries are looked up by the exact name the definitions gave them; an unknown
                // name stops parsing.
                entry = definitions.FindByName(*name);
                if (!entry) {
                    error = At(fileName, n, "ENTRY \"" + *name + "\" is not in the definitions");
                    return false;
                }
                // Values are gathered afresh for each entry, and entryLine remembers where it
                // began for later error messages.
                values.clear();
                entryLine = n;
                where = Where::BeforeBrace;
                break;
            }
            case Where::BeforeBrace:
                if (line != "{") {
                    error = At(fileName, n, "expected '{'");
                    return false;
                }
                where = Where::InEntry;
                break;
            case Where::InEntry: {
                // A closing brace always ends the entry, even while a BYTES value is being
                // continued.
                if (line == "}") {
                    if (!finishEntry(n)) return false;
                    continued = nullptr;
                    where = Where::Outside;
                    break;
                }
                // A line that does not start with a quote is accepted only as a continuation of a
                // BYTES value and is joined with a space, so byte pairs on separate lines stay
                // separated, as in the test's 32-byte lines.
                if (line.front() != '"') {
                    if (!continued) {
                        error = At(fileName, n, "expected \"<parameter>\" = <value>");
                        return false;
                    }
                    *continued += ' ';
                    *continued += line;
                    break;
                }
                const auto name = QuotedName(line, rest);
                if (!name || rest.empty() || rest.front() != '=') {
                    error = At(fileName, n, "expected \"<parameter>\" = <value>");
                    return false;
                }
                const ParamDef* param = nullptr;
                // If the definitions held two parameters of one name the last would win, but
                // ParseDefinitions does not stop that, so only names are matched here.
                for (const ParamDef& p : entry->params)
                    if (p.name == *name) param = &p;
                if (!param) {
                    error = At(fileName, n,
                               "ENTRY \"" + entry->name + "\" has no parameter \"" + *name + "\"");
                    return false;
                }
                // The same parameter given twice in one entry is refused rather than overwritten.
                if (values.count(*name)) {
                    error = At(fileName, n, "\"" + *name + "\" is given twice");
                    return false;
                }
                // The value is stored first and referenced afterwards, so continuation lines
                // extend the stored copy through continued.
                std::string& value = values[*name] = std::string(Trim(rest.substr(1)));
                // Starting any non-BYTES parameter clears continued, so a bare line after it is an
                // error rather than being joined to an earlier BYTES value.
                continued = param->type == ParamType::Bytes ? &value : nullptr;
                // Only a BYTES value may start empty, since its bytes can all come on the
                // following lines.
                if (value.empty() && !continued) {
                    error = At(fileName, n, "\"" + *name + "\" has no value");
                    return false;
                }
                break;
            }
        }
    }
    // A file that is empty or holds only comments never reached the DEFINITION line.
    if (where == Where::BeforeDefinition) {
        error = At(fileName, lines.size(), "the first line must be DEFINITION <definition file>");
        return false;
    }
    // Ending in BeforeBrace or InEntry means the last entry was never closed; entry is set in both
    // states, so its name can be reported.
    if (where != Where::Outside) {
        error = At(fileName, lines.size(), "ENTRY \"" + entry->name + "\" is not closed with '}'");
        return false;
    }
    return true;
}

}  // namespace tamsel::tools::cgs
