/*
 * Builds a named start-up step, logging its name when verbose, and reports a failure in the form
 * that fits whether the name was already printed.
 */
#include "start_step.h"

#include <stdarg.h>
#include <stdio.h>

StartStep start_step(bool verbose, const char *format, ...)
{
    StartStep step{verbose, ""};
    va_list ap;
    va_start(ap, format);
    vsnprintf(step.name, sizeof step.name, format, ap);
    va_end(ap);
    if (verbose)
        fprintf(stderr, "%s\n", step.name);
    return step;
}

void start_step_failed(const StartStep &step)
{
    if (step.verbose)
        fputs("Failed\n", stderr);
    else
        fprintf(stderr, "%s failed\n", step.name);
}
