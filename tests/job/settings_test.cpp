/*
 * Tests how job settings are read from and written back to a profile file, and how the relay table
 * is read from one. The Parse helper turns literal text into a ProfileFile. LoadConfig and
 * SaveConfig are checked against the start-up flags in JobSettings. LoadRelayTable is checked for
 * its defaults, nested sub-relays and limits, and for leaving the settings empty whenever it
 * refuses a file.
 */
#include "job/settings.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// Builds a ProfileFile from inline text, so each test states its file as a string literal.
ProfileFile Parse(std::string_view text) {
    ProfileFile file;
    file.Parse(text);
    return file;
}

TEST(Config, AbsentFileGivesTheDefaults) {
    JobSettings settings;
    // An empty file fills every missing ID with 1 and each of the four relay levels with -1,
    // whereas a default JobSettings saves its IDs as 0 (see the second save test).
    LoadConfig(ProfileFile{}, settings);
    EXPECT_EQ(settings.comPort, 1);
    EXPECT_FALSE(settings.useRelay);
    EXPECT_EQ(settings.hostId, 1);
    EXPECT_EQ(settings.unitId, 1);
    EXPECT_EQ(settings.relayId, 1);
    EXPECT_EQ(settings.linkSelection, (LinkSelection{{1, -1}, {2, -1}, {3, -1}, {4, -1}}));
}

TEST(Config, ValuesAreReadAsTheStartUpFlagsAsk) {
    const ProfileFile file = Parse(
        "[Basic Information]\nCOM Port=9\nUse Relay=1\nHost ID=70000\nUnit ID=3\nRelay ID=4\n"
        "[Summary]\nPrevRelay1=2\nPrevRelay2=5\nPrevRelay4=1\n");
    JobSettings settings;
    // With loadComPort off, the port from the command line (5) survives and the file's 9 is
    // ignored.
    settings.loadComPort = false;  // "-c5"
    settings.comPort = 5;
    settings.relaySelectEnabled = false;
    LoadConfig(file, settings);
    EXPECT_EQ(settings.comPort, 5);
    EXPECT_TRUE(settings.useRelay);
    // Only the low 16 bits of the host ID are kept: 70000 & 0xFFFF gives 4464.
    EXPECT_EQ(settings.hostId, 70000 & 0xFFFF);
    EXPECT_EQ(settings.unitId, 3);
    EXPECT_EQ(settings.relayId, 4);
    // With relay selection off, the PrevRelay keys are not read at all and the selection stays
    // empty.
    EXPECT_TRUE(settings.linkSelection.empty());

    settings.relaySelectEnabled = true;
    LoadConfig(file, settings);
    // PrevRelay3 is absent, so level 3 gets -1 while the other levels take their saved values.
    EXPECT_EQ(settings.linkSelection, (LinkSelection{{1, 2}, {2, 5}, {3, -1}, {4, 1}}));
}

TEST(Config, SaveWithTheSwitchedPortAndWithoutRelaysKeepsTheSavedPath) {
    ProfileFile file = Parse(
        "[Basic Information]\nCOM Port=9\nUse Relay=1\n[Summary]\nPrevRelay1=2\nPrevRelay2=3\n");
    JobSettings settings;
    settings.comPort = 5;
    settings.hostId = 2;
    settings.unitId = 1;
    settings.relayId = 0;
    settings.useRelay = false;
    settings.linkSelection = {{1, 7}};
    // useRelay is false, so the Summary path is left as saved and the selection {1,7} is not
    // written. Keys already in the file are rewritten in place, and new keys are appended after
    // them.
    SaveConfig(file, settings);
    // Host ID, Unit ID and Relay ID come after Use Relay only because Use Relay already stood in
    // the file.
    EXPECT_EQ(file.Serialize(),
              "[Basic Information]\nCOM Port=5\nUse Relay=0\nHost ID=2\nUnit ID=1\nRelay ID=0\n"
              "[Summary]\nPrevRelay1=2\nPrevRelay2=3\n");
}

TEST(Config, SaveWithRelaysWritesThePathAndMissingLevelsAsZero) {
    ProfileFile file;
    JobSettings settings;
    settings.comPort = 3;
    settings.useRelay = true;
    // Level 3 is missing from the selection, so it is saved as 0; level 2's explicit -1 is written
    // as -1.
    settings.linkSelection = {{1, 2}, {2, -1}, {4, 6}};
    SaveConfig(file, settings);
    EXPECT_EQ(file.Serialize(),
              "[Basic Information]\nCOM Port=3\nHost ID=0\nUnit ID=0\nRelay ID=0\nUse Relay=1\n"
              "[Summary]\nPrevRelay1=2\nPrevRelay2=-1\nPrevRelay3=0\nPrevRelay4=6\n");
}

