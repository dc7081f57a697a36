/*
 * Decodes DJI camera telemetry packets into one shared CameraTelemetry record and starts the
 * follow-up actions some packets call for. scan_dji_stream picks a length form from the selected
 * TelemetryForm and hands each packet dji_scan_form finds to decode_camera_packet through
 * scanned_packet. decode_camera_packet checks the packet, picks a camera model, and sends the
 * packet to a per-model decoder chosen mostly by packet length. The decoder runs under
 * telemetry_lock and records side effects in an AfterDecode. Once the lock is released, those
 * effects run: the CamStateSegment write, the attitude hook and the tracking restore call. The
 * selected form, both hooks and the tracking-restore memory are globals shared by every call.
 */
#include "camera_telemetry.h"

#include "camstate.h"
#include "dji_decode_util.h"
#include "dji_commands.h"
#include "dji_packet.h"
#include "dji_wifi_variant.h"
#include "udp_endpoint.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

// Returned by get_camera_telemetry and used when decode_camera_packet gets a null record;
// camera_telemetry_reset zeroes it under telemetry_lock.
CameraTelemetry telemetry;
std::mutex telemetry_lock;
// Set on the first non-Action packet so that camstate_open is reached at most once through the
// decode path.
bool camstate_opened;
// Read anew for every packet and every scan, so a change of form takes effect with the next data.
std::atomic<TelemetryForm> selected_form{TelemetryForm::wifi};
// Null means no call; decode_camera_packet checks before calling.
std::atomic<void (*)(const CameraTelemetry *)> attitude_hook{nullptr};
// Only ever stored here and in camera_telemetry_on_tracking_restore, which falls back to this
// default for null, so the load in decode_camera_packet never yields null.
std::atomic<void (*)(float, float, float, float)> restore_tracking{pocket_cmd_start_tracking};

// The camera whose packets are decoded: the Wi-Fi variant's, or the USB
// client's.
enum class Cam { pocket, pocket2, action, phantom };
// decode_camera_packet casts dji_wifi_variant().model straight to Cam, which is only right while
// these three values agree; phantom has no Wi-Fi counterpart checked here.
static_assert((int)Cam::pocket == (int)DjiWifiModel::pocket && (int)Cam::pocket2 == (int)DjiWifiModel::pocket2 &&
              (int)Cam::action == (int)DjiWifiModel::action);

// What a packet makes the decoder do once the record's lock is released:
// these calls send commands or write the CamStateSegment.
struct AfterDecode {
    // Set by the attitude decoders; makes decode_camera_packet copy the record and run
    // camstate_write and the hook after unlocking.
    bool attitude;
    // Copied under the lock so the later calls see one consistent state even if another packet is
    // decoded meanwhile.
    CameraTelemetry record;  // the record as the attitude left it
    // When set, tracking_x and tracking_y hold the box centre to restart; both are left
    // uninitialised otherwise and are then not read.
    bool restore_tracking;
    float tracking_x, tracking_y;
};

// Tracking restore: the last box the camera tracked, to start it again after
// the camera lost it. Written by the decoder under the record's lock.
std::atomic<bool> was_tracking{false};  // also cleared by the stop-tracking command
// Plain fields, touched only by decode_tracking under telemetry_lock.
uint32_t last_tracking_ms;
float last_tracking_x, last_tracking_y;

constexpr size_t PHANTOM_RESOLUTIONS = 6;  // up to 2720x1530
// The tenth entry of dji_framerates, "100", stays outside this count.
constexpr size_t USB_POCKET2_FRAMERATES = 9;  // up to 240 and 200

// Code 11 ("96") exists only in this table, not in dji_framerates.
const CodeText phantom_framerates[] = {
    {1, "24"}, {2, "25"}, {3, "30"}, {4, "48"}, {5, "50"}, {6, "60"}, {7, "120"}, {11, "96"}};

const CodeText phantom_colors[] = {
    {6, "d-cinelike"}, {14, "film"}, {15, "black white"}, {16, "cool"}, {17, "twilight"},
    {18, "pale"}, {19, "sepia"}, {20, "warm"}, {21, "blue"}, {22, "blockbuster"}, {23, "d-log"},
    {43, "truecolor"}};

