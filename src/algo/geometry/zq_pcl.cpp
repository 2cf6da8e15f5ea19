// Point-cloud back-projection of distance images through pinhole intrinsics.
// Each row goes sixteen pixels at a time (AVX-512) or eight (AVX2 with FMA),
// whichever the CPU has, then four (SSE2), then one at a time; every path
// gives the bits of the one-pixel reference.
#include "zelox.h"
#include "zq_pcl_internal.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

std::atomic<bool> g_force_scalar{false};
std::atomic<bool> g_allow_avx2{true};
std::atomic<bool> g_allow_avx512{true};

bool use_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has && g_allow_avx2.load(std::memory_order_relaxed);
}

bool use_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has && g_allow_avx2.load(std::memory_order_relaxed) && g_allow_avx512.load(std::memory_order_relaxed);
}

inline float metres(uint16_t s) { return static_cast<float>(s) / 1000.0f; }
inline float metres(float s) { return s; }

inline __m128 metres4(const uint16_t *p) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    const __m128i v32 = _mm_unpacklo_epi16(v, _mm_setzero_si128());
    return _mm_div_ps(_mm_cvtepi32_ps(v32), _mm_set1_ps(1000.0f));
}
inline __m128 metres4(const float *p) { return _mm_loadu_ps(p); }

struct params {
    float cx, cy, rfx, rfy;
    const float *zcorr;
    const float *extra;
    int w, h;
    bool z_only, depth_is_z;
};

// One pixel; the four-lane path below gives the same bits.
template <class D>
inline void point(const params &p, const D *dist, float *out, size_t i, int u, float vy) {
    float d = metres(dist[i]);
    if (!(d < 60.0f)) d = 0.0f; // invalid markers, NaN
    const float k = p.zcorr ? p.zcorr[i] : 0.0f;
    const float x = (static_cast<float>(u) - p.cx) * d * p.rfx;
    const float y = vy * d;
    const float z = p.depth_is_z ? d + d * k : std::sqrt(d * d - x * x - y * y) + d * k;
    if (p.z_only) {
        out[i] = z;
        return;
    }
    float *o = out + i * (p.extra ? 4 : 3);
    o[0] = x;
    o[1] = y;
    o[2] = z;
    if (p.extra) o[3] = p.extra[i];
}

// Writes the points of pixels i .. i+3 (z only, x y z, or x y z extra).
inline void store4(const params &p, float *out, size_t i, __m128 x, __m128 y, __m128 z) {
    if (p.z_only) {
        _mm_storeu_ps(out + i, z);
        return;
    }
    __m128 r0 = x, r1 = y, r2 = z, r3 = p.extra ? _mm_loadu_ps(p.extra + i) : _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3); // r_j = (x_j, y_j, z_j, e_j)
    if (p.extra) {
        float *o = out + i * 4;
        _mm_storeu_ps(o, r0);
        _mm_storeu_ps(o + 4, r1);
        _mm_storeu_ps(o + 8, r2);
        _mm_storeu_ps(o + 12, r3);
    } else {
        // Overlapping stores: each point's fourth lane is overwritten by the
        // next point; the last one is written without it to stay inside the
        // buffer.
        float *o = out + i * 3;
        _mm_storeu_ps(o, r0);
        _mm_storeu_ps(o + 3, r1);
        _mm_storeu_ps(o + 6, r2);
        alignas(16) float last[4];
        _mm_store_ps(last, r3);
        o[9] = last[0];
        o[10] = last[1];
        o[11] = last[2];
    }
}

// Millimetres to metres for eight samples: the quotient s / 1000 in single
// precision without the division. The estimate s * r (r the single
// reciprocal of 1000) is corrected once by its exact remainder
// e = s - q * 1000; q + e * r, each step fused, is the rounded quotient for
// every 16-bit s (the unit tests go through all of them).
__attribute__((target("avx2,fma"))) inline __m256 metres8(const uint16_t *p) {
    const __m256i v32 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    const __m256 s = _mm256_cvtepi32_ps(v32), r = _mm256_set1_ps(1.0f / 1000.0f);
    const __m256 q = _mm256_mul_ps(s, r);
    const __m256 e = _mm256_fnmadd_ps(q, _mm256_set1_ps(1000.0f), s);
    return _mm256_fmadd_ps(e, r, q);
}
__attribute__((target("avx2,fma"))) inline __m256 metres8(const float *p) { return _mm256_loadu_ps(p); }

