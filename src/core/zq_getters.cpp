// Frame getters, point clouds, colour pictures, 8-bit IR pictures, lens
// correction and the raw sub-frame entry point: everything that turns a
// fetched raw frame into images for the application.
#include "zq_getters.h"

#include "zq_bytes.h"
#include "zq_priv.h"
#include "zq_rawsub.h"
#include "zq_rec.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

namespace {

std::atomic<int> g_fail_allocs{0};
std::atomic<zq_getters_decoded_f> g_decoded_observer{nullptr};

// Tags of the messages that name another function than the one logging.
constexpr const char *kPclTag = "_zelox_frame_get_pcl_ex";
constexpr const char *kLensTag = "zelox_lens_calib_apply";

void *tmp_alloc(size_t size) {
    int left = g_fail_allocs.load();
    while (left > 0) {
        if (g_fail_allocs.compare_exchange_weak(left, left - 1)) return nullptr;
    }
    return malloc(size ? size : 1);
}

// Enumerations arrive from C callers with any 32-bit value: read them as
// integers, never as enumerators.
template <class E>
uint32_t enum_bits(const E &e) {
    static_assert(sizeof(E) == 4, "enumerations are 4 bytes");
    uint32_t v;
    memcpy(&v, &e, 4);
    return v;
}

const zelox_drv_ops_t *ops_of(zelox_dev_priv_t *p) { return p->drv ? p->drv->ops : nullptr; }

} // namespace

void zq_getters_test_fail_allocs(int n) { g_fail_allocs.store(n); }

void zq_getters_test_set_decoded_observer(zq_getters_decoded_f fn) { g_decoded_observer.store(fn); }

namespace zqget {
namespace {
std::atomic<bool> g_ir_allow_avx2{true};
std::atomic<bool> g_ir_allow_avx512{true};
} // namespace
} // namespace zqget

void zq_getters_test_ir_allow_avx2(bool on) { zqget::g_ir_allow_avx2.store(on); }

void zq_getters_test_ir_allow_avx512(bool on) { zqget::g_ir_allow_avx512.store(on); }

// ---- frame getters --------------------------------------------------------

namespace zqget {

// Decodes `src` with the driver into `dst` (room for `len` u16 samples).
// Returns the samples written, 0 on failure (logged).
int _zelox_frame_decode(zelox_dev_priv_t *p, uint16_t *dst, int len, int kind, const uint8_t *src, int src_len,
                        zelox_frame_info_t desc) {
    const zelox_drv_ops_t *ops = ops_of(p);
    if (!dst || !src || len <= 0 || !ops || !ops->frame_decode) {
        ZQ_LOGD("[%s]Wrong params\n");
        return 0;
    }
    if (static_cast<int64_t>(src_len) < static_cast<int64_t>(desc.frame_size)) {
        ZQ_LOGE("[%s]raw frame length too small: datalen=%d, frlen=%d\n", src_len,
                static_cast<int>(desc.frame_size > INT_MAX ? INT_MAX : desc.frame_size));
        return 0;
    }
    const uint32_t dst_size = static_cast<uint32_t>(len) * 2u;
    // The driver gets its own copy of the description: the caller's record
    // is read only.
    zelox_frame_info_t drv_desc = desc;
    const int r = ops->frame_decode(p->drv, dst, dst_size, kind, src, static_cast<uint32_t>(src_len), &drv_desc);
    if (r < 0) {
        ZQ_LOGE("[%s]raw frame (%u x %u, fmt=0x%x) decode to %d failed: %d\n", desc.width, desc.height,
                static_cast<unsigned>(desc.frame_format), kind, r);
        return 0;
    }
    if (static_cast<uint32_t>(r) > dst_size) {
        ZQ_LOGE("[%s]raw frame (%u x %u, fmt=0x%x) decode to %d claims %d bytes, room for %u\n", desc.width,
                desc.height, static_cast<unsigned>(desc.frame_format), kind, r, dst_size);
        return 0;
    }
    const int n = r / 2;
    // Decoded distance and gray images go to the recording; raw distances never.
    if (n > 0 && (kind == ZQ_FRAME_FMT_DISTANCE || kind == ZQ_FRAME_FMT_GRAY)) {
        zqrec::_zelox_cap_replay_image(p, kind, dst, static_cast<uint32_t>(r));
        zq_getters_decoded_f obs = g_decoded_observer.load();
        if (obs) obs(p->ll.dev, kind, dst, static_cast<uint32_t>(n));
    }
    return n;
}

namespace {

// The frame description of a getter: the caller's, else the last fetched.
zelox_frame_info_t describe(zelox_dev_priv_t *p, const zelox_frame_info_t *info) {
    return info ? *info : p->frame_info;
}

bool dst_len_ok(const char *tag, int dst_len, const zelox_frame_info_t &d) {
    const uint64_t need = static_cast<uint64_t>(d.width) * d.height;
    if (dst_len < 0 || static_cast<uint64_t>(dst_len) < need) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]wrong dst_len: %d (wxh=%dx%d)\n", tag, dst_len,
               static_cast<int>(d.width), static_cast<int>(d.height));
        return false;
    }
    return true;
}

