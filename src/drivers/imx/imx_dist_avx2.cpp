// AVX2 forms of the IMX DRNU workers (see imx_dist_simd.h): eight pixels a step, the same bits as the scalar
// reference (imx_dist.cpp), which also does the last pixels of a frame and
// any block whose values leave the ranges these lanes hold.
//
// Everything in this file but its CPU check at the end is compiled for AVX2
// and only called after the CPU was found to support it. It shares no inline
// function with other files.
#include "imx_dist_simd.h"

#include "zq_phase_lut.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace zq::imx::simd {

namespace {

// The lane helpers are inlined into the loops, so the independent blocks of
// a step can overlap their table gathers.
#define ZQ_LANES_INLINE inline __attribute__((always_inline))

constexpr int kLanes = 8;
// Values whose sums and differences stay far inside 32 bits; a block with a
// distance beyond this goes through the scalar reference.
constexpr int32_t kSafe = 1 << 28;
// Distances the system stage multiplies in 32 bits.
constexpr int32_t kSysSafe = (1 << 15) - 1;

// Eight packed 12-bit values from pixel i (even) of a plane; reads 16 bytes.
ZQ_LANES_INLINE __m256i unpack8(const uint8_t *plane, size_t i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + (i >> 1) * 3));
    const __m256i v = _mm256_broadcastsi128_si256(b);
    const __m256i idx = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1, //
                                         6, 7, -1, -1, 7, 8, -1, -1, 9, 10, -1, -1, 10, 11, -1, -1);
    const __m256i s = _mm256_shuffle_epi8(v, idx);
    const __m256i m = _mm256_set1_epi32(0xFFF);
    const __m256i t = _mm256_blend_epi32(_mm256_and_si256(s, m), _mm256_and_si256(_mm256_srli_epi32(s, 4), m), 0xAA);
    return _mm256_srai_epi32(_mm256_slli_epi32(t, 20), 20);
}

ZQ_LANES_INLINE __m256i amplitude8(__m256i x, __m256i y) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(x, x), _mm256_mullo_epi32(y, y)), 2);
}

ZQ_LANES_INLINE __m256i sel(__m256i mask, __m256i a, __m256i b) { return _mm256_blendv_epi8(b, a, mask); }

// Division by 32768 toward zero.
ZQ_LANES_INLINE __m256i div32768(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_and_si256(_mm256_srai_epi32(v, 31), _mm256_set1_epi32(32767))),
                             15);
}

// The octant arctangent: phase in [0, 32768).
ZQ_LANES_INLINE __m256i phase8(__m256i x, __m256i y) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i yz = _mm256_cmpeq_epi32(y, zero);
    const __m256i yneg = _mm256_cmpgt_epi32(zero, y);
    const __m256i x1 = sel(yneg, _mm256_sub_epi32(zero, x), x);
    const __m256i y1 = _mm256_abs_epi32(y);
    __m256i base = _mm256_and_si256(yneg, _mm256_set1_epi32(16384));
    const __m256i alt = _mm256_add_epi32(_mm256_set1_epi32(8192), base);
    const __m256i xle0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(1), x1);
    __m256i num = sel(xle0, _mm256_sub_epi32(zero, x1), y1);
    __m256i den = sel(xle0, y1, x1);
    base = sel(xle0, alt, base);
    const __m256i sw = _mm256_xor_si256(_mm256_cmpgt_epi32(den, num), _mm256_set1_epi32(-1));
    base = _mm256_add_epi32(base, _mm256_and_si256(sw, _mm256_set1_epi32(4096)));
    const __m256i n2 = sel(sw, _mm256_sub_epi32(num, den), num);
    const __m256i d2 = sel(sw, _mm256_add_epi32(num, den), den);
    num = _mm256_andnot_si256(yz, n2);
    den = sel(yz, _mm256_set1_epi32(1), d2);
    // (num x 4096) / den: the single-precision quotient is within one of the
    // integer quotient; one correction step each way makes it exact.
    const __m256i a = _mm256_slli_epi32(num, 12);
    __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(a), _mm256_cvtepi32_ps(den)));
    const __m256i rem = _mm256_sub_epi32(a, _mm256_mullo_epi32(q, den));
    q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(zero, rem)); // remainder below 0: one less
    q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(den, _mm256_set1_epi32(1)))); // >= den: one more
    q = _mm256_max_epi32(_mm256_min_epi32(q, _mm256_set1_epi32(4095)), zero);
    const __m256i lut = _mm256_i32gather_epi32(reinterpret_cast<const int *>(g_atan2_LUT_u32), q, 4);
    __m256i phi = _mm256_add_epi32(base, lut);
    const __m256i axis = _mm256_and_si256(_mm256_cmpgt_epi32(zero, x), _mm256_set1_epi32(16384));
    phi = sel(yz, axis, phi);
    return _mm256_and_si256(_mm256_add_epi32(phi, _mm256_set1_epi32(16384)), _mm256_set1_epi32(32767));
}

