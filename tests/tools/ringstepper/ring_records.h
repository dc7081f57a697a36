// The self-checking payloads of the ring's test writers (ringstepper,
// ringunits): 16-byte records, the last one cut at the slot's length, each
//   0 u8 0xA5, 1 u8 run, 2 u16 frame number, 4 u8 chunk index,
//   5 u8 slots of the unit, 6 u8 check, 7 u8 0x3C,
//   8 u32 offset of the record in the payload, 12 u32 payload length
// with check = 0x5A ^ bytes 0-5 ^ bytes 12-15 (tests/scenarios/lib/ringcheck.py).
#pragma once

#include <stdint.h>
#include <string.h>

inline void ring_records_fill(uint8_t *p, uint32_t length, uint8_t run, uint16_t frame, uint8_t chunk, uint8_t slots)
{
    uint8_t rec[16];
    rec[0] = 0xA5;
    rec[1] = run;
    rec[2] = uint8_t(frame);
    rec[3] = uint8_t(frame >> 8);
    rec[4] = chunk;
    rec[5] = slots;
    rec[7] = 0x3C;
    memcpy(rec + 12, &length, 4);
    uint8_t check = 0x5A;
    for (int k : {0, 1, 2, 3, 4, 5, 12, 13, 14, 15})
        check ^= rec[k];
    rec[6] = check;
    for (uint32_t at = 0; at < length; at += 16) {
        memcpy(rec + 8, &at, 4);
        memcpy(p + at, rec, length - at < 16 ? length - at : 16);
    }
}
