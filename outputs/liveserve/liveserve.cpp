// RTSP server for one launch line: one shared media at /video.
//
// A client that starts playing while the shared media already plays for
// another one would get the stream from wherever it is, in the middle of a
// group of pictures: the payloader "pay0" then lets nothing more through
// until the next key frame, for every client, so that each one's first
// picture is a whole key frame. A new pipeline leaves out what was waiting on
// the standard input when its first client connected: it was written for
// clients that have gone.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

const char kMountPath[] = "/video";
gchar *g_port = nullptr;

// A port the server cannot listen on is an option error: the server would
// otherwise take one the kernel chose and report the one asked for.
gboolean take_port(const gchar *, const gchar *value, gpointer, GError **error)
{
    char *end = nullptr;
    long port = strtol(value, &end, 10);
    if (end == value || *end != '\0' || port < 1 || port > 65535) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "not a port (1-65535): %s", value);
        return FALSE;
    }
    g_free(g_port);
    g_port = g_strdup_printf("%ld", port);
    return TRUE;
}

GOptionEntry g_entries[] = {
    {"port", 'p', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(take_port),
     "Port to listen on (default: 554)", "PORT"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// One media for every client: the default key is the request URL, so a
// client that names another port (a forwarded one) or adds a query would get
// a pipeline of its own, and two pipelines would share one standard input.
struct OneMediaFactory {
    GstRTSPMediaFactory parent;
};
struct OneMediaFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};
G_DEFINE_TYPE(OneMediaFactory, one_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

gchar *one_media_key(GstRTSPMediaFactory *, const GstRTSPUrl *)
{
    return g_strdup(kMountPath);
}

void one_media_factory_class_init(OneMediaFactoryClass *klass)
{
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = one_media_key;
}

void one_media_factory_init(OneMediaFactory *) {}

const char kKeyWait[] = "liveserve-key-wait";

// A picture that went into the payloader this recently may still be on its
// way to the clients; a client that starts playing waits that long.
constexpr gint64 kInFlightUs = 20000;
constexpr gint64 kPlayWaitUs = 100000;

// One per media: set while the payloader waits for a key frame.
struct KeyWait {
    std::atomic<bool> waiting{false};
    std::atomic<gint64> last_passed_us{0};
};

GstPadProbeReturn drop_until_key_frame(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *wait = static_cast<KeyWait *>(data);
    if (wait->waiting.load(std::memory_order_acquire)) {
        if (GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT))
            return GST_PAD_PROBE_DROP;
        wait->waiting.store(false, std::memory_order_release);
    }
    wait->last_passed_us.store(g_get_monotonic_time(), std::memory_order_release);
    return GST_PAD_PROBE_OK;
}

// The pipeline stamps what it reads with the clock's time, but no clock runs
// while the media prerolls: the pictures read until a client plays come
// without a time. The payloader counts its SPS/PPS interval from the time it
// last sent them, which such a picture cannot give it, so it sends them again
// before each slice of an unstamped key frame, and a client takes each slice
// for a picture of its own. A picture without a time takes the time of the
// one before it (the segment's start for the first).
GstPadProbeReturn stamp_unstamped(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *last_pts = static_cast<GstClockTime *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        *last_pts = GST_BUFFER_PTS(buffer);
        return GST_PAD_PROBE_OK;
    }
    if (!GST_CLOCK_TIME_IS_VALID(*last_pts)) {
        *last_pts = 0;
        if (GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
            const GstSegment *segment = nullptr;
            gst_event_parse_segment(event, &segment);
            if (segment->format == GST_FORMAT_TIME)
                *last_pts = segment->start;
            gst_event_unref(event);
        }
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = *last_pts;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// The shared media while it exists, and the bytes that waited on the
// standard input when a client connected while no pipeline read it.
GstRTSPMedia *g_media = nullptr;
std::atomic<int> g_stale_input{0};

bool media_reads_input()
{
    GstElement *element = g_media ? gst_rtsp_media_get_element(g_media) : nullptr;
    if (!element)
        return false;
    GstState state = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(element, &state, &pending, 0);
    gst_object_unref(element);
    return state >= GST_STATE_PAUSED || pending >= GST_STATE_PAUSED;
}

int input_waiting()
{
    int queued = 0;
    return ioctl(STDIN_FILENO, FIONREAD, &queued) == 0 ? queued : 0;
}

void drop_input(int count)
{
    char buf[65536];
    while (count > 0) {
        const ssize_t n = read(STDIN_FILENO, buf, size_t(std::min<int>(count, sizeof buf)));
        if (n <= 0)
            return;
        count -= int(n);
    }
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer)
{
    // Nothing reads the standard input before this pipeline does.
    drop_input(std::min(g_stale_input.exchange(0), input_waiting()));
    if (g_media)
        g_object_remove_weak_pointer(G_OBJECT(g_media), reinterpret_cast<gpointer *>(&g_media));
    g_media = media;
    g_object_add_weak_pointer(G_OBJECT(media), reinterpret_cast<gpointer *>(&g_media));

    GstElement *element = gst_rtsp_media_get_element(media);
    GstElement *pay = element ? gst_bin_get_by_name(GST_BIN(element), "pay0") : nullptr;
    GstPad *sink = pay ? gst_element_get_static_pad(pay, "sink") : nullptr;
    if (sink) {
        auto *wait = new KeyWait;
        g_object_set_data_full(G_OBJECT(media), kKeyWait, wait, [](gpointer p) { delete static_cast<KeyWait *>(p); });
        auto *last_pts = new GstClockTime(GST_CLOCK_TIME_NONE);
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, stamp_unstamped, last_pts,
                          [](gpointer p) { delete static_cast<GstClockTime *>(p); });
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, drop_until_key_frame, wait, nullptr);
        gst_object_unref(sink);
    }
    if (pay)
        gst_object_unref(pay);
    if (element)
        gst_object_unref(element);
}

