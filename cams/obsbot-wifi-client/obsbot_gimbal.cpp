/*
 * Drives the gimbal from the RC segment. A detached thread waits for the camera link, reads the
 * pan, tilt and roll outputs every 20 ms and hands them to obsbot_gimbal_pass, which updates the
 * shared ObsbotGimbal state. Each pass with a move sends one speed packet. The first idle pass
 * after a move sends the stop pair, and with the orientation lock on, the hold packet follows on
 * every idle pass. Packets leave here with zero CRC bytes, and the send function fills them in.
 */
#include "obsbot_gimbal.h"

#include <stdio.h>
#include <string.h>

#include <thread>

#include "mono_clock.h"
#include "obsbot_link.h"
#include "rc_segment.h"

namespace {

// Stores the float's bit pattern little-endian, with the lowest byte at `at`.
void put_f32(ObsbotPacket &p, size_t at, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    for (int i = 0; i < 4; i++)
        p[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

void put_u32(ObsbotPacket &p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

ObsbotPacket gimbal_packet(uint8_t b4, uint8_t b5)
{
    // Only the first four body bytes are set and the rest stay zero, so every gimbal packet is 36
    // bytes and offsets 12 to 35 lie inside the body.
    const uint8_t body[28] = {0x00, 0x53, 0x30, 0x25};
    return obsbot_make_packet(OBSBOT_KIND_COMMAND, b4, b5, body, sizeof body);
}

void send_packet(ObsbotPacket p, ObsbotSend send)
{
    send(p.data(), p.size());
}

double output(RcSegment *seg, int fn)
{
    double v;
    // The relaxed atomic load cannot tear a value the RC side is writing, though the value read
    // may be one pass old.
    __atomic_load(&seg->outputs[fn], &v, __ATOMIC_RELAXED);
    return v;
}

ObsbotGimbal gimbal;
RcSegment *segment = nullptr;

[[noreturn]] void gimbal_thread()
{
    for (;;) {
        while (!is_camera_connected())
            sleep_ms(OBSBOT_GIMBAL_IDLE_MS);
        // If the open at init failed, it is retried on each pass until the segment appears.
        if (!segment)
            segment = rc_segment_open();
        if (segment) {
            ObsbotCameraState *state = get_camera_state();
            bool lock = false;
            if (state) {
                // The flag is read under the state lock because the link thread rewrites the state
                // from camera replies; a missing state counts as unlocked.
                std::lock_guard<std::mutex> guard(camera_state_lock());
                lock = state->orientation_lock;
            }
            obsbot_gimbal_pass(gimbal, output(segment, RC_FN_PAN), output(segment, RC_FN_TILT),
                               output(segment, RC_FN_ROLL), lock, obsbot_send_packet);
        }
        sleep_ms(OBSBOT_GIMBAL_PASS_MS);
    }
}

} // namespace

ObsbotPacket obsbot_speed_packet(double pan, double tilt, double roll)
{
    ObsbotPacket p = gimbal_packet(0x03, 0xBB);
    // Each output is negated and scaled by 180; for example, a pan of 0.5 becomes -90.0f at offset
    // 20.
    put_f32(p, 12, static_cast<float>(roll * -180));
    put_f32(p, 16, static_cast<float>(tilt * -180));
    put_f32(p, 20, static_cast<float>(pan * -180));
    for (size_t at : {24, 28, 32})
        put_u32(p, at, 200);
    return p;
}

ObsbotPacket obsbot_hold_packet()
{
    ObsbotPacket p = gimbal_packet(0x0E, 0x2B);
    put_u32(p, 28, 120);
    put_u32(p, 32, 120);
    return p;
}

void obsbot_gimbal_speed(ObsbotGimbal &g, double pan, double tilt, double roll, ObsbotSend send)
{
    if (pan == 0 && tilt == 0 && roll == 0) {
        // The moving flag makes the stop pair go out once per release rather than every 20 ms.
        if (!g.moving)
            return;
        g.moving = false;
        fputs("Stop gimbal\n", stderr);
        const uint8_t stop[] = {0x00, 0x51, 0x60, 0x22};
        const uint8_t level[] = {0x00, 0x53, 0x30, 0x51, 0x00, 0x01};
        send_packet(obsbot_make_packet(OBSBOT_KIND_COMMAND, 0x00, 0x92, stop, sizeof stop), send);
        send_packet(obsbot_make_packet(OBSBOT_KIND_COMMAND, 0x00, 0x93, level, sizeof level), send);
        return;
    }
    g.moving = true;
    send_packet(obsbot_speed_packet(pan, tilt, roll), send);
}

void obsbot_gimbal_pass(ObsbotGimbal &g, double pan, double tilt, double roll, bool orientation_lock,
                        ObsbotSend send)
{
    g.pan = pan;
    g.tilt = tilt;
    g.roll = roll;
    if (pan != 0 || tilt != 0 || roll != 0) {
        obsbot_gimbal_speed(g, pan, tilt, roll, send);
        return;
    }
    obsbot_gimbal_speed(g, 0, 0, 0, send);
    // Goes out on every idle pass while locked, after the stop pair if one was sent.
    if (orientation_lock)
        send_packet(obsbot_hold_packet(), send);
}

void obsbot_gimbal_init()
{
    gimbal = ObsbotGimbal{};
    segment = rc_segment_open();
    if (!segment)
        segment = rc_segment_open();
    std::thread(gimbal_thread).detach();
}
