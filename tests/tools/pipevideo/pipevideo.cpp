// Runs the process's pipe video reader on a pipeline given on the command
// line and reports the stream-active flag whenever it changes:
//
//   pipevideo [--read-size N] [--end-line TEXT] STAGE [| STAGE ...]
//
// Stages are argv lists separated by a lone "|" argument (no shell). Lines
// "active 1" / "active 0" go to stderr next to the reader's own log. Runs
// until killed.
#include "mono_clock.h"
#include "pipe_video.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

PipeCommand command;

bool build(PipeCommand *c)
{
    *c = command;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    PipeVideoSource source;
    source.build = build;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--read-size") == 0)
            source.read_size = size_t(atol(argv[i + 1]));
        else if (strcmp(argv[i], "--end-line") == 0)
            source.end_line = argv[i + 1];
        else
            break;
    }
    command.stages.emplace_back();
    for (; i < argc; i++) {
        if (strcmp(argv[i], "|") == 0)
            command.stages.emplace_back();
        else
            command.stages.back().push_back(argv[i]);
    }
    if (command.stages.back().empty()) {
        fprintf(stderr, "pipevideo: no command\n");
        return 1;
    }
    if (pipe_video_init(source) != 0)
        return 1;
    bool shown = false;
    for (;;) {
        bool active = pipe_video_active();
        if (active != shown) {
            fprintf(stderr, "active %d\n", int(active));
            shown = active;
        }
        sleep_ms(20);
    }
}