// Writes the points of eight pixels: z alone (Per 1), x y z (Per 3, three
// stores) or x y z extra (Per 4, four stores).
template <int Per>
__attribute__((target("avx2,fma"))) inline void store8(float *o, __m256 x, __m256 y, __m256 z, __m256 e) {
    if constexpr (Per == 1) {
        _mm256_storeu_ps(o, z);
    } else if constexpr (Per == 3) {
        // Each plane permuted once so that the three outputs are blends:
        // x0 y0 z0 x1 y1 z1 x2 y2 | z2 x3 y3 z3 x4 y4 z4 x5 | y5 z5 x6 y6 z6 x7 y7 z7.
        const __m256 xp = _mm256_permutevar8x32_ps(x, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
        const __m256 yp = _mm256_permutevar8x32_ps(y, _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2));
        const __m256 zp = _mm256_permutevar8x32_ps(z, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
        _mm256_storeu_ps(o, _mm256_blend_ps(_mm256_blend_ps(xp, yp, 0x92), zp, 0x24));
        _mm256_storeu_ps(o + 8, _mm256_blend_ps(_mm256_blend_ps(xp, yp, 0x24), zp, 0x49));
        _mm256_storeu_ps(o + 16, _mm256_blend_ps(_mm256_blend_ps(xp, yp, 0x49), zp, 0x92));
    } else {
        const __m256 t0 = _mm256_unpacklo_ps(x, y), t1 = _mm256_unpackhi_ps(x, y);
        const __m256 t2 = _mm256_unpacklo_ps(z, e), t3 = _mm256_unpackhi_ps(z, e);
        const __m256 p04 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 p15 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 p26 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 p37 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        _mm256_storeu_ps(o, _mm256_permute2f128_ps(p04, p15, 0x20));
        _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(p26, p37, 0x20));
        _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(p04, p15, 0x31));
        _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(p26, p37, 0x31));
    }
}

// Eight pixels of one row at a time (AVX2), the same operations as point();
// returns the first column not done.
template <class D, int Per, bool DepthIsZ>
__attribute__((target("avx2,fma"))) int row_avx2(const params &p, const D *dist, float *out, size_t row, float vy,
                                                 int u) {
    const __m256 sixty = _mm256_set1_ps(60.0f), eight = _mm256_set1_ps(8.0f);
    const __m256 vcx = _mm256_set1_ps(p.cx), vrfx = _mm256_set1_ps(p.rfx), vvy = _mm256_set1_ps(vy);
    const float *zcorr = p.zcorr, *extra = p.extra;
    // The columns as floats, stepped along (whole numbers: exact).
    __m256 fu = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(u)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
    for (; u + 8 <= p.w; u += 8, fu = _mm256_add_ps(fu, eight)) {
        const size_t i = row + static_cast<size_t>(u);
        __m256 d = metres8(dist + i);
        d = _mm256_and_ps(d, _mm256_cmp_ps(d, sixty, _CMP_LT_OQ));
        const __m256 k = zcorr ? _mm256_loadu_ps(zcorr + i) : _mm256_setzero_ps();
        const __m256 x = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(fu, vcx), d), vrfx);
        const __m256 y = _mm256_mul_ps(vvy, d);
        const __m256 dk = _mm256_mul_ps(d, k);
        __m256 z;
        if constexpr (DepthIsZ) {
            z = _mm256_add_ps(d, dk);
        } else {
            const __m256 s = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(d, d), _mm256_mul_ps(x, x)),
                                           _mm256_mul_ps(y, y));
            z = _mm256_add_ps(_mm256_sqrt_ps(s), dk);
        }
        if constexpr (Per == 1) {
            store8<1>(out + i, x, y, z, z);
        } else if constexpr (Per == 3) {
            store8<3>(out + i * 3, x, y, z, z);
        } else {
            store8<4>(out + i * 4, x, y, z, _mm256_loadu_ps(extra + i));
        }
    }
    return u;
}

// Sixteen pixels at a time (AVX-512), the same operations again. (gcc 12
// warns of the undefined pass-through operand inside its AVX-512
// intrinsics.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512 metres16(const uint16_t *p) {
    const __m512i v32 = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    const __m512 s = _mm512_cvtepi32_ps(v32), r = _mm512_set1_ps(1.0f / 1000.0f);
    const __m512 q = _mm512_mul_ps(s, r);
    const __m512 e = _mm512_fnmadd_ps(q, _mm512_set1_ps(1000.0f), s);
    return _mm512_fmadd_ps(e, r, q);
}
__attribute__((target("avx512f"))) inline __m512 metres16(const float *p) { return _mm512_loadu_ps(p); }

