#include "app/window_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QGuiApplication>
#include <algorithm>
#include <cctype>

namespace tamsel {
namespace {

// More windows than this on one display share places.
constexpr int kPlaces = 16;

QByteArray LockPath(int number) {
    QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) display = QGuiApplication::platformName().toUtf8();
    for (char& c : display) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return QDir::tempPath().toUtf8() + "/tamsel-window-" + QByteArray::number(::getuid()) + "-" +
           display + "-" + QByteArray::number(number) + ".lock";
}

}  // namespace

WindowPlace::WindowPlace() {
    for (int number = 0; number < kPlaces; ++number) {
        const int fd = ::open(LockPath(number).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            number_ = number;
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

WindowPlace::~WindowPlace() {
    if (fd_ >= 0) ::close(fd_);
}

QPoint PlaceInArea(int number, QSize frame, const QRect& area) {
    // At least two places across and down, spread from edge to edge: on a screen too small
    // for two windows side by side they overlap as little as the screen allows.
    const int columns = std::max(2, area.width() / std::max(1, frame.width()));
    const int rows = std::max(2, area.height() / std::max(1, frame.height()));
    int cell = number % (columns * rows);
    if (columns == 2 && rows == 2) {
        // The second window goes to the corner farthest from the first.
        static constexpr int kCorners[] = {0, 3, 1, 2};
        cell = kCorners[cell];
    }
    const int spareWidth = std::max(0, area.width() - frame.width());
    const int spareHeight = std::max(0, area.height() - frame.height());
    return {area.left() + spareWidth * (cell % columns) / (columns - 1),
            area.top() + spareHeight * (cell / columns) / (rows - 1)};
}

}  // namespace tamsel
