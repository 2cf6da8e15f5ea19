// Colour maps: the colour-map object, bulk u16/f32 to RGB conversion with
// palette interpolation, histogram equalisation and single-value lookup.
#include "zelox.h"
#include "zq_cmap_internal.h"
#include "zq_internal.h"
#include "zq_palettes.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<int> g_fail_allocs{0};
std::atomic<bool> g_allow_avx2{true};

bool use_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && g_allow_avx2.load(std::memory_order_relaxed);
}

constexpr uint32_t kMarkerNone = 65300;
constexpr uint32_t kMarkerLow = 65400;
constexpr uint32_t kMarkerHigh = 65500;

// The object's mutex; null for an object that was never initialised, which
// is then used without locking (zq_locker locks nothing for null).
pthread_mutex_t *lock_of(zq_cmap_t *cm) { return static_cast<pthread_mutex_t *>(cm->lock); }

const float (*palette_table(int32_t palette))[3] {
    if (palette < 0 || palette >= ZQ_CMAP_PALETTES) palette = 0;
    return zq_cmap_palettes[palette];
}

// Palette chosen once per call, under the lock.
const float (*current_table(zq_cmap_t *cm))[3] {
    zq_locker g(lock_of(cm));
    return palette_table(cm->palette);
}

// Truncates toward zero after clamping into [lo, hi]; NaN gives lo.
int64_t trunc_clamp(double x, int64_t lo, int64_t hi) {
    if (!(x >= static_cast<double>(lo))) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(x);
}

// Position on the palette, 0 .. 255, of a sample v > min. Everything at or
// above max takes the last entry; NaN and overflowing arithmetic stay inside.
inline float palette_pos(float v, float min, float max, float scale) {
    if (v >= max) return 255.0f;
    float t = (v - min) * scale;
    if (!(t >= 0.0f)) t = 0.0f;
    if (t > 255.0f) t = 255.0f;
    return t;
}

// Interpolated colour at position t (0 .. 255); between entries 254 and 255
// no interpolation toward 255 takes place.
inline uint32_t palette_rgb(const float (*pal)[3], float t) {
    int k = static_cast<int>(t);
    float f = t - static_cast<float>(k);
    int k2 = (k < 253 ? k : 253) + 1;
    uint32_t out = 0;
    for (int c = 0; c < 3; c++) {
        float v = (pal[k][c] * (1.0f - f) + pal[k2][c] * f) * 255.0f;
        uint32_t byte = static_cast<uint32_t>(static_cast<int>(static_cast<double>(v) + 0.5));
        out |= (byte & 0xFFu) << (8 * c);
    }
    return out;
}

inline float range_scale(float min, float max) { return max > min ? 255.0f / (max - min) : 0.0f; }

// The colour rule of every converter, with and without equalisation: a
// sample s at or below min, and NaN, is black; at or above max it takes the
// palette's last colour; in between, the colour at the position of e, which
// is s itself, or s equalised. The range's ends are decided on the sample,
// never on its equalised value. The vector paths (convert_f32) perform the
// same operations lane by lane.
inline uint32_t sample_color(const float (*pal)[3], float s, float e, float min, float max, float scale) {
    if (!(s > min)) return 0;
    if (s >= max) return palette_rgb(pal, 255.0f);
    return palette_rgb(pal, palette_pos(e, min, max, scale));
}

inline uint32_t color_f32(const float (*pal)[3], float v, float min, float max, float scale) {
    return sample_color(pal, v, v, min, max, scale);
}

inline void put_rgb(uint8_t *r, uint8_t *g, uint8_t *b, size_t off, uint32_t c) {
    r[off] = static_cast<uint8_t>(c);
    g[off] = static_cast<uint8_t>(c >> 8);
    b[off] = static_cast<uint8_t>(c >> 16);
}

// Writes packed colours (0x00BBGGRR) to the R, G, B destinations. Three
// adjacent bytes per pixel in RGB or BGR order are written four pixels (12
// bytes) at a time; any other layout byte by byte.
class rgb_writer {
public:
    rgb_writer(uint8_t *r, uint8_t *g, uint8_t *b, size_t step) : r_(r), g_(g), b_(b), step_(step) {
        if (step == 3 && g == r + 1 && b == r + 2)
            mode_ = 1;
        else if (step == 3 && g == b + 1 && r == b + 2)
            mode_ = 2;
    }
    void put(size_t i, uint32_t c) const { put_rgb(r_, g_, b_, i * step_, c); }
    void put4(size_t i, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) const {
        if (mode_ == 0) {
            put(i, c0);
            put(i + 1, c1);
            put(i + 2, c2);
            put(i + 3, c3);
            return;
        }
        uint8_t *base = r_;
        if (mode_ == 2) {
            auto swap_rb = [](uint32_t c) { return (c & 0x00FF00u) | (c >> 16 & 0xFFu) | (c & 0xFFu) << 16; };
            c0 = swap_rb(c0);
            c1 = swap_rb(c1);
            c2 = swap_rb(c2);
            c3 = swap_rb(c3);
            base = b_;
        }
        // 12 bytes R0 G0 B0 R1 ... B3, stored little-endian as 8 + 4 bytes.
        const uint64_t lo = static_cast<uint64_t>(c0) | static_cast<uint64_t>(c1) << 24 |
                            static_cast<uint64_t>(c2) << 48;
        const uint32_t hi = c2 >> 16 | c3 << 8;
        memcpy(base + 3 * i, &lo, sizeof(lo));
        memcpy(base + 3 * i + 8, &hi, sizeof(hi));
    }

    // 1: R, G, B adjacent in that order from base(); 2: B, G, R from base(); 0: other.
    int mode() const { return mode_; }
    uint8_t *base() const { return mode_ == 2 ? b_ : r_; }

private:
    uint8_t *r_, *g_, *b_;
    size_t step_;
    int mode_ = 0;
};

// Palettes padded to four floats per entry, so one aligned load fetches an
// entry's R, G, B.
struct padded_palettes {
    alignas(16) float t[ZQ_CMAP_PALETTES][256][4];
    padded_palettes() {
        for (int p = 0; p < ZQ_CMAP_PALETTES; p++)
            for (int i = 0; i < 256; i++) {
                for (int c = 0; c < 3; c++) t[p][i][c] = zq_cmap_palettes[p][i][c];
                t[p][i][3] = 0.0f;
            }
    }
};

const float (*padded(const float (*pal)[3]))[4] {
    static const padded_palettes tabs;
    const ptrdiff_t idx = (pal - zq_cmap_palettes[0]) / 256;
    return tabs.t[idx];
}

