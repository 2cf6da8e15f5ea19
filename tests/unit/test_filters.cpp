// Image filters: the fast paths (AVX2, histogram median) against the scalar
// references, the documented edge cases, refusals and their log lines, and
// the mended faults. Comparisons with SciPy and OpenCV live in
// tests/peers/test_filters.py.
#include "zelox.h"
#include "zq_algo_internal.h"
#include "zq_median_net.h"

#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using zq::algo::Path;

namespace {

using Img16 = std::vector<uint16_t>;

// Forces a code path for the lifetime of the object.
class PathGuard {
public:
    explicit PathGuard(Path p) : old_(zq::algo::get_path()) { zq::algo::set_path(p); }
    ~PathGuard() { zq::algo::set_path(old_); }

private:
    Path old_;
};

// Sends the default logger to a file (console silenced) and reads it back.
struct LogCapture : zqtest::LogCapture {
    LogCapture() : zqtest::LogCapture("zq_filters_log_") {}
};

// Depth-like test image: smooth ramps, steps, zeros, values with the top bit
// set, flat runs and noise, so that every branch of the filters is taken.
Img16 depth_image(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    Img16 img(static_cast<size_t>(w) * h);
    std::uniform_int_distribution<int> kind(0, 99), noise(-40, 40), any(0, 65535);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            int v = 800 + 3 * i + 5 * j + (j > w / 2 ? 1500 : 0) + noise(rng);
            const int k = kind(rng);
            if (k < 6)
                v = 0;
            else if (k < 9)
                v = 0x8000 + any(rng) % 0x8000;
            else if (k < 12)
                v = any(rng);
            else if (k < 14)
                v = 65535;
            img[static_cast<size_t>(i) * w + j] = static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
        }
    return img;
}

Img16 random_image(int w, int h, uint32_t seed, int maxv = 65535) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, maxv);
    Img16 img(static_cast<size_t>(w) * h);
    for (auto &v : img) v = static_cast<uint16_t>(d(rng));
    return img;
}

struct Size {
    int w, h;
};
// Below, at and past the vector widths, past the line-buffer chunks (1040,
// 2070) and camera-sized (641 x 479: odd both ways).
const Size kSizes[] = {{2, 2},   {3, 2},    {2, 5},    {5, 3},    {7, 9},    {9, 7},     {16, 4},
                       {17, 5},  {18, 3},   {20, 15},  {31, 33},  {33, 17},  {40, 30},   {64, 48},
                       {97, 13}, {130, 21}, {1040, 6}, {1041, 3}, {2070, 2}, {320, 240}, {641, 479}};

// Runs f under the scalar path, the AVX2 forms and the run-time choice (the
// AVX-512 forms where the CPU has them) and expects identical output.
template <class T>
void expect_paths_equal(const char *what, int w, int h, const std::function<void(std::vector<T> &)> &f) {
    if (!zq::algo::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
    std::vector<T> ref(static_cast<size_t>(w) * h, T(0x5A5A));
    {
        PathGuard g(Path::Scalar);
        f(ref);
    }
    for (Path p : {Path::Simd, Path::Auto}) {
        std::vector<T> fast(ref.size(), T(0x5A5A));
        PathGuard g(p);
        f(fast);
        ASSERT_EQ(ref, fast) << what << " " << w << "x" << h << " path " << static_cast<int>(p);
    }
}

} // namespace

// ---- fast paths against the references ---------------------------------------------

TEST(FilterPaths, DepthFiltersMatchReference) {
    uint32_t seed = 1;
    for (const Size s : kSizes) {
        const Img16 src = depth_image(s.w, s.h, seed++);
        const Img16 rnd = random_image(s.w, s.h, seed++);
        // Small values: the fly-pixel sides are often equal.
        const Img16 small = random_image(s.w, s.h, seed++, 3);
        for (const Img16 *in : {&src, &rnd, &small}) {
            for (int p : {1, 7, 32, 1000, -5, 0, 32767, 32768, INT32_MIN}) {
                expect_paths_equal<uint16_t>("flypix3", s.w, s.h,
                                             [&](Img16 &d) { zq_flypix_u16_k3(d.data(), in->data(), s.w, s.h, p); });
                expect_paths_equal<uint16_t>("flypix5", s.w, s.h,
                                             [&](Img16 &d) { zq_flypix_u16_k5(d.data(), in->data(), s.w, s.h, p); });
            }
            expect_paths_equal<uint16_t>("fhole3", s.w, s.h,
                                         [&](Img16 &d) { zq_fhole_u16_k3(d.data(), in->data(), s.w, s.h, 0); });
            expect_paths_equal<uint16_t>("fhole5", s.w, s.h,
                                         [&](Img16 &d) { zq_fhole_u16_k5(d.data(), in->data(), s.w, s.h, 0); });
            expect_paths_equal<uint16_t>("median3", s.w, s.h,
                                         [&](Img16 &d) { zq_median2d_u16_k3(d.data(), in->data(), s.w, s.h); });
            expect_paths_equal<uint16_t>("median5", s.w, s.h,
                                         [&](Img16 &d) { zq_median2d_u16_k5(d.data(), in->data(), s.w, s.h); });
            expect_paths_equal<uint16_t>("gauss3", s.w, s.h,
                                         [&](Img16 &d) { zq_gauss2d_u16_k3(d.data(), in->data(), s.w, s.h); });
            expect_paths_equal<uint16_t>("box16", s.w, s.h,
                                         [&](Img16 &d) { zq_box2d_u16_k3(d.data(), in->data(), s.w, s.h); });
        }
    }
}

// Holes over a background more negative (as int16) than themselves: there
// the window's maximum without its centre is not the maximum with it, and
// the centre comes back where clamping repeats it at the borders.
TEST(FilterPaths, HoleFillingLeavesTheCentreOut) {
    uint32_t seed = 60;
    for (const Size s : kSizes) {
        std::mt19937 rng(seed++);
        Img16 src(static_cast<size_t>(s.w) * s.h);
        for (auto &v : src) {
            const uint32_t k = rng() % 100;
            v = k < 15 ? 0 : (k < 25 ? 0xFFFF : (k < 28 ? 7 : static_cast<uint16_t>(0x8000 + rng() % 4)));
        }
        expect_paths_equal<uint16_t>("fhole3", s.w, s.h,
                                     [&](Img16 &d) { zq_fhole_u16_k3(d.data(), src.data(), s.w, s.h, 0); });
        expect_paths_equal<uint16_t>("fhole5", s.w, s.h,
                                     [&](Img16 &d) { zq_fhole_u16_k5(d.data(), src.data(), s.w, s.h, 0); });
    }
    const int w = 40, h = 20;
    Img16 src(static_cast<size_t>(w) * h, 0x8001), d(src.size());
    src[10 * w + 20] = 0;      // a hole above every neighbour
    src[12 * w + 22] = 0x8003; // inside its 5x5 window only
    src[0] = 0;                // a corner hole: clamping repeats it
    for (Path path : {Path::Scalar, Path::Simd}) {
        PathGuard g(path);
        zq_fhole_u16_k3(d.data(), src.data(), w, h, 0);
        EXPECT_EQ(0x8001, d[10 * w + 20]);
        EXPECT_EQ(0, d[0]);
        zq_fhole_u16_k5(d.data(), src.data(), w, h, 0);
        EXPECT_EQ(0x8003, d[10 * w + 20]);
        EXPECT_EQ(0, d[0]);
    }
}

