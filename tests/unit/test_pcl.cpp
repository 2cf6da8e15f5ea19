// Point clouds: documented cases, argument checks, and the four-lane path
// bit-identical to the one-pixel reference path. The pinhole model and the
// radial invariants against NumPy are in tests/peers/test_pcl.py.
#include "zelox.h"
#include "zq_pcl_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Shared intrinsics for the bit-identity tests; the entries are in the same order as the lens
// array of DocumentedCases, whose first two give the principal point pixel.
const float kLens[4] = {4.5f, 2.25f, 210.783f, 204.817f};

// Switches passed through to the point-cloud calls: zcorr passes the correction table zc, extra
// passes the per-pixel table ex and adds a fourth value per point, and z_only keeps one value per
// point.
struct Opts {
    bool zcorr, extra, z_only, depth_is_z;
};

template <class D>
std::vector<float> cloud(const std::vector<D> &dist, int w, int h, const Opts &o, const std::vector<float> &zc,
                         const std::vector<float> &ex, bool scalar) {
    // Values per point: z_only wins over extra, so a z-only cloud has one float per pixel whatever
    // extra says; otherwise there are four floats with extra and three without.
    const int per = o.z_only ? 1 : (o.extra ? 4 : 3);
    // One spare float sits past the last point, preset to -7 like every slot, so an overrun shows
    // up; for example, 5 x 3 with extra gives 5*3*4+1 = 61 floats.
    std::vector<float> out(static_cast<size_t>(w) * h * per + 1, -7.0f);
    // The scalar switch is global, so it is cleared right after the call; otherwise later calls in
    // the same process would stay on the one-pixel path.
    zq_pcl_test_force_scalar(scalar);
    int rc;
    // Picks the entry point from the sample type at compile time, so one helper serves metres in
    // float and millimetres in uint16_t. A table is passed as null when its switch is off, so
    // empty vectors are fine then.
    if constexpr (std::is_same_v<D, float>)
        rc = zq_pcl_get_xyzd_f32(out.data(), dist.data(), o.zcorr ? zc.data() : nullptr, w, h, kLens,
                                 o.extra ? ex.data() : nullptr, o.z_only, o.depth_is_z);
    else
        rc = zq_pcl_get_xyzd_u16(out.data(), dist.data(), o.zcorr ? zc.data() : nullptr, w, h, kLens,
                                 o.extra ? ex.data() : nullptr, o.z_only, o.depth_is_z);
    zq_pcl_test_force_scalar(false);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.back(), -7.0f); // nothing past the last point
    return out;
}

} // namespace

