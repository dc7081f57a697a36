// The source servers: data (UDP 5000, the link with the camera client),
// audio (UDP 5003) and the operations that send to the camera client.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest command a camera client's receive buffer takes.
enum { CAMERA_COMMAND_MAX = 10000 };

// Opens the data source server and starts its movement-mode thread. 0, or -1.
int data_source_init(int port);

// Opens the audio source server and starts its check thread. 0, or -1.
int audio_source_init(int port);

// Sends the bytes unchanged from the data source port to the camera client
// last heard. Returns what the send returns, 0 when no client is known, -1
// for a command longer than CAMERA_COMMAND_MAX (dropped with a log line).
int send_to_camera_client(const uint8_t *bytes, int length);

// Sends !{"cmd":..,"name":..,"param":..,"value":..,"value2":..,"value3":..}
// (at most 1023 characters) the same way.
int send_camera_command(const char *cmd, const char *name, const char *param, const char *value,
                        const char *value2, const char *value3);

// 1 while the camera client is heard (within the last two seconds).
uint8_t is_data_found();
