// AVX-512 paths of the EPC four-plane distance workers (see
// epc_dist_avx512.h): sixteen pixels at a time, with the scalar reference's
// operations in the same order so that every result has the same bits.
//
// The table index of the angle, (y x 4096) / x with 0 <= y < x, is an
// integer division: the product by a 14-bit reciprocal lies within 0.26 of
// the quotient (below 4096), so its truncation is within one of the integer
// quotient, and one correction step each way makes it exact. Lanes whose
// float terms leave the 32-bit range are recomputed by the scalar
// reference, as are frames whose constants could overflow the 32-bit
// products.
//
// Everything in this file but its two entry points at the end is compiled
// for AVX-512 and only called after the CPU was found to support it: no
// templates or inline functions shared with other files, and no record
// constructed here.
#include "epc_dist_avx512.h"

#include "epc_dist_lanes.h"
#include "epc_dist_simd.h"
#include "zq_drv_cpu.h"
#include "zq_phase_lut.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq")
// GCC's AVX-512 intrinsics start their results from an undefined vector,
// which its flow analysis reports as read before it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zq::epc::simd {

namespace {

std::atomic<bool> g_allow{true};

#define ZQ_LANES_INLINE inline __attribute__((always_inline))

constexpr size_t kLanes = 16;

struct consts {
    __m512i dmax, u, g, o;
    __m512 dmax_f, k4, c_f, amp, omega, pha, ofs, t, g_f, o_f, u_f, tp_lim;
};

ZQ_LANES_INLINE __m512i ld16(const uint16_t *p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}
ZQ_LANES_INLINE __m512i ld16s(const int16_t *p) {
    return _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// Signed division by 32768 toward zero.
ZQ_LANES_INLINE __m512i tdiv15(__m512i v) {
    const __m512i bias = _mm512_and_si512(_mm512_srai_epi32(v, 31), _mm512_set1_epi32(32767));
    return _mm512_srai_epi32(_mm512_add_epi32(v, bias), 15);
}

// Lanes of v that convert to int32 exactly as a 64-bit truncation would
// (finite and within the 32-bit range).
ZQ_LANES_INLINE __mmask16 fits_i32(__m512 v) {
    const __m512 lim = _mm512_set1_ps(2147483520.0f); // largest float below 2^31
    return _mm512_cmp_ps_mask(_mm512_abs_ps(v), lim, _CMP_LE_OQ);
}

// Angle of (x, y) in 1/32768 turns, as phase_theta.
ZQ_LANES_INLINE __m512i theta16(__m512i x, __m512i y) {
    const __m512i zero = _mm512_setzero_si512();
    const __mmask16 y0 = _mm512_cmpeq_epi32_mask(y, zero);
    // y == 0: 0 for x >= 0, 0x4000 for x < 0.
    const __m512i r_y0 = _mm512_maskz_mov_epi32(_mm512_cmplt_epi32_mask(x, zero), _mm512_set1_epi32(0x4000));
    // y < 0: turn half a turn.
    const __mmask16 yneg = _mm512_cmplt_epi32_mask(y, zero);
    __m512i base = _mm512_maskz_mov_epi32(yneg, _mm512_set1_epi32(0x4000));
    const __m512i alt = _mm512_mask_blend_epi32(yneg, _mm512_set1_epi32(0x2000), _mm512_set1_epi32(0x6000));
    x = _mm512_mask_sub_epi32(x, yneg, zero, x);
    y = _mm512_mask_sub_epi32(y, yneg, zero, y);
    // x < 1: a quarter turn.
    const __mmask16 xlt1 = _mm512_cmplt_epi32_mask(x, _mm512_set1_epi32(1));
    const __m512i nx = _mm512_mask_blend_epi32(xlt1, x, y);
    const __m512i ny = _mm512_mask_sub_epi32(y, xlt1, zero, x);
    base = _mm512_mask_blend_epi32(xlt1, base, alt);
    x = nx;
    y = ny;
    // x <= y: an eighth turn.
    const __mmask16 le = _mm512_cmple_epi32_mask(x, y);
    base = _mm512_mask_add_epi32(base, le, base, _mm512_set1_epi32(0x1000));
    const __m512i sx = _mm512_add_epi32(x, y), sy = _mm512_sub_epi32(y, x);
    x = _mm512_mask_blend_epi32(le, x, sx);
    y = _mm512_mask_blend_epi32(le, y, sy);
    // Index (y x 4096) / x: 0 <= y < x here. The y == 0 lanes divide by a
    // made-up 1 and are replaced at the end.
    x = _mm512_mask_blend_epi32(y0, x, _mm512_set1_epi32(1));
    const __m512i num = _mm512_slli_epi32(y, 12);
    const __m512 q = _mm512_mul_ps(_mm512_cvtepi32_ps(num), _mm512_rcp14_ps(_mm512_cvtepi32_ps(x)));
    __m512i idx = _mm512_cvttps_epi32(q);
    // Exact: the remainder must lie in [0, x).
    const __m512i rem = _mm512_sub_epi32(num, _mm512_mullo_epi32(idx, x));
    idx = _mm512_mask_sub_epi32(idx, _mm512_cmplt_epi32_mask(rem, zero), idx, _mm512_set1_epi32(1));
    idx = _mm512_mask_add_epi32(idx, _mm512_cmpge_epi32_mask(rem, x), idx, _mm512_set1_epi32(1));
    idx = _mm512_and_si512(idx, _mm512_set1_epi32(0xFFF));
    const __m512i lut = _mm512_i32gather_epi32(idx, reinterpret_cast<const int *>(g_atan2_LUT_u32), 4);
    const __m512i th = _mm512_add_epi32(base, lut);
    return _mm512_mask_blend_epi32(y0, th, r_y0);
}

// Sine of the wiggling term; *ok clears lanes whose index left the range.
ZQ_LANES_INLINE __m512 sin16(__m512 t, __mmask16 *ok) {
    const __m512 a = _mm512_add_ps(_mm512_mul_ps(_mm512_abs_ps(t), _mm512_set1_ps(1303.7972f)), _mm512_set1_ps(0.5f));
    *ok &= fits_i32(a);
    const __m512i i = _mm512_and_si512(_mm512_cvttps_epi32(a), _mm512_set1_epi32(ZQ_SIN_LUT_NUM - 1));
    const __m512i s = _mm512_i32gather_epi32(i, reinterpret_cast<const int *>(g_sin_LUT), 4);
    const __mmask16 neg = _mm512_cmp_ps_mask(t, _mm512_setzero_ps(), _CMP_LT_OQ);
    return _mm512_castsi512_ps(_mm512_mask_xor_epi32(s, neg, s, _mm512_set1_epi32(INT32_MIN)));
}

// Sixteen 32-bit distances to u16, saturating to 0 .. 65535 as the scalar
// store.
ZQ_LANES_INLINE __m256i sat_u16(__m512i d) {
    return _mm512_cvtusepi32_epi16(_mm512_max_epi32(d, _mm512_setzero_si512()));
}

// Wraps an int32 distance into one range, once.
ZQ_LANES_INLINE __m512i wrap_i(__m512i r, __m512i dmax) {
    const __mmask16 neg = _mm512_cmplt_epi32_mask(r, _mm512_setzero_si512());
    const __mmask16 over = _mm512_cmpgt_epi32_mask(r, dmax);
    r = _mm512_mask_add_epi32(r, neg, r, dmax);
    return _mm512_mask_sub_epi32(r, over, r, dmax);
}

// Sixteen pixels from p: distances in d, amplitudes in am. False when some
// lane has to go through the scalar reference.
template <int Worker, bool Shift>
ZQ_LANES_INLINE bool px16(const consts &k, const calc_ctx &cx, const uint16_t *src, size_t n, size_t p, __m512i &d,
                          __m512i &am) {
    __m512i a0 = ld16(src + p), a1 = ld16(src + n + p), a2 = ld16(src + 2 * n + p), a3 = ld16(src + 3 * n + p);
    const __m512i amb = (Worker != 0 && cx.ambient) ? ld16s(cx.ambient + p) : _mm512_setzero_si512();
    if constexpr (Worker == 1) { // simple: ambient before the shift
        a0 = _mm512_sub_epi32(a0, amb);
        a1 = _mm512_sub_epi32(a1, amb);
    }
    if constexpr (Shift) {
        a0 = _mm512_srai_epi32(a0, 4);
        a1 = _mm512_srai_epi32(a1, 4);
        a2 = _mm512_srai_epi32(a2, 4);
        a3 = _mm512_srai_epi32(a3, 4);
    }
    if constexpr (Worker == 2) {
        a0 = _mm512_sub_epi32(a0, amb);
        a1 = _mm512_sub_epi32(a1, amb);
    }
    const __m512i lo = _mm512_set1_epi32(1), hi = _mm512_set1_epi32(4094);
    auto in = [&](__m512i v) { return _mm512_mask_cmplt_epi32_mask(_mm512_cmpgt_epi32_mask(v, lo), v, hi); };
    const __mmask16 ok = in(a0)&in(a1)&in(a2)&in(a3);
    const __m512i x = _mm512_maskz_sub_epi32(ok, a2, a0);
    const __m512i y = _mm512_maskz_sub_epi32(ok, a3, a1);
    am = _mm512_srli_epi32(_mm512_add_epi32(_mm512_mullo_epi32(x, x), _mm512_mullo_epi32(y, y)), 2);
    const __m512i phi = _mm512_and_si512(_mm512_add_epi32(_mm512_set1_epi32(0x4000), theta16(x, y)),
                                         _mm512_set1_epi32(0x7FFF));
    __mmask16 good = 0xFFFF;
    if constexpr (Worker == 0) {
        d = _mm512_add_epi32(_mm512_srli_epi32(_mm512_mullo_epi32(phi, k.dmax), 15), k.u);
    } else if constexpr (Worker == 1) {
        const __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(phi), k.k4), k.c_f);
        const __m512 s = sin16(_mm512_add_ps(_mm512_mul_ps(k.omega, v), k.pha), &good);
        const __m512 w = _mm512_add_ps(_mm512_add_ps(v, _mm512_mul_ps(k.amp, s)), k.ofs);
        __m512 r = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(w, k.g_f), _mm512_set1_ps(1.0f / 32768.0f)), k.o_f);
        const __mmask16 neg = _mm512_cmp_ps_mask(r, _mm512_setzero_ps(), _CMP_LT_OQ);
        const __mmask16 over = _mm512_cmp_ps_mask(r, k.dmax_f, _CMP_GT_OQ);
        r = _mm512_mask_add_ps(r, neg, r, k.dmax_f);
        r = _mm512_mask_sub_ps(r, static_cast<__mmask16>(over & ~neg), r, k.dmax_f);
        good &= fits_i32(r);
        d = _mm512_cvttps_epi32(r);
    } else {
        const __m512 tp = _mm512_sub_ps(_mm512_cvtepi32_ps(phi), k.t);
        // |trunc(tp)| x dmax within 32 bits.
        good &= _mm512_cmp_ps_mask(_mm512_abs_ps(tp), k.tp_lim, _CMP_LE_OQ);
        const __m512i dp = tdiv15(_mm512_mullo_epi32(_mm512_cvttps_epi32(tp), k.dmax));
        const __m512 gain = _mm512_loadu_ps(cx.lut + p), offs = _mm512_loadu_ps(cx.lut + n + p);
        const __m512 vv = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dp), gain), offs), k.u_f);
        good &= fits_i32(vv);
        const __m512 vf = _mm512_cvtepi32_ps(_mm512_cvttps_epi32(vv));
        const __m512 s = sin16(_mm512_add_ps(_mm512_mul_ps(k.omega, vf), k.pha), &good);
        const __m512 wf = _mm512_add_ps(_mm512_add_ps(vf, _mm512_mul_ps(k.amp, s)), k.ofs);
        // |w| < 2^15 keeps w x G within 32 bits (|G| <= 2^16 is checked per frame).
        good &= _mm512_cmp_ps_mask(_mm512_abs_ps(wf), _mm512_set1_ps(32767.0f), _CMP_LE_OQ);
        const __m512i w = _mm512_cvttps_epi32(wf);
        d = wrap_i(_mm512_add_epi32(tdiv15(_mm512_mullo_epi32(w, k.g)), k.o), k.dmax);
    }
    return good == 0xFFFF;
}

