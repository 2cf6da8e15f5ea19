// AVX-512 form of the IMX dual-frequency DRNU worker (see imx_dist_avx512.h).
// Sixteen pixels a step, both frequencies at once; the same arithmetic as the
// AVX2 form, with the quotient of the octant arctangent taken from a 14-bit
// reciprocal and made exact by one correction step each way, and its table
// entry formed by byte permutes from a compact form of the table instead of
// a gather. The scalar reference (imx_dist.cpp) does the last pixels of a
// frame and any group whose values leave the ranges these lanes hold.
//
// Everything in this file but its entry point at the end is compiled for
// AVX-512 and only called after the CPU was found to support it. It shares
// no inline function with other files.
#include "imx_dist_avx512.h"

#include "imx_dist_simd.h"
#include "zq_drv_cpu.h"
#include "zq_phase_lut.h"

#include <immintrin.h>

#include <cstdint>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vpopcntdq"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vpopcntdq")
// GCC's AVX-512 intrinsics start their results from an undefined vector,
// which its flow analysis reports as read before it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zq::imx::simd {

namespace {

#define ZQ_LANES_INLINE inline __attribute__((always_inline))

constexpr size_t kLanes = 16;
// Values whose sums and differences stay far inside 32 bits; a group with a
// distance beyond this goes through the scalar reference.
constexpr int32_t kSafe = 1 << 28;

// Sixteen packed 12-bit values from pixel i (even) of a plane: 24 bytes,
// read by a plain 32-byte load where the plane holds eight more bytes
// (Whole), else by a masked load, which touches no byte past them.
template <bool Whole>
ZQ_LANES_INLINE __m512i unpack16(const uint8_t *plane, size_t i) {
    const __m256i b = Whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(plane + (i >> 1) * 3))
                            : _mm256_maskz_loadu_epi8(0x00FFFFFFu, plane + (i >> 1) * 3);
    // Lane j of pair k = j / 2: bytes 3k, 3k + 1 (even j) or 3k + 1, 3k + 2 (odd j).
    const __m512i idx = _mm512_set_epi8(0, 0, 23, 22, 0, 0, 22, 21, 0, 0, 20, 19, 0, 0, 19, 18, //
                                        0, 0, 17, 16, 0, 0, 16, 15, 0, 0, 14, 13, 0, 0, 13, 12, //
                                        0, 0, 11, 10, 0, 0, 10, 9, 0, 0, 8, 7, 0, 0, 7, 6,      //
                                        0, 0, 5, 4, 0, 0, 4, 3, 0, 0, 2, 1, 0, 0, 1, 0);
    // Bits above the twelve are shifted out below.
    const __m512i s = _mm512_permutexvar_epi8(idx, _mm512_zextsi256_si512(b));
    const __m512i t = _mm512_srlv_epi32(s, _mm512_set_epi32(4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0));
    return _mm512_srai_epi32(_mm512_slli_epi32(t, 20), 20);
}

ZQ_LANES_INLINE __m512i amplitude16(__m512i x, __m512i y) {
    return _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(x, x), _mm512_mullo_epi32(y, y)), 2);
}

// Division by 32768 toward zero.
ZQ_LANES_INLINE __m512i div32768(__m512i v) {
    return _mm512_srai_epi32(_mm512_add_epi32(v, _mm512_and_si512(_mm512_srai_epi32(v, 31), _mm512_set1_epi32(32767))),
                             15);
}

// The arctangent table in the reach of byte permutes. Block k (entries 32k
// to 32k + 31) rises by 1 or 2 (or by 0 or 1) from one entry to the next;
// it keeps its first entry, with bit 15 set for the first kind, and a mask
// whose bit r is set where entry r rises by the larger step. Then entry
// 32k + r = first + (r for the first kind) + popcount(mask bits 1 to r).
// Byte planes of the 128 blocks: the first entry's two bytes, the mask's
// four. `ok` is false when the table does not have that form (it has).
struct AtanPlanes {
    alignas(64) uint8_t plane[6][128];
    bool ok;
};

