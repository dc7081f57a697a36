#include "status_packet.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "app_server.h"
#include "file_util.h"
#include "hooks.h"
#include "mono_clock.h"
#include "proc_util.h"
#include "state_files.h"

static const char recorder_place_path[] = "/run/orvanta/recorder_place";
static const char thermal_path[] = "/sys/class/thermal/thermal_zone0/temp";

// Status passes run on the main loop's thread only.
static StateFiles state_files;
static FileMark recorder_place_mark;
static int thermal_fd = -1;

// Leading decimal number of a small state file; 0 when missing or empty.
static long read_number_file(const char *path)
{
    return state_file_number(state_files, path);
}

static bool file_exists(const char *path)
{
    return state_file_exists(state_files, path);
}

// The temperature changes without any notice a file system gives, so it is
// read every pass, from a descriptor kept open (a sysfs attribute is
// produced afresh by each read from its start). A board without the sensor
// is looked at again once a second: the failed walk through sysfs cost the
// idle daemon more than anything else in the pass.
static long read_temperature()
{
    static int64_t next_open_ms = 0;
    if (thermal_fd < 0) {
        int64_t now = monotonic_ms();
        if (now < next_open_ms)
            return 0;
        thermal_fd = open(thermal_path, O_RDONLY | O_CLOEXEC);
        if (thermal_fd < 0) {
            next_open_ms = now + 1000;
            return 0;
        }
    }
    char text[101];
    ssize_t n = pread(thermal_fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        close(thermal_fd); // gone, or not a file that reads again: open it afresh next time
        thermal_fd = -1;
        return 0;
    }
    text[n] = '\0';
    return strtol(text, nullptr, 10);
}

// What the mount table said, kept until it changes (or a mount command of
// ours ran).
struct MountAnswer {
    char a[24];
    char b[24];
    uint64_t generation;
    bool value;
};
static MountAnswer mount_answers[8];

static MountAnswer *mount_answer(const char *a, const char *b, bool *known)
{
    MountAnswer *free_slot = nullptr;
    for (MountAnswer &m : mount_answers) {
        if (m.a[0] && strcmp(m.a, a) == 0 && strcmp(m.b, b) == 0) {
            *known = m.generation == state_files.mount_generation;
            return &m;
        }
        if (!m.a[0] && !free_slot)
            free_slot = &m;
    }
    *known = false;
    if (free_slot && strlen(a) < sizeof free_slot->a && strlen(b) < sizeof free_slot->b) {
        memcpy(free_slot->a, a, strlen(a) + 1);
        memcpy(free_slot->b, b, strlen(b) + 1);
        return free_slot;
    }
    return nullptr;
}

static bool remember(MountAnswer *m, bool value)
{
    if (m) {
        m->generation = state_files.mount_generation;
        m->value = value;
    }
    return value;
}

// A directory that is no mount point would report the root file system,
// which the recorder must never fill.
static bool is_mounted(const char *path)
{
    bool known;
    MountAnswer *m = mount_answer(path, "", &known);
    if (known)
        return m->value;
    struct stat self, parent;
    char parent_path[64];
    snprintf(parent_path, sizeof parent_path, "%s/..", path);
    return remember(m, stat(path, &self) == 0 && stat(parent_path, &parent) == 0 &&
                           self.st_dev != parent.st_dev);
}

// Free megabytes of the file system mounted on `path`; 0 when the query fails
// or nothing is mounted there.
static uint32_t free_megabytes(const char *path)
{
    struct statvfs fs;
    if (!is_mounted(path) || statvfs(path, &fs) != 0)
        return 0;
    return (uint32_t)((unsigned long long)fs.f_frsize * fs.f_bavail / 1000000ull);
}

// True when /proc/self/mountinfo lists `device` as the source of the mount
// on `target`: mounting it there again could only fail.
static bool mounted_on(const char *device, const char *target)
{
    bool known;
    MountAnswer *m = mount_answer(device, target, &known);
    if (known)
        return m->value;
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return remember(m, false);
    char line[1024];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        char mount_point[256];
        if (sscanf(line, "%*s %*s %*s %*s %255s", mount_point) != 1 || strcmp(mount_point, target) != 0)
            continue;
        const char *tail = strstr(line, " - ");
        char source[256];
        found = tail && sscanf(tail, " - %*s %255s", source) == 1 && strcmp(source, device) == 0;
    }
    fclose(f);
    return remember(m, found);
}

// The mount command runs only when it can do something: while the device
// node is missing, or the device is already mounted on the target, it
// would fail quietly, and ten shells and mounts a second cost the box more
// than the status packets they delay. A drive plugged in later still gets
// mounted at the next pass.
static void mount_if_possible(const char *device, const char *target)
{
    if (!file_exists(device) || mounted_on(device, target))
        return;
    char command[96];
    snprintf(command, sizeof command, "mount %s %s -o noatime > /dev/null 2>&1", device, target);
    system(command);
    // What it mounted must count in this very pass.
    state_files_forget(state_files);
}

static void mount_sd_card()
{
    mount_if_possible("/dev/mmcblk0p3", "/mnt");
}

static void mount_usb_drive()
{
    for (int i = 0; i < 4; i++) {
        char device[16];
        snprintf(device, sizeof device, "/dev/sda%d", i);
        mount_if_possible(device, "/media");
    }
}

