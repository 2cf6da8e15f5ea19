// Raw sub-frame unpacking: four sub-frames stacked vertically, each followed
// by its sensor metadata spread over three image rows.
#include "zq_rawsub.h"

#include "zq_bytes.h"
#include "zq_internal.h"

#include <cstring>

namespace {
constexpr size_t kMetaChunks = 3;
constexpr size_t kMetaChunk = 196; // 4-byte chunk header + 192 bytes
constexpr size_t kMetaChunkHdr = 4;
constexpr size_t kMetaBytes = 192;
constexpr size_t kSubFrames = 4;
} // namespace

int zq_raw_subframes_unpack(uint8_t *dst, uint32_t dst_len, const uint8_t *src, size_t src_len,
                            const zelox_frame_info_t *info) {
    if (!info) return -1;
    const char *tag;
    size_t words_per_px;
    switch (info->frame_format) {
    case FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4:
        tag = "_zelox_get_raw_frames_ex";
        words_per_px = 1;
        break;
    case FRAME_FMT_AB_DCSx4_RAW:
        tag = "_zelox_get_raw_ab_frames_ex";
        words_per_px = 2;
        break;
    default: return -1;
    }
    const size_t w = info->width, h = info->height, m = info->meta_size;
    const size_t W = w * words_per_px;
    const size_t out_size = 4 + 8 * (h + 3) * W;
    if (!dst || w == 0 || h == 0 || W > 0xFFFF || 4 * h + 12 > 0xFFFF || out_size > dst_len || out_size > 0x7FFFFFFF) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]wrong dst_len: %d (wxh=%dx%d), meta_size:%d\n", tag,
               static_cast<int>(dst_len), static_cast<int>(w), static_cast<int>(h), static_cast<int>(6 * W));
        return 0;
    }
    // The three metadata rows hold 192 samples each: narrower images cannot
    // carry them, and the metadata must hold its three chunks.
    if (W < kMetaBytes || m < kMetaChunks * kMetaChunk) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]frame too narrow or metadata too short: W=%d, meta_size=%d\n", tag,
               static_cast<int>(W), static_cast<int>(m));
        return 0;
    }
    const size_t px_bytes = 2 * W * h;
    const size_t sub_bytes = m + px_bytes;
    if (!src || src_len < kSubFrames * sub_bytes) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]wrong src_len: %d, need %d\n", tag,
               static_cast<int>(src_len > 0x7FFFFFFF ? 0x7FFFFFFF : src_len),
               static_cast<int>(kSubFrames * sub_bytes > 0x7FFFFFFF ? 0x7FFFFFFF : kSubFrames * sub_bytes));
        return 0;
    }

    memset(dst, 0, out_size);
    zq::put_le16(dst, static_cast<uint16_t>(W));
    zq::put_le16(dst + 2, static_cast<uint16_t>(4 * h + 12));
    uint8_t *out = dst + 4;
    const size_t block_bytes = 2 * W * (h + 3);
    for (size_t k = 0; k < kSubFrames; k++) {
        const uint8_t *sub = src + k * sub_bytes;
        uint8_t *plane = out + k * block_bytes;
        // Pixels: big-endian words, 11-bit two's complement in bits 14..4.
        const uint8_t *px = sub + m;
        const size_t n = W * h;
        for (size_t i = 0; i < n; i++) {
            uint16_t x = zq::get_be16(px + 2 * i);
            zq::put_le16(plane + 2 * i, static_cast<uint16_t>(zq_raw_sample(x)));
        }
        // Metadata rows: each byte of chunk r becomes one sample of row r.
        uint8_t *meta = plane + px_bytes;
        for (size_t r = 0; r < kMetaChunks; r++) {
            const uint8_t *chunk = sub + r * kMetaChunk + kMetaChunkHdr;
            for (size_t i = 0; i < kMetaBytes; i++) {
                zq::put_le16(meta + 2 * (r * W + i), chunk[i]);
            }
        }
    }
    return static_cast<int>(out_size);
}
