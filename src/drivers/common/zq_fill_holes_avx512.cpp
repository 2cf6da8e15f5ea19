// AVX-512 path of the chains' hole filling (zq_fill_holes_rows.h),
// thirty-two pixels a step, with mask registers for the marks and the holes.
//
// Everything in this file is compiled for AVX-512 (F, BW, VL, DQ) and only
// called after the CPU was found to support it; the shared kernel is
// included after the target pragma, in an unnamed namespace, so it is
// compiled here for AVX-512.
#include "zq_fill_holes_simd.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))), apply_to = function)
#else
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq")
// GCC's AVX-512 intrinsics start their results from an undefined vector,
// which its flow analysis reports as read before it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "zq_fill_holes_rows.h"

namespace zq {

namespace {

struct Avx512Lanes {
    using V = __m512i;
    static constexpr uint32_t N = 32;
    static V load(const uint16_t *p) { return _mm512_loadu_si512(p); }
    static void store(uint16_t *p, V v) { _mm512_storeu_si512(p, v); }
    static V max(V a, V b) { return _mm512_max_epu16(a, b); }
    // Bit k: pixel k has no amplitude (pixels 0-15 from the first sixteen
    // amplitudes, 16-31 from the next).
    static __mmask32 none(const int32_t *a) {
        const __m512i a0 = _mm512_loadu_si512(a), a1 = _mm512_loadu_si512(a + 16);
        return static_cast<__mmask32>(_mm512_testn_epi32_mask(a0, a0)) |
               (static_cast<__mmask32>(_mm512_testn_epi32_mask(a1, a1)) << 16);
    }
    static V offered(const uint16_t *v, const int32_t *a) {
        const V x = load(v);
        const __mmask32 mark = none(a) & _mm512_movepi16_mask(x); // and the value 32768 or more
        return _mm512_maskz_mov_epi16(static_cast<__mmask32>(~mark), x);
    }
    static V blank(V out, const int32_t *a) { return _mm512_maskz_mov_epi16(static_cast<__mmask32>(~none(a)), out); }
    static V pick(V c, V m) { return _mm512_mask_mov_epi16(c, _mm512_testn_epi16_mask(c, c), m); }
    static V first(uint16_t x) { return _mm512_maskz_set1_epi16(1u, static_cast<short>(x)); }
    static V last(uint16_t x) { return _mm512_maskz_set1_epi16(0x80000000u, static_cast<short>(x)); }
    // Moves by whole blocks (two 64-bit lanes each) across the register.
    static V before(V prev, V cur) { return _mm512_alignr_epi64(cur, prev, 6); }
    static V after(V cur, V next) { return _mm512_alignr_epi64(next, cur, 2); }
    static V left(V cur, V jp) { return _mm512_alignr_epi8(cur, jp, 14); }
    static V right(V cur, V jn) { return _mm512_alignr_epi8(jn, cur, 2); }
};

} // namespace

void fill_holes_k3_avx512(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank) {
    if (w < Avx512Lanes::N) {
        fill_holes_k3_avx2(dst, src, amp, w, h, blank);
        return;
    }
    fill_rows<Avx512Lanes>(dst, src, amp, w, h, blank);
}

} // namespace zq

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#endif
