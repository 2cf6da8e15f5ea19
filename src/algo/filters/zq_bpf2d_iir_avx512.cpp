// AVX-512 path of the recursive bilateral filter: the AVX2 path's scheme with
// sixteen lanes. The row passes run sixteen rows at once (one lane per row,
// the rows interleaved in pairs of line buffers), the column passes sixteen
// columns at once, forming their anti-causal weights again instead of
// keeping them; the last rows and columns go through the AVX2 passes
// (eight at a time) and the scalar reference. Every lane performs exactly the
// single-precision operations of the scalar reference in the same order, so
// the results are bit-identical.
//
// Everything in this file is compiled for AVX-512 and is only called after
// the CPU was found to support it. Keep it free of templates and inline
// functions shared with other files (zq_avx2_util.h gives each file its own
// copy).
#include "zq_algo_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
// GCC's AVX-512 intrinsics start their results from an undefined vector,
// which its flow analysis reports as read before it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "zq_avx2_util.h"

namespace zq::algo {

namespace {

inline __m512 u16x16_to_ps(__m256i v) { return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(v)); }

inline __m256i ld16x16(const uint16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// The first 64 entries of a weight table in four registers (entries past the
// table's end read as 0 and are never selected).
struct Table64 {
    __m512 t[4];
    const float *table;
};

Table64 table64(const float *table, uint32_t count) {
    Table64 r;
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t have = count > 16 * k ? count - 16 * k : 0;
        const __mmask16 m = have >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << have) - 1);
        r.t[k] = _mm512_maskz_loadu_ps(m, table + 16 * k);
    }
    r.table = table;
    return r;
}

// Weights of sixteen lanes: table[clamp(|a - b|, lo, hi) - lo]. Neighbours
// mostly differ little: indices below 64 are looked up in registers, the
// rest gathered.
inline __m512 weights16(__m256i a, __m256i b, __m256i lo, __m256i hi, const Table64 &t, int &gathers) {
    __m256i d = _mm256_sub_epi16(_mm256_max_epu16(a, b), _mm256_min_epu16(a, b));
    d = _mm256_min_epu16(_mm256_max_epu16(d, lo), hi);
    d = _mm256_sub_epi16(d, lo);
    const __m512i idx = _mm512_cvtepu16_epi32(d);
    if (_mm256_cmpge_epu16_mask(d, _mm256_set1_epi16(64)) == 0) {
        const __m512 low = _mm512_permutex2var_ps(t.t[0], idx, t.t[1]);
        const __m512 high = _mm512_permutex2var_ps(t.t[2], idx, t.t[3]);
        return _mm512_mask_blend_ps(_mm512_test_epi32_mask(idx, _mm512_set1_epi32(32)), low, high);
    }
    gathers++;
    return _mm512_i32gather_ps(idx, t.table, 4);
}

// Rounding to u16 as f32_to_u16_round: NaN and <= 0 give 0, >= 65535 gives
// 65535 (max_ps returns its second operand for NaN); the conversion rounds
// to nearest, ties to even, in the default rounding mode.
inline __m256i ps_to_u16x16(__m512 v) {
    v = _mm512_max_ps(v, _mm512_setzero_ps());
    v = _mm512_min_ps(v, _mm512_set1_ps(65535.0f));
    return _mm512_cvtepi32_epi16(_mm512_cvtps_epi32(v));
}

// Sixteen lanes kept in two line buffers of eight floats per entry: lanes
// 0-7 in lo, lanes 8-15 in hi, so that the state's buffers (eight floats
// per row or column) suffice.
struct Split {
    float *lo, *hi;
};

inline void st_split(Split b, int k, __m512 v) {
    _mm256_storeu_ps(b.lo + k * 8, _mm512_castps512_ps256(v));
    _mm256_storeu_ps(b.hi + k * 8, _mm512_extractf32x8_ps(v, 1));
}

inline __m512 ld_split(Split b, int k) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(b.lo + k * 8)), _mm256_loadu_ps(b.hi + k * 8), 1);
}

