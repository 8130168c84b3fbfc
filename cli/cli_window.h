// The station window of tamsel-cli. As text: the log goes to standard output as it arrives,
// message boxes to standard error with their caption. As JSON events: one object per line
// (cli/json_events.h) for each log line, progress position and message box, and for each step
// of the job and the unit's address once fixed (as the job's events).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cli/json_events.h"
#include "cli/line_output.h"
#include "cli/line_splitter.h"
#include "job/job_events.h"
#include "platform/stop_signals.h"
#include "platform/window.h"

namespace tamsel {

class CliWindow final : public StationWindow, public JobEvents {
  public:
    // Text. waitForEnter: a message box waits until a line is read from input (the operator's
    // Enter) before it returns; for terminals only, so that automation never blocks.
    CliWindow(LineOutput& log, std::FILE* boxes, std::FILE* input, bool waitForEnter);
    // JSON events for COM port `port`, every one on `events`; message boxes never wait.
    CliWindow(LineOutput& events, int port);

    void AppendLog(std::string_view text) override;
    void ClearLog() override {}
    void SetProgressRange(int max) override;
    void SetProgressPos(int pos) override;
    void SetElapsedText(int) override {}
    std::string GetControlText(int controlId) override;
    void SetControlText(int controlId, std::string_view text) override;
    void ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon) override;
    // Shows the question with the answer set by AnswerQuestions (No until then).
    bool AskYesNo(std::string_view text, std::string_view caption) override;
    void PostJobDone(int jobCode) override;

    // How every question is answered, and the words that say so after it.
    void AnswerQuestions(bool yes, std::string_view shownAnswer);

    // Blocks until the job-done message has come; its job code.
    int WaitForJobDone();

    // The job's events; "step" and "mac" events as JSON.
    void StepBegins(JobStep step) override;
    void DiscoveryEnded(bool instrumentAnswered) override;
    void AddressFixed(std::string_view macText, bool fromInstrument) override;
    void UnitRecorded(std::string_view timeUtc, int64_t durationMs) override;
    // The stop signals watched (WatchStop) have come.
    bool StopAsked() override;

    // The stop signals whose arrival asks the job to stop; none until set.
    void WatchStop(const StopSignals* stop) { stop_ = stop; }
    bool DownloadBegun() const { return downloadBegun_; }

    // Gives the result of the job it saw its cause and its row in the production record, from
    // the result's codes and what the job told. subModule: the job looked for an instrument.
    void Explain(JobResult& result, bool subModule) const;

    // As JSON: passes on an unfinished last log line, then the "result" event. As text
    // nothing: the exit status tells the result.
    void ReportResult(const JobResult& result);

  private:
    void WriteEvent(const std::string& line);  // with outputMutex_ held
    // Shows a box as text or as an event. With outputMutex_ held.
    void WriteBox(std::string_view text, std::string_view caption, MessageIcon icon);

    LineOutput& log_;
    std::FILE* boxes_;  // as text; none for JSON events
    std::FILE* input_;
    bool waitForEnter_;
    std::optional<int> jsonPort_;  // set for JSON events
    std::mutex outputMutex_;       // one writer at a time on the outputs; logLines_, range_
    BoundedLineSplitter logLines_;
    int range_ = 0;
    std::mutex stateMutex_;  // controls_ and jobCode_
    std::condition_variable jobDone_;
    std::map<int, std::string> controls_;
    std::optional<int> jobCode_;
    bool answer_ = false;
    std::string shownAnswer_ = "No";
    const StopSignals* stop_ = nullptr;
    std::atomic<bool> downloadBegun_{false};
    // What the job told; written on the job's thread before the job-done message, read after.
    bool instrumentAnswered_ = false;
    std::optional<std::string> recordTime_;
    int64_t recordDurationMs_ = 0;
};

}  // namespace tamsel