// Per-frequency constants in lanes.
struct Freq8 {
    __m256i scale, offset, dmax;
    __m256 amp, omega, pha, ofs;
    const float *lut;
};

Freq8 lanes_of(const FreqParams &f) {
    return Freq8{_mm256_set1_epi32(static_cast<int32_t>(f.scale)),
                 _mm256_set1_epi32(static_cast<int32_t>(f.offset)),
                 _mm256_set1_epi32(f.dmax),
                 _mm256_set1_ps(f.sfit_amp),
                 _mm256_set1_ps(f.sfit_omega),
                 _mm256_set1_ps(f.sfit_pha),
                 _mm256_set1_ps(f.sfit_ofs),
                 f.lut};
}

// The system stage in lanes: gain in 1/32768 and offset in mm.
struct Sys8 {
    __m256i k, o;
};

// Steps 2 to 6 of the vector DRNU workers for eight pixels from i: phase,
// scale and offset, millimetres, per-pixel gain and offset, sine term (index
// rounded half to even with Even, else half away from zero), the system
// stage with Sys (product divided toward zero; without it the caller checked
// that the stage changes nothing) and the wrap. `bad` collects lanes whose
// value left the range the lanes hold.
template <bool Unscaled, bool Even, bool Sys>
ZQ_LANES_INLINE __m256i drnu8(__m256i x, __m256i y, const Freq8 &f, const Sys8 &sys, size_t i, size_t n, __m256i &bad) {
    __m256i v = phase8(x, y);
    if constexpr (!Unscaled) v = div32768(_mm256_mullo_epi32(v, f.scale));
    v = _mm256_and_si256(_mm256_add_epi32(v, f.offset), _mm256_set1_epi32(32767));
    const __m256i d = _mm256_srli_epi32(_mm256_mullo_epi32(v, f.dmax), 15);
    const __m256 gain = _mm256_loadu_ps(f.lut + i), off = _mm256_loadu_ps(f.lut + n + i);
    const __m256 c = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(d), gain), off);
    const __m256 arg = _mm256_add_ps(_mm256_mul_ps(f.omega, c), f.pha);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 ax = _mm256_mul_ps(_mm256_andnot_ps(sign, arg), _mm256_set1_ps(1303.7972f));
    // At or above 2^31 (and NaN) the conversion gives 2^31, whose index is
    // 0 as in the scalar reference.
    const __m256i raw = Even ? _mm256_cvtps_epi32(ax) : _mm256_cvttps_epi32(_mm256_add_ps(ax, _mm256_set1_ps(0.5f)));
    const __m256i idx = _mm256_and_si256(raw, _mm256_set1_epi32(8191));
    __m256 s = _mm256_i32gather_ps(g_sin_LUT, idx, 4);
    s = _mm256_xor_ps(s, _mm256_and_ps(_mm256_cmp_ps(arg, _mm256_setzero_ps(), _CMP_LT_OQ), sign));
    const __m256 t = _mm256_add_ps(_mm256_add_ps(c, _mm256_mul_ps(f.amp, s)), f.ofs);
    // Truncation as the scalar reference defines it: NaN gives 0, values at
    // or above 2^31 the largest int.
    __m256i d1 = _mm256_cvttps_epi32(t);
    d1 = _mm256_and_si256(d1, _mm256_castps_si256(_mm256_cmp_ps(t, t, _CMP_ORD_Q)));
    d1 = sel(_mm256_castps_si256(_mm256_cmp_ps(t, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ)),
             _mm256_set1_epi32(INT32_MAX), d1);
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(d1, _mm256_set1_epi32(INT32_MIN)));
    if constexpr (Sys) {
        // |d1| below 2^15 and a gain of at most 2^16 keep the product in 32 bits.
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_abs_epi32(d1), _mm256_set1_epi32(kSysSafe)));
        d1 = _mm256_add_epi32(div32768(_mm256_mullo_epi32(d1, sys.k)), sys.o);
    } else {
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_abs_epi32(d1), _mm256_set1_epi32(kSafe)));
    }
    // Wrap once into the range.
    const __m256i neg = _mm256_cmpgt_epi32(_mm256_setzero_si256(), d1);
    const __m256i over = _mm256_cmpgt_epi32(d1, f.dmax);
    d1 = _mm256_add_epi32(d1, _mm256_and_si256(neg, f.dmax));
    return _mm256_sub_epi32(d1, _mm256_and_si256(over, f.dmax));
}

