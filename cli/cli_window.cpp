#include "cli/cli_window.h"

namespace tamsel {

CliWindow::CliWindow(std::FILE* log, std::FILE* boxes, std::FILE* input, bool waitForEnter)
    : log_(log), boxes_(boxes), input_(input), waitForEnter_(waitForEnter) {}

void CliWindow::AppendLog(std::string_view text) {
    std::lock_guard lock(outputMutex_);
    std::fwrite(text.data(), 1, text.size(), log_);
    std::fflush(log_);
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

void CliWindow::ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon) {
    std::lock_guard lock(outputMutex_);
    std::fflush(log_);
    std::string box(caption);
    box += ": ";
    box += text;
    if (box.back() != '\n') box += '\n';
    std::fwrite(box.data(), 1, box.size(), boxes_);
    if (waitForEnter_) {
        const char prompt[] = "(press Enter)\n";
        std::fwrite(prompt, 1, sizeof prompt - 1, boxes_);
        std::fflush(boxes_);
        for (int c = std::fgetc(input_); c != EOF && c != '\n'; c = std::fgetc(input_)) {
        }
    }
    std::fflush(boxes_);
}

void CliWindow::PostJobDone(int jobCode) {
    std::lock_guard lock(stateMutex_);
    jobCode_ = jobCode;
    jobDone_.notify_all();
}

int CliWindow::WaitForJobDone() {
    std::unique_lock lock(stateMutex_);
    jobDone_.wait(lock, [&] { return jobCode_.has_value(); });
    return *jobCode_;
}

}  // namespace tamsel
