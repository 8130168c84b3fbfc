// A program the test starts as a real child process, with its standard output on a pipe that
// the test reads as it comes and its standard error in a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tamsel::test {

// A program (tamsel-cli, tamsel-sim) with its standard output on a pipe that the test reads as
// it comes; standard error goes to a file.
class RunningProgram {
  public:
    // args: the program's path, then its arguments. ownGroup: the program leads a process group
    // of its own, as a command started at a terminal does.
    RunningProgram(std::vector<std::string> args, const std::filesystem::path& errFile,
                   bool ownGroup = false) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        program_ = args.front();
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, ownGroup ? POSIX_SPAWN_SETPGROUP : 0);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~RunningProgram() {
        if (pid_ > 0) {  // a failed test: do not leave it running
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) ::close(out_);
    }

    bool Started() const { return pid_ > 0; }
    // The next whole line of standard output as soon as it has come; nothing at the output's
    // end or when the deadline passes first.
    std::optional<std::string> NextLine(std::chrono::seconds deadline = std::chrono::seconds(120)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                ADD_FAILURE() << "no line from " << program_ << " in time; so far: " << pending_;
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                EXPECT_EQ(pending_, "") << "an unfinished last line";
                return std::nullopt;
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    bool StillRunning() {
        int status = 0;
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        Reaped(status);
        return false;
    }
    pid_t Pid() const { return pid_; }
    void Signal(int signal) const { ::kill(pid_, signal); }
    // To every process of its group, as a terminal sends Ctrl-C (needs ownGroup).
    void SignalGroup(int signal) const { ::kill(-pid_, signal); }
    // Its child processes (Linux lists them per thread; the runner starts them from its main
    // thread).
    std::vector<pid_t> Children() const {
        std::ifstream list("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                           "/children");
        std::vector<pid_t> pids;
        for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
        return pids;
    }
    // Its exit status, once it has ended.
    int Wait() {
        int status = 0;
        while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (pid_ > 0) Reaped(status);
        return exitStatus_;
    }

  private:
    void Reaped(int status) {
        if (pid_ <= 0) return;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }

    std::string program_;
    pid_t pid_ = -1;
    int out_ = -1;
    int exitStatus_ = -1;
    std::string pending_;
};

}  // namespace tamsel::test
