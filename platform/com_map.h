// The COM device map: which device node stands behind COM<N>.
//
// A port is chosen by its number, as on a Windows station. Two sources give the numbers:
//
// 1. The map folder, $TAMSEL_SERIAL_DIR when set: every entry is a symbolic link named
//    COM<N> pointing at a device node (/dev/ttyUSB0, /dev/serial/by-id/..., a pseudo-terminal).
//    These links win over everything below, both for their number and for their device.
//
// 2. Every real serial device of the machine, with a fixed number and no configuration:
//
//      /dev/ttyS0   .. ttyS31    COM1   .. COM32    on-board UARTs, numbered as Windows does
//      /dev/ttyUSB0 .. ttyUSB49  COM100 .. COM149   USB serial adapters (FTDI, CP210x, CH34x, ...)
//      /dev/ttyACM0 .. ttyACM49  COM150 .. COM199   USB CDC-ACM devices
//      /dev/ttyAMA0 .. ttyAMA9   COM200 .. COM209   ARM PL011 UARTs (Raspberry Pi and the like)
//
//    The number follows the kernel's name, so an adapter keeps its number for as long as it
//    keeps its name (the kernel numbers USB adapters in the order they were plugged in). A
//    device is listed only when it really exists: its node is present, the kernel shows a
//    device behind it, and for ttyS a UART was detected (the kernel keeps ttyS nodes for
//    UARTs that are not there). Any other device, or an adapter that must keep one number
//    whatever else is plugged in, gets a COM<N> link in the map folder, for example to its
//    /dev/serial/by-id/ name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// The environment variable naming the map folder.
inline constexpr std::string_view kComMapVariable = "TAMSEL_SERIAL_DIR";

// Port numbers are one byte wide: COM0 to COM255 can be named.
inline constexpr int kLargestComNumber = 255;

// Where the map is read from. Tests point these at folders of their own.
struct ComMapSources {
    std::string mapFolder;     // COM<N> links; "" for none
    std::string deviceFolder;  // the device nodes (/dev); "" to leave real devices out
    std::string sysTtyFolder;  // the kernel's tty classes (/sys/class/tty)
};

// $TAMSEL_SERIAL_DIR (or none), /dev and /sys/class/tty.
ComMapSources SystemComMapSources();

// One port of the map, as the serial device list names it.
struct ComMapEntry {
    std::string name;  // the map entry's name ("COM3"), or the kernel's device name ("ttyUSB0")
    int number = 0;    // the port number: read from a map entry's name, or the table's above
    std::string path;  // the path to open
};

// Every port of the map whose device exists: the map folder's entries first, ordered by number
// (then name), then the machine's own devices by number. A number or a device that is already
// listed is not listed again. The number of a map entry is read from its name after the first
// three characters, as the C library's atoi reads it, so "CNCA0" gives 0; numbers outside
// 0..255 cannot name a port and are left out.
std::vector<ComMapEntry> ListComMap(const ComMapSources& sources = SystemComMapSources());

// The device path behind COM<n>: the link "COM<n>" of the map folder when it exists, else the
// machine's device with that number when it exists; "" when neither does.
std::string ComDevicePath(int n, const ComMapSources& sources = SystemComMapSources());

// The fixed number of a kernel tty name ("ttyUSB0" gives 100); 0 for a name outside the table.
int SystemComNumber(std::string_view ttyName);

// The number written in text by the C library's atoi rule: leading blanks and one sign are
// skipped, conversion stops at the first non-digit, no digits give 0 (saturating, never
// overflowing).
long long ParseComNumber(std::string_view text);

}  // namespace tamsel
