// The hole filling of the drivers' distance chains (zq_fill_holes.h):
// worked cases written out here, random images of many sizes (the
// eight-pixel steps, the first column, the tails) against the rule applied
// pixel by pixel here, on every code path the CPU has, and below 32768 the
// images of the int16 filling.
#include "fill_ref.h"
#include "zelox.h"
#include "zq_fill_holes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Img = std::vector<uint16_t>;

constexpr uint16_t kMark = 0xFFDC; // the EPC workers' value for saturated samples

// What a pixel offers a hole beside it: its value, but nothing for one
// without amplitude at 32768 or more.
Img offers(const Img &d, const std::vector<int32_t> &a) {
    Img o(d.size());
    for (size_t i = 0; i < d.size(); i++) o[i] = (a[i] == 0 && d[i] >= 0x8000) ? 0 : d[i];
    return o;
}

// The paths this CPU runs, each forced in turn; Auto again at the end.
struct Paths {
    struct Path {
        zq::FillPath path;
        const char *name;
    };
    std::vector<Path> have;
    Paths() {
        const Path all[] = {{zq::FillPath::Scalar, "scalar"},
                            {zq::FillPath::Sse2, "SSE2"},
                            {zq::FillPath::Avx2, "AVX2"},
                            {zq::FillPath::Avx512, "AVX-512"}};
        for (const Path &p : all)
            if (zq::set_fill_path(p.path)) have.push_back(p);
        zq::set_fill_path(zq::FillPath::Auto);
    }
    ~Paths() { zq::set_fill_path(zq::FillPath::Auto); }
    std::string names() const {
        std::string s;
        for (const Path &p : have) s += std::string(s.empty() ? "" : ", ") + p.name;
        return s;
    }
};

Img run(const Img &d, const std::vector<int32_t> &a, uint32_t w, uint32_t h) {
    Img out(d.size(), 0xBEEF);
    zq::fill_holes_k3(out.data(), d.data(), a.data(), w, h);
    return out;
}

} // namespace

TEST(FillHoles, WorkedCases) {
    struct Case {
        const char *what;
        uint32_t w, h;
        Img d;
        std::vector<int32_t> a; // empty: every pixel has amplitude
        Img want;
    } cases[] = {
        {"distances up to 65535 are kept, with or without amplitude",
         3,
         3,
         {32768, 49965, 65535, kMark, 40000, 32767, 1, 65534, 0x8000},
         {1, 1, 1, 1, 0, 1, 1, 0, 0},
         {32768, 49965, 65535, kMark, 40000, 32767, 1, 65534, 0x8000}},
        {"a hole takes the largest neighbour, compared unsigned",
         3,
         3,
         {30000, 40000, 1200, 32767, 0, 32768, 1, 65535, 2},
         {},
         {30000, 40000, 1200, 32767, 65535, 32768, 1, 65535, 2}},
        {"marks and far values without amplitude offer nothing",
         3,
         3,
         {kMark, 1200, 40000, 900, 0, 65535, kMark, 800, 33000},
         {0, 1, 0, 1, 1, 0, 0, 1, 0},
         {kMark, 1200, 40000, 900, 1200, 65535, kMark, 800, 33000}},
        {"the same values with amplitude are distances",
         3,
         3,
         {kMark, 1200, 40000, 900, 0, 65535, kMark, 800, 33000},
         {},
         {kMark, 1200, 40000, 900, 65535, 65535, kMark, 800, 33000}},
        {"a near value without amplitude is offered",
         3,
         3,
         {24982, 1000, 500, 700, 0, 900, 300, 200, 100},
         {0, 1, 1, 1, 1, 1, 1, 1, 1},
         {24982, 1000, 500, 700, 24982, 900, 300, 200, 100}},
        {"a hole among holes and marks stays 0",
         3,
         3,
         {0, kMark, 0, 40000, 0, 0, 0, kMark, 0},
         {1, 0, 1, 0, 1, 1, 1, 0, 1},
         {0, kMark, 0, 40000, 0, 0, 0, kMark, 0}},
        {"the window is clamped at the borders", 2, 2, {0, 5, 7, 0}, {}, {7, 5, 7, 7}},
        {"neighbours come from the source, fills do not spread",
         4,
         2,
         {40000, 0, 0, 0, 0, 0, 0, 0},
         {},
         {40000, 40000, 0, 0, 40000, 40000, 0, 0}},
        {"one column: unchanged", 1, 4, {0, 5, 0, 40000}, {}, {0, 5, 0, 40000}},
        {"one row: unchanged", 4, 1, {0, 5, 0, 40000}, {}, {0, 5, 0, 40000}},
    };
    for (const Case &c : cases) {
        const std::vector<int32_t> a = c.a.empty() ? std::vector<int32_t>(c.d.size(), 1) : c.a;
        EXPECT_EQ(run(c.d, a, c.w, c.h), c.want) << c.what;
    }
}

