/*
 * Converts relay.bin between its bytes and an editable text, in two text forms: a structured one
 * with an amount line, one relay line per section and indented port lines, and an as-written one
 * that keeps every file line in order. ReadRelayBin and ReadText fill the same Model, which Bytes
 * and Text render. RelayBinToText keeps the structured form only when reading it back rebuilds the
 * input byte for byte; otherwise it uses the as-written form, checked the same way.
 * RelayBinFromText picks the reader by the as-written marker line.
 */
#include "job/relay_bin_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <vector>

namespace tamsel {
namespace {

// A relay.bin key and its word in the text form, in the order relay.bin is written.
struct Field {
    const char* key;
    const char* word;
};
// The array order is the write order: Bytes puts the leading keys before a section's port keys and
// the trailing ones after them, and Text puts both groups on the relay line in this order.
constexpr std::array<Field, 4> kLeadingFields{
    {{"Name", "name"}, {"RelayType", "type"}, {"TotalPort", "ports"}, {"RCS_VER", "rcs"}}};
constexpr std::array<Field, 3> kTrailingFields{
    {{"Baudrate", "baud"}, {"OpenDelay", "opendelay"}, {"TransDelay", "transdelay"}}};
constexpr std::array<Field, 3> kPortFields{
    {{"Name", "name"}, {"Uart", "uart"}, {"AppBaud", "appbaud"}}};

// values is keyed by the text word, not the relay.bin key, so both readers fill it alike; ports is
// ordered by number, so Bytes writes ports in ascending order whatever order the file had.
struct Section {
    std::string name;
    std::map<std::string, std::string> values;                // word -> value
    std::map<int, std::map<std::string, std::string>> ports;  // port -> word -> value
};
// amount is kept as written, not as a number, so any RelayAmount value, even one that is not
// numeric, comes back unchanged.
struct Model {
    std::string amount;
    std::vector<Section> sections;
};

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string Bytes(const Model& model) {
    // Lines end with a bare LF, and the header is always [Summary] then RelayAmount. Example:
    // section Relay2 with name R, baud 9600 and port 2 uart 1 gives
    // "[Relay2]\nName=R\nUnit2_Uart=1\nBaudrate=9600\n".
    std::string bytes = "[Summary]\nRelayAmount=" + model.amount + "\n";
    const auto put = [&bytes](const std::map<std::string, std::string>& values, const Field& field,
                              const std::string& prefix) {
        const auto it = values.find(field.word);
        if (it != values.end()) bytes += prefix + field.key + "=" + it->second + "\n";
    };
    for (const Section& section : model.sections) {
        bytes += "[" + section.name + "]\n";
        for (const Field& field : kLeadingFields) put(section.values, field, "");
        for (const auto& [port, values] : section.ports) {
            for (const Field& field : kPortFields) {
                put(values, field, "Unit" + std::to_string(port) + "_");
            }
        }
        for (const Field& field : kTrailingFields) put(section.values, field, "");
    }
    return bytes;
}

bool NeedsQuotes(std::string_view value) {
    // An empty value gets quotes so that it still forms a word; a blank, tab or '#' would end an
    // unquoted word, and Words rejects a '"' inside one.
    return value.empty() || value.find_first_of(" \t\"#\\") != std::string_view::npos;
}

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// value as one word of a text line: itself, or in double quotes with '"' and '\' escaped by a
// '\' and every control character but a tab written as \xNN.
std::string Token(std::string_view value) {
    // Example: a"b becomes "a\"b", and a value holding a CR becomes "\x0D"; a tab stays raw inside
    // the quotes, where Words keeps it.
    if (!NeedsQuotes(value) &&
        std::none_of(value.begin(), value.end(), [](char c) { return IsControl(c); })) {
        return std::string(value);
    }
    static const char* const kDigits = "0123456789ABCDEF";
    std::string token = "\"";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            token += '\\';
            token += c;
        } else if (IsControl(c) && c != '\t') {
            token += std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
        } else {
            token += c;
        }
    }
    return token + "\"";
}

