// 16zT: OpenNI's 16z depth code with an embedded value table.
//
// Layout: u16 N, N u16 table values, u16 table index of the first sample,
// then the 16z byte code of the following samples' table indexes. p is the
// index produced last:
//   byte < 0xE0   two nibbles, high first; a nibble d gives p - d + 6. A low
//                 nibble 0xD gives nothing, 0xF means an escape follows.
//   0xFF          escape: next byte b >= 0x80 gives p - (b - 192); b < 0x80
//                 gives b * 256 + the byte after it.
//   0xE0 + k      k = 0..30: repeats p 2k times (OpenNI decodes the whole
//                 range 0xE0..0xFE as runs).
#include "oni.h"
#include "oni_internal.h"

using namespace oni_detail;

int64_t oni_16zt_decode(const uint8_t *src, size_t src_len, uint8_t *dst, size_t capacity) {
    if (!src || !dst || src_len < 2) return -1;
    const uint64_t n_table = zq::get_le16(src);
    const uint64_t head = 2 + 2 * n_table + 2;
    if (head > src_len) return -1;
    const uint8_t *table = src + 2;
    const size_t out_max = capacity / 2;
    size_t out = 0;
    int64_t p = zq::get_le16(src + 2 + 2 * n_table);

    auto emit = [&](int64_t idx) -> bool {
        if (idx < 0 || static_cast<uint64_t>(idx) >= n_table || out >= out_max) return false;
        const uint8_t *v = table + 2 * idx;
        dst[2 * out] = v[0];
        dst[2 * out + 1] = v[1];
        ++out;
        return true;
    };

    if (!emit(p)) return -1;
    size_t i = static_cast<size_t>(head);
    auto escape = [&]() -> bool {
        if (i >= src_len) return false;
        const uint8_t b = src[i++];
        if (b >= 0x80) {
            p -= static_cast<int64_t>(b) - 192;
        } else {
            if (i >= src_len) return false;
            p = static_cast<int64_t>(b) * 256 + src[i++];
        }
        return emit(p);
    };

    while (i < src_len) {
        const uint8_t b = src[i++];
        if (b < 0xE0) {
            p = p - (b >> 4) + 6;
            if (!emit(p)) return -1;
            const uint8_t lo = b & 0x0F;
            if (lo == 0x0D) continue;
            if (lo == 0x0F) {
                if (!escape()) return -1;
                continue;
            }
            p = p - lo + 6;
            if (!emit(p)) return -1;
        } else if (b == 0xFF) {
            if (!escape()) return -1;
        } else {
            const size_t run = 2u * (b - 0xE0u);
            if (run > out_max - out) return -1;
            for (size_t k = 0; k < run; ++k) emit(p);
        }
    }
    return static_cast<int64_t>(out * 2);
}