AtanPlanes make_atan_planes() {
    AtanPlanes a{};
    a.ok = true;
    for (int k = 0; k < 128; k++) {
        const uint32_t *v = g_atan2_LUT_u32 + 32 * k;
        bool up = false;
        for (int r = 1; r < 32; r++) up = up || v[r] == v[r - 1] + 2;
        uint32_t mask = 0;
        for (int r = 1; r < 32; r++) {
            const int64_t step = static_cast<int64_t>(v[r]) - static_cast<int64_t>(v[r - 1]) - (up ? 1 : 0);
            if (step == 1)
                mask |= 1u << r;
            else if (step != 0)
                a.ok = false;
        }
        if (v[0] >= 0x8000) a.ok = false;
        const uint32_t first = v[0] | (up ? 0x8000u : 0u);
        a.plane[0][k] = static_cast<uint8_t>(first);
        a.plane[1][k] = static_cast<uint8_t>(first >> 8);
        for (int b = 0; b < 4; b++) a.plane[2 + b][k] = static_cast<uint8_t>(mask >> (8 * b));
    }
    return a;
}

const AtanPlanes &atan_planes() {
    static const AtanPlanes a = make_atan_planes();
    return a;
}

// Entry k of six byte planes into byte b of each lane (b = 0, 1 from planes
// 0, 1 into `first`; b = 0 to 3 from planes 2 to 5 into `mask`).
struct AtanRegs {
    __m512i lo[6], hi[6];
};

AtanRegs atan_regs() {
    const AtanPlanes &a = atan_planes();
    AtanRegs r;
    for (int p = 0; p < 6; p++) {
        r.lo[p] = _mm512_load_si512(a.plane[p]);
        r.hi[p] = _mm512_load_si512(a.plane[p] + 64);
    }
    return r;
}

// g_atan2_LUT_u32[q] for q in [0, 4096).
ZQ_LANES_INLINE __m512i atan_lut16(__m512i q, const AtanRegs &t) {
    // Block number in every byte of its lane.
    const __m512i kb = _mm512_shuffle_epi8(_mm512_srli_epi32(q, 5),
                                           _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0x00000000));
    constexpr __mmask64 b0 = 0x1111111111111111ull, b1 = b0 << 1, b2 = b0 << 2, b3 = b0 << 3;
    const __m512i first = _mm512_or_si512(_mm512_maskz_permutex2var_epi8(b0, t.lo[0], kb, t.hi[0]),
                                          _mm512_maskz_permutex2var_epi8(b1, t.lo[1], kb, t.hi[1]));
    const __m512i mask = _mm512_or_si512(_mm512_or_si512(_mm512_maskz_permutex2var_epi8(b0, t.lo[2], kb, t.hi[2]),
                                                         _mm512_maskz_permutex2var_epi8(b1, t.lo[3], kb, t.hi[3])),
                                         _mm512_or_si512(_mm512_maskz_permutex2var_epi8(b2, t.lo[4], kb, t.hi[4]),
                                                         _mm512_maskz_permutex2var_epi8(b3, t.lo[5], kb, t.hi[5])));
    const __m512i r = _mm512_and_si512(q, _mm512_set1_epi32(31));
    // Bits 0 to r.
    const __m512i upto = _mm512_srlv_epi32(_mm512_set1_epi32(-1), _mm512_sub_epi32(_mm512_set1_epi32(31), r));
    const __m512i count = _mm512_popcnt_epi32(_mm512_and_si512(mask, upto));
    const __mmask16 up = _mm512_test_epi32_mask(first, _mm512_set1_epi32(0x8000));
    const __m512i base = _mm512_and_si512(first, _mm512_set1_epi32(0x7FFF));
    return _mm512_add_epi32(_mm512_add_epi32(base, count), _mm512_maskz_mov_epi32(up, r));
}

