// The unit a window last started on its port, kept in a file in the station folder
// (last-unit-COM<N>.ini beside config.ini) from its Start until its verdict has been shown:
//  - a unit whose window ended during it (killed, the desktop gone) leaves the file with no
//    verdict: its outcome is unknown;
//  - a unit that ended after a stop signal closed the window leaves its verdict, which nobody saw.
// The next window on that port shows either on its band until the operator acknowledges it.
#pragma once

#include <QString>
#include <optional>
#include <string>

namespace tamsel {

struct LastUnit {
    QString address;  // the MAC field at Start
    QString started;  // UTC, "2026-05-01 08:00:00"
    QString word;     // the verdict's word (PASS, FAIL, ...); empty: the outcome is unknown
    QString detail;   // the verdict's detail
};

class LastUnitFile {
  public:
    // configIni: the station's config.ini, whose folder holds the file; port: the COM number.
    LastUnitFile(const std::string& configIni, int port);

    // The unit starts: its address and start time are written, with no verdict.
    void Started(const QString& address);
    // Its verdict, shown to nobody (the window closes for a stop signal).
    void Unseen(const QString& word, const QString& detail);
    // The verdict was shown, or the operator acknowledged it: the file goes.
    void Clear();
    // What the file holds; none when there is no file.
    std::optional<LastUnit> Read() const;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace tamsel
