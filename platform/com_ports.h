// COM ports: opening one for exclusive use, and the list of ports the station can offer.
#pragma once

#include <string>
#include <vector>

#include "platform/com_map.h"

namespace tamsel {

// A COM device opened for reading and writing, or why it could not be.
struct ComDevice {
    int fd = -1;        // open, non-blocking, close-on-exec; -1 on failure
    std::string error;  // the reason for the operator when fd is -1, naming the port
};

// Opens COM<n> exclusively: a port that another program or another descriptor of this process
// holds fails to open, also for root. Both the advisory lock (flock) and the tty's exclusive
// flag (TIOCEXCL) are taken and checked: other serial programs use one or the other, and the
// exclusive flag alone does not stop root. The device must be a tty.
ComDevice OpenComDevice(int n, const ComMapSources& sources = SystemComMapSources());

// Gives up the exclusive use and closes; the close result (0 on success). The exclusive flag is
// cleared first because it belongs to the tty and outlives the descriptor while anyone else
// still has the tty open.
int CloseComDevice(int fd);

// The numbers of the ports of the map (ListComMap), ascending and without duplicates. At most
// maxValues entries of the map are examined. Unless skipProbe, a port is listed only when it
// can be opened now (OpenComDevice); it is closed again at once.
std::vector<int> EnumComPorts(int maxValues = 256, bool skipProbe = false,
                              const ComMapSources& sources = SystemComMapSources());

}  // namespace tamsel