// The octant arctangent: phase in [0, 32768).
ZQ_LANES_INLINE __m512i phase16(__m512i x, __m512i y, const AtanRegs &t) {
    const __m512i zero = _mm512_setzero_si512();
    const __mmask16 yz = _mm512_cmpeq_epi32_mask(y, zero);
    const __mmask16 yneg = _mm512_cmplt_epi32_mask(y, zero);
    const __m512i x1 = _mm512_mask_sub_epi32(x, yneg, zero, x);
    const __m512i y1 = _mm512_abs_epi32(y);
    __m512i base = _mm512_maskz_mov_epi32(yneg, _mm512_set1_epi32(16384));
    const __m512i alt = _mm512_add_epi32(_mm512_set1_epi32(8192), base);
    const __mmask16 xle0 = _mm512_cmple_epi32_mask(x1, zero);
    __m512i num = _mm512_mask_sub_epi32(y1, xle0, zero, x1);
    __m512i den = _mm512_mask_blend_epi32(xle0, x1, y1);
    base = _mm512_mask_blend_epi32(xle0, base, alt);
    const __mmask16 sw = _mm512_cmple_epi32_mask(den, num);
    base = _mm512_mask_add_epi32(base, sw, base, _mm512_set1_epi32(4096));
    const __m512i n2 = _mm512_mask_sub_epi32(num, sw, num, den);
    const __m512i d2 = _mm512_mask_add_epi32(den, sw, num, den);
    num = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~yz), n2);
    den = _mm512_mask_blend_epi32(yz, d2, _mm512_set1_epi32(1));
    // (num x 4096) / den with num <= den <= 4096: the product by the 14-bit
    // reciprocal is within 0.26 of the quotient, below 4096, so the
    // truncation is within one of the integer quotient; one correction step
    // each way makes it exact.
    const __m512i a = _mm512_slli_epi32(num, 12);
    const __m512 fd = _mm512_cvtepi32_ps(den);
    __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(a), _mm512_rcp14_ps(fd)));
    const __m512i rem = _mm512_sub_epi32(a, _mm512_mullo_epi32(q, den));
    q = _mm512_mask_sub_epi32(q, _mm512_cmplt_epi32_mask(rem, zero), q, _mm512_set1_epi32(1));
    q = _mm512_mask_add_epi32(q, _mm512_cmpge_epi32_mask(rem, den), q, _mm512_set1_epi32(1));
    q = _mm512_max_epi32(_mm512_min_epi32(q, _mm512_set1_epi32(4095)), zero);
    const __m512i lut = atan_lut16(q, t);
    __m512i phi = _mm512_add_epi32(base, lut);
    const __m512i axis = _mm512_maskz_mov_epi32(_mm512_cmplt_epi32_mask(x, zero), _mm512_set1_epi32(16384));
    phi = _mm512_mask_blend_epi32(yz, phi, axis);
    return _mm512_and_si512(_mm512_add_epi32(phi, _mm512_set1_epi32(16384)), _mm512_set1_epi32(32767));
}

// Per-frequency constants in lanes.
struct Freq16 {
    __m512i scale, offset, dmax;
    __m512 amp, omega, pha, ofs;
    const float *lut;
};

Freq16 lanes_of(const FreqParams &f) {
    return Freq16{_mm512_set1_epi32(static_cast<int32_t>(f.scale)),
                  _mm512_set1_epi32(static_cast<int32_t>(f.offset)),
                  _mm512_set1_epi32(f.dmax),
                  _mm512_set1_ps(f.sfit_amp),
                  _mm512_set1_ps(f.sfit_omega),
                  _mm512_set1_ps(f.sfit_pha),
                  _mm512_set1_ps(f.sfit_ofs),
                  f.lut};
}

// Steps 2 and 3 of the dual-frequency worker for sixteen pixels: phase,
// scale and offset, millimetres.
template <bool Unscaled>
ZQ_LANES_INLINE __m512i mm16(__m512i x, __m512i y, const Freq16 &f, const AtanRegs &t) {
    __m512i v = phase16(x, y, t);
    if constexpr (!Unscaled) v = div32768(_mm512_mullo_epi32(v, f.scale));
    v = _mm512_and_si512(_mm512_add_epi32(v, f.offset), _mm512_set1_epi32(32767));
    return _mm512_srli_epi32(_mm512_mullo_epi32(v, f.dmax), 15);
}