// Palette entries in pairs: entry k (R, G, B, 0) and the entry that k
// interpolates toward (k + 1, but 254 for k = 254 and 255), so that one
// 32-byte read fetches both.
struct pair_palettes {
    alignas(32) float t[ZQ_CMAP_PALETTES][256][8];
    pair_palettes() {
        for (int p = 0; p < ZQ_CMAP_PALETTES; p++)
            for (int i = 0; i < 256; i++) {
                const int i2 = (i < 253 ? i : 253) + 1;
                for (int c = 0; c < 3; c++) {
                    t[p][i][c] = zq_cmap_palettes[p][i][c];
                    t[p][i][4 + c] = zq_cmap_palettes[p][i2][c];
                }
                t[p][i][3] = t[p][i][7] = 0.0f;
            }
    }
};

const float (*paired(const float (*pal)[3]))[8] {
    static const pair_palettes tabs;
    const ptrdiff_t idx = (pal - zq_cmap_palettes[0]) / 256;
    return tabs.t[idx];
}

// Eight-lane colouring in two steps over blocks of samples: first every
// sample's palette position (entry k, fraction f, and whether it is coloured
// at all), then the colours from the stored positions. Each step alone is
// a short chain of dependent operations, so many vectors are in flight; one
// step per vector chains two table reads and leaves the processor waiting.
constexpr int kColorBlock = 64;

struct color_pos_t {
    alignas(32) int32_t k[kColorBlock];
    alignas(32) float f[kColorBlock];
    alignas(32) int32_t valid[kColorBlock];
};

// Positions of eight samples v whose inside colours are those of e, lane by
// lane the operations of sample_color and palette_pos (valid: all ones when
// the sample is above min).
__attribute__((target("avx2"), always_inline)) inline void color_pos8(__m256 v, __m256 e, __m256 vmin, __m256 vmax,
                                                                      __m256 vsc, color_pos_t &pos, int j) {
    const __m256 v255 = _mm256_set1_ps(255.0f);
    const __m256 top = _mm256_or_ps(_mm256_cmp_ps(v, vmax, _CMP_GE_OQ), _mm256_cmp_ps(e, vmax, _CMP_GE_OQ));
    __m256 t = _mm256_mul_ps(_mm256_sub_ps(e, vmin), vsc);
    t = _mm256_max_ps(t, _mm256_setzero_ps()); // NaN -> 0
    t = _mm256_min_ps(t, v255);
    t = _mm256_blendv_ps(t, v255, top);
    const __m256i ki = _mm256_cvttps_epi32(t);
    _mm256_store_si256(reinterpret_cast<__m256i *>(pos.k + j), ki);
    _mm256_store_ps(pos.f + j, _mm256_sub_ps(t, _mm256_cvtepi32_ps(ki)));
    _mm256_store_ps(reinterpret_cast<float *>(pos.valid + j), _mm256_cmp_ps(v, vmin, _CMP_GT_OQ));
}

// Colours of the eight pixels at j from their positions, lane by lane the
// operations of palette_rgb. Pixels p and p + 4 share a vector (R, G, B, 0
// of each), their palette entries read as 16-byte halves. Returns the
// pixels as 0x00BBGGRR in lane order; pixels not coloured are black.
__attribute__((target("avx2"), always_inline)) inline __m256i color8_avx2(const float (*pt)[8], const color_pos_t &pos,
                                                                          int j) {
    const __m256 v255 = _mm256_set1_ps(255.0f), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 below_half = _mm256_set1_ps(0.49999997f);
    const __m256 f = _mm256_load_ps(pos.f + j);
    // f of pixels p and p + 4, each repeated over the four channels.
    const __m256 flo = _mm256_unpacklo_ps(f, f), fhi = _mm256_unpackhi_ps(f, f);
    const __m256 fp[4] = {_mm256_unpacklo_ps(flo, flo), _mm256_unpackhi_ps(flo, flo), _mm256_unpacklo_ps(fhi, fhi),
                          _mm256_unpackhi_ps(fhi, fhi)};
    const int32_t *k = pos.k + j;
    __m256i c[4];
    for (int p = 0; p < 4; p++) {
        const float *e0 = pt[k[p]], *e1 = pt[k[p + 4]];
        const __m256 a = _mm256_set_m128(_mm_load_ps(e1), _mm_load_ps(e0));
        const __m256 b = _mm256_set_m128(_mm_load_ps(e1 + 4), _mm_load_ps(e0 + 4));
        const __m256 cv = _mm256_mul_ps(
            _mm256_add_ps(_mm256_mul_ps(a, _mm256_sub_ps(one, fp[p])), _mm256_mul_ps(b, fp[p])), v255);
        // floor(cv + 0.5): in single precision the sum rounds up across an
        // integer only for cv = 0.5 - 2^-25 (checked for every float in
        // 0 .. 256), which is corrected.
        const __m256i ci = _mm256_cvttps_epi32(_mm256_add_ps(cv, half));
        c[p] = _mm256_add_epi32(ci, _mm256_castps_si256(_mm256_cmp_ps(cv, below_half, _CMP_EQ_OQ)));
    }
    // Channels are 0 .. 255, so the saturating packs keep them; the halves
    // come out as pixels 0 1 2 3 | 4 5 6 7.
    const __m256i px = _mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
    return _mm256_and_si256(px, _mm256_load_si256(reinterpret_cast<const __m256i *>(pos.valid + j)));
}

// Stores pixels i .. i+7 (0x00BBGGRR each). `room` says whether at least 16
// more pixels follow in the destination, so that 16-byte stores may run
// past the 24 bytes (the bytes after them are written again by the next
// pixels).
__attribute__((target("avx2"), always_inline)) inline void store8_avx2(const rgb_writer &out, size_t i, __m256i px,
                                                                       bool room) {
    if (out.mode() == 0) {
        alignas(32) uint32_t c[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(c), px);
        out.put4(i, c[0], c[1], c[2], c[3]);
        out.put4(i + 4, c[4], c[5], c[6], c[7]);
        return;
    }
    // 12 of the 16 bytes of four pixels, in RGB or BGR order.
    const __m256i rgb = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, //
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i bgr = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i b3 = _mm256_shuffle_epi8(px, out.mode() == 2 ? bgr : rgb);
    const __m128i lo = _mm256_castsi256_si128(b3), hi = _mm256_extracti128_si256(b3, 1);
    uint8_t *d = out.base() + 3 * i;
    if (room) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 12), hi);
        return;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d), lo);
    const uint32_t l2 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(lo, 8)));
    memcpy(d + 8, &l2, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 12), hi);
    const uint32_t h2 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(hi, 8)));
    memcpy(d + 20, &h2, 4);
}