std::string Text(const Model& model) {
    std::string text =
        "# relay.bin as text: tamsel-cli --relay-bin-from-text writes it back (see\n"
        "# tamsel-cli --help). amount: [Summary] RelayAmount. relay SECTION: name, type, ports,\n"
        "# rcs, baud, opendelay, transdelay. port P: its Unit<P>_ name, uart and appbaud.\n"
        "amount " +
        Token(model.amount) + "\n";
    const auto words = [](const std::map<std::string, std::string>& values, const auto& fields) {
        std::string line;
        for (const Field& field : fields) {
            const auto it = values.find(field.word);
            if (it != values.end()) line += std::string(" ") + field.word + " " + Token(it->second);
        }
        return line;
    };
    for (const Section& section : model.sections) {
        // Each relay line carries only the fields its section has; ports follow on their own
        // indented lines, which ReadText assigns to the last relay line.
        text += "relay " + Token(section.name) + words(section.values, kLeadingFields) +
                words(section.values, kTrailingFields) + "\n";
        for (const auto& [port, values] : section.ports) {
            text += "  port " + std::to_string(port) + words(values, kPortFields) + "\n";
        }
    }
    return text;
}

std::vector<std::string_view> Lines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < bytes.size();) {
        // Splits on LF only, so a CR stays at the end of its line. A final LF adds no empty line,
        // so "a\n" and "a" both give the one line a, while "a\n\nb" gives a, an empty line and b;
        // empty input gives no lines.
        const size_t end = std::min(bytes.find('\n', at), bytes.size());
        lines.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A line for a message, its control characters as \xNN so that the message stays one line.
std::string Quoted(std::string_view line) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string text = "\"";
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            text += std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// The port number of a "Unit<P>_<field>" key, 0 when it is none.
int PortOfKey(std::string_view key, std::string& field) {
    // The prefix is matched without regard to case, then one to three digits must come before the
    // first '_': "Unit12_AppBaud" gives 12 with field appbaud, "Unit03_Name" gives 3, and
    // "Unit_Name", "Unit1234_Name" or "Unit0_Name" give 0.
    if (Lower(key.substr(0, 4)) != "unit") return 0;
    const size_t bar = key.find('_');
    if (bar == std::string_view::npos || bar == 4 || bar > 7) return 0;
    int port = 0;
    for (char c : key.substr(4, bar - 4)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        port = port * 10 + (c - '0');
    }
    field = Lower(key.substr(bar + 1));
    return port;
}

// Reads relay.bin loosely into the model: every line a [section] or a key the station reads.
// A file it does not fit keeps its as-written form, so it needs no reason.
bool ReadRelayBin(std::string_view bytes, Model& model) {
    const std::vector<std::string_view> lines = Lines(bytes);
    Section* current = nullptr;
    bool summary = false;
    for (const std::string_view line : lines) {
        // Any control byte but a tab fails, CR included, so a file with CR LF line ends always
        // falls back to the as-written form.
        const bool control = std::any_of(line.begin(), line.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 && c != '\t';
        });
        if (control) return false;
        if (line.starts_with("[") && line.ends_with("]")) {
            const std::string name(line.substr(1, line.size() - 2));
            // The first section must be [Summary], in any case; a later [Summary] becomes an
            // ordinary section.
            if (!summary) {
                if (Lower(name) != "summary") return false;
                summary = true;
                continue;
            }
            current = &model.sections.emplace_back(Section{name, {}, {}});
            continue;
        }
        const size_t eq = line.find('=');
        // An empty line, a line without '=' or a key before [Summary] fails, since the model has
        // no place for it.
        if (eq == std::string_view::npos || !summary) return false;
        const std::string_view key = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        if (!current) {
            // Between [Summary] and the first relay section only RelayAmount is read; a repeated
            // RelayAmount overwrites the earlier one.
            if (Lower(key) != "relayamount") return false;
            model.amount = value;
            continue;
        }
        std::string portField;
        const int port = PortOfKey(key, portField);
        const auto find = [&](const auto& fields, std::string_view name) -> const Field* {
            for (const Field& field : fields) {
                if (Lower(field.key) == Lower(name)) return &field;
            }
            return nullptr;
        };
        // A Unit key whose field is not a port field is tried as a relay field next, and so fails.
        const Field* field = port > 0 ? find(kPortFields, portField) : nullptr;
        if (field) {
            // try_emplace keeps the first value of a repeated key; Bytes then writes one line
            // where the file had two, and the round-trip check sends such a file to the as-written
            // form.
            current->ports[port].try_emplace(field->word, value);
            continue;
        }
        field = find(kLeadingFields, key);
        if (!field) field = find(kTrailingFields, key);
        if (!field) return false;
        current->values.try_emplace(field->word, value);
    }
    return summary;
}

