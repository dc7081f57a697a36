// The stored DjiPackets of the DJI command sets (Pocket family and Osmo). Each one is a
// complete packet whose bytes 0-3 are final; a handler copies it, patches the
// payload bytes it names, and the send step writes sequence number and CRC-16.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t DJI_TEMPLATE_MAX = 40;  // the longest stored packet

struct DjiPacketTemplate {
    uint8_t len;
    uint8_t bytes[DJI_TEMPLATE_MAX];
};

// Camera commands: sender 0x02, receiver 0x01 (camera), type 0x40, set 0x02,
// unless the name says otherwise.
extern const DjiPacketTemplate tpl_record;             // 02/02
extern const DjiPacketTemplate tpl_shot;               // 02/01
extern const DjiPacketTemplate tpl_camera_mode;        // 02/10 from the handle (0x09)
extern const DjiPacketTemplate tpl_camera_mode_system; // 02/10 from 0x02 (playback)
extern const DjiPacketTemplate tpl_playback_enter;     // 00/26, 40 bytes
extern const DjiPacketTemplate tpl_focus_type;         // 02/24
extern const DjiPacketTemplate tpl_focus_point;        // 02/30
extern const DjiPacketTemplate tpl_ae_lock;            // 02/68
extern const DjiPacketTemplate tpl_exposure_point;     // 02/32
extern const DjiPacketTemplate tpl_exposure_center;    // 02/22
extern const DjiPacketTemplate tpl_image_mode;         // 02/1E
extern const DjiPacketTemplate tpl_shutter;            // 02/28
extern const DjiPacketTemplate tpl_aperture;           // 02/26
extern const DjiPacketTemplate tpl_iso;                // 02/2A
extern const DjiPacketTemplate tpl_ev;                 // 02/2E
extern const DjiPacketTemplate tpl_wb;                 // 02/2C
extern const DjiPacketTemplate tpl_color;              // 02/42
extern const DjiPacketTemplate tpl_video_resolution;   // 02/18
extern const DjiPacketTemplate tpl_video_framerate;    // 02/AF
extern const DjiPacketTemplate tpl_picture_format;     // 02/12 (aspect, sensor resolution)
extern const DjiPacketTemplate tpl_shot_mode;          // 02/16
extern const DjiPacketTemplate tpl_antiflicker;        // 02/46
extern const DjiPacketTemplate tpl_video_std;          // 02/66
extern const DjiPacketTemplate tpl_reset_camera;       // 02/78
extern const DjiPacketTemplate tpl_format_sd;          // 02/72
extern const DjiPacketTemplate tpl_histogram;          // 02/60
extern const DjiPacketTemplate tpl_playback_play;      // 02/7B
extern const DjiPacketTemplate tpl_playback_control;   // 02/7A
extern const DjiPacketTemplate tpl_digital_zoom;       // 02/34
extern const DjiPacketTemplate tpl_wifi_band;          // 07/10 to the Wi-Fi module
extern const DjiPacketTemplate tpl_wifi_apply;         // 07/15 to the Wi-Fi module
extern const DjiPacketTemplate tpl_power;              // 09/51 to the handle
extern const DjiPacketTemplate tpl_tracking;           // 02/A6

// Gimbal commands: sender 0x02, receiver 0x04 (gimbal), type 0x40, set 0x04,
// unless the name says otherwise.
extern const DjiPacketTemplate tpl_gimbal_speed;       // 04/0C
extern const DjiPacketTemplate tpl_gimbal_angle;       // 04/0A
extern const DjiPacketTemplate tpl_gimbal_button;      // 04/4C
extern const DjiPacketTemplate tpl_gimbal_param;       // 04/50
extern const DjiPacketTemplate tpl_gimbal_calib_start; // 04/07
extern const DjiPacketTemplate tpl_gimbal_calib_run;   // 04/01 from the handle, type 0x20
extern const DjiPacketTemplate tpl_gimbal_calib_end;   // 04/08

// Osmo family: camera, handle and gimbal packets of its own.
extern const DjiPacketTemplate tpl_osmo_stop_shooting; // 01/01 from the handle to the gimbal, 23 bytes
extern const DjiPacketTemplate tpl_osmo_af_mode;       // 02/FA
extern const DjiPacketTemplate tpl_osmo_focus_position; // 02/95
extern const DjiPacketTemplate tpl_osmo_focus_assist;  // 02/9A
extern const DjiPacketTemplate tpl_osmo_optical_zoom;  // 02/B8
extern const DjiPacketTemplate tpl_osmo_format_ssd;    // 02/A1
extern const DjiPacketTemplate tpl_osmo_format_wifi;   // 00/0E, type 0x80, to the Wi-Fi module
extern const DjiPacketTemplate tpl_osmo_button;        // 01/01 to the handle, 23 bytes
extern const DjiPacketTemplate tpl_osmo_gimbal_param;  // 04/35, payload all 0xFF (unchanged)
