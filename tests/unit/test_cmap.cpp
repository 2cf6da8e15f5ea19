// Colour maps: palette anchors, the colour-map object, bulk conversion
// against the one-sample reference, histogram equalisation against a
// direct transcription of the binning rules, and the lock.
#include "zelox.h"
#include "zq_cmap_internal.h"
#include "zq_palettes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Quiet NaN and infinity serve both as samples and as range bounds, driving the converters and
// equalisers through their not-a-number and overflowing cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Initialises on construction with the given lookup size and uninitialises on destruction, so each
// test releases the table and lock even when an ASSERT leaves it early; the default of 30000 is
// the count the object tests expect.
struct Cmap {
    zq_cmap_t cm{};
    explicit Cmap(int count = 30000) { zq_cmap_init(&cm, count); }
    ~Cmap() { zq_cmap_uninit(&cm); }
};

// Red goes in the low byte, green in the next and blue in bits 16 to 23, leaving the top byte
// zero; pack(0, 127, 255) is 0xFF7F00. The lookup table's entries are compared in this same
// layout.
uint32_t pack(int r, int g, int b) { return static_cast<uint32_t>(r | g << 8 | b << 16); }

// Writes interleaved pixels with step 3 (red at offset 0, green 1, blue 2) into a buffer prefilled
// with 0xEE, so a pixel the converter skips shows up as a wrong colour. EXPECT is used rather than
// ASSERT because the helper returns a value.
std::vector<uint32_t> rgb_f32(zq_cmap_t *cm, const std::vector<float> &src, float min, float max, uint8_t histeq = 0) {
    std::vector<uint8_t> px(src.size() * 3, 0xEE);
    EXPECT_EQ(zq_cmap_f32_to_rgb(cm, src.data(), static_cast<int>(src.size()), px.data(), px.data() + 1, px.data() + 2,
                                 3, min, max, histeq),
              0);
    std::vector<uint32_t> out(src.size());
    for (size_t i = 0; i < src.size(); i++) out[i] = pack(px[3 * i], px[3 * i + 1], px[3 * i + 2]);
    return out;
}

// The 16-bit twin of rgb_f32, with the same 0xEE prefill, step-3 layout and packing.
std::vector<uint32_t> rgb_u16(zq_cmap_t *cm, const std::vector<uint16_t> &src, uint16_t min, uint16_t max,
                              uint8_t histeq = 0) {
    std::vector<uint8_t> px(src.size() * 3, 0xEE);
    EXPECT_EQ(zq_cmap_u16_to_rgb(cm, src.data(), static_cast<int>(src.size()), px.data(), px.data() + 1, px.data() + 2,
                                 3, min, max, histeq),
              0);
    std::vector<uint32_t> out(src.size());
    for (size_t i = 0; i < src.size(); i++) out[i] = pack(px[3 * i], px[3 * i + 1], px[3 * i + 2]);
    return out;
}

// Colour of sample v whose colour inside the range is that of e (v itself
// without equalisation, v equalised with it).
uint32_t ref_eq(int palette, float v, float e, float min, float max) {
    uint8_t c[3];
    // The reference reads the palette's float table directly, so it does not depend on the
    // colour-map object's palette or lookup table. Its three bytes come back in red, green, blue
    // order and are packed like the bulk helpers' output.
    zq_cmap_ref_color_f32(zq_cmap_palettes[palette], v, e, min, max, c);
    return pack(c[0], c[1], c[2]);
}

// The case without equalisation: the sample also supplies its own colour.
uint32_t ref(int palette, float v, float min, float max) { return ref_eq(palette, v, v, min, max); }

// Exact bytes of palette entry i: each channel is scaled by 255 in float and rounded half up in
// double. The gray entry 128 (0.50196081) gives 128.0 + 0.5, truncated to 128.
uint32_t entry(int palette, int i) {
    const float *e = zq_cmap_palettes[palette][i];
    auto b = [](float x) { return static_cast<int>(static_cast<double>(x * 255.0f) + 0.5); };
    return pack(b(e[0]), b(e[1]), b(e[2]));
}

} // namespace

// Checks a few anchor values, that EPC is JET reversed, that every channel lies in [0, 1] and the
// source string's prefix.
TEST(CmapPalettes, AnchorsAndReversedJet) {
    EXPECT_FLOAT_EQ(zq_cmap_palettes[ZELOX_CMAP_VIRIDIS][0][0], 0.267004f);
    EXPECT_FLOAT_EQ(zq_cmap_palettes[ZELOX_CMAP_VIRIDIS][0][1], 0.004874f);
    EXPECT_FLOAT_EQ(zq_cmap_palettes[ZELOX_CMAP_VIRIDIS][0][2], 0.329415f);
    // 0.50196081 is 128/255, so the gray entry at 128 carries the exact byte level 128.
    for (int c = 0; c < 3; c++) EXPECT_FLOAT_EQ(zq_cmap_palettes[ZELOX_CMAP_GRAY][128][c], 0.50196081f);
    // EPC entry i must equal JET entry 255 - i, so EPC's first red (0.5) is JET's last and EPC's
    // last blue is JET's first.
    for (int i = 0; i < 256; i++)
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(zq_cmap_palettes[ZELOX_CMAP_EPC][i][c], zq_cmap_palettes[ZELOX_CMAP_JET][255 - i][c]);
    EXPECT_EQ(zq_cmap_palettes[ZELOX_CMAP_EPC][0][0], 0.5f);
    EXPECT_EQ(zq_cmap_palettes[ZELOX_CMAP_EPC][255][2], 0.5f);
    // Every palette of ZQ_CMAP_PALETTES is scanned. A NaN entry would also fail here, because both
    // comparisons are false for it.
    for (int p = 0; p < ZQ_CMAP_PALETTES; p++)
        for (int i = 0; i < 256; i++)
            for (int c = 0; c < 3; c++) {
                const float v = zq_cmap_palettes[p][i][c];
                ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << p << " " << i;
            }
    // rfind with start position 0 can only match at the start, so this tests that the string
    // begins with the prefix.
    EXPECT_EQ(std::string(zq_cmap_palette_source).rfind("matplotlib ", 0), 0u);
}

