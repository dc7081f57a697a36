/*
 * Runs the Pi camera through child programs. A launcher thread checks every 500 ms and, when no
 * capture is running, starts a raspistill thread for a requested photo or else a raspivid thread
 * for video. The raspivid thread either forwards the child's stdout as raw MJPEG blocks over UDP
 * or TCP, or feeds it to the NalCutter. A pending shot makes it stop its child so the photo can
 * use the camera. Settings are copied under camera_config_lock when each capture starts, and
 * atomic flags hand control between the threads.
 */
#include "picam_capture.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "child_pipes.h"
#include "frame_buffer.h"
#include "mono_clock.h"
#include "pipe_video.h"
#include "tcp_client.h"
#include "udp_endpoint.h"

CameraState camera_state;
PiCameraConfig camera_config;
std::mutex camera_config_lock;

namespace {

constexpr size_t read_size = 4096;
constexpr const char *RASPIVID = "../bin/raspivid";

UdpEndpoint mjpeg_endpoint;
TCPClient mjpeg_tcp;
char mjpeg_host[100];
int mjpeg_port;
std::mutex shot_files_lock;
// The launcher sets the flag before it detaches a thread, and that thread clears it as its last
// step. So no second capture starts while one is still winding down.
std::atomic<uint8_t> raspivid_alive{0};
std::atomic<uint8_t> raspistill_alive{0};
NalCutter cutter; // the raspivid thread's; one at a time

// Returns a copy, so command lines are built without holding the lock while commands update the
// settings.
PiCameraConfig config_copy()
{
    std::lock_guard<std::mutex> lock(camera_config_lock);
    return camera_config;
}

void add(std::vector<std::string> &argv, std::initializer_list<std::string> words)
{
    argv.insert(argv.end(), words);
}

std::string num(long n) { return std::to_string(n); }

bool stereo(const PiCameraConfig &c, int cameras_detected)
{
    // Stereo needs both the "3D" mode and at least two detected cameras. With one camera a "3D"
    // setting captures mono.
    return strcmp(c.mode, "3D") == 0 && cameras_detected >= 2;
}

// The options both captures share, from -cs to the flags.
void add_camera_options(std::vector<std::string> &argv, const PiCameraConfig &c)
{
    add(argv, {"-cs", num(c.camera_number)});
    if (c.cam_swap)
        add(argv, {"--3dswap", "-cs", "1"});
    if (c.hflip)
        add(argv, {"--hflip"});
    if (c.vflip)
        add(argv, {"--vflip"});
    if (c.decimate)
        add(argv, {"--decimate"});
}

void add_colorfx(std::vector<std::string> &argv, const PiCameraConfig &c)
{
    if (c.colorfx_u > 0 || c.colorfx_v > 0)
        add(argv, {"--colfx", num(c.colorfx_u) + ":" + num(c.colorfx_v)});
}

void add_text(std::vector<std::string> &argv, const char *option, const char *value)
{
    if (value[0])
        add(argv, {option, value});
}

std::string joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<const char *> c_argv(const std::vector<std::string> &words)
{
    // The pointers point into `words`, which must outlive the returned vector. take_shot keeps
    // both alive for the whole run_program call.
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return argv;
}

void send_mjpeg(const uint8_t *bytes, size_t length, int32_t transport)
{
    // Transport 1 selects TCP. Any other value sends a datagram to the host and port that
    // camera_init parsed.
    if (transport == 1)
        mjpeg_tcp.send(bytes, length);
    else
        udp_send_to(&mjpeg_endpoint, bytes, length, mjpeg_host, mjpeg_port);
}

void raspivid_thread()
{
    camera_state.video_running = 0;
    fprintf(stderr, "Raspivid thread started\n");
    // The config is read once per run, so later changes apply only after this child exits and the
    // launcher starts a new one.
    PiCameraConfig config = config_copy();
    std::vector<std::string> words = raspivid_argv(config, camera_state.cameras_detected);
    fprintf(stderr, "Running: %s\n", joined(words).c_str());
    std::vector<const char *> argv = c_argv(words);
    ChildPipes child;
    if (spawn_child(argv.data(), &child) == 0) {
        close(child.in_fd);
        child.in_fd = -1;
        nal_cutter_reset(cutter);
        uint8_t block[read_size];
        bool stopping = false;
        for (;;) {
            ssize_t n;
            if (config.mjpeg_enabled) {
                n = read(child.out_fd, block, sizeof block);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n > 0) {
                    // video_running marks that bytes are actually arriving, not merely that the
                    // child was started; the status record reports it.
                    camera_state.video_running = 1;
                    send_mjpeg(block, (size_t)n, config.mjpeg_transport);
                }
            } else {
                n = nal_cutter_read(cutter, child.out_fd, read_size);
                if (n > 0)
                    camera_state.video_running = 1;
            }
            // End of file or a read error ends the loop, as happens once the child exits or closes
            // its output.
            if (n <= 0)
                break;
            // A shot asked for while this capture was still starting may
            // have missed the killall: the camera must be free for the photo.
            if (camera_state.shot_request && !stopping) {
                // SIGTERM is sent only once. The loop keeps reading until the child closes its
                // output, so the pipe is drained while the child stops.
                kill(child.pid, SIGTERM);
                stopping = true;
            }
        }
        close(child.out_fd);
        int status;
        // Reaps the child, retrying on EINTR, before the thread reports itself finished.
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    camera_state.video_running = 0;
    fprintf(stderr, "Raspivid thread finished\n");
    // Cleared last, after the child is reaped, so the launcher sees the camera as free only at
    // this point.
    raspivid_alive = 0;
}

void set_shot_files(const char *shot, const char *preview)
{
    std::lock_guard<std::mutex> lock(shot_files_lock);
    snprintf(camera_state.shot_file, sizeof camera_state.shot_file, "%s", shot);
    snprintf(camera_state.preview_file, sizeof camera_state.preview_file, "%s", preview);
}

bool read_recorder_place(std::string *place)
{
    FILE *f = fopen(RECORDER_PLACE_FILE, "re");
    if (!f)
        return false;
    char line[256] = "";
    if (!fgets(line, sizeof line, f))
        line[0] = '\0';
    fclose(f);
    // Cuts the line at the first CR or LF. A file that is empty or holds only a line break yields
    // an empty place and false.
    line[strcspn(line, "\r\n")] = '\0';
    *place = line;
    return !place->empty();
}

void take_shot()
{
    std::string place;
    if (!read_recorder_place(&place)) {
        fprintf(stderr, "No recording place in %s: no photo taken\n", RECORDER_PLACE_FILE);
        // Setting both names to "failed" is what telemetry then reports for this shot.
        set_shot_files("failed", "failed");
        return;
    }
    std::string dcim = place + "/DCIM";
    if (mkdir(dcim.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "Cannot create %s: %s\n", dcim.c_str(), strerror(errno));
        set_shot_files("failed", "failed");
        return;
    }
    std::string shot, preview;
    shot_paths(dcim, time(nullptr), &shot, &preview);
    // Logs the names relative to dcim. shot_paths always begins them with dcim and a slash, so the
    // substr start is in range.
    fprintf(stderr, "Shot filename: %s\n", shot.substr(dcim.size() + 1).c_str());
    fprintf(stderr, "Preview filename: %s\n", preview.substr(dcim.size() + 1).c_str());

    std::vector<std::string> words = raspistill_argv(config_copy(), camera_state.cameras_detected, shot);
    fprintf(stderr, "%s\n", joined(words).c_str());
    run_program(c_argv(words).data());
    // Success is judged by whether the shot file exists, not by what run_program returned.
    if (access(shot.c_str(), F_OK) == 0) {
        fprintf(stderr, "File %s found\n", shot.c_str());
        // Builds the preview from the shot with ../bin/epeg. Both names are then published
        // together under shot_files_lock.
        std::vector<std::string> epeg = {"../bin/epeg", "-m", "100", shot, preview};
        run_program(c_argv(epeg).data());
        set_shot_files(shot.c_str(), preview.c_str());
    } else {
        fprintf(stderr, "File %s not found\n", shot.c_str());
        set_shot_files("failed", "failed");
    }
}

void raspistill_thread()
{
    if (camera_state.shot_state != SHOT_TAKING) {
        camera_state.shot_state = SHOT_TAKING;
        fprintf(stderr, "Raspistill thread started\n");
        take_shot();
        // Clearing shot_request lets the launcher return to video once raspistill_alive drops
        // below.
        camera_state.shot_state = SHOT_IDLE;
        camera_state.shot_request = 0;
        fprintf(stderr, "Raspistill thread finished\n");
    }
    raspistill_alive = 0;
}

// One capture at a time: raspivid and raspistill share the camera. A
// raspivid that cannot be run is said once, not at every try.
void camera_launcher_thread()
{
    ProgramNote raspivid_note;
    for (;;) {
        // A capture starts only when all three flags are clear, and a pending shot takes priority
        // over video.
        if (camera_state.video_running == 0 && raspivid_alive == 0 && raspistill_alive == 0) {
            if (camera_state.shot_request) {
                raspistill_alive = 1;
                std::thread(raspistill_thread).detach();
            } else if (program_runnable(RASPIVID, &raspivid_note, "every 0.5 s")) {
                raspivid_alive = 1;
                std::thread(raspivid_thread).detach();
            }
        }
        sleep_ms(500);
    }
}

} // namespace

