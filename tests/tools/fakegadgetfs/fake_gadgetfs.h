// A fake gadgetfs for tests: the gadget side's file operations on
// /dev/gadget (open, read, write, ioctl, close, opendir; poll works natively)
// are caught by an interposer (shim.c) and served here; the host side is
// driven through the functions below, in-process or over the unix socket
// named by FAKE_GADGETFS_SOCK (see README.md).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>

// Directory that stands for /dev/gadget (FAKE_GADGETFS_DIR, default
// /tmp/fakegadgetfs), laid out afresh: the controller file named by
// FAKE_GADGETFS_UDC (default musb-hdrc) and nothing else.
void fake_gadgetfs_reset();

// Host side. Results: 0 ok, -1 refused (no device, no such endpoint, not
// connected), -2 timed out.
int fake_host_connect(uint32_t speed);
int fake_host_disconnect();
int fake_host_suspend();
enum FakeControlResult { FAKE_CONTROL_DATA = 0, FAKE_CONTROL_STALL = 1, FAKE_CONTROL_ACK = 2 };
// One control request; `answer` gets the data stage the gadget wrote.
// Returns a FakeControlResult, or -1/-2.
int fake_host_control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                      std::vector<uint8_t> &answer, int timeout_ms = 3000);
// Bulk data to the gadget's OUT endpoint of that address, cut into packets
// of the connection's size; waits while more than 1 MB is queued.
int fake_host_bulk_out(uint8_t address, const uint8_t *bytes, size_t length, int timeout_ms = 3000);
// One write of the gadget on its IN endpoint of that address.
int fake_host_bulk_in(uint8_t address, std::vector<uint8_t> &bytes, int timeout_ms = 3000);
// The gadget's next read on that OUT endpoint fails with `err` (EIO, say).
int fake_host_fail_read(uint8_t address, int err);
// Bytes queued towards the gadget on that OUT endpoint, not yet read.
size_t fake_host_out_pending(uint8_t address);
// One line per file: "<name> open=<0|1> enabled=<0|1> address=<hex> clear_halts=<n>",
// then "speed=<n> connected=<0|1>".
std::string fake_host_state();
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Used by shim.c: 1 when the path or descriptor belongs to the fake.
int fake_gadgetfs_path(const char *path, const char **name);
int fake_gadgetfs_is_fd(int fd);
const char *fake_gadgetfs_dir(void);
int fake_gadgetfs_open(const char *name);
long fake_gadgetfs_read(int fd, void *bytes, size_t length);
long fake_gadgetfs_write(int fd, const void *bytes, size_t length);
int fake_gadgetfs_ioctl(int fd, unsigned long request);
int fake_gadgetfs_close(int fd);
#ifdef __cplusplus
}
#endif