TEST(FilterPaths, BoxU32MatchesReferenceIncludingWrap) {
    uint32_t seed = 100;
    for (const Size s : kSizes) {
        std::mt19937 rng(seed++);
        std::vector<uint32_t> src(static_cast<size_t>(s.w) * s.h);
        for (auto &v : src) v = rng(); // sums of eight wrap almost always
        expect_paths_equal<uint32_t>(
            "box32", s.w, s.h, [&](std::vector<uint32_t> &d) { zq_box2d_u32_k3(d.data(), src.data(), s.w, s.h); });
    }
}

TEST(FilterPaths, RecursiveGaussianMatchesReference) {
    uint32_t seed = 200;
    const Size sizes[] = {{1, 1}, {1, 9}, {9, 1}, {5, 3}, {8, 8}, {13, 17}, {40, 30}, {64, 9}, {321, 243}};
    for (const Size s : sizes) {
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> d(-1000.0f, 70000.0f);
        std::vector<float> src(static_cast<size_t>(s.w) * s.h);
        for (auto &v : src) v = d(rng);
        for (float sigma : {0.2f, 0.5f, 1.0f, 2.49f, 2.5f, 7.3f, 40.0f, 400.0f, 1e6f, FLT_MAX}) {
            expect_paths_equal<float>("iir f32", s.w, s.h, [&](std::vector<float> &o) {
                zq_gauss2d_iir_f32(o.data(), src.data(), s.w, s.h, sigma);
            });
            // In place (dst == src) gives the same result.
            std::vector<float> ref(src.size()), inplace(src);
            zq_gauss2d_iir_f32(ref.data(), src.data(), s.w, s.h, sigma);
            zq_gauss2d_iir_f32(inplace.data(), inplace.data(), s.w, s.h, sigma);
            ASSERT_EQ(0, memcmp(ref.data(), inplace.data(), sizeof(float) * ref.size()));
        }
        const Img16 s16 = depth_image(s.w, s.h, seed++);
        expect_paths_equal<uint16_t>("iir u16", s.w, s.h,
                                     [&](Img16 &o) { zq_gauss2d_iir_u16(o.data(), s16.data(), s.w, s.h, 3.0f); });
    }
}

TEST(FilterPaths, BilateralMatchesReference) {
    struct Params {
        float ss, sr;
        uint16_t a, b;
    };
    const Params params[] = {{0.02f, 0.1f, 0, 4096}, {0.5f, 0.3f, 10, 300}, {2.0f, 3.0f, 0, 256},
                             {0.0f, 0.1f, 0, 4096},  {0.1f, 0.1f, 7, 7},    {1e3f, 1.0f, 0, 65535}};
    // Sides below, at and past 8 and 16 (the vector forms' line groups and
    // their remainders), and camera-sized images, even and odd.
    const Size sizes[] = {{1, 1},   {1, 12},  {12, 1},  {7, 3},   {8, 8},     {16, 16},
                          {20, 15}, {40, 30}, {33, 17}, {31, 47}, {640, 480}, {641, 479}};
    uint32_t seed = 300;
    for (const Size s : sizes)
        for (const Params &p : params) {
            zq_bpf2d_iir_t st;
            ASSERT_EQ(1, zq_bpf2d_iir_init(&st, s.w, s.h, p.ss, p.sr, p.a, p.b));
            const Img16 src = depth_image(s.w, s.h, seed++);
            expect_paths_equal<uint16_t>(
                "bpf", s.w, s.h, [&](Img16 &d) { EXPECT_EQ(s.w, zq_bpf2d_iir(&st, d.data(), src.data(), s.w, s.h)); });
            // dst == src is filtered as if they were separate.
            Img16 ref(src.size()), inplace(src);
            zq_bpf2d_iir(&st, ref.data(), src.data(), s.w, s.h);
            zq_bpf2d_iir(&st, inplace.data(), inplace.data(), s.w, s.h);
            EXPECT_EQ(ref, inplace);
            zq_bpf2d_iir_uninit(&st);
        }
}

TEST(FilterPaths, GenericMedianHistogramMatchesList) {
    struct Case {
        int w, h, k;
    };
    const Case cases[] = {{4, 4, 7},   {4, 5, 7},    {5, 5, 9},    {7, 7, 13},   {16, 9, 7},
                          {33, 20, 9}, {40, 30, 11}, {21, 64, 15}, {12, 12, 23}, {97, 31, 7}};
    uint32_t seed = 400;
    for (const Case &c : cases)
        for (int variant = 0; variant < 3; variant++) {
            Img16 src = variant == 0   ? depth_image(c.w, c.h, seed++)
                        : variant == 1 ? random_image(c.w, c.h, seed++)
                                       : random_image(c.w, c.h, seed++, 3); // many equal values
            Img16 ref(src.size(), 1), fast(src.size(), 2);
            zq::algo::median_generic_list(ref.data(), src.data(), c.w, c.h, c.k);
            zq::algo::median_generic_hist(fast.data(), src.data(), c.w, c.h, c.k);
            ASSERT_EQ(ref, fast) << c.w << "x" << c.h << " k=" << c.k << " variant " << variant;
            // The public entry: histogram by default, the list under the scalar path.
            Img16 pub(src.size());
            zq_median2d_u16(pub.data(), src.data(), c.w, c.h, c.k);
            ASSERT_EQ(ref, pub);
            PathGuard g(Path::Scalar);
            zq_median2d_u16(pub.data(), src.data(), c.w, c.h, c.k);
            ASSERT_EQ(ref, pub);
        }
}

