// tetherlink: finds an Android phone on the USB host port, switches it into
// accessory mode and bridges it to the bridge server on 127.0.0.1:6000.
// Exit status 255 when no phone can be set up, 1 when the bridge breaks.
#include "tetherlink.h"

#include "mono_clock.h"
#include "process_end.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <thread>

int main(int argc, char **argv)
{
    // No options: anything on the command line is a person asking what it does.
    if (argc > 1) {
        fputs("Usage: tetherlink (no options): switches the Android phone on the USB host port into "
              "accessory mode and bridges it to 127.0.0.1:6000; phantom-usb-client starts it\n",
              stderr);
        return strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 ? 0 : 1;
    }
    signal(SIGPIPE, SIG_IGN);
    int r = libusb_init(nullptr);
    if (r < 0) {
        fprintf(stderr, "libusb: %s\n", libusb_strerror(r));
        return -1;
    }
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);

    libusb_device_handle *handle = find_accessory();
    if (!handle) {
        fprintf(stderr, "\nError setting up accessory\n");
        libusb_exit(nullptr);
        return -1;
    }
    if (claim_accessory(handle) < 0) {
        fprintf(stderr, "\nError setting up accessory\n");
        libusb_release_interface(handle, AOA_INTERFACE);
        libusb_close(handle);
        libusb_exit(nullptr);
        return -1;
    }

    tether.forward = usb_write;
    bridge_tcp_connect();
    std::thread(tcp_to_usb_thread).detach();
    std::thread(usb_to_tcp_thread).detach();

    // The USB writer sets the flag and ends the process with 1 right after.
    // libusb is left as it is: the reader thread may still be inside a
    // transfer, and closing the handle or the context would pull them from
    // under it.
    while (!tether_done())
        sleep_ms(10000);
    end_process(1);
}
