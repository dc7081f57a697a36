// Reads one program's standard output and error through a pipe and passes
// them on line by line: to its own file with a log directory, each line
// behind the local time it was passed on, else to the supervisor's standard
// error, each line behind the program's name. A line goes out in one write,
// so the programs' lines never interleave.
#pragma once

#include <string>
#include <vector>

struct OutputTap {
    int fd = -1;
    int log_fd = -1;
    std::string tag;
    std::vector<std::string> secrets;
    std::string pending;
    bool log_failed = false; // said once until the file opens again
};

// Makes `dir` and its missing parents (mode 0755), as mkdir -p does. False,
// with the reason in `why`, when it is not a directory that can be written.
bool log_dir_make(const std::string &dir, std::string *why);

// A pipe for the output of one process named `name`; `*write_end` goes to
// the child. `secrets` are masked in every line passed on.
bool tap_open(OutputTap *tap, const std::string &name, const std::string &log_dir,
              const std::vector<std::string> &secrets, int *write_end);

// Passes on what the pipe holds; at its end (or with `closing`) the last
// unended line too, and the pipe is closed.
void tap_pump(OutputTap *tap, bool closing = false);

// Waits up to `ms` for output on any of `taps` and passes it on.
void tap_pump_any(const std::vector<OutputTap *> &taps, int ms);
