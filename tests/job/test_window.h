// A station window for tests: records what the job shows and lets a test wait for the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace tamsel::test {

class TestWindow final : public StationWindow {
  public:
    struct Box {
        std::string text;
        std::string caption;
        MessageIcon icon;
    };

    void AppendLog(std::string_view text) override {
        std::lock_guard lock(mutex_);
        log_ += text;
    }
    void ClearLog() override {
        std::lock_guard lock(mutex_);
        log_.clear();
        ++clears_;
    }
    void SetProgressRange(int max) override {
        std::lock_guard lock(mutex_);
        range_ = max;
    }
    void SetProgressPos(int pos) override {
        std::lock_guard lock(mutex_);
        progress_.push_back(pos);
    }
    void SetElapsedText(int seconds) override {
        std::lock_guard lock(mutex_);
        elapsed_ = seconds;
    }
    std::string GetControlText(int controlId) override {
        std::lock_guard lock(mutex_);
        const auto it = controls_.find(controlId);
        return it == controls_.end() ? std::string() : it->second;
    }
    void SetControlText(int controlId, std::string_view text) override {
        std::lock_guard lock(mutex_);
        controls_[controlId] = std::string(text);
    }
    void ShowMessageBox(std::string_view text, std::string_view caption,
                        MessageIcon icon) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({std::string(text), std::string(caption), icon});
    }
    void PostJobDone(int jobCode) override {
        std::lock_guard lock(mutex_);
        jobCodes_.push_back(jobCode);
        done_.notify_all();
    }

    // The job code of the next job-done message not waited for yet, once it has come (so one
    // window serves unit after unit); nothing after the deadline.
    std::optional<int> WaitForJobDone(std::chrono::seconds deadline = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, deadline, [&] { return jobCodes_.size() > waited_; })) return {};
        return jobCodes_[waited_++];
    }

    std::string Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<int> Progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<Box> Boxes() {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<int> JobCodes() {
        std::lock_guard lock(mutex_);
        return jobCodes_;
    }
    int ProgressRange() {
        std::lock_guard lock(mutex_);
        return range_;
    }
    int Clears() {
        std::lock_guard lock(mutex_);
        return clears_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::string log_;
    int clears_ = 0;
    int range_ = 0;
    int elapsed_ = -1;
    std::vector<int> progress_;
    std::map<int, std::string> controls_;
    std::vector<Box> boxes_;
    std::vector<int> jobCodes_;
    size_t waited_ = 0;  // job-done messages already taken by WaitForJobDone
};

// Installs a TestWindow as the process-wide window for the scope.
class ScopedTestWindow {
  public:
    ScopedTestWindow() { SetMainWindow(&window); }
    ~ScopedTestWindow() { SetMainWindow(nullptr); }
    TestWindow window;
};

}  // namespace tamsel::test
