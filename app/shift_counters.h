// The shift's tally in the window: units passed and failed and the yield, from the station's own
// verdicts since the shift began (the operator's last reset). Two kinds of outcome are counted
// apart from both: scans refused for holding no address (no unit was tried), and units
// programmed with the module's own address where the label read another. The last units (time,
// address, verdict) are listed too. The tally lives in a file of the station folder,
// shift-COM<N>.ini beside config.ini, one per port, so that it outlives the window.
#pragma once

#include <QString>
#include <deque>
#include <string>

namespace tamsel {

struct RecentUnit {
    QString time;  // UTC, "2026-05-01 08:00:00"
    QString address;
    QString verdict;  // the band's word: PASS, FAIL, CHECK LABEL, SCAN AGAIN
};

class ShiftCounters {
  public:
    static constexpr size_t kRecentUnits = 20;

    // No file: counted in memory only. A new shift begins now.
    ShiftCounters();
    // Reads the port's file beside configIni; without one (or an unreadable one) a new shift
    // begins now. Every change is written back at once.
    void KeepIn(const std::string& configIni, int port);

    void Add(bool passed) {
        ++(passed ? passed_ : failed_);
        Save();
    }
    void AddRejectedScan() {
        ++rejectedScans_;
        Save();
    }
    void AddCheckLabel() {
        ++checkLabel_;
        Save();
    }
    // A new shift: the counts go back to 0 and it begins now; the last units stay listed.
    void Reset();
    // A unit's verdict, for the list of the last kRecentUnits units (newest first).
    void AddRecent(const QString& address, const QString& verdict);

    int Passed() const { return passed_; }
    int Failed() const { return failed_; }
    int RejectedScans() const { return rejectedScans_; }
    int CheckLabel() const { return checkLabel_; }
    const QString& ShiftStarted() const { return shiftStarted_; }
    const std::deque<RecentUnit>& Recent() const { return recent_; }
    const std::string& Path() const { return path_; }
    // "Passed 3   Failed 1   Yield 75.0 %"; the yield is "-" before the first unit. The
    // counts kept apart follow once they are not zero: "   Check label 1   Rejected scans 2".
    QString Text() const;

  private:
    void Save() const;

    std::string path_;  // empty: not kept
    QString shiftStarted_;
    int passed_ = 0;
    int failed_ = 0;
    int rejectedScans_ = 0;
    int checkLabel_ = 0;
    std::deque<RecentUnit> recent_;
};

}  // namespace tamsel
