// AVX-512 path of the 5x5 fly-pixel filter: sixteen pixels (32-bit lanes) at
// a time, borders included (the line buffers hold clamped columns). Results
// are identical to the reference.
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

inline __m512i ld16_u32(const uint16_t *p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}
inline __m512i ld16_i32(const int32_t *p) { return _mm512_loadu_si512(p); }

// The exact fly-pixel test (as the AVX2 form's keep_exact): v is dropped
// where ((gx^2 + gy^2) & ~3) << 6 > p v^2, in 64-bit lanes, even 32-bit
// lanes first, then the odd ones moved down; pv = p x v below 2^31.
inline __mmask8 drop64(__m512i pv, __m512i v, __m512i gx, __m512i gy) {
    const __m512i lhs = _mm512_mul_epi32(pv, v);
    const __m512i g = _mm512_add_epi64(_mm512_mul_epi32(gx, gx), _mm512_mul_epi32(gy, gy));
    const __m512i q = _mm512_slli_epi64(_mm512_and_si512(g, _mm512_set1_epi64(~int64_t{3})), 6);
    return _mm512_cmpgt_epi64_mask(q, lhs);
}
inline __m512i keep_exact(__m512i v, __m512i pv, __m512i gx, __m512i gy) {
    const __m512i de = _mm512_movm_epi64(drop64(pv, v, gx, gy));
    const __m512i dodd = _mm512_movm_epi64(drop64(_mm512_srli_epi64(pv, 32), _mm512_srli_epi64(v, 32),
                                                  _mm512_srli_epi64(gx, 32), _mm512_srli_epi64(gy, 32)));
    const __mmask16 drop = _mm512_movepi32_mask(_mm512_mask_blend_epi32(0xAAAA, de, dodd));
    return _mm512_maskz_mov_epi32(static_cast<__mmask16>(~drop), v);
}

} // namespace

// Per output row, the vertical parts of both gradients are formed once per
// column into line buffers (32-bit): S = x(i-2) + x(i-1) + x(i) + x(i+1) +
// x(i+2) and T = x(i-2) + x(i-1) - x(i+1) - x(i+2), entry q holding column
// clamp(j0 - 2 + q). Then gx = S(j-2) + S(j-1) - S(j+1) - S(j+2) and gy =
// T(j-2) + ... + T(j+2): the reference's sums, exact integers in any order;
// the test is exact in 64-bit lanes (keep_exact).
void flypix_k5_avx512(uint16_t *dst, const uint16_t *src, int w, int h, int p) {
    if (w < 16 || !flypix_lanes_ok(p)) {
        flypix_k5_avx2(dst, src, w, h, p);
        return;
    }
    constexpr int kFlyChunk = 1024;
    alignas(64) int32_t sb[kFlyChunk + 16 + 4 + 16];
    alignas(64) int32_t tb[kFlyChunk + 16 + 4 + 16];
    const __m512i vp = _mm512_set1_epi32(p);
    for (int i = 0; i < h; i++) {
        const uint16_t *rp[5];
#pragma GCC unroll 8
        for (int k = 0; k < 5; k++) rp[k] = src + at(clampi(i + k - 2, 0, h - 1), 0, w);
        const uint16_t *b = rp[2];
        uint16_t *out = dst + at(i, 0, w);
        for (int j0 = 0; j0 < w;) {
            const int n = w - j0 <= kFlyChunk + 15 ? w - j0 : kFlyChunk;
            const int ne = n + 4;
            for (int q = 0; q < ne;) {
                const int col = j0 - 2 + q;
                if (col >= 0 && col + 16 <= w && q + 16 <= ne) {
                    const __m512i x0 = ld16_u32(rp[0] + col), x1 = ld16_u32(rp[1] + col);
                    const __m512i x2 = ld16_u32(rp[2] + col), x3 = ld16_u32(rp[3] + col);
                    const __m512i x4 = ld16_u32(rp[4] + col);
                    const __m512i up = _mm512_add_epi32(x0, x1), down = _mm512_add_epi32(x3, x4);
                    _mm512_storeu_si512(sb + q, _mm512_add_epi32(_mm512_add_epi32(up, x2), down));
                    _mm512_storeu_si512(tb + q, _mm512_sub_epi32(up, down));
                    q += 16;
                } else {
                    const int cc = clampi(col, 0, w - 1);
                    int32_t x[5];
                    for (int k = 0; k < 5; k++) x[k] = rp[k][cc];
                    sb[q] = x[0] + x[1] + x[2] + x[3] + x[4];
                    tb[q] = x[0] + x[1] - x[3] - x[4];
                    q += 1;
                }
            }
            for (int t = 0; t < n; t += 16) {
                const int tt = t + 16 <= n ? t : n - 16;
                const __m512i gx = _mm512_sub_epi32(_mm512_add_epi32(ld16_i32(sb + tt), ld16_i32(sb + tt + 1)),
                                                    _mm512_add_epi32(ld16_i32(sb + tt + 3), ld16_i32(sb + tt + 4)));
                const __m512i gy = _mm512_add_epi32(
                    _mm512_add_epi32(_mm512_add_epi32(ld16_i32(tb + tt), ld16_i32(tb + tt + 1)), ld16_i32(tb + tt + 2)),
                    _mm512_add_epi32(ld16_i32(tb + tt + 3), ld16_i32(tb + tt + 4)));
                const __m512i v = ld16_u32(b + j0 + tt);
                const __m512i r = keep_exact(v, _mm512_mullo_epi32(vp, v), gx, gy);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + j0 + tt), _mm512_cvtepi32_epi16(r));
            }
            j0 += n;
        }
    }
}

} // namespace zq::algo

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#endif
