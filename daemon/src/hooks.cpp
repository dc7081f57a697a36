/*
 * RC and auto-movement entry points with empty bodies: every setter and action does nothing, and
 * every query returns 0. Auto movement therefore always reports itself disabled with no positions,
 * and every RC state reads 0.
 */
#include "hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// RC
void rc_init() {}
void rc_set_channels(int index, const char *channels) {}
uint8_t rc_get_state(int index) { return 0; }
void rc_set_state(int index, int state) {}
void rc_get_channels(int index, char *text, size_t size) {}
void rc_save_channels() {}
void set_app_gimbal_speeds(double pan, double tilt, double roll) {}

// auto movement
void automove_init() {}
void automove_set_list(const char *list) {}
void automove_set_state(int enabled) {}
void automove_move(int index) {}
void automove_move_next() {}
void automove_move_prev() {}
uint8_t automove_is_enabled() { return 0; }
uint8_t automove_current_index() { return 0; }
uint8_t automove_count() { return 0; }
uint8_t automove_nearest_index() { return 0; }