// Works on a 100-byte copy because strtok_r writes into its input. Items without '=' and unknown
// names are skipped, and a repeated name keeps its last value. For example, "supported=1
// detected=0\n" gives 1 and 0.
void parse_camera_counts(const char *line, int *supported, int *detected)
{
    *supported = 0;
    *detected = 0;
    char copy[100];
    snprintf(copy, sizeof copy, "%s", line);
    char *save = nullptr;
    for (char *item = strtok_r(copy, " \t\r\n", &save); item; item = strtok_r(nullptr, " \t\r\n", &save)) {
        char *eq = strchr(item, '=');
        if (!eq)
            continue;
        *eq = '\0';
        int n = (int)strtol(eq + 1, nullptr, 10);
        if (strcmp(item, "supported") == 0)
            *supported = n;
        else if (strcmp(item, "detected") == 0)
            *detected = n;
    }
}

std::vector<std::string> raspivid_argv(const PiCameraConfig &c, int cameras_detected)
{
    std::vector<std::string> argv = {RASPIVID, "-t", "0"};
    if (stereo(c, cameras_detected))
        add(argv, {"--stereo", c.mode3d, "-fs"});
    add_camera_options(argv, c);
    add(argv, {"-w", num(c.video_width), "-h", num(c.video_height)});
    add(argv, {"-fps", num(c.video_fps)});
    if (c.iso)
        add(argv, {"--ISO", num(c.iso)});
    add_text(argv, "--flicker", c.flicker);
    add_text(argv, "--awb", c.wb);
    add_text(argv, "--imxfx", c.effect);
    add_text(argv, "--metering", c.metering);
    add_text(argv, "--exposure", c.exposure);
    add_colorfx(argv, c);
    if (c.sensor_mode)
        add(argv, {"--mode", num(c.sensor_mode)});
    if (c.video_bitrate)
        add(argv, {"--bitrate", num(c.video_bitrate)});
    if (c.vstab)
        add(argv, {"--vstab"});
    add(argv, {"--ev", num(c.ev)});
    if (!c.show_preview)
        add(argv, {"--nopreview"});
    if (c.preview_opacity)
        add(argv, {"--opacity", num(c.preview_opacity * 255 / 100)});
    if (c.mjpeg_enabled) {
        // Output goes to stdout, which raspivid_thread reads from the child's out pipe.
        add(argv, {"-cd", "MJPEG", "-o", "-"});
    } else {
        add(argv, {"--spstimings", "--inline", "--flush", "-o", "-"});
        add_text(argv, "--profile", c.profile);
        add_text(argv, "--level", c.level);
    }
    return argv;
}