TEST(CmapObject, InitDefaultsRampAndRepeatedInitUninit) {
    zq_cmap_t cm{};
    // Uninit must accept a zero-initialised object that was never set up, and a null pointer.
    zq_cmap_uninit(&cm); // never initialised: harmless
    zq_cmap_uninit(nullptr);
    for (int round = 0; round < 3; round++) {
        zq_cmap_init(&cm, 30000);
        // A second init without uninit must give the same state as one.
        zq_cmap_init(&cm, 30000); // again without uninit: no leak, same state
        EXPECT_EQ(cm.count, 30000u);
        EXPECT_EQ(cm.range_min, 0.0f);
        EXPECT_EQ(cm.range_max, 4000.0f);
        // step is 30000 entries over the default width of 4000 (7.5); scale is 255 / 4000
        // (0.06375).
        EXPECT_FLOAT_EQ(cm.step, 7.5f);
        EXPECT_FLOAT_EQ(cm.scale, 0.06375f);
        EXPECT_EQ(cm.palette, 0);
        ASSERT_NE(cm.lut, nullptr);
        // In pack's layout 0x7F0000 is blue 127 with no red or green, and 0x0000BF is red 191.
        EXPECT_EQ(cm.lut[0], 0x7F0000u);             // dark blue (0, 0, 127)
        EXPECT_EQ(cm.lut[29999], 0x0000BFu);         // red end (191, 0, 0)
        // Entries 7500 and 11250 sit a quarter and three eighths of the way along the 30000-entry
        // table.
        EXPECT_EQ(cm.lut[7500], pack(0, 127, 255));  // d = 0
        EXPECT_EQ(cm.lut[11250], pack(0, 255, 255)); // d = 0.125: cyan
        zq_cmap_uninit(&cm);
        // Two uninits in a row; both pointers must read null afterwards.
        zq_cmap_uninit(&cm);
        EXPECT_EQ(cm.lut, nullptr);
        EXPECT_EQ(cm.lock, nullptr);
    }
    // Zero and negative lookup sizes fall back to 30000.
    zq_cmap_init(&cm, 0); // non-positive lookup size: the default
    EXPECT_EQ(cm.count, 30000u);
    zq_cmap_init(&cm, -5);
    EXPECT_EQ(cm.count, 30000u);
    zq_cmap_uninit(&cm);
}

// The cases run in order and share one object: the zero-width case expects the bounds left by the
// case before it.
TEST(CmapObject, RangeAndPaletteSetters) {
    Cmap c;
    struct Case {
        float min, max, width, lo, hi, scale;
    } cases[] = {
        {0, 1000, 1000, 0, 1000, 0.255f},
        {5, 5, 1, 0, 1000, 255.0f},         // zero width keeps the bounds
        {4000, 0, 4000, 0, 4000, 0.06375f}, // swapped
        {-10, 10, 20, -10, 10, 12.75f},
    };
    for (const auto &k : cases) {
        // The setter returns the width and sets scale to 255 / width and step to 30000 / width.
        // For -10..10 the width is 20, the scale 12.75 and the step 1500. A zero width reports 1
        // and keeps the old bounds; swapped bounds are put back in order.
        EXPECT_EQ(zq_cmap_set_range(&c.cm, k.min, k.max), k.width);
        EXPECT_EQ(c.cm.range_min, k.lo);
        EXPECT_EQ(c.cm.range_max, k.hi);
        EXPECT_FLOAT_EQ(c.cm.scale, k.scale);
        EXPECT_FLOAT_EQ(c.cm.step, 30000.0f / k.width);
    }
    // Palettes 0 to 63 are accepted. 64 and the wrapped -1 return 0 and leave the current palette
    // unchanged, and a null object returns 0.
    EXPECT_EQ(zq_cmap_set_palette(&c.cm, 63), 1);
    EXPECT_EQ(zq_cmap_get_palette(&c.cm), 63);
    EXPECT_EQ(zq_cmap_set_palette(&c.cm, 64), 0);
    EXPECT_EQ(zq_cmap_set_palette(&c.cm, static_cast<uint32_t>(-1)), 0);
    EXPECT_EQ(zq_cmap_get_palette(&c.cm), 63);
    EXPECT_EQ(zq_cmap_set_palette(nullptr, 1), 0);
}

TEST(CmapGetColor, MarkersRampAndPalettes) {
    Cmap c;
    // 65300, 65400 and 65500 map to fixed colours under the default range, though each lies far
    // above range_max.
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 65300), 0x000000u);
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 65400), 0x8000FFu);
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 65500), 0xFF0EA9u);
    // A value equal to range_min is black, since only values strictly above it are coloured;
    // values above range_max are black too.
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 0), 0u);    // not above range_min
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 4001), 0u); // above range_max
    // The table runs from the top of the range down: range_max reads entry 0, and value 1 reads an
    // entry seven short of the table's end.
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 4000), 0x7F0000u);
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 1), c.cm.lut[30000 - 7]);

    // With range 0..255 on the gray palette, each value v from 1 to 255 must land exactly on byte
    // level v.
    zq_cmap_set_range(&c.cm, 0, 255);
    ASSERT_EQ(zq_cmap_set_palette(&c.cm, ZELOX_CMAP_GRAY), 1);
    for (int v = 1; v <= 255; v++) ASSERT_EQ(zq_cmap_get_color(&c.cm, v), pack(v, v, v)) << v;
    ASSERT_EQ(zq_cmap_set_palette(&c.cm, ZELOX_CMAP_VIRIDIS), 1);
    EXPECT_EQ(zq_cmap_get_color(&c.cm, 255), entry(ZELOX_CMAP_VIRIDIS, 255));

    // Ranges whose arithmetic overflows or is not a number still give a
    // defined colour (and no out-of-range table index).
    for (int pal : {0, static_cast<int>(ZELOX_CMAP_JET)}) {
        zq_cmap_set_palette(&c.cm, static_cast<uint32_t>(pal));
        for (auto r : {std::pair<float, float>{-3e38f, 3e38f}, {-kInf, kInf}, {kNaN, 10}, {-1e30f, 1e30f}, {0, 1e-30f}})
            for (int v : {-2000000000, -1, 1, 2, 1000, 60000, 2000000000}) {
                zq_cmap_set_range(&c.cm, r.first, r.second);
                (void)zq_cmap_get_color(&c.cm, v);
            }
    }
}

