// Colour maps: the colour-map object, bulk u16/f32 to RGB conversion with
// palette interpolation, histogram equalisation and single-value lookup.
#include "zelox.h"
#include "zq_cmap_internal.h"
#include "zq_internal.h"
#include "zq_palettes.h"

#include <emmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Number of upcoming zq_cmap_alloc calls that are to return null; set through
// zq_cmap_test_fail_allocs and consumed one per call.
std::atomic<int> g_fail_allocs{0};

// zq_cmap_get_color tests these three values before anything else, so each one gets its fixed
// colour even with a null object or a range that excludes it.
constexpr uint32_t kMarkerNone = 65300;
constexpr uint32_t kMarkerLow = 65400;
constexpr uint32_t kMarkerHigh = 65500;

// Null when the object was never initialised, after zq_cmap_uninit, or when creating the mutex
// failed in zq_cmap_init.
std::mutex *lock_of(zq_cmap_t *cm) { return static_cast<std::mutex *>(cm->lock); }

// Locks the object's mutex when it has one (an object that was never
// initialised is used without locking).
class cmap_guard {
public:
    explicit cmap_guard(zq_cmap_t *cm) : m_(lock_of(cm)) {
        if (m_) m_->lock();
    }
    ~cmap_guard() {
        if (m_) m_->unlock();
    }
    cmap_guard(const cmap_guard &) = delete;
    cmap_guard &operator=(const cmap_guard &) = delete;

private:
    std::mutex *m_;
};

// An index outside 0 .. ZQ_CMAP_PALETTES-1, e.g. -1, falls back to palette 0, so callers never
// index past zq_cmap_palettes.
const float (*palette_table(int32_t palette))[3] {
    if (palette < 0 || palette >= ZQ_CMAP_PALETTES) palette = 0;
    return zq_cmap_palettes[palette];
}

// Palette chosen once per call, under the lock.
const float (*current_table(zq_cmap_t *cm))[3] {
    // The lock is released on return, so a conversion that follows keeps this palette even if
    // zq_cmap_set_palette runs meanwhile.
    cmap_guard g(cm);
    return palette_table(cm->palette);
}

// Truncates toward zero after clamping into [lo, hi]; NaN gives lo.
int64_t trunc_clamp(double x, int64_t lo, int64_t hi) {
    // The negated comparison is what sends NaN to lo; e.g. with 0 .. 255, -3.7 gives 0, 3.7 gives
    // 3 and 300 gives 255.
    if (!(x >= static_cast<double>(lo))) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(x);
}

// Position on the palette, 0 .. 255, of a sample v > min. Everything at or
// above max takes the last entry; NaN and overflowing arithmetic stay inside.
inline float palette_pos(float v, float min, float max, float scale) {
    // Tested before scaling, so with max <= min (scale 0) every sample above min still takes entry
    // 255.
    if (v >= max) return 255.0f;
    float t = (v - min) * scale;
    if (!(t >= 0.0f)) t = 0.0f;
    if (t > 255.0f) t = 255.0f;
    return t;
}

// Interpolated colour at position t (0 .. 255); between entries 254 and 255
// no interpolation toward 255 takes place.
inline uint32_t palette_rgb(const float (*pal)[3], float t) {
    // k2 never exceeds 254: t = 100.25 gives k 100, k2 101 and 0.75*pal[100] + 0.25*pal[101]; t =
    // 255 gives k 255, f 0 and pure pal[255].
    int k = static_cast<int>(t);
    float f = t - static_cast<float>(k);
    int k2 = (k < 253 ? k : 253) + 1;
    uint32_t out = 0;
    for (int c = 0; c < 3; c++) {
        float v = (pal[k][c] * (1.0f - f) + pal[k2][c] * f) * 255.0f;
        // Adding 0.5 before truncating rounds halves up for the non-negative channel values;
        // channel c lands in byte c (0 red, 1 green, 2 blue as put_rgb writes them).
        uint32_t byte = static_cast<uint32_t>(static_cast<int>(static_cast<double>(v) + 0.5));
        out |= (byte & 0xFFu) << (8 * c);
    }
    return out;
}

