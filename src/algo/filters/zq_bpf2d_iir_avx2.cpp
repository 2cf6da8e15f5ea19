// AVX2 path of the recursive bilateral filter. The row passes run eight rows
// at once (one lane per row, the rows interleaved in the line buffers), the
// column passes eight columns at once. Every lane performs exactly the
// single-precision operations of the scalar reference in the same order, so
// the results are bit-identical.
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

namespace zq::algo {

namespace {

inline __m256 u16x8_to_ps(__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v)); }

// Weights of eight lanes: table[clamp(|a - b|, lo, hi) - lo].
inline __m256 weights8(__m128i a, __m128i b, __m128i lo, __m128i hi, const float *table) {
    __m128i d = _mm_sub_epi16(_mm_max_epu16(a, b), _mm_min_epu16(a, b));
    d = _mm_min_epu16(_mm_max_epu16(d, lo), hi);
    d = _mm_sub_epi16(d, lo);
    return _mm256_i32gather_ps(table, _mm256_cvtepu16_epi32(d), 4);
}

// Rounding to u16 as f32_to_u16_round: NaN and <= 0 give 0, >= 65535 gives
// 65535 (max_ps returns its second operand for NaN); the conversion rounds
// to nearest, ties to even, in the default rounding mode.
inline __m128i ps_to_u16x8(__m256 v) {
    v = _mm256_max_ps(v, _mm256_setzero_ps());
    v = _mm256_min_ps(v, _mm256_set1_ps(65535.0f));
    __m256i i = _mm256_cvtps_epi32(v);
    return _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
}

} // namespace

void bpf_rows8_avx2(const zq_bpf2d_iir_t *s, const uint16_t *src, int i0) {
    const int W = static_cast<int>(s->width);
    const __m128i vlo = _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_min)));
    const __m128i vhi = _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_max)));
    const float *tx = bpf_table_x(s);
    const __m256 c = _mm256_set1_ps(1.0f - s->alpha_x);
    const __m256 one = _mm256_set1_ps(1.0f);
    // Interleaved source samples: 8 u16 per column (one per row).
    uint16_t *xt = reinterpret_cast<uint16_t *>(s->bwd_fac);
    float *wts = s->weights;
    float *yv = s->fwd_val;
    float *yf = s->fwd_fac;
    const uint16_t *rowp[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++) rowp[r] = src + static_cast<size_t>(i0 + r) * W;

    int j = 0;
    for (; j + 8 <= W; j += 8) {
        __m128i v[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rowp[r] + j));
        transpose8_u16(v);
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) _mm_storeu_si128(reinterpret_cast<__m128i *>(xt + (j + k) * 8), v[k]);
    }
    for (; j < W; j++)
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) xt[j * 8 + r] = rowp[r][j];

    // causal, forming the weights on the way
    __m128i xprev = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xt));
    __m256 y = u16x8_to_ps(xprev);
    __m256 f = one;
    _mm256_storeu_ps(yv, y);
    _mm256_storeu_ps(yf, f);
    for (j = 1; j < W; j++) {
        __m128i xc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(xt + j * 8));
        __m256 w = weights8(xc, xprev, vlo, vhi, tx);
        _mm256_storeu_ps(wts + (j - 1) * 8, w);
        __m256 x = u16x8_to_ps(xc);
        y = _mm256_add_ps(_mm256_mul_ps(c, x), _mm256_mul_ps(w, y));
        f = _mm256_add_ps(c, _mm256_mul_ps(w, f));
        _mm256_storeu_ps(yv + j * 8, y);
        _mm256_storeu_ps(yf + j * 8, f);
        xprev = xc;
    }
    // anti-causal, summed into the causal buffers
    __m256 z = u16x8_to_ps(xprev);
    __m256 g = one;
    _mm256_storeu_ps(yv + (W - 1) * 8, _mm256_add_ps(_mm256_loadu_ps(yv + (W - 1) * 8), z));
    _mm256_storeu_ps(yf + (W - 1) * 8, _mm256_add_ps(_mm256_loadu_ps(yf + (W - 1) * 8), g));
    for (j = W - 2; j >= 0; j--) {
        __m256 w = _mm256_loadu_ps(wts + j * 8);
        __m256 x = u16x8_to_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(xt + j * 8)));
        z = _mm256_add_ps(_mm256_mul_ps(c, x), _mm256_mul_ps(w, z));
        g = _mm256_add_ps(c, _mm256_mul_ps(w, g));
        _mm256_storeu_ps(yv + j * 8, _mm256_add_ps(_mm256_loadu_ps(yv + j * 8), z));
        _mm256_storeu_ps(yf + j * 8, _mm256_add_ps(_mm256_loadu_ps(yf + j * 8), g));
    }

    // back to row order
    float *ov[8], *of[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++) {
        ov[r] = s->work_val + static_cast<size_t>(i0 + r) * W;
        of[r] = s->work_fac + static_cast<size_t>(i0 + r) * W;
    }
    for (j = 0; j + 8 <= W; j += 8) {
        __m256 a[8], b[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            a[k] = _mm256_loadu_ps(yv + (j + k) * 8);
            b[k] = _mm256_loadu_ps(yf + (j + k) * 8);
        }
        transpose8_f32(a);
        transpose8_f32(b);
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            _mm256_storeu_ps(ov[r] + j, a[r]);
            _mm256_storeu_ps(of[r] + j, b[r]);
        }
    }
    for (; j < W; j++)
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            ov[r][j] = yv[j * 8 + r];
            of[r][j] = yf[j * 8 + r];
        }
}

