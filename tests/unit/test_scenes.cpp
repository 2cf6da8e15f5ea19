// The synthetic-scene generators: layouts read back by a reader written here
// from the frame descriptions (planes, row order, byte order, packing) and
// turned into distances with double-precision atan2, compared with the
// scene's truth; the generator's integer model against atan2 and the decoder
// edge values; metadata and packing against worked bytes.
#include "zscene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.141592653589793;

// Distance of a component pair at a frequency: the decoders' phase is
// atan2(y, x) + pi, one turn being one unambiguous range.
double analytic_mm(double x, double y, double freq) {
    double a = std::atan2(y, x) + kPi;
    return a / (2 * kPi) * zscene::range_mm(freq);
}

// Distance error modulo the range.
double wrap_err(double got, double want, double range) {
    double e = std::fmod(got - want, range);
    if (e > range / 2) e -= range;
    if (e < -range / 2) e += range;
    return e;
}

uint16_t le16(const std::vector<uint8_t> &d, size_t i) { return uint16_t(d[2 * i] | d[2 * i + 1] << 8); }

// Largest distance between a reported phase and its target (invalid pixels
// aside): the search hits the target wherever the decoders' table reaches it,
// and a neighbour in the table's gaps.
int target_gap(const std::vector<int32_t> &got, const zscene::Targets &t) {
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] < 0) continue;
        int d = std::abs(got[i] - t.phase[i]);
        worst = std::max(worst, d > 16384 ? 32768 - d : d);
    }
    return worst;
}

// Sensor row -> natural row, written from the readout description: the
// sensor reads row pairs from the middle outwards, sensor row 2k showing
// natural row h/2-1-k and 2k+1 showing h/2+k.
int nat_of_sensor(int s, int h) { return s % 2 ? h / 2 + s / 2 : h / 2 - 1 - s / 2; }

// 12-bit two's complement.
int32_t sx12(uint32_t v) { return (v & 0x800) ? int32_t(v) - 4096 : int32_t(v); }

std::vector<int32_t> unpack12(const uint8_t *p, size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; i += 2, p += 3) {
        v[i] = sx12(p[0] | (p[1] & 0x0Fu) << 8);
        v[i + 1] = sx12((p[1] >> 4) | uint32_t(p[2]) << 4);
    }
    return v;
}

// Value of a big-endian four-phase word (bits 14..4 signed), and its flag.
int32_t v11(const uint8_t *p, bool &invalid) {
    uint16_t w = uint16_t(p[0] << 8 | p[1]);
    invalid = (w & 0x8000) != 0;
    int32_t v = (w >> 4) & 0x7FF;
    return (v & 0x400) ? v - 2048 : v;
}

TEST(Scenes, DecoderRangeAndAngleModel) {
    struct {
        uint32_t f;
        int32_t dmax;
    } ranges[] = {{120000000, 1249}, {100000000, 1498}, {80000000, 1873},  {50000000, 2997},
                  {40000000, 3747},  {20000000, 7494},  {12000000, 12491}, {24000000, 6245}};
    for (auto r : ranges) EXPECT_EQ(zscene::decoder_dmax_mm(r.f), r.dmax) << r.f;
    // Worked values of the decoders' angle: (1000, 0) -> 16384 (624 mm at
    // 120 MHz), (-1000, 0) -> 0, (0, 1000) -> 24576, (1000, 1000) -> 20480.
    EXPECT_EQ(zscene::phase_of(1000, 0), 16384);
    EXPECT_EQ(zscene::phase_to_mm(16384, 1249), 624);
    EXPECT_EQ(zscene::phase_of(-1000, 0), 0);
    EXPECT_EQ(zscene::phase_of(0, 1000), 24576);
    EXPECT_EQ(zscene::phase_of(1000, 1000), 20480);
    EXPECT_EQ(zscene::phase_of(0, 0), 0x4000); // a null vector: half the range
    const uint16_t *t = zscene::atan_table();
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(t[2], 3);
    EXPECT_EQ(t[1024], 1278);
    EXPECT_EQ(t[2048], 2419);
    EXPECT_EQ(t[4095], 4096);
    // Against atan2 all round the circle, at several radii.
    int worst = 0;
    for (int r : {30, 300, 2000})
        for (int a = 0; a < 3600; ++a) {
            double ang = a * 2 * kPi / 3600;
            int32_t x = int32_t(std::lround(r * std::cos(ang))), y = int32_t(std::lround(r * std::sin(ang)));
            double want = std::fmod(std::atan2(y, x) + 2 * kPi, 2 * kPi) * 32768 / (2 * kPi);
            int d = std::abs(int(zscene::theta(x, y)) - int(std::lround(want)));
            if (d > 16384) d = 32768 - d;
            worst = std::max(worst, d);
        }
    EXPECT_LE(worst, 2);
}

