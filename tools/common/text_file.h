// Reading a whole input file for the tools, with a message naming it when that fails.
#pragma once

#include <string>

namespace tamsel::tools {

// The file's bytes in contents; false with error ("cannot open <path>: <reason>") otherwise.
bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error);

}  // namespace tamsel::tools