// The same place is published again on every pass; the file is rewritten
// only when it no longer holds it.
static void write_recorder_place(const char *path)
{
    write_text_file_kept(recorder_place_path, path, recorder_place_mark,
                         state_file_touched(state_files, recorder_place_path));
}

static RecordingStorage publish(const char *path, uint8_t place, uint32_t free_mb)
{
    write_recorder_place(path);
    return {place, free_mb};
}

static RecordingStorage single_place(const char *path, uint8_t place)
{
    uint32_t free_mb = free_megabytes(path);
    if (free_mb != 0)
        return publish(path, place, free_mb);
    fprintf(stderr, "No free space on %s or no drive mounted\n", path);
    return {RECORDING_PLACE_FULL, 0};
}

RecordingStorage recording_storage_check(const ConfigRecord *config)
{
    if (config->slow_cpu)
        return {RECORDING_PLACE_NONE, 0};
    switch (config->recording_place) {
    case RECORDING_PLACE_SD:
        mount_sd_card();
        return single_place("/mnt", RECORDING_PLACE_SD);
    case RECORDING_PLACE_USB:
        if (!file_exists("/dev/sda")) {
            if (is_mounted("/media"))
                write_recorder_place("/media");
            return {RECORDING_PLACE_USB, 0};
        }
        mount_usb_drive();
        return single_place("/media", RECORDING_PLACE_USB);
    default: {
        mount_sd_card();
        mount_usb_drive();
        uint32_t sd = free_megabytes("/mnt");
        uint32_t usb = free_megabytes("/media");
        if (sd == 0 && usb == 0) {
            fprintf(stderr, "No free space on any storage\n");
            return {RECORDING_PLACE_FULL, 0};
        }
        if (usb >= sd)
            return publish("/media", RECORDING_PLACE_USB, usb);
        return publish("/mnt", RECORDING_PLACE_SD, sd);
    }
    }
}

static bool iface_connected(const char *selector_setting)
{
    char selector[sizeof ConfigRecord::wifi_iface];
    {
        ConfigTextGuard steady;
        snprintf(selector, sizeof selector, "%s", selector_setting);
    }
    const char *iface = resolve_iface_alias(selector);
    if (!iface || !*iface)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/run/orvanta/%s.connected", iface);
    return file_exists(path);
}

void status_packet_build(StatusPacket *p)
{
    const ConfigRecord *config = config_get();
    state_files_refresh(state_files);
    memset(p, 0, sizeof *p);
    p->type = 4;
    p->app_type = config->app_type;
    p->flags = (uint8_t)((read_number_file("/run/orvanta/board_supported") & 1) << 1);
    p->client_count = app_client_count();
    p->links = (file_exists("/run/orvanta/ap.active") ? 1 : 0) |
               (iface_connected(config->wifi_iface) ? 2 : 0) |
               (iface_connected(config->camera_iface) ? 4 : 0);
    p->data_found = is_data_found();
    p->video_found = is_video_found();
    p->source_found = (p->data_found || p->video_found) ? 1 : 0;
    p->outputs = (config->recording_enabled != 0 ? 1 : 0) |
                 (config->stream_udp_enabled != 0 ? 2 : 0) |
                 (config->stream_rtmp_enabled != 0 || config->stream2_rtmp_enabled != 0 ? 4 : 0) |
                 (config->stream_srt_enabled != 0 ? 8 : 0) |
                 (config->rtsp_server_enabled != 0 ? 16 : 0);
    p->rtmp_seconds = (int32_t)read_number_file("/run/orvanta/rtmp-streamer.info");
    p->recorder_info = (int32_t)read_number_file("/run/orvanta/recorder.info");
    if (!config->slow_cpu) {
        p->rc1_state = rc_get_state(0);
        p->rc2_state = rc_get_state(1);
    }
    p->osd = (config->osd_enabled != 0 ? 1 : 0) | (config->osd_borders != 0 ? 2 : 0);
    p->cpu_temperature = (uint8_t)(read_temperature() / 1000);
    p->version_major = DAEMON_VERSION_MAJOR;
    p->version_minor = DAEMON_VERSION_MINOR;
    p->version_patch = DAEMON_VERSION_PATCH;
    RecordingStorage storage = recording_storage_check(config);
    p->recording_place = storage.place;
    p->free_mb = storage.free_mb;
    long connected_at = read_number_file("/tmp/srt-client-connect-timestamp");
    if (connected_at != 0) {
        long seconds = (long)time(nullptr) - connected_at;
        p->srt_seconds = seconds > 0 ? (uint32_t)seconds : 0;
    }
    p->rtsp_seconds = (int32_t)read_number_file("/run/orvanta/liveserve.info");
    p->automove_enabled = automove_is_enabled();
    p->automove_index = automove_current_index();
    p->automove_count = automove_count();
    p->automove_nearest = automove_nearest_index();
}

void send_status()
{
    static AppPacket packet;
    StatusPacket status;
    status_packet_build(&status);
    app_server_set_status_flags(status.flags);
    memcpy(packet.payload, &status, sizeof status);
    packet.header.length = sizeof status;
    broadcast_packet(APP_KIND_CONTROL, &packet);
}
