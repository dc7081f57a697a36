/*
 * Defines each stored packet as a fixed byte image: a four-byte header chosen by total length,
 * seven routing bytes from sender to command id, then any payload defaults. Bytes an initializer
 * does not list are zero through aggregate initialization, so every template lists at least two
 * bytes fewer than its len. Those last two bytes are left for the CRC-16, and bytes 6-7 hold the
 * sequence number; the send step writes both. Handlers patch the payload from byte 11 onward,
 * right after the command id at byte 10.
 */
#include "pocket_cmd_templates.h"

// Header bytes by length: 55, length, 04 (version 1), CRC-8 of the three.
#define TPL13 0x55, 0x0D, 0x04, 0x33
// The second byte is the total packet length and must equal the len of each template that uses the
// macro: TPL14 carries 0x0E, which is 14.
#define TPL14 0x55, 0x0E, 0x04, 0x66
#define TPL15 0x55, 0x0F, 0x04, 0xA2
#define TPL17 0x55, 0x11, 0x04, 0x92
#define TPL18 0x55, 0x12, 0x04, 0xC7
#define TPL20 0x55, 0x14, 0x04, 0x6D
#define TPL21 0x55, 0x15, 0x04, 0xA9
#define TPL23 0x55, 0x17, 0x04, 0x38
// Used only by the tracking packet.
#define TPL34 0x55, 0x22, 0x04, 0xEA
// Equal to DJI_TEMPLATE_MAX, so no template can be longer than this one.
#define TPL40 0x55, 0x28, 0x04, 0x0D

// sender, receiver, sequence (rewritten), type, set, id
#define TO_CAMERA(id) 0x02, 0x01, 0x00, 0x00, 0x40, 0x02, id
// Receiver and set are 0x04, and the two zero bytes after the receiver are the sequence
// placeholders.
#define TO_GIMBAL(id) 0x02, 0x04, 0x00, 0x00, 0x40, 0x04, id

