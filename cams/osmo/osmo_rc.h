// The Osmo clients' RC thread: the RC segment's function outputs to camera
// and gimbal commands. The deliverable (osmo::select_deliverable) chooses the
// wired or the Wi-Fi form: gate, cycle, manual-focus handler, speed packets.
#pragma once

namespace osmo {

// Starts the thread (never joined); the DaemonLink set-up calls it once.
// The thread idles while telemetry_active() is 0. Returns 0.
int rc_control_init(int (*telemetry_active)());

// One cycle against the RC segment; the milliseconds to wait before the
// next. rc_control_reset forgets every edge, slider and stick state and
// takes the gate. For tests and the thread.
unsigned rc_control_pass();
void rc_control_reset(int (*telemetry_active)());

} // namespace osmo
