// AVX2 paths of the EPC distance workers (see epc_dist_simd.h): the
// four-plane modes, eight pixels at a time, with the scalar reference's
// operations in the same order so that every result has the same bits.
//
// The table index of the angle, (y x 4096) / x, is an integer division: it
// is taken in single precision and corrected by one where the quotient
// rounded across an integer, which makes it exact. Lanes whose float terms
// leave the 32-bit range (a distance far outside any range, an infinite
// temperature correction) are recomputed by the scalar reference, as are
// frames whose constants could overflow the 32-bit products.
//
// Everything in this file but its CPU check at the end is compiled for AVX2
// and only called after the CPU was found to support it: no templates or
// inline functions shared with other files, and no record constructed here.
#include "epc_dist_lanes.h"
#include "epc_dist_simd.h"
#include "zq_phase_lut.h"

#include <immintrin.h>

#include <cstdint>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace zq::epc::simd {

namespace {

// The helpers are inlined into the loops, so that the independent blocks of
// a step can overlap their table gathers.
#define ZQ_LANES_INLINE inline __attribute__((always_inline))

struct consts {
    __m256i dmax, u, g, o;
    __m256 dmax_f, k4, c_f, amp, omega, pha, ofs, t, g_f, o_f, u_f, tp_lim;
};

inline __m256i ld8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline __m256i ld8s(const int16_t *p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Eight 32-bit distances stored saturating to 0 .. 65535, as the scalar
// store (the pack saturates signed values).
inline void st8_u16(uint16_t *p, __m256i v) {
    const __m128i r = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), r);
}

// Signed division by 32768 toward zero.
inline __m256i tdiv15(__m256i v) {
    const __m256i bias = _mm256_and_si256(_mm256_srai_epi32(v, 31), _mm256_set1_epi32(32767));
    return _mm256_srai_epi32(_mm256_add_epi32(v, bias), 15);
}

// Lanes of v that convert to int32 exactly as a 64-bit truncation would
// (finite and within the 32-bit range).
inline __m256 fits_i32(__m256 v) {
    const __m256 lim = _mm256_set1_ps(2147483520.0f); // largest float below 2^31
    const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    return _mm256_cmp_ps(a, lim, _CMP_LE_OQ);
}

// Angle of (x, y) in 1/32768 turns, as phase_theta.
ZQ_LANES_INLINE __m256i theta8(__m256i x, __m256i y) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i y0 = _mm256_cmpeq_epi32(y, zero);
    const __m256i xneg = _mm256_cmpgt_epi32(zero, x);
    // y == 0: 0 for x >= 0, 0x4000 for x < 0.
    const __m256i r_y0 = _mm256_and_si256(xneg, _mm256_set1_epi32(0x4000));
    // y < 0: turn half a turn.
    const __m256i yneg = _mm256_cmpgt_epi32(zero, y);
    __m256i base = _mm256_and_si256(yneg, _mm256_set1_epi32(0x4000));
    __m256i alt = _mm256_blendv_epi8(_mm256_set1_epi32(0x2000), _mm256_set1_epi32(0x6000), yneg);
    x = _mm256_blendv_epi8(x, _mm256_sub_epi32(zero, x), yneg);
    y = _mm256_blendv_epi8(y, _mm256_sub_epi32(zero, y), yneg);
    // x < 1: a quarter turn.
    const __m256i xlt1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(1), x);
    const __m256i nx = _mm256_blendv_epi8(x, y, xlt1);
    const __m256i ny = _mm256_blendv_epi8(y, _mm256_sub_epi32(zero, x), xlt1);
    base = _mm256_blendv_epi8(base, alt, xlt1);
    x = nx;
    y = ny;
    // x <= y: an eighth turn.
    const __m256i le = _mm256_xor_si256(_mm256_cmpgt_epi32(x, y), _mm256_set1_epi32(-1));
    base = _mm256_add_epi32(base, _mm256_and_si256(le, _mm256_set1_epi32(0x1000)));
    const __m256i sx = _mm256_add_epi32(x, y), sy = _mm256_sub_epi32(y, x);
    x = _mm256_blendv_epi8(x, sx, le);
    y = _mm256_blendv_epi8(y, sy, le);
    // Index (y x 4096) / x: 0 <= y < x here. The y == 0 lanes divide by a
    // made-up 1 and are replaced at the end.
    x = _mm256_blendv_epi8(x, _mm256_set1_epi32(1), y0);
    const __m256i num = _mm256_slli_epi32(y, 12);
    const __m256 q = _mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(x));
    __m256i idx = _mm256_cvttps_epi32(q);
    // Exact: the remainder must lie in [0, x).
    // The float quotient is within one of the integer one: one remainder
    // decides both corrections.
    const __m256i rem = _mm256_sub_epi32(num, _mm256_mullo_epi32(idx, x));
    idx = _mm256_sub_epi32(idx, _mm256_srli_epi32(rem, 31)); // rem < 0: one less
    idx = _mm256_sub_epi32(idx,
                           _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(x, _mm256_set1_epi32(1)))); // rem >= x: one more
    idx = _mm256_and_si256(idx, _mm256_set1_epi32(0xFFF));
    const __m256i lut = _mm256_i32gather_epi32(reinterpret_cast<const int *>(g_atan2_LUT_u32), idx, 4);
    const __m256i th = _mm256_add_epi32(base, lut);
    return _mm256_blendv_epi8(th, r_y0, y0);
}