// Several codes share a name (13, 14 and 15 all give "Phantom 4 Pro"); an unlisted code is printed
// as a number by decode_status.
const CodeText phantom_models[] = {
    {2, "Phantom 3 Std"}, {3, "Phantom 3 Adv"}, {4, "Phantom 3 Pro"}, {6, "Phantom 4"},
    {9, "Mavic Pro"}, {10, "Phantom 3 4K"}, {13, "Phantom 4 Pro"}, {14, "Phantom 4 Pro"},
    {15, "Phantom 4 Pro"}, {28, "Phantom 4 Pro V2.0"}};

// Each mode name has two codes; the lookup count below keeps the non-Phantom models to the first
// three.
const CodeText focus_modes[] = {
    {0x84, "MF"}, {0x85, "AFS"}, {0x86, "AFC"}, {0xA0, "MF"}, {0xA5, "AFS"}, {0xA6, "AFC"}};
constexpr size_t POCKET_FOCUS_MODES = 3;  // the others only on the Phantom

// Any other code leaves playback_state as the empty fallback text.
const CodeText playback_states[] = {{2, "playing"}, {3, "paused"}, {7, "stopped"}};

// True for each of the three USB forms.
bool usb_form()
{
    return selected_form.load() != TelemetryForm::wifi;
}

// Negates in 32 bits, so the minus sign is applied outside int16, then narrows back.
int16_t negate(int16_t v)
{
    return (int16_t)(-(int32_t)v);
}

// Pan comes from bytes 19-20 and tilt from bytes 11-12 with the sign flipped, except that the
// Pocket 2 folds its tilt around 180 degrees. The four limits are fixed per model, not read from
// the packet.
void decode_attitude(CameraTelemetry *t, const uint8_t *p, Cam model, AfterDecode &after)
{
    t->gimbal_pan = i16_at(p, 19);
    int16_t r = i16_at(p, 11);
    if (model == Cam::pocket2) {
        // Tenths of a degree: r = -100 gives -1800 + 100 = -1700, r = 300 gives 1800 - 300 = 1500,
        // and r = 0 stays 0.
        t->gimbal_tilt = r < 0 ? (int16_t)(-1800 - r) : r > 0 ? (int16_t)(1800 - r) : 0;
        t->gimbal_limit1 = 73;
        t->gimbal_limit2 = -232;
        t->gimbal_limit3 = 52;
        t->gimbal_limit4 = -102;
        // The two forms encode the free state differently: USB as byte 17 equal to 2, Wi-Fi as bit
        // 7 of byte 17 clear.
        t->gimbal_free = usb_form() ? p[17] == 2 : (p[17] & 0x80) == 0;
    } else {
        t->gimbal_tilt = negate(r);
        t->gimbal_limit1 = 52;
        t->gimbal_limit2 = -232;
        t->gimbal_limit3 = 50;
        t->gimbal_limit4 = -98;
    }
    // Roll is negated for every model.
    t->gimbal_roll = negate(i16_at(p, 13));
    after.attitude = true;
}

// The Phantom sends its tilt as it is and the pan at 15-16.
void decode_phantom_attitude(CameraTelemetry *t, const uint8_t *p, AfterDecode &after)
{
    t->gimbal_pan = i16_at(p, 15);
    t->gimbal_tilt = i16_at(p, 11);
    t->gimbal_roll = negate(i16_at(p, 13));
    after.attitude = true;
}

void decode_battery(CameraTelemetry *t, const uint8_t *p)
{
    // Read as a signed byte; any nonzero byte 50 counts as charging. Every caller passes a packet
    // of at least 53 bytes, so byte 50 is inside it.
    t->battery_level = (int8_t)p[11];
    t->battery_charging = p[50] ? 1 : 0;
}

void decode_focus(CameraTelemetry *t, const uint8_t *p, Cam model)
{
    // The common fields come first; the mode code, mode text and byte 42 are then added per model.
    decode_common_focus(t, p);
    t->focus_mode_code = p[11];
    // The Phantom searches the whole table; other models get the count POCKET_FOCUS_MODES, so an
    // unmatched code gives empty text.
    set_text(t->focus_mode, code_text(focus_modes, p[11], "",
                                      model == Cam::phantom ? ~(size_t)0 : POCKET_FOCUS_MODES));
    t->focus_f2 = p[42];
}