// The selection networks, exhaustively on 0/1 windows (0-1 principle): the
// column sort followed by the network must give the median of every window.
// 2^25 windows, 64 per machine word.
TEST(MedianNetwork, FiveByFiveExhaustive) {
    uint64_t mask_ge[8];
    for (int t = 0; t < 8; t++) {
        mask_ge[t] = 0;
        for (int b = 0; b < 64; b++)
            if (__builtin_popcount(static_cast<unsigned>(b)) >= t) mask_ge[t] |= uint64_t{1} << b;
    }
    const uint64_t lowpat[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
#define ZQ_B_CE(a, b)                                                                                                  \
    {                                                                                                                  \
        const uint64_t lo_ = p[a] & p[b];                                                                              \
        p[b] = p[a] | p[b];                                                                                            \
        p[a] = lo_;                                                                                                    \
    }
#define ZQ_B_MN(a, b) p[a] = p[a] & p[b];
#define ZQ_B_MX(a, b) p[b] = p[a] | p[b];
    for (uint32_t word = 0; word < (1u << 19); word++) {
        uint64_t p[25];
        for (int l = 0; l < 25; l++) p[l] = l < 6 ? lowpat[l] : (((word >> (l - 6)) & 1) ? ~uint64_t{0} : 0);
        for (int c = 0; c < 5; c++) {
            ZQ_MED_SORT5(ZQ_B_CE, c, c + 5, c + 10, c + 15, c + 20)
        }
        ZQ_MED25_SORTED_COLUMNS(ZQ_B_CE, ZQ_B_MN, ZQ_B_MX)
        // The median of 25 bits is 1 when at least 13 are 1.
        const int need = 13 - __builtin_popcount(word);
        const uint64_t expect = need <= 0 ? ~uint64_t{0} : (need > 6 ? 0 : mask_ge[need]);
        ASSERT_EQ(expect, p[ZQ_MED25_OUT]) << "word " << word;
    }
    for (uint32_t in = 0; in < 512; in++) {
        uint64_t p[9];
        for (int l = 0; l < 9; l++) p[l] = (in >> l) & 1;
        for (int c = 0; c < 3; c++) {
            ZQ_MED_SORT3(ZQ_B_CE, c, c + 3, c + 6)
        }
        ZQ_MED9_SORTED_COLUMNS(ZQ_B_CE, ZQ_B_MN, ZQ_B_MX)
        ASSERT_EQ(__builtin_popcount(in) >= 5 ? 1u : 0u, p[ZQ_MED9_OUT]) << in;
    }
}

// ---- fly-pixel -------------------------------------------------------------------------

TEST(FlyPixel, FlatImagesPassAndLonePixelSurvives) {
    const int w = 9, h = 7;
    for (int v : {1, 1000, 8191})
        for (int p = 1; p <= 32; p++) {
            Img16 src(w * h, static_cast<uint16_t>(v)), d3(w * h), d5(w * h);
            zq_flypix_u16_k3(d3.data(), src.data(), w, h, p);
            zq_flypix_u16_k5(d5.data(), src.data(), w, h, p);
            ASSERT_EQ(src, d3);
            ASSERT_EQ(src, d5);
        }
    Img16 lone(w * h, 0), d(w * h, 7);
    lone[3 * w + 4] = 5000;
    zq_flypix_u16_k3(d.data(), lone.data(), w, h, 32);
    EXPECT_EQ(lone, d);
    zq_flypix_u16_k5(d.data(), lone.data(), w, h, 32);
    EXPECT_EQ(lone, d);
}

TEST(FlyPixel, VerticalStepClearsTheTwoColumnsBesideIt) {
    const int w = 10, h = 6;
    Img16 src(w * h), d(w * h);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) src[i * w + j] = j < 5 ? 1000 : 3000;
    zq_flypix_u16_k3(d.data(), src.data(), w, h, 32);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) EXPECT_EQ(j == 4 || j == 5 ? 0 : src[i * w + j], d[i * w + j]) << i << "," << j;
}

// The fly-pixel test written out here in 64-bit integers (a product of at
// most 2^31 x 65535^2 fits), with clamped windows: the independent reference
// of the table below.
namespace {
Img16 flypix_oracle(const Img16 &src, int w, int h, int p, int k) {
    auto x = [&](int i, int j) {
        i = i < 0 ? 0 : (i >= h ? h - 1 : i);
        j = j < 0 ? 0 : (j >= w ? w - 1 : j);
        return static_cast<int64_t>(src[static_cast<size_t>(i) * w + j]);
    };
    Img16 out(src.size());
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            int64_t gx = 0, gy = 0;
            if (k == 3) {
                for (int d = -1; d <= 1; d++) {
                    const int64_t wt = d == 0 ? 2 : 1;
                    gx += wt * (x(i + d, j + 1) - x(i + d, j - 1));
                    gy += wt * (x(i + 1, j + d) - x(i - 1, j + d));
                }
            } else {
                for (int d = -2; d <= 2; d++) {
                    gx += x(i + d, j - 2) + x(i + d, j - 1) - x(i + d, j + 1) - x(i + d, j + 2);
                    gy += x(i - 2, j + d) + x(i - 1, j + d) - x(i + 1, j + d) - x(i + 2, j + d);
                }
            }
            const int64_t v = x(i, j), a = p * v * v, g = gx * gx + gy * gy;
            // 3x3: C's truncating division; 5x5: floor (arithmetic shift).
            const int64_t lhs = k == 3 ? a / 1024 : (a >= 0 ? a / 256 : -((-a + 255) / 256));
            const int64_t rhs = g / 4; // g >= 0: the shift and the division agree
            out[static_cast<size_t>(i) * w + j] = lhs >= rhs ? static_cast<uint16_t>(v) : 0;
        }
    return out;
}
} // namespace

// Distances a camera gives where 32-bit products would wrap: flat walls
// whose p v^2 passes 2^31 (or 2^32) stay whole, and a flying pixel beside a
// wall whose squared gradients pass 2^31 is removed. Each case on every
// code path against the 64-bit reference, and with what the camera scene
// must show.
TEST(FlyPixel, ExactArithmeticOnCameraDistances) {
    const int w = 37, h = 32; // interior vectors and border columns
    enum Want { kAllKept, kFlyingColumnRemoved, kOracleOnly };
    struct Case {
        const char *what;
        int wall;    // flat value, or the far wall beside the flying pixel
        bool flying; // 1000 mm | flying pixel | wall, else a flat wall
        int p;
        Want want;
    };
    const Case cases[] = {
        // p v^2 at p 32 passes 2^31 from 8192 mm and 2^32 from 11586 mm.
        {"flat 8191, p 32 (below 2^31)", 8191, false, 32, kAllKept},
        {"flat 8192, p 32 (at 2^31)", 8192, false, 32, kAllKept},
        {"flat 8200, p 32", 8200, false, 32, kAllKept},
        {"flat 11585, p 32", 11585, false, 32, kAllKept},
        {"flat 11586, p 32 (past 2^32)", 11586, false, 32, kAllKept},
        {"flat 12000, p 16", 12000, false, 16, kAllKept},
        {"flat 15000, p 16", 15000, false, 16, kAllKept},
        {"flat 20000, p 8", 20000, false, 8, kAllKept},
        {"flat 65535, p 1", 65535, false, 1, kAllKept},
        {"flat 65535, p 32", 65535, false, 32, kAllKept},
        {"flat 65535, p 32767 (the lanes' largest)", 65535, false, 32767, kAllKept},
        {"flat 65535, p 32768 (scalar on every path)", 65535, false, 32768, kAllKept},
        {"flat 65535, p INT32_MAX", 65535, false, INT32_MAX, kAllKept},
        {"flat 65535, p 0", 65535, false, 0, kAllKept},
        {"flat 65535, p INT32_MIN", 65535, false, INT32_MIN, kOracleOnly},
        {"flat 30, p -1 (|p v^2| below 1024 and 256)", 30, false, -1, kOracleOnly},
        // 5x5 at the flying pixel: gx = 10 (1000 - wall); gx^2 passes 2^31
        // between walls of 5634 and 5635 mm. The 3x3 gradient is smaller.
        {"flying pixel, wall 4000", 4000, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 5000", 5000, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 5634 (gx^2 below 2^31)", 5634, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 5635 (gx^2 past 2^31)", 5635, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 5700", 5700, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 7000", 7000, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 9000", 9000, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 65535", 65535, true, 32, kFlyingColumnRemoved},
        {"flying pixel, wall 65535, p INT32_MAX", 65535, true, INT32_MAX, kOracleOnly},
    };
    const int fly_col = 18;
    for (const Case &c : cases) {
        Img16 src(static_cast<size_t>(w) * h);
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++) {
                int v = c.wall;
                if (c.flying) v = j < fly_col ? 1000 : (j == fly_col ? (1000 + c.wall) / 2 : c.wall);
                src[static_cast<size_t>(i) * w + j] = static_cast<uint16_t>(v);
            }
        for (int k : {3, 5}) {
            SCOPED_TRACE(std::string(c.what) + (k == 3 ? ", 3x3" : ", 5x5"));
            const Img16 want = flypix_oracle(src, w, h, c.p, k);
            if (c.want == kAllKept) {
                EXPECT_EQ(src, want);
            } else if (c.want == kFlyingColumnRemoved) {
                for (int i = 0; i < h; i++) ASSERT_EQ(0, want[static_cast<size_t>(i) * w + fly_col]) << i;
            }
            for (Path path : {Path::Scalar, Path::Simd, Path::Auto}) {
                PathGuard g(path);
                Img16 d(src.size(), 0x5A5A);
                if (k == 3)
                    ASSERT_EQ(0, zq_flypix_u16_k3(d.data(), src.data(), w, h, c.p));
                else
                    zq_flypix_u16_k5(d.data(), src.data(), w, h, c.p);
                ASSERT_EQ(want, d) << "path " << static_cast<int>(path);
            }
        }
    }
}