// Zero for an empty, inverted or NaN range; palette_pos then relies on its v >= max test.
inline float range_scale(float min, float max) { return max > min ? 255.0f / (max - min) : 0.0f; }

inline uint32_t color_f32(const float (*pal)[3], float v, float min, float max, float scale) {
    if (!(v > min)) return 0; // at or below min, and NaN
    return palette_rgb(pal, palette_pos(v, min, max, scale));
}

// The step multiplier in off lets r, g and b point into one interleaved buffer, e.g. step 3 for
// packed RGB.
inline void put_rgb(uint8_t *r, uint8_t *g, uint8_t *b, size_t off, uint32_t c) {
    r[off] = static_cast<uint8_t>(c);
    g[off] = static_cast<uint8_t>(c >> 8);
    b[off] = static_cast<uint8_t>(c >> 16);
}

// Four samples at a time; gives the same bytes as color_f32.
void convert_f32(const float (*pal)[3], const float *src, int n, uint8_t *r, uint8_t *g, uint8_t *b,
                 size_t step, float min, float max) {
    const float scale = range_scale(min, max);
    int i = 0;
    const __m128 vmin = _mm_set1_ps(min), vmax = _mm_set1_ps(max), vsc = _mm_set1_ps(scale);
    const __m128 v255 = _mm_set1_ps(255.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i i253 = _mm_set1_epi32(253), i1 = _mm_set1_epi32(1);
    alignas(16) int32_t k[4], k2[4];
    alignas(16) uint32_t packed[4];
    for (; i + 4 <= n; i += 4) {
        __m128 v = _mm_loadu_ps(src + i);
        // All-ones where v > min (false for NaN), used at the end to zero the lane exactly as
        // color_f32 returns 0.
        __m128 valid = _mm_cmpgt_ps(v, vmin);
        __m128 top = _mm_cmpge_ps(v, vmax);
        __m128 t = _mm_mul_ps(_mm_sub_ps(v, vmin), vsc);
        // _mm_max_ps returns its second operand when the first is NaN, which is why t goes first.
        t = _mm_max_ps(t, zero); // NaN -> 0
        t = _mm_min_ps(t, v255);
        // Lanes at or above max are forced to 255, matching palette_pos's first test.
        t = _mm_or_ps(_mm_and_ps(top, v255), _mm_andnot_ps(top, t));
        __m128i ki = _mm_cvttps_epi32(t);
        __m128 f = _mm_sub_ps(t, _mm_cvtepi32_ps(ki));
        // The comparison yields -1 for lanes above 253, so 254 stays 254 and 255 stays 255; at 255
        // f is 0, so that second entry gets weight 0 as in the scalar k2 of 254.
        __m128i ki2 = _mm_add_epi32(_mm_add_epi32(ki, i1), _mm_cmpgt_epi32(ki, i253));
        _mm_store_si128(reinterpret_cast<__m128i *>(k), ki);
        _mm_store_si128(reinterpret_cast<__m128i *>(k2), ki2);
        __m128 omf = _mm_sub_ps(one, f);
        __m128i acc = _mm_setzero_si128();
        for (int c = 0; c < 3; c++) {
            // Gathered lane by lane through the stored indices; _mm_set_ps takes lanes from high
            // to low.
            __m128 a = _mm_set_ps(pal[k[3]][c], pal[k[2]][c], pal[k[1]][c], pal[k[0]][c]);
            __m128 bb = _mm_set_ps(pal[k2[3]][c], pal[k2[2]][c], pal[k2[1]][c], pal[k2[0]][c]);
            __m128 cv = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(a, omf), _mm_mul_ps(bb, f)), v255);
            // floor(cv + 0.5) exactly: integer part plus one when the fraction is >= 0.5.
            __m128i ci = _mm_cvttps_epi32(cv);
            __m128 frac = _mm_sub_ps(cv, _mm_cvtepi32_ps(ci));
            __m128i up = _mm_castps_si128(_mm_cmpge_ps(frac, half));
            // The mask is -1 where the fraction is >= 0.5, so subtracting it adds one; e.g. 127.5
            // gives 128 and 127.4 gives 127.
            ci = _mm_sub_epi32(ci, up);
            ci = _mm_and_si128(ci, _mm_set1_epi32(0xFF));
            acc = _mm_or_si128(acc, _mm_sll_epi32(ci, _mm_cvtsi32_si128(8 * c)));
        }
        acc = _mm_and_si128(acc, _mm_castps_si128(valid));
        _mm_store_si128(reinterpret_cast<__m128i *>(packed), acc);
        // Scattered with stride step, four pixels per iteration.
        for (int j = 0; j < 4; j++) put_rgb(r, g, b, static_cast<size_t>(i + j) * step, packed[j]);
    }
    // The last n % 4 samples go through the scalar path.
    for (; i < n; i++) put_rgb(r, g, b, static_cast<size_t>(i) * step, color_f32(pal, src[i], min, max, scale));
}

