// The station window of tamsel-cli: the log goes to standard output as it arrives, message
// boxes to standard error with their caption.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window.h"

namespace tamsel {

class CliWindow final : public StationWindow {
public:
    // waitForEnter: a message box waits until a line is read from input (the operator's
    // Enter) before it returns; for terminals only, so that automation never blocks.
    CliWindow(std::FILE* log, std::FILE* boxes, std::FILE* input, bool waitForEnter);

    void AppendLog(std::string_view text) override;
    void ClearLog() override {}
    void SetProgressRange(int) override {}
    void SetProgressPos(int) override {}
    void SetElapsedText(int) override {}
    std::string GetControlText(int controlId) override;
    void SetControlText(int controlId, std::string_view text) override;
    void ShowMessageBox(std::string_view text, std::string_view caption,
                        MessageIcon icon) override;
    void PostJobDone(int jobCode) override;

    // Blocks until the job-done message has come; its job code.
    int WaitForJobDone();

private:
    std::FILE* log_;
    std::FILE* boxes_;
    std::FILE* input_;
    bool waitForEnter_;
    std::mutex outputMutex_;  // one writer at a time on the log and the boxes
    std::mutex stateMutex_;   // controls_ and jobCode_
    std::condition_variable jobDone_;
    std::map<int, std::string> controls_;
    std::optional<int> jobCode_;
};

}  // namespace tamsel