// A larger p keeps more: every pixel kept with p is kept with any larger p
// (for p >= 0), on images with the whole u16 range, on every path.
TEST(FlyPixel, LargerFactorKeepsMore) {
    const int w = 41, h = 23;
    const Img16 imgs[] = {depth_image(w, h, 71), random_image(w, h, 72), random_image(w, h, 73, 12000)};
    const int ps[] = {0, 1, 2, 8, 16, 31, 32, 1000, 32767, 32768, INT32_MAX};
    for (const Img16 &src : imgs)
        for (Path path : {Path::Scalar, Path::Simd, Path::Auto}) {
            PathGuard g(path);
            for (int k : {3, 5}) {
                Img16 prev(src.size(), 0);
                for (int p : ps) {
                    Img16 d(src.size());
                    if (k == 3)
                        zq_flypix_u16_k3(d.data(), src.data(), w, h, p);
                    else
                        zq_flypix_u16_k5(d.data(), src.data(), w, h, p);
                    for (size_t q = 0; q < d.size(); q++)
                        ASSERT_TRUE(prev[q] == 0 || d[q] == src[q]) << "k " << k << " p " << p << " pixel " << q;
                    ASSERT_EQ(d, flypix_oracle(src, w, h, p, k)) << "k " << k << " p " << p;
                    prev = d;
                }
            }
        }
}

// ---- hole filling ------------------------------------------------------------------------

TEST(HoleFill, HolesTakeTheLargestSignedNeighbour) {
    const int w = 5, h = 4;
    Img16 src(w * h, 100), d(w * h);
    src[1 * w + 1] = 0xFFDC; // a hole (negative as int16)
    src[1 * w + 2] = 0x7FFF; // a measurement
    src[2 * w + 2] = 0;      // a hole next to 0x7FFF
    for (int in_place : {0, 1}) {
        zq_fhole_u16_k3(d.data(), src.data(), w, h, in_place);
        EXPECT_EQ(0x7FFF, d[1 * w + 1]);
        EXPECT_EQ(0x7FFF, d[1 * w + 2]);
        EXPECT_EQ(0x7FFF, d[2 * w + 2]);
        EXPECT_EQ(100, d[0]);
    }
    // A hole whose whole neighbourhood is holes stays a hole (largest hole).
    Img16 holes(w * h, 0);
    holes[0] = 0x8005;
    holes[w * h - 1] = 0xFFFF;
    for (auto f : {zq_fhole_u16_k3, zq_fhole_u16_k5}) {
        f(d.data(), holes.data(), w, h, 0);
        for (uint16_t v : d) EXPECT_LE(static_cast<int16_t>(v), 0);
        EXPECT_EQ(0, d[2 * w + 2]);
    }
}

// In place, pixels are handled one by one from the top-left reading dst, so
// a fill reaches the pixels to its right and below; not in place, each hole
// only sees the source.
TEST(HoleFill, InPlaceFillsPropagate) {
    const int w = 6, h = 3;
    Img16 src(w * h, 0), d(w * h);
    src[0] = 50;
    zq_fhole_u16_k3(d.data(), src.data(), w, h, 0);
    EXPECT_EQ(50, d[1]);
    EXPECT_EQ(0, d[2]);
    zq_fhole_u16_k3(d.data(), src.data(), w, h, 1);
    EXPECT_EQ(Img16(w * h, 50), d);
    // dst == src is allowed in place.
    Img16 same = src;
    zq_fhole_u16_k5(same.data(), same.data(), w, h, 1);
    EXPECT_EQ(Img16(w * h, 50), same);
}

// The nearest-pixel filler against a brute-force search: every hole holds
// the value of a valid pixel at the least chessboard distance, every valid
// pixel is kept, and an image without a valid pixel is copied unchanged.
// (Which of several equally near pixels wins is checked against SciPy in
// tests/peers/test_filters.py.)
TEST(HoleFill, DistanceGuidedFillsEveryHoleFromANearestValidPixel) {
    auto check = [](const Img16 &src, int w, int h, const char *what) {
        Img16 d(src.size(), 0xBEEF), same = src;
        zq_fhole_u16_edt3(d.data(), src.data(), w, h);
        zq_fhole_u16_edt3(same.data(), same.data(), w, h); // in place
        ASSERT_EQ(d, same) << what;
        bool any = false;
        for (uint16_t v : src) any = any || static_cast<int16_t>(v) > 0;
        if (!any) {
            ASSERT_EQ(src, d) << what;
            return;
        }
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++) {
                const uint16_t v = src[static_cast<size_t>(i) * w + j], got = d[static_cast<size_t>(i) * w + j];
                if (static_cast<int16_t>(v) > 0) {
                    ASSERT_EQ(v, got) << what;
                    continue;
                }
                int best = INT_MAX;
                std::vector<uint16_t> nearest;
                for (int a = 0; a < h; a++)
                    for (int b = 0; b < w; b++) {
                        const uint16_t q = src[static_cast<size_t>(a) * w + b];
                        if (static_cast<int16_t>(q) <= 0) continue;
                        const int dist = std::max(std::abs(a - i), std::abs(b - j));
                        if (dist < best) nearest.clear();
                        if (dist <= best) {
                            best = dist;
                            nearest.push_back(q);
                        }
                    }
                ASSERT_NE(std::find(nearest.begin(), nearest.end(), got), nearest.end())
                    << what << " " << w << "x" << h << " hole (" << i << ", " << j << ") got " << got;
            }
    };
    const Size sizes[] = {{2, 2}, {3, 3}, {8, 2}, {20, 2}, {2, 9}, {8, 8}, {17, 5}, {13, 11}, {33, 7}};
    uint32_t seed = 800;
    for (const Size s : sizes) {
        const size_t n = static_cast<size_t>(s.w) * s.h;
        // One valid pixel in each corner, and in the middle.
        const size_t at[] = {0, static_cast<size_t>(s.w - 1), n - s.w, n - 1, n / 2};
        for (size_t k : at) {
            Img16 src(n, 0);
            src[k] = 5;
            check(src, s.w, s.h, "one valid pixel");
        }
        // Holes of every kind (0, 0x8000 and above), valid values up to 0x7FFF.
        std::mt19937 rng(seed++);
        for (int share : {2, 10, 50, 90}) {
            Img16 src(n);
            for (auto &v : src) {
                const uint32_t r = rng() % 100;
                v = r < static_cast<uint32_t>(share) ? static_cast<uint16_t>(1 + rng() % 0x7FFF)
                                                     : (r % 2 ? 0 : static_cast<uint16_t>(0x8000 + rng() % 0x8000));
            }
            check(src, s.w, s.h, "random");
        }
        check(depth_image(s.w, s.h, seed++), s.w, s.h, "depth image");
        Img16 holes(n, 0);
        holes[0] = 0xFFDC;
        holes[n - 1] = 0x8000;
        check(holes, s.w, s.h, "no valid pixel");
        check(Img16(n, 0x7FFF), s.w, s.h, "no hole");
    }
}

