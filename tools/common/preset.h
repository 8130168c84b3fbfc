// The device preset (.btp) that both tools read: one block of key = value lines.
//
//   # comment (also ';' or '//')
//   DevicePreset "20737 EEPROM (64 byte pages)"
//   {
//       Key = "text value"
//       OtherKey = 115200
//   }
//
// Keys are matched without regard to case; a value in double quotes loses its quotes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::tools {

struct Preset {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;  // in file order

    // The value of key, or nullptr.
    const std::string* Find(std::string_view key) const;
};

struct PresetParseResult {
    bool ok = false;
    Preset preset;
    std::string error;  // "line N: what is wrong"
};

PresetParseResult ParsePreset(std::string_view text);

// Text helpers the tools' readers share.
std::string_view Trim(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Splits text into lines (LF or CRLF); a UTF-8 byte-order mark at the start is dropped.
std::vector<std::string_view> SplitLines(std::string_view text);
// True for a blank line or one starting with '#', ';' or '//'.
bool IsCommentOrBlank(std::string_view trimmedLine);
// A whole number in decimal digits alone (no sign, blank or anything after them) up to
// 4294967295; nullopt for anything else.
std::optional<uint32_t> ParseDecimal(std::string_view text);

}  // namespace tamsel::tools
