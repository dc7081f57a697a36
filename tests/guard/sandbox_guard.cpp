// Linked into every test, test tool, fuzz and benchmark program: they drive
// the box's code, which makes rings in /dev/shm and state files under /run,
// remounts, kills by name. Started outside scripts/sandbox (by hand, from the
// build directory), such a program runs itself through the sandbox before
// main, as ctest does.
#include "sandbox_guard.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

bool in_sandbox()
{
    FILE *f = fopen("/proc/self/mountinfo", "r");
    if (!f)
        return false;
    char line[1024];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char mount_point[256], type[64], source[64];
        const char *tail = strstr(line, " - ");
        if (sscanf(line, "%*s %*s %*s %*s %255s", mount_point) == 1 && tail &&
            sscanf(tail, " - %63s %63s", type, source) == 2)
            found = strcmp(mount_point, "/dev") == 0 && strcmp(type, "tmpfs") == 0 &&
                    strcmp(source, "sandbox") == 0;
    }
    fclose(f);
    return found;
}

namespace {

// Set before going through the sandbox: a program that still finds itself
// outside stops instead of going round again.
constexpr const char *kGuardVariable = "ORV_SANDBOX_GUARD";

__attribute__((constructor)) void run_in_sandbox(int argc, char **argv, char **)
{
    if (in_sandbox())
        return;
    const char *name = argc > 0 ? argv[0] : "program";
    if (getenv(kGuardVariable)) {
        fprintf(stderr, "%s: still outside scripts/sandbox, not running\n", name);
        _exit(2);
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "%s: outside scripts/sandbox and cannot find itself, not running\n", name);
        _exit(2);
    }
    self[n] = '\0';
    std::vector<char *> args{const_cast<char *>(ORV_SANDBOX_SCRIPT)};
    struct stat st;
    if (stat(ORV_SANDBOX_TREE, &st) == 0 && S_ISDIR(st.st_mode)) {
        args.push_back(const_cast<char *>("--tree"));
        args.push_back(const_cast<char *>(ORV_SANDBOX_TREE));
    }
    args.push_back(const_cast<char *>("--"));
    args.push_back(self);
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    setenv(kGuardVariable, "1", 1);
    fprintf(stderr, "%s: outside scripts/sandbox, running it there\n", name);
    execv(ORV_SANDBOX_SCRIPT, args.data());
    fprintf(stderr, "%s: cannot run %s: %s\n", name, ORV_SANDBOX_SCRIPT, strerror(errno));
    _exit(2);
}

}  // namespace
