/*
 * Holds the process-wide StationWindow pointer in an atomic and forwards each display call through
 * it; while no window is set, a call does nothing.
 */
#include "platform/window.h"

#include <atomic>

namespace tamsel {
namespace {
std::atomic<StationWindow*> g_mainWindow{nullptr};
}

StationWindow* MainWindow() {
    return g_mainWindow.load(std::memory_order_acquire);
}
void SetMainWindow(StationWindow* window) {
    // This release store pairs with the acquire load in MainWindow, so a thread that reads the
    // pointer also sees the window it points to fully built.
    g_mainWindow.store(window, std::memory_order_release);
}

void AppendLog(std::string_view text) {
    if (StationWindow* w = MainWindow()) w->AppendLog(text);
}
void ClearLog() {
    if (StationWindow* w = MainWindow()) w->ClearLog();
}
void SetProgressRange(int max) {
    if (StationWindow* w = MainWindow()) w->SetProgressRange(max);
}
void SetProgressPos(int pos) {
    if (StationWindow* w = MainWindow()) w->SetProgressPos(pos);
}
void SetElapsedText(int seconds) {
    if (StationWindow* w = MainWindow()) w->SetElapsedText(seconds);
}

}  // namespace tamsel
