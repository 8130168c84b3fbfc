// Standard output as tamsel-cli writes it: whole lines, nothing more after a failed write.
#include "cli/line_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_folder.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LineOutput, WaitsWhileANonBlockingStreamIsFullAndLosesNothing) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    // Full to the last byte: the first write of the text finds no room.
    std::string filler;
    for (const size_t piece : {size_t{4096}, size_t{1}}) {
        const std::string bytes(piece, 'f');
        while (::write(pipe[1], bytes.data(), bytes.size()) > 0) filler += bytes;
        ASSERT_EQ(errno, EAGAIN);
    }
    std::string sent;
    for (int i = 0; sent.size() < 256 * 1024; ++i)
        sent += "event " + std::to_string(i) + std::string(100, 'x') + "\n";
    LineOutput out(pipe[1]);
    std::thread writer([&] {
        out.Write(sent);
        ::close(pipe[1]);
    });
    std::string received;
    char buffer[4096];
    for (;;) {
        pollfd readable{pipe[0], POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 60'000), 1) << "the writer stopped";
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        received.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    ::close(pipe[0]);
    EXPECT_EQ(received, filler + sent);
    EXPECT_EQ(out.Error(), 0);
    EXPECT_EQ(out.LinesLost(), 0u);
}

TEST(LineOutput, AfterAFailedWriteNothingMoreIsWrittenWhenThereIsRoomAgain) {
    testing::TempDir folder("line-output-");
    const fs::path path = fs::path(folder.path()) / "out";
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineOutput out(fd);
    out.Write("one\ntw");
    EXPECT_EQ(out.Error(), ENOSPC);
    EXPECT_EQ(out.LinesLost(), 2u);  // "one" and the line begun
    // The same descriptor on a file with room: the rest of the cut line and the next one are
    // still lost.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup3(file, fd, O_CLOEXEC), fd);
    ::close(file);
    out.Write("o\nthree\n");
    ::close(fd);
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(out.Error(), ENOSPC);
    EXPECT_EQ(out.LinesLost(), 3u);
}

TEST(LineOutput, ReaderThatWentAwayIsNoFailure) {
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);
    LineOutput out(pipe[1]);
    out.Write("one\n");
    out.Write("two\n");
    ::close(pipe[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(out.Error(), 0);
}

// Pieces written to a file that cannot grow beyond 10 bytes, as a disk that fills up.
struct Piece {
    bool besideIt;  // written by another descriptor of the same file (standard error there)
    std::string text;
};

// The file's text after the pieces, and the lines lost; written in a child process, which alone
// gets the limit.
std::pair<std::string, int> WriteIntoTenBytes(const fs::path& path,
                                              const std::vector<Piece>& pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {"cannot open", -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, nullptr);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 10;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const int beside = ::dup(fd);
        LineOutput out(fd);
        for (const Piece& piece : pieces) {
            if (piece.besideIt) {
                [[maybe_unused]] const ssize_t n =
                    ::write(beside, piece.text.data(), piece.text.size());
            } else {
                out.Write(piece.text);
            }
        }
        ::_exit(out.Error() == EFBIG ? static_cast<int>(out.LinesLost()) : 100);
    }
    ::close(fd);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {ReadFile(path), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(LineOutput, LineCutShortInAPlainFileIsTakenBackUnlessSomethingFollowedIt) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::string file;
        int lost;
    };
    const Case cases[] = {
        {"cut within one write",
         {{false, "one\n"}, {false, "two\n"}, {false, "three\n"}},
         "one\ntwo\n",
         1},
        {"cut in the line's second piece",
         {{false, "one\n"}, {false, "tw"}, {false, "o three\n"}, {false, "four\n"}},
         "one\n",
         2},
        {"full on a line's end",
         {{false, "one\ntwo\nA\n"}, {false, "three\n"}},
         "one\ntwo\nA\n",
         1},
        // Taking the cut line back would take the other text with it: it stays.
        {"another text after the line began",
         {{false, "one\n"}, {false, "tw"}, {true, "E\n"}, {false, "o three\n"}},
         "one\ntwE\no ",
         1},
    };
    testing::TempDir folder("line-output-");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [file, lost] = WriteIntoTenBytes(fs::path(folder.path()) / "out", c.pieces);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(lost, c.lost);
    }
}

}  // namespace
}  // namespace tamsel
