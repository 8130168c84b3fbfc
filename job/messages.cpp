/*
 * Turns a numeric code into the operator's text. TextFor picks a fixed template, MessageForCode
 * fills in the number and may append unit 0's failure text, and UnitSummary calls MessageForCode
 * once for each unfinished unit to build a report of several lines.
 */
#include "job/messages.h"

namespace tamsel {
namespace {

// Codes 0 and 99 give an empty text; every other code without a case of its own falls to the
// default template, so any int32_t value yields a text.
const char* TextFor(int32_t code) {
    switch (code) {
        case 0:
        case 99:
            return "";
        case 2:
            return "CODE[%d]: Failed to create temp file(s). \nCauses:\n1, Not enough "
                   "authority.\n2, This RFP is not correct.";
        case 4:
            return "CODE[%d]: Failed to open COM port.";
        case 5:
            return "CODE[%d]: Failed to get instrument id.";
        case 6:
            return "CODE[%d]: This firmware doesn't match this device.";
        case 7:
            return "CODE[%d]: Cannot get SBE information.";
        case 8:
            return "CODE[%d]: Failed to parse HEX file.";
        case 9:
            return "CODE[%d]: Failed to handle info segment.";
        case 11:
            return "CODE[%d]: Failed to erase memory.";
        case 12:
            return "CODE[%d]: Failed to upgrade firmware.";
        case 14:
            return "CODE[%d]: Failed to get QuollLoader information.";
        case 15:
            return "CODE[%d]: Failed to switch the relay to command mode.";
        case 16:
            return "CODE[%d]: Failed to cancel all devices selection.";
        case 17:
            return "CODE[%d]: Failed to select the specified device.";
        case 18:
            return "CODE[%d]: Failed to set the UART's baudrate.";
        case 19:
            return "CODE[%d]: Failed to set relay to transparent mode.";
        case 20:
            return "CODE[%d]: Failed to build the packet.";
        case 22:
            return "CODE[%d]: Incorrect QuollLoader version.";
        case 23:
            return "CODE[%d]: Failed to go APP mode.";
        case 24:
            return "CODE[%d]: Failed to go BL mode.";
        case 25:
            return "CODE[%d]: Failed to switch the relay to upgrade firmware mode.";
        case 26:
            return "Invalid MAC address!";
        case 27:
            return "CODE[%d]: MAC address already programmed.";
        case 28:
            return "CODE[%d]: Cannot write the production record.";
        case 29:
            return "CODE[%d]: The firmware file cannot be used: ";
        case 30:
            return "CODE[%d]: The MAC address was released or taken by another station meanwhile!";
        default:
            return "CODE[%d]: Unknown error occured.";
    }
}

}  // namespace

std::string MessageForCode(int32_t code, const UnitTable& units) {
    // Only the first "%d" is replaced, and a template without one, such as code 26's, stays as it
    // stands. Example: code 18 gives "CODE[18]: Failed to set the UART's baudrate."
    std::string text = TextFor(code);
    if (const size_t at = text.find("%d"); at != std::string::npos) {
        text.replace(at, 2, std::to_string(code));
    }
    // Unit 0 is looked up by key, not taken as the table's first entry; with no key 0 the appended
    // text is empty.
    const auto unit0 = units.find(0);
    const std::string failureText =
        unit0 == units.end() ? std::string() : unit0->second.failureText;
    if (((code == 9 || code == 11) && units.size() == 1) || code == 12 || code == 29)
        text += failureText;
    return text;
}

std::string UnitSummary(const UnitTable& units) {
    std::string summary;
    for (const auto& [key, unit] : units) {
        // The negative check comes first, so a negative result reads N/A whatever done holds; a
        // unit with done 0 and result 0 or 99 adds an empty line, since those codes have no text.
        if (unit.result < 0) {
            summary += "N/A\r\n";
        } else if (unit.done == 0) {
            summary += MessageForCode(unit.result, units) + "\r\n";
        }
    }
    return summary;
}

}  // namespace tamsel
