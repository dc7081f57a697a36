// The answer to an app's configuration request: one section of the
// configuration as a JSON object, with the live facts the app shows beside
// the settings (board model, addresses, display mode, free space, ZeroTier).
#pragma once

#include <string>

// Appends the answer for `section` to `text`: {"cmd":"config_answer",...}
// with the section's members, or the cmd member alone for a section that
// names nothing (or "display" while another request builds it). Every text
// is escaped, so the answer is always valid JSON. Logged, except the
// sections that hold pass phrases and stream keys.
void config_answer(const char *section, std::string &text);