TEST(Pcl, DocumentedCases) {
    // 10 x 3 image (width not a multiple of 4); the principal point is pixel (4, 2).
    const int w = 10, h = 3;
    const float lens[4] = {4.0f, 2.0f, 200.0f, 190.0f};
    // Every pixel is 1500 mm except the first three, which carry 0, 60000 and 65500; all three
    // must come out as the zero point while keeping their extra value.
    std::vector<uint16_t> mm(w * h, 1500);
    mm[0] = 0;
    mm[1] = 60000;
    mm[2] = 65500;
    std::vector<float> ex(w * h);
    for (int i = 0; i < w * h; i++) ex[i] = static_cast<float>(i) + 0.5f;
    std::vector<float> out(w * h * 4, -1.0f);
    // Both depth-is-Z settings must agree at the invalid pixels and at the principal point, where
    // the ray has no sideways part.
    for (uint8_t dz : {0, 1}) {
        ASSERT_EQ(zq_pcl_get_xyzd_u16(out.data(), mm.data(), nullptr, w, h, lens, ex.data(), 0, dz), 0);
        for (int i : {0, 1, 2}) {
            EXPECT_EQ(out[4 * i], 0.0f);
            EXPECT_EQ(out[4 * i + 1], 0.0f);
            EXPECT_EQ(out[4 * i + 2], 0.0f);
            EXPECT_EQ(out[4 * i + 3], ex[i]);
        }
        // Row 2, column 4 is index 24, where x and y are 0 and z is 1500 mm as 1.5 m.
        const int pp = 4 + 2 * w;
        EXPECT_EQ(out[4 * pp], 0.0f);
        EXPECT_EQ(out[4 * pp + 1], 0.0f);
        EXPECT_EQ(out[4 * pp + 2], 1.5f);
        for (int i = 0; i < w * h; i++) EXPECT_EQ(out[4 * i + 3], ex[i]) << i;
    }
    // f32: 60 m and NaN are invalid; depth-is-Z with correction k.
    std::vector<float> m(w * h, 2.0f), k(w * h, 0.25f);
    m[3] = 60.0f;
    m[4] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> o3(w * h * 3), o3k(w * h * 3);
    ASSERT_EQ(zq_pcl_get_xyzd_f32(o3.data(), m.data(), nullptr, w, h, lens, nullptr, 0, 1), 0);
    ASSERT_EQ(zq_pcl_get_xyzd_f32(o3k.data(), m.data(), k.data(), w, h, lens, nullptr, 0, 1), 0);
    for (int c = 0; c < 3; c++) {
        // Pixels 3 and 4 (60 m and NaN) start at floats 9 and 12 of the three-value layout.
        EXPECT_EQ(o3[9 + c], 0.0f);
        EXPECT_EQ(o3[12 + c], 0.0f);
    }
    for (int i = 5; i < w * h; i++) {
        EXPECT_EQ(o3k[3 * i], o3[3 * i]);
        EXPECT_EQ(o3k[3 * i + 1], o3[3 * i + 1]);
        // With depth-is-Z the table only scales z, by 1 + k: 2 m with k = 0.25 gives 2.5 m, while
        // x and y match the uncorrected cloud.
        EXPECT_EQ(o3k[3 * i + 2], 2.0f * 1.25f);
    }
    // A zero table gives the output of no table.
    std::vector<float> zeros(w * h, 0.0f), a(w * h * 3), b(w * h * 3);
    ASSERT_EQ(zq_pcl_get_xyzd_f32(a.data(), m.data(), nullptr, w, h, lens, nullptr, 0, 0), 0);
    ASSERT_EQ(zq_pcl_get_xyzd_f32(b.data(), m.data(), zeros.data(), w, h, lens, nullptr, 0, 0), 0);
    // The comparison is bitwise, so even a sign-of-zero difference would fail.
    EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

TEST(Pcl, RefusesBadArgumentsWithoutWriting) {
    std::vector<float> out(12, 3.0f), d(4, 1.0f);
    std::vector<uint16_t> du(4, 1000);
    const float no_fx[4] = {1, 1, 0, 200}, no_fy[4] = {1, 1, 200, 0};
    // Each null pointer, and a zero in the third or fourth lens entry, returns -22.
    EXPECT_EQ(zq_pcl_get_xyzd_f32(nullptr, d.data(), nullptr, 2, 2, kLens, nullptr, 0, 0), -22);
    EXPECT_EQ(zq_pcl_get_xyzd_f32(out.data(), nullptr, nullptr, 2, 2, kLens, nullptr, 0, 0), -22);
    EXPECT_EQ(zq_pcl_get_xyzd_f32(out.data(), d.data(), nullptr, 2, 2, nullptr, nullptr, 0, 0), -22);
    EXPECT_EQ(zq_pcl_get_xyzd_u16(nullptr, du.data(), nullptr, 2, 2, kLens, nullptr, 0, 0), -22);
    EXPECT_EQ(zq_pcl_get_xyzd_u16(out.data(), nullptr, nullptr, 2, 2, kLens, nullptr, 0, 0), -22);
    EXPECT_EQ(zq_pcl_get_xyzd_u16(out.data(), du.data(), nullptr, 2, 2, nullptr, nullptr, 0, 0), -22);
    EXPECT_EQ(zq_pcl_get_xyzd_u16(out.data(), du.data(), nullptr, 2, 2, no_fx, nullptr, 0, 0), -22);
    EXPECT_EQ(zq_pcl_get_xyzd_f32(out.data(), d.data(), nullptr, 2, 2, no_fy, nullptr, 0, 0), -22);
    // A zero width or a negative height is not an error: the call returns 0 and writes nothing,
    // which the final loop checks together with the refused calls.
    EXPECT_EQ(zq_pcl_get_xyzd_f32(out.data(), d.data(), nullptr, 0, 2, kLens, nullptr, 0, 0), 0);
    EXPECT_EQ(zq_pcl_get_xyzd_f32(out.data(), d.data(), nullptr, 2, -1, kLens, nullptr, 0, 0), 0);
    for (float v : out) EXPECT_EQ(v, 3.0f);
}

// The vector paths (sixteen, eight and four lanes, each where the CPU has
// it) and the one-pixel path give the same bits for every switch
// combination, width remainder and special sample.
enum class Wide { avx512, avx2, four };

void allow(Wide w) {
    // avx512 allows both wide paths, avx2 only the eight-lane one, and four neither, leaving the
    // four-lane and one-pixel paths.
    zq_pcl_test_allow_avx2(w != Wide::four);
    zq_pcl_test_allow_avx512(w == Wide::avx512);
}

TEST(Pcl, VectorPathsMatchReference) {
    // The fixed seed makes a failing width and switch set reproduce on rerun.
    std::mt19937 rng(17);
    // Distances from -1 to 70 m cover negative and too-far samples; corrections range up to 0.2
    // either way.
    std::uniform_real_distribution<float> df(-1.0f, 70.0f), dk(-0.2f, 0.2f);
    std::uniform_int_distribution<int> du(0, 65535);
    for (Wide wide : {Wide::avx512, Wide::avx2, Wide::four})
        for (int w : {1, 3, 4, 5, 8, 13, 16, 17, 24, 29, 45}) {
            allow(wide);
            const int h = 3, n = w * h;
            std::vector<float> f(n), zc(n), ex(n);
            std::vector<uint16_t> u(n);
            for (int i = 0; i < n; i++) {
                f[i] = df(rng);
                zc[i] = dk(rng);
                ex[i] = df(rng);
                u[i] = static_cast<uint16_t>(du(rng));
            }
            // Special samples go in the first pixels: NaN, +inf, a zero millimetre value, -inf and
            // -0, the last two only when n exceeds 3 or 4.
            f[0] = std::numeric_limits<float>::quiet_NaN();
            if (n > 1) f[1] = std::numeric_limits<float>::infinity();
            if (n > 2) u[2] = 0;
            if (n > 3) f[3] = -std::numeric_limits<float>::infinity();
            if (n > 4) f[4] = -0.0f;
            // All 16 combinations of the four switches are run, with bit 0 for zcorr through bit 3
            // for depth_is_z.
            for (int bits = 0; bits < 16; bits++) {
                const Opts o{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
                auto a = cloud(f, w, h, o, zc, ex, false), b = cloud(f, w, h, o, zc, ex, true);
                ASSERT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float)))
                    << "f32 w " << w << " opts " << bits << " path " << static_cast<int>(wide);
                auto c = cloud(u, w, h, o, zc, ex, false), d = cloud(u, w, h, o, zc, ex, true);
                ASSERT_EQ(0, memcmp(c.data(), d.data(), c.size() * sizeof(float)))
                    << "u16 w " << w << " opts " << bits << " path " << static_cast<int>(wide);
            }
        }
    // Leaves both wide paths allowed so later tests run on the widest one the CPU has.
    allow(Wide::avx512);
}

// Every 16-bit distance becomes the same metres on every path: with
// depth-is-Z and z only, the output is d itself (0 from 60000 mm on).
TEST(Pcl, EveryMillimetreValueOnEveryPath) {
    // 256 x 256 pixels hold each uint16_t value exactly once, with pixel i carrying i mm.
    const int w = 256, h = 256;
    std::vector<uint16_t> all(w * h);
    for (int i = 0; i < w * h; i++) all[i] = static_cast<uint16_t>(i);
    const Opts o{false, false, true, true};
    for (Wide wide : {Wide::avx512, Wide::avx2, Wide::four}) {
        allow(wide);
        const std::vector<float> z = cloud(all, w, h, o, {}, {}, false);
        for (int i = 0; i < w * h; i++) {
            // Float equality with i / 1000 is exact: 1500 mm must be exactly 1.5f, and 60000 and
            // above give 0.
            const float want = i < 60000 ? static_cast<float>(i) / 1000.0f : 0.0f;
            ASSERT_EQ(z[i], want) << i << " path " << static_cast<int>(wide);
        }
    }
    allow(Wide::avx512);
}
