#include "cli/json_events.h"

#include "platform/utf8.h"

namespace tamsel {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";

}  // namespace

std::string JsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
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
        ++i;
    }
    out.push_back('"');
    return out;
}

JsonEvent::JsonEvent(int port, std::string_view event) {
    object_ = "{\"port\":" + std::to_string(port) + ",\"event\":" + JsonString(event);
}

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

JsonEvent& JsonEvent::Flag(std::string_view key, bool value) {
    Key(key);
    object_ += value ? "true" : "false";
    return *this;
}

std::string JsonEvent::Line() const {
    return object_ + "}\n";
}

std::string ResultEvent(const JobResult& result) {
    JsonEvent event(result.port, "result");
    event.Number("job_code", result.jobCode)
        .Number("unit_result", result.unitResult)
        .Flag("done", result.done)
        .Text("mac", result.mac)
        .Number("duration_ms", result.durationMs)
        .Number("exit_status", result.exitStatus)
        .Flag("stopped", result.stopped);
    if (!result.error.empty()) event.Text("error", result.error);
    return event.Line();
}

}  // namespace tamsel
