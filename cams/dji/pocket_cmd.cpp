// Camera-setting handlers and value steppers of the Pocket family.
#include "pocket_cmd.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cfloat>
#include <climits>

#include "camera_telemetry.h"
#include "pocket_cmd_internal.h"

// Shared with the dispatcher, which hands its address to camera_command_dispatch for the Pocket
// and Pocket 2 and passes null for the Osmo Action.
std::atomic<int> movement_mode{-1};
// Written by zoom_record in the dispatcher from a Pocket 2 05 01 record; the int16 there is
// sign-extended, so F6 FF stores -10.
std::atomic<int> zoom_rate{0};

namespace {

const char *const image_modes_full[] = {"auto", "shutter", "aperture", "manual"};
const char *const image_modes_action[] = {"auto", "manual"};
const char *const wb_modes_full[] = {"auto", "sunny", "cloudy", "incandescent", "neon", "custom"};
const char *const wb_modes_action[] = {"auto", "custom"};
// The color steppers use this list on every model, whatever the model's color table holds.
const char *const color_steps[] = {"none", "d-clike"};
// The ISO steppers' list; "0" parses to 0, which matches no iso_values entry, so
// pocket_cmd_set_iso sends code 0 for it, and the steppers never reach 6400 although the setter
// accepts it.
const char *const iso_steps[] = {"0", "100", "200", "400", "800", "1600", "3200"};
// pocket_cmd_set_ev sends only values equal to one of these after strtod, as 16 + round(3 * EV):
// -3.0 gives 7, -2.7 gives 16 - 8 = 8, 0 gives 16, +3.0 gives 25.
const char *const ev_step_words[] = {"-3.0", "-2.7", "-2.3", "-2.0", "-1.7", "-1.3", "-1.0",
                                "-0.7", "-0.3", "0",    "+0.3", "+0.7", "+1.0", "+1.3",
                                "+1.7", "+2.0", "+2.3", "+2.7", "+3.0"};

// Every shutter text the camera takes, slowest first; the steppers use the
// list from eight seconds on.
const char *const shutters[] = {
    "30\"",    "25\"",    "20\"",   "15\"",   "10\"",   "9\"",     "8\"",     "7\"",
    "6\"",     "5\"",     "4\"",    "3.2\"",  "3\"",    "2.5\"",   "2\"",     "1.6\"",
    "1.3\"",   "1\"",     "1/1.25", "1/1.67", "1/2",    "1/2.5",   "1/3",     "1/4",
    "1/5",     "1/6.25",  "1/8",    "1/10",   "1/12.5", "1/15",    "1/20",    "1/25",
    "1/30",    "1/40",    "1/50",   "1/60",   "1/80",   "1/100",   "1/120",   "1/160",
    "1/200",   "1/240",   "1/320",  "1/400",  "1/500",  "1/640",   "1/800",   "1/1000",
    "1/1250",  "1/1600",  "1/2000", "1/2500", "1/3200", "1/4000",  "1/5000",  "1/6400",
    "1/8000"};
// Index 6 is the 8" entry, so shutter_steps holds the 51 texts from 8" to 1/8000 and the steppers
// never select anything slower.
constexpr size_t shutter_step_first = 6;


// The Pocket 2 list begins with the 19 modes of the Osmo Pocket.
constexpr size_t video_modes_pocket_count = 19;
// The first 19 entries (3840x2160, 1920x1080 up to 120 fps, and 1280x720) are the Osmo Pocket
// list, taken by count in the models table; the Pocket 2 also gets 2720x1530 and 1920x1080@240.
const char *const video_modes_pocket2[] = {
    "3840x2160@60", "3840x2160@50", "3840x2160@48", "3840x2160@30", "3840x2160@25",
    "3840x2160@24", "1920x1080@120", "1920x1080@60", "1920x1080@50", "1920x1080@48",
    "1920x1080@30", "1920x1080@25", "1920x1080@24", "1280x720@60",  "1280x720@50",
    "1280x720@48",  "1280x720@30",  "1280x720@25",  "1280x720@24",  "2720x1530@60",
    "2720x1530@50", "2720x1530@48", "2720x1530@30", "2720x1530@25", "2720x1530@24",
    "1920x1080@240"};
const char *const video_modes_action[] = {
    "4096x2160@25", "4096x2160@24", "4000x3000@30", "4000x3000@25", "4000x3000@24",
    "3840x2160@60", "3840x2160@50", "3840x2160@48", "3840x2160@30", "3840x2160@25",
    "3840x2160@24", "2720x2040@30", "2720x2040@25", "2720x2040@24", "2720x1530@60",
    "2720x1530@50", "2720x1530@48", "2720x1530@30", "2720x1530@25", "2720x1530@24",
    "2704x1520@30", "2704x1520@25", "2704x1520@24", "1920x1080@240", "1920x1080@200",
    "1920x1080@120", "1920x1080@100", "1920x1080@60", "1920x1080@50", "1920x1080@48",
    "1920x1080@30", "1920x1080@25", "1920x1080@24", "1280x720@240", "1280x720@200",
    "1280x720@60",  "1280x720@50",  "1280x720@48",  "1280x720@30",  "1280x720@25",
    "1280x720@24"};

// On the Pocket and Pocket 2 only d-clike has a code; pocket_cmd_set_color sends code 0 for every
// other word, including none.
const TextCode colors_pocket[] = {{"d-clike", 0x34}, {nullptr, 0}};
const TextCode colors_full[] = {
    {"d-log", 23},    {"d-cinelike", 6}, {"none", 0},      {"art", 1},
    {"black white", 4}, {"vivid", 5},    {"beach", 14},    {"dream", 16},
    {"classic", 18},  {"nostalgia", 19}, {"portrait", 7},  {"d-clike", 0x34},
    {nullptr, 0}};

// Indexed by DjiWifiModel.
static_assert((int)DjiWifiModel::pocket == 0 && (int)DjiWifiModel::pocket2 == 1 &&
              (int)DjiWifiModel::action == 2);
// Rows follow the DjiWifiModel values checked just above, because pocket_model_info indexes this
// array by the model cast to int; a new model needs a row here in the same position.
const PocketModelInfo models[] = {
    {"Camera set image mode %s\n", word_list(image_modes_full),
     word_list(wb_modes_full), colors_pocket, false, false, -229, -131, -450, true,
     WordList{video_modes_pocket2, video_modes_pocket_count}},
    {"Camera set image mode %s\n", word_list(image_modes_full),
     word_list(wb_modes_full), colors_pocket, true, true, -2299, -1301, 450, false,
     word_list(video_modes_pocket2)},
    {"Camera set video mode %s\n", word_list(image_modes_action),
     word_list(wb_modes_action), colors_full, true, false, 0, 0, 0, false,
     word_list(video_modes_action)},
};

// Sent by send_image_mode as a little-endian u16 at offset 11, so manual goes out as 04 00.
const TextCode image_mode_codes[] = {
    {"auto", 1}, {"shutter", 2}, {"aperture", 3}, {"manual", 4}, {nullptr, 0}};
const TextCode focus_codes[] = {{"afc", 2}, {"afs", 1}, {nullptr, 0}};
const TextCode shot_mode_codes[] = {{"raw", 0}, {"jpg", 1}, {"jpg+raw", 2}, {nullptr, 0}};
const TextCode aspect_codes[] = {{"4:3", 0}, {"16:9", 1}, {nullptr, 0}};
const TextCode video_std_codes[] = {{"PAL", 0}, {"NTSC", 1}, {nullptr, 0}};
// send_coded sends nothing for any word other than 1 or 0, or for null.
const TextCode histogram_codes[] = {{"1", 1}, {"0", 0}, {nullptr, 0}};
// Unlike most tables here, an unmatched frequency is still sent, as code 0.
const TextCode antiflicker_codes[] = {{"50", 1}, {"60", 2}, {nullptr, 0}};
const TextCode power_codes[] = {
    {"sleep", 1}, {"wakeup", 2}, {"restart", 3}, {"shutdown", 4}, {nullptr, 0}};
// Sensor resolution in megapixels; its code goes to byte 11 of the picture-format packet, whose
// byte 12 carries the aspect in pocket_cmd_set_video_aspect.
const TextCode sensor_codes[] = {{"16", 4}, {"64", 5}, {nullptr, 0}};

// A preset white balance: code goes to byte 11 and second to byte 12 of the WB packet.
struct WbCode {
    const char *mode;
    uint8_t code;
    uint8_t second;
};
// Custom is not listed: pocket_cmd_set_wb falls through to the temperature encoding for it.
const WbCode wb_codes[] = {{"auto", 0x00, 0x44},
                           {"sunny", 0x01, 0x30},
                           {"cloudy", 0x02, 0x40},
                           {"incandescent", 0x04, 0x44},
                           {"neon", 0x05, 0x19}};

// A row with extended set matches only when the caller allows extended codes; a size with no
// matching row encodes as 0.
struct SizeCode {
    int width;
    int height;
    uint8_t code;
    bool extended;
};
const SizeCode resolution_codes[] = {
    {4096, 2160, 22, false}, {3840, 2160, 16, false}, {2704, 1520, 24, false},
    {1920, 1080, 10, false}, {1280, 720, 4, false},   {4000, 3000, 48, true},
    {2720, 2040, 52, true},  {2720, 1530, 31, true}};

struct RateCode {
    int fps;
    uint8_t code;
    bool extended;
};
// Same rule as resolution_codes: 100, 200 and 240 fps match only with extended codes, and an
// unknown rate encodes as 0.
const RateCode framerate_codes[] = {{24, 1, false},  {25, 2, false},  {30, 3, false},
                                    {48, 4, false},  {50, 5, false},  {60, 6, false},
                                    {120, 7, false}, {100, 10, true}, {200, 19, true},
                                    {240, 8, true}};

// The code is 3 plus the index: 100 gives 3, 800 gives 6, 6400 gives 9; any other number gives 0.
const int iso_values[] = {100, 200, 400, 800, 1600, 3200, 6400};  // codes 3..9

// Encodable custom white balance: 06, (T - 2000) / 100 + 20 in one byte.
constexpr long wb_custom_min = 1901;
// Evaluates to 25599, the highest temperature whose byte still fits: (25599 - 2000) / 100 + 20 =
// 255. At the low end integer division truncates toward zero, so 1901 gives -99 / 100 + 20 = 20,
// the same byte as 2000 to 2099.
constexpr long wb_custom_max = 2000 + (255 - 20) * 100 + 99;


// The shutter payload: value (seconds, or N of 1/N with the top bit set) and
// the digits after the decimal point.
void shutter_code(const char *text, uint16_t *value, uint8_t *fraction)
{
    *value = 0;
    *fraction = 0;
    // Only texts from the full list are encoded; anything else leaves value and fraction at zero,
    // and pocket_cmd_set_shutter still sends that.
    if (word_index(word_list(shutters), text) < 0)
        return;
    bool inverse = strncmp(text, "1/", 2) == 0;
    const char *num = inverse ? text + 2 : text;
    char *end = nullptr;
    // strtol stops at the point or the closing quote: 1/6.25 gives whole 6, fraction 25, value
    // 0x8006; 3.2" gives 3 and 2; 30" gives 30 and 0. The fraction is the digits read as an
    // integer, so 1/2.5 carries 5 and 1/1.25 carries 25.
    long whole = strtol(num, &end, 10);
    if (*end == '.')
        *fraction = (uint8_t)strtol(end + 1, nullptr, 10);
    *value = (uint16_t)(inverse ? (whole | 0x8000) : whole);
}

} // namespace

