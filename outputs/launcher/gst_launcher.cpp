// Runs one GStreamer launch line until its end or its first error.
//
//   gst-rtmp [-q] [--location=URL] PIPELINE...
//
// With --location, the URL is set as the "location" property of the
// pipeline's RTMP sink after parsing, so that no character of it is read as
// pipeline syntax. Once the RTMP sink is publishing, "[PUBLISH_START]" is
// printed on standard output. Messages go to standard error, with the
// location masked. Exit status: 0 at the end of the stream, 1 on an error.
#include <gst/gst.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "secret_mask.h"

namespace {

std::string g_location;
std::string g_location_shown;
GMainLoop *g_loop;
int g_status;

std::string masked(const char *text)
{
    return mask_secret(text ? text : "", g_location, g_location_shown);
}

bool is_rtmp_sink(GstElement *e)
{
    GstElementFactory *f = gst_element_get_factory(e);
    if (!f)
        return false;
    const char *name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
    return strcmp(name, "rtmpsink") == 0 || strcmp(name, "rtmp2sink") == 0;
}

// The sink connects and starts publishing while it renders its first
// buffer that is not a stream header; the next buffer reaches its pad only
// after that render succeeded.
GstPadProbeReturn on_sink_buffer(GstPad *, GstPadProbeInfo *info, gpointer)
{
    static int media_buffers;
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf && GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_HEADER))
        return GST_PAD_PROBE_OK;
    if (++media_buffers == 2) {
        fputs("[PUBLISH_START]\n", stdout);
        fflush(stdout);
        return GST_PAD_PROBE_REMOVE;
    }
    return GST_PAD_PROBE_OK;
}

gboolean on_bus(GstBus *, GstMessage *msg, gpointer)
{
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
        GError *err = nullptr;
        gchar *debug = nullptr;
        bool error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
        if (error)
            gst_message_parse_error(msg, &err, &debug);
        else
            gst_message_parse_warning(msg, &err, &debug);
        gchar *src = gst_object_get_path_string(msg->src);
        fprintf(stderr, "%s: from element %s: %s\n", error ? "ERROR" : "WARNING", src,
                masked(err ? err->message : "").c_str());
        if (debug)
            fprintf(stderr, "Additional debug info:\n%s\n", masked(debug).c_str());
        g_free(src);
        g_free(debug);
        if (err)
            g_error_free(err);
        if (error) {
            g_status = 1;
            g_main_loop_quit(g_loop);
        }
        break;
    }
    case GST_MESSAGE_EOS:
        g_main_loop_quit(g_loop);
        break;
    default:
        break;
    }
    return TRUE;
}

int usage(const char *prog)
{
    fprintf(stderr, "Usage: %s [-q] [--location=URL] PIPELINE-DESCRIPTION\n", prog);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);

    int i = 1;
    bool have_location = false;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-q") == 0 || strcmp(argv[i], "--quiet") == 0)
            continue;
        if (strncmp(argv[i], "--location=", 11) == 0) {
            g_location = argv[i] + 11;
            have_location = true;
        } else if (strcmp(argv[i], "--location") == 0 && i + 1 < argc) {
            g_location = argv[++i];
            have_location = true;
        } else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            return usage(argv[0]);
        }
    }
    if (i >= argc)
        return usage(argv[0]);
    g_location_shown = mask_location(g_location, "");

    std::vector<const gchar *> words(argv + i, argv + argc);
    words.push_back(nullptr);
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launchv(words.data(), &err);
    if (!pipeline || err) {
        fprintf(stderr, "ERROR: pipeline could not be constructed: %s.\n",
                masked(err ? err->message : "unknown error").c_str());
        return 1;
    }
    if (!GST_IS_PIPELINE(pipeline)) {
        GstElement *wrap = gst_pipeline_new(nullptr);
        gst_bin_add(GST_BIN(wrap), pipeline);
        pipeline = wrap;
    }

    // Every RTMP sink gets the location and a publish probe.
    int rtmp_sinks = 0;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement *e = GST_ELEMENT(g_value_get_object(&item));
        if (is_rtmp_sink(e)) {
            rtmp_sinks++;
            if (have_location)
                g_object_set(e, "location", g_location.c_str(), nullptr);
            GstPad *pad = gst_element_get_static_pad(e, "sink");
            if (pad) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_sink_buffer, nullptr, nullptr);
                gst_object_unref(pad);
            }
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (have_location && rtmp_sinks == 0) {
        fprintf(stderr, "ERROR: --location given, but the pipeline has no RTMP sink\n");
        gst_object_unref(pipeline);
        return 1;
    }

    g_loop = g_main_loop_new(nullptr, FALSE);
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_add_watch(bus, on_bus, nullptr);
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The bus holds the reason; let the watch print it.
        g_status = 1;
        GstBus *b = gst_element_get_bus(pipeline);
        while (GstMessage *m = gst_bus_pop_filtered(b, GST_MESSAGE_ERROR)) {
            on_bus(b, m, nullptr);
            gst_message_unref(m);
        }
        gst_object_unref(b);
        if (!g_status)
            g_status = 1;
        fprintf(stderr, "ERROR: pipeline does not want to play.\n");
    } else {
        g_main_loop_run(g_loop);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    g_main_loop_unref(g_loop);
    return g_status;
}