TEST(RelayBin, RelaysPortsAndSubRelaysAreRead) {
    const ProfileFile file = Parse(
        "[Summary]\nRelayAmount=3\n"
        "[Relay1]\nName=Bench relay\nRelayType=1\nTotalPort=3\nRCS_VER=66\nUnit1_Name=Left\n"
        "Unit1_Uart=4\nUnit1_AppBaud=57600\nUnit2_Name=Middle\nBaudrate=19200\nOpenDelay=20\n"
        "TransDelay=30\n"
        "[Relay1_2]\nTotalPort=4\nUnit4_Uart=200\n"
        "[Relay1_2_4]\nTotalPort=2\nRelayType=5\nRCS_VER=19\n"
        "[Relay2]\nRelayType=0\nTotalPort=6\nUnit1_Name=Ignored\nUnit1_Uart=3\n"
        "[Relay3]\nName=Cradle\nRelayType=2\n");
    JobSettings settings;
    std::string error;
    // Sub-relay sections are named after their parent and port, e.g. Relay1_2 for port 2 of
    // Relay1.
    ASSERT_TRUE(LoadRelayTable(file, settings, &error)) << error;
    EXPECT_TRUE(settings.relayListLoaded);
    EXPECT_EQ(settings.relayAmount, 3);
    ASSERT_EQ(settings.relayTable.size(), 3u);

    const RelayRecord& r1 = settings.relayTable.at(1);
    EXPECT_EQ(r1.name, "Bench relay");
    EXPECT_EQ(r1.section, "Relay1");
    EXPECT_EQ(r1.type, 1);
    EXPECT_EQ(r1.portCount, 3);
    EXPECT_EQ(r1.rcsVersion, 66);
    EXPECT_EQ(r1.baudRate, 19200);
    EXPECT_EQ(r1.openDelay, 20);
    EXPECT_EQ(r1.transDelay, 30);
    ASSERT_EQ(r1.ports.size(), 3u);
    EXPECT_EQ(r1.ports[0].name, "Left");
    EXPECT_EQ(r1.ports[0].uart, 4);
    EXPECT_EQ(r1.ports[0].appBaud, 57600);
    EXPECT_EQ(r1.ports[1].name, "Middle");
    // A port without a Unit<n>_Uart key reads -1, and unnamed ports get a two-digit name such as
    // Unit03.
    EXPECT_EQ(r1.ports[1].uart, -1);
    EXPECT_EQ(r1.ports[2].name, "Unit03");

    // Only port 2 has a sub-relay; the others hold empty records.
    ASSERT_EQ(r1.subRelays.size(), 3u);
    EXPECT_EQ(r1.subRelays[0].portCount, 0);
    EXPECT_TRUE(r1.subRelays[0].ports.empty());
    // A sub-relay takes its name and type from the parent's port and relay, and its baud rate
    // falls back to 9600. It does not inherit the parent's RCS_VER.
    const RelayRecord& sub = r1.subRelays[1];
    EXPECT_EQ(sub.section, "Relay1_2");
    EXPECT_EQ(sub.name, "Middle");
    EXPECT_EQ(sub.type, 1);
    EXPECT_EQ(sub.portCount, 4);
    EXPECT_EQ(sub.baudRate, 9600);
    EXPECT_EQ(sub.rcsVersion, 0);
    EXPECT_EQ(sub.ports[0].name, "Unit01");
    // Uart is held in an int8_t, so 200 wraps.
    EXPECT_EQ(sub.ports[3].uart, static_cast<int8_t>(200));
    const RelayRecord& deeper = sub.subRelays.at(3);
    EXPECT_EQ(deeper.name, "Unit04");
    EXPECT_EQ(deeper.type, 1);  // 5 written out: the parent's type
    EXPECT_EQ(deeper.rcsVersion, 19);
    EXPECT_TRUE(deeper.subRelays.empty());

    const RelayRecord& direct = settings.relayTable.at(2);
    // For RelayType 0, port keys are not read: the record gets one port with an empty name, uart
    // -1, baud 0, and no sub-relays.
    EXPECT_EQ(direct.name, "No name");
    EXPECT_EQ(direct.portCount, 1);
    ASSERT_EQ(direct.ports.size(), 1u);
    EXPECT_EQ(direct.ports[0].name, "");
    EXPECT_EQ(direct.ports[0].uart, -1);
    EXPECT_EQ(direct.ports[0].appBaud, 0);
    EXPECT_TRUE(direct.subRelays.empty());

    const RelayRecord& cradle = settings.relayTable.at(3);
    EXPECT_EQ(cradle.type, 2);
    // RelayType 2 without TotalPort still gets one port.
    EXPECT_EQ(cradle.portCount, 1);
    EXPECT_EQ(cradle.ports[0].name, "Unit01");
}

