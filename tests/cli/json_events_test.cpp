// The JSON event lines of tamsel-cli --json and the line splitter behind them.
#include "cli/json_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/line_splitter.h"
#include "tests/cli/json_line.h"

namespace tamsel {
namespace {

TEST(JsonString, EscapesWhatJsonNeedsAndReplacesInvalidUtf8) {
    struct Case {
        const char* name;
        std::string text;
        std::string json;     // as written
        std::string decoded;  // as a JSON reader gets it back
    };
    const Case cases[] = {
        {"plain", "Setup relay Meter.", R"("Setup relay Meter.")", "Setup relay Meter."},
        {"empty", "", R"("")", ""},
        {"quote and backslash", R"(a "b" \c)", R"("a \"b\" \\c")", R"(a "b" \c)"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
         std::string("\x00\x01\x1f", 3)},
        {"delete and slash stay", "\x7f/", "\"\x7f/\"", "\x7f/"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
        {"Latin-1 byte", "Me\xFFter", R"("Me\ufffdter")", "Me\xEF\xBF\xBDter"},
        {"lone continuation", "\x80", R"("\ufffd")", "\xEF\xBF\xBD"},
        {"cut at the end", "ok\xE2\x82", R"("ok\ufffd\ufffd")", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut before ASCII", "\xE2\x82x", R"("\ufffd\ufffdx")", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong three bytes", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"lead F5", "\xF5", R"("\ufffd")", "\xEF\xBF\xBD"},
    };
    test::JsonLineReader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // JsonString is checked twice: against the exact bytes expected in the output, and by
        // wrapping the result as the value of member "t" in a one-member object that the test
        // reader must parse back to c.decoded. A valid-looking string that no JSON reader accepts
        // would therefore fail here.
        const std::string json = JsonString(c.text);
        EXPECT_EQ(json, c.json);
        const auto members = reader.Read("{\"t\":" + json + "}");
        ASSERT_TRUE(members) << reader.Error();
        EXPECT_EQ(members->at("t"), c.decoded);
    }
}

TEST(JsonEvent, EventsAreOneObjectPerLine) {
    const std::string t = "2024-05-01T12:34:56.789Z";
    // Every event starts with port, event and time in that order, followed by members in the order
    // they were added, and ends with a line feed.
    EXPECT_EQ(JsonEvent(3, "log", t).Text("text", "Try to open COM port...Succeeded!").Line(),
              "{\"port\":3,\"event\":\"log\",\"time\":\"2024-05-01T12:34:56.789Z\","
              "\"text\":\"Try to open COM port...Succeeded!\"}\n");
    EXPECT_EQ(JsonEvent(12, "progress", t).Number("position", 400).Number("range", 1000).Line(),
              "{\"port\":12,\"event\":\"progress\",\"time\":\"2024-05-01T12:34:56.789Z\","
              "\"position\":400,\"range\":1000}\n");
    // A missing port is written as null, and Raw inserts its value unquoted, so "[3,4]" appears as
    // a JSON array.
    EXPECT_EQ(JsonEvent(std::nullopt, "start", t).Raw("ports", "[3,4]").Line(),
              "{\"port\":null,\"event\":\"start\",\"time\":\"2024-05-01T12:34:56.789Z\","
              "\"ports\":[3,4]}\n");

    // The fields job_code and done are never set on this result, yet they are written as 0 and
    // false, so ResultEvent emits them whether or not they were assigned.
    JobResult result;
    result.port = 7;
    result.unitResult = 16;
    result.mac = "02D4E6A1B2C3";
    result.durationMs = 1234;
    result.exitStatus = 16;
    result.stopped = true;
    result.cause = kCauseBench;
    EXPECT_EQ(ResultEvent(result, t),
              "{\"port\":7,\"event\":\"result\",\"time\":\"2024-05-01T12:34:56.789Z\","
              "\"job_code\":0,\"unit_result\":16,\"done\":false,"
              "\"mac\":\"02D4E6A1B2C3\",\"duration_ms\":1234,\"exit_status\":16,\"stopped\":true,"
              "\"cause\":\"bench\"}\n");
    // record_time, record_duration_ms and error appear only once set; they are appended after
    // cause, so only the tail of the line is compared.
    result.recordTime = "2024-05-01T12:34:55.001Z";
    result.recordDurationMs = 1200;
    result.error = "tamsel-cli ended by SIGKILL without a result";
    const std::string withError = ResultEvent(result, t);
    EXPECT_TRUE(
        withError.ends_with(",\"cause\":\"bench\",\"record_time\":\"2024-05-01T12:34:55.001Z\","
                            "\"record_duration_ms\":1200,\"error\":\"tamsel-cli ended by SIGKILL "
                            "without a result\"}\n"))
        << withError;
    // The time is now's, in UTC with milliseconds.
    const std::string now = JsonEvent(1, "log").Line();
    // The 24 extra bytes are a timestamp shaped like t above, for example
    // "2024-05-01T12:34:56.789Z", and the 3 are the closing quote, brace and line feed.
    EXPECT_EQ(now.size(), std::string("{\"port\":1,\"event\":\"log\",\"time\":\"").size() + 24 + 3);
    EXPECT_EQ(now.substr(now.size() - 4), "Z\"}\n");
}

TEST(JsonEvent, TextMemberReadsBackWhatJsonStringWrote) {
    const std::string text = "0A\"B\\C\r\n\t\x01\xC3\xA9";
    const std::string line = JsonEvent(3, "mac").Text("mac", text).Line();
    // TextMember undoes the escapes JsonString wrote, including the control characters, so the
    // original bytes come back unchanged.
    EXPECT_EQ(TextMember(line, "mac"), text);
    // An invalid byte does not survive the round trip: it is read back as the UTF-8 replacement
    // character.
    EXPECT_EQ(TextMember(JsonEvent(3, "mac").Text("mac", "\xFF").Line(), "mac"), "\xEF\xBF\xBD");
    // An absent member and an unterminated string both yield nullopt instead of a partial value.
    EXPECT_EQ(TextMember(line, "text"), std::nullopt);
    EXPECT_EQ(TextMember("{\"port\":3,\"mac\":\"unfinished", "mac"), std::nullopt);
}

TEST(LineSplitter, LinesCompleteAcrossPiecesAndTheRestWaits) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    // Without a line feed nothing is passed on; the text waits inside the splitter.
    splitter.Feed("Try to open COM port by APP's baudrate...", collect);
    EXPECT_TRUE(lines.empty());
    splitter.Feed("Succeeded!\r\nSetup relay Meter.\r\n\nTry to", collect);
    // Each passed line keeps its own ending, whether "\r\n" or "\n", and an empty line is passed
    // on as just "\n".
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Try to open COM port by APP's baudrate...Succeeded!\r\n",
                                        "Setup relay Meter.\r\n", "\n"}));
    // TakeRest hands over the unfinished tail and clears it, so a second call returns empty.
    EXPECT_EQ(splitter.TakeRest(), "Try to");
    EXPECT_EQ(splitter.TakeRest(), "");

    // Output that never ends a line is passed on once it has grown to the limit.
    lines.clear();
    const std::string chunk(LineSplitter::kMaxLine / 2, 'x');
    // Two halves together reach kMaxLine exactly, and at that point the buffered text is passed on
    // as a line of that size even without a line feed.
    splitter.Feed(chunk, collect);
    EXPECT_TRUE(lines.empty());
    splitter.Feed(chunk, collect);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
    EXPECT_EQ(splitter.TakeRest(), "");
}

