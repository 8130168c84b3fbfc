// The station window as the job, the download and the tool runner see it.
//
// The Qt dialog, tamsel-cli and the tests each implement StationWindow. Calls made from a
// worker thread complete on the window's own thread before they return (the Qt window uses a
// blocking queued invocation); PostJobDone is the only call that never blocks.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

enum class MessageIcon { Information, Warning, Error };

class StationWindow {
  public:
    virtual ~StationWindow() = default;

    // Appends the text to the log unchanged: no line break is added.
    virtual void AppendLog(std::string_view text) = 0;
    virtual void ClearLog() = 0;
    virtual void SetProgressRange(int max) = 0;
    virtual void SetProgressPos(int pos) = 0;
    // Shows "<seconds> s" in the elapsed-time label.
    virtual void SetElapsedText(int seconds) = 0;
    // Text of the control with the given dialog ID; empty for an unknown ID.
    virtual std::string GetControlText(int controlId) = 0;
    virtual void SetControlText(int controlId, std::string_view text) = 0;
    // A modal box with one OK button; returns when the operator has closed it.
    virtual void ShowMessageBox(std::string_view text, std::string_view caption,
                                MessageIcon icon) = 0;
    // A modal box with Yes and No buttons; true when the operator chose Yes. A window that
    // cannot ask answers No.
    virtual bool AskYesNo(std::string_view /*text*/, std::string_view /*caption*/) { return false; }
    // Posts the job-done message with its job code; never waits for the window.
    virtual void PostJobDone(int jobCode) = 0;
};

// The process-wide window pointer: set once before any worker thread starts.
StationWindow* MainWindow();
void SetMainWindow(StationWindow* window);

// The display operations through the process-wide pointer; no effect while it is unset.
void AppendLog(std::string_view text);
void ClearLog();
void SetProgressRange(int max);
void SetProgressPos(int pos);
void SetElapsedText(int seconds);

// The application's name, the caption of the download's message boxes.
inline constexpr std::string_view kApplicationName = "Tamsel";

}  // namespace tamsel