TEST(CmapConvert, SpecExamplesAndStrides) {
    Cmap c;
    zq_cmap_set_palette(&c.cm, ZELOX_CMAP_JET);
    // With range 1000..5000 the bounds themselves split: 1000 is black (not above min), 1001 takes
    // the reference colour, and 5000, 5001 and 65535 take JET's last entry; 0 is black.
    std::vector<uint16_t> s = {1000, 1001, 5000, 5001, 65535, 0};
    auto out = rgb_u16(&c.cm, s, 1000, 5000);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], ref(ZELOX_CMAP_JET, 1001, 1000, 5000));
    EXPECT_EQ(out[2], entry(ZELOX_CMAP_JET, 255));
    EXPECT_EQ(out[3], out[2]);
    EXPECT_EQ(out[4], out[2]);
    EXPECT_EQ(out[5], 0u);

    zq_cmap_set_palette(&c.cm, ZELOX_CMAP_GRAY);
    // Values 1 to 255, one sample each, for the gray identity check.
    std::vector<uint16_t> ramp(255);
    for (int v = 1; v <= 255; v++) ramp[v - 1] = static_cast<uint16_t>(v);
    auto g = rgb_u16(&c.cm, ramp, 0, 255);
    for (int v = 1; v <= 255; v++) ASSERT_EQ(g[v - 1], pack(v, v, v));

    // Step 4 (the fourth byte untouched) and separate planes with step 1.
    std::vector<uint8_t> rgba(4 * 255, 0x5A);
    // Step 4 with red at offset 2, green 0 and blue 1, so red lands in the third byte of each
    // pixel while the fourth keeps its 0x5A fill. The second call writes three separate planes
    // with step 1.
    ASSERT_EQ(zq_cmap_u16_to_rgb(&c.cm, ramp.data(), 255, &rgba[2], &rgba[0], &rgba[1], 4, 0, 255, 0), 0);
    std::vector<uint8_t> r(255), gg(255), b(255);
    ASSERT_EQ(zq_cmap_u16_to_rgb(&c.cm, ramp.data(), 255, r.data(), gg.data(), b.data(), 1, 0, 255, 0), 0);
    for (int i = 0; i < 255; i++) {
        ASSERT_EQ(rgba[4 * i + 2], i + 1);
        ASSERT_EQ(rgba[4 * i + 3], 0x5A);
        ASSERT_EQ(r[i], i + 1);
    }

    // Null arguments and a step below 1: -22, nothing written.
    std::vector<uint8_t> px(12, 0x33);
    uint8_t *p = px.data();
    EXPECT_EQ(zq_cmap_u16_to_rgb(nullptr, s.data(), 4, p, p + 1, p + 2, 3, 0, 10, 0), -22);
    EXPECT_EQ(zq_cmap_u16_to_rgb(&c.cm, nullptr, 4, p, p + 1, p + 2, 3, 0, 10, 0), -22);
    EXPECT_EQ(zq_cmap_u16_to_rgb(&c.cm, s.data(), 4, nullptr, p + 1, p + 2, 3, 0, 10, 0), -22);
    EXPECT_EQ(zq_cmap_f32_to_rgb(&c.cm, nullptr, 4, p, p + 1, p + 2, 3, 0, 10, 0), -22);
    // The reinterpreted source only has to be non-null here; the null blue pointer is the argument
    // under test.
    EXPECT_EQ(zq_cmap_f32_to_rgb(&c.cm, reinterpret_cast<const float *>(s.data()), 1, p, p + 1, nullptr, 3, 0, 10, 0),
              -22);
    // A step of 0 is rejected like a null pointer.
    EXPECT_EQ(zq_cmap_u16_to_rgb(&c.cm, s.data(), 4, p, p + 1, p + 2, 0, 0, 10, 0), -22);
    for (auto v : px) EXPECT_EQ(v, 0x33);
}

// Every f32 path (four-lane and tail) and every u16 path (value table and
// per sample) equals the one-sample reference, also for NaN, infinities,
// samples at the bounds and degenerate ranges.
TEST(CmapConvert, BulkEqualsReferenceForAnyInput) {
    // Each pass runs with wider vector code allowed or held back; the setting is restored to
    // allowed after the loop so later tests start from it.
    for (bool avx2 : {true, false}) {
        SCOPED_TRACE(avx2 ? "AVX2 allowed" : "SSE2 only");
        zq_cmap_test_allow_avx2(avx2);
        Cmap c;
        // A fixed seed keeps the random samples the same on every run.
        std::mt19937 rng(7);
        // Ranges include zero width, swapped bounds, a tiny width, infinite bounds, a width that
        // overflows float (3e38 - -3e38), NaN at either end and bounds that are not integers.
        struct R {
            float min, max;
        } ranges[] = {{0, 4000},     {500, 500},      {300, 100},  {-1, 1},   {0, 1e-3f},
                      {-kInf, kInf}, {-3e38f, 3e38f}, {kNaN, 100}, {0, kNaN}, {0.25f, 7.75f}};
        for (int pal : {0, 3, 7, 35, 63}) {
            zq_cmap_set_palette(&c.cm, static_cast<uint32_t>(pal));
            for (const auto &r : ranges) {
                std::vector<float> s;
                // Edge samples: both bounds, the nearest floats just inside them, NaN of both
                // signs, infinities, signed zeros and huge finite values.
                for (float v : {r.min, r.max, std::nextafter(r.min, kInf), std::nextafter(r.max, -kInf), kNaN, -kNaN,
                                kInf, -kInf, 0.0f, -0.0f, 1e38f, -1e38f})
                    s.push_back(v);
                std::uniform_real_distribution<float> d(-5000, 5000);
                // The 12 edge samples plus 501 random ones make 513, which leaves one sample over
                // after groups of four, so the tail path runs as well.
                for (int i = 0; i < 501; i++) s.push_back(d(rng));
                auto out = rgb_f32(&c.cm, s, r.min, r.max);
                for (size_t i = 0; i < s.size(); i++)
                    ASSERT_EQ(out[i], ref(pal, s[i], r.min, r.max))
                        << "pal " << pal << " v " << s[i] << " range " << r.min << ".." << r.max;
            }
            struct U {
                uint16_t min, max;
            } uranges[] = {{0, 4000}, {1000, 1000}, {4000, 10}, {0, 65535}, {65534, 65535}, {0, 1}};
            for (const auto &r : uranges) {
                // Every 16-bit value once gives more samples than distinct values; the six-sample
                // list gives fewer, so both conversion strategies are exercised.
                std::vector<uint16_t> all(65536);
                for (int v = 0; v < 65536; v++) all[v] = static_cast<uint16_t>(v);
                std::vector<uint16_t> few = {0, r.min, r.max, static_cast<uint16_t>(r.min + 1), 65535, 17};
                for (const auto *src : {&all, &few}) { // table path and per-sample path
                    auto out = rgb_u16(&c.cm, *src, r.min, r.max);
                    for (size_t i = 0; i < src->size(); i++)
                        ASSERT_EQ(out[i], ref(pal, (*src)[i], r.min, r.max)) << (*src)[i];
                }
            }
        }
    }
    zq_cmap_test_allow_avx2(true);
}

