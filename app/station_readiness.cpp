/*
 * Runs the station checks and joins their texts into one newline-separated string. The callback
 * gets that string only when it differs from the last one, and a 2 s timer keeps checking while
 * any problem remains.
 */
#include "app/station_readiness.h"

#include <utility>

#include "app/text.h"
#include "bledownload/station_check.h"

namespace tamsel {

StationReadiness::StationReadiness(std::string configIniPath,
                                   std::function<void(const QString&)> changed, QObject* parent)
    : QObject(parent), configIniPath_(std::move(configIniPath)), changed_(std::move(changed)) {
    again_.setInterval(2000);
    connect(&again_, &QTimer::timeout, this, [this] { Check(); });
}

bool StationReadiness::Check() {
    QString problems;
    for (const StationProblem& problem : StationProblems(configIniPath_)) {
        problems += (problems.isEmpty() ? "" : "\n") + ToQString(problem.text);
    }
    if (problems != problems_) {
        problems_ = problems;
        changed_(problems_);
    }
    if (Ready()) {
        again_.stop();
    } else if (!again_.isActive()) {
        again_.start();
    }
    return Ready();
}

}  // namespace tamsel
