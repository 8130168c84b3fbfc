/*
 * Builds the JSON Lines events this program writes, and reads a string member back out of such a
 * line. JsonString turns any bytes into a JSON string literal. JsonEvent keeps one open object in
 * a string: its constructor writes port, event and time first, and each member call appends a
 * comma, the quoted key and the value, so members keep the order of the calls. Line returns a
 * closed copy and leaves the object open. TextMember undoes JsonString for lines written here,
 * finding a member by its exact prefix.
 */
#include "cli/json_events.h"

#include <charconv>

#include "platform/utf8.h"
#include "record/production_record.h"

namespace tamsel {
namespace {

// Written for each byte that does not start a valid UTF-8 sequence. Being plain ASCII, it keeps
// the line valid JSON whatever the input held.
constexpr std::string_view kReplacement = "\\ufffd";

}  // namespace

std::string JsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The text plus its two quotes; escapes make the string grow past this.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up belong to multi-byte sequences. A whole valid sequence is copied
        // unchanged. A length of 0 is treated as invalid: one replacement is written and the scan
        // moves on by a single byte, so each bad byte is replaced on its own.
        if (c >= 0x80) {
            const size_t length = Utf8SequenceLength(text, i);
            if (length == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        // An ASCII byte always takes one step; only the UTF-8 branch steps by length.
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string EventTime() {
    return record::NowUtc();
}

// Port, event and time always come first, in this order. A missing port prints as the bare word
// null. The brace stays open until Line, so any number of members can follow.
JsonEvent::JsonEvent(std::optional<int> port, std::string_view event, std::string_view time) {
    object_ = "{\"port\":" + (port ? std::to_string(*port) : std::string("null")) +
              ",\"event\":" + JsonString(event);
    Text("time", time);
}

// The comma always belongs before a key, because the constructor has already written members. Keys
// are escaped like values. A key given twice is written twice.
void JsonEvent::Key(std::string_view key) {
    object_ += ',';
    object_ += JsonString(key);
    object_ += ':';
}

JsonEvent& JsonEvent::Text(std::string_view key, std::string_view value) {
    Key(key);
    object_ += JsonString(value);
    return *this;
}

JsonEvent& JsonEvent::Number(std::string_view key, int64_t value) {
    Key(key);
    object_ += std::to_string(value);
    return *this;
}

// json goes in exactly as passed. The caller must give one complete JSON value, or the line is no
// longer JSON.
JsonEvent& JsonEvent::Raw(std::string_view key, std::string_view json) {
    Key(key);
    object_ += json;
    return *this;
}

JsonEvent& JsonEvent::Flag(std::string_view key, bool value) {
    Key(key);
    object_ += value ? "true" : "false";
    return *this;
}

// Returns a closed copy, so the same event could be given more members and closed again.
std::string JsonEvent::Line() const {
    return object_ + "}\n";
}

// The members come in a fixed order. record_time and record_duration_ms appear only together, and
// only when the unit has a row. error appears only when it is not empty.
std::string ResultEvent(const JobResult& result, std::string_view time) {
    JsonEvent event(result.port, "result", time);
    event.Number("job_code", result.jobCode)
        .Number("unit_result", result.unitResult)
        .Flag("done", result.done)
        .Text("mac", result.mac)
        .Number("duration_ms", result.durationMs)
        .Number("exit_status", result.exitStatus)
        .Flag("stopped", result.stopped)
        .Text("cause", result.cause);
    if (result.recordTime) {
        event.Text("record_time", *result.recordTime)
            .Number("record_duration_ms", result.recordDurationMs);
    }
    if (!result.error.empty()) event.Text("error", result.error);
    return event.Line();
}

// The prefix is comma, escaped key, colon and opening quote, with no blanks, as JsonEvent writes
// it. A member whose value is not a string is not found, and neither is the first member, which
// has no comma. Either case gives nullopt.
std::optional<std::string> TextMember(std::string_view line, std::string_view key) {
    std::string opening = ",";
    opening += JsonString(key);
    opening += ":\"";
    const size_t start = line.find(opening);
    if (start == std::string_view::npos) return std::nullopt;
    std::string text;
    // Collects unescaped text up to the first unescaped quote. A line that ends first gives
    // nullopt.
    for (size_t i = start + opening.size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return text;
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        // A backslash that is the line's last byte leaves no escape to read, so the loop ends and
        // the result is nullopt.
        if (++i == line.size()) break;
        switch (line[i]) {
            case 'b':
                text.push_back('\b');
                break;
            case 'f':
                text.push_back('\f');
                break;
            case 'n':
                text.push_back('\n');
                break;
            case 'r':
                text.push_back('\r');
                break;
            case 't':
                text.push_back('\t');
                break;
            case 'u': {
                // JsonString writes \u only for control characters and U+FFFD.
                unsigned code = 0;
                const char* digits = line.data() + i + 1;
                if (i + 4 >= line.size() ||
                    std::from_chars(digits, digits + 4, code, 16).ptr != digits + 4)
                    return std::nullopt;
                if (code < 0x80) {
                    text.push_back(static_cast<char>(code));
                } else {
                    text += "\xEF\xBF\xBD";
                }
                // Skips the four digits; the loop's ++i then steps past the last of them.
                i += 4;
                break;
            }
            default:
                text.push_back(line[i]);
        }
    }
    return std::nullopt;
}

}  // namespace tamsel