// A view into shutters, not a copy, starting at the 8-second entry.
const WordList shutter_steps{shutters + shutter_step_first,
                             sizeof shutters / sizeof shutters[0] - shutter_step_first};
const WordList ev_steps = word_list(ev_step_words);
const TextCode *const color_codes_full = colors_full;

// Linear search up to the null-text terminator; a null text matches nothing because text_is
// rejects it.
const TextCode *find_code(const TextCode *table, const char *text)
{
    for (; table->text; table++)
        if (text_is(text, table->text))
            return table;
    return nullptr;
}

// Unknown or null words send nothing; a match goes out as one byte at offset 11.
void send_coded(const DjiPacketTemplate &tpl, const TextCode *table, const char *text)
{
    const TextCode *c = find_code(table, text);
    if (!c)
        return;
    PacketBuf p(tpl);
    p.put_u8(11, c->code);
    p.send();
}

// A miss steps in from outside the list: next gives the second word, previous the last. Otherwise
// the index wraps, so with the four image modes next of manual is auto and previous of auto is
// manual. The miss case reads words[1], so a list needs at least two words, as every list passed
// here has.
const char *step_word(const WordList &list, const char *current, bool next)
{
    int i = word_index(list, current);
    size_t n = list.count;
    if (next)
        return list.words[i < 0 ? 1 : ((size_t)i + 1) % n];
    return list.words[i < 0 ? n - 1 : ((size_t)i + n - 1) % n];
}