TEST(LineSplitter, WithoutALimitALineIsPassedOnOnlyWhole) {
    // With a limit of 0, three kMaxLine chunks are held without being passed on, and the line goes
    // out whole only when "y\n" ends it.
    LineSplitter splitter(0);
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    const std::string chunk(LineSplitter::kMaxLine, 'x');
    for (int i = 0; i < 3; ++i) splitter.Feed(chunk, collect);
    EXPECT_TRUE(lines.empty());
    splitter.Feed("y\nz", collect);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], chunk + chunk + chunk + "y\n");
    EXPECT_EQ(splitter.TakeRest(), "z");
}

TEST(BoundedLineSplitter, LongLinesKeepTheirBeginningAndEndAndNeverSplit) {
    using Bounded = BoundedLineSplitter;
    // Each collected entry pairs the passed line with the count of bytes dropped from its middle.
    std::vector<std::pair<std::string, size_t>> lines;
    const auto collect = [&](std::string_view line, size_t leftOut) {
        lines.emplace_back(line, leftOut);
    };
    Bounded splitter;
    // A line of exactly the limit, its line feed included, stays whole.
    const std::string atLimit = std::string(16383, 'a') + "\n";
    splitter.Feed(atLimit, collect);
    // One byte more, fed in small pieces: one byte left out.
    for (int i = 0; i < 16384; ++i) splitter.Feed("b", collect);
    splitter.Feed("\n", collect);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(atLimit, size_t{0}));
    EXPECT_EQ(lines[1].first, std::string(8192, 'b') + " [... 1 bytes left out ...] " +
                                  std::string(8191, 'b') + "\n");
    EXPECT_EQ(lines[1].second, 1u);

    // A character of several bytes cut by the marker is left out whole, on both sides.
    lines.clear();
    const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
    // The euro signs sit at bytes 8190 to 8192 and at the matching place before the tail, so a
    // plain 8192-byte head or 8191-byte tail would cut them.
    const std::string text = std::string(8190, 'c') + euro + std::string(20000, 'd') + euro +
                             std::string(8190, 'e') + "\n";
    splitter.Feed(text, collect);
    ASSERT_EQ(lines.size(), 1u);
    // The head shrinks to 8190 and the tail to 8190 plus the line feed; everything else is left
    // out, 20006 bytes here.
    const size_t leftOut = text.size() - 8190 - 8190 - 1;
    EXPECT_EQ(lines[0].first, std::string(8190, 'c') + " [... " + std::to_string(leftOut) +
                                  " bytes left out ...] " + std::string(8190, 'e') + "\n");
    EXPECT_EQ(lines[0].second, leftOut);

    // The unfinished rest is shortened as a line is.
    splitter.Feed(std::string(40000, 'f'), collect);
    size_t restLeftOut = 0;
    // 40000 bytes less two kept halves of 8192 gives 23616 left out; the rest gets no line feed
    // added.
    EXPECT_EQ(splitter.TakeRest(restLeftOut),
              std::string(8192, 'f') + " [... 23616 bytes left out ...] " + std::string(8192, 'f'));
    EXPECT_EQ(restLeftOut, 23616u);
    // Once the rest is taken, a second call returns empty and resets the count to 0.
    EXPECT_EQ(splitter.TakeRest(restLeftOut), "");
    EXPECT_EQ(restLeftOut, 0u);
}

