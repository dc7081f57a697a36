// Start-up and supervision shared by pocket2-usb-client, pocket-usb-client
// and phantom-usb-client.
#pragma once

#include "usb_client.h"

int usb_client_main(UsbModel model, int argc, char **argv);

// The board test: the model text names a Pi 4 Model B, a Pi 3 Model A or a
// Pi Zero W.
bool usb_board_supported(const char *model);
