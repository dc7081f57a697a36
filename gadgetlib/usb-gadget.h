// A small library over Linux gadgetfs (mounted on /dev/gadget): finds the
// device controller's control file, writes the device's descriptors into it,
// answers the host's standard requests on ep0, opens and closes the endpoint
// files when the host selects or drops the configuration, and reads and
// writes one endpoint file. It starts no thread and holds no lock: the caller
// polls the control file and calls usb_gadget_ep0_events when it is readable.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

constexpr const char *USB_GADGET_DIR = "/dev/gadget";

// Speed values of gadgetfs's connect event (enum usb_device_speed).
constexpr uint32_t USB_GADGET_FULL_SPEED = 2;
constexpr uint32_t USB_GADGET_HIGH_SPEED = 3;

struct GadgetString {
    uint8_t id;
    const char *text; // UTF-8
};

struct GadgetStrings {
    uint16_t language;
    const GadgetString *entries;
    size_t count;
};

// Descriptors are whole USB descriptors (each starts with its bLength); a list
// ends with nullptr and starts with its configuration descriptor.
struct GadgetDescriptorSet {
    const uint8_t *device;          // 18 bytes
    const uint8_t *const *full_speed;
    const uint8_t *const *high_speed; // or nullptr
    const GadgetStrings *strings;
};

enum : uint32_t {
    USB_GADGET_EVENT_ENABLED = 0,      // configuration selected, this endpoint's file is open
    USB_GADGET_EVENT_DISABLED = 1,     // configuration dropped, this endpoint's file is about to close
    USB_GADGET_EVENT_CONNECTED = 2,
    USB_GADGET_EVENT_DISCONNECTED = 3,
    USB_GADGET_EVENT_SUSPENDED = 4,
};

struct UsbGadgetEvent {
    uint32_t type;
    uint32_t number; // endpoint number, for ENABLED and DISABLED
};

struct UsbGadgetDevice;

struct UsbGadgetEndpoint {
    std::string name;          // file name under /dev/gadget
    const uint8_t *fs_desc = nullptr;
    const uint8_t *hs_desc = nullptr;
    UsbGadgetDevice *device = nullptr;
    int fd = -1;
    UsbGadgetEndpoint *next = nullptr;
};

using UsbGadgetCallback = void (*)(UsbGadgetDevice *device, const UsbGadgetEvent *event, void *user);

struct UsbGadgetDevice {
    UsbGadgetEndpoint ep0;                  // the control file
    const GadgetDescriptorSet *set = nullptr;
    UsbGadgetEndpoint *endpoints = nullptr; // open data endpoints, newest first
    UsbGadgetCallback callback = nullptr;
    void *user = nullptr;
    int32_t debug = 0;
    std::atomic<uint32_t> speed{0};         // of the last connect, 0 after a disconnect
};

UsbGadgetDevice *usb_gadget_device_open(const GadgetDescriptorSet *set);
// Where the open found no control file (ENODEV), what was looked for, in one
// line without its end: the controller names under `gadget_dir` and the
// controllers that `udc_dir` (the kernel's list, /sys/class/udc) holds.
std::string usb_gadget_missing_controller(const char *gadget_dir, const char *udc_dir);
// Closes the control file and every open endpoint and releases the record.
int usb_gadget_device_close(UsbGadgetDevice *device);
void usb_gadget_set_callback(UsbGadgetDevice *device, UsbGadgetCallback callback, void *user);
// Messages of level 1 (failures) print at debug >= 1, level 2 (the event
// trace) at debug >= 2.
void usb_gadget_set_debug(UsbGadgetDevice *device, int32_t level);
int usb_gadget_ep0_fd(const UsbGadgetDevice *device);
// Reads and handles the pending control-file events. Returns the read's
// result (negative on a read error).
int usb_gadget_ep0_events(UsbGadgetDevice *device);
UsbGadgetEndpoint *usb_gadget_endpoint_by_number(UsbGadgetDevice *device, unsigned number);
// One write or read of at most one packet of the connection's speed.
ssize_t usb_gadget_endpoint_write(UsbGadgetEndpoint *ep, const void *bytes, size_t length, int timeout);
ssize_t usb_gadget_endpoint_read(UsbGadgetEndpoint *ep, void *bytes, size_t length, int timeout);
// wMaxPacketSize of the endpoint at the connection's speed.
size_t usb_gadget_endpoint_max_packet(const UsbGadgetEndpoint *ep);
// Takes the endpoint out of its device's list, closes its file and releases it.
void usb_gadget_endpoint_close(UsbGadgetEndpoint *ep);

// The byte blocks, exposed for tests. Each returns the length written into
// `out` (which must hold `cap` bytes), or 0 when the input is not valid.
size_t usb_gadget_config_block(const uint8_t *const *list, uint8_t *out, size_t cap);
size_t usb_gadget_ep0_block(const GadgetDescriptorSet *set, uint8_t *out, size_t cap);
size_t usb_gadget_ep_block(const uint8_t *fs_desc, const uint8_t *hs_desc, uint8_t *out, size_t cap);
// String descriptor `index` into out (at least 256 bytes); 0 when the index is unknown or the text is not valid UTF-8.
size_t usb_gadget_string_descriptor(const GadgetStrings *strings, uint8_t index, uint8_t *out);
