// The simulator's own checksums and segment header packing. Written apart
// from the library on purpose: tests compare the library against these.
#include "zsim.h"

#include <cstring>

namespace zsim {

// Both running sums are taken mod 255, s1 in the low byte and s2 in the high byte. For bytes {1,
// 2}: s1 1 then 3, s2 1 then 4, giving 0x0403.
uint16_t fletcher16(const uint8_t *data, size_t len) {
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < len; ++i) {
        s1 = (s1 + data[i]) % 255u;
        s2 = (s2 + s1) % 255u;
    }
    return uint16_t(s1 | (s2 << 8));
}

// CRC-16/XMODEM: polynomial 0x1021, initial 0, most significant bit first, no reflection or final
// xor; "123456789" gives 0x31C3.
uint16_t crc16_xmodem(const uint8_t *data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= uint16_t(data[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000u) ? uint16_t((crc << 1) ^ 0x1021u) : uint16_t(crc << 1);
    }
    return crc;
}

// Sums little-endian 32-bit words modulo 2^32; 1 to 3 trailing bytes are ignored, so fewer than 4
// bytes give 0.
uint32_t payload_sum32(const uint8_t *data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= len; i += 4)
        sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
               uint32_t(data[i + 3]) << 24;
    return sum;
}

uint32_t pack_time(unsigned hour, unsigned min, unsigned sec, unsigned usec) {
    // Bits 0-4 hold the hour, 5-10 the minute, 11-16 the second, and 17-31 the microseconds in 64
    // µs steps (999999 fits in 15 bits). For 12:34:56.000128: 12 + 1088 + 114688 + 262144 =
    // 377932.
    return (hour & 0x1Fu) | (min & 0x3Fu) << 5 | (sec & 0x3Fu) << 11 | ((usec >> 6) & 0x7FFFu) << 17;
}

namespace {
// Little-endian byte order for every multi-byte header field.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace

// Fields go in order at fixed offsets 0 through 35; the temperatures are stored as their
// two's-complement bit patterns.
void SegHeader::pack(uint8_t out[SEG_HDR_LEN]) const {
    put16(out + 0, sync);
    put16(out + 2, idx);
    put32(out + 4, len);
    put32(out + 8, frame_size);
    put16(out + 12, frame_idx);
    put16(out + 14, frame_format);
    put16(out + 16, width);
    put16(out + 18, height);
    put16(out + 20, uint16_t(temp0));
    put16(out + 22, uint16_t(temp1));
    put32(out + 24, time);
    put32(out + 28, meta_or_sum);
    out[32] = flags;
    out[33] = opts;
    put16(out + 34, hdr_cksum);
}

// Reads the same offsets as pack, so unpack(pack(h)) gives back every field of h.
SegHeader SegHeader::unpack(const uint8_t in[SEG_HDR_LEN]) {
    SegHeader h;
    h.sync = get16(in + 0);
    h.idx = get16(in + 2);
    h.len = get32(in + 4);
    h.frame_size = get32(in + 8);
    h.frame_idx = get16(in + 12);
    h.frame_format = get16(in + 14);
    h.width = get16(in + 16);
    h.height = get16(in + 18);
    h.temp0 = int16_t(get16(in + 20));
    h.temp1 = int16_t(get16(in + 22));
    h.time = get32(in + 24);
    h.meta_or_sum = get32(in + 28);
    h.flags = in[32];
    h.opts = in[33];
    h.hdr_cksum = get16(in + 34);
    return h;
}

} // namespace zsim
