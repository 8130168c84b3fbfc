// tamsel-cli's commands on a relay description: what the station reads from it, and its text
// form.
#pragma once

#include <string>

namespace tamsel {

// Exit status of a relay description that is readable but not sound.
inline constexpr int kRelayBinUnsound = 2;

// Prints the tree DescribeRelayBin makes of the file at path, its problems and a verdict on
// standard output. 0 when sound, kRelayBinUnsound when not or when the file cannot be read
// (said on standard error).
int DescribeRelayBinFile(const std::string& path);

// Writes the text form of the relay.bin at path (job/relay_bin_text.h) on standard output.
// 0, or kRelayBinUnsound with the reason on standard error when the file cannot be read or
// would not come back from its text byte for byte.
int RelayBinToTextFile(const std::string& path);

// Writes the relay.bin that the text form at path describes on standard output. 0, or
// kRelayBinUnsound with the reason (and its line) on standard error.
int RelayBinFromTextFile(const std::string& path);

}  // namespace tamsel
