/*
 * Builds the list of programs the supervisor starts for one configuration record, each as a
 * ProgramSpec holding its argv and a log mask for each argument. A fixed table maps each
 * application type to at most two camera clients. supervisor_plan puts control-daemon first, then
 * the clients found in that table, then each output the record's switches enable, the WebSocket
 * server, and finally an outside transcoder when one is given. describe_command and secret_values
 * later walk the same parallel args/shown vectors: the first prints a masked command line, the
 * second lists the masked texts.
 */
#include "plan.h"

#include "config.h"
#include "proc_util.h"

#include <cstring>

namespace {

// One camera client, run from cams/. An entry left as {} has a null name and marks an unused slot.
struct ClientKind {
    const char *name;
    bool wifi;         // takes --iface, --host and --port
    int default_dst;   // its --dst-port
};

struct TypeClients {
    int app_type;
    // The second slot is filled only for type 0; every loop over it skips a null name.
    ClientKind clients[2];
};

// Application types and the client(s) serving each; types 2 and 6 have none.
const TypeClients kTypes[] = {
    {0, {{"osmo-wifi-video", true, 5001}, {"osmo-wifi-client", true, 5000}}},
    {1, {{"osmo-usb-client", false, 5000}, {}}},
    {3, {{"pocket-usb-client", false, 5000}, {}}},
    {4, {{"pocket-wifi-client", true, 5000}, {}}},
    {5, {{"action-wifi-client", true, 5000}, {}}},
    {7, {{"yi-wifi-client", true, 5000}, {}}},
    {8, {{"phantom-usb-client", false, 5000}, {}}},
    {9, {{"picam-client", false, 5000}, {}}},
    {10, {{"insta360-wifi-client", true, 5000}, {}}},
    {11, {{"oculus-client", false, 5000}, {}}},
    {12, {{"obsbot-wifi-client", true, 5000}, {}}},
    {13, {{"rtsp-camera-client", false, 5000}, {}}},
    {14, {{"pocket2-usb-client", false, 5000}, {}}},
    {15, {{"pocket2-wifi-client", true, 5000}, {}}},
};

// Linear search of kTypes; any type not listed gives null, so callers add no client for it.
const TypeClients *find_type(int app_type)
{
    for (const TypeClients &t : kTypes)
        if (t.app_type == app_type)
            return &t;
    return nullptr;
}

// Appends an argument and its mask together, so args and shown keep the same length and index in
// step.
void add(ProgramSpec *spec, const std::string &arg, Shown shown = Shown::whole)
{
    spec->args.push_back(arg);
    spec->shown.push_back(shown);
}

// argv[0] is the name relative to `dir`, which fits the chdir into that directory made before the
// program is run.
ProgramSpec program(const char *dir, const char *name)
{
    ProgramSpec spec;
    spec.name = name;
    spec.dir = dir;
    add(&spec, std::string("./") + name);
    return spec;
}

// The Wi-Fi options go only to Wi-Fi clients, and each only when set; --dst-host and --dst-port go
// to every client.
ProgramSpec client(const ClientKind &kind, const ConfigRecord &config, const PlanOptions &options)
{
    ProgramSpec spec = program("cams", kind.name);
    if (kind.wifi) {
        // camera_iface is a fixed-size field that may fill every byte with no terminator. Copying
        // it into a zeroed buffer one byte longer hands resolve_iface_alias a terminated string.
        char selector[sizeof config.camera_iface + 1] = {};
        memcpy(selector, config.camera_iface, sizeof config.camera_iface);
        const char *iface = resolve_iface_alias(selector);
        // An empty result means the selector named no known interface, so --iface is left out and
        // the client uses its own.
        if (iface[0] != '\0') {
            add(&spec, "--iface");
            add(&spec, iface);
        }
        if (!options.camera_host.empty()) {
            add(&spec, "--host");
            add(&spec, options.camera_host);
        }
        if (options.camera_port > 0) {
            add(&spec, "--port");
            add(&spec, std::to_string(options.camera_port));
        }
    }
    add(&spec, "--dst-host");
    add(&spec, options.dst_host);
    add(&spec, "--dst-port");
    // A client whose default is 5000 follows options.dst_port; any other default is kept. For type
    // 0 the video client keeps 5001 while the other client gets options.dst_port.
    add(&spec, std::to_string(kind.default_dst == 5000 ? options.dst_port : kind.default_dst));
    return spec;
}

// Copies a fixed-size char field up to its first NUL, or all `size` bytes when there is none.
std::string text(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

} // namespace

// Names come in table order; the result is empty for a type that is not listed.
std::vector<std::string> clients_of_type(int app_type)
{
    std::vector<std::string> names;
    if (const TypeClients *t = find_type(app_type))
        for (const ClientKind &k : t->clients)
            if (k.name)
                names.push_back(k.name);
    return names;
}

std::vector<ProgramSpec> supervisor_plan(const ConfigRecord &config, const PlanOptions &options)
{
    std::vector<ProgramSpec> plan;
    plan.push_back(program("daemon", "control-daemon"));

    if (const TypeClients *t = find_type(config.app_type))
        for (const ClientKind &k : t->clients)
            if (k.name)
                plan.push_back(client(k, config, options));

    // Worked out once; the three outputs take it under different option names: --transcode,
    // --trans and --transcoded.
    const bool transcoded = config.transcoding_enabled != 0;
    if (config.rtsp_server_enabled) {
        ProgramSpec spec = program("outputs", "portwarden");
        if (config.audio_enabled)
            add(&spec, "--audio");
        if (transcoded)
            add(&spec, "--transcode");
        plan.push_back(spec);
    }
    // flvcaster starts when either stream is on, and always gets both streams' URL and key. The
    // keys are name_only, so the log shows "--key=***".
    if (config.stream_rtmp_enabled || config.stream2_rtmp_enabled) {
        ProgramSpec spec = program("outputs", "flvcaster");
        add(&spec, "--stream1=" + std::to_string(config.stream_rtmp_enabled ? 1 : 0));
        add(&spec, "--url=" + text(config.stream_rtmp_url, sizeof config.stream_rtmp_url));
        add(&spec, "--key=" + text(config.stream_rtmp_key, sizeof config.stream_rtmp_key), Shown::name_only);
        add(&spec, "--stream2=" + std::to_string(config.stream2_rtmp_enabled ? 1 : 0));
        add(&spec, "--url2=" + text(config.stream2_rtmp_url, sizeof config.stream2_rtmp_url));
        add(&spec, "--key2=" + text(config.stream2_rtmp_key, sizeof config.stream2_rtmp_key),
            Shown::name_only);
        if (!config.audio_enabled)
            add(&spec, "--fakeaudio");
        if (transcoded)
            add(&spec, "--trans");
        plan.push_back(spec);
    }
    std::string srt_url = text(config.stream_srt_url, sizeof config.stream_srt_url);
    // SRT needs both the switch and a non-empty URL; with an empty URL, no tsforward runs.
    if (config.stream_srt_enabled && !srt_url.empty()) {
        ProgramSpec spec = program("outputs", "tsforward");
        add(&spec, "--type");
        add(&spec, std::to_string(config.app_type));
        if (transcoded)
            add(&spec, "--transcoded");
        // The transport stream leaves through the SRT sender; its URL may carry a pass phrase.
        spec.consumer = {"srt-live-transmit", "file://con", srt_url};
        // The URL is masked as none: the log shows "***", and secret_values lists the whole URL.
        spec.consumer_shown = {Shown::whole, Shown::whole, Shown::none};
        plan.push_back(spec);
    }
    // No setting switches the WebSocket output: it waits for viewers at no cost.
    ProgramSpec ws = program("outputs", "ws-video-server");
    add(&ws, std::to_string(config.app_type));
    plan.push_back(ws);
    // ws-video-server reads the transcoding ring for every camera but the Pi
    // camera, and ends the transcoder when its last viewer leaves.
    if (config.app_type != 9 && !options.transcoder.empty()) {
        ProgramSpec spec;
        spec.name = "transcoder";
        spec.dir = "bin";
        // "./transcoder" leaves exe empty, so the program is found as root/bin/transcoder. Any
        // other value is used as the executable's path.
        if (options.transcoder != "./transcoder")
            spec.exe = options.transcoder;
        // For "./transcoder", argv[0] is "./transcoder"; for a path from PATH, exe holds that path
        // and argv[0] is "transcoder".
        add(&spec, spec.exe.empty() ? options.transcoder : spec.name);
        plan.push_back(spec);
    }
    return plan;
}

std::string describe_command(const ProgramSpec &spec)
{
    std::string out;
    auto append = [&out](const std::vector<std::string> &args, const std::vector<Shown> &shown) {
        for (size_t i = 0; i < args.size(); i++) {
            if (!out.empty())
                out += ' ';
            // An argument with no mask entry is shown whole.
            Shown how = i < shown.size() ? shown[i] : Shown::whole;
            size_t eq = args[i].find('=');
            // With name_only, "--key=abc" becomes "--key=***". A name_only argument without '=',
            // or any argument masked none, becomes "***".
            if (how == Shown::whole)
                out += args[i];
            else if (how == Shown::name_only && eq != std::string::npos)
                out += args[i].substr(0, eq + 1) + "***";
            else
                out += "***";
        }
    };
    append(spec.args, spec.shown);
    // The consumer follows " |", as in a shell pipe.
    if (!spec.consumer.empty()) {
        out += " |";
        append(spec.consumer, spec.consumer_shown);
    }
    return out;
}

std::vector<std::string> secret_values(const ProgramSpec &spec)
{
    std::vector<std::string> out;
    auto collect = [&out](const std::vector<std::string> &args, const std::vector<Shown> &shown) {
        // Only arguments that have a mask entry are checked; the rest count as shown.
        for (size_t i = 0; i < args.size() && i < shown.size(); i++) {
            std::string value = args[i];
            size_t eq = value.find('=');
            if (shown[i] == Shown::whole)
                continue;
            // "--key=abc" gives "abc". "--key=" gives an empty value, which is dropped below so
            // that no empty text is listed.
            if (shown[i] == Shown::name_only && eq != std::string::npos)
                value = value.substr(eq + 1);
            if (!value.empty())
                out.push_back(value);
        }
    };
    collect(spec.args, spec.shown);
    collect(spec.consumer, spec.consumer_shown);
    return out;
}
