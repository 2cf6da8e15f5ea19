// Minimum-amplitude filtering (see zq_min_amp.h). Amplitudes are compared as
// unsigned numbers by flipping their sign bits before the signed compares.
#include "zq_min_amp.h"

#include <emmintrin.h>

namespace zq {

namespace {

// XOR with INT32_MIN flips the sign bit, so signed compares order values as unsigned: 0xFFFFFFFF
// becomes 0x7FFFFFFF (largest) and 0 becomes INT32_MIN (smallest).
inline __m128i load_flipped(const int32_t *p) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_set1_epi32(INT32_MIN));
}

// Broadcasts a threshold with the same flip, so both sides of each compare are shifted alike.
inline __m128i flipped(uint32_t v) { return _mm_set1_epi32(static_cast<int32_t>(v ^ 0x80000000u)); }

// Eight distances from p set to 0 where the 16-bit lanes of zero16 are all ones.
inline void keep8(uint16_t *p, __m128i zero16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_andnot_si128(zero16, v));
}

} // namespace

// Sixteen pixels a turn: four loads of four amplitudes give all-ones or 0 masks, which are packed
// to 16 and then 8 bits; signed saturation keeps -1 and 0 exactly.
void min_amp_hysteresis(uint8_t *mask, uint16_t *dist, const int32_t *amp, size_t n, const AmpBand &band) {
    const __m128i on_lo = flipped(band.on_lo), on_hi = flipped(band.on_hi);
    const __m128i off_lo = flipped(band.off_lo), off_hi = flipped(band.off_hi);
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i on16[2], off16[2];
        for (int h = 0; h < 2; h++) {
            __m128i on[2], off[2];
            for (int q = 0; q < 2; q++) {
                const __m128i v = load_flipped(amp + i + 8 * h + 4 * q);
                // on: !(v < on_lo) && !(v > on_hi); off: v < off_lo || v > off_hi.
                on[q] = _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi32(v, on_lo), _mm_cmpgt_epi32(v, on_hi)),
                                         _mm_set1_epi32(-1));
                off[q] = _mm_or_si128(_mm_cmplt_epi32(v, off_lo), _mm_cmpgt_epi32(v, off_hi));
            }
            on16[h] = _mm_packs_epi32(on[0], on[1]);
            off16[h] = _mm_packs_epi32(off[0], off[1]);
        }
        const __m128i on8 = _mm_packs_epi16(on16[0], on16[1]), off8 = _mm_packs_epi16(off16[0], off16[1]);
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask + i));
        // Each byte is 1 where the pixel is on; where it is neither on nor off it keeps its old
        // byte; otherwise it is 0. On wins over off, because on8 clears old.
        const __m128i m = _mm_or_si128(_mm_and_si128(on8, one), _mm_andnot_si128(_mm_or_si128(on8, off8), old));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(mask + i), m);
        // All-ones bytes where the new mask is 0; unpacking doubles each byte into a 16-bit lane
        // for keep8.
        const __m128i none = _mm_cmpeq_epi8(m, zero);
        keep8(dist + i, _mm_unpacklo_epi8(none, none));
        keep8(dist + i + 8, _mm_unpackhi_epi8(none, none));
    }
    // Pixels past the last whole group of sixteen get the same rule one at a time.
    for (; i < n; i++) {
        const uint32_t v = static_cast<uint32_t>(amp[i]);
        if (v >= band.on_lo && v <= band.on_hi)
            mask[i] = 1;
        else if (v < band.off_lo || v > band.off_hi)
            mask[i] = 0;
        if (mask[i] == 0) dist[i] = 0;
    }
}

// Example with a2 = 100: an amplitude of -1 reads as 0xFFFFFFFF, is not below, and keeps its
// distance.
void min_amp_below(uint16_t *dist, const int32_t *amp, size_t n, uint32_t a2) {
    const __m128i lim = flipped(a2);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        keep8(dist + i, _mm_packs_epi32(_mm_cmplt_epi32(load_flipped(amp + i), lim),
                                        _mm_cmplt_epi32(load_flipped(amp + i + 4), lim)));
    for (; i < n; i++)
        if (static_cast<uint32_t>(amp[i]) < a2) dist[i] = 0;
}

void blank_without_amplitude(uint16_t *dist, const int32_t *amp, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Equality with zero is the same signed or unsigned, so no flip is needed here.
        const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(amp + i)), zero);
        const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(amp + i + 4)), zero);
        keep8(dist + i, _mm_packs_epi32(a, b));
    }
    for (; i < n; i++)
        if (amp[i] == 0) dist[i] = 0;
}

} // namespace zq