// Eight samples at a time with AVX2; the same operations as convert_f32, so
// the same bytes. Returns the number of samples done (a multiple of 8).
__attribute__((target("avx2"))) int convert_f32_avx2(const float (*pal)[3], const float *src, const float *pos_of,
                                                     int n, const rgb_writer &out, float min, float max, float scale) {
    const float(*pt)[8] = paired(pal);
    const __m256 vmin = _mm256_set1_ps(min), vmax = _mm256_set1_ps(max), vsc = _mm256_set1_ps(scale);
    color_pos_t pos;
    const int n8 = n & ~7;
    for (int i0 = 0; i0 < n8; i0 += kColorBlock) {
        const int m = n8 - i0 < kColorBlock ? n8 - i0 : kColorBlock;
        for (int j = 0; j < m; j += 8)
            color_pos8(_mm256_loadu_ps(src + i0 + j), _mm256_loadu_ps(pos_of + i0 + j), vmin, vmax, vsc, pos, j);
        for (int j = 0; j < m; j += 8) {
            const int i = i0 + j;
            store8_avx2(out, static_cast<size_t>(i), color8_avx2(pt, pos, j), i + 24 <= n);
        }
    }
    return n8;
}

// Colours of samples src whose inside colours are those of pos_of (src
// itself, or the samples equalised), as sample_color gives them: four
// samples at a time (the palette position four-wide, then each pixel's three
// channels as one vector).
void convert_f32(const float (*pal)[3], const float *src, const float *pos_of, int n, uint8_t *r, uint8_t *g,
                 uint8_t *b, size_t step, float min, float max) {
    const float scale = range_scale(min, max);
    const float(*pal4)[4] = padded(pal);
    int i = 0;
    const __m128 vmin = _mm_set1_ps(min), vmax = _mm_set1_ps(max), vsc = _mm_set1_ps(scale);
    const __m128 v255 = _mm_set1_ps(255.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i i253 = _mm_set1_epi32(253), i1 = _mm_set1_epi32(1);
    alignas(16) int32_t k[4], k2[4];
    alignas(16) float ff[4], omf[4];
    alignas(16) uint32_t packed[4];
    const rgb_writer out(r, g, b, step);
    if (use_avx2()) i = convert_f32_avx2(pal, src, pos_of, n, out, min, max, scale);
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(src + i), e = _mm_loadu_ps(pos_of + i);
        const __m128 valid = _mm_cmpgt_ps(v, vmin);
        const __m128 top = _mm_or_ps(_mm_cmpge_ps(v, vmax), _mm_cmpge_ps(e, vmax));
        __m128 t = _mm_mul_ps(_mm_sub_ps(e, vmin), vsc);
        t = _mm_max_ps(t, zero); // NaN -> 0
        t = _mm_min_ps(t, v255);
        t = _mm_or_ps(_mm_and_ps(top, v255), _mm_andnot_ps(top, t));
        const __m128i ki = _mm_cvttps_epi32(t);
        const __m128 f = _mm_sub_ps(t, _mm_cvtepi32_ps(ki));
        const __m128i ki2 = _mm_add_epi32(_mm_add_epi32(ki, i1), _mm_cmpgt_epi32(ki, i253));
        _mm_store_si128(reinterpret_cast<__m128i *>(k), ki);
        _mm_store_si128(reinterpret_cast<__m128i *>(k2), ki2);
        _mm_store_ps(ff, f);
        _mm_store_ps(omf, _mm_sub_ps(one, f));
        __m128i c[4];
        for (int j = 0; j < 4; j++) {
            const __m128 a = _mm_load_ps(pal4[k[j]]), bb = _mm_load_ps(pal4[k2[j]]);
            const __m128 cv = _mm_mul_ps(
                _mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(omf[j])), _mm_mul_ps(bb, _mm_set1_ps(ff[j]))), v255);
            // floor(cv + 0.5) exactly: integer part, plus one when the fraction is >= 0.5.
            const __m128i ci = _mm_cvttps_epi32(cv);
            const __m128 frac = _mm_sub_ps(cv, _mm_cvtepi32_ps(ci));
            c[j] = _mm_sub_epi32(ci, _mm_castps_si128(_mm_cmpge_ps(frac, half)));
        }
        __m128i px = _mm_packus_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
        px = _mm_and_si128(px, _mm_castps_si128(valid)); // pixel j is bytes 4j .. 4j+3 (0x00BBGGRR)
        _mm_store_si128(reinterpret_cast<__m128i *>(packed), px);
        out.put4(static_cast<size_t>(i), packed[0], packed[1], packed[2], packed[3]);
    }
    for (; i < n; i++) out.put(static_cast<size_t>(i), sample_color(pal, src[i], pos_of[i], min, max, scale));
}

// Colours of u16 samples from a table over min .. max (samples outside
// take the colour of the bound).
void lookup_u16(const uint32_t *table, const uint16_t *src, int n, uint16_t min, uint16_t max, const rgb_writer &out) {
    auto at = [&](uint16_t v) { return table[(v < min ? min : (v > max ? max : v)) - min]; };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        out.put4(static_cast<size_t>(i), at(src[i]), at(src[i + 1]), at(src[i + 2]), at(src[i + 3]));
    }
    for (; i < n; i++) out.put(static_cast<size_t>(i), at(src[i]));
}

// u16 samples: a colour table over min .. max when the image is larger than
// the range (bit-identical to converting each sample), else sample by sample.
void convert_u16(const float (*pal)[3], const uint16_t *src, int n, uint8_t *r, uint8_t *g, uint8_t *b, size_t step,
                 uint16_t min, uint16_t max) {
    const float fmin = static_cast<float>(min), fmax = static_cast<float>(max);
    const float scale = range_scale(fmin, fmax);
    if (max > min && static_cast<int>(max - min) < n) {
        const size_t span = static_cast<size_t>(max - min) + 1;
        uint32_t *lut = static_cast<uint32_t *>(zq_cmap_alloc(span * sizeof(uint32_t)));
        if (lut) {
            for (size_t j = 0; j < span; j++) lut[j] = color_f32(pal, static_cast<float>(min + j), fmin, fmax, scale);
            lookup_u16(lut, src, n, min, max, rgb_writer(r, g, b, step));
            free(lut);
            return;
        }
    }
    for (int i = 0; i < n; i++)
        put_rgb(r, g, b, static_cast<size_t>(i) * step, color_f32(pal, static_cast<float>(src[i]), fmin, fmax, scale));
}

