// Depth clean-up filters for u16 distance images: flying-pixel removal, hole
// filling and medians. Windows that reach past the image repeat its border
// pixels (clamped coordinates).
//
// The scalar functions here are the references. The AVX2 paths
// (zq_depth_filters_avx2.cpp), the AVX-512 5x5 fly-pixel filter
// (zq_depth_filters_avx512.cpp) and the histogram median
// (zq_median_generic.cpp) give identical results.
#include "zq_algo_internal.h"
#include "zq_median_net.h"

#include <cstdlib>
#include <cstring>

namespace zq::algo {

namespace {

inline size_t at(int i, int j, int w) {
    return static_cast<size_t>(i) * static_cast<size_t>(w) + static_cast<size_t>(j);
}

// Fly-pixel decision in exact 64-bit arithmetic: |p| v^2 stays below
// 2^31 x 2^32 and the squared gradients below 2 x (10 x 65535)^2 = 2^40, so
// nothing wraps whatever the distances and the factor. The 3x3 form divides
// (truncating toward zero), the 5x5 form shifts (toward minus infinity).
inline uint16_t flypix_keep_k3(uint16_t v, int32_t gx, int32_t gy, int p) {
    const int64_t lhs = static_cast<int64_t>(p) * v * v / 1024;
    const int64_t rhs = (static_cast<int64_t>(gx) * gx + static_cast<int64_t>(gy) * gy) / 4;
    return lhs >= rhs ? v : 0;
}

inline uint16_t flypix_keep_k5(uint16_t v, int32_t gx, int32_t gy, int p) {
    const int64_t lhs = (static_cast<int64_t>(p) * v * v) >> 8;
    const int64_t rhs = (static_cast<int64_t>(gx) * gx + static_cast<int64_t>(gy) * gy) >> 2;
    return lhs >= rhs ? v : 0;
}

inline int16_t as_i16(uint16_t v) { return static_cast<int16_t>(v); }

// Largest neighbour (int16 compare) of (i, j) in a (2r+1)^2 window with
// clamped coordinates, the centre offset excluded.
inline uint16_t hole_max(const uint16_t *img, int w, int h, int i, int j, int r) {
    int16_t m = INT16_MIN;
    for (int di = -r; di <= r; di++) {
        const int ii = clampi(i + di, 0, h - 1);
        for (int dj = -r; dj <= r; dj++) {
            if (di == 0 && dj == 0) continue;
            const int16_t v = as_i16(img[at(ii, clampi(j + dj, 0, w - 1), w)]);
            m = v > m ? v : m;
        }
    }
    return static_cast<uint16_t>(m);
}

#define ZQ_S_CE(a, b)                                                                                                  \
    {                                                                                                                  \
        const uint16_t lo_ = p[a] < p[b] ? p[a] : p[b];                                                                \
        const uint16_t hi_ = p[a] < p[b] ? p[b] : p[a];                                                                \
        p[a] = lo_;                                                                                                    \
        p[b] = hi_;                                                                                                    \
    }
#define ZQ_S_MN(a, b) p[a] = p[a] < p[b] ? p[a] : p[b];
#define ZQ_S_MX(a, b) p[b] = p[a] < p[b] ? p[b] : p[a];

} // namespace

void flypix_k3_seg(uint16_t *dst, const uint16_t *src, int w, int h, int p, int i, int j0, int j1) {
    const int iu = i > 0 ? i - 1 : 0, id = i < h - 1 ? i + 1 : h - 1;
    for (int j = j0; j < j1; j++) {
        const int jl = j > 0 ? j - 1 : 0, jr = j < w - 1 ? j + 1 : w - 1;
        auto x = [&](int ii, int jj) { return static_cast<int32_t>(src[at(ii, jj, w)]); };
        const int32_t gx = (x(iu, jr) + 2 * x(i, jr) + x(id, jr)) - (x(iu, jl) + 2 * x(i, jl) + x(id, jl));
        const int32_t gy = (x(id, jl) + 2 * x(id, j) + x(id, jr)) - (x(iu, jl) + 2 * x(iu, j) + x(iu, jr));
        dst[at(i, j, w)] = flypix_keep_k3(src[at(i, j, w)], gx, gy, p);
    }
}

void flypix_k5_seg(uint16_t *dst, const uint16_t *src, int w, int h, int p, int i, int j0, int j1) {
    int rows[5];
    for (int k = 0; k < 5; k++) rows[k] = clampi(i + k - 2, 0, h - 1);
    for (int j = j0; j < j1; j++) {
        int cols[5];
        for (int k = 0; k < 5; k++) cols[k] = clampi(j + k - 2, 0, w - 1);
        auto x = [&](int r, int c) { return static_cast<int32_t>(src[at(rows[r], cols[c], w)]); };
        int32_t gx = 0, gy = 0;
        for (int r = 0; r < 5; r++) gx += x(r, 0) + x(r, 1) - x(r, 3) - x(r, 4);
        for (int c = 0; c < 5; c++) gy += x(0, c) + x(1, c) - x(3, c) - x(4, c);
        dst[at(i, j, w)] = flypix_keep_k5(src[at(i, j, w)], gx, gy, p);
    }
}

void fhole_seg(uint16_t *dst, const uint16_t *img, int w, int h, int r, int i, int j0, int j1) {
    for (int j = j0; j < j1; j++) {
        const uint16_t v = img[at(i, j, w)];
        dst[at(i, j, w)] = as_i16(v) > 0 ? v : hole_max(img, w, h, i, j, r);
    }
}

void flypix_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h, int p) {
    for (int i = 0; i < h; i++) flypix_k3_seg(dst, src, w, h, p, i, 0, w);
}