// The range's ends decide the colour on every path, with equalisation as
// without: at or below min, and NaN, black; at or above max the palette's
// last entry; inside, the colour of the sample (or of its equalised value).
// Runs of 203 samples take the eight- and four-lane steps and the tail.
TEST(CmapConvert, RangeEndsWithAndWithoutEqualisation) {
    // JET's final entry, the expected colour at or above max.
    const uint32_t last = entry(ZELOX_CMAP_JET, 255);
    // !(s > min) is also true for NaN, so NaN is black. The min test comes first: for {3, 3} the
    // sample 3 is black and 4 takes the last entry, and for the swapped {5, -5} the sample 0 is
    // black while 6 takes the last entry.
    auto check = [&](float s, float e, float min, float max, uint32_t got, const char *what) {
        uint32_t want;
        if (!(s > min))
            want = 0;
        else if (s >= max)
            want = last;
        else
            want = ref_eq(ZELOX_CMAP_JET, s, e, min, max);
        ASSERT_EQ(got, want) << what << " sample " << s << " range " << min << ".." << max;
    };
    for (bool avx2 : {true, false}) {
        SCOPED_TRACE(avx2 ? "AVX2 allowed" : "SSE2 only");
        zq_cmap_test_allow_avx2(avx2);
        Cmap c;
        zq_cmap_set_palette(&c.cm, ZELOX_CMAP_JET);
        std::mt19937 rng(31);
        struct R {
            float min, max;
        } ranges[] = {{500, 4000}, {-5, 5}, {-1, 5},         {-kInf, kInf},  {0, kInf}, {-kInf, 0},
                      {3, 3},      {5, -5}, {-3e38f, 3e38f}, {0.25f, 7.75f}, {0, 1e-3f}};
        for (const auto &r : ranges)
            for (uint8_t histeq : {0, 1}) {
                // Fourteen edge samples: both bounds, one float step inside and outside each, 10
                // beyond each, NaN of both signs, infinities and signed zeros. The count 14 is
                // what the random fill below indexes into.
                std::vector<float> src = {r.min,
                                          r.max,
                                          std::nextafter(r.min, kInf),
                                          std::nextafter(r.max, -kInf),
                                          std::nextafter(r.min, -kInf),
                                          std::nextafter(r.max, kInf),
                                          r.min - 10,
                                          r.max + 10,
                                          kNaN,
                                          -kNaN,
                                          kInf,
                                          -kInf,
                                          0.0f,
                                          -0.0f};
                // Infinite bounds are replaced by ±100 and the pair is put in order, so swapped
                // and infinite ranges still yield a valid distribution.
                const float lo = std::isfinite(r.min) ? r.min : -100.0f, hi = std::isfinite(r.max) ? r.max : 100.0f;
                // Four fills in five are random values inside the range; the fifth repeats one of
                // the 14 edge samples, so edges also appear deep in the 203-sample runs.
                std::uniform_real_distribution<float> d(std::min(lo, hi), std::max(lo, hi));
                while (src.size() < 203) src.push_back(rng() % 5 ? d(rng) : src[rng() % 14]);
                std::vector<float> eq(src.size());
                // The expected equalised values use 256 bins with exclusion on; the check holds
                // only if the converter's equalisation uses the same settings.
                ASSERT_EQ(zq_cmap_histeq_f32(eq.data(), src.data(), 203, r.min, r.max, 256, 1), 0);
                const auto got = rgb_f32(&c.cm, src, r.min, r.max, histeq);
                for (size_t i = 0; i < src.size(); i++)
                    check(src[i], histeq ? eq[i] : src[i], r.min, r.max, got[i], histeq ? "f32 histeq" : "f32");
            }
        struct U {
            uint16_t min, max;
        } uranges[] = {{500, 4000}, {0, 65535}, {100, 5000}, {0, 1}, {7, 7}, {4000, 10}, {65534, 65535}};
        for (const auto &r : uranges)
            for (int n : {203, 70000}) // fewer samples than values (per sample) and more (table)
                for (uint8_t histeq : {0, 1}) {
                    // min - 1 wraps to 65535 when min is 0, and max + 1 wraps to 0 when max is
                    // 65535, so those entries revisit the extremes.
                    std::vector<uint16_t> src = {0,
                                                 65535,
                                                 r.min,
                                                 r.max,
                                                 static_cast<uint16_t>(r.min - 1),
                                                 static_cast<uint16_t>(r.min + 1),
                                                 static_cast<uint16_t>(r.max - 1),
                                                 static_cast<uint16_t>(r.max + 1)};
                    // The bounds are ordered for the distribution, so the swapped {4000, 10} range
                    // still draws between 10 and 4000.
                    std::uniform_int_distribution<int> d(std::min(r.min, r.max), std::max(r.min, r.max));
                    while (src.size() < static_cast<size_t>(n))
                        src.push_back(rng() % 5 ? static_cast<uint16_t>(d(rng)) : src[rng() % 8]);
                    std::vector<uint16_t> eq(src.size());
                    ASSERT_EQ(zq_cmap_histeq_u16(eq.data(), src.data(), n, r.min, r.max, 256, 1), 0);
                    const auto got = rgb_u16(&c.cm, src, r.min, r.max, histeq);
                    for (size_t i = 0; i < src.size(); i++)
                        check(src[i], histeq ? eq[i] : src[i], r.min, r.max, got[i], histeq ? "u16 histeq" : "u16");
                }
    }
    zq_cmap_test_allow_avx2(true);
}