GstRTSPStatusCode on_pre_play(GstRTSPClient *, GstRTSPContext *ctx, gpointer)
{
    GstRTSPMedia *media = ctx ? ctx->media : nullptr;
    auto *wait = media ? static_cast<KeyWait *>(g_object_get_data(G_OBJECT(media), kKeyWait)) : nullptr;
    GstElement *element = wait ? gst_rtsp_media_get_element(media) : nullptr;
    if (element) {
        GstState state = GST_STATE_NULL;
        // The first client's play starts from the key frame the media prerolled on.
        if (gst_element_get_state(element, &state, nullptr, 0) != GST_STATE_CHANGE_FAILURE && state == GST_STATE_PLAYING) {
            wait->waiting.store(true, std::memory_order_release);
            // The pictures already past the payloader go to the clients there
            // before this one joins.
            const gint64 start = g_get_monotonic_time();
            for (gint64 now = start; now - start < kPlayWaitUs; now = g_get_monotonic_time()) {
                if (now - wait->last_passed_us.load(std::memory_order_acquire) >= kInFlightUs)
                    break;
                g_usleep(5000);
            }
        }
        gst_object_unref(element);
    }
    return GST_RTSP_STS_OK;
}

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const gchar *ip = conn ? gst_rtsp_connection_get_ip(conn) : nullptr;
    if (!media_reads_input())
        g_stale_input = input_waiting();
    printf("New client: %s\n", ip ? ip : "");
    fflush(stdout);
    g_signal_connect(client, "pre-play-request", G_CALLBACK(on_pre_play), nullptr);
}

}  // namespace

int main(int argc, char *argv[])
{
    g_port = g_strdup("554");
    GOptionContext *ctx = g_option_context_new(
        "<launch line> - RTSP server for one launch line\n\n"
        "Example: \"( videotestsrc ! x264enc ! rtph264pay name=pay0 pt=96 )\"");
    g_option_context_add_main_entries(ctx, g_entries, nullptr);
    g_option_context_add_group(ctx, gst_init_get_option_group());
    GError *error = nullptr;
    if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
        fprintf(stderr, "Error parsing options: %s\n", error->message);
        return -1;
    }
    if (argc < 2) {
        gchar *help = g_option_context_get_help(ctx, TRUE, nullptr);
        fputs(help, stderr);
        g_free(help);
        return 1;
    }
    g_option_context_free(ctx);

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    g_object_set(server, "service", g_port, nullptr);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPMediaFactory *factory =
        GST_RTSP_MEDIA_FACTORY(g_object_new(one_media_factory_get_type(), nullptr));
    gst_rtsp_media_factory_set_launch(factory, argv[1]);
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);
    gst_rtsp_mount_points_add_factory(mounts, kMountPath, factory);
    g_object_unref(mounts);

    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        fprintf(stderr, "Failed to attach the RTSP server to port %s\n", g_port);
        return 1;
    }
    g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), nullptr);

    printf("RTSP server started at rtsp://0.0.0.0:%s%s\n", g_port, kMountPath);
    fflush(stdout);
    g_main_loop_run(loop);
    return 0;
}
