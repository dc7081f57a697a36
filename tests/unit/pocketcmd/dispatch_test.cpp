// CameraCommand text -> log lines and DjiPackets, one table per camera.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "camera_telemetry.h"
#include "dji_wifi_variant.h"
#include "pocket_cmd.h"
#include "sent_packets.h"

using namespace std::string_literals;

namespace {

constexpr const char *JSON = "JSON";  // the "JSON commands from app: <text>" line

struct Case {
    std::string datagram;
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
    void (*setup)(CameraTelemetry &t) = nullptr;
};

void run_cases(DjiWifiModel model, const std::vector<Case> &cases)
{
    dji_wifi_select(model);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram);
        camera_telemetry_reset();
        if (c.setup)
            c.setup(*get_camera_telemetry());
        std::vector<std::string> want;
        for (const std::string &line : c.log)
            want.push_back(line == JSON ? "JSON commands from app: " + std::string(c.datagram.c_str() + 1)
                                        : line);
        SendCapture capture;
        dispatch_app_command((const uint8_t *)c.datagram.data(), c.datagram.size());
        EXPECT_EQ(capture.finish(), want);
        expect_packets(capture.packets(), c.sent, capture.first_sequence());
    }
}

void pan(CameraTelemetry &t, int16_t v)
{
    t.gimbal_pan = v;
}

const ExpectedPacket tracking_stop = cam(0xA6, "0000000000 00000000 00000000 00000000 00000000");

