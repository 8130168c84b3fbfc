// Files the station writes whole.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// Writes bytes into a new file beside path, flushed to the disk, and renames it over path: a
// reader, a crash or a kill never finds half a file there. The file keeps the permissions of
// the one it replaces, or gets the usual ones for a new file (0666 less the umask). false with
// the reason, naming the file, in error; path is then as it was.
bool ReplaceFileWhole(const std::string& path, std::string_view bytes, std::string& error);

}  // namespace tamsel
