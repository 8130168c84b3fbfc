// Where a configuration image lies in the module's memory, judged before anything is sent to
// the module: the download tool erases the module before it writes, so an image it would
// refuse only then costs the module its contents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

// The module's EEPROM, where the generator places the configuration image.
inline constexpr uint32_t kEepromBase = 0xFF000000;
inline constexpr uint32_t kEepromSize = 0x10000;

// Empty when every data record of the Intel HEX text lies inside the EEPROM and the text has
// at least one; else why not, as the end of "cannot be used: ...".
std::string ImageOutsideEeprom(std::string_view hexText);

}  // namespace tamsel