// Rows that the Osmo Pocket and the Pocket 2 handle alike.
const std::vector<Case> gimbal_camera_rows = {
    {R"(!{"cmd":"record","param":"start"})", {JSON, "Record start"}, {cam(0x02, "01")}},
    {R"(!{"cmd":"record","param":"stop"})", {JSON, "Record stop"}, {cam(0x02, "00")}},
    {R"(!{"cmd":"record","param":"pause"})", {JSON}, {}},
    {R"(!{"cmd":"shot","param":""})", {JSON, "Camera shot"}, {cam(0x01, "01")}},
    {R"(!{"cmd":"camera","param":"mode","value":"photo"})", {JSON, "Camera set mode photo"},
     {{0x09, 0x01, 0x40, 0x02, 0x10, "00"}}},
    {R"(!{"cmd":"camera","param":"mode","value":"video"})", {JSON, "Camera set mode video"},
     {{0x09, 0x01, 0x40, 0x02, 0x10, "01"}}},
    {R"(!{"cmd":"camera","param":"mode"})", {JSON}, {}},
    {R"(!{"cmd":"position","param":"abs","value":"100","value2":"200"})", {JSON}, {}},
    {R"(!{"cmd":"tracking","param":"start","value":"0.5","value2":"0.5","value3":"0.1","value4":"0.17"})",
     {JSON, "Stop tracking", "Start tracking 0.5 0.5 0.1 0.2"},
     {tracking_stop, cam(0xA6, "01 00 00 0E 00 0000003F 0000003F CDCCCC3D 7B142E3E")}},
    {R"(!{"cmd":"tracking","param":"start","value":"0.5","value2":"0.5","value3":"0.1"})", {JSON}, {}},
    {R"(!{"cmd":"tracking","param":"stop"})", {JSON, "Stop tracking"}, {tracking_stop}},
    {R"(!{"cmd":"orientation","param":"lock"})", {JSON, "Gimbal orientation lock"}, {}},
    {R"(!{"cmd":"focus","param":"type","value":"afc"})", {JSON, "Camera set focus type afc"},
     {cam(0x24, "02")}},
    {R"(!{"cmd":"focus","param":"type","value":"afs"})", {JSON, "Camera set focus type afs"},
     {cam(0x24, "01")}},
    {R"(!{"cmd":"focus","param":"type","value":"mf"})", {JSON, "Camera set focus type mf"}, {}},
    {R"(!{"cmd":"focus","param":"point","value":"0.25","value2":"0.75"})",
     {JSON, "Camera set focus point 0.250000,0.750000"}, {cam(0x30, "0000803E 0000403F")}},
    {R"(!{"cmd":"exposure","param":"point","value":"18"})",
     {JSON, "Set auto exposure unlocked", "Set exposure point 18 (0x12)"},
     {cam(0x68, "00"), cam(0x32, "12")}},
    {R"(!{"cmd":"exposure","param":"point","value":"300"})",
     {JSON, "Set auto exposure unlocked", "Set exposure point 255 (0xff)"},
     {cam(0x68, "00"), cam(0x32, "FF")}},
    {R"(!{"cmd":"exposure","param":"point"})", {JSON}, {}},
    {R"(!{"cmd":"exposure","param":"center"})",
     {JSON, "Set auto exposure unlocked", "Set exposure to center"},
     {cam(0x68, "00"), cam(0x22, "00")}},
    {R"(!{"cmd":"exposure","param":"auto","value":"lock"})", {JSON, "Set auto exposure locked"},
     {cam(0x68, "01")}},
    {R"(!{"cmd":"exposure","param":"auto","value":"unlock"})", {JSON, "Set auto exposure unlocked"},
     {cam(0x68, "00")}},
    {R"(!{"cmd":"exposure","param":"auto","value":"half"})", {JSON}, {cam(0x68, "00")}},
    {R"(!{"cmd":"video_mode","param":"auto"})", {JSON, "Camera set image mode auto"},
     {cam(0x1E, "01 00")}},
    {R"(!{"cmd":"video_mode","param":"shutter"})", {JSON, "Camera set image mode shutter"},
     {cam(0x1E, "02 00")}},
    {R"(!{"cmd":"video_mode","param":"aperture"})", {JSON, "Camera set image mode aperture"},
     {cam(0x1E, "03 00")}},
    {R"(!{"cmd":"video_mode","param":"manual"})", {JSON, "Camera set image mode manual"},
     {cam(0x1E, "04 00")}},
    {R"(!{"cmd":"video_mode","param":"program"})", {JSON, "Camera set image mode program"}, {}},
    {R"(!{"cmd":"shutter","param":"1/8000"})", {JSON, "Camera set shutter 1/8000"},
     {cam(0x28, "01 409F 00")}},
    {R"(!{"cmd":"shutter","param":"3.2\""})", {JSON, "Camera set shutter 3.2\""},
     {cam(0x28, "01 0300 02")}},
    {R"(!{"cmd":"shutter","param":"30\""})", {JSON, "Camera set shutter 30\""},
     {cam(0x28, "01 1E00 00")}},
    {R"(!{"cmd":"shutter","param":"1/1.25"})", {JSON, "Camera set shutter 1/1.25"},
     {cam(0x28, "01 0180 19")}},
    {R"(!{"cmd":"shutter","param":"1/12.5"})", {JSON, "Camera set shutter 1/12.5"},
     {cam(0x28, "01 0C80 05")}},
    {R"(!{"cmd":"shutter","param":"1/7"})", {JSON, "Camera set shutter 1/7"},
     {cam(0x28, "01 0000 00")}},
    {R"(!{"cmd":"aperture","param":"2.8"})", {JSON, "Camera set aperture 2.80"},
     {cam(0x26, "1801")}},
    {R"(!{"cmd":"aperture","param":"f2"})", {JSON, "Camera set aperture 0.00"}, {cam(0x26, "0000")}},
    {R"(!{"cmd":"aperture","param":"1e9"})", {JSON, "Camera set aperture 1000000000.00"},
     {cam(0x26, "FFFF")}},
    {R"(!{"cmd":"iso","param":"100"})", {JSON, "Camera set iso 100"}, {cam(0x2A, "03")}},
    {R"(!{"cmd":"iso","param":"6400"})", {JSON, "Camera set iso 6400"}, {cam(0x2A, "09")}},
    {R"(!{"cmd":"iso","param":"0"})", {JSON, "Camera set iso 0"}, {cam(0x2A, "00")}},
    {R"(!{"cmd":"iso","param":"125"})", {JSON, "Camera set iso 125"}, {cam(0x2A, "00")}},
    {R"(!{"cmd":"iso","param":"auto"})", {JSON, "Camera set iso 0"}, {cam(0x2A, "00")}},
    {R"(!{"cmd":"ev","param":"0"})", {JSON, "Camera set EV 0.0"}, {cam(0x2E, "10")}},
    {R"(!{"cmd":"ev","param":"+0.3"})", {JSON, "Camera set EV 0.3"}, {cam(0x2E, "11")}},
    {R"(!{"cmd":"ev","param":"0.5"})", {JSON, "Camera set EV 0.5"}, {}},
    {R"(!{"cmd":"ev","param":"bright"})", {JSON, "Camera set EV 0.0"}, {cam(0x2E, "10")}},
    {R"(!{"cmd":"wb","param":"auto"})", {JSON, "Camera set WB auto"}, {cam(0x2C, "00 44")}},
    {R"(!{"cmd":"wb","param":"sunny"})", {JSON, "Camera set WB sunny"}, {cam(0x2C, "01 30")}},
    {R"(!{"cmd":"wb","param":"cloudy"})", {JSON, "Camera set WB cloudy"}, {cam(0x2C, "02 40")}},
    {R"(!{"cmd":"wb","param":"incandescent"})", {JSON, "Camera set WB incandescent"},
     {cam(0x2C, "04 44")}},
    {R"(!{"cmd":"wb","param":"neon"})", {JSON, "Camera set WB neon"}, {cam(0x2C, "05 19")}},
    {R"(!{"cmd":"wb","param":"custom","value":"5600"})",
     {JSON, "Camera set WB custom", "Camera set WB temperature 5600"}, {cam(0x2C, "06 38")}},
    {R"(!{"cmd":"wb","param":"custom","value":"2000"})",
     {JSON, "Camera set WB custom", "Camera set WB temperature 2000"}, {cam(0x2C, "06 14")}},
    {R"(!{"cmd":"wb","param":"custom","value":"25599"})",
     {JSON, "Camera set WB custom", "Camera set WB temperature 25599"}, {cam(0x2C, "06 FF")}},
    {R"(!{"cmd":"wb","param":"custom","value":"1900"})",
     {JSON, "Camera set WB custom", "Camera set WB temperature 1900"}, {}},
    {R"(!{"cmd":"wb","param":"custom","value":"25600"})",
     {JSON, "Camera set WB custom", "Camera WB temperature 25600 out of range"}, {}},
    {R"(!{"cmd":"wb","param":"custom"})", {JSON, "Camera set WB custom"}, {}},
    {R"(!{"cmd":"wb","param":"shade"})", {JSON, "Camera set WB shade"}, {}},
    {R"(!{"cmd":"color","param":"d-clike"})", {JSON, "Set color d-clike"}, {cam(0x42, "34")}},
    {R"(!{"cmd":"color","param":"vivid"})", {JSON, "Set color vivid"}, {cam(0x42, "00")}},
    {R"(!{"cmd":"video_resolution","param":"1920x1080@30"})",
     {JSON, "Camera set video resolution 1920x1080@30"},
     {cam(0x18, "0A 03 000000"), cam(0xAF, "0A 03")}},
    {R"(!{"cmd":"video_resolution","param":"2704x1520@30"})", {JSON}, {}},
    {R"(!{"cmd":"video_aspect","param":"4:3"})", {JSON, "Camera set image aspect ratio 4:3"},
     {cam(0x12, "00 00")}},
    {R"(!{"cmd":"video_aspect","param":"16:9"})", {JSON, "Camera set image aspect ratio 16:9"},
     {cam(0x12, "00 01")}},
    {R"(!{"cmd":"video_aspect","param":"1:1"})", {JSON, "Camera set image aspect ratio 1:1"}, {}},
    {R"(!{"cmd":"shotmode","param":"raw"})", {JSON, "Camera set shot mode raw"}, {cam(0x16, "00")}},
    {R"(!{"cmd":"shotmode","param":"jpg"})", {JSON, "Camera set shot mode jpg"}, {cam(0x16, "01")}},
    {R"(!{"cmd":"shotmode","param":"jpg+raw"})", {JSON, "Camera set shot mode jpg+raw"},
     {cam(0x16, "02")}},
    {R"(!{"cmd":"shotmode","param":"tiff"})", {JSON, "Camera set shot mode tiff"}, {}},
    {R"(!{"cmd":"antiflicker","param":"50"})", {JSON, "Camera set anti-flicker 50"},
     {cam(0x46, "01")}},
    {R"(!{"cmd":"antiflicker","param":"60"})", {JSON, "Camera set anti-flicker 60"},
     {cam(0x46, "02")}},
    {R"(!{"cmd":"antiflicker","param":"off"})", {JSON, "Camera set anti-flicker off"},
     {cam(0x46, "00")}},
    {R"(!{"cmd":"video_std","param":"PAL"})", {JSON, "Camera set video standard PAL"},
     {cam(0x66, "00")}},
    {R"(!{"cmd":"video_std","param":"NTSC"})", {JSON, "Camera set video standard NTSC"},
     {cam(0x66, "01")}},
    {R"(!{"cmd":"video_std","param":"SECAM"})", {JSON, "Camera set video standard SECAM"}, {}},
    {R"(!{"cmd":"horizont","param":"calibrate"})", {JSON, "Gimbal full calibrate"},
     {gim(0x07, "00"), {0x09, 0x04, 0x20, 0x04, 0x01, "00 04 00 04 00 04 80 00"}, gim(0x08, "")}},
    {R"(!{"cmd":"horizont","param":"level"})", {JSON}, {}},
    {R"(!{"cmd":"resetcamera"})", {JSON}, {cam(0x78, "00")}},
    {R"(!{"cmd":"format","param":"sd"})", {JSON, "Format microSD card"}, {cam(0x72, "")}},
    {R"(!{"cmd":"format","param":"usb"})", {JSON}, {}},
    {R"(!{"cmd":"histogram","param":"1"})", {JSON}, {cam(0x60, "01")}},
    {R"(!{"cmd":"histogram","param":"0"})", {JSON}, {cam(0x60, "00")}},
    {R"(!{"cmd":"histogram","param":"2"})", {JSON}, {}},
    {R"(!{"cmd":"gimbal","param":"mode","value":"tiltlocked"})", {JSON, "Gimbal set mode tiltlocked"},
     {gim(0x4C, "02 00"), gim(0x50, "00 04 01 01")}},
    {R"(!{"cmd":"gimbal","param":"mode","value":"fpv"})", {JSON, "Gimbal set mode fpv"},
     {gim(0x4C, "01 00"), gim(0x50, "00 04 01 00")}},
    {R"(!{"cmd":"gimbal","param":"mode","value":"follow"})", {JSON, "Gimbal set mode follow"},
     {gim(0x4C, "02 00"), gim(0x50, "00 04 01 00")}},
    {R"(!{"cmd":"gimbal","param":"mode","value":"free"})", {JSON, "Gimbal set mode free"}, {}},
    {R"(!{"cmd":"gimbal","param":"follow","value":"slow"})", {JSON, "Gimbal set follow mode slow"},
     {gim(0x50, "00 05 01 02")}},
    {R"(!{"cmd":"gimbal","param":"follow","value":"fast"})", {JSON, "Gimbal set follow mode fast"},
     {gim(0x50, "00 05 01 00")}},
    {R"(!{"cmd":"gimbal","param":"follow","value":"medium"})",
     {JSON, "Gimbal set follow mode medium"}, {gim(0x50, "00 05 01 00")}},
    // Unknown words, member forms and envelopes.
    {R"(!{"cmd":"zoom","param":"in"})", {JSON}, {}},
    {R"(!{"param":"start"})", {JSON}, {}},
    {R"(!{"CMD":"Shot"})", {JSON}, {}},
    {R"(!{"Cmd":"shot"})", {JSON, "Camera shot"}, {cam(0x01, "01")}},
    {R"(!{"cmd":"record","param":1})", {JSON}, {}},
    {R"(!{"cmd":"shot"}   )", {JSON, "Camera shot"}, {cam(0x01, "01")}},
    {"!{\"cmd\":\"shot\"}\0{\"cmd\":\"record\",\"param\":\"start\"}"s, {JSON, "Camera shot"},
     {cam(0x01, "01")}},
    {R"(!{"cmd":"shot")", {}, {}},
    {R"(!shot)", {}, {}},
    {R"(!)", {}, {}},
    {"", {}, {}},
    {R"({"cmd":"shot"})", {}, {}},
    {"\x05\x01\x03\x00"s, {}, {}},
    // The Osmo Action's own words.
    {R"(!{"cmd":"power","param":"sleep"})", {JSON}, {}},
    {R"(!{"cmd":"wifi","param":"mode","value":"5.8"})", {JSON}, {}},
};

