// The link to the OBSBOT Tail: one UDP endpoint on an ephemeral port that
// finds the camera by a handshake on every interface, polls its status every
// 2 s once it answers, and decodes its replies; and the video intake, which
// pulls the camera's RTSP stream /chn2 through the pipe video reader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "obsbot_state.h"

struct PipeCommand;
struct ifaddrs;

constexpr int OBSBOT_CAMERA_PORT = 9999;
constexpr uint32_t OBSBOT_RECEIVE_BUFFER = 10000;
// The camera answers the 2-s polls; a silence must span more than one poll
// period before the camera counts as lost.
constexpr int32_t OBSBOT_PEER_TIMEOUT_MS = 5000;
constexpr unsigned OBSBOT_POLL_MS = 2000;
constexpr unsigned OBSBOT_IFACE_PAUSE_MS = 300;
constexpr const char *OBSBOT_NO_CAMERA = "255.255.255.255";
// Every packet sent while no camera is known also goes here.
constexpr const char *OBSBOT_DEFAULT_CAMERA = "192.168.0.1";
constexpr size_t OBSBOT_VIDEO_READ = 30000;

// Keeps the state for the reply decoder and the camera port, opens the
// endpoint and starts the discovery thread. `host` and `iface` are only
// logged: the camera is always searched on every interface. 0, or -1 when
// the endpoint cannot be opened.
int obsbot_camera_link_init(ObsbotCameraState *state, const char *host, int port, const char *iface, bool verbose);

// Writes the CRC into bytes 6-7 and sends the packet to the camera; while no
// camera is known, to 255.255.255.255 and then to 192.168.0.1. The result of
// the last send.
int obsbot_send_packet(uint8_t *packet, size_t length);

bool is_camera_connected();
ObsbotCameraState *get_camera_state();
// Held by every writer of the CameraState and by the telemetry's copy of it.
std::mutex &camera_state_lock();

// The camera's address for the RTSP URL; empty while no camera is known.
void set_video_host(const char *host);
std::string video_host();

// Sets up the rings and starts the pipe video reader on obsbot_build_pipeline.
// 0, or -1 when a ring cannot be set up.
int obsbot_video_init();
bool obsbot_build_pipeline(PipeCommand *command);
std::vector<std::string> obsbot_pipeline_argv(const std::string &host);

// Where discovery broadcasts on the interface address `entry` (IPv4): its
// directed broadcast address, or 255.255.255.255 when it has none or the
// kernel reports the interface's own address in its place.
std::string obsbot_broadcast_address(const ifaddrs &entry);

// The interfaces discovery visits, in the order getifaddrs gives them: one
// entry per IPv4 address, "lo" left out.
std::vector<std::string> obsbot_discovery_interfaces();
