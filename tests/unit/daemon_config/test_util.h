// Small file and process helpers shared by the configuration tests.
#pragma once

#include <string>
#include <vector>

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// Lines of $STANDIN_LOG, and emptying it.
std::vector<std::string> standin_calls();
void clear_standin_log();

// Captures what the code under test prints on standard error.
struct StderrCapture {
    StderrCapture();
    ~StderrCapture();
    std::string text(); // stops the capture on first call
private:
    bool done_ = false;
    std::string text_;
};
