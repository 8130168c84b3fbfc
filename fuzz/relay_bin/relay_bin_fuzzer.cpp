// Reads the input as a relay.bin (described, and turned into its text form) and as a text form
// (turned into a relay.bin). Neither may crash; every refusal names its reason; every input has
// a text form, which writes back the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "job/relay_bin_text.h"
#include "job/relay_description.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const tamsel::RelayBinDescription description =
        tamsel::DescribeRelayBin(input, tamsel::DefaultUnit());
    for (const std::string& problem : description.problems) Require(!problem.empty());
    Require(!tamsel::FormatRelayBinDescription(description).empty());

    std::string text;
    std::string error;
    Require(tamsel::RelayBinToText(input, text, error));
    std::string back;
    Require(tamsel::RelayBinFromText(text, back, error));
    Require(back == input);

    std::string bytes;
    error.clear();
    if (!tamsel::RelayBinFromText(input, bytes, error)) Require(!error.empty());
    return 0;
}
