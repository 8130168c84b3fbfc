/*
 * Implements the command-line station window in one of two modes, chosen by the constructor: plain
 * text, or JSON events when jsonPort_ is set. outputMutex_ keeps writers from interleaving on the
 * outputs. stateMutex_ guards the control texts and the job code that WaitForJobDone blocks on
 * until PostJobDone sets it. The job's notifications are stored for Explain, which turns the
 * result's codes into a cause.
 */
#include "cli/cli_window.h"

#include "job/messages.h"

namespace tamsel {
namespace {

// Strips one trailing '\n' and then one '\r', so "ok\r\n" gives "ok" and a lone "\r" gives an
// empty view.
std::string_view WithoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view IconName(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return "information";
        case MessageIcon::Warning:
            return "warning";
        case MessageIcon::Error:
            return "error";
    }
    return "";
}

// A log line as an event; one shortened to its beginning and end says how much it lost.
std::string LogEvent(int port, std::string_view text, size_t leftOut) {
    JsonEvent event(port, "log");
    event.Text("text", text);
    // left_out appears only when the splitter shortened the line, so a whole line's event has no
    // such field.
    if (leftOut > 0) event.Number("left_out", static_cast<int64_t>(leftOut));
    return event.Line();
}

}  // namespace

CliWindow::CliWindow(LineOutput& log, std::FILE* boxes, std::FILE* input, bool waitForEnter)
    : log_(log), boxes_(boxes), input_(input), waitForEnter_(waitForEnter) {}

CliWindow::CliWindow(LineOutput& events, int port)
    : log_(events), boxes_(nullptr), input_(nullptr), waitForEnter_(false), jsonPort_(port) {}

void CliWindow::WriteEvent(const std::string& line) {
    // Written whole at once: a reader on a pipe sees each event as it happens.
    log_.Write(line);
}

void CliWindow::AppendLog(std::string_view text) {
    std::lock_guard lock(outputMutex_);
    if (jsonPort_) {
        // The splitter emits only complete lines. A partial line stays buffered until a later call
        // completes it or ReportResult takes the rest.
        logLines_.Feed(text, [&](std::string_view line, size_t leftOut) {
            WriteEvent(LogEvent(*jsonPort_, WithoutLineEnd(line), leftOut));
        });
        return;
    }
    log_.Write(text);
}

void CliWindow::SetProgressRange(int max) {
    std::lock_guard lock(outputMutex_);
    range_ = max;
}

void CliWindow::SetProgressPos(int pos) {
    std::lock_guard lock(outputMutex_);
    if (jsonPort_)
        WriteEvent(JsonEvent(*jsonPort_, "progress")
                       .Number("position", pos)
                       .Number("range", range_)
                       .Line());
}

std::string CliWindow::GetControlText(int controlId) {
    std::lock_guard lock(stateMutex_);
    const auto it = controls_.find(controlId);
    return it == controls_.end() ? std::string() : it->second;
}

void CliWindow::SetControlText(int controlId, std::string_view text) {
    std::lock_guard lock(stateMutex_);
    controls_[controlId] = std::string(text);
}

void CliWindow::WriteBox(std::string_view text, std::string_view caption, MessageIcon icon) {
    if (jsonPort_) {
        WriteEvent(JsonEvent(*jsonPort_, "box")
                       .Text("caption", caption)
                       .Text("text", text)
                       .Text("icon", IconName(icon))
                       .Line());
        return;
    }
    std::string box(caption);
    box += ": ";
    box += text;
    // The box is never empty here, since it holds at least ": ", so back() is valid; a newline is
    // added only when the text lacks one.
    if (box.back() != '\n') box += '\n';
    std::fwrite(box.data(), 1, box.size(), boxes_);
    std::fflush(boxes_);
}

void CliWindow::ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon) {
    std::lock_guard lock(outputMutex_);
    WriteBox(text, caption, icon);
    // Reads and drops characters up to a newline. End of input also ends the wait, so a closed
    // input cannot block the box.
    if (waitForEnter_ && !jsonPort_) {
        const char prompt[] = "(press Enter)\n";
        std::fwrite(prompt, 1, sizeof prompt - 1, boxes_);
        std::fflush(boxes_);
        for (int c = std::fgetc(input_); c != EOF && c != '\n'; c = std::fgetc(input_)) {
        }
    }
}

