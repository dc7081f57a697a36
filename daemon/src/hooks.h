// Entry points of daemon modules that are not built yet. Each one is empty (or
// answers "nothing there") in hooks.cpp until its module lands; a module that
// lands deletes its lines from hooks.cpp and defines the functions itself.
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

// RC (state is 0 while RC processing is not running)
void rc_init();
void rc_set_channels(int index, const char *channels);
uint8_t rc_get_state(int index);
void rc_set_state(int index, int state);
void rc_get_channels(int index, char *text, size_t size);
void rc_save_channels();
void set_app_gimbal_speeds(double pan, double tilt, double roll);

// auto movement
void automove_init();
void automove_set_list(const char *list);
void automove_set_state(int enabled);
void automove_move(int index);
void automove_move_next();
void automove_move_prev();
uint8_t automove_is_enabled();
uint8_t automove_current_index();
uint8_t automove_count();
uint8_t automove_nearest_index();