// ---- medians -------------------------------------------------------------------------------

TEST(Median, KernelChecksAndLargeKernels) {
    LogCapture log;
    Img16 s3 = random_image(3, 3, 5), d3(9, 0xABCD);
    zq_median2d_u16(d3.data(), s3.data(), 3, 3, 7);
    EXPECT_EQ(Img16(9, 0xABCD), d3);
    EXPECT_TRUE(log.has("[zq_median2d_u16] wrong parameter:w/h/kernel=3/3/7\n"));
    for (int k : {1, 4, 0, -3, 2}) zq_median2d_u16(d3.data(), s3.data(), 3, 3, k);
    EXPECT_EQ(Img16(9, 0xABCD), d3);
    EXPECT_TRUE(log.has("[zq_median2d_u16] wrong parameter:w/h/kernel=3/3/4\n"));

    // 7 on a 4x4 image: every pixel gets the median of its clamped window.
    Img16 s4 = random_image(4, 4, 6), d4(16);
    zq_median2d_u16(d4.data(), s4.data(), 4, 4, 7);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            std::vector<uint16_t> win;
            for (int di = -3; di <= 3; di++)
                for (int dj = -3; dj <= 3; dj++)
                    win.push_back(s4[zq::algo::clampi(i + di, 0, 3) * 4 + zq::algo::clampi(j + dj, 0, 3)]);
            std::nth_element(win.begin(), win.begin() + 24, win.end());
            EXPECT_EQ(win[24], d4[i * 4 + j]);
        }
    // 0xFFDC is the largest value for the medians (unsigned compare).
    Img16 s5(25, 0xFFDC), d5(25);
    for (int k = 0; k < 12; k++) s5[k * 2] = 3;
    zq_median2d_u16_k5(d5.data(), s5.data(), 5, 5);
    EXPECT_EQ(0xFFDC, d5[12]);
}

// ---- bilateral filter ---------------------------------------------------------------------

TEST(Bilateral, InitBuildsTheDocumentedState) {
    LogCapture log;
    zq_bpf2d_iir_t a, b;
    ASSERT_EQ(1, zq_bpf2d_iir_init(&a, 20, 15, 0.02f, 0.1f, 0, 4096));
    ASSERT_EQ(1, zq_bpf2d_iir_init(&b, 20, 15, 0.02f, 0.1f, 4096, 0));
    for (zq_bpf2d_iir_t *s : {&a, &b}) {
        EXPECT_EQ(0.0f, s->range_min);
        EXPECT_EQ(4095.0f, s->range_max);
        EXPECT_EQ(4097u, s->range_count);
        EXPECT_EQ(0.0f, s->range_table[4096]);
        EXPECT_EQ(1.0f, s->range_table[0]);
        const float k = 1.0f / (4097.0f * 0.1f);
        EXPECT_EQ(static_cast<float>(std::exp(-4095.0 * static_cast<double>(k))), s->range_table[4095]);
        EXPECT_GT(s->range_table[4095], 0.0f);
        EXPECT_EQ(static_cast<float>(std::exp(-std::sqrt(2.0) / static_cast<double>(20.0f * 0.02f))), s->alpha_x);
        EXPECT_EQ(static_cast<float>(std::exp(-std::sqrt(2.0) / static_cast<double>(15.0f * 0.02f))), s->alpha_y);
    }
    EXPECT_EQ(0, memcmp(a.range_table, b.range_table, sizeof(float) * 4097));
    zq_bpf2d_iir_uninit(&a);
    zq_bpf2d_iir_uninit(&b);

    EXPECT_EQ(0, zq_bpf2d_iir_init(&a, 40961, 4, 1.0f, 1.0f, 0, 10));
    EXPECT_TRUE(log.has("[zq_bpf2d_iir_init]wrong image width or height: w=40961, h=4\n"));
    EXPECT_EQ(nullptr, a.range_table);
    EXPECT_EQ(0u, a.width);
    EXPECT_EQ(1, zq_bpf2d_iir_init(&a, 40960, 1, 1.0f, 1.0f, 0, 10));
    zq_bpf2d_iir_uninit(&a);
}

TEST(Bilateral, DegenerateParametersKeepPixels) {
    const int w = 20, h = 15;
    const Img16 src = depth_image(w, h, 11);
    Img16 d(w * h);
    zq_bpf2d_iir_t s;
    // Equal bounds: one table entry, 0; no pixel takes from its neighbours
    // and each keeps its value.
    ASSERT_EQ(1, zq_bpf2d_iir_init(&s, w, h, 0.5f, 0.1f, 9, 9));
    EXPECT_EQ(1u, s.range_count);
    EXPECT_EQ(0.0f, s.range_table[0]);
    for (Path path : {Path::Scalar, Path::Simd, Path::Auto}) {
        PathGuard g(path);
        zq_bpf2d_iir(&s, d.data(), src.data(), w, h);
        EXPECT_EQ(src, d);
    }
    zq_bpf2d_iir_uninit(&s);
    // Spatial sigma 0: alpha 0, each pixel keeps its value.
    ASSERT_EQ(1, zq_bpf2d_iir_init(&s, w, h, 0.0f, 0.1f, 0, 4096));
    EXPECT_EQ(0.0f, s.alpha_x);
    EXPECT_EQ(0.0f, s.alpha_y);
    zq_bpf2d_iir(&s, d.data(), src.data(), w, h);
    EXPECT_EQ(src, d);
    // An all-zero image stays zero.
    Img16 zero(w * h, 0);
    zq_bpf2d_iir(&s, d.data(), zero.data(), w, h);
    EXPECT_EQ(zero, d);
    zq_bpf2d_iir_uninit(&s);
}