void bpf_cols8_avx2(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src, int j0) {
    const int W = static_cast<int>(s->width);
    const int H = static_cast<int>(s->height);
    const __m128i vlo = _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_min)));
    const __m128i vhi = _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_max)));
    const float *ty = bpf_table_y(s);
    const __m256 sc = _mm256_set1_ps(1.0f / (1.0f - s->alpha_y));
    float *wts = s->weights;
    float *pv = s->fwd_val;
    float *pf = s->fwd_fac;
    const float *wv = s->work_val + j0;
    const float *wf = s->work_fac + j0;
    const uint16_t *sp = src + j0;
    uint16_t *dp = dst + j0;

    __m128i xprev = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sp));
    __m256 P = _mm256_mul_ps(sc, _mm256_loadu_ps(wv));
    __m256 Q = _mm256_mul_ps(sc, _mm256_loadu_ps(wf));
    _mm256_storeu_ps(pv, P);
    _mm256_storeu_ps(pf, Q);
    for (int i = 1; i < H; i++) {
        const size_t o = static_cast<size_t>(i) * W;
        __m128i xc = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sp + o));
        __m256 w = weights8(xc, xprev, vlo, vhi, ty);
        _mm256_storeu_ps(wts + (i - 1) * 8, w);
        P = _mm256_add_ps(_mm256_mul_ps(P, w), _mm256_loadu_ps(wv + o));
        Q = _mm256_add_ps(_mm256_mul_ps(Q, w), _mm256_loadu_ps(wf + o));
        _mm256_storeu_ps(pv + i * 8, P);
        _mm256_storeu_ps(pf + i * 8, Q);
        xprev = xc;
    }
    size_t o = static_cast<size_t>(H - 1) * W;
    __m256 R = _mm256_mul_ps(sc, _mm256_loadu_ps(wv + o));
    __m256 S = _mm256_mul_ps(sc, _mm256_loadu_ps(wf + o));
    __m256 q = _mm256_div_ps(_mm256_add_ps(R, _mm256_loadu_ps(pv + (H - 1) * 8)),
                             _mm256_add_ps(S, _mm256_loadu_ps(pf + (H - 1) * 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dp + o), ps_to_u16x8(q));
    for (int i = H - 2; i >= 0; i--) {
        o = static_cast<size_t>(i) * W;
        __m256 w = _mm256_loadu_ps(wts + i * 8);
        R = _mm256_add_ps(_mm256_mul_ps(R, w), _mm256_loadu_ps(wv + o));
        S = _mm256_add_ps(_mm256_mul_ps(S, w), _mm256_loadu_ps(wf + o));
        q = _mm256_div_ps(_mm256_add_ps(R, _mm256_loadu_ps(pv + i * 8)), _mm256_add_ps(S, _mm256_loadu_ps(pf + i * 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dp + o), ps_to_u16x8(q));
    }
}

void bpf_run_avx2(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src) {
    const int W = static_cast<int>(s->width);
    const int H = static_cast<int>(s->height);
    int i = 0;
    for (; i + 8 <= H; i += 8) bpf_rows8_avx2(s, src, i);
    bpf_rows_scalar(s, src, i, H);
    int j = 0;
    for (; j + 8 <= W; j += 8) bpf_cols8_avx2(s, dst, src, j);
    bpf_cols_scalar(s, dst, src, j, W);
}

} // namespace zq::algo

#if defined(__clang__)
#pragma clang attribute pop
#endif
