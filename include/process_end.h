// Ending the process from any thread: stdout and stderr are flushed and the
// process leaves with _exit, so that no static destructor runs while other
// threads still use what it tears down. Not fflush(nullptr): it waits for the
// lock of every open stream, and a thread blocked reading a pipe holds one.
#pragma once

#include <stdio.h>
#include <unistd.h>

[[noreturn]] inline void end_process(int code)
{
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}
