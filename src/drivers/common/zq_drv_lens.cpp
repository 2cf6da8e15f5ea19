/*
 * Scales lens intrinsics down to a frame size, dividing them by the whole-number ratio of the lens
 * size to the frame size.
 */
#include "zq_drv_lens.h"

#include "zq_drv_log.h"

namespace zq {

bool scale_lens(const zq_calib_len_param_t &src, zq_calib_len_param_t *out, uint32_t w, uint32_t h, const char *tag) {
    if (!out || w == 0 || h == 0) return false;
    const uint32_t sx = src.width / w, sy = src.height / h;
    // Rejects sizes that do not divide and a frame larger than the lens (ratio 0). For example, a
    // 640x480 lens and a 320x240 frame give ratio 2, which halves cx, cy, fx and fy.
    if (src.width % w != 0 || src.height % h != 0 || sx == 0 || sy == 0) {
        ZQ_DRV_LOG(LOG_LEVEL_WARN, tag, "[%s]lens param not match the frame size: lens: %dx%d, frame: %dx%d\n",
                   static_cast<int>(src.width), static_cast<int>(src.height), static_cast<int>(w), static_cast<int>(h));
        return false;
    }
    *out = src;
    out->cx = src.cx / sx;
    out->cy = src.cy / sy;
    out->fx = src.fx / sx;
    out->fy = src.fy / sy;
    out->width = w;
    out->height = h;
    return true;
}

} // namespace zq
