// A start-up step of a program, named for the log. With --verbose the name
// is logged before the step is tried ("Init connection to main application
// 127.0.0.1:5000") and "Failed" follows it when the step fails; without, a
// failed step is still said, in one line that names it, so that a program
// never ends without saying why.
#pragma once

struct StartStep {
    bool verbose;
    char name[160];
};

// Names the step; logs the name when verbose.
StartStep start_step(bool verbose, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The step failed: "Failed" under the name already logged, or "<name> failed".
void start_step_failed(const StartStep &step);
