// Entry points of the daemon's modules for the modules that call across them.
#pragma once

#include <cstddef>
#include <cstdint>

// source servers and relay
int tcp_server_init(int port);
int video_source_init(int port);
int audio_source_init(int port);
int data_source_init(int port);
int send_to_camera_client(const uint8_t *bytes, int length);
uint8_t is_data_found();
uint8_t is_video_found();

// app command dispatch: payloads whose first byte is 0x05, 0x09, '!' or '{'
void app_command_dispatch(const uint8_t *payload, int length, const char *host, int port);

// RC processing and auto movement have their own modules.
#include "automove.h"
#include "rc.h"
