// The auto movement list (automove_list in the configuration file, or from
// an app's update): automove_parse_list on any text.
#include "automove.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    MovementEntry entries[AUTOMOVE_MAX_ENTRIES];
    automove_parse_list(text.c_str(), entries);
    return 0;
}