TEST(PocketDispatch, WordTable)
{
    std::vector<Case> own = {
        {R"(!{"cmd":"camera","param":"mode","value":"playback"})", {JSON}, {}},
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set center position", "Gimbal set next position"}, {gim(0x4C, "FE 09")},
         [](CameraTelemetry &t) { pan(t, -180); }},
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set center position", "Gimbal set center position"}, {gim(0x4C, "FE 08")},
         [](CameraTelemetry &t) { pan(t, 0); }},
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set center position", "Gimbal set next position"}, {gim(0x4C, "FE 09")},
         [](CameraTelemetry &t) { pan(t, -131); }},
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set center position", "Gimbal set center position"}, {gim(0x4C, "FE 08")},
         [](CameraTelemetry &t) { pan(t, -230); }},
        {R"(!{"cmd":"position","param":"selfie"})",
         {JSON, "Gimbal set selfie position", "Gimbal set center position"}, {gim(0x4C, "FE 08")},
         [](CameraTelemetry &t) { pan(t, -229); }},
        {R"(!{"cmd":"position","param":"selfie"})",
         {JSON, "Gimbal set selfie position", "Gimbal set next position"}, {gim(0x4C, "FE 09")},
         [](CameraTelemetry &t) { pan(t, -130); }},
        {R"(!{"cmd":"position","param":"side"})", {JSON}, {}},
        // pan 100, roll -300 (negated), tilt 200
        {R"(!{"cmd":"position","param":"abs","value":"100","value2":"200","value3":"300"})", {JSON},
         {gim(0x0A, "6400 D4FE C800 6400E004")}},
        {R"(!{"cmd":"position","param":"abs","value":"40000","value2":"-40000","value3":"-40000"})",
         {JSON}, {gim(0x0A, "FF7F FF7F 0080 6400E004")}},
        {R"(!{"cmd":"position","param":"abs_norm","value":"0","value2":"0","value3":"1"})", {JSON}, {}},
        {R"(!{"cmd":"dzoom","param":"set","value":"200"})", {JSON}, {},
         [](CameraTelemetry &t) { t.dzoom_max = 400; }},
        {R"(!{"cmd":"sensor_res","param":"16"})", {JSON}, {}},
        {R"(!{"cmd":"playback","param":"play"})", {JSON}, {}},
        {R"(!{"cmd":"video_resolution","param":"2720x1530@30"})", {JSON}, {}},
        {"\x05\x01\x03\x00!"s, {}, {}},
    };
    run_cases(DjiWifiModel::pocket, gimbal_camera_rows);
    run_cases(DjiWifiModel::pocket, own);
}

