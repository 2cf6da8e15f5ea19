// Point-cloud back-projection of distance images through pinhole intrinsics.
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

bool use_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && g_allow_avx2.load(std::memory_order_relaxed);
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

__attribute__((target("avx2"))) inline __m256 metres8(const uint16_t *p) {
    const __m256i v32 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    return _mm256_div_ps(_mm256_cvtepi32_ps(v32), _mm256_set1_ps(1000.0f));
}
__attribute__((target("avx2"))) inline __m256 metres8(const float *p) { return _mm256_loadu_ps(p); }

// Eight pixels of one row at a time (AVX2), the same operations as point();
// returns the first column not done.
template <class D>
__attribute__((target("avx2"))) int row_avx2(const params &p, const D *dist, float *out, size_t row, float vy) {
    const __m256 sixty = _mm256_set1_ps(60.0f), lane = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 vcx = _mm256_set1_ps(p.cx), vrfx = _mm256_set1_ps(p.rfx), vvy = _mm256_set1_ps(vy);
    int u = 0;
    for (; u + 8 <= p.w; u += 8) {
        const size_t i = row + static_cast<size_t>(u);
        __m256 d = metres8(dist + i);
        d = _mm256_and_ps(d, _mm256_cmp_ps(d, sixty, _CMP_LT_OQ));
        const __m256 k = p.zcorr ? _mm256_loadu_ps(p.zcorr + i) : _mm256_setzero_ps();
        const __m256 fu = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(u)), lane);
        const __m256 x = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(fu, vcx), d), vrfx);
        const __m256 y = _mm256_mul_ps(vvy, d);
        const __m256 dk = _mm256_mul_ps(d, k);
        __m256 z;
        if (p.depth_is_z) {
            z = _mm256_add_ps(d, dk);
        } else {
            const __m256 s = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(d, d), _mm256_mul_ps(x, x)),
                                           _mm256_mul_ps(y, y));
            z = _mm256_add_ps(_mm256_sqrt_ps(s), dk);
        }
        store4(p, out, i, _mm256_castps256_ps128(x), _mm256_castps256_ps128(y), _mm256_castps256_ps128(z));
        store4(p, out, i + 4, _mm256_extractf128_ps(x, 1), _mm256_extractf128_ps(y, 1), _mm256_extractf128_ps(z, 1));
    }
    return u;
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
            if (use_avx2()) u = row_avx2(p, dist, out, row, vy);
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

int zq_pcl_get_xyzd_f32(float *out, const float *dist, const float *zcorr, int w, int h, const float *lens,
                        const float *extra, uint8_t z_only, uint8_t depth_is_z) {
    return pcl(out, dist, zcorr, w, h, lens, extra, z_only, depth_is_z);
}

int zq_pcl_get_xyzd_u16(float *out, const uint16_t *dist, const float *zcorr, int w, int h, const float *lens,
                        const float *extra, uint8_t z_only, uint8_t depth_is_z) {
    return pcl(out, dist, zcorr, w, h, lens, extra, z_only, depth_is_z);
}
