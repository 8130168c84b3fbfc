/*
 * Parses a device preset's text into a name and an ordered list of key/value pairs, and provides
 * the line, text and number helpers that other readers share. ParsePreset splits the text with
 * SplitLines, trims each line, skips comments and blanks, and steps a four-state machine through
 * the DevicePreset line, the opening brace, the Key = value lines and the closing brace. It stops
 * at the first error, naming its line. Preset::Find then looks keys up without regard to case.
 */
#include "tools/common/preset.h"

#include <cctype>
#include <charconv>

namespace tamsel::tools {
namespace {

std::string LineError(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// A value in double quotes loses them; an unterminated quote is an error (nullopt-like flag).
bool Unquote(std::string_view raw, std::string& value) {
    // Only a leading quote starts unquoting; a lone '"' fails because it cannot also be the
    // closing quote. Quotes inside the value are kept, so "a"b" gives a"b.
    if (!raw.empty() && raw.front() == '"') {
        if (raw.size() < 2 || raw.back() != '"') return false;
        value.assign(raw.substr(1, raw.size() - 2));
    } else {
        value.assign(raw);
    }
    return true;
}

}  // namespace

const std::string* Preset::Find(std::string_view key) const {
    // A linear scan in file order, so of duplicate keys the first wins.
    for (const auto& [k, v] : values)
        if (EqualsNoCase(k, key)) return &v;
    return nullptr;
}

std::string_view Trim(std::string_view text) {
    // The cast keeps bytes above 0x7F from reaching isspace as negative values.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    size_t pos = 0;
    // Empty text gives no lines, and a final newline adds no empty line, because pos then equals
    // size.
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = eol + 1;
    }
    return lines;
}

bool IsCommentOrBlank(std::string_view line) {
    return line.empty() || line[0] == '#' || line[0] == ';' || line.substr(0, 2) == "//";
}

std::optional<uint32_t> ParseDecimal(std::string_view text) {
    // Only digits pass here; from_chars then reports anything above 4294967295 as out of range, so
    // "4294967296" gives nullopt, while "007" gives 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

PresetParseResult ParsePreset(std::string_view text) {
    PresetParseResult result;
    enum class Where { BeforeName, BeforeBrace, InBlock, AfterBlock } where = Where::BeforeName;
    const std::vector<std::string_view> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t lineNumber = i + 1;
        const std::string_view line = Trim(lines[i]);
        if (IsCommentOrBlank(line)) continue;
        switch (where) {
            case Where::BeforeName: {
                constexpr std::string_view kKeyword = "DevicePreset";
                if (line.substr(0, kKeyword.size()) != kKeyword) {
                    result.error = LineError(lineNumber, "expected DevicePreset \"<name>\"");
                    return result;
                }
                // An unquoted name is taken as it stands; only an empty name or an unterminated
                // quote is refused.
                if (!Unquote(Trim(line.substr(kKeyword.size())), result.preset.name) ||
                    result.preset.name.empty()) {
                    result.error =
                        LineError(lineNumber, "the preset needs a name in double quotes");
                    return result;
                }
                where = Where::BeforeBrace;
                break;
            }
            case Where::BeforeBrace:
                // The brace must stand alone on its own line; a name line ending in '{' already
                // fails the quote check above.
                if (line != "{") {
                    result.error = LineError(lineNumber, "expected '{'");
                    return result;
                }
                where = Where::InBlock;
                break;
            case Where::InBlock: {
                if (line == "}") {
                    where = Where::AfterBlock;
                    break;
                }
                // The line is split at the first '=', so values may contain '='. An empty key is
                // refused, but an empty value is allowed.
                const size_t eq = line.find('=');
                if (eq == std::string_view::npos || Trim(line.substr(0, eq)).empty()) {
                    result.error = LineError(lineNumber, "expected Key = value");
                    return result;
                }
                std::string value;
                if (!Unquote(Trim(line.substr(eq + 1)), value)) {
                    result.error = LineError(lineNumber, "unterminated double quote");
                    return result;
                }
                // Duplicate keys are all kept, in file order.
                result.preset.values.emplace_back(std::string(Trim(line.substr(0, eq))),
                                                  std::move(value));
                break;
            }
            case Where::AfterBlock:
                result.error = LineError(lineNumber, "text after the preset's closing '}'");
                return result;
        }
    }
    // Text holding only comments or blanks ends in BeforeName. lines.size() names the last line,
    // which is 0 for empty text.
    if (where != Where::AfterBlock) {
        result.error = LineError(lines.size(), where == Where::BeforeName
                                                   ? "no DevicePreset block"
                                                   : "the preset block is not closed with '}'");
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace tamsel::tools