TEST(RelayBin, OverLongNamesAreCut) {
    const std::string longName(80, 'n');
    const ProfileFile file =
        Parse("[Summary]\nRelayAmount=1\n[Relay1]\nRelayType=1\nName=" + longName +
              "\nUnit1_Name=" + longName + "\n");
    JobSettings settings;
    ASSERT_TRUE(LoadRelayTable(file, settings, nullptr));
    // Relay names are cut to 63 characters and port names to 19. The error pointer may be null.
    EXPECT_EQ(settings.relayTable.at(1).name, std::string(63, 'n'));
    EXPECT_EQ(settings.relayTable.at(1).ports[0].name, std::string(19, 'n'));
}

// Chains one-port relays: levels=2 gives Relay1, Relay1_1 and Relay1_1_1, each reached through
// port 1 of the one before.
std::string DeepSubRelays(int levels) {
    std::string text = "[Summary]\nRelayAmount=1\n[Relay1]\nRelayType=1\nTotalPort=1\n";
    std::string section = "Relay1";
    for (int i = 0; i < levels; ++i) {
        section += "_1";
        text += "[" + section + "]\nTotalPort=1\n";
    }
    return text;
}

TEST(RelayBin, AbsurdFilesAreRefusedWithTheirSectionAndKey) {
    struct Case {
        const char* name;
        std::string text;
        const char* mentions;
    };
    const Case cases[] = {
        {"negative TotalPort", "[Summary]\nRelayAmount=1\n[Relay1]\nRelayType=1\nTotalPort=-2\n",
         "[Relay1]: \"TotalPort\" is -2"},
        {"huge TotalPort",
         "[Summary]\nRelayAmount=1\n[Relay1]\nRelayType=1\nTotalPort=2000000000\n",
         "[Relay1]: \"TotalPort\" is 2000000000"},
        {"huge sub-relay TotalPort",
         "[Summary]\nRelayAmount=1\n[Relay1]\nRelayType=1\nTotalPort=2\n[Relay1_2]\nTotalPort="
         "70000\n",
         "[Relay1_2]: \"TotalPort\" is 70000"},
        {"negative RelayAmount", "[Summary]\nRelayAmount=-1\n", "\"RelayAmount\" is -1"},
        {"huge RelayAmount", "[Summary]\nRelayAmount=100000\n", "\"RelayAmount\" is 100000"},
        {"nesting", DeepSubRelays(kMaxSubRelayDepth + 1), "nested more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobSettings settings;
        // The table is pre-filled so that each refusal is shown to clear what was there before.
        settings.relayTable[1] = RelayRecord{};
        std::string error;
        EXPECT_FALSE(LoadRelayTable(Parse(c.text), settings, &error));
        // Each message must name the offending section, key and value, or say that the nesting is
        // too deep.
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        EXPECT_TRUE(settings.relayTable.empty());
        EXPECT_EQ(settings.relayAmount, 0);
        EXPECT_FALSE(settings.relayListLoaded);
    }
}

TEST(RelayBin, NestingAsDeepAsAllowedIsRead) {
    JobSettings settings;
    std::string error;
    // Exactly kMaxSubRelayDepth levels are accepted, and the deepest record has no sub-relays.
    ASSERT_TRUE(LoadRelayTable(Parse(DeepSubRelays(kMaxSubRelayDepth)), settings, &error)) << error;
    const RelayRecord* record = &settings.relayTable.at(1);
    for (int i = 0; i < kMaxSubRelayDepth; ++i) {
        ASSERT_EQ(record->subRelays.size(), 1u) << "level " << i;
        record = &record->subRelays[0];
    }
    EXPECT_TRUE(record->subRelays.empty());
}

TEST(RelayBin, NoRelaysLeavesTheListUnloaded) {
    JobSettings settings;
    // A file without relays still succeeds, but the list is not marked as loaded.
    EXPECT_TRUE(LoadRelayTable(ProfileFile{}, settings, nullptr));
    EXPECT_FALSE(settings.relayListLoaded);
    EXPECT_TRUE(settings.relayTable.empty());
}

}  // namespace
}  // namespace tamsel
