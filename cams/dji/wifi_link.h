// The DJI Wi-Fi camera link: one UDP endpoint towards the camera (default
// 192.168.2.1:9004), the echo value, handshake and ping keep-alive, video
// acknowledgements, and the end of the process when the camera falls silent.
//
// Incoming datagram: byte 6 type (1 camera data, 2 video), bytes 10-11 the
// echo value, payload from byte 20.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t WIFI_LINK_HEADER_SIZE = 34;
constexpr size_t WIFI_IN_HEADER_SIZE = 20;
constexpr size_t WIFI_DATAGRAM_MAX = 1024;
constexpr size_t WIFI_RECEIVE_BUFFER = 10000;

// Opens the camera endpoint on an ephemeral port (datagrams from any other
// host than the camera are dropped) and starts the keep-alive thread.
// 0, or -1 when the endpoint cannot be opened.
int camera_link_init(const char *host, int port);

// Raw bytes to the camera host:port; the send result.
int camera_link_send(const uint8_t *buf, size_t len);

// Where dji_send_packet's command datagrams go: camera_link_send unless
// replaced (the command-set tests record them this way).
typedef int (*camera_send_fn)(const uint8_t *buf, size_t len);
void camera_link_set_command_send(camera_send_fn send);

// Makes dji_send_packet and the Pocket CameraTelemetry the command handlers'
// target (dji_command_target_set).
void wifi_link_use_for_commands();

// One keep-alive step: the handshake until camera data flows, then the ping
// (none while the phone app is connected).
void send_keepalive();

// One WifiVideoAck with the current echo value.
void send_video_ack();

// `count` WifiVideoAcks in a row, as many send_video_ack calls would send
// them, with one system call.
enum { VIDEO_ACKS_MAX = 8 };
void send_video_acks(unsigned count);

// 1 once the camera has sent camera data.
int is_telemetry_active();

// The echo value: bytes 10-11 of the camera's last datagram.
uint16_t camera_echo_value();
void camera_echo_store(uint16_t echo);
void camera_data_seen();

// Writes the 34-byte command header for a DjiPacket of `packet_len` bytes.
void wifi_link_header(uint8_t *out, size_t packet_len, uint16_t echo);

// The receive-thread entry for one camera datagram (link's on_data).
void on_camera_datagram(const uint8_t *buf, uint16_t len, const char *host, uint16_t port);
