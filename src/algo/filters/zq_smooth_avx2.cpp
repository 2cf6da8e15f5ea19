// AVX2 paths of the smoothing filters, identical in result to the scalar
// references.
//
// The u16 3x3 filters work on 16 pixels in 16-bit lanes by splitting every
// sample into its high and low byte: with x = 256*h + l and S the weighted
// sum, S = 256*Sh + Sl, and for a weight total of 16 (or 8),
// S >> 4 = 16*Sh + (Sl >> 4) (S >> 3 = 32*Sh + (Sl >> 3)) exactly, all in
// 16 bits.
//
// The recursive Gaussian filters eight rows at a time (rows interleaved in the
// line buffer) and then the columns as whole image rows, eight columns per
// vector; every lane performs the single-precision operations of the scalar
// line filter in the same order.
//
// Everything in this file is compiled for AVX2 and is only called after the
// CPU was found to support it. Keep it free of templates and inline functions
// shared with other files (zq_avx2_util.h gives each AVX2 file its own copy).
#include "zq_algo_internal.h"

#include <immintrin.h>

#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include "zq_avx2_util.h"

namespace zq::algo {

namespace {


// Scalar pixels of a row segment, as the references compute them.
void gauss_seg(uint16_t *dst, const uint16_t *a, const uint16_t *b, const uint16_t *c, int w, int j0, int j1) {
    for (int j = j0; j < j1; j++) {
        const int jl = j > 0 ? j - 1 : 0, jr = j < w - 1 ? j + 1 : w - 1;
        const uint32_t s = static_cast<uint32_t>(a[jl]) + 2u * a[j] + a[jr] + 2u * b[jl] + 4u * b[j] + 2u * b[jr] +
                           c[jl] + 2u * c[j] + c[jr];
        dst[j] = static_cast<uint16_t>(s >> 4);
    }
}

void box16_seg(uint16_t *dst, const uint16_t *a, const uint16_t *b, const uint16_t *c, int w, int j0, int j1) {
    for (int j = j0; j < j1; j++) {
        const int jl = j > 0 ? j - 1 : 0, jr = j < w - 1 ? j + 1 : w - 1;
        const uint32_t s = static_cast<uint32_t>(a[jl]) + a[j] + a[jr] + b[jl] + b[jr] + c[jl] + c[j] + c[jr];
        dst[j] = static_cast<uint16_t>(s >> 3);
    }
}

void box32_seg(uint32_t *dst, const uint32_t *a, const uint32_t *b, const uint32_t *c, int w, int j0, int j1) {
    for (int j = j0; j < j1; j++) {
        const int jl = j > 0 ? j - 1 : 0, jr = j < w - 1 ? j + 1 : w - 1;
        const uint32_t s = a[jl] + a[j] + a[jr] + b[jl] + b[jr] + c[jl] + c[j] + c[jr];
        dst[j] = s >> 3;
    }
}

} // namespace

void gauss_k3_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
    const __m256i lomask = _mm256_set1_epi16(0xFF);
    for (int i = 0; i < h; i++) {
        const uint16_t *rows[3] = {src + at(i > 0 ? i - 1 : 0, 0, w), src + at(i, 0, w),
                                   src + at(i < h - 1 ? i + 1 : h - 1, 0, w)};
        uint16_t *out = dst + at(i, 0, w);
        gauss_seg(out, rows[0], rows[1], rows[2], w, 0, 1);
        int j = 1;
        for (; j + 17 <= w; j += 16) {
            __m256i vh[3], vl[3];
#pragma GCC unroll 8
            for (int o = 0; o < 3; o++) {
                const __m256i x0 = ld16(rows[0] + j + o - 1);
                const __m256i x1 = ld16(rows[1] + j + o - 1);
                const __m256i x2 = ld16(rows[2] + j + o - 1);
                const __m256i h0 = _mm256_srli_epi16(x0, 8), h1 = _mm256_srli_epi16(x1, 8),
                              h2 = _mm256_srli_epi16(x2, 8);
                const __m256i l0 = _mm256_and_si256(x0, lomask), l1 = _mm256_and_si256(x1, lomask),
                              l2 = _mm256_and_si256(x2, lomask);
                vh[o] = _mm256_add_epi16(_mm256_add_epi16(h0, h2), _mm256_slli_epi16(h1, 1));
                vl[o] = _mm256_add_epi16(_mm256_add_epi16(l0, l2), _mm256_slli_epi16(l1, 1));
            }
            const __m256i sh = _mm256_add_epi16(_mm256_add_epi16(vh[0], vh[2]), _mm256_slli_epi16(vh[1], 1));
            const __m256i sl = _mm256_add_epi16(_mm256_add_epi16(vl[0], vl[2]), _mm256_slli_epi16(vl[1], 1));
            st16(out + j, _mm256_add_epi16(_mm256_slli_epi16(sh, 4), _mm256_srli_epi16(sl, 4)));
        }
        gauss_seg(out, rows[0], rows[1], rows[2], w, j, w);
    }
}