TEST(Pocket2Dispatch, WordTable)
{
    std::vector<Case> own = {
        {R"(!{"cmd":"camera","param":"mode","value":"playback"})", {JSON, "Camera set playback mode"},
         {cam(0x10, "07"),
          {0x02, 0x01, 0x40, 0x00, 0x26,
           "4A 00 1B 10 13 00 00 00 00 00 01 00 00 00 64 00 0D 01 00 FF FF FF FF FF FF FF FF"}}},
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set center position", "Gimbal set center position"}, {gim(0x4C, "FE 08")},
         [](CameraTelemetry &t) { pan(t, -180); }},
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set center position", "Gimbal set next position"}, {gim(0x4C, "FE 09")},
         [](CameraTelemetry &t) { pan(t, -2299); }},
        {R"(!{"cmd":"position","param":"normal"})",
         {JSON, "Gimbal set center position", "Gimbal set center position"}, {gim(0x4C, "FE 08")},
         [](CameraTelemetry &t) { pan(t, -1300); }},
        {R"(!{"cmd":"position","param":"selfie"})",
         {JSON, "Gimbal set selfie position", "Gimbal set center position"}, {gim(0x4C, "FE 08")},
         [](CameraTelemetry &t) { pan(t, -1301); }},
        {R"(!{"cmd":"position","param":"selfie"})",
         {JSON, "Gimbal set selfie position", "Gimbal set next position"}, {gim(0x4C, "FE 09")},
         [](CameraTelemetry &t) { pan(t, -2300); }},
        // roll sent as given
        {R"(!{"cmd":"position","param":"abs","value":"100","value2":"200","value3":"300"})", {JSON},
         {gim(0x0A, "6400 2C01 C800 6400E004")}},
        {R"(!{"cmd":"position","param":"abs_norm","value":"0","value2":"0","value3":"1"})", {JSON},
         {gim(0x0A, "0000 C201 0000 6400E004")}},
        {R"(!{"cmd":"position","param":"abs_norm","value":"-1","value2":"-1","value3":"0"})", {JSON},
         {gim(0x0A, "5802 0000 24FA 6400E004")}},
        {R"(!{"cmd":"position","param":"abs_norm","value":"1","value2":"1","value3":"-1"})", {JSON},
         {gim(0x0A, "A0F6 3EFE 8403 6400E004")}},
        {R"(!{"cmd":"position","param":"abs_norm","value":"99","value2":"0","value3":"0"})", {JSON},
         {gim(0x0A, "0080 0000 0000 6400E004")}},
        {R"(!{"cmd":"position","param":"abs_norm","value":"1","value2":"1"})", {JSON}, {}},
        {R"(!{"cmd":"dzoom","param":"set","value":"250"})", {JSON, "Set digital zoom 250"},
         {cam(0x34, "09 00 00 9600")}, [](CameraTelemetry &t) { t.dzoom_max = 400; }},
        {R"(!{"cmd":"dzoom","param":"set","value":"50"})", {JSON, "Set digital zoom 100"},
         {cam(0x34, "09 00 00 0000")}, [](CameraTelemetry &t) { t.dzoom_max = 400; }},
        {R"(!{"cmd":"dzoom","param":"set","value":"99999999999"})", {JSON, "Set digital zoom 400"},
         {cam(0x34, "09 00 00 2C01")}, [](CameraTelemetry &t) { t.dzoom_max = 400; }},
        {R"(!{"cmd":"dzoom","param":"set","value":"250"})",
         {JSON, "Digital zoom 250 not sent: camera maximum not known yet"}, {}},
        {R"(!{"cmd":"dzoom","param":"set"})", {JSON}, {}, [](CameraTelemetry &t) { t.dzoom_max = 400; }},
        {R"(!{"cmd":"sensor_res","param":"16"})", {JSON, "Camera set sensor resolution 16"},
         {cam(0x12, "04 01")}},
        {R"(!{"cmd":"sensor_res","param":"64"})", {JSON, "Camera set sensor resolution 64"},
         {cam(0x12, "05 01")}},
        {R"(!{"cmd":"sensor_res","param":"32"})", {JSON, "Camera set sensor resolution 32"}, {}},
        {R"(!{"cmd":"playback","param":"play"})", {JSON}, {cam(0x7B, "4A 00 64 00 00 00 00 00")}},
        {R"(!{"cmd":"playback","param":"pause"})", {JSON}, {cam(0x7A, "05 00 00 00 00")}},
        {R"(!{"cmd":"playback","param":"resume"})", {JSON}, {cam(0x7A, "01 00 00 00 00")}},
        {R"(!{"cmd":"playback","param":"stop"})", {JSON}, {}},
        {R"(!{"cmd":"video_resolution","param":"2720x1530@30"})",
         {JSON, "Camera set video resolution 2720x1530@30"},
         {cam(0x18, "1F 03 000000"), cam(0xAF, "1F 03")}},
    };
    run_cases(DjiWifiModel::pocket2, gimbal_camera_rows);
    run_cases(DjiWifiModel::pocket2, own);
}

