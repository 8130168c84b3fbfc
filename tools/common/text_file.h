// Reading a whole input file for the tools, with a message naming it when that fails.
#pragma once

#include <cstddef>
#include <string>

namespace tamsel::tools {

// The bytes of the regular file at path in contents; false with error (naming the path and what
// is wrong) otherwise. Anything but a regular file (a FIFO, a device, a folder) is refused
// before it is read, and so is a file of more than maxBytes: neither can block the reader or
// fill its memory.
bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error,
                   size_t maxBytes);

}  // namespace tamsel::tools
