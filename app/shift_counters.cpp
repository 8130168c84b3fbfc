#include "app/shift_counters.h"

namespace tamsel {

QString ShiftCounters::Text() const {
    const int units = passed_ + failed_;
    const QString yield = units == 0
                              ? QStringLiteral("-")
                              : QStringLiteral("%1 %").arg(100.0 * passed_ / units, 0, 'f', 1);
    return QStringLiteral("Passed %1   Failed %2   Yield %3").arg(passed_).arg(failed_).arg(yield);
}

}  // namespace tamsel
