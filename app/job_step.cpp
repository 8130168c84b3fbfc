#include "app/job_step.h"

#include <QRegularExpression>

namespace tamsel {
namespace {

// The job's progress once the COM port is open at the module's rate.
constexpr int kPortOpenedPosition = 40;

}  // namespace

void JobStep::Begin() {
    *this = JobStep();
}

void JobStep::OnLog(const QString& text) {
    if (text.contains(QStringLiteral("cgs:")) || text.contains(QStringLiteral("ChipLoad:")))
        downloading_ = true;
    // The download tool's "Downloaded 4096 bytes (37%)"; the last one in the text counts.
    static const QRegularExpression percent(QStringLiteral("Downloaded \\d+ bytes \\((\\d+)%\\)"));
    for (QRegularExpressionMatchIterator it = percent.globalMatch(text); it.hasNext();) {
        percent_ = it.next().captured(1).toInt();
        downloading_ = true;
    }
}

void JobStep::OnProgress(int position) {
    if (position >= kPortOpenedPosition) portOpened_ = true;
}

QString JobStep::Text(bool quiet) const {
    if (cleaningUp_) return QStringLiteral("cleaning up");
    if (percent_ >= 0) return QStringLiteral("downloading %1 %").arg(percent_);
    if (downloading_) return QStringLiteral("downloading");
    if (!portOpened_) return QStringLiteral("finding the module");
    return quiet ? QStringLiteral("waiting for the module") : QStringLiteral("setting up the link");
}

}  // namespace tamsel
