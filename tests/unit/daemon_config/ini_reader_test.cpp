/*
 * Runs ini_parse over a table of small files and records each handler call as section, name and
 * value. Each case checks the calls made and the return value. Per the cases, the return is 0 when
 * every line is accepted, otherwise the number of the first failing line, and -1 when the file
 * cannot be opened.
 */
#include "ini_reader.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Call {
    std::string section, name, value;
    bool operator==(const Call &o) const
    {
        return section == o.section && name == o.name && value == o.value;
    }
};

std::ostream &operator<<(std::ostream &os, const Call &c)
{
    return os << "[" << c.section << "] " << c.name << "=" << c.value;
}

struct Recorder {
    std::vector<Call> calls;
    std::string refuse; // a name the handler rejects
};

int record_call(void *user, const char *section, const char *name, const char *value)
{
    auto *r = static_cast<Recorder *>(user);
    r->calls.push_back({section, name, value});
    // Returns 0 for the refused name, which ini_parse counts as an error on that line, and 1 for
    // every other name.
    return r->refuse == name ? 0 : 1;
}

struct IniCase {
    const char *what;
    std::string text;
    std::vector<Call> calls;
    int result;
    std::string refuse;
};

const std::string kTail = "=tail";

// In the last two cases, "k=" plus 9997 characters makes exactly 9999, which is read whole. One
// extra 'x' pushes "x=tail" into the next read, where it parses as its own key.
const IniCase kCases[] = {
    {"keys outside and inside sections", "a=1\n[cam]\nb = two words \n",
     {{"", "a", "1"}, {"cam", "b", "two words"}}, 0, ""},
    {"comment lines", "; a=1\n# b=2\n   ; c=3\n", {}, 0, ""},
    {"inline comment needs a blank before ;", "a=x ;c\nb=x;c\nc=x\t; c\n",
     {{"", "a", "x"}, {"", "b", "x;c"}, {"", "c", "x"}}, 0, ""},
    {"# inside a value is kept", "a=x #y\n", {{"", "a", "x #y"}}, 0, ""},
    {"colon separates too", "a: 1\nb=c:d\n", {{"", "a", "1"}, {"", "b", "c:d"}}, 0, ""},
    {"empty value", "a=\n", {{"", "a", ""}}, 0, ""},
    {"indented line continues the key", "a=1\n  more\n", {{"", "a", "1"}, {"", "a", "more"}}, 0, ""},
    {"indented line after a section is an error", "[s]\n  more\n", {}, 2, ""},
    {"byte order mark skipped", "\xEF\xBB\xBF" "a=1\n", {{"", "a", "1"}}, 0, ""},
    {"CRLF line ends", "a=1\r\n[s]\r\nb=2\r\n", {{"", "a", "1"}, {"s", "b", "2"}}, 0, ""},
    {"line without separator: first error line reported, parsing goes on",
     "a=1\njunk\nmore junk\nb=2\n", {{"", "a", "1"}, {"", "b", "2"}}, 2, ""},
    {"unterminated section", "[abc\na=1\n", {{"", "a", "1"}}, 1, ""},
    {"handler refusal counts as an error", "a=1\nb=2\nc=3\n",
     {{"", "a", "1"}, {"", "b", "2"}, {"", "c", "3"}}, 2, "b"},
    {"last line without a line end", "a=1", {{"", "a", "1"}}, 0, ""},
    {"line of 9999 characters read whole", "k=" + std::string(9997, 'v') + "\nb=1\n",
     {{"", "k", std::string(9997, 'v')}, {"", "b", "1"}}, 0, ""},
    {"longer line: the tail is read as a line of its own",
     "k=" + std::string(9997, 'v') + "x" + kTail + "\n",
     {{"", "k", std::string(9997, 'v')}, {"", "x", "tail"}}, 0, ""},
};

} // namespace

// Every case rewrites the same file. SCOPED_TRACE names the case on failure.
TEST(IniReader, Rules)
{
    for (const IniCase &c : kCases) {
        SCOPED_TRACE(c.what);
        write_file("/tmp/reader.ini", c.text);
        Recorder r;
        r.refuse = c.refuse;
        EXPECT_EQ(ini_parse("/tmp/reader.ini", record_call, &r), c.result);
        EXPECT_EQ(r.calls, c.calls);
    }
}

TEST(IniReader, MissingFile)
{
    Recorder r;
    EXPECT_EQ(ini_parse("/tmp/no-such.ini", record_call, &r), -1);
    EXPECT_TRUE(r.calls.empty());
}
