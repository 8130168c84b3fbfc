// Holds a window's box back while the keyboard is in another window. Under a window manager a
// box shown without the keyboard can never get it later: the manager hands the keyboard to a
// window's modal box, and a box that refuses it leaves the window impossible to turn to. So the
// box is not shown at all until the operator turns to its window; meanwhile the window asks the
// desktop for attention and takes no input (the click that brings it forward only brings the box).
#pragma once

#include <QEventLoop>
#include <QObject>
#include <cstdint>
#include <optional>

class QWidget;

namespace tamsel {

class TurnWait final : public QObject {
  public:
    explicit TurnWait(QWidget& window);
    // Returns true once the window is the active one (at once when it already is); false when
    // limitMs passed first.
    bool UntilActive(std::optional<int64_t> limitMs = std::nullopt);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget& window_;
    QEventLoop loop_;
};

}  // namespace tamsel