// One entry of the built-in ramp (dark blue, cyan, green, yellow, red).
uint32_t ramp_entry(int i, int count) {
    const float q = static_cast<float>(i) / static_cast<float>(count);
    const double d = static_cast<float>(static_cast<double>(q) - 0.25);
    double r = 0, g = 0, b = 0;
    if (d < -0.125) {
        b = (d + 0.375) * 255 * 4;
    } else if (d < 0.125) {
        g = (d + 0.125) * 255 * 4;
        b = 255;
    } else if (d < 0.375) {
        r = (d - 0.125) * 255 * 4;
        g = 255;
        b = (d - 0.125) * (-255) * 4 + 255;
    } else if (d < 0.625) {
        r = 255;
        g = (d - 0.375) * (-255) / 0.375 + 255;
    } else {
        r = (d - 0.625) * (-255) * 2 + 255;
        g = (d - 0.375) * (-255) / 0.375 + 255;
    }
    auto byte = [](double x) { return static_cast<uint32_t>(trunc_clamp(x, 0, 255)) & 0xFFu; };
    return byte(r) | byte(g) << 8 | byte(b) << 16;
}

} // namespace

void zq_cmap_test_fail_allocs(int n) { g_fail_allocs.store(n); }

void zq_cmap_test_allow_avx2(bool on) { g_allow_avx2.store(on); }

void *zq_cmap_alloc(size_t size) {
    int left = g_fail_allocs.load();
    while (left > 0) {
        if (g_fail_allocs.compare_exchange_weak(left, left - 1)) return nullptr;
    }
    return malloc(size ? size : 1);
}

void zq_cmap_ref_color_f32(const float (*pal)[3], float v, float e, float min, float max, uint8_t rgb[3]) {
    uint32_t c = sample_color(pal, v, e, min, max, range_scale(min, max));
    rgb[0] = static_cast<uint8_t>(c);
    rgb[1] = static_cast<uint8_t>(c >> 8);
    rgb[2] = static_cast<uint8_t>(c >> 16);
}

void zq_cmap_init(zq_cmap_t *cm, int count) {
    if (!cm) return;
    zq_cmap_uninit(cm); // a repeated init starts over
    if (count <= 0) {
        ZQ_LOGW("[%s]invalid lookup size %d, using 30000\n", count);
        count = 30000;
    } else if (count > ZQ_CMAP_MAX_LUT) {
        ZQ_LOGW("[%s]lookup size %d too large, using %d\n", count, ZQ_CMAP_MAX_LUT);
        count = ZQ_CMAP_MAX_LUT;
    }
    cm->lut = static_cast<uint32_t *>(malloc(static_cast<size_t>(count) * sizeof(uint32_t)));
    if (cm->lut) {
        cm->count = static_cast<uint32_t>(count);
        for (int i = 0; i < count; i++) cm->lut[i] = ramp_entry(i, count);
    } else {
        ZQ_LOGE("[%s]malloc failed\n");
        cm->count = 0;
    }
    cm->palette = ZELOX_CMAP_EPC;
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m && pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        m = nullptr;
    }
    cm->lock = m;
    if (!cm->lock) ZQ_LOGE("[%s]cannot create lock\n");
    cm->range_min = 0.0f;
    cm->range_max = 4000.0f;
    cm->step = static_cast<float>(cm->count) / 4000.0f;
    cm->scale = 0.06375f;
}

void zq_cmap_uninit(zq_cmap_t *cm) {
    if (!cm) return;
    free(cm->lut);
    cm->lut = nullptr;
    cm->count = 0;
    if (pthread_mutex_t *m = lock_of(cm)) {
        pthread_mutex_destroy(m);
        free(m);
    }
    cm->lock = nullptr;
}

float zq_cmap_set_range(zq_cmap_t *cm, float min, float max) {
    if (!cm) return 0.0f;
    zq_locker g(lock_of(cm));
    float width = max - min;
    if (width == 0.0f) {
        width = 1.0f;
        cm->scale = 255.0f;
    } else if (width < 0.0f) {
        cm->range_min = max;
        cm->range_max = min;
        cm->scale = -255.0f / width;
        width = -width;
    } else {
        cm->range_min = min;
        cm->range_max = max;
        cm->scale = 255.0f / width;
    }
    cm->step = static_cast<float>(cm->count) / width;
    return width;
}

int zq_cmap_set_palette(zq_cmap_t *cm, uint32_t palette) {
    if (!cm || palette >= ZELOX_CMAP_COUNT) return 0;
    zq_locker g(lock_of(cm));
    cm->palette = static_cast<int32_t>(palette);
    return 1;
}

int zq_cmap_get_palette(zq_cmap_t *cm) {
    if (!cm) return 0;
    zq_locker g(lock_of(cm));
    return cm->palette;
}

