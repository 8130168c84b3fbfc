// The shift's tally in the window: units passed and failed and the yield, from the station's own
// verdicts since the window started or since the operator last reset it. Two kinds of outcome
// are counted apart from both: scans refused for holding no address (no unit was tried), and
// units programmed with the module's own address where the label read another.
#pragma once

#include <QString>

namespace tamsel {

class ShiftCounters {
  public:
    void Add(bool passed) { ++(passed ? passed_ : failed_); }
    void AddRejectedScan() { ++rejectedScans_; }
    void AddCheckLabel() { ++checkLabel_; }
    void Reset() { passed_ = failed_ = rejectedScans_ = checkLabel_ = 0; }
    int Passed() const { return passed_; }
    int Failed() const { return failed_; }
    int RejectedScans() const { return rejectedScans_; }
    int CheckLabel() const { return checkLabel_; }
    // "Passed 3   Failed 1   Yield 75.0 %"; the yield is "-" before the first unit. The
    // counts kept apart follow once they are not zero: "   Check label 1   Rejected scans 2".
    QString Text() const;

  private:
    int passed_ = 0;
    int failed_ = 0;
    int rejectedScans_ = 0;
    int checkLabel_ = 0;
};

}  // namespace tamsel
