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
#include "proc_util.h"

static const char recorder_place_path[] = "/run/orvanta/recorder_place";

// Leading decimal number of a small state file; 0 when missing or empty.
static long read_number_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[101];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return strtol(text, nullptr, 10);
}

static bool file_exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// A directory that is no mount point would report the root file system,
// which the recorder must never fill.
static bool is_mounted(const char *path)
{
    struct stat self, parent;
    char parent_path[64];
    snprintf(parent_path, sizeof parent_path, "%s/..", path);
    return stat(path, &self) == 0 && stat(parent_path, &parent) == 0 &&
           self.st_dev != parent.st_dev;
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
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return false;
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
    return found;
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

static RecordingStorage publish(const char *path, uint8_t place, uint32_t free_mb)
{
    write_text_file(recorder_place_path, path);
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
                write_text_file(recorder_place_path, "/media");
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
    p->cpu_temperature = (uint8_t)(read_number_file("/sys/class/thermal/thermal_zone0/temp") / 1000);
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
