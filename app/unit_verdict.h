// What the band says about a unit once its job and clean-up have ended, from the job's code, the
// unit's result, the address the unit used (the MAC field after the job, the instrument's when it
// reports one) and the label scanned at Start:
//  - PASS: the unit was programmed with the label's address (or no whole label was scanned);
//  - CHECK LABEL: it was programmed with the address its module reports, which is not the
//    label's: the unit or its label is on the wrong bench;
//  - SCAN AGAIN: the label held too few or too many digits for an address, so no unit was tried
//    (a misread, not a failed unit);
//  - FAIL: anything else, with the code text.
#pragma once

#include <QString>
#include <cstdint>

#include "job/records.h"

namespace tamsel {

struct UnitVerdict {
    enum class Kind { None, Pass, CheckLabel, ScanAgain, Fail };
    Kind kind = Kind::None;  // None: the job had nothing to report
    QString reason;          // the code text of a failure or of a rejected scan
    QString detail;          // the address used, and the label's beside it when they differ

    static UnitVerdict Of(int32_t jobCode, const UnitTable& units, const QString& usedAddress,
                          const QString& scannedLabel);
    // A Start that could not start the job (its code text).
    static UnitVerdict StartFailed(const QString& reason, const QString& usedAddress,
                                   const QString& scannedLabel);
};

}  // namespace tamsel