namespace {

// Equalisation of u16 samples as a table over the values min .. max:
// out_of[s - min] is the output of every sample s in min .. max (samples
// below min or above max count as min and max, or with exclude are left out
// of the histogram). Needs max > min. 0, or ZQ_CMAP_ENOMEM.
int histeq_u16_table(const char *func, const uint16_t *src, int n, uint16_t min, uint16_t max, int bins, bool exclude,
                     uint16_t *out_of) {
    const uint32_t diff = static_cast<uint32_t>(max - min);
    const uint32_t w = static_cast<uint32_t>((static_cast<uint64_t>(bins) + diff - 1) / static_cast<uint64_t>(bins));
    const uint32_t nb = (diff + w - 1) / w;
    // Histogram of the values: slot 0 counts the samples below min, slot
    // 1 + o those at offset o = s - min (0 .. diff), slot diff + 2 those
    // above max.
    const size_t span = static_cast<size_t>(diff) + 3;
    // Four partial histograms, so that neighbouring samples of one value do
    // not wait on each other's counter updates.
    uint32_t *vhist = static_cast<uint32_t *>(zq_cmap_alloc(4 * span * sizeof(uint32_t)));
    uint32_t *levels = static_cast<uint32_t *>(zq_cmap_alloc(static_cast<size_t>(nb) * sizeof(uint32_t)));
    if (!vhist || !levels) {
        free(vhist);
        free(levels);
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", func);
        return ZQ_CMAP_ENOMEM;
    }
    memset(vhist, 0, 4 * span * sizeof(uint32_t));
    const int32_t below_min = int32_t{min} - 1, above_max = int32_t{max} + 1;
    auto slot = [below_min, above_max](uint16_t s) {
        const int32_t v = s;
        return static_cast<size_t>((v < below_min ? below_min : (v > above_max ? above_max : v)) - below_min);
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        vhist[slot(src[i])]++;
        vhist[span + slot(src[i + 1])]++;
        vhist[2 * span + slot(src[i + 2])]++;
        vhist[3 * span + slot(src[i + 3])]++;
    }
    for (; i < n; i++) vhist[slot(src[i])]++;
    for (size_t o = 0; o < span; o++) vhist[o] += vhist[span + o] + vhist[2 * span + o] + vhist[3 * span + o];
    const uint64_t below = vhist[0], above = vhist[diff + 2];
    const uint64_t in_range = exclude ? static_cast<uint64_t>(n) - below - above : static_cast<uint64_t>(n);

    // Levels from the cumulative bin counts, in 64-bit arithmetic (diff x
    // count exceeds 32 bits on large images). The samples at min count in
    // the first bin and those at max in the last, and without exclusion so
    // do those below min and above max.
    uint64_t cum = vhist[1] + (exclude ? 0 : below);
    for (uint32_t bin = 0, o = 1; bin < nb; bin++) {
        const uint32_t end = (bin + 1) * w; // the bin holds offsets bin*w .. end-1
        for (; o < end && o < diff; o++) cum += vhist[1 + o];
        if (bin == nb - 1) cum += vhist[1 + diff] + (exclude ? 0 : above);
        levels[bin] = in_range ? static_cast<uint32_t>(min + (static_cast<uint64_t>(diff) * cum) / in_range) : 0;
    }
    for (uint32_t o = 0; o <= diff; o++) {
        const uint32_t bin = o == diff ? nb - 1 : o / w;
        const int64_t lv = levels[bin];
        const int64_t lv2 = levels[bin + 1 < nb ? bin + 1 : nb - 1];
        const int64_t v = lv + ((static_cast<int64_t>(o) - static_cast<int64_t>(w) * bin) * (lv2 - lv)) / w;
        out_of[o] = static_cast<uint16_t>(v);
    }
    free(vhist);
    free(levels);
    return 0;
}

// u16 conversion with equalisation: the equalisation table composed with
// the colour of each equalised value, so the image is read twice and no
// equalised copy is written. False when the tables cannot be allocated.
bool convert_u16_histeq(const float (*pal)[3], const uint16_t *src, int n, uint8_t *r, uint8_t *g, uint8_t *b,
                        size_t step, uint16_t min, uint16_t max) {
    if (max <= min) {
        // No sample lies inside the range: nothing to equalise.
        convert_u16(pal, src, n, r, g, b, step, min, max);
        return true;
    }
    const size_t span = static_cast<size_t>(max - min) + 1;
    uint16_t *out_of = static_cast<uint16_t *>(zq_cmap_alloc(span * sizeof(uint16_t)));
    uint32_t *color = static_cast<uint32_t *>(zq_cmap_alloc(span * sizeof(uint32_t)));
    if (!out_of || !color || histeq_u16_table("zq_cmap_histeq_u16", src, n, min, max, 256, true, out_of) != 0) {
        free(out_of);
        free(color);
        return false;
    }
    const float fmin = static_cast<float>(min), fmax = static_cast<float>(max);
    const float scale = range_scale(fmin, fmax);
    for (size_t j = 0; j < span; j++)
        color[j] = sample_color(pal, static_cast<float>(min + j), static_cast<float>(out_of[j]), fmin, fmax, scale);
    lookup_u16(color, src, n, min, max, rgb_writer(r, g, b, step));
    free(out_of);
    free(color);
    return true;
}

// Equalisation of f32 samples: the histogram and levels (build), then the
// output of any range of samples (apply).
struct histeq_f32_t {
    float min, max, diff, per, bw;
    uint32_t nb;
    bool exclude, degenerate;
    // nb levels, then nb steps level[min(b + 1, nb - 1)] - level[b], then
    // both again in pairs (level, step) per bin.
    float *levels;
    const float *step() const { return levels + nb; }
    const float *pairs() const { return levels + 2 * static_cast<size_t>(nb); }
};

// Bin of a sample: 0 .. nb-1, nb (below min, with exclude), nb+1 (above
// max, with exclude) or nb+2 (not a number).
inline uint32_t f32_bin(const histeq_f32_t &h, float s) {
    if (std::isnan(s)) return h.nb + 2;
    if (s <= h.min) return h.exclude && s < h.min ? h.nb : 0;
    if (s >= h.max) return h.exclude && s > h.max ? h.nb + 1 : h.nb - 1;
    float x = (s - h.min) * h.per;
    if (!(x >= 0.0f)) x = 0.0f;
    if (x >= static_cast<float>(h.nb - 1)) return h.nb - 1;
    return static_cast<uint32_t>(x);
}

// Left-out samples give 0, NaN itself.
inline float f32_out(const histeq_f32_t &h, float s) {
    const uint32_t bin = f32_bin(h, s);
    if (bin >= h.nb) return std::isnan(s) ? s : 0.0f;
    const float o = s <= h.min ? 0.0f : (s >= h.max ? h.diff : s - h.min);
    const float lv = h.levels[bin], lv2 = h.levels[bin + 1 < h.nb ? bin + 1 : h.nb - 1];
    return (o - h.bw * static_cast<float>(bin)) * (lv2 - lv) * h.per + lv;
}

// Four-lane bins; the same values as f32_bin. `out` also gets, per lane,
// all ones when the sample is excluded (bin nb and above).
inline __m128i f32_bin4(const histeq_f32_t &h, __m128 s, __m128 &excluded, __m128 &le, __m128 &ge) {
    const __m128 vmin = _mm_set1_ps(h.min), vmax = _mm_set1_ps(h.max);
    const __m128 nan = _mm_cmpunord_ps(s, s);
    le = _mm_cmple_ps(s, vmin);
    ge = _mm_cmpge_ps(s, vmax);
    __m128 x = _mm_mul_ps(_mm_sub_ps(s, vmin), _mm_set1_ps(h.per));
    x = _mm_max_ps(x, _mm_setzero_ps()); // NaN -> 0
    x = _mm_min_ps(x, _mm_set1_ps(static_cast<float>(h.nb - 1)));
    __m128i bin = _mm_cvttps_epi32(x);
    const __m128i nb = _mm_set1_epi32(static_cast<int>(h.nb));
    auto sel = [](__m128 m, __m128i a, __m128i b) {
        const __m128i mi = _mm_castps_si128(m);
        return _mm_or_si128(_mm_and_si128(mi, a), _mm_andnot_si128(mi, b));
    };
    bin = sel(ge, _mm_sub_epi32(nb, _mm_set1_epi32(1)), bin);
    bin = sel(le, _mm_setzero_si128(), bin);
    excluded = nan;
    if (h.exclude) {
        const __m128 lt = _mm_cmplt_ps(s, vmin), gt = _mm_cmpgt_ps(s, vmax);
        bin = sel(gt, _mm_add_epi32(nb, _mm_set1_epi32(1)), bin);
        bin = sel(lt, nb, bin);
        excluded = _mm_or_ps(nan, _mm_or_ps(lt, gt));
    }
    bin = sel(nan, _mm_add_epi32(nb, _mm_set1_epi32(2)), bin);
    return bin;
}

// What the eight-lane equalisation reads of the state, as vectors (built
// once per call, so that the loops keep them in registers).
struct histeq8_t {
    __m256 min, max, per, last, diff, bw;
    __m256i ilast, below, above, nan;
    bool exclude;
    const float *pairs;
};

__attribute__((target("avx2"))) histeq8_t histeq8_of(const histeq_f32_t &h) {
    const int nb = static_cast<int>(h.nb);
    return {_mm256_set1_ps(h.min),
            _mm256_set1_ps(h.max),
            _mm256_set1_ps(h.per),
            _mm256_set1_ps(static_cast<float>(h.nb - 1)),
            _mm256_set1_ps(h.diff),
            _mm256_set1_ps(h.bw),
            _mm256_set1_epi32(nb - 1),
            _mm256_set1_epi32(nb),
            _mm256_set1_epi32(nb + 1),
            _mm256_set1_epi32(nb + 2),
            h.exclude,
            h.levels ? h.pairs() : nullptr};
}

// Eight-lane bins (AVX2); the same values as f32_bin.
__attribute__((target("avx2"), always_inline)) inline __m256i f32_bin8(const histeq8_t &h, __m256 s, __m256 &excluded,
                                                                       __m256 &le, __m256 &ge) {
    const __m256 nan = _mm256_cmp_ps(s, s, _CMP_UNORD_Q);
    le = _mm256_cmp_ps(s, h.min, _CMP_LE_OQ);
    ge = _mm256_cmp_ps(s, h.max, _CMP_GE_OQ);
    __m256 x = _mm256_mul_ps(_mm256_sub_ps(s, h.min), h.per);
    x = _mm256_max_ps(x, _mm256_setzero_ps()); // NaN -> 0
    x = _mm256_min_ps(x, h.last);
    __m256i bin = _mm256_cvttps_epi32(x);
    bin = _mm256_blendv_epi8(bin, h.ilast, _mm256_castps_si256(ge));
    bin = _mm256_andnot_si256(_mm256_castps_si256(le), bin);
    excluded = nan;
    if (h.exclude) {
        const __m256 lt = _mm256_cmp_ps(s, h.min, _CMP_LT_OQ), gt = _mm256_cmp_ps(s, h.max, _CMP_GT_OQ);
        bin = _mm256_blendv_epi8(bin, h.above, _mm256_castps_si256(gt));
        bin = _mm256_blendv_epi8(bin, h.below, _mm256_castps_si256(lt));
        excluded = _mm256_or_ps(nan, _mm256_or_ps(lt, gt));
    }
    bin = _mm256_blendv_epi8(bin, h.nan, _mm256_castps_si256(nan));
    return bin;
}

__attribute__((target("avx2"))) int histeq_f32_count_avx2(const histeq_f32_t &hs, const float *src, int n,
                                                          uint32_t *count, size_t nc) {
    const histeq8_t h = histeq8_of(hs);
    // Bins of a block first, then the counts (see color_pos_t).
    alignas(32) uint32_t bi[kColorBlock];
    const int n8 = n & ~7;
    for (int i0 = 0; i0 < n8; i0 += kColorBlock) {
        const int m = n8 - i0 < kColorBlock ? n8 - i0 : kColorBlock;
        for (int j = 0; j < m; j += 8) {
            __m256 ex, le, ge;
            _mm256_store_si256(reinterpret_cast<__m256i *>(bi + j),
                               f32_bin8(h, _mm256_loadu_ps(src + i0 + j), ex, le, ge));
        }
        for (int j = 0; j < m; j += 4) {
            count[bi[j]]++;
            count[nc + bi[j + 1]]++;
            count[2 * nc + bi[j + 2]]++;
            count[3 * nc + bi[j + 3]]++;
        }
    }
    return n8;
}

// Equalisation of eight samples (AVX2), the operations of f32_out in two
// steps as for the colours (see color_pos_t): first each sample's bin and
// its offset into the bin, o - bw * bin, then the level and step of the bin
// and the result.
struct histeq_pos_t {
    alignas(32) int32_t bin[kColorBlock];
    alignas(32) float q[kColorBlock];
    alignas(32) int32_t excluded[kColorBlock];
    alignas(32) float nan[kColorBlock]; // the NaN samples, 0 elsewhere
};

__attribute__((target("avx2"), always_inline)) inline void eq_pos8(const histeq8_t &h, __m256 s, histeq_pos_t &pos,
                                                                   int j) {
    __m256 ex, le, ge;
    const __m256i bin = f32_bin8(h, s, ex, le, ge);
    // Excluded lanes read bin 0 and are masked in the second step.
    _mm256_store_si256(reinterpret_cast<__m256i *>(pos.bin + j), _mm256_andnot_si256(_mm256_castps_si256(ex), bin));
    // o = 0 at or below min, diff at or above max, else s - min.
    __m256 o = _mm256_blendv_ps(_mm256_sub_ps(s, h.min), h.diff, ge);
    o = _mm256_andnot_ps(le, o);
    _mm256_store_ps(pos.q + j, _mm256_sub_ps(o, _mm256_mul_ps(h.bw, _mm256_cvtepi32_ps(bin))));
    _mm256_store_ps(reinterpret_cast<float *>(pos.excluded + j), ex);
    _mm256_store_ps(pos.nan + j, _mm256_and_ps(_mm256_cmp_ps(s, s, _CMP_UNORD_Q), s));
}

__attribute__((target("avx2"), always_inline)) inline __m256 eq8_avx2(const histeq8_t &h, const histeq_pos_t &pos,
                                                                      int j) {
    // (level, step) of each lane's bin, 8 bytes each.
    const int32_t *b = pos.bin + j;
    auto one = [&](int k) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(h.pairs + 2 * b[k])); };
    const __m256 x = _mm256_castsi256_ps(_mm256_set_m128i(
        _mm_unpacklo_epi64(one(4), one(5)), _mm_unpacklo_epi64(one(0), one(1)))); // l0 s0 l1 s1 | l4 s4 l5 s5
    const __m256 y = _mm256_castsi256_ps(_mm256_set_m128i(
        _mm_unpacklo_epi64(one(6), one(7)), _mm_unpacklo_epi64(one(2), one(3)))); // l2 s2 l3 s3 | l6 s6 l7 s7
    const __m256 l1 = _mm256_shuffle_ps(x, y, 0x88), d = _mm256_shuffle_ps(x, y, 0xDD);
    const __m256 out = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_load_ps(pos.q + j), d), h.per), l1);
    return _mm256_or_ps(_mm256_andnot_ps(_mm256_load_ps(reinterpret_cast<const float *>(pos.excluded + j)), out),
                        _mm256_load_ps(pos.nan + j));
}

