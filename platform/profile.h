// Profile (INI) files as the station's settings use them: "[section]" lines followed by
// "key=value" lines.
//
// Section and key names compare without regard to ASCII case; the first section and the first
// key of a name win, as on Windows. An absent file, section or key gives the caller's default.
// Files written on Windows read as they are: CRLF line ends, a UTF-8 or UTF-16 byte-order mark.
// A file keeps its encoding and line ends when written back, and a write replaces one key in
// place, leaving every other line as it was.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

class ProfileFile {
public:
    // Reads the file. A missing file gives an empty profile and true; a file that exists but
    // cannot be read gives false and the reason in *error.
    bool Load(const std::string& path, std::string* error = nullptr);
    // Takes the file's bytes as they are on disk.
    void Parse(std::string_view bytes);

    bool HasSection(std::string_view section) const;
    // The value with surrounding blanks and one pair of matching quotes removed.
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view defaultValue) const;
    // A signed decimal number (leading blanks and sign allowed, stops at the first non-digit,
    // no digits gives 0, saturated to 32 bits). An absent key or an empty value gives the default.
    int32_t GetInt(std::string_view section, std::string_view key, int32_t defaultValue) const;

    // Replaces the key's value in place, or adds the key at the end of its section, or adds the
    // section at the end of the file.
    void SetString(std::string_view section, std::string_view key, std::string_view value);

    // The file's bytes in its own encoding and line ends.
    std::string Serialize() const;
    // Writes a temporary file beside path and renames it over path, so that the file is either
    // the old one or the new one, never a half-written one. false with the reason in *error.
    bool Save(const std::string& path, std::string* error = nullptr) const;

private:
    enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

    struct Entry {
        size_t line;  // index into lines_
        std::string value;
    };
    struct Section {
        size_t headerLine;
        size_t lastLine;  // the section's last key line (headerLine when it has none)
        std::map<std::string, Entry> keys;  // lower-case key -> first occurrence
    };

    void Index();

    std::vector<std::string> lines_;  // UTF-8, without line ends
    std::map<std::string, Section> sections_;  // lower-case name -> first occurrence
    Encoding encoding_ = Encoding::Utf8;
    bool crlf_ = false;
    bool finalNewline_ = true;
};

}  // namespace tamsel