int get_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *src, int src_len,
            const zelox_frame_info_t *info, int kind, const char *tag) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    const zelox_frame_info_t d = describe(p, info);
    if (!dst_len_ok(tag, dst_len, d)) return 0;
    return _zelox_frame_decode(p, dst, dst_len, kind, src, src_len, d);
}

// Float getters decode into the second half of the caller's buffer and
// widen from the front: float i (bytes 4i..4i+3) is written after sample i
// (at byte 4*(L/2) + 2i) was read, and never reaches a sample still to be
// read while at most L samples are decoded.
int get_f32(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src, int src_len, const zelox_frame_info_t *info,
            int kind, float scale, const char *tag) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return -1;
    const zelox_frame_info_t d = describe(p, info);
    if (!dst_len_ok(tag, dst_len, d)) return 0;
    if (!dst) return _zelox_frame_decode(p, nullptr, 0, kind, src, src_len, d);
    const size_t half = static_cast<size_t>(dst_len) / 2;
    uint8_t *area = reinterpret_cast<uint8_t *>(dst) + half * sizeof(float);
    const int n = _zelox_frame_decode(p, reinterpret_cast<uint16_t *>(area), dst_len, kind, src, src_len, d);
    for (int i = 0; i < n; i++) {
        uint16_t v;
        memcpy(&v, area + 2 * static_cast<size_t>(i), 2);
        dst[i] = static_cast<float>(v) * scale;
    }
    return n;
}

} // namespace
} // namespace zqget

extern "C" {

ZELOX_API int zelox_frame_get_dist_raw(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *src, int src_len,
                                       zelox_frame_info_t const *info) {
    return zqget::get_u16(dev, dst, dst_len, src, src_len, info, ZQ_FRAME_FMT_RAW_DIST, __func__);
}

ZELOX_API int zelox_frame_get_dist_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *src, int src_len,
                                       zelox_frame_info_t const *info) {
    return zqget::get_u16(dev, dst, dst_len, src, src_len, info, ZQ_FRAME_FMT_DISTANCE, __func__);
}

ZELOX_API int zelox_frame_get_dist_f32(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src, int src_len,
                                       zelox_frame_info_t const *info) {
    return zqget::get_f32(dev, dst, dst_len, src, src_len, info, ZQ_FRAME_FMT_DISTANCE, 0.001f,
                          "zelox_frame_get_dist_f32");
}

ZELOX_API int zelox_frame_get_distance(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src, int src_len,
                                       zelox_frame_info_t const *info) {
    return zqget::get_f32(dev, dst, dst_len, src, src_len, info, ZQ_FRAME_FMT_DISTANCE, 0.001f,
                          "zelox_frame_get_dist_f32");
}

ZELOX_API int zelox_frame_get_gray_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *src, int src_len,
                                       zelox_frame_info_t const *info) {
    return zqget::get_u16(dev, dst, dst_len, src, src_len, info, ZQ_FRAME_FMT_GRAY, __func__);
}

ZELOX_API int zelox_frame_get_gray_f32(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src, int src_len,
                                       zelox_frame_info_t const *info) {
    return zqget::get_f32(dev, dst, dst_len, src, src_len, info, ZQ_FRAME_FMT_GRAY, 1.0f, "zelox_frame_get_gray_f32");
}

ZELOX_API int zelox_frame_get_gray(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src, int src_len,
                                   zelox_frame_info_t const *info) {
    return zqget::get_f32(dev, dst, dst_len, src, src_len, info, ZQ_FRAME_FMT_GRAY, 1.0f, "zelox_frame_get_gray_f32");
}

} // extern "C"

// ---- colour pictures and IR -------------------------------------------------

