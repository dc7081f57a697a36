// The TCP link to the Insta360 EVO: the receive thread that stores the video
// and answers the camera's requests, and the 1-s session thread that sends
// the requests and keep-alives. Every link failure ends the process with
// exit code 1; the supervisor starts the client again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "insta_messages.h"

// Sets up the ring, connects to host:port and starts both threads.
// Returns 0, or ends the process.
int insta_camera_connect(const char *host, int port, bool verbose);

// One send on the camera socket (non-blocking, no SIGPIPE); its result.
int send_to_camera(const void *buffer, size_t length);
int send_to_camera(const InstaMessage &message);

bool is_camera_connected();

// What the receive thread does with one message's payload (the bytes after
// its length): a video message's frame goes into the ring as one unit,
// requests are answered, the link's flags set.
void insta_handle_payload(const uint8_t *payload, uint32_t length);