void decode_status(CameraTelemetry *t, const uint8_t *p, Cam model)
{
    decode_common_status(t, p);
    // The raw id is kept for every model; only the way it is named differs.
    t->model_id = p[44];
    if (model == Cam::phantom) {
        const char *name = code_text(phantom_models, p[44], nullptr);
        if (name)
            set_text(t->camera_model, name);
        else
            snprintf(t->camera_model, sizeof t->camera_model, "Unknown device id %d", p[44]);
    } else if (model == Cam::pocket2) {
        // The Pocket 2 client names two ids and prints any other id in parentheses.
        if (p[44] == 24)
            set_text(t->camera_model, "DJI Pocket Osmo");
        else if (p[44] == 47)
            set_text(t->camera_model, "DJI Pocket 2");
        else
            snprintf(t->camera_model, sizeof t->camera_model, "Unknown camera (%d)", p[44]);
    } else {
        // For the Pocket, own_id is 0, so the && is false and only id 24 is named; the Action also
        // accepts 33.
        const int own_id = model == Cam::action ? 33 : 0;
        set_text(t->camera_model, p[44] == 24 ? "DJI Pocket Osmo"
                                  : own_id && p[44] == own_id ? "DJI Osmo Action"
                                  : "Unknown camera");
    }
    // The playback code differs: 7 on the Pocket 2, 2 on the Phantom. The Pocket and the Action
    // know only video, with every other byte shown as photo.
    if (model == Cam::pocket2)
        set_text(t->camera_mode, p[15] == 0 ? "photo" : p[15] == 1 ? "video"
                                 : p[15] == 7 ? "playback" : "unknown");
    else if (model == Cam::phantom)
        set_text(t->camera_mode, p[15] == 0 ? "photo" : p[15] == 1 ? "video"
                                 : p[15] == 2 ? "playback" : "unknown");
    else
        set_text(t->camera_mode, p[15] == 1 ? "video" : "photo");
}

// Chooses the code tables and entry counts that decode_common_settings resolves codes against. The
// last field is true for every model but the Phantom.
DjiSettingsTables settings_tables(Cam model)
{
    switch (model) {
    case Cam::action:
        return {code_table(dji_resolutions), code_table(dji_framerates), code_table(dji_colors), true};
    case Cam::phantom:
        return {code_table(dji_resolutions, PHANTOM_RESOLUTIONS), code_table(phantom_framerates),
                code_table(phantom_colors), false};
    case Cam::pocket2:
        // The USB Pocket 2 gets nine framerates, up to "200"; in Wi-Fi form it gets the basic
        // count.
        return {code_table(dji_resolutions),
                code_table(dji_framerates, usb_form() ? USB_POCKET2_FRAMERATES : DJI_BASIC_FRAMERATES),
                code_table(dji_colors), true};
    default:
        return {code_table(dji_resolutions, DJI_BASIC_RESOLUTIONS), code_table(dji_framerates, DJI_BASIC_FRAMERATES),
                code_table(dji_colors), true};
    }
}

void decode_settings(CameraTelemetry *t, const uint8_t *p, Cam model)
{
    // The Pocket 2 branch below reads camera_mode_code and resolution_code as the record holds
    // them after this common step.
    decode_common_settings(t, p, settings_tables(model));

    if (model != Cam::pocket2)
        return;
    // Any other byte 20 leaves sensor_code and sensor as they were, so an earlier value still
    // decides dzoom_max below.
    if (p[20] == 4) {
        t->sensor_code = 16;
        set_text(t->sensor, "16 Mpix");
    } else if (p[20] == 5) {
        t->sensor_code = 64;
        set_text(t->sensor, "64 Mpix");
    }
    t->dzoom_current = u16_at(p, 100);
    // In photo mode the limit follows the sensor. In video mode it follows the resolution: code 10
    // gives 400, codes 24, 31 and 52 give 300, and any other gives 200. Other modes leave
    // dzoom_max unchanged.
    if (t->camera_mode_code == 0) {
        if (t->sensor_code == 16)
            t->dzoom_max = 400;
        else if (t->sensor_code == 64)
            t->dzoom_max = 800;
    } else if (t->camera_mode_code == 1) {
        uint8_t res = t->resolution_code;
        t->dzoom_max = res == 10 ? 400 : (res == 24 || res == 31 || res == 52) ? 300 : 200;
    }
}

