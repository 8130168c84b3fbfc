// Runs a command line through the shell as a child process and hands its output on as it comes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tamsel {

struct ShellRun {
    bool started = false;  // the shell was started (the command itself may still have failed)
    int exitStatus = -1;   // the shell's exit status; 128 + signal number when killed
    // The signal that ended the shell itself (or the program it replaced itself with through
    // `exec`); 0 when it exited, also with a status above 128 (a script's `exit 130`).
    int endingSignal = 0;
    std::string failure;  // why it was not started
};

// Runs `/bin/sh -c commandLine` with folder as its current directory and first on its PATH,
// standard output and standard error on one pipe, standard input from /dev/null. A relative
// folder, or COM map folder in the environment, reaches the child as an absolute path. Output goes
// to onOutput in chunks of at most 4095 bytes, in order, as it arrives; a chunk never ends
// inside a UTF-8 character and holds no zero bytes (they are dropped, the rest is kept).
// Returns once the shell has exited and the pipe has stayed empty for one look of 10 ms. So a
// process the shell left behind that holds the pipe open but is quiet does not hold the call;
// one that keeps writing does, until it pauses that long. The caller's own current directory
// is not changed.
ShellRun RunShellCommand(const std::string& commandLine, const std::string& folder,
                         const std::function<void(std::string_view)>& onOutput);

// How a value is written into a shell command line so that it reaches the program as the
// literal text given and can never run a command.
enum class ShellContext {
    Word,          // one unquoted word: every character the shell treats specially is escaped
    Words,         // blank-separated words (option text): as Word, but blanks still separate
    DoubleQuoted,  // between double quotes written by the template: $ ` \ " are escaped
};

// Values without special characters come back unchanged.
std::string ShellEscape(std::string_view value, ShellContext context);

}  // namespace tamsel
