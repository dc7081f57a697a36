// osmo-usb-client's camera configuration file: the manual-focus limits
// (osmo::set_focus_limits) kept on the boot partition, CR LF line ends:
//
//     # Osmo USB config file
//
//     mf_min=<decimal>
//     mf_max=<decimal>
#pragma once

#include <string>

namespace osmo {

constexpr const char *USB_CAMERA_CONFIG = "/boot/osmo-usb.conf";

// Sets both limits to 0, then reads mf_min and mf_max from keys outside any
// section. 0 when the file was read (lines in error included), 1 when it
// could not be opened.
int load_camera_config(const char *path);

// Writes the current limits, replacing the file whole inside the boot
// partition's remount steps.
void save_camera_config(const char *path);

std::string camera_config_text(int mf_min, int mf_max);

} // namespace osmo