// Splits one text line into words: blanks part them, double quotes hold blanks ('\' escapes
// '"' and '\'), '#' outside quotes starts a comment.
bool Words(std::string_view line, std::vector<std::string>& words, std::string& error) {
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '#') break;
        std::string word;
        if (c == '"') {
            // Inside quotes, \xHH with two hex digits becomes one byte, a backslash before any
            // other character takes that character as it stands, and the closing quote ends the
            // word even when no blank follows, so "a"b reads as the two words a and b.
            for (++i;; ++i) {
                if (i >= line.size()) {
                    error = "a quoted value has no closing '\"'";
                    return false;
                }
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
                    std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                    std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
                    word += static_cast<char>(
                        std::stoi(std::string(line.substr(i + 2, 2)), nullptr, 16));
                    i += 3;
                    continue;
                }
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#') {
                if (line[i] == '"') {
                    error = "a '\"' inside a word; quote the whole value";
                    return false;
                }
                word += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return true;
}

bool KnownWord(const auto& fields, const std::string& word) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const Field& field) { return word == field.word; });
}

bool ReadText(std::string_view text, Model& model, std::string& error) {
    bool amount = false;
    std::set<std::string> sectionNames;
    const std::vector<std::string_view> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string at = "line " + std::to_string(i + 1) + " (" + Quoted(line) + ")";
        std::vector<std::string> words;
        if (!Words(line, words, error)) {
            error = at + ": " + error;
            return false;
        }
        if (words.empty()) continue;
        const std::string& kind = words[0];
        const auto pairs = [&](std::map<std::string, std::string>& values,
                               const auto& isWord) -> bool {
            // Words after the first two come in word and value pairs: "port 3 uart 1 appbaud"
            // fails because appbaud has no value, and a word given twice fails rather than keeping
            // one of its values.
            for (size_t w = 2; w < words.size(); w += 2) {
                if (!isWord(words[w])) {
                    error = at + ": \"" + words[w] + "\" is no word of a " + kind + " line";
                    return false;
                }
                if (w + 1 >= words.size()) {
                    error = at + ": \"" + words[w] + "\" has no value";
                    return false;
                }
                if (!values.try_emplace(words[w], words[w + 1]).second) {
                    error = at + ": \"" + words[w] + "\" is given twice";
                    return false;
                }
            }
            return true;
        };
        if (kind == "amount") {
            // The amount line must come once, before any relay line, with exactly one value.
            if (amount || !model.sections.empty() || words.size() != 2) {
                error = at + ": one \"amount N\" line comes before the relay lines";
                return false;
            }
            model.amount = words[1];
            amount = true;
        } else if (kind == "relay") {
            // The section name may hold no brackets, which would break its [SECTION] line, and may
            // not be summary in any case; names are compared without case, so Relay5 and relay5
            // count as the same section.
            if (words.size() < 2 || words[1].empty() ||
                words[1].find_first_of("[]") != std::string::npos || Lower(words[1]) == "summary") {
                error = at + ": a relay line starts \"relay SECTION\" (such as Relay5 or Relay5_2)";
                return false;
            }
            if (!sectionNames.insert(Lower(words[1])).second) {
                error = at + ": the section " + words[1] + " is given twice";
                return false;
            }
            Section& section = model.sections.emplace_back(Section{words[1], {}, {}});
            if (!pairs(section.values, [](const std::string& word) {
                    return KnownWord(kLeadingFields, word) || KnownWord(kTrailingFields, word);
                })) {
                return false;
            }
        } else if (kind == "port") {
            int port = 0;
            // The port must be one to three digits without a leading zero and from 1 to 255, so
            // "port 07" and "port 300" fail; the line belongs to the last relay line before it.
            const bool number = words.size() >= 2 && !words[1].empty() && words[1].size() <= 3 &&
                                words[1][0] != '0' &&
                                std::all_of(words[1].begin(), words[1].end(), [](char c) {
                                    return std::isdigit(static_cast<unsigned char>(c));
                                });
            if (number) port = std::stoi(words[1]);
            if (model.sections.empty() || port < 1 || port > 255) {
                error = at + ": a port line is \"port P\" (1 to 255) under a relay line";
                return false;
            }
            Section& section = model.sections.back();
            if (section.ports.count(port)) {
                error = at + ": port " + words[1] + " of " + section.name + " is given twice";
                return false;
            }
            if (!pairs(section.ports[port],
                       [](const std::string& word) { return KnownWord(kPortFields, word); })) {
                return false;
            }
        } else {
            error = at + ": a line starts with amount, relay or port, not \"" + kind + "\"";
            return false;
        }
    }
    if (!amount) {
        error = "no \"amount N\" line (relay.bin's RelayAmount)";
        return false;
    }
    return true;
}

// The as-written form: one text line for each line of relay.bin, in its order, so that any
// file, whatever its layout, comes back byte for byte.
constexpr std::string_view kAsWritten = "as-written";

