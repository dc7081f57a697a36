// tetherlink: the Android Open Accessory bridge between a phone on the USB
// host port and the USB clients' bridge server on 127.0.0.1:6000.
//
// The phone is switched into accessory mode with the identity below, its
// accessory interface is claimed, and bytes are copied both ways: the bulk IN
// endpoint to the TCP connection, the TCP connection to the bulk OUT endpoint.
#pragma once

#include <libusb.h>
#include <stdint.h>

constexpr uint16_t AOA_VENDOR = 0x18D1;
constexpr uint16_t AOA_PRODUCT = 0x2D00;
constexpr uint16_t AOA_PRODUCT_ADB = 0x2D01;
constexpr int AOA_INTERFACE = 0;
constexpr uint8_t AOA_GET_PROTOCOL = 51;
constexpr uint8_t AOA_SEND_STRING = 52;
constexpr uint8_t AOA_START = 53;
constexpr uint16_t BRIDGE_PORT = 6000;
constexpr int BRIDGE_CHUNK = 512;

// Manufacturer, model, description, version, URI, serial, by string index.
extern const char *const aoa_identity[6];

// Bytes from the TCP side, handed on to the phone.
using ForwardFn = void (*)(const uint8_t *bytes, uint16_t length);

// The accessory session, shared by the two bridge threads.
struct Tether {
    libusb_device_handle *handle = nullptr;
    uint8_t out_endpoint = 0;
    uint8_t in_endpoint = 0;
    int sock = -1;
    ForwardFn forward = nullptr;
};

extern Tether tether;
extern uint8_t verbose;

// An open handle of a phone in accessory mode, or nullptr.
libusb_device_handle *find_accessory();
// Protocol check and identity strings: 1 or -1.
int aoa_identify(libusb_device_handle *handle);
// Identify, switch to accessory mode and reopen the phone: a new handle or nullptr.
libusb_device_handle *aoa_start_accessory(libusb_device_handle *handle);
// Claims the accessory interface and finds its bulk endpoints into `tether`: 0 or -1.
int claim_accessory(libusb_device_handle *handle);

// Address of the first bulk endpoint of the given direction (LIBUSB_ENDPOINT_IN
// or LIBUSB_ENDPOINT_OUT) in interface `interface_number` of `config`; 0 when
// it has none.
uint8_t find_bulk_endpoint(const libusb_config_descriptor *config, int interface_number,
                           uint8_t direction);
// The same on the active configuration of `device`, in the accessory interface.
uint8_t find_bulk_out_endpoint(libusb_device *device);

// Connects to the bridge server; a failure ends the process with exit code 1.
void bridge_tcp_connect();
void tcp_to_usb_thread();
void usb_to_tcp_thread();
// The forward callback of the session: one bulk write to the OUT endpoint.
void usb_write(const uint8_t *bytes, uint16_t length);
// Set by the USB writer just before it ends the process.
bool tether_done();
