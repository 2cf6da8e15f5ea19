// Frame getters, point clouds, colour pictures, IR pictures, lens correction
// and the raw sub-frame entry point, against the fake transport and a test
// driver whose decode writes known samples.
#include "zq_fake.h"
#include "zq_getters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- the test driver ----------------------------------------------------

struct Ctl {
    // Number of frame_decode calls since the test last reset it; tests zero it before a check so
    // they can assert the driver never ran for refused arguments.
    int calls = 0;
    // Decode kind passed on the latest call, -1 until the first one; compared with Getter::kind to
    // prove each getter asks for its own kind.
    int last_kind = -1;
    // Destination room in bytes as handed to the driver; t_decode writes at most half this many
    // samples.
    uint32_t last_dst_size = 0;
    uint32_t last_src_len = 0;
    // Copy of the descriptor the getter passed, so a test can see which width and height reached
    // the driver when the caller gave none.
    zelox_frame_info_t last_desc{};
    // INT_MIN is free to mark "not forced" because the tests force -5, 0 and an over-large count;
    // when forced, dst is left untouched.
    int force_result = INT_MIN; // != INT_MIN: returned instead of the byte count
    uint16_t fixed = 0;         // != 0: every sample has this value
    // Bytes of a binary lens record served by t_lens_data; empty means the driver reports no
    // record and t_lens_data returns nullptr.
    std::vector<uint8_t> lens_rec;
};
// Set by SetUp to the fixture's Ctl and cleared in TearDown; the free hook functions reach test
// state only through it, so they must run only inside a Getters test.
Ctl *g_ctl = nullptr;

// Sample i of decode kind k.
uint16_t sample(int kind, size_t i) {
    if (g_ctl->fixed) return g_ctl->fixed;
    // Kind k's samples lie in 1000(k+1) .. 1000(k+1)+996, so the three kinds never overlap.
    // Example: kind 1, i = 2 gives 2000 + 74 = 2074.
    return static_cast<uint16_t>(1000 * (kind + 1) + (i * 37) % 997);
}

// Replaces the driver's decode: records every argument, then either returns the forced result
// without writing, or writes min(width*height, dst_size/2) samples and returns the bytes written.
// Example: a 7 x 5 frame with dst_size 70 writes 35 samples and returns 70; with dst_size 60 it
// writes 30 and returns 60.
int t_decode(zelox_drv_t *, uint16_t *dst, uint32_t dst_size, int kind, const void *, uint32_t src_len,
             zelox_frame_info_t *fi) {
    Ctl &c = *g_ctl;
    c.calls++;
    c.last_kind = kind;
    c.last_dst_size = dst_size;
    c.last_src_len = src_len;
    // fi is dereferenced unconditionally, so a getter called with a null descriptor must
    // substitute one before reaching the driver.
    c.last_desc = *fi;
    if (c.force_result != INT_MIN) return c.force_result;
    // Widened to size_t before the multiply so large widths and heights cannot overflow 32 bits.
    size_t n = static_cast<size_t>(fi->width) * fi->height;
    if (n > dst_size / 2) n = dst_size / 2;
    for (size_t i = 0; i < n; i++) dst[i] = sample(kind, i);
    return static_cast<int>(2 * n);
}

// Points into lens_rec's storage, so the pointer is valid only until the test assigns a new
// record.
zelox_param_len_bin_t *t_lens_data(zelox_drv_t *) {
    return g_ctl->lens_rec.empty() ? nullptr : reinterpret_cast<zelox_param_len_bin_t *>(g_ctl->lens_rec.data());
}

// Private copies of the fake's operation table and driver row; the overrides go into these so the
// fake's own table stays untouched, and a test can edit g_ops afterwards because g_row points at
// it.
zelox_drv_ops_t g_ops;
zelox_drv_t g_row;

// Installed in SetUp through zq_dev_test_set_drv_lookup. Each call copies afresh from
// fake::lookup, so edits made to g_ops before a later call are replaced by the fake's entries plus
// the two overrides.
zelox_drv_t *t_lookup(zelox_dev_t *dev) {
    zelox_drv_t *r = fake::lookup(dev);
    g_ops = *r->ops;
    g_ops.frame_decode = t_decode;
    g_ops.lens_data_get = t_lens_data;
    g_row = *r;
    g_row.ops = &g_ops;
    return &g_row;
}

// The fake driver's lens for a w x h image.
struct Intr {
    // Principal point and focal lengths in pixels, in the brace order used by drv_lens and by the
    // given-lens branch of PointCloudValues.
    float cx, cy, fx, fy;
};
// Example: an 8 x 6 image gives cx 4, cy 3, fx 200.5, fy 201.25; expect_point uses these whenever
// no lens is passed.
Intr drv_lens(int w, int h) { return {w / 2.0f, h / 2.0f, 200.5f, 201.25f}; }

class Getters : public ::testing::Test {
protected:
    // Declared before ctl and dev, so it is built first and destroyed last.
    fake::Env env;
    Ctl ctl;
    zelox_dev_t dev{};
    // g_ctl and the lookup hook are in place before zelox_dev_open, so the opened device uses
    // t_lookup's driver; the open must return the same handle it was given.
    void SetUp() override {
        g_ctl = &ctl;
        zq_dev_test_set_drv_lookup(t_lookup);
        ASSERT_EQ(zelox_dev_open(&dev), &dev);
    }
    // Frees any lens map a test built, closes the device and clears the observer and the
    // allocation-failure hook, so none of them carries into the next test; g_ctl goes null last.
    void TearDown() override {
        zq_calib_len_uninit_map(zq_priv_get_len_calib_handle(&dev));
        zelox_dev_close(&dev);
        zq_getters_test_set_decoded_observer(nullptr);
        zq_getters_test_fail_allocs(0);
        g_ctl = nullptr;
    }
    // Private state of the open device via fake::priv; NullInfoUsesTheLastFetchedFrame writes its
    // stored frame_info here.
    zelox_dev_priv_t *p() { return fake::priv(&dev); }
    // The three flags go into the config struct in aggregate order: 2D correction, 3D correction,
    // then direct Z.
    void lens_cfg(uint8_t en_2d, uint8_t en_3d, uint8_t direct_z) {
        zelox_lens_calib_cfg_t c{en_2d, en_3d, direct_z};
        zelox_lens_calib_config_set(&dev, &c);
    }
};

// Zeroes the whole descriptor first, so fields the tests don't name, such as meta_size, are 0;
// frame_format is 2 unless a test changes it.
zelox_frame_info_t frame_info(uint32_t w, uint32_t h, uint32_t frame_size) {
    zelox_frame_info_t fi;
    memset(&fi, 0, sizeof(fi));
    fi.width = w;
    fi.height = h;
    fi.frame_size = frame_size;
    fi.frame_format = 2;
    return fi;
}

// ---- getters, uniformly --------------------------------------------------

struct Getter {
    const char *name;
    // Decode kind the getter must request from the driver: 0 for raw, 1 for the distance getters,
    // 2 for gray.
    int kind;
    // Selects which of the two function pointers is set; the other is nullptr.
    bool f32;
    // Factor from driver sample to expected output: 0.001 turns the distance samples into metres,
    // 1 leaves them as they are.
    double scale;
    int (*u16)(zelox_dev_t *, uint16_t *, int, const uint8_t *, int, const zelox_frame_info_t *);
    int (*f)(zelox_dev_t *, float *, int, const uint8_t *, int, const zelox_frame_info_t *);
};

// Seven getters, each run through identical cases; exactly one of u16 and f is non-null in every
// entry.
const Getter kGetters[] = {
    {"dist_raw", 0, false, 1, zelox_frame_get_dist_raw, nullptr},
    {"dist_u16", 1, false, 1, zelox_frame_get_dist_u16, nullptr},
    {"dist_f32", 1, true, 0.001, nullptr, zelox_frame_get_dist_f32},
    {"distance", 1, true, 0.001, nullptr, zelox_frame_get_distance},
    {"gray_u16", 2, false, 1, zelox_frame_get_gray_u16, nullptr},
    {"gray_f32", 2, true, 1, nullptr, zelox_frame_get_gray_f32},
    {"gray", 2, true, 1, nullptr, zelox_frame_get_gray},
};

// Output of a getter as doubles (bytes holds room for len elements).
struct Out {
    int r;
    // Every element of the destination, including those past the written ones, widened to double.
    std::vector<double> v;
};

