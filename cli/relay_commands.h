// tamsel-cli's commands on a relay description: what the station reads from it.
#pragma once

#include <string>

namespace tamsel {

// Exit status of a relay description that is readable but not sound.
inline constexpr int kRelayBinUnsound = 2;

// Prints the tree DescribeRelayBin makes of the file at path, its problems and a verdict on
// standard output. 0 when sound, kRelayBinUnsound when not or when the file cannot be read
// (said on standard error).
int DescribeRelayBinFile(const std::string& path);

}  // namespace tamsel