// Lane indices that interleave sixteen points: output vector j of Per
// holds floats 16 j .. 16 j + 15 of the points in order. First step: x or
// y of the point (index + 16 for y); second step: the first step's lane or
// z (+ 16) for three floats per point.
struct Interleave {
    alignas(64) int32_t xy3[3][16], z3[3][16], xy4[4][16];
    constexpr Interleave() : xy3{}, z3{}, xy4{} {
        for (int j = 0; j < 3; j++)
            for (int l = 0; l < 16; l++) {
                const int f = 16 * j + l, pt = f / 3, c = f % 3;
                xy3[j][l] = c == 1 ? 16 + pt : pt;
                z3[j][l] = c == 2 ? 16 + pt : l;
            }
        for (int j = 0; j < 4; j++)
            for (int l = 0; l < 16; l++) xy4[j][l] = (l % 4 == 1 || l % 4 == 3 ? 16 : 0) + 4 * j + l / 4;
    }
};
constexpr Interleave kInterleave;

template <int Per>
__attribute__((target("avx512f"))) inline void store16(float *o, __m512 x, __m512 y, __m512 z, __m512 e) {
    const Interleave &t = kInterleave;
    if constexpr (Per == 1) {
        _mm512_storeu_ps(o, z);
    } else if constexpr (Per == 3) {
        for (int j = 0; j < 3; j++) {
            const __m512 xy = _mm512_permutex2var_ps(x, _mm512_load_si512(t.xy3[j]), y);
            _mm512_storeu_ps(o + 16 * j, _mm512_permutex2var_ps(xy, _mm512_load_si512(t.z3[j]), z));
        }
    } else {
        for (int j = 0; j < 4; j++) {
            const __m512i ix = _mm512_load_si512(t.xy4[j]);
            const __m512 xy = _mm512_permutex2var_ps(x, ix, y), ze = _mm512_permutex2var_ps(z, ix, e);
            _mm512_storeu_ps(o + 16 * j, _mm512_mask_blend_ps(0xCCCC, xy, ze)); // z, e in lanes 2, 3 of each point
        }
    }
}

template <class D, int Per, bool DepthIsZ>
__attribute__((target("avx512f"))) int row_avx512(const params &p, const D *dist, float *out, size_t row, float vy) {
    const __m512 sixty = _mm512_set1_ps(60.0f), sixteen = _mm512_set1_ps(16.0f);
    const __m512 vcx = _mm512_set1_ps(p.cx), vrfx = _mm512_set1_ps(p.rfx), vvy = _mm512_set1_ps(vy);
    const float *zcorr = p.zcorr, *extra = p.extra;
    __m512 fu = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    int u = 0;
    for (; u + 16 <= p.w; u += 16, fu = _mm512_add_ps(fu, sixteen)) {
        const size_t i = row + static_cast<size_t>(u);
        __m512 d = metres16(dist + i);
        d = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(d, sixty, _CMP_LT_OQ), d); // +0 where not below 60
        const __m512 k = zcorr ? _mm512_loadu_ps(zcorr + i) : _mm512_setzero_ps();
        const __m512 x = _mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(fu, vcx), d), vrfx);
        const __m512 y = _mm512_mul_ps(vvy, d);
        const __m512 dk = _mm512_mul_ps(d, k);
        __m512 z;
        if constexpr (DepthIsZ) {
            z = _mm512_add_ps(d, dk);
        } else {
            const __m512 s = _mm512_sub_ps(_mm512_sub_ps(_mm512_mul_ps(d, d), _mm512_mul_ps(x, x)),
                                           _mm512_mul_ps(y, y));
            z = _mm512_add_ps(_mm512_sqrt_ps(s), dk);
        }
        if constexpr (Per == 1) {
            store16<1>(out + i, x, y, z, z);
        } else if constexpr (Per == 3) {
            store16<3>(out + i * 3, x, y, z, z);
        } else {
            store16<4>(out + i * 4, x, y, z, _mm512_loadu_ps(extra + i));
        }
    }
    return u;
}

#pragma GCC diagnostic pop

// The widest path the CPU has (and the tests allow) for one row; returns
// the first column left to the four-lane and one-pixel paths.
template <class D, int Per, bool DepthIsZ>
int row_wide(const params &p, const D *dist, float *out, size_t row, float vy) {
    int u = 0;
    if (use_avx512()) u = row_avx512<D, Per, DepthIsZ>(p, dist, out, row, vy);
    if (use_avx2()) u = row_avx2<D, Per, DepthIsZ>(p, dist, out, row, vy, u);
    return u;
}

