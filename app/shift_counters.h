// The shift's tally in the window: units passed and failed and the yield, from the station's own
// verdicts since the window started or since the operator last reset it.
#pragma once

#include <QString>

namespace tamsel {

class ShiftCounters {
  public:
    void Add(bool passed) { ++(passed ? passed_ : failed_); }
    void Reset() { passed_ = failed_ = 0; }
    int Passed() const { return passed_; }
    int Failed() const { return failed_; }
    // "Passed 3   Failed 1   Yield 75.0 %"; the yield is "-" before the first unit.
    QString Text() const;

  private:
    int passed_ = 0;
    int failed_ = 0;
};

}  // namespace tamsel