// f32 colours land in every destination layout (RGB and BGR bytes, four
// bytes per pixel, separate planes) for every run length around the vector
// widths, with and without equalisation, and nothing is written past the
// last pixel.
TEST(CmapConvert, F32LayoutsAndLengths) {
    for (bool avx2 : {true, false}) {
        SCOPED_TRACE(avx2 ? "AVX2 allowed" : "SSE2 only");
        zq_cmap_test_allow_avx2(avx2);
        Cmap c;
        zq_cmap_set_palette(&c.cm, ZELOX_CMAP_VIRIDIS);
        std::mt19937 rng(23);
        // Samples reach 0.3 beyond each end of the range 0..4, so every run also has samples
        // outside it.
        std::uniform_real_distribution<float> d(-0.3f, 4.3f);
        for (int n : {1, 7, 8, 9, 23, 24, 25, 31, 40, 64, 65, 72, 200, 1100}) {
            std::vector<float> src(n);
            for (auto &v : src) v = d(rng);
            // One NaN in the middle of each run, so it falls in a vector group for longer runs and
            // in the only pixel when n is 1.
            src[n / 2] = kNaN;
            for (uint8_t histeq : {0, 1}) {
                // What the colours must be: the reference per sample (inside
                // the range, of the equalised sample when equalising).
                std::vector<float> col = src;
                // With equalisation, the expected colour inside the range comes from the sample's
                // equalised value; ends are still decided by the sample itself.
                if (histeq) {
                    ASSERT_EQ(zq_cmap_histeq_f32(col.data(), src.data(), n, 0.0f, 4.0f, 256, 1), 0);
                }
                std::vector<uint32_t> want(n);
                for (int i = 0; i < n; i++) want[i] = ref_eq(ZELOX_CMAP_VIRIDIS, src[i], col[i], 0.0f, 4.0f);
                struct Layout {
                    const char *name;
                    int step, r, g, b; // byte offsets of the channels (planes: offsets of the plane)
                    bool planes;
                } layouts[] = {{"rgb", 3, 0, 1, 2, false},
                               {"bgr", 3, 2, 1, 0, false},
                               {"bgra", 4, 2, 1, 0, false},
                               {"planes", 1, 0, 1, 2, true}};
                for (const auto &l : layouts) {
                    // Bytes the call may write: three planes of n, or step bytes per pixel. For n
                    // = 7 in rgb that is 21, the last blue sitting at byte 20.
                    const size_t bytes = l.planes ? 3 * static_cast<size_t>(n) : static_cast<size_t>(l.step) * n;
                    // 32 guard bytes past the written area keep the 0xA5 fill, so any store beyond
                    // the last pixel is caught.
                    std::vector<uint8_t> buf(bytes + 32, 0xA5);
                    uint8_t *base = buf.data();
                    // For planes, each channel offset is scaled by n, so with n = 7 green starts
                    // at base + 7 and pixel i sits at base + 7 + i; interleaved layouts use
                    // offsets of 1 byte.
                    const size_t plane = l.planes ? static_cast<size_t>(n) : 1;
                    ASSERT_EQ(zq_cmap_f32_to_rgb(&c.cm, src.data(), n, base + l.r * plane, base + l.g * plane,
                                                 base + l.b * plane, l.step, 0.0f, 4.0f, histeq),
                              0);
                    for (int i = 0; i < n; i++) {
                        const size_t at = static_cast<size_t>(i) * l.step;
                        ASSERT_EQ(pack(base[l.r * plane + at], base[l.g * plane + at], base[l.b * plane + at]), want[i])
                            << l.name << " n " << n << " pixel " << i << " histeq " << int(histeq);
                        if (l.step == 4) {
                            // In the four-byte layout the converter must leave the fourth byte of
                            // every pixel untouched.
                            ASSERT_EQ(base[at + 3], 0xA5) << "fourth byte written";
                        }
                    }
                    // The guard area must keep its fill for every layout and length.
                    for (size_t k = bytes; k < buf.size(); k++) ASSERT_EQ(buf[k], 0xA5) << l.name << " n " << n;
                }
            }
        }
    }
    zq_cmap_test_allow_avx2(true);
}

namespace {

// The equalisation rules written out sample by sample (bins stored per
// sample, levels in 64-bit arithmetic).
std::vector<uint16_t> histeq_u16_direct(const std::vector<uint16_t> &src, uint16_t min, uint16_t max, int bins,
                                        bool exclude) {
    // The tests call this only with min below max; the difference is taken in 32 bits.
    const uint32_t diff = max - min;
    // w is diff / bins rounded up, and nb is the number of bins of width w needed to cover diff.
    // For 0..4000 with 256 bins, w = 16 and nb = 250, which together cover exactly 4000.
    const uint32_t w = (bins + diff - 1) / bins, nb = (diff + w - 1) / w;
    // Three extra counters: nb counts excluded samples below the range, nb + 1 those above, and nb
    // + 2 is unused in this 16-bit version.
    std::vector<uint64_t> cnt(nb + 3, 0);
    std::vector<uint32_t> bin(src.size());
    for (size_t i = 0; i < src.size(); i++) {
        const uint16_t s = src[i];
        uint32_t b;
        // A sample equal to min stays in bin 0 even with exclusion; only strictly lower samples
        // are set aside.
        if (s <= min)
            b = exclude && s < min ? nb : 0;
        else if (s >= max)
            b = exclude && s > max ? nb + 1 : nb - 1;
        else
            b = (s - min) / w;
        bin[i] = b;
        cnt[b]++;
    }
    // Samples outside the range do not count in the denominator when they are excluded.
    const uint64_t in = exclude ? src.size() - cnt[nb] - cnt[nb + 1] : src.size();
    std::vector<int64_t> level(nb);
    uint64_t cum = 0;
    for (uint32_t i = 0; i < nb; i++) {
        cum += cnt[i];
        // Each level is min plus diff times the cumulative share, done in 64 bits because diff
        // times a count can exceed 32 bits. Since cum never exceeds in, levels stay within
        // min..max. With 250 bins and half the samples in bin 0, level 0 is min + 2000. An empty
        // in gives 0.
        level[i] = in ? min + static_cast<int64_t>(diff * cum / in) : 0;
    }
    std::vector<uint16_t> out(src.size());
    for (size_t i = 0; i < src.size(); i++) {
        const uint32_t b = bin[i];
        // Excluded samples become 0.
        if (b >= nb) {
            out[i] = 0;
            continue;
        }
        // The offset is clamped into 0..diff, so bounds and clamped samples stay inside the bin
        // arithmetic.
        const int64_t o = std::min<int64_t>(std::max<int64_t>(src[i], min), max) - min;
        const int64_t l2 = level[std::min(b + 1, nb - 1)];
        // Linear interpolation from level[b] towards the next level across the bin, truncated by
        // integer division; the last bin interpolates towards itself and is flat. With w = 16, b =
        // 2 and o = 40, the sample sits 8 of 16 into its bin, halfway between level[2] and
        // level[3].
        out[i] = static_cast<uint16_t>(level[b] + ((o - int64_t(w) * b) * (l2 - level[b])) / int64_t(w));
    }
    return out;
}

} // namespace

