// The command-line scan: -c with the C library's number rule, -p, anything else ignored.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "job/records.h"

namespace tamsel {
namespace {

TEST(CommandLine, SwitchesAsTheScanReadsThem) {
    struct Case {
        const char* tail;
        bool loadComPort;
        int32_t comPort;  // -5: left as it was
        bool engineeringMode;
    };
    const Case cases[] = {
        {"", true, -5, false},       {"-c12", false, 12, false}, {"-c3 -p", false, 3, true},
        {"-p", true, -5, true},      {"-c", false, 0, false},    {"-c07x-p", false, 7, true},
        {"-q", true, -5, false},     {"c5", true, -5, false},    {"-c5 -c9", false, 9, false},
        {"--c5", false, 5, false},    // the second dash starts the switch
        {"-c 42", false, 42, false},  // leading blanks are skipped
        {"-P -C4", true, -5, false},  // switches are lower case
        {"-c-p", false, 0, true},    {"-", true, -5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        JobSettings settings;
        ApplyStartOptions(settings);
        settings.comPort = -5;
        ApplyCommandLine(c.tail, settings);
        EXPECT_EQ(settings.loadComPort, c.loadComPort);
        EXPECT_EQ(settings.comPort, c.comPort);
        EXPECT_EQ(settings.engineeringMode, c.engineeringMode);
    }
}

TEST(CommandLine, TailIsTheArgumentsJoinedByBlanks) {
    char program[] = "tamsel", first[] = "-c3", second[] = "-p";
    char* argv[] = {program, first, second, nullptr};
    EXPECT_EQ(CommandTail(3, argv), "-c3 -p");
    EXPECT_EQ(CommandTail(1, argv), "");
}

}  // namespace
}  // namespace tamsel