// Steps 4 and 5 for the millimetres d of sixteen pixels from i: per-pixel
// gain and offset, sine term (index rounded half to even), and the wrap.
// `bad` collects lanes whose value left the range the lanes hold.
ZQ_LANES_INLINE __m512i drnu16(__m512i d, const Freq16 &f, size_t i, size_t n, __mmask16 &bad) {
    const __m512 gain = _mm512_loadu_ps(f.lut + i), off = _mm512_loadu_ps(f.lut + n + i);
    const __m512 c = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(d), gain), off);
    const __m512 arg = _mm512_add_ps(_mm512_mul_ps(f.omega, c), f.pha);
    const __m512 ax = _mm512_mul_ps(_mm512_abs_ps(arg), _mm512_set1_ps(1303.7972f));
    // At or above 2^31 (and NaN) the conversion gives 2^31, whose index is
    // 0 as in the scalar reference.
    const __m512i idx = _mm512_and_si512(_mm512_cvtps_epi32(ax), _mm512_set1_epi32(8191));
    __m512i s = _mm512_i32gather_epi32(idx, reinterpret_cast<const int *>(g_sin_LUT), 4);
    s = _mm512_mask_xor_epi32(s, _mm512_cmp_ps_mask(arg, _mm512_setzero_ps(), _CMP_LT_OQ), s,
                              _mm512_set1_epi32(INT32_MIN));
    const __m512 t = _mm512_add_ps(_mm512_add_ps(c, _mm512_mul_ps(f.amp, _mm512_castsi512_ps(s))), f.ofs);
    // Truncation as the scalar reference defines it: NaN gives 0, values at
    // or above 2^31 the largest int.
    __m512i d1 = _mm512_maskz_mov_epi32(_mm512_cmp_ps_mask(t, t, _CMP_ORD_Q), _mm512_cvttps_epi32(t));
    d1 = _mm512_mask_mov_epi32(d1, _mm512_cmp_ps_mask(t, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ),
                               _mm512_set1_epi32(INT32_MAX));
    bad |= _mm512_cmpeq_epi32_mask(d1, _mm512_set1_epi32(INT32_MIN));
    bad |= _mm512_cmpgt_epi32_mask(_mm512_abs_epi32(d1), _mm512_set1_epi32(kSafe));
    // Wrap once into the range.
    const __mmask16 neg = _mm512_cmplt_epi32_mask(d1, _mm512_setzero_si512());
    const __mmask16 over = _mm512_cmpgt_epi32_mask(d1, f.dmax);
    d1 = _mm512_mask_add_epi32(d1, neg, d1, f.dmax);
    return _mm512_mask_sub_epi32(d1, over, d1, f.dmax);
}