void decode_playback(CameraTelemetry *t, const uint8_t *p, size_t len)
{
    // In Wi-Fi form the packet is dumped to stderr. The buffer holds "N bytes: " plus 54 entries
    // of five characters, enough for the 54-byte packets routed here, and the loop stops once the
    // buffer is full.
    if (!usb_form()) {
        char line[16 + 54 * 5 + 2];
        int n = snprintf(line, sizeof line, "%d bytes: ", (int)len);
        for (size_t i = 0; i < len && n > 0 && (size_t)n < sizeof line; i++)
            n += snprintf(line + n, sizeof line - n, "0x%02X,", p[i]);
        fprintf(stderr, "%s\n", line);
    }
    set_text(t->playback_state, code_text(playback_states, p[11], ""));
    t->playback_id = u16_at(p, 15);
    t->playback_duration = u32_at(p, 20);
    t->playback_position = u32_at(p, 24);
    // Durations arrive in milliseconds and are shown in whole seconds: 125000 ms gives 125 s,
    // shown as "00:02:05".
    format_duration(t->playback_duration / 1000, t->playback_duration_text,
                    sizeof t->playback_duration_text);
    format_duration(t->playback_position / 1000, t->playback_position_text,
                    sizeof t->playback_position_text);
}

void decode_tracking(CameraTelemetry *t, const uint8_t *p, AfterDecode &after)
{
    // The track counts as active only when bytes 16 and 17 are both nonzero.
    t->tracking_active = (p[16] && p[17]) ? 1 : 0;
    t->tracking_x = f32_at(p, 18);
    t->tracking_y = f32_at(p, 22);
    t->tracking_w = f32_at(p, 26);
    t->tracking_h = f32_at(p, 30);
    // telemetry_clock_ms never returns 0, so a stored time always differs from the "none" value.
    t->tracking_time = telemetry_clock_ms();

    uint32_t now = telemetry_clock_ms();
    if (t->tracking_active) {
        was_tracking.store(true);
        last_tracking_ms = now;
        last_tracking_x = t->tracking_x;
        last_tracking_y = t->tracking_y;
        return;
    }
    if (!was_tracking.load())
        return;
    // Unsigned subtraction then a signed cast stays right across counter wraparound: last
    // 4294967000 and now 1000 give 2296.
    int32_t waited = (int32_t)(now - last_tracking_ms);
    fprintf(stderr, "Waiting restore tracking %d...\n", waited);
    // The restore fires only if inactive packets keep arriving for more than 2000 ms after the
    // last active one.
    if (waited > 2000) {
        fprintf(stderr, "Restore tracking...\n");
        // One attempt: a box that the camera refuses stays lost.
        was_tracking.store(false);
        // Deferred through AfterDecode because the restore sends a command, which
        // decode_camera_packet makes only after releasing the record's lock.
        after.restore_tracking = true;
        after.tracking_x = last_tracking_x;
        after.tracking_y = last_tracking_y;
    }
}

// Routes Pocket packets by total length, with type, set and id checks where one length carries
// several packet kinds; lengths not listed are ignored.
void decode_pocket(CameraTelemetry *t, const uint8_t *p, size_t len, AfterDecode &after)
{
    // A short packet that passes both CRCs has no id byte; every length
    // the decoders handle is longer.
    if (len <= DJI_OFF_ID)
        return;
    uint8_t type = p[DJI_OFF_TYPE], set = p[DJI_OFF_SET], id = p[DJI_OFF_ID];
    switch (len) {
    case 17:
        if (set == 0x04 && id == 0x19) {
            // Three single bits of byte 11: bits 1, 5 and 4.
            t->gimbal_flag_a = (p[11] >> 1) & 1;
            t->gimbal_flag_b = (p[11] >> 5) & 1;
            t->gimbal_flag_c = (p[11] >> 4) & 1;
        }
        break;
    case 36:
        // Every 36-byte packet is read as tracking, with no type or set check.
        decode_tracking(t, p, after);
        break;
    case 53:
    case 57:
        if (set == 0x04)
            decode_attitude(t, p, Cam::pocket, after);
        else if (set == 0x05)
            decode_battery(t, p);
        break;
    case 58:
        if (type == 0x00 && set == 0x02)
            decode_focus(t, p, Cam::pocket);
        break;
    case 62:
        decode_status(t, p, Cam::pocket);
        break;
    case 77:
        decode_histogram(t, p);
        break;
    case 107:
        decode_settings(t, p, Cam::pocket);
        break;
    }
}

