#include "app/shift_counters.h"

namespace tamsel {

QString ShiftCounters::Text() const {
    const int units = passed_ + failed_;
    const QString yield = units == 0
                              ? QStringLiteral("-")
                              : QStringLiteral("%1 %").arg(100.0 * passed_ / units, 0, 'f', 1);
    QString text =
        QStringLiteral("Passed %1   Failed %2   Yield %3").arg(passed_).arg(failed_).arg(yield);
    if (checkLabel_ > 0) text += QStringLiteral("   Check label %1").arg(checkLabel_);
    if (rejectedScans_ > 0) text += QStringLiteral("   Rejected scans %1").arg(rejectedScans_);
    return text;
}

}  // namespace tamsel