// Byte 11 holds a stored payload default of 0x01.
const DjiPacketTemplate tpl_record = {14, {TPL14, TO_CAMERA(0x02), 0x01}};
const DjiPacketTemplate tpl_shot = {14, {TPL14, TO_CAMERA(0x01), 0x01}};
// Written out rather than with TO_CAMERA because the sender byte is 0x09, not 0x02.
const DjiPacketTemplate tpl_camera_mode = {14, {TPL14, 0x09, 0x01, 0x00, 0x00, 0x40, 0x02, 0x10, 0x01}};
const DjiPacketTemplate tpl_camera_mode_system = {14, {TPL14, TO_CAMERA(0x10), 0x07}};
// Set 0x00, command 0x26; its 27 payload bytes fill the packet to 38 bytes, leaving the two CRC
// bytes of 40.
const DjiPacketTemplate tpl_playback_enter = {
    40, {TPL40, 0x02, 0x01, 0x00, 0x00, 0x40, 0x00, 0x26,
         0x4A, 0x00, 0x1B, 0x10, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
         0x64, 0x00, 0x0D, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
const DjiPacketTemplate tpl_focus_type = {14, {TPL14, TO_CAMERA(0x24), 0x01}};
// Only header and routing are stored, so payload bytes 11..18 start at zero.
const DjiPacketTemplate tpl_focus_point = {21, {TPL21, TO_CAMERA(0x30)}};
const DjiPacketTemplate tpl_ae_lock = {14, {TPL14, TO_CAMERA(0x68), 0x00}};
const DjiPacketTemplate tpl_exposure_point = {14, {TPL14, TO_CAMERA(0x32), 0x00}};
const DjiPacketTemplate tpl_exposure_center = {14, {TPL14, TO_CAMERA(0x22), 0x00}};
const DjiPacketTemplate tpl_image_mode = {15, {TPL15, TO_CAMERA(0x1E), 0x01, 0x00}};
const DjiPacketTemplate tpl_shutter = {17, {TPL17, TO_CAMERA(0x28), 0x01}};
const DjiPacketTemplate tpl_aperture = {15, {TPL15, TO_CAMERA(0x26)}};
const DjiPacketTemplate tpl_iso = {14, {TPL14, TO_CAMERA(0x2A)}};
const DjiPacketTemplate tpl_ev = {14, {TPL14, TO_CAMERA(0x2E), 0x10}};
const DjiPacketTemplate tpl_wb = {15, {TPL15, TO_CAMERA(0x2C)}};
const DjiPacketTemplate tpl_color = {14, {TPL14, TO_CAMERA(0x42)}};
const DjiPacketTemplate tpl_video_resolution = {18, {TPL18, TO_CAMERA(0x18)}};
const DjiPacketTemplate tpl_video_framerate = {15, {TPL15, TO_CAMERA(0xAF)}};
const DjiPacketTemplate tpl_picture_format = {15, {TPL15, TO_CAMERA(0x12)}};
const DjiPacketTemplate tpl_shot_mode = {14, {TPL14, TO_CAMERA(0x16)}};
const DjiPacketTemplate tpl_antiflicker = {14, {TPL14, TO_CAMERA(0x46)}};
const DjiPacketTemplate tpl_video_std = {14, {TPL14, TO_CAMERA(0x66)}};
const DjiPacketTemplate tpl_reset_camera = {14, {TPL14, TO_CAMERA(0x78), 0x00}};
const DjiPacketTemplate tpl_format_sd = {13, {TPL13, TO_CAMERA(0x72)}};
const DjiPacketTemplate tpl_histogram = {14, {TPL14, TO_CAMERA(0x60)}};
const DjiPacketTemplate tpl_playback_play = {
    21, {TPL21, TO_CAMERA(0x7B), 0x4A, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00}};
const DjiPacketTemplate tpl_playback_control = {18, {TPL18, TO_CAMERA(0x7A)}};
const DjiPacketTemplate tpl_digital_zoom = {18, {TPL18, TO_CAMERA(0x34), 0x09, 0x00, 0x00}};
// Wi-Fi module packets use receiver and set 0x07, so TO_CAMERA does not fit them.
const DjiPacketTemplate tpl_wifi_band = {14, {TPL14, 0x02, 0x07, 0x00, 0x00, 0x40, 0x07, 0x10}};
const DjiPacketTemplate tpl_wifi_apply = {13, {TPL13, 0x02, 0x07, 0x00, 0x00, 0x40, 0x07, 0x15}};
// Receiver and set 0x09, the handle.
const DjiPacketTemplate tpl_power = {14, {TPL14, 0x02, 0x09, 0x00, 0x00, 0x40, 0x09, 0x51}};
// Bytes 11..31 are all zero; send_tracking_stop sends it this way, and send_tracking_box patches
// the same copy.
const DjiPacketTemplate tpl_tracking = {34, {TPL34, TO_CAMERA(0xA6)}};

// The six zero bytes at 11..16 are the pan, roll and tilt int16 slots that send_gimbal_axes fills;
// byte 17 keeps 0x90.
const DjiPacketTemplate tpl_gimbal_speed = {20, {TPL20, TO_GIMBAL(0x0C), 0, 0, 0, 0, 0, 0, 0x90}};
// Same axis slots as the speed packet, followed by four fixed bytes at 17..20.
const DjiPacketTemplate tpl_gimbal_angle = {
    23, {TPL23, TO_GIMBAL(0x0A), 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0xE0, 0x04}};
// The default payload 0xFE, 0x08 is a center press; send_button and the gimbal mode handler
// overwrite both bytes.
const DjiPacketTemplate tpl_gimbal_button = {15, {TPL15, TO_GIMBAL(0x4C), 0xFE, 0x08}};
// Four zero payload bytes at 11..14, filled by the gimbal mode and follow-speed handlers.
const DjiPacketTemplate tpl_gimbal_param = {17, {TPL17, TO_GIMBAL(0x50)}};
const DjiPacketTemplate tpl_gimbal_calib_start = {14, {TPL14, TO_GIMBAL(0x07), 0x00}};
// Written out because the sender is 0x09 and the type 0x20, not the TO_GIMBAL values.
const DjiPacketTemplate tpl_gimbal_calib_run = {
    21, {TPL21, 0x09, 0x04, 0x00, 0x00, 0x20, 0x04, 0x01,
         0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x80, 0x00}};
const DjiPacketTemplate tpl_gimbal_calib_end = {13, {TPL13, TO_GIMBAL(0x08)}};

const DjiPacketTemplate tpl_osmo_stop_shooting = {
    23, {TPL23, 0x09, 0x04, 0x00, 0x00, 0x40, 0x01, 0x01,
         0x00, 0x00, 0x00, 0x00, 0x00, 0x91, 0x00, 0x00, 0x00, 0x91}};
const DjiPacketTemplate tpl_osmo_af_mode = {14, {TPL14, TO_CAMERA(0xFA), 0x00}};
const DjiPacketTemplate tpl_osmo_focus_position = {15, {TPL15, TO_CAMERA(0x95), 0x00, 0x00}};
const DjiPacketTemplate tpl_osmo_focus_assist = {14, {TPL14, TO_CAMERA(0x9A), 0x00}};
const DjiPacketTemplate tpl_osmo_optical_zoom = {17, {TPL17, TO_CAMERA(0xB8), 0x00, 0x48, 0x00, 0x00}};
const DjiPacketTemplate tpl_osmo_format_ssd = {14, {TPL14, TO_CAMERA(0xA1), 0x00}};
// Type 0x80 and set 0x00 to the Wi-Fi module, so neither macro fits.
const DjiPacketTemplate tpl_osmo_format_wifi = {14, {TPL14, 0x02, 0x07, 0x00, 0x00, 0x80, 0x00, 0x0E, 0x00}};
// Only the routing is stored, so payload bytes 11..20 are zero.
const DjiPacketTemplate tpl_osmo_button = {23, {TPL23, 0x02, 0x09, 0x00, 0x00, 0x40, 0x01, 0x01}};
const DjiPacketTemplate tpl_osmo_gimbal_param = {
    21, {TPL21, TO_GIMBAL(0x35), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