// u16 samples: a colour table over min .. max when the image is larger than
// the range (bit-identical to converting each sample), else sample by sample.
void convert_u16(const float (*pal)[3], const uint16_t *src, int n, uint8_t *r, uint8_t *g, uint8_t *b,
                 size_t step, uint16_t min, uint16_t max) {
    const float fmin = static_cast<float>(min), fmax = static_cast<float>(max);
    const float scale = range_scale(fmin, fmax);
    // Building the table costs max - min + 1 conversions, so it is used only when that is below n;
    // e.g. 500 .. 1500 over 307200 samples builds 1001 entries.
    if (max > min && static_cast<int>(max - min) < n) {
        const size_t span = static_cast<size_t>(max - min) + 1;
        // When the allocation fails (also when forced by the test hook) the code drops to the
        // per-sample loop below.
        uint32_t *lut = static_cast<uint32_t *>(zq_cmap_alloc(span * sizeof(uint32_t)));
        if (lut) {
            for (size_t j = 0; j < span; j++)
                lut[j] = color_f32(pal, static_cast<float>(min + j), fmin, fmax, scale);
            for (int i = 0; i < n; i++) {
                uint16_t v = src[i];
                // Clamping maps samples below min to lut[0], which is colour 0 as for min itself,
                // and samples above max to the last entry, which is what the per-sample path gives
                // too.
                v = v < min ? min : (v > max ? max : v);
                put_rgb(r, g, b, static_cast<size_t>(i) * step, lut[v - min]);
            }
            free(lut);
            return;
        }
    }
    for (int i = 0; i < n; i++)
        put_rgb(r, g, b, static_cast<size_t>(i) * step,
                color_f32(pal, static_cast<float>(src[i]), fmin, fmax, scale));
}

// One entry of the built-in ramp (dark blue, cyan, green, yellow, red).
uint32_t ramp_entry(int i, int count) {
    // q runs over [0, 1), so d runs over [-0.25, 0.75); i = 0 gives d = -0.25, b = 127.5,
    // truncated to 127, i.e. 0x7F0000.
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
    // Truncates and clamps each channel into 0 .. 255, so the negative values of the outer pieces
    // become 0.
    auto byte = [](double x) { return static_cast<uint32_t>(trunc_clamp(x, 0, 255)) & 0xFFu; };
    return byte(r) | byte(g) << 8 | byte(b) << 16;
}

} // namespace

// n following zq_cmap_alloc calls return null; 0 turns the failures off.
void zq_cmap_test_fail_allocs(int n) { g_fail_allocs.store(n); }

void *zq_cmap_alloc(size_t size) {
    int left = g_fail_allocs.load();
    // compare_exchange_weak reloads left on failure, so concurrent callers each consume exactly
    // one forced failure and none goes below zero.
    while (left > 0) {
        if (g_fail_allocs.compare_exchange_weak(left, left - 1)) return nullptr;
    }
    // A zero size is raised to 1 so that null means only failure.
    return malloc(size ? size : 1);
}