const PocketModelInfo &pocket_model_info()
{
    return models[(int)dji_wifi_variant().model];
}

// Copies the template's whole byte array, not just len bytes, so the patches below land on the
// template's defaults and len stays the template's length.
PacketBuf::PacketBuf(const DjiPacketTemplate &tpl) : len(tpl.len)
{
    memcpy(bytes, tpl.bytes, sizeof bytes);
}

// Little-endian: 0x8006 is written as 06 then 80.
void PacketBuf::put_u16(size_t off, uint16_t v)
{
    bytes[off] = (uint8_t)(v & 0xFF);
    bytes[off + 1] = (uint8_t)(v >> 8);
}

// Copies the float's bits through memcpy and writes them little-endian, so 1.0f becomes 00 00 80
// 3F.
void PacketBuf::put_f32(size_t off, float v)
{
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    for (int i = 0; i < 4; i++)
        bytes[off + i] = (uint8_t)(u >> (8 * i));
}

void PacketBuf::put_bytes(size_t off, const uint8_t *v, size_t n)
{
    memcpy(bytes + off, v, n);
}

namespace {
// The process's one send target; dji_command_target_set replaces it whole, and PacketBuf::send,
// pocket_cmd_set_wb and step_wb read it directly.
DjiCommandTarget command_target;
}

