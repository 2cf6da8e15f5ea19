// AVX2 paths of the fly-pixel filters, the hole fillers and the 3x3 and 5x5
// medians. Interior pixels are handled 8 (32-bit lanes) or 16 (16-bit lanes)
// at a time; border columns go through the scalar reference, which needs
// clamping only there. Results are identical to the references.
//
// Everything in this file is compiled for AVX2 and is only called after the
// CPU was found to support it. Keep it free of templates and inline functions
// shared with other files (zq_avx2_util.h gives each AVX2 file its own copy).
#include "zq_algo_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include "zq_avx2_util.h"

#include "zq_median_net.h"

namespace zq::algo {

namespace {

inline __m256i ld8_u32(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline __m256i ld8_i32(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline void st8_i32(int32_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
inline void st8_from_u32(uint16_t *p, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// The fly-pixel test of eight pixels, exactly: v is kept when
// floor(p v^2 / 2^k) >= floor((gx^2 + gy^2) / 4), with 0 <= p <= 32767 (so
// p v^2 >= 0 and truncation is the floor). The right side is an integer q,
// so the test is p v^2 >= q 2^k = ((gx^2 + gy^2) & ~3) << (k - 2), taken in
// 64-bit lanes: the even 32-bit lanes, then the odd ones moved down.
// pv = p x v (below 2^31); gx and gy fit 32 bits.
inline __m256i drop64(__m256i pv, __m256i v, __m256i gx, __m256i gy, __m128i sh) {
    const __m256i lhs = _mm256_mul_epi32(pv, v);
    const __m256i g = _mm256_add_epi64(_mm256_mul_epi32(gx, gx), _mm256_mul_epi32(gy, gy));
    const __m256i q = _mm256_sll_epi64(_mm256_and_si256(g, _mm256_set1_epi64x(~int64_t{3})), sh);
    return _mm256_cmpgt_epi64(q, lhs);
}
inline __m256i keep_exact(__m256i v, __m256i pv, __m256i gx, __m256i gy, int k) {
    const __m128i sh = _mm_cvtsi32_si128(k - 2);
    const __m256i de = drop64(pv, v, gx, gy, sh);
    const __m256i dodd = drop64(_mm256_srli_epi64(pv, 32), _mm256_srli_epi64(v, 32), _mm256_srli_epi64(gx, 32),
                                _mm256_srli_epi64(gy, 32), sh);
    return _mm256_andnot_si256(_mm256_blend_epi32(de, dodd, 0xAA), v);
}

} // namespace

// Per output row, the vertical parts of both gradients are formed once per
// column into line buffers (32-bit): V = x(i-1) + 2x(i) + x(i+1) and
// D = x(i+1) - x(i-1), entry q holding column clamp(j0 - 1 + q). Then
// gx = V(j+1) - V(j-1) and gy = D(j-1) + 2D(j) + D(j+1), exact integers as
// in the reference; the test itself is exact in 64-bit lanes (keep_exact).
void flypix_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h, int p) {
    if (w < 16 || !flypix_lanes_ok(p)) {
        flypix_k3_scalar(dst, src, w, h, p);
        return;
    }
    constexpr int kFlyChunk = 1024;
    alignas(32) int32_t vb[kFlyChunk + 16 + 2 + 8];
    alignas(32) int32_t db[kFlyChunk + 16 + 2 + 8];
    const __m256i vp = _mm256_set1_epi32(p);
    for (int i = 0; i < h; i++) {
        const uint16_t *a = src + at(i > 0 ? i - 1 : 0, 0, w);
        const uint16_t *b = src + at(i, 0, w);
        const uint16_t *c = src + at(i < h - 1 ? i + 1 : h - 1, 0, w);
        uint16_t *out = dst + at(i, 0, w);
        for (int j0 = 0; j0 < w;) {
            const int n = w - j0 <= kFlyChunk + 15 ? w - j0 : kFlyChunk;
            const int ne = n + 2;
            for (int q = 0; q < ne;) {
                const int col = j0 - 1 + q;
                if (col >= 0 && col + 8 <= w && q + 8 <= ne) {
                    const __m256i xa = ld8_u32(a + col), xb = ld8_u32(b + col), xc = ld8_u32(c + col);
                    st8_i32(vb + q, _mm256_add_epi32(_mm256_add_epi32(xa, xc), _mm256_slli_epi32(xb, 1)));
                    st8_i32(db + q, _mm256_sub_epi32(xc, xa));
                    q += 8;
                } else {
                    const int cc = clampi(col, 0, w - 1);
                    vb[q] = static_cast<int32_t>(a[cc]) + 2 * static_cast<int32_t>(b[cc]) + c[cc];
                    db[q] = static_cast<int32_t>(c[cc]) - static_cast<int32_t>(a[cc]);
                    q += 1;
                }
            }
            for (int t = 0; t < n; t += 8) {
                const int tt = t + 8 <= n ? t : n - 8;
                const __m256i gx = _mm256_sub_epi32(ld8_i32(vb + tt + 2), ld8_i32(vb + tt));
                const __m256i dl = ld8_i32(db + tt), dc = ld8_i32(db + tt + 1), dr = ld8_i32(db + tt + 2);
                const __m256i gy = _mm256_add_epi32(_mm256_add_epi32(dl, dr), _mm256_slli_epi32(dc, 1));
                const __m256i v = ld8_u32(b + j0 + tt);
                st8_from_u32(out + j0 + tt, keep_exact(v, _mm256_mullo_epi32(vp, v), gx, gy, 10));
            }
            j0 += n;
        }
    }
}

void flypix_k5_avx2(uint16_t *dst, const uint16_t *src, int w, int h, int p) {
    if (w < 12 || !flypix_lanes_ok(p)) {
        flypix_k5_scalar(dst, src, w, h, p);
        return;
    }
    const __m256i vp = _mm256_set1_epi32(p);
    for (int i = 0; i < h; i++) {
        const uint16_t *rp[5];
#pragma GCC unroll 8
        for (int k = 0; k < 5; k++) rp[k] = src + at(clampi(i + k - 2, 0, h - 1), 0, w);
        uint16_t *out = dst + at(i, 0, w);
        flypix_k5_seg(dst, src, w, h, p, i, 0, 2);
        int j = 2;
        for (; j + 10 <= w; j += 8) {
            __m256i colsum[5], rowsum[5];
            __m256i v = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int o = 0; o < 5; o++) colsum[o] = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int r = 0; r < 5; r++) {
                __m256i rs = _mm256_setzero_si256();
#pragma GCC unroll 8
                for (int o = 0; o < 5; o++) {
                    const __m256i x = ld8_u32(rp[r] + j + o - 2);
                    rs = _mm256_add_epi32(rs, x);
                    colsum[o] = _mm256_add_epi32(colsum[o], x);
                    if (r == 2 && o == 2) v = x;
                }
                rowsum[r] = rs;
            }
            const __m256i gx = _mm256_sub_epi32(_mm256_add_epi32(colsum[0], colsum[1]),
                                                _mm256_add_epi32(colsum[3], colsum[4]));
            const __m256i gy = _mm256_sub_epi32(_mm256_add_epi32(rowsum[0], rowsum[1]),
                                                _mm256_add_epi32(rowsum[3], rowsum[4]));
            st8_from_u32(out + j, keep_exact(v, _mm256_mullo_epi32(vp, v), gx, gy, 8));
        }
        flypix_k5_seg(dst, src, w, h, p, i, j, w);
    }
}

namespace {

// Keeps v where it is a measurement (int16 > 0), else the neighbour maximum.
inline __m256i hole_pick(__m256i v, __m256i m) {
    return _mm256_blendv_epi8(m, v, _mm256_cmpgt_epi16(v, _mm256_setzero_si256()));
}

} // namespace

// Hole filling with a separable running maximum. Every source row that
// enters the window gives two row maxima at each column: H over the 2R+1
// columns around it and E over the same columns without the column itself.
// The window of output row i without its centre is then rows i+d, d != 0,
// of H and row i of E: a vertical maximum. For R = 2 the vertical maximum
// shares pairs: with P[k] = max(H[k], H[k+1]), it is
// max(P[i-2], P[i+1], E[i]).
//
// The image is worked in bands of kHoleBand output rows; per band, 16
// columns at a time walk down the band's rows (plus R above and below,
// clamped), keeping the row maxima in registers. Columns whose row
// neighbours would leave the image go through the scalar reference.
// Clamped rows repeat border rows exactly as in the reference (the centre
// pixel counts again where clamping repeats it), so the result is
// identical.
namespace {

constexpr int kHoleBand = 16;

// Column c .. c1 - 16 in steps of 16, then c1 - 16 (the last vector may
// overlap the one before; it recomputes the same values).
inline int vec_col(int c, int c1) { return c + 16 <= c1 ? c : c1 - 16; }

template <int R>
void fhole_band_avx2(uint16_t *dst, const uint16_t *src, int w, int h, int i0) {
    constexpr int B = kHoleBand;
    constexpr int K = B + 2 * R; // source rows of the band
    const int nb = h - i0 < B ? h - i0 : B;
    const uint16_t *rows[K];
    for (int k = 0; k < K; k++) rows[k] = src + at(clampi(i0 - R + k, 0, h - 1), 0, w);
    uint16_t *outs[B];
    for (int t = 0; t < nb; t++) outs[t] = dst + at(i0 + t, 0, w);
    for (int c = R; c < w - R; c += 16) {
        const int col = vec_col(c, w - R);
        __m256i E[K], Hm[K], P[K];
#pragma GCC unroll 40
        for (int k = 0; k < K; k++) {
            const uint16_t *x = rows[k] + col;
            __m256i e = _mm256_max_epi16(ld16(x - 1), ld16(x + 1));
            if (R == 2) e = _mm256_max_epi16(e, _mm256_max_epi16(ld16(x - 2), ld16(x + 2)));
            E[k] = e;
            Hm[k] = _mm256_max_epi16(e, ld16(x));
            if (R == 2 && k >= 1) P[k - 1] = _mm256_max_epi16(Hm[k - 1], Hm[k]);
            // Output row t = k - 2R is complete once row k entered.
            const int t = k - 2 * R;
            if (t >= 0 && t < nb) {
                __m256i m = R == 1 ? _mm256_max_epi16(Hm[t], Hm[t + 2]) : _mm256_max_epi16(P[t], P[t + 3]);
                m = _mm256_max_epi16(m, E[t + R]);
                st16(outs[t] + col, hole_pick(ld16(rows[t + R] + col), m));
            }
        }
    }
    for (int t = 0; t < nb; t++) {
        fhole_seg(dst, src, w, h, R, i0 + t, 0, R);
        fhole_seg(dst, src, w, h, R, i0 + t, w - R, w);
    }
}

template <int R>
void fhole_bands_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int i0 = 0; i0 < h; i0 += kHoleBand) fhole_band_avx2<R>(dst, src, w, h, i0);
}

} // namespace