// Single-sample conversion with the same arithmetic as the scalar path, for comparing the vector
// path byte by byte.
void zq_cmap_ref_color_f32(const float (*pal)[3], float v, float min, float max, uint8_t rgb[3]) {
    uint32_t c = color_f32(pal, v, min, max, range_scale(min, max));
    rgb[0] = static_cast<uint8_t>(c);
    rgb[1] = static_cast<uint8_t>(c >> 8);
    rgb[2] = static_cast<uint8_t>(c >> 16);
}

void zq_cmap_init(zq_cmap_t *cm, int count) {
    if (!cm) return;
    // Frees lut and deletes lock first, so both fields must already be null or come from an
    // earlier init.
    zq_cmap_uninit(cm); // a repeated init starts over
    if (count <= 0) {
        ZQ_LOGW("[%s]invalid lookup size %d, using 30000\n", count);
        count = 30000;
    } else if (count > ZQ_CMAP_MAX_LUT) {
        ZQ_LOGW("[%s]lookup size %d too large, using %d\n", count, ZQ_CMAP_MAX_LUT);
        count = ZQ_CMAP_MAX_LUT;
    }
    // On failure count stays 0, and zq_cmap_get_color then returns 0 for the EPC palette.
    cm->lut = static_cast<uint32_t *>(malloc(static_cast<size_t>(count) * sizeof(uint32_t)));
    if (cm->lut) {
        cm->count = static_cast<uint32_t>(count);
        for (int i = 0; i < count; i++) cm->lut[i] = ramp_entry(i, count);
    } else {
        ZQ_LOGE("[%s]malloc failed\n");
        cm->count = 0;
    }
    cm->palette = ZELOX_CMAP_EPC;
    // A null lock is tolerated: cmap_guard then runs without locking.
    cm->lock = new (std::nothrow) std::mutex();
    if (!cm->lock) ZQ_LOGE("[%s]cannot create lock\n");
    // Default range 0 .. 4000; scale 0.06375 is 255 / 4000 and step is count / 4000, the same
    // values zq_cmap_set_range(cm, 0, 4000) would set.
    cm->range_min = 0.0f;
    cm->range_max = 4000.0f;
    cm->step = static_cast<float>(cm->count) / 4000.0f;
    cm->scale = 0.06375f;
}

// Repeatable: fields are reset to null and 0, while palette and range keep their values.
void zq_cmap_uninit(zq_cmap_t *cm) {
    if (!cm) return;
    free(cm->lut);
    cm->lut = nullptr;
    cm->count = 0;
    delete lock_of(cm);
    cm->lock = nullptr;
}