// Images with holes, far distances, marks and pixels without amplitude
// (also negative amplitudes, which are not 0) in every width from 2 to 41
// and a few wider, with many holes and with few (steps of eight pixels
// without a hole between steps with holes): each against the rule pixel by
// pixel.
TEST(FillHoles, EveryWidthMatchesThePixelRule) {
    std::mt19937 rng(12345);
    uint32_t holes_pct = 0;
    auto value = [&]() -> uint16_t {
        if (rng() % 100 < holes_pct) return 0;
        const uint32_t k = rng() % 100;
        if (k < 7) return kMark;
        if (k < 35) return uint16_t(0x8000 + rng() % 0x8000);
        return uint16_t(1 + rng() % 0x7FFF);
    };
    auto amplitude = [&]() -> int32_t {
        const uint32_t k = rng() % 100;
        if (k < 30) return 0;
        if (k < 35) return -int32_t(1 + rng() % 1000);
        return int32_t(1 + rng() % 100000);
    };
    std::vector<uint32_t> widths;
    for (uint32_t w = 2; w <= 41; w++) widths.push_back(w);
    for (uint32_t w : {64u, 65u, 321u}) widths.push_back(w);
    for (uint32_t pct : {30u, 2u})
        for (uint32_t w : widths)
            for (uint32_t h : {2u, 3u, 7u}) {
                holes_pct = pct;
                const size_t n = size_t(w) * h;
                Img d(n);
                std::vector<int32_t> a(n);
                for (size_t i = 0; i < n; i++) {
                    d[i] = value();
                    a[i] = amplitude();
                }
                ASSERT_EQ(run(d, a, w, h), fillref::fill(d, offers(d, a), int(w), int(h)))
                    << w << " x " << h << ", " << pct;
            }
}

// Below 32768 mm, the ranges of every frequency from about 4.57 MHz up, the
// chains fill as they did with the int16 filling zq_fhole_u16_k3: the same
// images, whatever the amplitudes.
TEST(FillHoles, DistancesBelow32768AsTheInt16Filling) {
    std::mt19937 rng(777);
    for (uint32_t w : {2u, 9u, 16u, 23u, 80u, 321u})
        for (uint32_t h : {2u, 5u}) {
            const size_t n = size_t(w) * h;
            Img d(n), want(n);
            std::vector<int32_t> a(n);
            for (size_t i = 0; i < n; i++) {
                d[i] = rng() % 4 == 0 ? 0 : uint16_t(rng() % 0x8000);
                a[i] = rng() % 3 == 0 ? 0 : int32_t(rng() % 5000);
            }
            ASSERT_EQ(zq_fhole_u16_k3(want.data(), d.data(), int(w), int(h), 0), 0);
            ASSERT_EQ(run(d, a, w, h), want) << w << " x " << h;
        }
}

// Every path the CPU has against the rule pixel by pixel: every share of
// holes from none to all; widths around each vector width (8, 16, 32) and
// around the 1024 columns a vector path takes at a time (chunk borders, and
// a last vector that overlaps the one before it); one-pixel rows and
// columns; values around 32768 and 65535 and the workers' mark, and
// amplitudes that are 0 only in their low 16 bits or beyond 16 bits either
// way (a pack that truncated them would read them as 0). The filling with
// the blanking that ends the chains (fill_holes_k3_blank) against the same
// image with every pixel without amplitude set to 0.
TEST(FillHoles, EveryPathMatchesThePixelRule) {
    const Paths paths;
    ASSERT_GE(paths.have.size(), 2u);
    printf("paths run here: %s\n", paths.names().c_str());
    std::mt19937 rng(2024);
    uint32_t holes_pm = 0; // per mille
    auto value = [&]() -> uint16_t {
        if (rng() % 1000 < holes_pm) return 0;
        const uint32_t k = rng() % 100;
        if (k < 5) return kMark;
        if (k < 20) return uint16_t(32760 + rng() % 16);
        if (k < 30) return uint16_t(65535 - rng() % 16);
        if (k < 35) return uint16_t(1 + rng() % 4);
        return uint16_t(1 + rng() % 65535);
    };
    const int32_t odd_amps[] = {65536, -65536, 0x7FFF0000, INT32_MIN, INT32_MAX, 32768, -32769, 1, -1};
    auto amplitude = [&]() -> int32_t {
        const uint32_t k = rng() % 100;
        if (k < 30) return 0;
        if (k < 40) return odd_amps[rng() % (sizeof odd_amps / sizeof odd_amps[0])];
        if (k < 45) return -int32_t(1 + rng() % 1000);
        return int32_t(1 + rng() % 100000);
    };
    struct Size {
        uint32_t w, h;
    };
    std::vector<Size> sizes;
    for (uint32_t w = 1; w <= 70; w++)
        for (uint32_t h : {1u, 2u, 3u, 6u}) sizes.push_back({w, h});
    for (uint32_t w : {95u, 96u, 97u, 127u, 128u, 129u, 320u, 1023u, 1024u, 1025u, 1031u, 1040u, 1055u, 1056u, 1088u,
                       2048u, 2079u, 3100u})
        for (uint32_t h : {1u, 2u, 5u}) sizes.push_back({w, h});
    for (uint32_t h : {4u, 17u, 64u}) sizes.push_back({1, h});
    for (uint32_t pm : {0u, 2u, 10u, 50u, 300u, 1000u})
        for (const Size &z : sizes) {
            holes_pm = pm;
            const size_t n = size_t(z.w) * z.h;
            Img d(n);
            std::vector<int32_t> a(n);
            for (size_t i = 0; i < n; i++) {
                d[i] = value();
                a[i] = amplitude();
            }
            const Img want = fillref::fill(d, offers(d, a), int(z.w), int(z.h));
            Img want_blank = want;
            for (size_t i = 0; i < n; i++)
                if (a[i] == 0) want_blank[i] = 0;
            for (const Paths::Path &p : paths.have) {
                ASSERT_TRUE(zq::set_fill_path(p.path));
                ASSERT_EQ(fillref::mismatch(run(d, a, z.w, z.h), want, int(z.w)), "")
                    << p.name << ", " << z.w << " x " << z.h << ", " << pm << " per mille holes";
                Img got(n, 0xBEEF);
                zq::fill_holes_k3_blank(got.data(), d.data(), a.data(), z.w, z.h);
                ASSERT_EQ(fillref::mismatch(got, want_blank, int(z.w)), "")
                    << p.name << ", blanked, " << z.w << " x " << z.h << ", " << pm << " per mille holes";
            }
        }
}