TEST(Scenes, OffsetPatternShowsMirroringAndRowOrder) {
    zscene::Scene s = zscene::render(zscene::with_offset_pattern(zscene::flat_wall(1500)), 320, 240);
    int mirrored_equal = 0, swapped_equal = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            EXPECT_EQ(s.at(x, y).mm, 1500 + zscene::offset_pattern_mm(x, y));
            mirrored_equal += s.at(x, y).mm == s.at(319 - x, y).mm;
            swapped_equal += s.at(x, y).mm == s.at(x, nat_of_sensor(y, 240)).mm && y != nat_of_sensor(y, 240);
        }
    EXPECT_LE(mirrored_equal, 240 * 4); // at most four columns per row
    EXPECT_LE(swapped_equal, 320 * 4);
    // Ramp ends, step sides, regions.
    auto r = zscene::render(zscene::ramp(500, 3500), 64, 8);
    EXPECT_DOUBLE_EQ(r.at(0, 3).mm, 500);
    EXPECT_DOUBLE_EQ(r.at(63, 3).mm, 3500);
    auto st = zscene::render(zscene::step_edge(1000, 2000, 0.25), 64, 8);
    EXPECT_EQ(st.at(15, 0).mm, 1000);
    EXPECT_EQ(st.at(16, 0).mm, 2000);
    auto reg = zscene::render(
        zscene::with_saturation(zscene::with_low_amplitude(zscene::flat_wall(), {0.5, 0, 1, 0.5}, 7),
                                {0, 0.5, 0.25, 1}),
        8, 8);
    EXPECT_EQ(reg.at(4, 0).amp, 7);
    EXPECT_EQ(reg.at(3, 0).amp, 800);
    EXPECT_TRUE(reg.at(1, 4).saturated);
    EXPECT_FALSE(reg.at(2, 4).saturated);
}

// EPC four planes read back from the description: planes P0..P3 of w*h
// little-endian u16, sensor rows middle-out on the 320x240 sensor (natural
// on the 160x60 one, whose samples sit in the upper 12 bits); the phase is
// the angle of (P0 - P2, P1 - P3).
TEST(Scenes, EpcFourPlanesDecodeToTheScene) {
    struct Case {
        int w, h;
        uint32_t variant;
        double freq;
        zscene::SceneSpec scene_spec;
    } cases[] = {
        {320, 240, 2, 12e6, zscene::with_offset_pattern(zscene::flat_wall(1500))},
        {320, 240, 2, 20e6, zscene::ramp(300, 7000)},
        {160, 120, 2, 24e6, zscene::step_edge(800, 2400)},
        {160, 60, 4, 12e6, zscene::with_offset_pattern(zscene::ramp(1000, 9000))},
    };
    for (const Case &c : cases) {
        zscene::Scene sc = zscene::render(c.scene_spec, c.w, c.h);
        zscene::EpcFrameOpts o;
        o.freq_hz = c.freq;
        o.variant = c.variant;
        zscene::Generated g = zscene::epc_frame(sc, o);
        const auto &d = g.frame.data;
        const size_t n = size_t(c.w) * c.h;
        ASSERT_EQ(d.size(), 8 * n);
        EXPECT_EQ(g.frame.format, 2);
        EXPECT_EQ(g.frame.width, c.w);
        EXPECT_EQ(g.frame.height, c.h);
        EXPECT_LE(target_gap(g.phase, zscene::targets(sc, c.freq)), 1);
        EXPECT_LT(g.misses, int(n / 4));
        double worst = 0;
        for (int s = 0; s < c.h; ++s)
            for (int x = 0; x < c.w; ++x) {
                size_t i = size_t(s) * c.w + x;
                int32_t p[4];
                for (int k = 0; k < 4; ++k) {
                    uint16_t v = le16(d, k * n + i);
                    if (c.variant == 4) {
                        ASSERT_EQ(v & 0xF, 0);
                        v = uint16_t(v >> 4);
                    }
                    ASSERT_GE(v, 2);
                    ASSERT_LE(v, 4093);
                    p[k] = v;
                }
                int r = c.variant == 4 ? s : nat_of_sensor(s, c.h);
                double got = analytic_mm(p[2] - p[0], p[3] - p[1], c.freq);
                double e = wrap_err(got, sc.at(x, r).mm, zscene::range_mm(c.freq));
                worst = std::max(worst, std::abs(e));
                // The reported integer phase is the model's for this pixel.
                EXPECT_EQ(g.phase[size_t(r) * c.w + x], zscene::phase_of(p[2] - p[0], p[3] - p[1], 0x4000));
            }
        EXPECT_LT(worst, 2.0) << c.w << "x" << c.h << " at " << c.freq;
    }
}