// Allocates a destination of max(len, 1) elements prefilled with a sentinel (-7 or 0xEEEE), so
// lengths 0 and -1 still pass a valid pointer, and unwritten elements stay recognisable.
Out run(const Getter &g, zelox_dev_t *dev, int len, const std::vector<uint8_t> &src, int src_len,
        const zelox_frame_info_t *fi) {
    Out o;
    if (g.f32) {
        std::vector<float> buf(static_cast<size_t>(len > 0 ? len : 1), -7.0f);
        o.r = g.f(dev, buf.data(), len, src.data(), src_len, fi);
        o.v.assign(buf.begin(), buf.end());
    } else {
        std::vector<uint16_t> buf(static_cast<size_t>(len > 0 ? len : 1), 0xEEEE);
        o.r = g.u16(dev, buf.data(), len, src.data(), src_len, fi);
        o.v.assign(buf.begin(), buf.end());
    }
    return o;
}

} // namespace

TEST_F(Getters, EveryGetterLengthsAndValues) {
    // Frame size 140 is four bytes for each of the 35 pixels; the source holds 148 bytes so
    // src_len 140 is exact and 139 is short.
    const uint32_t w = 7, h = 5, n = w * h, fs = 140;
    const zelox_frame_info_t fi = frame_info(w, h, fs);
    // The byte values don't matter: t_decode ignores the source.
    const std::vector<uint8_t> src(fs + 8, 0x5A);
    for (const Getter &g : kGetters) {
        SCOPED_TRACE(g.name);
        // Destination lengths: one short, exact, odd and even extra room,
        // much larger. The float getters decode into the back half, so
        // every length checks that widening never overtakes the samples.
        struct {
            // Destination length in elements passed to the getter, and the return value expected
            // for it.
            int len;
            int want;
        } lens[] = {{static_cast<int>(n) - 1, 0},
                    {static_cast<int>(n), static_cast<int>(n)},
                    {static_cast<int>(n) + 1, static_cast<int>(n)},
                    {static_cast<int>(n) + 2, static_cast<int>(n)},
                    {static_cast<int>(3 * n), static_cast<int>(n)},
                    {0, 0},
                    {-1, 0}};
        for (auto c : lens) {
            SCOPED_TRACE(c.len);
            // Reset for every length so the "driver must not run" check covers only this call.
            ctl.calls = 0;
            Out o = run(g, &dev, c.len, src, fs, &fi);
            ASSERT_EQ(o.r, c.want);
            if (c.want == 0) {
                EXPECT_EQ(ctl.calls, 0) << "the driver must not run for a short destination";
                continue;
            }
            EXPECT_EQ(ctl.calls, 1);
            EXPECT_EQ(ctl.last_kind, g.kind);
            // At least two bytes per pixel. For a float getter with len 35 the buffer holds 140
            // bytes, and its back half is 70 = 2 x 35.
            EXPECT_GE(ctl.last_dst_size, 2 * n);
            for (uint32_t i = 0; i < n; i++) {
                const double want = sample(g.kind, i) * g.scale;
                // Floats get a relative tolerance of 1e-6 for the scaling; u16 results must match
                // exactly.
                EXPECT_NEAR(o.v[i], want, g.f32 ? 1e-6 * want : 0.0) << i;
            }
        }
        // Source: one byte short of the frame size, then a negative length.
        ctl.calls = 0;
        // Both refused source lengths must return 0 before the driver is reached, checked by the
        // zero call count below.
        EXPECT_EQ(run(g, &dev, n, src, fs - 1, &fi).r, 0);
        EXPECT_EQ(run(g, &dev, n, src, -1, &fi).r, 0);
        EXPECT_EQ(ctl.calls, 0);
        // Driver failures: a negative result, and a byte count beyond the room.
        ctl.force_result = -5;
        EXPECT_EQ(run(g, &dev, n, src, fs, &fi).r, 0);
        ctl.force_result = static_cast<int>(2 * n + 2);
        EXPECT_EQ(run(g, &dev, n, src, fs, &fi).r, 0);
        ctl.force_result = 0;
        EXPECT_EQ(run(g, &dev, n, src, fs, &fi).r, 0);
        // Restores normal decoding before the next getter.
        ctl.force_result = INT_MIN;
        // Handles: NULL, never opened.
        zelox_dev_t closed{};
        EXPECT_EQ(run(g, nullptr, n, src, fs, &fi).r, -1);
        EXPECT_EQ(run(g, &closed, n, src, fs, &fi).r, -1);
    }
}

TEST_F(Getters, NullInfoUsesTheLastFetchedFrame) {
    // Stored descriptor: 3 x 2 pixels, 24 bytes; the getters below pass no descriptor and must use
    // it.
    p()->frame_info = frame_info(3, 2, 24);
    const std::vector<uint8_t> src(24, 0);
    for (const Getter &g : kGetters) {
        SCOPED_TRACE(g.name);
        // With fi null the length limits come from the stored frame, so 5 elements are too few for
        // 6 pixels.
        EXPECT_EQ(run(g, &dev, 5, src, 24, nullptr).r, 0); // below 3 x 2
        EXPECT_EQ(run(g, &dev, 6, src, 24, nullptr).r, 6);
        EXPECT_EQ(ctl.last_desc.width, 3u);
        EXPECT_EQ(ctl.last_desc.height, 2u);
        EXPECT_EQ(run(g, &dev, 6, src, 23, nullptr).r, 0); // below its frame size
    }
}

TEST_F(Getters, MetresAndUnscaledGray) {
    // Every sample is 1500, so the distance float must be 1.5 and the gray float exactly 1500.
    ctl.fixed = 1500;
    const zelox_frame_info_t fi = frame_info(4, 4, 64);
    const std::vector<uint8_t> src(64, 0);
    std::vector<float> out(16);
    ASSERT_EQ(zelox_frame_get_dist_f32(&dev, out.data(), 16, src.data(), 64, &fi), 16);
    for (float v : out) EXPECT_FLOAT_EQ(v, 1.5f);
    ASSERT_EQ(zelox_frame_get_gray_f32(&dev, out.data(), 16, src.data(), 64, &fi), 16);
    // Exact compare: gray is widened without scaling.
    for (float v : out) EXPECT_EQ(v, 1500.0f);
}

namespace {
// One observer callback: its decode kind and a copy of the image it was offered.
struct Seen {
    int kind;
    std::vector<uint16_t> img;
};
// Dereferenced unchecked in observe, so the observer may be registered only while this points at a
// live vector.
std::vector<Seen> *g_seen = nullptr;
// Copies the n samples at call time, so later checks read the recording, not the getter's buffer.
void observe(zelox_dev_t *, int kind, const uint16_t *img, uint32_t n) {
    g_seen->push_back({kind, std::vector<uint16_t>(img, img + n)});
}
} // namespace

// One call of each getter on a 3 x 3 frame; the recording must hold one unscaled u16 image for
// each non-raw getter, in kGetters order.
TEST_F(Getters, DecodedDistanceAndGrayGoToTheRecordingRawNever) {
    std::vector<Seen> seen;
    g_seen = &seen;
    zq_getters_test_set_decoded_observer(observe);
    const zelox_frame_info_t fi = frame_info(3, 3, 36);
    const std::vector<uint8_t> src(36, 0);
    for (const Getter &g : kGetters) ASSERT_EQ(run(g, &dev, 9, src, 36, &fi).r, 9) << g.name;
    // raw is left out; the float getters offer the u16 image before widening
    ASSERT_EQ(seen.size(), 6u);
    // Kinds of the six non-raw entries of kGetters, in order.
    const int kinds[] = {1, 1, 1, 2, 2, 2};
    for (size_t k = 0; k < seen.size(); k++) {
        EXPECT_EQ(seen[k].kind, kinds[k]);
        ASSERT_EQ(seen[k].img.size(), 9u);
        // Even for the float getters the recorded values are the driver's samples, not metres.
        for (size_t i = 0; i < 9; i++) EXPECT_EQ(seen[k].img[i], sample(kinds[k], i));
    }
    g_seen = nullptr;
}

// ---- point clouds ----------------------------------------------------------