std::vector<std::string> raspistill_argv(const PiCameraConfig &c, int cameras_detected, const std::string &shot_path)
{
    std::vector<std::string> argv = {"raspistill", "-t", "500", "--nopreview", "--burst"};
    if (stereo(c, cameras_detected))
        add(argv, {"--stereo", c.mode3d});
    add_camera_options(argv, c);
    if (c.sensor_mode)
        add(argv, {"--mode", num(c.sensor_mode)});
    add_colorfx(argv, c);
    if (c.sensor_width && c.sensor_height)
        add(argv, {"-w", num(c.sensor_width), "-h", num(c.sensor_height)});
    add(argv, {"-o", shot_path});
    return argv;
}

void shot_paths(const std::string &dcim, time_t now, std::string *shot, std::string *preview)
{
    tm t;
    // Uses localtime_r because other threads run at the same time.
    localtime_r(&now, &t);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    std::string base = dcim + "/" + stamp;
    *shot = base + ".jpg";
    *preview = base + "-preview.jpg";
    // Advances the suffix until neither name exists. For example, if base.jpg exists, the next
    // pair tried is base-2.jpg and base-2-preview.jpg, then base-3. A clash on either name moves
    // on to the next number.
    for (int n = 2; access(shot->c_str(), F_OK) == 0 || access(preview->c_str(), F_OK) == 0; n++) {
        *shot = base + "-" + num(n) + ".jpg";
        *preview = base + "-" + num(n) + "-preview.jpg";
    }
}

