/*
 * Exercises ProfileFile, an INI reader and writer. Parse takes raw bytes in any of the encodings a
 * Windows tool may write. GetInt and GetString find names regardless of case and fall back to a
 * default. SetString edits in place, and Serialize returns the bytes in the file's own encoding
 * and line ends. Remarks name whatever could not be read. Load and Save are tried on real files in
 * a fresh folder that the ProfileFolder fixture makes with mkdtemp and removes afterwards.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Only right for ASCII: writes FF FE, then each byte followed by a zero byte.
std::string Utf16Le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class ProfileFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, hence the writable buffer; a null result
        // fails the set-up.
        std::string tmpl = (fs::temp_directory_path() / "tamsel-profile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, std::string_view bytes) {
        const std::string path = (dir_ / name).string();
        // Binary mode, so the bytes, line ends included, land unchanged.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

TEST(Profile, NamesIgnoreCaseAndAbsentKeysGiveTheDefault) {
    ProfileFile file;
    // Covers names that differ in case, blanks around '=', a ';' comment line, a quoted value and
    // a key of another section.
    file.Parse("[Basic Information]\nCOM Port = 7\n; comment=3\nName=\"quoted\"\n[Other]\nx=1\n");
    EXPECT_EQ(file.GetInt("basic information", "com port", 1), 7);
    EXPECT_EQ(file.GetString("BASIC INFORMATION", "NAME", ""), "quoted");
    // A line that starts with ';' is a comment, so it defines no key.
    EXPECT_EQ(file.GetInt("Basic Information", "; comment", 5), 5);
    EXPECT_EQ(file.GetInt("Basic Information", "x", 9), 9);
    EXPECT_EQ(file.GetInt("Missing", "x", -1), -1);
    EXPECT_EQ(file.GetString("Other", "y", "No name"), "No name");
    EXPECT_TRUE(file.HasSection("other"));
    EXPECT_FALSE(file.HasSection("none"));
}

TEST(Profile, IntegersAreSignedDecimal) {
    struct Case {
        const char* value;
        int32_t expected;
    };
    // Values read as leading signed decimal. 0x10 stops after the 0, text without digits gives 0,
    // trailing words are ignored and overflow clamps to the int32 bounds. Only an empty value
    // takes the default 42.
    const Case cases[] = {{"12", 12},
                          {"-5", -5},
                          {"+3", 3},
                          {"0x10", 0},
                          {"abc", 0},
                          {"", 42},
                          {"17 ports", 17},
                          {"99999999999", INT32_MAX},
                          {"-99999999999", INT32_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ProfileFile file;
        file.Parse(std::string("[s]\nk=") + c.value + "\n");
        EXPECT_EQ(file.GetInt("s", "k", 42), c.expected);
    }
}

TEST(Profile, FilesWrittenOnWindowsReadTheSame) {
    const std::string plain = "[Summary]\r\nRelayAmount=2\r\n[Relay1]\r\nName=Bench A\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"crlf", plain}, {"utf8-bom", "\xEF\xBB\xBF" + plain}, {"utf16le-bom", Utf16Le(plain)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileFile file;
        file.Parse(c.bytes);
        EXPECT_EQ(file.GetInt("Summary", "RelayAmount", 0), 2);
        EXPECT_EQ(file.GetString("Relay1", "Name", ""), "Bench A");
    }
}

// A UTF-8 file whose very last character is not ASCII (no line end after it) is still UTF-8,
// and a Latin-1 one is taken as Latin-1.
TEST(Profile, NonAsciiLastCharacterKeepsTheFileUtf8) {
    // Both files end in a non-ASCII character with no line end: the first in UTF-8, the second as
    // single Latin-1 bytes. Either way GetString returns UTF-8, and Serialize gives back the input
    // unchanged.
    for (const auto& [bytes, name] : {std::pair<std::string, std::string>{"[s]\nN=Pr\xC3\xBC"
                                                                          "f\nC=\xC3\xA9",
                                                                          "\xC3\xA9"},
                                      {"[s]\nN=Pr\xFC"
                                       "f\nC=\xE9",
                                       "\xC3\xA9"}}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        ProfileFile file;
        file.Parse(bytes);
        EXPECT_EQ(file.GetString("s", "N", ""),
                  "Pr\xC3\xBC"
                  "f");
        EXPECT_EQ(file.GetString("s", "C", ""), name);
        EXPECT_EQ(file.Serialize(), bytes);
    }
}

// The explicit length of 22 keeps the zero bytes, where a plain literal would end at the first
// one.
TEST(Profile, NonAsciiTextSurvivesUtf16) {
    ProfileFile file;
    // "Name=Prüf" in UTF-16LE.
    file.Parse(std::string("\xFF\xFE[\0s\0]\0\n\0N\0=\0P\0r\0\xFC\0f\0\n\0", 22));
    EXPECT_EQ(file.GetString("s", "N", ""),
              "Pr\xC3\xBC"
              "f");
}

TEST(Profile, WriteReplacesTheKeyInPlaceAndKeepsEverythingElse) {
    ProfileFile file;
    file.Parse(
        "; station\n[Basic Information]\ncom port=3\nHost ID=9\n\n[Summary]\nPrevRelay1=2\n");
    // The existing key keeps its own spelling and only its value changes. A new key lands after
    // the section's last key, before the blank line, and a new section goes at the end.
    file.SetString("BASIC INFORMATION", "COM Port", "5");
    file.SetString("Basic Information", "Use Relay", "0");
    file.SetString("Extra", "Key", "v");
    EXPECT_EQ(file.Serialize(),
              "; station\n[Basic Information]\ncom port=5\nHost ID=9\nUse Relay=0\n\n[Summary]\n"
              "PrevRelay1=2\n[Extra]\nKey=v\n");
}

TEST(Profile, WriteKeepsTheFilesEncodingAndLineEnds) {
    ProfileFile file;
    file.Parse(Utf16Le("[Basic Information]\r\nCOM Port=3\r\n"));
    // Both the byte-order mark and the CR LF line ends must survive the edit.
    file.SetString("Basic Information", "COM Port", "12");
    EXPECT_EQ(file.Serialize(), Utf16Le("[Basic Information]\r\nCOM Port=12\r\n"));
}

// UTF-16 without a byte-order mark, as some editors save it.
std::string Utf16WithoutBom(std::string_view ascii, bool bigEndian) {
    std::string out;
    for (char c : ascii) {
        out.push_back(bigEndian ? '\0' : c);
        out.push_back(bigEndian ? c : '\0');
    }
    return out;
}

TEST(Profile, WhatDoesNotReadAsSettingsIsNamed) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> remarks;
        int32_t k;  // the value of [s] k, 0 when it cannot be read
    };
    // Each case lists the remarks Parse must leave: BOM-less UTF-16 in either byte order, a
    // cut-off last line, stray lines counted with the first one named, and zero bytes. A file cut
    // inside a section header gives no remark, and a file of zero bytes alone still gets both
    // remarks, with k then at its default.
    const Case cases[] = {
        {"plain", "[s]\r\nk=1\r\n; comment\r\n\r\n", {}, 1},
        {"utf16le without bom",
         Utf16WithoutBom("[s]\r\nk=1\r\n", false),
         {"no byte-order mark: read as UTF-16LE"},
         1},
        {"utf16be without bom",
         Utf16WithoutBom("[s]\nk=1\n", true),
         {"no byte-order mark: read as UTF-16BE"},
         1},
        {"cut inside a line",
         "[s]\nk=1\nUse Re",
         {"line 3 is neither a [section] nor a key=value line: skipped"},
         1},
        {"cut inside a section name", "[s]\nk=1\n[Summ", {}, 1},
        {"two stray lines",
         "[s]\nstray\nk=1\nmore\n",
         {"2 lines are neither a [section] nor a key=value line (the first is line 2): skipped"},
         1},
        {"zero bytes",
         std::string("\0\0\0\0\n[s]\nk=1\n", 12),
         {"not a text file (it holds a zero byte)",
          "line 1 is neither a [section] nor a key=value line: skipped"},
         1},
        {"zero bytes only",
         std::string(64, '\0'),
         {"not a text file (it holds a zero byte)",
          "line 1 is neither a [section] nor a key=value line: skipped"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileFile file;
        file.Parse(c.bytes);
        EXPECT_EQ(file.Remarks(), c.remarks);
        EXPECT_EQ(file.GetInt("s", "k", 0), c.k);
    }
}

TEST(Profile, WriteKeepsUtf16WithoutBomAndCodePageBytes) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Unchanged parts keep their bytes exactly: BOM-less UTF-16 stays in its byte order, code-page
    // bytes such as E9 and FF are not turned into UTF-8, and a leading zero byte survives.
    const Case cases[] = {
        {"utf16le without bom", Utf16WithoutBom("[s]\r\nk=1\r\n", false),
         Utf16WithoutBom("[s]\r\nk=2\r\n", false)},
        {"utf16be without bom", Utf16WithoutBom("[s]\nk=1\n", true),
         Utf16WithoutBom("[s]\nk=2\n", true)},
        {"windows code page", "[s]\nName=Caf\xE9 \xFF\nk=1\n", "[s]\nName=Caf\xE9 \xFF\nk=2\n"},
        {"zero bytes", std::string("\0\x80\n[s]\nk=1\n", 11),
         std::string("\0\x80\n[s]\nk=2\n", 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileFile file;
        file.Parse(c.before);
        file.SetString("s", "k", "2");
        EXPECT_EQ(file.Serialize(), c.after);
    }
}

TEST_F(ProfileFolder, AnEmptyFileIsNamedAMissingOneIsNot) {
    ProfileFile file;
    // An empty file loads with a remark, and a missing one also loads. The second Load shows that
    // remarks do not carry over from the previous one.
    EXPECT_TRUE(file.Load(Write("config.ini", "")));
    EXPECT_EQ(file.Remarks(), std::vector<std::string>{"empty: every value takes its default"});
    EXPECT_TRUE(file.Load((dir_ / "absent.ini").string()));
    EXPECT_EQ(file.Remarks(), std::vector<std::string>{});
}

TEST_F(ProfileFolder, SaveReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    const std::string path = Write("config.ini", "[Basic Information]\nCOM Port=3\n");
    ProfileFile file;
    ASSERT_TRUE(file.Load(path));
    file.SetString("Basic Information", "COM Port", "4");
    std::string error;
    ASSERT_TRUE(file.Save(path, &error)) << error;
    EXPECT_EQ(Read(path), "[Basic Information]\nCOM Port=4\n");
    // Only config.ini remains in the folder, so the save left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ProfileFolder, MissingFileIsEmptyAndAFailedSaveSaysWhere) {
    ProfileFile file;
    std::string error;
    EXPECT_TRUE(file.Load((dir_ / "absent.ini").string(), &error));
    EXPECT_EQ(file.GetInt("a", "b", 3), 3);
    file.SetString("a", "b", "1");
    const std::string bad = (dir_ / "no-such-folder" / "config.ini").string();
    // A folder that does not exist makes Save fail, and the error names the full path.
    EXPECT_FALSE(file.Save(bad, &error));
    EXPECT_NE(error.find(bad), std::string::npos) << error;
}

// Whatever stands in the file's place other than a plain file is refused at once and named,
// a FIFO included, which nothing writes into.
TEST_F(ProfileFolder, WhatIsNoPlainFileIsAReadErrorAtOnce) {
    const std::string folder = (dir_ / "folder.ini").string();
    fs::create_directory(folder);
    const std::string fifo = (dir_ / "fifo.ini").string();
    // A FIFO with no writer would block a reader, so Load must refuse it without waiting;
    // /dev/null covers character devices.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, error;
    } cases[] = {
        {folder, "cannot read " + folder + ": Is a directory"},
        {fifo, "cannot read " + fifo + ": not a plain file (a FIFO)"},
        {"/dev/null", "cannot read /dev/null: not a plain file (a character device)"},
    };
    for (const auto& c : cases) {
        ProfileFile file;
        std::string error;
        EXPECT_FALSE(file.Load(c.path, &error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace tamsel