namespace zqget {
namespace {

// Bytes of one pixel and where R, G and B go; fill < 0: three-byte formats.
struct pixel_layout {
    uint8_t bytes, r, g, b;
    int fill;
};

// Indexed by zelox_cmap_outfmt_e. The blue-first four-byte formats keep
// blue, green, red in bytes 0, 1, 2, as their names say.
constexpr pixel_layout kLayouts[ZELOX_CMAP_OUTFMT_COUNT] = {
    {3, 0, 1, 2, -1},   // RGB
    {4, 0, 1, 2, 0xFF}, // RGBA
    {3, 2, 1, 0, -1},   // BGR
    {4, 2, 1, 0, 0xFF}, // BGRA
    {4, 0, 1, 2, 0x00}, // RGB32
    {4, 2, 1, 0, 0x00}, // BGR32
    {4, 1, 2, 3, 0xFF}, // ARGB
    {4, 3, 2, 1, 0xFF}, // ABGR
};

// A colour-map object private to one call: the palette is chosen once and
// the process-wide object is never switched, so concurrent calls with
// different palettes do not see each other's choice. The converters use
// only the palette of the object.
zq_cmap_t call_cmap(uint32_t palette) {
    zq_cmap_t cm;
    memset(&cm, 0, sizeof(cm));
    cm.palette = static_cast<int32_t>(palette);
    return cm;
}

uint32_t current_palette() { return static_cast<uint32_t>(zq_cmap_get_palette(zq_priv_cmap())); }

inline int cmap_convert(zq_cmap_t *cm, const uint16_t *src, int n, uint8_t *r, uint8_t *g, uint8_t *b, int step,
                        uint16_t min, uint16_t max, uint8_t histeq) {
    return zq_cmap_u16_to_rgb(cm, src, n, r, g, b, step, min, max, histeq);
}
inline int cmap_convert(zq_cmap_t *cm, const float *src, int n, uint8_t *r, uint8_t *g, uint8_t *b, int step, float min,
                        float max, uint8_t histeq) {
    return zq_cmap_f32_to_rgb(cm, src, n, r, g, b, step, min, max, histeq);
}

template <class T>
int dist_to_rgb(uint8_t *dst, int dst_len, const T *src, int src_len, uint32_t fmt, T min, T max,
                const zelox_cmap_cfg_t *cfg) {
    if (!dst || !src || fmt >= ZELOX_CMAP_OUTFMT_COUNT) return -22;
    uint32_t palette = current_palette();
    uint8_t histeq = 0;
    if (cfg) {
        const uint32_t want = enum_bits(cfg->color_palette);
        if (want < ZELOX_CMAP_COUNT) palette = want; // other values keep the current palette
        histeq = cfg->histeq_en == 1 ? 1 : 0;
    }
    const pixel_layout &L = kLayouts[fmt];
    const int by_dst = dst_len > 0 ? dst_len / L.bytes : 0;
    const int pixels = src_len > 0 ? (src_len < by_dst ? src_len : by_dst) : 0;
    if (pixels == 0) return 0;
    if (L.fill >= 0) memset(dst, L.fill, static_cast<size_t>(pixels) * L.bytes);
    zq_cmap_t cm = call_cmap(palette);
    const int rc = cmap_convert(&cm, src, pixels, dst + L.r, dst + L.g, dst + L.b, L.bytes, min, max, histeq);
    return rc < 0 ? rc : pixels;
}

inline int64_t ir_sample(uint16_t v) { return v; }
// Truncated toward zero with NaN as 0, without branches. Positive values
// are capped just below 2^31: they are far beyond the samples that enter
// the mean and saturate the output either way.
inline int64_t ir_sample(float v) {
    float c = v == v ? v : 0.0f;
    c = c < -2147483648.0f ? -2147483648.0f : c;
    c = c > 2147483520.0f ? 2147483520.0f : c;
    return static_cast<int32_t>(c);
}

// Sum and count of the samples below 32768, one at a time.
template <class T>
void ir_low_sum_ref(const T *src, int n, int64_t *sum, int64_t *cnt) {
    int64_t s_sum = 0, s_cnt = 0;
    for (int i = 0; i < n; i++) {
        const int64_t s = ir_sample(src[i]);
        const bool low = s < 32768;
        s_sum += low ? s : 0;
        s_cnt += low ? 1 : 0;
    }
    *sum += s_sum;
    *cnt += s_cnt;
}

inline uint8_t ir_scale_one(int64_t s, int64_t divisor) {
    return s <= 0 ? 0 : s >= 2 * divisor ? 255 : static_cast<uint8_t>(s * 128 / divisor);
}

// min(s * 128 / divisor, 255), 0 for s <= 0: the reference. s * 128 /
// divisor reaches 256 from s = 2 * divisor on: only samples below that need
// the division, and they come from a table of min(2 * divisor, 65536)
// entries (built once per picture).
template <class T>
void ir_scale_ref(const T *src, int n, uint8_t *dst, int64_t divisor) {
    const int64_t sat = 2 * divisor;
    const size_t lut_n = static_cast<size_t>(sat < 65536 ? sat : 65536);
    uint8_t lut_buf[4096];
    uint8_t *lut = lut_n <= sizeof(lut_buf) ? lut_buf : static_cast<uint8_t *>(malloc(lut_n));
    if (lut) {
        for (size_t s = 0; s < lut_n; s++) lut[s] = static_cast<uint8_t>(static_cast<int64_t>(s) * 128 / divisor);
    }
    for (int i = 0; i < n; i++) {
        const int64_t s = ir_sample(src[i]);
        uint8_t q;
        if (s <= 0) {
            q = 0;
        } else if (s >= sat) {
            q = 255;
        } else if (lut && static_cast<uint64_t>(s) < lut_n) {
            q = lut[s];
        } else {
            q = static_cast<uint8_t>(s * 128 / divisor); // below 256 here
        }
        dst[i] = q;
    }
    if (lut != lut_buf) free(lut);
}

// The vector forms (AVX2, and AVX-512 for the scaling) give the same
// bytes. They take divisors up
// to kIrVecDivMax: every sample then clamps to [0, 2 * divisor], so that
// s * 128 stays below 2^24 and is exact in single precision, and the
// quotient (at most 256) estimated from the reciprocal is off by at most
// one, which the remainder corrects.
constexpr int64_t kIrVecDivMax = 65535;

bool ir_use_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has && g_ir_allow_avx2.load(std::memory_order_relaxed);
}

bool ir_use_avx512() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0;
    return has && ir_use_avx2() && g_ir_allow_avx512.load(std::memory_order_relaxed);
}

