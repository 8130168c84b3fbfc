/*
 * Checks the tools built around relay.bin. DescribeRelayBin reads a file with DefaultUnit's
 * settings, and FormatRelayBinDescription must render exactly what was read: relays and ports,
 * sections left out, every route the job would take with its hops, and the problems found, ending
 * in sound or a count of problems. RelayBinToText and RelayBinFromText must carry every case to
 * text and back byte for byte. A file in the usual one-key-per-line layout gets the compact relay
 * and port form, and any other gets the as-written form. Most cases are the default bench file
 * with single lines changed.
 */
#include "job/relay_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include "job/relay_bin_text.h"

namespace tamsel {
namespace {

// The whole file as raw bytes, so line ends and zero bytes stay as written.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// sim/default_relay.bin with lines replaced (each removed when its replacement is empty).
std::string DefaultWith(std::initializer_list<std::pair<std::string, std::string>> changes) {
    std::string bytes = ReadFile(TAMSEL_DEFAULT_RELAY_BIN);
    for (const auto& [line, with] : changes) {
        // Searching for the line together with its line end only matches where the text ends a
        // line, so Unit1_Uart=1 cannot hit Unit1_Uart=10; only the first such place changes.
        const size_t at = bytes.find(line + "\n");
        // A line that is not found fails the test and leaves the bytes as they were, so a stale
        // edit shows up.
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) {
            bytes.replace(at, line.size() + 1, with.empty() ? "" : with + "\n");
        }
    }
    return bytes;
}

// The routes of the default bench's family 5 at 115200 Bd, as every variant of it that keeps
// its ports shows them.
const std::string kMeterRoutes =
    "route 5,1 to module 30 when family 5's instrument lists it with route 1,0:\n"
    "  hop 1: \"Meter\" RCS type 0x13 at 115200 Bd, select device 1, UART 1 to 115200 Bd\n"
    "  module at 115200 Bd\n"
    "route 5,2 to module 30 when family 5's instrument lists it with route 2,0:\n"
    "  hop 1: \"Meter\" RCS type 0x13 at 115200 Bd, select device 2, UART 3 to 115200 Bd\n"
    "  module at 115200 Bd\n"
    "route 5,3 to module 30 when the instrument does not list it (family 5's port \"BLE\", its "
    "UART as the port):\n"
    "  hop 1: \"Meter\" RCS type 0x13 at 115200 Bd, select device 3, UART 131 to 115200 Bd\n"
    "  note: route 5,3, hop 1 (\"Meter\"): the job sets UART 131, which the relay.bin gives no "
    "port: the route reaches no module\n"
    "  module at 115200 Bd\n";

// One relay.bin and the report it must give. name also names the test instance, so it must be a
// valid test name.
struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
    bool inTextLayout = true;  // in the layout of one text line per relay and port
};

// Parameterised by Case, so both tests below run once for each relay.bin in the Files list.
class RelayBinDescriptionTest : public ::testing::TestWithParam<Case> {};

TEST_P(RelayBinDescriptionTest, SaysWhatTheStationReads) {
    const Case& c = GetParam();
    // The routes all end at module 30 at 115200 Bd, matching DefaultUnit's module map and
    // application rate.
    const RelayBinDescription description = DescribeRelayBin(c.bytes, DefaultUnit());
    // The report lists each relay with its ports, with sub-relays indented under the port they
    // hang on. Then come the relay numbers up to RelayAmount that have no section, then the
    // routes, each with its hops and any note, then one line per problem. In the default's route
    // 5,3, BLE's UART 3 is taken as the port; port 3 lies beyond Meter's two ports, so the job
    // sets UART 128 + 3 = 131.
    EXPECT_EQ(FormatRelayBinDescription(description), c.expected);
    // Sound() must be true exactly when the report ends in the line sound, which these cases reach
    // only when no problem was found.
    EXPECT_EQ(description.Sound(), c.expected.ends_with("\nsound\n"));
}

