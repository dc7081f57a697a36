// A program's output through the tap into its --log-dir file: every line
// there begins with the local time it was passed on, so that the file tells
// when a program said what (and when it ended).
#include "output_tap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct LoggedLine {
    time_t at;
    std::string text;
};

// The lines of `path`; a line that does not begin with a time fails the test.
std::vector<LoggedLine> logged_lines(const std::string &path)
{
    static const std::regex stamped(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d{3} (.*)$)");
    std::vector<LoggedLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, stamped)) {
            ADD_FAILURE() << "no time at the start of: " << line;
            continue;
        }
        tm local{};
        local.tm_year = std::stoi(m[1]) - 1900;
        local.tm_mon = std::stoi(m[2]) - 1;
        local.tm_mday = std::stoi(m[3]);
        local.tm_hour = std::stoi(m[4]);
        local.tm_min = std::stoi(m[5]);
        local.tm_sec = std::stoi(m[6]);
        local.tm_isdst = -1;
        lines.push_back({mktime(&local), m[7]});
    }
    return lines;
}

TEST(OutputTap, EveryLineOfALogFileBeginsWithTheTimeItWasPassedOn)
{
    const std::string long_line(5000, 'x'); // passed on in two pieces
    struct Case {
        const char *what;
        std::vector<std::string> writes; // to the program's end of the pipe
        std::vector<std::string> logged;
    } cases[] = {
        {"whole lines", {"first\nsecond\n"}, {"first", "second"}},
        {"a line in two writes", {"hal", "f line\nnext\n"}, {"half line", "next"}},
        {"an unended last line at the end", {"done\nexit code 3"}, {"done", "exit code 3"}},
        {"an empty line", {"\n"}, {""}},
        {"a secret", {"key=s3cret\n"}, {"key=***"}},
        {"a line longer than the tap takes", {long_line, "\n"}, {long_line.substr(0, 4096), long_line.substr(4096)}},
    };
    char dir_template[] = "/tmp/output_tap_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = dir + "/program.log";
        unlink(log.c_str());
        OutputTap tap;
        int write_end = -1;
        const time_t before = time(nullptr);
        ASSERT_TRUE(tap_open(&tap, "program", dir, {"s3cret"}, &write_end));
        for (const std::string &w : c.writes) {
            ASSERT_EQ(write(write_end, w.data(), w.size()), ssize_t(w.size()));
            tap_pump(&tap);
        }
        close(write_end);
        tap_pump(&tap);
        const time_t after = time(nullptr);
        EXPECT_EQ(tap.fd, -1) << "the tap is not closed at the pipe's end";

        std::vector<std::string> texts;
        for (const LoggedLine &line : logged_lines(log)) {
            texts.push_back(line.text);
            EXPECT_GE(line.at, before);
            EXPECT_LE(line.at, after);
        }
        EXPECT_EQ(texts, c.logged);
    }
    unlink((dir + "/program.log").c_str());
    rmdir(dir.c_str());
}

} // namespace