namespace {

// The four call shapes: plain XYZ, XYZ plus distance, XYZ plus a packed colour, and XYZ plus an IR
// colour.
enum class PclKind { xyz, xyzd, xyzd_colour, xyzi };

struct PclCall {
    const char *name;
    PclKind kind;
    // Floats written per point: 3 for plain XYZ, 4 for the others.
    int per_point;
};
const PclCall kPcl[] = {{"pcl", PclKind::xyz, 3},
                        {"xyzd", PclKind::xyzd, 4},
                        {"xyzd colour", PclKind::xyzd_colour, 4},
                        {"xyzi", PclKind::xyzi, 4}};

// Maps each shape onto its library entry point. The colour variant always uses the range 0.5 ..
// 3.0, which PointCloudValues reproduces with zelox_cmap_dist_f32_to_RGB; gray, gray_len and
// balance reach only the xyzi call.
int pcl(zelox_dev_t *dev, const PclCall &c, float *dst, int dst_len, const float *dist, int dist_len, int w, int h,
        const zelox_len_param_t *lens, const float *gray = nullptr, int gray_len = 0, int16_t balance = 0) {
    switch (c.kind) {
    case PclKind::xyz: return zelox_frame_get_pcl(dev, dst, dst_len, dist, dist_len, w, h, lens);
    case PclKind::xyzd: return zelox_frame_get_pcl_xyzd(dev, dst, dst_len, dist, dist_len, w, h, false, 0, 0, lens);
    case PclKind::xyzd_colour:
        return zelox_frame_get_pcl_xyzd(dev, dst, dst_len, dist, dist_len, w, h, true, 0.5f, 3.0f, lens);
    case PclKind::xyzi:
        return zelox_frame_get_pcl_xyzi(dev, dst, dst_len, dist, dist_len, gray, gray_len, w, h, balance, lens);
    }
    // Not reached for the four enumerators; keeps every path returning a value.
    return -1;
}

// Independent back-projection of one pixel.
void expect_point(const float *pt, int u, int v, float d, Intr k, bool direct_z, float corr = 0.0f) {
    const double x = (u - k.cx) * d / k.fx;
    const double y = (v - k.cy) * d / k.fy;
    // Computed in double so the 1e-5 tolerance covers only the library's own rounding.
    const double z = direct_z ? d + d * corr : std::sqrt(double(d) * d - x * x - y * y) + d * corr;
    EXPECT_NEAR(pt[0], x, 1e-5) << u << "," << v;
    EXPECT_NEAR(pt[1], y, 1e-5) << u << "," << v;
    EXPECT_NEAR(pt[2], z, 1e-5) << u << "," << v;
}

// Example: ramp(3, 1, 0.01) gives 1, 1.01, 1.02.
std::vector<float> ramp(int n, float a, float step) {
    std::vector<float> d(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) d[static_cast<size_t>(i)] = a + step * static_cast<float>(i);
    return d;
}

// Packs R into the low byte, then G and B; the bytes are promoted to int before the shifts.
uint32_t packed(const uint8_t *rgb) { return rgb[0] | rgb[1] << 8 | rgb[2] << 16; }

} // namespace

TEST_F(Getters, PointCloudLengthsSizesAndHandles) {
    const int w = 6, h = 4, n = w * h;
    // gray is used only by the xyzi shape.
    const std::vector<float> dist = ramp(n, 1.0f, 0.01f), gray = ramp(n, 10.0f, 50.0f);
    for (const PclCall &c : kPcl) {
        SCOPED_TRACE(c.name);
        const int need = n * c.per_point;
        // Four spare floats past the needed length stay at -9 to catch writes beyond the points.
        std::vector<float> out(static_cast<size_t>(need) + 4, -9.0f);
        // One float short must give 0 and leave even the first element unwritten.
        EXPECT_EQ(pcl(&dev, c, out.data(), need - 1, dist.data(), n, w, h, nullptr, gray.data(), n), 0);
        EXPECT_EQ(out[0], -9.0f);
        EXPECT_EQ(pcl(&dev, c, out.data(), need, dist.data(), n, w, h, nullptr, gray.data(), n), n);
        EXPECT_EQ(out[static_cast<size_t>(need)], -9.0f) << "nothing beyond the points";
        // One distance sample fewer than w x h pixels.
        EXPECT_EQ(pcl(&dev, c, out.data(), need, dist.data(), n - 1, w, h, nullptr, gray.data(), n), 0);
        struct {
            int w, h;
        } bad[] = {{0, h}, {w, 0}, {-w, -h}, {-1, 1}, {1, INT_MAX}};
        for (auto b : bad) EXPECT_EQ(pcl(&dev, c, out.data(), need, dist.data(), n, b.w, b.h, nullptr), 0);
        EXPECT_EQ(pcl(&dev, c, nullptr, need, dist.data(), n, w, h, nullptr), 0);
        EXPECT_EQ(pcl(&dev, c, out.data(), need, nullptr, n, w, h, nullptr), 0);
        zelox_dev_t closed{};
        EXPECT_EQ(pcl(nullptr, c, out.data(), need, dist.data(), n, w, h, nullptr), 0);
        EXPECT_EQ(pcl(&closed, c, out.data(), need, dist.data(), n, w, h, nullptr), 0);
        // A lens without focal length is refused, not reported as success.
        zelox_len_param_t flat{};
        flat.cx = 1;
        EXPECT_EQ(pcl(&dev, c, out.data(), need, dist.data(), n, w, h, &flat), 0);
        // Temporary buffers that cannot be allocated.
        if (c.kind == PclKind::xyzd_colour || c.kind == PclKind::xyzi) {
            zq_getters_test_fail_allocs(1);
            EXPECT_EQ(pcl(&dev, c, out.data(), need, dist.data(), n, w, h, nullptr, gray.data(), n), 0);
            zq_getters_test_fail_allocs(0);
        }
    }
    // No lens given and none in the driver.
    g_ops.lens_param_get = nullptr;
    // Room for four floats per point, enough for every shape.
    std::vector<float> out(static_cast<size_t>(n) * 4);
    for (const PclCall &c : kPcl) EXPECT_EQ(pcl(&dev, c, out.data(), n * 4, dist.data(), n, w, h, nullptr), 0);
}