// Eight samples as int32 exactly as ir_sample() has them.
__attribute__((target("avx2"))) inline __m256i ir_samples8(const float *p) {
    __m256 v = _mm256_loadu_ps(p);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q)); // NaN -> 0
    v = _mm256_min_ps(v, _mm256_set1_ps(2147483520.0f));   // below 2^31
    return _mm256_cvttps_epi32(v); // below -2^31 (and -inf) converts to -2^31 as the scalar clamp has it
}
__attribute__((target("avx2"))) inline __m256i ir_samples8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Returns how many leading samples it summed (a multiple of 16).
__attribute__((target("avx2"))) int ir_low_sum_avx2(const uint16_t *src, int n, int64_t *sum, int64_t *cnt) {
    const __m256i ones = _mm256_set1_epi16(1);
    int64_t s_sum = 0, s_high = 0;
    int i = 0;
    while (i + 16 <= n) {
        // Pair sums of at most 2 * 32767 per lane and iteration: 16384
        // iterations stay within int32.
        __m256i acc = _mm256_setzero_si256(), high = _mm256_setzero_si256();
        for (int k = 0; k < 16384 && i + 16 <= n; k++, i += 16) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
            const __m256i top = _mm256_srli_epi16(v, 15);
            const __m256i low = _mm256_andnot_si256(_mm256_srai_epi16(v, 15), v);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(low, ones));
            high = _mm256_add_epi32(high, _mm256_madd_epi16(top, ones));
        }
        alignas(32) int32_t a[8], h[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(a), acc);
        _mm256_store_si256(reinterpret_cast<__m256i *>(h), high);
        for (int l = 0; l < 8; l++) {
            s_sum += a[l];
            s_high += h[l];
        }
    }
    *sum += s_sum;
    *cnt += i - s_high;
    return i;
}

__attribute__((target("avx2"))) int ir_low_sum_avx2(const float *src, int n, int64_t *sum, int64_t *cnt) {
    const __m256i lim = _mm256_set1_epi32(32768);
    __m256i acc_lo = _mm256_setzero_si256(), acc_hi = _mm256_setzero_si256(), c = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i s = ir_samples8(src + i);
        const __m256i low = _mm256_cmpgt_epi32(lim, s);
        const __m256i v = _mm256_and_si256(s, low);
        acc_lo = _mm256_add_epi64(acc_lo, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)));
        acc_hi = _mm256_add_epi64(acc_hi, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
        c = _mm256_sub_epi32(c, low); // at most n / 8 per lane
    }
    alignas(32) int64_t a[4], b[4];
    alignas(32) uint32_t k[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(a), acc_lo);
    _mm256_store_si256(reinterpret_cast<__m256i *>(b), acc_hi);
    _mm256_store_si256(reinterpret_cast<__m256i *>(k), c);
    for (int l = 0; l < 4; l++) *sum += a[l] + b[l];
    for (int l = 0; l < 8; l++) *cnt += k[l];
    return i;
}

// Output of eight samples as int32 lanes (0..255).
struct ir_scale8 {
    __m256i sat, div;
    __m256 rcp;
    __attribute__((target("avx2"))) explicit ir_scale8(int64_t divisor)
        : sat(_mm256_set1_epi32(static_cast<int32_t>(2 * divisor))),
          div(_mm256_set1_epi32(static_cast<int32_t>(divisor))),
          rcp(_mm256_set1_ps(1.0f / static_cast<float>(divisor))) {}
    __attribute__((target("avx2"))) __m256i operator()(__m256i s) const {
        s = _mm256_min_epi32(_mm256_max_epi32(s, _mm256_setzero_si256()), sat);
        const __m256i a = _mm256_slli_epi32(s, 7);
        __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(a), rcp));
        const __m256i rem = _mm256_sub_epi32(a, _mm256_mullo_epi32(q, div));
        q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rem)); // estimate one too high
        q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(div, _mm256_set1_epi32(1)))); // one too low
        return _mm256_min_epi32(q, _mm256_set1_epi32(255));
    }
};

// Writes from sample i on; returns how many leading samples are written.
template <class T>
__attribute__((target("avx2"))) int ir_scale_avx2(const T *src, int n, uint8_t *dst, int64_t divisor, int i) {
    const ir_scale8 f(divisor);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; i + 32 <= n; i += 32) {
        const __m256i a = f(ir_samples8(src + i)), b = f(ir_samples8(src + i + 8));
        const __m256i c = f(ir_samples8(src + i + 16)), d = f(ir_samples8(src + i + 24));
        const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return i;
}

