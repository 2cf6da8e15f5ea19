// TI OP8241 stub driver (see ti_drv.h for the frame layout and the decode).
#include "ti_drv.h"
#include "zq_nothrow.h"

#include "zq_bytes.h"
#include "zq_drv.h"
#include "zq_internal.h"

// Keeps only the device pointer. The stub has no private state, so priv stays as
// zq_drv_instance_new left it, and ti_uninit has nothing to release.
bool ti_init(zelox_drv_t *drv, zelox_dev_t *dev) {
    if (!drv) return false;
    drv->dev = dev;
    return true;
}

void ti_uninit(zelox_drv_t *) {}

// Width, height and depth come from the fixed TI_FRAME_* constants rather than the header. Only
// size, format and index are copied from hdr, and the payload pointer and its length are never
// read.
bool ti_frame_get_info(zelox_drv_t *, zelox_frame_info_t *finfo, const zq_frame_hdr_t *hdr, const void *, uint32_t) {
    if (!finfo || !hdr) return false;
    finfo->frame_size = hdr->frame_size;
    finfo->frame_format = hdr->frame_format;
    finfo->frame_idx = hdr->frame_idx;
    finfo->width = TI_FRAME_WIDTH;
    finfo->height = TI_FRAME_HEIGHT;
    finfo->depth = TI_FRAME_DEPTH;
    finfo->pixel_format = 0;
    finfo->priv_code = 0;
    return true;
}

// A missing finfo is -1, while an unsupported kind or a null buffer gives 0 bytes. Example: a
// 320x240 frame is 76800 pixels, and dst_size 100000 caps it at 50000. src_len 307200 leaves
// 76800, so 50000 pixels are written and 100000 returned.
int ti_frame_decode(zelox_drv_t *, uint16_t *dst, uint32_t dst_size, int type, const void *src, uint32_t src_len,
                    zelox_frame_info_t *finfo) {
    if (!finfo) return -1;
    if (type != ZQ_FRAME_FMT_DISTANCE && type != ZQ_FRAME_FMT_GRAY) return 0;
    if (!dst || !src) return 0;
    // The product is taken in 64 bits so that width x height cannot overflow before the clamps.
    uint64_t n = static_cast<uint64_t>(finfo->width) * finfo->height;
    if (n > dst_size / 2u) n = dst_size / 2u;
    if (n > src_len / 4u) n = src_len / 4u;
    // The byte count must fit the int result.
    if (n > 0x3FFFFFFFu) n = 0x3FFFFFFFu;
    const auto *s = static_cast<const uint8_t *>(src);
    if (type == ZQ_FRAME_FMT_DISTANCE) {
        // Each pixel reads 4 source bytes little-endian. Distance takes the phase from the high
        // half; gray keeps the low 12 bits of the amplitude half.
        for (uint64_t i = 0; i < n; i++) dst[i] = ti_px_dist_mm(zq::get_le32(s + 4 * i));
    } else {
        for (uint64_t i = 0; i < n; i++) dst[i] = static_cast<uint16_t>(zq::get_le32(s + 4 * i) & 0xFFFu);
    }
    return static_cast<int>(2 * n);
}

// The stub lists zero use cases.
int ti_use_case_list(zelox_drv_t *, zelox_use_case_info_t *, uint8_t) { return 0; }

// The core passes (0, 0, 2): the stub has no calibration and reports success.
int ti_calib_load(zelox_drv_t *, int a, int, int) { return a; }

int ti_reserved(zelox_drv_t *) { return 0; }

int ti_reserved2(zelox_drv_t *) { return 1; }

extern "C" const zelox_drv_ops_t ti_drv_ops = {
    .init = ZQ_NOTHROW_OP(ti_init),
    .uninit = ZQ_NOTHROW_OP(ti_uninit),
    .frame_get_info = ZQ_NOTHROW_OP(ti_frame_get_info),
    .frame_decode = ZQ_NOTHROW_OP(ti_frame_decode),
    .use_case_list = ZQ_NOTHROW_OP(ti_use_case_list),
    .calib_load = ZQ_NOTHROW_OP(ti_calib_load),
    .reserved = ZQ_NOTHROW_OP(ti_reserved),
    .reserved2 = ZQ_NOTHROW_OP(ti_reserved2),
};
