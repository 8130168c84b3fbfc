#include "cli/multi_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "cli/json_events.h"
#include "cli/line_output.h"
#include "cli/line_splitter.h"
#include "job/messages.h"
#include "platform/clock.h"
#include "platform/stop_signals.h"

extern char** environ;

namespace tamsel {
namespace {

// One port's tamsel-cli.
struct Child {
    const PortRun* run = nullptr;
    pid_t pid = -1;       // -1 when it could not be started
    bool reaped = false;  // guarded by the runner's mutex once children run
    int out = -1;         // read ends of its standard output and standard error
    int err = -1;
    int exited = -1;  // readable once it has ended (a pidfd); -1 where the system has none
    // As JSON, events pass only whole, whatever their size (the child bounds its log lines);
    // text may be passed on in pieces.
    LineSplitter outLines;
    LineSplitter errLines;
    bool sawResult = false;
    std::optional<std::string> mac;  // the address of its "mac" event
    std::string startError;
    int waitStatus = 0;
    int64_t startMs = 0;
    int64_t endMs = 0;
};

// Standard error. A reader that went away must not end the jobs: the write fails quietly
// (SIGPIPE is ignored) and the children's output is still drained.
void WriteError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string Prefix(int port) {
    return "COM" + std::to_string(port) + ": ";
}

// The environment of a port's tamsel-cli: this one with the runner's process ID.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> variables;
    const std::string name = std::string(kRunnerPidVariable) + "=";
    for (char** variable = environ; *variable; ++variable)
        if (!std::string_view(*variable).starts_with(name)) variables.emplace_back(*variable);
    variables.push_back(name + std::to_string(::getpid()));
    return variables;
}

bool StartChild(Child& child, std::vector<std::string>& environment) {
    const PortRun& run = *child.run;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        child.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        child.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // A group of its own: the terminal's Ctrl-C reaches only this runner, which passes the
    // stop on; it never reaches a child's download tool directly.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The stop signals blocked from the first instruction on: one that comes before the child
    // watches for it waits for its watch, so that a stop at any moment reaches every port alike.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string name = "tamsel-cli";
    std::vector<std::string> args = run.args;
    std::vector<char*> argv{name.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    child.startMs = SteadyMs();
    const int error = ::posix_spawn(&child.pid, "/proc/self/exe", &actions, &attributes,
                                    argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (error != 0) {
        child.pid = -1;
        child.startError = std::string("cannot start tamsel-cli: ") + std::strerror(error);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return false;
    }
    child.out = outPipe[0];
    child.err = errPipe[0];
    // Read without waiting: a child that has ended is drained of what it wrote, without waiting
    // for a download tool it left behind that still holds its pipes.
    ::fcntl(child.out, F_SETFL, O_NONBLOCK);
    ::fcntl(child.err, F_SETFL, O_NONBLOCK);
    child.exited = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (child.exited >= 0) ::fcntl(child.exited, F_SETFD, FD_CLOEXEC);
    return true;
}

// Passes on one line of a child's output. Standard output that cannot be written any more
// only counts it: the children are still drained, so that none waits on a full pipe.
void PassOn(Child& child, bool fromStdout, std::string_view line, bool json, LineOutput& out) {
    const int port = child.run->port;
    if (json && fromStdout) {
        if (line.back() != '\n') {
            // Only a child that died in the middle of a line leaves one unfinished: it is no
            // event, so it goes where the complaints go.
            WriteError(Prefix(port) + std::string(line) + "\n");
            return;
        }
        const auto is = [&](std::string_view event) {
            return line.starts_with("{\"port\":" + std::to_string(port) +
                                    ",\"event\":" + JsonString(event) + ",");
        };
        child.sawResult |= is("result");
        if (is("mac")) child.mac = TextMember(line, "mac");
        out.Write(line);
        return;
    }
    std::string text = Prefix(port) + std::string(line);
    if (text.back() != '\n') text += '\n';
    if (fromStdout) {
        out.Write(text);
    } else {
        WriteError(text);
    }
}

// Ends the reading of a child's pipe: passes on an unfinished rest and closes it.
void EndPipe(Child& child, bool fromStdout, bool json, LineOutput& out) {
    int& fd = fromStdout ? child.out : child.err;
    LineSplitter& lines = fromStdout ? child.outLines : child.errLines;
    if (const std::string rest = lines.TakeRest(); !rest.empty())
        PassOn(child, fromStdout, rest, json, out);
    ::close(fd);
    fd = -1;
}

// Reads what a child's pipe holds now; false at its end (the pipe is ended then).
bool Drain(Child& child, bool fromStdout, bool json, LineOutput& out) {
    int& fd = fromStdout ? child.out : child.err;
    LineSplitter& lines = fromStdout ? child.outLines : child.errLines;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            lines.Feed(std::string_view(buffer, static_cast<size_t>(n)),
                       [&](std::string_view line) { PassOn(child, fromStdout, line, json, out); });
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        EndPipe(child, fromStdout, json, out);
        return false;
    }
}

int ExitStatusOf(const Child& child) {
    if (child.pid < 0) return 1;
    if (WIFEXITED(child.waitStatus)) return WEXITSTATUS(child.waitStatus);
    if (WIFSIGNALED(child.waitStatus)) return 128 + WTERMSIG(child.waitStatus);
    return 1;
}

// Why a port has no outcome of its own to show: it did not start or did not end by itself.
std::string Breakdown(const Child& child) {
    if (child.pid < 0) return child.startError;
    if (WIFSIGNALED(child.waitStatus))
        return "tamsel-cli ended by " + SignalName(WTERMSIG(child.waitStatus));
    return std::string();
}

std::string Verdict(const Child& child) {
    const int status = ExitStatusOf(child);
    std::string text = Prefix(child.run->port);
    if (status == 0) return text + "programmed\n";
    text += "not programmed (exit status " + std::to_string(status) + "): ";
    const std::string breakdown = Breakdown(child);
    return text + (breakdown.empty() ? MessageForCode(status, {}) : breakdown) + "\n";
}

std::string MissingResult(const Child& child, bool stopped) {
    JobResult result;
    result.port = child.run->port;
    result.jobCode = -1;
    result.unitResult = -1;
    result.mac = child.mac.value_or(child.run->mac);
    result.cause = kCauseKilled;
    result.durationMs = child.endMs - child.startMs;
    result.exitStatus = ExitStatusOf(child);
    result.stopped = stopped;
    result.error = Breakdown(child);
    if (result.error.empty())
        result.error = "tamsel-cli ended with exit status " + std::to_string(result.exitStatus);
    result.error += " without a result";
    return ResultEvent(result);
}

}  // namespace

PortsOutcome RunPorts(const std::vector<PortRun>& runs, bool json, LineOutput& out) {
    std::vector<Child> children(runs.size());
    std::mutex reapMutex;  // a child's pid is signalled only while it is not reaped
    StopSignals stop([&](int signal) {
        std::lock_guard lock(reapMutex);
        for (const Child& child : children)
            if (child.pid > 0 && !child.reaped) ::kill(child.pid, signal);
    });

    // Its pid stays its own until reaped, so that a stop signal can never reach another process.
    const auto reap = [&](Child& child) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        std::lock_guard lock(reapMutex);
        while (::waitpid(child.pid, &child.waitStatus, 0) < 0 && errno == EINTR) {
        }
        child.reaped = true;
        child.endMs = SteadyMs();
    };
    // A child that has ended without a result gets one at once.
    const auto ended = [&](Child& child) {
        if (json && !child.sawResult) out.Write(MissingResult(child, stop.Asked()));
    };