TEST(Scenes, EpcSaturatedPixelsAreInvalidAndLowAmplitudeIsSmall) {
    auto scene_spec = zscene::with_saturation(zscene::flat_wall(2000), {0, 0, 0.5, 1});
    scene_spec = zscene::with_low_amplitude(scene_spec, {0.5, 0, 1, 1}, 20);
    zscene::Scene sc = zscene::render(scene_spec, 8, 8);
    zscene::Generated g = zscene::epc_frame(sc, {});
    const size_t n = 64;
    for (int s = 0; s < 8; ++s)
        for (int x = 0; x < 8; ++x) {
            size_t i = size_t(s) * 8 + x;
            int lo = 4096, hi = -1;
            for (int k = 0; k < 4; ++k) {
                int v = le16(g.frame.data, k * n + i);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            size_t ni = size_t(nat_of_sensor(s, 8)) * 8 + x;
            if (x < 4) {
                EXPECT_TRUE(lo == 0 || hi == 4095);
                EXPECT_EQ(g.phase[ni], -1);
                EXPECT_EQ(g.amp[ni], 0u);
            } else {
                EXPECT_GE(lo, 2);
                EXPECT_NEAR(std::sqrt(double(g.amp[ni])), 20, 2.5);
            }
        }
}

// Row-pair formats: rows 0,1 mod 4 carry the x DCS, rows 2,3 mod 4 the y DCS;
// two planes (format 1: x = P1 - P0 of the x rows, y = P1 - P0 of the y rows)
// or one plane (formats 4, 10: x = 2048 - S, y = 2048 - S). On a flat wall
// every output pixel decodes to the wall.
TEST(Scenes, EpcRowPairFormats) {
    for (uint16_t fmt : {uint16_t(1), uint16_t(4), uint16_t(10)}) {
        zscene::Scene sc = zscene::render(zscene::flat_wall(1500), 320, 240);
        zscene::EpcFrameOpts o;
        o.format = fmt;
        zscene::Generated g = zscene::epc_frame(sc, o);
        const size_t n = 320 * 240;
        ASSERT_EQ(g.frame.data.size(), (fmt == 1 ? 4 : 2) * n);
        EXPECT_EQ(g.misses, 0);
        int32_t want = g.phase[0];
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(g.phase[i], want) << i;
        // Read the first x row and y row of the sensor and check the wall.
        for (int x = 0; x < 320; x += 37) {
            double cx, cy;
            if (fmt == 1) {
                cx = int(le16(g.frame.data, n + x)) - int(le16(g.frame.data, x));
                cy = int(le16(g.frame.data, n + 2 * 320 + x)) - int(le16(g.frame.data, 2 * 320 + x));
            } else {
                cx = 2048 - int(le16(g.frame.data, x));
                cy = 2048 - int(le16(g.frame.data, 2 * 320 + x));
            }
            EXPECT_NEAR(wrap_err(analytic_mm(cx, cy, 12e6), 1500, zscene::range_mm(12e6)), 0, 3);
        }
    }
}

// Sport mode keeps a four-plane frame whose planes are the four DCS; the pair
// the decoder reads depends on the frequency band and hits the target.
TEST(Scenes, EpcSportPairsByFrequency) {
    struct {
        double f;
        int a, b, k;
    } bands[] = {{30e6, 0, 1, 0x4000}, {20e6, 2, 3, 0}, {12e6, 1, 2, 0x6000}};
    zscene::Scene sc = zscene::render(zscene::with_offset_pattern(zscene::flat_wall(1100)), 16, 8);
    for (auto b : bands) {
        zscene::EpcFrameOpts o;
        o.sport = true;
        o.freq_hz = b.f;
        zscene::Generated g = zscene::epc_frame(sc, o);
        zscene::Targets t = zscene::targets(sc, b.f);
        EXPECT_LE(target_gap(g.phase, t), 1);
        for (int s = 0; s < 8; ++s)
            for (int x = 0; x < 16; ++x) {
                size_t i = size_t(s) * 16 + x, ni = size_t(nat_of_sensor(s, 8)) * 16 + x;
                int pa = le16(g.frame.data, b.a * 128 + i), pb = le16(g.frame.data, b.b * 128 + i);
                EXPECT_EQ(zscene::phase_of(2048 - pa, 2048 - pb, b.k), g.phase[ni]);
                // The four planes are DCS 0, 90, 180, 270 degrees.
                int p0 = le16(g.frame.data, i), p2 = le16(g.frame.data, 256 + i);
                EXPECT_EQ(p0 + p2, 4096);
            }
    }
}

TEST(Scenes, EpcHdrRowPairsAlternateExposures) {
    zscene::Scene sc = zscene::render(zscene::flat_wall(1500), 8, 8);
    zscene::EpcFrameOpts o;
    o.hdr = true;
    o.hdr_ratio = 0.25;
    zscene::Generated g = zscene::epc_frame(sc, o);
    for (int s = 0; s < 8; ++s) {
        size_t ni = size_t(nat_of_sensor(s, 8)) * 8;
        double a = std::sqrt(double(g.amp[ni]));
        double want = (s / 2) % 2 ? 200 : 800;
        EXPECT_NEAR(a, want, want * 0.03) << s; // the search may shorten a vector a little
    }
    // A long exposure beyond the sample range clips and leaves the short one.
    sc = zscene::render(
        [] {
            auto s = zscene::flat_wall(1500);
            s.amplitude = 3000;
            return s;
        }(),
        8, 8);
    g = zscene::epc_frame(sc, o);
    for (int s = 0; s < 8; ++s) {
        size_t ni = size_t(nat_of_sensor(s, 8)) * 8;
        if ((s / 2) % 2)
            EXPECT_NEAR(std::sqrt(double(g.amp[ni])), 750, 2);
        else
            EXPECT_EQ(g.phase[ni], -1);
    }
}

// IMX layouts: blocks of m metadata bytes then one plane, natural rows;
// four-phase words big-endian with the value in bits 14..4; packed planes of
// 12-bit two's complement values.
TEST(Scenes, ImxLayoutsDecodeToTheScene) {
    struct Case {
        uint16_t fmt;
        int w, h;
        uint32_t m;
        double f0, f1;
        zscene::SceneSpec scene_spec;
    } cases[] = {
        {2, 640, 480, 0, 120e6, 0, zscene::with_offset_pattern(zscene::ramp(200, 1100))},
        {2, 320, 240, 600, 50e6, 0, zscene::with_offset_pattern(zscene::flat_wall(1500))},
        {16, 640, 480, 0, 120e6, 0, zscene::with_offset_pattern(zscene::flat_wall(1000))},
        {16, 160, 120, 588, 40e6, 0, zscene::step_edge(700, 2900)},
        {0x11, 320, 240, 0, 120e6, 40e6, zscene::beyond_range()},
        {0x91, 320, 240, 588, 120e6, 20e6, zscene::with_offset_pattern(zscene::beyond_range())},
        {0x91, 80, 60, 0, 20e6, 100e6, zscene::ramp(100, 900)},
    };
    for (const Case &c : cases) {
        zscene::Scene sc = zscene::render(c.scene_spec, c.w, c.h);
        zscene::ImxFrameOpts o;
        o.format = c.fmt;
        o.f0_hz = c.f0;
        o.f1_hz = c.f1;
        o.meta_size = c.m;
        zscene::Generated g = zscene::imx_frame(sc, o);
        const auto &d = g.frame.data;
        const size_t n = size_t(c.w) * c.h, m = c.m;
        EXPECT_LE(target_gap(g.phase, zscene::targets(sc, c.f0)), 1);
        if (c.f1 > 0) {
            EXPECT_LE(target_gap(g.phase1, zscene::targets(sc, c.f1)), 1);
        }
        EXPECT_EQ(g.frame.meta_size, c.m);
        // Pairs (x, y) per frequency, read from the planes.
        std::vector<std::vector<int32_t>> pl;
        if (c.fmt == 2) {
            ASSERT_EQ(d.size(), 4 * m + 8 * n);
            pl.resize(2, std::vector<int32_t>(n));
            for (size_t i = 0; i < n; ++i) {
                bool inv[4];
                int32_t v[4];
                for (int k = 0; k < 4; ++k) v[k] = v11(&d[(k + 1) * m + 2 * k * n + 2 * i], inv[k]);
                ASSERT_FALSE(inv[0] || inv[1] || inv[2] || inv[3]);
                pl[0][i] = v[2] - v[0];
                pl[1][i] = v[3] - v[1];
            }
        } else {
            int planes = c.fmt == 16 ? 2 : 4;
            ASSERT_EQ(d.size(), planes * (m + 3 * n / 2));
            for (int k = 0; k < planes; ++k) pl.push_back(unpack12(&d[k * (m + 3 * n / 2) + m], n));
        }
        // Dual: 0x11 carries f1 in the first pair; 0x91 the higher frequency.
        bool f1_first = c.fmt == 0x11 || (c.fmt == 0x91 && c.f1 > c.f0);
        double worst0 = 0, worst1 = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                size_t i = size_t(y) * c.w + x;
                size_t a = (pl.size() == 4 && f1_first) ? 2 : 0;
                double e = wrap_err(analytic_mm(pl[a][i], pl[a + 1][i], c.f0), sc.at(x, y).mm, zscene::range_mm(c.f0));
                worst0 = std::max(worst0, std::abs(e));
                if (pl.size() == 4) {
                    size_t b = f1_first ? 0 : 2;
                    e = wrap_err(analytic_mm(pl[b][i], pl[b + 1][i], c.f1), sc.at(x, y).mm, zscene::range_mm(c.f1));
                    worst1 = std::max(worst1, std::abs(e));
                }
            }
        EXPECT_LT(worst0, 2.0) << c.fmt;
        EXPECT_LT(worst1, 3.0) << c.fmt;
        if (m >= 588) {
            // Every plane's block starts with the same metadata.
            std::vector<uint8_t> meta = zscene::imx_meta(uint32_t(m), 0x456, 0);
            size_t step = c.fmt == 2 ? m + 2 * n : m + 3 * n / 2;
            size_t planes = c.fmt == 2 ? 4 : pl.size();
            for (size_t k = 0; k < planes; ++k)
                EXPECT_TRUE(std::equal(meta.begin(), meta.end(), d.begin() + long(k * step))) << k;
        }
    }
}

