// One-line state files under /run/orvanta and similar small file helpers.
#pragma once

// Creates or truncates `path` and writes `text` as it is (no newline added).
// Returns -1 when the file cannot be opened or written, else 0.
int write_text_file(const char *path, const char *text);
