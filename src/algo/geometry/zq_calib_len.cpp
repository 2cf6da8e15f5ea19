// Lens undistortion: builds a nearest-neighbour remapping table from a lens
// record (rational radial model k1 k2 p1 p2 k3 k4 k5 k6) and applies it to
// u16 and f32 images.
//
// A device's map is rebuilt by its driver (a new frequency, region or lens)
// while application threads may be undistorting with it: a new table is
// built aside and swapped in, and the old one freed, only while no
// undistortion reads a map (one process-wide reader-writer lock: reads
// share it, swaps are short).
#include "zelox.h"
#include "zq_calib_len_internal.h"
#include "zq_internal.h"
#include "zq_mat.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

pthread_rwlock_t g_maps_lock = PTHREAD_RWLOCK_INITIALIZER;

// Coefficient count: n_dcoef when non-zero (at most the 16 that exist),
// else the leading non-zero coefficients (NaN counts as non-zero).
int coef_count(const zq_calib_len_param_t *p) {
    int32_t n = p->n_dcoef;
    if (n > 16) n = 16;
    if (n == 0) {
        while (n < 16 && p->dcoef[n] != 0.0) n++;
    }
    return n < 0 ? 0 : n;
}

// double -> float without relying on out-of-range conversion.
float narrow(double v) {
    if (std::isnan(v)) return NAN;
    if (v > FLT_MAX) return INFINITY;
    if (v < -FLT_MAX) return -INFINITY;
    return static_cast<float>(v);
}

// Nearest source index along one axis of length n: trunc(s + 0.5) when it
// lies in 0 .. n-1, else -1 (also for NaN and infinities).
int64_t nearest(float s, uint32_t n) {
    const double t = static_cast<double>(s) + 0.5;
    if (!(t > -1.0 && t < static_cast<double>(n))) return -1;
    return static_cast<int64_t>(t);
}

// Installs a table (nullptr: none) and returns the previous one, which the
// caller frees once no reader can hold it.
uint32_t *swap_table(zq_calib_len_map_t *m, uint32_t *table, uint32_t count, uint32_t w, uint32_t h) {
    zq_rwlocker lk(&g_maps_lock, zq_rwlocker::writer);
    uint32_t *old = m->map;
    m->map = table;
    m->count = table ? count : 0;
    m->width = table ? w : 0;
    m->height = table ? h : 0;
    m->valid = table ? 1 : 0;
    return old;
}

void release(zq_calib_len_map_t *m) { free(swap_table(m, nullptr, 0, 0, 0)); }

} // namespace

bool zq_calib_len_new_camera(const zq_calib_len_param_t *lens, double kp[9]) {
    const uint32_t w = lens->width, h = lens->height;
    const int n = coef_count(lens);
    double k[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < n && i < 8; i++) k[i] = lens->dcoef[i];
    const double k1 = k[0], k2 = k[1], p1 = k[2], p2 = k[3], k3 = k[4], k4 = k[5], k5 = k[6], k6 = k[7];
    const double cx = lens->cx, cy = lens->cy, ifx = 1.0 / lens->fx, ify = 1.0 / lens->fy;

    // Outer box of the undistorted 9 x 9 grid that spans the image (up to
    // one past the last pixel).
    float ox0 = FLT_MAX, ox1 = -FLT_MAX, oy0 = FLT_MAX, oy1 = -FLT_MAX;
    for (int gy = 0; gy < 9; gy++) {
        for (int gx = 0; gx < 9; gx++) {
            const float X = static_cast<float>(gx) * static_cast<float>(w) / 8.0f;
            const float Y = static_cast<float>(gy) * static_cast<float>(h) / 8.0f;
            const double x0 = (X - cx) * ifx, y0 = (Y - cy) * ify;
            double x = x0, y = y0;
            for (int it = 0; it < 5; it++) {
                const double r2 = x * x + y * y;
                const double icdist = (1 + ((k6 * r2 + k5) * r2 + k4) * r2) / (1 + ((k3 * r2 + k2) * r2 + k1) * r2);
                const double dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
                const double dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
                x = (x0 - dx) * icdist;
                y = (y0 - dy) * icdist;
            }
            const float px = narrow(x), py = narrow(y);
            if (px < ox0) ox0 = px;
            if (px > ox1) ox1 = px;
            if (py < oy0) oy0 = py;
            if (py > oy1) oy1 = py;
        }
    }
    const float ow = ox1 - ox0, oh = oy1 - oy0;
    const float fxp = static_cast<float>(w - 1) / ow;
    const float fyp = static_cast<float>(h - 1) / oh;
    const double cxp = -static_cast<double>(fxp) * ox0;
    const double cyp = -static_cast<double>(fyp) * oy0;
    const double m[9] = {fxp, 0, cxp, 0, fyp, cyp, 0, 0, 1};
    memcpy(kp, m, sizeof(m));
    return std::isfinite(fxp) && std::isfinite(fyp) && std::isfinite(cxp) && std::isfinite(cyp);
}

