// parse_restream_clients: the restream client list of the configuration.
#include "proc_util.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    parse_restream_clients(text.c_str());
    restream_table_get();
    return 0;
}
