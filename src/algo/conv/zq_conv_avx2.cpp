// AVX2 path of the float to u16 conversion. Samples are scaled (one
// single-precision product, as the reference forms it) and truncated to 32
// bits; the low 16 bits of the truncated value are the result. The 32-bit
// truncation answers 0x80000000 for NaN and for products outside
// [-2^31, 2^31). For NaN (0), -2^31 (0), products at or below -2^63
// (0) and products from 2^39 up to 2^63 in magnitude (multiples of 2^16,
// so 0) its low bits are the reference's too; other products of 2^31 or
// more in magnitude need the reference's 64-bit saturating truncation. Blocks
// of 64 samples are converted first and checked once; a block with such a
// product is converted again by the reference.
//
// Everything in this file is compiled for AVX2 and is only called after the
// CPU was found to support it.
#include "zq_conv_internal.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

namespace zq::algo {

namespace {

constexpr int kBlock = 64;

// Converts 16 samples; returns the lanewise minimum of the 32-bit
// truncations (INT32_MIN in a lane when a product there needs a check).
inline __m256i conv16(uint16_t *dst, const float *src, __m256 scale) {
    const __m256i a = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src), scale));
    const __m256i b = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src + 8), scale));
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    // packus keeps 0 .. 65535 as it is; its lane order needs one permute.
    const __m256i packed = _mm256_packus_epi32(_mm256_and_si256(a, low16), _mm256_and_si256(b, low16));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_permute4x64_epi64(packed, 0xD8));
    return _mm256_min_epi32(a, b);
}

inline bool may_need_reference(__m256i min_trunc) {
    const __m256i m = _mm256_cmpeq_epi32(min_trunc, _mm256_set1_epi32(INT32_MIN));
    return !_mm256_testz_si256(m, m);
}

// Converts [0, n) again with the reference when a product there has a
// magnitude of 2^31 or more (NaN compares false).
void check_block(uint16_t *dst, const float *src, int n, float scale) {
    const __m256 vs = _mm256_set1_ps(scale);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 limit = _mm256_set1_ps(2147483648.0f);
    __m256 big = _mm256_setzero_ps();
    for (int i = 0; i < n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(src + i), vs);
        big = _mm256_or_ps(big, _mm256_cmp_ps(_mm256_and_ps(p, magnitude), limit, _CMP_GE_OQ));
    }
    if (!_mm256_testz_ps(big, big)) conv_f32_u16_scalar(dst, src, n, scale);
}

} // namespace

void conv_f32_u16_avx2(uint16_t *dst, const float *src, int n, float scale) {
    if (n < 16) {
        conv_f32_u16_scalar(dst, src, n, scale);
        return;
    }
    const __m256 vs = _mm256_set1_ps(scale);
    int i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        __m256i m = conv16(dst + i, src + i, vs);
        m = _mm256_min_epi32(m, conv16(dst + i + 16, src + i + 16, vs));
        m = _mm256_min_epi32(m, conv16(dst + i + 32, src + i + 32, vs));
        m = _mm256_min_epi32(m, conv16(dst + i + 48, src + i + 48, vs));
        if (may_need_reference(m)) check_block(dst + i, src + i, kBlock, scale);
    }
    // The rest 16 at a time, the last vector overlapping (it recomputes the
    // same values).
    for (; i < n; i += 16) {
        const int at = i + 16 <= n ? i : n - 16;
        if (may_need_reference(conv16(dst + at, src + at, vs))) check_block(dst + at, src + at, 16, scale);
    }
}

} // namespace zq::algo

#if defined(__clang__)
#pragma clang attribute pop
#endif
