#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/com_map.h"

extern char** environ;

namespace tamsel {
namespace {

constexpr size_t kMaxChunk = 4095;

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// How many bytes at the end of text start a UTF-8 character that is not complete yet.
size_t IncompleteTail(const std::string& text) {
    const size_t look = std::min<size_t>(3, text.size());
    for (size_t back = 1; back <= look; ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t length = byte >= 0xF0 && byte <= 0xF7   ? 4
                              : byte >= 0xE0 && byte <= 0xEF ? 3
                              : byte >= 0xC0 && byte <= 0xDF ? 2
                                                             : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Passes text on without zero bytes, keeping back an unfinished character for the next chunk.
void Deliver(std::string& text, std::string& heldBack, bool final,
             const std::function<void(std::string_view)>& onOutput) {
    std::erase(text, '\0');
    const size_t tail = final ? 0 : IncompleteTail(text);
    heldBack.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
    if (!text.empty() && onOutput) onOutput(text);
}

// path taken from the current directory when it is relative; unchanged when that cannot be done.
std::string Absolute(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error || path.empty() ? path : absolute.string();
}

// The child starts in folder, not in the caller's directory: a relative path handed on to it
// would name another folder there. So the folder goes on PATH as an absolute path, and so does
// the COM map's folder, in which the download tool looks up its port.
std::vector<std::string> ChildEnvironment(const std::string& folder) {
    std::vector<std::string> env;
    const char* oldPath = std::getenv("PATH");
    const std::string mapVariable = std::string(kComMapVariable) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "PATH=", 5) == 0) continue;
        if (std::strncmp(*e, mapVariable.c_str(), mapVariable.size()) == 0)
            env.push_back(mapVariable + Absolute(*e + mapVariable.size()));
        else
            env.emplace_back(*e);
    }
    // A ':' would split the folder in two; "." names the same folder, the child's directory.
    std::string path =
        "PATH=" + (folder.find(':') == std::string::npos ? Absolute(folder) : std::string("."));
    path += ":";
    path += oldPath && *oldPath ? oldPath : "/usr/local/bin:/usr/bin:/bin";
    env.push_back(std::move(path));
    return env;
}

int ExitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int WaitFor(pid_t pid, bool block, int& endingSignal) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == pid) {
            endingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return ExitStatusOf(status);
        }
        if (r == 0) return -2;  // still running
        if (errno != EINTR) return -1;
    }
}

}  // namespace

ShellRun RunShellCommand(const std::string& commandLine, const std::string& folder,
                         const std::function<void(std::string_view)>& onOutput) {
    ShellRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        run.failure = std::string("cannot make the output pipe: ") + std::strerror(errno);
        return run;
    }
    Fd readEnd{pipeFds[0]};
    Fd writeEnd{pipeFds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // The tool starts with default signal handling whatever the station changed for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // In a process group of its own: a Ctrl-C or hang-up at the station's terminal goes to the
    // terminal's whole group, and reaches only the station, which lets the job end, instead of
    // also killing a download tool halfway through the module.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> env = ChildEnvironment(folder);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", command = commandLine;
    char* argv[] = {shell.data(), dashC.data(), command.data(), nullptr};

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        run.failure = "cannot start /bin/sh in " + folder + ": " + std::strerror(spawnError);
        return run;
    }
    run.started = true;
    ::close(writeEnd.fd);  // only the child (and what it starts) holds the write end now
    writeEnd.fd = -1;

    std::string chunk;
    std::string heldBack;
    char buffer[kMaxChunk];
    auto readSome = [&]() -> ssize_t {
        const ssize_t n = ::read(readEnd.fd, buffer, kMaxChunk - heldBack.size());
        if (n > 0) {
            chunk = heldBack;
            chunk.append(buffer, static_cast<size_t>(n));
            Deliver(chunk, heldBack, false, onOutput);
        }
        return n;
    };

    for (;;) {
        pollfd p{readEnd.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 10);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = readSome();
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            run.exitStatus = WaitFor(pid, true, run.endingSignal);  // every writer has gone
            break;
        }
        // The pipe stayed empty for a whole look: the run is over once the shell has exited,
        // even when a process it left behind still holds the pipe open (one that keeps writing
        // is read above until it pauses). What the shell wrote just before it exited is
        // still in the pipe and is read before returning.
        const int status = WaitFor(pid, false, run.endingSignal);
        if (status == -2) continue;
        run.exitStatus = status;
        ::fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);
        const int capacity = ::fcntl(readEnd.fd, F_GETPIPE_SZ);
        for (long drained = 0; drained < (capacity > 0 ? capacity : 65536);) {
            const ssize_t n = readSome();
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
            drained += n > 0 ? n : 0;
        }
        break;
    }
    if (!heldBack.empty()) Deliver(heldBack, chunk, true, onOutput);
    return run;
}

std::string ShellEscape(std::string_view value, ShellContext context) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\0') continue;  // no program can receive it in an argument
        const auto u = static_cast<unsigned char>(c);
        if (context == ShellContext::DoubleQuoted) {
            if (c == '$' || c == '`' || c == '\\' || c == '"') out.push_back('\\');
            out.push_back(c);
            continue;
        }
        const bool plain = std::isalnum(u) || u >= 0x80 || std::strchr("_./:@%+,=-", c) != nullptr;
        if (plain || (c == ' ' && context == ShellContext::Words)) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "'\n'";  // a backslash before a line end would join the lines instead
        } else {
            out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace tamsel