TEST_F(Getters, PointCloudValues) {
    const int w = 8, h = 6, n = w * h;
    // Gray values 0, 41, ... up to 1927 over the 48 pixels.
    const std::vector<float> dist = ramp(n, 0.6f, 0.05f), gray = ramp(n, 0.0f, 41.0f);
    zelox_len_param_t given{};
    given.cx = 3.25f;
    given.cy = 2.5f;
    given.fx = 5.0f;
    given.fy = 6.0f;
    // Set globally first so the final check can show the gray palette of the xyzi call did not
    // replace it.
    ASSERT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_JET));
    // Both direct-Z settings, with 2D and 3D correction off, so points depend only on the lens.
    for (int direct_z = 0; direct_z < 2; direct_z++) {
        lens_cfg(0, 0, static_cast<uint8_t>(direct_z));
        for (const zelox_len_param_t *lens :
             {static_cast<const zelox_len_param_t *>(nullptr), static_cast<const zelox_len_param_t *>(&given)}) {
            // Intrinsics the points must follow: the given lens when passed, else the fake
            // driver's for 8 x 6.
            const Intr k = lens ? Intr{lens->cx, lens->cy, lens->fx, lens->fy} : drv_lens(w, h);
            for (const PclCall &c : kPcl) {
                SCOPED_TRACE(std::string(c.name) + (lens ? " given lens" : " driver lens") +
                             (direct_z ? " direct z" : ""));
                std::vector<float> out(static_cast<size_t>(n * c.per_point));
                ASSERT_EQ(
                    pcl(&dev, c, out.data(), n * c.per_point, dist.data(), n, w, h, lens, gray.data(), n - 5, 100), n);
                // Colours the fourth value must carry (R | G << 8 | B << 16).
                std::vector<uint8_t> rgb(static_cast<size_t>(n) * 3);
                if (c.kind == PclKind::xyzd_colour) {
                    // Reference colours from the same range the colour shape uses, under the
                    // current JET palette.
                    ASSERT_EQ(zelox_cmap_dist_f32_to_RGB(rgb.data(), n * 3, dist.data(), n, ZELOX_CMAP_OUTFMT_RGB, 0.5f,
                                                         3.0f, nullptr),
                              n);
                } else if (c.kind == PclKind::xyzi) {
                    // Reference IR colours: the gray palette with equalisation off over 0 .. 1888,
                    // for the n - 5 gray samples.
                    zelox_cmap_cfg_t gcfg{ZELOX_CMAP_GRAY, 0};
                    ASSERT_EQ(zelox_cmap_dist_f32_to_RGB(rgb.data(), n * 3, gray.data(), n - 5, ZELOX_CMAP_OUTFMT_RGB,
                                                         0.0f, 2088.0f - 200.0f, &gcfg),
                              n - 5);
                }
                for (int v = 0; v < h; v++) {
                    for (int u = 0; u < w; u++) {
                        const size_t i = static_cast<size_t>(v * w + u);
                        const float *pt = &out[i * static_cast<size_t>(c.per_point)];
                        expect_point(pt, u, v, dist[i], k, direct_z != 0);
                        if (c.kind == PclKind::xyzd) {
                            EXPECT_EQ(pt[3], dist[i]);
                        }
                        if (c.kind == PclKind::xyzd_colour) {
                            EXPECT_EQ(pt[3], static_cast<float>(packed(&rgb[i * 3])));
                        }
                        if (c.kind == PclKind::xyzi) {
                            // Points past the gray image expect colour 0.
                            const uint32_t want = i < static_cast<size_t>(n - 5) ? packed(&rgb[i * 3]) : 0u;
                            EXPECT_EQ(pt[3], static_cast<float>(want)) << i;
                            // The gray palette gives equal R and G, which confirms the reference
                            // is a gray level.
                            EXPECT_EQ(want & 0xFF, (want >> 8) & 0xFF); // a gray level
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(zelox_cmap_palette_get(), ZELOX_CMAP_JET) << "the gray palette was for that call only";
}

// Balance is accepted only within -1024 .. 1024; just outside, and at both int16_t extremes, the
// call returns 0.
TEST_F(Getters, PointCloudIrBalanceBounds) {
    const int w = 2, h = 2, n = 4;
    const float dist[n] = {1, 1, 1, 1}, gray[n] = {0, 500, 1000, 5000};
    float out[n * 4];
    struct {
        int16_t balance;
        int want;
    } cases[] = {{-1025, 0}, {-1024, n}, {0, n}, {1024, n}, {1025, 0}, {INT16_MIN, 0}, {INT16_MAX, 0}};
    for (auto c : cases) {
        EXPECT_EQ(zelox_frame_get_pcl_xyzi(&dev, out, n * 4, dist, n, gray, n, w, h, c.balance, nullptr), c.want)
            << c.balance;
    }
    // Balance 1024: range 0 .. 40, so 500 and more are white.
    ASSERT_EQ(zelox_frame_get_pcl_xyzi(&dev, out, n * 4, dist, n, gray, n, w, h, 1024, nullptr), n);
    // Gray 0 maps to black, packed as 0.
    EXPECT_EQ(out[3], 0.0f);
    // Gray 500 maps to white, all three bytes 0xFF.
    EXPECT_EQ(out[7], static_cast<float>(0xFFFFFF));
    // No gray image: every colour is 0.
    ASSERT_EQ(zelox_frame_get_pcl_xyzi(&dev, out, n * 4, dist, n, nullptr, 0, w, h, 0, nullptr), n);
    for (int i = 0; i < n; i++) EXPECT_EQ(out[i * 4 + 3], 0.0f);
}

namespace {
// A binary lens record with a W0 x H0 table whose entry (r, c) is
// (r * 100 + c) / 10000, and n_grad values announced.
std::vector<uint8_t> lens_record(uint32_t W0, uint32_t H0, uint32_t n_grad) {
    // Header plus four bytes per entry, zero-filled, so unset header bytes are 0.
    std::vector<uint8_t> rec(ZQ_LEN_BIN_OFS_DATA + static_cast<size_t>(W0) * H0 * 4, 0);
    rec[0] = 4;
    memcpy(&rec[ZQ_LEN_BIN_OFS_WIDTH], &W0, 4);
    memcpy(&rec[ZQ_LEN_BIN_OFS_HEIGHT], &H0, 4);
    memcpy(&rec[ZQ_LEN_BIN_OFS_N_GRAD], &n_grad, 4);
    for (uint32_t r = 0; r < H0; r++) {
        for (uint32_t c = 0; c < W0; c++) {
            float v = static_cast<float>(r * 100 + c) / 10000.0f;
            memcpy(&rec[ZQ_LEN_BIN_OFS_DATA + (static_cast<size_t>(r) * W0 + c) * 4], &v, 4);
        }
    }
    return rec;
}
} // namespace

TEST_F(Getters, PointCloudCorrectionTable) {
    const int w = 4, h = 3, n = w * h;
    // Constant depth, so every point's change comes from the table entry alone.
    const std::vector<float> dist(static_cast<size_t>(n), 1.25f);
    struct {
        const char *name;
        uint32_t W0, H0, n_grad;
        uint8_t en_3d;
        int step; // 0: not used
    } cases[] = {
        {"twice the size, every second entry", 8, 6, 48, 1, 2},
        {"same size", 4, 3, 12, 1, 1},
        {"three times", 12, 9, 108, 1, 3},
        {"switch off", 4, 3, 12, 0, 0},
        {"smaller", 2, 3, 6, 1, 0},
        {"width not a multiple", 5, 3, 15, 1, 0},
        {"height not a multiple", 4, 4, 16, 1, 0},
        {"table shorter than announced", 8, 6, 47, 1, 0},
    };
    // Cases with step s expect pixel (u, v) of the 4 x 3 image to use table entry (v*s, u*s);
    // every step-0 case expects no correction: switched off, smaller than the image, sizes not a
    // whole multiple, or fewer values announced than the table holds (47 < 48).
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, served through t_lens_data.
        ctl.lens_rec = lens_record(c.W0, c.H0, c.n_grad);
        // Direct Z on, so the expected Z is d * (1 + entry).
        lens_cfg(0, c.en_3d, 1);
        std::vector<float> out(static_cast<size_t>(n) * 3);
        // A rejected table still gives all n points, just uncorrected.
        ASSERT_EQ(zelox_frame_get_pcl(&dev, out.data(), n * 3, dist.data(), n, w, h, nullptr), n);
        for (int v = 0; v < h; v++) {
            for (int u = 0; u < w; u++) {
                // Example: step 2 at u = 1, v = 2 reads entry (4, 2) = 402 / 10000 = 0.0402, so Z
                // = 1.25 * 1.0402.
                const float k = c.step ? static_cast<float>(v * c.step * 100 + u * c.step) / 10000.0f : 0.0f;
                expect_point(&out[static_cast<size_t>(v * w + u) * 3], u, v, 1.25f, drv_lens(w, h), true, k);
            }
        }
    }
    // The table copy that cannot be allocated.
    ctl.lens_rec = lens_record(4, 3, 12);
    lens_cfg(0, 1, 1);
    std::vector<float> out(static_cast<size_t>(n) * 3);
    // Copying the table fails, and the whole call must report 0 rather than uncorrected points.
    zq_getters_test_fail_allocs(1);
    EXPECT_EQ(zelox_frame_get_pcl(&dev, out.data(), n * 3, dist.data(), n, w, h, nullptr), 0);
}

// ---- colour pictures ----------------------------------------------------------

namespace {

// Pixel layouts by name: R, G, B, A (0xFF) and _ (0x00), byte by byte.
const char *const kLayoutNames[ZELOX_CMAP_OUTFMT_COUNT] = {"RGB",  "RGBA", "BGR",  "BGRA",
                                                           "RGB_", "BGR_", "ARGB", "ABGR"};

// The int format is copied into the enumeration with memcpy so values outside the listed ones can
// be passed; 2-byte sources go to the u16 converter, others to the float one.
template <class T>
int to_rgb(uint8_t *dst, int dst_len, const T *src, int n, int fmt, T min, T max, const zelox_cmap_cfg_t *cfg) {
    zelox_cmap_outfmt_e f;
    memcpy(&f, &fmt, 4);
    if constexpr (sizeof(T) == 2)
        return zelox_cmap_dist_u16_to_RGB(dst, dst_len, src, n, f, min, max, cfg);
    else
        return zelox_cmap_dist_f32_to_RGB(dst, dst_len, src, n, f, min, max, cfg);
}

// Builds an RGB reference (format 0), then checks every layout at three lengths against it: each
// written byte must equal the matching R, G, B or constant byte, and every later byte must keep
// its sentinel.
template <class T>
void check_layouts(const std::vector<T> &src, T min, T max) {
    const int n = static_cast<int>(src.size());
    std::vector<uint8_t> rgb(static_cast<size_t>(n) * 3);
    // Reference from the plain RGB layout, with the current palette.
    ASSERT_EQ(to_rgb(rgb.data(), n * 3, src.data(), n, 0, min, max, nullptr), n);
    for (int fmt = 0; fmt < ZELOX_CMAP_OUTFMT_COUNT; fmt++) {
        const std::string L = kLayoutNames[fmt];
        const int bpp = static_cast<int>(L.size());
        SCOPED_TRACE(L);
        // Exact, one byte short (one pixel less), and extra room.
        for (int len : {n * bpp, n * bpp - 1, n * bpp + bpp + 1}) {
            // Whole pixels that fit, capped at n. Example: n = 23, RGBA: len 92 gives 23, 91 gives
            // 22, 97 gives 23.
            const int want = len / bpp < n ? len / bpp : n;
            // (n + 2) x 4 bytes covers the largest length, n x 4 + 5; 0x5C marks bytes that must
            // stay unwritten.
            std::vector<uint8_t> out(static_cast<size_t>(n + 2) * 4, 0x5C);
            ASSERT_EQ(to_rgb(out.data(), len, src.data(), n, fmt, min, max, nullptr), want) << len;
            for (int i = 0; i < want; i++) {
                for (int b = 0; b < bpp; b++) {
                    const uint8_t got = out[static_cast<size_t>(i * bpp + b)];
                    uint8_t exp = 0;
                    switch (L[static_cast<size_t>(b)]) {
                    case 'R': exp = rgb[static_cast<size_t>(i) * 3]; break;
                    case 'G': exp = rgb[static_cast<size_t>(i) * 3 + 1]; break;
                    case 'B': exp = rgb[static_cast<size_t>(i) * 3 + 2]; break;
                    case 'A': exp = 0xFF; break;
                    default: exp = 0x00; break;
                    }
                    ASSERT_EQ(got, exp) << "pixel " << i << " byte " << b;
                }
            }
            // Nothing may be written past the last whole pixel.
            for (size_t b = static_cast<size_t>(want * bpp); b < out.size(); b++) ASSERT_EQ(out[b], 0x5C) << b;
        }
    }
}

} // namespace

TEST(CmapOut, EveryLayoutMapsTheWholeRange) {
    ASSERT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_RAINBOW));
    std::vector<uint16_t> u;
    // 0 .. 5500 in steps of 250, reaching below and above the range 500 .. 5000.
    for (int i = 0; i < 23; i++) u.push_back(static_cast<uint16_t>(i * 250));
    check_layouts<uint16_t>(u, 500, 5000);
    std::vector<float> f;
    // -0.3 .. 5.2 around the range 0 .. 4.5, followed by NaN and infinity.
    for (int i = 0; i < 23; i++) f.push_back(0.25f * static_cast<float>(i) - 0.3f);
    f.push_back(NAN);
    f.push_back(INFINITY);
    check_layouts<float>(f, 0.0f, 4.5f);
    // The range reaches both ends of the palette in every layout.
    uint8_t lo[4], hi[4];
    // Just above the bottom and exactly at the top of the range.
    const float ends[] = {0.0f + 1e-6f, 4.5f};
    ASSERT_EQ(to_rgb(lo, 4, &ends[0], 1, ZELOX_CMAP_OUTFMT_ABGR, 0.0f, 4.5f, nullptr), 1);
    ASSERT_EQ(to_rgb(hi, 4, &ends[1], 1, ZELOX_CMAP_OUTFMT_ABGR, 0.0f, 4.5f, nullptr), 1);
    // Different bytes prove both ends of the palette are reached.
    EXPECT_NE(memcmp(lo, hi, 4), 0);
}

TEST(CmapOut, RefusedArguments) {
    uint8_t out[16];
    const uint16_t u[2] = {1, 2};
    const float f[2] = {1, 2};
    // Values outside the list but inside the enumeration's range (C callers
    // may pass anything; C++ can only form these without undefined behaviour).
    for (int fmt : {8, 9, 15}) {
        // Format values outside the list give -22 for both source types.
        EXPECT_EQ(to_rgb(out, 16, u, 2, fmt, uint16_t(0), uint16_t(9), nullptr), -22) << fmt;
        EXPECT_EQ(to_rgb(out, 16, f, 2, fmt, 0.0f, 9.0f, nullptr), -22) << fmt;
    }
    // Null destination or source gives -22 for both types.
    EXPECT_EQ(to_rgb<uint16_t>(nullptr, 16, u, 2, 0, 0, 9, nullptr), -22);
    EXPECT_EQ(to_rgb<uint16_t>(out, 16, nullptr, 2, 0, 0, 9, nullptr), -22);
    EXPECT_EQ(to_rgb<float>(nullptr, 16, f, 2, 0, 0, 9, nullptr), -22);
    EXPECT_EQ(to_rgb<float>(out, 16, nullptr, 2, 0, 0, 9, nullptr), -22);
    // Negative lengths give 0, not an error code.
    EXPECT_EQ(to_rgb<uint16_t>(out, -4, u, 2, 0, 0, 9, nullptr), 0);
    EXPECT_EQ(to_rgb<uint16_t>(out, 16, u, -2, 0, 0, 9, nullptr), 0);
    // Two bytes cannot hold one four-byte RGBA pixel.
    EXPECT_EQ(to_rgb<float>(out, 2, f, 2, 1, 0, 9, nullptr), 0); // not one whole pixel
}

TEST(CmapOut, ConfigurationPaletteAppliesToTheCallOnly) {
    ASSERT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_VIRIDIS));
    const uint16_t src[6] = {0, 100, 900, 1700, 2500, 4000};
    uint8_t want[18], got[18];
    // Reference bytes with HOT set globally.
    ASSERT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_HOT));
    ASSERT_EQ(zelox_cmap_dist_u16_to_RGB(want, 18, src, 6, ZELOX_CMAP_OUTFMT_RGB, 0, 4000, nullptr), 6);
    ASSERT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_VIRIDIS));
    zelox_cmap_cfg_t cfg{ZELOX_CMAP_HOT, 0};
    // VIRIDIS is global again; the config's HOT must give the reference bytes and leave the global
    // palette unchanged.
    ASSERT_EQ(zelox_cmap_dist_u16_to_RGB(got, 18, src, 6, ZELOX_CMAP_OUTFMT_RGB, 0, 4000, &cfg), 6);
    EXPECT_EQ(memcmp(want, got, 18), 0);
    EXPECT_EQ(zelox_cmap_palette_get(), ZELOX_CMAP_VIRIDIS);
    // An equalisation switch other than 1 is off.
    cfg.histeq_en = 2;
    ASSERT_EQ(zelox_cmap_dist_u16_to_RGB(got, 18, src, 6, ZELOX_CMAP_OUTFMT_RGB, 0, 4000, &cfg), 6);
    EXPECT_EQ(memcmp(want, got, 18), 0);
    // A palette outside the list keeps the current one.
    uint32_t bad = 64;
    memcpy(&cfg.color_palette, &bad, 4);
    // New reference with the current VIRIDIS palette; the bad config must match it.
    ASSERT_EQ(zelox_cmap_dist_u16_to_RGB(want, 18, src, 6, ZELOX_CMAP_OUTFMT_RGB, 0, 4000, nullptr), 6);
    ASSERT_EQ(zelox_cmap_dist_u16_to_RGB(got, 18, src, 6, ZELOX_CMAP_OUTFMT_RGB, 0, 4000, &cfg), 6);
    EXPECT_EQ(memcmp(want, got, 18), 0);
    // Palette setter bounds.
    EXPECT_FALSE(zelox_cmap_palette_set(static_cast<zelox_cmap_palette_e>(ZELOX_CMAP_COUNT)));
    EXPECT_FALSE(zelox_cmap_palette_set(static_cast<zelox_cmap_palette_e>(127)));
    EXPECT_EQ(zelox_cmap_palette_get(), ZELOX_CMAP_VIRIDIS);
    EXPECT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_PRISM));
    EXPECT_EQ(zelox_cmap_palette_get(), ZELOX_CMAP_PRISM);
}

