// The Yi client's link to the daemon (commands in, the CameraStatusRecord
// and AttitudeRecord out) and its video from the camera's RTSP stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// AttitudeRecord: 00 01 and 17 attitude bytes, all 0 for this camera.
constexpr size_t YI_ATTITUDE_RECORD_SIZE = 19;

// Starts the gimbal speed thread, opens the DaemonLink towards
// dst_host:dst_port with the Yi's command dispatcher and starts its
// telemetry thread. 0, or -1 when the endpoint cannot be opened (the gimbal
// thread is stopped again).
int yi_control_link_init(const char *dst_host, int dst_port);

// The DaemonLink tick n (every 100 ms): the peer test and the
// CameraStatusRecord once a second, the AttitudeRecord every 200 ms, both
// only while the camera session is established.
void yi_tick(uint32_t n);

// The pipeline that pulls the camera's RTSP stream; the camera always serves
// it at the same address, whatever the control host is.
std::vector<std::string> yi_video_pipeline();

// Sets up both rings and starts the video watchdog, which runs the pipeline
// and starts it again after its output ends. 0, or -1 when a ring cannot be
// set up.
int yi_video_init();