__attribute__((target("avx2"))) int histeq_f32_apply_avx2(const histeq_f32_t &hs, const float *src, float *dst, int n) {
    const histeq8_t h = histeq8_of(hs);
    histeq_pos_t pos;
    const int n8 = n & ~7;
    for (int i0 = 0; i0 < n8; i0 += kColorBlock) {
        const int m = n8 - i0 < kColorBlock ? n8 - i0 : kColorBlock;
        for (int j = 0; j < m; j += 8) eq_pos8(h, _mm256_loadu_ps(src + i0 + j), pos, j);
        for (int j = 0; j < m; j += 8) _mm256_storeu_ps(dst + i0 + j, eq8_avx2(h, pos, j));
    }
    return n8;
}

int histeq_f32_build(histeq_f32_t &h, const float *src, int n, float min, float max, int bins, bool exclude) {
    h.min = min;
    h.max = max;
    h.diff = max - min;
    h.nb = static_cast<uint32_t>(bins);
    h.exclude = exclude;
    h.levels = nullptr;
    // A range that is empty, a single value, or not finite in width (or
    // has a NaN bound) is not equalised.
    h.degenerate = !(h.diff > 0.0f) || std::isinf(h.diff);
    if (h.degenerate) return 0;
    h.per = static_cast<float>(bins) / h.diff;
    h.bw = h.diff / static_cast<float>(bins);
    h.levels = static_cast<float *>(zq_cmap_alloc(4 * static_cast<size_t>(h.nb) * sizeof(float)));
    // Four partial histograms (see histeq_u16_table), summed into the first.
    const size_t nc = static_cast<size_t>(h.nb) + 3;
    uint32_t *count = static_cast<uint32_t *>(zq_cmap_alloc(4 * nc * sizeof(uint32_t)));
    if (!h.levels || !count) {
        free(h.levels);
        free(count);
        h.levels = nullptr;
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]malloc failed\n", "zq_cmap_histeq_f32");
        return ZQ_CMAP_ENOMEM;
    }
    memset(count, 0, 4 * nc * sizeof(uint32_t));
    int i = use_avx2() ? histeq_f32_count_avx2(h, src, n, count, nc) : 0;
    alignas(16) uint32_t bi[4];
    for (; i + 4 <= n; i += 4) {
        __m128 ex, le, ge;
        _mm_store_si128(reinterpret_cast<__m128i *>(bi), f32_bin4(h, _mm_loadu_ps(src + i), ex, le, ge));
        count[bi[0]]++;
        count[nc + bi[1]]++;
        count[2 * nc + bi[2]]++;
        count[3 * nc + bi[3]]++;
    }
    for (; i < n; i++) count[f32_bin(h, src[i])]++;
    for (size_t b = 0; b < nc; b++) count[b] += count[nc + b] + count[2 * nc + b] + count[3 * nc + b];
    uint64_t in_range = static_cast<uint64_t>(n) - count[h.nb + 2];
    if (exclude) in_range -= static_cast<uint64_t>(count[h.nb]) + count[h.nb + 1];
    uint64_t cum = 0;
    for (uint32_t b = 0; b < h.nb; b++) {
        cum += count[b];
        h.levels[b] = static_cast<float>(static_cast<double>(static_cast<float>(cum) * h.diff) /
                                             (static_cast<double>(in_range) + 0.001) +
                                         static_cast<double>(min));
    }
    for (uint32_t b = 0; b < h.nb; b++) h.levels[h.nb + b] = h.levels[b + 1 < h.nb ? b + 1 : h.nb - 1] - h.levels[b];
    float *pairs = h.levels + 2 * static_cast<size_t>(h.nb);
    for (uint32_t b = 0; b < h.nb; b++) {
        pairs[2 * b] = h.levels[b];
        pairs[2 * b + 1] = h.levels[h.nb + b];
    }
    free(count);
    return 0;
}