// The relay's own field whose key (or, with byWord, whose word) is text.
const Field* RelayField(std::string_view text, bool byWord) {
    const auto find = [&](const auto& fields) -> const Field* {
        for (const Field& field : fields) {
            if (text == (byWord ? field.word : field.key)) return &field;
        }
        return nullptr;
    };
    const Field* field = find(kLeadingFields);
    return field ? field : find(kTrailingFields);
}

// The text line for one line of relay.bin: its section or key when it is spelt as relay.bin is
// written, else the line as it stands.
std::string AsWrittenLine(std::string_view line) {
    // Each kind but line is rebuilt by ReadAsWritten in the spelling relay.bin is written with, so
    // a key is taken only when spelt exactly that way: "baudrate=9600" and "Unit03_Name=x" stay
    // line entries.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
        return "section " + Token(line.substr(1, line.size() - 2));
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
        const std::string_view key = line.substr(0, eq);
        // Only the first '=' splits the line, so any later '=' stays in the value.
        const std::string value = Token(line.substr(eq + 1));
        if (key == "RelayAmount") return "amount " + value;
        if (const Field* field = RelayField(key, false))
            return std::string(field->word) + " " + value;
        std::string portField;
        const int port = PortOfKey(key, portField);
        for (const Field& field : kPortFields) {
            // Comparing with the key rebuilt from the number rejects leading zeros and other
            // letter case, which the way back could not reproduce.
            if (port > 0 && key == "Unit" + std::to_string(port) + "_" + field.key)
                return "port " + std::to_string(port) + " " + field.word + " " + value;
        }
    }
    return "line " + Token(line);
}

std::string AsWrittenText(std::string_view bytes) {
    std::vector<std::string_view> lines = Lines(bytes);
    // Lines hides whether the last line had an LF, so unended records it, and ended counts the
    // lines that had one. Example: "A\r\nB" gives lines "A\r" and "B", ended 1, crlf true, and the
    // text lines lineend crlf, line A, line B, unended.
    const bool unended = !bytes.empty() && bytes.back() != '\n';
    const size_t ended = lines.size() - (unended ? 1 : 0);
    const bool crlf =
        ended > 0 && std::all_of(lines.begin(), lines.begin() + ended,
                                 [](std::string_view l) { return l.ends_with('\r'); });
    std::string text =
        "# relay.bin as written, one line of it on each line below, in its order:\n"
        "# tamsel-cli --relay-bin-from-text writes it back byte for byte. section: a [SECTION]\n"
        "# line. amount, name, type, ports, rcs, baud, opendelay, transdelay and \"port P\" with\n"
        "# name, uart or appbaud: that key's line. line: any other line as it stands. lineend\n"
        "# crlf: every line ends CR LF. unended: the last line has no line end.\n";
    text += std::string(kAsWritten) + "\n";
    if (crlf) text += "lineend crlf\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (crlf && i < ended) line.remove_suffix(1);
        text += AsWrittenLine(line) + "\n";
    }
    if (unended) text += "unended\n";
    return text;
}

// The word lines of a text, each with its line number.
using WordLineList = std::vector<std::pair<size_t, std::vector<std::string>>>;

// Blank and comment-only lines yield no entry, but the stored number is the line's place in the
// whole text, so errors match what an editor shows.
bool WordLines(std::string_view text, WordLineList& out, std::string& error) {
    const std::vector<std::string_view> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::vector<std::string> words;
        if (!Words(line, words, error)) {
            error = "line " + std::to_string(i + 1) + " (" + Quoted(line) + "): " + error;
            return false;
        }
        if (!words.empty()) out.emplace_back(i + 1, std::move(words));
    }
    return true;
}

bool IsAsWritten(const WordLineList& lines) {
    return !lines.empty() &&
           lines.front().second == std::vector<std::string>{std::string(kAsWritten)};
}

