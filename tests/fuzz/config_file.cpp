// The INI reader with the configuration key handler: /boot/orvanta.conf as a
// hand-edited file may hold it.
#include "config.h"
#include "ini_reader.h"

#include <stdio.h>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!file)
        return 0;
    auto record = std::make_unique<ConfigRecord>();
    ini_parse_file(file, config_key_handler, record.get());
    fclose(file);
    return 0;
}