// The same sixteen samples at a time (AVX-512), for the scaling only. (gcc
// 12 warns of the undefined pass-through operand inside its AVX-512
// intrinsics.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512i ir_samples16(const float *p) {
    __m512 v = _mm512_loadu_ps(p);
    v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v);
    v = _mm512_min_ps(v, _mm512_set1_ps(2147483520.0f));
    return _mm512_cvttps_epi32(v);
}
__attribute__((target("avx512f"))) inline __m512i ir_samples16(const uint16_t *p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// Returns how many leading samples it wrote (a multiple of 16).
template <class T>
__attribute__((target("avx512f"))) int ir_scale_avx512(const T *src, int n, uint8_t *dst, int64_t divisor) {
    const __m512i sat = _mm512_set1_epi32(static_cast<int32_t>(2 * divisor));
    const __m512i div = _mm512_set1_epi32(static_cast<int32_t>(divisor)), one = _mm512_set1_epi32(1);
    const __m512i zero = _mm512_setzero_si512(), top = _mm512_set1_epi32(255);
    const __m512 rcp = _mm512_set1_ps(1.0f / static_cast<float>(divisor));
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i s = _mm512_min_epi32(_mm512_max_epi32(ir_samples16(src + i), zero), sat);
        const __m512i a = _mm512_slli_epi32(s, 7);
        __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(a), rcp));
        const __m512i rem = _mm512_sub_epi32(a, _mm512_mullo_epi32(q, div));
        q = _mm512_mask_sub_epi32(q, _mm512_cmplt_epi32_mask(rem, zero), q, one); // estimate one too high
        q = _mm512_mask_add_epi32(q, _mm512_cmpge_epi32_mask(rem, div), q, one);  // one too low
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm512_cvtepi32_epi8(_mm512_min_epi32(q, top)));
    }
    return i;
}
#pragma GCC diagnostic pop

template <class T>
int gray_to_ir(const char *func, uint8_t *dst, int dst_len, const T *src, int src_len, int balance) {
    if (!dst || !src) return -22;
    if (src_len <= 0) return 0;
    if (dst_len < src_len) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]wrong dst_len: %d (src_len=%d)\n", func, dst_len, src_len);
        return 0;
    }
    const bool avx2 = ir_use_avx2();
    int64_t sum = 0, cnt = 0;
    const int done = avx2 ? ir_low_sum_avx2(src, src_len, &sum, &cnt) : 0;
    ir_low_sum_ref(src + done, src_len - done, &sum, &cnt);
    int64_t divisor = 1;
    if (cnt > 0) {
        const float mean = static_cast<float>(sum) / static_cast<float>(cnt);
        const int64_t t = static_cast<int64_t>(balance) - 640;
        // |mean| < 2^31, so both truncations are in range.
        if (static_cast<int64_t>(mean) > t) {
            divisor = static_cast<int64_t>(static_cast<double>(mean) - static_cast<double>(t));
            if (divisor < 1) divisor = 1;
        }
    }
    if (avx2 && divisor <= kIrVecDivMax) {
        // The widest form first; the few samples after the last whole block
        // one at a time.
        int i = ir_use_avx512() ? ir_scale_avx512(src, src_len, dst, divisor) : 0;
        for (i = ir_scale_avx2(src, src_len, dst, divisor, i); i < src_len; i++)
            dst[i] = ir_scale_one(ir_sample(src[i]), divisor);
    } else {
        ir_scale_ref(src, src_len, dst, divisor);
    }
    return src_len;
}

} // namespace
} // namespace zqget

extern "C" {

ZELOX_API bool zelox_cmap_palette_set(zelox_cmap_palette_e palette) {
    return zq_cmap_set_palette(zq_priv_cmap(), enum_bits(palette)) != 0;
}

ZELOX_API int zelox_cmap_palette_get(void) { return zq_cmap_get_palette(zq_priv_cmap()); }

ZELOX_API int zelox_cmap_dist_u16_to_RGB(uint8_t *dst, int dst_len, const uint16_t *src, int src_len,
                                         zelox_cmap_outfmt_e fmt, uint16_t min, uint16_t max,
                                         zelox_cmap_cfg_t const *cfg) {
    return zqget::dist_to_rgb(dst, dst_len, src, src_len, enum_bits(fmt), min, max, cfg);
}

ZELOX_API int zelox_cmap_dist_f32_to_RGB(uint8_t *dst, int dst_len, const float *src, int src_len,
                                         zelox_cmap_outfmt_e fmt, float min, float max, zelox_cmap_cfg_t const *cfg) {
    return zqget::dist_to_rgb(dst, dst_len, src, src_len, enum_bits(fmt), min, max, cfg);
}

ZELOX_API int zelox_cmap_gray_u16_to_IR(uint8_t *dst, int dst_len, const uint16_t *src, int src_len, int balance) {
    return zqget::gray_to_ir(__func__, dst, dst_len, src, src_len, balance);
}

ZELOX_API int zelox_cmap_gray_f32_to_IR(uint8_t *dst, int dst_len, const float *src, int src_len, int balance) {
    return zqget::gray_to_ir(__func__, dst, dst_len, src, src_len, balance);
}

} // extern "C"

