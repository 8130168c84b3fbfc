// A station window for tests: keeps the log and the message boxes, answers nothing else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window.h"

namespace tamsel::testing {

// One ShowMessageBox call, kept so tests can check its caption and icon as well as its text.
struct MessageBoxCall {
    std::string text;
    std::string caption;
    MessageIcon icon;
};

// Log text and message boxes share one mutex, so downloads on other threads can write while the
// test reads. Progress, control and job calls are dropped, and GetControlText always returns empty
// text.
class RecordingWindow : public StationWindow {
  public:
    void AppendLog(std::string_view text) override {
        {
            std::lock_guard lock(mutex_);
            log_ += text;
        }
        // The notification comes after the lock is released, so any woken WaitForLog can take the
        // mutex at once.
        changed_.notify_all();
    }
    void ClearLog() override {}
    void SetProgressRange(int) override {}
    void SetProgressPos(int) override {}
    void SetElapsedText(int) override {}
    std::string GetControlText(int) override { return {}; }
    void SetControlText(int, std::string_view) override {}
    // Boxes do not notify changed_, so only new log text wakes a waiter.
    void ShowMessageBox(std::string_view text, std::string_view caption,
                        MessageIcon icon) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({std::string(text), std::string(caption), icon});
    }
    void PostJobDone(int) override {}

    // Returns a copy, so the caller reads it without holding the lock.
    std::string Log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<std::string> BoxTexts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const MessageBoxCall& b : boxes_) texts.push_back(b.text);
        return texts;
    }
    std::vector<MessageBoxCall> Boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    // Waits until the log holds needle; false when the deadline passes first.
    bool WaitForLog(const std::string& needle, std::chrono::seconds deadline) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before any wait, so text already logged returns true at once;
        // at the deadline the predicate's last result is returned.
        return changed_.wait_for(lock, deadline,
                                 [&] { return log_.find(needle) != std::string::npos; });
    }

  private:
    // mutable lets the const readers lock it.
    mutable std::mutex mutex_;  // guards log_ and boxes_
    std::condition_variable changed_;
    std::string log_;
    std::vector<MessageBoxCall> boxes_;
};

}  // namespace tamsel::testing