// Returns the absolute width; e.g. (1000, 500) stores range 500 .. 1000, scale 0.51 and returns
// 500, while an empty range leaves range_min and range_max as they were, sets scale 255 and
// returns 1.
float zq_cmap_set_range(zq_cmap_t *cm, float min, float max) {
    if (!cm) return 0.0f;
    cmap_guard g(cm);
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

// Returns 1 when stored, 0 for a null object or an index at or above ZELOX_CMAP_COUNT.
int zq_cmap_set_palette(zq_cmap_t *cm, uint32_t palette) {
    if (!cm || palette >= ZELOX_CMAP_COUNT) return 0;
    cmap_guard g(cm);
    cm->palette = static_cast<int32_t>(palette);
    return 1;
}

int zq_cmap_get_palette(zq_cmap_t *cm) {
    if (!cm) return 0;
    cmap_guard g(cm);
    return cm->palette;
}

// Returns -22 for null buffers or a step below 1; an allocation or equalisation failure only logs
// and converts the original samples.
int zq_cmap_u16_to_rgb(zq_cmap_t *cm, const uint16_t *src, int n, uint8_t *r, uint8_t *g, uint8_t *b,
                       int step, uint16_t min, uint16_t max, uint8_t histeq) {
    if (!cm || !src || !r || !g || !b || step < 1) return -22;
    if (n <= 0) return 0;
    const float(*pal)[3] = current_table(cm);
    const uint16_t *in = src;
    uint16_t *tmp = nullptr;
    if (histeq) {
        tmp = static_cast<uint16_t *>(zq_cmap_alloc(static_cast<size_t>(n) * sizeof(uint16_t)));
        if (!tmp) {
            ZQ_LOGE("[%s]malloc failed\n");
        } else if (zq_cmap_histeq_u16(tmp, src, n, min, max, 256, 1) == 0) {
            in = tmp;
        } else {
            ZQ_LOGE("[%s]histogram equalisation failed, converting without it\n");
        }
    }
    convert_u16(pal, in, n, r, g, b, static_cast<size_t>(step), min, max);
    free(tmp);
    return 0;
}

// Unlike the u16 variant, any equalisation failure, including allocation, returns -22 with nothing
// written.
int zq_cmap_f32_to_rgb(zq_cmap_t *cm, const float *src, int n, uint8_t *r, uint8_t *g, uint8_t *b,
                       int step, float min, float max, uint8_t histeq) {
    if (!cm || !src || !r || !g || !b || step < 1) return -22;
    if (n <= 0) return 0;
    const float(*pal)[3] = current_table(cm);
    const float *in = src;
    float *tmp = nullptr;
    if (histeq) {
        tmp = static_cast<float *>(zq_cmap_alloc(static_cast<size_t>(n) * sizeof(float)));
        if (!tmp) {
            ZQ_LOGE("[%s]malloc failed\n");
            return -22;
        }
        if (zq_cmap_histeq_f32(tmp, src, n, min, max, 256, 1) != 0) {
            free(tmp);
            return -22;
        }
        in = tmp;
    }
    convert_f32(pal, in, n, r, g, b, static_cast<size_t>(step), min, max);
    free(tmp);
    return 0;
}

// The value range is split into bins of w = ceil(diff / bins) values; e.g. 0 .. 1000 with 256 bins
// gives w = 4 and nb = 250.
int zq_cmap_histeq_u16(uint16_t *dst, const uint16_t *src, int n, uint16_t min, uint16_t max, int bins,
                       uint8_t exclude) {
    if (!dst || !src || bins <= 0) return -22;
    if (n <= 0) return 0;
    // With exclude every sample becomes 0, otherwise min.
    if (max <= min) {
        // Degenerate range: every sample is at or outside a bound.
        const uint16_t v = exclude ? 0 : min;
        for (int i = 0; i < n; i++) dst[i] = v;
        return 0;
    }
    const uint32_t diff = static_cast<uint32_t>(max - min);
    const uint32_t w = static_cast<uint32_t>((static_cast<uint64_t>(bins) + diff - 1) / static_cast<uint64_t>(bins));
    const uint32_t nb = (diff + w - 1) / w;

    // Histogram of sample values over min .. max (indices 0 .. diff), then
    // the bins, the levels and an output value for every input value.
    const size_t span = static_cast<size_t>(diff) + 1;
    uint32_t *vhist = static_cast<uint32_t *>(zq_cmap_alloc(span * sizeof(uint32_t)));
    uint32_t *levels = static_cast<uint32_t *>(zq_cmap_alloc(static_cast<size_t>(nb) * sizeof(uint32_t)));
    uint16_t *out_of = static_cast<uint16_t *>(zq_cmap_alloc(span * sizeof(uint16_t)));
    if (!vhist || !levels || !out_of) {
        free(vhist);
        free(levels);
        free(out_of);
        ZQ_LOGE("[%s]malloc failed\n");
        return ZQ_CMAP_ENOMEM;
    }
    memset(vhist, 0, span * sizeof(uint32_t));
    for (int i = 0; i < n; i++) {
        uint16_t s = src[i];
        s = s < min ? min : (s > max ? max : s);
        vhist[s - min]++;
    }
    // After clamping, offset 0 holds every sample at or below min and offset diff every sample at
    // or above max.
    const uint64_t below = vhist[0], above = vhist[diff];
    const uint64_t in_range = exclude ? static_cast<uint64_t>(n) - below - above : static_cast<uint64_t>(n);

    // Cumulative bin counts -> levels. Without exclusion the samples at the
    // bounds fall into the first and last bins.
    uint64_t cum = exclude ? 0 : below;
    // o starts at 1 and stops before diff because the two bound offsets are counted only through
    // below and above.
    for (uint32_t bin = 0, o = 1; bin < nb; bin++) {
        const uint32_t end = (bin + 1) * w; // bin covers offsets bin*w .. end-1
        for (; o < end && o < diff; o++) cum += vhist[o];
        if (bin == nb - 1 && !exclude) cum += above;
        // Each level is min plus diff times the cumulative fraction at the bin's end; without
        // exclude the last level is therefore max. All samples on the bounds with exclude give
        // in_range 0 and levels 0.
        levels[bin] = in_range ? static_cast<uint32_t>(min + (static_cast<uint64_t>(diff) * cum) / in_range) : 0;
    }
    for (uint32_t o = 0; o <= diff; o++) {
        if (exclude && (o == 0 || o == diff)) {
            out_of[o] = 0;
            continue;
        }
        // The last offset is forced into bin nb-1 because o / w can equal nb, e.g. 1000 / 4 = 250
        // with nb = 250.
        const uint32_t bin = o == 0 ? 0 : (o == diff ? nb - 1 : o / w);
        const int64_t lv = levels[bin];
        const int64_t lv2 = levels[bin + 1 < nb ? bin + 1 : nb - 1];
        // Linear step from this bin's level toward the next one by the position inside the bin;
        // e.g. w = 4, o = 9 gives bin 2 and lv + (lv2 - lv) / 4, and the last bin stays flat.
        const int64_t v = lv + ((static_cast<int64_t>(o) - static_cast<int64_t>(w) * bin) * (lv2 - lv)) / w;
        out_of[o] = static_cast<uint16_t>(v);
    }
    // With exclude, samples on the bounds come out as 0.
    for (int i = 0; i < n; i++) {
        uint16_t s = src[i];
        s = s < min ? min : (s > max ? max : s);
        dst[i] = out_of[s - min];
    }
    free(vhist);
    free(levels);
    free(out_of);
    return 0;
}

namespace {

// Bin of an f32 sample: 0 .. bins-1, bins (below), bins+1 (above) or
// bins+2 (not a number).
inline uint32_t f32_bin(float s, float min, float max, float per, uint32_t bins, bool exclude) {
    // NaN is tested first because every comparison below is false for it.
    if (std::isnan(s)) return bins + 2;
    if (s <= min) return exclude ? bins : 0;
    if (s >= max) return exclude ? bins + 1 : bins - 1;
    // The clamp keeps a product that rounds up to bins inside the last bin.
    return static_cast<uint32_t>(trunc_clamp(static_cast<double>((s - min) * per), 0, bins - 1));
}

} // namespace

int zq_cmap_histeq_f32(float *dst, const float *src, int n, float min, float max, int bins, uint8_t exclude) {
    // count gets three extra slots for the below, above and NaN bins.
    if (!dst || !src || bins < 1 || bins > ZQ_CMAP_MAX_BINS) return -22;
    if (n <= 0) return 0;
    const float diff = max - min;
    const uint32_t nb = static_cast<uint32_t>(bins);
    // The negated test also catches a NaN min or max.
    if (!(diff > 0.0f)) {
        // Degenerate (or NaN) range: no sample lies strictly inside.
        for (int i = 0; i < n; i++) dst[i] = (exclude || std::isnan(src[i])) ? 0.0f : min;
        return 0;
    }
    float *levels = static_cast<float *>(zq_cmap_alloc(static_cast<size_t>(nb) * sizeof(float)));
    uint32_t *count = static_cast<uint32_t *>(zq_cmap_alloc((static_cast<size_t>(nb) + 3) * sizeof(uint32_t)));
    if (!levels || !count) {
        free(levels);
        free(count);
        ZQ_LOGE("[%s]malloc failed\n");
        return ZQ_CMAP_ENOMEM;
    }
    memset(count, 0, (static_cast<size_t>(nb) + 3) * sizeof(uint32_t));
    const float per = static_cast<float>(bins) / diff;
    for (int i = 0; i < n; i++) count[f32_bin(src[i], min, max, per, nb, exclude)]++;
    // NaN samples never count as in range; the bound samples drop out only with exclude.
    uint64_t in_range = static_cast<uint64_t>(n) - count[nb + 2];
    if (exclude) in_range -= static_cast<uint64_t>(count[nb]) + count[nb + 1];
    uint64_t cum = 0;
    for (uint32_t i = 0; i < nb; i++) {
        cum += count[i];
        // The 0.001 keeps the division finite when in_range is 0 and puts the last level just
        // under max, e.g. 100 samples give min + diff * 100 / 100.001.
        levels[i] = static_cast<float>(static_cast<double>(static_cast<float>(cum) * diff) /
                                           (static_cast<double>(in_range) + 0.001) +
                                       static_cast<double>(min));
    }
    const float bw = diff / static_cast<float>(bins);
    for (int i = 0; i < n; i++) {
        const float s = src[i];
        const uint32_t bin = f32_bin(s, min, max, per, nb, exclude);
        // Below, above and NaN bins (only reached with exclude or NaN) become 0.
        if (bin >= nb) {
            dst[i] = 0.0f;
            continue;
        }
        const float o = s <= min ? 0.0f : (s >= max ? diff : s - min);
        const float lv = levels[bin], lv2 = levels[bin + 1 < nb ? bin + 1 : nb - 1];
        // (o - bw * bin) * per is the fraction 0 .. 1 inside the bin, so the result moves from lv
        // toward lv2.
        dst[i] = (o - bw * static_cast<float>(bin)) * (lv2 - lv) * per + lv;
    }
    free(levels);
    free(count);
    return 0;
}

uint32_t zq_cmap_get_color(zq_cmap_t *cm, int value) {
    if (value == static_cast<int>(kMarkerNone)) return 0x000000u;
    if (value == static_cast<int>(kMarkerLow)) return 0x8000FFu;   // R 0xFF, G 0x00, B 0x80
    if (value == static_cast<int>(kMarkerHigh)) return 0xFF0EA9u;  // R 0xA9, G 0x0E, B 0xFF
    if (!cm) return 0;
    cmap_guard g(cm);
    const float v = static_cast<float>(value);
    // Values at or below range_min or above range_max give 0; range_max itself is inside.
    if (!(v > cm->range_min) || v > cm->range_max) return 0;
    // The EPC lookup is reversed: with count 30000 over 0 .. 4000 (step 7.5), value 1000 gives s =
    // 7500 and entry 22500, value 4000 gives entry 0.
    if (cm->palette == ZELOX_CMAP_EPC) {
        if (!cm->lut || cm->count == 0) return 0;
        const int64_t a = trunc_clamp(static_cast<double>(v - cm->range_min), INT32_MIN, INT32_MAX);
        const int64_t s = trunc_clamp(static_cast<double>(static_cast<float>(a) * cm->step), INT32_MIN, INT32_MAX);
        int64_t j = static_cast<int64_t>(cm->count) - s;
        if (j < 0) j = 0;
        // A value just above range_min gives s = 0 and j = count, hence the clamp.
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
        // std::nearbyint follows the current rounding mode, which by default sends halves to the
        // even neighbour, while palette_rgb rounds halves up.
        const uint32_t byte = static_cast<uint32_t>(std::nearbyint(x));
        out |= (byte & 0xFFu) << (8 * c);
    }
    return out;
}