void histeq_f32_apply(const histeq_f32_t &h, const float *src, float *dst, int n) {
    if (h.degenerate) {
        for (int i = 0; i < n; i++) {
            const float s = src[i];
            dst[i] = std::isnan(s) ? s : ((!h.exclude || (s >= h.min && s <= h.max)) ? h.min : 0.0f);
        }
        return;
    }
    int i = use_avx2() ? histeq_f32_apply_avx2(h, src, dst, n) : 0;
    alignas(16) uint32_t bi[4];
    alignas(16) float lv[4], lv2[4];
    const __m128 vmin = _mm_set1_ps(h.min), vdiff = _mm_set1_ps(h.diff), vbw = _mm_set1_ps(h.bw);
    const __m128 vper = _mm_set1_ps(h.per);
    for (; i + 4 <= n; i += 4) {
        const __m128 s = _mm_loadu_ps(src + i);
        __m128 ex, le, ge;
        _mm_store_si128(reinterpret_cast<__m128i *>(bi), f32_bin4(h, s, ex, le, ge));
        for (int j = 0; j < 4; j++) {
            const uint32_t b = bi[j] < h.nb ? bi[j] : 0; // excluded lanes are masked below
            lv[j] = h.levels[b];
            lv2[j] = h.step()[b];
        }
        // o = 0 at or below min, diff at or above max, else s - min.
        __m128 o = _mm_sub_ps(s, vmin);
        o = _mm_or_ps(_mm_and_ps(ge, vdiff), _mm_andnot_ps(ge, o));
        o = _mm_andnot_ps(le, o);
        const __m128 binf = _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(bi)));
        const __m128 l1 = _mm_load_ps(lv), l2 = _mm_load_ps(lv2);
        __m128 out = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_sub_ps(o, _mm_mul_ps(vbw, binf)), l2), vper), l1);
        out = _mm_or_ps(_mm_andnot_ps(ex, out), _mm_and_ps(_mm_cmpunord_ps(s, s), s));
        _mm_storeu_ps(dst + i, out);
    }
    for (; i < n; i++) dst[i] = f32_out(h, src[i]);
}

} // namespace

