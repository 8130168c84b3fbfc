/*
 * Looks up payload bytes linked into the program by id and type. Each row of kEmbedded pairs an id
 * and a type with the start and end symbols of one blob, and EmbeddedPayload scans the rows in
 * order for one that matches.
 */
#include "bledownload/payloads.h"

// Start and end of each payload, defined by the build's generated payload_blobs.cpp.
extern "C" {
extern const uint8_t tamsel_payload_141[], tamsel_payload_141_end[];
extern const uint8_t tamsel_payload_142[], tamsel_payload_142_end[];
extern const uint8_t tamsel_payload_147[], tamsel_payload_147_end[];
extern const uint8_t tamsel_payload_148[], tamsel_payload_148_end[];
extern const uint8_t tamsel_payload_151[], tamsel_payload_151_end[];
extern const uint8_t tamsel_payload_154[], tamsel_payload_154_end[];
extern const uint8_t tamsel_payload_211[], tamsel_payload_211_end[];
}

namespace tamsel {
namespace {

struct Embedded {
    int32_t id;
    std::string_view type;
    const uint8_t* begin;
    const uint8_t* end;
};

// A row matches only when both its id and its type match, so a known id asked for under another
// type finds nothing.
const Embedded kEmbedded[] = {
    {147, "btp", tamsel_payload_147, tamsel_payload_147_end},
    {141, "exe", tamsel_payload_141, tamsel_payload_141_end},
    {142, "exe", tamsel_payload_142, tamsel_payload_142_end},
    {148, "hdf", tamsel_payload_148, tamsel_payload_148_end},
    {154, "hdf", tamsel_payload_154, tamsel_payload_154_end},
    {151, "hex", tamsel_payload_151, tamsel_payload_151_end},
    {211, "firmware", tamsel_payload_211, tamsel_payload_211_end},
};

}  // namespace

std::span<const uint8_t> EmbeddedPayload(int32_t resourceId, std::string_view resourceType) {
    for (const Embedded& e : kEmbedded)
        if (e.id == resourceId && e.type == resourceType)
            return {e.begin, static_cast<size_t>(e.end - e.begin)};
    return {};
}

}  // namespace tamsel