TEST(CmapHisteq, U16MatchesDirectRulesInPlaceAndLargeImages) {
    std::mt19937 rng(3);
    // Cases include a single bin, three bins over a width of 1 (w = 1, nb = 1), and more bins than
    // values (w = 1, nb = 65535).
    struct C {
        uint16_t min, max;
        int bins;
        int n;
    } cases[] = {{0, 4000, 256, 5000}, {100, 357, 256, 999}, {0, 65535, 256, 20000},  {10, 12, 256, 50},
                 {0, 4000, 1, 100},    {7, 8, 3, 30},        {0, 65535, 100000, 1000}};
    for (const auto &k : cases)
        for (int exclude : {0, 1}) {
            std::vector<uint16_t> src(k.n);
            // Samples reach 50 above max, and below min wherever min is above 0, so exclusion
            // changes results.
            std::uniform_int_distribution<int> d(0, std::min(65535, k.max + 50));
            for (auto &v : src) v = static_cast<uint16_t>(d(rng));
            // Prefilled with 0xBEEF so any slot left unwritten would differ from the direct
            // result.
            std::vector<uint16_t> dst(k.n, 0xBEEF);
            ASSERT_EQ(
                zq_cmap_histeq_u16(dst.data(), src.data(), k.n, k.min, k.max, k.bins, static_cast<uint8_t>(exclude)),
                0);
            ASSERT_EQ(dst, histeq_u16_direct(src, k.min, k.max, k.bins, exclude)) << k.min << ".." << k.max;
            // Destination and source are the same buffer, and the result must match the
            // out-of-place one.
            std::vector<uint16_t> inplace = src; // destination also the source
            ASSERT_EQ(zq_cmap_histeq_u16(inplace.data(), inplace.data(), k.n, k.min, k.max, k.bins,
                                         static_cast<uint8_t>(exclude)),
                      0);
            ASSERT_EQ(inplace, dst);
        }

    // 640 x 480 spread over the full 16-bit range: diff x count does not fit
    // 32 bits, yet the levels climb to the top of the range.
    std::vector<uint16_t> big(640 * 480);
    // Values 1 to 65534 repeat over 307200 samples, and 65535 × 307200 is about 2e10, well above
    // 2^32.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint16_t>(1 + i % 65534);
    std::vector<uint16_t> eq(big.size());
    ASSERT_EQ(zq_cmap_histeq_u16(eq.data(), big.data(), static_cast<int>(big.size()), 0, 65535, 256, 1), 0);
    uint16_t top = 0;
    for (size_t i = 0; i < big.size(); i++) {
        top = std::max(top, eq[i]);
        // Only the first cycle rises with i, so monotonicity is checked there.
        if (i + 1 < 65534) {
            ASSERT_LE(eq[i], eq[i + 1]); // monotonic in the input
        }
    }
    EXPECT_GE(top, 65000);
    EXPECT_EQ(eq, histeq_u16_direct(big, 0, 65535, 256, true));
}