// ---- point clouds -------------------------------------------------------------

namespace zqget {
namespace {

// Checks the arguments every point cloud shares; logs what it refuses.
bool pcl_args_ok(const float *dst, int floats, const void *dist, int dist_len, int w, int h, int per_point) {
    if (!dst || !dist) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]wrong parameters: NULL buffer\n", kPclTag);
        return false;
    }
    if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > INT_MAX / 4) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]wrong image size: %dx%d\n", kPclTag, w, h);
        return false;
    }
    const int64_t n = static_cast<int64_t>(w) * h;
    if (floats < n * per_point) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR",
               "[%s]Pcl output buffer too small: only %u floats, needs %u x %u floats\n", kPclTag,
               static_cast<unsigned>(floats < 0 ? 0 : floats), static_cast<unsigned>(n),
               static_cast<unsigned>(per_point));
        return false;
    }
    if (dist_len < n) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]Pcl distance image too small: only %d values, needs %u\n", kPclTag,
               dist_len, static_cast<unsigned>(n));
        return false;
    }
    return true;
}

// The driver's per-pixel correction for a w x h image, as a new table the
// caller frees; NULL when there is none or it does not fit the image.
// *failed is set when the table could not be allocated.
float *correction_table(zelox_dev_priv_t *p, int w, int h, bool *failed) {
    *failed = false;
    if (!p->lens_calib_cfg.en_3d_calib) return nullptr;
    const zelox_drv_ops_t *ops = ops_of(p);
    if (!ops || !ops->lens_data_get) return nullptr;
    const auto *rec = reinterpret_cast<const uint8_t *>(ops->lens_data_get(p->drv));
    if (!rec) return nullptr;
    const uint64_t W0 = zq::get_le32(rec + ZQ_LEN_BIN_OFS_WIDTH);
    const uint64_t H0 = zq::get_le32(rec + ZQ_LEN_BIN_OFS_HEIGHT);
    const uint64_t n_grad = zq::get_le32(rec + ZQ_LEN_BIN_OFS_N_GRAD);
    const uint64_t uw = static_cast<uint64_t>(w), uh = static_cast<uint64_t>(h);
    if (W0 < uw || H0 < uh || W0 % uw != 0 || H0 % uh != 0) return nullptr;
    if (n_grad < W0 * H0) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]lens table of %u values for %ux%u: not used\n", kPclTag,
               static_cast<unsigned>(n_grad), static_cast<unsigned>(W0), static_cast<unsigned>(H0));
        return nullptr;
    }
    const size_t n = static_cast<size_t>(uw * uh);
    auto *t = static_cast<float *>(tmp_alloc(n * sizeof(float)));
    if (!t) {
        *failed = true;
        return nullptr;
    }
    // The record's table starts at an odd offset: its little-endian floats
    // are read byte by byte, never in place.
    const uint8_t *data = rec + ZQ_LEN_BIN_OFS_DATA;
    const uint64_t sx = W0 / uw, sy = H0 / uh;
    for (uint64_t i = 0; i < uh; i++) {
        for (uint64_t j = 0; j < uw; j++) {
            const uint64_t k = i * sy * W0 + j * sx;
            t[i * uw + j] = zq::get_le_f32(data + k * sizeof(float));
        }
    }
    return t;
}

// Back-projection of a w x h distance image (f32 metres or u16 mm), the
// arguments already checked. Returns w x h, or 0 (logged).
int pcl_run(zelox_dev_priv_t *p, float *dst, const void *dist, bool f32, const float *extra, bool z_only,
            bool dist_is_z, int w, int h, const zelox_len_param_t *lens) {
    float k[4];
    if (lens) {
        k[0] = lens->cx;
        k[1] = lens->cy;
        k[2] = lens->fx;
        k[3] = lens->fy;
    } else {
        const zelox_drv_ops_t *ops = ops_of(p);
        zq_calib_len_param_t lp;
        memset(&lp, 0, sizeof(lp));
        if (!ops || !ops->lens_param_get ||
            !ops->lens_param_get(p->drv, &lp, static_cast<uint32_t>(w), static_cast<uint32_t>(h))) {
            zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]Cannot generate PCL: no lens parameter in driver.\n", kPclTag);
            return 0;
        }
        k[0] = static_cast<float>(lp.cx);
        k[1] = static_cast<float>(lp.cy);
        k[2] = static_cast<float>(lp.fx);
        k[3] = static_cast<float>(lp.fy);
    }
    bool failed = false;
    float *table = correction_table(p, w, h, &failed);
    if (failed) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", kPclTag);
        return 0;
    }
    const uint8_t zo = z_only ? 1 : 0, dz = dist_is_z ? 1 : 0;
    const int rc = f32 ? zq_pcl_get_xyzd_f32(dst, static_cast<const float *>(dist), table, w, h, k, extra, zo, dz)
                       : zq_pcl_get_xyzd_u16(dst, static_cast<const uint16_t *>(dist), table, w, h, k, extra, zo, dz);
    free(table);
    if (rc != 0) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]Cannot generate PCL: lens cx/cy/fx/fy=%f/%f/%f/%f\n", kPclTag,
               static_cast<double>(k[0]), static_cast<double>(k[1]), static_cast<double>(k[2]),
               static_cast<double>(k[3]));
        return 0;
    }
    return w * h;
}