int zq_calib_len_init_map(zq_calib_len_map_t *map, const zq_calib_len_param_t *lens) {
    if (!map) return 0;
    // Every failure below leaves no map (the previous one released).
    if (!lens) {
        release(map);
        ZQ_LOGE("[%s]no lens record\n");
        return 0;
    }
    const uint32_t w = lens->width, h = lens->height;
    ZQ_LOGT("[%s] len map: cx/cy/fx/fy=%.3f/%.3f/%.3f/%.3f, img=%u x %u, n_dcoef=%d\n", lens->cx, lens->cy, lens->fx,
            lens->fy, w, h, lens->n_dcoef);
    for (int i = 0; i < lens->n_dcoef && i < 16; i++) ZQ_LOGT("[%s]          coef[%d]: %f\n", i, lens->dcoef[i]);

    const uint64_t count = static_cast<uint64_t>(w) * h;
    if (count == 0) { // e.g. a zeroed record from a failed lens lookup
        ZQ_LOGW("[%s]no image size in lens record; no map\n");
        release(map);
        return 0;
    }
    if (count > ZQ_CALIB_LEN_MAX_PIXELS) {
        ZQ_LOGE("[%s]image size %u x %u too large\n", w, h);
        release(map);
        return 0;
    }
    uint32_t *table = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t)));
    if (!table) {
        ZQ_LOGE("[%s]malloc failed\n");
        release(map);
        return 0;
    }

    double kinv[9];
    const bool finite = zq_calib_len_new_camera(lens, kinv);
    if (!finite || !zq_mat33_invert(kinv, nullptr)) {
        // No usable new camera matrix (degenerate lens or image): no output
        // pixel has a source.
        ZQ_LOGW("[%s]lens gives no invertible camera matrix; map is empty\n");
        for (uint64_t i = 0; i < count; i++) table[i] = ZQ_CALIB_LEN_NO_SRC;
    } else {
        const int n = coef_count(lens);
        const double *c = lens->dcoef;
        const double k1 = c[0], k2 = c[1], p1 = c[2], p2 = c[3];
        const double k3 = n >= 5 ? c[4] : 0, k4 = n >= 6 ? c[5] : 0, k5 = n >= 7 ? c[6] : 0, k6 = n >= 8 ? c[7] : 0;
        const double fx = lens->fx, fy = lens->fy, cx = lens->cx, cy = lens->cy;
        const double *ir = kinv; // row by row
        uint32_t *out = table;
        for (uint32_t v = 0; v < h; v++) {
            double a = v * ir[1] + ir[2], b = v * ir[4] + ir[5], cc = v * ir[7] + ir[8];
            for (uint32_t u = 0; u < w; u++, a += ir[0], b += ir[3], cc += ir[6]) {
                const double iw = 1.0 / cc, x = a * iw, y = b * iw;
                const double x2 = x * x, y2 = y * y, r2 = x2 + y2, xy2 = 2 * x * y;
                const double kr = (1 + ((k3 * r2 + k2) * r2 + k1) * r2) / (1 + ((k6 * r2 + k5) * r2 + k4) * r2);
                const float sx = narrow(fx * (x * kr + p1 * xy2 + p2 * (r2 + 2 * x2)) + cx);
                const float sy = narrow(fy * (y * kr + p1 * (r2 + 2 * y2) + p2 * xy2) + cy);
                const int64_t iu = nearest(sx, w), iv = nearest(sy, h);
                *out++ = (iu < 0 || iv < 0) ? ZQ_CALIB_LEN_NO_SRC
                                            : static_cast<uint32_t>(iu + static_cast<int64_t>(w) * iv);
            }
        }
    }
    free(swap_table(map, table, static_cast<uint32_t>(count), w, h)); // a previous map is never leaked
    return static_cast<int>(count);
}

void zq_calib_len_uninit_map(zq_calib_len_map_t *map) {
    if (!map) return;
    release(map);
}

int zq_calib_len_update_map(zq_calib_len_map_t *map, const zq_calib_len_param_t *lens) {
    // The build releases the previous map itself; readers never see a gap.
    return zq_calib_len_init_map(map, lens);
}

namespace {

template <class T>
int undistort(const char *func, const zq_calib_len_map_t *m, T *dst, int dst_len, const T *src, int w, int h, T fill) {
    if (!m || !dst || !src) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]Wrong parameter: null argument\n", func);
        return 0;
    }
    zq_rwlocker lk(&g_maps_lock, zq_rwlocker::reader); // the table stays while it is read
    if (!m->valid || !m->map) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]no lens map\n", func);
        return 0;
    }
    if (w < 0 || h < 0 || static_cast<uint32_t>(w) != m->width || static_cast<uint32_t>(h) != m->height) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", func,
               static_cast<int>(m->width), static_cast<int>(m->height), w, h);
        return 0;
    }
    const uint32_t n = m->count;
    if (dst_len < 0 || static_cast<uint32_t>(dst_len) < n) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]dst_len too small: %d (image %dx%d)\n", func, dst_len, w, h);
        return 0;
    }
    T *out = dst;
    if (dst == src) {
        out = static_cast<T *>(malloc(static_cast<size_t>(n) * sizeof(T)));
        if (!out) {
            zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", func);
            return 0;
        }
    }
    const uint32_t *map = m->map;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t j = map[i];
        out[i] = j == ZQ_CALIB_LEN_NO_SRC ? fill : src[j];
    }
    if (out != dst) {
        memcpy(dst, out, static_cast<size_t>(n) * sizeof(T));
        free(out);
    }
    return 1;
}

} // namespace

int zq_calib_len_undistort_u16(const zq_calib_len_map_t *map, uint16_t *dst, int dst_len, const uint16_t *src, int w,
                               int h, uint16_t fill) {
    return undistort(__func__, map, dst, dst_len, src, w, h, fill);
}

int zq_calib_len_undistort_f32(const zq_calib_len_map_t *map, float *dst, int dst_len, const float *src, int w, int h,
                               float fill) {
    return undistort(__func__, map, dst, dst_len, src, w, h, fill);
}
