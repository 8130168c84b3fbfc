// The station program's start-up options and its command line.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

struct JobSettings;

// The start-up options every run begins with: no engineering mode, the COM port and the three
// address words from config.ini, the saved relay path and the relay controls allowed.
void ApplyStartOptions(JobSettings& settings);

// Applies the command-line tail (the arguments after the program, joined by blanks):
//   -c<number>  use COM<number> instead of config.ini's port and keep the COM Port box disabled;
//               the number is read as the C library's atoi reads the text up to the next '-'
//               (so "-c07x-p" is port 7, "-c" alone is port 0)
//   -p          engineering mode: the file path, option and Sub Module controls are shown
// Anything else is ignored; a later -c wins over an earlier one.
void ApplyCommandLine(std::string_view tail, JobSettings& settings);

// argv[1..] joined by single blanks, as the tail the command-line scan reads.
std::string CommandTail(int argc, char** argv);

}  // namespace tamsel