// Packed colours R | G << 8 | B << 16 as numbers, one float per pixel.
float *alloc_colours(int n) {
    auto *buf = static_cast<uint32_t *>(tmp_alloc(static_cast<size_t>(n) * sizeof(uint32_t)));
    if (!buf) zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", kPclTag);
    return reinterpret_cast<float *>(buf);
}

void colours_to_float(float *buf, int n) {
    // In place: each 32-bit pixel (R, G, B, 0 in memory) becomes its value as
    // a float, exact for 24 bits.
    zq_conv_u32_f32(buf, reinterpret_cast<const uint32_t *>(buf), n, 1.0f);
}

} // namespace
} // namespace zqget

extern "C" {

ZELOX_API int zelox_frame_get_pcl(zelox_dev_t *dev, float *dst, int dst_len, const float *dist, int dist_len, int w,
                                  int h, zelox_len_param_t const *lens) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p || !zqget::pcl_args_ok(dst, dst_len, dist, dist_len, w, h, 3)) return 0;
    return zqget::pcl_run(p, dst, dist, true, nullptr, false, p->lens_calib_cfg.en_dist_direct_z != 0, w, h, lens);
}

ZELOX_API int zelox_frame_get_pcl_xyzd(zelox_dev_t *dev, float *dst, int dst_len, const float *dist, int dist_len,
                                       int w, int h, bool color, float min, float max, zelox_len_param_t const *lens) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p || !zqget::pcl_args_ok(dst, dst_len, dist, dist_len, w, h, 4)) return 0;
    const bool dz = p->lens_calib_cfg.en_dist_direct_z != 0;
    if (!color) return zqget::pcl_run(p, dst, dist, true, dist, false, dz, w, h, lens);
    const int n = w * h;
    float *col = zqget::alloc_colours(n);
    if (!col) return 0;
    zelox_cmap_dist_f32_to_RGB(reinterpret_cast<uint8_t *>(col), n * 4, dist, n, ZELOX_CMAP_OUTFMT_RGB32, min, max,
                               nullptr);
    zqget::colours_to_float(col, n);
    const int r = zqget::pcl_run(p, dst, dist, true, col, false, dz, w, h, lens);
    free(col);
    return r;
}

ZELOX_API int zelox_frame_get_pcl_xyzi(zelox_dev_t *dev, float *dst, int dst_len, const float *dist, int dist_len,
                                       const float *gray, int gray_len, int w, int h, int16_t ir_balance,
                                       zelox_len_param_t const *lens) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p || !zqget::pcl_args_ok(dst, dst_len, dist, dist_len, w, h, 4)) return 0;
    if (ir_balance < -1024 || ir_balance > 1024) {
        ZQ_LOGE("[%s] wrong ir_balance value: %d\n", static_cast<int>(ir_balance));
        return 0;
    }
    const int n = w * h;
    float *col = zqget::alloc_colours(n);
    if (!col) return 0;
    memset(col, 0, static_cast<size_t>(n) * 4);
    if (gray && gray_len > 0) {
        const int m = gray_len < n ? gray_len : n;
        zq_cmap_t cm = zqget::call_cmap(ZELOX_CMAP_GRAY);
        auto *b = reinterpret_cast<uint8_t *>(col);
        zq_cmap_f32_to_rgb(&cm, gray, m, b, b + 1, b + 2, 4, 0.0f, static_cast<float>(2088 - 2 * ir_balance), 0);
    }
    zqget::colours_to_float(col, n);
    const int r = zqget::pcl_run(p, dst, dist, true, col, false, p->lens_calib_cfg.en_dist_direct_z != 0, w, h, lens);
    free(col);
    return r;
}

} // extern "C"

// ---- lens correction ----------------------------------------------------------

