// The daemon's JSON commands from an app (configuration requests and
// updates, Wi-Fi scan, file download, RC), with the output of every command
// they start taken from the input: text up to the first NUL is the command,
// the rest what popen reads (tvservice, zerotier-cli, iwlist).
#include "config.h"
#include "dispatch.h"
#include "file_transfer.h"
#include "outside.h"

#include <cjson/cJSON.h>
#include <string.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    config_load();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t text_len = nul ? size_t(nul - data) : size;
    // restart ends the process by design.
    cJSON *json = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), text_len);
    const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(json, "cmd");
    bool restart = cJSON_IsString(cmd) && strcmp(cmd->valuestring, "restart") == 0;
    cJSON_Delete(json);
    if (restart)
        return 0;
    if (nul)
        fuzz_set_command_output(nul + 1, size - text_len - 1);
    else
        fuzz_set_command_output(nullptr, 0);
    execute_json_command(reinterpret_cast<const char *>(data), text_len, "127.0.0.1", 40000);
    // A file request is answered by the sender's steps.
    for (int i = 0; i < 3; i++)
        file_transfer_step();
    return 0;
}
