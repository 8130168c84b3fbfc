/*
 * Keeps the shift's counts and its last units in memory and copies every change into a per-port
 * INI file through ProfileFile. KeepIn sets the file's path and loads it; until it runs Save does
 * nothing, so the counts live in memory only. Each Save builds a fresh profile from the fields
 * rather than editing the one that was read.
 */
#include "app/shift_counters.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/text.h"
#include "platform/profile.h"

namespace tamsel {
namespace {

constexpr char kShift[] = "Shift";
constexpr char kUnits[] = "Last units";

QString NowUtc() {
    // Fixed-width text, so it reads back unchanged and sorts in time order.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace

ShiftCounters::ShiftCounters() : shiftStarted_(NowUtc()) {}

void ShiftCounters::KeepIn(const std::string& configIni, int port) {
    // "station/config.ini" and port 3 give "station/shift-COM3.ini".
    path_ = (std::filesystem::path(configIni).parent_path() /
             ("shift-COM" + std::to_string(port) + ".ini"))
                .string();
    ProfileFile file;
    std::string error;
    // A failed load goes on with an empty profile, which takes the no-section path below.
    if (!file.Load(path_, &error)) {
        std::fprintf(stderr, "tamsel: %s cannot be read (%s): a new shift begins\n", path_.c_str(),
                     error.c_str());
    }
    if (!file.HasSection(kShift)) {
        // Writes the new shift at once, so the file exists from now on.
        Save();
        return;
    }
    shiftStarted_ = ToQString(file.GetString(kShift, "Started", ToUtf8(NowUtc())));
    // Negative counts, as a hand-edited file might hold, become 0.
    passed_ = std::max(0, file.GetInt(kShift, "Passed", 0));
    failed_ = std::max(0, file.GetInt(kShift, "Failed", 0));
    checkLabel_ = std::max(0, file.GetInt(kShift, "CheckLabel", 0));
    rejectedScans_ = std::max(0, file.GetInt(kShift, "RejectedScans", 0));
    recent_.clear();
    for (size_t i = 1; i <= kRecentUnits; ++i) {
        // "time|address|verdict"
        const QStringList fields =
            ToQString(file.GetString(kUnits, std::to_string(i), "")).split('|');
        // Stops at the first missing or malformed entry: if entries 1, 2 and 4 are stored, only 1
        // and 2 load.
        if (fields.size() != 3) break;
        recent_.push_back({fields[0], fields[1], fields[2]});
    }
}

void ShiftCounters::Reset() {
    // The recent units are not touched.
    passed_ = failed_ = rejectedScans_ = checkLabel_ = 0;
    shiftStarted_ = NowUtc();
    Save();
}

void ShiftCounters::AddRecent(const QString& address, const QString& verdict) {
    // A label holds no '|', but a misread might: it would split the line on reading.
    recent_.push_front({NowUtc(), QString(address).replace('|', '?'), verdict});
    // Drops the oldest once the list goes past kRecentUnits.
    if (recent_.size() > kRecentUnits) recent_.pop_back();
    Save();
}

void ShiftCounters::Save() const {
    // Before KeepIn there is no file to write.
    if (path_.empty()) return;
    ProfileFile file;
    file.SetString(kShift, "Started", ToUtf8(shiftStarted_));
    file.SetString(kShift, "Passed", std::to_string(passed_));
    file.SetString(kShift, "Failed", std::to_string(failed_));
    file.SetString(kShift, "CheckLabel", std::to_string(checkLabel_));
    file.SetString(kShift, "RejectedScans", std::to_string(rejectedScans_));
    // Keys 1 to n, newest first, the order KeepIn reads back.
    for (size_t i = 0; i < recent_.size(); ++i) {
        const RecentUnit& unit = recent_[i];
        file.SetString(kUnits, std::to_string(i + 1),
                       ToUtf8(unit.time + '|' + unit.address + '|' + unit.verdict));
    }
    std::string error;
    // A failed write is only reported; the counts in memory stay as they are.
    if (!file.Save(path_, &error))
        std::fprintf(stderr, "tamsel: %s not written: %s\n", path_.c_str(), error.c_str());
}

QString ShiftCounters::Text() const {
    // The yield covers passed and failed units only: 2 passed of 3 gives "66.7 %".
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
