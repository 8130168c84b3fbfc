// The group tamsel for a test that needs a shared station on this machine: made when the
// machine has none (root only) and removed again afterwards. The tests of every program that
// use it take turns through a lock held from construction to destruction, so that one never
// removes the group while another still uses it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/station_group.h"

namespace tamsel::test {

class StationGroupGuard {
  public:
    StationGroupGuard() {
        lock_ = ::open("/tmp/tamsel-test-station-group.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        if (!StationGroupId() && ::geteuid() == 0 && std::system("groupadd tamsel") == 0)
            added_ = true;
    }
    ~StationGroupGuard() {
        if (added_ && std::system("groupdel tamsel") != 0) std::abort();
        if (lock_ >= 0) ::close(lock_);
    }
    StationGroupGuard(const StationGroupGuard&) = delete;
    StationGroupGuard& operator=(const StationGroupGuard&) = delete;

    // Empty when there is no group and none could be made (not root).
    std::optional<gid_t> Group() const { return StationGroupId(); }

  private:
    int lock_ = -1;
    bool added_ = false;
};

}  // namespace tamsel::test
