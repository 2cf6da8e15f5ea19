// AVX2 path of the chains' hole filling (zq_fill_holes_rows.h), sixteen
// pixels a step.
//
// Everything in this file is compiled for AVX2 and only called after the
// CPU was found to support it; the shared kernel is included after the
// target pragma, in an unnamed namespace, so it is compiled here for AVX2.
#include "zq_fill_holes_simd.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include "zq_fill_holes_rows.h"

namespace zq {

namespace {

struct Avx2Lanes {
    using V = __m256i;
    static constexpr uint32_t N = 16;
    static V load(const uint16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(uint16_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static V max(V a, V b) { return _mm256_max_epu16(a, b); }
    // All ones where the amplitude is 0. Packed with saturation, an
    // amplitude is 0 exactly where it was; the pack works in 128-bit halves,
    // so its quarters are put back in order.
    static V none(const int32_t *a) {
        return _mm256_cmpeq_epi16(
            _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a)),
                                                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + 8))),
                                     0xD8),
            _mm256_setzero_si256());
    }
    // Without amplitude, the value if it is below 32768 (a signed maximum
    // with 0), else 0.
    static V offered(const uint16_t *v, const int32_t *a) {
        V x = load(v);
        __asm__("" : "+x"(x)); // one load for both uses
        return _mm256_blendv_epi8(x, _mm256_max_epi16(x, _mm256_setzero_si256()), none(a));
    }
    static V blank(V out, const int32_t *a) { return _mm256_andnot_si256(none(a), out); }
    static V pick(V c, V m) {
        __asm__("" : "+x"(c)); // one load for both uses
        return _mm256_blendv_epi8(c, m, _mm256_cmpeq_epi16(c, _mm256_setzero_si256()));
    }
    static V first(uint16_t x) { return _mm256_insert_epi16(_mm256_setzero_si256(), static_cast<int16_t>(x), 0); }
    static V last(uint16_t x) { return _mm256_insert_epi16(_mm256_setzero_si256(), static_cast<int16_t>(x), 15); }
    // With two blocks, before(prev, cur) and after(cur, next) are the same
    // move: the upper half of the first beside the lower half of the second.
    static V before(V prev, V cur) { return _mm256_permute2x128_si256(prev, cur, 0x21); }
    static V after(V cur, V next) { return _mm256_permute2x128_si256(cur, next, 0x21); }
    static V left(V cur, V jp) { return _mm256_alignr_epi8(cur, jp, 14); }
    static V right(V cur, V jn) { return _mm256_alignr_epi8(jn, cur, 2); }
};

} // namespace

void fill_holes_k3_avx2(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank) {
    if (w < Avx2Lanes::N) {
        fill_holes_k3_sse2(dst, src, amp, w, h, blank);
        return;
    }
    fill_rows<Avx2Lanes>(dst, src, amp, w, h, blank);
}

} // namespace zq

#if defined(__clang__)
#pragma clang attribute pop
#endif
