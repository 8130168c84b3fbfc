// The events tamsel-cli --json writes for a test executive: one JSON object per line, each
// naming its COM port, its kind and its time (share/tamsel/events.schema.json describes them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// text as a JSON string, quotes included. Quote, backslash and control characters are escaped;
// valid UTF-8 is kept as it is; each byte of an invalid UTF-8 sequence (also an overlong form, a
// surrogate or a code point beyond U+10FFFF) becomes U+FFFD, so the line is always valid JSON.
std::string JsonString(std::string_view text);

// The version of the events' schema: the "schema" of the start event.
inline constexpr int kEventSchemaVersion = 1;

// The time an event happens, in UTC with milliseconds: "2024-05-01T12:34:56.789Z".
std::string EventTime();

// One event object, built member by member: {"port":N,"event":"<event>","time":"...",...};
// "port" is null for the events of the whole run (no port given).
class JsonEvent {
  public:
    JsonEvent(std::optional<int> port, std::string_view event, std::string_view time = EventTime());
    JsonEvent& Text(std::string_view key, std::string_view value);
    JsonEvent& Number(std::string_view key, int64_t value);
    JsonEvent& Flag(std::string_view key, bool value);
    // A value already written as JSON (a list, say).
    JsonEvent& Raw(std::string_view key, std::string_view json);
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
    std::string cause;     // one of the causes below
    // The unit's row in the production record: its time key and its duration; none: no row.
    std::optional<std::string> recordTime;
    int64_t recordDurationMs = 0;
    std::string error;  // why there is no job outcome (written only when not empty)
};

// The result's causes: why the unit was or was not programmed.
inline constexpr std::string_view kCauseProgrammed = "programmed";
inline constexpr std::string_view kCauseOperator =
    "operator";                                             // the MAC address, the firmware file
inline constexpr std::string_view kCauseBench = "bench";    // no instrument, a relay, the port
inline constexpr std::string_view kCauseModule = "module";  // the download failed
inline constexpr std::string_view kCauseDuplicate = "duplicate";
inline constexpr std::string_view kCauseRecord = "record";
inline constexpr std::string_view kCauseStopped = "stopped";  // stopped before its download
inline constexpr std::string_view kCauseKilled = "killed";    // tamsel-cli ended without a result

std::string ResultEvent(const JobResult& result, std::string_view time = EventTime());

// The text of the member `key` of an event line that this program wrote, when it is a string.
std::optional<std::string> TextMember(std::string_view line, std::string_view key);

}  // namespace tamsel