// Results round to the nearest integer on every path: a pixel none of whose
// neighbours has a weight above 0 keeps its value (every 16-bit value on a
// 1 x 1 image; images whose neighbours all differ by the upper bound or
// more), a constant image stays constant, and a random image stays within
// its source's range, for sizes around the vector widths and spatial sigmas
// up to recursions that barely decay.
TEST(Bilateral, RoundingKeepsUnmixedPixelsConstantsAndTheRange) {
    const Path paths[] = {Path::Scalar, Path::Simd, Path::Auto};
    {
        Img16 all(65536), d(65536);
        for (int v = 0; v < 65536; v++) all[v] = static_cast<uint16_t>(v);
        zq_bpf2d_iir_t s;
        ASSERT_EQ(1, zq_bpf2d_iir_init(&s, 1, 1, 0.5f, 0.1f, 0, 100));
        for (Path p : paths) {
            PathGuard g(p);
            for (int v = 0; v < 65536; v++) zq_bpf2d_iir(&s, &d[v], &all[v], 1, 1);
            ASSERT_EQ(all, d) << "1 x 1, path " << static_cast<int>(p);
        }
        zq_bpf2d_iir_uninit(&s);
    }
    const Size sizes[] = {{1, 1}, {2, 1}, {1, 7}, {7, 3}, {8, 8}, {9, 17}, {16, 16}, {17, 33}, {33, 9}, {641, 479}};
    const float spatial[] = {0.02f, 0.5f, 3.0f, 1e3f};
    uint32_t seed = 900;
    for (const Size sz : sizes)
        for (float ss : spatial) {
            zq_bpf2d_iir_t s;
            ASSERT_EQ(1, zq_bpf2d_iir_init(&s, sz.w, sz.h, ss, 0.1f, 0, 100));
            const size_t n = static_cast<size_t>(sz.w) * sz.h;
            // Neighbours differ by 100 (the upper bound) or more: weight 0.
            std::mt19937 rng(seed++);
            Img16 apart(n);
            for (int i = 0; i < sz.h; i++)
                for (int j = 0; j < sz.w; j++)
                    apart[static_cast<size_t>(i) * sz.w + j] = static_cast<uint16_t>(((i + j) % 2 ? 30000 : 100) +
                                                                                     rng() % 29000 / 200 * 200);
            const Img16 rnd = random_image(sz.w, sz.h, seed++);
            for (Path p : paths) {
                PathGuard g(p);
                Img16 d(n);
                zq_bpf2d_iir(&s, d.data(), apart.data(), sz.w, sz.h);
                ASSERT_EQ(apart, d) << "apart " << sz.w << "x" << sz.h << " sigma " << ss;
                for (uint16_t v : {0, 1, 31, 1234, 32767, 65534, 65535}) {
                    const Img16 flat(n, v);
                    zq_bpf2d_iir(&s, d.data(), flat.data(), sz.w, sz.h);
                    ASSERT_EQ(flat, d) << "constant " << v << " " << sz.w << "x" << sz.h << " sigma " << ss;
                }
                zq_bpf2d_iir(&s, d.data(), rnd.data(), sz.w, sz.h);
                const auto mm = std::minmax_element(rnd.begin(), rnd.end());
                for (uint16_t v : d) ASSERT_TRUE(v >= *mm.first && v <= *mm.second) << v;
            }
            zq_bpf2d_iir_uninit(&s);
        }
    // The pair [100, 200] differs by exactly the upper bound: not mixed.
    zq_bpf2d_iir_t s;
    ASSERT_EQ(1, zq_bpf2d_iir_init(&s, 2, 1, 0.5f, 0.1f, 0, 100));
    const Img16 pair = {100, 200};
    Img16 d(2);
    for (Path p : paths) {
        PathGuard g(p);
        zq_bpf2d_iir(&s, d.data(), pair.data(), 2, 1);
        EXPECT_EQ(pair, d);
    }
    zq_bpf2d_iir_uninit(&s);
}

// Bounds 0 and 256: a step of 256 or more gets weight 0 and the two sides do
// not mix; the result stays within each side's values.
TEST(Bilateral, LargeStepsSeparateRegions) {
    const int w = 40, h = 30;
    Img16 src(w * h), d(w * h);
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            src[i * w + j] = static_cast<uint16_t>((j < 17 ? 1000 : 3000) + (i * 7 + j * 3) % 11);
    zq_bpf2d_iir_t s;
    ASSERT_EQ(1, zq_bpf2d_iir_init(&s, w, h, 0.5f, 0.5f, 0, 256));
    ASSERT_EQ(w, zq_bpf2d_iir(&s, d.data(), src.data(), w, h));
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            const int v = d[i * w + j];
            if (j < 17) {
                EXPECT_GE(v, 1000);
                EXPECT_LE(v, 1010);
            } else {
                EXPECT_GE(v, 3000);
                EXPECT_LE(v, 3010);
            }
        }
    zq_bpf2d_iir_uninit(&s);
}

// Refusals: a wrong size leaves dst untouched and logs both sizes; so does a
// null state. Non-positive or non-finite sigmas and zero sizes are refused at
// init; a state without buffers (failed init, uninit) is never run.
TEST(Bilateral, RefusalsLeaveDestinationUntouched) {
    LogCapture log;
    const int w = 12, h = 9;
    const Img16 src = depth_image(w, h, 3);
    Img16 d(w * h, 0x1234);
    zq_bpf2d_iir_t s;
    ASSERT_EQ(1, zq_bpf2d_iir_init(&s, w, h, 0.5f, 0.5f, 0, 4096));
    EXPECT_EQ(-1, zq_bpf2d_iir(&s, d.data(), src.data(), w, h - 1));
    EXPECT_TRUE(log.has("[zq_bpf2d_iir]wrong parameters: init=12x9, cur=12x8\n"));
    EXPECT_EQ(-1, zq_bpf2d_iir(nullptr, d.data(), src.data(), w, h));
    EXPECT_TRUE(log.has("[zq_bpf2d_iir]wrong parameters: init=0x0, cur=12x9\n"));
    EXPECT_EQ(-1, zq_bpf2d_iir(&s, nullptr, src.data(), w, h));
    EXPECT_EQ(-1, zq_bpf2d_iir(&s, d.data(), nullptr, w, h));
    EXPECT_EQ(Img16(w * h, 0x1234), d);

    zq_bpf2d_iir_uninit(&s);
    EXPECT_EQ(12u, s.width); // the size stays recorded, the buffers are gone
    EXPECT_EQ(-1, zq_bpf2d_iir(&s, d.data(), src.data(), w, h));
    EXPECT_EQ(Img16(w * h, 0x1234), d);
    zq_bpf2d_iir_uninit(&s); // a second uninit releases nothing twice
    zq_bpf2d_iir_uninit(nullptr);

    const float bad[][2] = {{0.5f, 0.0f},     {0.5f, -1.0f},    {-0.1f, 0.5f}, {NAN, 0.5f},   {0.5f, NAN},
                            {INFINITY, 0.5f}, {0.5f, INFINITY}, {1e30f, 0.5f}, {0.5f, 1e-45f}};
    for (const auto &sg : bad) {
        EXPECT_EQ(0, zq_bpf2d_iir_init(&s, w, h, sg[0], sg[1], 0, 4096)) << sg[0] << " " << sg[1];
        EXPECT_EQ(nullptr, s.range_table);
        EXPECT_EQ(-1, zq_bpf2d_iir(&s, d.data(), src.data(), w, h));
    }
    EXPECT_TRUE(log.has("[zq_bpf2d_iir_init]wrong sigma: spatial=0.500000, range=0.000000\n"));
    EXPECT_EQ(0, zq_bpf2d_iir_init(&s, 0, h, 0.5f, 0.5f, 0, 10));
    EXPECT_TRUE(log.has("[zq_bpf2d_iir_init]wrong image width or height: w=0, h=9\n"));
    EXPECT_EQ(0, zq_bpf2d_iir_init(&s, w, 0, 0.5f, 0.5f, 0, 10));
    EXPECT_EQ(Img16(w * h, 0x1234), d);
}