TEST(ActionDispatch, WordTable)
{
    std::vector<Case> rows = {
        {R"(!{"cmd":"record","param":"start"})", {JSON, "Record start"}, {cam(0x02, "01")}},
        {R"(!{"cmd":"record","param":"stop"})", {JSON, "Record stop"}, {cam(0x02, "00")}},
        {R"(!{"cmd":"shot","param":""})", {JSON, "Camera shot"}, {cam(0x01, "01")}},
        {R"(!{"cmd":"camera","param":"mode","value":"video"})", {JSON, "Camera set mode video"},
         {{0x09, 0x01, 0x40, 0x02, 0x10, "01"}}},
        {R"(!{"cmd":"camera","param":"mode","value":"playback"})", {JSON}, {}},
        {R"(!{"cmd":"video_mode","param":"manual"})", {JSON, "Camera set video mode manual"},
         {cam(0x1E, "04 00")}},
        {R"(!{"cmd":"video_mode","param":"night"})", {JSON, "Camera set video mode night"}, {}},
        {R"(!{"cmd":"shutter","param":"1/8000"})", {JSON, "Camera set shutter 1/8000"},
         {cam(0x28, "01 409F 00")}},
        {R"(!{"cmd":"iso","param":"3200"})", {JSON, "Camera set iso 3200"}, {cam(0x2A, "08")}},
        {R"(!{"cmd":"ev","param":"-2.7"})", {JSON, "Camera set EV -2.7"}, {cam(0x2E, "08")}},
        {R"(!{"cmd":"wb","param":"custom","value":"5600"})",
         {JSON, "Camera set WB custom", "Camera set WB temperature 5600"}, {cam(0x2C, "06 38")}},
        {R"(!{"cmd":"color","param":"d-log"})", {JSON, "Set color d-log"}, {cam(0x42, "17")}},
        {R"(!{"cmd":"color","param":"d-cinelike"})", {JSON, "Set color d-cinelike"}, {cam(0x42, "06")}},
        {R"(!{"cmd":"color","param":"none"})", {JSON, "Set color none"}, {cam(0x42, "00")}},
        {R"(!{"cmd":"color","param":"art"})", {JSON, "Set color art"}, {cam(0x42, "01")}},
        {R"(!{"cmd":"color","param":"black white"})", {JSON, "Set color black white"},
         {cam(0x42, "04")}},
        {R"(!{"cmd":"color","param":"vivid"})", {JSON, "Set color vivid"}, {cam(0x42, "05")}},
        {R"(!{"cmd":"color","param":"beach"})", {JSON, "Set color beach"}, {cam(0x42, "0E")}},
        {R"(!{"cmd":"color","param":"dream"})", {JSON, "Set color dream"}, {cam(0x42, "10")}},
        {R"(!{"cmd":"color","param":"classic"})", {JSON, "Set color classic"}, {cam(0x42, "12")}},
        {R"(!{"cmd":"color","param":"nostalgia"})", {JSON, "Set color nostalgia"}, {cam(0x42, "13")}},
        {R"(!{"cmd":"color","param":"portrait"})", {JSON, "Set color portrait"}, {cam(0x42, "07")}},
        {R"(!{"cmd":"color","param":"d-clike"})", {JSON, "Set color d-clike"}, {cam(0x42, "34")}},
        {R"(!{"cmd":"color","param":"sepia"})", {JSON, "Set color sepia"}, {cam(0x42, "00")}},
        {R"(!{"cmd":"video_resolution","param":"2704x1520@30"})",
         {JSON, "Camera set video resolution 2704x1520@30"},
         {cam(0x18, "18 03 000000"), cam(0xAF, "18 03")}},
        {R"(!{"cmd":"video_aspect","param":"16:9"})", {JSON, "Camera set image aspect ratio 16:9"},
         {cam(0x12, "00 01")}},
        {R"(!{"cmd":"shotmode","param":"jpg"})", {JSON, "Camera set shot mode jpg"}, {cam(0x16, "01")}},
        {R"(!{"cmd":"antiflicker","param":"60"})", {JSON, "Camera set anti-flicker 60"},
         {cam(0x46, "02")}},
        {R"(!{"cmd":"video_std","param":"NTSC"})", {JSON, "Camera set video standard NTSC"},
         {cam(0x66, "01")}},
        {R"(!{"cmd":"wifi","param":"mode","value":"5.8"})", {JSON, "Set Osmo Wi-Fi mode to 5.8"},
         {{0x02, 0x07, 0x40, 0x07, 0x10, "01"}, {0x02, 0x07, 0x40, 0x07, 0x15, ""}}},
        {R"(!{"cmd":"wifi","param":"mode","value":"2.4"})", {JSON, "Set Osmo Wi-Fi mode to 2.4"},
         {{0x02, 0x07, 0x40, 0x07, 0x10, "00"}, {0x02, 0x07, 0x40, 0x07, 0x15, ""}}},
        {R"(!{"cmd":"wifi","param":"band","value":"5.8"})", {JSON}, {}},
        {R"(!{"cmd":"resetcamera"})", {JSON}, {cam(0x78, "00")}},
        {R"(!{"cmd":"format","param":"sd"})", {JSON, "Format microSD card"}, {cam(0x72, "")}},
        {R"(!{"cmd":"histogram","param":"1"})", {JSON}, {cam(0x60, "01")}},
        {R"(!{"cmd":"power","param":"sleep"})", {JSON}, {{0x02, 0x09, 0x40, 0x09, 0x51, "01"}}},
        {R"(!{"cmd":"power","param":"wakeup"})", {JSON}, {{0x02, 0x09, 0x40, 0x09, 0x51, "02"}}},
        {R"(!{"cmd":"power","param":"restart"})", {JSON}, {{0x02, 0x09, 0x40, 0x09, 0x51, "03"}}},
        {R"(!{"cmd":"power","param":"shutdown"})", {JSON}, {{0x02, 0x09, 0x40, 0x09, 0x51, "04"}}},
        {R"(!{"cmd":"power","param":"reboot"})", {JSON}, {}},
        // No gimbal, focus, exposure or aperture words; "set" is only logged.
        {R"(!{"cmd":"aperture","param":"2.8"})", {JSON}, {}},
        {R"(!{"cmd":"position","param":"abs","value":"1","value2":"2","value3":"3"})", {JSON}, {}},
        {R"(!{"cmd":"tracking","param":"stop"})", {JSON}, {}},
        {R"(!{"cmd":"orientation","param":"lock"})", {JSON}, {}},
        {R"(!{"cmd":"focus","param":"type","value":"afc"})", {JSON}, {}},
        {R"(!{"cmd":"exposure","param":"center"})", {JSON}, {}},
        {R"(!{"cmd":"horizont","param":"calibrate"})", {JSON}, {}},
        {R"(!{"cmd":"gimbal","param":"follow","value":"slow"})", {JSON}, {}},
        {R"(!{"cmd":"dzoom","param":"set","value":"200"})", {JSON}, {},
         [](CameraTelemetry &t) { t.dzoom_max = 400; }},
        {R"(!{"cmd":"set","name":"movement","value":"abs"})", {JSON}, {}},
        // Logged before parsing, so text that is not JSON is logged too.
        {R"(!{"cmd":"shot")", {JSON}, {}},
        {R"(!not json)", {JSON}, {}},
        {R"({"cmd":"shot"})", {}, {}},
        {"\x05\x01\x03\x00"s, {}, {}},
    };
    run_cases(DjiWifiModel::action, rows);
}