// Eight 32-bit distances stored saturating to 0 .. 65535, as the scalar
// store_dist_u16 (the pack saturates signed values).
ZQ_LANES_INLINE void store_u16(uint16_t *dst, __m256i v) {
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(p));
}

inline bool any(__m256i m) { return _mm256_movemask_epi8(m) != 0; }

// Pixels handled eight at a time: the 16-byte loads of the last plane stay
// inside the frame with a margin of 16 pixels.
size_t vector_end(size_t n) { return n >= 16 ? (n - 16) & ~size_t{7} : 0; }

template <bool Unscaled>
void packed2_lanes(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp) {
    const uint8_t *pa = src + m, *pb = src + 2 * static_cast<size_t>(m) + 3 * n / 2;
    const Freq8 f = lanes_of(p.f[0]);
    const Sys8 kNoSys{_mm256_setzero_si256(), _mm256_setzero_si256()};
    const size_t end = vector_end(n);
    for (size_t i = 0; i < end; i += kLanes) {
        const __m256i x = unpack8(pa, i), y = unpack8(pb, i);
        __m256i bad = _mm256_setzero_si256();
        const __m256i d = drnu8<Unscaled, true, false>(x, y, f, kNoSys, i, n, bad);
        if (any(bad)) {
            drnu_packed2_scalar(p, src, m, n, dst, amp, i, i + kLanes);
            continue;
        }
        store_u16(dst + i, d);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp + i), amplitude8(x, y));
    }
    drnu_packed2_scalar(p, src, m, n, dst, amp, end, n);
}

template <bool Unscaled>
void dual_lanes(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                int32_t *amp) {
    const size_t plane = static_cast<size_t>(m) + 3 * n / 2;
    const uint8_t *pl[4] = {src + m, src + m + plane, src + m + 2 * plane, src + m + 3 * plane};
    const uint8_t *x0p = f0_in_cd ? pl[2] : pl[0], *y0p = f0_in_cd ? pl[3] : pl[1];
    const uint8_t *x1p = f0_in_cd ? pl[0] : pl[2], *y1p = f0_in_cd ? pl[1] : pl[3];
    const Freq8 f0 = lanes_of(p.f[0]), f1 = lanes_of(p.f[1]);
    const Sys8 kNoSys{_mm256_setzero_si256(), _mm256_setzero_si256()};
    const __m256i dm = _mm256_set1_epi32(p.f[0].dmax), half = _mm256_set1_epi32(p.f[0].dmax / 2);
    const size_t end = vector_end(n) & ~size_t{15};
    auto finish = [&](size_t i, __m256i d0, __m256i d1, __m256i a0, __m256i a1) {
        d0 = _mm256_add_epi32(d0, _mm256_and_si256(_mm256_cmpgt_epi32(d1, _mm256_add_epi32(d0, half)), dm));
        d0 = _mm256_add_epi32(d0, _mm256_and_si256(_mm256_cmpgt_epi32(d1, _mm256_add_epi32(d0, half)), dm));
        const __m256i keep = _mm256_andnot_si256(_mm256_cmpgt_epi32(d1, _mm256_add_epi32(d0, half)),
                                                 _mm256_cmpgt_epi32(a0, _mm256_set1_epi32(100)));
        store_u16(dst + i, sel(keep, d0, _mm256_sub_epi32(d1, _mm256_set1_epi32(75))));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp + i), sel(keep, a0, a1));
    };
    // Two blocks of eight a step: four independent chains to hide the
    // latency of the table gathers.
    for (size_t i = 0; i < end; i += 2 * kLanes) {
        const size_t j = i + kLanes;
        const __m256i x0 = unpack8(x0p, i), y0 = unpack8(y0p, i), x1 = unpack8(x1p, i), y1 = unpack8(y1p, i);
        const __m256i u0 = unpack8(x0p, j), v0 = unpack8(y0p, j), u1 = unpack8(x1p, j), v1 = unpack8(y1p, j);
        __m256i bad_i = _mm256_setzero_si256(), bad_j = _mm256_setzero_si256();
        const __m256i d0 = drnu8<Unscaled, true, false>(x0, y0, f0, kNoSys, i, n, bad_i);
        const __m256i e0 = drnu8<Unscaled, true, false>(u0, v0, f0, kNoSys, j, n, bad_j);
        const __m256i d1 = drnu8<Unscaled, true, false>(x1, y1, f1, kNoSys, i, n, bad_i);
        const __m256i e1 = drnu8<Unscaled, true, false>(u1, v1, f1, kNoSys, j, n, bad_j);
        if (any(bad_i))
            drnu_dual_scalar(p, src, m, n, f0_in_cd, dst, amp, i, j);
        else
            finish(i, d0, d1, amplitude8(x0, y0), amplitude8(x1, y1));
        if (any(bad_j))
            drnu_dual_scalar(p, src, m, n, f0_in_cd, dst, amp, j, j + kLanes);
        else
            finish(j, e0, e1, amplitude8(u0, v0), amplitude8(u1, v1));
    }
    drnu_dual_scalar(p, src, m, n, f0_in_cd, dst, amp, end, n);
}