template <bool Unscaled>
void dual_lanes(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                int32_t *amp) {
    const size_t plane = static_cast<size_t>(m) + 3 * n / 2;
    const uint8_t *pl[4] = {src + m, src + m + plane, src + m + 2 * plane, src + m + 3 * plane};
    const uint8_t *x0p = f0_in_cd ? pl[2] : pl[0], *y0p = f0_in_cd ? pl[3] : pl[1];
    const uint8_t *x1p = f0_in_cd ? pl[0] : pl[2], *y1p = f0_in_cd ? pl[1] : pl[3];
    const Freq16 f0 = lanes_of(p.f[0]), f1 = lanes_of(p.f[1]);
    const AtanRegs atan = atan_regs();
    const __m512i dm = _mm512_set1_epi32(p.f[0].dmax), half = _mm512_set1_epi32(p.f[0].dmax / 2);
    const size_t end = n & ~(kLanes - 1);
    auto finish = [&](size_t i, __m512i d0, __m512i d1, __m512i a0, __m512i a1) {
        d0 = _mm512_mask_add_epi32(d0, _mm512_cmpgt_epi32_mask(d1, _mm512_add_epi32(d0, half)), d0, dm);
        d0 = _mm512_mask_add_epi32(d0, _mm512_cmpgt_epi32_mask(d1, _mm512_add_epi32(d0, half)), d0, dm);
        const __mmask16 keep = _mm512_mask_cmpgt_epi32_mask(_mm512_cmple_epi32_mask(d1, _mm512_add_epi32(d0, half)), a0,
                                                            _mm512_set1_epi32(100));
        const __m512i r = _mm512_mask_blend_epi32(keep, _mm512_sub_epi32(d1, _mm512_set1_epi32(75)), d0);
        // Stored saturating to 0 .. 65535, as the scalar store_dist_u16.
        const __m256i r16 = _mm512_cvtusepi32_epi16(_mm512_max_epi32(r, _mm512_setzero_si512()));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), r16);
        _mm512_storeu_si512(amp + i, _mm512_mask_blend_epi32(keep, a1, a0));
    };
    // Blocks of kBlock groups in two passes, the phases first and then the
    // rest: the steps of a pass are independent of each other, so the
    // gathers of several groups are in flight at once.
    constexpr size_t kBlock = 8;
    __m512i mm[kBlock][2], am[kBlock][2];
    for (size_t b = 0; b < end; b += kBlock * kLanes) {
        const size_t groups = (end - b) / kLanes < kBlock ? (end - b) / kLanes : kBlock;
        for (size_t g = 0; g < groups; g++) {
            const size_t i = b + g * kLanes;
            __m512i x0, y0, x1, y1;
            // Bytes up to 3 (i + 16) / 2 + 8 of a plane of 3 n / 2.
            if (i + 32 <= n) {
                x0 = unpack16<true>(x0p, i), y0 = unpack16<true>(y0p, i);
                x1 = unpack16<true>(x1p, i), y1 = unpack16<true>(y1p, i);
            } else {
                x0 = unpack16<false>(x0p, i), y0 = unpack16<false>(y0p, i);
                x1 = unpack16<false>(x1p, i), y1 = unpack16<false>(y1p, i);
            }
            mm[g][0] = mm16<Unscaled>(x0, y0, f0, atan);
            mm[g][1] = mm16<Unscaled>(x1, y1, f1, atan);
            am[g][0] = amplitude16(x0, y0);
            am[g][1] = amplitude16(x1, y1);
        }
        for (size_t g = 0; g < groups; g++) {
            const size_t i = b + g * kLanes;
            __mmask16 bad = 0;
            const __m512i d0 = drnu16(mm[g][0], f0, i, n, bad);
            const __m512i d1 = drnu16(mm[g][1], f1, i, n, bad);
            if (bad)
                drnu_dual_scalar(p, src, m, n, f0_in_cd, dst, amp, i, i + kLanes);
            else
                finish(i, d0, d1, am[g][0], am[g][1]);
        }
    }
    drnu_dual_scalar(p, src, m, n, f0_in_cd, dst, amp, end, n);
}

// The worker, on a CPU that has the sets this file is compiled for.
bool dual(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst, int32_t *amp) {
    if (!atan_planes().ok) return false;
    if (!fits_lanes(p.f[0]) || !fits_lanes(p.f[1]) || p.sys_k != 32768 || p.sys_o != 0) return false;
    if (p.f[0].scale == 32768 && p.f[1].scale == 32768)
        dual_lanes<true>(p, src, m, n, f0_in_cd, dst, amp);
    else
        dual_lanes<false>(p, src, m, n, f0_in_cd, dst, amp);
    return true;
}

} // namespace
} // namespace zq::imx::simd

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

// Compiled for the baseline: it runs before anything knows that the CPU has
// these sets (code compiled for them may use their instructions anywhere in
// a function, also where a sanitizer marks the stack on the way out).
namespace zq::imx::simd {

bool drnu_dual_avx512(const DistParams &p, const uint8_t *src, uint32_t m, size_t n, bool f0_in_cd, uint16_t *dst,
                      int32_t *amp) {
    if (get_path() != Path::Auto || !cpu_has_avx512_vpopcntdq()) return false;
    return dual(p, src, m, n, f0_in_cd, dst, amp);
}

} // namespace zq::imx::simd
