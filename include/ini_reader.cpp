/*
 * Parses INI text line by line: each trimmed line is a whole-line comment, a continuation of the
 * last key, a section header or a name=value pair. Every pair goes to the handler with the current
 * section. The section and the last key name stay in fixed buffers from one line to the next, and
 * the number of the first failing line is kept while parsing goes on.
 */
#include "ini_reader.h"

#include <cctype>
#include <cstring>

namespace {

char *rstrip(char *s)
{
    char *p = s + strlen(s);
    while (p > s && isspace((unsigned char)p[-1]))
        *--p = '\0';
    return s;
}

char *lskip(const char *s)
{
    while (*s && isspace((unsigned char)*s))
        s++;
    return const_cast<char *>(s);
}

// First of `chars` in `s`, or the start of an inline comment (';' after a
// blank), or the terminating NUL.
char *find_chars_or_comment(const char *s, const char *chars)
{
    bool was_space = false;
    // A ';' ends the scan only after a blank, so "a=b;c" keeps ";c" in the value while "a=b ;c"
    // stops at the ';'.
    while (*s && (!chars || !strchr(chars, *s)) && !(was_space && *s == ';')) {
        was_space = isspace((unsigned char)*s) != 0;
        s++;
    }
    return const_cast<char *>(s);
}

void copy_cut(char *dst, const char *src, size_t size)
{
    // snprintf cuts the copy to size-1 characters and always ends it with a NUL, so a section or
    // key name longer than 49 characters is shortened, not overrun.
    snprintf(dst, size, "%s", src);
}

} // namespace

int ini_parse_file(FILE *file, ini_handler handler, void *user)
{
    char line[INI_MAX_LINE];
    char section[INI_MAX_SECTION] = "";
    char prev_name[INI_MAX_NAME] = "";
    int lineno = 0;
    int error = 0;

    while (fgets(line, sizeof line, file)) {
        lineno++;
        char *start = line;
        // Skips a UTF-8 byte order mark, and only on the first line.
        if (lineno == 1 && (unsigned char)start[0] == 0xEF && (unsigned char)start[1] == 0xBB &&
            (unsigned char)start[2] == 0xBF)
            start += 3;
        start = lskip(rstrip(start));

        // A continuation needs a key seen since the last header and leading blanks, which show as
        // start having moved past line.
        if (*start == ';' || *start == '#') {
            // whole-line comment
        } else if (*prev_name && *start && start > line) {
            // indented line: continues the previous key
            char *end = find_chars_or_comment(start, nullptr);
            *end = '\0';
            rstrip(start);
            if (!handler(user, section, prev_name, start) && !error)
                error = lineno;
        } else if (*start == '[') {
            char *end = find_chars_or_comment(start + 1, "]");
            if (*end == ']') {
                *end = '\0';
                copy_cut(section, start + 1, sizeof section);
                // After a header an indented line is no longer a continuation; it is parsed as a
                // pair of its own.
                prev_name[0] = '\0';
            } else if (!error) {
                error = lineno;
            }
        } else if (*start) {
            char *end = find_chars_or_comment(start, "=:");
            if (*end == '=' || *end == ':') {
                *end = '\0';
                // rstrip drops the blanks before the separator, so "key = v" passes the name
                // "key".
                char *name = rstrip(start);
                char *value = end + 1;
                end = find_chars_or_comment(value, nullptr);
                *end = '\0';
                value = lskip(value);
                rstrip(value);
                copy_cut(prev_name, name, sizeof prev_name);
                if (!handler(user, section, name, value) && !error)
                    error = lineno;
            } else if (!error) {
                error = lineno;
            }
        }
    }
    return error;
}

int ini_parse(const char *path, ini_handler handler, void *user)
{
    // The "e" flag (glibc) opens the file close-on-exec, so spawned children do not inherit it.
    FILE *file = fopen(path, "re");
    if (!file)
        return -1;
    int result = ini_parse_file(file, handler, user);
    fclose(file);
    return result;
}