TEST(Scenes, ImxHdrExposuresAndSaturation) {
    auto scene_spec = zscene::with_saturation(zscene::flat_wall(800), {0, 0, 0.5, 1});
    zscene::Scene sc = zscene::render(scene_spec, 8, 4);
    zscene::ImxFrameOpts o;
    o.format = 15;
    o.hdr_ratio = 0.5;
    o.hdr_shift_mm = 200;
    zscene::Generated g = zscene::imx_frame(sc, o);
    ASSERT_EQ(g.frame.data.size(), 6u * 32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            size_t i = size_t(y) * 8 + x;
            if (x < 4)
                EXPECT_GT(g.amp[i], 800000u); // exposure 1 clipped
            else
                EXPECT_NEAR(std::sqrt(double(g.amp[i])), 800, 3);
            EXPECT_NEAR(std::sqrt(double(g.amp1[i])), 400, 3);
            EXPECT_NEAR(zscene::phase_to_mm(g.phase1[i], 1249), 1000, 2) << i;
        }
}

TEST(Scenes, ImxFourPhaseSaturationFlagsAndMetadataCodes) {
    zscene::Scene sc = zscene::render(zscene::with_saturation(zscene::flat_wall(500), {0, 0, 0.5, 1}), 4, 2);
    zscene::Generated g = zscene::imx_frame(sc, {});
    for (int x = 0; x < 4; ++x) {
        bool inv;
        v11(&g.frame.data[2 * size_t(x)], inv);
        EXPECT_EQ(inv, x < 2);
        EXPECT_EQ(g.amp[size_t(x)] == 0, x < 2);
        EXPECT_EQ(g.frame.data[2 * size_t(x) + 1] & 0xF, x); // ignored low bits carry noise
    }
    // 12000 in bytes 367, 370, 373, 376 for code 0x456: 101 us.
    auto m = zscene::imx_meta(588, 0x456, 101);
    EXPECT_EQ((m[16] << 4) | (m[19] >> 4), 0x456);
    EXPECT_EQ(m[367], 0);
    EXPECT_EQ(m[370], 0);
    EXPECT_EQ(m[373], 0x2E);
    EXPECT_EQ(m[376], 0xE0);
    m = zscene::imx_meta(600, 0x518, 300);
    EXPECT_EQ((m[16] << 4) | (m[19] >> 4), 0x518);
    uint32_t v = uint32_t(m[287]) << 24 | uint32_t(m[290]) << 16 | uint32_t(m[293]) << 8 | m[296];
    EXPECT_EQ(v / 120 + 1, 300u);
    // The reader above against the worked bytes: -1 and -2048 are 0xFF 0x0F 0x80.
    uint8_t bytes[3] = {0xFF, 0x0F, 0x80};
    auto vals = unpack12(bytes, 2);
    EXPECT_EQ(vals[0], -1);
    EXPECT_EQ(vals[1], -2048);
}

} // namespace