void flypix_k5_scalar(uint16_t *dst, const uint16_t *src, int w, int h, int p) {
    for (int i = 0; i < h; i++) flypix_k5_seg(dst, src, w, h, p, i, 0, w);
}

// Pixel by pixel from the top-left, reading neighbours from `img`, which may
// be the destination itself (in-place mode: fills propagate right and down).
void fhole_generic(uint16_t *dst, const uint16_t *img, int w, int h, int r) {
    for (int i = 0; i < h; i++) fhole_seg(dst, img, w, h, r, i, 0, w);
}

void fhole_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h) { fhole_generic(dst, src, w, h, 1); }
void fhole_k5_scalar(uint16_t *dst, const uint16_t *src, int w, int h) { fhole_generic(dst, src, w, h, 2); }

void median_k3_scalar(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            uint16_t p[9];
            for (int r = 0; r < 3; r++)
                for (int c = 0; c < 3; c++)
                    p[r * 3 + c] = src[at(clampi(i + r - 1, 0, h - 1), clampi(j + c - 1, 0, w - 1), w)];
            for (int c = 0; c < 3; c++) {
                ZQ_MED_SORT3(ZQ_S_CE, c, c + 3, c + 6)
            }
            ZQ_MED9_SORTED_COLUMNS(ZQ_S_CE, ZQ_S_MN, ZQ_S_MX)
            dst[at(i, j, w)] = p[ZQ_MED9_OUT];
        }
}

void median_k5_scalar(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            uint16_t p[25];
            for (int r = 0; r < 5; r++)
                for (int c = 0; c < 5; c++)
                    p[r * 5 + c] = src[at(clampi(i + r - 2, 0, h - 1), clampi(j + c - 2, 0, w - 1), w)];
            for (int c = 0; c < 5; c++) {
                ZQ_MED_SORT5(ZQ_S_CE, c, c + 5, c + 10, c + 15, c + 20)
            }
            ZQ_MED25_SORTED_COLUMNS(ZQ_S_CE, ZQ_S_MN, ZQ_S_MX)
            dst[at(i, j, w)] = p[ZQ_MED25_OUT];
        }
}

} // namespace zq::algo

using namespace zq::algo;

namespace {

// In-place hole filling: src is copied into dst (memmove: the two may be the
// same buffer or overlap), then every neighbour is read from dst.
int fhole_entry(const char *func, uint16_t *dst, const uint16_t *src, int w, int h, int in_place, int r) {
    if (!size_ok(func, w, h)) return -1;
    if (!dst || !src) return -1;
    if (in_place) {
        memmove(dst, src, sizeof(uint16_t) * static_cast<size_t>(w) * static_cast<size_t>(h));
        fhole_generic(dst, dst, w, h, r);
    } else if (r == 1) {
        use_avx2() ? fhole_k3_avx2(dst, src, w, h) : fhole_k3_scalar(dst, src, w, h);
    } else {
        use_avx2() ? fhole_k5_avx2(dst, src, w, h) : fhole_k5_scalar(dst, src, w, h);
    }
    return 0;
}

} // namespace

extern "C" {

ZELOX_API int zq_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int p) {
    if (!size_ok(__func__, w, h)) return -1;
    if (!dst || !src) return -1;
    use_avx2() ? flypix_k3_avx2(dst, src, w, h, p) : flypix_k3_scalar(dst, src, w, h, p);
    return 0;
}