void fhole_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (w < 18) {
        fhole_k3_scalar(dst, src, w, h);
        return;
    }
    fhole_bands_avx2<1>(dst, src, w, h);
}

void fhole_k5_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (w < 20) {
        fhole_k5_scalar(dst, src, w, h);
        return;
    }
    fhole_bands_avx2<2>(dst, src, w, h);
}

// ---- medians -----------------------------------------------------------------
//
// Per output row, the columns of the window (3 or 5 rows, clamped) are sorted
// once into line buffers, entry q holding column clamp(j0 - r + q); every
// window then reads its sorted columns from there, and the selection network
// finishes the median. Rows are processed in chunks of columns so that the
// line buffers fit on the stack.

namespace {

constexpr int kChunk = 1024;

#define ZQ_V_CE(a, b)                                                                                                  \
    {                                                                                                                  \
        const __m256i lo_ = _mm256_min_epu16(p[a], p[b]);                                                              \
        p[b] = _mm256_max_epu16(p[a], p[b]);                                                                           \
        p[a] = lo_;                                                                                                    \
    }
#define ZQ_V_MN(a, b) p[a] = _mm256_min_epu16(p[a], p[b]);
#define ZQ_V_MX(a, b) p[b] = _mm256_max_epu16(p[a], p[b]);
#define ZQ_S_CE(a, b)                                                                                                  \
    {                                                                                                                  \
        const uint16_t lo_ = p[a] < p[b] ? p[a] : p[b];                                                                \
        const uint16_t hi_ = p[a] < p[b] ? p[b] : p[a];                                                                \
        p[a] = lo_;                                                                                                    \
        p[b] = hi_;                                                                                                    \
    }
#define ZQ_S_MN(a, b) p[a] = p[a] < p[b] ? p[a] : p[b];
#define ZQ_S_MX(a, b) p[b] = p[a] < p[b] ? p[b] : p[a];

// Chunk length: kChunk, or the whole rest when less than 16 more would follow,
// so every chunk holds at least 16 pixels (w >= 16).
inline int chunk_len(int w, int j0) { return w - j0 <= kChunk + 15 ? w - j0 : kChunk; }

} // namespace

