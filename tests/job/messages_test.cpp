/*
 * Checks MessageForCode, which turns a result code into its text using the unit table, and
 * UnitSummary, which gathers the texts of the units that did not finish.
 */
#include "job/messages.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(Messages, CodesMapToTheirTexts) {
    const UnitTable units{{0, CFirmware{}}};
    struct Case {
        int32_t code;
        const char* text;
    };
    // Codes 0 and 99 give no text, and 26 gives its text without the CODE prefix. Codes without a
    // text of their own, negative ones included, give the unknown-error text with their number.
    const Case cases[] = {
        {0, ""},
        {99, ""},
        {4, "CODE[4]: Failed to open COM port."},
        {15, "CODE[15]: Failed to switch the relay to command mode."},
        {16, "CODE[16]: Failed to cancel all devices selection."},
        {26, "Invalid MAC address!"},
        {27, "CODE[27]: MAC address already programmed."},
        {28, "CODE[28]: Cannot write the production record."},
        {29, "CODE[29]: The firmware file cannot be used: "},
        {30, "CODE[30]: The MAC address was released or taken by another station meanwhile!"},
        {31, "CODE[31]: Unknown error occured."},
        {2,
         "CODE[2]: Failed to create temp file(s). \nCauses:\n1, Not enough authority.\n2, This "
         "RFP is not correct."},
        {1, "CODE[1]: Unknown error occured."},
        {3, "CODE[3]: Unknown error occured."},
        {150, "CODE[150]: Unknown error occured."},
        {-7, "CODE[-7]: Unknown error occured."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(MessageForCode(c.code, units), c.text);
    }
}

TEST(Messages, FailureTextIsAppendedWhereTheCodeTakesIt) {
    CFirmware unit;
    unit.failureText = " (sector 3)";
    UnitTable one{{0, unit}};
    UnitTable two{{0, unit}, {1, CFirmware{}}};
    // The unit's failureText is added for code 11 only when the table holds one unit, for 12 and
    // 29 also with a second unit present, and code 12 with an empty table gets none.
    EXPECT_EQ(MessageForCode(11, one), "CODE[11]: Failed to erase memory. (sector 3)");
    EXPECT_EQ(MessageForCode(11, two), "CODE[11]: Failed to erase memory.");
    EXPECT_EQ(MessageForCode(12, two), "CODE[12]: Failed to upgrade firmware. (sector 3)");
    EXPECT_EQ(MessageForCode(12, UnitTable{}), "CODE[12]: Failed to upgrade firmware.");
    EXPECT_EQ(MessageForCode(29, two), "CODE[29]: The firmware file cannot be used:  (sector 3)");
}

TEST(Messages, SummaryListsTheUnitsThatDidNotComplete) {
    CFirmware done;
    done.done = 1;
    CFirmware failed;
    failed.result = 16;
    CFirmware unknown;
    unknown.result = -1;
    // Finished units give no line. Every other unit gives its code's text, or N/A for result -1,
    // ending in CR LF and in key order.
    EXPECT_EQ(UnitSummary({{0, done}}), "");
    EXPECT_EQ(UnitSummary({{0, failed}}), "CODE[16]: Failed to cancel all devices selection.\r\n");
    EXPECT_EQ(UnitSummary({{0, unknown}, {1, done}, {2, failed}}),
              "N/A\r\nCODE[16]: Failed to cancel all devices selection.\r\n");
}

}  // namespace
}  // namespace tamsel