// Eight four-phase pixels from i: X = v(P2) - v(P0), Y = v(P3) - v(P1)
// from the big-endian words, both 0 where a word has bit 15 set.
ZQ_LANES_INLINE void four8(const uint8_t *const pl[4], size_t i, __m256i &x, __m256i &y) {
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    __m128i w[4], v[4];
    for (int k = 0; k < 4; k++) {
        w[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pl[k] + 2 * i)), swap);
        v[k] = _mm_srai_epi16(_mm_slli_epi16(w[k], 1), 5); // bits 14..4, signed
    }
    const __m128i invalid = _mm_srai_epi16(_mm_or_si128(_mm_or_si128(w[0], w[1]), _mm_or_si128(w[2], w[3])), 15);
    x = _mm256_cvtepi16_epi32(_mm_andnot_si128(invalid, _mm_sub_epi16(v[2], v[0])));
    y = _mm256_cvtepi16_epi32(_mm_andnot_si128(invalid, _mm_sub_epi16(v[3], v[1])));
}

// Eight HDR pixels from i (even): the exposure of the smaller weight, a
// saturated one (amplitude above 800000) weighing 32; ties go to the second.
ZQ_LANES_INLINE void hdr8(const uint8_t *const pl[4], size_t i, __m256i &x, __m256i &y, __m256i &a) {
    const __m256i x1 = unpack8(pl[0], i), y1 = unpack8(pl[1], i), x2 = unpack8(pl[2], i), y2 = unpack8(pl[3], i);
    const __m256i a1 = amplitude8(x1, y1), a2 = amplitude8(x2, y2);
    const __m256i sat = _mm256_set1_epi32(800000), weak = _mm256_set1_epi32(32);
    const __m256i w1 = sel(_mm256_cmpgt_epi32(a1, sat), weak, a1), w2 = sel(_mm256_cmpgt_epi32(a2, sat), weak, a2);
    const __m256i first = _mm256_cmpgt_epi32(w1, w2);
    x = sel(first, x1, x2);
    y = sel(first, y1, y2);
    a = sel(first, a1, a2);
}