void median_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (w < 16) {
        median_k3_scalar(dst, src, w, h);
        return;
    }
    alignas(32) uint16_t cs[3][kChunk + 16 + 2 + 16];
    for (int i = 0; i < h; i++) {
        const uint16_t *rp[3];
#pragma GCC unroll 8
        for (int k = 0; k < 3; k++) rp[k] = src + at(clampi(i + k - 1, 0, h - 1), 0, w);
        uint16_t *out = dst + at(i, 0, w);
        for (int j0 = 0; j0 < w;) {
            const int n = chunk_len(w, j0);
            const int ne = n + 2;
            for (int q = 0; q < ne;) {
                const int col = j0 - 1 + q;
                if (col >= 0 && col + 16 <= w && q + 16 <= ne) {
                    __m256i p[3];
#pragma GCC unroll 8
                    for (int r = 0; r < 3; r++) p[r] = ld16(rp[r] + col);
                    ZQ_MED_SORT3(ZQ_V_CE, 0, 1, 2)
#pragma GCC unroll 8
                    for (int r = 0; r < 3; r++) st16(cs[r] + q, p[r]);
                    q += 16;
                } else {
                    const int cc = clampi(col, 0, w - 1);
                    uint16_t p[3];
#pragma GCC unroll 8
                    for (int r = 0; r < 3; r++) p[r] = rp[r][cc];
                    ZQ_MED_SORT3(ZQ_S_CE, 0, 1, 2)
#pragma GCC unroll 8
                    for (int r = 0; r < 3; r++) cs[r][q] = p[r];
                    q += 1;
                }
            }
            for (int t = 0; t < n; t += 16) {
                const int tt = t + 16 <= n ? t : n - 16;
                __m256i p[9];
#pragma GCC unroll 8
                for (int r = 0; r < 3; r++)
#pragma GCC unroll 8
                    for (int c = 0; c < 3; c++) p[r * 3 + c] = ld16(cs[r] + tt + c);
                ZQ_MED9_SORTED_COLUMNS(ZQ_V_CE, ZQ_V_MN, ZQ_V_MX)
                st16(out + j0 + tt, p[ZQ_MED9_OUT]);
            }
            j0 += n;
        }
    }
}

