// Whether the station can program any unit at all (the operator's group on a shared station,
// the working folders, the tool folder), looked at when the window opens, before each Start,
// and every 2 s while it cannot, so that a mend shows without reopening the window.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

namespace tamsel {

class StationReadiness final : public QObject {
  public:
    // changed gets every problem's text, one a line (empty once the station is ready), each
    // time that text changes.
    StationReadiness(std::string configIniPath, std::function<void(const QString&)> changed,
                     QObject* parent);

    // Looks now; true when units can start.
    bool Check();
    bool Ready() const { return problems_.isEmpty(); }

  private:
    std::string configIniPath_;
    std::function<void(const QString&)> changed_;
    QString problems_;
    QTimer again_;
};

}  // namespace tamsel
