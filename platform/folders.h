// Where the station keeps its files. Every path ends with '/'.
//
//   all-users data   $TAMSEL_COMMON_APPDATA; else the installed station's folder
//                    (/var/lib/tamsel, when the build names one and it exists); else /var/lib
//                    when writable; else $XDG_DATA_HOME (or ~/.local/share)
//   port folders     <all-users data>/Tamsel/COM<N>/, one per COM port; each unit's working
//                    folder beside them (bledownload/module_downloader.h)
//   station folder   <all-users data>/Quollworks/Tamsel/
//   temporary files  $TMPDIR, else /tmp
//   program folder   the folder of /proc/self/exe
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/station_group.h"

namespace tamsel {

// Empty when no candidate folder exists. A relative setting is taken from the current
// directory now, so that the path still names the same folder for a tool started elsewhere.
// The operator's umask is left as it is: what the station makes in a shared folder is given the
// group's write permission file by file (CreateFolders, WholeFileWriter, ShareWithStationGroup).
std::string CommonAppDataFolder();
std::string TempFolder();
std::string ProgramFolder();

// Creates path and its missing parents with mode (less the umask: a station whose operators
// share a group and umask 002 gets folders they can all write); a folder made in a shared folder
// (IsSharedFolder) is always group-writable and set-group-ID. True when it exists as a folder
// afterwards.
bool CreateFolders(const std::string& path, mode_t mode = 0775,
                   std::optional<gid_t> sharingGroup = StationGroupId());

// Opens the folder at path, creating it and its parents with mode 0755, for files that nobody
// outside this user, or outside the station's group in a shared station, may change. Refused
// when it is a symbolic link or not a folder; and when it belongs to another user or can be
// written by its group or by others, unless it is shared by sharingGroup (IsSharedFolder), not
// writable by others, and belongs to root or a member of the group, and this process is in the
// group. The descriptor (O_DIRECTORY, close-on-exec), or -1 with the reason and its fix in error.
int OpenOwnFolder(const std::string& path, std::string& error,
                  std::optional<gid_t> sharingGroup = StationGroupId());

}  // namespace tamsel