TEST(CmapOutThreaded, PalettesOfConcurrentCallsStayApart) {
    ASSERT_TRUE(zelox_cmap_palette_set(ZELOX_CMAP_JET));
    // Values 0 .. 4095 over the range 0 .. 4096 cover the whole palette.
    std::vector<float> src = ramp(4096, 0.0f, 1.0f);
    const int n = static_cast<int>(src.size());
    std::vector<uint8_t> jet(static_cast<size_t>(n) * 3), hot(static_cast<size_t>(n) * 3);
    zelox_cmap_cfg_t cfg_hot{ZELOX_CMAP_HOT, 0};
    ASSERT_EQ(zelox_cmap_dist_f32_to_RGB(jet.data(), n * 3, src.data(), n, ZELOX_CMAP_OUTFMT_RGB, 0, 4096, nullptr), n);
    ASSERT_EQ(zelox_cmap_dist_f32_to_RGB(hot.data(), n * 3, src.data(), n, ZELOX_CMAP_OUTFMT_RGB, 0, 4096, &cfg_hot),
              n);
    // Both palettes must differ on this input, or the thread checks would prove nothing.
    ASSERT_NE(jet, hot);
    // Each thread counts its own mismatches; the counts are read after both joins.
    std::atomic<int> bad_a{0}, bad_b{0};
    // 200 calls with HOT in the config while the other thread uses the global JET; every output
    // must match its single-threaded reference.
    std::thread a([&] {
        std::vector<uint8_t> out(jet.size());
        for (int k = 0; k < 200; k++) {
            zelox_cmap_dist_f32_to_RGB(out.data(), n * 3, src.data(), n, ZELOX_CMAP_OUTFMT_RGB, 0, 4096, &cfg_hot);
            if (out != hot) bad_a++;
        }
    });
    std::thread b([&] {
        std::vector<uint8_t> out(jet.size());
        for (int k = 0; k < 200; k++) {
            zelox_cmap_dist_f32_to_RGB(out.data(), n * 3, src.data(), n, ZELOX_CMAP_OUTFMT_RGB, 0, 4096, nullptr);
            if (out != jet) bad_b++;
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(bad_a.load(), 0);
    EXPECT_EQ(bad_b.load(), 0);
    // The config palette never became the global one.
    EXPECT_EQ(zelox_cmap_palette_get(), ZELOX_CMAP_JET);
}

// ---- IR pictures --------------------------------------------------------------

TEST(CmapIr, Values) {
    struct Case {
        const char *name;
        std::vector<uint16_t> src;
        // Balance as passed to both IR converters.
        int balance;
        std::vector<uint8_t> want;
    } cases[] = {
        {"all saturated", std::vector<uint16_t>(9, 40000), 0, std::vector<uint8_t>(9, 255)},
        {"all zero", std::vector<uint16_t>(5, 0), 0, std::vector<uint8_t>(5, 0)},
        // mean of the three below 32768 is 200; divisor 200 - (0 - 640) = 840
        {"balance 0", {100, 200, 300, 40000}, 0, {15, 30, 45, 255}},
        // divisor 200 - (700 - 640) = 140
        {"balance 700", {100, 200, 300, 40000}, 700, {91, 182, 255, 255}},
        // mean 150 is not above 1000 - 640: divisor 1
        {"balance 1000", {1, 2, 300, 297}, 1000, {128, 255, 255, 255}},
        // mean 200.5 truncates to 200, not above 840 - 640: divisor 1
        {"mean just at the bound", {1, 2, 200, 201, 199, 200}, 840, {128, 255, 255, 255, 255, 255}},
        // mean 2.5 above 0: divisor trunc(2.5) = 2
        {"divisor truncated", {2, 3}, 640, {128, 192}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.src.size());
        // One sentinel byte past the n outputs must stay 0x77.
        std::vector<uint8_t> out(static_cast<size_t>(n) + 1, 0x77);
        ASSERT_EQ(zelox_cmap_gray_u16_to_IR(out.data(), n, c.src.data(), n, c.balance), n);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.want);
        EXPECT_EQ(out.back(), 0x77);
        std::vector<float> f(c.src.begin(), c.src.end());
        // The float path must give the same bytes as the u16 one.
        for (auto &v : f) v += 0.75f; // truncated away
        std::fill(out.begin(), out.end(), 0x77);
        ASSERT_EQ(zelox_cmap_gray_f32_to_IR(out.data(), n, f.data(), n, c.balance), n);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.want);
    }
}

TEST(CmapIr, LengthsAndOddSamples) {
    const uint16_t u[4] = {10, 20, 30, 40};
    uint8_t out[8];
    memset(out, 0x77, sizeof(out));
    // Nothing may be written when the check fails.
    EXPECT_EQ(zelox_cmap_gray_u16_to_IR(out, 3, u, 4, 0), 0) << "destination shorter than the source";
    EXPECT_EQ(out[0], 0x77);
    // An empty or negative source gives 0; null pointers give -22.
    EXPECT_EQ(zelox_cmap_gray_u16_to_IR(out, 4, u, 0, 0), 0);
    EXPECT_EQ(zelox_cmap_gray_u16_to_IR(out, 4, u, -3, 0), 0);
    EXPECT_EQ(zelox_cmap_gray_u16_to_IR(nullptr, 4, u, 4, 0), -22);
    EXPECT_EQ(zelox_cmap_gray_u16_to_IR(out, 4, nullptr, 4, 0), -22);
    EXPECT_EQ(zelox_cmap_gray_f32_to_IR(nullptr, 4, nullptr, 4, 0), -22);
    // Extreme balances and samples have defined results.
    const float f[6] = {NAN, -5.0f, 1e20f, -1e20f, INFINITY, 33000.5f};
    // Every balance, including the int extremes, must convert all six samples.
    for (int b : {INT_MIN, -1, 0, INT_MAX}) {
        ASSERT_EQ(zelox_cmap_gray_f32_to_IR(out, 6, f, 6, b), 6);
        EXPECT_EQ(out[0], 0); // NaN counts as 0
        EXPECT_EQ(out[1], 0); // negative
        EXPECT_EQ(out[3], 0);
        if (b != INT_MIN) { // -1e20 (saturated) pulls the mean far below b - 640: divisor 1
            EXPECT_EQ(out[2], 255);
            EXPECT_EQ(out[4], 255);
        }
        // The u16 path must also accept every extreme balance; its bytes are not checked here.
        ASSERT_EQ(zelox_cmap_gray_u16_to_IR(out, 4, u, 4, b), 4);
    }
}

namespace {
// Which IR form runs: the widest the CPU has, at most eight lanes, or the
// reference.
enum class IrForm { avx512, avx2, ref };
// The reference form forbids both vector forms; the eight-lane form allows AVX2 only; the
// sixteen-lane form allows both.
void ir_form(IrForm f) {
    zq_getters_test_ir_allow_avx2(f != IrForm::ref);
    zq_getters_test_ir_allow_avx512(f == IrForm::avx512);
}
} // namespace

// Every form (sixteen, eight lanes, reference) against the rule written out: every
// 16-bit value, divisors across the range the eight-lane form takes and
// beyond it, odd lengths and offsets.
TEST(CmapIr, FormsAgreeWithTheRule) {
    // 40503 is odd, so the first 65536 entries hold each 16-bit value exactly once; 37 more
    // follow.
    std::vector<uint16_t> all(65536 + 37);
    for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint16_t>((i * 40503u) & 0xFFFFu);
    std::vector<float> fl(all.size());
    const float odd[] = {NAN, -INFINITY, INFINITY, -1e20f, 3e9f, -0.99f, 0.99f, 32767.9f, 32768.0f, -2147483648.0f};
    for (size_t i = 0; i < fl.size(); i++) {
        // Quarter fractions 0, 0.25, 0.5 and 0.75 that truncation must drop; every 97th entry from
        // index 5 gets one of the odd values in turn.
        fl[i] = static_cast<float>(all[i]) + static_cast<float>(i % 4) * 0.25f;
        if (i % 97 == 5) fl[i] = odd[(i / 97) % (sizeof odd / sizeof odd[0])];
    }
    // The rule: mean of the samples below 32768 (each truncated, NaN as 0)
    // in single precision, divisor mean - (balance - 640) truncated when
    // the truncated mean is above balance - 640, else 1; bytes
    // min(s * 128 / divisor, 255), 0 for s <= 0.
    auto sample = [](float v) -> int64_t {
        if (std::isnan(v)) return 0;
        if (v <= -2147483648.0f) return INT32_MIN;
        if (v >= 2147483520.0f) return 2147483520;
        return static_cast<int64_t>(v);
    };
    // Example, the "balance 0" case: samples 100, 200, 300 below 32768 give mean 200; t = -640 and
    // 200 > t, so the divisor is 840, and 300 * 128 / 840 = 45.
    auto rule = [](const std::vector<int64_t> &s, int balance) {
        int64_t sum = 0, cnt = 0;
        for (int64_t v : s)
            if (v < 32768) sum += v, cnt++;
        int64_t d = 1;
        if (cnt > 0) {
            const float mean = static_cast<float>(sum) / static_cast<float>(cnt);
            const int64_t t = static_cast<int64_t>(balance) - 640;
            if (static_cast<int64_t>(mean) > t)
                d = std::max<int64_t>(1, static_cast<int64_t>(double(mean) - double(t)));
        }
        std::vector<uint8_t> out;
        // Integer division, capped at 255; zero and negative samples give 0.
        for (int64_t v : s) out.push_back(v <= 0 ? 0 : static_cast<uint8_t>(std::min<int64_t>(v * 128 / d, 255)));
        return out;
    };
    // The full image, exactly 65536, two lengths around 32, and 1000; offset 3 moves the start off
    // alignment.
    for (size_t len : {size_t{65536 + 37}, size_t{65536}, size_t{31}, size_t{33}, size_t{1000}}) {
        for (size_t off : {size_t{0}, size_t{3}}) {
            // Clipped so the offset run stays inside the data: the full length at offset 3 gives
            // 65570.
            const size_t n = std::min(len, all.size() - off);
            std::vector<int64_t> su(all.begin() + off, all.begin() + off + n), sf;
            for (size_t i = 0; i < n; i++) sf.push_back(sample(fl[off + i]));
            int64_t sum = 0, cnt = 0;
            for (int64_t v : su)
                if (v < 32768) sum += v, cnt++;
            // Mean of the u16 image, computed the way the rule does, to derive balances below.
            const int mean = static_cast<int>(static_cast<float>(sum) / static_cast<float>(cnt));
            // Balances that give divisors 1, 2, 3, 127, 128, 129, 4000,
            // 65535 and 65536 on the 16-bit image, and the usual range.
            for (int want : {1, 2, 3, 127, 128, 129, 4000, 65535, 65536, -1}) {
                // balance = mean + 640 - want makes t = mean - want, so the u16 image gets divisor
                // want exactly; -1 selects balance 0. The float image's mean differs, so its
                // divisor only comes close.
                const int balance = want > 0 ? mean + 640 - want : 0;
                SCOPED_TRACE("len " + std::to_string(n) + " off " + std::to_string(off) + " divisor " +
                             std::to_string(want));
                // Expected bytes are computed once per balance and shared by all three forms.
                const std::vector<uint8_t> wu = rule(su, balance), wf = rule(sf, balance);
                for (IrForm form : {IrForm::ref, IrForm::avx2, IrForm::avx512}) {
                    ir_form(form);
                    const int form_no = static_cast<int>(form);
                    // One sentinel element past n.
                    std::vector<uint8_t> out(n + 1, 0x77);
                    ASSERT_EQ(zelox_cmap_gray_u16_to_IR(out.data(), static_cast<int>(n), &all[off], static_cast<int>(n),
                                                        balance),
                              static_cast<int>(n));
                    EXPECT_EQ(out.back(), 0x77);
                    out.pop_back();
                    EXPECT_EQ(out, wu) << "u16, form " << form_no;
                    // out now has n elements and receives the float results.
                    ASSERT_EQ(zelox_cmap_gray_f32_to_IR(out.data(), static_cast<int>(n), &fl[off], static_cast<int>(n),
                                                        balance),
                              static_cast<int>(n));
                    EXPECT_EQ(out, wf) << "f32, form " << form_no;
                }
            }
        }
    }
    // A quotient the reciprocal estimates one too high: 108283 * 128 /
    // 60525 is just below 229 (mean 1000, balance 640 + 1000 - 60525).
    std::vector<float> near(40, 1000.0f);
    near[5] = 108283.0f;
    for (IrForm form : {IrForm::ref, IrForm::avx2, IrForm::avx512}) {
        ir_form(form);
        const int form_no = static_cast<int>(form);
        std::vector<uint8_t> out(near.size());
        ASSERT_EQ(zelox_cmap_gray_f32_to_IR(out.data(), 40, near.data(), 40, 640 + 1000 - 60525), 40);
        // 108283 * 128 = 13860224, and 13860224 / 60525 = 228.99, which truncates to 228.
        EXPECT_EQ(out[5], 228) << "form " << form_no;
        // 128000 / 60525 truncates to 2.
        EXPECT_EQ(out[0], 1000 * 128 / 60525) << "form " << form_no;
    }
    // Leaves the widest form allowed for later tests.
    ir_form(IrForm::avx512);
}

// ---- lens correction ----------------------------------------------------------

namespace {

enum class LensFn { dist_f32, dist_u16, gray_f32, gray_u16 };

struct LensCall {
    const char *name;
    LensFn fn;
    int general_z; // -1: the dedicated entry point; else zelox_lens_calib_apply with that z mode
};

// Four dedicated entry points, then the general call with z mode 0 on gray images and z modes 1
// and 2 on distance images, for both sample types.
const LensCall kLens[] = {
    {"dist_f32", LensFn::dist_f32, -1},    {"dist_u16", LensFn::dist_u16, -1},    {"gray_f32", LensFn::gray_f32, -1},
    {"gray_u16", LensFn::gray_u16, -1},    {"apply f32 z0", LensFn::gray_f32, 0}, {"apply u16 z0", LensFn::gray_u16, 0},
    {"apply f32 z1", LensFn::dist_f32, 1}, {"apply u16 z1", LensFn::dist_u16, 1}, {"apply f32 z2", LensFn::dist_f32, 2},
    {"apply u16 z2", LensFn::dist_u16, 2},
};

bool is_f32(LensFn f) { return f == LensFn::dist_f32 || f == LensFn::gray_f32; }

// Runs one lens call on float or u16 images held as float vectors.
bool lens_call(zelox_dev_t *dev, const LensCall &c, std::vector<float> &dst, int dst_len, const std::vector<float> &src,
               int src_len, const zelox_frame_info_t *fi, const zelox_len_param_t *lens, bool in_place = false) {
    if (is_f32(c.fn)) {
        // const_cast lets the in-place run write into the source vector the caller passed.
        float *d = in_place ? const_cast<float *>(src.data()) : dst.data();
        bool r;
        if (c.general_z >= 0) {
            r = zelox_lens_calib_apply(dev, reinterpret_cast<uint16_t *>(d), dst_len,
                                       reinterpret_cast<const uint16_t *>(src.data()), src_len, true, c.general_z, fi,
                                       lens);
        } else if (c.fn == LensFn::dist_f32) {
            r = zelox_lens_calib_apply_dist_f32(dev, d, dst_len, src.data(), src_len, fi, lens);
        } else {
            r = zelox_lens_calib_apply_gray_f32(dev, d, dst_len, src.data(), src_len, fi, lens);
        }
        if (in_place) dst = src;
        return r;
    }
    // u16 images are built by truncating the float vectors; unwritten destination samples show as
    // 0xABCD.
    std::vector<uint16_t> s(src.begin(), src.end()), d(dst.size(), 0xABCD);
    uint16_t *dp = in_place ? s.data() : d.data();
    bool r;
    if (c.general_z >= 0)
        r = zelox_lens_calib_apply(dev, dp, dst_len, s.data(), src_len, false, c.general_z, fi, lens);
    else if (c.fn == LensFn::dist_u16)
        r = zelox_lens_calib_apply_dist_u16(dev, dp, dst_len, s.data(), src_len, fi, lens);
    else
        r = zelox_lens_calib_apply_gray_u16(dev, dp, dst_len, s.data(), src_len, fi, lens);
    // The in-place result is in the source copy.
    const std::vector<uint16_t> &o = in_place ? s : d;
    dst.assign(o.begin(), o.end());
    return r;
}

} // namespace

TEST_F(Getters, LensCorrectionArgumentsAndLengths) {
    const int w = 6, h = 4, n = w * h;
    // Frame size 0: these calls take only width and height from the descriptor.
    const zelox_frame_info_t fi = frame_info(w, h, 0);
    // All corrections off, so only argument checks decide each result.
    lens_cfg(0, 0, 0);
    for (const LensCall &c : kLens) {
        SCOPED_TRACE(c.name);
        // Values that fit each sample type: metres for floats, millimetres for u16.
        std::vector<float> src(static_cast<size_t>(n), is_f32(c.fn) ? 1.2f : 1200.0f);
        std::vector<float> dst(static_cast<size_t>(n) + 2);
        EXPECT_TRUE(lens_call(&dev, c, dst, n, src, n, &fi, nullptr));
        EXPECT_FALSE(lens_call(&dev, c, dst, n - 1, src, n, &fi, nullptr));
        EXPECT_FALSE(lens_call(&dev, c, dst, n, src, n - 1, &fi, nullptr));
        EXPECT_FALSE(lens_call(&dev, c, dst, -1, src, n, &fi, nullptr));
        // Unlike the getters, a null descriptor is refused here, not replaced by the stored frame.
        EXPECT_FALSE(lens_call(&dev, c, dst, n, src, n, nullptr, nullptr));
        zelox_frame_info_t empty = frame_info(0, h, 0);
        EXPECT_FALSE(lens_call(&dev, c, dst, n, src, n, &empty, nullptr));
        zelox_dev_t closed{};
        EXPECT_FALSE(lens_call(nullptr, c, dst, n, src, n, &fi, nullptr));
        EXPECT_FALSE(lens_call(&closed, c, dst, n, src, n, &fi, nullptr));
    }
    float f[4] = {1, 1, 1, 1};
    // Null destination or source on the dedicated float calls.
    EXPECT_FALSE(zelox_lens_calib_apply_dist_f32(&dev, nullptr, 4, f, 4, &fi, nullptr));
    EXPECT_FALSE(zelox_lens_calib_apply_gray_f32(&dev, f, 4, nullptr, 4, &fi, nullptr));
    uint16_t u[24] = {0};
    // z modes 3 and -1 are outside the accepted ones.
    EXPECT_FALSE(zelox_lens_calib_apply(&dev, u, n, u, n, false, 3, &fi, nullptr));
    EXPECT_FALSE(zelox_lens_calib_apply(&dev, u, n, u, n, false, -1, &fi, nullptr));
}

TEST_F(Getters, LensCorrectionValues) {
    const int w = 8, h = 6, n = w * h;
    const zelox_frame_info_t fi = frame_info(w, h, 0);
    zelox_len_param_t given{};
    given.cx = 3.5f;
    given.cy = 2.0f;
    given.fx = 8.0f;
    given.fy = 9.0f;
    // An undistortion map for this image size, with real distortion.
    zq_calib_len_param_t lp{};
    lp.cx = 3.6;
    lp.cy = 2.4;
    lp.fx = 7.0;
    lp.fy = 7.5;
    lp.dcoef[0] = -0.3;
    lp.dcoef[1] = 0.1;
    lp.n_dcoef = 2;
    lp.width = w;
    lp.height = h;
    zq_calib_len_map_t *map = zq_priv_get_len_calib_handle(&dev);
    // The map must have one entry for each of the 48 pixels.
    ASSERT_EQ(zq_calib_len_init_map(map, &lp), n);
    int holes = 0;
    // Counts output pixels without a source; asserted above zero at the end so the hole path is
    // covered.
    for (int i = 0; i < n; i++) holes += map->map[i] == ZQ_CALIB_LEN_NO_SRC;
    // Every combination of 2D correction, direct Z, all ten calls and both buffer modes: 80 runs.
    for (int en_2d = 0; en_2d < 2; en_2d++) {
        for (int direct_z = 0; direct_z < 2; direct_z++) {
            lens_cfg(static_cast<uint8_t>(en_2d), 0, static_cast<uint8_t>(direct_z));
            for (const LensCall &c : kLens) {
                for (bool in_place : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " 2d=" + std::to_string(en_2d) +
                                 " z=" + std::to_string(direct_z) + (in_place ? " in place" : ""));
                    const bool f32 = is_f32(c.fn);
                    std::vector<float> src(static_cast<size_t>(n));
                    for (int i = 0; i < n; i++)
                        src[static_cast<size_t>(i)] = f32 ? 0.8f + 0.01f * i : 800.0f + 10.0f * i;
                    const std::vector<float> orig = src;
                    std::vector<float> dst(static_cast<size_t>(n));
                    ASSERT_TRUE(lens_call(&dev, c, dst, n, src, n, &fi, &given, in_place));
                    // Before undistortion: the depth image (or the source).
                    std::vector<double> pre(static_cast<size_t>(n));
                    // Gray calls must leave values unchanged before undistortion.
                    const bool dist = c.fn == LensFn::dist_f32 || c.fn == LensFn::dist_u16;
                    // Z is kept as it is for general z mode 2, or for a dedicated call with direct
                    // Z configured; otherwise the value is treated as ray length and converted to
                    // Z.
                    const bool is_z = c.general_z == 2 || (c.general_z < 0 && direct_z);
                    for (int v = 0; v < h; v++) {
                        for (int u = 0; u < w; u++) {
                            const size_t i = static_cast<size_t>(v * w + u);
                            // u16 samples are millimetres and are converted to metres for the
                            // geometry.
                            const double d = f32 ? orig[i] : orig[i] / 1000.0;
                            if (!dist) {
                                pre[i] = orig[i];
                                continue;
                            }
                            const double x = (u - given.cx) * d / given.fx, y = (v - given.cy) * d / given.fy;
                            const double z = is_z ? d : std::sqrt(d * d - x * x - y * y);
                            // The u16 result is Z truncated back to whole millimetres.
                            pre[i] = f32 ? z : std::trunc(z * 1000.0);
                        }
                    }
                    for (int i = 0; i < n; i++) {
                        double want = pre[static_cast<size_t>(i)];
                        // With 2D correction on, output pixel i takes the corrected value of
                        // source pixel map[i], or 0 for a hole.
                        if (en_2d) {
                            const uint32_t j = map->map[i];
                            want = j == ZQ_CALIB_LEN_NO_SRC ? 0.0 : pre[j];
                        }
                        const double got = dst[static_cast<size_t>(i)];
                        // u16: Z is truncated from float millimetres
                        EXPECT_NEAR(got, want, f32 ? 1e-5 : 1.0) << i;
                    }
                }
            }
        }
    }
    EXPECT_GT(holes, 0);
}

