// The station program's start-up: the one window, published for the job, with the start-up
// options and the command line applied, run until it is closed.
#pragma once

#include <string_view>

#include "app/main_dialog.h"

namespace tamsel {

// The run's window, published as the process-wide window and station for as long as it lives.
class MainDialogSession {
  public:
    explicit MainDialogSession(std::string_view commandTail, StationSources sources = {});
    ~MainDialogSession();
    MainDialogSession(const MainDialogSession&) = delete;
    MainDialogSession& operator=(const MainDialogSession&) = delete;

    CMainDlg& Dialog() { return dialog_; }

  private:
    CMainDlg dialog_;
};

// From a stop signal's watching thread: the run's window, once it exists, is told (see
// CMainDlg::OnStopSignal).
void AskWindowToStop(int signal);

class CQuollProgrammerApp {
  public:
    // Runs the window modally until it is closed; config.ini is written as it goes. Returns
    // false: the process ends afterwards.
    bool InitInstance(std::string_view commandTail);
};

}  // namespace tamsel
