// Profile (INI) files as the station's settings use them: "[section]" lines followed by
// "key=value" lines.
//
// Section and key names compare without regard to ASCII case; the first section and the first
// key of a name win, as on Windows. An absent file, section or key gives the caller's default.
// Files written on Windows read as they are: CRLF line ends, a UTF-8 or UTF-16 byte-order mark,
// UTF-16 without one, a Windows code page. A file keeps its encoding and line ends when written
// back, and a write replaces one key in place, leaving every other line as it was. What does not
// read as settings (a line that is neither a section nor a key, a file that is no text) is kept
// as it is and named in Remarks(), so that the station can say what it made of the file.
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
    // What the last Load or Parse found unusual, one short phrase each (for example "line 3 is
    // neither a [section] nor a key=value line: skipped"); none for a plain settings file or a
    // missing one.
    const std::vector<std::string>& Remarks() const { return remarks_; }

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
    enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Utf16LeNoBom, Utf16BeNoBom, Latin1 };

    struct Entry {
        size_t line;  // index into lines_
        std::string value;
    };
    struct Section {
        size_t headerLine;
        size_t lastLine;  // the section's last key line (headerLine when it has none)
        std::map<std::string, Entry> keys;  // lower-case key -> first occurrence
    };

    // Finds the sections and keys; returns the lines that are neither, nor blank or comments.
    std::vector<size_t> Index();

    std::vector<std::string> lines_;           // UTF-8, without line ends
    std::map<std::string, Section> sections_;  // lower-case name -> first occurrence
    Encoding encoding_ = Encoding::Utf8;
    bool crlf_ = false;
    bool finalNewline_ = true;
    std::vector<std::string> remarks_;
};

}  // namespace tamsel