TEST_F(Getters, LensUndistortionFailureIsReported) {
    const int w = 8, h = 6, n = w * h;
    const zelox_frame_info_t fi = frame_info(w, h, 0);
    zelox_len_param_t given{};
    given.cx = 4;
    given.cy = 3;
    given.fx = 5;
    given.fy = 5;
    // 2D correction on, so every call needs a map that matches the image.
    lens_cfg(1, 0, 1);
    // 1000 is a valid sample both as a float and as a u16.
    std::vector<float> src(static_cast<size_t>(n), 1000.0f), dst(static_cast<size_t>(n));
    // No map at all.
    for (const LensCall &c : kLens) EXPECT_FALSE(lens_call(&dev, c, dst, n, src, n, &fi, &given)) << c.name;
    // A map of another size than the image.
    zq_calib_len_param_t lp{};
    lp.cx = 2;
    lp.cy = 1.5;
    lp.fx = 3;
    lp.fy = 3;
    lp.width = 4;
    lp.height = 3;
    // A 4 x 3 map does not match the 8 x 6 image, so every call must still fail.
    ASSERT_EQ(zq_calib_len_init_map(zq_priv_get_len_calib_handle(&dev), &lp), 12);
    for (const LensCall &c : kLens) EXPECT_FALSE(lens_call(&dev, c, dst, n, src, n, &fi, &given)) << c.name;
    // Without the switch the same calls succeed.
    lens_cfg(0, 0, 1);
    for (const LensCall &c : kLens) EXPECT_TRUE(lens_call(&dev, c, dst, n, src, n, &fi, &given)) << c.name;
    // The u16 depth conversion's scratch image that cannot be allocated.
    zq_getters_test_fail_allocs(1);
    // kLens[1] is the dedicated u16 distance call; it must fail when its scratch image cannot be
    // allocated.
    EXPECT_FALSE(lens_call(&dev, kLens[1], dst, n, src, n, &fi, &given));
}

