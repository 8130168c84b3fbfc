// The events tamsel-cli --json writes for a test executive: one JSON object per line, each
// naming its COM port and its kind ("log", "progress", "box", "result").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

// text as a JSON string, quotes included. Quote, backslash and control characters are escaped;
// valid UTF-8 is kept as it is; each byte of an invalid UTF-8 sequence (also an overlong form, a
// surrogate or a code point beyond U+10FFFF) becomes U+FFFD, so the line is always valid JSON.
std::string JsonString(std::string_view text);

// One event object, built member by member: {"port":N,"event":"<event>",...}.
class JsonEvent {
  public:
    JsonEvent(int port, std::string_view event);
    JsonEvent& Text(std::string_view key, std::string_view value);
    JsonEvent& Number(std::string_view key, int64_t value);
    JsonEvent& Flag(std::string_view key, bool value);
    // The object closed, with a line feed.
    std::string Line() const;

  private:
    void Key(std::string_view key);
    std::string object_;
};

// What the "result" event tells of one port's job.
struct JobResult {
    int port = 0;
    int jobCode = 0;     // the job-done code
    int unitResult = 0;  // the unit's result code
    bool done = false;   // the unit was programmed
    std::string mac;     // the MAC field's text after the job
    int64_t durationMs = 0;
    int exitStatus = 0;    // tamsel-cli's exit status for this port
    bool stopped = false;  // a stop was asked while the job ran
    std::string error;     // why there is no job outcome (written only when not empty)
};

std::string ResultEvent(const JobResult& result);

}  // namespace tamsel