void dji_command_target_set(const DjiCommandTarget &target)
{
    command_target = target;
}

const DjiCommandTarget &dji_command_target()
{
    return command_target;
}

// With no send function set, every handler builds its packet and drops it without notice.
void PacketBuf::send()
{
    if (command_target.send)
        command_target.send(bytes, len);
}

void send_template(const DjiPacketTemplate &tpl)
{
    PacketBuf p(tpl);
    p.send();
}

// Null never matches, which lets the handlers pass optional CameraCommand fields straight in.
bool text_is(const char *text, const char *word)
{
    return text && strcmp(text, word) == 0;
}

// -1 for a miss or a null text; step_word treats -1 as outside the list.
int word_index(const WordList &list, const char *text)
{
    for (size_t i = 0; i < list.count; i++)
        if (text_is(text, list.words[i]))
            return (int)i;
    return -1;
}

// Null and unparsable text both become 0 before clamping, so with lo above 0 they return lo;
// parse_long("300", 0, 255) gives 255.
long parse_long(const char *text, long lo, long hi)
{
    long v = text ? strtol(text, nullptr, 10) : 0;
    return v < lo ? lo : v > hi ? hi : v;
}

double parse_double(const char *text)
{
    return text ? strtod(text, nullptr) : 0.0;
}

// NaN gives 0 and out-of-range values saturate, so -40000.7 gives -32768; in range the cast
// truncates, so -12.9 gives -12.
int16_t clamp_i16(double v)
{
    if (isnan(v))
        return 0;
    if (v <= INT16_MIN)
        return INT16_MIN;
    if (v >= INT16_MAX)
        return INT16_MAX;
    return (int16_t)v;  // truncates toward zero
}