namespace zqget {
namespace {

// What happens before the undistortion: nothing (gray images), distance to
// Z with the device's switch, or with a fixed answer to "is it Z already".
enum class z_conv { none, device, distance, is_z };

inline int undistort(const zq_calib_len_map_t *m, uint16_t *dst, int dst_len, const uint16_t *src, int w, int h) {
    return zq_calib_len_undistort_u16(m, dst, dst_len, src, w, h, 0);
}
inline int undistort(const zq_calib_len_map_t *m, float *dst, int dst_len, const float *src, int w, int h) {
    return zq_calib_len_undistort_f32(m, dst, dst_len, src, w, h, 0.0f);
}

// Distance image to Z into dst (n elements).
bool to_z(zelox_dev_priv_t *p, float *dst, const float *src, bool is_z, int w, int h, const zelox_len_param_t *lens) {
    return pcl_run(p, dst, src, true, nullptr, true, is_z, w, h, lens) > 0;
}
bool to_z(zelox_dev_priv_t *p, uint16_t *dst, const uint16_t *src, bool is_z, int w, int h,
          const zelox_len_param_t *lens) {
    const int n = w * h;
    auto *z = static_cast<float *>(tmp_alloc(static_cast<size_t>(n) * sizeof(float)));
    if (!z) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", kLensTag);
        return false;
    }
    const bool ok = pcl_run(p, z, src, false, nullptr, true, is_z, w, h, lens) > 0;
    if (ok) zq_conv_f32_u16(dst, z, n, 1000.0f);
    free(z);
    return ok;
}

template <class T>
bool lens_apply(zelox_dev_t *dev, T *dst, int dst_len, const T *src, int src_len, z_conv zc,
                const zelox_frame_info_t *info, const zelox_len_param_t *lens) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) return false;
    if (!dst || !src || !info) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]lens_calib_apply argument error\n", kLensTag);
        return false;
    }
    const uint64_t n = static_cast<uint64_t>(info->width) * info->height;
    if (n == 0 || n > static_cast<uint64_t>(INT_MAX / 4)) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]lens_calib_apply argument error\n", kLensTag);
        return false;
    }
    if ((dst_len < src_len ? dst_len : src_len) < static_cast<int64_t>(n)) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR",
               "[%s]lens_calib_apply dst_len or src_len too small: dst_len=%d, src_len=%d\n", kLensTag, dst_len,
               src_len);
        return false;
    }
    const int w = static_cast<int>(info->width), h = static_cast<int>(info->height);
    const zelox_lens_calib_cfg_t cfg = p->lens_calib_cfg;
    const zq_calib_len_map_t *map = &p->len_map;
    if (zc == z_conv::none) {
        if (cfg.en_2d_calib) return undistort(map, dst, dst_len, src, w, h) == 1;
        if (dst != src) memmove(dst, src, static_cast<size_t>(n) * sizeof(T));
        return true;
    }
    const bool is_z = zc == z_conv::device ? cfg.en_dist_direct_z != 0 : zc == z_conv::is_z;
    if (!to_z(p, dst, src, is_z, w, h, lens)) return false;
    if (cfg.en_2d_calib) return undistort(map, dst, dst_len, dst, w, h) == 1;
    return true;
}

} // namespace
} // namespace zqget

extern "C" {

ZELOX_API bool zelox_lens_calib_apply_dist_f32(zelox_dev_t *dev, float *dst, int dst_len, const float *src, int src_len,
                                               zelox_frame_info_t const *info, zelox_len_param_t const *lens) {
    return zqget::lens_apply(dev, dst, dst_len, src, src_len, zqget::z_conv::device, info, lens);
}

ZELOX_API bool zelox_lens_calib_apply_dist_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint16_t *src,
                                               int src_len, zelox_frame_info_t const *info,
                                               zelox_len_param_t const *lens) {
    return zqget::lens_apply(dev, dst, dst_len, src, src_len, zqget::z_conv::device, info, lens);
}

ZELOX_API bool zelox_lens_calib_apply_gray_f32(zelox_dev_t *dev, float *dst, int dst_len, const float *src, int src_len,
                                               zelox_frame_info_t const *info, zelox_len_param_t const *lens) {
    (void)lens;
    return zqget::lens_apply(dev, dst, dst_len, src, src_len, zqget::z_conv::none, info, nullptr);
}

ZELOX_API bool zelox_lens_calib_apply_gray_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint16_t *src,
                                               int src_len, zelox_frame_info_t const *info,
                                               zelox_len_param_t const *lens) {
    (void)lens;
    return zqget::lens_apply(dev, dst, dst_len, src, src_len, zqget::z_conv::none, info, nullptr);
}

ZELOX_API bool zelox_lens_calib_apply(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint16_t *src, int src_len,
                                      bool f32, int z_mode, zelox_frame_info_t const *info,
                                      zelox_len_param_t const *lens) {
    zqget::z_conv zc;
    switch (z_mode) {
    case 0: zc = zqget::z_conv::none; break;
    case 1: zc = zqget::z_conv::distance; break;
    case 2: zc = zqget::z_conv::is_z; break;
    default: zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]lens_calib_apply argument error\n", kLensTag); return false;
    }
    if (f32) {
        // The caller's images are floats behind the u16-typed pointers.
        return zqget::lens_apply(dev, reinterpret_cast<float *>(dst), dst_len, reinterpret_cast<const float *>(src),
                                 src_len, zc, info, lens);
    }
    return zqget::lens_apply(dev, dst, dst_len, src, src_len, zc, info, lens);
}

// ---- raw sub-frames -------------------------------------------------------------

ZELOX_API int zelox_get_raw_frames_ex(zelox_dev_t *dev, uint8_t *dst, uint32_t dst_len, const uint8_t *src, int src_len,
                                      zelox_frame_info_t const *info) {
    zq_api_call call(dev);
    if (!call.get()) return -1;
    const size_t have = src_len > 0 ? static_cast<size_t>(src_len) : 0;
    return zq_raw_subframes_unpack(dst, dst_len, src, have, info);
}

} // extern "C"