bool ReadAsWritten(const WordLineList& lines, std::string& bytes, std::string& error) {
    std::string lineEnd = "\n";
    std::vector<std::string> out;
    bool unended = false;
    for (size_t n = 1; n < lines.size(); ++n) {
        const std::vector<std::string>& words = lines[n].second;
        const std::string at = "line " + std::to_string(lines[n].first);
        const std::string& kind = words[0];
        if (unended) {
            error = at + ": nothing follows \"unended\"";
            return false;
        }
        const auto takes = [&](size_t count, const char* form) {
            if (words.size() == count) return true;
            error = at + ": " + form;
            return false;
        };
        // lineend may only come before the first file line; "lineend lf" is accepted and keeps the
        // LF default.
        if (kind == "lineend") {
            if (!takes(2, "\"lineend crlf\" or \"lineend lf\"")) return false;
            if (!out.empty() || (words[1] != "crlf" && words[1] != "lf")) {
                error = at + ": \"lineend crlf\" or \"lineend lf\" comes before the file's lines";
                return false;
            }
            lineEnd = words[1] == "crlf" ? "\r\n" : "\n";
        } else if (kind == "unended") {
            if (!takes(1, "\"unended\" stands alone")) return false;
            if (out.empty()) {
                error = at + ": \"unended\" follows the file's last line";
                return false;
            }
            unended = true;
        } else if (kind == "section") {
            if (!takes(2, "\"section NAME\"")) return false;
            out.push_back("[" + words[1] + "]");
        } else if (kind == "line") {
            if (!takes(2, "\"line TEXT\", the text in double quotes when it holds a blank"))
                return false;
            out.push_back(words[1]);
        } else if (kind == "amount") {
            if (!takes(2, "\"amount N\"")) return false;
            out.push_back("RelayAmount=" + words[1]);
        } else if (kind == "port") {
            if (!takes(4, "\"port P WORD VALUE\"")) return false;
            // Port numbers here run from 1 to 999 with no leading zero, wider than the structured
            // form's 1 to 255, since PortOfKey takes up to three digits from a file.
            const bool number = !words[1].empty() && words[1].size() <= 3 && words[1][0] != '0' &&
                                std::all_of(words[1].begin(), words[1].end(), [](char c) {
                                    return std::isdigit(static_cast<unsigned char>(c));
                                });
            const auto field = std::find_if(kPortFields.begin(), kPortFields.end(),
                                            [&](const Field& f) { return words[2] == f.word; });
            if (!number || field == kPortFields.end()) {
                error = at +
                        ": \"port P WORD VALUE\" with P from 1 to 999 and WORD name, uart or "
                        "appbaud";
                return false;
            }
            out.push_back("Unit" + words[1] + "_" + field->key + "=" + words[3]);
        } else {
            // Any other first word must be a relay's text word, mapped back to its relay.bin key,
            // such as baud to Baudrate.
            const Field* field = RelayField(kind, true);
            if (!field) {
                error = at +
                        ": a line of the as-written form starts with section, line, amount, "
                        "port, lineend, unended or a relay's word, not \"" +
                        kind + "\"";
                return false;
            }
            if (!takes(2, "a relay's word and its value")) return false;
            out.push_back(std::string(field->key) + "=" + words[1]);
        }
    }
    bytes.clear();
    // The line end follows every line but the last when unended is set. Example: lineend crlf,
    // line A, line B, unended gives "A\r\nB"; no file lines give empty bytes.
    for (size_t i = 0; i < out.size(); ++i) {
        bytes += out[i];
        if (!(unended && i + 1 == out.size())) bytes += lineEnd;
    }
    return true;
}

}  // namespace

bool RelayBinToText(std::string_view bytes, std::string& text, std::string& error) {
    // The form of one line per relay and port when it writes these bytes again, else the file
    // line by line; the proof is the way back itself.
    Model model;
    // ReadRelayBin accepts files that the structured form cannot rebuild, such as ones with
    // repeated keys, leading-zero ports, other letter case or another field order, so the text is
    // read back and rendered, and kept only when the bytes match.
    if (ReadRelayBin(bytes, model)) {
        text = Text(model);
        Model again;
        std::string unused;
        if (ReadText(text, again, unused) && Bytes(again) == bytes) return true;
    }
    text = AsWrittenText(bytes);
    WordLineList lines;
    std::string back;
    // The as-written text is checked by the same round trip; a mismatch with no reader error gives
    // the general message alone, and text is cleared so that a failure leaves no partial output.
    if (!WordLines(text, lines, error) || !ReadAsWritten(lines, back, error) || back != bytes) {
        error = "the text form cannot hold this file" + (error.empty() ? "" : ": " + error);
        text.clear();
        return false;
    }
    return true;
}

bool RelayBinFromText(std::string_view text, std::string& bytes, std::string& error) {
    WordLineList lines;
    std::string wordError;
    // A text whose words cannot be read is no as-written one; the other form says why.
    if (WordLines(text, lines, wordError) && IsAsWritten(lines)) {
        // The marker decides the form: a text that starts with as-written is never read as the
        // structured form, even when ReadAsWritten fails.
        return ReadAsWritten(lines, bytes, error);
    }
    Model model;
    if (!ReadText(text, model, error)) return false;
    bytes = Bytes(model);
    return true;
}

}  // namespace tamsel
