// A small INI file reader: keys outside sections are allowed, lines that start
// with ';' or '#' are comments, a ';' after a blank ends a value, "name=value"
// and "name: value" both set a key, and an indented line right after a key
// continues that key (the handler is called again with the same name).
// Lines are read with a 10000-byte buffer: a longer line is read in pieces,
// each piece parsed as a line of its own.
#pragma once

#include <cstdio>

enum { INI_MAX_LINE = 10000, INI_MAX_SECTION = 50, INI_MAX_NAME = 50 };

// Called for every name=value line; `section` is "" outside any section.
// Returning 0 marks the line as an error (parsing goes on).
typedef int (*ini_handler)(void *user, const char *section, const char *name, const char *value);

// Parses the file at `path`. Returns 0 when every line parsed, the number of
// the first line in error otherwise, -1 when the file cannot be opened.
int ini_parse(const char *path, ini_handler handler, void *user);

// The same on an open stream, read from its current position.
int ini_parse_file(FILE *file, ini_handler handler, void *user);