void rows16(const zq_bpf2d_iir_t *s, const uint16_t *src, int i0) {
    const int W = static_cast<int>(s->width);
    const __m256i vlo = _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_min)));
    const __m256i vhi = _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_max)));
    const Table64 tx = table64(bpf_table_x(s), s->range_count);
    const __m512 c = _mm512_set1_ps(1.0f - s->alpha_x);
    const __m512 one = _mm512_set1_ps(1.0f);
    // Interleaved source samples: 16 u16 per column (one per row).
    uint16_t *xt = reinterpret_cast<uint16_t *>(s->weights);
    // The weights, 16 per column, in the work image's rows of this group,
    // which are written only after the last use of the weights.
    float *wts = s->work_val + static_cast<size_t>(i0) * W;
    int gathers = 0;
    const Split yv{s->fwd_val, s->bwd_val}, yf{s->fwd_fac, s->bwd_fac};
    const uint16_t *rowp[16];
#pragma GCC unroll 16
    for (int r = 0; r < 16; r++) rowp[r] = src + static_cast<size_t>(i0 + r) * W;

    int j = 0;
    for (; j + 8 <= W; j += 8) {
        // Rows 0-7 and 8-15 transposed apart, into the two halves of a column.
        for (int half = 0; half < 2; half++) {
            __m128i v[8];
#pragma GCC unroll 8
            for (int r = 0; r < 8; r++)
                v[r] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rowp[8 * half + r] + j));
            transpose8_u16(v);
#pragma GCC unroll 8
            for (int k = 0; k < 8; k++)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(xt + (j + k) * 16 + 8 * half), v[k]);
        }
    }
    for (; j < W; j++)
#pragma GCC unroll 16
        for (int r = 0; r < 16; r++) xt[j * 16 + r] = rowp[r][j];

    // causal
    __m256i xprev = ld16x16(xt);
    __m512 y = u16x16_to_ps(xprev);
    __m512 f = one;
    st_split(yv, 0, y);
    st_split(yf, 0, f);
    for (j = 1; j < W; j++) {
        const __m256i xc = ld16x16(xt + j * 16);
        const __m512 w = weights16(xc, xprev, vlo, vhi, tx, gathers);
        _mm512_storeu_ps(wts + (j - 1) * 16, w);
        const __m512 x = u16x16_to_ps(xc);
        y = _mm512_add_ps(_mm512_mul_ps(c, x), _mm512_mul_ps(w, y));
        f = _mm512_add_ps(c, _mm512_mul_ps(w, f));
        st_split(yv, j, y);
        st_split(yf, j, f);
        xprev = xc;
    }
    // anti-causal, summed into the causal buffers
    __m512 z = u16x16_to_ps(xprev);
    __m512 g = one;
    st_split(yv, W - 1, _mm512_add_ps(ld_split(yv, W - 1), z));
    st_split(yf, W - 1, _mm512_add_ps(ld_split(yf, W - 1), g));
    for (j = W - 2; j >= 0; j--) {
        const __m512 w = _mm512_loadu_ps(wts + j * 16);
        const __m512 x = u16x16_to_ps(ld16x16(xt + j * 16));
        z = _mm512_add_ps(_mm512_mul_ps(c, x), _mm512_mul_ps(w, z));
        g = _mm512_add_ps(c, _mm512_mul_ps(w, g));
        st_split(yv, j, _mm512_add_ps(ld_split(yv, j), z));
        st_split(yf, j, _mm512_add_ps(ld_split(yf, j), g));
    }

    // back to row order, eight rows (one buffer of each pair) at a time
    for (int half = 0; half < 2; half++) {
        const float *hv = half ? yv.hi : yv.lo, *hf = half ? yf.hi : yf.lo;
        float *ov[8], *of[8];
#pragma GCC unroll 8
        for (int r = 0; r < 8; r++) {
            ov[r] = s->work_val + static_cast<size_t>(i0 + 8 * half + r) * W;
            of[r] = s->work_fac + static_cast<size_t>(i0 + 8 * half + r) * W;
        }
        for (j = 0; j + 8 <= W; j += 8) {
            __m256 a[8], b[8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; k++) {
                a[k] = _mm256_loadu_ps(hv + (j + k) * 8);
                b[k] = _mm256_loadu_ps(hf + (j + k) * 8);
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
                ov[r][j] = hv[j * 8 + r];
                of[r][j] = hf[j * 8 + r];
            }
    }
}

