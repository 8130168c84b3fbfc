// The operator's text for a job code or a unit's result code, and the summary of the units
// that did not complete. Shared by the window and tamsel-cli.
#pragma once

#include <string>

#include "job/records.h"

namespace tamsel {

// Job codes of the job-done message and unit result codes.
enum JobCode : int32_t {
    kCodeOk = 0,
    kCodeThreadNotCreated = 3,
    kCodeOpenFailed = 4,
    kCodeUpgradeFailed = 12,
    kCodeEscapeFailed = 15,
    kCodeRelaySetupFailed = 16,
    kCodeInvalidMac = 26,
    kCodeDuplicateMac = 27,      // the address is programmed, or claimed by another station now
    kCodeRecordFailed = 28,      // the production record cannot be written
    kCodeFirmwareUnusable = 29,  // the firmware file named cannot be made into the module's image
    kCodeClaimLost = 30,  // the unit's address claim was released or taken by another meanwhile
    kCodeNothingToReport = 99,
};

// The text for code with its number filled in. For 9 and 11 the failureText of unit 0 is
// appended when the table holds exactly one unit; for 12 and 29 it is appended always (a missing
// unit 0 counts as one with an empty text).
std::string MessageForCode(int32_t code, const UnitTable& units);

// One line per unit that did not complete, in key order: "N/A" for a negative result, else
// the result's text; each followed by "\r\n". Empty when every unit was done.
std::string UnitSummary(const UnitTable& units);

}  // namespace tamsel
