#include "app/application.h"

#include <QApplication>
#include <QStyleFactory>

#include "app/command_line.h"

namespace tamsel {

MainDialogSession::MainDialogSession(std::string_view commandTail, StationSources sources)
    : dialog_(std::move(sources)) {
    SetMainWindow(&dialog_);
    SetCurrentStation(&dialog_.GetStation());
    SetJobEvents(&dialog_);
    ApplyStartOptions(dialog_.Settings());
    ApplyCommandLine(commandTail, dialog_.Settings());
}

MainDialogSession::~MainDialogSession() {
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
