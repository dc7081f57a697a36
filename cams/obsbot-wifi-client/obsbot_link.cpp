/*
 * Finds the camera and talks to it over one UDP endpoint. A detached discovery thread sends the
 * handshake on every IPv4 interface until a packet arrives from the camera. The first valid packet
 * fixes the camera host and the video host, and from then on the thread polls status every 2 s.
 * Replies are decoded into the shared camera state under state_lock, and a timeout resets both
 * hosts. The video intake waits for the video host and then runs a GStreamer pipeline whose fdsink
 * writes the RTSP stream's H.264 to standard output.
 */
#include "obsbot_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "mono_clock.h"
#include "obsbot_packet.h"
#include "pipe_video.h"
#include "udp_endpoint.h"

namespace {

// Its buffer, timeout and callbacks are set in obsbot_camera_link_init before it is opened.
UdpEndpoint camera;
uint8_t receive_buffer[OBSBOT_RECEIVE_BUFFER];
// Set by main after the daemon link's telemetry thread has started.
std::atomic<ObsbotCameraState *> camera_state{nullptr};
std::mutex state_lock;
// Both the port a first packet must come from and the port every packet is sent to.
int camera_port = OBSBOT_CAMERA_PORT;
// True from the camera's first 0xAA packet until on_camera_lost; the discovery and gimbal threads
// branch on it.
std::atomic<bool> connected{false};

// The camera host and the video host are rewritten by the receive and
// discovery threads while every sender reads them: copies under one lock.
template <size_t N> struct SharedText {
    std::mutex lock;
    char text[N] = "";

    void set(const char *value)
    {
        std::lock_guard<std::mutex> guard(lock);
        // snprintf truncates to N - 1 characters, so an over-long host is cut short instead of
        // overflowing.
        snprintf(text, N, "%s", value);
    }

    std::string get()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy, so the caller's string stays stable after the lock is released.
        return text;
    }
};

SharedText<UDP_HOST_TEXT> camera_host;
SharedText<21> video_host_text;
bool video_host_seen = false; // "Using video host" only for the first camera

void set_camera_host(const char *host)
{
    camera_host.set(host);
}

std::string current_camera_host()
{
    return camera_host.get();
}

bool camera_known()
{
    return current_camera_host() != OBSBOT_NO_CAMERA;
}

int send_one(const uint8_t *packet, size_t length, const char *host)
{
    return udp_send_to(&camera, packet, length, host, camera_port);
}

// The camera is taken only from a packet of its own protocol sent from the
// camera port; from then on the endpoint hears nobody else until it is lost.
void on_camera_data(const uint8_t *bytes, uint16_t length, const char *host, uint16_t port)
{
    if (!camera_known()) {
        // Before a camera is known, a packet is taken only if it comes from the camera port, holds
        // at least a full header and starts AA 00; anything else is dropped.
        if (port != camera_port || length < OBSBOT_HEADER_SIZE || bytes[0] != 0xAA || bytes[1] != 0x00)
            return;
        fprintf(stderr, "Camera found on %s:%d\n", host, port);
        set_camera_host(host);
        set_video_host(host);
        udp_endpoint_expect_peer(&camera, host, camera_port);
    }
    if (bytes[0] != 0xAA)
        return;
    connected = true;
    // The decoder writes the state while the gimbal thread and the telemetry read it, so it runs
    // under the shared lock.
    std::lock_guard<std::mutex> lock(state_lock);
    parse_obsbot_status(camera_state.load(), bytes, length);
}

void on_camera_lost()
{
    if (!camera_known())
        return; // a stray sender went quiet, not the camera
    fprintf(stderr, "Camera lost\n");
    connected = false;
    set_camera_host(OBSBOT_NO_CAMERA);
    set_video_host("");
    // With the expected peer zeroed and the sentinel host restored, the next camera is chosen
    // again by the first-contact test in on_camera_data.
    camera.expected_peer.store(0);
}

void status_poll()
{
    // obsbot_send_packet recomputes the CRC these packets already carry and picks the known camera
    // or the fallback targets.
    for (ObsbotPacket &p : obsbot_status_poll_packets())
        obsbot_send_packet(p.data(), p.size());
}

// The interface's first IPv4 address and where its broadcasts go.
bool interface_address(const std::string &name, in_addr *address, char broadcast[UDP_HOST_TEXT])
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name)
            continue;
        *address = reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr;
        snprintf(broadcast, UDP_HOST_TEXT, "%s", obsbot_broadcast_address(*a).c_str());
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// A limited broadcast leaves by one route only (or by none); the directed
// broadcast of each interface reaches the camera on whichever network it is.
void handshake(const std::string &iface)
{
    in_addr address;
    char broadcast[UDP_HOST_TEXT];
    if (!interface_address(iface, &address, broadcast))
        return;
    for (ObsbotPacket &p : obsbot_handshake_packets(address.s_addr, static_cast<uint16_t>(camera.local_port))) {
        // If a reply fixes the camera partway through the list, the remaining packets go to the
        // camera alone.
        if (camera_known()) {
            obsbot_send_packet(p.data(), p.size());
            continue;
        }
        // Until then each packet goes to the interface's broadcast and also to the default camera
        // address.
        send_one(p.data(), p.size(), broadcast);
        send_one(p.data(), p.size(), OBSBOT_DEFAULT_CAMERA);
    }
}