TEST(CmapHisteq, DegenerateRangesAndArguments) {
    std::vector<uint16_t> s = {0, 5, 10, 11, 65535};
    std::vector<uint16_t> d(s.size(), 1);
    // With min equal to max and exclusion on, only the sample 10 is in range and keeps its value;
    // all others become 0.
    ASSERT_EQ(zq_cmap_histeq_u16(d.data(), s.data(), 5, 10, 10, 256, 1), 0); // min == max: 10 lies in it
    EXPECT_EQ(d, (std::vector<uint16_t>{0, 0, 10, 0, 0}));
    // Without exclusion every sample maps to the single level 10.
    ASSERT_EQ(zq_cmap_histeq_u16(d.data(), s.data(), 5, 10, 10, 256, 0), 0);
    for (auto v : d) EXPECT_EQ(v, 10);
    // With min above max and exclusion, every sample becomes 0; without exclusion every sample
    // becomes min (20).
    ASSERT_EQ(zq_cmap_histeq_u16(d.data(), s.data(), 5, 20, 10, 256, 1), 0); // min > max: none in range
    for (auto v : d) EXPECT_EQ(v, 0);
    ASSERT_EQ(zq_cmap_histeq_u16(d.data(), s.data(), 5, 20, 10, 256, 0), 0);
    for (auto v : d) EXPECT_EQ(v, 20);
    // Zero bins and null pointers give -22; a zero sample count succeeds with nothing to do.
    EXPECT_EQ(zq_cmap_histeq_u16(d.data(), s.data(), 5, 0, 10, 0, 1), -22);
    EXPECT_EQ(zq_cmap_histeq_u16(nullptr, s.data(), 5, 0, 10, 256, 1), -22);
    EXPECT_EQ(zq_cmap_histeq_u16(d.data(), nullptr, 5, 0, 10, 256, 1), -22);
    EXPECT_EQ(zq_cmap_histeq_u16(d.data(), s.data(), 0, 0, 10, 256, 1), 0);

    // Ranges whose width is not a finite number above 0 are not equalised:
    // min, NaN stays NaN, and with exclude 0 outside the range.
    const std::vector<float> f = {0.0f, 1.0f, kNaN, 2.0f, -kInf, kInf};
    // Example: for 0.5..inf with exclusion, the width is infinite, so nothing is equalised. 0 and
    // -inf lie below min and become 0, while 1, 2 and inf become min (0.5). For ±3e38 the width
    // overflows, and both infinities fall outside and become 0.
    struct F {
        float min, max;
        int exclude;
        std::vector<float> want;
    } fcases[] = {
        {1.0f, 1.0f, 0, {1, 1, kNaN, 1, 1, 1}},
        {1.0f, 1.0f, 1, {0, 1, kNaN, 0, 0, 0}},
        {2.0f, 1.0f, 0, {2, 2, kNaN, 2, 2, 2}},
        {2.0f, 1.0f, 1, {0, 0, kNaN, 0, 0, 0}},
        {0.0f, kNaN, 0, {0, 0, kNaN, 0, 0, 0}},
        {0.0f, kNaN, 1, {0, 0, kNaN, 0, 0, 0}},
        {-kInf, kInf, 0, {-kInf, -kInf, kNaN, -kInf, -kInf, -kInf}},
        {-kInf, kInf, 1, {-kInf, -kInf, kNaN, -kInf, -kInf, -kInf}},
        {0.5f, kInf, 1, {0, 0.5f, kNaN, 0.5f, 0, 0.5f}},
        {-3e38f, 3e38f, 1, {-3e38f, -3e38f, kNaN, -3e38f, 0, 0}},
    };
    for (const auto &k : fcases) {
        std::vector<float> fd(f.size(), 9.0f);
        // Prefilled with 9.0, so every slot must be overwritten.
        ASSERT_EQ(zq_cmap_histeq_f32(fd.data(), f.data(), 6, k.min, k.max, 256, static_cast<uint8_t>(k.exclude)), 0);
        for (size_t i = 0; i < f.size(); i++)
            EXPECT_TRUE(fd[i] == k.want[i] || (std::isnan(fd[i]) && std::isnan(k.want[i])))
                << k.min << ".." << k.max << " exclude " << k.exclude << " sample " << f[i] << " gave " << fd[i];
    }
    std::vector<float> fd(f.size(), 9.0f);
    // Zero bins and one bin more than ZQ_CMAP_MAX_BINS are rejected.
    EXPECT_EQ(zq_cmap_histeq_f32(fd.data(), f.data(), 6, 0, 1, 0, 1), -22);
    EXPECT_EQ(zq_cmap_histeq_f32(fd.data(), f.data(), 6, 0, 1, ZQ_CMAP_MAX_BINS + 1, 1), -22);
    EXPECT_EQ(zq_cmap_histeq_f32(nullptr, f.data(), 6, 0, 1, 256, 1), -22);

    // An all-zero image with equalisation converts to black.
    Cmap c;
    // Every sample equals min 0 and is therefore not above it, so equalisation still leaves every
    // pixel black.
    std::vector<uint16_t> zeros(1000, 0);
    for (auto v : rgb_u16(&c.cm, zeros, 0, 4000, 1)) ASSERT_EQ(v, 0u);
}

namespace {

// Unlike the 16-bit rules, the bin count here is exactly bins and the widths are fractional. The
// sequence of float and double conversions is part of the rule, since results are compared bit for
// bit.
std::vector<float> histeq_f32_direct(const std::vector<float> &src, float min, float max, int bins, bool exclude) {
    // per is bins per unit of value and bw the width of one bin; for 0..4 with 256 bins, per is 64
    // and bw 1/64.
    const float diff = max - min, per = bins / diff, bw = diff / bins;
    const uint32_t nb = bins;
    std::vector<uint64_t> cnt(nb + 3, 0);
    std::vector<uint32_t> bin(src.size());
    for (size_t i = 0; i < src.size(); i++) {
        const float s = src[i];
        uint32_t b;
        // NaN goes to its own counter, nb + 2, and never enters a bin or the denominator.
        if (std::isnan(s))
            b = nb + 2;
        else if (s <= min)
            b = exclude && s < min ? nb : 0;
        else if (s >= max)
            b = exclude && s > max ? nb + 1 : nb - 1;
        else
            b = std::min<uint32_t>(static_cast<uint32_t>((s - min) * per), nb - 1);
        bin[i] = b;
        cnt[b]++;
    }
    // The denominator leaves out NaN and, with exclusion, the samples outside the range.
    const double in = static_cast<double>(src.size() - cnt[nb + 2] - (exclude ? cnt[nb] + cnt[nb + 1] : 0));
    std::vector<float> level(nb);
    uint64_t cum = 0;
    for (uint32_t i = 0; i < nb; i++) {
        cum += cnt[i];
        // The cumulative count is converted to float and multiplied by diff in float, then divided
        // in double. Adding 0.001 keeps the division defined when no sample is in range, giving
        // min for every level.
        level[i] = static_cast<float>(static_cast<double>(static_cast<float>(cum) * diff) / (in + 0.001) + min);
    }
    std::vector<float> out(src.size());
    for (size_t i = 0; i < src.size(); i++) {
        const uint32_t b = bin[i];
        if (b >= nb) {
            // NaN is passed through unchanged; excluded samples become 0.
            out[i] = b == nb + 2 ? src[i] : 0.0f;
            continue;
        }
        const float s = src[i];
        // Samples at or beyond the bounds are clamped to an offset of 0 or diff.
        const float o = s <= min ? 0.0f : (s >= max ? diff : s - min);
        const float l2 = level[std::min(b + 1, nb - 1)];
        // (o - bw * b) * per is the fraction of the way through bin b, scaling the step to the
        // next level.
        out[i] = (o - bw * b) * (l2 - level[b]) * per + level[b];
    }
    return out;
}

} // namespace