// Sine of the wiggling term; *ok clears lanes whose index left the range.
ZQ_LANES_INLINE __m256 sin8(__m256 t, __m256 *ok) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_add_ps(_mm256_mul_ps(_mm256_andnot_ps(sign, t), _mm256_set1_ps(1303.7972f)),
                                   _mm256_set1_ps(0.5f));
    *ok = _mm256_and_ps(*ok, fits_i32(a));
    const __m256i i = _mm256_and_si256(_mm256_cvttps_epi32(a), _mm256_set1_epi32(ZQ_SIN_LUT_NUM - 1));
    const __m256 s = _mm256_i32gather_ps(g_sin_LUT, i, 4);
    const __m256 neg = _mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_blendv_ps(s, _mm256_xor_ps(s, sign), neg);
}

// Wraps an int32 distance into one range, once.
inline __m256i wrap_i(__m256i r, __m256i dmax) {
    const __m256i neg = _mm256_cmpgt_epi32(_mm256_setzero_si256(), r);
    const __m256i over = _mm256_cmpgt_epi32(r, dmax);
    r = _mm256_add_epi32(r, _mm256_and_si256(neg, dmax));
    return _mm256_sub_epi32(r, _mm256_and_si256(over, dmax));
}

// Eight pixels from p: distances in d, amplitudes in am. False when some
// lane has to go through the scalar reference.
template <int Worker, bool Shift>
ZQ_LANES_INLINE bool px8(const consts &k, const calc_ctx &cx, const uint16_t *src, size_t n, size_t p, __m256i &d,
                         __m256i &am) {
    __m256i a0 = ld8(src + p), a1 = ld8(src + n + p), a2 = ld8(src + 2 * n + p), a3 = ld8(src + 3 * n + p);
    const __m256i amb = (Worker != 0 && cx.ambient) ? ld8s(cx.ambient + p) : _mm256_setzero_si256();
    if constexpr (Worker == 1) { // simple: ambient before the shift
        a0 = _mm256_sub_epi32(a0, amb);
        a1 = _mm256_sub_epi32(a1, amb);
    }
    if constexpr (Shift) {
        a0 = _mm256_srai_epi32(a0, 4);
        a1 = _mm256_srai_epi32(a1, 4);
        a2 = _mm256_srai_epi32(a2, 4);
        a3 = _mm256_srai_epi32(a3, 4);
    }
    if constexpr (Worker == 2) {
        a0 = _mm256_sub_epi32(a0, amb);
        a1 = _mm256_sub_epi32(a1, amb);
    }
    const __m256i lo = _mm256_set1_epi32(1), hi = _mm256_set1_epi32(4094);
    auto in = [&](__m256i v) { return _mm256_and_si256(_mm256_cmpgt_epi32(v, lo), _mm256_cmpgt_epi32(hi, v)); };
    const __m256i ok = _mm256_and_si256(_mm256_and_si256(in(a0), in(a1)), _mm256_and_si256(in(a2), in(a3)));
    const __m256i x = _mm256_and_si256(ok, _mm256_sub_epi32(a2, a0));
    const __m256i y = _mm256_and_si256(ok, _mm256_sub_epi32(a3, a1));
    am = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(x, x), _mm256_mullo_epi32(y, y)), 2);
    const __m256i phi = _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(0x4000), theta8(x, y)),
                                         _mm256_set1_epi32(0x7FFF));
    __m256 good = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    if constexpr (Worker == 0) {
        d = _mm256_add_epi32(_mm256_srli_epi32(_mm256_mullo_epi32(phi, k.dmax), 15), k.u);
    } else if constexpr (Worker == 1) {
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(phi), k.k4), k.c_f);
        const __m256 s = sin8(_mm256_add_ps(_mm256_mul_ps(k.omega, v), k.pha), &good);
        const __m256 w = _mm256_add_ps(_mm256_add_ps(v, _mm256_mul_ps(k.amp, s)), k.ofs);
        __m256 r = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(w, k.g_f), _mm256_set1_ps(1.0f / 32768.0f)), k.o_f);
        const __m256 neg = _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_LT_OQ);
        const __m256 over = _mm256_cmp_ps(r, k.dmax_f, _CMP_GT_OQ);
        r = _mm256_blendv_ps(r, _mm256_add_ps(r, k.dmax_f), neg);
        r = _mm256_blendv_ps(r, _mm256_sub_ps(r, k.dmax_f), _mm256_andnot_ps(neg, over));
        good = _mm256_and_ps(good, fits_i32(r));
        d = _mm256_cvttps_epi32(r);
    } else {
        const __m256 tp = _mm256_sub_ps(_mm256_cvtepi32_ps(phi), k.t);
        // |trunc(tp)| x dmax within 32 bits.
        good = _mm256_and_ps(good, _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), tp), k.tp_lim, _CMP_LE_OQ));
        const __m256i dp = tdiv15(_mm256_mullo_epi32(_mm256_cvttps_epi32(tp), k.dmax));
        const __m256 gain = _mm256_loadu_ps(cx.lut + p), offs = _mm256_loadu_ps(cx.lut + n + p);
        const __m256 vv = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dp), gain), offs), k.u_f);
        good = _mm256_and_ps(good, fits_i32(vv));
        const __m256 vf = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(vv));
        const __m256 s = sin8(_mm256_add_ps(_mm256_mul_ps(k.omega, vf), k.pha), &good);
        const __m256 wf = _mm256_add_ps(_mm256_add_ps(vf, _mm256_mul_ps(k.amp, s)), k.ofs);
        // |w| < 2^15 keeps w x G within 32 bits (|G| <= 2^16 is checked per frame).
        const __m256 wa = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), wf);
        good = _mm256_and_ps(good, _mm256_cmp_ps(wa, _mm256_set1_ps(32767.0f), _CMP_LE_OQ));
        const __m256i w = _mm256_cvttps_epi32(wf);
        d = wrap_i(_mm256_add_epi32(tdiv15(_mm256_mullo_epi32(w, k.g)), k.o), k.dmax);
    }
    return _mm256_movemask_ps(good) == 0xFF;
}

