// Which programs the box runs for one configuration, and with which argv.
#pragma once

#include <string>
#include <vector>

struct ConfigRecord;

// How the log shows one argument: whole, as its option name with the value
// masked ("--key=***"), or masked whole ("***").
enum class Shown { whole, name_only, none };

// One supervised program: started from `dir` (relative to the installed
// tree's root) as argv[0] = "./name", or from `exe` when it lives outside
// the tree. `shown` says how the log shows each argument. A program with a
// `consumer` has its standard output piped into that second command (argv
// only, found on PATH), and both end together.
struct ProgramSpec {
    std::string name;
    std::string dir;
    std::string exe;
    std::vector<std::string> args;
    std::vector<Shown> shown;
    std::vector<std::string> consumer;
    std::vector<Shown> consumer_shown;
};

struct PlanOptions {
    std::string dst_host = "127.0.0.1";
    int dst_port = 5000;
    std::string camera_host; // empty: the client's own default
    int camera_port = 0;     // 0: the client's own default
    // The outside transcoder: "" when none is installed, "./transcoder" for
    // the tree's bin/, else its path found on PATH.
    std::string transcoder;
};

// The camera client program names of an application type (two for the Osmo
// on Wi-Fi); empty for a type that no client serves.
std::vector<std::string> clients_of_type(int app_type);

// control-daemon first, then the camera client(s), then the enabled outputs.
std::vector<ProgramSpec> supervisor_plan(const ConfigRecord &config, const PlanOptions &options);

// The argv as one log text, secrets replaced by "***".
std::string describe_command(const ProgramSpec &spec);

// The secret texts of the program and of its consumer (the values of the
// masked options, the masked arguments whole), none empty.
std::vector<std::string> secret_values(const ProgramSpec &spec);