// The Pocket 2 uses its own lengths for most packets and passes 17, 36 and 77 to decode_pocket,
// which decodes them by the Pocket's rules.
void decode_pocket2(CameraTelemetry *t, const uint8_t *p, size_t len, AfterDecode &after)
{
    // A short packet that passes both CRCs has no id byte; every length
    // the decoders handle is longer.
    if (len <= DJI_OFF_ID)
        return;
    uint8_t type = p[DJI_OFF_TYPE], set = p[DJI_OFF_SET];
    switch (len) {
    case 53:
    case 57:
        if (set == 0x05)
            decode_battery(t, p);
        break;
    case 54:
        decode_playback(t, p, len);
        break;
    case 58:
        // A 58-byte packet is attitude when set is 0x04 and focus when type is 0x00 and set is
        // 0x02; the set byte keeps the two apart.
        if (set == 0x04)
            decode_attitude(t, p, Cam::pocket2, after);
        if (type == 0x00 && set == 0x02)
            decode_focus(t, p, Cam::pocket2);
        break;
    case 81:
        decode_status(t, p, Cam::pocket2);
        break;
    case 107:
    case 116:
        decode_settings(t, p, Cam::pocket2);
        break;
    case 17:
    case 36:
    case 77:
        decode_pocket(t, p, len, after);
        break;
    }
}

// The Action has no length floor check: the smallest length routed is 53, and only the 80-byte
// case reads the type, set and id bytes.
void decode_action(CameraTelemetry *t, const uint8_t *p, size_t len)
{
    switch (len) {
    case 53:
        decode_battery(t, p);
        break;
    case 77:
        decode_histogram(t, p);
        break;
    case 80:
        if (p[DJI_OFF_TYPE] == 0x00 && p[DJI_OFF_SET] == 0x02 && p[DJI_OFF_ID] == 0x80)
            decode_status(t, p, Cam::action);
        break;
    case 115:
        decode_settings(t, p, Cam::action);
        break;
    }
}

// The Phantom's packets, by their 8-bit length.
void decode_phantom(CameraTelemetry *t, const uint8_t *p, AfterDecode &after)
{
    // Dispatches on byte 1, which dji_telemetry_packet_ok has already matched to the low byte of
    // len.
    if (p[1] <= DJI_OFF_ID)
        return;
    uint8_t type = p[DJI_OFF_TYPE], set = p[DJI_OFF_SET], id = p[DJI_OFF_ID];
    switch (p[1]) {
    case 31:
        if (type == 0x00 && set == 0x04 && id == 0x05)
            decode_phantom_attitude(t, p, after);
        break;
    case 44:
        if (type == 0x00 && set == 0x0D && id == 0x02) {
            // This battery form zeroes voltage, because the 48-byte form is the one that carries
            // it.
            t->battery_level = (int8_t)p[31];
            t->voltage = 0;
            t->battery_temp = u16_at(p, 28);
        }
        break;
    case 48:
        // The 48-byte form carries a signed voltage at bytes 12-13 and the level at byte 11, with
        // no type or set check.
        t->voltage = i16_at(p, 12);
        t->battery_level = (int8_t)p[11];
        break;
    case 53:
        if (type == 0x00 && set == 0x02 && id == 0x80)
            decode_status(t, p, Cam::phantom);
        break;
    case 54:
    case 58:
        if (type == 0x00 && set == 0x02)
            decode_focus(t, p, Cam::phantom);
        break;
    case 77:
        decode_histogram(t, p);
        break;
    case 106:
    case 107:
        if (type == 0x00 && set == 0x02 && id == 0x81)
            decode_settings(t, p, Cam::phantom);
        break;
    }
}

// ctx is the record passed to scan_dji_stream and may be null, in which case decode_camera_packet
// uses the process's record.
void scanned_packet(void *ctx, const uint8_t *packet, size_t len)
{
    decode_camera_packet(static_cast<CameraTelemetry *>(ctx), packet, len);
}

} // namespace

