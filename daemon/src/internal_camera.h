// The Pi camera run by the daemon itself: raspivid's H.264 byte stream goes
// to the apps that take media as kind-3 packets, apart from the ring and any
// camera client.
#pragma once

#include <string>
#include <vector>

// Keeps the configuration and starts the watcher thread, which starts a
// reader once a second while internal_camera_enabled is set and no reader
// runs. `port` (5002) is not used. Returns 0.
int internal_camera_init(int port);

// Called by the main loop's pass: ends the watcher's sleep while the camera
// is off once the setting is on (it is set by updates, which do not wake it).
void internal_camera_watch();

// raspivid's argv for the option text `params`: "raspivid -t 0", the options
// split at blanks (each one argument, no shell), "--flush --inline
// --spstimings -o -". An option that would make raspivid write a file (an
// output other than "-", raw, timestamp or motion-vector output) refuses
// the whole text: false, with that option in `refused`.
bool internal_camera_argv(const char *params, std::vector<std::string> &argv, std::string &refused);
