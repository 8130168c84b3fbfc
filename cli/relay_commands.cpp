/*
 * Reads a relay description file whole with ReadBytes. It then either passes the bytes to a
 * converter (RelayBinToText or RelayBinFromText) and writes the converter's output to standard
 * output, or describes them with DescribeRelayBin. Every failure returns kRelayBinUnsound with the
 * reason on standard error.
 */
#include "cli/relay_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "job/relay_bin_text.h"
#include "job/relay_description.h"

namespace tamsel {
namespace {

// The whole file, or false with the reason in error.
bool ReadBytes(const std::string& path, std::string& bytes, std::string& error) {
    // Binary mode hands the bytes to the converters unchanged, with no newline translation on
    // platforms that do it.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Only a failed read counts here: an empty file reads as zero bytes and succeeds.
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    bytes = content.str();
    return true;
}

// Turns the file at path into what convert makes of it, on standard output.
int Convert(const std::string& path,
            bool (*convert)(std::string_view, std::string&, std::string&)) {
    std::string input;
    std::string output;
    std::string error;
    if (!ReadBytes(path, input, error) || !convert(input, output, error)) {
        // ReadBytes' errors already begin with the path; a converter's may not, so the path is put
        // in front only when it is missing.
        std::fprintf(stderr, "tamsel-cli: %s%s\n",
                     error.starts_with(path) ? "" : (path + ": ").c_str(), error.c_str());
        return kRelayBinUnsound;
    }
    // The flush is checked as well as the write, so output that never reached standard output ends
    // in kRelayBinUnsound, not 0.
    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "tamsel-cli: standard output: %s\n", std::strerror(errno));
        return kRelayBinUnsound;
    }
    return 0;
}

}  // namespace

int RelayBinToTextFile(const std::string& path) {
    return Convert(path, RelayBinToText);
}

int RelayBinFromTextFile(const std::string& path) {
    return Convert(path, RelayBinFromText);
}

int DescribeRelayBinFile(const std::string& path) {
    std::string bytes;
    std::string error;
    if (!ReadBytes(path, bytes, error)) {
        std::fprintf(stderr, "tamsel-cli: %s\n", error.c_str());
        return kRelayBinUnsound;
    }
    // The description is printed whether or not it is sound; only the exit status carries the
    // verdict.
    const RelayBinDescription description = DescribeRelayBin(bytes, DefaultUnit());
    const std::string text = "relay.bin " + path + "\n" + FormatRelayBinDescription(description);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return description.Sound() ? 0 : kRelayBinUnsound;
}

}  // namespace tamsel