    {
        // Held while starting, so that a stop that comes meanwhile reaches every child.
        std::lock_guard lock(reapMutex);
        std::vector<std::string> environment = ChildEnvironment();
        for (size_t i = 0; i < runs.size(); ++i) {
            children[i].run = &runs[i];
            if (json) children[i].outLines = LineSplitter(0);
            if (!StartChild(children[i], environment)) {
                children[i].endMs = SteadyMs();
            } else if (const int signal = stop.Signal(); signal != 0) {
                // A stop that came before this child was started.
                ::kill(children[i].pid, signal);
            }
        }
    }
    for (Child& child : children)
        if (child.pid < 0) ended(child);

    for (;;) {
        enum class Source { Out, Err, Exit };
        std::vector<pollfd> fds;
        std::vector<std::pair<Child*, Source>> owners;
        for (Child& child : children) {
            for (const auto& [fd, source] :
                 {std::pair{child.out, Source::Out}, std::pair{child.err, Source::Err},
                  std::pair{child.exited, Source::Exit}}) {
                if (fd < 0) continue;
                fds.push_back({fd, POLLIN, 0});
                owners.emplace_back(&child, source);
            }
        }
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            WriteError(std::string("tamsel-cli: cannot wait for the ports' output: ") +
                       std::strerror(errno) + "\n");
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Child& child = *owners[i].first;
            const Source source = owners[i].second;
            if (source == Source::Exit) {
                // It has ended: what it wrote is in its pipes; whatever a download tool it left
                // behind writes later has nobody to hear it.
                if (child.out >= 0 && Drain(child, true, json, out))
                    EndPipe(child, true, json, out);
                if (child.err >= 0 && Drain(child, false, json, out))
                    EndPipe(child, false, json, out);
                ::close(child.exited);
                child.exited = -1;
                reap(child);
                ended(child);
                continue;
            }
            if (child.out < 0 && source == Source::Out) continue;  // ended above meanwhile
            if (child.err < 0 && source == Source::Err) continue;
            if (Drain(child, source == Source::Out, json, out) || child.out >= 0 ||
                child.err >= 0 || child.exited >= 0)
                continue;
            // Without a pidfd: both pipes have ended, so the child is ending.
            reap(child);
            ended(child);
        }
    }

    PortsOutcome outcome;
    for (const Child& child : children) {
        if (!json) out.Write(Verdict(child));
        const int status = ExitStatusOf(child);
        if (outcome.exitStatus == 0) outcome.exitStatus = status;
        ++(status == 0 ? outcome.passed : outcome.failed);
    }
    return outcome;
}

}  // namespace tamsel