// The single-frequency workers of the four-phase and HDR layouts: two
// blocks of eight a step, so that their table gathers overlap.
template <bool Hdr, bool Unscaled, bool Sys>
void single_lanes(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp) {
    const uint8_t *pl[4];
    for (size_t k = 0; k < 4; k++) pl[k] = src + (k + 1) * m + k * (Hdr ? 3 * n / 2 : 2 * n);
    const Freq8 f = lanes_of(p.f[0]);
    const Sys8 sys{_mm256_set1_epi32(static_cast<int32_t>(p.sys_k)), _mm256_set1_epi32(p.sys_o)};
    // Four-phase loads read 16 bytes at pixel i of planes of 2n bytes; the
    // packed loads need the margin of vector_end.
    const size_t end = (Hdr ? vector_end(n) : n) & ~size_t{15};
    auto scalar = [&](size_t i0, size_t i1) {
        if constexpr (Hdr)
            drnu_hdr_scalar(p, src, m, n, dst, amp, i0, i1);
        else
            drnu_four_scalar(p, src, m, n, dst, amp, i0, i1);
    };
    auto samples = [&](size_t i, __m256i &x, __m256i &y, __m256i &a) {
        if constexpr (Hdr) {
            hdr8(pl, i, x, y, a);
        } else {
            four8(pl, i, x, y);
            a = amplitude8(x, y);
        }
    };
    for (size_t i = 0; i < end; i += 2 * kLanes) {
        const size_t j = i + kLanes;
        __m256i x, y, a, u, v, b;
        samples(i, x, y, a);
        samples(j, u, v, b);
        __m256i bad_i = _mm256_setzero_si256(), bad_j = _mm256_setzero_si256();
        const __m256i d = drnu8<Unscaled, false, Sys>(x, y, f, sys, i, n, bad_i);
        const __m256i e = drnu8<Unscaled, false, Sys>(u, v, f, sys, j, n, bad_j);
        if (any(bad_i)) {
            scalar(i, j);
        } else {
            store_u16(dst + i, d);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp + i), a);
        }
        if (any(bad_j)) {
            scalar(j, j + kLanes);
        } else {
            store_u16(dst + j, e);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp + j), b);
        }
    }
    scalar(end, n);
}

// The system stage in lanes: a gain of at most 2^16 (2.0) and an offset
// that keeps every sum inside 32 bits.
bool sys_fits_lanes(const DistParams &p) {
    return p.sys_k >= -65536 && p.sys_k <= 65536 && p.sys_o >= -(1 << 28) && p.sys_o <= (1 << 28);
}

template <bool Hdr>
bool single_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp) {
    if (!fits_lanes(p.f[0]) || !sys_fits_lanes(p)) return false;
    const bool unscaled = p.f[0].scale == 32768, nosys = p.sys_k == 32768 && p.sys_o == 0;
    if (unscaled && nosys)
        single_lanes<Hdr, true, false>(p, src, m, n, dst, amp);
    else if (unscaled)
        single_lanes<Hdr, true, true>(p, src, m, n, dst, amp);
    else if (nosys)
        single_lanes<Hdr, false, false>(p, src, m, n, dst, amp);
    else
        single_lanes<Hdr, false, true>(p, src, m, n, dst, amp);
    return true;
}

} // namespace

bool drnu_four_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp) {
    return single_avx2<false>(p, src, m, n, dst, amp);
}

bool drnu_hdr_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp) {
    return single_avx2<true>(p, src, m, n, dst, amp);
}

bool drnu_packed2_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, uint16_t *dst, int32_t *amp) {
    if (!fits_lanes(p.f[0]) || p.sys_k != 32768 || p.sys_o != 0) return false;
    if (p.f[0].scale == 32768)
        packed2_lanes<true>(p, src, m, n, dst, amp);
    else
        packed2_lanes<false>(p, src, m, n, dst, amp);
    return true;
}

bool drnu_dual_avx2(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                    int32_t *amp) {
    if (!fits_lanes(p.f[0]) || !fits_lanes(p.f[1]) || p.sys_k != 32768 || p.sys_o != 0) return false;
    if (p.f[0].scale == 32768 && p.f[1].scale == 32768)
        dual_lanes<true>(p, src, m, n, f0_in_cd, dst, amp);
    else
        dual_lanes<false>(p, src, m, n, f0_in_cd, dst, amp);
    return true;
}

} // namespace zq::imx::simd

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Compiled for the baseline: it runs before anything knows that the CPU
// has AVX2 (code compiled for it may use its instructions anywhere in a
// function, also where a sanitizer marks the stack on the way out).
namespace zq::imx::simd {

bool available() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

} // namespace zq::imx::simd