// All pixels, two blocks of eight a step.
template <int Worker, bool Shift>
void run_lanes(const consts &k, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n) {
    auto put = [&](bool ok, size_t p, __m256i d, __m256i am) {
        if (!ok) {
            run_four_scalar(Worker, cx, dist, amp, src, n, Shift, p, p + 8);
            return;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(amp + p), am);
        st8_u16(dist + p, d);
    };
    size_t p = 0;
    for (; p + 16 <= n; p += 16) {
        __m256i d0, a0, d1, a1;
        const bool ok0 = px8<Worker, Shift>(k, cx, src, n, p, d0, a0);
        const bool ok1 = px8<Worker, Shift>(k, cx, src, n, p + 8, d1, a1);
        put(ok0, p, d0, a0);
        put(ok1, p + 8, d1, a1);
    }
    for (; p + 8 <= n; p += 8) {
        __m256i d0, a0;
        const bool ok0 = px8<Worker, Shift>(k, cx, src, n, p, d0, a0);
        put(ok0, p, d0, a0);
    }
    if (p < n) run_four_scalar(Worker, cx, dist, amp, src, n, Shift, p, n);
}

template <int Worker>
void run_worker(const consts &k, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n,
                bool shift) {
    if (shift)
        run_lanes<Worker, true>(k, cx, dist, amp, src, n);
    else
        run_lanes<Worker, false>(k, cx, dist, amp, src, n);
}

} // namespace

bool run_four(int worker, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n, bool shift) {
    LaneTerms t;
    if (!lane_terms(worker, cx, t)) return false;
    consts k;
    k.dmax = _mm256_set1_epi32(t.dmax);
    k.u = _mm256_set1_epi32(t.u);
    k.g = _mm256_set1_epi32(t.g);
    k.o = _mm256_set1_epi32(t.o);
    k.dmax_f = _mm256_set1_ps(t.dmax_f);
    k.k4 = _mm256_set1_ps(t.k4);
    k.c_f = _mm256_set1_ps(t.c_f);
    k.amp = _mm256_set1_ps(t.amp);
    k.omega = _mm256_set1_ps(t.omega);
    k.pha = _mm256_set1_ps(t.pha);
    k.ofs = _mm256_set1_ps(t.ofs);
    k.t = _mm256_set1_ps(t.t);
    k.g_f = _mm256_set1_ps(t.g_f);
    k.o_f = _mm256_set1_ps(t.o_f);
    k.u_f = _mm256_set1_ps(t.u_f);
    k.tp_lim = _mm256_set1_ps(t.tp_lim);
    switch (worker) {
    case 0: run_worker<0>(k, cx, dist, amp, src, n, shift); break;
    case 1: run_worker<1>(k, cx, dist, amp, src, n, shift); break;
    default: run_worker<2>(k, cx, dist, amp, src, n, shift); break;
    }
    return true;
}

} // namespace zq::epc::simd

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Compiled for the baseline: it runs before anything knows that the CPU
// has AVX2 (code compiled for it may use its instructions anywhere in a
// function, also where a sanitizer marks the stack on the way out).
namespace zq::epc::simd {

bool available() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

} // namespace zq::epc::simd
