// Where a station window opens so that it does not cover another station window on the same
// display: every window holds one numbered place for as long as it lives (a lock file in the
// temporary folder, released by the system when the process ends however it ends), and the
// places are the cells of a grid over the screen.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tamsel {

class WindowPlace {
  public:
    // Takes the lowest place no other window of this user on this display holds.
    WindowPlace();
    ~WindowPlace();
    WindowPlace(const WindowPlace&) = delete;
    WindowPlace& operator=(const WindowPlace&) = delete;

    int Number() const { return number_; }

  private:
    int number_ = 0;
    int fd_ = -1;
};

// The top-left corner of place number in area for a window whose frame (with the window
// manager's title bar and border) has that size: a grid of at least 2 x 2 places spread over
// the area from edge to edge, as many across and down as frames fit, place 0 at the top left;
// on a 2 x 2 grid place 1 is the opposite corner. Beyond the grid the places start over.
QPoint PlaceInArea(int number, QSize frame, const QRect& area);

}  // namespace tamsel