TEST_P(RelayBinDescriptionTest, ComesBackFromItsTextFormByteForByte) {
    const Case& c = GetParam();
    std::string text;
    std::string error;
    // RelayBinToText must accept every case, even a file cut short or one holding a zero byte.
    ASSERT_TRUE(RelayBinToText(c.bytes, text, error)) << error;
    // The as-written marker line must appear exactly in the cases flagged as outside the text
    // layout.
    EXPECT_EQ(text.find("\nas-written\n") == std::string::npos, c.inTextLayout) << text;
    std::string back;
    ASSERT_TRUE(RelayBinFromText(text, back, error)) << error << "\n" << text;
    // Whatever the layout, writing the text back must give the original bytes.
    EXPECT_EQ(back, c.bytes);
}

// The compact form opens with a comment header naming its words, then amount, then one relay line
// per section with its port lines indented beneath it.
TEST(RelayBinText, TheDefaultAsText) {
    std::string text;
    std::string error;
    ASSERT_TRUE(RelayBinToText(ReadFile(TAMSEL_DEFAULT_RELAY_BIN), text, error)) << error;
    // Relays 1 to 4 have no section and so get no line, and port 1 has no appbaud word because the
    // file gives it none.
    EXPECT_EQ(text,
              "# relay.bin as text: tamsel-cli --relay-bin-from-text writes it back (see\n"
              "# tamsel-cli --help). amount: [Summary] RelayAmount. relay SECTION: name, type, "
              "ports,\n"
              "# rcs, baud, opendelay, transdelay. port P: its Unit<P>_ name, uart and appbaud.\n"
              "amount 5\n"
              "relay Relay5 name Meter type 1 ports 2 rcs 19 baud 115200\n"
              "  port 1 name Sensor uart 1\n"
              "  port 2 name BLE uart 3 appbaud 115200\n");
}

TEST(RelayBinText, WrittenByHandInAnyOrderWithCommentsAndQuotes) {
    // Mixes CR LF and LF line ends, a blank line, comments after #, double spaces, and a name that
    // holds escaped quotes and a '#'.
    const std::string text =
        "# the bench on line 3\r\n"
        "amount 1\n"
        "\n"
        "relay Relay1 baud 9600 name \"Relay \\\"A\\\" #1\" type 1  # the first relay\n"
        "  port 3 uart 5\n"
        "  port 1 name \"\" uart -1\n";
    std::string bytes;
    std::string error;
    ASSERT_TRUE(RelayBinFromText(text, bytes, error)) << error;
    // Keys come out in a fixed order whatever the text's order: Name, RelayType, the ports by
    // number with the name before the UART, then Baudrate. A quoted '#' stays in the name, while
    // an unquoted one starts a comment.
    EXPECT_EQ(bytes,
              "[Summary]\nRelayAmount=1\n[Relay1]\nName=Relay \"A\" #1\nRelayType=1\n"
              "Unit1_Name=\nUnit1_Uart=-1\nUnit3_Uart=5\nBaudrate=9600\n");
    // A second trip through text must give the same bytes again.
    std::string again;
    ASSERT_TRUE(RelayBinToText(bytes, again, error)) << error;
    std::string back;
    ASSERT_TRUE(RelayBinFromText(again, back, error)) << error;
    EXPECT_EQ(back, bytes);
}

