// parse_restream_clients: the restream client list of the configuration. A
// parse looks no name up: only a numeric address has one, with its port. A
// lookup of each name (every lookup fails here, outside.cpp) leaves it to be
// tried again and keeps the table as it is.
#include "proc_util.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    parse_restream_clients(text.c_str());
    auto table = restream_table_get();
    if (table->count < 0 || table->count > RESTREAM_MAX)
        abort();
    for (int i = 0; i < table->count; i++) {
        const RestreamClient &c = table->clients[i];
        if (!memchr(c.host, '\0', sizeof c.host))
            abort();
        in_addr numeric;
        bool is_numeric = inet_aton(c.host, &numeric) != 0 && !strpbrk(c.host, " \t\n\v\f\r");
        if (c.resolved != is_numeric)
            abort();
        if (c.resolved && (c.addr.sin_family != AF_INET || c.addr.sin_addr.s_addr != numeric.s_addr ||
                           c.addr.sin_port != htons(static_cast<uint16_t>(c.port))))
            abort();
    }
    for (int i = 0; i < table->count; i++)
        if (restream_look_up(table->list_id, i) != (table->clients[i].resolved || !table->clients[i].host[0]) ||
            restream_table_get() != table)
            abort();
    return 0;
}
