// The three USB clients' table and the Pocket clients' own rows of the
// Pocket family dispatcher.
#include "usb_client.h"

#include "dji_commands.h"
#include "phantom_cmd.h"
#include "pocket_cmd.h"
#include "pocket_cmd_dispatch.h"
#include "pocket_cmd_internal.h"
#include "usbcam_cmd.h"

namespace {

// Every handler below needs all of its values; a command that lacks any of them is dropped without
// a message.
void gimbal_abs(const CameraCommand &c)
{
    if (c.value && c.value2 && c.value3)
        usbcam_cmd_set_gimbal_abs(command_arg_i16(c.value), command_arg_i16(c.value2),
                                  command_arg_i16(c.value3));
}

void gimbal_abs_norm(const CameraCommand &c)
{
    if (c.value && c.value2 && c.value3)
        usbcam_cmd_set_gimbal_abs_norm(parse_double(c.value), parse_double(c.value2),
                                       parse_double(c.value3));
}

// Only stores the hold; the Pocket 2 hold thread or the Pocket Osmo attitude hook resends it
// afterwards.
void gimbal_hold(const CameraCommand &c)
{
    if (c.value && c.value2 && c.value3)
        usbcam_cmd_set_gimbal_hold(command_arg_i16(c.value), command_arg_i16(c.value2),
                                   command_arg_i16(c.value3));
}

// Goes through the selected variant: Pocket 2 reaches pocket2_usb_start_tracking, while Pocket
// Osmo and Phantom reach pocket_cmd_start_tracking.
void tracking_start(const CameraCommand &c)
{
    if (c.value && c.value2 && c.value3 && c.value4)
        usbcam_cmd_start_tracking(command_arg_f32(c.value), command_arg_f32(c.value2),
                                  command_arg_f32(c.value3), command_arg_f32(c.value4));
}

// The Pocket Osmo over USB takes the Pocket 2's selfie pan window.
void pocket2_window(const CameraCommand &c)
{
    // Both "normal" and "selfie" use the same pan window, -2299 to -1301; the command's param is
    // passed on unchanged.
    gimbal_position_in_window(c.param, -2299, -1301);
}

// Pocket 2 adds the absolute, normalized, hold and tracking rows; the Pocket Osmo rows below add
// the two window positions as well.
const CommandRow pocket2_rows[] = {
    {"position", "abs", EVERY_CAMERA, gimbal_abs},
    {"position", "abs_norm", EVERY_CAMERA, gimbal_abs_norm},
    {"position", "hold", EVERY_CAMERA, gimbal_hold},
    {"tracking", "start", EVERY_CAMERA, tracking_start},
};

const CommandRow pocket_rows[] = {
    {"position", "normal", EVERY_CAMERA, pocket2_window},
    {"position", "selfie", EVERY_CAMERA, pocket2_window},
    {"position", "abs", EVERY_CAMERA, gimbal_abs},
    {"position", "abs_norm", EVERY_CAMERA, gimbal_abs_norm},
    {"position", "hold", EVERY_CAMERA, gimbal_hold},
    {"tracking", "start", EVERY_CAMERA, tracking_start},
};

void pocket2_setup()
{
    pocket_dispatch_set_client_rows(pocket2_rows, sizeof pocket2_rows / sizeof pocket2_rows[0]);
}

// The Pocket Osmo has no hold thread: its decoder restores a stray pan.
void pocket_setup()
{
    pocket_dispatch_set_client_rows(pocket_rows, sizeof pocket_rows / sizeof pocket_rows[0]);
    // The Pocket Osmo row has hold_thread false, so the held position is restored from each
    // attitude report through usbcam_hold_check.
    camera_telemetry_on_attitude(usbcam_hold_check);
}

} // namespace

// A const object at namespace scope has internal linkage unless it is declared extern, and
// usb_client.cpp needs this table.
extern const UsbClientVariant usb_client_variants[3];

// Fields follow UsbClientVariant: model, banner, usage title, bridge program, hold thread, ping,
// fatal gadget failure, video, telemetry, records, tracking, command set, then the four hooks. The
// Phantom uses the Pocket 2 command set with its own dispatcher and RC thread, sends no ping and
// no tracking status, and reaches phantom_setup.
const UsbClientVariant usb_client_variants[3] = {
    {UsbModel::pocket2, "\nDJI Pocket 2 USB client\n", "DJI Pocket 2 receiver\n", "phonetap",
     true, true, false, UsbVideoForm::pocket2, TelemetryForm::pocket2_usb, RecordForm::pocket2,
     true, DjiWifiModel::pocket2, dispatch_app_command, usbcam_rc_control_init,
     pocket2_usb_start_tracking, pocket2_setup},
    {UsbModel::pocket, "\nPocket Osmo USB client\n", "DJI Pocket Osmo receiver\n", "phonetap",
     false, true, true, UsbVideoForm::pocket, TelemetryForm::pocket_usb, RecordForm::pocket,
     true, DjiWifiModel::pocket, dispatch_app_command, usbcam_rc_control_init,
     pocket_cmd_start_tracking, pocket_setup},
    {UsbModel::phantom, "\nDJI Phantom 4 USB client\n", "DJI Phantom 4 receiver\n", "tetherlink",
     false, false, true, UsbVideoForm::phantom, TelemetryForm::phantom_usb, RecordForm::phantom,
     false, DjiWifiModel::pocket2, phantom_dispatch_app_command, phantom_rc_control_init,
     pocket_cmd_start_tracking, phantom_setup},
};
