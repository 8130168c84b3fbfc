// The kernel's termios2 interface, kept in a file of its own: its header defines a struct
// termios that clashes with the C library's <termios.h>.
#include "serial/line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tamsel {

bool SetLineSpeed(int fd, int32_t baud) {
    if (baud <= 0) return false;
    termios2 line{};
    if (::ioctl(fd, TCGETS2, &line) != 0) return false;
    line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_ispeed = static_cast<speed_t>(baud);
    line.c_ospeed = static_cast<speed_t>(baud);
    return ::ioctl(fd, TCSETS2, &line) == 0;
}

int32_t LineSpeed(int fd) {
    termios2 line{};
    if (::ioctl(fd, TCGETS2, &line) != 0) return -1;
    return static_cast<int32_t>(line.c_ospeed);
}

}  // namespace tamsel