// ---- smoothing -------------------------------------------------------------------------------

TEST(Smoothing, ImpulsesAndConstants) {
    const int w = 7, h = 5;
    Img16 imp(w * h, 0), d(w * h);
    imp[2 * w + 3] = 16;
    zq_gauss2d_u16_k3(d.data(), imp.data(), w, h);
    EXPECT_EQ(4, d[2 * w + 3]);
    EXPECT_EQ(2, d[1 * w + 3]);
    EXPECT_EQ(2, d[2 * w + 2]);
    EXPECT_EQ(1, d[1 * w + 2]);
    EXPECT_EQ(1, d[3 * w + 4]);
    EXPECT_EQ(0, d[0]);
    imp[2 * w + 3] = 8;
    zq_box2d_u16_k3(d.data(), imp.data(), w, h);
    EXPECT_EQ(0, d[2 * w + 3]);
    for (int di = -1; di <= 1; di++)
        for (int dj = -1; dj <= 1; dj++)
            if (di || dj) {
                EXPECT_EQ(1, d[(2 + di) * w + 3 + dj]);
            }
    const Img16 flat(w * h, 54321);
    zq_gauss2d_u16_k3(d.data(), flat.data(), w, h);
    EXPECT_EQ(flat, d);
    zq_box2d_u16_k3(d.data(), flat.data(), w, h);
    EXPECT_EQ(flat, d);

    // u32 sums wrap modulo 2^32.
    std::vector<uint32_t> big(w * h, 0x40000000u), d32(w * h);
    zq_box2d_u32_k3(d32.data(), big.data(), w, h);
    EXPECT_EQ(std::vector<uint32_t>(w * h, 0u), d32);
}

TEST(Smoothing, RecursiveGaussian) {
    const int w = 5, h = 3;
    std::vector<float> flat(w * h, 1234.5f), out(w * h);
    for (float sigma : {0.1f, 1.0f, 3.0f, 10.0f}) {
        zq_gauss2d_iir_f32(out.data(), flat.data(), w, h, sigma);
        for (float v : out) EXPECT_NEAR(1234.5f, v, 0.01f);
    }
    Img16 f16(w * h, 1000), o16(w * h);
    zq_gauss2d_iir_u16(o16.data(), f16.data(), w, h, 2.0f);
    for (uint16_t v : o16) EXPECT_TRUE(v == 1000 || v == 999) << v;
    // Below 0.5, -infinity and NaN take the coefficients of 0.5 and give what
    // it gives, to the bit.
    const auto c5 = zq::algo::iir_coefficients(0.5f);
    std::vector<float> r5(w * h), r(w * h), ramp(w * h);
    for (int k = 0; k < w * h; k++) ramp[k] = static_cast<float>(k * k);
    zq_gauss2d_iir_f32(r5.data(), ramp.data(), w, h, 0.5f);
    for (float sigma : {0.49999997f, 0.3f, 0.1f, FLT_TRUE_MIN, 0.0f, -0.0f, -1.0f, -FLT_MAX, -INFINITY, NAN}) {
        SCOPED_TRACE(sigma);
        const auto c = zq::algo::iir_coefficients(sigma);
        EXPECT_EQ(c5.B, c.B);
        EXPECT_EQ(c5.d1, c.d1);
        EXPECT_EQ(c5.d2, c.d2);
        zq_gauss2d_iir_f32(r.data(), ramp.data(), w, h, sigma);
        EXPECT_EQ(r5, r);
    }
}

// A constant image comes back unchanged at every sigma the Gaussians accept,
// up to FLT_MAX, and at those that act as 0.5; on every size (one pixel wide
// or high too) and path, f32 and u16. The recursion runs on the steps between
// results, which stay 0 on a constant line.
TEST(Smoothing, RecursiveGaussianKeepsConstantImages) {
    const Size sizes[] = {{1, 1}, {1, 37}, {37, 1}, {7, 5}, {13, 9}, {640, 480}};
    const float sigmas[] = {0.5f, 1.0f, 2.49f, 2.5f,  8.0f,    30.0f, 100.0f,    188.0f, 400.0f,
                            1e4f, 1e6f, 1e20f, 1e34f, FLT_MAX, 0.2f,  -INFINITY, NAN};
    const float values[] = {1.0f, -3.5f, 53841.0f, 3e38f};
    const uint16_t values16[] = {1, 1000, 32768, 53841, 65535};
    for (const Size s : sizes) {
        const size_t n = static_cast<size_t>(s.w) * s.h;
        std::vector<float> src(n), dst(n);
        Img16 src16(n), dst16(n);
        for (float sigma : sigmas)
            for (Path path : {Path::Scalar, Path::Simd}) {
                SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " sigma " + std::to_string(sigma) +
                             " path " + std::to_string(static_cast<int>(path)));
                PathGuard g(path);
                for (float v : values) {
                    std::fill(src.begin(), src.end(), v);
                    std::fill(dst.begin(), dst.end(), 0.0f);
                    zq_gauss2d_iir_f32(dst.data(), src.data(), s.w, s.h, sigma);
                    EXPECT_EQ(src, dst) << "value " << v;
                }
                for (uint16_t v : values16) {
                    std::fill(src16.begin(), src16.end(), v);
                    std::fill(dst16.begin(), dst16.end(), 0);
                    zq_gauss2d_iir_u16(dst16.data(), src16.data(), s.w, s.h, sigma);
                    EXPECT_EQ(src16, dst16) << "value " << v;
                }
            }
    }
}

// A saturated 640 x 480 image (all 65535, also the invalid marker) comes
// back at most 65535, never its low 16 bits. Each pixel is the f32 filter's
// value truncated and saturated to 0 .. 65535, and within 0.1 % of the
// constant; on every path and through the rows-and-columns wrapper.
TEST(Smoothing, RecursiveGaussianU16Saturates) {
    const int w = 640, h = 480;
    const size_t n = static_cast<size_t>(w) * h;
    struct Case {
        uint16_t value;
        float sigma;
    };
    const Case cases[] = {{65535, 1.0f},  {65535, 8.0f},  {65535, 8.5f},  {65535, 10.5f}, {65535, 11.0f},
                          {65535, 13.5f}, {65535, 19.0f}, {65535, 20.0f}, {65535, 21.5f}, {65535, 26.0f},
                          {65535, 30.0f}, {65534, 21.5f}, {65000, 21.5f}, {1, 21.5f},     {0, 21.5f}};
    std::vector<float> f(n), ff(n);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " at sigma " + std::to_string(c.sigma));
        const Img16 src(n, c.value);
        std::fill(f.begin(), f.end(), static_cast<float>(c.value));
        for (Path path : {Path::Scalar, Path::Simd, Path::Auto}) {
            PathGuard g(path);
            zq_gauss2d_iir_f32(ff.data(), f.data(), w, h, c.sigma);
            Img16 d(n, 0x5A5A), d2(n, 0xA5A5);
            zq_gauss2d_iir_u16(d.data(), src.data(), w, h, c.sigma);
            zqalgo_gauss2d_iir_u16(d2.data(), h, w, src.data(), h, w, c.sigma);
            ASSERT_EQ(d, d2);
            size_t bad = 0, far = 0;
            for (size_t k = 0; k < n; k++) {
                const double t = std::trunc(static_cast<double>(ff[k]));
                const double want = t < 0 ? 0 : (t > 65535 ? 65535 : t);
                bad += d[k] != want;
                far += std::fabs(static_cast<double>(d[k]) - c.value) > 0.001 * c.value + 1.0;
            }
            EXPECT_EQ(0u, bad) << "path " << static_cast<int>(path);
            EXPECT_EQ(0u, far) << "path " << static_cast<int>(path);
        }
    }
}

