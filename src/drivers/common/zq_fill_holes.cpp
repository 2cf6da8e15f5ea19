// Hole filling of the distance chains (see zq_fill_holes.h). Each row goes
// in steps of eight columns; in a step with a hole, the largest offer of
// the three rows' columns, then of each column and its two neighbours
// (lanes shifted in from the steps before and after). The last 8 to 15
// pixels of a row (all of a row narrower than 16), whose right neighbours
// lie past the next whole step, go through the per-pixel rule.
#include "zq_fill_holes.h"

#include <emmintrin.h>

#include <cstring>
#include <initializer_list>

namespace zq {

namespace {

// What a pixel offers to a hole beside it.
inline uint16_t offered(uint16_t v, int32_t a) { return (a == 0 && v >= 0x8000u) ? 0 : v; }

// Pixel j of the row starting at `mid`; `up` and `down` start the rows
// above and below (clamped).
inline uint16_t fill_at(const uint16_t *src, const int32_t *amp, size_t up, size_t mid, size_t down, uint32_t j,
                        uint32_t w) {
    const uint16_t v = src[mid + j];
    if (v != 0) return v;
    const uint32_t jl = j > 0 ? j - 1 : 0, jr = j + 1 < w ? j + 1 : w - 1;
    uint16_t m = 0;
    for (size_t row : {up, mid, down})
        for (uint32_t k : {jl, j, jr}) {
            const uint16_t o = offered(src[row + k], amp[row + k]);
            m = o > m ? o : m;
        }
    return m;
}

// Unsigned 16-bit maximum with SSE2: a + (b - a saturated at 0).
inline __m128i max_u16(__m128i a, __m128i b) { return _mm_add_epi16(a, _mm_subs_epu16(b, a)); }

// What the eight pixels from v (amplitudes from a) offer.
inline __m128i offered8(const uint16_t *v, const int32_t *a) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
    const __m128i none0 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)), zero);
    const __m128i none1 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4)), zero);
    // All ones where the amplitude is 0 and the value 32768 or more.
    const __m128i mark = _mm_and_si128(_mm_packs_epi32(none0, none1), _mm_srai_epi16(x, 15));
    return _mm_andnot_si128(mark, x);
}

} // namespace

void fill_holes_k3(uint16_t *dst, const uint16_t *src, const int32_t *amp, uint32_t w, uint32_t h) {
    if (w < 2 || h < 2) {
        memcpy(dst, src, static_cast<size_t>(w) * h * sizeof(uint16_t));
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < h; i++) {
        const size_t up = static_cast<size_t>(i > 0 ? i - 1 : 0) * w, mid = static_cast<size_t>(i) * w;
        const size_t down = static_cast<size_t>(i + 1 < h ? i + 1 : h - 1) * w;
        // Largest offer of the three rows in the eight columns from j.
        auto column_max = [&](size_t j) {
            __m128i m = offered8(src + up + j, amp + up + j);
            m = max_u16(m, offered8(src + mid + j, amp + mid + j));
            return max_u16(m, offered8(src + down + j, amp + down + j));
        };
        // Steps of eight columns while the next eight lie in the row too. A
        // step without a hole is copied; the column maxima of a step and of
        // the steps beside it are kept for the next step while steps with
        // holes follow each other. Left of column 0 is column 0 itself (0
        // stands for it: the maximum takes column 0 anyway).
        uint32_t j = 0;
        if (w >= 16) {
            __m128i before = zero, cur = zero;
            bool have_before = true, have_cur = false;
            for (; j + 16 <= w; j += 8) {
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + mid + j));
                const __m128i hole = _mm_cmpeq_epi16(c, zero);
                if (_mm_movemask_epi8(hole) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + mid + j), c);
                    before = cur;
                    have_before = have_cur;
                    have_cur = false;
                    continue;
                }
                if (!have_cur) cur = column_max(j);
                if (!have_before) before = column_max(j - 8);
                const __m128i next = column_max(j + 8);
                const __m128i left = _mm_or_si128(_mm_slli_si128(cur, 2), _mm_srli_si128(before, 14));
                const __m128i right = _mm_or_si128(_mm_srli_si128(cur, 2), _mm_slli_si128(next, 14));
                const __m128i m = max_u16(cur, max_u16(left, right));
                const __m128i out = _mm_or_si128(_mm_and_si128(hole, m), _mm_andnot_si128(hole, c));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + mid + j), out);
                before = cur;
                cur = next;
                have_before = have_cur = true;
            }
        }
        for (; j < w; j++) dst[mid + j] = fill_at(src, amp, up, mid, down, j, w);
    }
}

} // namespace zq
