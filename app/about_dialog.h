// The about box: the icon, the program's name and version, and OK.
#pragma once

#include <QDialog>

namespace tamsel {

class CAboutDlg final : public QDialog {
  public:
    explicit CAboutDlg(QWidget* parent);
};

}  // namespace tamsel
