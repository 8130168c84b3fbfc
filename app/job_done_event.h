// The message the job posts to the window when it has ended (kJobDoneEvent), and the one the
// clean-up's thread posts when it has (kCleanupDoneEvent): both carry the job's code.
#pragma once

#include <QEvent>

#include "app/main_dialog.h"

namespace tamsel {

class JobDoneEvent final : public QEvent {
  public:
    explicit JobDoneEvent(int code, int type = kJobDoneEvent)
        : QEvent(static_cast<QEvent::Type>(type)), code_(code) {}
    int Code() const { return code_; }

  private:
    int code_;
};

}  // namespace tamsel
