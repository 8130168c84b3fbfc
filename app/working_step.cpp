/*
 * Turns the job's reported step, and during a download the tool's logged percentage, into the
 * short phrase the band shows. OnStep resets the percentage, OnLog reads it only in the Download
 * step, and Text combines them.
 */
#include "app/working_step.h"

#include <QRegularExpression>

namespace tamsel {

void WorkingStep::OnStep(JobStep step) {
    step_ = step;
    // Forgets the earlier percentage, so a new download shows plain "downloading" until its first
    // figure arrives.
    percent_ = -1;
}

void WorkingStep::OnLog(const QString& text) {
    if (step_ != JobStep::Download) return;
    // The download tool's "Downloaded 4096 bytes (37%)"; the last one in the text counts.
    static const QRegularExpression percent(QStringLiteral("Downloaded \\d+ bytes \\((\\d+)%\\)"));
    for (QRegularExpressionMatchIterator it = percent.globalMatch(text); it.hasNext();)
        percent_ = it.next().captured(1).toInt();
}

QString WorkingStep::Text() const {
    // With no step reported yet, as after Begin, the text is the discovery one.
    switch (step_.value_or(JobStep::Discovery)) {
        case JobStep::Discovery:
            return QStringLiteral("finding the module");
        case JobStep::RelaySetup:
            return QStringLiteral("setting up the link");
        case JobStep::Pause:
            return QStringLiteral("waiting for the module");
        case JobStep::Download:
            return percent_ < 0 ? QStringLiteral("downloading")
                                : QStringLiteral("downloading %1 %").arg(percent_);
        case JobStep::Cleanup:
            return QStringLiteral("cleaning up");
    }
    return {};
}

}  // namespace tamsel
