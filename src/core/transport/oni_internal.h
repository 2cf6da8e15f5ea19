// Byte-level helpers and layout constants shared by the ONI writer and reader.
#pragma once

#include <cstdint>
#include <cstring>

namespace oni_detail {

constexpr char ONI_FILE_MAGIC[4] = {'N', 'I', '1', '0'};
constexpr char ONI_REC_MAGIC[4] = {'N', 'I', 'R', '\0'};
constexpr uint32_t ONI_FILE_HDR_SIZE = 24;
constexpr uint32_t ONI_REC_HDR_SIZE = 28;     // with the undo position
constexpr uint32_t ONI_REC_HDR_SIZE_OLD = 24; // version 1.0.0
constexpr uint32_t ONI_MAX_STRING = 256;      // string field length, NUL included

inline void put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t get_u32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t get_u64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

} // namespace oni_detail