CameraTelemetry *get_camera_telemetry()
{
    return &telemetry;
}

std::mutex &camera_telemetry_lock()
{
    return telemetry_lock;
}

// Taking the lock makes a decode already in progress finish before the zeroing.
void camera_telemetry_reset()
{
    std::lock_guard<std::mutex> hold(telemetry_lock);
    memset(&telemetry, 0, sizeof telemetry);
}

void camera_telemetry_select(TelemetryForm form)
{
    selected_form.store(form);
}

TelemetryForm camera_telemetry_form()
{
    return selected_form.load();
}

// Null turns the hook off.
void camera_telemetry_on_attitude(void (*fn)(const CameraTelemetry *t))
{
    attitude_hook.store(fn);
}

void camera_telemetry_on_tracking_restore(void (*fn)(float x, float y, float w, float h))
{
    restore_tracking.store(fn ? fn : pocket_cmd_start_tracking);
}

// Atomic, so it can be called without the record's lock; the decoder's next inactive tracking
// packet then returns before timing a restore.
void telemetry_tracking_restore_cancel()
{
    was_tracking.store(false);
}

void decode_camera_packet(CameraTelemetry *record, const uint8_t *packet, size_t len)
{
    // Loaded once so that the CRC choice and the model stay consistent for this packet, even if
    // the form changes meanwhile.
    TelemetryForm form = selected_form.load();
    // The USB Pocket 2 and the Phantom trust their scanner's checks.
    bool crcs = form == TelemetryForm::wifi || form == TelemetryForm::pocket_usb;
    if (!dji_telemetry_packet_ok(packet, len, crcs))
        return;
    // A null record means the process's record.
    CameraTelemetry *t = record ? record : &telemetry;
    // Only the two flags are set; the other fields are written by the decoders that raise a flag.
    AfterDecode after;
    after.attitude = false;
    after.restore_tracking = false;
    Cam model;
    switch (form) {
    case TelemetryForm::pocket_usb:
        model = Cam::pocket;
        break;
    case TelemetryForm::pocket2_usb:
        model = Cam::pocket2;
        break;
    case TelemetryForm::phantom_usb:
        model = Cam::phantom;
        break;
    default:
        // Wi-Fi form follows the variant's model through the cast checked by the static_assert.
        model = (Cam)dji_wifi_variant().model;
        break;
    }
    // The segment is opened on the first packet that passes the checks, except for the Action,
    // which never opens it here.
    if (!camstate_opened && model != Cam::action) {
        camstate_opened = true;
        camstate_open();
    }
    {
        std::lock_guard<std::mutex> hold(telemetry_lock);
        switch (model) {
        case Cam::pocket:
            decode_pocket(t, packet, len, after);
            break;
        case Cam::pocket2:
            decode_pocket2(t, packet, len, after);
            break;
        case Cam::action:
            decode_action(t, packet, len);
            break;
        case Cam::phantom:
            decode_phantom(t, packet, after);
            break;
        }
        // Copied while still locked, for camstate_write and the hook below.
        if (after.attitude)
            after.record = *t;
    }
    // Runs after the lock is released, so the hook may take the record's lock or send commands.
    if (after.attitude) {
        camstate_write(after.record.gimbal_pan, after.record.gimbal_tilt, after.record.gimbal_roll);
        if (auto hook = attitude_hook.load())
            hook(&after.record);
    }
    if (after.restore_tracking)
        restore_tracking.load()(after.tracking_x, after.tracking_y, 0.1f, 0.2f);
}

// The USB Pocket 2 uses the ten-bit length form, the USB Phantom low8_1016, and every other form
// low8. The return value is the number of bytes consumed.
size_t scan_dji_stream(CameraTelemetry *record, const uint8_t *buf, size_t len)
{
    DjiLengthForm length = DjiLengthForm::low8;
    if (selected_form.load() == TelemetryForm::pocket2_usb)
        length = DjiLengthForm::ten_bit;
    else if (selected_form.load() == TelemetryForm::phantom_usb)
        length = DjiLengthForm::low8_1016;
    return dji_scan_form(buf, len, length, scanned_packet, record);
}
