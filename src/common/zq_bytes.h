// The one set of byte-order helpers of the library. Every field of a camera
// stream, recording, calibration or lens file, frame file or transfer is
// read and written through these: they copy byte by byte, so they are safe
// on unaligned and packed data and independent of the host's byte order.
#pragma once

#include <cstdint>
#include <cstring>

namespace zq {

inline uint16_t get_le16(const void *src) {
    const auto *p = static_cast<const uint8_t *>(src);
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t get_le32(const void *src) {
    const auto *p = static_cast<const uint8_t *>(src);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_le64(const void *src) {
    const auto *p = static_cast<const uint8_t *>(src);
    return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
inline int16_t get_le16s(const void *src) { return static_cast<int16_t>(get_le16(src)); }
inline int32_t get_le32s(const void *src) { return static_cast<int32_t>(get_le32(src)); }
inline int64_t get_le64s(const void *src) { return static_cast<int64_t>(get_le64(src)); }
inline float get_le_f32(const void *src) {
    uint32_t u = get_le32(src);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
inline double get_le_f64(const void *src) {
    uint64_t u = get_le64(src);
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}
inline uint16_t get_be16(const void *src) {
    const auto *p = static_cast<const uint8_t *>(src);
    return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}
inline uint32_t get_be32(const void *src) {
    const auto *p = static_cast<const uint8_t *>(src);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void put_le16(void *dst, uint16_t v) {
    auto *p = static_cast<uint8_t *>(dst);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(void *dst, uint32_t v) {
    auto *p = static_cast<uint8_t *>(dst);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(void *dst, uint64_t v) {
    auto *p = static_cast<uint8_t *>(dst);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le_f32(void *dst, float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    put_le32(dst, u);
}
inline void put_le_f64(void *dst, double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    put_le64(dst, u);
}
inline void put_be16(void *dst, uint16_t v) {
    auto *p = static_cast<uint8_t *>(dst);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace zq