template <int Worker, bool Shift>
void run_lanes(const consts &k, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n) {
    size_t p = 0;
    for (; p + kLanes <= n; p += kLanes) {
        __m512i d, am;
        if (!px16<Worker, Shift>(k, cx, src, n, p, d, am)) {
            run_four_scalar(Worker, cx, dist, amp, src, n, Shift, p, p + kLanes);
            continue;
        }
        _mm512_storeu_si512(amp + p, am);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dist + p), sat_u16(d));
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

bool four_lanes(int worker, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n,
                bool shift) {
    LaneTerms t;
    if (!lane_terms(worker, cx, t)) return false;
    consts k;
    k.dmax = _mm512_set1_epi32(t.dmax);
    k.u = _mm512_set1_epi32(t.u);
    k.g = _mm512_set1_epi32(t.g);
    k.o = _mm512_set1_epi32(t.o);
    k.dmax_f = _mm512_set1_ps(t.dmax_f);
    k.k4 = _mm512_set1_ps(t.k4);
    k.c_f = _mm512_set1_ps(t.c_f);
    k.amp = _mm512_set1_ps(t.amp);
    k.omega = _mm512_set1_ps(t.omega);
    k.pha = _mm512_set1_ps(t.pha);
    k.ofs = _mm512_set1_ps(t.ofs);
    k.t = _mm512_set1_ps(t.t);
    k.g_f = _mm512_set1_ps(t.g_f);
    k.o_f = _mm512_set1_ps(t.o_f);
    k.u_f = _mm512_set1_ps(t.u_f);
    k.tp_lim = _mm512_set1_ps(t.tp_lim);
    switch (worker) {
    case 0: run_worker<0>(k, cx, dist, amp, src, n, shift); break;
    case 1: run_worker<1>(k, cx, dist, amp, src, n, shift); break;
    default: run_worker<2>(k, cx, dist, amp, src, n, shift); break;
    }
    return true;
}

} // namespace
} // namespace zq::epc::simd

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

// Compiled for the baseline: these run before anything knows that the CPU
// has AVX-512 (code compiled for it may use its instructions anywhere in a
// function, also where a sanitizer marks the stack on the way out).
namespace zq::epc::simd {

void allow_avx512(bool on) { g_allow.store(on, std::memory_order_relaxed); }

bool run_four_avx512(int worker, const calc_ctx &cx, uint16_t *dist, int32_t *amp, const uint16_t *src, size_t n,
                     bool shift) {
    if (!g_allow.load(std::memory_order_relaxed) || !cpu_has_avx512()) return false;
    return four_lanes(worker, cx, dist, amp, src, n, shift);
}

} // namespace zq::epc::simd