[[noreturn]] void discovery_thread()
{
    for (;;) {
        // Runs on every loop, so a silent camera is dropped even while it is being polled.
        udp_check_timeout(&camera);
        if (connected) {
            status_poll();
            sleep_ms(OBSBOT_POLL_MS);
            continue;
        }
        // One discovery round takes 300 ms per interface plus the 2 s sleep; with three interfaces
        // that is about 2.9 s.
        for (const std::string &iface : obsbot_discovery_interfaces()) {
            fprintf(stderr, "Discovery on iface %s\n", iface.c_str());
            handshake(iface);
            sleep_ms(OBSBOT_IFACE_PAUSE_MS);
        }
        // A camera found during the round is polled at once instead of after the next sleep.
        if (connected)
            status_poll();
        sleep_ms(OBSBOT_POLL_MS);
    }
}

} // namespace

std::string obsbot_broadcast_address(const ifaddrs &entry)
{
    // An interface without IFF_BROADCAST, or without an IPv4 address and broadcast address, gets
    // the sentinel instead of a dotted directed broadcast.
    if (!(entry.ifa_flags & IFF_BROADCAST) || !entry.ifa_broadaddr || !entry.ifa_addr ||
        entry.ifa_broadaddr->sa_family != AF_INET || entry.ifa_addr->sa_family != AF_INET)
        return OBSBOT_NO_CAMERA;
    in_addr own = reinterpret_cast<const sockaddr_in *>(entry.ifa_addr)->sin_addr;
    in_addr broadcast = reinterpret_cast<const sockaddr_in *>(entry.ifa_broadaddr)->sin_addr;
    if (broadcast.s_addr == own.s_addr || broadcast.s_addr == INADDR_ANY)
        return OBSBOT_NO_CAMERA;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &broadcast, text, sizeof text);
    return text;
}

int obsbot_send_packet(uint8_t *packet, size_t length)
{
    obsbot_set_crc(packet, length);
    std::string host = current_camera_host();
    int result = send_one(packet, length, host.c_str());
    // While no camera is known, the first send goes to the sentinel, the limited broadcast, and
    // this second copy goes to the default camera; the result returned is that of the second send.
    if (host == OBSBOT_NO_CAMERA)
        result = send_one(packet, length, OBSBOT_DEFAULT_CAMERA);
    return result;
}

std::vector<std::string> obsbot_discovery_interfaces()
{
    std::vector<std::string> names;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return names;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[NI_MAXHOST];
        // Entries whose address cannot be rendered numerically are skipped; an interface with two
        // IPv4 addresses is listed twice and so is visited twice.
        if (getnameinfo(a->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (strcmp(a->ifa_name, "lo") != 0)
            names.emplace_back(a->ifa_name);
    }
    freeifaddrs(list);
    return names;
}

int obsbot_camera_link_init(ObsbotCameraState *state, const char *host, int port, const char *iface, bool verbose)
{
    (void)host;
    (void)iface;
    (void)verbose;
    camera_state.store(state);
    camera_port = port;
    // Set before the endpoint opens, so camera_known stays false until a valid first packet
    // arrives.
    set_camera_host(OBSBOT_NO_CAMERA);
    camera.buffer = receive_buffer;
    camera.buffer_size = sizeof receive_buffer;
    camera.timeout_ms = OBSBOT_PEER_TIMEOUT_MS;
    camera.on_data = on_camera_data;
    camera.on_lost = on_camera_lost;
    // The discovery thread is started only when the endpoint has opened.
    if (udp_endpoint_open(&camera, 0) != 0)
        return -1;
    std::thread(discovery_thread).detach();
    return 0;
}

bool is_camera_connected()
{
    return connected;
}

ObsbotCameraState *get_camera_state()
{
    return camera_state.load();
}

std::mutex &camera_state_lock()
{
    return state_lock;
}

void set_video_host(const char *host)
{
    video_host_text.set(host);
}

std::string video_host()
{
    return video_host_text.get();
}

std::vector<std::string> obsbot_pipeline_argv(const std::string &host)
{
    return {"gst-launch-1.0", "-q", "rtspsrc", "location=" + gst_quoted("rtsp://" + host + "/chn2"),
            "!", "rtph264depay", "!", "h264parse", "!", "video/x-h264,stream-format=byte-stream",
            "!", "fdsink", "sync=false"};
}

bool obsbot_build_pipeline(PipeCommand *command)
{
    std::string host = video_host();
    // Any text shorter than two characters, including the empty host set on loss, counts as no
    // host.
    if (host.size() < 2) {
        // The message changes after the first camera, so a lost camera is reported as unknown
        // rather than awaited.
        fputs(video_host_seen ? "Unknown camera host\n" : "Waiting camera host...\n", stderr);
        return false;
    }
    if (!video_host_seen) {
        video_host_seen = true;
        fprintf(stderr, "Using video host %s\n", host.c_str());
    }
    command->stages = {obsbot_pipeline_argv(host)};
    command->log_line = "Video receiving started\n";
    return true;
}

int obsbot_video_init()
{
    // Cleared first so the pipeline builder waits until discovery has found a camera.
    set_video_host("");
    PipeVideoSource source;
    source.read_size = OBSBOT_VIDEO_READ;
    source.build = obsbot_build_pipeline;
    source.end_line = "Video receiving stopped\n";
    return pipe_video_init(source);
}
