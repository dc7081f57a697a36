// Start-up and main loop shared by pocket-wifi-client, pocket2-wifi-client
// and action-wifi-client.
#pragma once

#include "dji_wifi_variant.h"
#include "file_util.h"  // read_ap_iface, report_board

int dji_wifi_client_main(DjiWifiModel model, int argc, char **argv);
