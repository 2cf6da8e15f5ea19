// SSE2 path of the chains' hole filling (zq_fill_holes_rows.h), eight
// pixels a step: the baseline of x86-64, so it needs no check of the CPU.
#include "zq_fill_holes_rows.h"
#include "zq_fill_holes_simd.h"

#include <emmintrin.h>

namespace zq {

namespace {

struct Sse2Lanes {
    using V = __m128i;
    static constexpr uint32_t N = 8;
    static V load(const uint16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(uint16_t *p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    // Unsigned maximum: a + (b - a saturated at 0).
    static V max(V a, V b) { return _mm_add_epi16(a, _mm_subs_epu16(b, a)); }
    // All ones where the amplitude is 0 (packed with saturation, an
    // amplitude is 0 exactly where it was).
    static V none(const int32_t *a) {
        const V a16 = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4)));
        return _mm_cmpeq_epi16(a16, _mm_setzero_si128());
    }
    static V offered(const uint16_t *v, const int32_t *a) {
        V x = load(v);
        __asm__("" : "+x"(x)); // one load for both uses
        return _mm_andnot_si128(_mm_and_si128(none(a), _mm_srai_epi16(x, 15)), x);
    }
    static V blank(V out, const int32_t *a) { return _mm_andnot_si128(none(a), out); }
    static V pick(V c, V m) {
        __asm__("" : "+x"(c)); // one load for both uses
        return _mm_or_si128(c, _mm_and_si128(_mm_cmpeq_epi16(c, _mm_setzero_si128()), m));
    }
    static V first(uint16_t x) { return _mm_cvtsi32_si128(x); }
    static V last(uint16_t x) { return _mm_insert_epi16(_mm_setzero_si128(), x, 7); }
    static V before(V prev, V) { return prev; }
    static V after(V, V next) { return next; }
    static V left(V cur, V jp) { return _mm_or_si128(_mm_slli_si128(cur, 2), _mm_srli_si128(jp, 14)); }
    static V right(V cur, V jn) { return _mm_or_si128(_mm_srli_si128(cur, 2), _mm_slli_si128(jn, 14)); }
};

} // namespace

void fill_holes_k3_sse2(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h, bool blank) {
    if (w < Sse2Lanes::N) {
        fill_holes_k3_scalar(dst, src, amp, w, h, blank);
        return;
    }
    fill_rows<Sse2Lanes>(dst, src, amp, w, h, blank);
}

} // namespace zq