TEST(Smoothing, WrapperSizeCheck) {
    LogCapture log;
    Img16 src(320 * 240, 5), dst(320 * 240, 77);
    zqalgo_gauss2d_iir_u16(dst.data(), 240, 320, src.data(), 320, 240, 1.0f);
    EXPECT_TRUE(log.has("[zqalgo_gauss2d_iir_u16]wrong parameter: src wxh = 240x320, dst wxh = 320x240\n"));
    EXPECT_EQ(Img16(320 * 240, 77), dst);
    std::vector<float> fs(12, 1.0f), fd(12, 2.0f);
    zqalgo_gauss2d_iir_f32(fd.data(), 3, 4, fs.data(), 4, 3, 1.0f);
    EXPECT_TRUE(log.has("[zqalgo_gauss2d_iir_f32]wrong parameter: src wxh = 3x4, dst wxh = 4x3\n"));
    EXPECT_EQ(std::vector<float>(12, 2.0f), fd);
    zqalgo_gauss2d_iir_f32(fd.data(), 3, 4, fs.data(), 3, 4, 1.0f);
    for (float v : fd) EXPECT_NEAR(1.0f, v, 1e-5f);
    zqalgo_gauss2d_iir_u16(dst.data(), 240, 320, src.data(), 240, 320, 1.0f);
    for (uint16_t v : dst) EXPECT_TRUE(v == 5 || v == 4);
}

// Every filter refuses sizes it cannot handle, logs, and writes nothing; in
// particular the recursive Gaussian with a width or height of 0 or less.
TEST(Filters, RefusedSizesWriteNothing) {
    LogCapture log;
    Img16 s(64, 100), d(64, 0xBEEF);
    std::vector<uint32_t> s32(64, 1), d32(64, 0xBEEF);
    std::vector<float> sf(64, 1.0f), df(64, -1.0f);
    const int bad[][2] = {{1, 5}, {5, 1}, {0, 4}, {4, -3}, {-2, -2}};
    for (const auto &b : bad) {
        const int w = b[0], h = b[1];
        zq_flypix_u16_k3(d.data(), s.data(), w, h, 4);
        zq_flypix_u16_k5(d.data(), s.data(), w, h, 4);
        zq_fhole_u16_k3(d.data(), s.data(), w, h, 0);
        zq_fhole_u16_k5(d.data(), s.data(), w, h, 1);
        zq_fhole_u16_edt3(d.data(), s.data(), w, h);
        zq_median2d_u16_k3(d.data(), s.data(), w, h);
        zq_median2d_u16_k5(d.data(), s.data(), w, h);
        zq_median2d_u16(d.data(), s.data(), w, h, 7);
        zq_gauss2d_u16_k3(d.data(), s.data(), w, h);
        zq_box2d_u16_k3(d.data(), s.data(), w, h);
        zq_box2d_u32_k3(d32.data(), s32.data(), w, h);
        if (w <= 0 || h <= 0) {
            zq_gauss2d_iir_f32(df.data(), sf.data(), w, h, 1.0f);
            zq_gauss2d_iir_u16(d.data(), s.data(), w, h, 1.0f);
            zqalgo_gauss2d_iir_f32(df.data(), h, w, sf.data(), h, w, 1.0f);
        }
    }
    EXPECT_EQ(Img16(64, 0xBEEF), d);
    EXPECT_EQ(std::vector<uint32_t>(64, 0xBEEF), d32);
    EXPECT_EQ(std::vector<float>(64, -1.0f), df);
    const std::string t = log.text();
    for (const char *name :
         {"zq_flypix_u16_k3", "zq_fhole_u16_k3", "zq_fhole_u16_k5", "zq_fhole_u16_edt3", "zq_median2d_u16_k3",
          "zq_median2d_u16_k5", "zq_gauss2d_u16_k3", "zq_box2d_u16_k3", "zq_box2d_u32_k3"})
        EXPECT_NE(std::string::npos, t.find(std::string("[") + name + "] wrong parameter:w/h=1/5\n")) << name;
    EXPECT_EQ(std::string::npos, t.find("[zq_flypix_u16_k5]"));
    EXPECT_NE(std::string::npos, t.find("[zq_gauss2d_iir_f32] wrong parameter:w/h=0/4\n"));
    EXPECT_NE(std::string::npos, t.find("[zq_gauss2d_iir_u16] wrong parameter:w/h=4/-3\n"));

    // 2x2 images are filtered.
    Img16 s2 = {1, 2, 3, 4}, d2(4, 0);
    EXPECT_EQ(0, zq_median2d_u16_k3(d2.data(), s2.data(), 2, 2));
    EXPECT_EQ((Img16{2, 2, 3, 3}), d2);
    // Sizes whose products exceed int are refused before any allocation.
    zq_gauss2d_iir_f32(df.data(), sf.data(), 70000, 70000, 1.0f);
    zq_median2d_u16(d.data(), s.data(), 100000, 100000, 7);
    zq_fhole_u16_edt3(d.data(), s.data(), 1 << 15, 1 << 15);
    EXPECT_EQ(Img16(64, 0xBEEF), d);
}

// The filters keep no state between calls: calls on separate buffers from
// several threads give the single-thread results.
TEST(FiltersThreaded, ParallelCallsOnSeparateBuffers) {
    const int w = 96, h = 40;
    auto run_all = [&](const Img16 &src) {
        std::vector<Img16> out(8, Img16(src.size()));
        zq_flypix_u16_k3(out[0].data(), src.data(), w, h, 16);
        zq_flypix_u16_k5(out[1].data(), src.data(), w, h, 16);
        zq_fhole_u16_k3(out[2].data(), src.data(), w, h, 0);
        zq_median2d_u16(out[3].data(), src.data(), w, h, 3);
        zq_median2d_u16(out[4].data(), src.data(), w, h, 7);
        zq_gauss2d_u16_k3(out[5].data(), src.data(), w, h);
        zq_gauss2d_iir_u16(out[6].data(), src.data(), w, h, 2.0f);
        zq_bpf2d_iir_t s;
        if (zq_bpf2d_iir_init(&s, w, h, 0.02f, 0.1f, 0, 4096)) {
            zq_bpf2d_iir(&s, out[7].data(), src.data(), w, h);
            zq_bpf2d_iir_uninit(&s);
        }
        return out;
    };
    std::vector<Img16> srcs;
    std::vector<std::vector<Img16>> want, got(4);
    for (int t = 0; t < 4; t++) {
        srcs.push_back(depth_image(w, h, 500 + t));
        want.push_back(run_all(srcs.back()));
    }
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++) th.emplace_back([&, t] { got[t] = run_all(srcs[t]); });
    for (auto &x : th) x.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(want[t], got[t]) << t;
}
