// A strict reader of one JSON object per line, written for the tests (independent of the
// program's own writer): the whole grammar of RFC 8259, strings checked for raw control
// characters and invalid UTF-8. The object's members come back with strings decoded and other
// values as their text ("true", "16").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::test {

// Reads one JSON object from a line by recursive descent over a borrowed view, with at_ as the
// cursor that every parsing method shares and advances past what it accepts. Read resets that
// state, then Object, Array, Value, String and Number call one another in the order the grammar
// nests them. Only the top-level object's members are stored: strings are decoded, and other
// values are kept as their source text. Fail records only the first reason together with its
// offset, so the innermost failure is the one reported.
class JsonLineReader {
  public:
    // The members of the object that is the whole of line (a trailing '\n' allowed); empty
    // with the reason in Error() when the line is not one complete JSON object.
    std::optional<std::map<std::string, std::string>> Read(std::string_view line) {
        // The cursor and error are reset on each call, so one reader can be reused line after
        // line.
        text_ = line;
        if (text_.ends_with('\n')) text_.remove_suffix(1);
        at_ = 0;
        error_.clear();
        std::map<std::string, std::string> members;
        if (!Object(&members)) return std::nullopt;
        Space();
        if (at_ != text_.size()) return Fail("text after the object");
        return members;
    }
    const std::string& Error() const { return error_; }

  private:
    std::nullopt_t Fail(const std::string& why) {
        // Later reasons are dropped: a bad digit in a low surrogate gives "hex digit expected",
        // not the "lone surrogate escape" that String adds after it.
        if (error_.empty()) error_ = why + " at offset " + std::to_string(at_);
        return std::nullopt;
    }
    bool Failed(const std::string& why) {
        Fail(why);
        return false;
    }
    // Returns -1 past the end, so no character test matches there; bytes come back as 0..255, so
    // String can test c >= 0x80.
    int Peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
    void Space() {
        while (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n') ++at_;
    }
    // Skips whitespace first, so at_ moves past blanks even when the character is not there.
    bool Take(char c) {
        Space();
        if (Peek() != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }

    // members: where the top level's members go; nullptr for nested objects.
    bool Object(std::map<std::string, std::string>* members) {
        if (!Take('{')) return Failed("'{' expected");
        if (Take('}')) return true;
        do {
            std::string key, value;
            // String does not skip whitespace itself, so it is skipped here.
            Space();
            if (!String(key)) return false;
            if (!Take(':')) return Failed("':' expected");
            if (!Value(value)) return false;
            // A duplicate key is caught only at the top level, since nested objects store nothing.
            if (members && !members->emplace(key, value).second) return Failed("key twice: " + key);
        } while (Take(','));
        return Take('}') || Failed("'}' expected");
    }
    bool Array() {
        if (!Take('[')) return Failed("'[' expected");
        if (Take(']')) return true;
        std::string ignored;
        do {
            if (!Value(ignored)) return false;
        } while (Take(','));
        return Take(']') || Failed("']' expected");
    }
    bool Value(std::string& value) {
        Space();
        // The value's raw text runs from here to wherever parsing stopped, so nested whitespace is
        // kept; for example, {"a": [1, 2]} gives "[1, 2]".
        const size_t start = at_;
        const int c = Peek();
        if (c == '"') return String(value);
        bool ok;
        if (c == '{') {
            ok = Object(nullptr);
        } else if (c == '[') {
            ok = Array();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            ok = Number();
        } else {
            // Word does not look past the word: "truex" takes "true", and the 'x' then fails in
            // the caller with "'}' expected".
            ok = Word("true") || Word("false") || Word("null") || Failed("a value expected");
        }
        // This is set even on failure, but Read discards everything in that case.
        value = std::string(text_.substr(start, at_ - start));
        return ok;
    }
    bool Word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool Digits() {
        const size_t start = at_;
        while (Peek() >= '0' && Peek() <= '9') ++at_;
        return at_ > start;
    }
    // Follows the JSON number grammar: "01" reads only "0", leaving "1" for the caller to refuse,
    // and "-" alone gives "digits expected".
    bool Number() {
        if (Peek() == '-') ++at_;
        if (Peek() == '0') {
            ++at_;
        } else if (!Digits()) {
            return Failed("digits expected");
        }
        if (Peek() == '.') {
            ++at_;
            if (!Digits()) return Failed("fraction digits expected");
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') ++at_;
            if (!Digits()) return Failed("exponent digits expected");
        }
        return true;
    }
    bool Hex4(uint32_t& value) {
        value = 0;
        // at_ advances after each digit, so on failure the offset points at the bad character.
        for (int i = 0; i < 4; ++i, ++at_) {
            const int c = Peek();
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return Failed("hex digit expected");
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }
    // cp is at most 0x10FFFF here. For example, U+00E9 becomes 0xC3 0xA9: 0xC0|(0xE9>>6) and
    // 0x80|(0xE9&0x3F).
    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // One UTF-8 character, checked the long way: decode, then refuse overlong forms,
    // surrogates and code points beyond U+10FFFF.
    bool Utf8(std::string& out) {
        const int lead = Peek();
        // Continuation bytes 0x80..0xBF as a lead give length 0 and are refused.
        const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || lead > 0xF7) return Failed("invalid UTF-8 lead byte");
        // The lead keeps 5, 4 or 3 payload bits for lengths 2, 3 or 4 (mask 0x1F, 0x0F, 0x07).
        uint32_t cp = static_cast<uint32_t>(lead) & (0x7Fu >> length);
        for (int i = 1; i < length; ++i) {
            const size_t next = at_ + static_cast<size_t>(i);
            const int c = next < text_.size() ? static_cast<unsigned char>(text_[next]) : -1;
            if ((c & 0xC0) != 0x80 || c < 0) return Failed("invalid UTF-8 continuation");
            cp = (cp << 6) | (static_cast<uint32_t>(c) & 0x3F);
        }
        // The smallest code point each length may carry: C0 80 decodes to 0, below 0x80, so it is
        // an overlong form and is refused.
        const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return Failed("invalid UTF-8 character");
        // The original bytes are copied, and at_ moves only after all checks pass.
        out.append(text_.substr(at_, static_cast<size_t>(length)));
        at_ += static_cast<size_t>(length);
        return true;
    }
    bool String(std::string& out) {
        out.clear();
        if (Peek() != '"') return Failed("'\"' expected");
        ++at_;
        for (;;) {
            const int c = Peek();
            if (c < 0) return Failed("unterminated string");
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return Failed("raw control character in a string");
            // Utf8 advances at_ itself, so this path skips the ++at_ below.
            if (c >= 0x80) {
                if (!Utf8(out)) return false;
                continue;
            }
            ++at_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // A backslash at the end of the line reads -1 here and falls to "unknown escape".
            const int e = Peek();
            ++at_;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                            return Failed("lone surrogate escape");
                        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return Failed("lone surrogate escape");
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return Failed("unknown escape");
            }
        }
    }

    // A borrowed view: the line need only live during Read, because the members are copied out.
    std::string_view text_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace tamsel::test
