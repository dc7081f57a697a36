// Configuration updates from the apps, the camera client and the GPIO record
// inputs: change a group of settings, save the file, and make the change
// take effect (stop the program that uses it for the supervisor to restart,
// run a platform command, or send a display word).
#pragma once

#include <cstddef>

struct ConfigRecord;

// Applies one "updateconfig" JSON command of `length` bytes (no terminator
// needed). The "app_type" group ends the process with exit code 1.
void config_update(const char *text, size_t length);

// Whether an update of this group may be logged with its values: not for the
// groups that carry pass phrases, stream keys or SRT URLs, nor for a name
// that is no group.
bool config_update_loggable(const char *group);

// Sets up eth0 from the settings: DHCP, or the static address and mask
// (flushing the old address first when `flush_static` is set). Never waits
// for a lease: a DHCP client goes on trying on eth0 in the background.
void wired_network_apply(const ConfigRecord *config, bool flush_static);
