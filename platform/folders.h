// Where the station keeps its files. Every path ends with '/'.
//
//   all-users data   $TAMSEL_COMMON_APPDATA; else /var/lib when writable;
//                    else $XDG_DATA_HOME (or ~/.local/share)
//   working folders  <all-users data>/Tamsel/COM<N>/, one per COM port
//   station folder   <all-users data>/Quollworks/Tamsel/
//   temporary files  $TMPDIR, else /tmp
//   program folder   the folder of /proc/self/exe
#pragma once

#include <sys/types.h>

#include <string>

namespace tamsel {

// Empty when no candidate folder exists. A relative setting is taken from the current
// directory now, so that the path still names the same folder for a tool started elsewhere.
std::string CommonAppDataFolder();
std::string TempFolder();
std::string ProgramFolder();

// Creates path and its missing parents with mode (less the umask: a station whose operators
// share a group and umask 002 gets folders they can all write); true when it exists as a folder
// afterwards.
bool CreateFolders(const std::string& path, mode_t mode = 0775);

// Opens the folder at path, creating it and its parents with mode 0755, for files that nobody
// but this user may change: refused when it is a symbolic link or not a folder, belongs to
// another user, or can be written by its group or by others. The descriptor (O_DIRECTORY,
// close-on-exec), or -1 with the reason and its fix in error.
int OpenOwnFolder(const std::string& path, std::string& error);

}  // namespace tamsel