// Every video mode of a camera sends its resolution and frame-rate codes;
// a mode of another camera sends nothing.
TEST(PocketDispatch, VideoModeLists)
{
    struct Code {
        const char *text;
        int code;
    };
    const Code sizes[] = {{"4096x2160", 22}, {"3840x2160", 16}, {"2704x1520", 24},
                          {"1920x1080", 10}, {"1280x720", 4},   {"4000x3000", 48},
                          {"2720x2040", 52}, {"2720x1530", 31}};
    const Code rates[] = {{"24", 1},  {"25", 2},  {"30", 3},   {"48", 4},  {"50", 5},
                          {"60", 6},  {"120", 7}, {"100", 10}, {"200", 19}, {"240", 8}};
    const std::vector<std::string> pocket = {
        "3840x2160@60", "3840x2160@50", "3840x2160@48", "3840x2160@30", "3840x2160@25",
        "3840x2160@24", "1920x1080@120", "1920x1080@60", "1920x1080@50", "1920x1080@48",
        "1920x1080@30", "1920x1080@25", "1920x1080@24", "1280x720@60",  "1280x720@50",
        "1280x720@48",  "1280x720@30",  "1280x720@25",  "1280x720@24"};
    std::vector<std::string> pocket2 = pocket;
    for (const char *m : {"2720x1530@60", "2720x1530@50", "2720x1530@48", "2720x1530@30",
                          "2720x1530@25", "2720x1530@24", "1920x1080@240"})
        pocket2.push_back(m);
    const std::vector<std::string> action = {
        "4096x2160@25", "4096x2160@24", "4000x3000@30", "4000x3000@25", "4000x3000@24",
        "3840x2160@60", "3840x2160@50", "3840x2160@48", "3840x2160@30", "3840x2160@25",
        "3840x2160@24", "2720x2040@30", "2720x2040@25", "2720x2040@24", "2720x1530@60",
        "2720x1530@50", "2720x1530@48", "2720x1530@30", "2720x1530@25", "2720x1530@24",
        "2704x1520@30", "2704x1520@25", "2704x1520@24", "1920x1080@240", "1920x1080@200",
        "1920x1080@120", "1920x1080@100", "1920x1080@60", "1920x1080@50", "1920x1080@48",
        "1920x1080@30", "1920x1080@25", "1920x1080@24", "1280x720@240", "1280x720@200",
        "1280x720@60",  "1280x720@50",  "1280x720@48",  "1280x720@30",  "1280x720@25",
        "1280x720@24"};
    const std::vector<std::string> all[] = {pocket, pocket2, action};
    const DjiWifiModel models[] = {DjiWifiModel::pocket, DjiWifiModel::pocket2, DjiWifiModel::action};
    for (int m = 0; m < 3; m++) {
        dji_wifi_select(models[m]);
        for (const std::vector<std::string> &list : all) {
            for (const std::string &mode : list) {
                SCOPED_TRACE(mode + " on model " + std::to_string(m));
                bool listed = false;
                for (const std::string &own : all[m])
                    listed |= own == mode;
                std::string size = mode.substr(0, mode.find('@'));
                std::string rate = mode.substr(mode.find('@') + 1);
                int size_code = -1, rate_code = -1;
                for (const Code &c : sizes)
                    if (size == c.text)
                        size_code = c.code;
                for (const Code &c : rates)
                    if (rate == c.text)
                        rate_code = c.code;
                char payload[32];
                snprintf(payload, sizeof payload, "%02X %02X", size_code, rate_code);
                std::string long_payload = std::string(payload) + " 000000";
                std::string text = R"(!{"cmd":"video_resolution","param":")" + mode + R"("})";
                SendCapture capture;
                dispatch_app_command((const uint8_t *)text.data(), text.size());
                capture.finish();
                if (listed)
                    expect_packets(capture.packets(),
                                   {cam(0x18, long_payload.c_str()), cam(0xAF, payload)},
                                   capture.first_sequence());
                else
                    EXPECT_TRUE(capture.packets().empty());
            }
        }
    }
}