// Returns the number of gathered weight groups of the causal pass.
int cols16(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src, int j0) {
    const int W = static_cast<int>(s->width);
    const int H = static_cast<int>(s->height);
    const __m256i vlo = _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_min)));
    const __m256i vhi = _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(s->range_max)));
    const Table64 ty = table64(bpf_table_y(s), s->range_count);
    const __m512 sc = _mm512_set1_ps(1.0f / (1.0f - s->alpha_y));
    const Split pv{s->fwd_val, s->bwd_val}, pf{s->fwd_fac, s->bwd_fac};
    const float *wv = s->work_val + j0;
    const float *wf = s->work_fac + j0;
    const uint16_t *sp = src + j0;
    uint16_t *dp = dst + j0;

    int gathers = 0, again = 0;
    __m256i xprev = ld16x16(sp);
    __m512 P = _mm512_mul_ps(sc, _mm512_loadu_ps(wv));
    __m512 Q = _mm512_mul_ps(sc, _mm512_loadu_ps(wf));
    st_split(pv, 0, P);
    st_split(pf, 0, Q);
    for (int i = 1; i < H; i++) {
        const size_t o = static_cast<size_t>(i) * W;
        const __m256i xc = ld16x16(sp + o);
        const __m512 w = weights16(xc, xprev, vlo, vhi, ty, gathers);
        P = _mm512_add_ps(_mm512_mul_ps(P, w), _mm512_loadu_ps(wv + o));
        Q = _mm512_add_ps(_mm512_mul_ps(Q, w), _mm512_loadu_ps(wf + o));
        st_split(pv, i, P);
        st_split(pf, i, Q);
        xprev = xc;
    }
    // The anti-causal pass forms its weights again, each source row read
    // before the same row of dst is written (dst may equal src).
    __m256i xnext = xprev;
    size_t o = static_cast<size_t>(H - 1) * W;
    __m512 R = _mm512_mul_ps(sc, _mm512_loadu_ps(wv + o));
    __m512 S = _mm512_mul_ps(sc, _mm512_loadu_ps(wf + o));
    __m512 q = _mm512_div_ps(_mm512_add_ps(R, ld_split(pv, H - 1)), _mm512_add_ps(S, ld_split(pf, H - 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dp + o), ps_to_u16x16(q));
    for (int i = H - 2; i >= 0; i--) {
        o = static_cast<size_t>(i) * W;
        const __m256i xc = ld16x16(sp + o);
        const __m512 w = weights16(xnext, xc, vlo, vhi, ty, again);
        R = _mm512_add_ps(_mm512_mul_ps(R, w), _mm512_loadu_ps(wv + o));
        S = _mm512_add_ps(_mm512_mul_ps(S, w), _mm512_loadu_ps(wf + o));
        q = _mm512_div_ps(_mm512_add_ps(R, ld_split(pv, i)), _mm512_add_ps(S, ld_split(pf, i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dp + o), ps_to_u16x16(q));
        xnext = xc;
    }
    return gathers;
}

} // namespace

void bpf_run_avx512(const zq_bpf2d_iir_t *s, uint16_t *dst, const uint16_t *src) {
    const int W = static_cast<int>(s->width);
    const int H = static_cast<int>(s->height);
    int i = 0;
    for (; i + 16 <= H; i += 16) rows16(s, src, i);
    for (; i + 8 <= H; i += 8) bpf_rows8_avx2(s, src, i);
    bpf_rows_scalar(s, src, i, H);
    // The column passes form their anti-causal weights twice (the line
    // buffers have no room for sixteen columns' weights); where most of
    // them have to be gathered, the AVX2 passes, which keep them, are
    // faster and take the remaining columns.
    int j = 0;
    bool wide = true;
    for (; wide && j + 16 <= W; j += 16) wide = cols16(s, dst, src, j) <= H / 4;
    for (; j + 8 <= W; j += 8) bpf_cols8_avx2(s, dst, src, j);
    bpf_cols_scalar(s, dst, src, j, W);
}

} // namespace zq::algo

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#endif
