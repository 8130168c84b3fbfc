// What a running job is doing, as the verdict band shows it beside the elapsed seconds: the step
// the job reports, and in the download the percentage the download tool writes to the log.
#pragma once

#include <QString>
#include <optional>

#include "job/job_events.h"

namespace tamsel {

class WorkingStep {
  public:
    void Begin() { *this = WorkingStep(); }
    void OnStep(JobStep step);
    void OnLog(const QString& text);
    QString Text() const;
    bool In(JobStep step) const { return step_ == step; }

  private:
    std::optional<JobStep> step_;
    int percent_ = -1;
};

}  // namespace tamsel