int16_t clamp_i16(long v)
{
    return (int16_t)(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

// Infinities saturate at plus or minus FLT_MAX; NaN fails both tests and is returned as NaN.
float clamp_f32(double v)
{
    if (v > FLT_MAX)
        return FLT_MAX;
    if (v < -FLT_MAX)
        return -FLT_MAX;
    return (float)v;
}

void pocket_cmd_record(int start)
{
    // The RC record switch reaches a camera in photo mode twice: the client's
    // RC thread takes the shot, the daemon's record start must not follow it.
    const CameraTelemetry t = camera_telemetry_snapshot();
    // The guard applies only once telemetry has detected the camera; before that a start is sent
    // whatever the mode, and a stop is never held back.
    if (start && t.camera_detected && t.camera_mode_code == 0) {
        fprintf(stderr, "Record start ignored in photo mode\n");
        return;
    }
    fprintf(stderr, start ? "Record start\n" : "Record stop\n");
    PacketBuf p(tpl_record);
    p.put_u8(11, start ? 0x01 : 0x00);
    p.send();
}

void pocket_cmd_shot()
{
    fprintf(stderr, "Camera shot\n");
    send_template(tpl_shot);
}

void pocket_cmd_set_camera_mode(const char *mode)
{
    // Photo and video share one packet with 00 or 01 at byte 11; playback needs the model flag and
    // sends two packets, the system mode before entering playback. Any other word sends nothing.
    if (text_is(mode, "photo") || text_is(mode, "video")) {
        fprintf(stderr, "Camera set mode %s\n", mode);
        PacketBuf p(tpl_camera_mode);
        p.put_u8(11, text_is(mode, "video") ? 0x01 : 0x00);
        p.send();
    } else if (text_is(mode, "playback") && pocket_model_info().has_playback) {
        fprintf(stderr, "Camera set playback mode\n");
        send_template(tpl_camera_mode_system);
        send_template(tpl_playback_enter);
    }
}

void pocket_cmd_set_focus_type(const char *type)
{
    if (!type)
        return;
    fprintf(stderr, "Camera set focus type %s\n", type);
    send_coded(tpl_focus_type, focus_codes, type);
}

void pocket_cmd_set_focus_point(float x, float y)
{
    fprintf(stderr, "Camera set focus point %f,%f\n", x, y);
    PacketBuf p(tpl_focus_point);
    p.put_f32(11, x);
    p.put_f32(15, y);
    p.send();
}

void pocket_cmd_set_ae_lock(const char *state)
{
    // Anything but lock, including null or an unknown word, sends 00; only lock and unlock are
    // logged.
    bool lock = text_is(state, "lock");
    if (lock)
        fprintf(stderr, "Set auto exposure locked\n");
    else if (text_is(state, "unlock"))
        fprintf(stderr, "Set auto exposure unlocked\n");
    PacketBuf p(tpl_ae_lock);
    p.put_u8(11, lock ? 0x01 : 0x00);
    p.send();
}

void pocket_cmd_set_exposure_point(int point)
{
    fprintf(stderr, "Set exposure point %d (0x%02x)\n", point, point);
    PacketBuf p(tpl_exposure_point);
    // Only the low byte is sent, so 300 would go out as 0x2C; the dispatcher clamps to 0..255
    // first.
    p.put_u8(11, (uint8_t)(point & 0xFF));
    p.send();
}

void pocket_cmd_set_exposure_center()
{
    fprintf(stderr, "Set exposure to center\n");
    send_template(tpl_exposure_center);
}

void pocket_cmd_set_image_mode(const char *mode)
{
    if (!mode)
        return;
    // The log format comes from the model (the Action's reads video mode) and the line is written
    // even when send_image_mode then finds no code.
    fprintf(stderr, pocket_model_info().image_mode_log, mode);
    send_image_mode(mode);
}

void send_image_mode(const char *mode)
{
    const TextCode *c = find_code(image_mode_codes, mode);
    if (!c)
        return;
    PacketBuf p(tpl_image_mode);
    p.put_u16(11, c->code);
    p.send();
}

void pocket_cmd_set_shutter(const char *shutter)
{
    if (!shutter)
        return;
    fprintf(stderr, "Camera set shutter %s\n", shutter);
    uint16_t value;
    uint8_t fraction;
    // An unlisted text still sends, with value and fraction 0.
    shutter_code(shutter, &value, &fraction);
    send_shutter(value, fraction);
}

void send_shutter(uint16_t value, uint8_t fraction)
{
    PacketBuf p(tpl_shutter);
    // Byte 11 is always 01; the value is little-endian at 12-13 and the fraction at 14.
    p.put_u8(11, 0x01);
    p.put_u16(12, value);
    p.put_u8(14, fraction);
    p.send();
}

void pocket_cmd_set_aperture(const char *fnumber)
{
    if (!fnumber)
        return;
    double f = parse_double(fnumber);
    fprintf(stderr, "Camera set aperture %1.2f\n", f);
    // The f-number in hundredths, truncated: 2 gives 200. Zero, negative, NaN or unparsable input
    // sends 0, and anything from 655.35 up sends 65535.
    float hundredths = clamp_f32(f) * 100.0f;
    uint16_t value = 0;
    if (hundredths >= 65535.0f)
        value = 65535;
    else if (hundredths > 0.0f)
        value = (uint16_t)hundredths;
    PacketBuf p(tpl_aperture);
    p.put_u16(11, value);
    p.send();
}

void pocket_cmd_set_iso(const char *iso)
{
    if (!iso)
        return;
    // The value must equal an iso_values entry exactly; 400 gives 5, while 500 or non-numeric text
    // gives 0, which is still sent.
    int value = (int)parse_long(iso, INT_MIN, INT_MAX);
    fprintf(stderr, "Camera set iso %d\n", value);
    uint8_t code = 0;
    for (size_t i = 0; i < sizeof iso_values / sizeof iso_values[0]; i++)
        if (iso_values[i] == value)
            code = (uint8_t)(3 + i);
    PacketBuf p(tpl_iso);
    p.put_u8(11, code);
    p.send();
}

void pocket_cmd_set_ev(const char *ev)
{
    if (!ev)
        return;
    double value = parse_double(ev);
    fprintf(stderr, "Camera set EV %1.1f\n", value);
    // Only exact steps are sent: 0.3 matches +0.3 because both parse to the same double, while
    // 0.33 or 3.3 sends nothing.
    for (const char *step : ev_step_words) {
        if (strtod(step, nullptr) == value) {
            PacketBuf p(tpl_ev);
            p.put_u8(11, (uint8_t)(16 + lround(3.0 * value)));
            p.send();
            return;
        }
    }
}

void pocket_cmd_set_wb(const char *mode, const char *temperature)
{
    if (!mode)
        return;
    fprintf(stderr, "Camera set WB %s\n", mode);
    // The preset words send their fixed byte pair and stop here.
    for (const WbCode &wb : wb_codes) {
        if (text_is(mode, wb.mode)) {
            PacketBuf p(tpl_wb);
            p.put_u8(11, wb.code);
            p.put_u8(12, wb.second);
            p.send();
            return;
        }
    }
    // custom without a temperature, or any other word, sends nothing.
    if (!text_is(mode, "custom") || !temperature)
        return;
    long t = parse_long(temperature, INT_MIN, INT_MAX);
    if (t > wb_custom_max) {
        fprintf(stderr, "Camera WB temperature %ld out of range\n", t);
        return;
    }
    // The requested temperature is recorded under the record lock before the lower range test, so
    // step_wb reuses it even when it is too low to send; this path needs record_lock set whenever
    // wb_custom_temp is.
    if (command_target.wb_custom_temp) {
        std::lock_guard<std::mutex> hold(*command_target.record_lock);
        *command_target.wb_custom_temp = (float)t;
    }
    fprintf(stderr, "Camera set WB temperature %s\n", temperature);
    // Below 1901 the byte formula would give less than 20, so nothing is sent.
    if (t < wb_custom_min)
        return;
    PacketBuf p(tpl_wb);
    p.put_u8(11, 0x06);
    // 5600 gives 3600 / 100 + 20 = 56 (0x38).
    p.put_u8(12, (uint8_t)((t - 2000) / 100 + 20));
    p.send();
}

void pocket_cmd_set_color(const char *color)
{
    if (!color)
        return;
    fprintf(stderr, "Set color %s\n", color);
    // An unknown word, or on the Pocket and Pocket 2 any word but d-clike, still sends code 0.
    const TextCode *c = find_code(pocket_model_info().colors, color);
    PacketBuf p(tpl_color);
    p.put_u8(11, c ? c->code : 0);
    p.send();
}

void pocket_cmd_set_video_resolution(int width, int height, int fps)
{
    fprintf(stderr, "Camera set video resolution %dx%d@%d\n", width, height, fps);
    // Whether 4000x3000, 2720x2040, 2720x1530, 100, 200 or 240 fps can be encoded comes from the
    // model.
    send_video_mode(width, height, fps, pocket_model_info().extended_video_codes);
}

void send_video_mode(int width, int height, int fps, bool ext)
{
    uint8_t res = 0, rate = 0;
    // No break: the last matching row wins, and with unique sizes that is the only one.
    // 1920x1080@120 gives resolution 10 and rate 7; 4000x3000@30 without extended codes gives
    // resolution 0 and rate 3.
    for (const SizeCode &s : resolution_codes)
        if (s.width == width && s.height == height && (ext || !s.extended))
            res = s.code;
    for (const RateCode &r : framerate_codes)
        if (r.fps == fps && (ext || !r.extended))
            rate = r.code;
    send_video_mode(res, rate);
}

void send_video_mode(uint8_t resolution, uint8_t framerate)
{
    // The same two bytes go out in two packets, the resolution one first.
    PacketBuf mode(tpl_video_resolution);
    mode.put_u8(11, resolution);
    mode.put_u8(12, framerate);
    mode.send();
    PacketBuf fr(tpl_video_framerate);
    fr.put_u8(11, resolution);
    fr.put_u8(12, framerate);
    fr.send();
}

void pocket_cmd_set_video_aspect(const char *aspect)
{
    if (!aspect)
        return;
    fprintf(stderr, "Camera set image aspect ratio %s\n", aspect);
    const TextCode *c = find_code(aspect_codes, aspect);
    if (!c)
        return;
    PacketBuf p(tpl_picture_format);
    // Byte 11 is 00 here, while pocket_cmd_set_sensor_res puts its code there and 01 in byte 12;
    // the two share tpl_picture_format.
    p.put_u8(11, 0x00);
    p.put_u8(12, c->code);
    p.send();
}

void pocket_cmd_set_shot_mode(const char *mode)
{
    if (!mode)
        return;
    fprintf(stderr, "Camera set shot mode %s\n", mode);
    send_coded(tpl_shot_mode, shot_mode_codes, mode);
}

void pocket_cmd_set_antiflicker(const char *hz)
{
    if (!hz)
        return;
    fprintf(stderr, "Camera set anti-flicker %s\n", hz);
    const TextCode *c = find_code(antiflicker_codes, hz);
    PacketBuf p(tpl_antiflicker);
    // An unknown frequency is sent as 0 instead of skipped.
    p.put_u8(11, c ? c->code : 0);
    p.send();
}

void pocket_cmd_set_video_std(const char *standard)
{
    if (!standard)
        return;
    fprintf(stderr, "Camera set video standard %s\n", standard);
    send_coded(tpl_video_std, video_std_codes, standard);
}

void pocket_cmd_reset_camera()
{
    send_template(tpl_reset_camera);
}

void pocket_cmd_format_sd(const char *target)
{
    // Only the word sd formats; null or anything else sends nothing.
    if (!text_is(target, "sd"))
        return;
    fprintf(stderr, "Format microSD card\n");
    send_template(tpl_format_sd);
}

void pocket_cmd_set_histogram(const char *on)
{
    // No null test is needed: send_coded sends nothing when the word has no code.
    send_coded(tpl_histogram, histogram_codes, on);
}

void pocket_cmd_playback(const char *action)
{
    if (text_is(action, "play")) {
        send_template(tpl_playback_play);
    } else if (text_is(action, "pause") || text_is(action, "resume")) {
        PacketBuf p(tpl_playback_control);
        p.put_u8(11, text_is(action, "pause") ? 0x05 : 0x01);
        p.send();
    }
}

void pocket_cmd_set_sensor_res(const char *mpix)
{
    if (!mpix)
        return;
    fprintf(stderr, "Camera set sensor resolution %s\n", mpix);
    const TextCode *c = find_code(sensor_codes, mpix);
    if (!c)
        return;
    PacketBuf p(tpl_picture_format);
    p.put_u8(11, c->code);
    p.put_u8(12, 0x01);
    p.send();
}

void pocket_cmd_set_digital_zoom(int zoom)
{
    int max = camera_telemetry_snapshot().dzoom_max;
    // A dzoom_max below 100 means telemetry has not reported a maximum yet.
    if (max < 100) {
        fprintf(stderr, "Digital zoom %d not sent: camera maximum not known yet\n", zoom);
        return;
    }
    // Clamped to 100..max, then sent as the offset above 100: 250 with a maximum of 400 goes out
    // as 150, bytes 96 00 at 14-15.
    if (zoom < 100)
        zoom = 100;
    if (zoom > max)
        zoom = max;
    fprintf(stderr, "Set digital zoom %d\n", zoom);
    PacketBuf p(tpl_digital_zoom);
    p.put_u16(14, (uint16_t)(zoom - 100));
    p.send();
    // Records the clamped value in telemetry as the current zoom.
    camera_telemetry_change([zoom](CameraTelemetry &r) { r.dzoom_current = (uint16_t)zoom; });
}

void pocket_cmd_set_wifi_mode(const char *band)
{
    if (!band)
        return;
    fprintf(stderr, "Set Osmo Wi-Fi mode to %s\n", band);
    PacketBuf p(tpl_wifi_band);
    // Only 5.8 selects 01; every other word sends 00. The apply packet follows the band packet.
    p.put_u8(11, text_is(band, "5.8") ? 0x01 : 0x00);
    p.send();
    send_template(tpl_wifi_apply);
}

void pocket_cmd_power(const char *action)
{
    send_coded(tpl_power, power_codes, action);
}

// Steppers.

void pocket_cmd_next_image_mode()
{
    fprintf(stderr, "Camera set next image mode\n");
    pocket_cmd_set_image_mode(
        step_field(camera_telemetry_snapshot().image_mode, pocket_model_info().image_mode_steps, true));
}

void pocket_cmd_prev_image_mode()
{
    fprintf(stderr, "Camera set prev image mode\n");
    pocket_cmd_set_image_mode(
        step_field(camera_telemetry_snapshot().image_mode, pocket_model_info().image_mode_steps, false));
}

static void step_shutter(bool next)
{
    // Steps only within the list from 8" to 1/8000, starting from the telemetry's shutter_set.
    const char *value = step_field(camera_telemetry_snapshot().shutter_set, shutter_steps, next);
    fprintf(stderr, "new shutter value = %s\n", value);
    pocket_cmd_set_shutter(value);
}

void pocket_cmd_next_shutter()
{
    fprintf(stderr, "Camera set next shutter value\n");
    step_shutter(true);
}

void pocket_cmd_prev_shutter()
{
    fprintf(stderr, "Camera set prev shutter value\n");
    step_shutter(false);
}

void pocket_cmd_next_iso()
{
    fprintf(stderr, "Camera set next ISO\n");
    pocket_cmd_set_iso(step_field(camera_telemetry_snapshot().iso_set, word_list(iso_steps), true));
}

void pocket_cmd_prev_iso()
{
    fprintf(stderr, "Camera set prev ISO\n");
    pocket_cmd_set_iso(step_field(camera_telemetry_snapshot().iso_set, word_list(iso_steps), false));
}

void pocket_cmd_next_ev()
{
    fprintf(stderr, "Camera set next EV\n");
    pocket_cmd_set_ev(step_field(camera_telemetry_snapshot().ev, ev_steps, true));
}

void pocket_cmd_prev_ev()
{
    fprintf(stderr, "Camera set prev EV\n");
    pocket_cmd_set_ev(step_field(camera_telemetry_snapshot().ev, ev_steps, false));
}

// The new mode goes with the custom temperature if one was set, else the
// camera's; the setter uses it only for "custom".
static void step_wb(bool next)
{
    const DjiCommandTarget &t = command_target;
    // All five pointers must be set; otherwise the stepper does nothing.
    if (!t.wb || !t.wb_size || !t.wb_temp || !t.wb_custom_temp || !t.record_lock)
        return;
    float custom, camera;
    char current[64];
    {
        std::lock_guard<std::mutex> hold(*t.record_lock);
        custom = *t.wb_custom_temp;
        camera = *t.wb_temp;
        // At most 63 characters are kept and the last byte is forced to 0, so the copy is
        // terminated even when the source fills its buffer; the zero test on wb_size keeps n - 1
        // from wrapping.
        size_t n = t.wb_size < sizeof current ? t.wb_size : sizeof current;
        memcpy(current, t.wb, n);
        current[n - 1] = '\0';
    }
    char temperature[32];
    // A custom temperature of 0 counts as unset: with custom 0 and the camera at 5500 the text is
    // 5500 followed by a newline, where strtol in parse_long stops.
    snprintf(temperature, sizeof temperature, "%1.0f\n", custom != 0.0f ? custom : camera);
    // Stepping onto custom sends that temperature; the preset modes ignore it.
    pocket_cmd_set_wb(step_word(pocket_model_info().wb_steps, current, next), temperature);
}

void pocket_cmd_next_wb()
{
    fprintf(stderr, "Camera set next WB\n");
    step_wb(true);
}

void pocket_cmd_prev_wb()
{
    fprintf(stderr, "Camera set prev WB\n");
    step_wb(false);
}

void pocket_cmd_next_color()
{
    fprintf(stderr, "Camera set next color mode\n");
    pocket_cmd_set_color(step_field(camera_telemetry_snapshot().color_mode, word_list(color_steps), true));
}

void pocket_cmd_prev_color()
{
    fprintf(stderr, "Camera set prev color mode\n");
    pocket_cmd_set_color(step_field(camera_telemetry_snapshot().color_mode, word_list(color_steps), false));
}