// ---- raw sub-frames -----------------------------------------------------------

TEST_F(Getters, RawSubFramesEntryPoint) {
    // 192 x 3 pixels behind 588 metadata bytes.
    zelox_frame_info_t fi = frame_info(192, 3, 0);
    fi.meta_size = 588;
    // Bytes per sub-frame: 588 + 2 x 192 x 3 = 1740; the source holds four of them, 6960 bytes.
    const size_t sub = 588 + 2 * 192 * 3;
    std::vector<uint8_t> src(4 * sub);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 13 + 7);
    // 4 + 8 x 6 x 192 = 9220 bytes; out keeps one spare byte with sentinel 0xEE.
    const uint32_t size = 4 + 8 * (3 + 3) * 192;
    std::vector<uint8_t> out(size + 1, 0xEE);
    const int sl = static_cast<int>(src.size());
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), sl, &fi), static_cast<int>(size));
    EXPECT_EQ(out[size], 0xEE);
    // First pixel of sub-frame 1: the word at its pixel data.
    const uint16_t x = static_cast<uint16_t>(src[sub + 588] << 8 | src[sub + 589]);
    // Bits 4 .. 14 read as an 11-bit signed value: 16204 >> 4 = 1012, below 1024, so it stays
    // 1012.
    int v = (x >> 4) & 0x7FF;
    v = v >= 1024 ? v - 2048 : v;
    int16_t got;
    // Read with memcpy at byte 4 + 2 x 192 x 6 = 2308, in host byte order, without needing
    // alignment.
    memcpy(&got, &out[4 + 2 * 192 * 6], 2);
    EXPECT_EQ(got, v);
    // Short output or source, a negative length and a null source give 0; a null descriptor and a
    // null or unopened handle give -1.
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size - 1, src.data(), sl, &fi), 0);
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), sl - 1, &fi), 0);
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), -1, &fi), 0);
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, nullptr, sl, &fi), 0);
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), sl, nullptr), -1);
    zelox_dev_t closed{};
    EXPECT_EQ(zelox_get_raw_frames_ex(nullptr, out.data(), size, src.data(), sl, &fi), -1);
    EXPECT_EQ(zelox_get_raw_frames_ex(&closed, out.data(), size, src.data(), sl, &fi), -1);
    // Each of these frame formats is refused with -1.
    for (uint16_t fmt : {uint16_t(0), uint16_t(3), uint16_t(171)}) {
        fi.frame_format = fmt;
        EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), sl, &fi), -1) << fmt;
    }
    fi.frame_format = 37; // W = 2w
    // The doubled width no longer fits the given sizes, so the call returns 0.
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), sl, &fi), 0);
    fi.frame_format = 2;
    fi.width = 191; // narrower than the 192 metadata samples
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), sl, &fi), 0);
    fi.width = 192;
    // One metadata byte fewer than the 588 the layout needs gives 0.
    fi.meta_size = 587;
    EXPECT_EQ(zelox_get_raw_frames_ex(&dev, out.data(), size, src.data(), sl, &fi), 0);
}
