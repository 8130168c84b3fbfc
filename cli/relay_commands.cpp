#include "cli/relay_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "job/relay_description.h"

namespace tamsel {
namespace {

// The whole file, or false with the reason in error.
bool ReadBytes(const std::string& path, std::string& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    bytes = content.str();
    return true;
}

}  // namespace

int DescribeRelayBinFile(const std::string& path) {
    std::string bytes;
    std::string error;
    if (!ReadBytes(path, bytes, error)) {
        std::fprintf(stderr, "tamsel-cli: %s\n", error.c_str());
        return kRelayBinUnsound;
    }
    const RelayBinDescription description = DescribeRelayBin(bytes, DefaultUnit());
    const std::string text = "relay.bin " + path + "\n" + FormatRelayBinDescription(description);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return description.Sound() ? 0 : kRelayBinUnsound;
}

}  // namespace tamsel
