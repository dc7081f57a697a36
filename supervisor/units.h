// The supervised programs as child processes: each runs in a process group
// of its own (with its consumer, when it has one), its output through a tap,
// and is started again after a back-off that grows while it keeps failing.
#pragma once

#include "output_tap.h"
#include "plan.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct Unit {
    ProgramSpec spec;
    OutputTap out;
    OutputTap consumer_out;
    pid_t pid = -1;          // leader, in a process group of its own
    pid_t consumer_pid = -1; // same group
    int64_t started_ms = 0;
    int64_t restart_at_ms = 0;
    int short_runs = 0;
    bool reported_streak = false;
    bool wanted = true;
    // A descriptor the leader inherits at its next start, named in its
    // environment by pass_fd_variable; -1 for none.
    int pass_fd = -1;
    std::string pass_fd_variable;
};

// Where the installed tree keeps the program.
std::string program_path(const std::string &root, const ProgramSpec &s);

// Starts the program (and its consumer) from its directory of the tree at
// `root`; with a `log_dir` its output goes to its own file there.
bool start_unit(Unit *u, const std::string &root, const std::string &log_dir);

// The wait before a start after `failures` runs in a row that ended within
// 5 s of their start: 0.5 s after none or one, doubling up to 5 s.
int64_t restart_delay_ms(int failures);

// Sets the next start of a program that ended or was stopped just now, with
// that back-off: a run shorter than 5 s counts as one more failure.
void schedule_restart(Unit *u);

// The leader ended with `status`: whatever is left of its group goes with
// it, and the next start is set.
void unit_ended(Unit *u, int status);

void stop_group(pid_t pid, int sig);

// Ends the programs of `units` that are running and waits for them; what
// every program of `all` says meanwhile is passed on.
void stop_units(std::vector<Unit *> units, std::map<std::string, Unit> &all);

// Waits up to `ms` for output of any program and passes it on.
void pump_outputs(std::map<std::string, Unit> &units, int ms);
