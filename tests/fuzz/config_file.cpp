// The INI reader with the configuration key handler: /boot/orvanta.conf as a
// hand-edited file may hold it.
#include "config.h"
#include "ini_reader.h"

#include <stdio.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!file)
        return 0;
    // One record and one stream buffer for every input: fresh allocations
    // (28 KB and 8 KB) went through ASan's quarantine onto new pages each
    // time, and the page faults and fills cost more than the parsing.
    static char buffer[BUFSIZ];
    setvbuf(file, buffer, _IOFBF, sizeof buffer);
    static ConfigRecord record;
    memset(&record, 0, sizeof record);
    ini_parse_file(file, config_key_handler, &record);
    fclose(file);
    return 0;
}
