/*
 * Loads and writes oculus-client's two settings as INI text. ini_parse calls config_key once per
 * key; it copies `resolution` and `bitrate` into the zeroed record and skips keys inside any
 * section and any other name. oculus_config_text writes both back with CRLF line ends, so a load
 * after a save gives the same two values.
 */
#include "oculus_config.h"

#include "ini_reader.h"
#include "pipecam.h"

#include <string.h>

namespace {

int config_key(void *user, const char *section, const char *name, const char *value)
{
    auto *config = static_cast<OculusConfig *>(user);
    if (section[0] != '\0')
        return 1;
    if (strcmp(name, "resolution") == 0)
        pipecam_copy(config->resolution, value);
    else if (strcmp(name, "bitrate") == 0)
        pipecam_copy(config->bitrate, value);
    return 1;
}

} // namespace

int oculus_config_load(OculusConfig *config, const char *path)
{
    memset(config, 0, sizeof *config);
    return ini_parse(path, config_key, config) < 0 ? -1 : 0;
}

std::string oculus_config_text(const OculusConfig &c)
{
    return std::string("# Oculus config file\r\n\r\n") + "resolution=" + c.resolution + "\r\n" +
           "bitrate=" + c.bitrate + "\r\n";
}
