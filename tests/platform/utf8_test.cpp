#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

TEST(Utf8, SequenceLengthIsStrict) {
    struct Case {
        std::string text;
        size_t length;  // of the sequence at text[0]
        uint32_t codePoint;
    };
    const Case cases[] = {
        {"A", 1, 0x41},
        {"\xC3\xA9", 2, 0xE9},  // at the very end of the text
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xED\x9F\xBF", 3, 0xD7FF},  // the last code point below the surrogates
        {"\x80", 0, 0},               // a stray continuation byte
        {"\xC3", 0, 0},               // cut short
        {"\xE2\x82", 0, 0},
        {"\xC0\xAF", 0, 0},  // overlong '/'
        {"\xE0\x80\xAF", 0, 0},
        {"\xF0\x80\x80\xAF", 0, 0},
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xC3\x28", 0, 0},  // no continuation
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length);
        if (c.length > 0) {
            EXPECT_EQ(Utf8CodePoint(c.text, 0, c.length), c.codePoint);
        }
        EXPECT_EQ(IsValidUtf8(c.text), c.length == c.text.size());
    }
    EXPECT_TRUE(
        IsValidUtf8("Pr\xC3\xBC"
                    "fplatz 3 \xE2\x82\xAC"));
    EXPECT_FALSE(
        IsValidUtf8("Pr\xFC"
                    "fplatz"));  // Latin-1
}

}  // namespace
}  // namespace tamsel
