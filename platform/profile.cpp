/*
 * Reads and writes INI settings files line by line so that a file written back matches the
 * original except for the edited lines. Load reads a plain file whole and passes its bytes to
 * Parse. Parse picks the encoding, turns the text into UTF-8, splits it into lines_, and remembers
 * CRLF and the final newline. Index then maps lower-cased section and key names to the line of
 * their first occurrence, and SetString edits lines_ and re-runs Index so those line numbers stay
 * right. Serialize joins lines_ with the remembered line end and encodes them back, and Save hands
 * that to ReplaceFileWhole.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "platform/utf8.h"

namespace tamsel {
namespace {

// Lower-cases ASCII only: every byte of a multi-byte UTF-8 character is 0x80 or above and passes
// through unchanged, so names compare without case only in ASCII.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips ASCII blanks at both ends; an empty or all-blank view gives an empty one.
std::string_view Trim(std::string_view text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Encodes one code point as 1 to 4 UTF-8 bytes, the count chosen by its size. For example U+00E9
// is below 0x800, so 0xE9 >> 6 gives lead 0xC3 and 0xE9 & 0x3F gives 0xA9. Callers here pass
// nothing above U+10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Reads 16-bit units two bytes at a time in the given byte order; an odd last byte is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string out;
    const auto unit = [&](size_t i) -> uint32_t {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (b0 << 8U) | b1 : (b1 << 8U) | b0;
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t cp = unit(i);
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and the low unit is consumed.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                // An unpaired high surrogate becomes U+FFFD, and the unit after it is read on its
                // own in the next round.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // A lone low surrogate, or a high one in the last unit where no partner fits, also
            // becomes U+FFFD.
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

// Decodes one UTF-8 character at text[i]; false when the bytes there are not valid UTF-8.
bool NextUtf8(std::string_view text, size_t& i, uint32_t& cp) {
    // On failure i is left as it was, so each caller steps past the bad byte itself.
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    cp = Utf8CodePoint(text, i, length);
    i += length;
    return true;
}

// Writes each code point as one 16-bit unit, or as a surrogate pair above U+FFFF, with the unit's
// two bytes in the given order.
std::string Utf8ToUtf16(std::string_view text, bool bigEndian) {
    std::string out;
    const auto put = [&](uint32_t unit) {
        const auto hi = static_cast<char>(unit >> 8);
        const auto lo = static_cast<char>(unit & 0xFF);
        if (bigEndian) {
            out.push_back(hi);
            out.push_back(lo);
        } else {
            out.push_back(lo);
            out.push_back(hi);
        }
    };
    uint32_t cp = 0;
    for (size_t i = 0; i < text.size();) {
        // An invalid byte becomes U+FFFD and is skipped alone, so decoding resumes at the very
        // next byte.
        if (!NextUtf8(text, i, cp)) {
            cp = 0xFFFD;
            ++i;
        }
        // For example U+1F600 less 0x10000 is 0xF600, giving 0xD800 + (0xF600 >> 10) = 0xD83D and
        // 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Text in a Windows code page, taken as Latin-1, back in its own bytes: a character beyond
// Latin-1 (only ever one the station wrote) becomes '?'.
std::string Utf8ToLatin1(std::string_view text) {
    std::string out;
    uint32_t cp = 0;
    for (size_t i = 0; i < text.size();) {
        // An invalid byte also becomes '?'. Because Parse turns each Latin-1 byte into its own
        // code point through AppendUtf8, unedited text comes back as the same bytes.
        if (!NextUtf8(text, i, cp)) {
            cp = '?';
            ++i;
        }
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    }
    return out;
}

// UTF-16 saved without a byte-order mark: an INI file is mostly ASCII, so the high byte of
// most characters is zero and the low byte never is. The byte order, when it is such a file.
std::optional<bool> Utf16WithoutBom(std::string_view bytes) {
    // Only an even, non-empty length qualifies. Little-endian needs no zero in the even (low)
    // bytes and zeros in at least half of the odd ones; big-endian is the mirror. For example a=1
    // in UTF-16LE is 6 bytes, 3 units, 3 odd zeros and no even zero, so false. ASCII without
    // zeros, or all-zero bytes, give nullopt.
    if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
    size_t evenZeros = 0, oddZeros = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        evenZeros += bytes[i] == '\0';
        oddZeros += bytes[i + 1] == '\0';
    }
    const size_t units = bytes.size() / 2;
    if (evenZeros == 0 && oddZeros * 2 >= units) return false;  // little-endian
    if (oddZeros == 0 && evenZeros * 2 >= units) return true;   // big-endian
    return std::nullopt;
}

}  // namespace

// Parse({}) resets lines_, sections_, remarks_ and the encoding first, so a missing or unreadable
// file leaves an empty profile rather than the previous one.
bool ProfileFile::Load(const std::string& path, std::string* error) {
    Parse({});
    // Fills *error only when the caller gave somewhere to put it, and always yields false.
    const auto fail = [&](int err) {
        if (error) *error = "cannot read " + path + ": " + std::strerror(err);
        return false;
    };
    // Opened without waiting: a FIFO in the file's place would otherwise hold the station
    // until something writes into it. Only a plain file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // ENOENT is the only open failure taken as success: the profile stays empty with no remark.
    if (fd < 0) return errno == ENOENT ? true : fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // A directory is reported through EISDIR's strerror text; other kinds that are not plain files
    // get their own wording.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        if (error) {
            *error = "cannot read " + path + ": not a plain file (" +
                     (S_ISFIFO(st.st_mode)  ? "a FIFO"
                      : S_ISCHR(st.st_mode) ? "a character device"
                      : S_ISBLK(st.st_mode) ? "a block device"
                                            : "a socket") +
                     ")";
        }
        return false;
    }
    std::string bytes;
    char buffer[8192];
    // Reads to end of file and retries a read cut short by a signal. Any other error closes the
    // descriptor and fails, leaving the empty profile from the reset above.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    Parse(bytes);
    // An empty file parses to no lines; this remark says why every value falls back to its
    // default.
    if (bytes.empty()) remarks_.push_back("empty: every value takes its default");
    return true;
}

// Encodings are tried in this order: UTF-16 byte-order marks, the UTF-8 mark, UTF-16 guessed from
// zero bytes, valid UTF-8, else Latin-1. The guess must come before the UTF-8 test, because ASCII
// saved as UTF-16 is also valid UTF-8, zero bytes included.
void ProfileFile::Parse(std::string_view bytes) {
    std::string text;
    remarks_.clear();
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        encoding_ = Encoding::Utf16Le;
        text = Utf16ToUtf8(bytes.substr(2), false);
    } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
        encoding_ = Encoding::Utf16Be;
        text = Utf16ToUtf8(bytes.substr(2), true);
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding_ = Encoding::Utf8Bom;
        text = std::string(bytes.substr(3));
    } else if (const std::optional<bool> bigEndian = Utf16WithoutBom(bytes)) {
        encoding_ = *bigEndian ? Encoding::Utf16BeNoBom : Encoding::Utf16LeNoBom;
        text = Utf16ToUtf8(bytes, *bigEndian);
        remarks_.push_back(std::string("no byte-order mark: read as UTF-16") +
                           (*bigEndian ? "BE" : "LE"));
    } else if (IsValidUtf8(bytes)) {
        encoding_ = Encoding::Utf8;
        text = std::string(bytes);
    } else {
        // A file in a Windows code page: its bytes taken as Latin-1 characters.
        encoding_ = Encoding::Latin1;
        // Each byte becomes the code point of the same value, which Utf8ToLatin1 maps straight
        // back on Serialize.
        for (char c : bytes) AppendUtf8(text, static_cast<unsigned char>(c));
    }
    if (text.find('\0') != std::string::npos)
        remarks_.push_back("not a text file (it holds a zero byte)");

    lines_.clear();
    // One CRLF anywhere makes every line end in CRLF when the file is written back.
    crlf_ = text.find("\r\n") != std::string::npos;
    // An empty text counts as ending in a newline, so lines added to an empty profile each get a
    // line end.
    finalNewline_ = text.empty() || text.back() == '\n';
    size_t start = 0;
    // Splits on LF and drops one CR before it. A final newline adds no empty line, because the
    // loop stops once start reaches the end: "a\r\nb\r\n" gives the lines a and b.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        start = end + 1;
    }
    // Index returns 0-based line indices; remarks show them 1-based.
    const std::vector<size_t> skipped = Index();
    if (skipped.size() == 1) {
        remarks_.push_back("line " + std::to_string(skipped[0] + 1) +
                           " is neither a [section] nor a key=value line: skipped");
    } else if (skipped.size() > 1) {
        remarks_.push_back(
            std::to_string(skipped.size()) +
            " lines are neither a [section] nor a key=value line (the first is line " +
            std::to_string(skipped[0] + 1) + "): skipped");
    }
}

// Rebuilds sections_ from lines_. Blank lines and ; or # comments are passed over, a line starting
// with [ opens a section, and a line with = is a key of the current section. Anything else is
// returned as skipped. Keys before any section, or under a repeated section, are ignored without a
// remark.
std::vector<size_t> ProfileFile::Index() {
    std::vector<size_t> skipped;
    sections_.clear();
    Section* current = nullptr;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string_view line = Trim(lines_[i]);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // Without a closing ], the rest of the line is the name: [Main gives main.
            const size_t close = line.find(']');
            const std::string name = Lower(Trim(line.substr(
                1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
            // try_emplace keeps the first section of a name; headerLine and lastLine both start at
            // the header.
            auto [it, inserted] = sections_.try_emplace(name, Section{i, i, {}});
            // A repeated section is read past: its keys belong to no section.
            current = inserted ? &it->second : nullptr;
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            skipped.push_back(i);
            continue;
        }
        if (!current) continue;
        const std::string key = Lower(Trim(line.substr(0, eq)));
        // try_emplace keeps the first key of a name, but every key line, a repeated one too, moves
        // lastLine, so SetString adds new keys below all of them.
        current->keys.try_emplace(key, Entry{i, std::string(Trim(line.substr(eq + 1)))});
        current->lastLine = i;
    }
    return skipped;
}

// Trimmed and lower-cased as Index stores names, so a header written [ Main ] matches main.
bool ProfileFile::HasSection(std::string_view section) const {
    return sections_.count(Lower(Trim(section))) != 0;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key,
                                   std::string_view defaultValue) const {
    const auto s = sections_.find(Lower(Trim(section)));
    if (s == sections_.end()) return std::string(defaultValue);
    const auto k = s->second.keys.find(Lower(Trim(key)));
    if (k == s->second.keys.end()) return std::string(defaultValue);
    // The value is already trimmed by Index. Only a pair of the same quote is removed: "x" gives
    // x, while "x' or a lone quote stays as written.
    std::string_view value = k->second.value;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

int32_t ProfileFile::GetInt(std::string_view section, std::string_view key,
                            int32_t defaultValue) const {
    // A missing key and an empty value both give the default, but a value without leading digits,
    // such as abc, gives 0.
    const std::string text = GetString(section, key, "");
    if (text.empty()) return defaultValue;
    size_t i = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    int64_t value = 0;
    // Digits stop accumulating once value passes INT32_MAX, so the 64-bit value cannot overflow
    // however long the number is. The sign is applied before the clamp, so -2147483648 returns
    // INT32_MIN exactly, and -99999999999 clamps to it.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= INT32_MAX) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Each branch edits lines_ and Index then runs again, because an inserted line shifts the line
// indices held by every Entry and Section.
void ProfileFile::SetString(std::string_view section, std::string_view key,
                            std::string_view value) {
    // The key is written trimmed, in the case the caller gave; the value is written untrimmed.
    const std::string line = std::string(Trim(key)) + "=" + std::string(value);
    const auto s = sections_.find(Lower(Trim(section)));
    // A new section goes at the end of the file, under the section name as the caller gave it,
    // followed by the key line.
    if (s == sections_.end()) {
        // Built in place: "[" + std::string trips a false -Wrestrict in GCC 12 at -O3.
        std::string header = "[";
        header.append(Trim(section)).push_back(']');
        lines_.push_back(std::move(header));
        lines_.push_back(line);
    } else if (const auto k = s->second.keys.find(Lower(Trim(key))); k != s->second.keys.end()) {
        // Keep the key as the file spells it.
        const std::string& old = lines_[k->second.line];
        // The line was indexed as a key line, so it holds an = and eq is never npos.
        const size_t eq = old.find('=');
        lines_[k->second.line] =
            std::string(Trim(std::string_view(old).substr(0, eq))) + "=" + std::string(value);
    } else {
        // Inserted right after the section's last key line, or right after its header when it has
        // no keys yet.
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(s->second.lastLine + 1), line);
    }
    Index();
}

// The line end goes after every line but the last, and after the last as well when the loaded text
// ended in a newline.
std::string ProfileFile::Serialize() const {
    std::string text;
    const char* eol = crlf_ ? "\r\n" : "\n";
    for (size_t i = 0; i < lines_.size(); ++i) {
        text += lines_[i];
        if (i + 1 < lines_.size() || finalNewline_) text += eol;
    }
    // The UTF-16 forms re-encode the UTF-8 lines; the forms that had a byte-order mark get it back
    // in front.
    switch (encoding_) {
        case Encoding::Utf8:
            return text;
        case Encoding::Utf8Bom:
            return "\xEF\xBB\xBF" + text;
        case Encoding::Utf16Le:
            return "\xFF\xFE" + Utf8ToUtf16(text, false);
        case Encoding::Utf16Be:
            return "\xFE\xFF" + Utf8ToUtf16(text, true);
        case Encoding::Utf16LeNoBom:
            return Utf8ToUtf16(text, false);
        case Encoding::Utf16BeNoBom:
            return Utf8ToUtf16(text, true);
        case Encoding::Latin1:
            return Utf8ToLatin1(text);
    }
    return text;
}

// Serialize runs first, so the encoding and line ends found by the last Load or Parse are what
// reach the disk; ReplaceFileWhole's reason is passed on unchanged.
bool ProfileFile::Save(const std::string& path, std::string* error) const {
    std::string reason;
    if (ReplaceFileWhole(path, Serialize(), reason)) return true;
    if (error) *error = reason;
    return false;
}

}  // namespace tamsel