void median_k5_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
    if (w < 16) {
        median_k5_scalar(dst, src, w, h);
        return;
    }
    alignas(32) uint16_t cs[5][kChunk + 16 + 4 + 16];
    for (int i = 0; i < h; i++) {
        const uint16_t *rp[5];
#pragma GCC unroll 8
        for (int k = 0; k < 5; k++) rp[k] = src + at(clampi(i + k - 2, 0, h - 1), 0, w);
        uint16_t *out = dst + at(i, 0, w);
        for (int j0 = 0; j0 < w;) {
            const int n = chunk_len(w, j0);
            const int ne = n + 4;
            for (int q = 0; q < ne;) {
                const int col = j0 - 2 + q;
                if (col >= 0 && col + 16 <= w && q + 16 <= ne) {
                    __m256i p[5];
#pragma GCC unroll 8
                    for (int r = 0; r < 5; r++) p[r] = ld16(rp[r] + col);
                    ZQ_MED_SORT5(ZQ_V_CE, 0, 1, 2, 3, 4)
#pragma GCC unroll 8
                    for (int r = 0; r < 5; r++) st16(cs[r] + q, p[r]);
                    q += 16;
                } else {
                    const int cc = clampi(col, 0, w - 1);
                    uint16_t p[5];
#pragma GCC unroll 8
                    for (int r = 0; r < 5; r++) p[r] = rp[r][cc];
                    ZQ_MED_SORT5(ZQ_S_CE, 0, 1, 2, 3, 4)
#pragma GCC unroll 8
                    for (int r = 0; r < 5; r++) cs[r][q] = p[r];
                    q += 1;
                }
            }
            for (int t = 0; t < n; t += 16) {
                const int tt = t + 16 <= n ? t : n - 16;
                __m256i p[25];
#pragma GCC unroll 8
                for (int r = 0; r < 5; r++)
#pragma GCC unroll 8
                    for (int c = 0; c < 5; c++) p[r * 5 + c] = ld16(cs[r] + tt + c);
                ZQ_MED25_SORTED_COLUMNS(ZQ_V_CE, ZQ_V_MN, ZQ_V_MX)
                st16(out + j0 + tt, p[ZQ_MED25_OUT]);
            }
            j0 += n;
        }
    }
}

} // namespace zq::algo

#if defined(__clang__)
#pragma clang attribute pop
#endif
