/*
 * Drives a USB device through gadgetfs. usb_gadget_device_open finds a controller's control file
 * under USB_GADGET_DIR and writes it a block holding both configurations and the device
 * descriptor. usb_gadget_ep0_events reads gadgetfs events from that file, answers standard setup
 * requests itself, and reports connect, disconnect, suspend and endpoint enable or disable to the
 * device's one callback. SET_CONFIGURATION opens an endpoint file for each endpoint descriptor in
 * the full-speed list, writes its descriptor block, links it on the device's endpoint list, then
 * notifies ENABLED; configuration 0 and device close undo this. Endpoint I/O is plain read and
 * write, at most one packet of the speed recorded at connect.
 */
#include "usb-gadget.h"

#include <cassert>
#include <cstddef>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// usb_gadget_ep0_events counts events by dividing the bytes read by this size.
static_assert(sizeof(struct usb_gadgetfs_event) == 12, "gadgetfs events are 12 bytes");

namespace {

// Each directory entry is checked against all of these names, so whichever matching entry readdir
// returns first is used, not the first name listed.
const char *const controller_names[] = {"fe980000.usb", "20980000.usb", "3f980000.usb", "musb-hdrc"};

// Level 1: failures; level 2: the trace of events and requests.
void gadget_log(const UsbGadgetDevice *dev, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void gadget_log(const UsbGadgetDevice *dev, int level, const char *fmt, ...)
{
    // A null device or a level above dev->debug prints nothing; level 1 shows failures, level 2
    // adds the trace.
    if (!dev || dev->debug < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}

// USB fields are little-endian whatever the host CPU's order.
uint16_t get_u16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

std::string gadget_path(const std::string &name) { return std::string(USB_GADGET_DIR) + "/" + name; }

// Byte 2 is bEndpointAddress, and its low four bits are the number: 0x86 gives 6.
size_t endpoint_number(const uint8_t *desc) { return desc[2] & 0x0F; }
// Bytes 4-5 are wMaxPacketSize: bytes 0x00, 0x02 give 512, and 64, 0 gives 64.
size_t max_packet(const uint8_t *desc) { return get_u16(desc + 4); }

const uint8_t *const *config_list_for_speed(const GadgetDescriptorSet *set, uint32_t speed)
{
    // Falls back to full speed for any other speed or when the set has no high-speed list.
    if (speed == USB_GADGET_HIGH_SPEED && set->high_speed)
        return set->high_speed;
    return set->full_speed;
}

bool write_all(int fd, const uint8_t *bytes, size_t length)
{
    // A single write; a short write counts as failure and is not retried.
    ssize_t n = write(fd, bytes, length);
    return n >= 0 && size_t(n) == length;
}

// gadgetfs conventions on the control file: a zero-length read in the
// request's own direction acknowledges it, one against it stalls it.
void ep0_stall(UsbGadgetDevice *dev, const usb_ctrlrequest &ctrl)
{
    // The result is discarded: a stall has no outcome the caller could act on.
    uint8_t none = 0;
    ssize_t r;
    if (ctrl.bRequestType & USB_DIR_IN)
        r = read(dev->ep0.fd, &none, 0);
    else
        r = write(dev->ep0.fd, &none, 0);
    (void)r;
}

void ep0_ack(UsbGadgetDevice *dev)
{
    // Suits only host-to-device requests, by the rule above; both callers accept only bRequestType
    // 0x00 or 0x01.
    uint8_t none = 0;
    ssize_t r = read(dev->ep0.fd, &none, 0);
    (void)r;
}

void ep0_answer(UsbGadgetDevice *dev, const uint8_t *bytes, size_t length)
{
    // This is the data stage of an IN request; a failure is only logged, since the host times out
    // on its side.
    if (!write_all(dev->ep0.fd, bytes, length))
        gadget_log(dev, 1, "gadgetlib: setup: answer of %zu bytes not written\n", length);
}

void notify(UsbGadgetDevice *dev, uint32_t type, uint32_t number)
{
    if (!dev->callback)
        return;
    // The event lives on this stack frame, so the callback must not keep its pointer.
    UsbGadgetEvent event{type, number};
    dev->callback(dev, &event, dev->user);
}

bool ep_name_in_use(const UsbGadgetDevice *dev, const char *name)
{
    // Compares by content, std::string against the C name, so an already-open file is never
    // matched twice.
    for (const UsbGadgetEndpoint *ep = dev->endpoints; ep; ep = ep->next)
        if (ep->name == name)
            return true;
    return false;
}

// Does the entry name "ep<N>[in|out][-bulk|-iso|-int]" fit the descriptor?
bool ep_name_matches(const char *name, const uint8_t *desc)
{
    // Example: "ep2out-bulk" against the bulk OUT descriptor: 2 matches, 0x02 has no IN bit, "out"
    // is consumed, and "-bulk" matches type bulk, so the result is true.
    const char *p = name + 2;
    if (*p < '0' || *p > '9')
        return true; // controllers whose endpoint files carry no number
    unsigned number = 0;
    while (*p >= '0' && *p <= '9') {
        number = number * 10 + unsigned(*p - '0');
        // Stops long digit runs before the unsigned count can wrap; no endpoint number exceeds 15
        // anyway.
        if (number > 255)
            return false;
        p++;
    }
    if (number != endpoint_number(desc))
        return false;
    bool in = desc[2] & USB_DIR_IN;
    if (strncmp(p, "in", 2) == 0) {
        if (!in)
            return false;
        p += 2;
    } else if (strncmp(p, "out", 3) == 0) {
        if (in)
            return false;
        p += 3;
    }
    // A name with a number but no direction or type suffix fits any descriptor with that number.
    if (*p == '\0')
        return true;
    unsigned type = desc[3] & USB_ENDPOINT_XFERTYPE_MASK;
    if (strcmp(p, "-bulk") == 0)
        return type == USB_ENDPOINT_XFER_BULK;
    if (strcmp(p, "-iso") == 0)
        return type == USB_ENDPOINT_XFER_ISOC;
    if (strcmp(p, "-int") == 0)
        return type == USB_ENDPOINT_XFER_INT;
    // Any other suffix is treated as no match.
    return false;
}

bool find_ep(UsbGadgetDevice *dev, const uint8_t *desc, std::string &found)
{
    // Needs an open device, because ep0's name is one of the entries skipped.
    assert(dev->ep0.fd >= 0 && "handle->ep0");
    DIR *dir = opendir(USB_GADGET_DIR);
    if (!dir)
        return false;
    bool ok = false;
    while (dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        // Skips ep0, non-endpoint entries and files already taken, so two descriptors never get
        // the same file.
        if (dev->ep0.name == name || strncmp(name, "ep", 2) != 0 || ep_name_in_use(dev, name))
            continue;
        if (ep_name_matches(name, desc)) {
            found = name;
            ok = true;
            break;
        }
    }
    closedir(dir);
    return ok;
}

bool open_ep(UsbGadgetDevice *dev, UsbGadgetEndpoint *ep)
{
    ep->fd = open(gadget_path(ep->name).c_str(), O_RDWR | O_CLOEXEC);
    if (ep->fd < 0)
        return false;
    // 4 tag bytes plus two 7-byte endpoint descriptors: 18 bytes.
    uint8_t block[4 + 2 * USB_DT_ENDPOINT_SIZE];
    size_t length = usb_gadget_ep_block(ep->fs_desc, ep->hs_desc, block, sizeof block);
    // On failure the file is closed and fd reset, so the caller can delete ep without leaking a
    // descriptor.
    if (length == 0 || !write_all(ep->fd, block, length)) {
        gadget_log(dev, 1, "gadgetlib: open_ep: can't write config\n");
        close(ep->fd);
        ep->fd = -1;
        return false;
    }
    return true;
}

void unlink_ep(UsbGadgetEndpoint *ep)
{
    UsbGadgetDevice *dev = ep->device;
    if (!dev)
        return;
    // The pointer-to-pointer walk removes the head without a special case; an endpoint not on the
    // list is left alone.
    for (UsbGadgetEndpoint **link = &dev->endpoints; *link; link = &(*link)->next) {
        if (*link == ep) {
            *link = ep->next;
            break;
        }
    }
    ep->next = nullptr;
}

// Drops every open endpoint. The callback hears of each one before its file
// closes, so that a user still reading or writing it can stop first.
void close_all_endpoints(UsbGadgetDevice *dev, bool notify_user)
{
    // The head is reread each round, so whatever the callback closed is not closed twice, and the
    // loop ends when the list is empty.
    while (UsbGadgetEndpoint *ep = dev->endpoints) {
        if (notify_user)
            notify(dev, USB_GADGET_EVENT_DISABLED, uint32_t(endpoint_number(ep->fs_desc)));
        // The callback may have closed it already.
        if (dev->endpoints == ep)
            usb_gadget_endpoint_close(ep);
    }
}

bool set_config(UsbGadgetDevice *dev, unsigned value)
{
    // Configuration 0 deconfigures: every endpoint is disabled, then closed.
    if (value == 0) {
        close_all_endpoints(dev, true);
        return true;
    }
    const uint8_t *config = dev->set->full_speed[0];
    // Only the full-speed configuration's bConfigurationValue, byte 5 (1 for config_desc), is
    // accepted; any other value is stalled.
    if (value != config[5]) {
        gadget_log(dev, 1, "gadgetlib: setup: set_config failed\n");
        return false;
    }
    // Endpoints come from the full-speed list, and each is paired with the high-speed descriptor
    // of the same number, if there is one.
    for (const uint8_t *const *d = dev->set->full_speed; *d; d++) {
        const uint8_t *desc = *d;
        if (desc[1] != USB_DT_ENDPOINT)
            continue;
        unsigned number = unsigned(endpoint_number(desc));
        assert(number != 0 && "number");
        const uint8_t *hs = nullptr;
        if (dev->set->high_speed)
            for (const uint8_t *const *h = dev->set->high_speed; *h; h++)
                if ((*h)[1] == USB_DT_ENDPOINT && endpoint_number(*h) == number) {
                    hs = *h;
                    break;
                }
        std::string name;
        if (!find_ep(dev, desc, name)) {
            gadget_log(dev, 1, "gadgetlib: set_config: find_ep failed\n");
            gadget_log(dev, 1, "gadgetlib: setup: set_config failed\n");
            return false;
        }
        auto *ep = new UsbGadgetEndpoint;
        ep->name = name;
        ep->fs_desc = desc;
        ep->hs_desc = hs;
        if (!open_ep(dev, ep)) {
            gadget_log(dev, 1, "gadgetlib: set_config: %s open failed\n", name.c_str());
            delete ep;
            gadget_log(dev, 1, "gadgetlib: setup: set_config failed\n");
            return false;
        }
        ep->device = dev;
        // Each new endpoint goes to the front, so the list ends up in reverse descriptor order.
        ep->next = dev->endpoints;
        dev->endpoints = ep;
        gadget_log(dev, 2, "gadgetlib: set_config: %s opened\n", name.c_str());
        // Notified only after linking, so the callback's usb_gadget_endpoint_by_number finds it.
        notify(dev, USB_GADGET_EVENT_ENABLED, number);
    }
    return true;
}

void handle_get_descriptor(UsbGadgetDevice *dev, const usb_ctrlrequest &ctrl)
{
    uint16_t value = ctrl.wValue, length = ctrl.wLength;
    uint8_t block[1024];
    switch (value >> 8) {
    case USB_DT_DEVICE:
        // The 18-byte device descriptor is cut to wLength when the host asks for less.
        ep0_answer(dev, dev->set->device, length < USB_DT_DEVICE_SIZE ? length : USB_DT_DEVICE_SIZE);
        return;
    case USB_DT_CONFIG: {
        // The configuration of the connection's own speed, cut to what the
        // host asked for: its first request is for the 9-byte header alone.
        size_t total = usb_gadget_config_block(config_list_for_speed(dev->set, dev->speed), block, sizeof block);
        if (total == 0) {
            // The block builder found a malformed list or ran out of the 1024 bytes.
            errno = EINVAL;
            ep0_stall(dev, ctrl);
            return;
        }
        ep0_answer(dev, block, length < total ? length : total);
        return;
    }
    case USB_DT_STRING: {
        // The low byte of wValue is the string index; the language id in wIndex is not checked.
        size_t total = usb_gadget_string_descriptor(dev->set->strings, uint8_t(value & 0xFF), block);
        if (total == 0) {
            ep0_stall(dev, ctrl);
            return;
        }
        ep0_answer(dev, block, length < total ? length : total);
        return;
    }
    default:
        // Any other descriptor type, such as a device qualifier, is stalled.
        ep0_stall(dev, ctrl);
    }
}

void handle_set_interface(UsbGadgetDevice *dev, const usb_ctrlrequest &ctrl)
{
    // Only interface 0 with alternate setting 0 exists; anything else is stalled.
    if (ctrl.wValue != 0 || ctrl.wIndex != 0) {
        ep0_stall(dev, ctrl);
        return;
    }
    bool failed = false;
    for (UsbGadgetEndpoint *ep = dev->endpoints; ep; ep = ep->next) {
        int result = 0;
        // An endpoint with no open file counts as cleared.
        if (ep->fd >= 0)
            result = ioctl(ep->fd, GADGETFS_CLEAR_HALT);
        gadget_log(dev, result < 0 ? 1 : 2, "gadgetlib: setup: clear halt %s %d %d\n", ep->name.c_str(), ep->fd, result);
        if (result < 0)
            failed = true;
    }
    if (failed)
        ep0_stall(dev, ctrl);
    else
        ep0_ack(dev);
}

void handle_setup(UsbGadgetDevice *dev, const usb_ctrlrequest &ctrl)
{
    gadget_log(dev, 2,
               "gadgetlib: setup: ctrl->bRequestType = %d, ctrl->bRequest = %d, ctrl->wValue = %d, "
               "ctrl->wIndex = %d, ctrl->wLength = %d\n",
               ctrl.bRequestType, ctrl.bRequest, ctrl.wValue, ctrl.wIndex, ctrl.wLength);
    // Class and vendor requests are all stalled.
    if ((ctrl.bRequestType & USB_TYPE_MASK) != USB_TYPE_STANDARD) {
        ep0_stall(dev, ctrl);
        return;
    }
    // The bRequestType checks are exact: 0x80 and 0x81 are device-to-host to the device and to the
    // interface, and 0x00 and 0x01 are host-to-device to the same.
    if (ctrl.bRequest == USB_REQ_GET_DESCRIPTOR && ctrl.bRequestType == 0x80) {
        handle_get_descriptor(dev, ctrl);
    } else if (ctrl.bRequest == USB_REQ_SET_CONFIGURATION && ctrl.bRequestType == 0x00) {
        if (set_config(dev, ctrl.wValue))
            ep0_ack(dev);
        else
            ep0_stall(dev, ctrl);
    } else if (ctrl.bRequest == USB_REQ_GET_INTERFACE && ctrl.bRequestType == 0x81) {
        if (ctrl.wIndex != 0 || ctrl.wLength > 1) {
            ep0_stall(dev, ctrl);
            return;
        }
        uint8_t alternate = 0;
        // Answers alternate setting 0 with wLength bytes, so a wLength of 0 sends a zero-length
        // data stage.
        ep0_answer(dev, &alternate, ctrl.wLength);
    } else if (ctrl.bRequest == USB_REQ_SET_INTERFACE && ctrl.bRequestType == 0x01) {
        handle_set_interface(dev, ctrl);
    } else {
        ep0_stall(dev, ctrl);
    }
}

bool open_ep0(UsbGadgetDevice *dev)
{
    const GadgetDescriptorSet *set = dev->set;
    // Both lists must start with a configuration descriptor, because usb_gadget_config_block
    // patches its total length and handle_get_descriptor serves it.
    if (set->full_speed[0] == nullptr || set->full_speed[0][1] != USB_DT_CONFIG ||
        (set->high_speed && (set->high_speed[0] == nullptr || set->high_speed[0][1] != USB_DT_CONFIG))) {
        errno = EINVAL;
        return false;
    }
    uint8_t block[2048];
    size_t length = usb_gadget_ep0_block(set, block, sizeof block);
    if (length == 0) {
        errno = EINVAL;
        return false;
    }
    dev->ep0.fd = open(gadget_path(dev->ep0.name).c_str(), O_RDWR | O_CLOEXEC);
    if (dev->ep0.fd < 0)
        return false;
    if (!write_all(dev->ep0.fd, block, length)) {
        gadget_log(dev, 1, "gadgetlib: open_ep0: can't write config\n");
        close(dev->ep0.fd);
        dev->ep0.fd = -1;
        return false;
    }
    return true;
}

} // namespace

// Concatenates the list's descriptors and patches wTotalLength into bytes 2-3. Example: 9+9+7+7
// gives 32, so out[2] is 32 and out[3] is 0. Returns 0 for a list not headed by a configuration, a
// length byte below 2, or a total above cap or 65535.
size_t usb_gadget_config_block(const uint8_t *const *list, uint8_t *out, size_t cap)
{
    if (!list || !list[0] || list[0][1] != USB_DT_CONFIG)
        return 0;
    size_t used = 0;
    for (const uint8_t *const *d = list; *d; d++) {
        size_t length = (*d)[0];
        if (length < 2 || used + length > cap || used + length > 0xFFFF)
            return 0;
        memcpy(out + used, *d, length);
        used += length;
    }
    put_u16(out + 2, uint16_t(used));
    return used;
}

// Layout: a 4-byte tag of 0, the full-speed configuration, the high-speed one if present, then the
// 18-byte device descriptor. Example: 4+32+32+18 gives 86 bytes. Returns 0 if anything fails or
// does not fit.
size_t usb_gadget_ep0_block(const GadgetDescriptorSet *set, uint8_t *out, size_t cap)
{
    if (!set || !set->device || cap < 4)
        return 0;
    uint32_t tag = 0;
    memcpy(out, &tag, 4);
    size_t used = 4;
    size_t n = usb_gadget_config_block(set->full_speed, out + used, cap - used);
    if (n == 0)
        return 0;
    used += n;
    if (set->high_speed) {
        n = usb_gadget_config_block(set->high_speed, out + used, cap - used);
        if (n == 0)
            return 0;
        used += n;
    }
    if (used + USB_DT_DEVICE_SIZE > cap)
        return 0;
    memcpy(out + used, set->device, USB_DT_DEVICE_SIZE);
    return used + USB_DT_DEVICE_SIZE;
}

size_t usb_gadget_ep_block(const uint8_t *fs_desc, const uint8_t *hs_desc, uint8_t *out, size_t cap)
{
    // 4 tag bytes plus 7 per descriptor: 18 with a high-speed descriptor, 11 without.
    size_t need = 4 + USB_DT_ENDPOINT_SIZE + (hs_desc ? USB_DT_ENDPOINT_SIZE : 0);
    if (!fs_desc || cap < need)
        return 0;
    uint32_t tag = 1;
    memcpy(out, &tag, 4);
    memcpy(out + 4, fs_desc, USB_DT_ENDPOINT_SIZE);
    if (hs_desc)
        memcpy(out + 4 + USB_DT_ENDPOINT_SIZE, hs_desc, USB_DT_ENDPOINT_SIZE);
    return need;
}

size_t usb_gadget_string_descriptor(const GadgetStrings *strings, uint8_t index, uint8_t *out)
{
    if (!strings)
        return 0;
    // Index 0 is the language list: a single id, 4 bytes in all.
    if (index == 0) {
        out[0] = 4;
        out[1] = USB_DT_STRING;
        put_u16(out + 2, strings->language);
        return 4;
    }
    const char *text = nullptr;
    for (size_t i = 0; i < strings->count; i++)
        if (strings->entries[i].id == index) {
            text = strings->entries[i].text;
            break;
        }
    if (!text) {
        errno = EINVAL;
        return 0;
    }
    const auto *s = reinterpret_cast<const uint8_t *>(text);
    size_t bytes = strlen(text);
    // At most 126 UTF-16 units, so the length byte 2+2*units stays at or below 254. out must hold
    // that many bytes.
    size_t limit = bytes < 126 ? bytes : 126;
    size_t units = 0;
    // Decodes 1- to 3-byte UTF-8 sequences into single UTF-16 units. A 4-byte sequence (beyond 16
    // bits) or a stray continuation byte fails with EINVAL. Example: "Android" gives 7 units, 16
    // bytes.
    for (size_t i = 0; i < bytes && units < limit;) {
        uint32_t c = s[i];
        size_t extra;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            c &= 0x0F;
        } else {
            errno = EINVAL;
            return 0;
        }
        // A lead byte whose continuation bytes would run past the string's end.
        if (i + extra >= bytes && extra > 0) {
            errno = EINVAL;
            return 0;
        }
        for (size_t k = 1; k <= extra; k++) {
            if ((s[i + k] & 0xC0) != 0x80) {
                errno = EINVAL;
                return 0;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Values in the surrogate range are rejected, since alone they are not valid UTF-16.
        if (c >= 0xD800 && c <= 0xDFFF) {
            errno = EINVAL;
            return 0;
        }
        put_u16(out + 2 + 2 * units, uint16_t(c));
        units++;
        i += 1 + extra;
    }
    out[0] = uint8_t(2 + 2 * units);
    out[1] = USB_DT_STRING;
    return 2 + 2 * units;
}

UsbGadgetDevice *usb_gadget_device_open(const GadgetDescriptorSet *set)
{
    if (!set || !set->device || !set->full_speed) {
        errno = EINVAL;
        return nullptr;
    }
    DIR *dir = opendir(USB_GADGET_DIR);
    if (!dir)
        return nullptr;
    std::string control;
    while (dirent *entry = readdir(dir)) {
        // Every directory entry is tested against every known name, and the first match ends the
        // scan.
        for (const char *name : controller_names)
            if (strcmp(entry->d_name, name) == 0) {
                control = name;
                break;
            }
        if (!control.empty())
            break;
    }
    closedir(dir);
    if (control.empty()) {
        errno = ENODEV;
        return nullptr;
    }
    auto *dev = new UsbGadgetDevice;
    dev->set = set;
    dev->ep0.name = control;
    dev->ep0.device = dev;
    if (!open_ep0(dev)) {
        // errno is saved because delete could change it before the caller reads it.
        int saved = errno;
        delete dev;
        errno = saved;
        return nullptr;
    }
    return dev;
}

// Builds one log line naming the searched names and gadget_dir, then the entries of udc_dir that
// do not start with a dot, sorted, or "holds none" when there are none or the directory cannot be
// opened.
std::string usb_gadget_missing_controller(const char *gadget_dir, const char *udc_dir)
{
    std::string line = "No USB device controller: looked for ";
    for (size_t i = 0; i < sizeof controller_names / sizeof controller_names[0]; i++)
        line += std::string(i == 0 ? "" : ", ") + controller_names[i];
    line += std::string(" in ") + gadget_dir + "; " + udc_dir;
    std::vector<std::string> found;
    if (DIR *dir = opendir(udc_dir)) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                found.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    if (found.empty())
        return line + " holds none";
    line += " holds";
    for (size_t i = 0; i < found.size(); i++)
        line += (i == 0 ? " " : ", ") + found[i];
    return line;
}

int usb_gadget_device_close(UsbGadgetDevice *dev)
{
    if (!dev) {
        errno = EINVAL;
        return -1;
    }
    // The control file is closed first, then the endpoints, without notifying the callback, so the
    // user must already have stopped reading and writing them.
    if (dev->ep0.fd >= 0)
        close(dev->ep0.fd);
    dev->ep0.fd = -1;
    close_all_endpoints(dev, false);
    delete dev;
    return 0;
}

void usb_gadget_set_callback(UsbGadgetDevice *dev, UsbGadgetCallback callback, void *user)
{
    dev->callback = callback;
    dev->user = user;
}

void usb_gadget_set_debug(UsbGadgetDevice *dev, int32_t level) { dev->debug = level; }

int usb_gadget_ep0_fd(const UsbGadgetDevice *dev) { return dev->ep0.fd; }

// The event's type and a connect's speed arrive as u32 values; loaded as
// their enums, a value outside them would be undefined.
static uint32_t event_word(const usb_gadgetfs_event &e, size_t offset)
{
    uint32_t word;
    memcpy(&word, reinterpret_cast<const uint8_t *>(&e) + offset, sizeof word);
    return word;
}

int usb_gadget_ep0_events(UsbGadgetDevice *dev)
{
    usb_gadgetfs_event events[5];
    // Up to 5 events per call; a trailing partial event is dropped by the division below.
    ssize_t n = read(dev->ep0.fd, events, sizeof events);
    if (n < 0) {
        gadget_log(dev, 1, "gadgetlib: ep0 read failed: %s\n", strerror(errno));
        return int(n);
    }
    size_t count = size_t(n) / sizeof events[0];
    gadget_log(dev, 2, "gadgetlib: %zu events received\n", count);
    for (size_t i = 0; i < count; i++) {
        const usb_gadgetfs_event &e = events[i];
        uint32_t type = event_word(e, offsetof(usb_gadgetfs_event, type));
        gadget_log(dev, 2, "gadgetlib: event %d\n", int(type));
        switch (type) {
        case GADGETFS_CONNECT:
            if (dev->callback) {
                // Recorded only when a callback is set. It is stored atomically because the read
                // thread reads it through usb_gadget_endpoint_max_packet.
                dev->speed = event_word(e, offsetof(usb_gadgetfs_event, u));
                gadget_log(dev, 2, "gadgetlib: connected with speed %d\n", int(dev->speed.load()));
                notify(dev, USB_GADGET_EVENT_CONNECTED, 0);
            }
            break;
        case GADGETFS_DISCONNECT:
            if (dev->callback) {
                dev->speed = 0;
                notify(dev, USB_GADGET_EVENT_DISCONNECTED, 0);
            }
            break;
        case GADGETFS_SETUP:
            // Setup requests are answered whether or not a callback is set.
            handle_setup(dev, e.u.setup);
            break;
        case GADGETFS_SUSPEND:
            notify(dev, USB_GADGET_EVENT_SUSPENDED, 0);
            break;
        default:
            break;
        }
    }
    // The bytes read, or the negative read result.
    return int(n);
}

UsbGadgetEndpoint *usb_gadget_endpoint_by_number(UsbGadgetDevice *dev, unsigned number)
{
    // Endpoint 0 is the control file embedded in the device; it is not on the endpoint list.
    if (number == 0)
        return &dev->ep0;
    // Matches on the number alone, direction ignored; the first match in list order wins.
    for (UsbGadgetEndpoint *ep = dev->endpoints; ep; ep = ep->next)
        if (endpoint_number(ep->fs_desc) == number)
            return ep;
    return nullptr;
}

size_t usb_gadget_endpoint_max_packet(const UsbGadgetEndpoint *ep)
{
    if (!ep || !ep->fs_desc)
        return 0;
    const UsbGadgetDevice *dev = ep->device;
    // Example: 512 for a high-speed bulk endpoint, 64 before connect or at full speed. It is 0 for
    // a null endpoint, so any nonzero length is then refused.
    if (dev && dev->speed == USB_GADGET_HIGH_SPEED && ep->hs_desc)
        return max_packet(ep->hs_desc);
    return max_packet(ep->fs_desc);
}

static bool endpoint_io_ready(UsbGadgetEndpoint *ep, size_t length, const char *what)
{
    if (!ep) {
        errno = EINVAL;
        return false;
    }
    if (ep->fd < 0) {
        gadget_log(ep->device, 1, "gadgetlib: %s: %s is closed\n", what, ep->name.c_str());
        errno = EINVAL;
        return false;
    }
    // Transfers are limited to one packet of the current speed, so callers must cut longer data
    // themselves, as gadget_write_all does.
    if (length > usb_gadget_endpoint_max_packet(ep)) {
        gadget_log(ep->device, 1, "gadgetlib: %s: too long message\n", what);
        errno = EINVAL;
        return false;
    }
    return true;
}

ssize_t usb_gadget_endpoint_write(UsbGadgetEndpoint *ep, const void *bytes, size_t length, int timeout)
{
    if (!endpoint_io_ready(ep, length, "usb_gadget_endpoint_write"))
        return -1;
    // A plain blocking write whose result and errno come straight from the system call.
    return write(ep->fd, bytes, length);
}

ssize_t usb_gadget_endpoint_read(UsbGadgetEndpoint *ep, void *bytes, size_t length, int timeout)
{
    if (!endpoint_io_ready(ep, length, "usb_gadget_endpoint_read"))
        return -1;
    // Blocks until data arrives or a signal interrupts it, which is how gadget.cpp stops its
    // reader.
    return read(ep->fd, bytes, length);
}

void usb_gadget_endpoint_close(UsbGadgetEndpoint *ep)
{
    assert(ep && "ep");
    // The embedded control endpoint is not closed here; usb_gadget_device_close closes it.
    if (ep->device && ep == &ep->device->ep0)
        return;
    unlink_ep(ep);
    if (ep->fd >= 0)
        close(ep->fd);
    ep->fd = -1;
    // The pointer is invalid after this, so callers must clear their copies first, as gadget.cpp
    // does.
    delete ep;
}