// Each error names its line by number and text. Section names clash regardless of case, and a port
// number with a leading zero is refused.
TEST(RelayBinText, RefusesATextWithItsLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"relay Relay1\n", "no \"amount N\" line (relay.bin's RelayAmount)"},
        {"amount 1\nport 1 uart 1\n",
         "line 2 (\"port 1 uart 1\"): a port line is \"port P\" (1 to 255) under a relay line"},
        {"amount 1\nrelay Relay1 speed 9600\n",
         "line 2 (\"relay Relay1 speed 9600\"): \"speed\" is no word of a relay line"},
        {"amount 1\nrelay Relay1 baud\n", "line 2 (\"relay Relay1 baud\"): \"baud\" has no value"},
        {"amount 1\nrelay Relay1 name \"Meter\n",
         "line 2 (\"relay Relay1 name \"Meter\"): a quoted value has no closing '\"'"},
        {"amount 1\nrelay Relay1\nrelay relay1\n",
         "line 3 (\"relay relay1\"): the section relay1 is given twice"},
        {"amount 1\nrelay Relay1\n  port 2 uart 1\n  port 2 uart 3\n",
         "line 4 (\"  port 2 uart 3\"): port 2 of Relay1 is given twice"},
        {"amount 1\nrelay Relay1\n  port 02 uart 1\n",
         "line 3 (\"  port 02 uart 1\"): a port line is \"port P\" (1 to 255) under a relay line"},
        {"amount 1\nrelais Relay1\n",
         "line 2 (\"relais Relay1\"): a line starts with amount, relay or port, not \"relais\""},
    };
    for (const auto& c : cases) {
        std::string bytes;
        std::string error;
        EXPECT_FALSE(RelayBinFromText(c.text, bytes, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// A relay.bin in any other layout comes back from the as-written form, line by line.
TEST(RelayBinText, AnyOtherLayoutComesBackFromItsLinesAsWritten) {
    // A key keeps its word only when written in the usual spelling, so name=B and Unit01_Uart=3
    // stay as plain line entries. Quoted text escapes quotes and backslashes, and writes control
    // and zero bytes as \x with two hex digits. An empty file gives the header alone, and unended
    // marks a last line without a line end.
    const std::string header =
        "# relay.bin as written, one line of it on each line below, in its order:\n"
        "# tamsel-cli --relay-bin-from-text writes it back byte for byte. section: a [SECTION]\n"
        "# line. amount, name, type, ports, rcs, baud, opendelay, transdelay and \"port P\" with\n"
        "# name, uart or appbaud: that key's line. line: any other line as it stands. lineend\n"
        "# crlf: every line ends CR LF. unended: the last line has no line end.\n"
        "as-written\n";
    // Each pair must convert both ways: the bytes to exactly this text, and the text back to
    // exactly these bytes.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"[Summary]\r\nRelayAmount=0\r\n", header + "lineend crlf\nsection Summary\namount 0\n"},
        {"[Summary]\nRelayAmount=1\n[Relay1]\nBaudrate=9600\nName=A\n",
         header + "section Summary\namount 1\nsection Relay1\nbaud 9600\nname A\n"},
        {"[Summary]\nRelayAmount=1\n; bench 2\n\n[Relay1]\nname=B\nUnit01_Uart=3\nUnit2_Uart=4\n",
         header + "section Summary\namount 1\nline \"; bench 2\"\nline \"\"\nsection Relay1\n"
                  "line name=B\nline Unit01_Uart=3\nport 2 uart 4\n"},
        {"[Summary]\nRelayAmount=1\n[Relay[1]]\nName=a \"b\" \\c\r\n",
         header + "section Summary\namount 1\nsection Relay[1]\nname \"a \\\"b\\\" \\\\c\\x0D\"\n"},
        {"[Summary]\nRelayAmount=0", header + "section Summary\namount 0\nunended\n"},
        {"", header},
        {std::string("[Summary]\nRelayAmount=0\n\0\n", 26),
         header + "section Summary\namount 0\nline \"\\x00\"\n"},
    };
    for (const auto& c : cases) {
        std::string text;
        std::string error;
        ASSERT_TRUE(RelayBinToText(c.bytes, text, error)) << error;
        EXPECT_EQ(text, c.text);
        std::string back;
        ASSERT_TRUE(RelayBinFromText(text, back, error)) << error << "\n" << text;
        EXPECT_EQ(back, c.bytes) << text;
    }
}

// An as-written text is known by its as-written line. Its errors name the line by number alone,
// and set an order: lineend first, unended only after a line, nothing after unended. Port numbers
// there run from 1 to 999.
TEST(RelayBinText, RefusesAnAsWrittenTextWithItsLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"as-written\namount 1\nlineend crlf\n",
         "line 3: \"lineend crlf\" or \"lineend lf\" comes before the file's lines"},
        {"as-written\nunended\n", "line 2: \"unended\" follows the file's last line"},
        {"as-written\namount 1\nunended\namount 2\n", "line 4: nothing follows \"unended\""},
        {"as-written\nport 0 uart 1\n",
         "line 2: \"port P WORD VALUE\" with P from 1 to 999 and WORD name, uart or appbaud"},
        {"as-written\nspeed 9600\n",
         "line 2: a line of the as-written form starts with section, line, amount, port, "
         "lineend, unended or a relay's word, not \"speed\""},
        {"as-written\nline a b\n",
         "line 2: \"line TEXT\", the text in double quotes when it holds a blank"},
    };
    for (const auto& c : cases) {
        std::string bytes;
        std::string error;
        EXPECT_FALSE(RelayBinFromText(c.text, bytes, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Besides the default: ports without a name are called Unit01 onward, and a family outside 5, 6,
// 7, 10, 11, 12 and 13 is a problem. An out-of-range number keeps its low byte (300 is 0x12C, read
// as 0x2C or UART 44), and Baudrate=fast reads 0. A cut at byte 172 reads Baudrate as 1152, and a
// misspelled key leaves it at 9600. Without port 2's UART the device becomes 128 + 2 = 130, with
// no route for an unlisted port. TotalPort=300 makes the station read no relays at all.
INSTANTIATE_TEST_SUITE_P(
    Files, RelayBinDescriptionTest,
    ::testing::Values(
        Case{"Default", ReadFile(TAMSEL_DEFAULT_RELAY_BIN),
             "RelayAmount 5\n"
             "Relay5 \"Meter\": relay, RCS type 0x13, 115200 Bd, 2 ports\n"
             "  port 1 \"Sensor\": UART 1\n"
             "  port 2 \"BLE\": UART 3, AppBaud 115200 Bd\n"
             "not described (no section): relay 1, 2, 3, 4\n" +
                 kMeterRoutes + "sound\n"},
        Case{"InstrumentWithModuleOnPort3",
             "[Summary]\nRelayAmount=5\n[Relay5]\nName=Relay 5\nRelayType=1\nTotalPort=3\n"
             "RCS_VER=19\nUnit3_Uart=5\nBaudrate=9600\n",
             "RelayAmount 5\n"
             "Relay5 \"Relay 5\": relay, RCS type 0x13, 9600 Bd, 3 ports\n"
             "  port 1 \"Unit01\": UART not set\n"
             "  port 2 \"Unit02\": UART not set\n"
             "  port 3 \"Unit03\": UART 5\n"
             "not described (no section): relay 1, 2, 3, 4\n"
             "route 5,3 to module 30 when family 5's instrument lists it with route 3,0:\n"
             "  hop 1: \"Relay 5\" RCS type 0x13 at 9600 Bd, select device 3, UART 5 to 115200 "
             "Bd\n"
             "  module at 115200 Bd\n"
             "sound\n"},
        Case{"FamilyNoIdentityGives",
             "[Summary]\nRelayAmount=1\n[Relay1]\nName=Relay 1\nRelayType=1\nTotalPort=3\n"
             "RCS_VER=19\nUnit3_Uart=5\nBaudrate=9600\n",
             "RelayAmount 1\n"
             "Relay1 \"Relay 1\": relay, RCS type 0x13, 9600 Bd, 3 ports\n"
             "  port 1 \"Unit01\": UART not set\n"
             "  port 2 \"Unit02\": UART not set\n"
             "  port 3 \"Unit03\": UART 5\n"
             "route 1,3 to module 30 when family 1's instrument lists it with route 3,0:\n"
             "  hop 1: \"Relay 1\" RCS type 0x13 at 9600 Bd, select device 3, UART 5 to 115200 "
             "Bd\n"
             "  module at 115200 Bd\n"
             "problem: Relay1: family 1, which no instrument identity gives (the job takes "
             "the routes of families 5, 6, 7, 10, 11, 12 and 13 only): its routes are never taken\n"
             "1 problem\n"},
        // Behind a cradle the instrument's list names the inner relay by its section number,
        // so a relay of a family no identity gives is taken there.
        Case{"CradleWithInnerRelay",
             "[Summary]\nRelayAmount=6\n[Relay6]\nName=Cradle\nRelayType=2\nTotalPort=1\n"
             "Unit1_Uart=1\nBaudrate=19200\n[Relay2]\nName=Inner relay\nRelayType=1\nTotalPort=2\n"
             "RCS_VER=19\nUnit2_Uart=2\nBaudrate=38400\n",
             "RelayAmount 6\n"
             "Relay2 \"Inner relay\": relay, RCS type 0x13, 38400 Bd, 2 ports\n"
             "  port 1 \"Unit01\": UART not set\n"
             "  port 2 \"Unit02\": UART 2\n"
             "Relay6 \"Cradle\": cradle, RCS type 0x00, 19200 Bd, 1 port\n"
             "  port 1 \"Unit01\": UART 1\n"
             "not described (no section): relay 1, 3, 4, 5\n"
             "route 2,2 to module 30 when family 2's instrument lists it with route 2,0:\n"
             "  hop 1: \"Inner relay\" RCS type 0x13 at 38400 Bd, select device 2, UART 2 to "
             "115200 Bd\n"
             "  module at 115200 Bd\n"
             "route 6,2,2 to module 30 when family 6's instrument lists it with route 2,2,0:\n"
             "  hop 1: \"Cradle\" RCS type 0x00 at 19200 Bd, select device 1, UART 1 to 38400 Bd\n"
             "  hop 2: \"Inner relay\" RCS type 0x13 at 38400 Bd, select device 2, UART 2 to "
             "115200 Bd\n"
             "  module at 115200 Bd\n"
             "sound\n"},
        Case{"PortUsedTwice", DefaultWith({{"Unit1_Uart=1", "Unit1_Uart=3"}}),
             "RelayAmount 5\n"
             "Relay5 \"Meter\": relay, RCS type 0x13, 115200 Bd, 2 ports\n"
             "  port 1 \"Sensor\": UART 3\n"
             "  port 2 \"BLE\": UART 3, AppBaud 115200 Bd\n"
             "not described (no section): relay 1, 2, 3, 4\n"
             "route 5,1 to module 30 when family 5's instrument lists it with route 1,0:\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 115200 Bd, select device 1, UART 3 to 115200 "
             "Bd\n"
             "  module at 115200 Bd\n" +
                 kMeterRoutes.substr(kMeterRoutes.find("route 5,2")) +
                 "problem: Relay5: ports 1 and 2 both use UART 3\n"
                 "1 problem\n"},
        Case{"RateTheRelayCannotSet",
             DefaultWith({{"Unit2_AppBaud=115200", "Unit2_AppBaud=12345"}}),
             "RelayAmount 5\n"
             "Relay5 \"Meter\": relay, RCS type 0x13, 115200 Bd, 2 ports\n"
             "  port 1 \"Sensor\": UART 1\n"
             "  port 2 \"BLE\": UART 3, AppBaud 12345 Bd\n"
             "not described (no section): relay 1, 2, 3, 4\n" +
                 kMeterRoutes +
                 "problem: Relay5 port 2: AppBaud 12345 is a rate the relay cannot set\n"
                 "1 problem\n"},
        Case{"FieldsOutOfRange",
             DefaultWith({{"RCS_VER=19", "RCS_VER=300"},
                          {"Unit1_Uart=1", "Unit1_Uart=300"},
                          {"Baudrate=115200", "Baudrate=fast"}}),
             "RelayAmount 5\n"
             "Relay5 \"Meter\": relay, RCS type 0x2C, 0 Bd, 2 ports\n"
             "  port 1 \"Sensor\": UART 44\n"
             "  port 2 \"BLE\": UART 3, AppBaud 115200 Bd\n"
             "not described (no section): relay 1, 2, 3, 4\n"
             "route 5,1 to module 30 when family 5's instrument lists it with route 1,0:\n"
             "  hop 1: \"Meter\" RCS type 0x2C at 0 Bd, select device 1, UART 44 to 115200 Bd\n"
             "  module at 115200 Bd\n"
             "route 5,2 to module 30 when family 5's instrument lists it with route 2,0:\n"
             "  hop 1: \"Meter\" RCS type 0x2C at 0 Bd, select device 2, UART 3 to 115200 Bd\n"
             "  module at 115200 Bd\n"
             "route 5,3 to module 30 when the instrument does not list it (family 5's port "
             "\"BLE\", its UART as the port):\n"
             "  hop 1: \"Meter\" RCS type 0x2C at 0 Bd, select device 3, UART 131 to 115200 Bd\n"
             "  note: route 5,3, hop 1 (\"Meter\"): the job sets UART 131, which the relay.bin "
             "gives no port: the route reaches no module\n"
             "  module at 115200 Bd\n"
             "problem: [Relay5] line 7, RCS_VER=300: out of range: an RCS packet type is 0 to "
             "255; the station uses its low byte, 0x2C\n"
             "problem: [Relay5] line 9, Unit1_Uart=300: out of range: a UART number is 0 to 127 "
             "(-1: not set); the station reads 44\n"
             "problem: [Relay5] line 13, Baudrate=fast: not a whole number; the station reads 0\n"
             "problem: Relay5: Baudrate 0 is no line rate\n"
             "4 problems\n"},
        Case{"Truncated", ReadFile(TAMSEL_DEFAULT_RELAY_BIN).substr(0, 172),
             "RelayAmount 5\n"
             "Relay5 \"Meter\": relay, RCS type 0x13, 1152 Bd, 2 ports\n"
             "  port 1 \"Sensor\": UART 1\n"
             "  port 2 \"BLE\": UART 3, AppBaud 115200 Bd\n"
             "not described (no section): relay 1, 2, 3, 4\n"
             "route 5,1 to module 30 when family 5's instrument lists it with route 1,0:\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 1152 Bd, select device 1, UART 1 to 115200 Bd\n"
             "  module at 115200 Bd\n"
             "route 5,2 to module 30 when family 5's instrument lists it with route 2,0:\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 1152 Bd, select device 2, UART 3 to 115200 Bd\n"
             "  module at 115200 Bd\n"
             "route 5,3 to module 30 when the instrument does not list it (family 5's port "
             "\"BLE\", its UART as the port):\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 1152 Bd, select device 3, UART 131 to 115200 "
             "Bd\n"
             "  note: route 5,3, hop 1 (\"Meter\"): the job sets UART 131, which the relay.bin "
             "gives no port: the route reaches no module\n"
             "  module at 115200 Bd\n"
             "problem: the file ends at byte offset 172 inside line 13 (\"Baudrate=1152\"), "
             "without a line end: it may be cut short\n"
             "1 problem\n",
             false},
        Case{"NotText", std::string("[Summary]\nRelayAmount=0\n\0\n", 26),
             "RelayAmount 0\n"
             "problem: the file: not a text file (it holds a zero byte)\n"
             "problem: the file: line 3 is neither a [section] nor a key=value line: skipped\n"
             "2 problems\n",
             false},
        Case{"Refused", DefaultWith({{"TotalPort=2", "TotalPort=300"}}),
             "problem: relay.bin, section [Relay5]: \"TotalPort\" is 300; a relay has 0 to 255 "
             "ports; the station reads no relays from this file\n"
             "1 problem\n"},
        Case{"KeyNotRead", DefaultWith({{"Baudrate=115200", "Baudrat=115200"}}),
             "RelayAmount 5\n"
             "Relay5 \"Meter\": relay, RCS type 0x13, 9600 Bd, 2 ports\n"
             "  port 1 \"Sensor\": UART 1\n"
             "  port 2 \"BLE\": UART 3, AppBaud 115200 Bd\n"
             "not described (no section): relay 1, 2, 3, 4\n"
             "route 5,1 to module 30 when family 5's instrument lists it with route 1,0:\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 9600 Bd, select device 1, UART 1 to 115200 Bd\n"
             "  module at 115200 Bd\n"
             "route 5,2 to module 30 when family 5's instrument lists it with route 2,0:\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 9600 Bd, select device 2, UART 3 to 115200 Bd\n"
             "  module at 115200 Bd\n"
             "route 5,3 to module 30 when the instrument does not list it (family 5's port "
             "\"BLE\", its UART as the port):\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 9600 Bd, select device 3, UART 131 to 115200 "
             "Bd\n"
             "  note: route 5,3, hop 1 (\"Meter\"): the job sets UART 131, which the relay.bin "
             "gives no port: the route reaches no module\n"
             "  module at 115200 Bd\n"
             "problem: [Relay5] line 13, Baudrat=115200: the station does not read this key\n"
             "1 problem\n",
             false},
        Case{"RouteReachesNoModule", DefaultWith({{"Unit2_Uart=3", ""}}),
             "RelayAmount 5\n"
             "Relay5 \"Meter\": relay, RCS type 0x13, 115200 Bd, 2 ports\n"
             "  port 1 \"Sensor\": UART 1\n"
             "  port 2 \"BLE\": UART not set, AppBaud 115200 Bd\n"
             "not described (no section): relay 1, 2, 3, 4\n"
             "route 5,1 to module 30 when family 5's instrument lists it with route 1,0:\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 115200 Bd, select device 1, UART 1 to 115200 "
             "Bd\n"
             "  module at 115200 Bd\n"
             "route 5,2 to module 30 when family 5's instrument lists it with route 2,0:\n"
             "  hop 1: \"Meter\" RCS type 0x13 at 115200 Bd, select device 2, UART 130 to 115200 "
             "Bd\n"
             "  module at 115200 Bd\n"
             "route to module 30 when the instrument does not list it: none, family 5's port "
             "\"BLE\" has no UART\n"
             "problem: route 5,2, hop 1 (\"Meter\"): the job sets UART 130, which the relay.bin "
             "gives no port: the route reaches no module\n"
             "1 problem\n"},
        Case{"SubRelays",
             "[Summary]\nRelayAmount=1\n[Relay1]\nName=Hub\nRelayType=1\nTotalPort=2\nRCS_VER=19\n"
             "Unit1_Uart=1\nUnit2_Uart=2\nBaudrate=9600\n[Relay1_1]\nTotalPort=2\n"
             "Unit2_Uart=4\nBaudrate=12345\n[Relay1_2]\nTotalPort=1\nUnit1_Uart=1\n[Relay7]\n"
             "Name=x\n",
             "RelayAmount 1\n"
             "Relay1 \"Hub\": relay, RCS type 0x13, 9600 Bd, 2 ports\n"
             "  port 1 \"Unit01\": UART 1\n"
             "    Relay1_1 \"Unit01\": relay, RCS type 0x00, 12345 Bd, 2 ports\n"
             "      port 1 \"Unit01\": UART not set\n"
             "      port 2 \"Unit02\": UART 4\n"
             "  port 2 \"Unit02\": UART 2\n"
             "    Relay1_2 \"Unit02\": relay, RCS type 0x00, 9600 Bd, 1 port\n"
             "      port 1 \"Unit01\": UART 1\n"
             "route 1,1,2 to module 30 when family 1's instrument lists it with route 1,2,0:\n"
             "  hop 1: \"Hub\" RCS type 0x13 at 9600 Bd, select device 1, UART 1 to 12345 Bd\n"
             "  hop 2: \"Unit01\" RCS type 0x00 at 12345 Bd, select device 2, UART 4 to 115200 "
             "Bd\n"
             "  module at 115200 Bd\n"
             "route 1,2 to module 30 when family 1's instrument lists it with route 2,0:\n"
             "  hop 1: \"Hub\" RCS type 0x13 at 9600 Bd, select device 2, UART 2 to 115200 Bd\n"
             "  module at 115200 Bd\n"
             "problem: [Relay7] (line 18): the station never reads this section (RelayAmount is "
             "1; a sub-relay's section is <relay section>_<port>)\n"
             "problem: Relay1_2: hangs on the last port of Relay1, which the job never goes "
             "through to a sub-relay\n"
             "problem: Relay1: family 1, which no instrument identity gives (the job takes "
             "the routes of families 5, 6, 7, 10, 11, 12 and 13 only): its routes are never taken\n"
             "problem: route 1,1,2, hop 1 (\"Hub\"): the job sets UART 1 to 12345 Bd, a rate the "
             "relay cannot set (it would run at 2400 Bd)\n"
             "4 problems\n"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tamsel