void box_u16_avx2(uint16_t *dst, const uint16_t *src, int w, int h) {
    const __m256i lomask = _mm256_set1_epi16(0xFF);
    for (int i = 0; i < h; i++) {
        const uint16_t *rows[3] = {src + at(i > 0 ? i - 1 : 0, 0, w), src + at(i, 0, w),
                                   src + at(i < h - 1 ? i + 1 : h - 1, 0, w)};
        uint16_t *out = dst + at(i, 0, w);
        box16_seg(out, rows[0], rows[1], rows[2], w, 0, 1);
        int j = 1;
        for (; j + 17 <= w; j += 16) {
            __m256i sh = _mm256_setzero_si256(), sl = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int r = 0; r < 3; r++)
#pragma GCC unroll 8
                for (int o = 0; o < 3; o++) {
                    if (r == 1 && o == 1) continue;
                    const __m256i x = ld16(rows[r] + j + o - 1);
                    sh = _mm256_add_epi16(sh, _mm256_srli_epi16(x, 8));
                    sl = _mm256_add_epi16(sl, _mm256_and_si256(x, lomask));
                }
            st16(out + j, _mm256_add_epi16(_mm256_slli_epi16(sh, 5), _mm256_srli_epi16(sl, 3)));
        }
        box16_seg(out, rows[0], rows[1], rows[2], w, j, w);
    }
}

void box_u32_avx2(uint32_t *dst, const uint32_t *src, int w, int h) {
    for (int i = 0; i < h; i++) {
        const uint32_t *rows[3] = {src + at(i > 0 ? i - 1 : 0, 0, w), src + at(i, 0, w),
                                   src + at(i < h - 1 ? i + 1 : h - 1, 0, w)};
        uint32_t *out = dst + at(i, 0, w);
        box32_seg(out, rows[0], rows[1], rows[2], w, 0, 1);
        int j = 1;
        for (; j + 9 <= w; j += 8) {
            __m256i s = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int r = 0; r < 3; r++)
#pragma GCC unroll 8
                for (int o = 0; o < 3; o++) {
                    if (r == 1 && o == 1) continue;
                    s = _mm256_add_epi32(s, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[r] + j + o - 1)));
                }
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + j), _mm256_srli_epi32(s, 3));
        }
        box32_seg(out, rows[0], rows[1], rows[2], w, j, w);
    }
}

// ---- recursive Gaussian ----------------------------------------------------------