// Every EV step sends 16 + 3 x EV rounded: the codes 7 to 25 in order.
TEST(PocketDispatch, EvCodesRoundToNearest)
{
    const char *steps[] = {"-3.0", "-2.7", "-2.3", "-2.0", "-1.7", "-1.3", "-1.0",
                           "-0.7", "-0.3", "0",    "+0.3", "+0.7", "+1.0", "+1.3",
                           "+1.7", "+2.0", "+2.3", "+2.7", "+3.0"};
    dji_wifi_select(DjiWifiModel::pocket);
    for (int i = 0; i < 19; i++) {
        SCOPED_TRACE(steps[i]);
        char payload[4];
        snprintf(payload, sizeof payload, "%02X", 7 + i);
        SendCapture capture;
        pocket_cmd_set_ev(steps[i]);
        capture.finish();
        expect_packets(capture.packets(), {cam(0x2E, payload)}, capture.first_sequence());
    }
}

TEST(PocketDispatch, MovementModeFollowsSet)
{
    struct Step {
        const char *datagram;
        int mode_after;
    };
    const Step steps[] = {
        {R"(!{"cmd":"set","name":"movement","value":"abs"})", 1},
        {R"(!{"cmd":"set","name":"movement","value":"sideways"})", 1},
        {R"(!{"cmd":"set","name":"movement","value":"rel"})", 0},
        {R"(!{"cmd":"set","name":"speed","value":"abs"})", 0},
        {R"(!{"cmd":"set","name":"movement"})", 0},
        {R"(!{"cmd":"set","name":"movement","value":"abs","param":"x","value2":"y"})", 1},
    };
    for (DjiWifiModel model : {DjiWifiModel::pocket, DjiWifiModel::pocket2}) {
        dji_wifi_select(model);
        movement_mode = -1;
        for (const Step &s : steps) {
            SCOPED_TRACE(s.datagram);
            SendCapture capture;
            dispatch_app_command((const uint8_t *)s.datagram, strlen(s.datagram));
            EXPECT_TRUE(capture.finish().empty());
            EXPECT_TRUE(capture.packets().empty());
            EXPECT_EQ(movement_mode, s.mode_after);
        }
    }
    dji_wifi_select(DjiWifiModel::action);
    movement_mode = -1;
    const char *set = R"(!{"cmd":"set","name":"movement","value":"abs"})";
    SendCapture capture;
    dispatch_app_command((const uint8_t *)set, strlen(set));
    EXPECT_EQ(capture.finish(), std::vector<std::string>{"JSON commands from app: "s + (set + 1)});
    EXPECT_EQ(movement_mode, -1);
}

