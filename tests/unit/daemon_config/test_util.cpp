/*
 * Helpers for the configuration tests: whole-file reads and truncating writes, both in binary
 * mode, reading and emptying the log named by STANDIN_LOG line by line, and an RAII wrapper around
 * gtest's stderr capture.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

static std::string standin_log()
{
    const char *log = getenv("STANDIN_LOG");
    // Falls back to a fixed path under /tmp when the variable is unset.
    return log ? log : "/tmp/standin.log";
}

std::vector<std::string> standin_calls()
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(standin_log()));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void clear_standin_log()
{
    write_file(standin_log(), "");
}

StderrCapture::StderrCapture()
{
    testing::internal::CaptureStderr();
}

StderrCapture::~StderrCapture()
{
    // Ends the capture even when the test never read the text, so a later capture can start.
    text();
}

std::string StderrCapture::text()
{
    if (!done_) {
        text_ = testing::internal::GetCapturedStderr();
        done_ = true;
    }
    return text_;
}
