// Start-up and main loop shared by pocket-wifi-client, pocket2-wifi-client
// and action-wifi-client.
#pragma once

#include "dji_wifi_variant.h"

int dji_wifi_client_main(DjiWifiModel model, int argc, char **argv);

// The access-point interface from `path`: at most 10 bytes, CR and LF made
// blanks; empty when the file is missing. `out` holds 11 bytes.
void read_ap_iface(const char *path, char (&out)[11]);