TEST(CmapHisteq, F32MatchesDirectRulesNaNNeverBinned) {
    for (bool avx2 : {true, false}) {
        SCOPED_TRACE(avx2 ? "AVX2 allowed" : "SSE2 only");
        zq_cmap_test_allow_avx2(avx2);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> d(-0.5f, 4.5f);
        std::vector<float> src(4099);
        for (auto &v : src) v = d(rng);
        // Every 97th sample is NaN, and indices 5 and 6 hold the exact bounds.
        for (size_t i = 0; i < src.size(); i += 97) src[i] = kNaN;
        src[5] = 0.0f;
        src[6] = 4.0f;
        for (int exclude : {0, 1})
            for (int bins : {1, 7, 256}) {
                std::vector<float> dst(src.size());
                ASSERT_EQ(zq_cmap_histeq_f32(dst.data(), src.data(), static_cast<int>(src.size()), 0.0f, 4.0f, bins,
                                             static_cast<uint8_t>(exclude)),
                          0);
                auto want = histeq_f32_direct(src, 0.0f, 4.0f, bins, exclude);
                // memcmp demands bit-identical output, including the NaNs copied through from the
                // source.
                ASSERT_EQ(0, memcmp(dst.data(), want.data(), dst.size() * sizeof(float)));
                // NaN samples must stay NaN in the output.
                for (size_t i = 0; i < src.size(); i += 97) ASSERT_TRUE(std::isnan(dst[i]));
                std::vector<float> inplace = src;
                ASSERT_EQ(zq_cmap_histeq_f32(inplace.data(), inplace.data(), static_cast<int>(src.size()), 0.0f, 4.0f,
                                             bins, static_cast<uint8_t>(exclude)),
                          0);
                ASSERT_EQ(0, memcmp(inplace.data(), dst.data(), dst.size() * sizeof(float)));
            }

        // The converter with equalisation colours the samples inside the
        // range by their equalised values.
        Cmap c;
        zq_cmap_set_palette(&c.cm, ZELOX_CMAP_VIRIDIS);
        std::vector<float> eq(src.size());
        // The converter with equalisation must colour each in-range sample by its equalised value
        // from 256 bins with exclusion on.
        ASSERT_EQ(zq_cmap_histeq_f32(eq.data(), src.data(), static_cast<int>(src.size()), 0.0f, 4.0f, 256, 1), 0);
        const auto got = rgb_f32(&c.cm, src, 0.0f, 4.0f, 1);
        for (size_t i = 0; i < src.size(); i++)
            ASSERT_EQ(got[i], ref_eq(ZELOX_CMAP_VIRIDIS, src[i], eq[i], 0.0f, 4.0f));
    }
    zq_cmap_test_allow_avx2(true);
}

TEST(CmapHisteq, AllocationFailureIsAnErrorNotAnExit) {
    std::vector<uint16_t> s(100);
    for (int i = 0; i < 100; i++) s[i] = static_cast<uint16_t>(i * 40);
    std::vector<uint16_t> d(100);
    std::vector<float> f(100, 1.0f), fd(100);
    // Each setting from 1 to 3 is armed before the call and cleared with 0 after it, and each must
    // make the 16-bit equaliser return ZQ_CMAP_ENOMEM.
    for (int k = 1; k <= 3; k++) {
        zq_cmap_test_fail_allocs(k);
        EXPECT_EQ(zq_cmap_histeq_u16(d.data(), s.data(), 100, 0, 4000, 256, 1), ZQ_CMAP_ENOMEM);
        zq_cmap_test_fail_allocs(0);
    }
    zq_cmap_test_fail_allocs(1);
    EXPECT_EQ(zq_cmap_histeq_f32(fd.data(), f.data(), 100, 0, 4, 256, 1), ZQ_CMAP_ENOMEM);
    zq_cmap_test_fail_allocs(0);

    // u16 converter: without its temporary, or without the histogram, it
    // converts without equalisation. f32 converter: -22, nothing written.
    Cmap c;
    // Output without equalisation, the expected result when equalisation's allocations fail.
    auto plain = rgb_u16(&c.cm, s, 0, 4000, 0);
    for (int k = 1; k <= 2; k++) {
        zq_cmap_test_fail_allocs(k);
        EXPECT_EQ(rgb_u16(&c.cm, s, 0, 4000, 1), plain);
        zq_cmap_test_fail_allocs(0);
    }
    // Prefilled with 0x44; a failing f32 conversion must leave every byte as it was.
    std::vector<uint8_t> px(300, 0x44);
    for (int k = 1; k <= 2; k++) {
        zq_cmap_test_fail_allocs(k);
        EXPECT_EQ(zq_cmap_f32_to_rgb(&c.cm, f.data(), 100, &px[0], &px[1], &px[2], 3, 0, 4, 1), -22);
        zq_cmap_test_fail_allocs(0);
    }
    for (auto v : px) ASSERT_EQ(v, 0x44);
}

// Range and palette changes race with lookups and conversions; the lock
// keeps every result one of the valid colours.
TEST(CmapThreaded, SettersRaceWithLookupsAndConversions) {
    Cmap c;
    std::atomic<bool> stop{false};
    // Cycles min over 0 to 6, max over 4000 to 4010 and all 64 palettes until told to stop.
    std::thread setter([&] {
        for (int i = 0; !stop.load(); i++) {
            zq_cmap_set_range(&c.cm, static_cast<float>(i % 7), 4000.0f + static_cast<float>(i % 11));
            zq_cmap_set_palette(&c.cm, static_cast<uint32_t>(i % 64));
        }
    });
    // 200 full conversions with fixed range arguments, switching equalisation on and off between
    // them.
    std::thread converter([&] {
        std::vector<float> s(256);
        for (int i = 0; i < 256; i++) s[i] = static_cast<float>(i * 16);
        std::vector<uint8_t> px(3 * 256);
        for (int i = 0; i < 200; i++)
            zq_cmap_f32_to_rgb(&c.cm, s.data(), 256, &px[0], &px[1], &px[2], 3, 0, 4000, static_cast<uint8_t>(i & 1));
    });
    uint32_t acc = 0;
    // Lookups cover 0 to 4099, crossing the changing range ends, and every colour is folded
    // together with XOR.
    for (int i = 0; i < 20000; i++) acc ^= zq_cmap_get_color(&c.cm, i % 4100);
    // The converter is joined before stop is set, so the setter keeps changing the state
    // throughout the conversions and lookups.
    converter.join();
    stop.store(true);
    setter.join();
    // Each packed colour has a zero top byte, so the XOR keeps it zero unless a lookup returned a
    // value outside pack's layout.
    EXPECT_EQ(acc & 0xFF000000u, 0u);
}
