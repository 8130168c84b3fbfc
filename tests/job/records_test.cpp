/*
 * Checks the records' initial values, that copying a relay with nested sub-relays copies every
 * level, and the helpers LeadingNumber, GrownLogLimit and CutText.
 */
#include "job/records.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamsel {
namespace {

TEST(Records, FreshRecordsHaveTheirInitialValues) {
    const HopRecord hop;
    EXPECT_EQ(hop.device, 1);
    EXPECT_EQ(hop.relayType, 255);
    EXPECT_EQ(hop.packetType, 0);
    EXPECT_EQ(hop.baudRate, 0);
    EXPECT_TRUE(hop.name.empty());

    const RelayPort port;
    EXPECT_EQ(port.uart, -1);
    EXPECT_EQ(port.appBaud, 0);

    const CFirmware unit;
    EXPECT_EQ(unit.packetType, 19);
    EXPECT_EQ(unit.done, 0);
    EXPECT_EQ(unit.result, 0);
    EXPECT_TRUE(unit.moduleMap.empty());

    // DefaultUnit differs from a fresh CFirmware in its 115200 application rate and a module map
    // from 30 to 30.
    const CFirmware standard = DefaultUnit();
    EXPECT_EQ(standard.appBaud, 115200);
    EXPECT_EQ(standard.moduleMap, (std::map<int32_t, int32_t>{{30, 30}}));
}

TEST(Records, CopyOfARelayWithSubRelaysTwoLevelsDeepIsIndependent) {
    RelayRecord source;
    source.portCount = 2;
    source.ports.resize(2);
    source.subRelays.resize(2);
    RelayRecord& level1 = source.subRelays[1];
    level1.portCount = 1;
    level1.ports.resize(1);
    level1.subRelays.resize(1);
    level1.subRelays[0].portCount = 3;
    level1.subRelays[0].ports.resize(3);
    level1.subRelays[0].ports[2].uart = 7;

    // Changes two levels down in the copy, a push_back included, must not reach the source.
    RelayRecord copy = source;
    copy.subRelays[1].subRelays[0].ports[2].uart = 9;
    copy.subRelays[1].subRelays[0].ports.push_back(RelayPort{});
    copy.subRelays[1].ports[0].name = "changed";

    EXPECT_EQ(source.subRelays[1].subRelays[0].ports[2].uart, 7);
    EXPECT_EQ(source.subRelays[1].subRelays[0].ports.size(), 3u);
    EXPECT_TRUE(source.subRelays[1].ports[0].name.empty());
}

TEST(Records, LeadingNumberFollowsTheCLibraryRule) {
    struct Case {
        const char* text;
        size_t maxChars;
        int32_t expected;
    };
    // maxChars bounds how many characters a C-style decimal read looks at. "12345678" with 5 gives
    // 12345, and "0A1B2C3d4e5f" stops at the A with 0. Leading blanks are skipped and a sign is
    // read.
    const Case cases[] = {
        {"0A1B2C3d4e5f", 5, 0},
        {"12345678", 5, 12345},
        {"00042ABC", 5, 42},
        {"02D4E6", 5, 2},
        {"", 5, 0},
        {"  7x", 4, 7},
        {"-3", 4, -3},
        {"12345", 4, 1234},
        {"x12", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LeadingNumber(c.text, c.maxChars), c.expected);
    }
}

TEST(Records, LogLimitGrowsStepByStepAndNothingIsCut) {
    // 50000 characters of tool output in chunks of 4095, under the usual starting limit.
    size_t limit = 30000, length = 0, grown = 0;
    for (size_t left = 50000; left > 0;) {
        const size_t chunk = std::min<size_t>(left, 4095);
        const size_t next = GrownLogLimit(limit, length, chunk);
        // A step may only raise the limit by kLogLimitStep, and the text must stay within the
        // limit after every append.
        if (next != limit) {
            EXPECT_EQ(next, limit + kLogLimitStep);
            ++grown;
        }
        limit = next;
        length += chunk;
        left -= chunk;
        ASSERT_LE(length, limit);
    }
    // Two steps lift 30000 past 50000. The next check appends 25000 onto 29000, 54000 in all, and
    // expects the limit to reach 60000 in one call.
    EXPECT_EQ(grown, 2u);
    // One append far beyond the limit still fits whole.
    EXPECT_EQ(GrownLogLimit(30000, 29000, 25000), 60000u);
    EXPECT_EQ(GrownLogLimit(30000, 100, 200), 30000u);
}

TEST(Records, CutTextNeverSplitsACharacter) {
    EXPECT_EQ(CutText("abcdef", 3), "abc");
    EXPECT_EQ(CutText("ab", 3), "ab");
    // The limit counts characters, not bytes: two two-byte umlauts give four bytes.
    EXPECT_EQ(CutText("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");
}

}  // namespace
}  // namespace tamsel
