// Where the station keeps its files. Every path ends with '/'.
//
//   all-users data   $TAMSEL_COMMON_APPDATA; else /var/lib when writable;
//                    else $XDG_DATA_HOME (or ~/.local/share)
//   working folders  <all-users data>/Tamsel/COM<N>/, one per COM port
//   station folder   <all-users data>/Quollworks/Tamsel/
//   temporary files  $TMPDIR, else /tmp
//   program folder   the folder of /proc/self/exe
#pragma once

#include <string>

namespace tamsel {

// Empty when no candidate folder exists.
std::string CommonAppDataFolder();
std::string TempFolder();
std::string ProgramFolder();

// Creates path and its missing parents (mode 0775); true when it exists as a folder afterwards.
bool CreateFolders(const std::string& path);

}  // namespace tamsel