int zq_cmap_u16_to_rgb(zq_cmap_t *cm, const uint16_t *src, int n, uint8_t *r, uint8_t *g, uint8_t *b, int step,
                       uint16_t min, uint16_t max, uint8_t histeq) {
    if (!cm || !src || !r || !g || !b || step < 1) return -22;
    if (n <= 0) return 0;
    const float(*pal)[3] = current_table(cm);
    if (histeq) {
        if (convert_u16_histeq(pal, src, n, r, g, b, static_cast<size_t>(step), min, max)) return 0;
        ZQ_LOGE("[%s]malloc failed\n"); // converted without equalisation
    }
    convert_u16(pal, src, n, r, g, b, static_cast<size_t>(step), min, max);
    return 0;
}

int zq_cmap_f32_to_rgb(zq_cmap_t *cm, const float *src, int n, uint8_t *r, uint8_t *g, uint8_t *b, int step, float min,
                       float max, uint8_t histeq) {
    if (!cm || !src || !r || !g || !b || step < 1) return -22;
    if (n <= 0) return 0;
    const float(*pal)[3] = current_table(cm);
    if (!histeq) {
        convert_f32(pal, src, src, n, r, g, b, static_cast<size_t>(step), min, max);
        return 0;
    }
    histeq_f32_t h;
    if (histeq_f32_build(h, src, n, min, max, 256, true) != 0) {
        ZQ_LOGE("[%s]malloc failed\n");
        return -22;
    }
    // Equalise and colour block by block through a buffer that stays in the
    // first-level cache. (Equalising and colouring each vector of samples
    // in one step was slower: it chains two dependent table reads per
    // vector, which leaves too few vectors in flight.)
    constexpr int kBlock = 1024;
    alignas(16) float eq[kBlock];
    for (int i = 0; i < n; i += kBlock) {
        const int m = n - i < kBlock ? n - i : kBlock;
        histeq_f32_apply(h, src + i, eq, m);
        const size_t off = static_cast<size_t>(i) * static_cast<size_t>(step);
        convert_f32(pal, src + i, eq, m, r + off, g + off, b + off, static_cast<size_t>(step), min, max);
    }
    free(h.levels);
    return 0;
}

int zq_cmap_histeq_u16(uint16_t *dst, const uint16_t *src, int n, uint16_t min, uint16_t max, int bins,
                       uint8_t exclude) {
    if (!dst || !src || bins <= 0) return -22;
    if (n <= 0) return 0;
    if (max <= min) {
        // Nothing to equalise: min, and with exclude 0 for every sample
        // outside min .. max (every sample when max < min).
        for (int i = 0; i < n; i++) {
            const uint16_t s = src[i];
            dst[i] = (!exclude || (s >= min && s <= max)) ? min : 0;
        }
        return 0;
    }
    const size_t span = static_cast<size_t>(max - min) + 1;
    uint16_t *out_of = static_cast<uint16_t *>(zq_cmap_alloc(span * sizeof(uint16_t)));
    if (!out_of) {
        ZQ_LOGE("[%s]malloc failed\n");
        return ZQ_CMAP_ENOMEM;
    }
    const int rc = histeq_u16_table(__func__, src, n, min, max, bins, exclude != 0, out_of);
    if (rc == 0) {
        for (int i = 0; i < n; i++) { // dst may be src: each sample is read before it is written
            const uint16_t s = src[i];
            if (exclude && (s < min || s > max))
                dst[i] = 0;
            else
                dst[i] = out_of[(s < min ? min : (s > max ? max : s)) - min];
        }
    }
    free(out_of);
    return rc;
}

int zq_cmap_histeq_f32(float *dst, const float *src, int n, float min, float max, int bins, uint8_t exclude) {
    if (!dst || !src || bins < 1 || bins > ZQ_CMAP_MAX_BINS) return -22;
    if (n <= 0) return 0;
    histeq_f32_t h;
    const int rc = histeq_f32_build(h, src, n, min, max, bins, exclude != 0);
    if (rc != 0) return rc;
    histeq_f32_apply(h, src, dst, n); // dst may be src
    free(h.levels);
    return 0;
}

uint32_t zq_cmap_get_color(zq_cmap_t *cm, int value) {
    if (value == static_cast<int>(kMarkerNone)) return 0x000000u;
    if (value == static_cast<int>(kMarkerLow)) return 0x8000FFu;  // R 0xFF, G 0x00, B 0x80
    if (value == static_cast<int>(kMarkerHigh)) return 0xFF0EA9u; // R 0xA9, G 0x0E, B 0xFF
    if (!cm) return 0;
    zq_locker g(lock_of(cm));
    const float v = static_cast<float>(value);
    if (!(v > cm->range_min) || v > cm->range_max) return 0;
    if (cm->palette == ZELOX_CMAP_EPC) {
        if (!cm->lut || cm->count == 0) return 0;
        const int64_t a = trunc_clamp(static_cast<double>(v - cm->range_min), INT32_MIN, INT32_MAX);
        const int64_t s = trunc_clamp(static_cast<double>(static_cast<float>(a) * cm->step), INT32_MIN, INT32_MAX);
        int64_t j = static_cast<int64_t>(cm->count) - s;
        if (j < 0) j = 0;
        if (j > static_cast<int64_t>(cm->count) - 1) j = cm->count - 1;
        return cm->lut[j];
    }
    const float(*pal)[3] = palette_table(cm->palette);
    float t = (v - cm->range_min) * cm->scale;
    if (!(t >= 0.0f)) t = 0.0f;
    if (t > 255.0f) t = 255.0f;
    const int k = static_cast<int>(t);
    const float f = t - static_cast<float>(k);
    const int k2 = (k < 253 ? k : 253) + 1;
    uint32_t out = 0;
    for (int c = 0; c < 3; c++) {
        const float x = (pal[k2][c] * f + pal[k][c] * (1.0f - f)) * 255.0f;
        const uint32_t byte = static_cast<uint32_t>(std::nearbyint(x));
        out |= (byte & 0xFFu) << (8 * c);
    }
    return out;
}
