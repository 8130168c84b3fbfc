// The shell runner with real child processes (runner_child, copied in as tool.exe).
#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/temp_folder.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// What "tool.exe bulk <size>" writes: "<line number>\n" lines, cut to size bytes.
std::string BulkText(size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) text += std::to_string(line) + "\n";
    text.resize(size);
    return text;
}

class ShellRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        folder_ = temp_.path() + "/work folder";  // a blank in the path, as under "Program Files"
        fs::create_directory(folder_);
        fs::copy_file(RUNNER_CHILD, folder_ + "/tool.exe");
    }

    ShellRun Run(const std::string& commandLine) {
        chunks_.clear();
        return RunShellCommand(commandLine, folder_,
                               [this](std::string_view c) { chunks_.emplace_back(c); });
    }

    std::string All() const {
        std::string all;
        for (const std::string& c : chunks_) all += c;
        return all;
    }

    testing::TempDir temp_;
    std::string folder_;
    std::vector<std::string> chunks_;
};

TEST_F(ShellRunner, SilentToolEndsWithItsExitStatus) {
    const ShellRun run = Run("tool.exe silent");
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(chunks_.empty());
    EXPECT_EQ(Run("tool.exe exit 3").exitStatus, 3);
}

// Only a shell really ended by a signal names one; an exit status above 128 is just a status.
TEST_F(ShellRunner, EndingSignalOnlyWhenTheShellWasKilled) {
    const ShellRun exited = Run("exit 130");
    EXPECT_EQ(exited.exitStatus, 130);
    EXPECT_EQ(exited.endingSignal, 0);
    const ShellRun killed = Run("kill -INT $$");
    EXPECT_EQ(killed.exitStatus, 130);
    EXPECT_EQ(killed.endingSignal, 2);
}

TEST_F(ShellRunner, TextWrittenJustBeforeExitIsShown) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Run("tool.exe last-words");
        EXPECT_EQ(All(), "goodbye");
    }
}

TEST_F(ShellRunner, LongOutputArrivesInOrderInChunksOfAtMost4095Bytes) {
    Run("tool.exe bulk 20000");
    EXPECT_EQ(All(), BulkText(20000));
    EXPECT_GE(chunks_.size(), 5u);
    for (const std::string& c : chunks_) EXPECT_LE(c.size(), 4095u);
}

TEST_F(ShellRunner, ZeroByteDoesNotCutTheChunk) {
    Run("tool.exe zero");
    EXPECT_EQ(All(), "beforeafter");
}

TEST_F(ShellRunner, ChunksNeverSplitACharacter) {
    Run("tool.exe utf8 4095");
    ASSERT_EQ(All(), std::string(4094, 'a') + "\xE2\x82\xAC");
    for (const std::string& c : chunks_) {
        SCOPED_TRACE(c.size());
        EXPECT_NE(static_cast<unsigned char>(c.back()) & 0xC0, 0xC0);
        EXPECT_LE(c.size(), 4095u);
    }
}

TEST_F(ShellRunner, MissingToolGivesTheShellsTextAndStatus) {
    const ShellRun run = Run("nosuch.exe -x");
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 127);
    EXPECT_NE(All().find("nosuch.exe"), std::string::npos) << All();
}

TEST_F(ShellRunner, GrandchildHoldingThePipeDoesNotHoldTheRun) {
    const auto start = std::chrono::steady_clock::now();
    const ShellRun run = Run("tool.exe grandchild");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(All(), "parent done\n");
    // The grandchild sleeps 30 s; the run must not have waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Output still coming after the shell exited is read to its end: the call ends only at the first
// look that finds the pipe empty. Four pipes' worth, so that most of it is written while the run
// reads, yet little enough that the writer, on a busy machine, hardly ever stalls 10 ms midway.
TEST_F(ShellRunner, GrandchildThatKeepsWritingHoldsTheRunUntilItStops) {
    const ShellRun run = Run("tool.exe busy-grandchild 262144");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(All(), "parent done\n" + BulkText(262144));
}

TEST_F(ShellRunner, RunsInTheFolderAndLeavesTheCallersDirectory) {
    const fs::path before = fs::current_path();
    Run("pwd");
    EXPECT_EQ(All(), folder_ + "\n");
    EXPECT_EQ(fs::current_path(), before);
}

// The tool starts in the folder, so relative paths would name other folders there: the folder
// on its PATH and the COM map's folder reach it as absolute paths.
TEST_F(ShellRunner, RelativeFolderAndMapFolderReachTheToolAsAbsolutePaths) {
    const fs::path before = fs::current_path();
    const char* earlier = std::getenv("TAMSEL_SERIAL_DIR");
    const std::string earlierMap = earlier ? earlier : "";
    fs::current_path(temp_.path());
    ::setenv("TAMSEL_SERIAL_DIR", "com map", 1);
    const std::string here = fs::current_path().string();
    chunks_.clear();
    const ShellRun run = RunShellCommand("tool.exe args \"$TAMSEL_SERIAL_DIR\"", "work folder",
                                         [this](std::string_view c) { chunks_.emplace_back(c); });
    if (earlier)
        ::setenv("TAMSEL_SERIAL_DIR", earlierMap.c_str(), 1);
    else
        ::unsetenv("TAMSEL_SERIAL_DIR");
    fs::current_path(before);
    EXPECT_EQ(run.exitStatus, 0) << All();
    EXPECT_EQ(All(), "[" + here + "/com map]\n");
}

TEST_F(ShellRunner, FolderThatDoesNotExistIsReported) {
    chunks_.clear();
    const ShellRun run = RunShellCommand("tool.exe silent", folder_ + "/missing", nullptr);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.failure.find("No such file"), std::string::npos) << run.failure;
}

TEST_F(ShellRunner, EscapedValuesReachTheToolLiterallyAndRunNothing) {
    const std::string values[] = {"$(touch pwned)",
                                  "`touch pwned`",
                                  "a;touch pwned",
                                  "\"quoted\"",
                                  "back\\slash",
                                  "new\nline",
                                  "it's",
                                  "*",
                                  "~",
                                  "a b",
                                  "&|<>(){}",
                                  "#hash",
                                  "tab\there",
                                  "$HOME"};
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        Run("tool.exe args " + ShellEscape(v, ShellContext::Word) + " \"" +
            ShellEscape(v, ShellContext::DoubleQuoted) + "\"");
        EXPECT_EQ(All(), "[" + v + "]\n[" + v + "]\n");
    }
    Run("tool.exe args" +
        ShellEscape(" -A \"$(touch pwned)\" -B;touch pwned", ShellContext::Words));
    EXPECT_EQ(All(), "[-A]\n[\"$(touch]\n[pwned)\"]\n[-B;touch]\n[pwned]\n");
    EXPECT_FALSE(fs::exists(folder_ + "/pwned"));
}

TEST(ShellEscape, PlainValuesAreUnchanged) {
    EXPECT_EQ(ShellEscape("/var/lib/Tamsel/Vantic_Application_V1.06.cgs", ShellContext::Word),
              "/var/lib/Tamsel/Vantic_Application_V1.06.cgs");
    EXPECT_EQ(ShellEscape("0123456789ab", ShellContext::Word), "0123456789ab");
    EXPECT_EQ(ShellEscape(" -ERASE -CHECKCRC -VERIFY", ShellContext::Words),
              " -ERASE -CHECKCRC -VERIFY");
    EXPECT_EQ(ShellEscape("/tmp/with blank/x.cgs", ShellContext::DoubleQuoted),
              "/tmp/with blank/x.cgs");
}

}  // namespace
}  // namespace tamsel