namespace {

struct IirVec {
    __m256 B, d1, d2;
    explicit IirVec(const IirCoef &c) : B(_mm256_set1_ps(c.B)), d1(_mm256_set1_ps(c.d1)), d2(_mm256_set1_ps(c.d2)) {}
};

// The step B * (x - w) + (d1 * s1 + d2 * s2), as the scalar line filter.
inline __m256 iir_step(__m256 x, __m256 w, __m256 s1, __m256 s2, const IirVec &k) {
    return _mm256_add_ps(_mm256_mul_ps(k.B, _mm256_sub_ps(x, w)),
                         _mm256_add_ps(_mm256_mul_ps(k.d1, s1), _mm256_mul_ps(k.d2, s2)));
}

// One pass over the 8 interleaved lines of buf, from column `from` towards
// `to` (exclusive) in steps of `dir`; column `from` starts the level.
inline void iir_pass8(float *buf, int from, int to, int dir, const IirVec &k) {
    __m256 w = _mm256_loadu_ps(buf + from * 8), s1 = _mm256_setzero_ps(), s2 = s1;
    for (int j = from + dir; j != to; j += dir) {
        const __m256 s = iir_step(_mm256_loadu_ps(buf + j * 8), w, s1, s2, k);
        w = _mm256_add_ps(w, s);
        _mm256_storeu_ps(buf + j * 8, w);
        s2 = s1;
        s1 = s;
    }
}

// Rows i0 .. i0+7 of src into dst, interleaved in buf (8 floats per column).
void iir_rows8(float *dst, const float *src, int w, int i0, const IirVec &k, float *buf) {
    int j = 0;
    for (; j + 8 <= w; j += 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; m++) r[m] = _mm256_loadu_ps(src + at(i0 + m, j, w));
        transpose8_f32(r);
#pragma GCC unroll 8
        for (int m = 0; m < 8; m++) _mm256_storeu_ps(buf + (j + m) * 8, r[m]);
    }
    for (; j < w; j++)
#pragma GCC unroll 8
        for (int m = 0; m < 8; m++) buf[j * 8 + m] = src[at(i0 + m, j, w)];

    iir_pass8(buf, 0, w, 1, k);
    iir_pass8(buf, w - 1, -1, -1, k);

    for (j = 0; j + 8 <= w; j += 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; m++) r[m] = _mm256_loadu_ps(buf + (j + m) * 8);
        transpose8_f32(r);
#pragma GCC unroll 8
        for (int m = 0; m < 8; m++) _mm256_storeu_ps(dst + at(i0 + m, j, w), r[m]);
    }
    for (; j < w; j++)
#pragma GCC unroll 8
        for (int m = 0; m < 8; m++) dst[at(i0 + m, j, w)] = buf[j * 8 + m];
}

// One row of the column recursion: row `cur` takes its step from the
// previous result row `prev` and the two previous steps; the new step
// replaces s2 (the oldest).
void iir_cols_step(float *cur, const float *prev, const float *s1, float *s2, int w, const IirCoef &c) {
    const IirVec k(c); // in registers: a reference would be reloaded after every store
    int j = 0;
    for (; j + 8 <= w; j += 8) {
        const __m256 p = _mm256_loadu_ps(prev + j);
        const __m256 s = iir_step(_mm256_loadu_ps(cur + j), p, _mm256_loadu_ps(s1 + j), _mm256_loadu_ps(s2 + j), k);
        _mm256_storeu_ps(cur + j, _mm256_add_ps(p, s));
        _mm256_storeu_ps(s2 + j, s);
    }
    for (; j < w; j++) {
        const float s = c.B * (cur[j] - prev[j]) + (c.d1 * s1[j] + c.d2 * s2[j]);
        cur[j] = prev[j] + s;
        s2[j] = s;
    }
}

} // namespace

void iir_image_avx2(float *dst, const float *src, int w, int h, const IirCoef &c, float *buf) {
    const IirVec k(c);
    int i = 0;
    for (; i + 8 <= h; i += 8) iir_rows8(dst, src, w, i, k, buf);
    for (; i < h; i++) {
        for (int j = 0; j < w; j++) buf[j] = src[at(i, j, w)];
        iir_line_scalar(buf, w, 1, c);
        for (int j = 0; j < w; j++) dst[at(i, j, w)] = buf[j];
    }

    // Columns, all of a row at once: the steps of the last two rows in buf.
    float *sa = buf, *sb = buf + w;
    memset(sa, 0, sizeof(float) * 2 * static_cast<size_t>(w));
    for (i = 1; i < h; i++) {
        iir_cols_step(dst + at(i, 0, w), dst + at(i - 1, 0, w), sa, sb, w, c);
        float *t = sa;
        sa = sb;
        sb = t;
    }
    memset(buf, 0, sizeof(float) * 2 * static_cast<size_t>(w));
    sa = buf;
    sb = buf + w;
    for (i = h - 2; i >= 0; i--) {
        iir_cols_step(dst + at(i, 0, w), dst + at(i + 1, 0, w), sa, sb, w, c);
        float *t = sa;
        sa = sb;
        sb = t;
    }
}

} // namespace zq::algo

#if defined(__clang__)
#pragma clang attribute pop
#endif
