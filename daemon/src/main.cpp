// control-daemon: brings the box up in a fixed order, then polls the GPIO
// inputs and broadcasts the status packet every 100 ms (and looks for an RC
// receiver on behalf of the RC thread, which sleeps while there is none).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app_server.h"
#include "client_link.h"
#include "config.h"
#include "config_update.h"
#include "file_transfer.h"
#include "gpio.h"
#include "hooks.h"
#include "internal_camera.h"
#include "process_end.h"
#include "status_packet.h"
#include "proc_util.h"

// Stored as internal_camera_params at start only when the loaded configuration leaves that text
// empty.
static const char default_camera_params[] = "-w 1280 -h 720 -fps 48 --bitrate 2000000 --preview 100,100,320,200";
// updateconfig commands that set "rec" to 1 or 0. set_recording passes them to config_update
// without a terminating NUL.
static const char record_on[] = "{\"cmd\":\"updateconfig\",\"param\":\"rec\",\"value\":\"1\",\"value2\":\"\",\"value3\":\"\"}";
static const char record_off[] = "{\"cmd\":\"updateconfig\",\"param\":\"rec\",\"value\":\"0\",\"value2\":\"\",\"value3\":\"\"}";
// Sent to the camera client without its NUL (sizeof - 1).
static const char shot_command[] = "!{\"cmd\":\"shot\",\"param\":\"\"}";

static void run(const char *command)
{
    // The command's exit status is ignored.
    int status = system(command);
    (void)status;
}

static void read_board_model(char *model, size_t size)
{
    model[0] = '\0';
    int fd = open("/sys/firmware/devicetree/base/model", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    // At most size - 1 bytes are read, leaving room for the terminator. A failed read (n = -1)
    // leaves an empty model.
    ssize_t n = read(fd, model, size - 1);
    close(fd);
    model[n > 0 ? n : 0] = '\0';
}

static void init_or_exit(int result, const char *failed, const char *done)
{
    // Any nonzero result counts as failure and ends the process with status 1.
    if (result != 0) {
        fputs(failed, stderr);
        end_process(1); // earlier steps have started threads
    }
    fputs(done, stderr);
}

// Recording is switched through the same configuration update path as any other change.
static void set_recording(int on)
{
    const char *text = on ? record_on : record_off;
    config_update(text, strlen(text));
}

static void make_shot()
{
    fprintf(stderr, "MAKE A SHOT\n");
    send_to_camera_client((const uint8_t *)shot_command, sizeof shot_command - 1);
}

int main(int argc, char **)
{
    // Run by hand with an option, it would reset this machine's wired network.
    if (argc > 1) {
        fputs("Usage: control-daemon (no arguments; it takes over this machine's network, mounts and "
              "processes, so it runs only on the box or inside scripts/sandbox)\n",
              stderr);
        return 1;
    }
    // Writes to a closed socket or pipe then fail with an error instead of ending the daemon.
    signal(SIGPIPE, SIG_IGN);
    run("mkdir -p /run/orvanta");
    fprintf(stderr, "Orvanta-VX v.%d.%d.%d\n", DAEMON_VERSION_MAJOR, DAEMON_VERSION_MINOR,
            DAEMON_VERSION_PATCH);

    fprintf(stderr, "Loading config file... ");
    // A negative result is failure. The codes 1 and 2 report which file was actually loaded.
    int loaded = config_load();
    fprintf(stderr, loaded >= 0 ? "done\n" : "failed\n");
    if (loaded == 1)
        fprintf(stderr, "No /run/orvanta/config.conf: loaded /boot/orvanta.conf itself\n");
    if (loaded == 2)
        fprintf(stderr, "/run/orvanta/config.conf differs from /boot/orvanta.conf: loaded /boot/orvanta.conf itself\n");
    ConfigRecord *config = config_get();

    char model[101];
    read_board_model(model, sizeof model);
    fprintf(stderr, "Board model: %s\n", log_text(model).c_str());
    // Any model text containing "Zero", such as "Raspberry Pi Zero W", marks a slow CPU. That
    // skips RC, the video and audio source servers, and the internal camera.
    config->slow_cpu = strstr(model, "Zero") != nullptr;
    if (config->slow_cpu)
        fprintf(stderr, "SLOW CPU!\n");

    wired_network_apply(config, false);

    if (config->internal_camera_params[0] == '\0')
        config_set_text(config, "internal_camera_params", default_camera_params,
                        sizeof default_camera_params - 1);

    if (!config->slow_cpu) {
        rc_init();
        rc_set_channels(0, config->rc1_channels);
        rc_set_channels(1, config->rc2_channels);
    }

    display_notify_open();

    fprintf(stderr, "Init UDP server\n");
    // The UDP and TCP servers share port 5252. Each step starts only after the one before it
    // succeeded.
    init_or_exit(control_server_init(5252), "UDP server init failed\n", "Init UDP done\n");
    fprintf(stderr, "Init TCP server\n");
    init_or_exit(tcp_server_init(5252), "TCP server init failed\n", "Init TCP done\n");
    if (!config->slow_cpu) {
        fprintf(stderr, "Init video source server\n");
        init_or_exit(video_source_init(5001), "Video source server init failed\n",
                     "Video source server init done\n");
        fprintf(stderr, "Init audio source server\n");
        init_or_exit(audio_source_init(5003), "Audio source server init failed\n",
                     "Audio source server init done\n");
    }
    fprintf(stderr, "Init data source server\n");
    init_or_exit(data_source_init(5000), "Data source server init failed\n",
                 "Data source server init done\n");
    if (!config->slow_cpu) {
        fprintf(stderr, "Init internal camera source server\n");
        init_or_exit(internal_camera_init(5002), "Internal camera source server init failed\n",
                     "Init internal camera source server done\n");
    }
    fprintf(stderr, "Init file transfer\n");
    init_or_exit(file_transfer_init(), "File transfer init failed\n", "File transfer init done\n");

    automove_init();
    automove_set_list(config->automove_list);
    automove_set_state(config->automove_enabled);

    // A GPIO failure does not stop the daemon: the loop still polls.
    if (gpio_initialise() < 0)
        fprintf(stderr, "Failed to init GPIO subsystem\n");
    else
        fprintf(stderr, "GPIO subsystem init done\n");

    // Pointers rather than values, so each poll sees changes that other threads make to the
    // configuration.
    const GpioInputConfig inputs = {&config->recording_gpio, &config->recording_btn_gpio,
                                    &config->shot_btn_gpio, &config->recording_enabled};
    const GpioInputActions actions = {monotonic_ms, set_recording, make_shot};
    GpioInputState state;
    // Takes the buttons' initial pressed flags before the first poll.
    gpio_inputs_setup(&state, &inputs);

    for (;;) {
        gpio_inputs_poll(&state, &inputs, &actions);
        send_status();
        rc_watch();
        internal_camera_watch();
        // The pause comes after the pass's work, so each cycle lasts 100 ms plus that work.
        usleep(100000);
    }
}