ZELOX_API void zq_flypix_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int p) {
    if (w < 2 || h < 2 || !dst || !src) return;
    if (use_avx512())
        flypix_k5_avx512(dst, src, w, h, p);
    else
        use_avx2() ? flypix_k5_avx2(dst, src, w, h, p) : flypix_k5_scalar(dst, src, w, h, p);
}

ZELOX_API int zq_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int in_place) {
    return fhole_entry(__func__, dst, src, w, h, in_place, 1);
}

ZELOX_API int zq_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int in_place) {
    return fhole_entry(__func__, dst, src, w, h, in_place, 2);
}

ZELOX_API void zq_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (!size_ok(__func__, w, h)) return;
    if (!dst || !src) return;
    if (!alloc_size_ok(w, h)) {
        ZQ_LOGE("[%s] wrong parameter:w/h=%d/%d\n", w, h);
        return;
    }
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    memmove(dst, src, sizeof(uint16_t) * n);
    // Chessboard distance transform in two passes: D is each pixel's
    // distance to the valid pixel whose value it holds (0 for a valid pixel,
    // kFar while none has reached it). A pass offers each pixel its
    // neighbours' distances plus one and takes the first strictly nearer
    // one; forward over the neighbours above-left, above, above-right and
    // left, backward (from the last pixel) over below-right, below,
    // below-left and right. After both passes D is the exact distance to the
    // nearest valid pixel, and dst holds that pixel's value. Without any
    // valid pixel nothing is offered and dst stays a copy of src.
    constexpr uint32_t kFar = UINT32_MAX / 2;
    uint32_t *D = static_cast<uint32_t *>(ZQ_XMALLOC(sizeof(uint32_t) * n, -3));
    for (size_t k = 0; k < n; k++) D[k] = static_cast<int16_t>(dst[k]) > 0 ? 0 : kFar;
    auto offer = [D, dst](size_t o, size_t from) {
        if (D[from] + 1 < D[o]) {
            D[o] = D[from] + 1;
            dst[o] = dst[from];
        }
    };
    const size_t W = static_cast<size_t>(w);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            const size_t o = static_cast<size_t>(i) * W + static_cast<size_t>(j);
            if (D[o] == 0) continue;
            if (i > 0) {
                if (j > 0) offer(o, o - W - 1);
                offer(o, o - W);
                if (j + 1 < w) offer(o, o - W + 1);
            }
            if (j > 0) offer(o, o - 1);
        }
    for (int i = h - 1; i >= 0; i--)
        for (int j = w - 1; j >= 0; j--) {
            const size_t o = static_cast<size_t>(i) * W + static_cast<size_t>(j);
            if (D[o] == 0) continue;
            if (i + 1 < h) {
                if (j + 1 < w) offer(o, o + W + 1);
                offer(o, o + W);
                if (j > 0) offer(o, o + W - 1);
            }
            if (j + 1 < w) offer(o, o + 1);
        }
    free(D);
}

ZELOX_API int zq_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (!size_ok(__func__, w, h)) return -1;
    if (!dst || !src) return -1;
    use_avx2() ? median_k3_avx2(dst, src, w, h) : median_k3_scalar(dst, src, w, h);
    return 0;
}

ZELOX_API int zq_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (!size_ok(__func__, w, h)) return -1;
    if (!dst || !src) return -1;
    use_avx2() ? median_k5_avx2(dst, src, w, h) : median_k5_scalar(dst, src, w, h);
    return 0;
}

ZELOX_API void zq_median2d_u16(uint16_t *dst, const uint16_t *src, int w, int h, int kernel) {
    if (kernel == 3) {
        zq_median2d_u16_k3(dst, src, w, h);
        return;
    }
    if (kernel == 5) {
        zq_median2d_u16_k5(dst, src, w, h);
        return;
    }
    // kernel < 2*w and < 2*h, formed in 64 bits.
    if (kernel <= 2 || (kernel & 1) == 0 || kernel >= 2 * static_cast<int64_t>(w) ||
        kernel >= 2 * static_cast<int64_t>(h)) {
        ZQ_LOGE("[%s] wrong parameter:w/h/kernel=%d/%d/%d\n", w, h, kernel);
        return;
    }
    if (!alloc_size_ok(w, h)) {
        ZQ_LOGE("[%s] wrong parameter:w/h/kernel=%d/%d/%d\n", w, h, kernel);
        return;
    }
    if (!dst || !src) return;
    if (get_path() == Path::Scalar)
        median_generic_list(dst, src, w, h, kernel);
    else
        median_generic_hist(dst, src, w, h, kernel);
}

} // extern "C"
