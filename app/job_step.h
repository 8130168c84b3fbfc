// What a running job is doing, as the window sees it from the job's log and progress: the step
// the verdict band shows beside the elapsed seconds.
#pragma once

#include <QString>

namespace tamsel {

class JobStep {
  public:
    void Begin();
    void OnLog(const QString& text);
    void OnProgress(int position);
    void OnCleanup() { cleaningUp_ = true; }
    // quiet: nothing was logged for a while. Once the port is open and the link set up the
    // job falls silent only for its pause before the download, while the module starts.
    QString Text(bool quiet) const;

  private:
    bool portOpened_ = false;
    bool downloading_ = false;
    bool cleaningUp_ = false;
    int percent_ = -1;
};

}  // namespace tamsel
