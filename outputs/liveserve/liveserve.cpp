// RTSP server for one launch line: one shared media at /video.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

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

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer)
{
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    const gchar *ip = conn ? gst_rtsp_connection_get_ip(conn) : nullptr;
    printf("New client: %s\n", ip ? ip : "");
    fflush(stdout);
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
