// Line speeds in baud, including rates that have no termios constant (Linux's BOTHER).
#pragma once

#include <cstdint>

namespace tamsel {

// Sets both directions of the tty to baud exactly, whether or not a termios constant exists
// for it; the other settings are left as they are. True when the driver accepted it.
bool SetLineSpeed(int fd, int32_t baud);

// The output speed in baud that the tty is set to (also read through a pseudo-terminal's
// master side); -1 when it cannot be read.
int32_t LineSpeed(int fd);

}  // namespace tamsel
