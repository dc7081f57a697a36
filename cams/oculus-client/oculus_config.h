// oculus-client's two settings, the screen recording's picture size and
// bitrate, kept in /boot/oculus.conf.
#pragma once

#include <string>

constexpr const char *OCULUS_CONFIG_FILE = "/boot/oculus.conf";

struct OculusConfig {
    char resolution[20];
    char bitrate[10];
};

// Zeroes `config` and reads `resolution` and `bitrate` (outside any section,
// cut to their fields) from `path`. 0, or -1 when it cannot be opened.
int oculus_config_load(OculusConfig *config, const char *path);

// The file's whole text.
std::string oculus_config_text(const OculusConfig &config);