bool CliWindow::AskYesNo(std::string_view text, std::string_view caption) {
    std::lock_guard lock(outputMutex_);
    // Never reads input: the answer fixed by AnswerQuestions is shown after the question and
    // returned, which is No (false) until set.
    WriteBox(std::string(text) + "\n-> " + shownAnswer_, caption, MessageIcon::Warning);
    return answer_;
}

void CliWindow::AnswerQuestions(bool yes, std::string_view shownAnswer) {
    answer_ = yes;
    shownAnswer_ = shownAnswer;
}

void CliWindow::PostJobDone(int jobCode) {
    std::lock_guard lock(stateMutex_);
    jobCode_ = jobCode;
    jobDone_.notify_all();
}

int CliWindow::WaitForJobDone() {
    std::unique_lock lock(stateMutex_);
    // The predicate also covers a PostJobDone that came before the wait began, and any spurious
    // wakeup.
    jobDone_.wait(lock, [&] { return jobCode_.has_value(); });
    return *jobCode_;
}

void CliWindow::StepBegins(JobStep step) {
    // downloadBegun_ is atomic, so it is set without the lock and DownloadBegun can read it from
    // another thread.
    if (step == JobStep::Download) downloadBegun_ = true;
    std::lock_guard lock(outputMutex_);
    if (jsonPort_) WriteEvent(JsonEvent(*jsonPort_, "step").Text("step", JobStepName(step)).Line());
}

void CliWindow::DiscoveryEnded(bool instrumentAnswered) {
    instrumentAnswered_ = instrumentAnswered;
}

void CliWindow::AddressFixed(std::string_view macText, bool fromInstrument) {
    std::lock_guard lock(outputMutex_);
    if (jsonPort_)
        WriteEvent(JsonEvent(*jsonPort_, "mac")
                       .Text("mac", macText)
                       .Text("source", fromInstrument ? "instrument" : "field")
                       .Line());
}

void CliWindow::UnitRecorded(std::string_view timeUtc, int64_t durationMs) {
    recordTime_ = std::string(timeUtc);
    recordDurationMs_ = durationMs;
}

bool CliWindow::StopAsked() {
    return stop_ && stop_->Asked();
}

void CliWindow::Explain(JobResult& result, bool subModule) const {
    result.recordTime = recordTime_;
    result.recordDurationMs = recordDurationMs_;
    if (result.done) {
        result.cause = kCauseProgrammed;
    } else if (result.stopped && result.jobCode == kCodeOk && result.unitResult == kResultStopped) {
        result.cause = kCauseStopped;  // the job ended it for the stop, before its download
    } else if (result.jobCode != kCodeOk) {
        result.cause = kCauseBench;  // the port, the relay's escape, the job's thread
    } else {
        // With a clean job code, the unit's result picks the cause, and any code not listed is put
        // down to the module.
        switch (result.unitResult) {
            case kCodeDuplicateMac:
            case kCodeClaimLost:
                result.cause = kCauseDuplicate;
                break;
            case kCodeRecordFailed:
                result.cause = kCauseRecord;
                break;
            case kCodeRelaySetupFailed:
                result.cause = kCauseBench;
                break;
            case kCodeFirmwareUnusable:
                result.cause = kCauseOperator;  // the firmware file given
                break;
            case kCodeInvalidMac:
                // The bench's when the instrument looked for did not answer; the operator's
                // when the MAC typed was to be used.
                result.cause = subModule && !instrumentAnswered_ ? kCauseBench : kCauseOperator;
                break;
            default:
                result.cause = kCauseModule;
        }
    }
}

void CliWindow::ReportResult(const JobResult& result) {
    std::lock_guard lock(outputMutex_);
    if (!jsonPort_) return;
    size_t leftOut = 0;
    // TakeRest returns the buffered partial line and how much of it was lost, so the log's last
    // words come before the result event.
    if (const std::string rest = logLines_.TakeRest(leftOut); !rest.empty())
        WriteEvent(LogEvent(*jsonPort_, rest, leftOut));
    WriteEvent(ResultEvent(result));
}

}  // namespace tamsel