template <class D>
int row_wide_any(const params &p, const D *dist, float *out, size_t row, float vy) {
    const int per = p.z_only ? 1 : p.extra ? 4 : 3;
    if (p.depth_is_z) {
        return per == 1   ? row_wide<D, 1, true>(p, dist, out, row, vy)
               : per == 3 ? row_wide<D, 3, true>(p, dist, out, row, vy)
                          : row_wide<D, 4, true>(p, dist, out, row, vy);
    }
    return per == 1   ? row_wide<D, 1, false>(p, dist, out, row, vy)
           : per == 3 ? row_wide<D, 3, false>(p, dist, out, row, vy)
                      : row_wide<D, 4, false>(p, dist, out, row, vy);
}

template <class D>
void run(const params &p, const D *dist, float *out, bool simd) {
    const __m128 sixty = _mm_set1_ps(60.0f), lane = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);
    const __m128 vcx = _mm_set1_ps(p.cx), vrfx = _mm_set1_ps(p.rfx);
    for (int v = 0; v < p.h; v++) {
        const float vy = (static_cast<float>(v) - p.cy) * p.rfy;
        const __m128 vvy = _mm_set1_ps(vy);
        const size_t row = static_cast<size_t>(v) * static_cast<size_t>(p.w);
        int u = 0;
        if (simd) {
            u = row_wide_any(p, dist, out, row, vy);
            for (; u + 4 <= p.w; u += 4) {
                const size_t i = row + static_cast<size_t>(u);
                __m128 d = metres4(dist + i);
                d = _mm_and_ps(d, _mm_cmplt_ps(d, sixty));
                const __m128 k = p.zcorr ? _mm_loadu_ps(p.zcorr + i) : _mm_setzero_ps();
                const __m128 fu = _mm_add_ps(_mm_set1_ps(static_cast<float>(u)), lane);
                const __m128 x = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(fu, vcx), d), vrfx);
                const __m128 y = _mm_mul_ps(vvy, d);
                const __m128 dk = _mm_mul_ps(d, k);
                __m128 z;
                if (p.depth_is_z) {
                    z = _mm_add_ps(d, dk);
                } else {
                    const __m128 s = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(d, d), _mm_mul_ps(x, x)), _mm_mul_ps(y, y));
                    z = _mm_add_ps(_mm_sqrt_ps(s), dk);
                }
                store4(p, out, i, x, y, z);
            }
        }
        for (; u < p.w; u++) point(p, dist, out, row + static_cast<size_t>(u), u, vy);
    }
}

template <class D>
int pcl(float *out, const D *dist, const float *zcorr, int w, int h, const float *lens, const float *extra,
        uint8_t z_only, uint8_t depth_is_z) {
    if (!out || !dist || !lens) return -22;
    if (lens[2] == 0.0f || lens[3] == 0.0f) return -22; // no focal length
    if (w <= 0 || h <= 0) return 0;
    params p;
    p.cx = lens[0];
    p.cy = lens[1];
    p.rfx = 1.0f / lens[2];
    p.rfy = 1.0f / lens[3];
    p.zcorr = zcorr;
    p.extra = extra;
    p.w = w;
    p.h = h;
    p.z_only = z_only != 0;
    p.depth_is_z = depth_is_z != 0;
    run(p, dist, out, !g_force_scalar.load(std::memory_order_relaxed));
    return 0;
}

} // namespace

void zq_pcl_test_force_scalar(bool on) { g_force_scalar.store(on); }

void zq_pcl_test_allow_avx2(bool on) { g_allow_avx2.store(on); }

void zq_pcl_test_allow_avx512(bool on) { g_allow_avx512.store(on); }

int zq_pcl_get_xyzd_f32(float *out, const float *dist, const float *zcorr, int w, int h, const float *lens,
                        const float *extra, uint8_t z_only, uint8_t depth_is_z) {
    return pcl(out, dist, zcorr, w, h, lens, extra, z_only, depth_is_z);
}

int zq_pcl_get_xyzd_u16(float *out, const uint16_t *dist, const float *zcorr, int w, int h, const float *lens,
                        const float *extra, uint8_t z_only, uint8_t depth_is_z) {
    return pcl(out, dist, zcorr, w, h, lens, extra, z_only, depth_is_z);
}