void build_status_record(uint8_t out[10])
{
    // Byte 2 carries video_running and byte 4 the ShotState value. Bytes 3 and 5 to 9 stay zero.
    memset(out, 0, 10);
    out[0] = 0x06;
    out[1] = 0x00;
    out[2] = camera_state.video_running;
    out[4] = camera_state.shot_state;
}

void clear_shot_file()
{
    std::lock_guard<std::mutex> lock(shot_files_lock);
    camera_state.shot_file[0] = '\0';
}

std::string camera_telemetry_text()
{
    PiCameraConfig config = config_copy();
    // The locks are taken one at a time: config_copy releases the config lock before
    // shot_files_lock is taken.
    std::lock_guard<std::mutex> lock(shot_files_lock);
    return picam_telemetry_text(&config, camera_state.shot_file, camera_state.preview_file);
}

int camera_init(const StartStep &step)
{
    PiCameraConfig config = config_copy();
    // The receiver address is host[:port], and without a colon the port is 0. Hosts longer than 99
    // characters are cut. For example, "rx:8000" gives host "rx" and port 8000.
    const char *colon = strchr(config.mjpeg_addr, ':');
    size_t host_len = colon ? (size_t)(colon - config.mjpeg_addr) : strlen(config.mjpeg_addr);
    snprintf(mjpeg_host, sizeof mjpeg_host, "%.*s", (int)(host_len < 99 ? host_len : 99), config.mjpeg_addr);
    mjpeg_port = colon ? (int)strtol(colon + 1, nullptr, 10) : 0;
    fprintf(stderr, "Using MJPEG client %s:%d\n", mjpeg_host, mjpeg_port);
    if (init_frame_buffers() != 0)
        return -1;
    // The transport is fixed at start-up; changing the receiver goes through save_exit and a
    // restart of the process.
    if (config.mjpeg_transport == 1) {
        mjpeg_tcp.init(mjpeg_host, mjpeg_port);
    } else if (udp_endpoint_open(&mjpeg_endpoint, 0) != 0) {
        start_step_failed(step);
        return -1;
    }
    // Setting initialised lets picam_tick start sending, and it is set only after the sockets are
    // ready.
    camera_state.initialised = 1;
    camera_state.video_running = 0;
    std::thread(camera_launcher_thread).detach();
    if (step.verbose)
        fprintf(stderr, "Done\n");
    return 0;
}