TEST(JsonLineReader, RefusesWhatIsNotOneCompleteObject) {
    // The tests' own reader must catch a broken line, or the stream tests would check nothing.
    const char* bad[] = {
        "",
        "{\"port\":3",
        "{\"port\":3}{",
        "{\"text\":\"a\tb\"}",
        "{\"text\":\"\xFF\"}",
        "{\"text\":\"\\x\"}",
        "{\"n\":01}",
        "{\"n\":1.}",
        "{\"a\":1,\"a\":2}",
        "[1]",
        "{\"s\":\"\\ud800\"}",
    };
    // Each bad line breaks one rule: empty input, unclosed or trailing text, a raw tab or invalid
    // byte inside a string, an unknown escape, a leading zero, a bare decimal point, a repeated
    // key, a non-object top level, or a lone surrogate escape.
    test::JsonLineReader reader;
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(reader.Read(line));
    }
    const auto good =
        reader.Read("{\"a\":[1,-2.5e3,{\"b\":null}],\"c\":true,\"d\":\"\\ud83d\\ude00\\u00e9\"}\n");
    ASSERT_TRUE(good) << reader.Error();
    // Values come back as text, so the literal true is read as the string "true".
    EXPECT_EQ(good->at("c"), "true");
    EXPECT_EQ(good->at("d"), "\xF0\x9F\x98\x80\xC3\xA9");
}

}  // namespace
}  // namespace tamsel
