#include "app/application.h"

#include <QApplication>
#include <QStyleFactory>
#include <mutex>

#include "app/command_line.h"
#include "app/job_done_event.h"

namespace tamsel {
namespace {

// The window a stop signal goes to, and the signal that came before there was one.
std::mutex stopLock;
CMainDlg* stopWindow = nullptr;
int stopBeforeWindow = 0;

void TellWindow(CMainDlg* window, int signal) {
    QCoreApplication::postEvent(window, new JobDoneEvent(signal, kStopSignalEvent));
}

}  // namespace

void AskWindowToStop(int signal) {
    const std::lock_guard lock(stopLock);
    if (stopWindow) {
        TellWindow(stopWindow, signal);
    } else if (stopBeforeWindow == 0) {
        stopBeforeWindow = signal;
    }
}

MainDialogSession::MainDialogSession(std::string_view commandTail, StationSources sources)
    : dialog_(std::move(sources)) {
    SetMainWindow(&dialog_);
    SetCurrentStation(&dialog_.GetStation());
    SetJobEvents(&dialog_);
    ApplyStartOptions(dialog_.Settings());
    ApplyCommandLine(commandTail, dialog_.Settings());
    const std::lock_guard lock(stopLock);
    stopWindow = &dialog_;
    if (stopBeforeWindow != 0) TellWindow(stopWindow, stopBeforeWindow);
}

MainDialogSession::~MainDialogSession() {
    {
        const std::lock_guard lock(stopLock);
        stopWindow = nullptr;
    }
    // No job runs once the window has closed; nothing may reach the window after this.
    SetCurrentStation(nullptr);
    SetJobEvents(nullptr);
    SetMainWindow(nullptr);
}

bool CQuollProgrammerApp::InitInstance(std::string_view commandTail) {
    // The toolkit keeps its own per-user state under the program's name.
    QCoreApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    MainDialogSession session(commandTail);
    session.Dialog().exec();
    return false;
}

}  // namespace tamsel