TEST(Pocket2Dispatch, BinaryZoomRecordSetsRate)
{
    struct Record {
        std::string bytes;
        int rate_after;
    };
    const Record records[] = {
        {"\x05\x01\x03\x00"s, 3},     {"\x05\x01\xFD\xFF"s, -3}, {"\x05\x02\x07\x00"s, -3},
        {"\x05\x01\x07"s, -3},        {"\x05\x01\x00\x00"s, 0},  {"\x05\x01\x00\x80"s, -32768},
    };
    dji_wifi_select(DjiWifiModel::pocket2);
    zoom_rate = 0;
    for (const Record &r : records) {
        SendCapture capture;
        dispatch_app_command((const uint8_t *)r.bytes.data(), r.bytes.size());
        EXPECT_TRUE(capture.finish().empty());
        EXPECT_TRUE(capture.packets().empty());
        EXPECT_EQ(zoom_rate, r.rate_after);
    }
    for (DjiWifiModel model : {DjiWifiModel::pocket, DjiWifiModel::action}) {
        dji_wifi_select(model);
        zoom_rate = 0;
        dispatch_app_command((const uint8_t *)"\x05\x01\x03\x00", 4);
        EXPECT_EQ(zoom_rate, 0);
    }
}

TEST(PocketDispatch, OrientationLockOnlySetsTheFlag)
{
    dji_wifi_select(DjiWifiModel::pocket);
    camera_telemetry_reset();
    const char *lock = R"(!{"cmd":"orientation","param":"lock"})";
    const char *unlock = R"(!{"cmd":"orientation","param":"unlock"})";
    const char *other = R"(!{"cmd":"orientation","param":"hold"})";
    SendCapture capture;
    dispatch_app_command((const uint8_t *)lock, strlen(lock));
    EXPECT_EQ(get_camera_telemetry()->orientation_lock, 1);
    dispatch_app_command((const uint8_t *)other, strlen(other));
    EXPECT_EQ(get_camera_telemetry()->orientation_lock, 1);
    dispatch_app_command((const uint8_t *)unlock, strlen(unlock));
    EXPECT_EQ(get_camera_telemetry()->orientation_lock, 0);
    std::vector<std::string> want = {std::string("JSON commands from app: ") + (lock + 1),
                                     "Gimbal orientation lock",
                                     std::string("JSON commands from app: ") + (other + 1),
                                     std::string("JSON commands from app: ") + (unlock + 1),
                                     "Gimbal orientation unlock"};
    EXPECT_EQ(capture.finish(), want);
    EXPECT_TRUE(capture.packets().empty());
}

} // namespace
